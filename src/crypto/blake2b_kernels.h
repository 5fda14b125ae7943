#ifndef ORRINDEL_CRYPTO_BLAKE2B_KERNELS_H
#define ORRINDEL_CRYPTO_BLAKE2B_KERNELS_H

// Internal to the crypto library: the BLAKE2b constants shared by the sequential code and the vector
// kernel, and that kernel (run only once the processor has shown AVX2).

#include <cstddef>
#include <cstdint>

namespace blake2b_detail {

inline constexpr uint64_t IV[8] = {
    0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b, 0xa54ff53a5f1d36f1,
    0x510e527fade682d1, 0x9b05688c2b3e6c1f, 0x1f83d9abfb41bd6b, 0x5be0cd19137e2179,
};

/** The message word permutations of the twelve rounds (rounds 10 and 11 repeat 0 and 1). */
inline constexpr uint8_t SIGMA[12][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4}, {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13}, {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11}, {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5}, {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
};

#if defined(__x86_64__)
/** The compression function F of RFC 7693 on one 128-byte block in AVX2 registers: h is the chaining value, t the
 *  byte counter (low word first), f the finalisation flags. */
void CompressAvx2(uint64_t h[8], const unsigned char* block, const uint64_t t[2], const uint64_t f[2]);
/** Blake2b512OneBlockX4 in AVX2 registers. */
void OneBlockX4Avx2(const unsigned char* const in[4], size_t inlen, unsigned char* const out[4]);
/** Blake2bMessagesX4 in AVX2 registers. */
void MessagesX4Avx2(const unsigned char* const in[4], size_t inlen, size_t outlen, unsigned char* const out[4]);
/** Blake2bHeadedMessagesX4 in AVX2 registers. */
void HeadedMessagesX4Avx2(const unsigned char* head, size_t head_len, const unsigned char* const body[4],
                          size_t body_len, size_t outlen, unsigned char* const out[4]);
#endif

} // namespace blake2b_detail

#endif // ORRINDEL_CRYPTO_BLAKE2B_KERNELS_H
