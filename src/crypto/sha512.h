#ifndef ORRINDEL_CRYPTO_SHA512_H
#define ORRINDEL_CRYPTO_SHA512_H

#include <cstddef>
#include <cstdint>

/** Incremental SHA-512 (FIPS 180-4; the full 64-byte digest, not SHA-384 or SHA-512/256).
 *  A plain value; copying copies the midstate. Finalize does not reset: reset before reuse.
 *  One thread at a time per object. */
class CSHA512
{
public:
    static constexpr size_t OUTPUT_SIZE = 64;

    CSHA512();
    /** Absorbs len bytes; returns *this so that calls chain. */
    CSHA512& Write(const unsigned char* data, size_t len);
    /** Writes the 64-byte digest of everything written so far. */
    void Finalize(unsigned char hash[OUTPUT_SIZE]);
    CSHA512& Reset();

private:
    uint64_t m_state[8];
    unsigned char m_buffer[128]; // the first m_bytes % 128 bytes are pending input
    uint64_t m_bytes;
};

#endif // ORRINDEL_CRYPTO_SHA512_H
