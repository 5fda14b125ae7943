// Mempool acceptance of 10,000 independent one-input transactions, each spending a confirmed output with an ECDSA
// signature under the unified digest: with a cold signature cache (every signature verified) and with a warm one
// (a test-only pass verified them first, as when a transaction was seen before).
//
// Sanitizer build (address and undefined-behaviour checks, -O2) on the shared development host under load (about 11
// on 8 cores), two runs each: about 580 transactions per second of CPU time with a cold signature cache and about
// 630 with a warm one. A release build should be several times faster; no reference figure was available.

#include "bench_accept_workload.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

void AcceptIndependent(benchmark::State& state, bool warm_cache)
{
    const bench_accept::AcceptWorkload& work{bench_accept::Workload()};
    for (auto _ : state) {
        state.PauseTiming();
        auto node{std::make_unique<bench_accept::AcceptNode>(work)};
        std::string failure;
        if (warm_cache) node->AcceptAll(work, /*test_accept=*/true, failure);
        state.ResumeTiming();
        const size_t accepted{node->AcceptAll(work, /*test_accept=*/false, failure)};
        state.PauseTiming();
        node.reset();
        if (accepted != bench_accept::TX_COUNT) {
            state.SkipWithError(("a transaction was rejected: " + failure).c_str());
            break;
        }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(bench_accept::TX_COUNT));
}

void AcceptColdSignatureCache(benchmark::State& state) { AcceptIndependent(state, false); }
void AcceptWarmSignatureCache(benchmark::State& state) { AcceptIndependent(state, true); }

BENCHMARK(AcceptColdSignatureCache)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(AcceptWarmSignatureCache)->Unit(benchmark::kMillisecond)->Iterations(2);

} // namespace
