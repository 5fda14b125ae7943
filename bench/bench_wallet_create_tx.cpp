// Creating a transaction beside the work it cannot avoid:
// - CreateTransactionBestOf, unsigned, paying 2,000,000 base units from a descriptor wallet of 10,000 confirmed
//   coins of 50,000 to 61,111 units (to the scripts of the six default managers) at 10,000 per 1000 vbytes, with partial-spend
//   avoidance off so that the grouped second attempt runs too;
// - the reference: listing the same coins at the same rate and selecting once (SelectCoinsWithPreset without preset
//   inputs) with the parameters a creation would use.
// - the same creation with partial spends avoided from the start, which makes one attempt only.
// Target: at most 1.5 times the reference. The node behind the chain interface has a real, empty mempool.
//
// Release build on the shared development host under a load average of 4 to 11, three to five repetitions, medians
// of CPU time: the best-of creation 112 to 124 ms against 80 to 84 ms for the reference (1.35x to 1.5x), partial
// spends avoided from the start 95 to 108 ms. Before the knapsack trials read the groups that reach the target off
// the sorted amounts, on the same host: 437 ms against 186 to 191 ms (2.3x). Besides the second selection, each
// attempt reserves (and a successful one commits) a change key, which the reference does not.

#include "bench_descriptor_wallet.h"

#include <addresstype.h>
#include <interfaces/chain.h>
#include <random.h>
#include <wallet/coin_selection_driver.h>
#include <wallet/coincontrol.h>
#include <wallet/coinselection.h>
#include <wallet/create_transaction.h>
#include <wallet/fees.h>
#include <wallet/spend.h>
#include <wallet/wallet.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

namespace wallet_create_tx_bench {

constexpr size_t CREATE_BENCH_RECORDS{11'111};
constexpr CAmount CREATE_BENCH_PAYMENT{2'000'000};
constexpr CAmount CREATE_BENCH_RATE{10'000};

class CreateBenchWallet : private bench_setup::MempoolChainHolder, public bench_setup::DescriptorBenchWallet
{
public:
    CreateBenchWallet() : DescriptorBenchWallet{"orrindel_bench_wallet_create_tx", 1700, m_chain.get()}
    {
        // Every tenth record spends the owned output of the one before: 10,000 coins stay unspent.
        AddPaymentRecords(
            CREATE_BENCH_RECORDS, 1000, [&](size_t i) -> const CScript& { return m_owned[i % m_owned.size()]; },
            [](size_t) { return false; });
        CTxDestination payee;
        if (!DestinationFromScript(BuildScriptFrom(OP_0, std::vector<unsigned char>(20, 0xee)), payee)) std::abort();
        m_recipients.push_back(wallet::PaymentRecipient{payee, CREATE_BENCH_PAYMENT, false});
        m_control.m_fee_rate = CFeeRate{CREATE_BENCH_RATE};
        m_control.m_avoid_partial_spends = false;
        // A fixed lock time: the node here has no chain for the anti-fee-sniping height.
        m_control.m_lock_time = 0;
    }

    std::vector<wallet::PaymentRecipient> m_recipients;
    wallet::CoinControlOptions m_control;
};

CreateBenchWallet& SharedCreateWallet()
{
    static CreateBenchWallet wallet;
    return wallet;
}

void CreateRun(benchmark::State& state, bool avoid_partial_spends)
{
    CreateBenchWallet& bench{SharedCreateWallet()};
    wallet::CoinControlOptions control{bench.m_control};
    control.m_avoid_partial_spends = avoid_partial_spends;
    bench_setup::CreateTransactionLoop(state, *bench.m_wallet, bench.m_recipients, control);
}

void WalletCreateTransactionBestOf(benchmark::State& state) { CreateRun(state, false); }
BENCHMARK(WalletCreateTransactionBestOf)->Unit(benchmark::kMillisecond);

// One attempt only: partial spends avoided from the start leave nothing to compare.
void WalletCreateTransactionOneAttempt(benchmark::State& state) { CreateRun(state, true); }
BENCHMARK(WalletCreateTransactionOneAttempt)->Unit(benchmark::kMillisecond);

// The reference: one listing and one selection with a creation's parameters.
void WalletListAndSelectOnce(benchmark::State& state)
{
    CreateBenchWallet& bench{SharedCreateWallet()};
    wallet::CWallet& w{*bench.m_wallet};
    std::lock_guard lock{w.m_wallet_mutex};
    const CFeeRate rate{CREATE_BENCH_RATE};
    const CFeeRate discard{wallet::DiscardFeeRate(w)};
    size_t inputs{0};
    for (auto _ : state) {
        FastRandomContext rng;
        wallet::SelectionParams params{.m_rng = rng};
        params.m_max_weight = wallet::WALLET_MAX_TX_WEIGHT;
        params.m_target_feerate = rate;
        params.m_long_term_feerate = w.m_consolidate_feerate;
        params.m_discard_feerate = discard;
        params.m_change_output_bytes = 45;
        params.m_change_input_vbytes = 1848;
        params.m_change_output_fee = rate.FeeForSize(45);
        params.m_change_cost = params.m_change_output_fee + discard.FeeForSize(1848);
        params.m_change_target = wallet::DrawChangeTarget(CREATE_BENCH_PAYMENT, params.m_change_output_fee, rng);
        params.m_min_change_value = discard.FeeForSize(1848) + 1;
        params.m_base_tx_bytes = 10 + 1 + 31;
        wallet::AvailableCoinsSet coins{
            wallet::ListAvailableCoins(w, &bench.m_control, rate, wallet::CoinFilter{})};
        if (coins.Size() != 10'000) std::abort();
        const wallet::PresetInputs preset;
        const auto selected{wallet::SelectCoinsWithPreset(w, coins, preset,
                                                          CREATE_BENCH_PAYMENT + rate.FeeForSize(42),
                                                          bench.m_control, params)};
        if (!selected) std::abort();
        inputs = selected->GetInputs().size();
        benchmark::DoNotOptimize(selected);
    }
    state.counters["inputs"] = double(inputs);
}
BENCHMARK(WalletListAndSelectOnce)->Unit(benchmark::kMillisecond);

} // namespace wallet_create_tx_bench
