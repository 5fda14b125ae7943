/*
 * Checks the path from a passphrase to a private key against fixed vectors. A passphrase and salt
 * are hashed into an AES key and IV, that key encrypts and decrypts secrets in CBC mode, and a
 * master key then protects private keys whose IV comes from their public key. The crypter needs a
 * key installed before it encrypts or decrypts, so several tests use a refused Encrypt as the sign
 * that no key is held. Refusals are also checked for what they leave behind in the output. The
 * last tests fix the byte layout of the stored master key record.
 */
#include <wallet/crypter.h>

#include <crypto/hex_base.h>
#include <hash.h>
#include <key.h>
#include <pubkey.h>
#include <streams.h>
#include <uint256.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <ios>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace wallet {
namespace {

// Copies by iterator because the parsed bytes are an ordinary vector, a different type from
// CKeyingMaterial.
CKeyingMaterial Material(std::string_view hex)
{
    const std::vector<uint8_t> bytes{ParseHexBytes(hex)};
    return {bytes.begin(), bytes.end()};
}

std::string Hex(std::span<const unsigned char> bytes) { return EncodeHex(bytes); }

// AES-256-CBC, NIST SP 800-38A F.2.5.
const char* const CBC_KEY = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
const char* const CBC_IV = "000102030405060708090a0b0c0d0e0f";
const char* const CBC_PLAIN = "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                              "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
// Four blocks, 64 bytes, without padding. The crypter appends a padding block, so tests compare
// just the first 128 hex digits of its output.
const char* const CBC_CIPHER = "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
                               "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b";

// Eight bytes, the salt size SetKeyFromPassphrase accepts; 7 and 9 are refused below.
const std::vector<uint8_t> SALT{ParseHexBytes("0001020304050607")};

/** Key and IV hex (48 bytes) as Python's hashlib gives them: the first 48 bytes of the last SHA-512 digest. */
struct DerivationCase {
    const char* passphrase;
    int rounds;
    // 96 hex digits: the first 64 are the 32-byte key, the last 32 the 16-byte IV.
    const char* key_and_iv;
};
const DerivationCase DERIVATIONS[]{
    // hashlib.sha512(b"correct horse battery staple" + salt)
    {"correct horse battery staple", 1,
     "0bad0f1bc8d72f020b3f8109af82003690e9e051b8b38343090eca22d4e845a5cb3c8d871d37d858ea43a34798372236"},
    // hashlib.sha512(<that digest>)
    {"correct horse battery staple", 2,
     "3fe1643d8dede01de5f1fce8dee96097334fd1fa0344f658f2ae64261b7e74d2e66816b241cbc1aee146e8c38246e6ef"},
    {"correct horse battery staple", 25000,
     "4aa90d0e66a2ce7505173c52a8a0eeea14f188403ece8e8232f52898773c8a0c44f5c0c671343b3981dd8ccf8b3cb550"},
    // hashlib.sha512(salt): an empty passphrase hashes the salt alone.
    {"", 1, "8a414c5860cf1be7bc8531442f69a65ef2ecf0b7cad9994bcb407097eb74ccb92e93aabd24bde60331123b4d900684ca"},
};

TEST(PassphraseCrypter, DerivationMatchesIteratedSha512)
{
    const PassphraseCrypter crypter;
    for (const auto& c : DERIVATIONS) {
        unsigned char key[32], iv[16];
        // The return value is the key size on success and 0 on refusal. ASSERT stops the test
        // before the uninitialised arrays could be read after a refusal.
        ASSERT_EQ(crypter.DeriveKeyFromPassphrase(SALT, SecureString{c.passphrase}, c.rounds, key, iv), 32)
            << c.rounds;
        EXPECT_EQ(Hex(key) + Hex(iv), c.key_and_iv) << "\"" << c.passphrase << "\" rounds " << c.rounds;
    }
}

TEST(PassphraseCrypter, DerivationRefusesNoRoundsAndMissingOutputs)
{
    const PassphraseCrypter crypter;
    const SecureString passphrase{"pass"};
    // Zeroed, so that a refused call that wrote anything is caught by the comparison with 96 zero
    // digits.
    unsigned char key[32]{}, iv[16]{};
    EXPECT_EQ(crypter.DeriveKeyFromPassphrase(SALT, passphrase, 0, key, iv), 0);
    EXPECT_EQ(crypter.DeriveKeyFromPassphrase(SALT, passphrase, -1, key, iv), 0);
    EXPECT_EQ(crypter.DeriveKeyFromPassphrase(SALT, passphrase, 1, nullptr, iv), 0);
    EXPECT_EQ(crypter.DeriveKeyFromPassphrase(SALT, passphrase, 1, key, nullptr), 0);
    EXPECT_EQ(Hex(key) + Hex(iv), std::string(96, '0'));
}

// The installed key cannot be read back, so two crypters are compared by what they encrypt: one
// keyed from the passphrase, one directly with the expected bytes.
TEST(PassphraseCrypter, PassphraseKeyIsTheDerivedKeyAndIv)
{
    // Two rounds: the installed key and IV are those of the second digest, not of the first.
    PassphraseCrypter from_passphrase, direct;
    ASSERT_TRUE(from_passphrase.SetKeyFromPassphrase(SecureString{"correct horse battery staple"}, SALT, 2, 0));
    const std::string derived{DERIVATIONS[1].key_and_iv};
    // Cuts the two-round row into its key, digits 0 to 63, and its IV, the rest.
    ASSERT_TRUE(direct.SetKey(Material(derived.substr(0, 64)), ParseHexBytes(derived.substr(64))));
    const CKeyingMaterial plain{Material(CBC_PLAIN)};
    std::vector<unsigned char> a, b;
    ASSERT_TRUE(from_passphrase.Encrypt(plain, a));
    ASSERT_TRUE(direct.Encrypt(plain, b));
    EXPECT_EQ(a, b);
}

TEST(PassphraseCrypter, RefusedPassphraseParametersLeaveTheWrapperAsItWas)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> salt;
        uint32_t rounds;
    };
    // 2^31 is one more than the largest 32-bit signed integer, so as a signed round count it would
    // turn negative.
    const Case cases[]{
        {"7-byte salt", ParseHexBytes("00010203040506"), 1},
        {"9-byte salt", ParseHexBytes("000102030405060708"), 1},
        {"no rounds", SALT, 0},
        {"2^31 rounds", SALT, uint32_t{1} << 31},
        {"2^32 - 1 rounds", SALT, std::numeric_limits<uint32_t>::max()},
    };
    const CKeyingMaterial plain{Material(CBC_PLAIN)};
    for (const auto& c : cases) {
        // A refusal is tried on two crypters: a fresh one must stay without a key, and a keyed one
        // must go on encrypting under the key it had.
        PassphraseCrypter fresh;
        EXPECT_FALSE(fresh.SetKeyFromPassphrase(SecureString{"pass"}, c.salt, c.rounds, 0)) << c.what;
        std::vector<unsigned char> out;
        EXPECT_FALSE(fresh.Encrypt(plain, out)) << c.what << ": a refused passphrase installed a key";

        PassphraseCrypter keyed;
        ASSERT_TRUE(keyed.SetKey(Material(CBC_KEY), ParseHexBytes(CBC_IV)));
        EXPECT_FALSE(keyed.SetKeyFromPassphrase(SecureString{"pass"}, c.salt, c.rounds, 0)) << c.what;
        ASSERT_TRUE(keyed.Encrypt(plain, out)) << c.what;
        EXPECT_EQ(Hex(out).substr(0, 128), CBC_CIPHER) << c.what << ": the installed key changed";
    }
}

// Unlike a bad salt or round count, an unknown method does not keep the earlier key: after the
// refusal the crypter acts as if no key had been set.
TEST(PassphraseCrypter, UnknownMethodWipesTheKey)
{
    PassphraseCrypter crypter;
    ASSERT_TRUE(crypter.SetKey(Material(CBC_KEY), ParseHexBytes(CBC_IV)));
    EXPECT_FALSE(crypter.SetKeyFromPassphrase(SecureString{"pass"}, SALT, 1, 1));
    // Nothing is encrypted under the wiped (all-zero) key and IV, nor under the key installed before.
    std::vector<unsigned char> out;
    EXPECT_FALSE(crypter.Encrypt(Material(CBC_PLAIN), out));
    CKeyingMaterial plain;
    EXPECT_FALSE(crypter.Decrypt(ParseHexBytes(CBC_CIPHER), plain));
}

TEST(PassphraseCrypter, SetKeyTakesOnly32ByteKeysAnd16ByteIvs)
{
    const CKeyingMaterial key{Material(CBC_KEY)};
    const std::vector<uint8_t> iv{ParseHexBytes(CBC_IV)};
    PassphraseCrypter crypter;
    // One byte short for the key, then for the IV, then one byte too many for the key. The Encrypt
    // at the end shows that none of these calls left a key half installed.
    EXPECT_FALSE(crypter.SetKey(CKeyingMaterial(key.begin(), key.end() - 1), iv));
    EXPECT_FALSE(crypter.SetKey(key, std::span{iv}.first(15)));
    EXPECT_FALSE(crypter.SetKey(CKeyingMaterial(33, 1), iv));
    std::vector<unsigned char> out;
    EXPECT_FALSE(crypter.Encrypt(Material(CBC_PLAIN), out));
}

TEST(PassphraseCrypter, NothingEncryptsOrDecryptsBeforeAKey)
{
    const PassphraseCrypter crypter;
    std::vector<unsigned char> out;
    EXPECT_FALSE(crypter.Encrypt(Material(CBC_PLAIN), out));
    // Starts non-empty so that the refused Decrypt can be seen to clear it.
    CKeyingMaterial plain{1, 2, 3};
    EXPECT_FALSE(crypter.Decrypt(ParseHexBytes(CBC_CIPHER), plain));
    EXPECT_TRUE(plain.empty());
}

TEST(PassphraseCrypter, EncryptsCbcWithPaddingAndDecryptsBack)
{
    PassphraseCrypter crypter;
    ASSERT_TRUE(crypter.SetKey(Material(CBC_KEY), ParseHexBytes(CBC_IV)));
    const CKeyingMaterial plain{Material(CBC_PLAIN)};
    std::vector<unsigned char> cipher;
    ASSERT_TRUE(crypter.Encrypt(plain, cipher));
    // Padding is added even when the plaintext fills its blocks: 64 bytes become 80.
    ASSERT_EQ(cipher.size(), 80U);
    EXPECT_EQ(Hex(cipher).substr(0, 128), CBC_CIPHER);
    CKeyingMaterial back;
    ASSERT_TRUE(crypter.Decrypt(cipher, back));
    EXPECT_EQ(back, plain);

    // The size grows to the next multiple of 16 above the input: 15 gives 16, while 16 gives 32.
    // The same cipher and back buffers are reused, so stale bytes from a longer result would also
    // fail the test.
    for (const auto& [in, out] : std::initializer_list<std::pair<size_t, size_t>>{{32, 48}, {16, 32}, {15, 16}, {1, 16}}) {
        ASSERT_TRUE(crypter.Encrypt(CKeyingMaterial(in, 0x5a), cipher)) << in;
        EXPECT_EQ(cipher.size(), out) << in;
        ASSERT_TRUE(crypter.Decrypt(cipher, back)) << in;
        EXPECT_EQ(back, CKeyingMaterial(in, 0x5a)) << in;
    }
    // An empty plaintext has no ciphertext that would decrypt to it.
    EXPECT_FALSE(crypter.Encrypt(CKeyingMaterial{}, cipher));
}

TEST(PassphraseCrypter, RefusedCiphertextsLeaveNoPlaintext)
{
    PassphraseCrypter crypter;
    ASSERT_TRUE(crypter.SetKey(Material(CBC_KEY), ParseHexBytes(CBC_IV)));
    std::vector<unsigned char> cipher;
    ASSERT_TRUE(crypter.Encrypt(CKeyingMaterial(32, 0x5a), cipher));
    std::vector<unsigned char> bad_padding{cipher};
    // Changing a byte of the last block garbles that whole block when it is decrypted, and the
    // padding, which fills it here, is lost.
    bad_padding.back() ^= 0x01;
    struct Case {
        const char* what;
        std::vector<unsigned char> cipher;
    };
    // 47 bytes is not a whole number of blocks. The last case is larger than an arena of locked
    // memory; it has to come back as a refusal, since an escaping exception would fail the test.
    const Case cases[]{
        {"47 bytes", {cipher.begin(), cipher.end() - 1}},
        {"0 bytes", {}},
        {"bad padding", bad_padding},
        {"past locked memory", std::vector<unsigned char>(LockedPool::ARENA_SIZE + 16)},
    };
    for (const auto& c : cases) {
        // Filled beforehand, so that an output left untouched is told apart from one that was
        // emptied.
        CKeyingMaterial plain(7, 0x11);
        EXPECT_FALSE(crypter.Decrypt(c.cipher, plain)) << c.what;
        EXPECT_TRUE(plain.empty()) << c.what;
    }
}

TEST(MasterKeySecrets, IvIsTheFirstHalfOfTheSourceAsStored)
{
    // The IV source holds the SP 800-38A IV in its first 16 bytes: the first two blocks match that vector.
    std::vector<uint8_t> source{ParseHexBytes(CBC_IV)};
    // The second half is filler that differs from the IV. If it were used, or the bytes were
    // reversed, the first ciphertext blocks would not match the vector.
    source.resize(32, 0xee);
    const uint256 iv_source{source};
    // 64 hex digits are 32 bytes, two blocks, which padding extends to 48 bytes of ciphertext.
    const CKeyingMaterial plain{Material(std::string{CBC_PLAIN}.substr(0, 64))};
    std::vector<unsigned char> cipher;
    ASSERT_TRUE(EncryptSecretWithMasterKey(Material(CBC_KEY), plain, iv_source, cipher));
    ASSERT_EQ(cipher.size(), 48U);
    EXPECT_EQ(Hex(cipher).substr(0, 64), std::string{CBC_CIPHER}.substr(0, 64));
    CKeyingMaterial back;
    ASSERT_TRUE(DecryptSecretWithMasterKey(Material(CBC_KEY), cipher, iv_source, back));
    EXPECT_EQ(back, plain);

    const CKeyingMaterial short_master(31, 1);
    EXPECT_FALSE(EncryptSecretWithMasterKey(short_master, plain, iv_source, cipher));
    EXPECT_FALSE(DecryptSecretWithMasterKey(short_master, cipher, iv_source, back));
    // back still held the plaintext of the successful call, so this shows that a master key of the
    // wrong size clears it too.
    EXPECT_TRUE(back.empty());
}

// Holds one secret in two forms, compressed and uncompressed, and a second secret for mismatches.
// The first two keys thus differ only in the form of their public key.
class DecryptPrivateKeyTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const CKeyingMaterial secret(32, 0x42);
        m_compressed.SetSecretBytes(secret, true);
        m_uncompressed.SetSecretBytes(secret, false);
        m_other.SetSecretBytes(CKeyingMaterial(32, 0x43), true);
        ASSERT_TRUE(m_compressed.IsValid() && m_uncompressed.IsValid() && m_other.IsValid());
    }

    /** The plaintext encrypted as the key managers store a secret for pub_key. */
    std::vector<unsigned char> Crypted(const CKeyingMaterial& plaintext, const CPubKey& pub_key) const
    {
        std::vector<unsigned char> cipher;
        // The IV source is the hash of the serialized public key, so decryption needs the same
        // public key bytes to get the first block right.
        EXPECT_TRUE(EncryptSecretWithMasterKey(m_master, plaintext, Hash(std::span{pub_key.data(), pub_key.size()}),
                                               cipher));
        return cipher;
    }
    static CKeyingMaterial Secret(const CKey& key) { return {key.begin(), key.end()}; }

    const CKeyingMaterial m_master{Material("1f1e1d1c1b1a191817161514131211100f0e0d0c0b0a09080706050403020100")};
    CKey m_compressed, m_uncompressed, m_other;
};

TEST_F(DecryptPrivateKeyTest, KeyComesBackInTheFormOfItsPublicKey)
{
    for (const CKey* original : {&m_compressed, &m_uncompressed}) {
        const CPubKey pub{original->ComputePubKey()};
        CKey key;
        ASSERT_TRUE(DecryptPrivateKey(m_master, Crypted(Secret(*original), pub), pub, key)) << pub.size();
        EXPECT_TRUE(key == *original);
        // A public key starting with 4 is the uncompressed form. The secret alone does not record
        // the form, so it has to be restored from the public key.
        EXPECT_EQ(key.IsCompressed(), pub[0] != 4) << "header " << int(pub[0]);
    }
}

TEST_F(DecryptPrivateKeyTest, RefusesWhatIsNotTheKeyOfThePublicKey)
{
    const CPubKey pub{m_compressed.ComputePubKey()};
    CKeyingMaterial short_secret{Secret(m_compressed)}, long_secret{Secret(m_compressed)};
    short_secret.pop_back();
    long_secret.push_back(0);
    // Zero and a value above the order of the curve's group have the right length but are not
    // valid secrets.
    const CKeyingMaterial zero(32, 0), above_order(32, 0xff);
    CKeyingMaterial wrong_master{m_master};
    wrong_master[0] ^= 1;
    struct Case {
        const char* what;
        std::vector<unsigned char> crypted;
        CKeyingMaterial master;
    };
    // Some rows decrypt without an error and must be caught later. A wrong IV, for instance,
    // spoils just the first 16 bytes of the secret and leaves the padding intact, so the mismatch
    // with the public key has to be detected.
    const Case cases[]{
        {"31-byte secret", Crypted(short_secret, pub), m_master},
        {"33-byte secret", Crypted(long_secret, pub), m_master},
        {"zero secret", Crypted(zero, pub), m_master},
        {"secret above the group order", Crypted(above_order, pub), m_master},
        {"another key's secret", Crypted(Secret(m_other), pub), m_master},
        {"the secret under another public key's IV", Crypted(Secret(m_compressed), m_other.ComputePubKey()), m_master},
        {"another master key", Crypted(Secret(m_compressed), pub), wrong_master},
        {"no ciphertext", {}, m_master},
    };
    for (const auto& c : cases) {
        // Starts as a valid key, so the check below shows that a refusal clears it.
        CKey key{m_other};
        EXPECT_FALSE(DecryptPrivateKey(c.master, c.crypted, pub, key)) << c.what;
        EXPECT_FALSE(key.IsValid()) << c.what << ": a refused key kept a secret";
    }
}

// The secret and the master key are the same in both calls, so the difference comes from the IV
// alone.
TEST_F(DecryptPrivateKeyTest, IvFollowsThePublicKey)
{
    const CKeyingMaterial secret{Secret(m_compressed)};
    EXPECT_NE(Crypted(secret, m_compressed.ComputePubKey()), Crypted(secret, m_uncompressed.ComputePubKey()));
}

TEST(MasterKeyRecord, StoredValueIsExact)
{
    CMasterKey mkey;
    for (unsigned char i = 0; i < 48; ++i) mkey.vchCryptedKey.push_back(i);
    mkey.vchSalt = ParseHexBytes("a1a2a3a4a5a6a7a8");
    mkey.nDerivationMethod = 0;
    mkey.nDeriveIterations = 0x01020304;
    // Read in order: length 0x30 (48) and the encrypted key, length 8 and the salt, the method,
    // the rounds in little-endian order, so 0x01020304 becomes 04030201, and a zero length for the
    // empty last field. Records already stored depend on this layout.
    const std::string value{"30" + Hex(mkey.vchCryptedKey) + "08a1a2a3a4a5a6a7a8" + "00000000" + "04030201" + "00"};

    DataStream stream;
    stream << mkey;
    EXPECT_EQ(EncodeHex(std::span{reinterpret_cast<const uint8_t*>(stream.data()), stream.size()}), value);

    CMasterKey back;
    stream >> back;
    EXPECT_TRUE(back == mkey);
    EXPECT_TRUE(stream.empty());

    // A new record holds method 0 and the default rounds.
    EXPECT_EQ(CMasterKey{}.nDerivationMethod, 0U);
    EXPECT_EQ(CMasterKey{}.nDeriveIterations, 25000U);
}

TEST(MasterKeyRecord, TruncatedValueFailsToRead)
{
    CMasterKey mkey;
    mkey.vchCryptedKey.assign(48, 7);
    mkey.vchSalt.assign(8, 9);
    // Filled so that the cuts also fall inside the last field. The whole record is 1 + 48 + 1 + 8
    // + 4 + 4 + 1 + 2 = 69 bytes.
    mkey.vchOtherDerivationParameters.assign(2, 1);
    DataStream full;
    full << mkey;
    // Tries each shorter length, from 0 to 68. No field is optional, so a record that ends early
    // must throw and not be read with defaults in place of what is missing.
    for (size_t len = 0; len < full.size(); ++len) {
        DataStream cut{std::span{full.data(), len}};
        CMasterKey back;
        EXPECT_THROW(cut >> back, std::ios_base::failure) << len;
    }
}

} // namespace
} // namespace wallet
