// Passphrase encryption of wallet key material: the wrapper that derives an AES-256 key from a passphrase and
// encrypts or decrypts with it, the stored master-key record, and the encryption of secrets under a master key.

#ifndef ORRINDEL_WALLET_CRYPTER_H
#define ORRINDEL_WALLET_CRYPTER_H

#include <key.h>
#include <pubkey.h>
#include <serialize.h>
#include <support/allocators/secure.h>

#include <cstdint>
#include <map>
#include <span>
#include <utility>
#include <vector>

class uint256;

namespace wallet {

static constexpr unsigned int WALLET_CRYPTO_KEY_SIZE = 32;
static constexpr unsigned int WALLET_CRYPTO_SALT_SIZE = 8;
static constexpr unsigned int WALLET_CRYPTO_IV_SIZE = 16;

/** Key material and decrypted secrets: bytes in locked memory, wiped when released. */
using CKeyingMaterial = std::vector<unsigned char, secure_allocator<unsigned char>>;

/**
 * One stored master key: the wallet's random 32-byte master key encrypted under a key derived from the passphrase,
 * with the parameters of that derivation. The record's value in the wallet file is, in order, the encrypted key, the
 * salt (CompactSize length and bytes each), the method and the round count (uint32 little-endian each) and the
 * other parameters (CompactSize length and bytes). A plain value type.
 */
class CMasterKey
{
public:
    static constexpr uint32_t DEFAULT_DERIVE_ITERATIONS = 25000;

    std::vector<unsigned char> vchCryptedKey; //!< 48 bytes: the 32-byte key and a block of padding
    std::vector<unsigned char> vchSalt;       //!< 8 random bytes mixed into the derivation
    uint32_t nDerivationMethod{0};            //!< 0: iterated SHA-512, the only method
    uint32_t nDeriveIterations{DEFAULT_DERIVE_ITERATIONS};
    std::vector<unsigned char> vchOtherDerivationParameters; //!< read by no method; empty

    SERIALIZE_METHODS(CMasterKey, obj)
    {
        READWRITE(obj.vchCryptedKey, obj.vchSalt, obj.nDerivationMethod, obj.nDeriveIterations,
                  obj.vchOtherDerivationParameters);
    }

    friend bool operator==(const CMasterKey&, const CMasterKey&) = default;
};

/**
 * AES-256-CBC with PKCS#7 padding under one key and IV, installed directly or derived from a passphrase. Key and
 * IV live in locked memory and are wiped when the wrapper is destroyed. Each task makes its own wrapper; not
 * copyable, no internal locking. Nothing here throws of its own: every failure is a false result.
 */
class PassphraseCrypter
{
public:
    PassphraseCrypter();
    ~PassphraseCrypter();
    PassphraseCrypter(const PassphraseCrypter&) = delete;
    PassphraseCrypter& operator=(const PassphraseCrypter&) = delete;

    /**
     * Iterated SHA-512: the digest of passphrase and salt, hashed again until `rounds` digests were computed; key
     * gets bytes 0 to 31 of the last, iv bytes 32 to 47. Returns 32, or 0 (nothing written) when rounds is below 1
     * or an output is null. Every intermediate digest stays in locked memory and is wiped before the return.
     */
    int DeriveKeyFromPassphrase(std::span<const unsigned char> salt, const SecureString& passphrase, int rounds,
                                unsigned char* key, unsigned char* iv) const;

    /**
     * Installs the key and IV derived from the passphrase. False, with the wrapper as it was, for a salt of other
     * than 8 bytes or a round count of 0 or above 2^31 - 1 (only a damaged record holds one); false for any method
     * but 0, with key and IV wiped and no key installed.
     */
    bool SetKeyFromPassphrase(const SecureString& passphrase, std::span<const unsigned char> salt, uint32_t rounds,
                              uint32_t derivation_method);
    /** Installs a 32-byte key and a 16-byte IV; any other length is false and changes nothing. */
    bool SetKey(const CKeyingMaterial& key, std::span<const unsigned char> iv);

    /** Ciphertext of the plaintext (1 to 16 bytes longer); false before a key is installed. */
    bool Encrypt(const CKeyingMaterial& plaintext, std::vector<unsigned char>& ciphertext) const;
    /**
     * Plaintext of the ciphertext; false before a key is installed, for a length that is 0 or not a multiple of 16,
     * for one larger than locked memory serves in one piece, and for bad padding. On false the plaintext is empty.
     */
    bool Decrypt(std::span<const unsigned char> ciphertext, CKeyingMaterial& plaintext) const;

private:
    CKeyingMaterial m_key; //!< always 32 bytes
    CKeyingMaterial m_iv;  //!< always 16 bytes
    bool m_key_set{false}; //!< a key and IV were installed successfully and not wiped since
};

/** Encrypts a secret under the 32-byte master key with the first 16 bytes of iv_source (in memory order) as IV. */
bool EncryptSecretWithMasterKey(const CKeyingMaterial& master_key, const CKeyingMaterial& plaintext,
                                const uint256& iv_source, std::vector<unsigned char>& ciphertext);
/** The reverse of EncryptSecretWithMasterKey; on false the plaintext is empty. */
bool DecryptSecretWithMasterKey(const CKeyingMaterial& master_key, std::span<const unsigned char> ciphertext,
                                const uint256& iv_source, CKeyingMaterial& plaintext);
/**
 * Decrypts a private key stored under the master key, the IV taken from the hash of its public key. True only when
 * the secret is 32 valid bytes whose key matches pub_key; key is then compressed when pub_key is. On false key holds
 * no secret. Needs the signing context.
 */
bool DecryptPrivateKey(const CKeyingMaterial& master_key, std::span<const unsigned char> crypted_secret,
                       const CPubKey& pub_key, CKey& key);

/** Encrypted private keys by key id: the public key and the encrypted secret. */
using CryptedKeyMap = std::map<CKeyID, std::pair<CPubKey, std::vector<unsigned char>>>;
/** Every key of crypted decrypted with the master key (DecryptPrivateKey); throws std::runtime_error when one does
 *  not decrypt. */
std::map<CKeyID, CKey> DecryptPrivateKeys(const CKeyingMaterial& master_key, const CryptedKeyMap& crypted);

} // namespace wallet

#endif // ORRINDEL_WALLET_CRYPTER_H
