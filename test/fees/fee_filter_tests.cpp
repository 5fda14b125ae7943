#include <policy/fees.h>
#include <random.h>
#include <uint256.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

const uint256 SEED{uint256::FromHex("5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed").value()};

/**
 * A quantizer with a twin of its random context: the twin makes the same draws, so a test knows which way each
 * rounding goes.
 */
struct QuantizerWithTwin {
    FastRandomContext rng{SEED};
    FastRandomContext twin{SEED};
    FeeFilterQuantizer quantizer;

    explicit QuantizerWithTwin(CAmount per_kvb) : quantizer{CFeeRate{per_kvb}, rng} {}

    /** Whether a drawing Round goes one step down. */
    bool NextGoesDown() { return uint32_t(twin.NextBits(32)) % 3 != 0; }

    /** The steps of the set, from the largest down to 0, found through Round alone. */
    std::vector<CAmount> Steps()
    {
        std::vector<CAmount> steps{quantizer.Round(1'000'000'000'000)}; // above all: the largest, no draw
        while (steps.back() != 0) {
            const CAmount step{steps.back()};
            const bool down{NextGoesDown()};
            const CAmount rounded{quantizer.Round(step)};
            if (!down) {
                EXPECT_EQ(rounded, step);
                continue;
            }
            EXPECT_LT(rounded, step);
            steps.push_back(rounded);
        }
        return steps;
    }
};

} // namespace

TEST(FeeFilterQuantizerTest, StepsStartAtHalfTheRate)
{
    struct Case {
        CAmount per_kvb;
        std::vector<CAmount> lowest; // 0 and the next steps, truncated
        size_t count;
    };
    const Case cases[]{
        {1000, {0, 500, 550, 605, 665}, 105},
        {100, {0, 50, 55}, 130},
        {3, {0, 1}, 0}, // at most 3: the steps start at 1
        {0, {0, 1}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.per_kvb);
        QuantizerWithTwin q{c.per_kvb};
        std::vector<CAmount> steps{q.Steps()};
        if (c.count) {
            EXPECT_EQ(steps.size(), c.count);
        }
        EXPECT_LE(steps.front(), 10'000'000);
        std::vector<CAmount> ascending{steps.rbegin(), steps.rend()};
        ascending.resize(c.lowest.size());
        EXPECT_EQ(ascending, c.lowest);
    }
}

TEST(FeeFilterQuantizerTest, RoundsDownTwoTimesInThree)
{
    QuantizerWithTwin q{1000};
    EXPECT_EQ(q.quantizer.Round(0), 0) << "0 never draws";
    EXPECT_EQ(q.quantizer.Round(-5), 0);
    EXPECT_EQ(q.quantizer.Round(20'000'000), q.quantizer.Round(10'000'001)) << "the largest step, no draw";

    int down{0};
    const int rounds{3000};
    for (int i = 0; i < rounds; ++i) {
        const bool expect_down{q.NextGoesDown()};
        const CAmount rounded{q.quantizer.Round(550)};
        EXPECT_EQ(rounded, expect_down ? 500 : 550);
        if (rounded == 500) ++down;
    }
    EXPECT_NEAR(double(down) / rounds, 2.0 / 3, 0.05);

    // Between two steps the value goes to the upper one, or the lower.
    for (int i = 0; i < 30; ++i) {
        const bool expect_down{q.NextGoesDown()};
        EXPECT_EQ(q.quantizer.Round(551), expect_down ? 550 : 605);
    }
}
