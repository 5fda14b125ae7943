#include <policy/feerate.h>

#include <common/messages.h>
#include <textformat.h>

#include <cmath>
#include <limits>

namespace {
/** A double clamped into the signed 64-bit range (an out-of-range conversion would be undefined). */
CAmount SaturatingAmount(double value)
{
    // 2^63 is exactly representable; every double below it converts without overflow.
    constexpr double limit = 9223372036854775808.0;
    if (value >= limit) return std::numeric_limits<CAmount>::max();
    if (value < -limit) return std::numeric_limits<CAmount>::min();
    return static_cast<CAmount>(value);
}

/** The magnitude of a rate; the sign is written once, in front of the whole part, so that a negative rate does
 *  not read "-1.-500". */
uint64_t Magnitude(CAmount value)
{
    return value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
}

/** "<units>.<3 digits>" of base units per virtual byte. */
std::string PerVbyteText(CAmount per_kvb)
{
    const uint64_t m = Magnitude(per_kvb);
    return textformat::format("%s%d.%03d", per_kvb < 0 ? "-" : "", m / 1000, m % 1000);
}
} // namespace

CFeeRate::CFeeRate(CAmount fee, uint32_t vsize)
{
    if (vsize == 0) return;
    // A 128-bit product: aggregated fees saturate at the 64-bit limits, and fee * 1000 must not wrap for them.
    const __int128 rate = static_cast<__int128>(fee) * 1000 / vsize;
    if (rate > std::numeric_limits<CAmount>::max()) {
        m_per_kvb = std::numeric_limits<CAmount>::max();
    } else if (rate < std::numeric_limits<CAmount>::min()) {
        m_per_kvb = std::numeric_limits<CAmount>::min();
    } else {
        m_per_kvb = static_cast<CAmount>(rate);
    }
}

CAmount CFeeRate::FeeForSize(uint32_t vsize) const
{
    // Every real product fits in 64 bits; the 128-bit product keeps extreme rates defined as well.
    const __int128 product = static_cast<__int128>(m_per_kvb) * vsize;
    CAmount fee = SaturatingAmount(std::ceil(static_cast<double>(product) / 1000.0));
    if (fee == 0 && vsize != 0) {
        if (m_per_kvb > 0) fee = 1;
        if (m_per_kvb < 0) fee = -1;
    }
    return fee;
}

std::string CFeeRate::ToString(FeeEstimateMode mode) const
{
    if (mode == FeeEstimateMode::PerVbyte) return textformat::format("%s %s/vB", PerVbyteText(m_per_kvb), CURRENCY_ATOM);
    const uint64_t m = Magnitude(m_per_kvb);
    const uint64_t coin = static_cast<uint64_t>(COIN);
    return textformat::format("%s%d.%08d %s/kvB", m_per_kvb < 0 ? "-" : "", m / coin, m % coin, CURRENCY_UNIT);
}

std::string CFeeRate::ToString() const { return ToString(FeeEstimateMode::PerKvb); }

std::string CFeeRate::ToPerVbyteText() const { return PerVbyteText(m_per_kvb); }
