// CWallet::Create of the descriptor wallet file of 100,000 "tx" records of 250-byte values (the file of the loading
// benchmarks), without a chain: the load result, the options, the key pool and the birth time after the record
// load itself. The reference is WalletLoadTxRecordsReference: reading the same rows through a prefix cursor over
// "tx". The target is at most 3 times the reference. The database is opened and the wallet released outside the
// timed part.
//
// Release build on the shared development host (other builds running), medians of three repetitions in one run:
// 2098 ms (1122 ms CPU) against 348 ms (167 ms CPU), 6.0x wall: the 3x aimed at is not reached (an earlier run on a
// quieter host gave 1351 ms against 294 ms, 4.6x). The record load alone (WalletLoadTxRecords, the same run) takes
// 1632 ms. Profiled (perf, whole run): inserting into the wallet's order multimap takes about 16% of the samples (a
// tree of 100,000 nodes filled in id order, positions unrelated: each insertion walks it through cache misses), the
// spends index about 8%, the transaction map about 5%, SHA-256 of the ids 3%, SQLite and the page cache most of the
// rest; the record readers themselves show no cost of their own.

#include "bench_wallet_load.h"

#include <common/args.h>
#include <crypto/sha256.h>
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
    // The node picks the fastest SHA-256 at start-up, and the load hashes every transaction; run alone, this
    // benchmark would otherwise measure the portable one.
    SelectSHA256Implementation(SHA256_ACCEL_ALL);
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
