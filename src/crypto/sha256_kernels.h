#ifndef ORRINDEL_CRYPTO_SHA256_KERNELS_H
#define ORRINDEL_CRYPTO_SHA256_KERNELS_H

// The SHA-256 kernels and the process-wide table through which every SHA-256 computation reaches
// them. Internal to the crypto library (and its tests); callers use crypto/sha256.h.

#include <cstddef>
#include <cstdint>

namespace sha256 {

/** Applies the FIPS 180-4 compression to `blocks` consecutive 64-byte blocks at any alignment
 *  (a count of 0 changes nothing). Allocates nothing, touches no shared mutable data. */
using TransformFn = void (*)(uint32_t* state, const unsigned char* chunk, size_t blocks);
/** Double SHA-256 of k consecutive 64-byte inputs into k 32-byte digests (k fixed per kernel).
 *  Reads every input before writing any output, so out == in is allowed. */
using Double64Fn = void (*)(unsigned char* out, const unsigned char* in);

void BlockTransformGeneric(uint32_t* state, const unsigned char* chunk, size_t blocks);
void DoubleHash64Generic(unsigned char* out, const unsigned char* in);

#if defined(__x86_64__)
void BlockTransformSse4(uint32_t* state, const unsigned char* chunk, size_t blocks);
void BlockTransformShaNi(uint32_t* state, const unsigned char* chunk, size_t blocks);
void DoubleHash64ShaNiWay2(unsigned char* out, const unsigned char* in);
void DoubleHash64Sse41Way4(unsigned char* out, const unsigned char* in);
void DoubleHash64Avx2Way8(unsigned char* out, const unsigned char* in);
#endif

} // namespace sha256

// Written only by SelectSHA256Implementation (before other threads hash); read everywhere else.
extern sha256::TransformFn g_sha256_transform;
extern sha256::Double64Fn g_sha256_double64;
extern sha256::Double64Fn g_sha256_double64_way2;
extern sha256::Double64Fn g_sha256_double64_way4;
extern sha256::Double64Fn g_sha256_double64_way8;

#endif // ORRINDEL_CRYPTO_SHA256_KERNELS_H
