// Building the fee bump of an unconfirmed 1,000-input wallet transaction (BuildFeeBumpTransaction with its rate
// estimated from the old one), against the reference: CreateTransactionBestOf paying the same outputs from the same
// 1,000 pre-selected inputs at the rate the bump arrives at. The bump adds one coin lookup for all inputs, its
// checks and the rate estimate; the target is at most 1.5 times the reference.
// The coins are real: a regtest chain whose last block fans a mature coinbase out to 1,000 key-hash witness outputs
// of a descriptor wallet, behind the chain interface with an empty mempool.
//
// Release build on the shared development host under a load average of 9 to 11, two runs of three repetitions,
// medians: the bump 12.3 and 15.3 ms against 12.6 and 14.7 ms for the reference (0.98x and 1.04x): the lookup, the
// checks and the estimate are lost in the creation.

#include "bench_bump_wallet.h"

#include <policy/policy.h>
#include <util/translation.h>
#include <wallet/coincontrol.h>
#include <wallet/create_transaction.h>
#include <wallet/feebumper.h>
#include <wallet/fees.h>
#include <wallet/wallet.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

namespace wallet_interface_bench {

constexpr int BUMP_BENCH_INPUTS{1000};
constexpr CAmount BUMP_BENCH_COIN{100'000};
constexpr CAmount BUMP_BENCH_OLD_FEE{200'000};

using bench_setup::BumpBenchWallet;

BumpBenchWallet& SharedBumpWallet()
{
    static BumpBenchWallet wallet{"orrindel_bench_wallet_bump", BUMP_BENCH_INPUTS, BUMP_BENCH_COIN, BUMP_BENCH_OLD_FEE};
    return wallet;
}

void WalletBuildFeeBump(benchmark::State& state)
{
    BumpBenchWallet& bench{SharedBumpWallet()};
    wallet::CoinControlOptions control;
    control.m_lock_time = 0;
    CAmount new_fee{0};
    size_t inputs{0};
    for (auto _ : state) {
        std::vector<bilingual_str> errors;
        CAmount old_fee;
        CMutableTransaction mtx;
        const auto result{wallet::feebumper::BuildFeeBumpTransaction(*bench.m_wallet, bench.m_old_txid, control,
                                                                     errors, old_fee, new_fee, mtx,
                                                                     /*require_own_inputs=*/true, {}, std::nullopt)};
        if (result != wallet::feebumper::FeeBumpResult::Ok) std::abort();
        inputs = mtx.vin.size();
        benchmark::DoNotOptimize(mtx);
    }
    state.counters["inputs"] = double(inputs);
    state.counters["fee"] = double(new_fee);
}
BENCHMARK(WalletBuildFeeBump)->Unit(benchmark::kMillisecond);

// The reference: the creation the bump ends in, at the rate it arrives at, from the same pre-selected inputs.
void WalletCreateFromTheBumpsInputs(benchmark::State& state)
{
    BumpBenchWallet& bench{SharedBumpWallet()};
    wallet::CoinControlOptions control{bench.m_control};
    {
        std::lock_guard lock{bench.m_wallet->m_wallet_mutex};
        const wallet::CWalletTx& old{*bench.m_wallet->GetWalletTx(bench.m_old_txid)};
        const auto vsize{uint32_t(VirtualSizeOfTransaction(*old.tx, 0, 0))};
        control.m_fee_rate = CFeeRate{CFeeRate{BUMP_BENCH_OLD_FEE, vsize}.GetFeePerK() + 1 + 5000};
    }
    bench_setup::CreateTransactionLoop(state, *bench.m_wallet, bench.m_recipients, control);
}
BENCHMARK(WalletCreateFromTheBumpsInputs)->Unit(benchmark::kMillisecond);

} // namespace wallet_interface_bench
