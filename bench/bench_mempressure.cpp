#include <util/mempressure.h>

#include <benchmark/benchmark.h>

// The coins flush asks this on each of its decisions while "-lowmem" is set: one read of
// /proc/meminfo into a stack buffer, no allocation.
static void BM_SystemNeedsMemoryReleased(benchmark::State& state)
{
    g_lowmem_threshold_bytes = 1 << 20;
    for (auto _ : state) benchmark::DoNotOptimize(SystemNeedsMemoryReleased());
    g_lowmem_threshold_bytes = 0;
}
BENCHMARK(BM_SystemNeedsMemoryReleased);
