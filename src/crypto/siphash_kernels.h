#ifndef ORRINDEL_CRYPTO_SIPHASH_KERNELS_H
#define ORRINDEL_CRYPTO_SIPHASH_KERNELS_H

// The kernels behind SipHash24Uniform. Internal to the crypto library (and its tests); callers use crypto/siphash.h.

#include <cstddef>
#include <cstdint>

namespace siphash {

/** Hashes `count` messages of `len` bytes each, stored back to back from `data`, into out[0 .. count). */
using UniformFn = void (*)(uint64_t k0, uint64_t k1, const unsigned char* data, size_t len, size_t count,
                           uint64_t* out);

/** One message after the other, for any processor. */
void UniformPortable(uint64_t k0, uint64_t k1, const unsigned char* data, size_t len, size_t count, uint64_t* out);

#if defined(__x86_64__)
/** Four messages at a time in the 64-bit lanes of AVX2 registers. Only call after AVX2 was seen usable. */
void UniformAvx2(uint64_t k0, uint64_t k1, const unsigned char* data, size_t len, size_t count, uint64_t* out);
/** Eight messages at a time in 512-bit registers, with native rotates. Only call after AVX-512F was seen usable. */
void UniformAvx512(uint64_t k0, uint64_t k1, const unsigned char* data, size_t len, size_t count, uint64_t* out);
#endif

} // namespace siphash

#endif // ORRINDEL_CRYPTO_SIPHASH_KERNELS_H
