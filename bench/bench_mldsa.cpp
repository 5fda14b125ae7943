// ML-DSA key generation, signing and verification through the spend layer, and the Keccak and NTT kernels.
// Every operation benchmark reports "cycles", time-stamp-counter cycles per iteration (2.445 GHz on the
// development host), the mean of a call, and "median_cycles", the median of the calls, each call timed on its
// own; "vs_ref" and "vs_ref_median" are those over the reference count below. Signing takes a random number of
// rejection rounds (geometric: for ML-DSA-44 about 4.25 on average, 3 or fewer in half the calls), so its mean
// lies well above its median; key generation and verification have no rounds and the two agree. The counter is
// wall clock, so a preempted run counts its wait too: on a loaded host compare minima of many repetitions, and
// compare against a build of the previous code measured in the same session.
//
// Reference: the standard's reference code in its AVX2 build, the published figures, in cycles: ML-DSA-44 verify
// 63k, sign 143k, key generation 64k; ML-DSA-87 verify 161k, sign 285k, key generation 162k. They are medians: the
// reference's speed harness prints the median and the average of its runs, and the published figures are the
// medians, so "vs_ref_median" is the like-for-like ratio. The reference expands A and hashes the public key on
// every call, so "SignKeyChange" and "VerifyKeyChange" (two keys alternating, which defeats the per-thread reuse
// of A when signing and of A, tr and NTT(t1 2^d) when verifying) are the like-for-like figures; "Sign" and
// "Verify" repeat one key, as the inputs of one transaction do.
//
// The operation benchmarks also report "_min" over their repetitions (--benchmark_repetitions=5 or more), the figure
// least touched by other work on the host.
//
// Reached (release build, one core, taskset; the host is shared with five other developers' builds and tests at load
// average 3-5 on 8 CPUs, which moves the core's clock and spreads single runs by up to 1.5x against the counter).
// "This build" and "main" (the build before the combined permutation and the riders below): fewest cycles over ten
// alternating runs of each binary (three repetitions each), mean and median of a call. Thousands of cycles; the ratios
// are median / reference (like for like) and mean / reference:
//                          main       this build       reference    this / reference
//                          mean     mean   median      (median)     median     mean
//   ML-DSA-44 key gen       55.8     55.1    54.3          64         0.85      0.86
//   ML-DSA-44 sign         132.2    134.5    96.1         143         0.67      0.94
//   ML-DSA-44 sign, keys   167.0    165.1   127.2         143         0.89      1.15
//   ML-DSA-44 verify        19.7     20.1    19.3          63         0.31      0.32
//   ML-DSA-44 verify, keys  60.7     60.7    58.9          63         0.94      0.96
//   ML-DSA-87 key gen      157.1    162.9   156.2         162         0.96      1.01
//   ML-DSA-87 sign         217.8    212.7   165.2         285         0.58      0.75
//   ML-DSA-87 sign, keys   320.3    323.4   275.5         285         0.97      1.13
//   ML-DSA-87 verify        32.4     32.4    31.6         161         0.20      0.20
//   ML-DSA-87 verify, keys 166.2    158.3   155.0         161         0.96      0.98
// Longer alternating runs of ML-DSA-44 alone gave key generation 54.4 -> 53.8 and verification under changing keys
// 58.9 -> 57.5; the other differences between the two builds, but verification of ML-DSA-87 under changing keys
// (0.95x), are within the spread of the host. With the median, the statistic of the reference, every figure is
// below the reference; with the mean, signing under changing keys is not (1.15 and 1.13): its rounds are geometric.
// The round of work before (previous -> then, same harness): key gen 83 -> 57 and 225 -> 154, sign 181 -> 139 and
// 291 -> 215, sign with changing keys 214 -> 164 and 455 -> 324, verify 65 -> 19 and 186 -> 32, verify with
// changing keys 76 -> 60 and 202 -> 163.
// The harness gave the build of that round 53 / 135 / 159 / 19 / 59 and 153 / 211 / 341 / 31 / 152 at its best. Under load the
// medians run 1.2-1.5x above the minima. That build included the permutation rework of the Keccak branch, roughly a
// twentieth of key generation and of verifying under a new key. What changed then: c s1 and c s2 as exact sparse products
// (no transforms of s1, s2 and up to k + l inverse transforms fewer a round); matrix rows as one exact 64-bit sum
// reduced once; the verification cache keeps A beside tr and NTT(t1 2^d); the matrix sampling loop's two 16-byte
// loads instead of a 32-byte load and a permutation (420 to 180 cycles a polynomial); transforms in two register
// passes each, about 0.9x of before (750-800 cycles forward, 800-850 inverse); 32-byte aligned polynomials.
//
// Where the time goes now (perf): ML-DSA-44 signing under changing keys, the four-way Keccak (matrix and mask) 29%,
// the single Keccak (commitment hash and SampleInBall) 18%, forward and inverse transforms 18%, sparse products
// 4.5%, row products 4.4%, decompose 2.5%, the combined permutation 2.5%; in the signing function itself (6.6%)
// building the sparse challenge is the largest part (about a thousand cycles a round, constant time by design) and
// the copy of y before its transform the next. ML-DSA-87 verification under a new key: four-way Keccak 38%, the
// combined permutation (tr, c's stream and mu beside the matrix) 26%, the single Keccak (commitment hash) 4.5%,
// transforms 10%, matrix sampling 4%. ML-DSA-87 key generation: four-way Keccak 56%, single Keccak (tr) 9%,
// matrix sampling 6%, transforms 6% (before the riders). With a key
// repeated, signing and verifying skip the matrix; under changing keys the permutations decide. The transforms
// are near their instruction bound: each butterfly of eight lanes takes six 32 x 32-bit multiplications (even and
// odd lanes) and seven other operations; halving them would need a different reduction, not more shuffling.

// Keccak-f[1600] (BM_KeccakF1600*, BM_Shake*): the references are the previous kernels and sponge, measured in the
// same session from a build of the previous commit with these benchmarks, and the aims of about 1,000-1,100 cycles
// for the single permutation and 1,200 for four at once. Fewest cycles per call over bursts of 16 ("min_cycles"),
// minimum / median of seven alternating runs, release build, one core of an AMD EPYC (family 25) at 2.445 GHz,
// load average 5-7 on 8 CPUs from five other developers' builds and tests:
//                              previous        this build      this / previous (minima)
//   single, BMI2 (used)        764 /  789      732 /  750      0.96
//   single, generic            911 /  957      827 /  861      0.91
//   four-way AVX2             1277 / 1344     1188 / 1225      0.93  (297 per state)
//   SHAKE256, one block        920 /  929      830 /  885      0.90  (SampleInBall's shape)
//   SHAKE256 commitment       5707 / 5800     5411 / 5626      0.95  (7 permutations: 773 each)
//   SHAKE128 x4, 5 blocks     6767 / 7012     6476 / 6673      0.96  (1295 per four-way permutation)
// The BMI2 single permutation runs about 130 scalar operations a round (3,120 a permutation) on four units, so
// about 780 cycles is its floor as written, and the previous kernel was near it already: keeping the lanes in
// locals mostly took instructions off (callgrind 5.5k -> 4.8k a permutation; 103 stack operands a round remain);
// fully unrolling the 24 rounds measured about a fifth slower. The AVX2 kernel runs about 181 vector operations
// a round (about 45 cycles at four a cycle; 50 of them shifts or shuffles, which two units run) and stores some
// 40 lanes a round (instructions 5.9k -> 5.4k). ML-DSA-44 in the same session (thousands of cycles, minimum of
// 18 runs, previous -> this): key gen 68.2 -> 61.8, sign 158.7 -> 155.9, sign with changing keys 197.8 -> 193.0,
// verify 62.0 -> 53.9 (a session before: 56.7 -> 55.7), verify with changing keys 69.9 -> 68.1.
//
// One permutation beside four (KeccakF1600x4PlusOne, BM_KeccakF1600x4PlusOne): the single permutation's integer
// work and the four-way vector work in one instruction stream, plane by plane. Minimum / median of five runs, this
// session (load average 3.5), against the two calls in turn: combined 1505 / 1568, in turn 1913 / 1963 (0.79),
// the four alone 1176 / 1204, the single alone 750 / 756: beside the four, a single permutation costs 330 cycles
// instead of 750. Interleaving whole rounds gave 1592, the vector plane before the scalar one 1590. The generated
// code keeps about 95 vector and 95 scalar operands a round on the stack (16 registers of each kind for 25 lanes
// and their temporaries). In the sponge (BM_Shake128x4FiveBlocksAndHash: five four-way blocks and a 600-byte
// SHAKE256 of five permutations) the gain is smaller: beside 9699 / 10050, in turn 10411 / 10913 (0.93), about 140
// cycles saved a single permutation; the extraction and the absorb between permutations break the overlap that
// back-to-back calls have. In ML-DSA the riders save about 5% of ML-DSA-87 verification under a new key (22
// single permutations beside 70 four-way ones) and 1-2% of ML-DSA-44 key generation and verification.

#include <consensus/mldsa44_spend.h>
#include <consensus/mldsa87_spend.h>
#include <crypto/fips202.h>
#include <crypto/sha3.h>
#include <crypto/sha3_kernels.h>
#include <crypto/mldsa_poly.h>

#include "bench_tsc.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace {

/** The published cycle counts of the standard's reference code in its AVX2 build (see the note
 *  above), the figures each benchmark is held against. */
constexpr int REF_44_VERIFY = 63000, REF_44_SIGN = 143000, REF_44_KEYGEN = 64000;
constexpr int REF_87_VERIFY = 161000, REF_87_SIGN = 285000, REF_87_KEYGEN = 162000;

/** Adds "vs_ref", the cycles per iteration over the reference count, and "vs_ref_median", the
 *  median cycles of a call over it, once the TscCycles and TscMedian declared after it have set
 *  "cycles" and "median_cycles" (members of a scope are destroyed in reverse order). The reference
 *  figures are medians, so "vs_ref_median" is the like-for-like ratio where calls vary. */
class RefRatio
{
public:
    RefRatio(benchmark::State& state, double reference) : m_state(state), m_reference(reference) {}
    ~RefRatio()
    {
        for (const auto& [from, to] : {std::pair{"cycles", "vs_ref"}, std::pair{"median_cycles", "vs_ref_median"}}) {
            const auto it = m_state.counters.find(from);
            if (it != m_state.counters.end()) m_state.counters[to] = double(it->second) / m_reference;
        }
    }
    RefRatio(const RefRatio&) = delete;
    RefRatio& operator=(const RefRatio&) = delete;

private:
    benchmark::State& m_state;
    double m_reference;
};

template <class KeyPair, bool (*KeyFromSeed)(std::span<const uint8_t>, KeyPair&), int REF>
void BM_KeyGen(benchmark::State& state)
{
    std::vector<uint8_t> seed(32, 0x42);
    KeyPair kp;
    const RefRatio ratio(state, REF);
    const TscCycles cycles(state);
    TscMedian median(state);
    for (auto _ : state) {
        seed[0]++;
        median.Time([&] { benchmark::DoNotOptimize(KeyFromSeed(seed, kp)); });
    }
}

template <class KeyPair, bool (*KeyFromSeed)(std::span<const uint8_t>, KeyPair&),
          bool (*Sign)(const KeyPair&, std::span<const uint8_t>, std::span<uint8_t>), size_t SIG, int REF>
void BM_Sign(benchmark::State& state)
{
    KeyPair kp;
    KeyFromSeed(std::vector<uint8_t>(32, 0x42), kp);
    std::vector<uint8_t> msg(32, 0), sig(SIG);
    // Different messages: the number of rejection rounds varies, so "cycles" is the mean and
    // "median_cycles" the typical call.
    const RefRatio ratio(state, REF);
    const TscCycles cycles(state);
    TscMedian median(state);
    for (auto _ : state) {
        msg[0]++;
        msg[1] += msg[0] == 0;
        median.Time([&] { benchmark::DoNotOptimize(Sign(kp, msg, sig)); });
    }
}

template <class KeyPair, bool (*KeyFromSeed)(std::span<const uint8_t>, KeyPair&),
          bool (*Sign)(const KeyPair&, std::span<const uint8_t>, std::span<uint8_t>),
          bool (*Verify)(std::span<const uint8_t>, std::span<const uint8_t>, std::span<const uint8_t>), size_t SIG, int REF>
void BM_Verify(benchmark::State& state)
{
    KeyPair kp;
    KeyFromSeed(std::vector<uint8_t>(32, 0x42), kp);
    const std::vector<uint8_t> msg(32, 7);
    std::vector<uint8_t> sig(SIG);
    Sign(kp, msg, sig);
    const RefRatio ratio(state, REF);
    const TscCycles cycles(state);
    TscMedian median(state);
    for (auto _ : state) median.Time([&] { benchmark::DoNotOptimize(Verify(kp.PublicKey(), sig, msg)); });
}

/** Signing alternating between two keys, so the matrix A is expanded every time. */
template <class KeyPair, bool (*KeyFromSeed)(std::span<const uint8_t>, KeyPair&),
          bool (*Sign)(const KeyPair&, std::span<const uint8_t>, std::span<uint8_t>), size_t SIG, int REF>
void BM_SignKeyChange(benchmark::State& state)
{
    KeyPair kp[2];
    KeyFromSeed(std::vector<uint8_t>(32, 0x42), kp[0]);
    KeyFromSeed(std::vector<uint8_t>(32, 0x43), kp[1]);
    std::vector<uint8_t> msg(32, 0), sig(SIG);
    size_t k = 0;
    const RefRatio ratio(state, REF);
    const TscCycles cycles(state);
    TscMedian median(state);
    for (auto _ : state) {
        msg[0]++;
        msg[1] += msg[0] == 0;
        median.Time([&] { benchmark::DoNotOptimize(Sign(kp[k], msg, sig)); });
        k ^= 1;
    }
}

/** Verification alternating between two keys, so the public-key hash is computed every time. */
template <class KeyPair, bool (*KeyFromSeed)(std::span<const uint8_t>, KeyPair&),
          bool (*Sign)(const KeyPair&, std::span<const uint8_t>, std::span<uint8_t>),
          bool (*Verify)(std::span<const uint8_t>, std::span<const uint8_t>, std::span<const uint8_t>), size_t SIG, int REF>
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
    const RefRatio ratio(state, REF);
    const TscCycles cycles(state);
    TscMedian median(state);
    for (auto _ : state) {
        median.Time([&] { benchmark::DoNotOptimize(Verify(kp[k].PublicKey(), sig[k], msg)); });
        k ^= 1;
    }
}

/** Runs call() in bursts of KECCAK_BURST back to back, one burst per benchmark iteration (so the
 *  times are per burst), and reports per call: "cycles", the mean, and "min_cycles", the fewest
 *  over the bursts. A burst of some 15 thousand cycles is rarely preempted, so on a host loaded by
 *  other work the minimum shows the kernel's own speed where the mean shows the load as well. */
constexpr int KECCAK_BURST = 16;

template <class F>
void RunKeccakBursts(benchmark::State& state, F&& call)
{
    uint64_t best = UINT64_MAX;
    {
        const TscCycles cycles(state);
        for (auto _ : state) {
            const uint64_t start = TscNow();
            for (int i = 0; i < KECCAK_BURST; ++i) call();
            best = std::min<uint64_t>(best, TscNow() - start);
        }
    }
    state.counters["cycles"] = state.counters["cycles"] / KECCAK_BURST;
    state.counters["min_cycles"] = double(best) / KECCAK_BURST;
}

/** The single permutation through a given kernel (null: one this processor lacks). */
void BM_KeccakF1600(benchmark::State& state, void (*kernel)(uint64_t (&)[25]))
{
    if (!kernel) {
        state.SkipWithError("kernel not available on this processor");
        return;
    }
    uint64_t st[25] = {};
    RunKeccakBursts(state, [&] {
        kernel(st);
        benchmark::DoNotOptimize(st);
    });
}

void (*Bmi2KernelIfUsable())(uint64_t (&)[25])
{
#if defined(__x86_64__) && defined(__GNUC__)
    if (sha3::Bmi2Usable()) return sha3::KeccakF1600Bmi2;
#endif
    return nullptr;
}

/** Four permutations at once through the kernel that the permitted mask selects; the cycles are
 *  for the four, "min_cycles_per_state" is a quarter of the minimum. */
void BM_KeccakF1600x4(benchmark::State& state, unsigned permitted, const char* want)
{
    if (std::string{SelectKeccakX4Implementation(permitted)} != want) {
        state.SkipWithError("kernel not available on this processor");
        SelectKeccakX4Implementation(KECCAK_X4_ALL);
        return;
    }
    uint64_t st[25][4] = {};
    RunKeccakBursts(state, [&] {
        KeccakF1600x4(st);
        benchmark::DoNotOptimize(st);
    });
    state.counters["min_cycles_per_state"] = state.counters["min_cycles"] / 4;
    SelectKeccakX4Implementation(KECCAK_X4_ALL);
}

/** Four permutations and a single one: "combined" through KeccakF1600x4PlusOne, "in_turn" as the
 *  two calls one after the other, its reference. The cycles are for all five. */
void BM_KeccakF1600x4PlusOne(benchmark::State& state, bool combined)
{
    uint64_t st4[25][4] = {}, st1[25] = {};
    RunKeccakBursts(state, [&] {
        if (combined) {
            KeccakF1600x4PlusOne(st4, st1);
        } else {
            KeccakF1600x4(st4);
            KeccakF1600(st1);
        }
        benchmark::DoNotOptimize(st4);
        benchmark::DoNotOptimize(st1);
    });
}

/** The sponge around the permutation, in the shapes ML-DSA uses, timed as the permutations are;
 *  "min_cycles_per_permutation" compares with BM_KeccakF1600 / BM_KeccakF1600x4 of the same run:
 *  what is above them is the absorb, padding and squeeze. SampleInBall: a 32-byte seed absorbed,
 *  one 136-byte block squeezed (one permutation). */
void BM_Shake256OneBlock(benchmark::State& state)
{
    uint8_t seed[32] = {1, 2, 3}, out[SHAKE256_RATE];
    RunKeccakBursts(state, [&] {
        Shake256Ctx ctx;
        Shake256Absorb(&ctx, seed, sizeof(seed));
        Shake256SqueezeBlocks(out, 1, &ctx);
        Shake256Release(&ctx);
        benchmark::DoNotOptimize(out);
    });
    state.counters["min_cycles_per_permutation"] = state.counters["min_cycles"];
}

/** ML-DSA-44's commitment hash: mu (64 bytes) and the packed w1 (768 bytes) absorbed in two pieces,
 *  32 bytes squeezed; seven permutations. */
void BM_Shake256Commitment(benchmark::State& state)
{
    uint8_t mu[64] = {4}, w1[768] = {5}, out[32];
    RunKeccakBursts(state, [&] {
        Shake256IncCtx ctx;
        Shake256IncInit(&ctx);
        Shake256IncAbsorb(&ctx, mu, sizeof(mu));
        Shake256IncAbsorb(&ctx, w1, sizeof(w1));
        Shake256IncFinalize(&ctx);
        Shake256IncSqueeze(out, sizeof(out), &ctx);
        Shake256IncRelease(&ctx);
        benchmark::DoNotOptimize(out);
    });
    state.counters["min_cycles_per_permutation"] = state.counters["min_cycles"] / 7;
}

/** The matrix expansion's shape: four 34-byte seeds absorbed, five 168-byte blocks squeezed from
 *  each (five four-way permutations). */
void BM_Shake128x4FiveBlocks(benchmark::State& state)
{
    uint8_t seeds[4][34] = {{6}, {7}, {8}, {9}};
    std::vector<uint8_t> bufs(4 * 5 * SHAKE128_RATE);
    const uint8_t* const in[4] = {seeds[0], seeds[1], seeds[2], seeds[3]};
    uint8_t* const out[4] = {&bufs[0], &bufs[5 * SHAKE128_RATE], &bufs[10 * SHAKE128_RATE], &bufs[15 * SHAKE128_RATE]};
    RunKeccakBursts(state, [&] {
        Shake128x4Ctx ctx;
        Shake128x4Absorb(&ctx, in, sizeof(seeds[0]));
        Shake128x4SqueezeBlocks(out, 5, &ctx);
        Shake128x4Release(&ctx);
        benchmark::DoNotOptimize(bufs.data());
    });
    state.counters["min_cycles_per_permutation"] = state.counters["min_cycles"] / 5;
}

/** The matrix expansion's shape with a single SHAKE256 hash of five permutations (a 600-byte input,
 *  64 bytes out: a public key's hash in small): "beside", the hash riding along with the five
 *  four-way permutations (Shake128x4SqueezeBlocksBeside); "in_turn", the two one after the other,
 *  its reference. */
void BM_Shake128x4FiveBlocksAndHash(benchmark::State& state, bool beside)
{
    uint8_t seeds[4][34] = {{6}, {7}, {8}, {9}};
    std::vector<uint8_t> bufs(4 * 5 * SHAKE128_RATE), key(600, 0x5c);
    uint8_t digest[64];
    const uint8_t* const in[4] = {seeds[0], seeds[1], seeds[2], seeds[3]};
    uint8_t* const out[4] = {&bufs[0], &bufs[5 * SHAKE128_RATE], &bufs[10 * SHAKE128_RATE], &bufs[15 * SHAKE128_RATE]};
    RunKeccakBursts(state, [&] {
        Shake128x4Ctx ctx;
        Shake128x4Absorb(&ctx, in, sizeof(seeds[0]));
        if (beside) {
            const uint8_t* const pieces[1] = {key.data()};
            const size_t lengths[1] = {key.size()};
            Shake256Rider rider;
            Shake256RiderInit(&rider, pieces, lengths, 1);
            Shake128x4SqueezeBlocksBeside(out, 5, &ctx, &rider);
            Shake256RiderFinish(digest, sizeof(digest), &rider);
        } else {
            Shake128x4SqueezeBlocks(out, 5, &ctx);
            Shake256(digest, sizeof(digest), key.data(), key.size());
        }
        Shake128x4Release(&ctx);
        benchmark::DoNotOptimize(bufs.data());
        benchmark::DoNotOptimize(digest);
    });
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

/** The smallest of the repetitions' values. */
double Minimum(const std::vector<double>& v) { return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end()); }

} // namespace

BENCHMARK(BM_KeyGen<MlDsa44KeyPair, MlDsa44KeyFromSeed, REF_44_KEYGEN>)->Name("MlDsa44KeyGen")->ComputeStatistics("min", Minimum);
BENCHMARK(BM_Sign<MlDsa44KeyPair, MlDsa44KeyFromSeed, MlDsa44Sign, 2420, REF_44_SIGN>)->Name("MlDsa44Sign")->ComputeStatistics("min", Minimum);
BENCHMARK(BM_SignKeyChange<MlDsa44KeyPair, MlDsa44KeyFromSeed, MlDsa44Sign, 2420, REF_44_SIGN>)->Name("MlDsa44SignKeyChange")->ComputeStatistics("min", Minimum);
BENCHMARK(BM_Verify<MlDsa44KeyPair, MlDsa44KeyFromSeed, MlDsa44Sign, MlDsa44VerifySig, 2420, REF_44_VERIFY>)->Name("MlDsa44Verify")->ComputeStatistics("min", Minimum);
BENCHMARK(BM_VerifyKeyChange<MlDsa44KeyPair, MlDsa44KeyFromSeed, MlDsa44Sign, MlDsa44VerifySig, 2420, REF_44_VERIFY>)->Name("MlDsa44VerifyKeyChange")->ComputeStatistics("min", Minimum);
BENCHMARK(BM_KeyGen<MlDsa87KeyPair, MlDsa87KeyFromSeed, REF_87_KEYGEN>)->Name("MlDsa87KeyGen")->ComputeStatistics("min", Minimum);
BENCHMARK(BM_Sign<MlDsa87KeyPair, MlDsa87KeyFromSeed, MlDsa87Sign, 4627, REF_87_SIGN>)->Name("MlDsa87Sign")->ComputeStatistics("min", Minimum);
BENCHMARK(BM_SignKeyChange<MlDsa87KeyPair, MlDsa87KeyFromSeed, MlDsa87Sign, 4627, REF_87_SIGN>)->Name("MlDsa87SignKeyChange")->ComputeStatistics("min", Minimum);
BENCHMARK(BM_Verify<MlDsa87KeyPair, MlDsa87KeyFromSeed, MlDsa87Sign, MlDsa87VerifySig, 4627, REF_87_VERIFY>)->Name("MlDsa87Verify")->ComputeStatistics("min", Minimum);
BENCHMARK(BM_VerifyKeyChange<MlDsa87KeyPair, MlDsa87KeyFromSeed, MlDsa87Sign, MlDsa87VerifySig, 4627, REF_87_VERIFY>)->Name("MlDsa87VerifyKeyChange")->ComputeStatistics("min", Minimum);
BENCHMARK_CAPTURE(BM_KeccakF1600, selected, KeccakF1600);
BENCHMARK_CAPTURE(BM_KeccakF1600, generic, sha3::KeccakF1600Generic);
BENCHMARK_CAPTURE(BM_KeccakF1600, bmi2, Bmi2KernelIfUsable());
BENCHMARK_CAPTURE(BM_KeccakF1600, reference, sha3::KeccakF1600Reference);
BENCHMARK_CAPTURE(BM_KeccakF1600x4, portable, 0u, "portable");
BENCHMARK_CAPTURE(BM_KeccakF1600x4, avx2, unsigned{KECCAK_X4_AVX2}, "avx2");
BENCHMARK_CAPTURE(BM_KeccakF1600x4, avx512vl, unsigned{KECCAK_X4_ALL}, "avx512vl");
BENCHMARK_CAPTURE(BM_KeccakF1600x4PlusOne, combined, true);
BENCHMARK_CAPTURE(BM_KeccakF1600x4PlusOne, in_turn, false);
BENCHMARK(BM_Shake256OneBlock);
BENCHMARK(BM_Shake256Commitment);
BENCHMARK(BM_Shake128x4FiveBlocks);
BENCHMARK_CAPTURE(BM_Shake128x4FiveBlocksAndHash, beside, true);
BENCHMARK_CAPTURE(BM_Shake128x4FiveBlocksAndHash, in_turn, false);
BENCHMARK_CAPTURE(BM_MlDsaNtt, portable, &mldsa::PortableKernels());
BENCHMARK_CAPTURE(BM_MlDsaNtt, avx2, mldsa::Avx2Kernels());
BENCHMARK_CAPTURE(BM_MlDsaNttOne, forward_avx2, mldsa::Avx2Kernels(), false);
BENCHMARK_CAPTURE(BM_MlDsaNttOne, inverse_avx2, mldsa::Avx2Kernels(), true);
