// The coins cache's hot paths and a flush of a cache to the coins database.
//
// Release build on the shared development host, other builds running (noisy; CPU time of the benchmark thread):
// 100,000 coins added and half of them spent at about 0.5-0.8 million operations per second (cache construction
// included); building an empty cache about 1.1-1.6 us, nine tenths of it the two random hash keys, each the first
// output of its own pool-seeded context (one SHA-512 each), as the salted hashers require; a lookup in a cache of
// 1,000,000 coins, half hits and half misses that ask the base, about 0.6-0.8 us; a flush into an obfuscated
// on-disk database, database close included, of 100,000 coins about 0.2 s (0.45 M coins/s) and of 1,000,000 coins
// 2.2-3.1 s wall, 1.9-2.6 s CPU (0.4 M coins/s), against 3.7-5.0 s wall and 3.0-3.9 s CPU before the records of each
// batch went to LevelDB in key order. Most of what remains is LevelDB's own work and the page faults of its batch and
// table memory. No reference figure was available for comparison.

#include <coins.h>
#include <txdb.h>

#include <benchmark/benchmark.h>

#include <random.h>
#include <util/fs.h>

#include <vector>

namespace {

COutPoint BenchOutpoint(uint64_t i)
{
    uint256 h;
    std::memcpy(h.data(), &i, sizeof(i));
    std::memcpy(h.data() + 24, &i, sizeof(i));
    return COutPoint{Txid::FromUint256(h), uint32_t(i & 3)};
}

Coin BenchCoin(uint64_t i)
{
    std::vector<uint8_t> script(25, uint8_t(i));
    script[0] = 0x76;
    return Coin{CTxOut{CAmount(1000 + i), CScript(script)}, int(i % 800000), false};
}

void BM_CoinsCacheAddSpend(benchmark::State& state)
{
    CCoinsView empty;
    const uint64_t n{uint64_t(state.range(0))};
    for (auto _ : state) {
        CCoinsViewCache cache{&empty};
        for (uint64_t i = 0; i < n; ++i) cache.InsertCoin(BenchOutpoint(i), BenchCoin(i), false);
        for (uint64_t i = 0; i < n; i += 2) cache.MarkCoinSpent(BenchOutpoint(i));
        benchmark::DoNotOptimize(cache.MemoryUsage());
    }
    state.SetItemsProcessed(int64_t(state.iterations() * (n + n / 2)));
}
BENCHMARK(BM_CoinsCacheAddSpend)->Arg(100000);

// An empty cache built and dropped, as for every block connected and every transaction checked: the node pool's first
// chunk, the map and its salted hasher (two random keys, each from a fresh pool-seeded context).
void BM_CoinsCacheConstruct(benchmark::State& state)
{
    CCoinsView empty;
    for (auto _ : state) {
        CCoinsViewCache cache{&empty};
        benchmark::DoNotOptimize(cache.MemoryUsage());
    }
}
BENCHMARK(BM_CoinsCacheConstruct);

void BM_CoinsCacheLookup(benchmark::State& state)
{
    CCoinsView empty;
    CCoinsViewCache cache{&empty};
    const uint64_t n{uint64_t(state.range(0))};
    for (uint64_t i = 0; i < n; ++i) cache.InsertCoin(BenchOutpoint(i), BenchCoin(i), false);
    uint64_t i{0};
    for (auto _ : state) {
        benchmark::DoNotOptimize(cache.HaveCoin(BenchOutpoint(i % (2 * n)))); // half hit, half miss
        ++i;
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_CoinsCacheLookup)->Arg(1000000);

// A flush of a full cache into an on-disk coins database, in 64 MiB batches. Run with --benchmark_filter and a larger
// argument (1000000) for the full-size figure; the default keeps the run short.
void BM_CoinsFlushToDatabase(benchmark::State& state)
{
    const uint64_t n{uint64_t(state.range(0))};
    const fs::path dir{fs::temp_directory_path() / ("orrindel_bench_coins_" + std::to_string(FastRandomContext{}.Next64()))};
    uint8_t block{0};
    for (auto _ : state) {
        state.PauseTiming();
        CCoinsViewDB db{DBParams{.path = dir, .cache_size = size_t{8} << 20, .wipe_existing = true, .obfuscate_values = true},
                        CoinsDBOptions{}};
        CCoinsViewCache cache{&db};
        for (uint64_t i = 0; i < n; ++i) cache.InsertCoin(BenchOutpoint(i), BenchCoin(i), false);
        uint256 hash;
        hash.data()[0] = ++block;
        cache.SetBestBlockHash(hash);
        state.ResumeTiming();
        if (!cache.WriteBackAndClear()) state.SkipWithError("flush failed");
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    state.SetItemsProcessed(int64_t(state.iterations() * n));
}
BENCHMARK(BM_CoinsFlushToDatabase)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
