#ifndef ORRINDEL_CRYPTO_SHA3_X4_ROUNDS_H
#define ORRINDEL_CRYPTO_SHA3_X4_ROUNDS_H

// The four-way Keccak-f[1600] rounds written once for any set of 256-bit lane operations: each
// kernel unit supplies its own (AVX2, or AVX-512VL with its rotate and three-input logic) and
// includes this header after its `#pragma GCC target`, so the code is generated for that unit's
// instruction set. As with the SHA-256 rounds, everything is in an anonymous namespace on purpose:
// every unit gets its own copy, so the linker can never substitute a copy built for a wider
// instruction set into a unit that must run on any x86-64. Include every other header (and
// <immintrin.h>) before the pragma.

#include <crypto/sha3_kernels.h>

namespace sha3 {
namespace {

inline __m256i Xor(__m256i a, __m256i b) { return _mm256_xor_si256(a, b); }

/** Output plane Y of one round from lanes a into lanes e: rho and pi bring lane (x + 3Y mod 5, x)
 *  to position x of the plane, chi combines the five. A plane at a time keeps five rotated lanes
 *  alive instead of 25, which is what decides how much of the state must wait in memory. The
 *  plane's outputs are summed into c, theta's column parities for the next round, while they are
 *  still in registers. Plane 0 also takes iota's round constant k. */
template <class O, int Y>
[[gnu::always_inline]] inline void KeccakX4Plane(const __m256i* a, __m256i* e, const __m256i (&d)[5], __m256i (&c)[5], __m256i k)
{
    using V = __m256i;
    constexpr int s0 = (3 * Y) % 5, s1 = (1 + 3 * Y) % 5, s2 = (2 + 3 * Y) % 5, s3 = (3 + 3 * Y) % 5, s4 = (4 + 3 * Y) % 5;
    const V b0 = O::template Rol<RHO_OFFSETS[s0]>(Xor(a[s0], d[s0]));
    const V b1 = O::template Rol<RHO_OFFSETS[s1 + 5]>(Xor(a[s1 + 5], d[s1]));
    const V b2 = O::template Rol<RHO_OFFSETS[s2 + 10]>(Xor(a[s2 + 10], d[s2]));
    const V b3 = O::template Rol<RHO_OFFSETS[s3 + 15]>(Xor(a[s3 + 15], d[s3]));
    const V b4 = O::template Rol<RHO_OFFSETS[s4 + 20]>(Xor(a[s4 + 20], d[s4]));
    V e0 = O::Chi(b0, b1, b2);
    if constexpr (Y == 0) e0 = Xor(e0, k);
    const V e1 = O::Chi(b1, b2, b3), e2 = O::Chi(b2, b3, b4);
    const V e3 = O::Chi(b3, b4, b0), e4 = O::Chi(b4, b0, b1);
    e[5 * Y] = e0, e[5 * Y + 1] = e1, e[5 * Y + 2] = e2, e[5 * Y + 3] = e3, e[5 * Y + 4] = e4;
    if constexpr (Y == 0) {
        c[0] = e0, c[1] = e1, c[2] = e2, c[3] = e3, c[4] = e4;
    } else {
        c[0] = Xor(c[0], e0), c[1] = Xor(c[1], e1), c[2] = Xor(c[2], e2), c[3] = Xor(c[3], e3), c[4] = Xor(c[4], e4);
    }
}

/** Theta's column sums d from the column parities c. */
template <class O>
[[gnu::always_inline]] inline void KeccakX4Theta(const __m256i (&c)[5], __m256i (&d)[5])
{
    d[0] = Xor(c[4], O::template Rol<1>(c[1])), d[1] = Xor(c[0], O::template Rol<1>(c[2]));
    d[2] = Xor(c[1], O::template Rol<1>(c[3])), d[3] = Xor(c[2], O::template Rol<1>(c[4]));
    d[4] = Xor(c[3], O::template Rol<1>(c[0]));
}

/** One round from lanes a into lanes e, with c the column parities of a on entry and of e on exit. */
template <class O>
[[gnu::always_inline]] inline void KeccakX4Round(const __m256i* a, __m256i* e, __m256i (&c)[5], uint64_t rc)
{
    using V = __m256i;
    V d[5];
    KeccakX4Theta<O>(c, d);
    const V k = _mm256_set1_epi64x(int64_t(rc));
    KeccakX4Plane<O, 0>(a, e, d, c, k);
    KeccakX4Plane<O, 1>(a, e, d, c, k);
    KeccakX4Plane<O, 2>(a, e, d, c, k);
    KeccakX4Plane<O, 3>(a, e, d, c, k);
    KeccakX4Plane<O, 4>(a, e, d, c, k);
}

/** Loads the four states into lanes a and their column parities into c. */
template <class O>
[[gnu::always_inline]] inline void KeccakX4Load(const uint64_t (&st)[25][4], __m256i (&a)[25], __m256i (&c)[5])
{
    for (int i = 0; i < 25; ++i) a[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(st[i]));
    for (int x = 0; x < 5; ++x) c[x] = O::Xor5(a[x], a[x + 5], a[x + 10], a[x + 15], a[x + 20]);
}

[[gnu::always_inline]] inline void KeccakX4Store(const __m256i (&a)[25], uint64_t (&st)[25][4])
{
    for (int i = 0; i < 25; ++i) _mm256_storeu_si256(reinterpret_cast<__m256i*>(st[i]), a[i]);
}

/** Four lane-interleaved permutations. O provides, on __m256i holding one lane of each state:
 *  Xor5(a, b, c, d, e), Chi(a, b, c) = a ^ (~b & c), and Rol<n>(v), rotation left by n (n = 0
 *  included). The round is the scalar permutation's, lane for lane, two rounds a step. */
template <class O>
inline void KeccakX4Rounds(uint64_t (&st)[25][4])
{
    __m256i a[25], e[25], c[5];
    KeccakX4Load<O>(st, a, c);
    for (int round = 0; round < 24; round += 2) {
        KeccakX4Round<O>(a, e, c, ROUND_CONSTANTS[round]);
        KeccakX4Round<O>(e, a, c, ROUND_CONSTANTS[round + 1]);
    }
    KeccakX4Store(a, st);
}

} // namespace
} // namespace sha3

#endif // ORRINDEL_CRYPTO_SHA3_X4_ROUNDS_H
