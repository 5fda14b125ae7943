#include <crypto/sha256.h>
#include <random.h>

#include <benchmark/benchmark.h>

#include <array>

// FastRandomContext runs on ChaCha20 keystream after one draw from the pool; these are the two
// shapes callers use most: single 64-bit values (selection, scheduling) and 32-byte keys/salts.

static void BM_FastRandom_Next64(benchmark::State& state)
{
    FastRandomContext rng(true);
    for (auto _ : state) benchmark::DoNotOptimize(rng.Next64());
}
BENCHMARK(BM_FastRandom_Next64);

static void BM_FastRandom_FillBytes32(benchmark::State& state)
{
    FastRandomContext rng(true);
    std::array<uint8_t, 32> buf;
    for (auto _ : state) {
        rng.FillBytes(buf);
        benchmark::DoNotOptimize(buf);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * 32);
}
BENCHMARK(BM_FastRandom_FillBytes32);

static void BM_FastRandom_NextBelow(benchmark::State& state)
{
    FastRandomContext rng(true);
    for (auto _ : state) benchmark::DoNotOptimize(rng.NextBelow(uint64_t{1000}));
}
BENCHMARK(BM_FastRandom_NextBelow);

static void BM_GetRandomBytes32(benchmark::State& state)
{
    InitRandomness(); // keep the one-off start-up seeding out of the figure
    std::array<uint8_t, 32> buf;
    for (auto _ : state) {
        GetRandomBytes(buf);
        benchmark::DoNotOptimize(buf);
    }
}
BENCHMARK(BM_GetRandomBytes32);

// The event entropy every received transport frame adds: the value and the time-stamp counter hashed under the
// events lock (with the fastest SHA-256, as the daemon selects it).
static void BM_AddEventEntropy(benchmark::State& state)
{
    SelectSHA256Implementation(SHA256_ACCEL_ALL);
    uint32_t value{0};
    for (auto _ : state) AddEventEntropy(++value);
}
BENCHMARK(BM_AddEventEntropy);
