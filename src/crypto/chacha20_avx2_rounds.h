#ifndef ORRINDEL_CRYPTO_CHACHA20_AVX2_ROUNDS_H
#define ORRINDEL_CRYPTO_CHACHA20_AVX2_ROUNDS_H

// The AVX2 ChaCha20 batches, shared by the stream kernel and the AEAD's one-pass paths. Included after a unit's
// `#pragma GCC target` (AVX2 at least) and in an anonymous namespace, so each unit gets its own copy for its own
// instruction set.
//
// A batch hands each 32 bytes of keystream to a sink, sink(offset, bytes), offset counted from the batch's first
// block, rather than storing it: the stream kernel XORs and stores, the AEAD also keeps the one-time key. Between
// the rounds a batch of eight calls between(i), i from 0 to 19, and rows after each double round i, 0 to 9: there
// the AEAD runs Poly1305 on earlier ciphertext (or on the ciphertext it opens), and a block goes to integer
// registers. The rounds wait on their own chain of vector results, which leaves the integer units free.

#include <crypto/chacha20_kernels.h>
#include <crypto/common.h>

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace chacha20 {
namespace {

/** A between() that does nothing. */
struct NoWorkBetweenRounds {
    void operator()(int) const {}
};

inline __m256i Avx2RotL(__m256i x, int n) { return _mm256_or_si256(_mm256_slli_epi32(x, n), _mm256_srli_epi32(x, 32 - n)); }

inline __m256i Avx2Rot16Mask()
{
    return _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9,
                            14, 15, 12, 13);
}
inline __m256i Avx2Rot8Mask()
{
    return _mm256_setr_epi8(3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14, 3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10,
                            15, 12, 13, 14);
}

/** One quarter round, on lanes (one block per 32-bit lane) or on whole rows (four columns of two blocks). */
#define CHACHA20_AVX2_QR(a, b, c, d)                                                         \
    a = _mm256_add_epi32(a, b); d = _mm256_shuffle_epi8(_mm256_xor_si256(d, a), rot16);    \
    c = _mm256_add_epi32(c, d); b = Avx2RotL(_mm256_xor_si256(b, c), 12);                  \
    a = _mm256_add_epi32(a, b); d = _mm256_shuffle_epi8(_mm256_xor_si256(d, a), rot8);     \
    c = _mm256_add_epi32(c, d); b = Avx2RotL(_mm256_xor_si256(b, c), 7);

/** Eight blocks from counter input[8] on (which must not wrap inside them), one per 32-bit lane. */
template <typename Sink, typename Between = NoWorkBetweenRounds>
inline void Avx2Way8(const uint32_t* input, Sink&& sink, Between&& between = Between{})
{
    alignas(32) const __m256i rot16 = Avx2Rot16Mask(), rot8 = Avx2Rot8Mask();
    __m256i j[16];
    j[0] = _mm256_set1_epi32(0x61707865);
    j[1] = _mm256_set1_epi32(0x3320646e);
    j[2] = _mm256_set1_epi32(0x79622d32);
    j[3] = _mm256_set1_epi32(0x6b206574);
    for (int i = 0; i < 8; ++i) j[4 + i] = _mm256_set1_epi32(static_cast<int>(input[i]));
    j[12] = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(input[8])), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    for (int i = 13; i < 16; ++i) j[i] = _mm256_set1_epi32(static_cast<int>(input[i - 4]));

    __m256i x0 = j[0], x1 = j[1], x2 = j[2], x3 = j[3], x4 = j[4], x5 = j[5], x6 = j[6], x7 = j[7];
    __m256i x12 = j[12], x13 = j[13], x14 = j[14], x15 = j[15];
    // Sixteen state words and the rotations' temporaries do not fit the sixteen vector registers, and the compiler's
    // spills landed on the chain of dependent steps (a batch took a third longer than its rounds' latency). So the
    // rounds are written out: words 8 to 11 live in memory, two at a time in registers 12 and 13 for the pair of
    // quarter rounds that uses them, with registers 14 and 15 for the rotations. A stored word is next read at least
    // a quarter round later, after its store has been forwarded.
    alignas(32) __m256i c[4] = {j[8], j[9], j[10], j[11]};
    // Half of two quarter rounds side by side (registers a0, b0, d0 and a1, b1, d1; their words c in ymm12 and ymm13):
    // a += b; d ^= a; d <<<= 16 or 8 (a byte shuffle); c += d; b ^= c; b <<<= left (the shifts by left and 32 - left).
#define CHACHA20_AVX2_HALF_QR_PAIR(a0, b0, d0, a1, b1, d1, rot, left, right)                                        \
    "vpaddd %[" #b0 "], %[" #a0 "], %[" #a0 "]\n\t"                                                                  \
    "vpaddd %[" #b1 "], %[" #a1 "], %[" #a1 "]\n\t"                                                                  \
    "vpxor %[" #a0 "], %[" #d0 "], %[" #d0 "]\n\t"                                                                   \
    "vpxor %[" #a1 "], %[" #d1 "], %[" #d1 "]\n\t"                                                                   \
    "vpshufb %[" #rot "], %[" #d0 "], %[" #d0 "]\n\t"                                                                \
    "vpshufb %[" #rot "], %[" #d1 "], %[" #d1 "]\n\t"                                                                \
    "vpaddd %[" #d0 "], %%ymm12, %%ymm12\n\t"                                                                        \
    "vpaddd %[" #d1 "], %%ymm13, %%ymm13\n\t"                                                                        \
    "vpxor %%ymm12, %[" #b0 "], %[" #b0 "]\n\t"                                                                      \
    "vpxor %%ymm13, %[" #b1 "], %[" #b1 "]\n\t"                                                                      \
    "vpsrld $" #right ", %[" #b0 "], %%ymm14\n\t"                                                                    \
    "vpsrld $" #right ", %[" #b1 "], %%ymm15\n\t"                                                                    \
    "vpslld $" #left ", %[" #b0 "], %[" #b0 "]\n\t"                                                                  \
    "vpslld $" #left ", %[" #b1 "], %[" #b1 "]\n\t"                                                                  \
    "vpor %%ymm14, %[" #b0 "], %[" #b0 "]\n\t"                                                                       \
    "vpor %%ymm15, %[" #b1 "], %[" #b1 "]\n\t"
#define CHACHA20_AVX2_QR_PAIR(a0, b0, d0, a1, b1, d1)                                                               \
    CHACHA20_AVX2_HALF_QR_PAIR(a0, b0, d0, a1, b1, d1, rot16, 12, 20)                                               \
    CHACHA20_AVX2_HALF_QR_PAIR(a0, b0, d0, a1, b1, d1, rot8, 7, 25)
#define CHACHA20_AVX2_OPERANDS                                                                                        \
    : [x0] "+x"(x0), [x1] "+x"(x1), [x2] "+x"(x2), [x3] "+x"(x3), [x4] "+x"(x4), [x5] "+x"(x5), [x6] "+x"(x6),     \
      [x7] "+x"(x7), [x12] "+x"(x12), [x13] "+x"(x13), [x14] "+x"(x14), [x15] "+x"(x15), "+m"(c)                 \
    : [c] "r"(c), [rot16] "m"(rot16), [rot8] "m"(rot8)                                                            \
    : "xmm12", "xmm13", "xmm14", "xmm15"
    // The pair with its words c at bytes c0 and c1 of the array in memory.
#define CHACHA20_AVX2_QR_PAIR_AT(c0, c1, a0, b0, d0, a1, b1, d1)                                                     \
    "vmovdqa " #c0 "(%[c]), %%ymm12\n\t"                                                                             \
    "vmovdqa " #c1 "(%[c]), %%ymm13\n\t"                                                                             \
    CHACHA20_AVX2_QR_PAIR(a0, b0, d0, a1, b1, d1)                                                                    \
    "vmovdqa %%ymm12, " #c0 "(%[c])\n\t"                                                                             \
    "vmovdqa %%ymm13, " #c1 "(%[c])\n\t"
    for (int i = 0; i < 10; ++i) {
        // Columns: words 8 and 9, then 10 and 11.
        __asm__(CHACHA20_AVX2_QR_PAIR_AT(0, 32, x0, x4, x12, x1, x5, x13)
                CHACHA20_AVX2_QR_PAIR_AT(64, 96, x2, x6, x14, x3, x7, x15)
                CHACHA20_AVX2_OPERANDS);
        between(2 * i);
        // Diagonals: (0, 5, 10, 15) and (1, 6, 11, 12), then (2, 7, 8, 13) and (3, 4, 9, 14).
        __asm__(CHACHA20_AVX2_QR_PAIR_AT(64, 96, x0, x5, x15, x1, x6, x12)
                CHACHA20_AVX2_QR_PAIR_AT(0, 32, x2, x7, x13, x3, x4, x14)
                CHACHA20_AVX2_OPERANDS);
        between(2 * i + 1);
    }
#undef CHACHA20_AVX2_OPERANDS
#undef CHACHA20_AVX2_QR_PAIR_AT
#undef CHACHA20_AVX2_QR_PAIR
#undef CHACHA20_AVX2_HALF_QR_PAIR
    const __m256i x[16] = {x0, x1, x2, x3, x4, x5, x6, x7, c[0], c[1], c[2], c[3], x12, x13, x14, x15};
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
    for (size_t k = 0; k < 4; ++k) {
        sink(64 * k, _mm256_permute2x128_si256(blk[0][k], blk[1][k], 0x20));
        sink(64 * k + 32, _mm256_permute2x128_si256(blk[2][k], blk[3][k], 0x20));
        sink(64 * (k + 4), _mm256_permute2x128_si256(blk[0][k], blk[1][k], 0x31));
        sink(64 * (k + 4) + 32, _mm256_permute2x128_si256(blk[2][k], blk[3][k], 0x31));
    }
}

/** Diagonals into columns when `into`, else back: rows a, c and d turn (right by one, left by one, left by two
 *  words), which lines them up with row b as turning b, c and d left by one, two and three would. Row b is the last
 *  one a quarter round finishes and the first the next one reads, so leaving it in place keeps the turns off the
 *  chain of dependent steps; the others are done earlier in the round. */
CRYPTO_ALWAYS_INLINE void Avx2Diagonals(__m256i& a, __m256i& c, __m256i& d, bool into)
{
    a = into ? _mm256_shuffle_epi32(a, 0x93) : _mm256_shuffle_epi32(a, 0x39);
    c = into ? _mm256_shuffle_epi32(c, 0x39) : _mm256_shuffle_epi32(c, 0x93);
    d = _mm256_shuffle_epi32(d, 0x4e);
}

/** Hands the pair of blocks at `first` (state rows x0..x3, final sums) to the sink. */
template <typename Sink>
CRYPTO_ALWAYS_INLINE void Avx2SinkPair(Sink& sink, size_t first, __m256i x0, __m256i x1, __m256i x2, __m256i x3)
{
    sink(64 * first, _mm256_permute2x128_si256(x0, x1, 0x20));
    sink(64 * first + 32, _mm256_permute2x128_si256(x2, x3, 0x20));
    sink(64 * first + 64, _mm256_permute2x128_si256(x0, x1, 0x31));
    sink(64 * first + 96, _mm256_permute2x128_si256(x2, x3, 0x31));
}

/** 2 * PAIRS blocks (PAIRS 1 to 3) from counter input[8] on (which must not wrap inside them), two to a register,
 *  one row of the state per 128-bit half. A short run pays for the blocks it takes, two at a time, rather than for
 *  a whole batch of eight; the pairs are independent, so their rounds overlap. Each pair has variables of its own
 *  (not arrays), so that all of them stay in registers. */
template <int PAIRS, typename Sink, typename Between = NoWorkBetweenRounds>
inline void Avx2Rows(const uint32_t* input, Sink&& sink, Between&& between = Between{})
{
    static_assert(PAIRS >= 1 && PAIRS <= 3);
    const __m256i rot16 = Avx2Rot16Mask(), rot8 = Avx2Rot8Mask();
    const __m256i row0 = _mm256_setr_epi32(0x61707865, 0x3320646e, 0x79622d32, 0x6b206574,
                                           0x61707865, 0x3320646e, 0x79622d32, 0x6b206574);
    const __m256i row1 = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(input)));
    const __m256i row2 = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(input + 4)));
    // Row 3 (counter and nonce) of the first pair; the next pairs count on by two.
    const __m256i row3 = _mm256_add_epi32(_mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(input + 8))),
                                          _mm256_setr_epi32(0, 0, 0, 0, 1, 0, 0, 0));
    const __m256i two = _mm256_setr_epi32(2, 0, 0, 0, 2, 0, 0, 0);
    __m256i a0 = row0, b0 = row1, c0 = row2, d0 = row3;
    __m256i a1 = row0, b1 = row1, c1 = row2, d1 = _mm256_add_epi32(row3, two);
    __m256i a2 = row0, b2 = row1, c2 = row2, d2 = _mm256_add_epi32(d1, two);
    for (int i = 0; i < 10; ++i) {
        CHACHA20_AVX2_QR(a0, b0, c0, d0);
        if constexpr (PAIRS > 1) { CHACHA20_AVX2_QR(a1, b1, c1, d1); }
        if constexpr (PAIRS > 2) { CHACHA20_AVX2_QR(a2, b2, c2, d2); }
        Avx2Diagonals(a0, c0, d0, true);
        if constexpr (PAIRS > 1) Avx2Diagonals(a1, c1, d1, true);
        if constexpr (PAIRS > 2) Avx2Diagonals(a2, c2, d2, true);
        CHACHA20_AVX2_QR(a0, b0, c0, d0);
        if constexpr (PAIRS > 1) { CHACHA20_AVX2_QR(a1, b1, c1, d1); }
        if constexpr (PAIRS > 2) { CHACHA20_AVX2_QR(a2, b2, c2, d2); }
        Avx2Diagonals(a0, c0, d0, false);
        if constexpr (PAIRS > 1) Avx2Diagonals(a1, c1, d1, false);
        if constexpr (PAIRS > 2) Avx2Diagonals(a2, c2, d2, false);
        between(i);
    }
    Avx2SinkPair(sink, 0, _mm256_add_epi32(a0, row0), _mm256_add_epi32(b0, row1), _mm256_add_epi32(c0, row2),
                 _mm256_add_epi32(d0, row3));
    if constexpr (PAIRS > 1) {
        const __m256i row3_1 = _mm256_add_epi32(row3, two);
        Avx2SinkPair(sink, 2, _mm256_add_epi32(a1, row0), _mm256_add_epi32(b1, row1), _mm256_add_epi32(c1, row2),
                     _mm256_add_epi32(d1, row3_1));
        if constexpr (PAIRS > 2) {
            Avx2SinkPair(sink, 4, _mm256_add_epi32(a2, row0), _mm256_add_epi32(b2, row1), _mm256_add_epi32(c2, row2),
                         _mm256_add_epi32(d2, _mm256_add_epi32(row3_1, two)));
        }
    }
}

/** One block in integer registers, a double round per call, beside the vector rows of other blocks: a fifth block
 *  costs less there than a third pair of rows, which no longer fits the sixteen vector registers; and a block there
 *  can finish ahead of the rows (its chain of dependent steps is shorter), as the AEAD's opening needs of block 0. */
struct ScalarBlock {
    uint32_t x[16];
    explicit ScalarBlock(const uint32_t* input, uint32_t offset)
    {
        x[0] = 0x61707865;
        x[1] = 0x3320646e;
        x[2] = 0x79622d32;
        x[3] = 0x6b206574;
        for (int i = 0; i < 8; ++i) x[4 + i] = input[i];
        x[12] = input[8] + offset;
        for (int i = 13; i < 16; ++i) x[i] = input[i - 4];
    }
    CRYPTO_ALWAYS_INLINE void operator()(int) { DoubleRound(x); }
    /** Adds the input words back (after the ten double rounds): x is then the block's keystream. */
    void Finish(const uint32_t* input, uint32_t offset)
    {
        const ScalarBlock start(input, offset);
        for (int i = 0; i < 16; ++i) x[i] += start.x[i];
    }
    /** Adds the input words back and writes the block to out, XORed with in unless it is null. */
    void Put(const uint32_t* input, uint32_t offset, const unsigned char* in, unsigned char* out) const
    {
        const ScalarBlock start(input, offset);
        for (int i = 0; i < 16; ++i) {
            const uint32_t w = x[i] + start.x[i];
            WriteLE32(out + 4 * i, in ? w ^ ReadLE32(in + 4 * i) : w);
        }
    }
};

#undef CHACHA20_AVX2_QR

} // namespace
} // namespace chacha20

#endif // ORRINDEL_CRYPTO_CHACHA20_AVX2_ROUNDS_H
