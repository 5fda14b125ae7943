// The check queue's own cost per check: trivial checks, so the figure is the queueing, batching and hand-off
// overhead that every script check of a block pays on top of its verification.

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
