// Loading a wallet file into the wallet object, each beside the work it cannot avoid:
// - WalletBatch::LoadAllRecords of a descriptor wallet holding 100,000 "tx" records of 250-byte values against
//   reading the same rows through a prefix cursor over "tx";
// - LoadAllRecords of a descriptor wallet of six descriptors (receive and change of mldsa87, mldsa44 and bech32) of
//   1,000 cached indexes each against ExpandScriptsFromCache of those 6,000 indexes.
// The wallet object is built over a freshly opened database and destroyed outside the timed part.
//
// Release build on the shared 15-core development host under a load average of 10 to 12; medians of five
// repetitions, figures of the same run compared (after ";" a second run):
// - 100,000 "tx" records: 1324 ms against 271 ms (4.9x; 5.1x), aimed at 2.5x and not reached. Reading each row's value
//   into a wallet transaction record alone (the cursor, CWalletTx::Unserialize with the two double SHA-256 of the
//   transaction, no insertion) takes 715 ms, 2.6x, in an earlier run; the wallet core's insertion of the record
//   (transaction map, order multimap in an order unrelated to the ids, spends index) takes most of the rest. The
//   scan's own steps (the fill step allocates nothing, the coinbase sweep visits only the coinbases) are small
//   beside both.
// - six descriptors of 1,000 cached indexes: 328 ms against 286 ms (1.15x; 1.00x), within the 1.3x aimed at.
// Since the order index is built in one pass after the scan, the 100,000 records take 671 ms against 190 ms (3.5x,
// load average 9 to 13, medians of five), the order multimap no longer in the profile. With both tables sized ahead
// for a count of the "tx" keys and the parent conflict lookups skipped while no record is block-conflicted: 505 ms
// against 143 ms (3.5x; the old binary in the same minute 580 ms against 139 ms, 4.2x).

#include "bench_wallet_load.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <vector>

namespace wallet_load_bench {

/** Loads the file into a fresh wallet object per round, timing only the load; checks the result. */
void TimeLoads(benchmark::State& state, const LoadBenchFile& file)
{
    for (auto _ : state) {
        state.PauseTiming();
        auto wallet{file.Wallet()};
        state.ResumeTiming();
        WalletLoadError result;
        {
            WalletBatch batch{wallet->GetWalletDatabase()};
            result = batch.LoadAllRecords(wallet.get());
        }
        state.PauseTiming();
        if (result != WalletLoadError::LOADED) std::abort();
        wallet.reset();
        state.ResumeTiming();
    }
}

void WalletLoadTxRecords(benchmark::State& state)
{
    TimeLoads(state, TxWalletFile());
}

void WalletLoadTxRecordsReference(benchmark::State& state)
{
    const LoadBenchFile& file{TxWalletFile()};
    auto db{OpenLoadBenchDatabase(file.Path())};
    for (auto _ : state) ReadTxRowsWithCursor(*db);
}

/** A descriptor wallet with its six default descriptors topped up to CACHED_INDEXES indexes. */
const LoadBenchFile& DescriptorWalletFile()
{
    static const auto file{PrepareLoadBenchFile(wallet::WALLET_FLAG_DESCRIPTORS,
                                                [](CWallet& wallet) { wallet.SetupDescriptorScriptPubKeyMans(); })};
    return *file;
}

void WalletLoadSixDescriptors(benchmark::State& state)
{
    TimeLoads(state, DescriptorWalletFile());
}

void WalletLoadSixDescriptorsReference(benchmark::State& state)
{
    const LoadBenchFile& file{DescriptorWalletFile()};
    std::vector<WalletDescriptor> descriptors;
    const auto wallet{LoadedWallet(file)};
    for (const auto& [id, manager] : wallet->m_spk_managers) {
        descriptors.push_back(dynamic_cast<DescriptorScriptPubKeyMan&>(*manager).CopyWalletDescriptor());
    }
    if (descriptors.size() != 6) std::abort();
    for (auto _ : state) {
        for (const WalletDescriptor& wd : descriptors) {
            for (int32_t i = 0; i < CACHED_INDEXES; ++i) {
                std::vector<CScript> scripts;
                FlatSigningProvider out;
                if (!wd.descriptor->ExpandScriptsFromCache(i, wd.cache, scripts, out)) std::abort();
                benchmark::DoNotOptimize(scripts);
            }
        }
    }
}

BENCHMARK(WalletLoadTxRecords)->Unit(benchmark::kMillisecond);
BENCHMARK(WalletLoadTxRecordsReference)->Unit(benchmark::kMillisecond);
BENCHMARK(WalletLoadSixDescriptors)->Unit(benchmark::kMillisecond);
BENCHMARK(WalletLoadSixDescriptorsReference)->Unit(benchmark::kMillisecond);

} // namespace wallet_load_bench
