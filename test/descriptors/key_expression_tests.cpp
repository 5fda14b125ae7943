/*
 * Checks how key expressions (optional origin, key, derivation path) are parsed and printed back,
 * against published vectors and hand-written cases. Accepted text must print to a form that parses
 * again; refused text must give an exact message, and ParseError turns both outcomes into a string
 * so that one comparison fits either. Published keys pass through Reencode first, as their text is
 * not in this network's encoding. The provider handed to the parser collects private keys as a
 * side effect, and several tests count its entries.
 */
#include <descriptors/descriptors_test_util.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace descriptors_test;

// Returns "<parsed>" on success and the parser's message otherwise. An empty message on failure is
// reported here, so a refusal without a reason cannot slip through.
std::string ParseError(std::string_view text, ParseScriptContext ctx = ParseScriptContext::TOP)
{
    FlatSigningProvider out;
    std::string error;
    const PubkeyProviders keys = ParseKeyExpression(0, text, ctx, out, error);
    if (!keys.empty()) return "<parsed>";
    EXPECT_FALSE(error.empty());
    return error;
}

TEST(KeyExpressionTest, PublishedValidExpressionsParse)
{
    const std::vector<std::string> valid =
        VectorLinesBetween("bip-0380-test-vectors.txt", "Valid expressions:", "Invalid expression:");
    // The count is pinned so that a list that is cut short or not found fails here instead of
    // letting the loop run over nothing.
    ASSERT_EQ(valid.size(), 21u);
    for (const std::string& text : valid) {
        SCOPED_TRACE(text);
        FlatSigningProvider out;
        std::string error;
        const PubkeyProviders keys = ParseKeyExpression(0, Reencode(text), ParseScriptContext::TOP, out, error);
        ASSERT_EQ(keys.size(), 1u) << error;
        // Private key text ends up in the provider, public text does not.
        const bool secret = text.find("xprv") != std::string::npos || text.rfind("5K", 0) == 0 || text.rfind("L4", 0) == 0;
        EXPECT_EQ(out.keys.size(), secret ? 1u : 0u);
        FlatSigningProvider again;
        // ToText prints the public form even for private input, so the second parse starts from
        // public text. The comparison uses COMPAT on both sides, which writes hardened steps with
        // an apostrophe whichever marker the input had.
        const PubkeyProviders reparsed =
            ParseKeyExpression(0, keys[0]->ToText(PubkeyTextStyle::PLAIN), ParseScriptContext::TOP, again, error);
        ASSERT_EQ(reparsed.size(), 1u) << error;
        EXPECT_EQ(reparsed[0]->ToText(PubkeyTextStyle::COMPAT), keys[0]->ToText(PubkeyTextStyle::COMPAT));
    }
}

TEST(KeyExpressionTest, PublishedInvalidExpressionsFailWithTheirMessages)
{
    const std::vector<std::string> invalid =
        VectorLinesBetween("bip-0380-test-vectors.txt", "Invalid expression:", "");
    // {key} stands for the key text of the expression, re-encoded for this network.
    const std::vector<std::string> expected = {
        "Key path value '*' is not a valid uint32",
        "Key path value '' is not a valid uint32",
        "Fingerprint is not 4 bytes (7 characters instead of 8 characters)",
        "Fingerprint is not 4 bytes (9 characters instead of 8 characters)",
        "Key path value '0f' is not a valid uint32",
        "Key path value '-0' is not a valid uint32",
        "Key path value '0H' is not a valid uint32",
        "Key path value '3H' is not a valid uint32",
        "key '{key}' is not valid",
        "key '{key}' is not valid",
        "Key path value 2147483648 is out of range",
        "Key path value '1aa' is not a valid uint32",
        "Multiple ']' characters found for a single pubkey",
        "Key origin start '[ character expected but not found, got 'a' instead",
        "Fingerprint 'gaaaaaaa' is not hex",
        "No key provided",
    };
    // The two lists are matched by position, so their lengths must agree before expected[i] is
    // read.
    ASSERT_EQ(invalid.size(), expected.size());
    for (size_t i = 0; i < invalid.size(); ++i) {
        SCOPED_TRACE(invalid[i]);
        const std::string text = Reencode(invalid[i]);
        std::string message = expected[i];
        if (const size_t at = message.find("{key}"); at != std::string::npos) {
            // The 5 is the length of "{key}". The key text runs from the start to the first slash,
            // or to the end if there is none, which fits expressions that open with the key and
            // not with an origin.
            message.replace(at, 5, text.substr(0, text.find('/')));
        }
        EXPECT_EQ(ParseError(text), message);
    }
}

/** The key expressions (with origin and path) of a descriptor text that holds extended keys. */
std::vector<std::string> ExtendedKeyExpressions(const std::string& text)
{
    std::vector<std::string> keys;
    size_t pos = 0;
    // "xp" finds both xpub and xprv. After a hit the search resumes behind the expression, so an
    // "xp" among the key's own characters is not taken for a second key.
    while ((pos = text.find("xp", pos)) != std::string::npos) {
        size_t start = pos;
        // A "]" right before the key closes an origin, so the start moves back to its "[". From
        // "wpkh([deadbeef/1h]xpub.../0)" the result is "[deadbeef/1h]xpub.../0".
        if (start > 0 && text[start - 1] == ']') start = text.rfind('[', start);
        const size_t end = text.find_first_of(",)", pos);
        keys.push_back(text.substr(start, end - start));
        pos = end;
    }
    return keys;
}

TEST(KeyExpressionTest, PublishedMultipathKeysGiveTheirAlternativesInOrder)
{
    const auto cases = VectorScripts("bip-0389-test-vectors.txt");
    ASSERT_EQ(cases.size(), 6u);
    for (const auto& [descriptor, expansions] : cases) {
        SCOPED_TRACE(descriptor);
        const std::vector<std::string> keys = ExtendedKeyExpressions(descriptor);
        ASSERT_FALSE(keys.empty());
        for (size_t k = 0; k < keys.size(); ++k) {
            FlatSigningProvider out;
            const PubkeyProviders providers = Keys(keys[k], ParseScriptContext::TOP, out);
            const bool multipath = keys[k].find('<') != std::string::npos;
            // A key with a specifier gives one provider per expansion. A key without one gives a
            // single provider, which is compared with the first expansion alone.
            ASSERT_EQ(providers.size(), multipath ? expansions.size() : 1u);
            for (size_t i = 0; i < providers.size(); ++i) {
                const std::string written = ExtendedKeyExpressions(expansions[i]).at(k);
                const std::string want = Reencode(written);
                std::string got = providers[i]->ToText(PubkeyTextStyle::PLAIN);
                // An expansion published with xprv has to be compared with the private text, which
                // is built from the keys that parsing left in out.
                if (written.find("xprv") != std::string::npos) {
                    ASSERT_TRUE(providers[i]->ToPrivateText(out, got));
                }
                EXPECT_EQ(got, want);
            }
        }
    }
}

TEST(KeyExpressionTest, PublishedInvalidMultipathKeys)
{
    const std::string xprv = Reencode(
        "xprv9s21ZrQH143K31xYSDQpPDxsXRTUcvj2iNHm5NUtrGiGG5e2DtALGdso3pGz6ssrdK4PFmM8NSpSBHNqPqm55Qn3LqFtT2emdEXVYsCzC2U");
    const std::string xpub = Reencode(
        "xpub661MyMwAqRbcFW31YEwpkMuc5THy2PSt5bDMsktWQcFF8syAmRUapSCGu8ED9W6oDMSgv6Zz8idoc4a6mr8BDzTJY47LJhkJ8UB7WEGuduB");
    EXPECT_EQ(ParseError(xprv + "/<0;1>/<2;3>"), "Multiple multipath key path specifiers found");
    EXPECT_EQ(ParseError("[deadbeef/<0;1>]" + xpub + "/0"),
              "Key path value '<0;1>' specifies multipath in a section where multipath is not allowed");
    EXPECT_EQ(ParseError(xpub + "/<>/*"), "Multipath key path specifiers must have at least two items");
    EXPECT_EQ(ParseError(xpub + "/<7>/*"), "Multipath key path specifiers must have at least two items");
    // "0>" and "<0" lack one of the two brackets, so they are read as plain numbers and fail as
    // such. "<0;>" has two items and passes the count, then fails on the empty second one.
    EXPECT_EQ(ParseError(xpub + "/0>/*"), "Key path value '0>' is not a valid uint32");
    EXPECT_EQ(ParseError(xpub + "/<0/*"), "Key path value '<0' is not a valid uint32");
    EXPECT_EQ(ParseError(xpub + "/<0;>/*"), "Key path value '' is not a valid uint32");
    EXPECT_EQ(ParseError(xpub + "/<1;1>/*"), "Duplicated key path value 1 in multipath specifier");
    // Duplicates are found after the marker is applied: 1h is 1 + 2147483648 = 2147483649, the
    // number in the message. That is why <1;1h> is accepted.
    EXPECT_EQ(ParseError(xpub + "/<1h;1h>/*"), "Duplicated key path value 2147483649 in multipath specifier");
    EXPECT_EQ(ParseError(xpub + "/<1;1h>/*"), "<parsed>");
}

TEST(KeyExpressionTest, PathElementsAndMarkers)
{
    const std::string xpub = Reencode(
        "xpub661MyMwAqRbcFW31YEwpkMuc5THy2PSt5bDMsktWQcFF8syAmRUapSCGu8ED9W6oDMSgv6Zz8idoc4a6mr8BDzTJY47LJhkJ8UB7WEGuduB");
    EXPECT_EQ(ParseError(xpub + "/*/1"), "Key path value '*' is not a valid uint32");
    EXPECT_EQ(ParseError(xpub + "*"), "key '" + xpub + "*' is not valid");
    EXPECT_EQ(ParseError(xpub + "/"), "Key path value '' is not a valid uint32");
    // 2147483648 is 2^31: it fits a uint32 but lies past the largest number allowed in a path,
    // 2147483647. 4294967296 is 2^32 and does not fit a uint32 at all, hence the other message.
    EXPECT_EQ(ParseError(xpub + "/2147483648"), "Key path value 2147483648 is out of range");
    EXPECT_EQ(ParseError(xpub + "/4294967296"), "Key path value '4294967296' is not a valid uint32");
    EXPECT_EQ(ParseError(xpub + "/+1"), "<parsed>");

    bool apostrophe = false;
    std::string error;
    // 2147483647 is 0x7FFFFFFF and the marker adds 0x80000000, which gives the largest possible
    // element.
    EXPECT_EQ(ParseKeyPathElement("2147483647h", apostrophe, error), std::optional<uint32_t>{0xFFFFFFFFU});

    // The style flag: the last marker parsed wins; origin first, then the range marker, then the key's path.
    struct StyleCase {
        std::string text;
        std::string plain;
        std::string compat;
    };
    const StyleCase cases[] = {
        {xpub + "/1'/2h/*", xpub + "/1h/2h/*", xpub + "/1'/2'/*"},
        {xpub + "/1h/*'", xpub + "/1h/*h", xpub + "/1'/*'"},
        {xpub + "/1/*'", xpub + "/1/*'", xpub + "/1/*'"},
        {"[deadbeef/1h]" + xpub + "/2'", "[deadbeef/1']" + xpub + "/2'", "[deadbeef/1']" + xpub + "/2'"},
        {"[deadbeef/1']" + xpub + "/2", "[deadbeef/1']" + xpub + "/2", "[deadbeef/1']" + xpub + "/2"},
        {"[deadbeef/1']" + xpub + "/2h", "[deadbeef/1h]" + xpub + "/2h", "[deadbeef/1']" + xpub + "/2'"},
        {xpub + "/<0';1h>", xpub + "/1h", xpub + "/1'"},
    };
    for (const StyleCase& c : cases) {
        SCOPED_TRACE(c.text);
        FlatSigningProvider provider;
        const PubkeyProviders keys = Keys(c.text, ParseScriptContext::TOP, provider);
        // back() is the 1h alternative of "<0';1h>" and the sole provider in the other cases.
        EXPECT_EQ(keys.back()->ToText(PubkeyTextStyle::PLAIN), c.plain);
        EXPECT_EQ(keys.back()->ToText(PubkeyTextStyle::COMPAT), c.compat);
    }
}

TEST(KeyExpressionTest, KeyFormsByContext)
{
    const std::string compressed = "03a34b99f22c790c4e36b2b3c2c35a36db06226e41c692fc82b8b56ac1c540c5bd";
    const std::string uncompressed = "04a34b99f22c790c4e36b2b3c2c35a36db06226e41c692fc82b8b56ac1c540c5bd5b8dec5235a0fa"
                                     "8722476c7709c02559e3aa73aa03918ba2d492eea75abea235";
    std::string hybrid = uncompressed;
    hybrid[1] = '7'; // odd y
    const std::string xonly = compressed.substr(2);
    const std::string wif_compressed = Reencode("L4rK1yDtCWekvXuE6oXD9jCYfFNV2cWRpVuPLBcCU2z8TrisoyY1");
    const std::string wif_uncompressed = Reencode("5KYZdUEo39z3FPrtuX2QbbwGnNP5zTd7yyr2SC1j299sBCnWjss");
    using C = ParseScriptContext;
    struct Case {
        std::string text;
        C ctx;
        std::string result;
    };
    // Uncompressed keys pass at top level and in P2SH, while the bare x coordinate passes in P2TR.
    // 64 f digits exceed the curve's field prime and x = 0 has no point on the curve, so both have
    // a valid length yet are no keys. Raw and WIF keys take no path; the message then names the
    // part before the slash.
    const Case cases[] = {
        {compressed, C::P2TR, "<parsed>"},
        {uncompressed, C::TOP, "<parsed>"},
        {uncompressed, C::P2SH, "<parsed>"},
        {uncompressed, C::P2WPKH, "Uncompressed keys are not allowed"},
        {uncompressed, C::P2WSH, "Uncompressed keys are not allowed"},
        {uncompressed, C::P2TR, "Uncompressed keys are not allowed"},
        {hybrid, C::TOP, "Hybrid public keys are not allowed"},
        {hybrid, C::P2TR, "Hybrid public keys are not allowed"},
        {xonly, C::P2TR, "<parsed>"},
        {xonly, C::TOP, "Pubkey '" + xonly + "' is invalid"},
        {xonly, C::P2WSH, "Pubkey '" + xonly + "' is invalid"},
        {std::string(64, 'f'), C::P2TR, "Pubkey '" + std::string(64, 'f') + "' is invalid"},
        {"02" + std::string(64, '0'), C::TOP, "Pubkey '02" + std::string(64, '0') + "' is invalid"},
        {compressed + "/0", C::TOP, "key '" + compressed + "' is not valid"},
        {wif_compressed + "/0", C::TOP, "key '" + wif_compressed + "' is not valid"},
        {wif_uncompressed, C::TOP, "<parsed>"},
        {wif_uncompressed, C::P2WPKH, "Uncompressed keys are not allowed"},
        {"", C::TOP, "No key provided"},
        {"[deadbeef]", C::TOP, "No key provided"},
        {"]" + compressed, C::TOP, "Key origin start '[ character expected but not found, got ']' instead"},
        {"[deadbeef/<0;1>]" + compressed, C::TOP,
         "Key path value '<0;1>' specifies multipath in a section where multipath is not allowed"},
        {" " + compressed, C::TOP, "key ' " + compressed + "' is not valid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ParseError(c.text, c.ctx), c.result);
    }

    // A 33-byte key in tr() is not x-only; a WIF key there is, with its private key under the full key's id.
    FlatSigningProvider out;
    EXPECT_EQ(Key(compressed, C::P2TR, out)->ToText(), compressed);
    EXPECT_EQ(Key(xonly, C::P2TR, out)->ToText(), xonly);
    const auto wif_key = Key(wif_compressed, C::P2TR, out);
    EXPECT_EQ(wif_key->ToText(), xonly);
    EXPECT_EQ(wif_key->KeySize(), 33u);
    ASSERT_EQ(out.keys.size(), 1u);
    // The id covers the 33-byte key with its 03 prefix, although the provider prints the x
    // coordinate alone.
    EXPECT_EQ(out.keys.begin()->first, CPubKey(Hex(compressed)).GetID());
}

TEST(KeyExpressionTest, ExtendedPrivateKeyStoresOnlyTheRoot)
{
    const ExtPrivKey master = FixedMaster(7);
    FlatSigningProvider out;
    const PubkeyProviders keys =
        Keys(EncodeExtendedKey(master) + "/1h/<0;1>/*", ParseScriptContext::P2WPKH, out, 3);
    ASSERT_EQ(keys.size(), 2u);
    // Both alternatives share one stored private key, the master. The hardened step 1h remains a
    // part of the path and no child key is stored for it.
    ASSERT_EQ(out.keys.size(), 1u);
    EXPECT_EQ(out.keys.begin()->first, master.ToPublic().pubkey.GetID());
    for (size_t i = 0; i < keys.size(); ++i) {
        // The 3 passed to Keys is the index of the expression, and both alternatives of <0;1> keep
        // it.
        EXPECT_EQ(keys[i]->KeyIndex(), 3u);
        EXPECT_TRUE(keys[i]->IsRanged());
        EXPECT_EQ(keys[i]->ToText(), EncodeExtendedPubKey(master.ToPublic()) + "/1h/" + std::to_string(i) + "/*");
    }
}

} // namespace
