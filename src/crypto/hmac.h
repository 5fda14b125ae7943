#ifndef ORRINDEL_CRYPTO_HMAC_H
#define ORRINDEL_CRYPTO_HMAC_H

#include <crypto/cleanse.h>

#include <cstddef>
#include <cstring>

/** HMAC (RFC 2104) over an incremental hasher H with block size BLOCK bytes. Use it through
 *  HmacSha256 (crypto/hmac_sha256.h) and HmacSha512 (crypto/hmac_sha512.h).
 *  Construct with the key, Write the message, Finalize once; the object is spent afterwards.
 *  A plain value, one thread at a time. */
template <typename H, size_t BLOCK>
class HmacOf
{
public:
    static constexpr size_t OUTPUT_SIZE = H::OUTPUT_SIZE;

    /** Any key length, including 0; keys longer than the block are hashed first. */
    HmacOf(const unsigned char* key, size_t keylen)
    {
        unsigned char rkey[BLOCK] = {};
        if (keylen <= BLOCK) {
            if (keylen > 0) std::memcpy(rkey, key, keylen);
        } else {
            H().Write(key, keylen).Finalize(rkey);
        }
        for (size_t i = 0; i < BLOCK; ++i) rkey[i] ^= 0x5c;
        m_outer.Write(rkey, BLOCK);
        for (size_t i = 0; i < BLOCK; ++i) rkey[i] ^= 0x5c ^ 0x36;
        m_inner.Write(rkey, BLOCK);
        CleanseMemory(rkey, sizeof(rkey));
    }

    /** Absorbs message bytes; returns *this so that calls chain. */
    HmacOf& Write(const unsigned char* data, size_t len)
    {
        m_inner.Write(data, len);
        return *this;
    }

    /** Writes the OUTPUT_SIZE-byte tag. */
    void Finalize(unsigned char hash[OUTPUT_SIZE])
    {
        unsigned char temp[OUTPUT_SIZE];
        m_inner.Finalize(temp);
        m_outer.Write(temp, OUTPUT_SIZE).Finalize(hash);
        CleanseMemory(temp, sizeof(temp));
    }

private:
    H m_outer; // has absorbed the padded key XOR 0x5c
    H m_inner; // has absorbed the padded key XOR 0x36, then the message
};

#endif // ORRINDEL_CRYPTO_HMAC_H
