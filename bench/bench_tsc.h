#ifndef ORRINDEL_BENCH_BENCH_TSC_H
#define ORRINDEL_BENCH_BENCH_TSC_H

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

#include <time.h>

/** Processor seconds this thread has used. The reference tools divide by the processor time they used, so the
 *  benchmarks compared with them do too; and under load the wall time would count the time other processes held
 *  the core. */
inline double ThreadCpuSeconds()
{
    timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

/** The time-stamp counter, which ticks at the nominal clock whatever the core's actual speed (0
 *  where there is none). */
inline uint64_t TscNow()
{
#if defined(__x86_64__)
    return __rdtsc();
#else
    return 0;
#endif
}

/** Time-stamp-counter cycles across a benchmark loop, reported per iteration as "cycles" beside the
 *  times. */
class TscCycles
{
public:
    explicit TscCycles(benchmark::State& state) : m_state(state), m_start(TscNow()) {}
    ~TscCycles()
    {
        if (m_state.iterations() > 0)
            m_state.counters["cycles"] = double(TscNow() - m_start) / double(m_state.iterations());
    }
    TscCycles(const TscCycles&) = delete;
    TscCycles& operator=(const TscCycles&) = delete;

private:
    benchmark::State& m_state;
    uint64_t m_start;
};

/** Time-stamp-counter cycles of each call passed to Time, reported at the end of the loop as
 *  "median_cycles", the median over the calls. Where the work per call varies (signing takes a
 *  random number of rejection rounds) the median is the typical call and the mean is pulled up by
 *  the rare long ones; harnesses that print the median make their figures with it. The two counter
 *  reads cost some tens of cycles a call. */
class TscMedian
{
public:
    explicit TscMedian(benchmark::State& state) : m_state(state) {}
    ~TscMedian()
    {
        if (m_cycles.empty()) return;
        const auto mid = m_cycles.begin() + std::ptrdiff_t(m_cycles.size() / 2);
        std::nth_element(m_cycles.begin(), mid, m_cycles.end());
        m_state.counters["median_cycles"] = double(*mid);
    }
    TscMedian(const TscMedian&) = delete;
    TscMedian& operator=(const TscMedian&) = delete;

    template <class F>
    void Time(F&& call)
    {
        const uint64_t start = TscNow();
        call();
        m_cycles.push_back(TscNow() - start);
    }

private:
    benchmark::State& m_state;
    std::vector<uint64_t> m_cycles; // one entry per timed call
};

#endif // ORRINDEL_BENCH_BENCH_TSC_H
