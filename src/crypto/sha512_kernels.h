#ifndef ORRINDEL_CRYPTO_SHA512_KERNELS_H
#define ORRINDEL_CRYPTO_SHA512_KERNELS_H

// The SHA-512 compression kernels. Internal to the crypto library (and its tests); callers use
// crypto/sha512.h, which picks the fastest kernel the processor supports on first use.

#include <cstddef>
#include <cstdint>

namespace sha512 {

/** Applies the FIPS 180-4 compression to `blocks` consecutive 128-byte blocks at any alignment. */
using TransformFn = void (*)(uint64_t* state, const unsigned char* chunk, size_t blocks);

void TransformGeneric(uint64_t* state, const unsigned char* chunk, size_t blocks);

#if defined(__x86_64__)
/** Assembly rounds on the integer units with the message schedule in AVX2 registers beside them.
 *  Needs AVX2, BMI1 and BMI2 in CPUID and the AVX register state enabled by the operating system. */
void TransformAvx2(uint64_t* state, const unsigned char* chunk, size_t blocks);
bool Avx2Usable();
#endif

/** The kernel CSHA512 uses: the fastest one usable here. */
TransformFn SelectedTransform();

} // namespace sha512

#endif // ORRINDEL_CRYPTO_SHA512_KERNELS_H
