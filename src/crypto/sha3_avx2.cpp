// Four Keccak-f[1600] permutations side by side on AVX2, one state per 64-bit lane of each
// register. The target pragma covers only this unit's own code, which runs only after the
// selection has seen AVX2 usable.

#if defined(__x86_64__)

#include <crypto/sha3_kernels.h>

#include <cstring>
#include <immintrin.h>

#pragma GCC push_options
#pragma GCC target("avx2")

#include <crypto/sha3_avx2_ops.h>
#include <crypto/sha3_x4_rounds.h>

namespace sha3 {

void KeccakF1600x4Avx2(uint64_t (&states)[25][4]) { KeccakX4Rounds<Avx2Ops>(states); }

void KeccakX4ExtractLanesAvx2(const uint64_t (&s)[25][4], uint8_t* const out[4], size_t lanes)
{
    using V = __m256i;
    size_t k = 0;
    for (; k + 4 <= lanes; k += 4) {
        // Rows are lanes k .. k + 3 of the four states; the columns go out, one per state.
        const V r0 = _mm256_loadu_si256(reinterpret_cast<const V*>(s[k]));
        const V r1 = _mm256_loadu_si256(reinterpret_cast<const V*>(s[k + 1]));
        const V r2 = _mm256_loadu_si256(reinterpret_cast<const V*>(s[k + 2]));
        const V r3 = _mm256_loadu_si256(reinterpret_cast<const V*>(s[k + 3]));
        const V t0 = _mm256_unpacklo_epi64(r0, r1); // states 0 and 2 of lanes k, k + 1
        const V t1 = _mm256_unpackhi_epi64(r0, r1); // states 1 and 3
        const V t2 = _mm256_unpacklo_epi64(r2, r3);
        const V t3 = _mm256_unpackhi_epi64(r2, r3);
        _mm256_storeu_si256(reinterpret_cast<V*>(out[0] + 8 * k), _mm256_permute2x128_si256(t0, t2, 0x20));
        _mm256_storeu_si256(reinterpret_cast<V*>(out[1] + 8 * k), _mm256_permute2x128_si256(t1, t3, 0x20));
        _mm256_storeu_si256(reinterpret_cast<V*>(out[2] + 8 * k), _mm256_permute2x128_si256(t0, t2, 0x31));
        _mm256_storeu_si256(reinterpret_cast<V*>(out[3] + 8 * k), _mm256_permute2x128_si256(t1, t3, 0x31));
    }
    for (; k < lanes; ++k)
        for (int j = 0; j < 4; ++j) std::memcpy(out[j] + 8 * k, &s[k][j], 8);
}

} // namespace sha3

#pragma GCC pop_options

#endif // __x86_64__
