/*
 * Checks manual fee and priority deltas, the set of transactions not yet broadcast, and the dust
 * rate that the pool recomputes from fee estimates or from its own contents. The first group
 * changes deltas and compares the stored records, the entries' totals and the captured log lines.
 * The dust tests rebuild the pool with other options and call the update directly; the last one
 * instead lets a scheduler thread run it under mock time.
 */
#include <mempool/mempool_test_util.h>

#include <fees/fees_test_util.h>
#include <policy/fees.h>
#include <scheduler.h>
#include <txmempool.h>
#include <storage/storage_test_util.h>
#include <textformat.h>
#include <util/logging_test_util.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <thread>
#include <limits>
#include <string>
#include <vector>

using namespace mempool_test;

namespace {

/** A pool whose info lines (and mempool debug lines) are captured. */
class PrioritiseTest : public GlobalLogger
{
protected:
    PoolTestHelper m_helper;

    void SetUp() override
    {
        GlobalLogger::SetUp();
        m_logger.EnableCategoryFlags(VNLog::MEMPOOL);
    }
    CTxMemPool& Pool() { return m_helper.Pool(); }
};

TEST_F(PrioritiseTest, DeltasAreStoredListedAndLoggedByWhetherTheTxidIsInThePool)
{
    const auto entry{m_helper.AddRoot(1000)};
    const Txid in_pool{entry->GetTx().GetHash()};
    const Txid outside{FakeTxid(77)};

    Pool().PrioritiseTransaction(outside, 0.0, 2500);
    // Amounts are printed in units of 100,000,000, so 2500 shows as 0.000025.
    EXPECT_TRUE(Logged(textformat::format("PrioritiseTransaction: %s (not in mempool) priority += 0.000000, fee += "
                                          "0.000025, new delta=0.000025",
                                          outside.ToString())));
    Pool().PrioritiseTransaction(in_pool, 1.5, 0);
    EXPECT_TRUE(Logged(textformat::format("PrioritiseTransaction: %s (in mempool) priority += 1.500000", in_pool.ToString())));

    std::vector<PrioritisationRecord> records{Pool().ListPrioritisations()};
    ASSERT_EQ(records.size(), 2u);
    // The list comes in txid order, and the hashes decide which of the two is first. Sorting by
    // membership puts the outside txid at index 0 for the checks below.
    std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.in_mempool < b.in_mempool; });
    EXPECT_FALSE(records[0].in_mempool);
    EXPECT_EQ(records[0].txid, outside);
    EXPECT_EQ(records[0].fee_delta, 2500);
    EXPECT_EQ(records[0].priority_delta, 0.0);
    // The modified fee is optional and is left empty for a txid that has no entry in the pool.
    EXPECT_FALSE(records[0].modified_fee);
    // A priority delta alone keeps the record, with a fee delta of 0, and the entry's modified fee shows.
    EXPECT_TRUE(records[1].in_mempool);
    EXPECT_EQ(records[1].txid, in_pool);
    EXPECT_EQ(records[1].fee_delta, 0);
    EXPECT_EQ(records[1].priority_delta, 1.5);
    EXPECT_EQ(records[1].modified_fee, 1000);

    // Listed in txid order.
    const std::vector<PrioritisationRecord> again{Pool().ListPrioritisations()};
    EXPECT_LT(again[0].txid, again[1].txid);
}

TEST_F(PrioritiseTest, OpposingDeltasClearTheRecord)
{
    const Txid txid{FakeTxid(5)};
    Pool().PrioritiseTransaction(txid, 0.0, 1000);
    Pool().PrioritiseTransaction(txid, 0.0, -1000);
    // A record lasts only while one of its deltas is not zero; 1000 - 1000 with no priority delta
    // removes it.
    EXPECT_TRUE(Pool().ListPrioritisations().empty());
    EXPECT_TRUE(Logged(textformat::format("PrioritiseTransaction: %s (not in mempool) delta cleared", txid.ToString())));

    // A NaN priority is not zero: the record stays.
    Pool().PrioritiseTransaction(txid, std::nan(""), 0);
    EXPECT_EQ(Pool().ListPrioritisations().size(), 1u);
}

TEST_F(PrioritiseTest, FeeDeltasSaturateInTheRecordAndTheEntry)
{
    constexpr CAmount MAX{std::numeric_limits<CAmount>::max()};
    const auto entry{m_helper.AddRoot(1000)};
    const Txid txid{entry->GetTx().GetHash()};
    // Both sums would overflow: the entry's 1000 + MAX at once, and the stored MAX + 5 with the
    // next call. Each has to stay at MAX, since signed overflow is undefined behaviour.
    Pool().PrioritiseTransaction(txid, 0.0, MAX);
    Pool().PrioritiseTransaction(txid, 0.0, 5);
    const std::vector<PrioritisationRecord> records{Pool().ListPrioritisations()};
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].fee_delta, MAX);
    EXPECT_EQ(Pool().GetEntry(txid)->GetModFee(), MAX);
}

TEST_F(PrioritiseTest, AFeeDeltaMovesOnlyTheFeeTotalsOfTheFamily)
{
    const auto parent{m_helper.AddRoot(1000)};
    const auto middle{m_helper.AddChild({parent}, 2000)};
    const auto child{m_helper.AddChild({middle}, 3000)};
    // Takes a snapshot by position: 0 is the modified fee, 1 and 2 the fee totals with ancestors
    // and descendants. The rest are sizes, counts and the base fee, which a delta must leave
    // alone.
    const auto read = [](const CTxMemPoolEntry& e) {
        return std::vector<int64_t>{e.GetModFee(), e.GetModFeesWithAncestors(), e.GetModFeesWithDescendants(),
                                    e.GetSizeWithAncestors(), e.GetSizeWithDescendants(), e.GetCountWithAncestors(),
                                    e.GetCountWithDescendants(), e.GetBaseFee()};
    };
    const auto before_parent{read(*parent)}, before_middle{read(*middle)}, before_child{read(*child)};
    const uint32_t updated{Pool().GetTransactionsUpdatedCount()};

    Pool().PrioritiseTransaction(middle->GetTx().GetHash(), 4.0, 700);

    // The middle entry goes from 2000, 3000, 5000 to 2700, 3700, 5700. The parent's descendant
    // total and the child's ancestor total both go from 6000 to 6700.
    auto expect_parent{before_parent}, expect_middle{before_middle}, expect_child{before_child};
    expect_parent[2] += 700;                                        // its descendants' fees
    expect_middle[0] += 700, expect_middle[1] += 700, expect_middle[2] += 700; // all three of its own
    expect_child[1] += 700;                                         // its ancestors' fees
    EXPECT_EQ(read(*parent), expect_parent);
    EXPECT_EQ(read(*middle), expect_middle);
    EXPECT_EQ(read(*child), expect_child);
    // The counter moves once per call, not once per entry whose totals changed.
    EXPECT_EQ(Pool().GetTransactionsUpdatedCount(), updated + 1);
}

TEST_F(PrioritiseTest, TheUnbroadcastSetHoldsOnlyPoolTransactions)
{
    const auto entry{m_helper.AddRoot(1000)};
    const Txid txid{entry->GetTx().GetHash()};
    // A txid without a pool entry is ignored, so it is absent from the copy below.
    Pool().MarkUnbroadcast(FakeTxid(1234));
    Pool().MarkUnbroadcast(txid);
    EXPECT_EQ(Pool().CopyUnbroadcastSet(), std::set<Txid>{txid});
    {
        std::lock_guard lock{Pool().cs_mempool};
        EXPECT_TRUE(Pool().IsInUnbroadcastSet(txid));
        // Leaving the pool takes it out of the set.
        Pool().RemoveTxAndDescendants(entry->GetTx(), MemPoolRemovalReason::EXPIRY);
    }
    EXPECT_TRUE(Pool().CopyUnbroadcastSet().empty());
}

/** Dynamic dust rate: a pool with a scheduler that the test never runs; updates are called directly. */
class DustTest : public PrioritiseTest
{
protected:
    CScheduler m_scheduler;

    void MakePool(int32_t target, CAmount floor, int32_t multiplier = 1000,
                  CBlockPolicyEstimator* estimator = nullptr)
    {
        // The old pool has to go before the options change, because they take effect only when
        // Pool() builds a new one. The sign of target picks the mode: -24 asks the estimator for
        // 24 blocks, 1 looks 1 kvB deep into the pool. The multiplier is in thousandths, so 3000
        // means three times.
        m_helper.m_pool.reset();
        m_helper.m_opts.scheduler = &m_scheduler;
        m_helper.m_opts.dust_relay_target = target;
        m_helper.m_opts.dust_feerate = CFeeRate{floor};
        m_helper.m_opts.dust_relay_multiplier = multiplier;
        m_helper.m_opts.fee_estimator = estimator;
        Pool();
    }
};

TEST_F(DustTest, EstimatorModeScalesTheEstimateAndFallsBackToTheFloor)
{
    ScratchDir dir;
    CBlockPolicyEstimator estimator{dir.Path() / "fee_estimates.dat", false};

    // No estimate yet: the floor, and nothing logged since nothing changed.
    MakePool(-24, 1000, 3000, &estimator);
    Pool().UpdateDynamicDustFeerate();
    EXPECT_EQ(Pool().GetDustFeeRate(), CFeeRate{1000});
    EXPECT_FALSE(Logged("Updating dust feerate"));

    // Everything paying 2000 per kvB confirms in the next block.
    fees_test::HistoryFeeder feeder{estimator};
    for (int b = 0; b < 300; ++b) {
        feeder.AddMany(4, 2000, 1);
        feeder.Mine();
    }
    // Confirms that the history yields a plain 2000 before the scaled value is tested, so a
    // failure further down points at the pool and not at the estimator.
    ASSERT_EQ(estimator.EstimateRawFeeRate(24, 0.8, FeeHorizon::Long, nullptr), CFeeRate{2000});
    Pool().UpdateDynamicDustFeerate();
    // 2000 * 3000 / 1000 = 6000, above the floor of 1000.
    EXPECT_EQ(Pool().GetDustFeeRate(), CFeeRate{6000});
    EXPECT_TRUE(Logged("Updating dust feerate to 6.000 token/vB"));

    // A floor above the scaled estimate wins.
    MakePool(-24, 9000, 3000, &estimator);
    Pool().UpdateDynamicDustFeerate();
    EXPECT_EQ(Pool().GetDustFeeRate(), CFeeRate{9000});
}

TEST_F(DustTest, PoolDepthModeTakesTheOwnBaseRateOfTheEntryAtTheDepth)
{
    struct Case {
        const char* name;
        int32_t depth_kvb;
        int32_t multiplier;
        CAmount expected;
    };
    // By modified ancestor score: 600 vB at 50/vB; 400 vB paying 10/vB, prioritised to 40/vB; 500 vB at 20/vB.
    const Case cases[]{
        {"the second entry ends exactly at 1 kvB and gives its base rate", 1, 1000, 10'000},
        {"with the multiplier", 1, 2500, 25'000},
        {"a pool smaller than the depth gives the floor", 2, 1000, 1000},
        {"a rate scaled below the floor gives the floor", 1, 50, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MakePool(c.depth_kvb, 1000, c.multiplier);
        AddTx(Pool(), MakeTxOfSize({m_helper.FreshCoin()}, 1000, 600), 30'000);
        AddTx(Pool(), MakeTxOfSize({m_helper.FreshCoin()}, 1000, 500), 10'000);
        const auto boosted{AddTx(Pool(), MakeTxOfSize({m_helper.FreshCoin()}, 1000, 400), 4000)};
        // 4000 + 12'000 over 400 vB is 40 per vB, which lifts the entry above the one at 20.
        // Without it the second entry would be the 500 vB one, giving 20'000.
        Pool().PrioritiseTransaction(boosted->GetTx().GetHash(), 0.0, 12'000);
        // Drops earlier lines, including those of previous cases, so that the log check sees only
        // this update.
        m_lines.clear();
        Pool().UpdateDynamicDustFeerate();
        EXPECT_EQ(Pool().GetDustFeeRate(), CFeeRate{c.expected});
        // Only a change is logged.
        EXPECT_EQ(Logged("Updating dust feerate"), c.expected != 1000);
    }
}

TEST_F(DustTest, TheScheduledJobUpdatesALivePoolAndSkipsAGoneOne)
{
    MakePool(1, 1000);
    // This entry fills the 1 kvB depth by itself, so the first update must give its rate of 5000.
    AddTx(Pool(), MakeTxOfSize({m_helper.FreshCoin()}, 1000, 1000), 5000);
    m_scheduler.serviceThread = std::thread{[&] { m_scheduler.ServiceQueue(); }};
    // Runs every job due by now, then returns.
    const auto run_due = [&] {
        std::promise<void> done;
        m_scheduler.ScheduleAfter([&] { done.set_value(); }, std::chrono::milliseconds{0});
        done.get_future().wait();
    };
    run_due();
    EXPECT_EQ(Pool().GetDustFeeRate(), CFeeRate{1000}) << "the first run comes one interval after start-up";
    // Mock time brings the queued job forward by its interval of 900 seconds, so the test does not
    // really wait.
    m_scheduler.AdvanceMockTime(std::chrono::seconds{900});
    run_due();
    EXPECT_EQ(Pool().GetDustFeeRate(), CFeeRate{5000});

    // The job stays queued after the pool is gone; its next run must not reach the destroyed pool.
    m_helper.m_pool.reset();
    m_scheduler.AdvanceMockTime(std::chrono::seconds{900});
    run_due();
    // The thread works on m_scheduler, so it has to end before the fixture is destroyed.
    m_scheduler.Stop();
}

} // namespace
