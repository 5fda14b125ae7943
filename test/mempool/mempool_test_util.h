#ifndef ORRINDEL_TEST_MEMPOOL_MEMPOOL_TEST_UTIL_H
#define ORRINDEL_TEST_MEMPOOL_MEMPOOL_TEST_UTIL_H

#include <coins.h>
#include <kernel/mempool_entry.h>
#include <policy/policy.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <txmempool.h>
#include <util/translation.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace mempool_test {

/** A txid that no transaction has: the counter in the first bytes. Stands for confirmed coins. */
inline Txid FakeTxid(uint64_t n)
{
    uint256 id;
    for (int i = 0; i < 8; ++i) id.data()[i] = uint8_t(n >> (8 * i));
    id.data()[31] = 0xc0;
    return Txid::FromUint256(id);
}

/** The script of one OP_TRUE. */
inline CScript TrueScript()
{
    CScript script;
    script.AppendOpcode(OP_TRUE);
    return script;
}

/** A transaction spending inputs with one output per value (OP_TRUE scripts). pad_script adds that many bytes to
 *  the first output's script, to reach a size. */
inline CTransactionRef MakeTx(const std::vector<COutPoint>& inputs, const std::vector<CAmount>& values,
                              size_t pad_script = 0, CScript script_sig = {})
{
    CMutableTransaction mtx;
    for (const COutPoint& in : inputs) mtx.vin.emplace_back(in, script_sig);
    for (size_t i = 0; i < values.size(); ++i) {
        CScript script;
        script.AppendOpcode(OP_TRUE);
        if (i == 0) script.insert(script.end(), pad_script, OP_TRUE);
        mtx.vout.emplace_back(values[i], script);
    }
    return MakeTransactionRef(std::move(mtx));
}

/** As MakeTx with one output of value, padded so that the transaction is exactly vsize virtual bytes. */
inline CTransactionRef MakeTxOfSize(const std::vector<COutPoint>& inputs, CAmount value, int64_t vsize)
{
    for (size_t pad = 0; pad < size_t(vsize); ++pad) {
        CTransactionRef tx{MakeTx(inputs, {value}, pad)};
        const int64_t size{VirtualSizeOfTransaction(*tx, 0, 20)};
        if (size == vsize) return tx;
        if (size > vsize) break;
    }
    ADD_FAILURE() << "no padding gives " << vsize << " vbytes";
    return MakeTx(inputs, {value});
}

/** An entry outside any pool, with everything but the transaction and fee zero. */
inline CTxMemPoolEntry MakeEntry(const CTransactionRef& tx, CAmount fee, int64_t time = 0, uint64_t sequence = 0)
{
    return CTxMemPoolEntry{tx, fee, time, 0, sequence, PriorityInputs{}, false, 0, 0, TxLockPoints{}};
}

/** What AddTx passes besides the transaction and its fee. */
struct EntryArgs {
    int64_t time{0};
    int32_t height{1};
    PriorityInputs priority{};
    int64_t sigops{0};
    int32_t extra_weight{0};
};

/** Adds tx to the pool through a one-entry change set, as acceptance does. */
inline CTxMemPool::txiter AddTx(CTxMemPool& pool, const CTransactionRef& tx, CAmount fee, const EntryArgs& args = {})
{
    std::lock_guard lock{pool.cs_mempool};
    auto changes{pool.BeginChanges()};
    changes->AddEntry(tx, fee, args.time, args.height, pool.GetSequence(), args.priority, false, args.extra_weight,
                      args.sigops, TxLockPoints{});
    changes->Commit();
    return *pool.FindIter(tx->GetHash());
}

/** Connects a block of txs at height: the pool lets go of what it confirms and conflicts with, and the coins lose
 *  the spent outputs and gain the new ones. */
inline void ConnectBlockToPoolAndCoins(CTxMemPool& pool, CCoinsViewCache& coins, const std::vector<CTransactionRef>& txs,
                                       int32_t height)
{
    std::lock_guard lock{pool.cs_mempool};
    pool.RemoveConfirmed(txs, unsigned(height));
    for (const CTransactionRef& tx : txs) {
        for (const CTxIn& txin : tx->vin) coins.MarkCoinSpent(txin.prevout);
        AddTransactionOutputsToCache(coins, *tx, height);
    }
}

/** A pool, built on first use with m_opts (default options unless the test changes them first), and fresh
 *  confirmed coins to spend. */
class PoolTestHelper
{
public:
    CTxMemPool::Options m_opts;
    std::unique_ptr<CTxMemPool> m_pool;
    uint64_t m_next_coin{1};

    CTxMemPool& Pool()
    {
        if (!m_pool) {
            bilingual_str error;
            m_pool = std::make_unique<CTxMemPool>(m_opts, error);
            EXPECT_TRUE(error.empty()) << error.untranslated;
        }
        return *m_pool;
    }

    /** A confirmed outpoint never used before. */
    COutPoint FreshCoin() { return COutPoint{FakeTxid(m_next_coin++), 0}; }

    /** Adds a transaction spending a fresh confirmed coin, with outputs outputs. */
    CTxMemPool::txiter AddRoot(CAmount fee, int64_t time = 0, size_t outputs = 1)
    {
        return AddTx(Pool(), MakeTx({FreshCoin()}, std::vector<CAmount>(outputs, 10'000)), fee, {.time = time});
    }

    /** Adds a transaction spending output n of each parent. */
    CTxMemPool::txiter AddChild(const std::vector<CTxMemPool::txiter>& parents, CAmount fee, int64_t time = 0,
                                uint32_t n = 0, size_t outputs = 1)
    {
        std::vector<COutPoint> inputs;
        for (const auto& p : parents) inputs.emplace_back(p->GetTx().GetHash(), n);
        return AddTx(Pool(), MakeTx(inputs, std::vector<CAmount>(outputs, 1'000)), fee, {.time = time});
    }
};

class PoolTest : public ::testing::Test, public PoolTestHelper
{
};

} // namespace mempool_test

#endif // ORRINDEL_TEST_MEMPOOL_MEMPOOL_TEST_UTIL_H
