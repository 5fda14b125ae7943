// Block connection: ConnectBlock of a block of many signed spends on a regtest chain, with the script checks on
// the connecting thread alone and spread over every core.
//
// Goals: with every script worker within 1.2 times the sum of the raw signature checks divided by the threads; on
// one thread within 1.15 times the raw checks. References: BM_EcdsaRawVerify, BM_MlDsa44RawVerify and, for
// ML-DSA-87, the script-level BM_VerifyMlDsa87 (bench_script.cpp). Shared host under a load average of 21 from other
// sessions, CPU time of the connecting thread: one thread, 400 ECDSA spends 18.7 ms against 400 x 41.1 us = 16.4 ms
// (1.14); 400 ML-DSA-44 spends 10.5 ms against 400 x 19.8 us = 7.9 ms (1.33); 200 ML-DSA-87 spends 13.1 ms against
// 200 x 58.7 us = 11.7 ms (1.12). With seven workers the wall times (23, 18 and 24 ms) only show that no core was
// free: the scaling goal could not be measured on this host this session. The one-thread profile of the ML-DSA-44
// block (chain building included, so only an outline): the verification itself (Keccak, NTTs, hints) dominates;
// signature cache lookups and the coins map take about 2% each.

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
