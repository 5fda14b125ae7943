// Block connection: ConnectBlock of a block of many signed spends on a regtest chain, with the script checks on
// the connecting thread alone and spread over every core.

#include "bench_spending_chain.h"
#include <util/regtest_chain.h>

#include <kernel/chainparams.h>
#include <kernel/notifications_interface.h>
#include <random.h>
#include <util/fs.h>
#include <util/signalinterrupt.h>
#include <validation.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using regtest_chain::SpendKey;

void BM_ConnectBlock(benchmark::State& state)
{
    const int workers{state.range(0) == 0 ? 0 : std::max(1, int(std::thread::hardware_concurrency()) - 1)};
    // Arg 1: the kind of every spend in the block.
    const SpendKey key{state.range(1) == 0 ? SpendKey::Ecdsa(2) : SpendKey::MlDsa(2, uint32_t(state.range(1)))};
    // ML-DSA-87 witnesses are about twice the size of ML-DSA-44 ones: half as many keep the block under its cap.
    const int count{state.range(1) == 2 ? 200 : 400};
    SpendingChain chain{workers, key, count};
    if (!chain.Connect()) {
        state.SkipWithError("the spending block does not connect");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(chain.Connect());
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(chain.Inputs()));
    state.counters["script_workers"] = workers;
    state.counters["blocks_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

} // namespace

// First argument 0: the connecting thread checks every script; 1: the check queue has a worker per remaining core.
// Second argument: the spends are ECDSA key-hash spends (0), ML-DSA-44 (1) or ML-DSA-87 (2) single-key spends.
BENCHMARK(BM_ConnectBlock)
    ->ArgsProduct({{0, 1}, {0, 1, 2}})
    ->ArgNames({"workers", "kind"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
