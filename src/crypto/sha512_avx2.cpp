// SHA-512 with the message schedule computed two words at a time in vector registers, interleaved
// with the rounds, and the rounds built with BMI2's non-destructive rotates. The target pragma
// covers only this unit's own code, which runs only once Avx2Usable() has said yes.

#if defined(__x86_64__)

#include <crypto/sha512_kernels.h>

#include <cpuid.h>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

bool sha512::Avx2Usable()
{
    uint32_t eax, ebx, ecx, edx;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
    const bool have_osxsave = (ecx >> 27) & 1, have_avx = (ecx >> 28) & 1;
    if (!have_osxsave || !have_avx) return false;
    // The AVX registers are usable only when the operating system saves their state (XCR0 bits 1
    // and 2). XGETBV is encoded directly so that this function needs no XSAVE target.
    uint32_t lo, hi;
    __asm__ volatile(".byte 0x0f, 0x01, 0xd0" : "=a"(lo), "=d"(hi) : "c"(0));
    if ((lo & 6) != 6) return false;
    if (__get_cpuid_max(0, nullptr) < 7) return false;
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    const bool have_avx2 = (ebx >> 5) & 1, have_bmi2 = (ebx >> 8) & 1;
    return have_avx2 && have_bmi2;
}

#pragma GCC push_options
#pragma GCC target("avx2,bmi2")

#include <crypto/sha512_rounds.h>

namespace sha512 {
namespace {

/** Two consecutive schedule words. */
typedef uint64_t V2 __attribute__((vector_size(16)));
typedef unsigned char B16 __attribute__((vector_size(16)));

CRYPTO_ALWAYS_INLINE V2 LoadBigEndian(const unsigned char* p)
{
    B16 b;
    std::memcpy(&b, p, 16);
    return reinterpret_cast<V2>(__builtin_shufflevector(b, b, 7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8));
}

/** The words (lo[1], hi[0]): a pair that straddles two stored pairs. */
CRYPTO_ALWAYS_INLINE V2 Straddle(V2 lo, V2 hi)
{
    return __builtin_shufflevector(lo, hi, 1, 2);
}

CRYPTO_ALWAYS_INLINE V2 Ror(V2 x, int n) { return (x >> n) | (x << (64 - n)); }

CRYPTO_ALWAYS_INLINE V2 KPair(size_t word)
{
    V2 k;
    std::memcpy(&k, K + word, 16);
    return k;
}

/** Rounds 2P and 2P + 1; while they run, pair P + 8 of the schedule replaces pair P in x (which
 *  holds pairs P to P + 7) and its sum with the constants goes to the slots the rounds just read. */
template <size_t P>
CRYPTO_ALWAYS_INLINE void RoundPair(uint64_t* s, V2* x, uint64_t* wk)
{
    Round<2 * P>(s, wk[(2 * P) & 15]);
    Round<2 * P + 1>(s, wk[(2 * P + 1) & 15]);
    if constexpr (P < 32) {
        const V2 w15 = Straddle(x[P & 7], x[(P + 1) & 7]);
        const V2 w7 = Straddle(x[(P + 4) & 7], x[(P + 5) & 7]);
        const V2 w2 = x[(P + 7) & 7];
        const V2 s0 = Ror(w15, 1) ^ Ror(w15, 8) ^ (w15 >> 7);
        const V2 s1 = Ror(w2, 19) ^ Ror(w2, 61) ^ (w2 >> 6);
        x[P & 7] += s0 + w7 + s1;
        const V2 sum = x[P & 7] + KPair(2 * P + 16);
        std::memcpy(wk + ((2 * P) & 15), &sum, 16);
    }
}

template <size_t... P>
CRYPTO_ALWAYS_INLINE void AllRounds(uint64_t* s, V2* x, uint64_t* wk, std::index_sequence<P...>)
{
    (RoundPair<P>(s, x, wk), ...);
}

} // namespace

void TransformAvx2(uint64_t* state, const unsigned char* chunk, size_t blocks)
{
    for (; blocks > 0; --blocks, chunk += 128) {
        // Long inputs stream from the outer caches; asking early for the blocks a few rounds of work
        // ahead hides their latency (a prefetch past the end is harmless).
        __builtin_prefetch(chunk + 4 * 128);
        __builtin_prefetch(chunk + 4 * 128 + 64);
        V2 x[8];
        alignas(16) uint64_t wk[16];
        for (size_t j = 0; j < 8; ++j) {
            x[j] = LoadBigEndian(chunk + 16 * j);
            const V2 sum = x[j] + KPair(2 * j);
            std::memcpy(wk + 2 * j, &sum, 16);
        }
        uint64_t s[8];
        std::memcpy(s, state, sizeof(s));
        AllRounds(s, x, wk, std::make_index_sequence<40>());
        for (size_t j = 0; j < 8; ++j) state[j] += s[j];
    }
}

} // namespace sha512

#pragma GCC pop_options

#endif // __x86_64__
