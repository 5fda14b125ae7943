// SipHash-2-4 of four equal-length messages at a time on AVX2. The target pragma covers only this unit's own code,
// which runs only after the selection has seen AVX2 usable.

#if defined(__x86_64__)

#include <crypto/siphash_kernels.h>

#include <immintrin.h>

#pragma GCC push_options
#pragma GCC target("avx2")

#include <crypto/siphash_lanes.h>

namespace siphash {
namespace {

struct Avx2Ops {
    using V = __m256i;
    static constexpr size_t LANES = 4;
    static V Set1(uint64_t x) { return _mm256_set1_epi64x(static_cast<long long>(x)); }
    static V Add(V a, V b) { return _mm256_add_epi64(a, b); }
    static V Xor(V a, V b) { return _mm256_xor_si256(a, b); }
    static V Or(V a, V b) { return _mm256_or_si256(a, b); }
    static V And(V a, V b) { return _mm256_and_si256(a, b); }
    template <int n>
    static V Rol(V v)
    {
        if constexpr (n == 32) {
            return _mm256_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1));
        } else if constexpr (n == 16) {
            // A rotation by whole bytes is one byte shuffle within each 64-bit lane.
            const V bytes = _mm256_setr_epi8(6, 7, 0, 1, 2, 3, 4, 5, 14, 15, 8, 9, 10, 11, 12, 13,
                                             6, 7, 0, 1, 2, 3, 4, 5, 14, 15, 8, 9, 10, 11, 12, 13);
            return _mm256_shuffle_epi8(v, bytes);
        } else {
            return _mm256_or_si256(_mm256_slli_epi64(v, n), _mm256_srli_epi64(v, 64 - n));
        }
    }
    // The word at base of each message of a group, `stride` bytes apart, read one message at a time: the gather
    // instruction is microcoded and slower on some processors.
    static V Strided(const unsigned char* base, size_t stride)
    {
        return _mm256_setr_epi64x(LoadWord(base), LoadWord(base + stride), LoadWord(base + 2 * stride),
                                  LoadWord(base + 3 * stride));
    }
    static V Load(const uint64_t* p) { return _mm256_load_si256(reinterpret_cast<const V*>(p)); }
    static void Store(uint64_t* p, V v) { _mm256_storeu_si256(reinterpret_cast<V*>(p), v); }
};

} // namespace

void UniformAvx2(uint64_t k0, uint64_t k1, const unsigned char* data, size_t len, size_t count, uint64_t* out)
{
    const size_t done = Lanes<Avx2Ops>::Run(k0, k1, data, len, count, out);
    UniformPortable(k0, k1, data + done * len, len, count - done, out + done);
}

} // namespace siphash

#pragma GCC pop_options

#endif
