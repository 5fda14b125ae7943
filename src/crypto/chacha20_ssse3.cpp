// ChaCha20 on four blocks at once: one SSSE3 register per state word, one 32-bit lane per block. The
// target pragma covers only this unit's own code, which runs only after the selection has seen SSSE3.

#if defined(__x86_64__)

#include <crypto/chacha20_kernels.h>
#include <crypto/cleanse.h>

#include <cstddef>
#include <cstdint>

#pragma GCC push_options
#pragma GCC target("ssse3")

#include <immintrin.h>

namespace chacha20 {
namespace {

inline __m128i Ssse3RotL(__m128i x, int n) { return _mm_or_si128(_mm_slli_epi32(x, n), _mm_srli_epi32(x, 32 - n)); }

#define CHACHA20_SSSE3_QR(a, b, c, d)                                               \
    a = _mm_add_epi32(a, b); d = _mm_shuffle_epi8(_mm_xor_si128(d, a), rot16);    \
    c = _mm_add_epi32(c, d); b = Ssse3RotL(_mm_xor_si128(b, c), 12);              \
    a = _mm_add_epi32(a, b); d = _mm_shuffle_epi8(_mm_xor_si128(d, a), rot8);     \
    c = _mm_add_epi32(c, d); b = Ssse3RotL(_mm_xor_si128(b, c), 7);

/** Four blocks from counter input[8] on (which must not wrap inside them). */
inline void Ssse3Way4(const uint32_t* input, const unsigned char* in, unsigned char* out)
{
    const __m128i rot16 = _mm_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13);
    const __m128i rot8 = _mm_setr_epi8(3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14);
    __m128i j[16];
    j[0] = _mm_set1_epi32(0x61707865);
    j[1] = _mm_set1_epi32(0x3320646e);
    j[2] = _mm_set1_epi32(0x79622d32);
    j[3] = _mm_set1_epi32(0x6b206574);
    for (int i = 0; i < 8; ++i) j[4 + i] = _mm_set1_epi32(static_cast<int>(input[i]));
    j[12] = _mm_add_epi32(_mm_set1_epi32(static_cast<int>(input[8])), _mm_setr_epi32(0, 1, 2, 3));
    for (int i = 13; i < 16; ++i) j[i] = _mm_set1_epi32(static_cast<int>(input[i - 4]));

    __m128i x0 = j[0], x1 = j[1], x2 = j[2], x3 = j[3], x4 = j[4], x5 = j[5], x6 = j[6], x7 = j[7];
    __m128i x8 = j[8], x9 = j[9], x10 = j[10], x11 = j[11], x12 = j[12], x13 = j[13], x14 = j[14], x15 = j[15];
    for (int i = 0; i < 10; ++i) {
        CHACHA20_SSSE3_QR(x0, x4, x8, x12);
        CHACHA20_SSSE3_QR(x1, x5, x9, x13);
        CHACHA20_SSSE3_QR(x2, x6, x10, x14);
        CHACHA20_SSSE3_QR(x3, x7, x11, x15);
        CHACHA20_SSSE3_QR(x0, x5, x10, x15);
        CHACHA20_SSSE3_QR(x1, x6, x11, x12);
        CHACHA20_SSSE3_QR(x2, x7, x8, x13);
        CHACHA20_SSSE3_QR(x3, x4, x9, x14);
    }
    const __m128i x[16] = {x0, x1, x2, x3, x4, x5, x6, x7, x8, x9, x10, x11, x12, x13, x14, x15};
    for (int g = 0; g < 4; ++g) {
        // Words 4g..4g+3 of the four blocks, transposed so that each register holds one block's 16 bytes.
        const __m128i a = _mm_add_epi32(x[4 * g], j[4 * g]), b = _mm_add_epi32(x[4 * g + 1], j[4 * g + 1]);
        const __m128i c = _mm_add_epi32(x[4 * g + 2], j[4 * g + 2]), d = _mm_add_epi32(x[4 * g + 3], j[4 * g + 3]);
        const __m128i t0 = _mm_unpacklo_epi32(a, b), t1 = _mm_unpacklo_epi32(c, d);
        const __m128i t2 = _mm_unpackhi_epi32(a, b), t3 = _mm_unpackhi_epi32(c, d);
        const __m128i blk[4] = {_mm_unpacklo_epi64(t0, t1), _mm_unpackhi_epi64(t0, t1), _mm_unpacklo_epi64(t2, t3),
                                _mm_unpackhi_epi64(t2, t3)};
        for (int k = 0; k < 4; ++k) {
            const size_t off = 64 * k + 16 * g;
            __m128i v = blk[k];
            if (in) v = _mm_xor_si128(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + off)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + off), v);
        }
    }
}

#undef CHACHA20_SSSE3_QR

} // namespace

void CryptSsse3(uint32_t* input, const unsigned char* in, unsigned char* out, size_t blocks)
{
    for (; blocks >= 4; blocks -= 4, out += 256) {
        if (input[8] > UINT32_MAX - 3) {
            // The counter wraps inside these blocks; the portable code carries it.
            CryptGeneric(input, in, out, 4);
        } else {
            Ssse3Way4(input, in, out);
            if ((input[8] += 4) == 0) ++input[9];
        }
        if (in) in += 256;
    }
    if (blocks >= 2 && input[8] <= UINT32_MAX - 3) {
        // Two or three blocks left: a whole batch costs less than the portable code on them.
        alignas(64) unsigned char keystream[256];
        Ssse3Way4(input, nullptr, keystream);
        TakeKeystream(keystream, in, out, blocks);
        CleanseMemory(keystream, sizeof(keystream));
        if ((input[8] += static_cast<uint32_t>(blocks)) == 0) ++input[9];
        return;
    }
    CryptGeneric(input, in, out, blocks);
}

} // namespace chacha20

#pragma GCC pop_options

#endif // __x86_64__
