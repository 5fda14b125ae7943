// ChaCha20 on eight blocks at once: one AVX2 register per state word, one 32-bit lane per block. The
// target pragma covers only this unit's own code, which runs only after the selection has seen AVX2.

#if defined(__x86_64__)

#include <crypto/chacha20_kernels.h>
#include <crypto/cleanse.h>

#include <cstddef>
#include <cstdint>

#pragma GCC push_options
#pragma GCC target("avx2")

#include <immintrin.h>

namespace chacha20 {
namespace {

inline __m256i Avx2RotL(__m256i x, int n) { return _mm256_or_si256(_mm256_slli_epi32(x, n), _mm256_srli_epi32(x, 32 - n)); }

#define CHACHA20_AVX2_QR(a, b, c, d)                                                         \
    a = _mm256_add_epi32(a, b); d = _mm256_shuffle_epi8(_mm256_xor_si256(d, a), rot16);    \
    c = _mm256_add_epi32(c, d); b = Avx2RotL(_mm256_xor_si256(b, c), 12);                  \
    a = _mm256_add_epi32(a, b); d = _mm256_shuffle_epi8(_mm256_xor_si256(d, a), rot8);     \
    c = _mm256_add_epi32(c, d); b = Avx2RotL(_mm256_xor_si256(b, c), 7);

/** Writes 32 bytes at off, XORed with the input when there is one. */
inline void Avx2Put(const unsigned char* in, unsigned char* out, size_t off, __m256i v)
{
    if (in) v = _mm256_xor_si256(v, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + off)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + off), v);
}

/** Eight blocks from counter input[8] on (which must not wrap inside them). */
inline void Avx2Way8(const uint32_t* input, const unsigned char* in, unsigned char* out)
{
    const __m256i rot16 = _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13,
                                           2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13);
    const __m256i rot8 = _mm256_setr_epi8(3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14,
                                          3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14);
    __m256i j[16];
    j[0] = _mm256_set1_epi32(0x61707865);
    j[1] = _mm256_set1_epi32(0x3320646e);
    j[2] = _mm256_set1_epi32(0x79622d32);
    j[3] = _mm256_set1_epi32(0x6b206574);
    for (int i = 0; i < 8; ++i) j[4 + i] = _mm256_set1_epi32(static_cast<int>(input[i]));
    j[12] = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(input[8])), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    for (int i = 13; i < 16; ++i) j[i] = _mm256_set1_epi32(static_cast<int>(input[i - 4]));

    __m256i x0 = j[0], x1 = j[1], x2 = j[2], x3 = j[3], x4 = j[4], x5 = j[5], x6 = j[6], x7 = j[7];
    __m256i x8 = j[8], x9 = j[9], x10 = j[10], x11 = j[11], x12 = j[12], x13 = j[13], x14 = j[14], x15 = j[15];
    for (int i = 0; i < 10; ++i) {
        CHACHA20_AVX2_QR(x0, x4, x8, x12);
        CHACHA20_AVX2_QR(x1, x5, x9, x13);
        CHACHA20_AVX2_QR(x2, x6, x10, x14);
        CHACHA20_AVX2_QR(x3, x7, x11, x15);
        CHACHA20_AVX2_QR(x0, x5, x10, x15);
        CHACHA20_AVX2_QR(x1, x6, x11, x12);
        CHACHA20_AVX2_QR(x2, x7, x8, x13);
        CHACHA20_AVX2_QR(x3, x4, x9, x14);
    }
    const __m256i x[16] = {x0, x1, x2, x3, x4, x5, x6, x7, x8, x9, x10, x11, x12, x13, x14, x15};
    // Per group of four words, a 4x4 transpose inside each 128-bit half: blk[g][k] holds words 4g..4g+3
    // of block k in its low half and of block k + 4 in its high half.
    __m256i blk[4][4];
    for (int g = 0; g < 4; ++g) {
        const __m256i a = _mm256_add_epi32(x[4 * g], j[4 * g]), b = _mm256_add_epi32(x[4 * g + 1], j[4 * g + 1]);
        const __m256i c = _mm256_add_epi32(x[4 * g + 2], j[4 * g + 2]), d = _mm256_add_epi32(x[4 * g + 3], j[4 * g + 3]);
        const __m256i t0 = _mm256_unpacklo_epi32(a, b), t1 = _mm256_unpacklo_epi32(c, d);
        const __m256i t2 = _mm256_unpackhi_epi32(a, b), t3 = _mm256_unpackhi_epi32(c, d);
        blk[g][0] = _mm256_unpacklo_epi64(t0, t1);
        blk[g][1] = _mm256_unpackhi_epi64(t0, t1);
        blk[g][2] = _mm256_unpacklo_epi64(t2, t3);
        blk[g][3] = _mm256_unpackhi_epi64(t2, t3);
    }
    for (int k = 0; k < 4; ++k) {
        Avx2Put(in, out, 64 * k, _mm256_permute2x128_si256(blk[0][k], blk[1][k], 0x20));
        Avx2Put(in, out, 64 * k + 32, _mm256_permute2x128_si256(blk[2][k], blk[3][k], 0x20));
        Avx2Put(in, out, 64 * (k + 4), _mm256_permute2x128_si256(blk[0][k], blk[1][k], 0x31));
        Avx2Put(in, out, 64 * (k + 4) + 32, _mm256_permute2x128_si256(blk[2][k], blk[3][k], 0x31));
    }
}

#undef CHACHA20_AVX2_QR

} // namespace

void CryptAvx2(uint32_t* input, const unsigned char* in, unsigned char* out, size_t blocks)
{
    for (; blocks >= 8; blocks -= 8, out += 512) {
        if (input[8] > UINT32_MAX - 7) {
            // The counter wraps inside these blocks; the portable code carries it.
            CryptGeneric(input, in, out, 8);
        } else {
            Avx2Way8(input, in, out);
            if ((input[8] += 8) == 0) ++input[9];
        }
        if (in) in += 512;
    }
    if (blocks >= 5 && input[8] <= UINT32_MAX - 7) {
        // Five to seven blocks left: one whole batch, of which only these are used.
        alignas(64) unsigned char keystream[512];
        Avx2Way8(input, nullptr, keystream);
        TakeKeystream(keystream, in, out, blocks);
        CleanseMemory(keystream, sizeof(keystream));
        if ((input[8] += static_cast<uint32_t>(blocks)) == 0) ++input[9];
        return;
    }
    CryptSsse3(input, in, out, blocks);
}

} // namespace chacha20

#pragma GCC pop_options

#endif // __x86_64__
