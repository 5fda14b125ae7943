#ifndef ORRINDEL_CRYPTO_RIPEMD160_H
#define ORRINDEL_CRYPTO_RIPEMD160_H

#include <cstddef>
#include <cstdint>

/** Incremental RIPEMD-160 as specified by its authors; the outer half of Hash160.
 *  A plain value; copying copies the midstate. The hasher is spent after Finalize; Reset before reuse.
 *  One thread at a time per object. */
class CRIPEMD160
{
public:
    static constexpr size_t OUTPUT_SIZE = 20;

    CRIPEMD160();
    /** Absorbs len bytes; returns *this so that calls chain. */
    CRIPEMD160& Write(const unsigned char* data, size_t len);
    /** Writes the 20-byte digest. */
    void Finalize(unsigned char hash[OUTPUT_SIZE]);
    CRIPEMD160& Reset();

private:
    uint32_t m_state[5];
    unsigned char m_buffer[64]; // the first m_bytes % 64 bytes are pending input
    uint64_t m_bytes;
};

#endif // ORRINDEL_CRYPTO_RIPEMD160_H
