/*
 * Converts between compact bits, 256-bit targets and work scales, and computes the scale of the
 * next block. Bits are decoded and divided into the kind's scale base to give a scale; the
 * opposite path divides the base by the scale, clamps and encodes. NextWorkScale reads a chain
 * view and adjusts the scale through ScaleMulDiv at interval boundaries. The only state kept
 * between calls is a one-entry cache per thread in each of the two conversions, which changes
 * their cost but not their results.
 */
#include <consensus/work/retarget.h>

#include <consensus/params.h>
#include <util/check.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <utility>

namespace {

// The largest 256-bit value; dividing it by a factor tells whether a product would overflow before
// it is computed.
const arith_uint256 ARITH_MAX = ~arith_uint256{};

// Replaces a zero scale with 1 so that it can serve as a divisor.
arith_uint256 ScaleOrOne(const uint256& scale)
{
    const arith_uint256 s = ArithFromUint256(scale);
    return s == arith_uint256{} ? arith_uint256{1} : s;
}

} // namespace

arith_uint256 ArithFromUint256(const uint256& value)
{
    arith_uint256 result;
    if constexpr (std::endian::native == std::endian::little) {
        // The words are little-endian like the bytes: the image is the same.
        for (int i = 0; i < 8; ++i) {
            uint32_t w;
            std::memcpy(&w, value.data() + 4 * i, 4);
            result.SetWord(i, w);
        }
        return result;
    }
    // Other byte orders assemble each word with shifts, which gives the same number as the copy
    // above.
    for (int i = 0; i < 8; ++i) {
        const uint8_t* p = value.data() + 4 * i;
        result.SetWord(i, uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
    }
    return result;
}

uint256 Uint256FromArith(const arith_uint256& value)
{
    uint256 result;
    if constexpr (std::endian::native == std::endian::little) {
        for (int i = 0; i < 8; ++i) {
            const uint32_t w = value.GetWord(i);
            std::memcpy(result.data() + 4 * i, &w, 4);
        }
        return result;
    }
    for (int i = 0; i < 8; ++i) {
        const uint32_t w = value.GetWord(i);
        uint8_t* p = result.data() + 4 * i;
        p[0] = uint8_t(w);
        p[1] = uint8_t(w >> 8);
        p[2] = uint8_t(w >> 16);
        p[3] = uint8_t(w >> 24);
    }
    return result;
}

arith_uint256 SetCompactTarget(uint32_t bits, bool* negative, bool* overflow)
{
    const unsigned int size = bits >> 24;
    uint32_t word = bits & 0x007fffff;
    arith_uint256 value;
    if (size <= 3) {
        // Small sizes drop low mantissa bytes: size 2 with mantissa 0x123456 gives 0x1234. The
        // sign and overflow tests below use the shifted word, so a mantissa shifted away to zero
        // sets neither flag.
        word >>= 8 * (3 - size);
        value = word;
    } else {
        // A whole-byte shift: the mantissa's three bytes land at byte size-3 of the little-endian image, and those
        // past the 32nd are lost, exactly as the 256-bit shift would do, without its word loop.
        uint256 image;
        // For bits 0x1d00ffff the size is 29: bytes 26 and 27 become 0xff and byte 28 becomes 0,
        // which is 0xffff * 2^208.
        for (unsigned int b = 0; b < 3; ++b) {
            const unsigned int at = size - 3 + b;
            if (at < image.size()) image.data()[at] = uint8_t(word >> (8 * b));
        }
        value = ArithFromUint256(image);
    }
    if (negative) *negative = word != 0 && (bits & 0x00800000) != 0;
    // Each test asks whether a non-zero mantissa byte falls at index 32 or beyond. At size 34 only
    // the lowest byte still fits, at index 31, so 0xff passes and 0x100 overflows.
    if (overflow) {
        *overflow = word != 0 && (size > 34 || (word > 0xff && size > 33) || (word > 0xffff && size > 32));
    }
    return value;
}

uint32_t GetCompactTarget(const arith_uint256& value, bool negative)
{
    // The number of bytes needed, rounded up; zero needs none and encodes as 0.
    unsigned int nSize = (value.bits() + 7) / 8;
    uint32_t nCompact;
    if (nSize <= 3) {
        nCompact = uint32_t(value.GetLow64() << 8 * (3 - nSize));
    } else {
        nCompact = uint32_t((value >> int(8 * (nSize - 3))).GetLow64());
    }
    // A mantissa with its top bit set would read back as negative: move it down a byte.
    if (nCompact & 0x00800000) {
        // The value 0x80 starts as size 1 with mantissa 0x800000 and becomes size 2 with 0x008000,
        // so it encodes as 0x02008000. The byte shifted out is lost for larger values.
        nCompact >>= 8;
        nSize++;
    }
    Assert((nCompact & ~0x007fffffU) == 0);
    Assert(nSize < 256);
    nCompact |= nSize << 24;
    // Zero never gets a sign, matching the decoder, which does not report a zero mantissa as
    // negative.
    if (negative && (nCompact & 0x007fffff) != 0) nCompact |= 0x00800000;
    return nCompact;
}

namespace {

std::optional<uint256> DeriveWorkScale(uint32_t bits, const uint256& scale_base, const uint256& limit)
{
    bool negative, overflow;
    const arith_uint256 target = SetCompactTarget(bits, &negative, &overflow);
    // Rejecting a zero target here also keeps the division below valid.
    if (negative || overflow || target == arith_uint256{}) return std::nullopt;
    if (target > ArithFromUint256(limit)) return std::nullopt;
    const arith_uint256 scale_one = ArithFromUint256(scale_base);
    if (scale_one == arith_uint256{}) return std::nullopt;
    // Rounds down: a base of 1000 and a target of 300 give 3, and a target above 1000 gives 0,
    // which is refused next.
    const arith_uint256 scale = scale_one / target;
    if (scale == arith_uint256{}) return std::nullopt;
    return Uint256FromArith(scale);
}

uint32_t DeriveCompactTarget(const uint256& scale, const uint256& scale_base, const uint256& limit)
{
    arith_uint256 target = ArithFromUint256(scale_base) / ScaleOrOne(scale);
    if (target == arith_uint256{}) target = 1;
    const arith_uint256 max = ArithFromUint256(limit);
    // The upper clamp comes last, so the limit wins over the minimum of 1.
    if (target > max) target = max;
    return GetCompactTarget(target);
}

/**
 * The last result of a derivation on this thread, keyed by every value it depends on. A header is checked, summed,
 * judged by the work rule and indexed, each deriving its scale or target again, and the headers of one retarget
 * interval share their bits: the repeats cost a comparison instead of a 256-bit division.
 */
template <typename Key, typename Result>
struct LastDerivation {
    // Keeps the default key and zero-like fields from matching before anything has been stored.
    bool valid{false};
    Key key{};
    uint256 scale_base;
    uint256 limit;
    Result result{};

    bool Holds(const Key& k, const uint256& base, const uint256& lim) const
    {
        // The kind is not part of the key; its base and limit stand in for it, so calls with
        // different kinds or parameters cannot receive each other's results.
        return valid && key == k && scale_base == base && limit == lim;
    }
    const Result& Store(const Key& k, const uint256& base, const uint256& lim, Result r)
    {
        valid = true;
        key = k;
        scale_base = base;
        limit = lim;
        result = std::move(r);
        return result;
    }
};

} // namespace

std::optional<uint256> WorkScaleFromBits(uint32_t bits, size_t kind, const Consensus::Params& params)
{
    Assert(kind < Consensus::WORK_KIND_COUNT);
    // One slot per thread needs no lock. Refused bits are remembered too, as an empty optional.
    thread_local LastDerivation<uint32_t, std::optional<uint256>> last;
    const uint256& base = params.workKindScaleBase[kind];
    const uint256& limit = params.workKindPowLimit[kind];
    if (last.Holds(bits, base, limit)) return last.result;
    return last.Store(bits, base, limit, DeriveWorkScale(bits, base, limit));
}

std::optional<uint256> WorkScaleFromBitsChecked(uint32_t bits, size_t kind, const Consensus::Params& params)
{
    // Must precede the call, which asserts on the same condition.
    if (kind >= Consensus::WORK_KIND_COUNT) return std::nullopt;
    return WorkScaleFromBits(bits, kind, params);
}

uint32_t CompactTargetFromScale(const uint256& scale, const Consensus::Params& params, size_t kind)
{
    Assert(kind < Consensus::WORK_KIND_COUNT);
    thread_local LastDerivation<uint256, uint32_t> last;
    const uint256& base = params.workKindScaleBase[kind];
    const uint256& limit = params.workKindPowLimit[kind];
    if (last.Holds(scale, base, limit)) return last.result;
    return last.Store(scale, base, limit, DeriveCompactTarget(scale, base, limit));
}

std::optional<uint256> ScaleMulDiv(const uint256& scale, uint64_t a, uint64_t b)
{
    Assert(a != 0 && b != 0);
    const arith_uint256 s = ArithFromUint256(scale);
    if (s == arith_uint256{}) return std::nullopt;
    // With integer division, s exceeds ARITH_MAX / a exactly when s * a would not fit in 256 bits.
    if (s > ARITH_MAX / arith_uint256{a}) return std::nullopt;
    // Multiplying first keeps precision: 3 * 3 / 2 is 4, while dividing first would give 3.
    arith_uint256 r = s * arith_uint256{a} / arith_uint256{b};
    if (r == arith_uint256{}) r = 1;
    return Uint256FromArith(r);
}

std::optional<uint256> ScaleMulDivChecked(const uint256& scale, uint64_t a, uint64_t b)
{
    if (int64_t(a) <= 0 || int64_t(b) <= 0) return std::nullopt;
    return ScaleMulDiv(scale, a, b);
}

arith_uint256 WorkFromScale(const uint256& scale)
{
    const arith_uint256 s = ArithFromUint256(scale);
    Assert(s != 0);
    return s;
}

std::optional<arith_uint256> TargetTimesFactors(const arith_uint256& target, uint64_t m1, uint64_t m2)
{
    if (m1 == 0 || m2 == 0 || target == arith_uint256{}) return std::nullopt;
    if (target > ARITH_MAX / arith_uint256{m1}) return std::nullopt;
    const arith_uint256 once = target * arith_uint256{m1};
    // The second product needs its own check, as the first may fit while the full one does not.
    if (once > ARITH_MAX / arith_uint256{m2}) return std::nullopt;
    return once * arith_uint256{m2};
}

uint256 NextWorkScale(const WorkChainView* last, const Consensus::Params& params)
{
    if (last == nullptr) return uint256::ONE;
    const uint256 cur = Uint256FromArith(ScaleOrOne(last->scale));
    if (params.fNoRetargeting) return cur;

    const int64_t interval = params.DifficultyAdjustmentInterval();
    Assert(interval > 0);
    // Widened before adding 1 so the largest height cannot overflow. With an interval of 10,
    // height 19 is a boundary and the first block is at height 10.
    if ((int64_t{last->height} + 1) % interval != 0) return cur;

    const int64_t nHeightFirst = int64_t{last->height} - interval + 1;
    Assert(nHeightFirst >= 0);
    // An empty std::function would throw when called, so it is tested first; a missing time leaves
    // the scale as it is.
    const std::optional<uint32_t> first_time = last->ancestor_time ? last->ancestor_time(int32_t(nHeightFirst))
                                                                   : std::nullopt;
    if (!first_time) return cur;

    const int64_t expected = params.nTargetTimespan;
    Assert(expected > 0);
    const int64_t most = expected > std::numeric_limits<int64_t>::max() / 4 ? std::numeric_limits<int64_t>::max()
                                                                            : expected * 4;
    // The subtraction is signed, so a last block dated before the first gives a negative span,
    // which is raised to a quarter of the timespan.
    const int64_t actual = std::clamp(int64_t{last->time} - int64_t{*first_time}, expected / 4, most);

    // expected / 4 is 0 for a timespan below 4, and ScaleMulDiv asserts on a zero divisor, hence
    // the 1. With scale 1000 and timespan 400, a span of 200 gives 2000, while a span of 50 is
    // held at 100 and gives 4000.
    const std::optional<uint256> next = ScaleMulDiv(cur, uint64_t(expected), actual > 0 ? uint64_t(actual) : 1);
    return next ? *next : cur;
}
