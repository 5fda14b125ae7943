// Four Keccak-f[1600] permutations side by side on AVX2, one state per 64-bit lane of each
// register. The target pragma covers only this unit's own code, which runs only after the
// selection has seen AVX2 usable.

#if defined(__x86_64__)

#include <crypto/sha3_kernels.h>

#include <immintrin.h>

#pragma GCC push_options
#pragma GCC target("avx2")

#include <crypto/sha3_x4_rounds.h>

namespace sha3 {
namespace {

struct Avx2Ops {
    using V = __m256i;
    static V Xor5(V a, V b, V c, V d, V e) { return Xor(Xor(Xor(a, b), Xor(c, d)), e); }
    static V Chi(V a, V b, V c) { return Xor(a, _mm256_andnot_si256(b, c)); }
    /** The byte-multiple rotations are one byte shuffle instead of two shifts and an or. */
    template <int n>
    static V Rol(V v)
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
};

} // namespace

void KeccakF1600x4Avx2(uint64_t (&states)[25][4]) { KeccakX4Rounds<Avx2Ops>(states); }

} // namespace sha3

#pragma GCC pop_options

#endif // __x86_64__
