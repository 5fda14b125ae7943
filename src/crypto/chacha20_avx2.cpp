// ChaCha20 on eight blocks at once: one AVX2 register per state word, one 32-bit lane per block; and on one to
// six blocks two to a register, one row of the state per 128-bit half. The
// target pragma covers only this unit's own code, which runs only after the selection has seen AVX2.

#if defined(__x86_64__)

#include <crypto/chacha20_kernels.h>
#include <crypto/cleanse.h>
#include <crypto/common.h>

#include <cstddef>
#include <cstdint>

#pragma GCC push_options
#pragma GCC target("avx2")

#include <crypto/chacha20_avx2_rounds.h>

namespace chacha20 {
namespace {

/** Stores the first `keep` blocks of a batch to out, XORed with the input when there is one: a short tail
 *  stores straight to its place, with no keystream left over to wipe. */
struct Avx2StoreBlocks {
    const unsigned char* in;
    unsigned char* out;
    size_t keep;
    void operator()(size_t off, __m256i v) const
    {
        if (off >= 64 * keep) return;
        if (in) v = _mm256_xor_si256(v, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + off)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + off), v);
    }
};

/** One block in integer registers, a double round per call, beside the vector rows of the blocks before it: a fifth
 *  block costs less there than a third pair of rows, which no longer fits the sixteen vector registers. */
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
    /** Adds the input words back and writes the block to out, XORed with in unless it is null. */
    void Put(const uint32_t* input, uint32_t offset, const unsigned char* in, unsigned char* out) const
    {
        ScalarBlock start(input, offset);
        for (int i = 0; i < 16; ++i) {
            const uint32_t w = x[i] + start.x[i];
            WriteLE32(out + 4 * i, in ? w ^ ReadLE32(in + 4 * i) : w);
        }
    }
};

} // namespace

void CryptAvx2(uint32_t* input, const unsigned char* in, unsigned char* out, size_t blocks)
{
    for (; blocks >= 8; blocks -= 8, out += 512) {
        if (input[8] > UINT32_MAX - 7) {
            // The counter wraps inside these blocks; the portable code carries it.
            CryptGeneric(input, in, out, 8);
        } else {
            Avx2Way8(input, Avx2StoreBlocks{in, out, 8});
            if ((input[8] += 8) == 0) ++input[9];
        }
        if (in) in += 512;
    }
    if (blocks == 0) return;
    if (input[8] > UINT32_MAX - 7) {
        CryptGeneric(input, in, out, blocks);
        return;
    }
    // The tail of one to seven blocks, by the cheapest whole batch that covers it.
    switch (blocks) {
    case 1:
    case 2: Avx2Rows<1>(input, Avx2StoreBlocks{in, out, blocks}); break;
    case 3:
    case 4: Avx2Rows<2>(input, Avx2StoreBlocks{in, out, blocks}); break;
    case 5: {
        ScalarBlock fifth(input, 4);
        Avx2Rows<2>(input, Avx2StoreBlocks{in, out, 4}, fifth);
        fifth.Put(input, 4, in ? in + 256 : nullptr, out + 256);
        CleanseMemory(fifth.x, sizeof(fifth.x));
        break;
    }
    case 6: Avx2Rows<3>(input, Avx2StoreBlocks{in, out, blocks}); break;
    default: Avx2Way8(input, Avx2StoreBlocks{in, out, blocks}); break;
    }
    if ((input[8] += static_cast<uint32_t>(blocks)) == 0) ++input[9];
}

} // namespace chacha20

#pragma GCC pop_options

#endif // __x86_64__
