// Four one-block BLAKE2b-512 digests at once: lane i of every vector is message i's state word. Only this
// unit's functions carry the avx2 target; blake2b.cpp calls them once the processor has said yes.
#if defined(__x86_64__)

#include <crypto/blake2b.h>

#include <crypto/blake2b_kernels.h>
#include <crypto/common.h>

#include <immintrin.h>

#include <cstdint>
#include <cstring>
#include <utility>

namespace blake2b_detail {

namespace {

__attribute__((target("avx2"), always_inline)) inline __m256i RotR32(__m256i x) { return _mm256_shuffle_epi32(x, 0xB1); }
__attribute__((target("avx2"), always_inline)) inline __m256i RotR24(__m256i x)
{
    const __m256i order = _mm256_setr_epi8(3, 4, 5, 6, 7, 0, 1, 2, 11, 12, 13, 14, 15, 8, 9, 10,
                                           3, 4, 5, 6, 7, 0, 1, 2, 11, 12, 13, 14, 15, 8, 9, 10);
    return _mm256_shuffle_epi8(x, order);
}
__attribute__((target("avx2"), always_inline)) inline __m256i RotR16(__m256i x)
{
    const __m256i order = _mm256_setr_epi8(2, 3, 4, 5, 6, 7, 0, 1, 10, 11, 12, 13, 14, 15, 8, 9,
                                           2, 3, 4, 5, 6, 7, 0, 1, 10, 11, 12, 13, 14, 15, 8, 9);
    return _mm256_shuffle_epi8(x, order);
}
__attribute__((target("avx2"), always_inline)) inline __m256i RotR63(__m256i x)
{
    return _mm256_or_si256(_mm256_add_epi64(x, x), _mm256_srli_epi64(x, 63));
}

template <size_t R, size_t I>
__attribute__((target("avx2"), always_inline)) inline void GX4(__m256i* v, const __m256i* m, int a, int b, int c, int d)
{
    v[a] = _mm256_add_epi64(_mm256_add_epi64(v[a], v[b]), m[SIGMA[R][2 * I]]);
    v[d] = RotR32(_mm256_xor_si256(v[d], v[a]));
    v[c] = _mm256_add_epi64(v[c], v[d]);
    v[b] = RotR24(_mm256_xor_si256(v[b], v[c]));
    v[a] = _mm256_add_epi64(_mm256_add_epi64(v[a], v[b]), m[SIGMA[R][2 * I + 1]]);
    v[d] = RotR16(_mm256_xor_si256(v[d], v[a]));
    v[c] = _mm256_add_epi64(v[c], v[d]);
    v[b] = RotR63(_mm256_xor_si256(v[b], v[c]));
}

template <size_t R>
__attribute__((target("avx2"), always_inline)) inline void RoundX4(__m256i* v, const __m256i* m)
{
    GX4<R, 0>(v, m, 0, 4, 8, 12);
    GX4<R, 1>(v, m, 1, 5, 9, 13);
    GX4<R, 2>(v, m, 2, 6, 10, 14);
    GX4<R, 3>(v, m, 3, 7, 11, 15);
    GX4<R, 4>(v, m, 0, 5, 10, 15);
    GX4<R, 5>(v, m, 1, 6, 11, 12);
    GX4<R, 6>(v, m, 2, 7, 8, 13);
    GX4<R, 7>(v, m, 3, 4, 9, 14);
}

template <size_t... R>
__attribute__((target("avx2"), always_inline)) inline void RoundsX4(__m256i* v, const __m256i* m, std::index_sequence<R...>)
{
    (RoundX4<R>(v, m), ...);
}

} // namespace

__attribute__((target("avx2"))) void OneBlockX4Avx2(const unsigned char* const in[4], size_t inlen, unsigned char* const out[4])
{
    // Message words: the block zero-padded, word w of message i in lane i.
    __m256i m[16];
    {
        alignas(32) uint64_t words[4][16] = {};
        for (size_t i = 0; i < 4; ++i) {
            unsigned char block[BLAKE2B_ONE_BLOCK_BYTES] = {};
            std::memcpy(block, in[i], inlen);
            for (size_t w = 0; w < 16; ++w) words[i][w] = ReadLE64(block + 8 * w);
        }
        for (size_t w = 0; w < 16; ++w) m[w] = _mm256_setr_epi64x(words[0][w], words[1][w], words[2][w], words[3][w]);
    }
    // Parameter block: digest length 64, no key, fanout 1, depth 1.
    uint64_t h0[8];
    for (size_t i = 0; i < 8; ++i) h0[i] = IV[i];
    h0[0] ^= 0x01010040;
    __m256i v[16];
    for (size_t i = 0; i < 8; ++i) {
        v[i] = _mm256_set1_epi64x(static_cast<long long>(h0[i]));
        v[i + 8] = _mm256_set1_epi64x(static_cast<long long>(IV[i]));
    }
    v[12] = _mm256_xor_si256(v[12], _mm256_set1_epi64x(static_cast<long long>(inlen))); // byte counter
    v[14] = _mm256_xor_si256(v[14], _mm256_set1_epi64x(-1));                            // last block
    RoundsX4(v, m, std::make_index_sequence<12>());
    alignas(32) uint64_t h[8][4];
    for (size_t i = 0; i < 8; ++i) {
        const __m256i hi = _mm256_xor_si256(_mm256_set1_epi64x(static_cast<long long>(h0[i])), _mm256_xor_si256(v[i], v[i + 8]));
        _mm256_store_si256(reinterpret_cast<__m256i*>(h[i]), hi);
    }
    for (size_t lane = 0; lane < 4; ++lane) {
        for (size_t i = 0; i < 8; ++i) WriteLE64(out[lane] + 8 * i, h[i][lane]);
    }
}

} // namespace blake2b_detail

#endif
