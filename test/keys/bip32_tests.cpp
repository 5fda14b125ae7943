/*
 * Checks extended-key derivation, the 74-byte key encoding and the text form of key paths. The
 * vector test decodes each published master, then walks down one child at a time and compares the
 * private and public encodings with the published ones. The other key tests start from a seed and
 * probe limits and damaged encodings. The path tests need no keys and compare parsing and
 * formatting with literal values.
 */
#include "keys_test_util.h"

#include <base58.h>
#include <crypto/hex_base.h>
#include <key.h>
#include <util/bip32.h>

#include <gtest/gtest.h>

#include <array>
#include <sstream>
#include <string>
#include <vector>

namespace {

using keys_test::Hex;

struct Bip32Step {
    uint32_t child{0}; // child number of the last path element; unused for the master
    std::string xpub;
    std::string xprv;
};

/** Vectors 1 to 3: each a list of chain steps from the master. */
std::vector<std::vector<Bip32Step>> ReadBip32Vectors()
{
    // The file's line order matters: a heading opens a vector, a chain line adds a step, and the
    // two key lines fill the last step. The back() calls rely on that.
    std::vector<std::vector<Bip32Step>> vectors;
    std::istringstream in{keys_test::ReadTestData("bip-0032-test-vectors.txt")};
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("===Test vector ", 0) == 0) {
            if (line.rfind("===Test vector 4", 0) == 0) break;
            vectors.emplace_back();
        } else if (line.rfind("* Chain m", 0) == 0) {
            Bip32Step step;
            // Drops the 9 characters through m, which leaves nothing for the master. A path of
            // /0'/1 gives the last item 1 and child 1; /0' gives 0x80000000, since stoul stops at
            // the quote and the top bit is added.
            std::string path = line.substr(9);
            const std::string marker = "<sub>H</sub>";
            for (size_t at; (at = path.find(marker)) != std::string::npos;) path.replace(at, marker.size(), "'");
            const size_t last = path.rfind('/');
            if (last != std::string::npos) {
                const std::string item = path.substr(last + 1);
                const bool hardened = item.back() == '\'';
                step.child = static_cast<uint32_t>(std::stoul(item)) | (hardened ? 0x80000000U : 0);
            }
            vectors.back().push_back(step);
        } else if (line.rfind("** ext pub: ", 0) == 0) {
            vectors.back().back().xpub = line.substr(12);
        } else if (line.rfind("** ext prv: ", 0) == 0) {
            vectors.back().back().xprv = line.substr(12);
        }
    }
    return vectors;
}

/** The 74-byte body under the 4-byte version of an extended-key text. */
std::array<unsigned char, BIP32_EXTKEY_SIZE> Body(const std::string& text)
{
    std::vector<unsigned char> payload;
    // An ASSERT can't be used in a function that returns a value, so a bad text records a failure
    // and the size test below guards the copy. The caller then gets zeros.
    EXPECT_TRUE(Base58CheckDecode(text, payload, BIP32_EXTKEY_WITH_VERSION_SIZE)) << text;
    std::array<unsigned char, BIP32_EXTKEY_SIZE> body{};
    if (payload.size() == BIP32_EXTKEY_WITH_VERSION_SIZE) std::copy(payload.begin() + 4, payload.end(), body.begin());
    return body;
}

// The walk starts from the master's published body, so turning a seed into a master isn't covered
// here. key and pub hold the parent of the step at hand and must move down together.
TEST(Bip32, VectorsDeriveFromTheMasterBody)
{
    const auto vectors = ReadBip32Vectors();
    ASSERT_EQ(vectors.size(), 3U);
    for (const auto& chain : vectors) {
        ASSERT_GE(chain.size(), 2U);
        ExtPrivKey key;
        key.DecodeBytes(Body(chain[0].xprv).data());
        ASSERT_TRUE(key.m_key.IsValid());
        ExtPubKey pub = key.ToPublic();
        for (size_t i = 1; i < chain.size(); ++i) {
            ExtPrivKey child;
            ASSERT_TRUE(key.DeriveChild(child, chain[i].child));
            std::array<unsigned char, BIP32_EXTKEY_SIZE> encoded{};
            child.EncodeBytes(encoded.data());
            EXPECT_EQ(EncodeHex(encoded), EncodeHex(Body(chain[i].xprv))) << chain[i].xprv;
            ExtPubKey child_pub = child.ToPublic();
            child_pub.EncodeBip32(encoded.data());
            EXPECT_EQ(EncodeHex(encoded), EncodeHex(Body(chain[i].xpub))) << chain[i].xpub;
            // Public derivation works only for child numbers below 0x80000000; hardened ones need
            // the private key. Here both routes must meet in the same public key.
            if ((chain[i].child >> 31) == 0) {
                ExtPubKey derived;
                ASSERT_TRUE(pub.DeriveChild(derived, chain[i].child));
                EXPECT_EQ(derived, child_pub);
            }
            // Decoding the encoding gives the same key back.
            ExtPrivKey decoded;
            child.EncodeBytes(encoded.data());
            decoded.DecodeBytes(encoded.data());
            EXPECT_EQ(decoded, child);
            key = child;
            pub = child_pub;
        }
    }
}

TEST(Bip32, MasterKeyIsKeyedWithTheNetworkText)
{
    ExtPrivKey master;
    master.SetFromSeed(Hex("000102030405060708090a0b0c0d0e0f"));
    ASSERT_TRUE(master.m_key.IsValid());
    const std::string secret = EncodeHex(std::span{master.m_key.begin(), 32});
    EXPECT_EQ(secret.substr(0, 8), "aa4be7f6");
    EXPECT_EQ(secret.substr(60), "acf7");
    EXPECT_TRUE(master.m_key.IsCompressed());
    EXPECT_EQ(master.m_depth, 0);
    EXPECT_EQ(master.m_child, 0U);
    EXPECT_EQ(master.m_parent_fingerprint, (std::array<unsigned char, 4>{}));
}

TEST(Bip32, DepthLimitAndChildNumberBounds)
{
    ExtPrivKey key;
    key.SetFromSeed(Hex("fffcf9f6f3f0edea"));
    // Depth is one byte: 254 still yields a child at 255, but below that no depth can be written,
    // so derivation must fail. The child numbers used are the highest plain and the lowest
    // hardened one.
    key.m_depth = 254;
    ExtPrivKey child;
    ASSERT_TRUE(key.DeriveChild(child, 0x7FFFFFFF));
    EXPECT_EQ(child.m_depth, 255);
    ExtPrivKey grandchild;
    EXPECT_FALSE(child.DeriveChild(grandchild, 0x80000000U));
    ASSERT_TRUE(key.DeriveChild(child, 0x80000000U));
    EXPECT_EQ(child.m_child, 0x80000000U);
}

TEST(Bip32, DecodeRefusesBadBodies)
{
    ExtPrivKey key;
    key.SetFromSeed(Hex("000102030405060708090a0b0c0d0e0f"));
    std::array<unsigned char, BIP32_EXTKEY_SIZE> body{};
    key.EncodeBytes(body.data());

    // DecodeBytes shows a refusal by leaving the key invalid.
    auto decodes = [](std::array<unsigned char, BIP32_EXTKEY_SIZE> bytes) {
        ExtPrivKey out;
        out.DecodeBytes(bytes.data());
        return out.m_key.IsValid();
    };
    EXPECT_TRUE(decodes(body));
    auto master_with_child = body;
    // The body holds the depth at 0, parent fingerprint at 1 to 4, child number at 5 to 8, chain
    // code at 9 to 40, a zero byte at 41 and the secret from 42. At depth 0 the fingerprint and
    // child number must be zero.
    master_with_child[8] = 1;
    EXPECT_FALSE(decodes(master_with_child));
    auto master_with_parent = body;
    master_with_parent[1] = 1;
    EXPECT_FALSE(decodes(master_with_parent));
    auto bad_marker = body;
    bad_marker[41] = 1;
    EXPECT_FALSE(decodes(bad_marker));
    auto zero_secret = body;
    std::fill(zero_secret.begin() + 42, zero_secret.end(), 0);
    EXPECT_FALSE(decodes(zero_secret));
    auto above_order = body;
    // Thirty-two 0xff bytes exceed the order of the curve, so they are no valid secret.
    std::fill(above_order.begin() + 42, above_order.end(), 0xff);
    EXPECT_FALSE(decodes(above_order));
}

struct PathCase {
    const char* text;
    bool ok;
    std::vector<uint32_t> path;
};

TEST(KeyPathText, ParseTable)
{
    // A trailing quote adds 0x80000000, so 0' and 2147483648 mean the same number. 4294967295 is
    // the largest that fits in 32 bits.
    const PathCase cases[]{
        {"", true, {}},
        {"m", true, {}},
        {"m/", true, {}},
        {"m/0'/1/2'", true, {0x80000000U, 1, 0x80000002U}},
        {"0'/1/2'", true, {0x80000000U, 1, 0x80000002U}},
        {"m/4294967295", true, {0xFFFFFFFFU}},
        {"m/2147483648", true, {0x80000000U}},
        {"m/0'", true, {0x80000000U}},
        {"m/007", true, {7}},
        {"m/4294967296", false, {}},
        {"m/m/1", false, {}},
        {"m/1'2", false, {}},
        {"m/1''", false, {}},
        {"m/'", false, {}},
        {"m//1", false, {}},
        {"/1", false, {}},
        {"m/-1", false, {}},
        {"m/+1", false, {}},
        {"m/ 1", false, {}},
        {"m/1h", false, {}},
        {"mm/1", false, {}},
    };
    for (const auto& c : cases) {
        std::vector<uint32_t> path;
        EXPECT_EQ(ParseKeyPathText(c.text, path), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(path, c.path) << c.text;
        }
    }
}

// The parser appends to the caller's vector and doesn't undo on failure: 9 was there, 1 is added,
// then x fails. After a false return the vector holds a partial path.
TEST(KeyPathText, AppendsAndKeepsWhatCameBeforeAFailure)
{
    std::vector<uint32_t> path{9};
    EXPECT_FALSE(ParseKeyPathText("m/1/x", path));
    EXPECT_EQ(path, (std::vector<uint32_t>{9, 1}));
}

TEST(KeyPathText, Format)
{
    // The flag picks a quote or h as the hardened mark. ParseKeyPathText refuses h, so only the
    // quote form can be read back. 0xFFFFFFFF is 0x80000000 plus 2147483647.
    const std::vector<uint32_t> path{0x80000000U, 1};
    EXPECT_EQ(FormatKeyPath(path, true), "/0'/1");
    EXPECT_EQ(FormatKeyPath(path, false), "/0h/1");
    EXPECT_EQ(FormatKeyPathWithRoot(path, true), "m/0'/1");
    EXPECT_EQ(FormatKeyPathWithRoot(path, false), "m/0h/1");
    EXPECT_EQ(FormatKeyPath({}, true), "");
    EXPECT_EQ(FormatKeyPathWithRoot({}, false), "m");
    EXPECT_EQ(FormatKeyPath({0xFFFFFFFFU}, true), "/2147483647'");
}

} // namespace
