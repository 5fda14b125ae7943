/*
 * Derives 32-byte outputs in two HMAC passes: the constructor condenses the input into m_prk, and
 * each expansion keys a fresh HMAC with it.
 */
#include <crypto/hkdf_sha256_32.h>

#include <crypto/cleanse.h>
#include <crypto/hmac_sha256.h>

#include <cassert>

HkdfSha256L32::HkdfSha256L32(std::span<const unsigned char> ikm, const std::string& salt)
{
    // The salt is the HMAC key and ikm the message; an empty salt acts as 64 zero bytes through
    // key padding.
    HmacSha256(reinterpret_cast<const unsigned char*>(salt.data()), salt.size()).Write(ikm.data(), ikm.size()).Finalize(m_prk);
}

HkdfSha256L32::~HkdfSha256L32()
{
    CleanseMemory(m_prk, sizeof(m_prk));
}

void HkdfSha256L32::Expand32(const std::string& info, unsigned char hash[OUTPUT_SIZE])
{
    // T(1) = HMAC(PRK, info | 0x01) is the whole output because L equals the hash length.
    assert(info.size() <= 128);
    static const unsigned char one[1] = {1};
    HmacSha256(m_prk, sizeof(m_prk)).Write(reinterpret_cast<const unsigned char*>(info.data()), info.size()).Write(one, 1).Finalize(hash);
}
