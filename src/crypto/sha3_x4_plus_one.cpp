// One single Keccak-f[1600] permutation in the same instruction stream as four lane-interleaved
// ones: the single permutation keeps the integer units busy (BMI2), the four-way one the vector
// units (AVX2), and the two have no data in common, so the core runs them side by side instead of
// one after the other. Round by round both, so that the processor's window always holds work of
// both kinds. The target pragma covers only this unit's own code, which runs only after the
// selection has seen AVX2, BMI1 and BMI2 usable.

#if defined(__x86_64__) && defined(__GNUC__)

#include <crypto/sha3_kernels.h>

#include <bit>
#include <cstdint>
#include <immintrin.h>

#pragma GCC push_options
#pragma GCC target("avx2,bmi,bmi2")

#include <crypto/sha3_avx2_ops.h>
#include <crypto/sha3_scalar_rounds.h>
#include <crypto/sha3_x4_rounds.h>

namespace sha3 {

namespace {

// One round of both, plane by plane: the single round's plane, then the four-way round's, so that
// the processor's window, some two hundred instructions, always holds work for both kinds of units.
#define KECCAK_X4_PLUS_ONE_ROUND(A, E, VA, VE, RC) \
    do { \
        KECCAK_ROUND_THETA(); \
        __m256i vd[5]; \
        KeccakX4Theta<Avx2Ops>(vc, vd); \
        const __m256i vk = _mm256_set1_epi64x(int64_t(RC)); \
        KECCAK_ROUND_PLANE0(A, E, RC); \
        KeccakX4Plane<Avx2Ops, 0>(VA, VE, vd, vc, vk); \
        KECCAK_ROUND_PLANE1(A, E); \
        KeccakX4Plane<Avx2Ops, 1>(VA, VE, vd, vc, vk); \
        KECCAK_ROUND_PLANE2(A, E); \
        KeccakX4Plane<Avx2Ops, 2>(VA, VE, vd, vc, vk); \
        KECCAK_ROUND_PLANE3(A, E); \
        KeccakX4Plane<Avx2Ops, 3>(VA, VE, vd, vc, vk); \
        KECCAK_ROUND_PLANE4(A, E); \
        KeccakX4Plane<Avx2Ops, 4>(VA, VE, vd, vc, vk); \
    } while (0)

} // namespace

void KeccakF1600x4PlusOneAvx2Bmi2(uint64_t (&states)[25][4], uint64_t (&state)[25])
{
    constexpr bool LC = false; // plain lanes: with BMI1 chi's and-not is one instruction
    __m256i va[25], ve[25], vc[5];
    KeccakX4Load<Avx2Ops>(states, va, vc);
    KECCAK_SCALAR_LOAD(a, e, state);
    for (int round = 0; round < 24; round += 2) {
        KECCAK_X4_PLUS_ONE_ROUND(a, e, va, ve, ROUND_CONSTANTS[round]);
        KECCAK_X4_PLUS_ONE_ROUND(e, a, ve, va, ROUND_CONSTANTS[round + 1]);
    }
    KeccakX4Store(va, states);
    KECCAK_SCALAR_STORE(a, state);
}

} // namespace sha3

#pragma GCC pop_options

#endif // __x86_64__ && __GNUC__
