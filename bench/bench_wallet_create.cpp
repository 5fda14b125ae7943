// CWallet::Create of the descriptor wallet file of 100,000 "tx" records of 250-byte values (the file of the loading
// benchmarks), without a chain: the load result, the options, the key pool and the birth time after the record
// load itself. The reference is WalletLoadTxRecordsReference: reading the same rows through a prefix cursor over
// "tx". The target is at most 3 times the reference. The database is opened and the wallet released outside the
// timed part.
//
// Release build on the shared 15-core development host under a load average of 9 to 13, medians of five
// repetitions in one run: 668 ms against 190 ms, 3.5x: the 3x aimed at is not reached. Before the order index was
// built in one pass after the transaction scan, the same host gave 953 ms against 199 ms (4.8x; an earlier run 2098
// ms against 348 ms, 6.0x): inserting each record into the order multimap in id order, its position unrelated, took
// about 16% of the samples. Profiled now (perf, whole run): the spends index about 10% (a node per input, each
// insertion and range lookup a cache miss; a table keeping the hash codes in its nodes was tried and gained
// nothing), the transaction map about 6% with its rehashes, SHA-256 of the ids 4%, the file reads and SQLite most
// of the rest, as in the reference; the record readers and the bulk order insertion (under 1%) show no cost of
// their own.
// Later (load average 11 to 18, medians of three to five): 560-710 ms against 138-218 ms, 3.2 to 4.4 times, the
// noise of the host wider than any change tried. Profiled again: the spends index about 11% (its equal-key search
// at each insertion and its insertion), the transaction map about 7% with its rehashes, the file reads in the kernel
// about 20% (as in the reference). Skipping the annotation sync for a lone spender (one map lookup per input) showed
// no gain beyond the noise, and a spender missing from the map must still fail that sync.
// Then three changes, each measured (load average 7 to 12, medians of five, the old and the new binary alternated,
// four rounds): the record scan sizes the transaction map and the spends index for a count of the "tx" keys that
// SQLite takes over the key index alone (a fixed 100,000 had shown the ceiling: 417-444 ms against 514-538 ms); a
// scan skips the parent lookup of every input while no record of the wallet is block-conflicted; and the loader
// gathers the destinations the records pay as it reads each record, instead of walking every record again cold
// once the load is clean. Before: 529-652 ms against 136-201 ms (2.9 to 3.9x, 3.2x and more in three rounds of
// four); after: 399-458 ms against 141-169 ms (2.7 to 2.9x), within the 3x aimed at. What is left in the profile:
// the cursor and the file reads as in the reference (about 40%), reading the records with the two SHA-256 of each
// transaction (about 25%), the spends index about 13% (the equal-key search of each insertion through cache
// misses; twice the buckets showed nothing beyond the noise), the transaction map about 6%.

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
        auto wallet{wallet::CWallet::Create(context, "bench", std::move(db), wallet::WALLET_FLAG_DESCRIPTORS,
                                            wallet::CWallet::Opening::LOAD, error, warnings)};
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
