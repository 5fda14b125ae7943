#include <mempool/mempool_test_util.h>

#include <chain.h>
#include <coins.h>
#include <policy/coin_age_priority.h>
#include <scheduler.h>
#include <txmempool.h>
#include <util/time.h>
#include <validationinterface.h>

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <set>
#include <tuple>
#include <vector>

using namespace mempool_test;

namespace {

/** Records the removals the pool announces one by one and the records of each connected block. */
class BlockRecorder : public CValidationInterface
{
public:
    std::vector<std::pair<Txid, MemPoolRemovalReason>> m_removals;
    std::vector<std::pair<std::vector<RemovedMempoolTransactionInfo>, unsigned int>> m_blocks;

    void TransactionRemovedFromMempool(const CTransactionRef& tx, MemPoolRemovalReason reason, uint64_t) override
    {
        m_removals.emplace_back(tx->GetHash(), reason);
    }
    void MempoolTransactionsRemovedForBlock(const std::vector<RemovedMempoolTransactionInfo>& txs_removed,
                                            unsigned int block_height) override
    {
        m_blocks.emplace_back(txs_removed, block_height);
    }
};

/**
 * A pool announcing to signals the test delivers itself, over a coins cache that plays the chain (every coin at
 * the current height, so that coin ages stay zero and the consistency check compares exact totals), with the
 * consistency check on every call.
 */
class BlockTest : public PoolTest
{
protected:
    CScheduler m_scheduler;
    ValidationSignals m_signals{std::make_unique<SerialTaskRunner>(m_scheduler)};
    BlockRecorder m_recorder;
    CCoinsView m_base;
    CCoinsViewCache m_coins{&m_base};
    int32_t m_height{100};

    BlockTest()
    {
        m_opts.signals = &m_signals;
        m_opts.consistency_check_ratio = 1;
        m_signals.RegisterValidationInterface(&m_recorder);
    }
    ~BlockTest() override { m_signals.UnregisterAllInterfaces(); }

    void Deliver() { m_signals.FlushQueuedCallbacks(); }

    COutPoint NewCoin(CAmount value = 100'000)
    {
        const COutPoint outpoint{FreshCoin()};
        m_coins.InsertCoin(outpoint, Coin{CTxOut{value, TrueScript()}, m_height, false}, false);
        return outpoint;
    }

    /** Adds tx as acceptance does, with the coin-age inputs of the next block and the given lock points. */
    CTxMemPool::txiter Add(const CTransactionRef& tx, CAmount fee, const TxLockPoints& lp = {})
    {
        std::lock_guard lock{Pool().cs_mempool};
        auto changes{Pool().BeginChanges()};
        changes->AddEntry(tx, fee, 0, m_height, Pool().GetSequence(),
                          CalculatePriorityInputs(*tx, m_coins, m_height + 1), false, 0, 1, lp);
        changes->Commit();
        return *Pool().FindIter(tx->GetHash());
    }

    /** Confirms txs in a block at the next height, through the pool and the coins. */
    void Connect(const std::vector<CTransactionRef>& txs)
    {
        ++m_height;
        ConnectBlockToPoolAndCoins(Pool(), m_coins, txs, m_height);
    }

    /** Takes the block of txs (confirmed by Connect) back from the coins: their outputs go, the coins they spent
     *  from outside the block (spent_coins, in input order) come back. The pool is not touched. */
    void DisconnectCoins(const std::vector<CTransactionRef>& txs, const std::vector<Coin>& spent_coins)
    {
        std::lock_guard lock{Pool().cs_mempool};
        std::set<Txid> in_block;
        for (const CTransactionRef& tx : txs) in_block.insert(tx->GetHash());
        for (auto tx{txs.rbegin()}; tx != txs.rend(); ++tx) {
            Pool().AdjustSpenderPriorities(**tx, m_height, false);
            for (uint32_t n = 0; n < (*tx)->vout.size(); ++n) m_coins.MarkCoinSpent({(*tx)->GetHash(), n});
        }
        size_t next_spent{0};
        for (const CTransactionRef& tx : txs) {
            for (const CTxIn& txin : tx->vin) {
                if (in_block.contains(txin.prevout.hash)) continue;
                m_coins.InsertCoin(txin.prevout, Coin{spent_coins.at(next_spent++)}, true);
            }
        }
        --m_height;
    }

    void Check() { Pool().check(m_coins, m_height + 1); }

    const CTxMemPoolEntry& Entry(const CTransactionRef& tx) { return *Assert(Pool().GetEntry(tx->GetHash())); }
    bool InPool(const CTransactionRef& tx) { return Pool().exists(GenTxid::Txid(tx->GetHash())); }
};

TEST_F(BlockTest, AConfirmedParentLeavesSilentlyAndItsChildStays)
{
    const CTransactionRef parent{MakeTx({NewCoin()}, {50'000, 40'000})};
    Add(parent, 10'000);
    const CTransactionRef child{MakeTx({{parent->GetHash(), 0}}, {45'000})};
    Add(child, 5000);
    const CTransactionRef unrelated{MakeTx({NewCoin()}, {90'000})};
    Add(unrelated, 10'000);
    ASSERT_EQ(Entry(child).GetCountWithAncestors(), 2);
    const int64_t parent_vsize{Entry(parent).GetTxSize()};
    Deliver();
    m_recorder.m_removals.clear();

    // The block also holds a transaction the pool never saw.
    const CTransactionRef stranger{MakeTx({NewCoin()}, {1000})};
    Connect({stranger, parent});
    Deliver();

    EXPECT_FALSE(InPool(parent));
    EXPECT_TRUE(InPool(child));
    EXPECT_TRUE(InPool(unrelated));
    EXPECT_EQ(Entry(child).GetCountWithAncestors(), 1);
    EXPECT_EQ(Entry(child).GetSizeWithAncestors(), Entry(child).GetTxSize());
    EXPECT_EQ(Entry(child).GetModFeesWithAncestors(), 5000);
    EXPECT_TRUE(Entry(child).GetMemPoolParentsConst().empty());
    // No removal signal for the confirmed one; the block's signal carries exactly one record for it.
    EXPECT_TRUE(m_recorder.m_removals.empty());
    ASSERT_EQ(m_recorder.m_blocks.size(), 1u);
    EXPECT_EQ(m_recorder.m_blocks[0].second, unsigned(m_height));
    ASSERT_EQ(m_recorder.m_blocks[0].first.size(), 1u);
    const RemovedMempoolTransactionInfo& record{m_recorder.m_blocks[0].first[0]};
    EXPECT_EQ(record.m_tx, parent);
    EXPECT_EQ(record.m_fee, 10'000);
    EXPECT_EQ(record.m_virtual_size, parent_vsize);
    EXPECT_EQ(record.m_height, uint32_t(m_height - 1));
    Check();
}

TEST_F(BlockTest, ABlockSpendConflictRemovesThePoolSpenderWithDescendants)
{
    const COutPoint contested{NewCoin()};
    const CTransactionRef spender{MakeTx({contested}, {50'000})};
    Add(spender, 50'000);
    const CTransactionRef grandchild{MakeTx({{spender->GetHash(), 0}}, {40'000})};
    Add(grandchild, 10'000);
    const CTransactionRef bystander{MakeTx({NewCoin()}, {90'000})};
    Add(bystander, 10'000);
    Pool().PrioritiseTransaction(spender->GetHash(), 2.0, 700);
    Deliver();
    m_recorder.m_removals.clear();

    // The block's transaction spends the same coin but is otherwise different.
    const CTransactionRef winner{MakeTx({contested}, {99'000})};
    Connect({winner});
    Deliver();

    EXPECT_FALSE(InPool(spender));
    EXPECT_FALSE(InPool(grandchild));
    EXPECT_TRUE(InPool(bystander));
    ASSERT_EQ(m_recorder.m_removals.size(), 2u);
    for (const auto& [txid, reason] : m_recorder.m_removals) {
        EXPECT_TRUE(txid == spender->GetHash() || txid == grandchild->GetHash());
        EXPECT_EQ(reason, MemPoolRemovalReason::CONFLICT);
    }
    // The conflicting transaction's stored deltas are gone with it.
    double priority{0};
    CAmount fee{0};
    std::lock_guard lock{Pool().cs_mempool};
    Pool().AccumulateDeltas(spender->GetHash(), priority, fee);
    EXPECT_EQ(priority, 0.0);
    EXPECT_EQ(fee, 0);
    ASSERT_EQ(m_recorder.m_blocks.size(), 1u);
    EXPECT_TRUE(m_recorder.m_blocks[0].first.empty());
    Check();
}

TEST_F(BlockTest, AConfirmedTransactionLosesItsStoredDeltas)
{
    // One delta stored for a transaction outside the pool, one for a pool entry; both confirm.
    const CTransactionRef outside{MakeTx({NewCoin()}, {1000})};
    const CTransactionRef inside{MakeTx({NewCoin()}, {1000})};
    Add(inside, 99'000);
    Pool().PrioritiseTransaction(outside->GetHash(), 0.0, 5000);
    Pool().PrioritiseTransaction(inside->GetHash(), 3.5, 0);
    const Txid other{FakeTxid(999)};
    Pool().PrioritiseTransaction(other, 1.0, 0);
    Connect({outside, inside});

    std::lock_guard lock{Pool().cs_mempool};
    for (const Txid& txid : {outside->GetHash(), inside->GetHash()}) {
        double priority{0};
        CAmount fee{0};
        Pool().AccumulateDeltas(txid, priority, fee);
        EXPECT_EQ(priority, 0.0) << txid.ToString();
        EXPECT_EQ(fee, 0) << txid.ToString();
    }
    double priority{0};
    CAmount fee{0};
    Pool().AccumulateDeltas(other, priority, fee);
    EXPECT_EQ(priority, 1.0);
}

TEST_F(BlockTest, AnEmptyPoolStillSignalsTheBlockAndStartsTheDecay)
{
    constexpr int64_t T0{1'700'000'000};
    SetMockTime(T0);
    // Any pool built before the mock clock was set keeps a stale decay start; build it now.
    Pool();
    {
        std::lock_guard lock{Pool().cs_mempool};
        Pool().BumpRollingMinFeeRate(CFeeRate{8000});
    }
    constexpr size_t SIZE_LIMIT{1'000'000};
    SetMockTime(T0 + 24 * 60 * 60);
    // Frozen until a block arrives.
    EXPECT_EQ(Pool().GetRollingMinFeeRate(SIZE_LIMIT), CFeeRate{8000});

    Connect({MakeTx({NewCoin()}, {1000})});
    Deliver();
    ASSERT_EQ(m_recorder.m_blocks.size(), 1u);
    EXPECT_TRUE(m_recorder.m_blocks[0].first.empty());
    EXPECT_EQ(m_recorder.m_blocks[0].second, unsigned(m_height));
    // The decay counts from the block, not from the bump: at the block's time nothing has decayed yet.
    EXPECT_EQ(Pool().GetRollingMinFeeRate(SIZE_LIMIT), CFeeRate{8000});
    // An empty pool halves the rate every quarter of twelve hours.
    SetMockTime(T0 + 24 * 60 * 60 + 3 * 60 * 60);
    EXPECT_EQ(Pool().GetRollingMinFeeRate(SIZE_LIMIT), CFeeRate{4000});
    SetMockTime(0);
}

/** A reorganisation that takes back one block and puts its transactions back into the pool before relinking. */
class ReorgTest : public BlockTest
{
};

TEST_F(ReorgTest, AReturnedParentIsLinkedToItsPoolChildAndCountsIt)
{
    const COutPoint coin{NewCoin()};
    const Coin coin_copy{m_coins.PeekCoin(coin)};
    const CTransactionRef parent{MakeTx({coin}, {50'000, 40'000})};
    Connect({parent});
    // The child spends both outputs of the confirmed parent; it is linked once.
    const CTransactionRef child{MakeTx({{parent->GetHash(), 0}, {parent->GetHash(), 1}}, {80'000})};
    Add(child, 10'000);
    const CTransactionRef grandchild{MakeTx({{child->GetHash(), 0}}, {70'000})};
    Add(grandchild, 10'000);

    DisconnectCoins({parent}, {coin_copy});
    Add(parent, 10'000);
    // Not linked yet: the pool does not look for children of a transaction it adds.
    EXPECT_EQ(Entry(child).GetCountWithAncestors(), 1);
    EXPECT_EQ(Entry(parent).GetCountWithDescendants(), 1);
    {
        std::lock_guard lock{Pool().cs_mempool};
        Pool().RelinkAfterReorg({parent->GetHash()});
    }

    const int64_t family_size{Entry(parent).GetTxSize() + Entry(child).GetTxSize() + Entry(grandchild).GetTxSize()};
    EXPECT_EQ(Entry(parent).GetCountWithDescendants(), 3);
    EXPECT_EQ(Entry(parent).GetSizeWithDescendants(), family_size);
    EXPECT_EQ(Entry(parent).GetModFeesWithDescendants(), 30'000);
    EXPECT_EQ(Entry(parent).GetMemPoolChildrenConst().size(), 1u);
    EXPECT_EQ(Entry(child).GetMemPoolParentsConst().size(), 1u);
    EXPECT_EQ(Entry(child).GetCountWithAncestors(), 2);
    EXPECT_EQ(Entry(grandchild).GetCountWithAncestors(), 3);
    EXPECT_EQ(Entry(grandchild).GetSizeWithAncestors(), family_size);
    EXPECT_EQ(Entry(grandchild).GetModFeesWithAncestors(), 30'000);
    Check();
}

TEST_F(ReorgTest, ReturnedChainsAreCountedOnceThroughTheCache)
{
    // A block holding a parent and its child, with a pool grandchild below the child.
    const COutPoint coin{NewCoin()};
    const Coin coin_copy{m_coins.PeekCoin(coin)};
    const CTransactionRef first{MakeTx({coin}, {90'000})};
    const CTransactionRef second{MakeTx({{first->GetHash(), 0}}, {80'000})};
    Connect({first, second});
    const CTransactionRef pool_child{MakeTx({{second->GetHash(), 0}}, {70'000})};
    Add(pool_child, 10'000);

    DisconnectCoins({first, second}, {coin_copy});
    Add(first, 10'000);
    Add(second, 10'000);
    {
        std::lock_guard lock{Pool().cs_mempool};
        Pool().RelinkAfterReorg({first->GetHash(), second->GetHash()});
    }

    EXPECT_EQ(Entry(first).GetCountWithDescendants(), 3);
    EXPECT_EQ(Entry(second).GetCountWithDescendants(), 2);
    EXPECT_EQ(Entry(pool_child).GetCountWithAncestors(), 3);
    EXPECT_EQ(Entry(pool_child).GetModFeesWithAncestors(), 30'000);
    Check();
}

TEST_F(ReorgTest, DescendantsOverTheAncestorLimitLeaveAsSizeLimit)
{
    constexpr int64_t VSIZE{200};
    struct Case {
        const char* name;
        int64_t ancestor_count;
        int64_t ancestor_vsize;
        size_t kept; //!< of the three pool transactions chained below the returned parent
    };
    const Case cases[]{
        {"within the limits", 4, 4 * VSIZE, 3},
        {"the grandchild and below exceed the count", 2, 4 * VSIZE, 1},
        {"the whole chain exceeds the count", 1, 4 * VSIZE, 0},
        {"three transactions exceed the size", 25, 3 * VSIZE - 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The pool applies its own limits, so each case builds a fresh one; additions here pass no limits.
        m_pool.reset();
        m_opts.limits.ancestor_count = c.ancestor_count;
        m_opts.limits.ancestor_vsize = c.ancestor_vsize;

        const COutPoint coin{NewCoin()};
        const Coin coin_copy{m_coins.PeekCoin(coin)};
        const CTransactionRef parent{MakeTxOfSize({coin}, 90'000, VSIZE)};
        Connect({parent});
        std::vector<CTransactionRef> chain{parent};
        for (int i = 0; i < 3; ++i) {
            chain.push_back(MakeTxOfSize({{chain.back()->GetHash(), 0}}, 80'000 - 10'000 * i, VSIZE));
            Add(chain.back(), 10'000);
        }
        Deliver();
        m_recorder.m_removals.clear();

        DisconnectCoins({parent}, {coin_copy});
        Add(parent, 10'000);
        {
            std::lock_guard lock{Pool().cs_mempool};
            Pool().RelinkAfterReorg({parent->GetHash()});
        }
        Deliver();

        EXPECT_TRUE(InPool(parent));
        for (size_t i = 1; i < chain.size(); ++i) EXPECT_EQ(InPool(chain[i]), i <= c.kept) << i;
        EXPECT_EQ(m_recorder.m_removals.size(), 3 - c.kept);
        for (const auto& [txid, reason] : m_recorder.m_removals) EXPECT_EQ(reason, MemPoolRemovalReason::SIZELIMIT);
        Check();
    }
}

/** A chain of block index entries to test lock points against, and a stale branch beside it. */
class LockPointChainTest : public BlockTest
{
protected:
    std::deque<CBlockIndex> m_blocks;
    CHeightChain m_chain;
    CBlockIndex m_stale;

    LockPointChainTest()
    {
        for (int h = 0; h <= 5; ++h) {
            CBlockIndex& index{m_blocks.emplace_back()};
            index.nHeight = h;
            index.pprev = h ? &m_blocks[size_t(h - 1)] : nullptr;
        }
        m_chain.ResetToTip(&m_blocks.back());
        m_stale.nHeight = 3;
        m_stale.pprev = &m_blocks[2];
    }
};

TEST_F(LockPointChainTest, RejectedEntriesLeaveWithTheirDescendantsAsReorg)
{
    const CTransactionRef valid{MakeTx({NewCoin()}, {50'000})};
    Add(valid, 50'000, TxLockPoints{.height = 2, .time = 0, .max_input_block = &m_blocks[2]});
    const CTransactionRef stale{MakeTx({NewCoin()}, {50'000})};
    Add(stale, 50'000, TxLockPoints{.height = 3, .time = 0, .max_input_block = &m_stale});
    const CTransactionRef stale_child{MakeTx({{stale->GetHash(), 0}}, {40'000})};
    Add(stale_child, 10'000);
    Deliver();
    m_recorder.m_removals.clear();

    std::vector<Txid> asked;
    {
        std::lock_guard lock{Pool().cs_mempool};
        Pool().DropInvalidAfterReorg(m_chain, [&](CTxMemPool::txiter it) {
            asked.push_back(it->GetTx().GetHash());
            return !TestLockPointValidity(m_chain, it->GetLockPoints());
        });
    }
    Deliver();

    // Every entry is asked once; the child leaves with its parent although its own lock points are valid.
    EXPECT_EQ(asked.size(), 3u);
    EXPECT_TRUE(InPool(valid));
    EXPECT_FALSE(InPool(stale));
    EXPECT_FALSE(InPool(stale_child));
    ASSERT_EQ(m_recorder.m_removals.size(), 2u);
    for (const auto& [txid, reason] : m_recorder.m_removals) EXPECT_EQ(reason, MemPoolRemovalReason::REORG);
    Check();
}

TEST_F(LockPointChainTest, FreshLockPointsStoredByTheFilterKeepTheEntry)
{
    const CTransactionRef tx{MakeTx({NewCoin()}, {50'000})};
    Add(tx, 50'000, TxLockPoints{.height = 3, .time = 0, .max_input_block = &m_stale});
    {
        std::lock_guard lock{Pool().cs_mempool};
        Pool().DropInvalidAfterReorg(m_chain, [&](CTxMemPool::txiter it) {
            it->SetLockPoints(TxLockPoints{.height = 3, .time = 0, .max_input_block = &m_blocks[3]});
            return false;
        });
    }
    EXPECT_TRUE(InPool(tx));
    EXPECT_EQ(Entry(tx).GetLockPoints().max_input_block, &m_blocks[3]);
}

TEST_F(LockPointChainTest, AKeptEntryWithStaleLockPointsStopsTheNode)
{
    const CTransactionRef tx{MakeTx({NewCoin()}, {50'000})};
    Add(tx, 50'000, TxLockPoints{.height = 3, .time = 0, .max_input_block = &m_stale});
    // Not holding the pool's lock: the forked child of the death test runs on another thread id.
    EXPECT_DEATH(Pool().DropInvalidAfterReorg(m_chain, [](CTxMemPool::txiter) { return false; }),
                 "TestLockPointValidity");
}

} // namespace
