// SipHash-2-4 of eight equal-length messages at a time in 512-bit registers, whose rotates are one instruction. The
// target pragma covers only this unit's own code, which runs only after the selection has seen AVX-512F usable.

#if defined(__x86_64__)

#include <crypto/siphash_kernels.h>

#include <immintrin.h>

#pragma GCC push_options
#pragma GCC target("avx2,avx512f")

#include <crypto/siphash_lanes.h>

namespace siphash {
namespace {

struct Avx512Ops {
    using V = __m512i;
    static constexpr size_t LANES = 8;
    static V Set1(uint64_t x) { return _mm512_set1_epi64(static_cast<long long>(x)); }
    static V Add(V a, V b) { return _mm512_add_epi64(a, b); }
    static V Xor(V a, V b) { return _mm512_xor_si512(a, b); }
    static V Or(V a, V b) { return _mm512_or_si512(a, b); }
    static V And(V a, V b) { return _mm512_and_si512(a, b); }
    // The masked forms with every lane selected: the plain ones start from an undefined register, which the
    // compiler warns about.
    template <int n>
    static V Rol(V v)
    {
        return _mm512_mask_rol_epi64(v, 0xFF, v, n);
    }
    // The word at base of each message of a group, `stride` bytes apart, read one message at a time: the gather
    // instruction is microcoded and slower on some processors.
    static V Strided(const unsigned char* base, size_t stride)
    {
        return _mm512_setr_epi64(LoadWord(base), LoadWord(base + stride), LoadWord(base + 2 * stride),
                                 LoadWord(base + 3 * stride), LoadWord(base + 4 * stride), LoadWord(base + 5 * stride),
                                 LoadWord(base + 6 * stride), LoadWord(base + 7 * stride));
    }
    static V Load(const uint64_t* p) { return _mm512_load_si512(p); }
    static void Store(uint64_t* p, V v) { _mm512_storeu_si512(p, v); }
};

} // namespace

void UniformAvx512(uint64_t k0, uint64_t k1, const unsigned char* data, size_t len, size_t count, uint64_t* out)
{
    const size_t done = Lanes<Avx512Ops>::Run(k0, k1, data, len, count, out);
    UniformPortable(k0, k1, data + done * len, len, count - done, out + done);
}

} // namespace siphash

#pragma GCC pop_options

#endif
