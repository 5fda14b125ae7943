/*
 * Times EncodeHex on one fixed 32-byte buffer, giving 64 hex digits per iteration.
 */
#include <crypto/hex_base.h>

#include <benchmark/benchmark.h>

#include <vector>

static void BM_EncodeHex32(benchmark::State& state)
{
    std::vector<uint8_t> data(32, 0x5a);
    for (auto _ : state) benchmark::DoNotOptimize(EncodeHex(data));
}
BENCHMARK(BM_EncodeHex32);
