#ifndef ORRINDEL_CRYPTO_SHA3_KERNELS_H
#define ORRINDEL_CRYPTO_SHA3_KERNELS_H

// The kernels behind KeccakF1600 and KeccakF1600x4. Internal to the crypto library (and its
// tests and benchmarks); callers use crypto/sha3.h.

#include <cstddef>
#include <cstdint>

namespace sha3 {

/** The 24 round constants of iota, shared by every kernel. */
extern const uint64_t ROUND_CONSTANTS[24];

/** Rotation offsets of rho by lane x + 5y, shared by every kernel. */
inline constexpr int RHO_OFFSETS[25] = {0, 1, 62, 28, 27, 36, 44, 6, 55, 20, 3, 10, 43, 25, 39, 41, 45, 15, 21, 8, 18, 2, 61, 56, 14};

/** The single permutation for any processor: lanes in locals, two rounds a step, six lanes held
 *  complemented so that chi needs few NOTs. KeccakF1600 runs it where BMI1/BMI2 are missing. */
void KeccakF1600Generic(uint64_t (&state)[25]);

/** The permutation written step by step (theta, rho, pi, chi, iota) as the standard defines it,
 *  with no transformation: slow, and the yardstick the fast kernels are tested against. */
void KeccakF1600Reference(uint64_t (&state)[25]);

#if defined(__x86_64__) && defined(__GNUC__)
/** The single permutation built for BMI1/BMI2, with plain lanes: chi's and-not is one andn and
 *  the rotations (rorx) need no register copies, so complementing would only add NOTs. Only call
 *  when Bmi2Usable(). */
void KeccakF1600Bmi2(uint64_t (&state)[25]);
bool Bmi2Usable();
#endif

#if defined(__x86_64__)
/** Four lane-interleaved permutations on AVX2. Only call after CPUID and XCR0 have shown AVX2. */
void KeccakF1600x4Avx2(uint64_t (&states)[25][4]);
/** KeccakX4ExtractLanes with 4 x 4 transposes of 64-bit lanes. Only call after AVX2 was seen. */
void KeccakX4ExtractLanesAvx2(const uint64_t (&states)[25][4], uint8_t* const out[4], size_t lanes);
/** KeccakF1600x4(states) and KeccakF1600(state) in one instruction stream, the four on AVX2 and
 *  the one with BMI2. Only call after AVX2 was seen and Bmi2Usable(). */
void KeccakF1600x4PlusOneAvx2Bmi2(uint64_t (&states)[25][4], uint64_t (&state)[25]);
/** The same with AVX-512VL. Only call after CPUID and XCR0 have shown AVX-512F and AVX-512VL. */
void KeccakF1600x4Avx512Vl(uint64_t (&states)[25][4]);
#endif

} // namespace sha3

#endif // ORRINDEL_CRYPTO_SHA3_KERNELS_H
