// The descendant walk and what is built on it: abandoning a branch (written, announced, shielded by block conflicts
// and earlier abandonments), block conflicts moving only deeper, the walk's order and single visits, and the
// memory-only mempool-conflict bookkeeping.

#include <wallet/wallet.h>

#include <wallet/wallet_tx_test_util.h>

#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <vector>

using namespace wallet;
using namespace wallet_tx_test;

namespace {

// Fixture for the state walk: a wallet over a journalling database, with its last block at height
// 20 and its change signal recorded in m_notified. Tests take m_wallet_mutex themselves before
// they touch records through Rec.
class TxStateUpdatesTest : public WalletTxTest
{
protected:
    void SetUp() override
    {
        WalletTxTest::SetUp();
        m_wallet = MakeCountingWallet();
        m_wallet->SetLastBlockProcessed(20, wallet_object_test::FilledHash(0x20));
        // The slot captures this and appends to m_notified, so the connection is kept and cut in
        // TearDown before the wallet goes.
        m_connection = m_wallet->NotifyWalletTxChanged.connect(
            [this](const Txid& txid, ChangeType status) { m_notified.emplace_back(txid, status); });
    }

    void TearDown() override
    {
        m_connection.disconnect();
        m_wallet.reset();
        WalletTxTest::TearDown();
    }

    // Relies on map::at, so asking for a transaction that was never loaded throws instead of
    // creating an empty record.
    CWalletTx& Rec(const CTransactionRef& tx) { return m_wallet->mapWallet.at(tx->GetHash()); }

    // Grows until a test clears it. Loading adds nothing here, which is why the exact comparisons
    // below see only the calls under test.
    std::vector<std::pair<Txid, ChangeType>> m_notified;
    boost::signals2::connection m_connection;
    std::unique_ptr<CWallet> m_wallet;
};

// The chain is parent, a, b, c, each spending the one before. The walk starts at a and follows
// spenders only, so the confirmed parent keeps its state although its cached amounts are reset.
TEST_F(TxStateUpdatesTest, AbandoningABranchWritesAndAnnouncesEveryRecordOfIt)
{
    const auto parent{TxSpending({ForeignOutpoint(1)}, 2, 1)};
    const auto a{ChildOf(parent)};
    const auto b{ChildOf(a)};
    const auto c{ChildOf(b)};
    std::lock_guard lock{m_wallet->m_wallet_mutex};
    Load(*m_wallet, parent, TxStateConfirmed{uint256::ONE, 12, 0});
    Load(*m_wallet, a, TxStateInactive{});
    Load(*m_wallet, b, TxStateInactive{});
    // An unrecognised state is neither a block conflict nor an abandonment, so it does not stop
    // the walk and c is abandoned like the others.
    Load(*m_wallet, c, TxStateUnrecognized{uint256::ONE, -5});
    // Fill the caches by hand, so that the checks at the end can tell a reset cache from one that
    // was never used.
    for (const auto& tx : {parent, a}) {
        Rec(tx).m_cached_amounts[CREDIT].Set(ISMINE_SPENDABLE, 5);
        Rec(tx).m_cache_empty = false;
    }
    ClearJournal();

    EXPECT_TRUE(m_wallet->AbandonTransaction(Rec(a)));

    for (const auto& tx : {a, b, c}) {
        EXPECT_TRUE(Rec(tx).isAbandoned());
        const auto stored{StoredTx(*m_db, tx->GetHash())};
        ASSERT_TRUE(stored);
        EXPECT_TRUE(stored->isAbandoned());
    }
    // One write each for a, b and c. The parent's cache reset is memory only and adds no fourth.
    EXPECT_EQ(Writes(WalletRecordKeys::TX), 3);
    // The order is fixed whatever the ids are: in a plain chain only one record is waiting at a
    // time.
    EXPECT_EQ(m_notified, (std::vector<std::pair<Txid, ChangeType>>{
                              {a->GetHash(), CT_UPDATED}, {b->GetHash(), CT_UPDATED}, {c->GetHash(), CT_UPDATED}}));
    // The abandoned record's amounts and those of the record it spends from are computed afresh.
    EXPECT_TRUE(Rec(a).m_cache_empty && Rec(parent).m_cache_empty);
    EXPECT_FALSE(Rec(parent).m_cached_amounts[CREDIT].IsCached(ISMINE_SPENDABLE));
    EXPECT_TRUE(Rec(parent).isConfirmed());
}

// An update that leaves a record unchanged ends the walk on that path. Here b stays as it was, so
// c, reachable only through b, is never considered.
TEST_F(TxStateUpdatesTest, ABlockConflictedOrAbandonedChildShieldsItsDescendants)
{
    for (const TxState& child_state : {TxState{TxStateBlockConflicted{uint256::ONE, 18}},
                                       TxState{TxStateInactive{/*abandoned=*/true}}}) {
        // Both rounds use the same wallet and outpoint. The index of the child's state differs
        // between them and serves as the tag that gives each round its own transaction ids.
        const auto a{TxSpending({ForeignOutpoint(2)}, 2, uint32_t(child_state.index()))};
        const auto b{ChildOf(a)};
        const auto c{ChildOf(b)};
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        // c before b: loaded after a block-conflicted parent it would inherit the conflict.
        Load(*m_wallet, a, TxStateInactive{});
        Load(*m_wallet, c, TxStateInactive{});
        Load(*m_wallet, b, child_state);
        ClearJournal();
        m_notified.clear();

        EXPECT_TRUE(m_wallet->AbandonTransaction(Rec(a)));
        EXPECT_TRUE(Rec(a).isAbandoned());
        EXPECT_EQ(Rec(b).m_state.index(), child_state.index());
        EXPECT_TRUE(Rec(c).isInactive() && !Rec(c).isAbandoned());
        EXPECT_EQ(Writes(WalletRecordKeys::TX), 1);
        EXPECT_EQ(m_notified, (std::vector<std::pair<Txid, ChangeType>>{{a->GetHash(), CT_UPDATED}}));
    }
}

TEST_F(TxStateUpdatesTest, OnlyATransactionOutsideBlocksAndMempoolCanBeAbandoned)
{
    const std::vector<std::pair<const char*, TxState>> rows{
        {"in mempool", TxStateInMempool{}},
        {"confirmed", TxStateConfirmed{uint256::ONE, 15, 2}},
        {"block-conflicted", TxStateBlockConflicted{uint256::ONE, 15}},
    };
    // The rows share one wallet and one outpoint, so the tags 11, 12 and 13 keep the three
    // transactions apart.
    uint32_t tag{10};
    for (const auto& [what, state] : rows) {
        const auto a{TxSpending({ForeignOutpoint(3)}, 2, ++tag)};
        const auto child{ChildOf(a)};
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        Load(*m_wallet, a, state);
        Load(*m_wallet, child, TxStateInactive{});
        // Needed above all for the last row: a child loaded after its block-conflicted parent
        // inherits the conflict, and that step opens a batch of its own.
        ClearJournal();
        m_notified.clear();
        EXPECT_FALSE(m_wallet->CanAbandonTransaction(a->GetHash().ToUint256())) << what;
        EXPECT_FALSE(m_wallet->AbandonTransactionById(a->GetHash())) << what;
        EXPECT_EQ(Rec(a).m_state.index(), state.index()) << what;
        // Only abandonment is ruled out, not a change of state, because in the block-conflicted
        // row the child has taken over its parent's conflict.
        EXPECT_FALSE(Rec(child).isAbandoned()) << what;
        EXPECT_EQ(Writes(WalletRecordKeys::TX), 0) << what;
        EXPECT_TRUE(m_notified.empty()) << what;
    }
}

// With the last block at 20, a conflict at height h has depth -(20 - h + 1): -1 at height 20, -6
// at height 15. A record moves only if the new depth is below its present one, so a repeated or
// shallower conflict can't overwrite a deeper one.
TEST_F(TxStateUpdatesTest, ABlockConflictMovesABranchOnlyDeeper)
{
    const auto a{TxSpending({ForeignOutpoint(4)})};
    const auto b{ChildOf(a)};
    const auto confirmed_elsewhere{TxSpending({ForeignOutpoint(5)})};
    const uint256 at_tip{wallet_object_test::FilledHash(0xa1)};
    const uint256 deeper{wallet_object_test::FilledHash(0xa2)};
    std::lock_guard lock{m_wallet->m_wallet_mutex};
    Load(*m_wallet, a, TxStateInactive{});
    Load(*m_wallet, b, TxStateInMempool{});
    ClearJournal();

    // Without a block conflict this yields a default pair, which equals none of the expected hash
    // and height pairs, so the comparison fails instead of dereferencing null.
    const auto conflicted_at{[&](const CTransactionRef& tx) -> std::pair<uint256, int32_t> {
        const auto* conflict{std::get_if<TxStateBlockConflicted>(&Rec(tx).m_state)};
        if (!conflict) return {};
        return {conflict->conflicting_block_hash, conflict->conflicting_block_height};
    }};

    // Above the last processed block: not part of the chain the wallet has seen.
    m_wallet->MarkConflicted(at_tip, 21, a->GetHash());
    // By the same arithmetic height 21 would give depth 0, which is no conflict at all, so the
    // call changes nothing.
    EXPECT_TRUE(Rec(a).isInactive());

    m_wallet->MarkConflicted(at_tip, 20, a->GetHash()); // conflict depth -1
    EXPECT_EQ(conflicted_at(a), std::make_pair(at_tip, 20));
    EXPECT_EQ(conflicted_at(b), std::make_pair(at_tip, 20));
    EXPECT_EQ(m_wallet->TxDepthInMainChain(Rec(b)), -1);
    EXPECT_EQ(Writes(WalletRecordKeys::TX), 2);
    ASSERT_TRUE(StoredTx(*m_db, b->GetHash()));
    EXPECT_TRUE(StoredTx(*m_db, b->GetHash())->isBlockConflicted());

    m_wallet->MarkConflicted(deeper, 15, a->GetHash()); // -6
    EXPECT_EQ(conflicted_at(a), std::make_pair(deeper, 15));
    EXPECT_EQ(conflicted_at(b), std::make_pair(deeper, 15));

    m_wallet->MarkConflicted(at_tip, 20, a->GetHash()); // -1 again: shallower, nothing moves
    EXPECT_EQ(conflicted_at(a), std::make_pair(deeper, 15));
    EXPECT_EQ(conflicted_at(b), std::make_pair(deeper, 15));
    // Two writes from the first conflict and two from the deeper one; the shallower one adds none.
    EXPECT_EQ(Writes(WalletRecordKeys::TX), 4);
    // Unlike abandoning, marking a conflict stores the records without sending the change signal.
    EXPECT_TRUE(m_notified.empty());

    // A confirmed record double-spent by a block becomes conflicted by it.
    Load(*m_wallet, confirmed_elsewhere, TxStateConfirmed{uint256::ONE, 19, 0});
    // Confirmed at 19 under a last block of 20 means depth 2, and -1 is below that, so
    // confirmation gives no protection.
    m_wallet->MarkConflicted(at_tip, 20, confirmed_elsewhere->GetHash());
    EXPECT_EQ(conflicted_at(confirmed_elsewhere), std::make_pair(at_tip, 20));
}

// This wallet is never given a last processed block, unlike the fixture's, so even a conflict at
// height 0 must be ignored.
TEST_F(TxStateUpdatesTest, NoBlockConflictBeforeTheFirstProcessedBlock)
{
    auto fresh{MakeWallet("fresh")};
    const auto a{TxSpending({ForeignOutpoint(6)})};
    std::lock_guard lock{fresh->m_wallet_mutex};
    Load(*fresh, a, TxStateInactive{});
    fresh->MarkConflicted(uint256::ONE, 0, a->GetHash());
    EXPECT_TRUE(fresh->mapWallet.at(a->GetHash()).isInactive());
}

// A diamond: parent has children x and y, and the grandchild spends both. Waiting records are
// taken in id order, and one already visited is not queued again.
TEST_F(TxStateUpdatesTest, TheWalkTakesTheSmallestIdFirstAndVisitsEachRecordOnce)
{
    const auto parent{TxSpending({ForeignOutpoint(7)}, 2)};
    const auto x{ChildOf(parent, 0)};
    const auto y{ChildOf(parent, 1)};
    // Spends an output of each child: reached along two paths.
    const auto grandchild{TxSpending({COutPoint{x->GetHash(), 0}, COutPoint{y->GetHash(), 0}})};
    std::lock_guard lock{m_wallet->m_wallet_mutex};
    for (const auto& tx : {parent, x, y, grandchild}) Load(*m_wallet, tx, TxStateInactive{});
    ClearJournal();

    std::vector<Txid> visited;
    m_wallet->UpdateTxStateWithDescendants(nullptr, parent->GetHash(), [&](CWalletTx& wtx) {
        visited.push_back(wtx.GetHash());
        return TxStateUpdate::CHANGED;
    });
    ASSERT_EQ(visited.size(), 4u);
    EXPECT_EQ(visited[0], parent->GetHash());
    const auto [smaller, larger]{std::minmax(x->GetHash(), y->GetHash())};
    EXPECT_EQ(visited[1], smaller);
    // Only the count is checked, not the place: once the smaller child is visited the grandchild
    // is waiting too, and it goes before the larger child if its id is smaller.
    EXPECT_EQ(std::count(visited.begin(), visited.end(), grandchild->GetHash()), 1);
    EXPECT_EQ(std::count(visited.begin(), visited.end(), larger), 1);
    // Without a batch nothing is written; CHANGED is not announced.
    EXPECT_EQ(Writes(WalletRecordKeys::TX), 0);
    EXPECT_TRUE(m_notified.empty());

    // The parent is found first and then the empty std::function is called, which throws.
    EXPECT_THROW(m_wallet->UpdateTxStateWithDescendants(nullptr, parent->GetHash(), {}), std::bad_function_call);
}

TEST_F(TxStateUpdatesTest, AMempoolIntruderMarksTheSpenderAndItsChildInMemoryOnly)
{
    const COutPoint contested{ForeignOutpoint(8, 1)};
    const auto s{TxSpending({contested})};
    const auto c{ChildOf(s)};
    // Only the id is used. The intruder is never loaded, so the wallet knows it solely as an entry
    // in the conflict sets.
    const Txid intruder{TxSpending({contested}, 1, 99)->GetHash()};
    std::lock_guard lock{m_wallet->m_wallet_mutex};
    Load(*m_wallet, s, TxStateInMempool{});
    Load(*m_wallet, c, TxStateInMempool{});
    ClearJournal();
    ASSERT_TRUE(m_wallet->IsOutputSpent(contested));

    int visits{0};
    const auto add_intruder{[&](CWalletTx& wtx) {
        ++visits;
        return ApplyMempoolConflictRule(wtx, intruder);
    }};
    m_wallet->UpdateTxStateWithDescendants(nullptr, s->GetHash(), add_intruder);
    EXPECT_EQ(Rec(s).m_mempool_conflicts, std::set<Txid>{intruder});
    EXPECT_EQ(Rec(c).m_mempool_conflicts, std::set<Txid>{intruder});
    // A spender in the mempool with a mempool conflict does not count as spending, and s is the
    // only wallet spender of this output.
    EXPECT_FALSE(m_wallet->IsOutputSpent(contested));
    EXPECT_TRUE(m_wallet->CollectTxConflicts(Rec(s)).empty()); // the intruder is not a wallet transaction
    EXPECT_EQ(visits, 2);
    // Seen again: the spender answers unchanged and the child is not visited.
    m_wallet->UpdateTxStateWithDescendants(nullptr, s->GetHash(), add_intruder);
    // Two visits before plus one now: s already holds the intruder, so the walk ends there.
    EXPECT_EQ(visits, 3);

    // erase returns 1 where the intruder was present, which reads as CHANGED and lets the walk go
    // on from s to c.
    m_wallet->UpdateTxStateWithDescendants(nullptr, s->GetHash(), [&](CWalletTx& wtx) {
        return wtx.m_mempool_conflicts.erase(intruder) ? TxStateUpdate::CHANGED : TxStateUpdate::UNCHANGED;
    });
    EXPECT_TRUE(Rec(s).m_mempool_conflicts.empty() && Rec(c).m_mempool_conflicts.empty());
    EXPECT_TRUE(m_wallet->IsOutputSpent(contested));
    EXPECT_EQ(Writes(WalletRecordKeys::TX), 0);
    EXPECT_EQ(m_db->m_batches_opened, 0);
    EXPECT_TRUE(m_notified.empty());
}

// Each EXPECT_DEATH statement runs in a child process, so the fixture's wallet survives it. The
// patterns match the text of the failed assertions, so renaming a variable inside one of them
// breaks this test.
TEST_F(TxStateUpdatesTest, UnknownIdsAndASecondReplacementStopTheProcess)
{
    EXPECT_DEATH(m_wallet->AbandonTransactionById(ForeignOutpoint(9).hash), "it != mapWallet.end\\(\\)");
    EXPECT_DEATH(m_wallet->MarkReplaced(ForeignOutpoint(9).hash, ForeignOutpoint(8).hash),
                 "mi != mapWallet.end\\(\\)");
    const auto replaced{TxSpending({ForeignOutpoint(10)})};
    {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        // The assertion looks only for the key, so any value will do as the mark of an earlier
        // replacement.
        Load(*m_wallet, replaced, TxStateInactive{}).mapValue["replaced_by_txid"] = "00";
    }
    EXPECT_DEATH(m_wallet->MarkReplaced(replaced->GetHash(), ForeignOutpoint(8).hash),
                 "wtx.mapValue.count\\(\"replaced_by_txid\"\\) == 0");
}

} // namespace
