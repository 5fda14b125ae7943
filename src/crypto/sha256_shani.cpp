// SHA-256 kernels on the x86 SHA extensions. Each function carries its own target attribute, so the
// unit builds for any x86-64 and these run only after the selection has seen the SHA flag in CPUID.

#if defined(__x86_64__)

#include <crypto/sha256_kernels.h>
#include <crypto/sha256_rounds.h>

#include <immintrin.h>

#include <cstdint>

#define SHANI_TARGET __attribute__((target("sha,sse4.1")))

namespace sha256 {
namespace {

SHANI_TARGET inline __m128i ByteSwapMask()
{
    return _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
}

/** Four rounds: abef and cdgh are the two-register state of the round instruction, wk = W + K. */
SHANI_TARGET inline void QuadRound(__m128i& abef, __m128i& cdgh, __m128i wk)
{
    cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
    abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(wk, 0x0e));
}

SHANI_TARGET inline __m128i LoadK(const uint32_t* k)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(k));
}

/** The next four schedule words from the previous sixteen (w0 oldest). */
SHANI_TARGET inline __m128i NextWords(__m128i w0, __m128i w1, __m128i w2, __m128i w3)
{
    return _mm_sha256msg2_epu32(_mm_add_epi32(_mm_sha256msg1_epu32(w0, w1), _mm_alignr_epi8(w3, w2, 4)), w3);
}

/** a..h in memory order (two registers) to the round instruction's form, and back. */
SHANI_TARGET inline void ToRoundForm(__m128i abcd, __m128i efgh, __m128i& abef, __m128i& cdgh)
{
    const __m128i badc = _mm_shuffle_epi32(abcd, 0xb1);
    const __m128i hgfe = _mm_shuffle_epi32(efgh, 0x1b);
    abef = _mm_alignr_epi8(badc, hgfe, 8);
    cdgh = _mm_blend_epi16(hgfe, badc, 0xf0);
}

SHANI_TARGET inline void FromRoundForm(__m128i abef, __m128i cdgh, __m128i& abcd, __m128i& efgh)
{
    const __m128i feba = _mm_shuffle_epi32(abef, 0x1b);
    const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xb1);
    abcd = _mm_blend_epi16(feba, dchg, 0xf0);
    efgh = _mm_alignr_epi8(dchg, feba, 8);
}

/** One compression of message words w[0..3] (clobbered) into abef/cdgh; adds the input state back. */
SHANI_TARGET inline void Compress(__m128i& abef, __m128i& cdgh, __m128i w[4])
{
    const __m128i abef_in = abef, cdgh_in = cdgh;
#pragma GCC unroll 16
    for (int q = 0; q < 16; ++q) {
        if (q >= 4) w[q & 3] = NextWords(w[q & 3], w[(q + 1) & 3], w[(q + 2) & 3], w[(q + 3) & 3]);
        QuadRound(abef, cdgh, _mm_add_epi32(w[q & 3], LoadK(K + 4 * q)));
    }
    abef = _mm_add_epi32(abef, abef_in);
    cdgh = _mm_add_epi32(cdgh, cdgh_in);
}

/** Two independent compressions, interleaved so that each chain's round latency hides the other's. */
SHANI_TARGET inline void Compress2(__m128i& abef0, __m128i& cdgh0, __m128i w0[4], __m128i& abef1, __m128i& cdgh1,
                                   __m128i w1[4])
{
    const __m128i abef0_in = abef0, cdgh0_in = cdgh0, abef1_in = abef1, cdgh1_in = cdgh1;
#pragma GCC unroll 16
    for (int q = 0; q < 16; ++q) {
        if (q >= 4) {
            w0[q & 3] = NextWords(w0[q & 3], w0[(q + 1) & 3], w0[(q + 2) & 3], w0[(q + 3) & 3]);
            w1[q & 3] = NextWords(w1[q & 3], w1[(q + 1) & 3], w1[(q + 2) & 3], w1[(q + 3) & 3]);
        }
        const __m128i k = LoadK(K + 4 * q);
        QuadRound(abef0, cdgh0, _mm_add_epi32(w0[q & 3], k));
        QuadRound(abef1, cdgh1, _mm_add_epi32(w1[q & 3], k));
    }
    abef0 = _mm_add_epi32(abef0, abef0_in);
    cdgh0 = _mm_add_epi32(cdgh0, cdgh0_in);
    abef1 = _mm_add_epi32(abef1, abef1_in);
    cdgh1 = _mm_add_epi32(cdgh1, cdgh1_in);
}

SHANI_TARGET inline void LoadBlock(const unsigned char* p, __m128i w[4])
{
    const __m128i mask = ByteSwapMask();
    for (int j = 0; j < 4; ++j) {
        w[j] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * j)), mask);
    }
}

SHANI_TARGET inline void InitialState(__m128i& abef, __m128i& cdgh)
{
    ToRoundForm(_mm_loadu_si128(reinterpret_cast<const __m128i*>(IV)),
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(IV + 4)), abef, cdgh);
}

/** The second-stage block of a double hash: the 32-byte first digest, 0x80, zeros, bit length 256. */
SHANI_TARGET inline void SecondStageBlock(__m128i abef, __m128i cdgh, __m128i w[4])
{
    FromRoundForm(abef, cdgh, w[0], w[1]);
    w[2] = _mm_set_epi32(0, 0, 0, static_cast<int>(0x80000000));
    w[3] = _mm_set_epi32(256, 0, 0, 0);
}

SHANI_TARGET inline void StoreDigest(unsigned char* out, __m128i abef, __m128i cdgh)
{
    __m128i abcd, efgh;
    FromRoundForm(abef, cdgh, abcd, efgh);
    const __m128i mask = ByteSwapMask();
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(abcd, mask));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_shuffle_epi8(efgh, mask));
}

} // namespace

SHANI_TARGET void BlockTransformShaNi(uint32_t* state, const unsigned char* chunk, size_t blocks)
{
    if (blocks == 0) return;
    __m128i abef, cdgh;
    ToRoundForm(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)),
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4)), abef, cdgh);
    for (; blocks > 0; --blocks, chunk += 64) {
        __m128i w[4];
        LoadBlock(chunk, w);
        Compress(abef, cdgh, w);
    }
    __m128i abcd, efgh;
    FromRoundForm(abef, cdgh, abcd, efgh);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), abcd);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), efgh);
}

SHANI_TARGET void DoubleHash64ShaNiWay2(unsigned char* out, const unsigned char* in)
{
    __m128i w0[4], w1[4];
    LoadBlock(in, w0);
    LoadBlock(in + 64, w1);
    __m128i abef0, cdgh0;
    InitialState(abef0, cdgh0);
    __m128i abef1 = abef0, cdgh1 = cdgh0;
    Compress2(abef0, cdgh0, w0, abef1, cdgh1, w1);

    // The padding block: its schedule is constant, so only the rounds remain.
    const __m128i mid_abef0 = abef0, mid_cdgh0 = cdgh0, mid_abef1 = abef1, mid_cdgh1 = cdgh1;
#pragma GCC unroll 16
    for (int q = 0; q < 16; ++q) {
        const __m128i wk = LoadK(PADDING_WK.v + 4 * q);
        QuadRound(abef0, cdgh0, wk);
        QuadRound(abef1, cdgh1, wk);
    }
    abef0 = _mm_add_epi32(abef0, mid_abef0);
    cdgh0 = _mm_add_epi32(cdgh0, mid_cdgh0);
    abef1 = _mm_add_epi32(abef1, mid_abef1);
    cdgh1 = _mm_add_epi32(cdgh1, mid_cdgh1);

    SecondStageBlock(abef0, cdgh0, w0);
    SecondStageBlock(abef1, cdgh1, w1);
    InitialState(abef0, cdgh0);
    abef1 = abef0;
    cdgh1 = cdgh0;
    Compress2(abef0, cdgh0, w0, abef1, cdgh1, w1);
    StoreDigest(out, abef0, cdgh0);
    StoreDigest(out + 32, abef1, cdgh1);
}

} // namespace sha256

#endif // __x86_64__
