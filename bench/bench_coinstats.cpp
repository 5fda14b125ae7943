// UTXO set statistics over an on-disk coins database of 100,000 coins (two outputs per transaction,
// 25-byte scripts), the walk the snapshot checks and the statistics commands make.
//
// Release build on the shared development host under heavy load (CPU time): the MuHash walk about 3.7 us per coin
// (0.27 million coins per second), almost all of it the 3072-bit multiplication of each insert; the serialized hash
// about 0.6 us per coin (1.7 million per second), the cursor and record decoding included. No reference figure was
// available for comparison.

#include <chain.h>
#include <coins.h>
#include <kernel/coinstats.h>
#include <txdb.h>

#include <benchmark/benchmark.h>

#include <random.h>
#include <util/fs.h>

#include <cstring>
#include <vector>

namespace {

void BM_UTXOStats(benchmark::State& state, CoinStatsHashKind kind)
{
    const uint64_t n{uint64_t(state.range(0))};
    const fs::path dir{fs::temp_directory_path() / ("orrindel_bench_coinstats_" + std::to_string(FastRandomContext{}.Next64()))};
    {
        CCoinsViewDB db{DBParams{.path = dir, .cache_size = size_t{8} << 20, .wipe_existing = true, .obfuscate_values = true},
                        CoinsDBOptions{}};
        uint256 best;
        best.data()[0] = 1;
        CBlockIndex index;
        index.phashBlock = &best;
        index.nHeight = 1000;
        {
            CCoinsViewCache cache{&db};
            for (uint64_t i = 0; i < n; ++i) {
                uint256 h;
                const uint64_t tx = i / 2;
                std::memcpy(h.data(), &tx, sizeof(tx));
                std::memcpy(h.data() + 24, &tx, sizeof(tx));
                std::vector<uint8_t> script(25, uint8_t(i));
                script[0] = 0x76;
                cache.InsertCoin(COutPoint{Txid::FromUint256(h), uint32_t(i & 1)},
                                 Coin{CTxOut{CAmount(1000 + i), CScript(script)}, int(i % 800000), false}, false);
            }
            cache.SetBestBlockHash(best);
            if (!cache.WriteBackAndClear()) state.SkipWithError("flush failed");
        }
        const kernel::BlockIndexLookup lookup = [&](const uint256& h) -> const CBlockIndex* { return h == best ? &index : nullptr; };
        for (auto _ : state) {
            const auto stats = kernel::ComputeUTXOStats(kind, &db, lookup, [] {});
            if (!stats || stats->output_count != n) state.SkipWithError("walk failed");
            benchmark::DoNotOptimize(stats);
        }
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    state.SetItemsProcessed(int64_t(state.iterations() * n));
}
BENCHMARK_CAPTURE(BM_UTXOStats, muhash, CoinStatsHashKind::MuHash)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_UTXOStats, serialized, CoinStatsHashKind::Serialized)->Arg(100000)->Unit(benchmark::kMillisecond);

} // namespace
