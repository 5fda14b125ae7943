#ifndef ORRINDEL_CRYPTO_SIPHASH_H
#define ORRINDEL_CRYPTO_SIPHASH_H

#include <cstdint>
#include <span>

class uint256;

/** Incremental SipHash-2-4 keyed with (k0, k1), the 16-byte key read as two little-endian words.
 *  A plain value, one thread at a time. Finalize does not change the state: more may be written
 *  afterwards, and Finalize then gives the hash of the longer message. */
class SipHasher24
{
public:
    SipHasher24(uint64_t k0, uint64_t k1);
    /** Appends bytes; any length. */
    SipHasher24& Write(std::span<const unsigned char> data);
    /** Appends the 8 little-endian bytes of data; only while the bytes written are a multiple of 8 (assertion). */
    SipHasher24& WriteUint64(uint64_t data);
    uint64_t Finalize() const;

private:
    uint64_t m_v[4];
    uint64_t m_tmp;   // pending 0..7 message bytes, lowest byte first
    uint8_t m_count;  // message length modulo 256
};

/** SipHash-2-4 of the 32 bytes of val, computed in one pass. */
uint64_t SipHash24OfHash(uint64_t k0, uint64_t k1, const uint256& val);
/** SipHash-2-4 of the 32 bytes of val followed by the 4 little-endian bytes of extra. */
uint64_t SipHash24OfHashWithExtra(uint64_t k0, uint64_t k1, const uint256& val, uint32_t extra);

#endif // ORRINDEL_CRYPTO_SIPHASH_H
