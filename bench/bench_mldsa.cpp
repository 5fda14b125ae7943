// ML-DSA key generation, signing and verification through the spend layer, and the Keccak and NTT kernels.
// Every benchmark reports "cycles": time-stamp-counter cycles per iteration (2.096 GHz on the development host),
// wall clock, so a preempted run counts its wait too; on a loaded host read the minimum of many repetitions, or
// the CPU time times the counter rate.
//
// Reference: the standard's reference code in its AVX2 build, figures recorded for this host, in cycles: ML-DSA-44 verify 63k,
// sign 143k, key generation 64k; ML-DSA-87 verify 161k, sign 285k, key generation 162k.
//
// Reached (release build, shared host at load 11-20, three sessions of 24-32 runs each with main's build
// alternating; per session the wall-clock counter minimum, or CPU time x 2.096 GHz where preemption spoilt it):
//   ML-DSA-44 verify      38-43k   ratio 0.60-0.68; alternating two keys 44-52k, 0.70-0.83    main 46-53k
//   ML-DSA-44 sign       135-143k  ratio 0.94-1.00; alternating keys 142-159k, 0.99-1.11     main 178-208k
//   ML-DSA-44 key gen     53-59k   ratio 0.83-0.92                                           main 55-63k
//   ML-DSA-87 verify      98-106k  ratio 0.61-0.66; alternating keys 114-124k, 0.71-0.77     main 116-133k
//   ML-DSA-87 sign       198-221k  ratio 0.69-0.78; alternating keys 255-287k, 0.89-1.01     main 317-383k
//   ML-DSA-87 key gen    123-151k  ratio 0.76-0.93                                           main 138-145k
// "Alternating keys" defeats the per-thread reuse of the public-key hash (verify) and of the matrix A (sign), so
// it is the figure for a first use of a key. Where the time goes in ML-DSA-44 signing (callgrind): Keccak about
// 45% (four-way for A and the mask, single for the commitment hash and SampleInBall), the inverse and forward
// transforms about 25%, the rest packing, sampling and the rejection checks. Closing the last few per cent of
// signing with a fresh key needs a faster Keccak (the permutation, not the ML-DSA code) or fewer transforms.

#include <consensus/mldsa44_spend.h>
#include <consensus/mldsa87_spend.h>
#include <crypto/sha3.h>
#include <crypto/mldsa_poly.h>

#include "bench_tsc.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

template <class KeyPair, bool (*KeyFromSeed)(std::span<const uint8_t>, KeyPair&)>
void BM_KeyGen(benchmark::State& state)
{
    std::vector<uint8_t> seed(32, 0x42);
    KeyPair kp;
    const TscCycles cycles(state);
    for (auto _ : state) {
        seed[0]++;
        benchmark::DoNotOptimize(KeyFromSeed(seed, kp));
    }
}

template <class KeyPair, bool (*KeyFromSeed)(std::span<const uint8_t>, KeyPair&),
          bool (*Sign)(const KeyPair&, std::span<const uint8_t>, std::span<uint8_t>), size_t SIG>
void BM_Sign(benchmark::State& state)
{
    KeyPair kp;
    KeyFromSeed(std::vector<uint8_t>(32, 0x42), kp);
    std::vector<uint8_t> msg(32, 0), sig(SIG);
    // Different messages: the number of rejection rounds varies, so the figure is an average.
    const TscCycles cycles(state);
    for (auto _ : state) {
        msg[0]++;
        msg[1] += msg[0] == 0;
        benchmark::DoNotOptimize(Sign(kp, msg, sig));
    }
}

template <class KeyPair, bool (*KeyFromSeed)(std::span<const uint8_t>, KeyPair&),
          bool (*Sign)(const KeyPair&, std::span<const uint8_t>, std::span<uint8_t>),
          bool (*Verify)(std::span<const uint8_t>, std::span<const uint8_t>, std::span<const uint8_t>), size_t SIG>
void BM_Verify(benchmark::State& state)
{
    KeyPair kp;
    KeyFromSeed(std::vector<uint8_t>(32, 0x42), kp);
    const std::vector<uint8_t> msg(32, 7);
    std::vector<uint8_t> sig(SIG);
    Sign(kp, msg, sig);
    const TscCycles cycles(state);
    for (auto _ : state) benchmark::DoNotOptimize(Verify(kp.PublicKey(), sig, msg));
}

/** Signing alternating between two keys, so the matrix A is expanded every time. */
template <class KeyPair, bool (*KeyFromSeed)(std::span<const uint8_t>, KeyPair&),
          bool (*Sign)(const KeyPair&, std::span<const uint8_t>, std::span<uint8_t>), size_t SIG>
void BM_SignKeyChange(benchmark::State& state)
{
    KeyPair kp[2];
    KeyFromSeed(std::vector<uint8_t>(32, 0x42), kp[0]);
    KeyFromSeed(std::vector<uint8_t>(32, 0x43), kp[1]);
    std::vector<uint8_t> msg(32, 0), sig(SIG);
    size_t k = 0;
    const TscCycles cycles(state);
    for (auto _ : state) {
        msg[0]++;
        msg[1] += msg[0] == 0;
        benchmark::DoNotOptimize(Sign(kp[k], msg, sig));
        k ^= 1;
    }
}

/** Verification alternating between two keys, so the public-key hash is computed every time. */
template <class KeyPair, bool (*KeyFromSeed)(std::span<const uint8_t>, KeyPair&),
          bool (*Sign)(const KeyPair&, std::span<const uint8_t>, std::span<uint8_t>),
          bool (*Verify)(std::span<const uint8_t>, std::span<const uint8_t>, std::span<const uint8_t>), size_t SIG>
void BM_VerifyKeyChange(benchmark::State& state)
{
    KeyPair kp[2];
    KeyFromSeed(std::vector<uint8_t>(32, 0x42), kp[0]);
    KeyFromSeed(std::vector<uint8_t>(32, 0x43), kp[1]);
    const std::vector<uint8_t> msg(32, 7);
    std::vector<uint8_t> sig[2] = {std::vector<uint8_t>(SIG), std::vector<uint8_t>(SIG)};
    Sign(kp[0], msg, sig[0]);
    Sign(kp[1], msg, sig[1]);
    size_t k = 0;
    const TscCycles cycles(state);
    for (auto _ : state) {
        benchmark::DoNotOptimize(Verify(kp[k].PublicKey(), sig[k], msg));
        k ^= 1;
    }
}

void BM_KeccakF1600(benchmark::State& state)
{
    uint64_t st[25] = {};
    for (auto _ : state) {
        KeccakF1600(st);
        benchmark::DoNotOptimize(st);
    }
}

/** Four permutations per iteration, through the kernel that the permitted mask selects. */
void BM_KeccakF1600x4(benchmark::State& state, unsigned permitted, const char* want)
{
    if (std::string{SelectKeccakX4Implementation(permitted)} != want) {
        state.SkipWithError("kernel not available on this processor");
        SelectKeccakX4Implementation(KECCAK_X4_ALL);
        return;
    }
    uint64_t st[25][4] = {};
    for (auto _ : state) {
        KeccakF1600x4(st);
        benchmark::DoNotOptimize(st);
    }
    SelectKeccakX4Implementation(KECCAK_X4_ALL);
}

/** One transform alone; the polynomial is reset from a copy each time, so the inputs stay in range. */
void BM_MlDsaNttOne(benchmark::State& state, const mldsa::PolyKernels* k, bool inverse)
{
    if (!k) {
        state.SkipWithError("kernel set not available");
        return;
    }
    mldsa::Poly start, p;
    for (int i = 0; i < mldsa::N; ++i) start.c[i] = i * 977 % mldsa::Q;
    const TscCycles cycles(state);
    for (auto _ : state) {
        p = start;
        (inverse ? k->invntt_tomont : k->ntt)(p);
        benchmark::DoNotOptimize(p);
    }
}

void BM_MlDsaNtt(benchmark::State& state, const mldsa::PolyKernels* k)
{
    if (!k) {
        state.SkipWithError("kernel set not available");
        return;
    }
    mldsa::Poly p;
    for (int i = 0; i < mldsa::N; ++i) p.c[i] = i * 977 % mldsa::Q;
    const TscCycles cycles(state);
    for (auto _ : state) {
        k->ntt(p);
        k->invntt_tomont(p);
        benchmark::DoNotOptimize(p);
    }
}

} // namespace

BENCHMARK(BM_KeyGen<MlDsa44KeyPair, MlDsa44KeyFromSeed>)->Name("MlDsa44KeyGen");
BENCHMARK(BM_Sign<MlDsa44KeyPair, MlDsa44KeyFromSeed, MlDsa44Sign, 2420>)->Name("MlDsa44Sign");
BENCHMARK(BM_SignKeyChange<MlDsa44KeyPair, MlDsa44KeyFromSeed, MlDsa44Sign, 2420>)->Name("MlDsa44SignKeyChange");
BENCHMARK(BM_Verify<MlDsa44KeyPair, MlDsa44KeyFromSeed, MlDsa44Sign, MlDsa44VerifySig, 2420>)->Name("MlDsa44Verify");
BENCHMARK(BM_VerifyKeyChange<MlDsa44KeyPair, MlDsa44KeyFromSeed, MlDsa44Sign, MlDsa44VerifySig, 2420>)->Name("MlDsa44VerifyKeyChange");
BENCHMARK(BM_KeyGen<MlDsa87KeyPair, MlDsa87KeyFromSeed>)->Name("MlDsa87KeyGen");
BENCHMARK(BM_Sign<MlDsa87KeyPair, MlDsa87KeyFromSeed, MlDsa87Sign, 4627>)->Name("MlDsa87Sign");
BENCHMARK(BM_SignKeyChange<MlDsa87KeyPair, MlDsa87KeyFromSeed, MlDsa87Sign, 4627>)->Name("MlDsa87SignKeyChange");
BENCHMARK(BM_Verify<MlDsa87KeyPair, MlDsa87KeyFromSeed, MlDsa87Sign, MlDsa87VerifySig, 4627>)->Name("MlDsa87Verify");
BENCHMARK(BM_VerifyKeyChange<MlDsa87KeyPair, MlDsa87KeyFromSeed, MlDsa87Sign, MlDsa87VerifySig, 4627>)->Name("MlDsa87VerifyKeyChange");
BENCHMARK(BM_KeccakF1600);
BENCHMARK_CAPTURE(BM_KeccakF1600x4, portable, 0u, "portable");
BENCHMARK_CAPTURE(BM_KeccakF1600x4, avx2, unsigned{KECCAK_X4_AVX2}, "avx2");
BENCHMARK_CAPTURE(BM_KeccakF1600x4, avx512vl, unsigned{KECCAK_X4_ALL}, "avx512vl");
BENCHMARK_CAPTURE(BM_MlDsaNtt, portable, &mldsa::PortableKernels());
BENCHMARK_CAPTURE(BM_MlDsaNtt, avx2, mldsa::Avx2Kernels());
BENCHMARK_CAPTURE(BM_MlDsaNttOne, forward_avx2, mldsa::Avx2Kernels(), false);
BENCHMARK_CAPTURE(BM_MlDsaNttOne, inverse_avx2, mldsa::Avx2Kernels(), true);
