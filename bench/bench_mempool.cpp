// The mempool's hot paths: adding transactions that arrive in chains of unconfirmed ancestors, and removing them
// again as blocks confirm them.
//
// Release build on the shared development host with other builds running (load about 25 on 8 cores; single
// runs, noisy), 100,000 transactions in chains of 25: added through change sets with their ancestor limits checked
// at about 34,000 entries per second of CPU time; removed in block order (spenders' priorities carried forward,
// descendants' ancestor totals updated) at about 71,000 per second; a full pool trimmed to half its memory at
// about 50,000 evicted entries per second. No reference figure was available for comparison.
// Block connection through the pool (RemoveConfirmed: the same removal plus the conflict lookups and the delta
// erasure of every block transaction): about 55,000 transactions per second; re-linking after a reorganisation that
// returned the first transaction of each chain: about 150,000 pool transactions per second (release build, load as
// above).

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

/**
 * Times work on a fresh pool per iteration, filled with chains of state.range(0) transactions before the clock
 * starts (or, with fill_timed, as part of the work). work returns how many entries it handled. Building and
 * destroying the pool is not timed.
 */
template <typename Work>
void TimeOnPool(benchmark::State& state, bool fill_timed, Work work)
{
    const std::vector<CTransactionRef> txs{MakeChains(size_t(state.range(0)))};
    int64_t items{0};
    for (auto _ : state) {
        state.PauseTiming();
        auto pool{MakePool()};
        if (!fill_timed) AddAll(*pool, txs);
        state.ResumeTiming();
        if (fill_timed) AddAll(*pool, txs);
        {
            std::lock_guard lock{pool->cs_mempool};
            items += work(*pool, txs);
        }
        state.PauseTiming();
        pool.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(items);
}

void BM_MempoolAddChains(benchmark::State& state)
{
    TimeOnPool(state, true, [](CTxMemPool& pool, const std::vector<CTransactionRef>&) { return int64_t(pool.size()); });
}
BENCHMARK(BM_MempoolAddChains)->Arg(100'000)->Unit(benchmark::kMillisecond);

/** Connects one block holding every transaction in block order: the spenders' priorities carried forward, each
 *  confirmed entry leaving with its descendants' ancestor totals updated, conflicts looked up, deltas erased. */
void BM_MempoolRemoveForBlock(benchmark::State& state)
{
    TimeOnPool(state, false, [](CTxMemPool& pool, const std::vector<CTransactionRef>& txs) {
        pool.RemoveConfirmed(txs, 101);
        if (pool.size() != 0) std::abort();
        return int64_t(txs.size());
    });
}
BENCHMARK(BM_MempoolRemoveForBlock)->Arg(100'000)->Unit(benchmark::kMillisecond);

/** After a reorganisation returned the first transaction of every chain to a pool that kept the rest: links each
 *  returned one to its pool child and counts its descendants, as the re-linking does. */
void BM_MempoolRelinkAfterReorg(benchmark::State& state)
{
    const std::vector<CTransactionRef> txs{MakeChains(size_t(state.range(0)))};
    std::vector<CTransactionRef> kept, returned;
    std::vector<Txid> returned_ids;
    for (size_t i = 0; i < txs.size(); ++i) {
        if (i % CHAIN_LENGTH == 0) {
            returned.push_back(txs[i]);
            returned_ids.push_back(txs[i]->GetHash());
        } else {
            kept.push_back(txs[i]);
        }
    }
    int64_t items{0};
    for (auto _ : state) {
        state.PauseTiming();
        auto pool{MakePool()};
        AddAll(*pool, kept);
        AddAll(*pool, returned);
        state.ResumeTiming();
        {
            std::lock_guard lock{pool->cs_mempool};
            pool->RelinkAfterReorg(returned_ids);
        }
        if (pool->GetEntry(returned_ids[0])->GetCountWithDescendants() != int64_t(CHAIN_LENGTH)) std::abort();
        items += int64_t(txs.size());
        state.PauseTiming();
        pool.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(items);
}
BENCHMARK(BM_MempoolRelinkAfterReorg)->Arg(100'000)->Unit(benchmark::kMillisecond);

/** Trims a full pool of chains down to half its memory: whole lowest-score packages at a time. */
void BM_MempoolTrimToHalf(benchmark::State& state)
{
    TimeOnPool(state, false, [](CTxMemPool& pool, const std::vector<CTransactionRef>& txs) {
        pool.TrimToSize(pool.MemoryUsage() / 2);
        return int64_t(txs.size() - pool.size());
    });
}
BENCHMARK(BM_MempoolTrimToHalf)->Arg(100'000)->Unit(benchmark::kMillisecond);

} // namespace
