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

/** Four lane-interleaved permutations. O provides, on __m256i holding one lane of each state:
 *  Xor5(a, b, c, d, e), Chi(a, b, c) = a ^ (~b & c), and Rol<n>(v), rotation left by n. The round
 *  is the scalar permutation's, lane for lane. */
template <class O>
inline void KeccakX4Rounds(uint64_t (&st)[25][4])
{
    using V = __m256i;
    V a[25];
    for (int i = 0; i < 25; ++i) a[i] = _mm256_loadu_si256(reinterpret_cast<const V*>(st[i]));
    for (int round = 0; round < 24; ++round) {
        const V c0 = O::Xor5(a[0], a[5], a[10], a[15], a[20]);
        const V c1 = O::Xor5(a[1], a[6], a[11], a[16], a[21]);
        const V c2 = O::Xor5(a[2], a[7], a[12], a[17], a[22]);
        const V c3 = O::Xor5(a[3], a[8], a[13], a[18], a[23]);
        const V c4 = O::Xor5(a[4], a[9], a[14], a[19], a[24]);
        const V d0 = Xor(c4, O::template Rol<1>(c1));
        const V d1 = Xor(c0, O::template Rol<1>(c2));
        const V d2 = Xor(c1, O::template Rol<1>(c3));
        const V d3 = Xor(c2, O::template Rol<1>(c4));
        const V d4 = Xor(c3, O::template Rol<1>(c0));
        const V b00 = Xor(a[0], d0);
        const V b10 = O::template Rol<1>(Xor(a[1], d1));
        const V b20 = O::template Rol<62>(Xor(a[2], d2));
        const V b05 = O::template Rol<28>(Xor(a[3], d3));
        const V b15 = O::template Rol<27>(Xor(a[4], d4));
        const V b16 = O::template Rol<36>(Xor(a[5], d0));
        const V b01 = O::template Rol<44>(Xor(a[6], d1));
        const V b11 = O::template Rol<6>(Xor(a[7], d2));
        const V b21 = O::template Rol<55>(Xor(a[8], d3));
        const V b06 = O::template Rol<20>(Xor(a[9], d4));
        const V b07 = O::template Rol<3>(Xor(a[10], d0));
        const V b17 = O::template Rol<10>(Xor(a[11], d1));
        const V b02 = O::template Rol<43>(Xor(a[12], d2));
        const V b12 = O::template Rol<25>(Xor(a[13], d3));
        const V b22 = O::template Rol<39>(Xor(a[14], d4));
        const V b23 = O::template Rol<41>(Xor(a[15], d0));
        const V b08 = O::template Rol<45>(Xor(a[16], d1));
        const V b18 = O::template Rol<15>(Xor(a[17], d2));
        const V b03 = O::template Rol<21>(Xor(a[18], d3));
        const V b13 = O::template Rol<8>(Xor(a[19], d4));
        const V b14 = O::template Rol<18>(Xor(a[20], d0));
        const V b24 = O::template Rol<2>(Xor(a[21], d1));
        const V b09 = O::template Rol<61>(Xor(a[22], d2));
        const V b19 = O::template Rol<56>(Xor(a[23], d3));
        const V b04 = O::template Rol<14>(Xor(a[24], d4));
        a[0] = Xor(O::Chi(b00, b01, b02), _mm256_set1_epi64x(int64_t(ROUND_CONSTANTS[round])));
        a[1] = O::Chi(b01, b02, b03); a[2] = O::Chi(b02, b03, b04); a[3] = O::Chi(b03, b04, b00); a[4] = O::Chi(b04, b00, b01);
        a[5] = O::Chi(b05, b06, b07); a[6] = O::Chi(b06, b07, b08); a[7] = O::Chi(b07, b08, b09);
        a[8] = O::Chi(b08, b09, b05); a[9] = O::Chi(b09, b05, b06);
        a[10] = O::Chi(b10, b11, b12); a[11] = O::Chi(b11, b12, b13); a[12] = O::Chi(b12, b13, b14);
        a[13] = O::Chi(b13, b14, b10); a[14] = O::Chi(b14, b10, b11);
        a[15] = O::Chi(b15, b16, b17); a[16] = O::Chi(b16, b17, b18); a[17] = O::Chi(b17, b18, b19);
        a[18] = O::Chi(b18, b19, b15); a[19] = O::Chi(b19, b15, b16);
        a[20] = O::Chi(b20, b21, b22); a[21] = O::Chi(b21, b22, b23); a[22] = O::Chi(b22, b23, b24);
        a[23] = O::Chi(b23, b24, b20); a[24] = O::Chi(b24, b20, b21);
    }
    for (int i = 0; i < 25; ++i) _mm256_storeu_si256(reinterpret_cast<V*>(st[i]), a[i]);
}

} // namespace
} // namespace sha3

#endif // ORRINDEL_CRYPTO_SHA3_X4_ROUNDS_H
