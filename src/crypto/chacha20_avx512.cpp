// ChaCha20 on sixteen blocks at once: one AVX-512 register per state word, one 32-bit lane per block, with
// the processor's own rotations. The target pragma covers only this unit's own code, which runs only after
// the selection has seen AVX-512F in CPUID and the operating system saving its register state.

#if defined(__x86_64__)

#include <crypto/chacha20_kernels.h>

#include <cstddef>
#include <cstdint>

#pragma GCC push_options
#pragma GCC target("avx512f")

#include <immintrin.h>

namespace chacha20 {
namespace {

/** The rotation with every lane selected: the unmasked intrinsic starts from an undefined register, which
 *  the compiler reports as uninitialised. */
template <int N>
inline __m512i Avx512RotL(__m512i x)
{
    return _mm512_mask_rol_epi32(x, 0xFFFF, x, N);
}

#define CHACHA20_AVX512_QR(a, b, c, d)                                                           \
    a = _mm512_add_epi32(a, b); d = Avx512RotL<16>(_mm512_xor_si512(d, a));              \
    c = _mm512_add_epi32(c, d); b = Avx512RotL<12>(_mm512_xor_si512(b, c));              \
    a = _mm512_add_epi32(a, b); d = Avx512RotL<8>(_mm512_xor_si512(d, a));               \
    c = _mm512_add_epi32(c, d); b = Avx512RotL<7>(_mm512_xor_si512(b, c));

/** Writes one 64-byte block at off, XORed with the input when there is one. */
inline void Avx512Put(const unsigned char* in, unsigned char* out, size_t off, __m512i v)
{
    if (in) v = _mm512_xor_si512(v, _mm512_loadu_si512(in + off));
    _mm512_storeu_si512(out + off, v);
}

/** Sixteen blocks from counter input[8] on (which must not wrap inside them), of which the first `keep` are
 *  written: a short tail stores straight to its place, with no keystream left over to wipe. */
inline void Avx512Way16(const uint32_t* input, const unsigned char* in, unsigned char* out, size_t keep = 16)
{
    __m512i j[16];
    j[0] = _mm512_set1_epi32(0x61707865);
    j[1] = _mm512_set1_epi32(0x3320646e);
    j[2] = _mm512_set1_epi32(0x79622d32);
    j[3] = _mm512_set1_epi32(0x6b206574);
    for (int i = 0; i < 8; ++i) j[4 + i] = _mm512_set1_epi32(static_cast<int>(input[i]));
    j[12] = _mm512_add_epi32(_mm512_set1_epi32(static_cast<int>(input[8])),
                             _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
    for (int i = 13; i < 16; ++i) j[i] = _mm512_set1_epi32(static_cast<int>(input[i - 4]));

    __m512i x0 = j[0], x1 = j[1], x2 = j[2], x3 = j[3], x4 = j[4], x5 = j[5], x6 = j[6], x7 = j[7];
    __m512i x8 = j[8], x9 = j[9], x10 = j[10], x11 = j[11], x12 = j[12], x13 = j[13], x14 = j[14], x15 = j[15];
    for (int i = 0; i < 10; ++i) {
        CHACHA20_AVX512_QR(x0, x4, x8, x12);
        CHACHA20_AVX512_QR(x1, x5, x9, x13);
        CHACHA20_AVX512_QR(x2, x6, x10, x14);
        CHACHA20_AVX512_QR(x3, x7, x11, x15);
        CHACHA20_AVX512_QR(x0, x5, x10, x15);
        CHACHA20_AVX512_QR(x1, x6, x11, x12);
        CHACHA20_AVX512_QR(x2, x7, x8, x13);
        CHACHA20_AVX512_QR(x3, x4, x9, x14);
    }
    const __m512i x[16] = {x0, x1, x2, x3, x4, x5, x6, x7, x8, x9, x10, x11, x12, x13, x14, x15};
    // Per group of four words, a 4x4 transpose inside each 128-bit quarter: blk[g][k] holds words 4g..4g+3 of
    // block k + 4q in its quarter q.
    __m512i blk[4][4];
    for (int g = 0; g < 4; ++g) {
        const __m512i a = _mm512_add_epi32(x[4 * g], j[4 * g]), b = _mm512_add_epi32(x[4 * g + 1], j[4 * g + 1]);
        const __m512i c = _mm512_add_epi32(x[4 * g + 2], j[4 * g + 2]), d = _mm512_add_epi32(x[4 * g + 3], j[4 * g + 3]);
        const __m512i t0 = _mm512_unpacklo_epi32(a, b), t1 = _mm512_unpacklo_epi32(c, d);
        const __m512i t2 = _mm512_unpackhi_epi32(a, b), t3 = _mm512_unpackhi_epi32(c, d);
        blk[g][0] = _mm512_unpacklo_epi64(t0, t1);
        blk[g][1] = _mm512_unpackhi_epi64(t0, t1);
        blk[g][2] = _mm512_unpacklo_epi64(t2, t3);
        blk[g][3] = _mm512_unpackhi_epi64(t2, t3);
    }
    // Then a 4x4 transpose of the quarters across the four groups: one register per block.
    for (int k = 0; k < 4; ++k) {
        const __m512i u0 = _mm512_shuffle_i32x4(blk[0][k], blk[1][k], 0x44); // g0q0 g0q1 g1q0 g1q1
        const __m512i u1 = _mm512_shuffle_i32x4(blk[0][k], blk[1][k], 0xee); // g0q2 g0q3 g1q2 g1q3
        const __m512i u2 = _mm512_shuffle_i32x4(blk[2][k], blk[3][k], 0x44);
        const __m512i u3 = _mm512_shuffle_i32x4(blk[2][k], blk[3][k], 0xee);
        const size_t b = static_cast<size_t>(k);
        if (b < keep) Avx512Put(in, out, 64 * b, _mm512_shuffle_i32x4(u0, u2, 0x88));
        if (b + 4 < keep) Avx512Put(in, out, 64 * (b + 4), _mm512_shuffle_i32x4(u0, u2, 0xdd));
        if (b + 8 < keep) Avx512Put(in, out, 64 * (b + 8), _mm512_shuffle_i32x4(u1, u3, 0x88));
        if (b + 12 < keep) Avx512Put(in, out, 64 * (b + 12), _mm512_shuffle_i32x4(u1, u3, 0xdd));
    }
}

#undef CHACHA20_AVX512_QR

} // namespace

void CryptAvx512(uint32_t* input, const unsigned char* in, unsigned char* out, size_t blocks)
{
    for (; blocks >= 16; blocks -= 16, out += 1024) {
        if (input[8] > UINT32_MAX - 15) {
            // The counter wraps inside these blocks; the portable code carries it.
            CryptGeneric(input, in, out, 16);
        } else {
            Avx512Way16(input, in, out);
            if ((input[8] += 16) == 0) ++input[9];
        }
        if (in) in += 1024;
    }
    if (blocks >= 2 && input[8] <= UINT32_MAX - 15) {
        // Two to fifteen blocks left: one whole batch, of which only these are used, costs less than the
        // narrower kernels.
        Avx512Way16(input, in, out, blocks);
        if ((input[8] += static_cast<uint32_t>(blocks)) == 0) ++input[9];
        return;
    }
    CryptAvx2(input, in, out, blocks);
}

} // namespace chacha20

#pragma GCC pop_options

#endif // __x86_64__
