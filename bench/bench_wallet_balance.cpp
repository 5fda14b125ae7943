// The wallet balance over 100,000 wallet transactions, first with every amount cache of the records invalid (the
// reference: what the first balance query after loading, or after the wallet reset its caches, costs) and then
// again with the caches the first call filled. The target is a warm call at least ten times faster than a cold one.
//
// The records: 90% confirmed payments to the wallet (one owned output of the six default managers, one foreign),
// every tenth a confirmed spend of the owned output of the record before it with owned change, and every hundredth
// of those spends unconfirmed in the mempool instead, so that the trust rule walks to its parent.
//
// Release build on the shared development host, wall clock, figures of the same run compared:
// - three runs of seven repetitions under a load average of 18 to 22 (other builds running), medians: cold 211, 227
//   and 160 ms against warm 18.5, 15.5 and 15.7 ms (11.4x, 14.6x, 10.2x). The cold figure swings with the load;
//   the warm one is the walk over the records themselves, nearly all of it waiting for their memory;
// - while the maturity test read every record's transaction (to see whether it is a coinbase): warm 26.4 ms against
//   a cold 166 ms (6.3x), which is why a record confirmed past the first place of its block is known not to be one.
// - since the walks go through the kept coin records, and with the records linked in as a load links them (every input
//   in the spends index, every output script in the script index), load about 4: warm 90.2 ms (455 runs; 79.3 ms with
//   the records put straight into the map as before), nine in ten of these records holding a coin. Of that, the kept
//   records' conversion into pointers, one transaction-map lookup per record (CWallet::CoinRecordsInOrder), takes about
//   78 % and the walk itself (BalanceOfRecords) about 22 %. Building this wallet takes about half a minute: its records
//   all pay one outside script, and linking a record looks through every record paying it (see
//   WalletLinkRecordsPayingOneScript).
// - since the kept records hold their records' addresses (no lookup per record) and a record links into the script
//   index without a search of the others paying its scripts, each warm query following one noted record (a query
//   with no event since the last answers from the balances kept then: WalletBalanceNoEventSinceLastQuery, 0.04 us),
//   load about 1.5, five repetitions: warm 37.5 ms, cold 544 ms. The cold query also rebuilds the kept records, and
//   the rebuild looked each record up again and inserted it into the ordered set one at a time, whose nodes then lay
//   in the order the records were met rather than the walk's. Taken from the walk and sorted once: warm 16.7 ms, cold
//   412 ms. What is left of the rebuild is a look into the spends index for each owned output, which the cold
//   credits then take again.
//
// The "getbalances" result (WalletBalancesJSON, everything the command does but finding the wallet and waiting for
// the chain) with warm caches, against one warm ComputeWalletBalance walk of the same wallet; target at most 2.2x.
// Without the avoid-reuse flag it is one walk; with it (the same records, every tenth owned destination already
// spent from) a second walk counts the reused coins for "used". Release build, same host, load 13 to 24, nine
// interleaved repetitions, medians: without the flag 19.4 ms against 23.7 ms (0.8x, noise); with it 30.3 ms against
// 14.2 ms (2.1x) and 36.9 ms against 16.1 ms (2.3x) in two runs. The two walks are the floor of this design.

#include "bench_descriptor_wallet.h"

#include <addresstype.h>
#include <json/json_value.h>
#include <wallet/receive.h>
#include <wallet/rpc/coins.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace balance_bench {

constexpr size_t TX_COUNT{100'000};
constexpr int32_t TIP_HEIGHT{200'000};

class BalanceBenchWallet : public bench_setup::DescriptorBenchWallet
{
public:
    explicit BalanceBenchWallet(bool avoid_reuse = false)
        : DescriptorBenchWallet{avoid_reuse ? "orrindel_bench_wallet_balance_reuse" : "orrindel_bench_wallet_balance",
                                100}
    {
        if (avoid_reuse) m_wallet->SetWalletFlag(wallet::WALLET_FLAG_AVOID_REUSE);
        AddPaymentRecords(
            TX_COUNT, TIP_HEIGHT, [this](size_t i) -> const CScript& { return m_owned[i % m_owned.size()]; },
            [](size_t i) { return i % 1000 == 999; });
        // Every tenth owned destination already spent from: its coins are what "used" reports.
        if (avoid_reuse) {
            wallet::CWallet& w{*m_wallet};
            std::lock_guard lock{w.m_wallet_mutex};
            for (size_t i = 0; i < m_owned.size(); i += 10) {
                CTxDestination dest;
                if (!DestinationFromScript(m_owned[i], dest)) std::abort();
                w.LoadUsedFlag(dest);
            }
        }
    }
};

BalanceBenchWallet& SharedBalanceWallet()
{
    static BalanceBenchWallet wallet;
    return wallet;
}

BalanceBenchWallet& SharedAvoidReuseWallet()
{
    static BalanceBenchWallet wallet{/*avoid_reuse=*/true};
    return wallet;
}

void Check(const wallet::WalletBalance& balance)
{
    if (balance.m_trusted <= 0 || balance.m_untrusted_pending != 0 || balance.m_immature != 0) std::abort();
    benchmark::DoNotOptimize(balance);
}

void WalletBalanceColdCaches(benchmark::State& state)
{
    wallet::CWallet& w{*SharedBalanceWallet().m_wallet};
    for (auto _ : state) {
        state.PauseTiming();
        w.ResetAllCachedAmounts();
        state.ResumeTiming();
        Check(wallet::ComputeWalletBalance(w, 0, true));
    }
}

// Each query follows an event naming one record (NoteOneEvent), so that it walks the records.
void WarmWalks(benchmark::State& state, BalanceBenchWallet& bench_wallet)
{
    wallet::CWallet& w{*bench_wallet.m_wallet};
    w.ResetAllCachedAmounts();
    Check(wallet::ComputeWalletBalance(w, 0, true));
    std::lock_guard lock{w.m_wallet_mutex};
    for (auto _ : state) {
        bench_setup::NoteOneEvent(w);
        Check(wallet::ComputeWalletBalance(w, 0, true));
    }
}

void WalletBalanceWarmCaches(benchmark::State& state) { WarmWalks(state, SharedBalanceWallet()); }

// A wallet polled with no event since its last query: the balances kept from that query.
void WalletBalanceNoEventSinceLastQuery(benchmark::State& state)
{
    wallet::CWallet& w{*SharedBalanceWallet().m_wallet};
    w.ResetAllCachedAmounts();
    Check(wallet::ComputeWalletBalance(w, 0, true));
    for (auto _ : state) Check(wallet::ComputeWalletBalance(w, 0, true));
}

// The "getbalances" result with warm caches against one warm ComputeWalletBalance walk of the same wallet: without
// the avoid-reuse flag (one walk) and with it (a second walk counting the reused coins for "used").
void GetBalancesResult(benchmark::State& state, BalanceBenchWallet& bench_wallet)
{
    wallet::CWallet& w{*bench_wallet.m_wallet};
    std::lock_guard lock{w.m_wallet_mutex};
    w.ResetAllCachedAmounts();
    bench_setup::WalletBalancesLoop(state, w);
}

void WalletBalanceWarmCachesAvoidReuse(benchmark::State& state) { WarmWalks(state, SharedAvoidReuseWallet()); }

void GetBalancesWarmCaches(benchmark::State& state) { GetBalancesResult(state, SharedBalanceWallet()); }
void GetBalancesWarmCachesAvoidReuse(benchmark::State& state) { GetBalancesResult(state, SharedAvoidReuseWallet()); }

BENCHMARK(WalletBalanceColdCaches)->Unit(benchmark::kMillisecond);
BENCHMARK(WalletBalanceWarmCaches)->Unit(benchmark::kMillisecond);
BENCHMARK(WalletBalanceNoEventSinceLastQuery)->Unit(benchmark::kMicrosecond);
BENCHMARK(GetBalancesWarmCaches)->Unit(benchmark::kMillisecond);
BENCHMARK(WalletBalanceWarmCachesAvoidReuse)->Unit(benchmark::kMillisecond);
BENCHMARK(GetBalancesWarmCachesAvoidReuse)->Unit(benchmark::kMillisecond);

} // namespace balance_bench
