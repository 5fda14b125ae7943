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

#include "bench_descriptor_wallet.h"

#include <wallet/receive.h>
#include <wallet/wallet.h>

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
    BalanceBenchWallet() : DescriptorBenchWallet{"orrindel_bench_wallet_balance", 100}
    {
        AddPaymentRecords(
            TX_COUNT, TIP_HEIGHT, [this](size_t i) -> const CScript& { return m_owned[i % m_owned.size()]; },
            [](size_t i) { return i % 1000 == 999; });
    }
};

BalanceBenchWallet& SharedBalanceWallet()
{
    static BalanceBenchWallet wallet;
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

void WalletBalanceWarmCaches(benchmark::State& state)
{
    wallet::CWallet& w{*SharedBalanceWallet().m_wallet};
    w.ResetAllCachedAmounts();
    Check(wallet::ComputeWalletBalance(w, 0, true));
    for (auto _ : state) Check(wallet::ComputeWalletBalance(w, 0, true));
}

BENCHMARK(WalletBalanceColdCaches)->Unit(benchmark::kMillisecond);
BENCHMARK(WalletBalanceWarmCaches)->Unit(benchmark::kMillisecond);

} // namespace balance_bench
