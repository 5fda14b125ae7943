/*
 * Tests the pool that holds the transactions of disconnected blocks during a reorganisation.
 * Blocks are added from the tip downwards, and the queue read backwards must give chain order. The
 * tests then remove transactions that were confirmed again and exceed the memory bound to see
 * which ones are evicted.
 */
#include <core_memusage.h>
#include <kernel/disconnected_transactions.h>
#include <primitives/transaction.h>
#include <script/script.h>

#include <gtest/gtest.h>

#include <algorithm>

#include <cstdint>
#include <list>
#include <vector>

namespace {

/** The bound activation and invalidation use. */
constexpr size_t POOL_BYTES{20'000'000};

/** A block's worth of distinct transactions, tagged by block and position. */
std::vector<CTransactionRef> Block(uint8_t block, size_t count)
{
    std::vector<CTransactionRef> txs;
    for (size_t i = 0; i < count; ++i) {
        CMutableTransaction mtx;
        uint256 id;
        id.data()[0] = block;
        // Only the low byte of the position is kept, so a block may hold at most 256 distinct
        // transactions; position 256 would repeat position 0.
        id.data()[1] = uint8_t(i);
        mtx.vin.emplace_back(COutPoint{Txid::FromUint256(id), 0});
        mtx.vout.emplace_back(1000, CScript{});
        txs.push_back(MakeTransactionRef(std::move(mtx)));
    }
    return txs;
}

std::vector<Txid> Ids(const std::list<CTransactionRef>& txs)
{
    std::vector<Txid> ids;
    for (const auto& tx : txs) ids.push_back(tx->GetHash());
    return ids;
}

std::vector<Txid> Ids(const std::vector<CTransactionRef>& txs) { return Ids(std::list<CTransactionRef>(txs.begin(), txs.end())); }

TEST(DisconnectedBlockTransactions, QueueReadBackwardsIsChainOrder)
{
    const auto lower{Block(1, 3)};
    const auto higher{Block(2, 2)};
    DisconnectedBlockTransactions pool{POOL_BYTES};
    // The tip goes first.
    EXPECT_TRUE(pool.AddBlockTransactions(higher).empty());
    // The queue is now higher 1, 0, then lower 2, 1, 0. Reversed, it reads lower 0, 1, 2, higher
    // 0, 1.
    EXPECT_TRUE(pool.AddBlockTransactions(lower).empty());
    auto taken{pool.TakeQueuedTransactions()};
    std::vector<Txid> chain_order{Ids(taken)};
    std::reverse(chain_order.begin(), chain_order.end());
    std::vector<Txid> expected{Ids(lower)};
    for (const auto& id : Ids(higher)) expected.push_back(id);
    EXPECT_EQ(chain_order, expected);
    EXPECT_EQ(pool.size(), 0u);
}

TEST(DisconnectedBlockTransactions, ReminedTransactionsLeaveTheQueue)
{
    const auto block{Block(1, 4)};
    DisconnectedBlockTransactions pool{POOL_BYTES};
    pool.RemoveConfirmed(block); // nothing queued: no effect
    EXPECT_TRUE(pool.AddBlockTransactions(block).empty());
    const size_t full_usage{pool.DynamicMemoryUsage()};
    // The transaction from block 9 was never queued and must be ignored. Of the queue 3, 2, 1, 0,
    // the entries 2 and 0 remain, in that order.
    pool.RemoveConfirmed({block[1], block[3], Block(9, 1)[0]});
    EXPECT_EQ(Ids(pool.TakeQueuedTransactions()), (std::vector<Txid>{block[2]->GetHash(), block[0]->GetHash()}));
    EXPECT_LT(pool.DynamicMemoryUsage(), full_usage);
}

TEST(DisconnectedBlockTransactions, OverTheBoundTheHighestBlocksGoFirst)
{
    const auto lower{Block(1, 3)};
    const auto higher{Block(2, 3)};
    // Measure what all six cost, then allow a little less than that.
    size_t usage_all;
    {
        DisconnectedBlockTransactions probe{POOL_BYTES};
        (void)probe.AddBlockTransactions(higher);
        (void)probe.AddBlockTransactions(lower);
        usage_all = probe.DynamicMemoryUsage();
        (void)probe.TakeQueuedTransactions();
    }
    // One byte less than both blocks need: the first block fits alone, and adding the second must
    // evict something.
    DisconnectedBlockTransactions pool{usage_all - 1};
    EXPECT_TRUE(pool.AddBlockTransactions(higher).empty());
    const auto evicted{pool.AddBlockTransactions(lower)};
    // The front of the queue is the higher block's last transaction.
    ASSERT_FALSE(evicted.empty());
    // The queue is higher 2, 1, 0, then lower 2, 1, 0, and eviction starts at the front.
    EXPECT_EQ(evicted[0]->GetHash(), higher[2]->GetHash());
    EXPECT_LE(pool.DynamicMemoryUsage(), usage_all - 1);
    // Evicted transactions are handed back to the caller, so none of the six may be lost or
    // counted twice.
    EXPECT_EQ(pool.size() + evicted.size(), 6u);
    (void)pool.TakeQueuedTransactions();
}

} // namespace
