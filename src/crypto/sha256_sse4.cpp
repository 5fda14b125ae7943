// SHA-256 kernels for SSE4.1: the block transform with a vectorised message schedule, and the
// four-way double hash of 64-byte inputs (one input per 32-bit lane). The target pragma covers only
// this unit's own code, which runs only after the selection has seen SSE4.1 in CPUID.

#if defined(__x86_64__)

#include <crypto/common.h>
#include <crypto/sha256_kernels.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#pragma GCC push_options
#pragma GCC target("sse4.1")

#include <crypto/sha256_rounds.h>

namespace sha256 {
namespace {

typedef uint32_t V4 __attribute__((vector_size(16)));
typedef unsigned char B16 __attribute__((vector_size(16)));

inline V4 ByteSwapLanes(V4 x)
{
    const B16 b = reinterpret_cast<B16>(x);
    return reinterpret_cast<V4>(__builtin_shufflevector(b, b, 3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12));
}

/** W[16..19] from W[0..15] held as x0..x3, four words at a time. W[18] and W[19] depend on W[16] and
 *  W[17], so the small sigma1 term is added in two halves. */
inline V4 NextWords(V4 x0, V4 x1, V4 x2, V4 x3)
{
    V4 t = x0 + SmallSigma0(__builtin_shufflevector(x0, x1, 1, 2, 3, 4)) + __builtin_shufflevector(x2, x3, 1, 2, 3, 4);
    const V4 low = t + SmallSigma1(__builtin_shufflevector(x3, x3, 2, 3, 2, 3));
    const V4 high = t + SmallSigma1(__builtin_shufflevector(low, low, 0, 1, 0, 1));
    return __builtin_shufflevector(low, high, 0, 1, 6, 7);
}

template <size_t G>
inline void QuadRound(uint32_t* s, V4* x)
{
    const V4 wk = x[G & 3] + V4{K[4 * G], K[4 * G + 1], K[4 * G + 2], K[4 * G + 3]};
    if constexpr (G < 12) x[G & 3] = NextWords(x[G & 3], x[(G + 1) & 3], x[(G + 2) & 3], x[(G + 3) & 3]);
    Round<4 * G>(s, wk[0]);
    Round<4 * G + 1>(s, wk[1]);
    Round<4 * G + 2>(s, wk[2]);
    Round<4 * G + 3>(s, wk[3]);
}

template <size_t... G>
inline void QuadRounds(uint32_t* s, V4* x, std::index_sequence<G...>)
{
    (QuadRound<G>(s, x), ...);
}

} // namespace

void BlockTransformSse4(uint32_t* state, const unsigned char* chunk, size_t blocks)
{
    for (; blocks > 0; --blocks, chunk += 64) {
        V4 x[4];
        for (int j = 0; j < 4; ++j) {
            std::memcpy(&x[j], chunk + 16 * j, 16);
            x[j] = ByteSwapLanes(x[j]);
        }
        uint32_t s[8];
        std::memcpy(s, state, sizeof(s));
        QuadRounds(s, x, std::make_index_sequence<16>());
        for (int j = 0; j < 8; ++j) state[j] += s[j];
    }
}

void DoubleHash64Sse41Way4(unsigned char* out, const unsigned char* in)
{
    DoubleHash64Lanes<V4>(
        [in](int j) {
            const V4 v = {ReadLE32(in + 4 * j), ReadLE32(in + 64 + 4 * j), ReadLE32(in + 128 + 4 * j),
                          ReadLE32(in + 192 + 4 * j)};
            return ByteSwapLanes(v);
        },
        [out](int j, V4 v) {
            v = ByteSwapLanes(v);
            for (int lane = 0; lane < 4; ++lane) {
                const uint32_t word = v[lane];
                std::memcpy(out + 32 * lane + 4 * j, &word, 4);
            }
        });
}

} // namespace sha256

#pragma GCC pop_options

#endif // __x86_64__
