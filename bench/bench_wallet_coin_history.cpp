// The wallet calls that must cost what the wallet holds, not how long its history is. Each runs on a descriptor
// wallet holding the same 200 confirmed coins among a history of N confirmed records (the Arg) that leaves no coin:
// a chain of self-payments, each record spending the owned output of the one before, the last paying outside
// scripts only (bench_setup::DescriptorBenchWallet::AddSpentHistory). The records are linked in as a load links them
// (spends, order and script indexes), and the kept coin records are built by a first listing before the timing, as
// by the first call after a load. Every record pays the same outside script, so building the 100,000-record wallet
// takes about half a minute while linking stays quadratic in that case (see WalletLinkRecordsPayingOneScript).
// - WalletHistoryListUnspent: the coin listing of "listunspent" (every coin, unsafe ones too, any amount);
// - WalletHistorySelectionListing: the listing transaction creation hands coin selection (its coin control and a fee
//   rate, the node asked once for the bump fees);
// - WalletHistoryBalances: the "getbalances" result with warm caches;
// - WalletHistoryNewAddress: a new bech32 receive address as "getnewaddress" makes it: the key top-up (one new
//   index, whose new script resets the caches of the records paying it through the script index) and the address
//   book entry of the empty label;
// - WalletHistoryFirstLabel: a first label on an address one coin already paid, as "setlabel" stores it (the change
//   caches of the records paying it reset through the script index).
// The reference of each is the same call on the wallet without history (Arg 0); the goal is a time flat in N: within
// 1.2 times the reference at 10,000 and 100,000 records. The database is in memory: a file's syncs cost the same at
// every size and would hide a cost that grows.
//
// Release build on the shared 15-core host under a load average of 7 to 8, seven repetitions interleaved at random,
// medians at 0 / 10,000 / 100,000 records (ratios to 0): listunspent's listing 75.5 / 86.6 / 75.4 us (1.15x, 1.00x);
// creation's listing 144 / 150 / 141 us (1.04x, 0.98x); getbalances 19.4 / 17.7 / 15.0 us (0.91x, 0.77x); a new
// address 372 / 361 / 342 us (0.97x, 0.92x); a first label 8.97 / 9.33 / 9.60 us (1.04x, 1.07x). Flat within the
// noise (a spread of 10 % to 18 % per case). A second run, load about 4: 51.6 / 60.2 / 50.1 us (1.17x, 0.97x);
// 95.9 / 98.4 / 92.5 us (1.03x, 0.96x); 12.0 / 14.2 / 12.4 us (1.18x, 1.03x); 292 / 281 / 261 us (0.96x, 0.89x);
// 7.93 / 6.25 / 6.37 us (0.79x, 0.80x).
// Since the kept records hold their records' addresses and a balance stands until an event (each balance query here
// follows one noted record, so that it walks), load about 1.5, five repetitions interleaved at random, medians:
// 32.6 / 40.7 / 33.7 us (1.25x, 1.03x); 77.5 / 78.9 / 73.1 us (1.02x, 0.94x); 8.52 / 7.41 / 10.2 us (0.87x, 1.20x);
// 267 / 261 / 274 us (0.98x, 1.03x); 6.46 / 5.99 / 6.21 us (0.93x, 0.96x).
// - WalletHistoryListUnspentWithFullWalk, WalletHistoryBalancesWithFullWalk: the listing and the balances with the
//   wallet's cross-check on, which adds the walk over every record sorted into the coin order that the kept records
//   spare. Three repetitions, medians: listing 163 us / 29.5 ms / 448 ms, balances 26.8 us / 4.9 ms / 88.9 ms.

#include "bench_descriptor_wallet.h"
#include "bench_scratch_dir.h"

#include <addresstype.h>
#include <outputtype.h>
#include <wallet/coincontrol.h>
#include <wallet/receive.h>
#include <wallet/spend.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace wallet_coin_history_bench {

constexpr size_t HISTORY_BENCH_COINS{200};
constexpr int64_t HISTORY_BENCH_SCRIPTS_PER_MANAGER{100};
//! Above every history height: 100,000 records at 20 a block take 5,000 heights.
constexpr int32_t HISTORY_BENCH_TIP{10'000};

/** The wallet of the coins and a history of the given length: the history pays the first half of the managers'
 *  scripts, the coins the other half (one coin per script), so that a coin's script is paid by its record alone. */
class CoinHistoryBenchWallet : private bench_setup::MempoolChainHolder, public bench_setup::DescriptorBenchWallet
{
public:
    explicit CoinHistoryBenchWallet(size_t history)
        : DescriptorBenchWallet{"orrindel_bench_coin_history", HISTORY_BENCH_SCRIPTS_PER_MANAGER, m_chain.get(),
                                /*in_memory=*/true}
    {
        const size_t half{m_owned.size() / 2};
        if (m_owned.size() - half < HISTORY_BENCH_COINS) std::abort();
        {
            std::lock_guard lock{m_wallet->m_wallet_mutex};
            m_wallet->SetLastBlockProcessed(HISTORY_BENCH_TIP, RandomHash());
        }
        AddSpentHistory(history, HISTORY_BENCH_TIP, [&](size_t i) -> const CScript& { return m_owned[i % half]; });
        AddCoinRecords(HISTORY_BENCH_COINS, HISTORY_BENCH_TIP,
                       [&](size_t i) -> const CScript& { return m_owned[half + i]; });
        for (size_t i = 0; i < HISTORY_BENCH_COINS; ++i) {
            CTxDestination dest;
            if (!DestinationFromScript(m_owned[half + i], dest)) std::abort();
            m_coin_destinations.push_back(dest);
        }
        // The first use after a load builds the kept records and fills the amount caches.
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        if (wallet::ListAvailableCoins(*m_wallet, nullptr, std::nullopt, wallet::CoinFilter{}).Size() !=
            HISTORY_BENCH_COINS) {
            std::abort();
        }
        benchmark::DoNotOptimize(wallet::ComputeWalletBalance(*m_wallet, 0, true));
    }

    //! The destination of each coin, in the order the coins were added.
    std::vector<CTxDestination> m_coin_destinations;
};

/** One wallet per history length, built at first use and kept for the run: never destroyed, since its keys live in
 *  the process's locked memory pool (see bench_scratch_dir.h); its scratch directory goes at exit. */
CoinHistoryBenchWallet& HistoryWallet(int64_t history)
{
    static auto* const wallets{new std::map<int64_t, std::unique_ptr<CoinHistoryBenchWallet>>};
    auto& slot{(*wallets)[history]};
    if (!slot) {
        slot = std::make_unique<CoinHistoryBenchWallet>(size_t(history));
        bench_setup::RemoveDirectoryAtExit(slot->m_path);
    }
    return *slot;
}

void WalletHistoryListUnspent(benchmark::State& state)
{
    wallet::CWallet& w{*HistoryWallet(state.range(0)).m_wallet};
    wallet::CoinControlOptions options;
    options.m_include_unsafe_inputs = true;
    const wallet::CoinFilter filter{.m_min_amount = 0};
    std::lock_guard lock{w.m_wallet_mutex};
    for (auto _ : state) {
        const wallet::AvailableCoinsSet coins{wallet::ListAvailableCoinsForListing(w, &options, filter)};
        if (coins.Size() != HISTORY_BENCH_COINS) std::abort();
        benchmark::DoNotOptimize(coins.m_total_amount);
    }
}

void WalletHistorySelectionListing(benchmark::State& state)
{
    wallet::CWallet& w{*HistoryWallet(state.range(0)).m_wallet};
    const wallet::CoinControlOptions control;
    std::lock_guard lock{w.m_wallet_mutex};
    for (auto _ : state) {
        const wallet::AvailableCoinsSet coins{
            wallet::ListAvailableCoins(w, &control, CFeeRate{1000}, wallet::CoinFilter{})};
        if (coins.Size() != HISTORY_BENCH_COINS) std::abort();
        benchmark::DoNotOptimize(coins.m_total_effective_amount);
    }
}

void WalletHistoryBalances(benchmark::State& state)
{
    wallet::CWallet& w{*HistoryWallet(state.range(0)).m_wallet};
    std::lock_guard lock{w.m_wallet_mutex};
    bench_setup::WalletBalancesLoop(state, w);
}

void WalletHistoryNewAddress(benchmark::State& state)
{
    wallet::CWallet& w{*HistoryWallet(state.range(0)).m_wallet};
    for (auto _ : state) {
        const auto dest{w.NewReceiveDestination(OutputType::BECH32, "")};
        if (!dest) std::abort();
        benchmark::DoNotOptimize(*dest);
    }
}

void WalletHistoryFirstLabel(benchmark::State& state)
{
    CoinHistoryBenchWallet& bench{HistoryWallet(state.range(0))};
    wallet::CWallet& w{*bench.m_wallet};
    const CTxDestination& dest{bench.m_coin_destinations.front()};
    for (auto _ : state) {
        state.PauseTiming();
        {
            // Memory only: the next store is a first label again (the file's records are written over).
            std::lock_guard lock{w.m_wallet_mutex};
            w.m_address_book.erase(dest);
        }
        state.ResumeTiming();
        if (!w.StoreAddressBookEntryInTxn(dest, "paid", wallet::AddressPurpose::RECEIVE, "setlabel")) std::abort();
    }
}

// WalletLinkRecordsPayingOneScript: N records linked into a new wallet as a load links them (InsertRecord), each
// paying an owned script and the same outside script, as a wallet paying one exchange address over and over has
// them. The reference is the figure at a tenth of N: the goal is a time linear in N (ten times the 2,000 figure at
// 20,000), since a load links every record.
// Release build, same host, load about 4: 15.0 ms at 2,000 and 1,459 ms at 20,000 (97x for ten times the records;
// about 36 s at 100,000 by the same rule) while linking one record looked through every entry the script index held
// for each of its scripts before adding its own (86 % of the profile). A record new to the map is in no entry, so
// now only its own outputs are compared: 1.95 ms and 26.0 ms (13x), then 2.05 and 24.4 ms (12x), load about 2.
void WalletLinkRecordsPayingOneScript(benchmark::State& state)
{
    const size_t count{size_t(state.range(0))};
    for (auto _ : state) {
        state.PauseTiming();
        auto setup{std::make_unique<bench_setup::DescriptorBenchWallet>("orrindel_bench_link_records", 1, nullptr,
                                                                        /*in_memory=*/true)};
        std::vector<CTransactionRef> txs;
        for (size_t i = 0; i < count; ++i) {
            CMutableTransaction mtx;
            mtx.version = 2;
            mtx.vin.emplace_back(COutPoint{Txid::FromUint256(setup->RandomHash()), 0});
            mtx.vout.emplace_back(100'000, setup->m_owned[i % setup->m_owned.size()]);
            mtx.vout.emplace_back(70'000, bench_setup::DescriptorBenchWallet::ForeignScript());
            txs.push_back(MakeTransactionRef(mtx));
        }
        const wallet::TxState confirmed{wallet::TxStateConfirmed{setup->RandomHash(), 100, 0}};
        state.ResumeTiming();
        {
            std::lock_guard lock{setup->m_wallet->m_wallet_mutex};
            for (const CTransactionRef& tx : txs) setup->InsertRecord(tx, confirmed);
        }
        state.PauseTiming();
        setup.reset();
        state.ResumeTiming();
    }
}

// What the kept records spare: the same listing and balances with the wallet's cross-check on, which adds a walk
// over every record sorted into the coin order (about what each call cost before the kept records, plus the sort).
void WithFullWalk(benchmark::State& state, void (*run)(benchmark::State&))
{
    wallet::g_wallet_check_coin_records = true;
    run(state);
    wallet::g_wallet_check_coin_records = false;
}

void WalletHistoryListUnspentWithFullWalk(benchmark::State& state) { WithFullWalk(state, WalletHistoryListUnspent); }
void WalletHistoryBalancesWithFullWalk(benchmark::State& state) { WithFullWalk(state, WalletHistoryBalances); }

BENCHMARK(WalletHistoryListUnspent)->Arg(0)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(WalletHistorySelectionListing)->Arg(0)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(WalletHistoryBalances)->Arg(0)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(WalletHistoryNewAddress)->Arg(0)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(WalletHistoryFirstLabel)->Arg(0)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(WalletLinkRecordsPayingOneScript)->Arg(2'000)->Arg(20'000)->Unit(benchmark::kMillisecond);
BENCHMARK(WalletHistoryListUnspentWithFullWalk)->Arg(0)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(WalletHistoryBalancesWithFullWalk)->Arg(0)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

} // namespace wallet_coin_history_bench
