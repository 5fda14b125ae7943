/*
 * Checks the conversion between text and destinations or keys: Base58 and Bech32 addresses, WIF
 * secrets and extended keys. Encoders are compared with literals or fed back into their decoders,
 * and address decoding is held to exact error messages and positions. WitnessText produces address
 * text that breaks a chosen rule, and DecodeError makes sure that a failed decode also returns an
 * empty destination. Prefixes depend on the selected network, so each test calls UseNetwork first;
 * one test also passes parameters of its own to the functions that accept them.
 */
#include "keys_test_util.h"

#include <base58.h>
#include <bech32.h>
#include <chainparams.h>
#include <crypto/hex_base.h>
#include <key_io.h>
#include <kernel/chainparams.h>
#include <script/modern_sig_script.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using keys_test::Hex;
using keys_test::UseNetwork;

using keys_test::FilledProgram;
using keys_test::TEST_HASH160;

// Twelve keys make the script long enough for its address to pass the usual Bech32 limit of 90
// characters by far. The result is dereferenced unchecked, so the arguments must stay acceptable
// to MakeModernSigPolicy.
CScript TwelveKeyPolicy(uint32_t type)
{
    std::vector<uint256> keys;
    for (unsigned char i = 1; i <= 12; ++i) keys.push_back(FilledProgram(i));
    return *MakeModernSigPolicy(7, keys, 1, type);
}

/** Bech32 text of the version value and program bytes regrouped 8 to 5. */
std::string WitnessText(bech32::Encoding encoding, const std::string& hrp, uint8_t version,
                        const std::vector<unsigned char>& program)
{
    // The version takes a whole symbol of its own and is not regrouped with the program. Neither
    // version nor program size is checked, so a test can write version 17 or a program of one
    // byte.
    std::vector<uint8_t> values{version};
    uint32_t acc = 0;
    int bits = 0;
    for (const unsigned char b : program) {
        // The accumulator is never trimmed. Old bits move out at the top of the unsigned value,
        // and at most 12 low bits are in use: up to 4 left over plus 8 new ones.
        acc = (acc << 8) | b;
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            values.push_back(static_cast<uint8_t>((acc >> bits) & 31));
        }
    }
    // Left-over bits are padded with zeros on the right. For the single byte ab the loop emits 21
    // and leaves the three bits 011, which become 01100, or 12. A 20-byte program is 160 bits,
    // exactly 32 symbols, and needs no padding.
    if (bits) values.push_back(static_cast<uint8_t>((acc << (5 - bits)) & 31));
    return bech32::Bech32Encode(encoding, hrp, values);
}

std::string DecodeError(std::string_view text)
{
    std::string error;
    const CTxDestination dest = DecodeAddressWithErrors(text, error);
    // This check does not stop the test, so the message is still returned and compared by the
    // caller.
    EXPECT_EQ(dest, CTxDestination{CNoDestination{}}) << text;
    return error;
}

TEST(KeyIo, KnownAddressTexts)
{
    UseNetwork(NetworkType::Regtest);
    EXPECT_EQ(EncodeAddress(WitnessV0KeyHash{TEST_HASH160}), "gvxrrt1qw508d6qejxtdg4y5r3zarvary0c5xw7kt2jm9u");
    EXPECT_EQ(EncodeAddress(PKHash{TEST_HASH160}), "fQna6UCypCszqVSDYdkbtmGiv2vAYP9zmo");
    EXPECT_EQ(DecodeAddress("gvxrrt1qw508d6qejxtdg4y5r3zarvary0c5xw7kt2jm9u"), CTxDestination{WitnessV0KeyHash{TEST_HASH160}});
    // Text entirely in upper case decodes to the same destination; a mix of cases is refused, as
    // the error cases show.
    EXPECT_EQ(DecodeAddress("GVXRRT1QW508D6QEJXTDG4Y5R3ZARVARY0C5XW7KT2JM9U"), CTxDestination{WitnessV0KeyHash{TEST_HASH160}});
    EXPECT_EQ(DecodeAddress("fQna6UCypCszqVSDYdkbtmGiv2vAYP9zmo"), CTxDestination{PKHash{TEST_HASH160}});

    // Switching the network changes the prefix from gvxrrt to gvxr. The last six characters differ
    // too, because the prefix enters the checksum.
    UseNetwork(NetworkType::Main);
    EXPECT_EQ(EncodeAddress(WitnessV0KeyHash{TEST_HASH160}), "gvxr1qw508d6qejxtdg4y5r3zarvary0c5xw7k6dkra4");
    EXPECT_EQ(DecodeAddress("gvxr1qw508d6qejxtdg4y5r3zarvary0c5xw7k6dkra4"), CTxDestination{WitnessV0KeyHash{TEST_HASH160}});
}

TEST(KeyIo, EveryAddressKindRoundTrips)
{
    UseNetwork(NetworkType::Main);
    const CTxDestination dests[]{
        PKHash{TEST_HASH160},
        ScriptHash{TEST_HASH160},
        WitnessV0KeyHash{TEST_HASH160},
        WitnessV0ScriptHash{FilledProgram(0x11)},
        ModernSigDestination{MakeModernSigOutputScript(FilledProgram(0x22), 1, 2)},
        ModernSigDestination{TwelveKeyPolicy(1)},
    };
    for (const auto& dest : dests) {
        const std::string text = EncodeAddress(dest);
        // EncodeAddress reports failure as empty text, so the test stops here and does not go on
        // to decode nothing.
        ASSERT_FALSE(text.empty()) << dest.index();
        EXPECT_EQ(DecodeAddress(text), dest) << text;
        EXPECT_TRUE(IsValidAddress(text)) << text;
    }
}

TEST(KeyIo, ModernSigAddressLengths)
{
    UseNetwork(NetworkType::Main);
    const ModernSigDestination single{MakeModernSigOutputScript(FilledProgram(0x33), 1, 1)};
    const std::string single_text = EncodeAddress(single);
    EXPECT_EQ(single_text.size(), 69U);
    const std::string policy_text = EncodeAddress(ModernSigDestination{TwelveKeyPolicy(2)});
    // This is more than seven times the 90 characters allowed for other Bech32 addresses; the
    // decoder must still take it when it is intact.
    EXPECT_EQ(policy_text.size(), 653U);
    EXPECT_EQ(DecodeAddress(policy_text), CTxDestination{ModernSigDestination{TwelveKeyPolicy(2)}});

    // The checksum variant is not consulted for ML-DSA addresses.
    const auto dec = bech32::Bech32Decode(single_text, 700);
    EXPECT_EQ(dec.encoding, bech32::Encoding::BECH32);
    // The decoded data is already in 5-bit symbols and goes back in unchanged, so only the
    // checksum differs between the two texts.
    const std::string as_bech32m = bech32::Bech32Encode(bech32::Encoding::BECH32M, dec.hrp, dec.data);
    EXPECT_EQ(DecodeAddress(as_bech32m), CTxDestination{single});

    // A damaged long address is measured against the address limit of 90.
    std::string damaged = policy_text;
    // Both letters belong to the Bech32 alphabet, so the text stays well formed and only its
    // checksum breaks. The condition makes sure that the character really changes.
    damaged[100] = damaged[100] == 'q' ? 'p' : 'q';
    std::string error;
    std::vector<int> positions;
    EXPECT_EQ(DecodeAddressWithErrors(damaged, error, &positions), CTxDestination{CNoDestination{}});
    EXPECT_EQ(error, "Bech32 string too long");
    // Each character past the limit is reported: 653 minus 90 gives 563 positions. They count from
    // zero, so the first is 90.
    ASSERT_EQ(positions.size(), policy_text.size() - 90);
    EXPECT_EQ(positions.front(), 90);

    // Scripts without a known kind have no address.
    EXPECT_EQ(EncodeAddress(ModernSigDestination{MakeModernSigOutputScript(FilledProgram(0x33), 2, 1)}), "");
    EXPECT_EQ(EncodeAddress(ModernSigDestination{CScript{Hex("51")}}), "");
}

TEST(KeyIo, NoTextForDestinationsWithoutAddress)
{
    UseNetwork(NetworkType::Main);
    const CKey key = MakeRandomKey(true);
    EXPECT_EQ(EncodeAddress(PubKeyDestination{key.ComputePubKey()}), "");
    EXPECT_EQ(EncodeAddress(CNoDestination{CScript{Hex("6a")}}), "");
    // Versions end at 16 and programs at 40 bytes, so 17 here and 41 bytes below are each one step
    // too far.
    EXPECT_EQ(EncodeAddress(WitnessUnknown{17, Hex("0102")}), "");
    EXPECT_EQ(EncodeAddress(WitnessUnknown{2, std::vector<unsigned char>(41, 1)}), "");
    // Taproot has text although it is no valid address here.
    const XOnlyPublicKey xonly{key.ComputePubKey()};
    // Encoding does not apply the rule of the chain, decoding does. Non-empty text from
    // EncodeAddress is therefore no proof that the address is valid.
    const std::string taproot = EncodeAddress(WitnessV1Taproot{xonly});
    EXPECT_FALSE(taproot.empty());
    EXPECT_FALSE(IsValidAddress(taproot));
}

TEST(KeyIo, DecodeErrorTexts)
{
    UseNetwork(NetworkType::Main);
    const CChainParams& params = CurrentChainParams();
    const auto& p2pkh = params.Base58Prefix(Base58Kind::PubkeyAddress);
    // The prefix is the right one and the body has 19 bytes where a hash has 20, so the length
    // alone causes the error.
    std::vector<unsigned char> short_payload = p2pkh;
    short_payload.insert(short_payload.end(), 19, 0x01);
    // Flipping the top bit of the first prefix byte moves it away from the P2PKH prefix, while the
    // body keeps the 20 bytes of a hash.
    std::vector<unsigned char> foreign_payload{static_cast<unsigned char>(p2pkh[0] ^ 0x80)};
    foreign_payload.insert(foreign_payload.end(), 20, 0x01);
    const std::vector<unsigned char> program32(32, 0x42);

    struct Case {
        std::string text;
        std::string error;
    };
    const Case cases[]{
        {"", "Invalid checksum or length of Base58 address (P2PKH or P2SH)"},
        {"gvxrrt1qw508d6qejxtdg4y5r3zarvary0c5xw7kt2jm9u",
         "Invalid or unsupported prefix for Segwit (Bech32) address (expected gvxr, got gvxrrt)."},
        {"tgvxr1qw508d6qejxtdg4y5r3zarvary0c5xw7kxxxxxx", "Invalid or unsupported Segwit (Bech32) or Base58 encoding."},
        {"tgvxrqw5z8d6qejxtdg4y5r3zarvary", "Invalid checksum or length of Base58 address (P2PKH or P2SH)"},
        {"gvxr1qw508d6qejxtdg4y5r3zarvary0c5xw7k6dkra5", "Invalid Bech32 checksum"},
        {"gvxr", "Missing separator"},
        {bech32::Bech32Encode(bech32::Encoding::BECH32, "gvxr", {}), "Empty Bech32 data section"},
        {WitnessText(bech32::Encoding::BECH32, "gvxr", 1, program32), "Version 1+ witness address must use Bech32m checksum"},
        {WitnessText(bech32::Encoding::BECH32M, "gvxr", 1, program32), "Bech32m / Taproot addresses are not valid on this chain."},
        {WitnessText(bech32::Encoding::BECH32M, "gvxr", 0, std::vector<unsigned char>(20, 1)),
         "Version 0 witness address must use Bech32 checksum"},
        {bech32::Bech32Encode(bech32::Encoding::BECH32, "gvxr", std::vector<uint8_t>(34, 0)),
         "Invalid padding in Bech32 data section"},
        {WitnessText(bech32::Encoding::BECH32, "gvxr", 0, {0xab}),
         "Invalid Bech32 v0 address program size (1 byte), per BIP141"},
        {WitnessText(bech32::Encoding::BECH32, "gvxr", 0, std::vector<unsigned char>(19, 1)),
         "Invalid Bech32 v0 address program size (19 bytes), per BIP141"},
        {Base58CheckEncode(short_payload), "Invalid length for Base58 address (P2PKH or P2SH)"},
        {Base58CheckEncode(foreign_payload), "Invalid or unsupported Base58-encoded address."},
        {"0OIl", "Invalid or unsupported Segwit (Bech32) or Base58 encoding."},
        {"gvxr1Qw508d6qejxtdg4y5r3zarvary0c5xw7k6dkra4", "Invalid character or mixed case"},
        {"gvxr1qw5", "Invalid separator position"},
        {"gvxr1qw508b6qejxtdg4y5r3zarvary0c5xw7k6dkra4", "Invalid Base 32 character"},
    };
    // In the padding case the first of 34 symbols is the version and the other 33 carry 165 bits.
    // That is 20 bytes and 5 bits left over, and padding may be at most 4 bits. The separator case
    // leaves three symbols after the 1, too few for a six-symbol checksum.
    for (const auto& c : cases) EXPECT_EQ(DecodeError(c.text), c.error) << c.text;
}

TEST(KeyIo, ErrorPositionsOnlyForBech32Failures)
{
    UseNetwork(NetworkType::Main);
    std::string error;
    // The value 99 is a marker: it shows whether the call replaced the list or left it alone.
    std::vector<int> positions{99};
    DecodeAddressWithErrors("gvxr1qw508d6qejxtdg4y5r3zarvary0c5xw7k6dkrb4", error, &positions);
    // The text has 44 characters, and the letter b, which is not in the Bech32 alphabet, is the
    // last but one, so its position from zero is 42.
    EXPECT_EQ(positions, std::vector<int>{42});
    positions = {99};
    DecodeAddressWithErrors("gvxrrt1qw508d6qejxtdg4y5r3zarvary0c5xw7kt2jm9u", error, &positions);
    EXPECT_EQ(positions, std::vector<int>{99}) << "other errors leave the list alone";
}

TEST(KeyIo, GarbageNeverThrows)
{
    UseNetwork(NetworkType::Main);
    std::string text;
    for (int i = 0; i < 2000; ++i) {
        // The factor is odd, so 256 steps in a row run through each byte value once, zero bytes
        // included. The sequence is the same on each run, which makes a failure repeatable.
        text += static_cast<char>((i * 7919) % 256);
        // At 121 characters the first 60 are dropped and 61 remain, so the decoders see changing
        // content on both sides of the limit of 90.
        if (text.size() > 120) text.erase(0, 60);
        std::string error;
        EXPECT_NO_THROW(DecodeAddressWithErrors(text, error));
        EXPECT_NO_THROW(DecodeWifSecret(text));
        EXPECT_NO_THROW(DecodeExtendedKey(text));
        EXPECT_NO_THROW(DecodeExtendedPubKey(text));
        // Random bytes rarely start with the prefix of the network; adding it sends the same bytes
        // through the Bech32 branch.
        EXPECT_NO_THROW(DecodeAddressWithErrors("gvxr1" + text, error));
    }
}

TEST(KeyIo, TaprootNetworkAcceptsWitnessVersions)
{
    UseNetwork(NetworkType::Regtest);
    CChainParams::RegTestOptions options;
    VersionBitsParameters taproot;
    taproot.nStartTime = 0;
    taproot.nTimeout = Consensus::VersionBitsDeployment::NO_TIMEOUT;
    taproot.threshold = 108;
    // The entry replaces the taproot deployment for the object created next. The selected network
    // is not affected, so the decoder has to judge by the parameters it is given.
    options.version_bits_parameters[Consensus::DeploymentIndex::Taproot] = taproot;
    const auto params = CChainParams::CreateRegtest(options);
    const std::vector<unsigned char> program32(32, 0x42);
    std::string error;

    EXPECT_EQ(DecodeAddressForParams(WitnessText(bech32::Encoding::BECH32M, "gvxrrt", 1, program32), *params, error),
              CTxDestination{WitnessV1Taproot{XOnlyPublicKey{program32}}});
    // Version 1 with exactly these two bytes is the anchor; with 32 bytes, as above, it is a
    // taproot key.
    EXPECT_EQ(DecodeAddressForParams(WitnessText(bech32::Encoding::BECH32M, "gvxrrt", 1, {0x4e, 0x73}), *params, error),
              CTxDestination{PayToAnchor{}});
    const std::vector<unsigned char> program3{1, 2, 3};
    // The parentheses around the expected value are needed: braces do not shield a comma from the
    // preprocessor, which would split the macro argument there.
    EXPECT_EQ(DecodeAddressForParams(WitnessText(bech32::Encoding::BECH32M, "gvxrrt", 5, program3), *params, error),
              (CTxDestination{WitnessUnknown{5, program3}}));
    // Version 17 still fits into a 5-bit symbol, so the text is valid Bech32m and the failure
    // comes from the version check.
    DecodeAddressForParams(WitnessText(bech32::Encoding::BECH32M, "gvxrrt", 17, program3), *params, error);
    EXPECT_EQ(error, "Invalid Bech32 address witness version");
    DecodeAddressForParams(WitnessText(bech32::Encoding::BECH32M, "gvxrrt", 2, {1}), *params, error);
    EXPECT_EQ(error, "Invalid Bech32 address program size (1 byte)");
    DecodeAddressForParams(WitnessText(bech32::Encoding::BECH32M, "gvxrrt", 2, std::vector<unsigned char>(41, 1)),
                           *params, error);
    EXPECT_EQ(error, "Invalid Bech32 address program size (41 bytes)");
    // Validity still follows the selected network, which never activates taproot.
    EXPECT_FALSE(IsValidAddressForParams(WitnessText(bech32::Encoding::BECH32M, "gvxrrt", 1, program32), *params));
}

TEST(KeyIo, WifSecret)
{
    UseNetwork(NetworkType::Regtest);
    CKey one;
    one.SetSecretBytes(Hex("0000000000000000000000000000000000000000000000000000000000000001"), true);
    EXPECT_EQ(EncodeWifSecret(one), "ZzMvJqLt5MScIFsWIq19Dn2nFekWJZW3RKd2fNU9Ql7kyVTZip1k");
    EXPECT_EQ(DecodeWifSecret("ZzMvJqLt5MScIFsWIq19Dn2nFekWJZW3RKd2fNU9Ql7kyVTZip1k"), one);

    const auto& prefix = CurrentChainParams().Base58Prefix(Base58Kind::SecretKey);
    // Puts the network prefix before any tail and adds a correct checksum, so the cases below fail
    // for their content and not for damaged text.
    auto payload = [&](std::vector<unsigned char> tail) {
        std::vector<unsigned char> data = prefix;
        data.insert(data.end(), tail.begin(), tail.end());
        return Base58CheckEncode(data);
    };
    std::vector<unsigned char> secret = Hex("0000000000000000000000000000000000000000000000000000000000000001");
    // A tail of 32 bytes alone means an uncompressed public key; the compressed form adds one more
    // byte with value 1.
    const CKey uncompressed = DecodeWifSecret(payload(secret));
    ASSERT_TRUE(uncompressed.IsValid());
    EXPECT_FALSE(uncompressed.IsCompressed());
    // The length is that of the compressed form, but the marker is 2, and the decoder must look at
    // its value as well as its presence.
    auto with_two = secret;
    with_two.push_back(2);
    EXPECT_FALSE(DecodeWifSecret(payload(with_two)).IsValid());
    EXPECT_FALSE(DecodeWifSecret(payload(std::vector<unsigned char>(32, 0))).IsValid());
}

TEST(KeyIo, ExtendedKeys)
{
    UseNetwork(NetworkType::Main);
    ExtPrivKey master;
    master.SetFromSeed(Hex("000102030405060708090a0b0c0d0e0f"));
    ExtPrivKey child;
    // The top bit asks for hardened derivation, which needs the private key. Using a child and not
    // the master gives depth, parent fingerprint and child number values to carry through the
    // text.
    ASSERT_TRUE(master.DeriveChild(child, 0x80000000U));
    const std::string xprv = EncodeExtendedKey(child);
    EXPECT_EQ(DecodeExtendedKey(xprv), child);
    const std::string xpub = EncodeExtendedPubKey(child.ToPublic());
    EXPECT_EQ(DecodeExtendedPubKey(xpub), child.ToPublic());
    // Private and public texts have different prefixes. The wrong one returns an invalid key and
    // does not throw, so callers have to test validity.
    EXPECT_FALSE(DecodeExtendedKey(xpub).m_key.IsValid()) << "the other prefix";
    EXPECT_FALSE(DecodeExtendedPubKey(xprv).pubkey.IsValid());

    const auto& prefix = CurrentChainParams().Base58Prefix(Base58Kind::ExtSecretKey);
    // An extended key body has 74 bytes; one less and one more must both be refused although the
    // checksum is correct.
    for (const size_t body : {73U, 75U}) {
        std::vector<unsigned char> data = prefix;
        data.insert(data.end(), body, 0x01);
        EXPECT_FALSE(DecodeExtendedKey(Base58CheckEncode(data)).m_key.IsValid()) << body;
    }
}

} // namespace
