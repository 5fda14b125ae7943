// The AVX2 kernels of BLAKE2b: the compression of one message with the state's four rows in four vectors, and four
// one-block BLAKE2b-512 digests at once with lane i of every vector holding message i's state word. Only this unit's
// functions carry the avx2 target; blake2b.cpp calls them once the processor has said yes.
#if defined(__x86_64__)

#include <crypto/blake2b.h>

#include <crypto/blake2b_kernels.h>
#include <crypto/common.h>

#include <immintrin.h>

#include <algorithm>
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

/** The message words of one half-round in the lanes of the G functions: lane i takes word J (0 first, 1 second)
 *  of G number FIRST_G + (i + SHIFT) % 4. */
template <size_t R, size_t FIRST_G, size_t SHIFT, size_t J>
__attribute__((target("avx2"), always_inline)) inline __m256i MessageLanes(const uint64_t* m)
{
    return _mm256_setr_epi64x(static_cast<long long>(m[SIGMA[R][2 * (FIRST_G + (0 + SHIFT) % 4) + J]]),
                              static_cast<long long>(m[SIGMA[R][2 * (FIRST_G + (1 + SHIFT) % 4) + J]]),
                              static_cast<long long>(m[SIGMA[R][2 * (FIRST_G + (2 + SHIFT) % 4) + J]]),
                              static_cast<long long>(m[SIGMA[R][2 * (FIRST_G + (3 + SHIFT) % 4) + J]]));
}

/** Four G functions side by side: row vectors a, b, c, d, lane i holding the i-th G's operands. */
__attribute__((target("avx2"), always_inline)) inline void GRows(__m256i& a, __m256i& b, __m256i& c, __m256i& d,
                                                                  __m256i m0, __m256i m1)
{
    a = _mm256_add_epi64(_mm256_add_epi64(a, b), m0);
    d = RotR32(_mm256_xor_si256(d, a));
    c = _mm256_add_epi64(c, d);
    b = RotR24(_mm256_xor_si256(b, c));
    a = _mm256_add_epi64(_mm256_add_epi64(a, b), m1);
    d = RotR16(_mm256_xor_si256(d, a));
    c = _mm256_add_epi64(c, d);
    b = RotR63(_mm256_xor_si256(b, c));
}

/**
 * One round on the state held as its four rows: the column step, then the diagonal step on the rows rotated so that
 * each diagonal lines up in one lane, rotated back afterwards. Row b stays in place and a, c, d move (a's lane j takes
 * a[j-1], c's c[j+1], d's d[j+2], so lane j holds diagonal j-1): b is the last row a G function writes and the first
 * the next one reads, and a lane-crossing permute of it would sit on the round's critical path, while those of a, c
 * and d overlap the rest of the G function.
 */
template <size_t R>
__attribute__((target("avx2"), always_inline)) inline void RoundRows(__m256i& a, __m256i& b, __m256i& c, __m256i& d,
                                                                      const uint64_t* m)
{
    GRows(a, b, c, d, MessageLanes<R, 0, 0, 0>(m), MessageLanes<R, 0, 0, 1>(m));
    a = _mm256_permute4x64_epi64(a, 0x93); // lanes 3 0 1 2
    d = _mm256_permute4x64_epi64(d, 0x4E); // lanes 2 3 0 1
    c = _mm256_permute4x64_epi64(c, 0x39); // lanes 1 2 3 0
    GRows(a, b, c, d, MessageLanes<R, 4, 3, 0>(m), MessageLanes<R, 4, 3, 1>(m));
    a = _mm256_permute4x64_epi64(a, 0x39);
    d = _mm256_permute4x64_epi64(d, 0x4E);
    c = _mm256_permute4x64_epi64(c, 0x93);
}

template <size_t... R>
__attribute__((target("avx2"), always_inline)) inline void RoundsRows(__m256i& a, __m256i& b, __m256i& c, __m256i& d,
                                                                       const uint64_t* m, std::index_sequence<R...>)
{
    (RoundRows<R>(a, b, c, d, m), ...);
}

} // namespace

__attribute__((target("avx2"))) void CompressAvx2(uint64_t h[8], const unsigned char* block, const uint64_t t[2],
                                                  const uint64_t f[2])
{
    uint64_t m[16];
    for (size_t w = 0; w < 16; ++w) m[w] = ReadLE64(block + 8 * w);
    const __m256i h_lo{_mm256_loadu_si256(reinterpret_cast<const __m256i*>(h))};
    const __m256i h_hi{_mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + 4))};
    __m256i a{h_lo}, b{h_hi};
    __m256i c{_mm256_loadu_si256(reinterpret_cast<const __m256i*>(IV))};
    __m256i d{_mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(IV + 4)),
                               _mm256_setr_epi64x(static_cast<long long>(t[0]), static_cast<long long>(t[1]),
                                                  static_cast<long long>(f[0]), static_cast<long long>(f[1])))};
    RoundsRows(a, b, c, d, m, std::make_index_sequence<12>());
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(h), _mm256_xor_si256(h_lo, _mm256_xor_si256(a, c)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(h + 4), _mm256_xor_si256(h_hi, _mm256_xor_si256(b, d)));
}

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

namespace {

/** Word w of the 128-byte blocks at p[0..3] in lane i of m[w]: four 4x4 transposes of 64-bit words. */
__attribute__((target("avx2"), always_inline)) inline void LoadBlocksX4(__m256i* m, const unsigned char* const p[4])
{
    for (size_t g = 0; g < 4; ++g) {
        const __m256i r0{_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p[0] + 32 * g))};
        const __m256i r1{_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p[1] + 32 * g))};
        const __m256i r2{_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p[2] + 32 * g))};
        const __m256i r3{_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p[3] + 32 * g))};
        const __m256i t0{_mm256_unpacklo_epi64(r0, r1)}, t1{_mm256_unpackhi_epi64(r0, r1)};
        const __m256i t2{_mm256_unpacklo_epi64(r2, r3)}, t3{_mm256_unpackhi_epi64(r2, r3)};
        m[4 * g + 0] = _mm256_permute2x128_si256(t0, t2, 0x20);
        m[4 * g + 1] = _mm256_permute2x128_si256(t1, t3, 0x20);
        m[4 * g + 2] = _mm256_permute2x128_si256(t0, t2, 0x31);
        m[4 * g + 3] = _mm256_permute2x128_si256(t1, t3, 0x31);
    }
}

/** One compression of four chaining values h, lane by lane, with message words m, byte counter and last flag. */
__attribute__((target("avx2"), always_inline)) inline void CompressX4(__m256i* h, const __m256i* m, uint64_t counter,
                                                                      bool last)
{
    __m256i v[16];
    for (size_t i = 0; i < 8; ++i) {
        v[i] = h[i];
        v[i + 8] = _mm256_set1_epi64x(static_cast<long long>(IV[i]));
    }
    v[12] = _mm256_xor_si256(v[12], _mm256_set1_epi64x(static_cast<long long>(counter)));
    if (last) v[14] = _mm256_xor_si256(v[14], _mm256_set1_epi64x(-1));
    RoundsX4(v, m, std::make_index_sequence<12>());
    for (size_t i = 0; i < 8; ++i) h[i] = _mm256_xor_si256(h[i], _mm256_xor_si256(v[i], v[i + 8]));
}

} // namespace

namespace {

/** Bytes [from, from + count) of the message head || body into dst. */
void CopyHeadedBytes(unsigned char* dst, const unsigned char* head, size_t head_len, const unsigned char* body,
                     size_t from, size_t count)
{
    if (from < head_len) {
        const size_t n{std::min(count, head_len - from)};
        std::memcpy(dst, head + from, n);
        dst += n;
        from += n;
        count -= n;
    }
    if (count > 0) std::memcpy(dst, body + (from - head_len), count);
}

} // namespace

__attribute__((target("avx2"))) void HeadedMessagesX4Avx2(const unsigned char* head, size_t head_len,
                                                          const unsigned char* const body[4], size_t body_len,
                                                          size_t outlen, unsigned char* const out[4])
{
    // Parameter block: digest length outlen, no key, fanout 1, depth 1.
    __m256i h[8];
    for (size_t i = 0; i < 8; ++i) h[i] = _mm256_set1_epi64x(static_cast<long long>(IV[i]));
    h[0] = _mm256_xor_si256(h[0], _mm256_set1_epi64x(static_cast<long long>(0x01010000 | outlen)));

    // Every block but the last is whole and compressed straight from the bodies, but for a first one holding head
    // bytes, which is put together; the last (possibly empty) one carries the finalisation flag, as in the
    // sequential code, which always keeps a block back for it.
    const size_t inlen{head_len + body_len};
    const size_t blocks{inlen == 0 ? 1 : (inlen + 127) / 128};
    __m256i m[16];
    alignas(32) unsigned char joined[4][128];
    for (size_t k = 0; k + 1 < blocks; ++k) {
        const unsigned char* p[4];
        for (size_t i = 0; i < 4; ++i) {
            if (128 * k >= head_len) {
                p[i] = body[i] + (128 * k - head_len);
            } else {
                CopyHeadedBytes(joined[i], head, head_len, body[i], 128 * k, 128);
                p[i] = joined[i];
            }
        }
        LoadBlocksX4(m, p);
        CompressX4(h, m, 128 * (k + 1), false);
    }
    {
        const size_t offset{128 * (blocks - 1)}, rest{inlen - offset};
        alignas(32) unsigned char last[4][128] = {};
        for (size_t i = 0; i < 4; ++i) CopyHeadedBytes(last[i], head, head_len, body[i], offset, rest);
        const unsigned char* const p[4]{last[0], last[1], last[2], last[3]};
        LoadBlocksX4(m, p);
        CompressX4(h, m, inlen, true);
    }
    alignas(32) uint64_t words[8][4];
    for (size_t i = 0; i < 8; ++i) _mm256_store_si256(reinterpret_cast<__m256i*>(words[i]), h[i]);
    for (size_t lane = 0; lane < 4; ++lane) {
        unsigned char digest[64];
        for (size_t i = 0; i < 8; ++i) WriteLE64(digest + 8 * i, words[i][lane]);
        std::memcpy(out[lane], digest, outlen);
    }
}

void MessagesX4Avx2(const unsigned char* const in[4], size_t inlen, size_t outlen, unsigned char* const out[4])
{
    HeadedMessagesX4Avx2(nullptr, 0, in, inlen, outlen, out);
}

} // namespace blake2b_detail

#endif
