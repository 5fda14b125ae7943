/*
 * Tests how changes to the pool are staged, committed or dropped, and what a removal leaves behind
 * in the pool's indexes and signals. Entries staged on a change set stay outside the pool until
 * Commit(), which first removes the marked entries and then links the new ones. Removal events
 * wait in a queue until Removals() flushes it, so a test reads them through that method and not
 * from the recorder. The later tests call RemoveSet() directly to follow the randomized vector,
 * the script users and the sequence counter.
 */
#include <mempool/mempool_test_util.h>

#include <scheduler.h>
#include <txmempool.h>
#include <validationinterface.h>

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <tuple>
#include <vector>

using namespace mempool_test;

namespace {

/** Records every removal the pool announces. */
class RemovalRecorder : public CValidationInterface
{
public:
    // Txid, reason and sequence number, in order of delivery. Nothing clears it, so the indexes
    // used by a test count from the start of that test.
    std::vector<std::tuple<Txid, MemPoolRemovalReason, uint64_t>> m_removals;
    void TransactionRemovedFromMempool(const CTransactionRef& tx, MemPoolRemovalReason reason,
                                       uint64_t mempool_sequence) override
    {
        m_removals.emplace_back(tx->GetHash(), reason, mempool_sequence);
    }
};

/** A pool announcing to signals whose queued events the test delivers itself (no scheduler thread). */
class ChangeSetTest : public PoolTest
{
protected:
    // Declared before the signals because their task runner refers to it; members are destroyed in
    // reverse order, so the scheduler outlives the runner.
    CScheduler m_scheduler;
    ValidationSignals m_signals{std::make_unique<SerialTaskRunner>(m_scheduler)};
    RemovalRecorder m_recorder;

    ChangeSetTest()
    {
        // The pool is built from m_opts on first use, so the signals have to be set before a test
        // calls Pool().
        m_opts.signals = &m_signals;
        m_signals.RegisterValidationInterface(&m_recorder);
    }
    // The recorder is registered by plain pointer and is destroyed before m_signals, so it must be
    // unregistered here, while both still exist.
    ~ChangeSetTest() override { m_signals.UnregisterAllInterfaces(); }

    const std::vector<std::tuple<Txid, MemPoolRemovalReason, uint64_t>>& Removals()
    {
        m_signals.FlushQueuedCallbacks();
        return m_recorder.m_removals;
    }

    // Stages tx with neutral values for what these tests do not look at. The returned iterator
    // refers to the staged entry, which can still be adjusted before the commit.
    CTxMemPool::txiter Stage(CTxMemPool::StagedChanges& changes, const CTransactionRef& tx, CAmount fee)
    {
        return changes.AddEntry(tx, fee, 0, 1, Pool().GetSequence(), {}, false, 0, 0, {});
    }
};

TEST_F(ChangeSetTest, CommitRemovesTheReplacedFirstThenLinksThePackageInOrder)
{
    const COutPoint coin{FreshCoin()};
    const auto replaced{AddTx(Pool(), MakeTx({coin}, {5000}), 100)};
    // Copied now, because the commit destroys the entry that the iterator points to.
    const Txid replaced_txid{replaced->GetTx().GetHash()};
    const auto bystander{AddRoot(1000)};

    std::lock_guard lock{Pool().cs_mempool};
    const uint64_t sequence_before{Pool().GetSequence()};
    auto changes{Pool().BeginChanges()};
    const CTransactionRef first{MakeTx({coin}, {4000, 4000})};
    // One parent is staged beside it and the other is already in the pool, so the two ways of
    // finding a parent can be told apart.
    const CTransactionRef second{MakeTx({{first->GetHash(), 1}, {bystander->GetTx().GetHash(), 0}}, {3000})};
    const auto staged_first{Stage(*changes, first, 2000)};
    const auto staged_second{Stage(*changes, second, 2000)};
    changes->MarkForRemoval(replaced);

    // Before the commit the package parent is not in the pool, so the child's ancestors lack it.
    const auto first_ancestors{changes->CachedAncestors(staged_first, CTxMemPool::NO_LIMITS)};
    ASSERT_TRUE(first_ancestors);
    EXPECT_TRUE(first_ancestors->empty());
    const auto second_ancestors{changes->CachedAncestors(staged_second, CTxMemPool::NO_LIMITS)};
    ASSERT_TRUE(second_ancestors);
    EXPECT_EQ(*second_ancestors, CTxMemPool::setEntries{bystander});
    EXPECT_EQ(Pool().size(), 2u) << "staging changes nothing in the pool";

    changes->Commit();
    EXPECT_TRUE(changes->StagedEntries().empty());
    EXPECT_TRUE(changes->AdditionOrder().empty());

    EXPECT_EQ(Pool().size(), 3u);
    EXPECT_EQ(Pool().GetEntry(replaced_txid), nullptr);
    // The replaced entry's removal took the next sequence number; additions take theirs when announced.
    ASSERT_EQ(Removals().size(), 1u);
    // A removal takes the counter's current value and then raises it: if the counter stood at 7,
    // the event carries 7 and the counter now reads 8.
    EXPECT_EQ(Removals()[0], std::make_tuple(replaced_txid, MemPoolRemovalReason::REPLACED, sequence_before));
    EXPECT_EQ(Pool().GetSequence(), sequence_before + 1);

    // The coin both spent now belongs to the new entry: the removal ran before the additions were linked.
    EXPECT_EQ(Pool().FindSpender(coin), first.get());
    // Looked up afresh in the pool, as the staged iterators are not relied on after the commit.
    const auto child{*Pool().FindIter(second->GetHash())};
    const auto parent{*Pool().FindIter(first->GetHash())};
    // Itself, first and bystander make 3, although the ancestors computed before the commit held
    // bystander alone.
    EXPECT_EQ(child->GetCountWithAncestors(), 3) << "the package parent is found at commit time";
    EXPECT_EQ(child->GetMemPoolParentsConst().size(), 2u);
    EXPECT_EQ(parent->GetCountWithDescendants(), 2);
    EXPECT_EQ(bystander->GetCountWithDescendants(), 2);
    // The replaced entry's fee of 100 has left the total, which makes 5000.
    EXPECT_EQ(Pool().GetTotalFee(), 1000 + 2000 + 2000);
}

TEST_F(ChangeSetTest, DroppingAChangeSetLeavesThePoolAsItWas)
{
    const auto a{AddRoot(1000)};
    std::lock_guard lock{Pool().cs_mempool};
    const uint64_t sequence{Pool().GetSequence()};
    const size_t usage{Pool().MemoryUsage()};
    {
        // Goes out of scope without Commit(), which discards both the staged entry and the removal
        // mark.
        auto changes{Pool().BeginChanges()};
        Stage(*changes, MakeTx({FreshCoin()}, {1}), 10);
        changes->MarkForRemoval(a);
    }
    EXPECT_EQ(Pool().size(), 1u);
    EXPECT_EQ(Pool().GetSequence(), sequence);
    EXPECT_EQ(Pool().MemoryUsage(), usage);
    EXPECT_TRUE(Removals().empty());
}

TEST_F(ChangeSetTest, AStoredFeeDeltaAppliesToTheStagedEntry)
{
    const CTransactionRef tx{MakeTx({FreshCoin()}, {1})};
    std::lock_guard lock{Pool().cs_mempool};
    // The delta is stored before the pool knows the transaction, and staging picks it up: 300 base
    // plus 1000 gives a modified fee of 1300.
    Pool().PrioritiseTransaction(tx->GetHash(), 2.5, 1000);
    auto changes{Pool().BeginChanges()};
    const auto staged{Stage(*changes, tx, 300)};
    EXPECT_EQ(staged->GetBaseFee(), 300);
    EXPECT_EQ(staged->GetModFee(), 1300);
    EXPECT_EQ(staged->GetModFeesWithAncestors(), 1300);
    EXPECT_EQ(staged->GetModFeesWithDescendants(), 1300);
    changes->Commit();
    const MempoolTxInfo info{Pool().GetTxInfo(GenTxid::Txid(tx->GetHash()))};
    EXPECT_EQ(info.fee, 300);
    EXPECT_EQ(info.fee_delta, 1000);
    EXPECT_EQ(Pool().GetTotalFee(), 300) << "the pool's total counts base fees";
    double priority{0};
    CAmount fee{0};
    // The stored delta survives the commit; it is not used up by being applied to the entry.
    Pool().AccumulateDeltas(tx->GetHash(), priority, fee);
    EXPECT_EQ(priority, 2.5);
    EXPECT_EQ(fee, 1000);
}

TEST_F(ChangeSetTest, CachedAncestorsKeepTheFirstSuccess)
{
    const auto parent{AddRoot(1000)};
    const auto grandchild_parent{AddChild({parent}, 1000)};
    std::lock_guard lock{Pool().cs_mempool};
    auto changes{Pool().BeginChanges()};
    const auto staged{Stage(*changes, MakeTx({{grandchild_parent->GetTx().GetHash(), 0}}, {1}), 100)};
    // Allows 2 ancestors counting the transaction itself. The staged one has two in the pool,
    // which makes 3, so a fresh calculation under these limits fails.
    const CTxMemPool::Limits strict{2, 1'000'000, 25, 1'000'000};

    // A failure is not cached...
    EXPECT_EQ(util::ResultErrorText(changes->CachedAncestors(staged, strict)).untranslated,
              "too many unconfirmed ancestors [limit: 2]");
    // ...a success is, and later limits are not applied to it again.
    const auto loose{changes->CachedAncestors(staged, CTxMemPool::NO_LIMITS)};
    ASSERT_TRUE(loose);
    EXPECT_EQ(loose->size(), 2u);
    // Would fail if it were calculated anew. A caller that needs a limit enforced must therefore
    // pass it on the first call that can succeed.
    const auto again{changes->CachedAncestors(staged, strict)};
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *loose);
}

TEST_F(ChangeSetTest, RemovalKeepsTheRandomizedVectorDense)
{
    const auto a{AddRoot(1000)};
    std::lock_guard lock{Pool().cs_mempool};
    // The sole entry is both the one removed and the last in the vector, so there is nothing to
    // move into its place.
    Pool().RemoveSet({a}, false, MemPoolRemovalReason::EXPIRY);
    EXPECT_TRUE(Pool().GetTxnsRandomized().empty());

    const auto b{AddRoot(1000)};
    const auto c{AddRoot(1000)};
    const auto d{AddRoot(1000)};
    ASSERT_EQ(b->m_randomized_index, 0u);
    // The entries b, c and d hold indexes 0, 1 and 2. Removing b moves d from 2 to 0 and leaves c
    // at 1, so the moved entry's stored index must be rewritten too.
    Pool().RemoveSet({b}, false, MemPoolRemovalReason::EXPIRY);
    ASSERT_EQ(Pool().GetTxnsRandomized().size(), 2u);
    EXPECT_EQ(Pool().GetTxnsRandomized()[0], d->GetSharedTx()) << "the last one moved into the gap";
    EXPECT_EQ(d->m_randomized_index, 0u);
    EXPECT_EQ(c->m_randomized_index, 1u);
    EXPECT_EQ(Pool().GetTxnsRandomized()[1], c->GetSharedTx());
}

TEST_F(ChangeSetTest, ScriptUsersFollowTheirTransactions)
{
    const uint160 key{ScriptUseKey(TrueScript())};
    const CTransactionRef tx{MakeTx({FreshCoin()}, {1})};
    std::lock_guard lock{Pool().cs_mempool};
    auto changes{Pool().BeginChanges()};
    const auto staged{Stage(*changes, tx, 100)};
    // The uses are written on the staged entry before Commit(), and the pool's lookup by script
    // reflects them afterwards.
    staged->GetScriptUsesMutable()[key] = SCRIPT_USE_PAID | SCRIPT_USE_SPENT;
    changes->Commit();
    // The pair is the paying transaction, then the spending one; here tx fills both slots.
    EXPECT_EQ(Pool().GetScriptUsers(key), std::make_pair(tx.get(), tx.get()));

    // A later payer overwrites the paying slot; the spender stays.
    const CTransactionRef payer{MakeTx({FreshCoin()}, {2})};
    auto more{Pool().BeginChanges()};
    Stage(*more, payer, 100)->GetScriptUsesMutable()[key] = SCRIPT_USE_PAID;
    more->Commit();
    EXPECT_EQ(Pool().GetScriptUsers(key), std::make_pair(payer.get(), tx.get()));

    // This entry is flagged as payer and spender, but the paying slot now belongs to payer.
    // Removal must clear a slot only if it still points to the transaction that leaves.
    Pool().RemoveSet({*Pool().FindIter(tx->GetHash())}, false, MemPoolRemovalReason::EXPIRY);
    EXPECT_EQ(Pool().GetScriptUsers(key), std::make_pair(payer.get(), static_cast<const CTransaction*>(nullptr)));
    Pool().RemoveSet({*Pool().FindIter(payer->GetHash())}, false, MemPoolRemovalReason::EXPIRY);
    EXPECT_EQ(Pool().GetScriptUsers(key),
              std::make_pair(static_cast<const CTransaction*>(nullptr), static_cast<const CTransaction*>(nullptr)));
}

TEST_F(ChangeSetTest, EveryRemovalTakesASequenceNumberButBlocksAreNotAnnounced)
{
    const auto a{AddRoot(1000)};
    const auto b{AddRoot(1000)};
    const auto c{AddChild({b}, 1000)};
    // Taken by value up front, since the removals below destroy the entries.
    const Txid a_txid{a->GetTx().GetHash()}, b_txid{b->GetTx().GetHash()}, c_txid{c->GetTx().GetHash()};
    std::lock_guard lock{Pool().cs_mempool};
    Pool().MarkUnbroadcast(a_txid);
    EXPECT_TRUE(Pool().IsInUnbroadcastSet(a_txid));
    const uint64_t start{Pool().GetSequence()};

    // A block removal raises the counter from start to start + 1 without sending an event, so
    // listeners see a gap in the numbers.
    Pool().RemoveSet({a}, true, MemPoolRemovalReason::BLOCK);
    EXPECT_EQ(Pool().GetSequence(), start + 1);
    EXPECT_TRUE(Removals().empty());
    EXPECT_FALSE(Pool().IsInUnbroadcastSet(a_txid));

    CTxMemPool::setEntries both;
    // The result includes b itself along with its child c, which is why two removals follow.
    Pool().CollectDescendants(b, both);
    Pool().RemoveSet(both, false, MemPoolRemovalReason::CONFLICT);
    // The block removal used start, and these two used start + 1 and start + 2.
    EXPECT_EQ(Pool().GetSequence(), start + 3);
    ASSERT_EQ(Removals().size(), 2u);
    // In set order (by txid), each with its own number.
    const bool b_first{b_txid < c_txid};
    EXPECT_EQ(Removals()[0], std::make_tuple(b_first ? b_txid : c_txid, MemPoolRemovalReason::CONFLICT, start + 1));
    EXPECT_EQ(Removals()[1], std::make_tuple(b_first ? c_txid : b_txid, MemPoolRemovalReason::CONFLICT, start + 2));
    EXPECT_EQ(Pool().size(), 0u);
    // The recorded spends of the removed entries' inputs must go as well, or their coins would
    // still look spent by the pool.
    EXPECT_TRUE(Pool().mapNextTx.empty());
    EXPECT_EQ(Pool().GetTotalTxSize(), 0u);
}

} // namespace
