// The fp8gym work function: the matrix product with each kernel, packing, and whole header digests.
//
// Goal: one digest in at most 2 ms on one AVX2 core. Reference: BM_Int16MatMulReference, a plain 16-bit
// integer product of the same size (the 16.8 million products of one digest at AVX2 multiply-add rates),
// measured in the same run. Release build on the shared development host (8 virtual CPUs, AMD EPYC with AVX2
// and no AVX-512, load average 9.6 to 11 from other sessions on every core the benchmarks may use), one core,
// CPU time, median of 7 runs: the AVX2 digest 2.06-2.91 ms (3.26-3.33 ms before rows were blocked in L1 and
// the shift counts formed in bytes, in the same runs), the AVX2 product 1.88-2.31 ms (2.31-2.46 ms before)
// against the reference's 0.65-0.75 ms, so 2.9 to 3.1 times the reference; fastest single runs 1.72 ms for
// the product and 2.06 ms for the digest. The portable digest takes 95 ms, the reference kernel's about 620 ms.
// Profile of the AVX2 product (perf, and variants with one part removed, same runs): the byte shuffle and
// shift of each term about a quarter, the per-step finish (negative-lane count, normalisation) a fifth, the
// byte pass for the largest exponent an eighth, the multiply-adds, sums and broadcasts the rest; of the
// digest, the product 83 %, the four-lane BLAKE2b expansion 8 %, the final 64 KiB hash 4 %, packing 1 %.
// What would close the rest: fewer instructions per term (four now: multiply-add, count shuffle, shift,
// add; the multiply-add alone is the reference's rate), which needs a variable 16-bit shift (AVX-512) or a
// term form whose shift count does not depend on the product.

#include <consensus/work/fp8_gym.h>
#include <consensus/work/poseidon2.h>

#include "bench_tsc.h"

#include <benchmark/benchmark.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <cstring>
#include <random>
#include <vector>

namespace {

std::vector<uint8_t> RandomCodes(uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> m(FP8_GYM_MATRIX_CODES);
    for (auto& code : m) {
        code = static_cast<uint8_t>(rng());
        if ((code & 0x7F) == 0x7F) code ^= 0x01;
    }
    return m;
}

void MatMulWith(benchmark::State& state, Fp8MatMulKernel kernel)
{
    if (!Fp8MatMulKernelSupported(kernel)) {
        state.SkipWithError("kernel not supported on this processor");
        return;
    }
    const auto a = RandomCodes(1);
    const auto b = RandomCodes(2);
    std::vector<uint32_t> c;
    const TscCycles cycles(state);
    for (auto _ : state) {
        benchmark::DoNotOptimize(Fp8GymMatMulWith(kernel, a, b, c));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

#if defined(__x86_64__)
/** The reference for the product kernels: a plain 256 x 256 x 256 product of 16-bit integers into 32-bit
 *  sums, every product by the same AVX2 multiply-add (16 products per instruction, so pairs of k share
 *  one) and nothing else: the 16.8 million products of one fp8gym header at AVX2 integer rates. */
__attribute__((target("avx2"))) void Int16MatMul(const int16_t* a, const int16_t* b_pairs, int32_t* c)
{
    // b_pairs holds B with rows k and k + 1 interleaved per column, as the multiply-add pairs them.
    constexpr size_t N = FP8_GYM_DIM;
    // Column panels outside the rows, so that the panel of B (16 KiB) stays in L1 for every row.
    for (size_t col = 0; col < N; col += 32) {
        for (size_t row = 0; row < N; ++row) {
            __m256i s0 = _mm256_setzero_si256(), s1 = s0, s2 = s0, s3 = s0;
            for (size_t k = 0; k < N; k += 2) {
                int32_t pair;
                std::memcpy(&pair, a + row * N + k, 4);
                const __m256i av = _mm256_set1_epi32(pair);
                const int16_t* bp = b_pairs + k * N + 2 * col;
                s0 = _mm256_add_epi32(s0, _mm256_madd_epi16(av, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bp))));
                s1 = _mm256_add_epi32(s1, _mm256_madd_epi16(av, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bp + 16))));
                s2 = _mm256_add_epi32(s2, _mm256_madd_epi16(av, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bp + 32))));
                s3 = _mm256_add_epi32(s3, _mm256_madd_epi16(av, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bp + 48))));
            }
            int32_t* out = c + row * N + col;
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), s0);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8), s1);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 16), s2);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 24), s3);
        }
    }
}
#endif

} // namespace

#if defined(__x86_64__)
static void BM_Int16MatMulReference(benchmark::State& state)
{
    if (!__builtin_cpu_supports("avx2")) {
        state.SkipWithError("no AVX2 on this processor");
        return;
    }
    std::mt19937 rng(5);
    std::vector<int16_t> a(FP8_GYM_MATRIX_CODES), b(FP8_GYM_MATRIX_CODES);
    for (auto& v : a) v = static_cast<int16_t>(rng() % 31) - 15;
    for (auto& v : b) v = static_cast<int16_t>(rng() % 31) - 15;
    std::vector<int32_t> c(FP8_GYM_MATRIX_CODES);
    const TscCycles cycles(state);
    for (auto _ : state) {
        Int16MatMul(a.data(), b.data(), c.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Int16MatMulReference)->Unit(benchmark::kMillisecond);
#endif

// One 256 x 256 product per fp8gym header: items/s is products per second on one core.
static void BM_Fp8MatMulReference(benchmark::State& state) { MatMulWith(state, Fp8MatMulKernel::REFERENCE); }
static void BM_Fp8MatMulPortable(benchmark::State& state) { MatMulWith(state, Fp8MatMulKernel::PORTABLE); }
static void BM_Fp8MatMulAvx2(benchmark::State& state) { MatMulWith(state, Fp8MatMulKernel::AVX2); }
BENCHMARK(BM_Fp8MatMulReference)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fp8MatMulPortable)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fp8MatMulAvx2)->Unit(benchmark::kMillisecond);

// Packing C: the direct rounding against the defined nearest-code scan.
static void BM_Fp8PackC(benchmark::State& state)
{
    const auto a = RandomCodes(3);
    const auto b = RandomCodes(4);
    std::vector<uint32_t> c;
    Fp8GymMatMul(a, b, c);
    for (auto _ : state) benchmark::DoNotOptimize(Fp8PackC(c));
    state.SetItemsProcessed(state.iterations());
}
static void BM_Fp8PackCByScan(benchmark::State& state)
{
    const auto a = RandomCodes(3);
    const auto b = RandomCodes(4);
    std::vector<uint32_t> c;
    Fp8GymMatMul(a, b, c);
    std::vector<uint8_t> packed(FP8_GYM_MATRIX_CODES);
    for (auto _ : state) {
        for (size_t i = 0; i < FP8_GYM_MATRIX_CODES; ++i) packed[i] = Fp8FromFp32ByScan(c[i]);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Fp8PackC)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Fp8PackCByScan)->Unit(benchmark::kMillisecond);

static void BM_Poseidon2Permute(benchmark::State& state)
{
    Poseidon2State s{};
    for (auto _ : state) {
        Poseidon2Permute(s);
        benchmark::DoNotOptimize(s);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Poseidon2Permute);

// The sponge over the 96-byte message of a header digest (five permutations).
static void BM_Poseidon2Hash64Of96Bytes(benchmark::State& state)
{
    std::vector<uint8_t> message(96, 0x5a);
    for (auto _ : state) {
        benchmark::DoNotOptimize(Poseidon2Hash64(message));
        message[0]++;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Poseidon2Hash64Of96Bytes);

// Whole header digests: items/s is headers per second on one core. The goal is at most 2 ms per digest
// on one AVX2 core (about 4.9 million time-stamp cycles at 2.445 GHz).
static void DigestWith(benchmark::State& state, Fp8MatMulKernel kernel)
{
    if (!Fp8MatMulKernelSupported(kernel)) {
        state.SkipWithError("kernel not supported on this processor");
        return;
    }
    std::vector<uint8_t> header(BLOCK_HEADER_V2_SERIALIZED_SIZE, 0x42);
    header[3] = 0x80;
    const TscCycles cycles(state);
    for (auto _ : state) {
        benchmark::DoNotOptimize(Fp8GymDigestWith(kernel, header));
        header[76]++;
    }
    state.SetItemsProcessed(state.iterations());
}
static void BM_Fp8GymDigestReference(benchmark::State& state) { DigestWith(state, Fp8MatMulKernel::REFERENCE); }
static void BM_Fp8GymDigestPortable(benchmark::State& state) { DigestWith(state, Fp8MatMulKernel::PORTABLE); }
static void BM_Fp8GymDigestAvx2(benchmark::State& state) { DigestWith(state, Fp8MatMulKernel::AVX2); }
BENCHMARK(BM_Fp8GymDigestReference)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fp8GymDigestPortable)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fp8GymDigestAvx2)->Unit(benchmark::kMillisecond);

static void BM_Poseidon2Digest(benchmark::State& state)
{
    std::vector<uint8_t> header(BLOCK_HEADER_V2_SERIALIZED_SIZE, 0x42);
    header[3] = 0x80;
    for (auto _ : state) {
        benchmark::DoNotOptimize(Poseidon2Digest(header));
        header[76]++;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Poseidon2Digest);
