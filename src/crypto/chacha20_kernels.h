#ifndef ORRINDEL_CRYPTO_CHACHA20_KERNELS_H
#define ORRINDEL_CRYPTO_CHACHA20_KERNELS_H

// The ChaCha20 block kernels and the process-wide pointer through which every ChaCha20 stream reaches
// them. Internal to the crypto library (and its tests); callers use crypto/chacha20.h.

#include <crypto/common.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace chacha20 {

/** Writes `blocks` consecutive keystream blocks for the state words `input` (key words, block counter,
 *  the three nonce words), XORed with `in` unless it is null, to `out`, and advances the block counter
 *  in `input`, carrying into the first nonce word when it wraps. `in` and `out` may be the same memory
 *  (no other overlap); any alignment. Every kernel gives the same bytes as the portable one. */
using CryptFn = void (*)(uint32_t* input, const unsigned char* in, unsigned char* out, size_t blocks);

void CryptGeneric(uint32_t* input, const unsigned char* in, unsigned char* out, size_t blocks);

/** out = a XOR b over n bytes, sixteen or eight at a time (any alignment; out may be a or b): a byte loop costs as
 *  much as the keystream of a short message. */
inline void XorBytes(unsigned char* out, const unsigned char* a, const unsigned char* b, size_t n)
{
    size_t i = 0;
#if defined(__SSE2__)
    for (; i + 16 <= n; i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
        const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_xor_si128(x, y));
    }
#endif
    for (; i + 8 <= n; i += 8) {
        uint64_t x, y;
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        x ^= y;
        std::memcpy(out + i, &x, 8);
    }
    for (; i < n; ++i) out[i] = a[i] ^ b[i];
}

/** One quarter round on four state words. */
CRYPTO_ALWAYS_INLINE void QuarterRound(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d)
{
    a += b; d = RotL32(d ^ a, 16);
    c += d; b = RotL32(b ^ c, 12);
    a += b; d = RotL32(d ^ a, 8);
    c += d; b = RotL32(b ^ c, 7);
}

/** A column round and a diagonal round on the sixteen state words. */
CRYPTO_ALWAYS_INLINE void DoubleRound(uint32_t* x)
{
    QuarterRound(x[0], x[4], x[8], x[12]);
    QuarterRound(x[1], x[5], x[9], x[13]);
    QuarterRound(x[2], x[6], x[10], x[14]);
    QuarterRound(x[3], x[7], x[11], x[15]);
    QuarterRound(x[0], x[5], x[10], x[15]);
    QuarterRound(x[1], x[6], x[11], x[12]);
    QuarterRound(x[2], x[7], x[8], x[13]);
    QuarterRound(x[3], x[4], x[9], x[14]);
}

/** Writes the first `blocks` blocks of `keystream` (a kernel's whole batch, when fewer blocks are wanted) to
 *  out, XORed with `in` unless it is null. The caller wipes the batch. */
void TakeKeystream(const unsigned char* keystream, const unsigned char* in, unsigned char* out, size_t blocks);

#if defined(__x86_64__)
/** Four blocks at once in SSSE3 registers, also for two or three left over. */
void CryptSsse3(uint32_t* input, const unsigned char* in, unsigned char* out, size_t blocks);
/** Eight blocks at once in AVX2 registers, also for seven left over; one to six left over go two to a
 *  register (a row of each block per 128-bit half), so a short message pays for the blocks it takes. */
void CryptAvx2(uint32_t* input, const unsigned char* in, unsigned char* out, size_t blocks);
/** Sixteen blocks at once in AVX-512 registers, also for two to fifteen left over; a single block goes to
 *  the portable code. */
void CryptAvx512(uint32_t* input, const unsigned char* in, unsigned char* out, size_t blocks);
#endif

} // namespace chacha20

// Written only by SelectChaCha20Implementation (before other threads encrypt); read everywhere else.
extern chacha20::CryptFn g_chacha20_crypt;

#endif // ORRINDEL_CRYPTO_CHACHA20_KERNELS_H
