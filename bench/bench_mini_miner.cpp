// Bump fees over a cluster of 500 transactions, the largest the mini miner copies.
//
// One bump-fee request as the chain interface makes it (the copy of the cluster and one per-outpoint calculation)
// against the copy alone (the floor: the calculation cannot start without it) and against one CollectCluster call
// over the same transactions.
//
// Release build on the shared development host (load 14 to 19 on 8 cores, other builds running; medians of three
// runs of 0.5 s, noisy): a request takes 2.6-3.2 ms against 1.6-2.4 ms for the copy (1.3-1.7 times the floor) and
// 4.1-4.6 us for CollectCluster. The copy is some 400 times the gathering: it walks the descendants of every
// transaction (about 7,000 links in this cluster) to give each its descendant list. With every pending entry
// re-sorted at each step of the mock block, a request took 9.5 ms against the same 2.3 ms copy: the re-sort was
// about 6.4 ms, two thirds of the request and nearly all of the calculation. Each step now takes the entry that
// sort would put first in one pass over the pending entries; the order is total (txids are unique), so the
// selection and the bump fees are the same (bump_sum is 21,860 either way).

#include <node/mini_miner.h>

#include <benchmark/benchmark.h>

#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <txmempool.h>
#include <util/translation.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace {

constexpr size_t MINI_MINER_CHAINS{20};
constexpr size_t MINI_MINER_CLUSTER{500};
//! 10 base units a byte: about half of the cluster pays more.
const CFeeRate MINI_MINER_TARGET{10'000};

/**
 * One cluster of 500: a root with 20 outputs, each the start of a chain (19 of 25 transactions, one of 24) whose
 * transactions have a second output a wallet might spend. Fee rates of 1 to 20 a byte vary along each chain, so
 * that children pay for parents and the mock block takes many steps. Built once.
 */
class MiniMinerBenchPool
{
public:
    MiniMinerBenchPool()
    {
        bilingual_str error;
        m_pool = std::make_unique<CTxMemPool>(kernel::MemPoolOptions{}, error);
        CScript script;
        script.AppendOpcode(OP_TRUE);
        std::lock_guard lock{m_pool->cs_mempool};
        const auto add = [&](CMutableTransaction&& mtx, CAmount fee) {
            const CTransactionRef tx{MakeTransactionRef(std::move(mtx))};
            auto changes{m_pool->BeginChanges()};
            const auto staged{changes->AddEntry(tx, fee, 0, 0, m_pool->GetSequence(), PriorityInputs{}, false, 0, 4,
                                                TxLockPoints{})};
            if (!changes->CachedAncestors(staged, CTxMemPool::NO_LIMITS)) std::abort();
            changes->Commit();
            m_pool->TakeSequence();
            return tx;
        };

        CMutableTransaction root;
        root.vin.emplace_back(COutPoint{Txid::FromUint256(uint256::ONE), 0});
        for (size_t i = 0; i < MINI_MINER_CHAINS; ++i) root.vout.emplace_back(CAmount{10'000'000}, script);
        const CTransactionRef root_tx{add(std::move(root), 1000)};

        size_t count{1};
        for (size_t chain = 0; chain < MINI_MINER_CHAINS; ++chain) {
            COutPoint prev{root_tx->GetHash(), uint32_t(chain)};
            const size_t length{(MINI_MINER_CLUSTER - 1) / MINI_MINER_CHAINS + (chain < 19 ? 1 : 0)};
            for (size_t i = 0; i < length; ++i, ++count) {
                CMutableTransaction mtx;
                mtx.vin.emplace_back(prev);
                mtx.vout.emplace_back(CAmount(9'000'000 - i * 1000), script);
                mtx.vout.emplace_back(CAmount{1000}, script);
                // About 70 bytes each; rates of 1 to 20 a byte in a pattern that differs between chains.
                const CAmount fee{CAmount(70 * (1 + (count * 7919) % 20))};
                const CTransactionRef tx{add(std::move(mtx), fee)};
                prev = COutPoint{tx->GetHash(), 0};
                m_outpoints.emplace_back(tx->GetHash(), 1);
            }
        }
        if (m_pool->size() != MINI_MINER_CLUSTER) std::abort();
    }

    CTxMemPool& Pool() { return *m_pool; }
    //! The spare output of every chain transaction.
    const std::vector<COutPoint>& Outpoints() const { return m_outpoints; }

private:
    std::unique_ptr<CTxMemPool> m_pool;
    std::vector<COutPoint> m_outpoints;
};

MiniMinerBenchPool& MiniMinerSetup()
{
    static MiniMinerBenchPool setup;
    return setup;
}

/** The requested outpoints: the spare output of the last transaction of each chain. */
std::vector<COutPoint> ChainEnds(const MiniMinerBenchPool& setup)
{
    std::vector<COutPoint> ends;
    const auto& all{setup.Outpoints()};
    for (size_t chain = 0, at = 0; chain < MINI_MINER_CHAINS; ++chain) {
        at += (MINI_MINER_CLUSTER - 1) / MINI_MINER_CHAINS + (chain < 19 ? 1 : 0);
        ends.push_back(all[at - 1]);
    }
    return ends;
}

/** One request: the copy of the cluster and one per-outpoint calculation. */
void BM_MiniMinerIndividualBumpFees(benchmark::State& state)
{
    MiniMinerBenchPool& setup{MiniMinerSetup()};
    const std::vector<COutPoint> requested{ChainEnds(setup)};
    CAmount sum{0};
    for (auto _ : state) {
        node::PackageMiniMiner miner{setup.Pool(), requested};
        sum = 0;
        for (const auto& [outpoint, bump] : miner.PackageMiniMinerIndividualBumpFees(MINI_MINER_TARGET)) sum += bump;
        benchmark::DoNotOptimize(sum);
    }
    state.counters["bump_sum"] = double(sum);
}

/** The floor: the copy of the same cluster, without a calculation. */
void BM_MiniMinerCopyCluster(benchmark::State& state)
{
    MiniMinerBenchPool& setup{MiniMinerSetup()};
    const std::vector<COutPoint> requested{ChainEnds(setup)};
    for (auto _ : state) {
        node::PackageMiniMiner miner{setup.Pool(), requested};
        benchmark::DoNotOptimize(&miner);
    }
}

/** The pool's gathering of the same cluster from the same transactions. */
void BM_MiniMinerCollectCluster(benchmark::State& state)
{
    MiniMinerBenchPool& setup{MiniMinerSetup()};
    std::vector<Txid> txids;
    for (const COutPoint& outpoint : ChainEnds(setup)) txids.push_back(outpoint.hash);
    std::sort(txids.begin(), txids.end());
    for (auto _ : state) {
        std::lock_guard lock{setup.Pool().cs_mempool};
        benchmark::DoNotOptimize(setup.Pool().CollectCluster(txids).size());
    }
}

} // namespace

BENCHMARK(BM_MiniMinerIndividualBumpFees)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MiniMinerCopyCluster)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MiniMinerCollectCluster)->Unit(benchmark::kMicrosecond);
