#include <wallet/crypter.h>

#include <crypto/aes.h>
#include <crypto/cleanse.h>
#include <crypto/sha512.h>
#include <hash.h>
#include <key.h>
#include <pubkey.h>
#include <support/lockedpool.h>
#include <uint256.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>

namespace wallet {

static_assert(WALLET_CRYPTO_KEY_SIZE == AES256_KEYSIZE);
static_assert(WALLET_CRYPTO_IV_SIZE == AES_BLOCKSIZE);

PassphraseCrypter::PassphraseCrypter() : m_key(WALLET_CRYPTO_KEY_SIZE), m_iv(WALLET_CRYPTO_IV_SIZE) {}

PassphraseCrypter::~PassphraseCrypter()
{
    CleanseMemory(m_key.data(), m_key.size());
    CleanseMemory(m_iv.data(), m_iv.size());
    m_key_set = false;
}

int PassphraseCrypter::DeriveKeyFromPassphrase(std::span<const unsigned char> salt, const SecureString& passphrase,
                                               int rounds, unsigned char* key, unsigned char* iv) const
{
    if (rounds < 1 || key == nullptr || iv == nullptr) return 0;

    // The hasher's state and the digest are as secret as the key they become: both sit in locked memory, which is
    // wiped when released. They are allocated once, so the rounds themselves allocate nothing.
    const auto hasher{make_secure_unique<CSHA512>()};
    CKeyingMaterial buffer(CSHA512::OUTPUT_SIZE);
    hasher->Write(reinterpret_cast<const unsigned char*>(passphrase.data()), passphrase.size());
    hasher->Write(salt.data(), salt.size()).Finalize(buffer.data());
    for (int i = 1; i < rounds; ++i) {
        hasher->Reset().Write(buffer.data(), buffer.size()).Finalize(buffer.data());
    }
    std::copy_n(buffer.begin(), WALLET_CRYPTO_KEY_SIZE, key);
    std::copy_n(buffer.begin() + WALLET_CRYPTO_KEY_SIZE, WALLET_CRYPTO_IV_SIZE, iv);
    CleanseMemory(buffer.data(), buffer.size());
    return WALLET_CRYPTO_KEY_SIZE;
}

bool PassphraseCrypter::SetKeyFromPassphrase(const SecureString& passphrase, std::span<const unsigned char> salt,
                                             uint32_t rounds, uint32_t derivation_method)
{
    // A count past the signed range would reach the derivation as a negative number of rounds.
    if (rounds == 0 || rounds > uint32_t(std::numeric_limits<int>::max()) || salt.size() != WALLET_CRYPTO_SALT_SIZE) {
        return false;
    }
    int derived{0};
    if (derivation_method == 0) {
        derived = DeriveKeyFromPassphrase(salt, passphrase, int(rounds), m_key.data(), m_iv.data());
    }
    if (derived != int(WALLET_CRYPTO_KEY_SIZE)) {
        // Key and IV no longer belong to any passphrase: nothing may encrypt under what is left of them.
        CleanseMemory(m_key.data(), m_key.size());
        CleanseMemory(m_iv.data(), m_iv.size());
        m_key_set = false;
        return false;
    }
    m_key_set = true;
    return true;
}

bool PassphraseCrypter::SetKey(const CKeyingMaterial& key, std::span<const unsigned char> iv)
{
    if (key.size() != WALLET_CRYPTO_KEY_SIZE || iv.size() != WALLET_CRYPTO_IV_SIZE) return false;
    std::copy(key.begin(), key.end(), m_key.begin());
    std::copy(iv.begin(), iv.end(), m_iv.begin());
    m_key_set = true;
    return true;
}

bool PassphraseCrypter::Encrypt(const CKeyingMaterial& plaintext, std::vector<unsigned char>& ciphertext) const
{
    if (!m_key_set) return false;
    // The round keys are the key in another form: they too are built in locked memory.
    const auto enc{make_secure_unique<Aes256CbcEncryptor>(m_key.data(), m_iv.data(), true)};
    ciphertext.resize(plaintext.size() + AES_BLOCKSIZE);
    const int written{enc->Encrypt(plaintext.data(), int(plaintext.size()), ciphertext.data())};
    // The cipher writes nothing for an empty plaintext and calls that a failure; an empty "ciphertext" would
    // decrypt to nothing, so it is refused here too.
    if (written <= 0 || size_t(written) < plaintext.size()) return false;
    ciphertext.resize(size_t(written));
    return true;
}

bool PassphraseCrypter::Decrypt(std::span<const unsigned char> ciphertext, CKeyingMaterial& plaintext) const
{
    plaintext.clear();
    if (!m_key_set) return false;
    // Ciphertexts come from the wallet file; one that locked memory cannot hold in one piece is no key material.
    if (ciphertext.size() > LockedPool::ARENA_SIZE) return false;
    const auto dec{make_secure_unique<Aes256CbcDecryptor>(m_key.data(), m_iv.data(), true)};
    plaintext.resize(ciphertext.size());
    const int len{dec->Decrypt(ciphertext.data(), int(ciphertext.size()), plaintext.data())};
    if (len <= 0) {
        // The cipher leaves the decrypted blocks behind on a padding error.
        CleanseMemory(plaintext.data(), plaintext.size());
        plaintext.clear();
        return false;
    }
    plaintext.resize(size_t(len));
    return true;
}

namespace {

/** A wrapper keyed with the master key and the first half of iv_source; false for a master key not of 32 bytes. */
bool SetMasterKey(PassphraseCrypter& crypter, const CKeyingMaterial& master_key, const uint256& iv_source)
{
    return crypter.SetKey(master_key, std::span{iv_source.data(), WALLET_CRYPTO_IV_SIZE});
}

} // namespace

bool EncryptSecretWithMasterKey(const CKeyingMaterial& master_key, const CKeyingMaterial& plaintext,
                                const uint256& iv_source, std::vector<unsigned char>& ciphertext)
{
    PassphraseCrypter crypter;
    return SetMasterKey(crypter, master_key, iv_source) && crypter.Encrypt(plaintext, ciphertext);
}

bool DecryptSecretWithMasterKey(const CKeyingMaterial& master_key, std::span<const unsigned char> ciphertext,
                                const uint256& iv_source, CKeyingMaterial& plaintext)
{
    PassphraseCrypter crypter;
    if (!SetMasterKey(crypter, master_key, iv_source)) {
        plaintext.clear();
        return false;
    }
    return crypter.Decrypt(ciphertext, plaintext);
}

bool DecryptPrivateKey(const CKeyingMaterial& master_key, std::span<const unsigned char> crypted_secret,
                       const CPubKey& pub_key, CKey& key)
{
    key.ClearKey();
    CKeyingMaterial secret;
    const uint256 iv_source{Hash(std::span{pub_key.data(), pub_key.size()})};
    if (!DecryptSecretWithMasterKey(master_key, crypted_secret, iv_source, secret)) return false;
    if (secret.size() != 32) return false;
    // An invalid secret leaves no key, which matches no public key.
    key.SetSecretBytes(secret, pub_key.IsCompressed());
    if (!key.MatchesPubKey(pub_key)) {
        key.ClearKey();
        return false;
    }
    return true;
}

std::map<CKeyID, CKey> DecryptPrivateKeys(const CKeyingMaterial& master_key, const CryptedKeyMap& crypted)
{
    std::map<CKeyID, CKey> keys;
    for (const auto& [key_id, entry] : crypted) {
        CKey key;
        if (!DecryptPrivateKey(master_key, entry.second, entry.first, key)) {
            throw std::runtime_error{"DecryptPrivateKeys: a key does not decrypt with the master key"};
        }
        keys.emplace(key_id, std::move(key));
    }
    return keys;
}

} // namespace wallet
