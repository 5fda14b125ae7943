// Four Keccak-f[1600] permutations side by side with the AVX-512VL forms of the 256-bit
// instructions: one rotate instead of two shifts and an or, and three-input logic for theta's
// parities and chi. The target pragma covers only this unit's own code, which runs only after the
// selection has seen AVX-512F and AVX-512VL usable.

#if defined(__x86_64__)

#include <crypto/sha3_kernels.h>

#include <immintrin.h>

#pragma GCC push_options
#pragma GCC target("avx2,avx512f,avx512vl")

#include <crypto/sha3_x4_rounds.h>

namespace sha3 {
namespace {

struct Avx512VlOps {
    using V = __m256i;
    // Truth table 0x96 is a ^ b ^ c; 0xd2 is a ^ (~b & c).
    static V Xor3(V a, V b, V c) { return _mm256_ternarylogic_epi64(a, b, c, 0x96); }
    static V Xor5(V a, V b, V c, V d, V e) { return Xor3(Xor3(a, b, c), d, e); }
    static V Chi(V a, V b, V c) { return _mm256_ternarylogic_epi64(a, b, c, 0xd2); }
    template <int n>
    static V Rol(V v)
    {
        if constexpr (n == 0)
            return v;
        else
            return _mm256_rol_epi64(v, n);
    }
};

} // namespace

void KeccakF1600x4Avx512Vl(uint64_t (&states)[25][4]) { KeccakX4Rounds<Avx512VlOps>(states); }

} // namespace sha3

#pragma GCC pop_options

#endif // __x86_64__
