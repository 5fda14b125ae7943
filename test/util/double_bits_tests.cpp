#include <util/double_bits.h>

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(DoubleBits, KnownPatterns)
{
    const std::vector<std::pair<double, uint64_t>> cases{
        {1.0, 0x3ff0000000000000ULL},
        {-1.0, 0xbff0000000000000ULL},
        {0.0, 0},
        {-0.0, 0x8000000000000000ULL},
        {kInf, 0x7ff0000000000000ULL},
        {-kInf, 0xfff0000000000000ULL},
        {std::ldexp(1.0, -1074), 1},
        {std::numeric_limits<double>::max(), 0x7fefffffffffffffULL},
        {std::numeric_limits<double>::min(), 0x0010000000000000ULL},
        {0.1, 0x3fb999999999999aULL},
    };
    for (const auto& [d, bits] : cases) {
        EXPECT_EQ(DoubleToBits(d), bits) << d;
        const double back = DoubleFromBits(bits);
        EXPECT_EQ(back, d);
        EXPECT_EQ(std::signbit(back), std::signbit(d)) << d;
    }
    EXPECT_EQ(DoubleToBits(std::numeric_limits<double>::quiet_NaN()), 0x7ff8000000000000ULL);
    EXPECT_EQ(DoubleToBits(-std::numeric_limits<double>::quiet_NaN()), 0x7ff8000000000000ULL);
    EXPECT_TRUE(std::isnan(DoubleFromBits(0x7ff8000000000000ULL)));
    EXPECT_TRUE(std::isnan(DoubleFromBits(0xfff0000000000001ULL)));
}

// Whatever the values, the arithmetic result is the host's own bit pattern, and it reads back unchanged.
TEST(DoubleBits, RandomPatternsRoundTrip)
{
    const unsigned seed = 1234;
    std::mt19937_64 rng(seed);
    for (int i = 0; i < 100000; ++i) {
        const uint64_t bits = rng();
        const double d = std::bit_cast<double>(bits);
        if (std::isnan(d)) continue;
        ASSERT_EQ(DoubleToBits(d), bits) << "seed " << seed << " pattern " << bits;
        ASSERT_EQ(std::bit_cast<uint64_t>(DoubleFromBits(bits)), bits) << "seed " << seed;
    }
    for (uint64_t sub : {2ULL, 0x000fffffffffffffULL, 0x8000000000000003ULL}) {
        EXPECT_EQ(DoubleToBits(std::bit_cast<double>(sub)), sub);
    }
}

} // namespace
