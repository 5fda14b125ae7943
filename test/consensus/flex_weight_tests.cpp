#include <consensus/flex_weight.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

constexpr int32_t WINDOW = 210000;
constexpr uint64_t TOP_CAP = 81389451545408; // the fixed point of growth from the floor

TEST(FlexWeight, LimitsOfTheFloorCap)
{
    const FlexLimits l = FlexLimits::FromCap(2400000);
    EXPECT_EQ(l, (FlexLimits{2400000, 2400000, 48000, 9600, 66666, 10000, 60000, 2400000}));
    // W / 250 computed as (W / 50) / 5 agrees with the direct division for awkward caps.
    for (uint64_t w : {uint64_t{2400001}, uint64_t{2688049}, TOP_CAP, std::numeric_limits<uint64_t>::max()}) {
        EXPECT_EQ(FlexLimits::FromCap(w).max_standard_tx_sigops_cost, w / 250) << w;
    }
}

TEST(FlexWeight, GrowthStepsFromTheFloorStopAtTheCeiling)
{
    EXPECT_EQ(TryGrowFlexCap(2400000), std::make_pair(uint64_t{2688000}, FlexGrowStatus::GROWN));
    uint64_t cap = kFlexCapFloor;
    int steps = 0;
    while (TryGrowFlexCap(cap).second == FlexGrowStatus::GROWN) {
        cap = TryGrowFlexCap(cap).first;
        ++steps;
    }
    EXPECT_EQ(steps, 153);
    EXPECT_EQ(cap, TOP_CAP);
    EXPECT_EQ(TryGrowFlexCap(TOP_CAP), std::make_pair(TOP_CAP, FlexGrowStatus::AT_CEILING));
    EXPECT_EQ(GrowFlexCap(kFlexCapFloor, 1000000), TOP_CAP);
    EXPECT_EQ(GrowFlexCap(kFlexCapFloor, 153), TOP_CAP);
    EXPECT_LT(GrowFlexCap(kFlexCapFloor, 152), TOP_CAP);
    // A cap whose product with 28 does not fit in 64 bits stays as it is.
    const uint64_t huge = std::numeric_limits<uint64_t>::max() / 28 + 1;
    EXPECT_EQ(TryGrowFlexCap(huge), std::make_pair(huge, FlexGrowStatus::OVERFLOW));
    EXPECT_EQ(GrowFlexCap(huge, 5), huge);
    // A heavy window at the top cap keeps it.
    EXPECT_EQ(NextFlexCap(TOP_CAP, WINDOW, 0, WINDOW), TOP_CAP);
}

TEST(FlexWeight, WindowOutcomes)
{
    struct Case {
        uint64_t cap;
        uint32_t heavy, light;
        int32_t window;
        uint64_t expected;
    };
    const Case cases[] = {
        {2400000, 168000, 0, WINDOW, 2688000},      // exactly four fifths heavy grows
        {2400000, 167999, 0, WINDOW, 2400000},      // one fewer does not
        {4799999, 0, 168000, WINDOW, 2400000},      // shrinking never passes the floor
        {4800000, 0, 168000, WINDOW, 2400000},
        {9600000, 0, 168000, WINDOW, 4800000},
        {9600000, 0, 167999, WINDOW, 9600000},
        {9600000, 168000, 168000, WINDOW, 10752000}, // heavy is tested first
        {9600000, 5, 5, 0, 9600000},                 // no window, no change
        {9600000, 5, 5, -1, 9600000},
        {9600000, 4, 0, 5, 10752000},                // 4 * 5 >= 5 * 4
    };
    for (const Case& c : cases) {
        EXPECT_EQ(NextFlexCap(c.cap, c.heavy, c.light, c.window), c.expected)
            << c.cap << " " << c.heavy << " " << c.light << " " << c.window;
    }
    EXPECT_EQ(ShrinkFlexCap(9600000), 4800000u);
    EXPECT_EQ(ShrinkFlexCap(100), kFlexCapFloor);
}

TEST(FlexWeight, CapChangesOnlyAtWindowBoundaries)
{
    const FlexWindowCounters all_heavy{WINDOW, 0};
    EXPECT_EQ(FlexCapFromWindowStats(9600000, all_heavy, WINDOW + 1, WINDOW), 9600000u);
    EXPECT_EQ(FlexCapFromWindowStats(9600000, all_heavy, 2 * WINDOW, WINDOW), 10752000u);
    EXPECT_EQ(FlexCapFromWindowStats(9600000, all_heavy, 0, WINDOW), kFlexCapFloor);
    EXPECT_EQ(FlexCapFromWindowStats(9600000, all_heavy, -5, WINDOW), kFlexCapFloor);
    EXPECT_EQ(FlexCapFromWindowStats(9600000, all_heavy, WINDOW, 0), kFlexCapFloor);

    EXPECT_EQ(MaxFlexCapAfterWindows(0, WINDOW), kFlexCapFloor);
    EXPECT_EQ(MaxFlexCapAfterWindows(WINDOW - 1, WINDOW), kFlexCapFloor);
    EXPECT_EQ(MaxFlexCapAfterWindows(WINDOW, WINDOW), 2688000u);
    EXPECT_EQ(MaxFlexCapAfterWindows(std::numeric_limits<int32_t>::max(), 1), TOP_CAP);
    EXPECT_EQ(MaxFlexCapAfterWindows(5, 0), kFlexCapFloor);
}

TEST(FlexWeight, ReachableCapCountsBoundariesWithinTheLookahead)
{
    const FlexWindowCounters none{};
    // Next block at a boundary with a heavy window, then one more boundary within the lookahead.
    EXPECT_EQ(FlexCapForHeight(2400000, {100, 0}, 99, 100, 1), 2688000u);
    EXPECT_EQ(FlexCapForHeight(2400000, {100, 0}, 99, 100, 101), 2688000u * 28 / 25);
    EXPECT_EQ(FlexCapForHeight(2400000, none, 99, 100, 100), 2400000u);
    EXPECT_EQ(FlexCapForHeight(2400000, none, 99, 100, 101), 2688000u);
    // A huge lookahead needs no walk over every height, and stops at the top cap.
    EXPECT_EQ(FlexCapForHeight(2400000, none, 0, 1, std::numeric_limits<int32_t>::max()), TOP_CAP);
    // The last height does not wrap to a negative next height.
    EXPECT_EQ(FlexCapForHeight(5000000, none, std::numeric_limits<int32_t>::max(), 7, 1), 5000000u);
    // Without a tip the next block is the genesis block.
    EXPECT_EQ(FlexCapForHeight(5000000, none, -1, 100, 1024), 7454030u); // ten boundaries, 100 ... 1000
}

TEST(FlexWeight, FullAndNearlyEmptyBlocks)
{
    EXPECT_EQ(MinimalSpendWeight(g_minimal_spend_shapes[0]), 439u);
    EXPECT_EQ(MinimalSpendWeight(g_minimal_spend_shapes[1]), 4125u);
    EXPECT_EQ(MinimalSpendWeight(g_minimal_spend_shapes[2]), 7612u);
    EXPECT_EQ(MinimalSpendWeight({0, 65536, 1, 1}), std::nullopt);

    const uint64_t cap = 2400000;
    EXPECT_TRUE(Saturated(cap, cap, 0));
    EXPECT_TRUE(Saturated(cap - 941, cap, 0));
    EXPECT_FALSE(Saturated(cap - 942, cap, 0));
    EXPECT_FALSE(Saturated(cap + 1, cap, 0));
    EXPECT_FALSE(Saturated(cap, cap, -1)); // no row applies before height 0
    EXPECT_TRUE(Saturated(cap, cap, std::numeric_limits<int32_t>::max()));

    EXPECT_FALSE(FlexBelowFifth(480000, cap));
    EXPECT_TRUE(FlexBelowFifth(479999, cap));
    EXPECT_FALSE(FlexBelowFifth(std::numeric_limits<uint64_t>::max(), std::numeric_limits<uint64_t>::max()));
}

TEST(FlexWeight, MinimumFee)
{
    EXPECT_EQ(FlexWeightTwelfth(11), 0);
    EXPECT_EQ(FlexWeightTwelfth(12), 1);
    EXPECT_EQ(FlexWeightTwelfth(0), 0);
    EXPECT_EQ(FlexWeightTwelfth(-12), 0);
    EXPECT_TRUE(FlexWeightReachesTwelfth(-5, 0));
    EXPECT_FALSE(FlexWeightReachesTwelfth(0, 12));
    EXPECT_TRUE(FlexWeightReachesTwelfth(1, 12));
}

TEST(FlexWeight, ArithmeticHelpers)
{
    const uint64_t max = std::numeric_limits<uint64_t>::max();
    EXPECT_EQ(MulU64To128(max, max), std::make_pair(max - 1, uint64_t{1}));
    EXPECT_TRUE(MulAtLeast(max, 5, max, 4));
    EXPECT_FALSE(MulAtLeast(max, 4, max, 5));
    EXPECT_TRUE(FlexAtLeastFourFifths(max, 10));
    EXPECT_FALSE(FlexAtLeastFourFifths(max, 0));
}

/** Restores the two process-wide caps after each test. */
class FlexGlobals : public ::testing::Test
{
protected:
    void TearDown() override
    {
        SetFlexCapObserved(kFlexCapFloor);
        SetFlexCapHint(kFlexCapFloor);
    }
};

TEST_F(FlexGlobals, CeilingIsOneStepAboveTheHigherGlobal)
{
    EXPECT_EQ(CurrentFlexCapCeiling(), 2688000u);
    EXPECT_EQ(CurrentMaxBlockWeight(), 2688000u);
    RaiseFlexCapObserved(5000000);
    RaiseFlexCapObserved(3000000); // never lowers
    EXPECT_EQ(g_flex_cap_observed.load(), 5000000u);
    EXPECT_EQ(CurrentFlexCapCeiling(), 5600000u);
    SetFlexCapHint(9600000);
    EXPECT_EQ(GetFlexCapHint(), 9600000u);
    EXPECT_EQ(CurrentFlexCapCeiling(), 10752000u);
    SetFlexCapHint(1); // the hint may fall after a reorganisation
    EXPECT_EQ(CurrentFlexCapCeiling(), 5600000u);
}

} // namespace
