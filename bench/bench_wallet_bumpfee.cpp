// The bumpfee command on an unconfirmed 20-input wallet transaction: each iteration replaces the replacement of the
// iteration before (argument checks, the chain-sync wait, the replaceability and unlock checks, the build with its
// rate estimated from the old one, signing, the commit that stores the replacement and marks the old record, and
// the result), against the reference: CreateTransactionBestOf creating and signing a transaction of the same size,
// the same outputs from the same 20 pre-selected inputs. The wallet does not broadcast, so relay costs the command
// nothing here. Target: at most 2 times the reference.
// Every bump raises the rate by the wallet's smallest step, so the iterations are fixed: enough of them for a
// steady figure, far from the fee ceiling that would end the chain of replacements. Each replaced record is
// removed between iterations, untimed, so that every bump meets one earlier spender of its coins, as a first
// bump does.
//
// Release build on the shared development host under a load average of 11 to 16, five repetitions, medians: the
// command 6.77 ms (4.96 ms CPU) against 2.41 ms for the reference: 2.8x wall, 2.06x CPU, over the target. Signing
// costs both the same; the build adds about 5%. The rest is the commit: the record, the wallet's next order
// position and the old record's replaced mark are three writes of the wallet file, each synced on its own
// (fdatasync in the profile). Against the creation the send commands run (a second, partial-spend-avoiding attempt
// signed as well) the command took 4.69 ms against 4.98 ms (0.94x).

#include "bench_bump_wallet.h"

#include <json/json_value.h>
#include <policy/feerate.h>
#include <policy/policy.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <wallet/context.h>
#include <wallet/rpc/bumpfee.h>
#include <wallet/wallet.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

namespace wallet_bumpfee_bench {

constexpr int BUMPFEE_BENCH_INPUTS{20};
constexpr CAmount BUMPFEE_BENCH_COIN{100'000'000};
constexpr CAmount BUMPFEE_BENCH_OLD_FEE{20'000};
constexpr int BUMPFEE_BENCH_ITERATIONS{200};

/** The bump wallet registered in a wallet context of its own, as the command finds its wallet there. */
class BumpFeeBenchWallet : public bench_setup::BumpBenchWallet
{
public:
    BumpFeeBenchWallet()
        : BumpBenchWallet{"orrindel_bench_wallet_bumpfee", BUMPFEE_BENCH_INPUTS, BUMPFEE_BENCH_COIN,
                          BUMPFEE_BENCH_OLD_FEE}
    {
        m_context.wallets.push_back(std::shared_ptr<wallet::CWallet>{m_wallet.get(), [](wallet::CWallet*) {}});
        m_latest = m_old_txid;
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        m_old_vsize = uint32_t(VirtualSizeOfTransaction(*m_wallet->GetWalletTx(m_old_txid)->tx, 0, 0));
    }
    ~BumpFeeBenchWallet() { m_context.wallets.clear(); }

    wallet::WalletContext m_context;
    Txid m_latest;         //!< the record the next bump replaces
    uint32_t m_old_vsize{0}; //!< of the first record, unsigned; the bumps remove it
};

BumpFeeBenchWallet& SharedBumpFeeWallet()
{
    static BumpFeeBenchWallet wallet;
    return wallet;
}

void WalletBumpFeeCommand20(benchmark::State& state)
{
    BumpFeeBenchWallet& bench{SharedBumpFeeWallet()};
    const RPCHelpMan command{wallet::bumpfee()};
    for (auto _ : state) {
        JSONRPCRequest request;
        request.wallet_restriction.clear();
        request.context = &bench.m_context;
        request.params.AppendElement(bench.m_latest.GetHex());
        const JsonValue result{command.HandleRequest(request)};
        const auto bumped{Txid::FromHex(result["txid"].get_str())};
        if (!bumped || result["errors"].Size() != 0) std::abort();
        // The replaced record goes, untimed: every record spending the same coins is compared with each new one
        // on commit, so a chain of hundreds of replacements would time that comparison instead of one bump.
        state.PauseTiming();
        if (!bench.m_wallet->RemoveTxs({bench.m_latest})) std::abort();
        bench.m_latest = *bumped;
        state.ResumeTiming();
    }
    std::lock_guard lock{bench.m_wallet->m_wallet_mutex};
    state.counters["inputs"] = double(bench.m_wallet->GetWalletTx(bench.m_latest)->tx->vin.size());
}
BENCHMARK(WalletBumpFeeCommand20)->Unit(benchmark::kMillisecond)->Iterations(BUMPFEE_BENCH_ITERATIONS);

// The reference: creating and signing a transaction of the bump's size from the same pre-selected inputs, at the
// rate the first bump arrives at, in one attempt: a second one that avoids partial spends would sign twice.
void WalletCreateAndSign20(benchmark::State& state)
{
    BumpFeeBenchWallet& bench{SharedBumpFeeWallet()};
    wallet::CoinControlOptions control{bench.m_control};
    control.m_fee_rate = CFeeRate{CFeeRate{BUMPFEE_BENCH_OLD_FEE, bench.m_old_vsize}.GetFeePerK() + 1 + 5000};
    control.m_avoid_partial_spends = true;
    bench_setup::CreateTransactionLoop(state, *bench.m_wallet, bench.m_recipients, control, /*sign=*/true);
}
BENCHMARK(WalletCreateAndSign20)->Unit(benchmark::kMillisecond);

} // namespace wallet_bumpfee_bench
