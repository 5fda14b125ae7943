// Descriptor scan objects: the text or object forms, the range rules, expansion order and the refusals.

#include <rpc/parameters.h>

#include <addresstype.h>
#include <key.h>
#include <key_io.h>
#include <pubkey.h>
#include <script/descriptor.h>
#include <script/script.h>
#include <script/signingprovider.h>

#include <crypto/hex_base.h>
#include <rpc/rpc_test_util.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace descriptor_scan_tests {

using rpc_test::ThrownCodeAndMessage;

// A constant seed gives the same tree on each call, so tests can derive expected scripts
// independently of the descriptor code.
ExtPrivKey ScanRootKey()
{
    ExtPrivKey root;
    const std::vector<unsigned char> seed(32, 0x5c);
    root.SetFromSeed(seed);
    return root;
}

// Computes the expected script by direct key derivation: child key at pos, its public key hash,
// then the witness output script. The check is EXPECT_TRUE because the fatal ASSERT macros of
// GoogleTest can't be used in a function that returns a value.
CScript ScanP2wpkhAt(const ExtPrivKey& root, unsigned int pos)
{
    ExtPrivKey child;
    EXPECT_TRUE(root.DeriveChild(child, pos));
    return ScriptForDestination(WitnessV0KeyHash{PKHashOfPubKey(child.m_key.ComputePubKey())});
}

JsonValue ScanJson(const std::string& text) { return rpc_test::Json(text); }

//! {"desc": desc, "range": range} with range as JSON text.
JsonValue ScanObject(const std::string& desc, const std::string& range)
{
    // The range goes in unquoted, so "1" becomes a JSON number and "[5,7]" an array. Neither
    // argument is escaped, so desc must not contain double quotes or backslashes.
    return ScanJson("{\"desc\":\"" + desc + "\",\"range\":" + range + "}");
}

TEST(EvalDescriptorParamTest, RangesAndForms)
{
    const ExtPrivKey root{ScanRootKey()};
    const std::string ranged{"wpkh(" + EncodeExtendedPubKey(root.ToPublic()) + "/*)"};

    FlatSigningProvider provider;
    const std::vector<CScript> all{EvalDescriptorParam(JsonValue{ranged}, provider)};
    // Both ends count, hence 1001 scripts. The assertion is fatal because front() and back() below
    // need a non-empty vector.
    ASSERT_EQ(all.size(), 1001u) << "a text scans positions 0 to 1000";
    EXPECT_EQ(all.front(), ScanP2wpkhAt(root, 0));
    EXPECT_EQ(all.back(), ScanP2wpkhAt(root, 1000));

    FlatSigningProvider window_keys;
    const std::vector<CScript> window{
        EvalDescriptorParam(ScanObject(ranged, "[5,7]"), window_keys)};
    // Comparing complete vectors checks the order as well as both inclusive ends: 5, 6 and 7 give
    // three scripts.
    EXPECT_EQ(window, (std::vector<CScript>{ScanP2wpkhAt(root, 5), ScanP2wpkhAt(root, 6), ScanP2wpkhAt(root, 7)}));

    // An unranged descriptor is its position 0, whatever range is given.
    ExtPrivKey first;
    ASSERT_TRUE(root.DeriveChild(first, 0));
    // The key of position 0 written out as plain hex, without a wildcard, so the expected script
    // is the one the ranged form gives at 0.
    const std::string fixed{"wpkh(" + EncodeHex(first.m_key.ComputePubKey()) + ")"};
    FlatSigningProvider fixed_keys;
    EXPECT_EQ(EvalDescriptorParam(ScanObject(fixed, "[3,9]"), fixed_keys),
              std::vector<CScript>{ScanP2wpkhAt(root, 0)});
}

TEST(EvalDescriptorParamTest, MultipathGivesEachPositionInParseOrder)
{
    const ExtPrivKey root{ScanRootKey()};
    const std::string xpub{EncodeExtendedPubKey(root.ToPublic())};
    FlatSigningProvider provider;
    // The range 1 means positions 0 and 1, and <0;1> gives two branches, so four scripts come
    // back. The position is the outer loop and the branch the inner one: 0/0, 1/0, 0/1, 1/1.
    const std::vector<CScript> scripts{
        EvalDescriptorParam(ScanObject("wpkh(" + xpub + "/<0;1>/*)", "1"), provider)};
    ExtPrivKey zero, one;
    ASSERT_TRUE(root.DeriveChild(zero, 0));
    ASSERT_TRUE(root.DeriveChild(one, 1));
    ASSERT_EQ(scripts.size(), 4u);
    EXPECT_EQ(scripts[0], ScanP2wpkhAt(zero, 0));
    EXPECT_EQ(scripts[1], ScanP2wpkhAt(one, 0));
    EXPECT_EQ(scripts[2], ScanP2wpkhAt(zero, 1));
    EXPECT_EQ(scripts[3], ScanP2wpkhAt(one, 1));
}

TEST(EvalDescriptorParamTest, PrivateKeysOfEveryPositionOnRequest)
{
    const ExtPrivKey root{ScanRootKey()};
    const std::string xprv{EncodeExtendedKey(root)};
    FlatSigningProvider provider;
    // The returned scripts are ignored here; what counts is the private keys that the call leaves
    // in provider.
    EvalDescriptorParam(ScanObject("wpkh(" + xprv + "/*)", "[0,2]"), provider,
                        /*expand_private_keys=*/true);
    for (unsigned int pos = 0; pos <= 2; ++pos) {
        ExtPrivKey child;
        ASSERT_TRUE(root.DeriveChild(child, pos));
        CKey found;
        // Keys are looked up by the hash of their public key, so a hit shows that this position's
        // private key was stored. A miss doesn't stop the loop, and the position is printed.
        EXPECT_TRUE(provider.GetKey(child.m_key.ComputePubKey().GetID(), found)) << pos;
    }
}

TEST(EvalDescriptorParamTest, Refusals)
{
    const ExtPrivKey root{ScanRootKey()};
    // A hardened step needs the private parent key, but the descriptor holds the public one. It
    // parses and then fails when scripts are derived.
    const std::string hardened{"wpkh(" + EncodeExtendedPubKey(root.ToPublic()) + "/*h)"};
    struct Case {
        const char* name;
        JsonValue scan;
        const char* expected;
    };
    // The expected texts join the error code and the message with a space. The last row covers
    // 1000001 positions, since both ends of [0,1000000] count.
    const Case cases[]{
        {"no desc", ScanJson(R"({"range":5})"), "-8 Descriptor needs to be provided in scan object"},
        {"null desc", ScanJson(R"({"desc":null})"), "-8 Descriptor needs to be provided in scan object"},
        {"a number", ScanJson("5"), "-8 Scan object needs to be either a string or an object"},
        {"an array", ScanJson("[\"raw(51)\"]"), "-8 Scan object needs to be either a string or an object"},
        {"range too large", ScanObject("raw(51)", "[0,1000000]"), "-8 Range is too large"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new provider for each case keeps keys or scripts from an earlier call out of the next
        // one.
        FlatSigningProvider provider;
        EXPECT_EQ(ThrownCodeAndMessage([&] { EvalDescriptorParam(c.scan, provider); }), c.expected);
    }

    FlatSigningProvider provider;
    const std::string parse_error{ThrownCodeAndMessage([&] { EvalDescriptorParam(JsonValue{"nonsense"}, provider); })};
    // Only the code and the presence of some text are checked, so the parser may reword its
    // message without breaking this test.
    EXPECT_EQ(parse_error.substr(0, 3), "-5 ");
    EXPECT_GT(parse_error.size(), 3u) << "the parser's message";
    EXPECT_EQ(ThrownCodeAndMessage([&] { EvalDescriptorParam(JsonValue{hardened}, provider); }),
              "-5 Cannot derive script without private keys: '" + hardened + "'");
}

} // namespace descriptor_scan_tests
