/*
 * Tests single key expressions apart from the descriptors around them: private key lookup,
 * origins, path derivation, caching and the printed forms. Key() turns text into a key provider
 * and puts private keys found in the text into the signing provider passed along, so the same
 * object must be passed again when secrets are needed. Cache tests first derive with secrets and a
 * cache to write, then repeat the work with an empty provider and that cache to read. Expected
 * keys come from DeriveAlong, which walks the path one step at a time.
 */
#include <descriptors/descriptors_test_util.h>

#include <crypto/hex_base.h>

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace descriptors_test;

/** The extended key at path below master. */
ExtPrivKey DeriveAlong(const ExtPrivKey& master, const std::vector<uint32_t>& path)
{
    // Every step is a private derivation, so hardened and unhardened steps can be mixed freely. An
    // empty path returns master itself.
    ExtPrivKey key = master;
    for (const uint32_t child : path) {
        // The child goes into a separate object, so the parent is not overwritten while it is
        // being derived from.
        ExtPrivKey next;
        EXPECT_TRUE(key.DeriveChild(next, child));
        key = next;
    }
    return key;
}

// Bit 31 marks a hardened step: 2 | H is 0x80000002, written 2h or 2' in text.
constexpr uint32_t H = 0x80000000U;

TEST(PubkeyProviderTest, XOnlyKeyFindsItsPrivateKeyUnderEitherParity)
{
    int seen_odd = 0;
    int seen_even = 0;
    // Tries up to 19 keys and stops once both an odd and an even public key have been seen. The
    // counts checked after the loop make the test fail if one parity never came up.
    for (unsigned char n = 1; n < 20 && (seen_odd == 0 || seen_even == 0); ++n) {
        CKey key;
        // All 32 bytes equal n, which is nonzero and far below the curve order, so each is a valid
        // secret. The flag asks for compressed public keys, whose first byte is 2 or 3.
        key.SetSecretBytes(std::vector<unsigned char>(32, n), true);
        const CPubKey pub = key.ComputePubKey();
        (pub[0] == 3 ? seen_odd : seen_even)++;
        // Skips the parity byte, so the text no longer tells which of the two possible public keys
        // is meant.
        const std::string xonly = EncodeHex(std::span<const uint8_t>{pub.begin() + 1, 32});
        FlatSigningProvider unused;
        const auto provider = Key(xonly, ParseScriptContext::P2TR, unused);
        EXPECT_EQ(provider->ToText(), xonly);
        // The size is that of a compressed key, 33 bytes, although the text holds only 32.
        EXPECT_EQ(provider->KeySize(), 33u);
        FlatSigningProvider keys;
        // The key is filed under the ID of the public key with its true parity. The x-only
        // provider does not know that parity, so the lookup has to succeed for either prefix.
        keys.keys[pub.GetID()] = key;
        CKey found;
        ASSERT_TRUE(provider->DerivePrivKey(0, keys, found));
        EXPECT_EQ(found, key);
        std::string text;
        ASSERT_TRUE(provider->ToPrivateText(keys, text));
        EXPECT_EQ(text, EncodeWifSecret(key));
        EXPECT_FALSE(provider->ToPrivateText(FlatSigningProvider{}, text));
    }
    EXPECT_GT(seen_odd, 0);
    EXPECT_GT(seen_even, 0);
}

TEST(PubkeyProviderTest, OriginReplacesTheFingerprintAndPrefixesThePath)
{
    FlatSigningProvider out;
    const std::string hex = "03a34b99f22c790c4e36b2b3c2c35a36db06226e41c692fc82b8b56ac1c540c5bd";
    const auto provider = Key("[deadbeef/1/2h]" + hex, ParseScriptContext::TOP, out);
    CPubKey key;
    KeyOriginInfo info;
    // Position 5 has no effect because the expression has no range: the path below stays 1, 2h
    // with no third step.
    ASSERT_TRUE(provider->DerivePubKey(5, out, key, info));
    EXPECT_EQ(EncodeHex(info.fingerprint), "deadbeef");
    EXPECT_EQ(info.path, (std::vector<uint32_t>{1, 2 | H}));
    EXPECT_EQ(key, CPubKey(Hex(hex)));

    // Without an origin the fingerprint is the key's own.
    ASSERT_TRUE(Key(hex, ParseScriptContext::TOP, out)->DerivePubKey(5, out, key, info));
    // The first 4 bytes of the key ID serve as fingerprint, and the path is empty as nothing was
    // derived.
    EXPECT_EQ(EncodeHex(info.fingerprint), EncodeHex(std::span<const uint8_t>{key.GetID().data(), 4}));
    EXPECT_TRUE(info.path.empty());
}

TEST(PubkeyProviderTest, HardenedPathNeedsTheRootKeyOrTheCache)
{
    const ExtPrivKey master = FixedMaster(1);
    FlatSigningProvider secrets;
    // The last argument, 4, is the key index under which this expression files its cache entries;
    // the lookups below use the same number.
    const auto provider = Key(EncodeExtendedKey(master) + "/1h/2/*", ParseScriptContext::TOP, secrets, 4);
    CPubKey key;
    KeyOriginInfo info;
    // A public parent cannot give the hardened child 1h, so without the root private key the call
    // has to report failure.
    EXPECT_FALSE(provider->DerivePubKey(7, FlatSigningProvider{}, key, info));

    DescriptorCache cache;
    // The fifth argument is the cache to read and the sixth the one to write. This call fills the
    // cache from the secrets.
    ASSERT_TRUE(provider->DerivePubKey(7, secrets, key, info, nullptr, &cache));
    EXPECT_EQ(key, DeriveAlong(master, {1 | H, 2, 7}).ToPublic().pubkey);
    EXPECT_EQ(info.path, (std::vector<uint32_t>{1 | H, 2, 7}));
    EXPECT_EQ(EncodeHex(info.fingerprint),
              EncodeHex(std::span<const uint8_t>{master.ToPublic().pubkey.GetID().data(), 4}));
    ExtPubKey cached;
    // The parent entry is the key at the end of the fixed path, 1h/2, from which every unhardened
    // position follows publicly. The last-hardened entry checked next stops at 1h.
    ASSERT_TRUE(cache.GetCachedParentExtendedPubKey(4, cached));
    EXPECT_EQ(cached, DeriveAlong(master, {1 | H, 2}).ToPublic());
    ASSERT_TRUE(cache.GetCachedLastHardenedExtendedPubKey(4, cached));
    EXPECT_EQ(cached, DeriveAlong(master, {1 | H}).ToPublic());
    // Entries per position would be redundant here, as the cached parent already yields them.
    EXPECT_TRUE(cache.DerivedExtendedPubKeys().empty());

    // Any other position follows from the cache alone.
    for (const uint32_t pos : {7U, 8U, 1000U}) {
        CPubKey from_cache;
        KeyOriginInfo cache_info;
        ASSERT_TRUE(provider->DerivePubKey(pos, g_empty_signing_provider, from_cache, cache_info, &cache));
        EXPECT_EQ(from_cache, DeriveAlong(master, {1 | H, 2, pos}).ToPublic().pubkey);
        EXPECT_EQ(cache_info.path, (std::vector<uint32_t>{1 | H, 2, pos}));
    }
    // Private derivation gives the matching private key.
    CKey priv;
    ASSERT_TRUE(provider->DerivePrivKey(8, secrets, priv));
    EXPECT_EQ(priv.ComputePubKey(), DeriveAlong(master, {1 | H, 2, 8}).ToPublic().pubkey);
    // Private derivation takes no cache, so it depends on the provider holding the root key.
    EXPECT_FALSE(provider->DerivePrivKey(8, FlatSigningProvider{}, priv));
}

TEST(PubkeyProviderTest, HardenedRangeCachesOneKeyPerPosition)
{
    const ExtPrivKey master = FixedMaster(2);
    FlatSigningProvider secrets;
    const auto provider = Key(EncodeExtendedKey(master) + "/0/*h", ParseScriptContext::TOP, secrets, 1);
    DescriptorCache cache;
    CPubKey key;
    KeyOriginInfo info;
    // Both calls write to the same info, so the path checked next belongs to position 3, the later
    // one.
    for (const uint32_t pos : {0U, 3U}) ASSERT_TRUE(provider->DerivePubKey(pos, secrets, key, info, nullptr, &cache));
    EXPECT_EQ(info.path, (std::vector<uint32_t>{0, 3 | H}));
    ASSERT_EQ(cache.DerivedExtendedPubKeys().at(1).size(), 2u);
    // A public parent is of no use for hardened children, so each derived position gets its own
    // entry instead, two of them under key index 1.
    EXPECT_TRUE(cache.ParentExtendedPubKeys().empty());
    ASSERT_TRUE(provider->DerivePubKey(3, g_empty_signing_provider, key, info, &cache));
    EXPECT_EQ(key, DeriveAlong(master, {0, 3 | H}).ToPublic().pubkey);
    // Position 1 was never derived with the secrets, and the entries for 0 and 3 cannot supply it.
    EXPECT_FALSE(provider->DerivePubKey(1, g_empty_signing_provider, key, info, &cache));
    // A hardened range prints with every marker as "h" in the normalized form and needs nothing for it.
    std::string text;
    ASSERT_TRUE(provider->ToNormalizedText(g_empty_signing_provider, text, nullptr));
    EXPECT_EQ(text, EncodeExtendedPubKey(master.ToPublic()) + "/0/*h");
}

TEST(PubkeyProviderTest, NormalizedTextMergesTheOriginsAndWorksFromTheCache)
{
    const ExtPrivKey master = FixedMaster(3);
    FlatSigningProvider secrets;
    const auto provider =
        Key("[a1b2c3d4/44']" + EncodeExtendedKey(master) + "/1h/0/*", ParseScriptContext::TOP, secrets);
    const std::string expected = "[a1b2c3d4/44h/1h]" + EncodeExtendedPubKey(DeriveAlong(master, {1 | H}).ToPublic()) +
                                 "/0/*";
    std::string text;
    ASSERT_TRUE(provider->ToNormalizedText(secrets, text, nullptr));
    EXPECT_EQ(text, expected);
    EXPECT_FALSE(provider->ToNormalizedText(g_empty_signing_provider, text, nullptr));

    DescriptorCache cache;
    CPubKey key;
    KeyOriginInfo info;
    // Deriving any one position is enough to fill the cache with the key at 1h that the normalized
    // text needs.
    ASSERT_TRUE(provider->DerivePubKey(0, secrets, key, info, nullptr, &cache));
    std::string from_cache;
    ASSERT_TRUE(provider->ToNormalizedText(g_empty_signing_provider, from_cache, &cache));
    EXPECT_EQ(from_cache, expected);

    // The normalized text stands for the same keys.
    FlatSigningProvider none;
    const auto normalized = Key(expected, ParseScriptContext::TOP, none);
    for (const uint32_t pos : {0U, 9U}) {
        CPubKey a;
        CPubKey b;
        KeyOriginInfo ia;
        KeyOriginInfo ib;
        ASSERT_TRUE(provider->DerivePubKey(pos, secrets, a, ia));
        ASSERT_TRUE(normalized->DerivePubKey(pos, none, b, ib));
        EXPECT_EQ(a, b);
        // The origins agree as well: 44h/1h from the normalized origin followed by 0 and the
        // position is the same full path as in the original text.
        EXPECT_EQ(ia, ib);
    }
    // Without a hardened step the normalized text is the plain one.
    const auto plain = Key(EncodeExtendedPubKey(master.ToPublic()) + "/5/*", ParseScriptContext::TOP, none);
    ASSERT_TRUE(plain->ToNormalizedText(g_empty_signing_provider, text, nullptr));
    EXPECT_EQ(text, plain->ToText());
}

TEST(PubkeyProviderTest, PrivateTextKeepsTheMarkerStyle)
{
    const ExtPrivKey master = FixedMaster(4);
    FlatSigningProvider secrets;
    const std::string xprv = EncodeExtendedKey(master);
    // Both marker styles mean the same step, but a descriptor checksum covers the characters
    // themselves, so printing in the other style would change it.
    const auto apostrophe = Key("[01020304/0']" + xprv + "/1'/*'", ParseScriptContext::TOP, secrets);
    std::string text;
    ASSERT_TRUE(apostrophe->ToPrivateText(secrets, text));
    EXPECT_EQ(text, "[01020304/0']" + xprv + "/1'/*'");
    EXPECT_EQ(apostrophe->ToText(), "[01020304/0']" + EncodeExtendedPubKey(master.ToPublic()) + "/1'/*'");
    const auto letter = Key(xprv + "/1h/*h", ParseScriptContext::TOP, secrets);
    ASSERT_TRUE(letter->ToPrivateText(secrets, text));
    EXPECT_EQ(text, xprv + "/1h/*h");
    EXPECT_FALSE(letter->ToPrivateText(g_empty_signing_provider, text));
}

TEST(PubkeyProviderTest, PositionsFromTwoToThe31AreRefusedNotFatal)
{
    const ExtPrivKey master = FixedMaster(5);
    FlatSigningProvider secrets;
    // The suffixes cover a fully unhardened path, a hardened step ahead of the range, and a
    // hardened range, which differ in what they need and what they cache.
    for (const std::string suffix : {"/0/*", "/0h/*", "/0/*h"}) {
        SCOPED_TRACE(suffix);
        const auto provider = Key(EncodeExtendedKey(master) + suffix, ParseScriptContext::TOP, secrets);
        DescriptorCache cache;
        CPubKey key;
        KeyOriginInfo info;
        // Filling the cache first makes sure that the refusals below are due to the position and
        // not to a missing key.
        ASSERT_TRUE(provider->DerivePubKey(0, secrets, key, info, nullptr, &cache));
        // These are the lowest and highest values with bit 31 set. Taken as a child number,
        // 0x80000000 would mean hardened step 0 and not a position.
        for (const uint32_t pos : {0x80000000U, 0xFFFFFFFFU}) {
            EXPECT_FALSE(provider->DerivePubKey(pos, secrets, key, info));
            EXPECT_FALSE(provider->DerivePubKey(pos, g_empty_signing_provider, key, info, &cache));
            CKey priv;
            EXPECT_FALSE(provider->DerivePrivKey(pos, secrets, priv));
        }
        // The highest position without bit 31 must still work, for the hardened range too, where
        // it becomes child 0xFFFFFFFF.
        EXPECT_TRUE(provider->DerivePubKey(0x7FFFFFFFU, secrets, key, info));
    }
    // A key that does not derive per position ignores it.
    const auto fixed = Key(EncodeExtendedKey(master) + "/0", ParseScriptContext::TOP, secrets);
    CPubKey key;
    KeyOriginInfo info;
    EXPECT_TRUE(fixed->DerivePubKey(0x80000000U, secrets, key, info));
}

TEST(PubkeyProviderTest, CloneIsIndependentAndEqual)
{
    const ExtPrivKey master = FixedMaster(6);
    FlatSigningProvider secrets;
    const auto provider = Key("[0a0b0c0d/7h]" + EncodeExtendedKey(master) + "/1/*", ParseScriptContext::TOP, secrets, 2);
    const auto clone = provider->Clone();
    EXPECT_EQ(clone->ToText(), provider->ToText());
    // The key index has to survive cloning, since cache entries are filed under it.
    EXPECT_EQ(clone->KeyIndex(), 2u);
    EXPECT_EQ(clone->RootExtendedPubKey(), std::optional<ExtPubKey>{master.ToPublic()});
    // An expression built on an extended key reports only the extended root; the plain root key
    // stays empty.
    EXPECT_FALSE(clone->RootPubKey());
}

} // namespace
