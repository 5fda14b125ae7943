// What an encrypted wallet reads back from its file: a stored master-key value, unlocked with a passphrase as the
// wallet does (with few rounds, so that an input stays quick, but a count past the signed range kept as it is), and
// encrypted secrets decrypted under an arbitrary master key and public key. A value that reads back writes again to
// the same bytes; every refusal leaves no plaintext and no key; what decrypts encrypts again to the same bytes.

#include <fuzz.h>
#include <fuzz_input.h>

#include <key.h>
#include <pubkey.h>
#include <streams.h>
#include <uint256.h>
#include <wallet/crypter.h>

#include <cassert>
#include <cstdint>
#include <limits>
#include <vector>

namespace {

using wallet::CKeyingMaterial;

/** ciphertext is what plaintext encrypts to under the crypter: decryption lost nothing. */
void AssertReencrypts(const wallet::PassphraseCrypter& crypter, const CKeyingMaterial& plaintext,
                      std::span<const unsigned char> ciphertext)
{
    std::vector<unsigned char> again;
    assert(crypter.Encrypt(plaintext, again));
    assert(std::equal(again.begin(), again.end(), ciphertext.begin(), ciphertext.end()));
}

void UnlockRecord(fuzz::FuzzInput& in)
{
    const std::vector<uint8_t> value{in.Bytes(512)};
    DataStream stream{value};
    wallet::CMasterKey mkey;
    if (!fuzz::TryDeserialize(stream, mkey)) return;
    DataStream written;
    written << mkey;
    assert(written.size() == value.size() - stream.size());
    assert(std::equal(written.begin(), written.end(), reinterpret_cast<const std::byte*>(value.data())));

    const std::string text{in.String(32)};
    const SecureString passphrase{text.begin(), text.end()};
    const uint32_t rounds{mkey.nDeriveIterations > uint32_t(std::numeric_limits<int>::max()) ? mkey.nDeriveIterations
                                                                                              : mkey.nDeriveIterations % 32};
    wallet::PassphraseCrypter crypter;
    const bool keyed{crypter.SetKeyFromPassphrase(passphrase, mkey.vchSalt, rounds, mkey.nDerivationMethod)};
    assert(keyed == (mkey.vchSalt.size() == 8 && rounds != 0 && rounds <= uint32_t(std::numeric_limits<int>::max()) &&
                     mkey.nDerivationMethod == 0));
    CKeyingMaterial master{1, 2, 3};
    if (!crypter.Decrypt(mkey.vchCryptedKey, master)) {
        assert(master.empty());
        return;
    }
    assert(keyed);
    AssertReencrypts(crypter, master, mkey.vchCryptedKey);
}

void DecryptSecret(fuzz::FuzzInput& in)
{
    const std::vector<uint8_t> master_bytes{in.Bytes(40)};
    const CKeyingMaterial master{master_bytes.begin(), master_bytes.end()};
    const uint256 iv_source{in.FixedBytes<32>()};
    const std::vector<uint8_t> ciphertext{in.Bytes(4096)};

    CKeyingMaterial plaintext{1, 2, 3};
    if (wallet::DecryptSecretWithMasterKey(master, ciphertext, iv_source, plaintext)) {
        assert(master.size() == 32 && ciphertext.size() % 16 == 0);
        assert(plaintext.size() < ciphertext.size() && plaintext.size() + 16 >= ciphertext.size());
        wallet::PassphraseCrypter crypter;
        assert(crypter.SetKey(master, std::span{iv_source.data(), 16}));
        AssertReencrypts(crypter, plaintext, ciphertext);
    } else {
        assert(plaintext.empty());
    }

    const CPubKey pub_key{in.Bytes(65)};
    CKey key;
    key.SetSecretBytes(CKeyingMaterial(32, 1), true);
    if (wallet::DecryptPrivateKey(master, ciphertext, pub_key, key)) {
        assert(key.IsValid() && key.ComputePubKey() == pub_key);
    } else {
        assert(!key.IsValid());
    }
}

} // namespace

FUZZ_TARGET(wallet_crypter)
{
    fuzz::FuzzInput in{buffer};
    UnlockRecord(in);
    DecryptSecret(in);
}
