#ifndef ORRINDEL_CRYPTO_BLAKE2B_H
#define ORRINDEL_CRYPTO_BLAKE2B_H

#include <cstddef>
#include <string>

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

/** Four unkeyed outlen-byte BLAKE2b digests (outlen 1 to 64; assertion) of four messages of one common length, any
 *  length: out[i] receives exactly what blake2b_nokey(out[i], outlen, in[i], inlen) writes. Computes the four side
 *  by side in vector registers where the processor allows (about twice the throughput of four single hashes). */
void Blake2bMessagesX4(const unsigned char* const in[4], size_t inlen, size_t outlen, unsigned char* const out[4]);

/** Blake2bMessagesX4 of the four messages head || body[i] (head common to all, head_len at most 128; assertion),
 *  read where they lie instead of copied together first: out[i] receives exactly what blake2b_nokey writes for the
 *  concatenation. */
void Blake2bHeadedMessagesX4(const unsigned char* head, size_t head_len, const unsigned char* const body[4],
                             size_t body_len, size_t outlen, unsigned char* const out[4]);

/** Permission bits for SelectBlake2bImplementation. */
enum Blake2bAccel : unsigned {
    BLAKE2B_ACCEL_NONE = 0,
    BLAKE2B_ACCEL_AVX2 = 1, //!< the compression of one message and the four-message hashes in AVX2 registers
    BLAKE2B_ACCEL_ALL = 1,
};

/** Limits the kernels of the functions above to those `permitted` and the processor allows, replacing any earlier
 *  choice; until it is called, the fastest the processor allows are used. Returns "avx2" or "standard". Meant for
 *  tests and benchmarks: a hash already running keeps the kernel it started with. Every kernel gives the same
 *  bytes. */
std::string SelectBlake2bImplementation(unsigned permitted);

#endif // ORRINDEL_CRYPTO_BLAKE2B_H
