#ifndef ORRINDEL_BENCH_BENCH_TSC_H
#define ORRINDEL_BENCH_BENCH_TSC_H

#include <benchmark/benchmark.h>

#include <cstdint>

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

/** Time-stamp-counter cycles across a benchmark loop, reported per iteration as "cycles" beside the
 *  times. The counter ticks at the nominal clock whatever the core's actual speed. */
class TscCycles
{
public:
    explicit TscCycles(benchmark::State& state) : m_state(state), m_start(Now()) {}
    ~TscCycles()
    {
        if (m_state.iterations() > 0)
            m_state.counters["cycles"] = double(Now() - m_start) / double(m_state.iterations());
    }
    TscCycles(const TscCycles&) = delete;
    TscCycles& operator=(const TscCycles&) = delete;

private:
    static uint64_t Now()
    {
#if defined(__x86_64__)
        return __rdtsc();
#else
        return 0;
#endif
    }
    benchmark::State& m_state;
    uint64_t m_start;
};

#endif // ORRINDEL_BENCH_BENCH_TSC_H
