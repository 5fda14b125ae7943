#ifndef ORRINDEL_CRYPTO_SHA256_H
#define ORRINDEL_CRYPTO_SHA256_H

#include <cstddef>
#include <cstdint>
#include <string>

/** Incremental SHA-256 (FIPS 180-4).
 *
 *  A plain value: copying a hasher copies its midstate and the copy continues independently.
 *  Use: construct (or Reset), Write any number of times, Finalize once. Finalize does not reset;
 *  writing after it continues from the padded state, so reset a hasher before reusing it.
 *  One thread at a time per object; separate objects need no coordination. */
class CSHA256
{
public:
    static constexpr size_t OUTPUT_SIZE = 32;

    CSHA256();
    /** Absorbs len bytes; returns *this so that calls chain. */
    CSHA256& Write(const unsigned char* data, size_t len);
    /** Writes the 32-byte digest of everything written so far. */
    void Finalize(unsigned char hash[OUTPUT_SIZE]);
    /** Back to the initial hash value with nothing written. */
    CSHA256& Reset();

private:
    uint32_t state[8];        // chaining value a..h, covering all bytes before the pending ones
    unsigned char buffer[64]; // the first total_bytes % 64 bytes are pending input
    uint64_t total_bytes;     // bytes written since construction or Reset (padding included after Finalize)
};

/** Permission bits for SelectSHA256Implementation. */
enum Sha256Accel : unsigned {
    SHA256_ACCEL_NONE = 0,
    SHA256_ACCEL_SSE4 = 1,  //!< SSE4 block transform and SSE4.1 4-way kernel; when clear, nothing accelerated at all
    SHA256_ACCEL_AVX2 = 2,  //!< AVX2 8-way double-hash kernel
    SHA256_ACCEL_SHANI = 4, //!< SHA-NI block transform and 2-way double-hash kernel
    SHA256_ACCEL_ALL = 7,
};

/** Chooses the fastest SHA-256 kernels that both `permitted` and the processor (and operating system)
 *  allow, replacing any earlier choice, then runs SelfTest and aborts the process if it fails.
 *  Returns a description of the kernels chosen, e.g. "x86_shani(1way;2way)" or "standard".
 *  Not thread-safe: it must finish before any other thread hashes. Until it is first called,
 *  every SHA-256 function works with the portable kernels. */
std::string SelectSHA256Implementation(unsigned permitted);

/** True when every kernel now selected reproduces the stored FIPS 180-4 results (on unaligned input). */
bool SelfTest();

/** Double SHA-256 of `count` consecutive 64-byte blocks at `in` into `count` 32-byte digests at `out`.
 *  `out` may equal `in` (each level of a merkle tree is hashed in place); any other overlap is not allowed. */
void DoubleSHA256Of64ByteBlocks(unsigned char* out, const unsigned char* in, size_t count);

#endif // ORRINDEL_CRYPTO_SHA256_H
