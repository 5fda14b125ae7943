// The check queue's own cost per check: trivial checks, so the figure is the queueing, batching and hand-off
// overhead that every script check of a block pays on top of its verification.
//
// Release build on the shared development host (load average 8 to 11, cores 2-7 saturated by other sessions),
// taskset -c 2-6, medians of 9 repetitions, three alternating runs each of the queue before and after workers were
// woken only when asleep: with four workers 1207, 1990 and 87 us per 10,000 checks before against 965, 1321 and
// 101 us after; with one worker 54, 41 and 37 us against 58, 40 and 48 us; without workers 16 us (0.6 billion
// checks a second) both. The spread is the host's scheduling: a hand-off costs a wake-up, tens of microseconds
// when cores are contended, which trivial checks cannot repay. A script check costs tens of microseconds, so the
// queue's share of a block stays small; what the change saves is the wake-up system calls of a block handing its
// checks over transaction by transaction while every worker is busy.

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
