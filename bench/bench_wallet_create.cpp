// CWallet::Create of the descriptor wallet file of 100,000 "tx" records of 250-byte values (the file of the loading
// benchmarks), without a chain: the load result, the options, the key pool and the birth time after the record
// load itself. The reference is WalletLoadTxRecordsReference: reading the same rows through a prefix cursor over
// "tx". The target is at most 3 times the reference. The database is opened and the wallet released outside the
// timed part.
//
// Release build on the shared development host (other builds running), medians of three repetitions in one run:
// 1351 ms against 294 ms, 4.6x: the 3x aimed at is not reached. The record load alone (WalletLoadTxRecords, the
// same run) takes 1291 ms, 4.4x; what Create adds to it (the load result, the seen-destination marks of the 200,000
// outputs, the options, the key pool, the birth time, the logs) is 60 ms, about 5%. The gap is the loader's.

#include "bench_wallet_load.h"

#include <common/args.h>
#include <util/translation.h>
#include <wallet/context.h>
#include <wallet/wallet.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

namespace wallet_create_bench {

void WalletCreateTxRecords(benchmark::State& state)
{
    const wallet_load_bench::LoadBenchFile& file{wallet_load_bench::TxWalletFile()};
    ArgsManager args;
    wallet::WalletContext context;
    context.args = &args;
    for (auto _ : state) {
        state.PauseTiming();
        auto db{wallet_load_bench::OpenLoadBenchDatabase(file.Path())};
        bilingual_str error;
        std::vector<bilingual_str> warnings;
        state.ResumeTiming();
        auto wallet{wallet::CWallet::Create(context, "bench", std::move(db), wallet::WALLET_FLAG_DESCRIPTORS, error,
                                            warnings)};
        state.PauseTiming();
        if (!wallet || !warnings.empty()) std::abort();
        {
            std::lock_guard lock{wallet->m_wallet_mutex};
            if (wallet->mapWallet.size() != size_t(wallet_load_bench::TX_RECORDS)) std::abort();
        }
        wallet.reset();
        state.ResumeTiming();
    }
}

BENCHMARK(WalletCreateTxRecords)->Unit(benchmark::kMillisecond);

} // namespace wallet_create_bench
