// Four Keccak-f[1600] permutations side by side on AVX2, one state per 64-bit lane of each
// register. The target pragma covers only this unit's own code, which runs only after the
// selection has seen AVX2 usable.

#if defined(__x86_64__)

#include <crypto/sha3_kernels.h>

#include <immintrin.h>

#pragma GCC push_options
#pragma GCC target("avx2")

namespace sha3 {
namespace {

using V = __m256i;

inline V Xor(V a, V b) { return _mm256_xor_si256(a, b); }
inline V Xor5(V a, V b, V c, V d, V e) { return Xor(Xor(Xor(a, b), Xor(c, d)), e); }
/** chi's a ^ (~b & c). */
inline V Chi(V a, V b, V c) { return Xor(a, _mm256_andnot_si256(b, c)); }

/** Rotation left by n; the byte-multiple rotations are one byte shuffle instead of two shifts. */
template <int n>
inline V Rol(V v)
{
    if constexpr (n == 8) {
        const V mask = _mm256_setr_epi8(7, 0, 1, 2, 3, 4, 5, 6, 15, 8, 9, 10, 11, 12, 13, 14,
                                        7, 0, 1, 2, 3, 4, 5, 6, 15, 8, 9, 10, 11, 12, 13, 14);
        return _mm256_shuffle_epi8(v, mask);
    } else if constexpr (n == 56) {
        const V mask = _mm256_setr_epi8(1, 2, 3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8,
                                        1, 2, 3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8);
        return _mm256_shuffle_epi8(v, mask);
    } else {
        return _mm256_or_si256(_mm256_slli_epi64(v, n), _mm256_srli_epi64(v, 64 - n));
    }
}

} // namespace

void KeccakF1600x4Avx2(uint64_t (&st)[25][4])
{
    // The same round as the scalar permutation, lane for lane.
    V a[25];
    for (int i = 0; i < 25; ++i) a[i] = _mm256_loadu_si256(reinterpret_cast<const V*>(st[i]));
    for (int round = 0; round < 24; ++round) {
        const V c0 = Xor5(a[0], a[5], a[10], a[15], a[20]);
        const V c1 = Xor5(a[1], a[6], a[11], a[16], a[21]);
        const V c2 = Xor5(a[2], a[7], a[12], a[17], a[22]);
        const V c3 = Xor5(a[3], a[8], a[13], a[18], a[23]);
        const V c4 = Xor5(a[4], a[9], a[14], a[19], a[24]);
        const V d0 = Xor(c4, Rol<1>(c1));
        const V d1 = Xor(c0, Rol<1>(c2));
        const V d2 = Xor(c1, Rol<1>(c3));
        const V d3 = Xor(c2, Rol<1>(c4));
        const V d4 = Xor(c3, Rol<1>(c0));
        const V b00 = Xor(a[0], d0);
        const V b10 = Rol<1>(Xor(a[1], d1));
        const V b20 = Rol<62>(Xor(a[2], d2));
        const V b05 = Rol<28>(Xor(a[3], d3));
        const V b15 = Rol<27>(Xor(a[4], d4));
        const V b16 = Rol<36>(Xor(a[5], d0));
        const V b01 = Rol<44>(Xor(a[6], d1));
        const V b11 = Rol<6>(Xor(a[7], d2));
        const V b21 = Rol<55>(Xor(a[8], d3));
        const V b06 = Rol<20>(Xor(a[9], d4));
        const V b07 = Rol<3>(Xor(a[10], d0));
        const V b17 = Rol<10>(Xor(a[11], d1));
        const V b02 = Rol<43>(Xor(a[12], d2));
        const V b12 = Rol<25>(Xor(a[13], d3));
        const V b22 = Rol<39>(Xor(a[14], d4));
        const V b23 = Rol<41>(Xor(a[15], d0));
        const V b08 = Rol<45>(Xor(a[16], d1));
        const V b18 = Rol<15>(Xor(a[17], d2));
        const V b03 = Rol<21>(Xor(a[18], d3));
        const V b13 = Rol<8>(Xor(a[19], d4));
        const V b14 = Rol<18>(Xor(a[20], d0));
        const V b24 = Rol<2>(Xor(a[21], d1));
        const V b09 = Rol<61>(Xor(a[22], d2));
        const V b19 = Rol<56>(Xor(a[23], d3));
        const V b04 = Rol<14>(Xor(a[24], d4));
        a[0] = Xor(Chi(b00, b01, b02), _mm256_set1_epi64x(int64_t(ROUND_CONSTANTS[round])));
        a[1] = Chi(b01, b02, b03); a[2] = Chi(b02, b03, b04); a[3] = Chi(b03, b04, b00); a[4] = Chi(b04, b00, b01);
        a[5] = Chi(b05, b06, b07); a[6] = Chi(b06, b07, b08); a[7] = Chi(b07, b08, b09);
        a[8] = Chi(b08, b09, b05); a[9] = Chi(b09, b05, b06);
        a[10] = Chi(b10, b11, b12); a[11] = Chi(b11, b12, b13); a[12] = Chi(b12, b13, b14);
        a[13] = Chi(b13, b14, b10); a[14] = Chi(b14, b10, b11);
        a[15] = Chi(b15, b16, b17); a[16] = Chi(b16, b17, b18); a[17] = Chi(b17, b18, b19);
        a[18] = Chi(b18, b19, b15); a[19] = Chi(b19, b15, b16);
        a[20] = Chi(b20, b21, b22); a[21] = Chi(b21, b22, b23); a[22] = Chi(b22, b23, b24);
        a[23] = Chi(b23, b24, b20); a[24] = Chi(b24, b20, b21);
    }
    for (int i = 0; i < 25; ++i) _mm256_storeu_si256(reinterpret_cast<V*>(st[i]), a[i]);
}

} // namespace sha3

#pragma GCC pop_options

#endif // __x86_64__
