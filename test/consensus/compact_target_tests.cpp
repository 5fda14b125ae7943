// Compact targets decoded by byte placement and a kept last target: both give what the plain 256-bit arithmetic
// gives, for every size byte and for bits and limits that change from call to call.

#include <arith_uint256.h>
#include <consensus/work/kind.h>
#include <consensus/work/retarget.h>
#include <uint256.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

/** The decoding as the 256-bit shift computes it. */
arith_uint256 ShiftedCompactTarget(uint32_t bits)
{
    const unsigned int size = bits >> 24;
    uint32_t word = bits & 0x007fffff;
    if (size <= 3) return arith_uint256{word >> (8 * (3 - size))};
    arith_uint256 value{word};
    value <<= 8 * (size - 3);
    return value;
}

} // namespace

TEST(CompactTarget, DecodingEqualsTheShiftForEverySizeAndMantissa)
{
    std::mt19937 rng{20261217};
    const uint32_t seed_mantissas[]{0, 1, 0x7f, 0x80, 0xff, 0x100, 0xffff, 0x10000, 0x7fffff, 0x800000, 0xffffff};
    for (uint32_t size = 0; size < 256; ++size) {
        std::vector<uint32_t> mantissas(std::begin(seed_mantissas), std::end(seed_mantissas));
        for (int i = 0; i < 40; ++i) mantissas.push_back(rng() & 0xffffff);
        for (const uint32_t mantissa : mantissas) {
            const uint32_t bits{size << 24 | mantissa};
            bool negative{false}, overflow{false};
            EXPECT_EQ(SetCompactTarget(bits, &negative, &overflow), ShiftedCompactTarget(bits)) << std::hex << bits;
        }
    }
}

TEST(CompactTarget, KeptTargetFollowsEachChangeOfBitsOrLimit)
{
    const uint256 wide{Uint256FromArith(SetCompactTarget(0x2100ffff))};
    const uint256 narrow{Uint256FromArith(SetCompactTarget(0x1d00ffff))};
    const uint256 digest{Uint256FromArith(SetCompactTarget(0x1e00ffff) - 1)};
    struct Case {
        uint32_t bits;
        const uint256* limit;
        bool meets;
    };
    // Alternating bits and limits, and the same bits again after another: each answer is the fresh derivation's.
    for (const Case& c : std::vector<Case>{{0x1e00ffff, &wide, true},
                                           {0x1e00ffff, &narrow, false}, // the target is above the limit
                                           {0x1e00ffff, &wide, true},
                                           {0x1d00ffff, &wide, false},  // below the digest
                                           {0x1e00ffff, &wide, true},
                                           {0x1e80ffff, &wide, false},  // negative
                                           {0, &wide, false},
                                           {0x1f00ffff, &wide, true}}) {
        const auto target{DeriveTarget(c.bits, ArithFromUint256(*c.limit))};
        EXPECT_EQ(target && ArithFromUint256(digest) < *target, c.meets) << std::hex << c.bits;
        EXPECT_EQ(HashMeetsCompact(digest, c.bits, *c.limit), c.meets) << std::hex << c.bits;
    }
}
