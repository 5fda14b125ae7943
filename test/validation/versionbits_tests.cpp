#include <versionbits.h>

#include <chain.h>
#include <kernel/chainparams.h>

#include <validation/index_chain.h>

#include <gtest/gtest.h>

#include <vector>

using Consensus::DeploymentIndex;
using Consensus::VersionBitsDeployment;

namespace {

constexpr int32_t WINDOW = 120;
constexpr int32_t TEST_BIT = 28; // the bit of "testdummy"
constexpr int32_t SIGNAL = VERSIONBITS_TOP_BITS | (1 << TEST_BIT);
constexpr int32_t QUIET = VERSIONBITS_TOP_BITS;

//! Regtest parameters (window 120, threshold 90) with "testdummy" started at time 0 and never timing out.
class VersionBitsTest : public ::testing::Test
{
protected:
    VersionBitsTest() : params{CChainParams::CreateRegtest({})->GetConsensus()}
    {
        Dep().nStartTime = 0;
        Dep().nTimeout = VersionBitsDeployment::NO_TIMEOUT;
    }

    VersionBitsDeployment& Dep() { return params.deployments[size_t(DeploymentIndex::TestDummy)]; }

    //! No signalling at all, a mandatory activation at 2880 and an active duration of 240 blocks.
    void MandatoryActivationExample()
    {
        chain.ExtendTo(3300, [](int32_t) { return QUIET; });
        Dep().max_activation_height = 2880;
        Dep().active_duration = 240;
    }

    //! The state of the block at height (its parent is the entry at height - 1).
    DeploymentState StateAt(int32_t height)
    {
        return cache.GetState(chain.At(height - 1), params, DeploymentIndex::TestDummy);
    }
    int32_t SinceAt(int32_t height)
    {
        return cache.GetStateSinceHeight(chain.At(height - 1), params, DeploymentIndex::TestDummy);
    }

    Consensus::Params params;
    DeploymentStateCache cache;
    IndexChain chain;
};

TEST_F(VersionBitsTest, GenesisStateFollowsStartTime)
{
    EXPECT_EQ(StateAt(0), DeploymentState::DEFINED);
    EXPECT_EQ(SinceAt(0), 0);

    Dep().nStartTime = VersionBitsDeployment::ALWAYS_ACTIVE;
    cache.Clear();
    EXPECT_EQ(StateAt(0), DeploymentState::ACTIVE);

    Dep().nStartTime = VersionBitsDeployment::NEVER_ACTIVE;
    cache.Clear();
    EXPECT_EQ(StateAt(0), DeploymentState::FAILED);
}

TEST_F(VersionBitsTest, SpecialStartTimesHoldAtEveryHeightWhateverTheDuration)
{
    chain.ExtendTo(1000, [](int32_t) { return QUIET; });
    Dep().nStartTime = VersionBitsDeployment::ALWAYS_ACTIVE;
    Dep().active_duration = 240;
    for (int32_t h : {0, 1, 239, 240, 999}) {
        EXPECT_EQ(StateAt(h), DeploymentState::ACTIVE) << h;
        EXPECT_EQ(SinceAt(h), 0) << h;
    }
    Dep().nStartTime = VersionBitsDeployment::NEVER_ACTIVE;
    for (int32_t h : {0, 500, 999}) {
        EXPECT_EQ(StateAt(h), DeploymentState::FAILED) << h;
        EXPECT_EQ(SinceAt(h), 0) << h;
    }
}

TEST_F(VersionBitsTest, ThresholdDecidesLockInExactly)
{
    // Window 1 (heights 120-239) carries `signals` signalling blocks; the state of window 2 shows the outcome.
    for (const auto& [signals, threshold, expected] : std::vector<std::tuple<int32_t, int32_t, DeploymentState>>{
             {90, 0, DeploymentState::LOCKED_IN},  // threshold 0 means the network's 90
             {89, 0, DeploymentState::STARTED},
             {100, 100, DeploymentState::LOCKED_IN}, // the deployment's own threshold
             {99, 100, DeploymentState::STARTED},
         }) {
        IndexChain c;
        c.ExtendTo(3 * WINDOW, [s = signals](int32_t h) { return h >= WINDOW && h < WINDOW + s ? SIGNAL : QUIET; });
        Dep().threshold = threshold;
        DeploymentStateCache fresh;
        EXPECT_EQ(fresh.GetState(c.At(WINDOW - 1), params, DeploymentIndex::TestDummy), DeploymentState::STARTED);
        EXPECT_EQ(fresh.GetState(c.At(2 * WINDOW - 1), params, DeploymentIndex::TestDummy), expected)
            << signals << " of threshold " << threshold;
    }
}

TEST_F(VersionBitsTest, ThresholdWinsOverTimeoutOfTheSameWindow)
{
    chain.ExtendTo(3 * WINDOW, [](int32_t h) { return h >= WINDOW ? SIGNAL : QUIET; });
    Dep().nTimeout = chain.At(2 * WINDOW - 1)->GetMedianPastTime(); // passed at the end of window 1
    EXPECT_EQ(StateAt(2 * WINDOW), DeploymentState::LOCKED_IN);

    // Without signalling the same timeout fails the deployment.
    IndexChain quiet;
    quiet.ExtendTo(3 * WINDOW, [](int32_t) { return QUIET; });
    DeploymentStateCache fresh;
    EXPECT_EQ(fresh.GetState(quiet.At(2 * WINDOW - 1), params, DeploymentIndex::TestDummy), DeploymentState::FAILED);
}

TEST_F(VersionBitsTest, MinActivationHeightHoldsLockedInForWholeWindows)
{
    chain.ExtendTo(8 * WINDOW, [](int32_t h) { return h >= WINDOW && h < 2 * WINDOW ? SIGNAL : QUIET; });
    Dep().min_activation_height = 5 * WINDOW + 1; // not a window boundary
    EXPECT_EQ(StateAt(2 * WINDOW), DeploymentState::LOCKED_IN);
    EXPECT_EQ(StateAt(5 * WINDOW), DeploymentState::LOCKED_IN);
    EXPECT_EQ(StateAt(6 * WINDOW - 1), DeploymentState::LOCKED_IN);
    EXPECT_EQ(StateAt(6 * WINDOW), DeploymentState::ACTIVE);
    EXPECT_EQ(SinceAt(6 * WINDOW + 50), 6 * WINDOW);
    EXPECT_EQ(SinceAt(3 * WINDOW), 2 * WINDOW);
}

TEST_F(VersionBitsTest, AllBlocksOfAWindowShareOneState)
{
    chain.ExtendTo(3 * WINDOW, [](int32_t h) { return h >= WINDOW && h < 2 * WINDOW ? SIGNAL : QUIET; });
    for (int32_t prev = WINDOW - 1; prev <= 2 * WINDOW - 2; ++prev) {
        EXPECT_EQ(cache.GetState(chain.At(prev), params, DeploymentIndex::TestDummy), DeploymentState::STARTED) << prev;
    }
    EXPECT_EQ(cache.GetState(chain.At(2 * WINDOW - 1), params, DeploymentIndex::TestDummy), DeploymentState::LOCKED_IN);
}

TEST_F(VersionBitsTest, MaxActivationHeightForcesLockInAndActiveDurationExpires)
{
    MandatoryActivationExample();
    EXPECT_EQ(StateAt(2759), DeploymentState::STARTED);
    EXPECT_EQ(StateAt(2760), DeploymentState::LOCKED_IN);
    EXPECT_EQ(StateAt(2879), DeploymentState::LOCKED_IN);
    EXPECT_EQ(StateAt(2880), DeploymentState::ACTIVE);
    EXPECT_EQ(StateAt(3119), DeploymentState::ACTIVE);
    EXPECT_EQ(SinceAt(3119), 2880);
    EXPECT_EQ(StateAt(3120), DeploymentState::EXPIRED);
    EXPECT_EQ(SinceAt(3120), 3120);
    EXPECT_EQ(SinceAt(3299), 3120);
    EXPECT_EQ(SinceAt(2800), 2760);
}

TEST_F(VersionBitsTest, ExpiryIsFoundFromACachedActiveWindow)
{
    // The active window is cached before the later windows are asked for, so the activation height has to be
    // recovered from the cache rather than seen during the walk.
    MandatoryActivationExample();
    EXPECT_EQ(StateAt(2900), DeploymentState::ACTIVE);
    EXPECT_EQ(StateAt(3200), DeploymentState::EXPIRED);
    EXPECT_EQ(StateAt(3000), DeploymentState::ACTIVE);

    // Asking in the opposite order gives the same answers.
    DeploymentStateCache fresh;
    EXPECT_EQ(fresh.GetState(chain.At(3199), params, DeploymentIndex::TestDummy), DeploymentState::EXPIRED);
    EXPECT_EQ(fresh.GetState(chain.At(2999), params, DeploymentIndex::TestDummy), DeploymentState::ACTIVE);
}

TEST_F(VersionBitsTest, StartTimeInTheFutureStaysDefined)
{
    chain.ExtendTo(4 * WINDOW, [](int32_t) { return SIGNAL; });
    Dep().nStartTime = chain.At(2 * WINDOW - 1)->GetMedianPastTime();
    EXPECT_EQ(StateAt(2 * WINDOW - 1), DeploymentState::DEFINED);
    EXPECT_EQ(StateAt(2 * WINDOW), DeploymentState::STARTED);
    EXPECT_EQ(StateAt(3 * WINDOW), DeploymentState::LOCKED_IN);
    EXPECT_EQ(SinceAt(2 * WINDOW - 1), 0);
    EXPECT_EQ(SinceAt(2 * WINDOW + 5), 2 * WINDOW);
}

TEST_F(VersionBitsTest, OnlyTopBits001Signal)
{
    // Every block sets the bit, but under top bits other than 001 nothing counts.
    for (int32_t top : {0x60000000, 0x40000000, 0x00000000}) {
        IndexChain c;
        c.ExtendTo(3 * WINDOW, [top](int32_t) { return top | (1 << TEST_BIT); });
        DeploymentStateCache fresh;
        EXPECT_EQ(fresh.GetState(c.At(2 * WINDOW - 1), params, DeploymentIndex::TestDummy), DeploymentState::STARTED)
            << std::hex << top;
        EXPECT_EQ(DeploymentSignalStatistics(c.At(WINDOW + 9), params, DeploymentIndex::TestDummy).count, 0);
    }
}

TEST_F(VersionBitsTest, SignalStatistics)
{
    // Blocks 120-129 of window 1 signal.
    chain.ExtendTo(2 * WINDOW, [](int32_t h) { return h >= WINDOW && h < WINDOW + 10 ? SIGNAL : QUIET; });

    std::vector<bool> flags;
    DeploymentSignalStats stats = DeploymentSignalStatistics(chain.At(WINDOW + 39), params, DeploymentIndex::TestDummy, &flags);
    EXPECT_EQ(stats.period, WINDOW);
    EXPECT_EQ(stats.threshold, 90);
    EXPECT_EQ(stats.elapsed, 40);
    EXPECT_EQ(stats.count, 10);
    EXPECT_TRUE(stats.possible); // 30 misses allowed, 30 so far
    ASSERT_EQ(flags.size(), 40U);
    EXPECT_TRUE(flags[0]);
    EXPECT_TRUE(flags[9]);
    EXPECT_FALSE(flags[10]);

    // One signal fewer makes the threshold unreachable.
    chain.At(WINDOW + 9)->nVersion = QUIET;
    stats = DeploymentSignalStatistics(chain.At(WINDOW + 39), params, DeploymentIndex::TestDummy);
    EXPECT_EQ(stats.count, 9);
    EXPECT_FALSE(stats.possible);

    stats = DeploymentSignalStatistics(chain.At(2 * WINDOW - 1), params, DeploymentIndex::TestDummy);
    EXPECT_EQ(stats.elapsed, WINDOW);

    stats = DeploymentSignalStatistics(nullptr, params, DeploymentIndex::TestDummy);
    EXPECT_EQ(stats.elapsed, 0);
    EXPECT_FALSE(stats.possible);
}

TEST_F(VersionBitsTest, NextBlockVersionSetsStartedAndLockedInBits)
{
    params.deployments[size_t(DeploymentIndex::Taproot)].nStartTime = VersionBitsDeployment::NEVER_ACTIVE;
    Dep().nStartTime = VersionBitsDeployment::NEVER_ACTIVE;
    chain.ExtendTo(4 * WINDOW, [](int32_t h) { return h >= WINDOW && h < 2 * WINDOW ? SIGNAL : QUIET; });
    EXPECT_EQ(NextBlockVersion(cache, chain.At(WINDOW), params), 0x20000000);

    Dep().nStartTime = 0;
    cache.Clear();
    EXPECT_EQ(NextBlockVersion(cache, chain.At(WINDOW - 2), params), 0x20000000);       // DEFINED
    EXPECT_EQ(NextBlockVersion(cache, chain.At(WINDOW), params), SIGNAL);               // STARTED
    EXPECT_EQ(NextBlockVersion(cache, chain.At(2 * WINDOW + 1), params), SIGNAL);       // LOCKED_IN
    EXPECT_EQ(NextBlockVersion(cache, chain.At(3 * WINDOW + 1), params), 0x20000000);   // ACTIVE
    EXPECT_EQ(DeploymentBitMask(params, DeploymentIndex::TestDummy), 1U << 28);
}

TEST(DeploymentStateNames, TextForms)
{
    EXPECT_EQ(DeploymentStateName(DeploymentState::DEFINED), "defined");
    EXPECT_EQ(DeploymentStateName(DeploymentState::STARTED), "started");
    EXPECT_EQ(DeploymentStateName(DeploymentState::LOCKED_IN), "locked_in");
    EXPECT_EQ(DeploymentStateName(DeploymentState::ACTIVE), "active");
    EXPECT_EQ(DeploymentStateName(DeploymentState::FAILED), "failed");
    EXPECT_EQ(DeploymentStateName(DeploymentState::EXPIRED), "expired");
    EXPECT_EQ(DeploymentStateName(static_cast<DeploymentState>(6)), "invalid");
}

class WarningBitsTest : public VersionBitsTest
{
protected:
    WarningBitsTest()
    {
        params.deployments[size_t(DeploymentIndex::Taproot)].nStartTime = VersionBitsDeployment::NEVER_ACTIVE;
        Dep().nStartTime = VersionBitsDeployment::NEVER_ACTIVE;
    }

    std::vector<int32_t> LockedInAfter(int32_t height)
    {
        return UnknownVersionBitsLockedIn(cache, warning_caches, chain.At(height), params);
    }

    WarningStateCaches warning_caches;
};

TEST_F(WarningBitsTest, UnknownBitLocksInAndActivates)
{
    // Window 1 sets bit 3 everywhere.
    chain.ExtendTo(4 * WINDOW, [](int32_t h) { return h >= WINDOW && h < 2 * WINDOW ? QUIET | (1 << 3) : QUIET; });
    EXPECT_TRUE(LockedInAfter(2 * WINDOW - 2).empty());
    EXPECT_EQ(LockedInAfter(2 * WINDOW - 1), std::vector<int32_t>{3});
    EXPECT_EQ(LockedInAfter(3 * WINDOW), std::vector<int32_t>{3});
}

TEST_F(WarningBitsTest, KnownDeploymentBitIsNotUnknown)
{
    // testdummy is STARTED, so the node itself would set bit 28: miners setting it is no warning.
    Dep().nStartTime = 0;
    chain.ExtendTo(3 * WINDOW, [](int32_t) { return SIGNAL; });
    EXPECT_TRUE(LockedInAfter(2 * WINDOW - 1).empty());
}

TEST_F(WarningBitsTest, WorkKindAndReservedBitsNeverWarn)
{
    params.nVersionReservedUnlockHeight = 0;
    const int32_t kind_and_reserved = QUIET | (1 << 8) | (1 << 9) | (1 << 10) | (1 << 14) | (1 << 27);
    chain.ExtendTo(3 * WINDOW, [&](int32_t) { return kind_and_reserved; });
    EXPECT_TRUE(LockedInAfter(2 * WINDOW - 1).empty());

    // Below the unlock height the reserved bits are counted like any other.
    params.nVersionReservedUnlockHeight = 10000;
    WarningStateCaches fresh;
    EXPECT_EQ(UnknownVersionBitsLockedIn(cache, fresh, chain.At(2 * WINDOW - 1), params),
              (std::vector<int32_t>{10, 14, 27}));
}

TEST_F(WarningBitsTest, BlocksBelowWarningHeightDoNotCount)
{
    params.nMinVersionBitsWarningHeight = 2 * WINDOW;
    chain.ExtendTo(4 * WINDOW, [](int32_t) { return QUIET | (1 << 5); });
    EXPECT_TRUE(LockedInAfter(2 * WINDOW - 1).empty());
    EXPECT_EQ(LockedInAfter(3 * WINDOW - 1), std::vector<int32_t>{5});
}

} // namespace
