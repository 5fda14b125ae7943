/*
 * Exercises secp256k1 keys: secret range, public key forms, ECDSA, compact and Schnorr signatures,
 * the ElligatorSwift exchange and DER export and import. Random keys serve where only a property
 * matters, fixed secrets and vectors where exact bytes do. Signing needs the process-wide context
 * to be running already. The tests that start or stop that context do so in a child process, so
 * the other tests keep theirs.
 */
#include "keys_test_util.h"

#include <crypto/hex_base.h>
#include <hash.h>
#include <key.h>
#include <pubkey.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

using keys_test::Hex;

// An out-of-range secret gives back an invalid key and no error, so a caller that reads its hex
// from a file has to check IsValid.
CKey KeyFromHex(std::string_view hex, bool compressed)
{
    CKey key;
    key.SetSecretBytes(Hex(hex), compressed);
    return key;
}

uint256 HashOf(int i)
{
    // The string needs a name because the span only refers to its characters. Each number gives a
    // distinct and repeatable message hash.
    const std::string text = "message " + std::to_string(i);
    return Hash(std::as_bytes(std::span{text}));
}

std::vector<std::string> SplitCsv(const std::string& line)
{
    std::vector<std::string> fields;
    std::stringstream in{line};
    // Quotes have no special meaning here. Empty fields in the middle are kept, but one at the end
    // of the line is dropped: "a,,b" gives three fields and "a," only one.
    for (std::string field; std::getline(in, field, ',');) fields.push_back(field);
    return fields;
}

TEST(Key, SecretValidity)
{
    EXPECT_FALSE(CKey::IsValidSecretBytes(std::vector<unsigned char>(32, 0)));
    // A secret must lie between 1 and the group order minus 1. This is the order itself, and the
    // value below is the largest one allowed.
    EXPECT_FALSE(CKey::IsValidSecretBytes(Hex("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141")));
    EXPECT_TRUE(CKey::IsValidSecretBytes(Hex("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364140")));
    EXPECT_FALSE(CKey::IsValidSecretBytes(std::vector<unsigned char>(31, 1)));
    // Starting from a valid key shows that a refused secret also ends the validity of the old one,
    // so no stale secret remains in use.
    CKey key = MakeRandomKey(true);
    key.SetSecretBytes(std::vector<unsigned char>(32, 0), true);
    EXPECT_FALSE(key.IsValid()) << "an invalid secret is never stored";
}

TEST(Key, CopiesAreDeepAndCompare)
{
    const CKey a = MakeRandomKey(true);
    CKey b = a;
    EXPECT_EQ(a, b);
    // The two keys must not share a buffer, or clearing one would destroy the secret of the other.
    EXPECT_NE(a.data(), b.data());
    b.ClearKey();
    EXPECT_TRUE(a.IsValid());
    EXPECT_FALSE(a == b);
}

TEST(Key, PublicKeyForms)
{
    const CKey c = KeyFromHex("0000000000000000000000000000000000000000000000000000000000000001", true);
    const CKey u = KeyFromHex("0000000000000000000000000000000000000000000000000000000000000001", false);
    // The span points into a temporary public key, which lives until the end of the full
    // expression; EncodeHex is done with it by then.
    EXPECT_EQ(EncodeHex(std::span{c.ComputePubKey().begin(), 33}),
              "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");
    EXPECT_EQ(u.ComputePubKey().size(), 65U);
    EXPECT_EQ(u.ComputePubKey()[0], 0x04);
}

TEST(Key, EcdsaGrindsToLowR)
{
    const CKey key = MakeRandomKey(true);
    const CPubKey pubkey = key.ComputePubKey();
    // Without grinding, R would have its top bit set in about half of the signatures, so 64
    // messages make an accidental pass practically impossible.
    for (int i = 0; i < 64; ++i) {
        std::vector<unsigned char> sig;
        ASSERT_TRUE(key.SignEcdsa(HashOf(i), sig));
        // Six bytes of DER framing and at least one byte each for R and S; this also guards the
        // index accesses below.
        ASSERT_GE(sig.size(), 8U);
        // Byte 3 is the length of R and byte 4 its first byte. A top bit set there would need a
        // zero byte in front and a length of 0x21.
        EXPECT_LE(sig[3], 0x20) << "R needs no padding byte (it may be shorter when its top byte is zero)";
        EXPECT_LT(sig[4], 0x80);
        EXPECT_LE(sig.size(), 71U);
        EXPECT_TRUE(pubkey.VerifyEcdsa(HashOf(i), sig));
        EXPECT_TRUE(CPubKey::SignatureIsLowS(sig));
    }
}

TEST(Key, EcdsaIsDeterministicPerTestCase)
{
    const CKey key = MakeRandomKey(false);
    std::vector<unsigned char> plain1, plain2, case1, case1again, case2;
    // The last argument is the test case, which enters the nonce: the same number repeats the
    // signature byte for byte, another number changes it. Grinding is off so that retries do not
    // blur the comparison.
    ASSERT_TRUE(key.SignEcdsa(HashOf(1), plain1, false, 0));
    ASSERT_TRUE(key.SignEcdsa(HashOf(1), plain2, false, 0));
    ASSERT_TRUE(key.SignEcdsa(HashOf(1), case1, false, 1));
    ASSERT_TRUE(key.SignEcdsa(HashOf(1), case1again, false, 1));
    ASSERT_TRUE(key.SignEcdsa(HashOf(1), case2, false, 2));
    EXPECT_EQ(plain1, plain2);
    EXPECT_EQ(case1, case1again);
    EXPECT_NE(plain1, case1);
    EXPECT_NE(case1, case2);
    EXPECT_FALSE(CKey{}.SignEcdsa(HashOf(1), plain1));
}

TEST(Key, CompactSignatureHeaderAndRecovery)
{
    for (const bool compressed : {false, true}) {
        const CKey key = MakeRandomKey(compressed);
        for (int i = 0; i < 8; ++i) {
            std::vector<unsigned char> sig;
            ASSERT_TRUE(key.SignCompact(HashOf(i), sig));
            ASSERT_EQ(sig.size(), 65U);
            // The header is 27 plus a recovery id from 0 to 3, plus 4 for a compressed key. This
            // lets recovery restore the form of the key along with the point.
            EXPECT_GE(sig[0], compressed ? 31 : 27);
            EXPECT_LE(sig[0], compressed ? 34 : 30);
            CPubKey recovered;
            ASSERT_TRUE(recovered.RecoverFromCompactSig(HashOf(i), sig));
            EXPECT_EQ(recovered, key.ComputePubKey());
        }
    }
    std::vector<unsigned char> sig;
    EXPECT_FALSE(CKey{}.SignCompact(HashOf(0), sig));
}

TEST(Key, Bip340SigningVectors)
{
    std::stringstream in{keys_test::ReadTestData("bip-0340-test-vectors.csv")};
    std::string line;
    std::getline(in, line); // header
    int checked = 0;
    while (std::getline(in, line)) {
        const auto f = SplitCsv(line);
        ASSERT_GE(f.size(), 6U);
        if (f[1].empty()) continue; // verification-only vectors
        const int index = std::stoi(f[0]);
        // The rows are read in order, so this ends the loop after vectors 0 to 3.
        if (index > 3) break;
        const CKey key = KeyFromHex(f[1], true);
        ASSERT_TRUE(key.IsValid());
        // The x-only key is the compressed key without its header byte. The expected column is
        // lowered because EncodeHex writes lower-case digits.
        EXPECT_EQ(EncodeHex(std::span{key.ComputePubKey().begin() + 1, 32}), ToLowerAscii(f[2]));
        const uint256 msg{Hex(f[4])};
        const uint256 aux{Hex(f[3])};
        std::vector<unsigned char> sig(64);
        // A null root means no tweak at all, so the signature verifies under the plain key.
        ASSERT_TRUE(key.SignSchnorrTweaked(msg, sig, nullptr, aux)) << index;
        EXPECT_EQ(EncodeHex(sig), ToLowerAscii(f[5])) << index;
        EXPECT_TRUE(XOnlyPublicKey{Hex(f[2])}.VerifySchnorr(msg, sig));
        ++checked;
    }
    // Without the count, an empty or shortened file would let the test pass with nothing checked.
    EXPECT_EQ(checked, 4);
}

TEST(Key, SchnorrTweaks)
{
    const CKey key = MakeRandomKey(true);
    const XOnlyPublicKey internal{key.ComputePubKey()};
    const uint256 msg = HashOf(7);
    const uint256 aux;
    const uint256 zero;
    const uint256 root = HashOf(8);
    std::vector<unsigned char> sig(64);

    // A pointer to a zero root is not the same as a null pointer: the key is still tweaked, just
    // without a root. The signature therefore fits the tweaked output key and not the internal
    // key.
    ASSERT_TRUE(key.SignSchnorrTweaked(msg, sig, &zero, aux));
    EXPECT_TRUE(internal.ApplyTapTweak(nullptr)->first.VerifySchnorr(msg, sig)) << "a zero root is no root";
    EXPECT_FALSE(internal.VerifySchnorr(msg, sig));

    ASSERT_TRUE(key.SignSchnorrTweaked(msg, sig, &root, aux));
    EXPECT_TRUE(internal.ApplyTapTweak(&root)->first.VerifySchnorr(msg, sig));

    // The filler shows that the failing call itself writes the zeros, so no old signature can be
    // mistaken for a new one.
    std::vector<unsigned char> failed(64, 0xaa);
    EXPECT_FALSE(CKey{}.SignSchnorrTweaked(msg, failed, nullptr, aux));
    EXPECT_EQ(failed, std::vector<unsigned char>(64, 0));
}

TEST(Key, EllSwiftExchangeAgrees)
{
    const CKey initiator = MakeRandomKey(true);
    const CKey responder = MakeRandomKey(true);
    const std::vector<std::byte> entropy1(32, std::byte{1});
    const std::vector<std::byte> entropy2(32, std::byte{2});
    const EllSwiftKey ours = initiator.CreateEllSwiftPubKey(entropy1);
    const EllSwiftKey theirs = responder.CreateEllSwiftPubKey(entropy2);
    EXPECT_EQ(ours.Decode(), initiator.ComputePubKey());
    // Each side passes the other's encoding first and its own second, and the flag tells whether
    // it is the initiator. Both sides must set the flag differently to reach the same secret.
    const EllSwiftSecret a = initiator.ComputeEllSwiftSecret(theirs, ours, true);
    const EllSwiftSecret b = responder.ComputeEllSwiftSecret(ours, theirs, false);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, initiator.ComputeEllSwiftSecret(theirs, ours, false)) << "the roles enter the hash";
}

TEST(Key, DerExportLoadsBack)
{
    for (const bool compressed : {true, false}) {
        const CKey key = MakeRandomKey(compressed);
        const CPubKey pubkey = key.ComputePubKey();
        const SecureBytes der = key.ExportDer();
        ASSERT_EQ(der.size(), compressed ? CKey::COMPRESSED_SIZE : CKey::SIZE);
        CKey loaded;
        ASSERT_TRUE(loaded.LoadChecked(der, pubkey, false));
        EXPECT_EQ(loaded, key);

        // The compressed export fits a one-byte outer length. The uncompressed one is longer than
        // 255 bytes and needs two, which moves the secret from offset 8 to 9.
        const size_t secret_at = compressed ? 8 : 9;
        // Steps of 7 touch bytes 0, 7, 14, 21 and 28 of the secret.
        for (size_t i = 0; i < 32; i += 7) {
            SecureBytes changed = der;
            changed[secret_at + i] ^= 0x01;
            CKey other;
            EXPECT_FALSE(other.LoadChecked(changed, pubkey, false));
            CKey skipped;
            // With the check skipped, the loaded key no longer belongs to the given public key;
            // the caller takes on that responsibility.
            EXPECT_TRUE(skipped.LoadChecked(changed, pubkey, true)) << "a valid secret loads without the check";
        }
    }
}

TEST(Key, DerImportEdgeCases)
{
    const CKey reference = KeyFromHex("00000000000000000000000000000000000000000000000000000000000000ff", true);
    // A 1-byte octet string is padded on the left.
    SecureBytes shortest{0x30, 0x81, 0x06, 0x02, 0x01, 0x01, 0x04, 0x01, 0xff};
    CKey key;
    ASSERT_TRUE(key.LoadChecked(shortest, reference.ComputePubKey(), false));
    EXPECT_EQ(key, reference);

    // The same content with a one-byte length. The key above was loaded successfully, so the next
    // two checks also show that a failed load makes it invalid again.
    SecureBytes short_form{0x30, 0x06, 0x02, 0x01, 0x01, 0x04, 0x01, 0xff};
    EXPECT_FALSE(key.LoadChecked(short_form, reference.ComputePubKey(), true));
    EXPECT_FALSE(key.IsValid());
    // The version integer is 2 where 1 is required.
    SecureBytes no_version{0x30, 0x81, 0x06, 0x02, 0x01, 0x02, 0x04, 0x01, 0xff};
    EXPECT_FALSE(key.LoadChecked(no_version, reference.ComputePubKey(), true));
    // The lengths agree with each other: 3 bytes of version, 2 of header and 33 of secret make
    // 0x26. Only the secret is one byte too long.
    SecureBytes too_long{0x30, 0x81, 0x26, 0x02, 0x01, 0x01, 0x04, 0x21};
    too_long.insert(too_long.end(), 33, 0x01);
    EXPECT_FALSE(key.LoadChecked(too_long, reference.ComputePubKey(), true));
    // The octet string announces two bytes and only one follows, so the parser must check the
    // length before it reads.
    SecureBytes truncated{0x30, 0x81, 0x06, 0x02, 0x01, 0x01, 0x04, 0x02, 0xff};
    EXPECT_FALSE(key.LoadChecked(truncated, reference.ComputePubKey(), true));
    EXPECT_FALSE(key.LoadChecked(SecureBytes{}, reference.ComputePubKey(), true));
}

TEST(Key, MatchesPubKeyNeedsTheSameForm)
{
    const CKey key = MakeRandomKey(true);
    EXPECT_TRUE(key.MatchesPubKey(key.ComputePubKey()));
    CKey uncompressed;
    // The same secret in the other form: the point is equal, but the serialized public keys are
    // not.
    uncompressed.SetSecretBytes(std::span{key.begin(), key.size()}, false);
    EXPECT_FALSE(key.MatchesPubKey(uncompressed.ComputePubKey()));
    EXPECT_FALSE(key.MatchesPubKey(MakeRandomKey(true).ComputePubKey()));
}

TEST(Key, SelfTestPasses) { EXPECT_TRUE(EccSelfTest()); }

using KeyDeathTest = ::testing::Test;

// GoogleTest runs suites whose name ends in DeathTest before the others.
TEST_F(KeyDeathTest, SecondContextStartDies)
{
    // This style starts the test program again for the child, so the child goes through the normal
    // set-up and has a signing context before the statement runs.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The environment has started the context already, so this is the second start. The text is
    // matched against what the child writes to its error stream.
    EXPECT_DEATH(EccSigningContextStart(), "secp256k1_context_sign == nullptr");
}

TEST_F(KeyDeathTest, StopTwiceIsHarmless)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Stopping twice is followed by a new start, and the self-test decides the exit code, so 0
    // proves that the context is usable again and not merely that nothing crashed.
    EXPECT_EXIT(
        {
            EccSigningContextStop();
            EccSigningContextStop();
            EccSigningContextStart();
            std::exit(EccSelfTest() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
