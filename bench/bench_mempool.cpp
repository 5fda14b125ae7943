// The mempool's hot paths: adding transactions that arrive in chains of unconfirmed ancestors, and removing them
// again as blocks confirm them.
//
// BENCH-FIGURES

#include <txmempool.h>

#include <benchmark/benchmark.h>

#include <primitives/transaction.h>
#include <script/script.h>
#include <util/translation.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace {

constexpr size_t CHAIN_LENGTH{25}; // the default ancestor limit: every chain is as long as the pool allows

/** count transactions in chains of CHAIN_LENGTH, each spending output 0 of the one before and the first a
 *  confirmed coin; in block order (parents first). Fees vary so the ordered indexes do real work. */
std::vector<CTransactionRef> MakeChains(size_t count)
{
    CScript script;
    script.AppendOpcode(OP_TRUE);
    std::vector<CTransactionRef> txs;
    txs.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        CMutableTransaction mtx;
        if (i % CHAIN_LENGTH == 0) {
            uint256 coin;
            const uint64_t n{i};
            std::memcpy(coin.data(), &n, sizeof(n));
            mtx.vin.emplace_back(COutPoint{Txid::FromUint256(coin), 0});
        } else {
            mtx.vin.emplace_back(COutPoint{txs.back()->GetHash(), 0});
        }
        mtx.vout.emplace_back(CAmount(1'000'000 - i % CHAIN_LENGTH * 1000), script);
        mtx.vout.emplace_back(CAmount(546), script);
        txs.push_back(MakeTransactionRef(std::move(mtx)));
    }
    return txs;
}

CAmount FeeOf(size_t i) { return CAmount(200 + (i * 7919) % 5000); }

/** Adds every transaction as acceptance does: staged, its ancestors checked against the pool's limits, committed. */
void AddAll(CTxMemPool& pool, const std::vector<CTransactionRef>& txs)
{
    std::lock_guard lock{pool.cs_mempool};
    for (size_t i = 0; i < txs.size(); ++i) {
        auto changes{pool.BeginChanges()};
        const auto staged{changes->AddEntry(txs[i], FeeOf(i), int64_t(i), 100, pool.GetSequence(), {}, false, 0, 4,
                                            TxLockPoints{})};
        if (!changes->CachedAncestors(staged, pool.GetOptions().limits)) std::abort();
        changes->Commit();
        pool.TakeSequence();
    }
}

std::unique_ptr<CTxMemPool> MakePool()
{
    bilingual_str error;
    kernel::MemPoolOptions opts;
    opts.size_limit_bytes = int64_t{4} << 30;
    return std::make_unique<CTxMemPool>(opts, error);
}

void BM_MempoolAddChains(benchmark::State& state)
{
    const std::vector<CTransactionRef> txs{MakeChains(size_t(state.range(0)))};
    for (auto _ : state) {
        state.PauseTiming();
        auto pool{MakePool()};
        state.ResumeTiming();
        AddAll(*pool, txs);
        state.PauseTiming();
        benchmark::DoNotOptimize(pool->size());
        pool.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_MempoolAddChains)->Arg(100'000)->Unit(benchmark::kMillisecond);

/** Removes every transaction in block order, as block connection does: the spenders' priorities carried forward,
 *  the confirmed entry leaving with its descendants' ancestor totals updated. */
void BM_MempoolRemoveForBlock(benchmark::State& state)
{
    const std::vector<CTransactionRef> txs{MakeChains(size_t(state.range(0)))};
    for (auto _ : state) {
        state.PauseTiming();
        auto pool{MakePool()};
        AddAll(*pool, txs);
        state.ResumeTiming();
        {
            std::lock_guard lock{pool->cs_mempool};
            for (const CTransactionRef& tx : txs) {
                pool->AdjustSpenderPriorities(*tx, 101, true);
                pool->RemoveSet({*pool->FindIter(tx->GetHash())}, true, MemPoolRemovalReason::BLOCK);
            }
        }
        state.PauseTiming();
        if (pool->size() != 0) std::abort();
        pool.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_MempoolRemoveForBlock)->Arg(100'000)->Unit(benchmark::kMillisecond);

/** Trims a full pool of chains down to half its memory: whole lowest-score packages at a time. */
void BM_MempoolTrimToHalf(benchmark::State& state)
{
    const std::vector<CTransactionRef> txs{MakeChains(size_t(state.range(0)))};
    for (auto _ : state) {
        state.PauseTiming();
        auto pool{MakePool()};
        AddAll(*pool, txs);
        const size_t before{pool->size()};
        state.ResumeTiming();
        {
            std::lock_guard lock{pool->cs_mempool};
            pool->TrimToSize(pool->MemoryUsage() / 2);
        }
        state.PauseTiming();
        state.counters["removed"] = double(before - pool->size());
        pool.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_MempoolTrimToHalf)->Arg(100'000)->Unit(benchmark::kMillisecond);

} // namespace
