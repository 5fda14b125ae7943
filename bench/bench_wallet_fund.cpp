// The send command's funding and finishing beside the work it cannot avoid, on a descriptor wallet of 10,000
// confirmed coins of 50,000 to 61,110 units, paying 2,200,000 units (about fifty inputs) at 10 token/vB:
// - send: the options read by funding, the funding of a transaction without inputs (FundSyncedTransaction, which
//   selects the coins and adds change, unsigned), and BuildSendResult (the PSBT filled once without and once with
//   signing, finalised, extracted and committed to the wallet file, broadcasting being off);
// - the reference: CreateTransactionBestOf of the same payment with signing.
// Every committed send spends its coins, so the send runs last and are few: the wallet loses a few hundred coins of
// its 10,000 over all of them. The options carry "locktime": the node here has no chain for the anti-fee-sniping
// height; the chain-sync wait before the handler's funding has nothing to wait for without a node either.
// Target: at most 2.5 times the reference.
//
// Release build on the shared development host (load average 11 to 15), runs of three and five repetitions, CPU
// time: the reference 92 to 125 ms (52 inputs), send 103 to 109 ms (57 to 65 inputs; later sends also spend the
// change of earlier ones), 0.9x to 1.15x. Of a send's time the two PSBT fills and the signing are most of what the
// reference's own signing costs too; the commit adds one record write.

#include "bench_descriptor_wallet.h"

#include <addresstype.h>
#include <json/json_value.h>
#include <key_io.h>
#include <wallet/coincontrol.h>
#include <wallet/create_transaction.h>
#include <wallet/rpc/spend.h>
#include <wallet/wallet.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

namespace wallet_fund_bench {

constexpr size_t FUND_BENCH_COINS{10'000};
constexpr CAmount FUND_BENCH_PAYMENT{2'200'000};

class FundBenchWallet : private bench_setup::MempoolChainHolder, public bench_setup::DescriptorBenchWallet
{
public:
    FundBenchWallet() : DescriptorBenchWallet{"orrindel_bench_wallet_fund", int64_t(FUND_BENCH_COINS / 6 + 1), m_chain.get()}
    {
        // Every tenth record spends the owned output of the one before: 10,000 coins stay unspent.
        AddPaymentRecords(
            FUND_BENCH_COINS + FUND_BENCH_COINS / 9, 1000,
            [&](size_t i) -> const CScript& { return m_owned[i % m_owned.size()]; }, [](size_t) { return false; });
        CTxDestination payee;
        if (!DestinationFromScript(BuildScriptFrom(OP_0, std::vector<unsigned char>(20, 0xee)), payee)) std::abort();
        m_recipients.push_back(wallet::PaymentRecipient{payee, FUND_BENCH_PAYMENT, false});
        // The send options as the handler hands them to funding: the fee rate moved in, nothing else but the lock
        // time and the partial-spend choice of the reference.
        if (!m_options.ParseJson(R"({"fee_rate": 10, "conf_target": null, "estimate_mode": null, "locktime": 0})")) {
            std::abort();
        }
        m_control.m_fee_rate = CFeeRate{10'000};
        m_control.m_avoid_partial_spends = false;
        m_control.m_lock_time = 0;
        m_wallet->m_broadcast_transactions = false;
    }

    std::vector<wallet::PaymentRecipient> m_recipients;
    JsonValue m_options;
    wallet::CoinControlOptions m_control;
};

FundBenchWallet& SharedFundWallet()
{
    static FundBenchWallet wallet;
    return wallet;
}

// The reference: a signed creation of the same payment.
void WalletFundReferenceSignedCreation(benchmark::State& state)
{
    FundBenchWallet& bench{SharedFundWallet()};
    std::lock_guard lock{bench.m_wallet->m_wallet_mutex};
    bench_setup::CreateTransactionLoop(state, *bench.m_wallet, bench.m_recipients, bench.m_control, /*sign=*/true);
}
BENCHMARK(WalletFundReferenceSignedCreation)->Unit(benchmark::kMillisecond)->Iterations(5);

void WalletFundSend(benchmark::State& state)
{
    FundBenchWallet& bench{SharedFundWallet()};
    const std::shared_ptr<wallet::CWallet> w{bench.m_wallet.get(), [](wallet::CWallet*) {}};
    std::lock_guard lock{w->m_wallet_mutex};
    size_t inputs{0};
    for (auto _ : state) {
        wallet::CoinControlOptions control;
        control.m_avoid_partial_spends = false;
        const CMutableTransaction raw;
        const wallet::CreatedTransaction funded{
            wallet::FundSyncedTransaction(*w, raw, bench.m_recipients, bench.m_options, control,
                                          /*override_min_fee=*/false)};
        CMutableTransaction tx{*funded.tx};
        const JsonValue result{wallet::BuildSendResult(w, bench.m_options, tx)};
        if (!result["complete"].AsBool()) std::abort();
        inputs = tx.vin.size();
        benchmark::DoNotOptimize(result);
    }
    state.counters["inputs"] = double(inputs);
}
BENCHMARK(WalletFundSend)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace wallet_fund_bench
