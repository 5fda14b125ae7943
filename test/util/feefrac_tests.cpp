#include <util/feefrac.h>
#include <util/vector.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <compare>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int64_t I64_MAX = std::numeric_limits<int64_t>::max();
constexpr int64_t I64_MIN = std::numeric_limits<int64_t>::min();
constexpr int32_t I32_MAX = std::numeric_limits<int32_t>::max();

const char* Name(std::partial_ordering o)
{
    if (o == std::partial_ordering::less) return "less";
    if (o == std::partial_ordering::greater) return "greater";
    if (o == std::partial_ordering::equivalent) return "equivalent";
    return "unordered";
}

} // namespace

TEST(FeeFracTest, RateComparisonTable)
{
    struct Case {
        FeeFrac a, b;
        int rate; // sign of FeeRateCompare(a, b)
        int total; // sign of a <=> b
    };
    const Case cases[] = {
        {{100, 10}, {50, 10}, 1, 1},
        {{1, 3}, {1, 2}, -1, -1},
        {{10, 10}, {20, 20}, 0, 1},      // equal rate: the larger size orders lower
        {{20, 20}, {10, 10}, 0, -1},
        {{7, 5}, {7, 5}, 0, 0},
        {{-5, 10}, {0, 10}, -1, -1},     // negative fees (prioritised down) are allowed
        {{0, 0}, {5, 10}, 0, 1},         // an empty fraction has no rate: equal to all, size decides
        // Cross products beyond 64 bits: I64_MAX * 2 and (I64_MAX - 1) * 2 differ only at bit 64.
        {{I64_MAX, 1}, {I64_MAX - 1, 1}, 1, 1},
        {{I64_MAX, I32_MAX}, {I64_MAX - 1, I32_MAX}, 1, 1},
        {{I64_MAX, I32_MAX}, {I64_MAX, I32_MAX - 1}, -1, -1},
        {{I64_MIN, I32_MAX}, {I64_MIN + 1, I32_MAX}, -1, -1},
        {{I64_MIN, 1}, {I64_MAX, 1}, -1, -1},
        // A 64-bit product would wrap and call the huge fee the cheaper one.
        {{I64_MAX / 2 + 1, 4}, {1, 1}, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.a.fee) + "/" + std::to_string(c.a.size) + " vs " +
                     std::to_string(c.b.fee) + "/" + std::to_string(c.b.size));
        const auto rate = FeeRateCompare(c.a, c.b);
        EXPECT_EQ(rate < 0 ? -1 : rate > 0 ? 1 : 0, c.rate);
        EXPECT_EQ(c.a << c.b, c.rate < 0);
        EXPECT_EQ(c.a >> c.b, c.rate > 0);
        const auto total = c.a <=> c.b;
        EXPECT_EQ(total < 0 ? -1 : total > 0 ? 1 : 0, c.total);
        EXPECT_EQ(c.a == c.b, c.total == 0);
        // Antisymmetry.
        const auto back = c.b <=> c.a;
        EXPECT_EQ(back < 0 ? -1 : back > 0 ? 1 : 0, -c.total);
    }
}

TEST(FeeFracTest, ArithmeticAndDescendingSort)
{
    FeeFrac f{100, 10};
    f += FeeFrac{20, 5};
    EXPECT_EQ(f, FeeFrac(120, 15));
    EXPECT_EQ(f - FeeFrac(120, 15), FeeFrac());
    EXPECT_TRUE(FeeFrac{}.IsEmpty());

    std::vector<FeeFrac> chunks{{10, 10}, {30, 10}, {20, 20}, {10, 5}, {60, 20}};
    std::sort(chunks.begin(), chunks.end(), std::greater<>{});
    // Equal rates (3: 30/10 and 60/20; 1: 10/10 and 20/20) list the smaller size first.
    const std::vector<FeeFrac> expected{{30, 10}, {60, 20}, {10, 5}, {10, 10}, {20, 20}};
    EXPECT_EQ(chunks, expected);
}

TEST(FeeFracTest, SizeFromVsize)
{
    EXPECT_EQ(FeeFracSizeFromVsize(0), 0);
    EXPECT_EQ(FeeFracSizeFromVsize(I32_MAX), I32_MAX);
}

TEST(FeeFracDeathTest, SizeFromVsizeOutOfRange)
{
    EXPECT_DEATH(FeeFracSizeFromVsize(-1), "vsize >= 0");
    EXPECT_DEATH(FeeFracSizeFromVsize(int64_t{I32_MAX} + 1), "vsize <= std::numeric_limits<int32_t>::max()");
}

TEST(FeeFracTest, CompareFeeRateDiagramsTable)
{
    using D = std::vector<FeeFrac>;
    struct Case {
        D a, b;
        std::partial_ordering expected;
    };
    const Case cases[] = {
        {{}, {}, std::partial_ordering::equivalent},
        {{{100, 10}, {10, 10}}, {{100, 10}, {10, 10}}, std::partial_ordering::equivalent},
        {{{100, 10}}, {{50, 10}}, std::partial_ordering::greater},
        {{{100, 10}}, {{100, 10}, {10, 10}}, std::partial_ordering::less},
        {{{100, 10}, {0, 10}}, {{60, 10}, {60, 10}}, std::partial_ordering::unordered},
        {{}, {{0, 10}}, std::partial_ordering::equivalent},
        // The same curve cut into different chunks is the same diagram.
        {{{40, 20}}, {{20, 10}, {20, 10}}, std::partial_ordering::equivalent},
        // Vertices at sizes the other side does not have: b's vertex at 5 lies above a's line.
        {{{100, 10}}, {{60, 5}, {40, 5}}, std::partial_ordering::less},
        {{{100, 10}}, {{40, 5}, {60, 5}}, std::partial_ordering::greater},
        // A negative tail (past the end of the other, horizontal continuation) makes it worse.
        {{{100, 10}, {-1, 10}}, {{100, 10}}, std::partial_ordering::less},
        // Fees large enough that 64-bit cross products would overflow.
        {{{I64_MAX / 4, 1000}}, {{I64_MAX / 4 - 1, 1000}}, std::partial_ordering::greater},
    };
    for (const Case& c : cases) {
        const auto got = CompareFeeRateDiagrams(c.a, c.b);
        EXPECT_STREQ(Name(got), Name(c.expected)) << "case " << (&c - cases);
        // Swapping the diagrams mirrors the answer.
        const auto mirrored = CompareFeeRateDiagrams(c.b, c.a);
        EXPECT_STREQ(Name(mirrored), Name(0 <=> c.expected)) << "mirrored case " << (&c - cases);
    }
}

TEST(VectorTest, MakeVectorAndConcatVectors)
{
    const auto v = MakeVector(3, 1, 2);
    EXPECT_EQ(v, (std::vector<int>{3, 1, 2}));
    EXPECT_EQ(v.capacity(), 3u);

    auto owned = MakeVector(std::make_unique<int>(7), std::make_unique<int>(8)); // move-only elements
    ASSERT_EQ(owned.size(), 2u);
    EXPECT_EQ(*owned[1], 8);

    const std::vector<std::string> b{"x", "y"};
    EXPECT_EQ(ConcatVectors(std::vector<std::string>{}, b), b);
    EXPECT_EQ(ConcatVectors(b, b), (std::vector<std::string>{"x", "y", "x", "y"}));
}
