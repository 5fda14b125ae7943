#include <consensus/work/retarget.h>

#include <consensus/params.h>
#include <util/check.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace {

const arith_uint256 ARITH_MAX = ~arith_uint256{};

arith_uint256 ScaleOrOne(const uint256& scale)
{
    const arith_uint256 s = ArithFromUint256(scale);
    return s == arith_uint256{} ? arith_uint256{1} : s;
}

} // namespace

arith_uint256 ArithFromUint256(const uint256& value)
{
    arith_uint256 result;
    for (int i = 0; i < 8; ++i) {
        const uint8_t* p = value.data() + 4 * i;
        result.SetWord(i, uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
    }
    return result;
}

uint256 Uint256FromArith(const arith_uint256& value)
{
    uint256 result;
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
        word >>= 8 * (3 - size);
        value = word;
    } else {
        value = word;
        value <<= 8 * (size - 3);
    }
    if (negative) *negative = word != 0 && (bits & 0x00800000) != 0;
    if (overflow) {
        *overflow = word != 0 && (size > 34 || (word > 0xff && size > 33) || (word > 0xffff && size > 32));
    }
    return value;
}

uint32_t GetCompactTarget(const arith_uint256& value, bool negative)
{
    unsigned int nSize = (value.bits() + 7) / 8;
    uint32_t nCompact;
    if (nSize <= 3) {
        nCompact = uint32_t(value.GetLow64() << 8 * (3 - nSize));
    } else {
        nCompact = uint32_t((value >> int(8 * (nSize - 3))).GetLow64());
    }
    // A mantissa with its top bit set would read back as negative: move it down a byte.
    if (nCompact & 0x00800000) {
        nCompact >>= 8;
        nSize++;
    }
    Assert((nCompact & ~0x007fffffU) == 0);
    Assert(nSize < 256);
    nCompact |= nSize << 24;
    if (negative && (nCompact & 0x007fffff) != 0) nCompact |= 0x00800000;
    return nCompact;
}

std::optional<uint256> WorkScaleFromBits(uint32_t bits, size_t kind, const Consensus::Params& params)
{
    Assert(kind < Consensus::WORK_KIND_COUNT);
    bool negative, overflow;
    const arith_uint256 target = SetCompactTarget(bits, &negative, &overflow);
    if (negative || overflow || target == arith_uint256{}) return std::nullopt;
    if (target > ArithFromUint256(params.workKindPowLimit[kind])) return std::nullopt;
    const arith_uint256 scale_one = ArithFromUint256(params.workKindScaleBase[kind]);
    if (scale_one == arith_uint256{}) return std::nullopt;
    const arith_uint256 scale = scale_one / target;
    if (scale == arith_uint256{}) return std::nullopt;
    return Uint256FromArith(scale);
}

std::optional<uint256> WorkScaleFromBitsChecked(uint32_t bits, size_t kind, const Consensus::Params& params)
{
    if (kind >= Consensus::WORK_KIND_COUNT) return std::nullopt;
    return WorkScaleFromBits(bits, kind, params);
}

uint32_t CompactTargetFromScale(const uint256& scale, const Consensus::Params& params, size_t kind)
{
    Assert(kind < Consensus::WORK_KIND_COUNT);
    arith_uint256 target = ArithFromUint256(params.workKindScaleBase[kind]) / ScaleOrOne(scale);
    if (target == arith_uint256{}) target = 1;
    const arith_uint256 limit = ArithFromUint256(params.workKindPowLimit[kind]);
    if (target > limit) target = limit;
    return GetCompactTarget(target);
}

std::optional<uint256> ScaleMulDiv(const uint256& scale, uint64_t a, uint64_t b)
{
    Assert(a != 0 && b != 0);
    const arith_uint256 s = ArithFromUint256(scale);
    if (s == arith_uint256{}) return std::nullopt;
    if (s > ARITH_MAX / arith_uint256{a}) return std::nullopt;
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
    if ((int64_t{last->height} + 1) % interval != 0) return cur;

    const int64_t nHeightFirst = int64_t{last->height} - interval + 1;
    Assert(nHeightFirst >= 0);
    const std::optional<uint32_t> first_time = last->ancestor_time ? last->ancestor_time(int32_t(nHeightFirst))
                                                                   : std::nullopt;
    if (!first_time) return cur;

    const int64_t expected = params.nTargetTimespan;
    Assert(expected > 0);
    const int64_t most = expected > std::numeric_limits<int64_t>::max() / 4 ? std::numeric_limits<int64_t>::max()
                                                                            : expected * 4;
    const int64_t actual = std::clamp(int64_t{last->time} - int64_t{*first_time}, expected / 4, most);

    const std::optional<uint256> next = ScaleMulDiv(cur, uint64_t(expected), actual > 0 ? uint64_t(actual) : 1);
    return next ? *next : cur;
}
