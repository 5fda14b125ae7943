#ifndef ORRINDEL_CRYPTO_SHA3_KERNELS_H
#define ORRINDEL_CRYPTO_SHA3_KERNELS_H

// The kernels behind KeccakF1600 and KeccakF1600x4. Internal to the crypto library (and its
// tests); callers use crypto/sha3.h.

#include <cstddef>
#include <cstdint>

namespace sha3 {

/** The 24 round constants of iota, shared by every kernel. */
extern const uint64_t ROUND_CONSTANTS[24];

/** The single permutation in plain C++; KeccakF1600 runs it, or the BMI2 build of the same code. */
void KeccakF1600Generic(uint64_t (&state)[25]);

#if defined(__x86_64__) && defined(__GNUC__)
/** The single permutation built for BMI1/BMI2. Only call when Bmi2Usable(). */
void KeccakF1600Bmi2(uint64_t (&state)[25]);
bool Bmi2Usable();
#endif

#if defined(__x86_64__)
/** Four lane-interleaved permutations on AVX2. Only call after CPUID and XCR0 have shown AVX2. */
void KeccakF1600x4Avx2(uint64_t (&states)[25][4]);
/** KeccakX4ExtractLanes with 4 x 4 transposes of 64-bit lanes. Only call after AVX2 was seen. */
void KeccakX4ExtractLanesAvx2(const uint64_t (&states)[25][4], uint8_t* const out[4], size_t lanes);
/** The same with AVX-512VL. Only call after CPUID and XCR0 have shown AVX-512F and AVX-512VL. */
void KeccakF1600x4Avx512Vl(uint64_t (&states)[25][4]);
#endif

} // namespace sha3

#endif // ORRINDEL_CRYPTO_SHA3_KERNELS_H
