// The send commands' common tail beside the work it cannot avoid, on descriptor wallets of 1,000 and 10,000
// confirmed coins of 50,000 to 61,111 units, paying 200,000 units at 10,000 per 1000 vbytes with partial-spend
// avoidance off (the best-of creation's second attempt runs too):
// - CreateAndCommitPayment: the checks, the shuffle, the signed best-of creation, and the commit of the record
//   with a comment (the commit writes the new record and nothing else to the file, broadcasting being off);
// - the reference: CreateTransactionBestOf with signing alone, then one SQLite write of an equal record.
// Each committed payment spends its coins, so the committing runs go second and are few: the wallets lose a few
// dozen coins over all of them.
// Target: at most 1.2 times the reference.
//
// At 100,000 coins (reusing the managers' 10,200 scripts in turn), CreateAndCommitPayment is what sendtoaddress runs
// once its arguments are read; its reference there is WalletSendListingReference, the listing of the available
// coins alone at the same fee rate and coin control on the same wallet. Target: at most 2 times that listing.
// Release build, one pinned core, five runs of each in turns, medians: 984 ms against 474 ms (2.08x; runs 2.01,
// 2.09, 2.26, 1.67, 2.34). Beyond the listing the payment's time goes to grouping and selection over 100,000 coins.
//
// Release build on the shared development host (load average 6 to 10), two runs of three and six repetitions, means:
// 1,000 coins 52.4 and 35.3 ms against 45.3 and 42.4 ms for the reference (1.16x and 0.83x); 10,000 coins 413 and
// 248 ms against 388 and 270 ms (1.06x and 0.92x). The tail adds nothing measurable beyond the load's noise.

#include "bench_descriptor_wallet.h"

#include <addresstype.h>
#include <interfaces/chain.h>
#include <wallet/coincontrol.h>
#include <wallet/create_transaction.h>
#include <wallet/rpc/spend.h>
#include <wallet/spend.h>
#include <wallet/transaction.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace wallet_send_bench {

constexpr CAmount SEND_BENCH_PAYMENT{200'000};
constexpr CAmount SEND_BENCH_RATE{10'000};
constexpr int64_t SEND_BENCH_SCRIPTS_PER_MANAGER{1700};

class SendBenchWallet : private bench_setup::MempoolChainHolder, public bench_setup::DescriptorBenchWallet
{
public:
    /** coins unspent coins: every tenth of the records spends the owned output of the one before. Past the
     *  managers' scripts_per_manager scripts each (by default enough for one coin each) the coins reuse them. */
    explicit SendBenchWallet(size_t coins, int64_t scripts_per_manager = 0)
        : DescriptorBenchWallet{"orrindel_bench_wallet_send",
                                scripts_per_manager ? scripts_per_manager : int64_t(coins / 6 + 1), m_chain.get()}
    {
        AddPaymentRecords(
            coins + coins / 9, 1000, [&](size_t i) -> const CScript& { return m_owned[i % m_owned.size()]; },
            [](size_t) { return false; });
        CTxDestination payee;
        if (!DestinationFromScript(BuildScriptFrom(OP_0, std::vector<unsigned char>(20, 0xee)), payee)) std::abort();
        m_recipients.push_back(wallet::PaymentRecipient{payee, SEND_BENCH_PAYMENT, false});
        m_control.m_fee_rate = CFeeRate{SEND_BENCH_RATE};
        m_control.m_avoid_partial_spends = false;
        // A fixed lock time: the node here has no chain for the anti-fee-sniping height.
        m_control.m_lock_time = 0;
        m_wallet->m_broadcast_transactions = false;
    }

    std::vector<wallet::PaymentRecipient> m_recipients;
    wallet::CoinControlOptions m_control;
};

SendBenchWallet& SharedSendWallet(size_t coins)
{
    // Never destroyed: the wallets' keys live in the process's locked memory pool (see RemoveDirectoryAtExit).
    static auto* const wallets{new std::map<size_t, std::unique_ptr<SendBenchWallet>>};
    auto& wallet{(*wallets)[coins]};
    // Deriving a script per coin would make the set-up of the largest wallet the longest part of a run.
    if (!wallet) {
        wallet = std::make_unique<SendBenchWallet>(coins, coins > 10'000 ? SEND_BENCH_SCRIPTS_PER_MANAGER : 0);
    }
    return *wallet;
}

void WalletSendReference(benchmark::State& state)
{
    SendBenchWallet& bench{SharedSendWallet(size_t(state.range(0)))};
    wallet::CWallet& w{*bench.m_wallet};
    std::lock_guard lock{w.m_wallet_mutex};
    size_t inputs{0};
    for (auto _ : state) {
        const auto created{wallet::CreateTransactionBestOf(w, bench.m_recipients, std::nullopt, bench.m_control,
                                                           /*sign=*/true)};
        if (!created) std::abort();
        wallet::CWalletTx record{created->tx, wallet::TxStateInactive{}};
        record.mapValue["comment"] = "bench";
        record.m_from_me = true;
        wallet::WalletBatch batch{w.GetWalletDatabase()};
        if (!batch.StoreTx(record)) std::abort();
        inputs = created->tx->vin.size();
        state.PauseTiming();
        if (!batch.DropTx(created->tx->GetHash().ToUint256())) std::abort();
        state.ResumeTiming();
    }
    state.counters["inputs"] = double(inputs);
}
BENCHMARK(WalletSendReference)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond)->Iterations(5);

void WalletCreateAndCommitPayment(benchmark::State& state)
{
    SendBenchWallet& bench{SharedSendWallet(size_t(state.range(0)))};
    wallet::CWallet& w{*bench.m_wallet};
    std::lock_guard lock{w.m_wallet_mutex};
    for (auto _ : state) {
        std::vector<wallet::PaymentRecipient> recipients{bench.m_recipients};
        const JsonValue txid{wallet::CreateAndCommitPayment(w, bench.m_control, recipients, {{"comment", "bench"}},
                                                            /*verbose=*/false)};
        benchmark::DoNotOptimize(txid);
    }
}
BENCHMARK(WalletCreateAndCommitPayment)
    ->Arg(1'000)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

// The reference of sendtoaddress at 100,000 coins: the listing of the available coins at the same fee rate and
// coin control, alone, on the same wallet.
void WalletSendListingReference(benchmark::State& state)
{
    SendBenchWallet& bench{SharedSendWallet(size_t(state.range(0)))};
    wallet::CWallet& w{*bench.m_wallet};
    std::lock_guard lock{w.m_wallet_mutex};
    for (auto _ : state) {
        const wallet::AvailableCoinsSet coins{
            wallet::ListAvailableCoins(w, &bench.m_control, bench.m_control.m_fee_rate, wallet::CoinFilter{})};
        if (coins.Size() == 0) std::abort();
        benchmark::DoNotOptimize(coins.m_total_amount);
    }
}
BENCHMARK(WalletSendListingReference)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace wallet_send_bench
