// The coin listing with a fee rate, the first step of a send, over a wallet whose coins are its own unconfirmed
// payments in the node's mempool, so that the node prices every coin's ancestors in one request:
// - 400 unconfirmed coins in 100 clusters of three transactions (a payment of a confirmed coin and two payments of
//   its outputs, each paying the wallet twice): 300 transactions, few enough to be copied and mined together in one
//   mock block, as the node always did;
// - 20 coins, each of a payment whose output feeds a fan of 489 foreign transactions: 20 clusters of 490, too many
//   together, so each cluster is copied and mined on its own.
// Reference: the same listing on the code before each cluster was priced on its own (commit 5b60c58d), which prices
// the first row the same way and refuses the second. Goal: the first row no slower than 1.1 times the reference;
// the second row has no reference.

#include "bench_descriptor_wallet.h"

#include <crypto/sha256.h>
#include <interfaces/chain.h>
#include <kernel/mempool_options.h>
#include <node/context.h>
#include <policy/feerate.h>
#include <random.h>
#include <script/script.h>
#include <txmempool.h>
#include <util/translation.h>
#include <wallet/spend.h>
#include <wallet/transaction.h>
#include <wallet/wallet.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

namespace wallet_unconfirmed_coins_bench {

//! 10 base units a byte: about half of the payments pay less, so that many coins carry a bump fee.
const CFeeRate UNCONFIRMED_BENCH_RATE{10'000};

/** A node with only a mempool behind the chain interface; built before the wallet that uses it, and gone after. */
struct PoolHolder {
    PoolHolder()
    {
        SelectSHA256Implementation(SHA256_ACCEL_ALL);
        bilingual_str error;
        m_node.mempool = std::make_unique<CTxMemPool>(kernel::MemPoolOptions{}, error);
        if (!error.empty()) std::abort();
        m_chain = interfaces::MakeChain(m_node);
    }

    node::NodeContext m_node;
    std::unique_ptr<interfaces::Chain> m_chain;
};

/** The wallet with its payments both recorded as in the mempool and in the node's mempool. */
class UnconfirmedBenchWallet : private PoolHolder, public bench_setup::DescriptorBenchWallet
{
public:
    UnconfirmedBenchWallet() : DescriptorBenchWallet{"orrindel_bench_wallet_unconfirmed", 4, m_chain.get()}
    {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        m_wallet->SetLastBlockProcessed(1000, m_block);
    }

    /** A confirmed wallet record with one output to the wallet. */
    COutPoint Confirmed(CAmount value)
    {
        CMutableTransaction mtx;
        mtx.version = 2;
        uint256 hash;
        m_rng.FillBytes(std::span{hash.begin(), hash.size()});
        mtx.vin.emplace_back(COutPoint{Txid::FromUint256(hash), 0});
        mtx.vout.emplace_back(value, Owned());
        return Record(MakeTransactionRef(mtx), wallet::TxStateConfirmed{m_block, 900, 0});
    }

    /** A transaction spending inputs to outputs, in the mempool with the fee; recorded in the wallet when mine. */
    COutPoint Pay(const std::vector<COutPoint>& inputs, const std::vector<CTxOut>& outputs, CAmount fee, bool mine)
    {
        CMutableTransaction mtx;
        mtx.version = 2;
        for (const COutPoint& input : inputs) mtx.vin.emplace_back(input);
        mtx.vout = outputs;
        const CTransactionRef tx{MakeTransactionRef(mtx)};
        {
            CTxMemPool& pool{*m_node.mempool};
            std::lock_guard pool_lock{pool.cs_mempool};
            auto changes{pool.BeginChanges()};
            const auto staged{changes->AddEntry(tx, fee, 0, 0, pool.GetSequence(), PriorityInputs{}, false, 0, 4,
                                                TxLockPoints{})};
            if (!changes->CachedAncestors(staged, CTxMemPool::NO_LIMITS)) std::abort();
            changes->Commit();
            pool.TakeSequence();
        }
        if (mine) return Record(tx, wallet::TxStateInMempool{});
        return COutPoint{tx->GetHash(), 0};
    }

    const CScript& Owned() { return m_owned[m_next++ % m_owned.size()]; }
    //! A fee of 1 to 20 base units a byte for about vsize bytes, in a pattern.
    CAmount Fee(int64_t vsize) { return vsize * CAmount(1 + (m_next * 7919) % 20); }

    size_t m_coins{0}; //!< the wallet coins the listing should find

private:
    COutPoint Record(const CTransactionRef& tx, const wallet::TxState& state)
    {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        const auto [it, inserted]{m_wallet->mapWallet.try_emplace(tx->GetHash(), tx, state)};
        if (!inserted) std::abort();
        m_wallet->IndexTxSpends(it->second, nullptr);
        return COutPoint{tx->GetHash(), 0};
    }

    FastRandomContext m_rng{/*deterministic=*/true};
    const uint256 m_block{uint256::ONE};
    size_t m_next{0};
};

UnconfirmedBenchWallet& SmallClusters()
{
    static UnconfirmedBenchWallet* bench{[] {
        auto* w{new UnconfirmedBenchWallet};
        for (int cluster = 0; cluster < 100; ++cluster) {
            const COutPoint coin{w->Confirmed(10'000'000)};
            const COutPoint root{w->Pay({coin}, {CTxOut{4'000'000, w->Owned()}, CTxOut{4'000'000, w->Owned()}},
                                        w->Fee(120), true)};
            for (uint32_t n = 0; n < 2; ++n) {
                w->Pay({COutPoint{root.hash, n}}, {CTxOut{1'000'000, w->Owned()}, CTxOut{1'000'000, w->Owned()}},
                       w->Fee(120), true);
            }
        }
        w->m_coins = 400;
        return w;
    }()};
    return *bench;
}

UnconfirmedBenchWallet& ClustersNearTheLimit()
{
    static UnconfirmedBenchWallet* bench{[] {
        auto* w{new UnconfirmedBenchWallet};
        CScript foreign;
        foreign.AppendOpcode(OP_TRUE);
        for (int cluster = 0; cluster < 20; ++cluster) {
            const COutPoint coin{w->Confirmed(10'000'000)};
            const COutPoint root{w->Pay({coin}, {CTxOut{1'000'000, w->Owned()}, CTxOut{8'000'000, foreign}},
                                        w->Fee(120), true)};
            const COutPoint fan{w->Pay({COutPoint{root.hash, 1}}, std::vector<CTxOut>(488, CTxOut{10'000, foreign}),
                                       w->Fee(15'000), false)};
            for (uint32_t n = 0; n < 488; ++n) {
                w->Pay({COutPoint{fan.hash, n}}, {CTxOut{5'000, foreign}}, w->Fee(60), false);
            }
        }
        w->m_coins = 20;
        return w;
    }()};
    return *bench;
}

void ListRun(benchmark::State& state, UnconfirmedBenchWallet& bench)
{
    std::lock_guard lock{bench.m_wallet->m_wallet_mutex};
    for (auto _ : state) {
        const wallet::AvailableCoinsSet coins{wallet::ListAvailableCoins(*bench.m_wallet, nullptr,
                                                                         UNCONFIRMED_BENCH_RATE, wallet::CoinFilter{})};
        if (coins.Size() != bench.m_coins) std::abort();
        benchmark::DoNotOptimize(coins.m_total_effective_amount);
    }
}

void WalletListUnconfirmedCoinsSmallClusters(benchmark::State& state) { ListRun(state, SmallClusters()); }
void WalletListUnconfirmedCoinsClustersNearTheLimit(benchmark::State& state) { ListRun(state, ClustersNearTheLimit()); }

BENCHMARK(WalletListUnconfirmedCoinsSmallClusters)->Unit(benchmark::kMillisecond);
BENCHMARK(WalletListUnconfirmedCoinsClustersNearTheLimit)->Unit(benchmark::kMillisecond);

} // namespace wallet_unconfirmed_coins_bench
