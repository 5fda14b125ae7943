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
