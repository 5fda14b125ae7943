// The eight-way double hash of 64-byte inputs on AVX2 (one input per 32-bit lane). The target
// pragma covers only this unit's own code, which runs only after the selection has seen AVX2 in
// CPUID and the AVX register state enabled in XCR0.

#if defined(__x86_64__)

#include <crypto/common.h>
#include <crypto/sha256_kernels.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#pragma GCC push_options
#pragma GCC target("avx2")

#include <crypto/sha256_rounds.h>

namespace sha256 {
namespace {

typedef uint32_t V8 __attribute__((vector_size(32)));
typedef unsigned char B32 __attribute__((vector_size(32)));

inline V8 ByteSwapLanes(V8 x)
{
    const B32 b = reinterpret_cast<B32>(x);
    return reinterpret_cast<V8>(__builtin_shufflevector(b, b, 3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12,
                                                        19, 18, 17, 16, 23, 22, 21, 20, 27, 26, 25, 24, 31, 30, 29, 28));
}

/** Stores one digest word of each of the eight inputs: lane j goes big-endian to out + 32 * j + offset. */
inline void StoreLanesBigEndian8(unsigned char* out, int offset, V8 v)
{
    v = ByteSwapLanes(v);
    for (int lane = 0; lane < 8; ++lane) {
        const uint32_t word = v[lane];
        std::memcpy(out + 32 * lane + offset, &word, 4);
    }
}

} // namespace

void DoubleHash64Avx2Way8(unsigned char* out, const unsigned char* in)
{
    DoubleHash64Lanes<V8>(
        [in](int j) {
            const unsigned char* p = in + 4 * j;
            const V8 v = {ReadLE32(p),       ReadLE32(p + 64),  ReadLE32(p + 128), ReadLE32(p + 192),
                          ReadLE32(p + 256), ReadLE32(p + 320), ReadLE32(p + 384), ReadLE32(p + 448)};
            return ByteSwapLanes(v);
        },
        [out](int j, V8 v) { StoreLanesBigEndian8(out, 4 * j, v); });
}

} // namespace sha256

#pragma GCC pop_options

#endif // __x86_64__
