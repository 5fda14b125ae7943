#ifndef ORRINDEL_CRYPTO_SHA1_H
#define ORRINDEL_CRYPTO_SHA1_H

#include <cstddef>
#include <cstdint>

/** Incremental SHA-1 (FIPS 180-4). Serves only the script interpreter's OP_SHA1; not for new uses.
 *  A plain value; copying copies the midstate. The hasher is spent after Finalize; Reset before reuse.
 *  One thread at a time per object. */
class CSHA1
{
public:
    static constexpr size_t OUTPUT_SIZE = 20;

    CSHA1();
    /** Absorbs len bytes; returns *this so that calls chain. */
    CSHA1& Write(const unsigned char* data, size_t len);
    /** Writes the 20-byte digest. */
    void Finalize(unsigned char hash[OUTPUT_SIZE]);
    CSHA1& Reset();

private:
    uint32_t m_state[5];
    unsigned char m_buffer[64]; // the first m_bytes % 64 bytes are pending input
    uint64_t m_bytes;
};

#endif // ORRINDEL_CRYPTO_SHA1_H
