// The fee-rate value type of relay policy, the mempool, mining and fee estimation.

#ifndef ORRINDEL_POLICY_FEERATE_H
#define ORRINDEL_POLICY_FEERATE_H

#include <consensus/amount.h>

#include <compare>
#include <cstdint>
#include <string>

enum class FeeEstimateMode;

/** Name of the whole currency unit in fee-rate texts (100000000 base units). */
inline constexpr const char* CURRENCY_UNIT = "COIN";
/** Name of the base unit in fee-rate texts. */
inline constexpr const char* CURRENCY_ATOM = "token";

/**
 * A fee rate in base units per 1000 virtual bytes. It may be negative (prioritisation deltas). A plain 8-byte
 * value: compared and ordered by the rate alone, copied and passed by value, safe to read from any thread.
 */
class CFeeRate
{
    CAmount m_per_kvb{0}; // base units per 1000 virtual bytes

public:
    constexpr CFeeRate() = default;
    /** The rate holding per_kvb base units per 1000 virtual bytes. */
    explicit constexpr CFeeRate(CAmount per_kvb) : m_per_kvb{per_kvb} {}
    /** The rate of paying fee for vsize virtual bytes, fee * 1000 / vsize truncated toward zero; 0 for vsize 0. */
    CFeeRate(CAmount fee, uint32_t vsize);

    /**
     * The fee for vsize virtual bytes: the rate times the size over 1000, rounded toward positive infinity. A
     * non-zero rate never prices a non-empty size at zero: such a result becomes 1 (or -1 for a negative rate).
     */
    CAmount FeeForSize(uint32_t vsize) const;

    /** Base units per 1000 virtual bytes. */
    constexpr CAmount GetFeePerK() const { return m_per_kvb; }

    /**
     * "<units>.<3 digits> token/vB" in the per-virtual-byte mode, "<coins>.<8 digits> COIN/kvB" in every other
     * mode. A negative rate is written with one leading "-".
     */
    std::string ToString(FeeEstimateMode mode) const;
    /** ToString in the per-kvB form. */
    std::string ToString() const;
    /** The rate in base units per virtual byte, "<units>.<3 digits>": the JSON number form of RPC results. */
    std::string ToPerVbyteText() const;

    friend constexpr bool operator==(const CFeeRate&, const CFeeRate&) = default;
    friend constexpr std::strong_ordering operator<=>(const CFeeRate& a, const CFeeRate& b)
    {
        return a.m_per_kvb <=> b.m_per_kvb;
    }

    CFeeRate& operator+=(const CFeeRate& other)
    {
        m_per_kvb += other.m_per_kvb;
        return *this;
    }
};

#endif // ORRINDEL_POLICY_FEERATE_H
