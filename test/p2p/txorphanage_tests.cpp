/*
 * Exercises TxOrphanage through its public calls and checks the result in three ways: returned
 * values, the usage and announcement counters, and the log lines captured by the logger fixture. A
 * shared fixture gives each test a mocked clock, a deterministic random source and an empty
 * orphanage, and runs SanityCheck on that orphanage at the end. Orphans are built by the helpers
 * from txdownload_test_util.h, then stored, announced, queued, expired or erased. The sweep and
 * random-sequence tests build orphanages of their own inside their loops, because schedule and
 * contents must start afresh for each case or seed.
 */
#include <txorphanage.h>

#include <primitives/block.h>
#include <random.h>
#include <util/time.h>

#include <p2p/txdownload_test_util.h>
#include <util/logging_test_util.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

using txdownload_test::RandomHash;
using txdownload_test::RandomOrphan;
using txdownload_test::SeedOf;
using txdownload_test::SpendingTx;
using txdownload_test::TxOfWeight;

namespace {

// Mocked "now" in Unix seconds at the start of each test. Expiry times follow from it, so tests
// can compare them exactly instead of allowing for a running clock.
constexpr int64_t ORPHANAGE_TEST_T{1'700'000'000};

// The TXPACKAGES category has to be enabled before a test body runs, since the expectations on
// logged text depend on those lines being captured.
class TxOrphanageTest : public GlobalLogger
{
protected:
    void SetUp() override
    {
        GlobalLogger::SetUp();
        m_logger.EnableCategoryFlags(VNLog::TXPACKAGES);
        SetMockTime(ORPHANAGE_TEST_T);
    }
    void TearDown() override
    {
        // Zero turns mocking off again, so the fixed time does not leak into tests that run later
        // in the same process. The sanity check then covers whatever state the test body left in
        // m_orphanage, even for tests that never call it themselves.
        SetMockTime(0);
        m_orphanage.SanityCheck();
        GlobalLogger::TearDown();
    }

    // Counts captured lines, not occurrences: a line containing the text twice still counts once.
    // Used where a message must appear an exact number of times, which Logged alone can't show.
    size_t CountLogged(const std::string& text) const
    {
        return std::count_if(m_lines.begin(), m_lines.end(),
                             [&](const std::string& line) { return line.find(text) != std::string::npos; });
    }

    static uint32_t WeightOf(const CTransactionRef& tx) { return static_cast<uint32_t>(GetTransactionWeight(*tx)); }

    FastRandomContext m_rng{/*deterministic=*/true};
    TxOrphanage m_orphanage;
};

// AddTx returns true only when the transaction is newly stored, so the second peer gets false
// although its announcement was recorded. The weight is charged in full to each announcer but once
// to the total: with two announcers, each peer's usage is the weight, announcements are 2 and
// total usage is still one weight.
TEST_F(TxOrphanageTest, KnownWtxidFromAnotherPeerAddsAnAnnouncer)
{
    const CTransactionRef tx{RandomOrphan(m_rng)};
    const uint32_t weight{WeightOf(tx)};
    EXPECT_TRUE(m_orphanage.AddTx(tx, 1));
    EXPECT_FALSE(m_orphanage.AddTx(tx, 2));
    EXPECT_TRUE(m_orphanage.HasAnnouncer(tx->GetWtxid(), 2));
    EXPECT_EQ(m_orphanage.UsageByPeer(2), weight);
    EXPECT_EQ(m_orphanage.TotalAnnouncements(), 2u);
    EXPECT_EQ(m_orphanage.TotalOrphanUsage(), weight);
    EXPECT_TRUE(Logged("added peer=2 as announcer of orphan tx " + tx->GetWtxid().ToString()));

    // The same peer again changes nothing.
    EXPECT_FALSE(m_orphanage.AddTx(tx, 2));
    EXPECT_FALSE(m_orphanage.AddAnnouncer(tx->GetWtxid(), 2));
    EXPECT_EQ(m_orphanage.UsageByPeer(2), weight);
    EXPECT_EQ(m_orphanage.TotalAnnouncements(), 2u);
    EXPECT_EQ(m_orphanage.Size(), 1u);
}

// Orphans are keyed by wtxid. The two transactions differ only in the last helper argument, which
// changes the wtxid and leaves the txid alone, so neither may be treated as a duplicate of the
// other and the peer pays for both weights.
TEST_F(TxOrphanageTest, TwoWitnessesOfOneTxidAreTwoOrphans)
{
    const COutPoint prevout{Txid::FromUint256(RandomHash(m_rng)), 0};
    const CTransactionRef first{SpendingTx({prevout}, 1, 10, 0x01)};
    const CTransactionRef second{SpendingTx({prevout}, 1, 10, 0x02)};
    ASSERT_EQ(first->GetHash(), second->GetHash());
    ASSERT_NE(first->GetWtxid(), second->GetWtxid());
    EXPECT_TRUE(m_orphanage.AddTx(first, 1));
    EXPECT_TRUE(m_orphanage.AddTx(second, 1));
    EXPECT_EQ(m_orphanage.Size(), 2u);
    EXPECT_EQ(m_orphanage.UsageByPeer(1), WeightOf(first) + WeightOf(second));
    // Both spend the same outpoint: a block spending it removes both.
    CBlock block;
    block.vtx.push_back(SpendingTx({prevout}));
    m_orphanage.EraseForBlock(block);
    EXPECT_EQ(m_orphanage.Size(), 0u);
    EXPECT_TRUE(Logged("Erased 2 orphan transaction(s) included or conflicted by block"));
}

// The limit is inclusive: a weight of 2,392,000 is stored and 2,392,001 is refused. A refused
// transaction must leave no trace, so peer 2 has no usage and the total stays at the first
// orphan's weight.
TEST_F(TxOrphanageTest, HeaviestStoredWeightIsTheLimit)
{
    const CTransactionRef at_limit{TxOfWeight(m_rng, MAX_ORPHAN_WEIGHT)};
    const CTransactionRef above{TxOfWeight(m_rng, MAX_ORPHAN_WEIGHT + 1)};
    // The helper's results are checked for null before use, as the lines below dereference them.
    ASSERT_TRUE(at_limit && above);
    EXPECT_TRUE(m_orphanage.AddTx(at_limit, 1));
    EXPECT_FALSE(m_orphanage.AddTx(above, 2));
    EXPECT_TRUE(Logged("ignoring large orphan tx (size: 2392001, txid: " + above->GetHash().ToString() +
                       ", wtxid: " + above->GetWtxid().ToString() + ")"));
    EXPECT_EQ(m_orphanage.Size(), 1u);
    EXPECT_FALSE(m_orphanage.Contains(above->GetWtxid()));
    EXPECT_EQ(m_orphanage.UsageByPeer(2), 0u);
    EXPECT_EQ(m_orphanage.TotalOrphanUsage(), 2'392'000u);
}

TEST_F(TxOrphanageTest, LimitOfZeroEmptiesTheOrphanageWithOneLine)
{
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(m_orphanage.AddTx(RandomOrphan(m_rng), i));
    m_orphanage.LimitOrphans(0, m_rng);
    EXPECT_EQ(m_orphanage.Size(), 0u);
    EXPECT_EQ(m_orphanage.TotalOrphanUsage(), 0u);
    EXPECT_EQ(m_orphanage.TotalAnnouncements(), 0u);
    EXPECT_EQ(CountLogged("orphanage overflow, removed 5 tx"), 1u);
    // The broader search proves that there is no second overflow line with another count. Together
    // with the check above, five evictions yield one summary line rather than one line per orphan.
    EXPECT_EQ(CountLogged("orphanage overflow"), 1u);
}

TEST_F(TxOrphanageTest, RandomEvictionKeepsTheLimit)
{
    // The 40 orphans are spread over peers 0 to 2. The clock stands still, so none expires and the
    // whole reduction to 10 must come from eviction: 40 - 10 = 30 in the log line.
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(m_orphanage.AddTx(RandomOrphan(m_rng), i % 3));
    m_orphanage.LimitOrphans(10, m_rng);
    EXPECT_EQ(m_orphanage.Size(), 10u);
    EXPECT_TRUE(Logged("orphanage overflow, removed 30 tx"));
    m_orphanage.SanityCheck();
}

/** The sweep schedule: orphans stored so that they expire at the given offsets from the sweep at T; the first later
 *  sweep must happen exactly at T + next_sweep. */
TEST_F(TxOrphanageTest, SweepScheduleFollowsTheEarliestExpiry)
{
    // The expected values show the rule. With the earliest remaining expiry at T+10 the sweep
    // comes 300 seconds after it, at T+310. With nothing left it comes at T+1200. In the last case
    // the orphan expiring at T+0 is swept at once and leaves T+1000; adding 300 would give T+1300,
    // so the cap of T+1200 applies.
    struct Case {
        const char* name;
        std::vector<int64_t> expiries; // seconds after T
        int64_t next_sweep;            // seconds after T
    };
    const std::vector<Case> cases{
        {"expiries at T+10 and T+1100", {10, 1100}, 310},
        {"no orphan left", {}, 1200},
        {"only expiry at T+1000 (look-ahead caps it)", {0, 1000}, 1200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TxOrphanage orphanage;
        const int64_t t{ORPHANAGE_TEST_T + 10'000};
        std::vector<CTransactionRef> stored;
        for (const int64_t expiry : c.expiries) {
            // An orphan's expiry is its storing time plus ORPHAN_TX_EXPIRE_TIME, so the clock is
            // set back by that span to make it expire at t + expiry.
            SetMockTime(t + expiry - Ticks<std::chrono::seconds>(ORPHAN_TX_EXPIRE_TIME));
            stored.push_back(RandomOrphan(m_rng));
            ASSERT_TRUE(orphanage.AddTx(stored.back(), 1));
        }
        SetMockTime(t);
        orphanage.LimitOrphans(100, m_rng); // the first call always sweeps
        // An orphan that expires before the next sweep, to see when that sweep runs.
        SetMockTime(t - 1190);
        const CTransactionRef probe{RandomOrphan(m_rng)};
        ASSERT_TRUE(orphanage.AddTx(probe, 2));
        // One second before the due time the probe has expired but must still be present, since
        // expired orphans leave only when a sweep runs. The limit of 100 is far above the number
        // stored, so eviction can't be what removes it.
        SetMockTime(t + c.next_sweep - 1);
        orphanage.LimitOrphans(100, m_rng);
        EXPECT_TRUE(orphanage.Contains(probe->GetWtxid())) << "swept before T+" << c.next_sweep;
        SetMockTime(t + c.next_sweep);
        orphanage.LimitOrphans(100, m_rng);
        EXPECT_FALSE(orphanage.Contains(probe->GetWtxid())) << "not swept at T+" << c.next_sweep;
        orphanage.SanityCheck();
    }
    EXPECT_TRUE(Logged("Erased 1 orphan tx due to expiration"));
}

TEST_F(TxOrphanageTest, EraseForPeerKeepsOrphansOfOtherAnnouncers)
{
    const CTransactionRef alone{RandomOrphan(m_rng)};
    const CTransactionRef shared{RandomOrphan(m_rng)};
    ASSERT_TRUE(m_orphanage.AddTx(alone, 1));
    ASSERT_TRUE(m_orphanage.AddTx(shared, 1));
    ASSERT_FALSE(m_orphanage.AddTx(shared, 2));
    // Announcements count pairs of orphan and peer: alone with peer 1, shared with peer 1 and
    // shared with peer 2 make 3. Erasing peer 1 removes two pairs but only one transaction, as
    // shared still has an announcer.
    ASSERT_EQ(m_orphanage.TotalAnnouncements(), 3u);

    m_orphanage.EraseForPeer(1);
    EXPECT_FALSE(m_orphanage.Contains(alone->GetWtxid()));
    EXPECT_TRUE(m_orphanage.Contains(shared->GetWtxid()));
    EXPECT_FALSE(m_orphanage.HasAnnouncer(shared->GetWtxid(), 1));
    EXPECT_EQ(m_orphanage.TotalAnnouncements(), 1u);
    EXPECT_EQ(m_orphanage.UsageByPeer(1), 0u);
    EXPECT_EQ(m_orphanage.UsageByPeer(2), WeightOf(shared));
    EXPECT_TRUE(Logged("Erased 1 orphan transaction(s) from peer=1"));

    // Forgetting a peer that announced nothing logs nothing and changes nothing.
    m_lines.clear();
    m_orphanage.EraseForPeer(7);
    EXPECT_FALSE(Logged("Erased"));
    EXPECT_EQ(m_orphanage.Size(), 1u);
}

// The work set stores wtxids, not transactions, and erasing an orphan does not remove its entry
// there. HasWork can therefore be true while TakeFromWorkSet returns null; a caller must handle
// that null, and the take itself clears the stale entries it passes.
TEST_F(TxOrphanageTest, WorkSetHandsOutStoredChildrenAndSkipsErasedOnes)
{
    const CTransactionRef parent{RandomOrphan(m_rng, /*n_outputs=*/3)};
    std::vector<CTransactionRef> children;
    for (uint32_t i = 0; i < 3; ++i) {
        children.push_back(SpendingTx({COutPoint{parent->GetHash(), i}}));
        ASSERT_TRUE(m_orphanage.AddTx(children.back(), 5));
    }
    m_orphanage.AddChildrenToWorkSet(*parent, m_rng);
    EXPECT_TRUE(m_orphanage.HasWork(5));
    EXPECT_FALSE(m_orphanage.HasWork(6));
    EXPECT_TRUE(Logged("to peer 5 workset"));

    // Erase two of them: the work set skips them and empties as it goes.
    std::vector<Wtxid> wtxids;
    for (const auto& child : children) wtxids.push_back(child->GetWtxid());
    // Entries are taken in wtxid order, so sorting tells which child comes next. With the smallest
    // and largest erased, the first take skips wtxids[0], returns wtxids[1] and stops before
    // reaching wtxids[2].
    std::sort(wtxids.begin(), wtxids.end());
    m_orphanage.EraseTx(wtxids[0]);
    m_orphanage.EraseTx(wtxids[2]);
    const CTransactionRef next{m_orphanage.TakeFromWorkSet(5)};
    ASSERT_TRUE(next);
    EXPECT_EQ(next->GetWtxid(), wtxids[1]);
    // The erased largest one is still named; the next take passes it and finds nothing.
    EXPECT_TRUE(m_orphanage.HasWork(5));
    EXPECT_EQ(m_orphanage.TakeFromWorkSet(5), nullptr);
    EXPECT_FALSE(m_orphanage.HasWork(5));
    EXPECT_EQ(m_orphanage.TakeFromWorkSet(6), nullptr);
    // Taking does not remove the orphan.
    EXPECT_TRUE(m_orphanage.Contains(wtxids[1]));

    // Erased after it was queued: nothing to hand out.
    m_orphanage.AddChildrenToWorkSet(*parent, m_rng);
    m_orphanage.EraseTx(wtxids[1]);
    EXPECT_TRUE(m_orphanage.HasWork(5));
    EXPECT_EQ(m_orphanage.TakeFromWorkSet(5), nullptr);
    EXPECT_FALSE(m_orphanage.HasWork(5));
}

TEST_F(TxOrphanageTest, WorkGoesToOneOfTheAnnouncers)
{
    const CTransactionRef parent{RandomOrphan(m_rng)};
    const CTransactionRef child{SpendingTx({COutPoint{parent->GetHash(), 0}})};
    ASSERT_TRUE(m_orphanage.AddTx(child, 3));
    ASSERT_FALSE(m_orphanage.AddTx(child, 4));
    m_orphanage.AddChildrenToWorkSet(*parent, m_rng);
    // For two booleans, being unequal means exactly one is true. The child is queued for one
    // announcer, so two peers don't both process it; which one is picked depends on the random
    // source, hence no fixed peer is expected.
    EXPECT_NE(m_orphanage.HasWork(3), m_orphanage.HasWork(4));
    EXPECT_FALSE(m_orphanage.HasWork(9));
}

// Three relations to a block are covered: the orphan is in it, the block spends the same outpoint
// through another transaction, or the block holds the orphan's parent. The first two make the
// orphan useless and account for the 2 in the log line.
TEST_F(TxOrphanageTest, EraseForBlockRemovesIncludedAndConflictingOrphans)
{
    const COutPoint funding{Txid::FromUint256(RandomHash(m_rng)), 0};
    const CTransactionRef included{RandomOrphan(m_rng)};
    const CTransactionRef conflicted{SpendingTx({funding})};
    const CTransactionRef parent{RandomOrphan(m_rng)};
    const CTransactionRef child_of_block{SpendingTx({COutPoint{parent->GetHash(), 0}})};
    for (const auto& tx : {included, conflicted, child_of_block}) ASSERT_TRUE(m_orphanage.AddTx(tx, 1));

    CBlock block;
    block.vtx = {included, SpendingTx({funding}, 2), parent};
    m_orphanage.EraseForBlock(block);
    EXPECT_FALSE(m_orphanage.Contains(included->GetWtxid()));
    EXPECT_FALSE(m_orphanage.Contains(conflicted->GetWtxid()));
    // A block that creates the missing parent leaves the child for reconsideration.
    EXPECT_TRUE(m_orphanage.Contains(child_of_block->GetWtxid()));
    EXPECT_TRUE(Logged("Erased 2 orphan transaction(s) included or conflicted by block"));
}

// The parent is never stored; its txid and outputs are enough to find the children. One child
// spends two of its outputs and would be listed twice if matches were collected per output without
// removing duplicates.
TEST_F(TxOrphanageTest, ChildrenFromPeerListsEachChildOnceLatestFirst)
{
    const CTransactionRef parent{RandomOrphan(m_rng, /*n_outputs=*/3)};
    const CTransactionRef older{SpendingTx({COutPoint{parent->GetHash(), 0}, COutPoint{parent->GetHash(), 1}})};
    ASSERT_TRUE(m_orphanage.AddTx(older, 1));
    // Five seconds give the second child a later expiry, which makes "latest first" well defined.
    SetMockTime(ORPHANAGE_TEST_T + 5);
    const CTransactionRef newer{SpendingTx({COutPoint{parent->GetHash(), 2}})};
    ASSERT_TRUE(m_orphanage.AddTx(newer, 1));
    // Spends output 1, which the older child spends too. Conflicting orphans may be stored side by
    // side, and the peer filter keeps this one out of peer 1's list.
    const CTransactionRef other_peer{SpendingTx({COutPoint{parent->GetHash(), 1}}, 2)};
    ASSERT_TRUE(m_orphanage.AddTx(other_peer, 2));

    const std::vector<CTransactionRef> children{m_orphanage.ChildrenFromPeer(parent, 1)};
    ASSERT_EQ(children.size(), 2u);
    EXPECT_EQ(children[0], newer);
    EXPECT_EQ(children[1], older);
    EXPECT_EQ(m_orphanage.ChildrenFromPeer(parent, 2), std::vector<CTransactionRef>{other_peer});
    EXPECT_TRUE(m_orphanage.ChildrenFromPeer(parent, 3).empty());
}

TEST_F(TxOrphanageTest, ListOrphansCopiesInWtxidOrder)
{
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(m_orphanage.AddTx(RandomOrphan(m_rng), i));
    const auto list{m_orphanage.ListOrphans()};
    ASSERT_EQ(list.size(), 4u);
    // Strictly less, so the check rules out duplicates as well as wrong order.
    for (size_t i = 1; i < list.size(); ++i) EXPECT_LT(list[i - 1].tx->GetWtxid(), list[i].tx->GetWtxid());
    EXPECT_EQ(list[0].expiry, NodeSeconds{std::chrono::seconds{ORPHANAGE_TEST_T}} + ORPHAN_TX_EXPIRE_TIME);
    EXPECT_EQ(list[0].announcers.size(), 1u);
}

TEST_F(TxOrphanageTest, UnknownWtxidsAndPeersChangeNothing)
{
    const CTransactionRef stored{RandomOrphan(m_rng)};
    ASSERT_TRUE(m_orphanage.AddTx(stored, 1));
    const Wtxid unknown{Wtxid::FromUint256(RandomHash(m_rng))};
    EXPECT_FALSE(m_orphanage.AddAnnouncer(unknown, 1));
    EXPECT_EQ(m_orphanage.EraseTx(unknown), 0);
    EXPECT_FALSE(m_orphanage.Contains(unknown));
    EXPECT_EQ(m_orphanage.FindTx(unknown), nullptr);
    EXPECT_FALSE(m_orphanage.HasAnnouncer(unknown, 1));
    EXPECT_FALSE(m_orphanage.HasAnnouncer(stored->GetWtxid(), 2));
    EXPECT_EQ(m_orphanage.UsageByPeer(2), 0u);
    EXPECT_EQ(m_orphanage.TakeFromWorkSet(2), nullptr);
    m_orphanage.EraseForPeer(2);
    CBlock empty_block;
    m_orphanage.EraseForBlock(empty_block);
    EXPECT_EQ(m_orphanage.Size(), 1u);
    EXPECT_EQ(m_orphanage.TotalAnnouncements(), 1u);
    // Comparing two CTransactionRef compares pointers: the lookup returns the very object that was
    // added, not an equal copy.
    EXPECT_EQ(m_orphanage.FindTx(stored->GetWtxid()), stored);
}

/** Random sequences of every public operation keep every invariant, so that the orphanage's fatal assertions (an
 *  existing key on insertion, a list slot naming another orphan) cannot be reached. */
TEST_F(TxOrphanageTest, RandomCallSequencesKeepTheInvariants)
{
    m_logger.DisableCategoryFlags(VNLog::ALL);
    for (uint64_t seed = 0; seed < 20; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        FastRandomContext rng{SeedOf(seed)};
        TxOrphanage orphanage;
        // Transactions stay in the pool after the orphanage drops them, so later steps also re-add
        // erased orphans and erase or query wtxids that are no longer stored.
        std::vector<CTransactionRef> pool; // parents and orphans, so that some spend others
        int64_t now{ORPHANAGE_TEST_T};
        for (int step = 0; step < 400; ++step) {
            // Six peers, 0 to 5, are few enough to collide often. The cleanup loop after the steps
            // must cover the same range.
            const NodeId peer{static_cast<NodeId>(rng.NextBelow(6))};
            switch (rng.NextBelow(11)) {
            case 0:
            case 1:
            case 2: {
                std::vector<COutPoint> prevouts;
                const int n_inputs{1 + static_cast<int>(rng.NextBelow(3))};
                for (int i = 0; i < n_inputs; ++i) {
                    // Once the pool has entries, about half of the inputs spend an existing output
                    // of a pooled transaction and the rest a random txid. Two inputs may pick the
                    // same outpoint, so repeated prevouts within one transaction are exercised
                    // too.
                    if (!pool.empty() && rng.NextBelow(2)) {
                        const auto& parent{pool[rng.NextBelow(pool.size())]};
                        prevouts.emplace_back(parent->GetHash(), rng.NextBelow(parent->vout.size()));
                    } else {
                        prevouts.emplace_back(Txid::FromUint256(RandomHash(rng)), 0);
                    }
                }
                pool.push_back(SpendingTx(prevouts, 1 + rng.NextBelow(3), rng.NextBelow(3) * 5,
                                          static_cast<uint8_t>(rng.NextBelow(4))));
                orphanage.AddTx(pool.back(), peer);
                break;
            }
            case 3:
                if (!pool.empty()) orphanage.AddTx(pool[rng.NextBelow(pool.size())], peer);
                break;
            case 4:
                if (!pool.empty()) orphanage.EraseTx(pool[rng.NextBelow(pool.size())]->GetWtxid());
                break;
            case 5: orphanage.EraseForPeer(peer); break;
            case 6:
                // The clock advances by 0 to 599 seconds, so some calls fall before the next sweep
                // and others after it. The limit ranges from 0, which empties the orphanage, to
                // 29.
                now += rng.NextBelow(600);
                SetMockTime(now);
                orphanage.LimitOrphans(rng.NextBelow(30), rng);
                break;
            case 7: {
                CBlock block;
                // Draws with repetition, so the block can hold the same transaction twice or
                // several that conflict. An empty pool gives an empty block.
                for (int i = 0; i < 3 && !pool.empty(); ++i) block.vtx.push_back(pool[rng.NextBelow(pool.size())]);
                orphanage.EraseForBlock(block);
                break;
            }
            case 8:
                if (!pool.empty()) orphanage.AddChildrenToWorkSet(*pool[rng.NextBelow(pool.size())], rng);
                break;
            case 9:
                // Null is a normal result here; a transaction that is handed out must still be
                // stored.
                if (const CTransactionRef tx{orphanage.TakeFromWorkSet(peer)}) {
                    EXPECT_TRUE(orphanage.Contains(tx->GetWtxid()));
                }
                break;
            case 10:
                if (!pool.empty()) {
                    for (const auto& child : orphanage.ChildrenFromPeer(pool[rng.NextBelow(pool.size())], peer)) {
                        EXPECT_TRUE(orphanage.HasAnnouncer(child->GetWtxid(), peer));
                    }
                }
                break;
            }
            // Checking after each step ties a broken invariant to the operation that caused it.
            orphanage.SanityCheck();
        }
        // An orphan can't outlive its last announcer, so forgetting all six peers must bring size,
        // usage and announcements back to zero. A remainder would mean that a counter had drifted.
        for (NodeId peer = 0; peer < 6; ++peer) orphanage.EraseForPeer(peer);
        EXPECT_EQ(orphanage.Size(), 0u);
        EXPECT_EQ(orphanage.TotalOrphanUsage(), 0u);
        EXPECT_EQ(orphanage.TotalAnnouncements(), 0u);
    }
}

} // namespace
