#ifndef ORRINDEL_CRYPTO_BLAKE2B_H
#define ORRINDEL_CRYPTO_BLAKE2B_H

#include <cstddef>

/** Unkeyed sequential BLAKE2b (RFC 7693) with an outlen-byte digest; outlen is part of the parameter
 *  block, so digests of different lengths are unrelated. Returns 0 and writes exactly outlen bytes, or
 *  returns -1 and writes nothing when out is null, outlen is outside 1..64, or in is null with inlen > 0.
 *  Pure; safe from any thread. */
int blake2b_nokey(void* out, size_t outlen, const void* in, size_t inlen);

#endif // ORRINDEL_CRYPTO_BLAKE2B_H
