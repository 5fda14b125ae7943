#ifndef ORRINDEL_CRYPTO_BLAKE2B_H
#define ORRINDEL_CRYPTO_BLAKE2B_H

#include <cstddef>

/** Unkeyed sequential BLAKE2b (RFC 7693) with an outlen-byte digest; outlen is part of the parameter
 *  block, so digests of different lengths are unrelated. Returns 0 and writes exactly outlen bytes, or
 *  returns -1 and writes nothing when out is null, outlen is outside 1..64, or in is null with inlen > 0.
 *  Pure; safe from any thread. */
int blake2b_nokey(void* out, size_t outlen, const void* in, size_t inlen);

/** Largest message length of Blake2b512OneBlockX4: one compression block. */
inline constexpr size_t BLAKE2B_ONE_BLOCK_BYTES = 128;

/** Four unkeyed 64-byte BLAKE2b digests of four messages of one common length (1 to 128 bytes, a
 *  single compression each; assertion): out[i] receives exactly what blake2b_nokey(out[i], 64, in[i],
 *  inlen) writes. Computes the four side by side in vector registers where the processor allows. */
void Blake2b512OneBlockX4(const unsigned char* const in[4], size_t inlen, unsigned char* const out[4]);

#endif // ORRINDEL_CRYPTO_BLAKE2B_H
