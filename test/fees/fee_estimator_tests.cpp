#include <fees/fees_test_util.h>
#include <storage/storage_test_util.h>
#include <util/logging_test_util.h>

#include <common/messages.h>
#include <policy/fees.h>
#include <scheduler.h>
#include <validationinterface.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

using namespace fees_test;

namespace {

class FeeEstimatorTest : public ::testing::Test
{
protected:
    ScratchDir m_dir;
    CBlockPolicyEstimator m_estimator{m_dir.Path() / "fee_estimates.dat", false};

    CFeeRate Smart(int target, bool conservative = false, FeeCalculationInfo* info = nullptr) const
    {
        return m_estimator.EstimateFeeForTarget(target, info, conservative);
    }
    CFeeRate Raw(int target, double threshold, FeeHorizon horizon, EstimationResult* result = nullptr) const
    {
        return m_estimator.EstimateRawFeeRate(target, threshold, horizon, result);
    }
};

// Five fee levels, each confirming after its own delay: 4 transactions of each level enter at every block.
struct Level {
    CAmount rate;
    uint32_t delay;
};
constexpr Level LEVELS[]{{60000, 1}, {30000, 5}, {12000, 20}, {5000, 100}, {2000, 600}};

void FeedLevels(HistoryFeeder& feeder, int blocks)
{
    for (int b = 0; b < blocks; ++b) {
        for (const Level& level : LEVELS) feeder.AddMany(4, level.rate, level.delay);
        feeder.Mine();
    }
}

} // namespace

TEST_F(FeeEstimatorTest, WithoutDataEveryEstimateIsZero)
{
    for (int target = 1; target <= 1008; ++target) {
        FeeCalculationInfo info;
        EXPECT_EQ(Smart(target, false, &info), CFeeRate{0}) << target;
        EXPECT_EQ(info.requestedTarget, target);
        EXPECT_EQ(info.usedTarget, 0) << "the usable limit is 0 without data";
    }
    for (int target : {0, 1009, -3}) {
        FeeCalculationInfo info;
        EXPECT_EQ(Smart(target, true, &info), CFeeRate{0});
        EXPECT_EQ(info.requestedTarget, target);
        EXPECT_EQ(info.usedTarget, target);
        EXPECT_EQ(info.reason, FeeReasonCode::None);
    }
    EXPECT_EQ(Raw(1, 0.85, FeeHorizon::Short), CFeeRate{0});
}

TEST_F(FeeEstimatorTest, HorizonLimits)
{
    EXPECT_EQ(m_estimator.MaxTrackedTarget(FeeHorizon::Short), 12u);
    EXPECT_EQ(m_estimator.MaxTrackedTarget(FeeHorizon::Medium), 48u);
    EXPECT_EQ(m_estimator.MaxTrackedTarget(FeeHorizon::Long), 1008u);
    EXPECT_EQ(FeeHorizonText(FeeHorizon::Short), "short");
    EXPECT_EQ(FeeHorizonText(FeeHorizon::Medium), "medium");
    EXPECT_EQ(FeeHorizonText(FeeHorizon::Long), "long");
}

// Each horizon answers from the levels that confirm within its target; the smart estimate takes the highest of
// the half, full and double target answers.
TEST_F(FeeEstimatorTest, SyntheticHistoryGivesEachHorizonsEstimate)
{
    HistoryFeeder feeder{m_estimator};
    FeedLevels(feeder, 2100);

    // Raw estimates at 85%: the lowest level whose delay fits the horizon's longest target.
    EXPECT_EQ(Raw(12, 0.85, FeeHorizon::Short), CFeeRate{30000});
    EXPECT_EQ(Raw(48, 0.85, FeeHorizon::Medium), CFeeRate{12000});
    EXPECT_EQ(Raw(1008, 0.85, FeeHorizon::Long), CFeeRate{2000});
    EXPECT_EQ(Raw(4, 0.85, FeeHorizon::Short), CFeeRate{60000});
    // The medium horizon counts in periods of two blocks: a delay of 5 is within 6 blocks, not within 4.
    EXPECT_EQ(Raw(5, 0.85, FeeHorizon::Medium), CFeeRate{30000});
    EXPECT_EQ(Raw(4, 0.85, FeeHorizon::Medium), CFeeRate{60000});
    // Past each horizon's reach, and a threshold above 1, there is no estimate.
    EXPECT_EQ(Raw(13, 0.85, FeeHorizon::Short), CFeeRate{0});
    EXPECT_EQ(Raw(49, 0.85, FeeHorizon::Medium), CFeeRate{0});
    EXPECT_EQ(Raw(1009, 0.85, FeeHorizon::Long), CFeeRate{0});
    EXPECT_EQ(Raw(12, 1.01, FeeHorizon::Short), CFeeRate{0});

    EstimationResult result;
    EXPECT_EQ(Raw(48, 0.85, FeeHorizon::Medium, &result), CFeeRate{12000});
    EXPECT_EQ(result.scale, 2u);
    EXPECT_DOUBLE_EQ(result.decay, 0.9952);
    EXPECT_LT(result.pass.startRange, 12000);
    EXPECT_GE(result.pass.endRange, 12000);
    EXPECT_GT(result.pass.withinTarget, 0);
    EXPECT_DOUBLE_EQ(result.pass.withinTarget, result.pass.totalConfirmed);
    EXPECT_EQ(result.fail.withinTarget, 0) << "the 5000 level never confirms within 48 blocks";
    EXPECT_GT(result.fail.inMempool, 0);

    // Where two horizons find the same level, which of them decides depends on rounding in the last bits of their
    // averages; the reason is checked only where the answer is plain.
    struct Case {
        int target;
        bool conservative;
        CAmount expected;
        int used;
        bool half_target_decides;
    };
    const Case cases[]{
        {1, false, 60000, 2, true}, // 1 is made 2; half target 1 only passes the 60000 level
        {2, false, 60000, 2, true},
        {12, false, 30000, 12, true}, // half target 6 passes the 30000 level
        {12, true, 30000, 12, true},
        {48, false, 12000, 48, false},
        {48, true, 12000, 48, false},
        {1008, false, 5000, 1008, true}, // half target 504 fails the level that needs 600 blocks
    };
    for (const Case& c : cases) {
        FeeCalculationInfo info;
        EXPECT_EQ(Smart(c.target, c.conservative, &info), CFeeRate{c.expected}) << c.target;
        EXPECT_EQ(info.requestedTarget, c.target);
        EXPECT_EQ(info.usedTarget, c.used);
        if (c.half_target_decides) {
            EXPECT_EQ(info.reason, FeeReasonCode::HalfTarget60) << c.target;
        }
    }
}

// A level where a tenth of the transactions wait six blocks passes 85% within two blocks but not 95% within four:
// the double target decides.
TEST_F(FeeEstimatorTest, DoubleTargetThresholdCanDecide)
{
    HistoryFeeder feeder{m_estimator};
    for (int b = 0; b < 200; ++b) {
        feeder.AddMany(10, 60000, 1);
        feeder.AddMany(18, 30000, 1);
        feeder.AddMany(2, 30000, 6);
        feeder.Mine();
    }
    EXPECT_EQ(Raw(1, 0.6, FeeHorizon::Short), CFeeRate{30000});
    EXPECT_EQ(Raw(2, 0.85, FeeHorizon::Short), CFeeRate{30000});
    EXPECT_EQ(Raw(4, 0.95, FeeHorizon::Short), CFeeRate{60000});

    FeeCalculationInfo info;
    EXPECT_EQ(Smart(2, false, &info), CFeeRate{60000});
    EXPECT_EQ(info.reason, FeeReasonCode::DoubleTarget95);
    EXPECT_EQ(info.usedTarget, 2);
    EXPECT_EQ(info.result.scale, 1u);
    EXPECT_GE(info.result.pass.endRange, 60000);

    // 200 blocks of data support targets up to half the 199 blocks recorded.
    EXPECT_EQ(Smart(1008, false, &info), Smart(99));
    EXPECT_EQ(info.requestedTarget, 1008);
    EXPECT_EQ(info.usedTarget, 99);
}

// Older data in the longer horizons says the 30000 level waits; the last blocks say it confirms at once. Only the
// conservative estimate listens to the longer horizons.
TEST_F(FeeEstimatorTest, ConservativeEstimateHeedsLongerHorizons)
{
    HistoryFeeder feeder{m_estimator};
    FeedRecentlyFasterHistory(feeder);
    FeeCalculationInfo info;
    EXPECT_EQ(Smart(2, false, &info), CFeeRate{30000});
    EXPECT_EQ(info.reason, FeeReasonCode::HalfTarget60);
    EXPECT_EQ(Smart(2, true, &info), CFeeRate{60000});
    EXPECT_EQ(info.reason, FeeReasonCode::ConservativeDoubleTarget);
    EXPECT_NE(info.result.scale, 1u) << "a longer horizon at the double target decided";
}

// The estimate is the average fee rate of the transactions in the median bucket, taken to the nearest integer with
// halves away from zero.
TEST_F(FeeEstimatorTest, EstimateRoundsHalvesAwayFromZero)
{
    HistoryFeeder feeder{m_estimator};
    // Enough transactions in one block for every horizon to judge the bucket; 10000 and 10001 share it.
    feeder.AddMany(75, 10000, 1);
    feeder.AddMany(75, 10001, 1);
    feeder.Mine();
    EXPECT_EQ(Raw(1, 0.85, FeeHorizon::Short), CFeeRate{10001});
    EXPECT_EQ(Raw(2, 0.85, FeeHorizon::Medium), CFeeRate{10001});
    EXPECT_EQ(Raw(24, 0.85, FeeHorizon::Long), CFeeRate{10001});
}

TEST_F(FeeEstimatorTest, TracksOnlyQualifyingTransactions)
{
    HistoryFeeder feeder{m_estimator};
    const uint32_t h{feeder.Height()};
    const auto make = [&](uint64_t id) { return TrackableInfo(UniqueTx(1000 + id), 5000, h); };

    NewMempoolTransactionInfo good{make(0)};
    NewMempoolTransactionInfo other_height{make(1)};
    other_height.m_height = h - 1;
    NewMempoolTransactionInfo ignored_rejects{make(2)};
    ignored_rejects.m_ignore_rejects.insert("min relay fee not met");
    NewMempoolTransactionInfo in_package{make(3)};
    in_package.m_submitted_in_package = true;
    NewMempoolTransactionInfo not_current{make(4)};
    not_current.m_chainstate_is_current = false;
    NewMempoolTransactionInfo with_parents{make(5)};
    with_parents.m_has_no_mempool_parents = false;

    for (const auto* info : {&good, &other_height, &ignored_rejects, &in_package, &not_current, &with_parents}) {
        m_estimator.processTransaction(*info);
    }
    EXPECT_TRUE(m_estimator.RemoveTx(good.m_tx->GetHash()));
    EXPECT_FALSE(m_estimator.RemoveTx(good.m_tx->GetHash())) << "removed once";
    for (const auto* info : {&other_height, &ignored_rejects, &in_package, &not_current, &with_parents}) {
        EXPECT_FALSE(m_estimator.RemoveTx(info->m_tx->GetHash()));
    }
}

class FeeEstimatorLogTest : public GlobalLogger
{
protected:
    ScratchDir m_dir;
    std::unique_ptr<CBlockPolicyEstimator> m_estimator;

    void SetUp() override
    {
        GlobalLogger::SetUp();
        m_logger.EnableCategoryFlags(VNLog::ESTIMATEFEE);
        m_logger.SetDefaultLevelByName("debug");
        m_estimator = std::make_unique<CBlockPolicyEstimator>(m_dir.Path() / "fee_estimates.dat", false);
    }
};

TEST_F(FeeEstimatorLogTest, BlockLineCountsTrackedAndUntracked)
{
    HistoryFeeder feeder{*m_estimator};
    const uint32_t h{feeder.Height()};
    NewMempoolTransactionInfo tracked{TrackableInfo(UniqueTx(1), 5000, h)};
    NewMempoolTransactionInfo other_height{TrackableInfo(UniqueTx(2), 5000, h + 7)};
    NewMempoolTransactionInfo in_package{TrackableInfo(UniqueTx(3), 5000, h)};
    in_package.m_submitted_in_package = true;
    NewMempoolTransactionInfo not_current{TrackableInfo(UniqueTx(4), 5000, h)};
    not_current.m_chainstate_is_current = false;
    for (const auto* info : {&tracked, &other_height, &in_package, &not_current}) m_estimator->processTransaction(*info);
    m_estimator->processTransaction(tracked);
    EXPECT_TRUE(Logged("Blockpolicy error mempool tx " + tracked.m_tx->GetHash().GetHex() + " already being tracked"));

    m_estimator->processBlock({RemovedMempoolTransactionInfo{tracked.m_tx, 5000, 1000, h}}, h + 1);
    // The transaction at another height is neither tracked nor counted.
    EXPECT_TRUE(Logged("Blockpolicy estimates updated by 1 of 1 block txs, since last block 1 of 3 tracked, "
                       "mempool map size 0, max target 0 from current"));
    EXPECT_TRUE(Logged("Blockpolicy first recorded height " + std::to_string(h + 1)));

    // The counters start again at every block.
    m_estimator->processBlock({}, h + 2);
    EXPECT_TRUE(Logged("Blockpolicy estimates updated by 0 of 0 block txs, since last block 0 of 0 tracked"));
}

TEST_F(FeeEstimatorLogTest, BlockNotAboveBestSeenChangesNothing)
{
    HistoryFeeder feeder{*m_estimator};
    const uint32_t h{feeder.Height()};
    const CTransactionRef tx{UniqueTx(1)};
    m_estimator->processTransaction(TrackableInfo(tx, 5000, h));
    m_lines.clear();
    m_estimator->processBlock({RemovedMempoolTransactionInfo{tx, 5000, 1000, h}}, h);
    m_estimator->processBlock({RemovedMempoolTransactionInfo{tx, 5000, 1000, h}}, h - 1);
    EXPECT_FALSE(Logged("Blockpolicy estimates updated"));
    EXPECT_TRUE(m_estimator->RemoveTx(tx->GetHash())) << "still tracked";
}

TEST_F(FeeEstimatorLogTest, ConfirmationAtOrBeforeEntryIsNotRecorded)
{
    HistoryFeeder feeder{*m_estimator};
    const uint32_t h{feeder.Height()};
    const CTransactionRef tx{UniqueTx(1)};
    m_estimator->processTransaction(TrackableInfo(tx, 5000, h));
    // The block's record claims an entry at the block's own height.
    m_estimator->processBlock({RemovedMempoolTransactionInfo{tx, 5000, 1000, h + 1}}, h + 1);
    EXPECT_TRUE(Logged("Blockpolicy error Transaction had negative blocksToConfirm"));
    EXPECT_TRUE(Logged("Blockpolicy estimates updated by 0 of 1 block txs"));
    EXPECT_FALSE(m_estimator->RemoveTx(tx->GetHash())) << "no longer tracked";
    EXPECT_FALSE(Logged("Blockpolicy first recorded height"));
}

TEST_F(FeeEstimatorLogTest, FlushUnconfirmedDropsEveryTrackedTransaction)
{
    HistoryFeeder feeder{*m_estimator};
    const CTransactionRef a{feeder.Add(5000, 0)};
    const CTransactionRef b{feeder.Add(7000, 0)};
    feeder.Mine();
    m_estimator->FlushUnconfirmed();
    EXPECT_TRUE(Logged("Recorded 2 unconfirmed txs from mempool in "));
    EXPECT_FALSE(m_estimator->RemoveTx(a->GetHash()));
    EXPECT_FALSE(m_estimator->RemoveTx(b->GetHash()));
}

// A transaction that leaves unconfirmed counts as a failure of each whole period it waited.
TEST_F(FeeEstimatorTest, FailuresCountWholePeriodsWaited)
{
    HistoryFeeder feeder{m_estimator};
    const CTransactionRef quick{feeder.Add(5000, 0)};
    const CTransactionRef slow{feeder.Add(5000, 0)};
    feeder.Mine();
    ASSERT_TRUE(m_estimator.RemoveTx(quick->GetHash())); // one block: less than a medium period
    for (int i = 0; i < 3; ++i) feeder.Mine();
    // Four blocks: two medium periods, four short ones, no long one. The signal removes whatever the reason.
    m_estimator.TransactionRemovedFromMempool(slow, MemPoolRemovalReason::EXPIRY, 7);
    EXPECT_FALSE(m_estimator.RemoveTx(slow->GetHash()));

    const auto left = [&](int target, FeeHorizon horizon) {
        EstimationResult result;
        EXPECT_EQ(Raw(target, 0.85, horizon, &result), CFeeRate{0});
        return result.fail.leftMempool;
    };
    EXPECT_EQ(left(2, FeeHorizon::Medium), 1);
    EXPECT_EQ(left(4, FeeHorizon::Medium), 1);
    EXPECT_EQ(left(6, FeeHorizon::Medium), 0);
    EXPECT_EQ(left(4, FeeHorizon::Short), 1);
    EXPECT_EQ(left(5, FeeHorizon::Short), 0);
    EXPECT_EQ(left(24, FeeHorizon::Long), 0);
}

// Registered with the validation signals, the estimator learns from the queued mempool events as they are
// delivered.
TEST(FeeEstimatorSignalsTest, LearnsFromTheQueuedMempoolEvents)
{
    ScratchDir dir;
    CBlockPolicyEstimator estimator{dir.Path() / "fee_estimates.dat", false};
    CScheduler scheduler;
    ValidationSignals signals{std::make_unique<SerialTaskRunner>(scheduler)};
    signals.RegisterValidationInterface(&estimator);

    uint64_t sequence{1};
    signals.MempoolTransactionsRemovedForBlock({}, 100);
    std::vector<RemovedMempoolTransactionInfo> confirmed;
    for (uint64_t i = 0; i < 20; ++i) {
        const CTransactionRef tx{UniqueTx(i)};
        signals.TransactionAddedToMempool(TrackableInfo(tx, 40000, 100), sequence++);
        confirmed.push_back(RemovedMempoolTransactionInfo{tx, 40000, 1000, 100});
    }
    const CTransactionRef evicted{UniqueTx(99)};
    signals.TransactionAddedToMempool(TrackableInfo(evicted, 2000, 100), sequence++);
    signals.TransactionRemovedFromMempool(evicted, MemPoolRemovalReason::SIZELIMIT, sequence++);
    signals.MempoolTransactionsRemovedForBlock(confirmed, 101);
    EXPECT_EQ(estimator.EstimateRawFeeRate(1, 0.85, FeeHorizon::Short, nullptr), CFeeRate{0}) << "not delivered yet";

    signals.FlushQueuedCallbacks();
    EXPECT_EQ(estimator.EstimateRawFeeRate(1, 0.85, FeeHorizon::Short, nullptr), CFeeRate{40000});
    EXPECT_FALSE(estimator.RemoveTx(evicted->GetHash()));
    EXPECT_FALSE(estimator.RemoveTx(confirmed[0].m_tx->GetHash()));
    signals.UnregisterAllInterfaces();
}
