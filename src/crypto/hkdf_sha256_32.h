#ifndef ORRINDEL_CRYPTO_HKDF_SHA256_32_H
#define ORRINDEL_CRYPTO_HKDF_SHA256_32_H

#include <cstddef>
#include <span>
#include <string>

/** HKDF (RFC 5869) with HMAC-SHA256 whose expand step yields exactly one 32-byte block (L = 32).
 *  The constructor runs the extract step; Expand32 may be called any number of times, each call
 *  independent. Holds the pseudorandom key and wipes it when destroyed. Not copyable. */
class HkdfSha256L32
{
public:
    static constexpr size_t OUTPUT_SIZE = 32;

    HkdfSha256L32(std::span<const unsigned char> ikm, const std::string& salt);
    ~HkdfSha256L32();
    HkdfSha256L32(const HkdfSha256L32&) = delete;
    HkdfSha256L32& operator=(const HkdfSha256L32&) = delete;

    /** The 32-byte output for `info`, which must be at most 128 bytes (assertion). */
    void Expand32(const std::string& info, unsigned char hash[OUTPUT_SIZE]);

private:
    unsigned char m_prk[32];
};

#endif // ORRINDEL_CRYPTO_HKDF_SHA256_32_H
