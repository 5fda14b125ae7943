// The check queue's own cost per check: trivial checks, so the figure is the queueing, batching and hand-off
// overhead that every script check of a block pays on top of its verification.
//
// Release build on the shared development host with a load average near 30 on 8 cores (noisy, three runs each),
// 10,000 checks per scope added 100 at a time: without workers about 0.6 ns per check (the owner alone); with one
// worker about 2.4 ns; with four workers about 5.5 ns, the hand-offs then costing more than trivial checks save.
// A script check costs tens of microseconds, so the queue's share stays below a thousandth. No reference figure
// was available for comparison.

#include <checkqueue.h>

#include <benchmark/benchmark.h>

#include <optional>
#include <vector>

namespace {

struct TrivialCheck {
    std::optional<int> operator()() const
    {
        benchmark::DoNotOptimize(this);
        return std::nullopt;
    }
};

void BM_CheckQueueTrivialChecks(benchmark::State& state)
{
    const int workers{int(state.range(0))};
    constexpr int BLOCK_CHECKS{10000}; // about one block's inputs
    constexpr int ADD_SIZE{100};       // checks handed over per transaction
    CCheckQueue<TrivialCheck> queue{128, workers};
    for (auto _ : state) {
        CCheckQueueScope<TrivialCheck> scope{queue};
        for (int added = 0; added < BLOCK_CHECKS; added += ADD_SIZE) {
            scope.Add(std::vector<TrivialCheck>(ADD_SIZE));
        }
        benchmark::DoNotOptimize(scope.Finish());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * BLOCK_CHECKS);
}

} // namespace

BENCHMARK(BM_CheckQueueTrivialChecks)->Arg(0)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMicrosecond);
