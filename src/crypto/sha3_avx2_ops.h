#ifndef ORRINDEL_CRYPTO_SHA3_AVX2_OPS_H
#define ORRINDEL_CRYPTO_SHA3_AVX2_OPS_H

// The AVX2 lane operations of the four-way Keccak rounds (crypto/sha3_x4_rounds.h), shared by the
// kernels built for AVX2. Like the rounds, it is included after a unit's `#pragma GCC target` and
// lives in an anonymous namespace, so each unit gets its own copy for its own instruction set.

#include <crypto/sha3_x4_rounds.h>

namespace sha3 {
namespace {

struct Avx2Ops {
    using V = __m256i;
    static V Xor5(V a, V b, V c, V d, V e) { return Xor(Xor(Xor(a, b), Xor(c, d)), e); }
    static V Chi(V a, V b, V c) { return Xor(a, _mm256_andnot_si256(b, c)); }
    /** The byte-multiple rotations are one byte shuffle instead of two shifts and an or; the
     *  rotation by one doubles with an add, which any vector unit runs, so the two shift units
     *  (the bottleneck of this kernel) see one shift instead of two. */
    template <int n>
    static V Rol(V v)
    {
        if constexpr (n == 0) {
            return v;
        } else if constexpr (n == 1) {
            return _mm256_or_si256(_mm256_add_epi64(v, v), _mm256_srli_epi64(v, 63));
        } else if constexpr (n == 8) {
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
} // namespace sha3

#endif // ORRINDEL_CRYPTO_SHA3_AVX2_OPS_H
