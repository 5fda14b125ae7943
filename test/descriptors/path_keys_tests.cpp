// Expanding a descriptor with the extended keys derived along its key paths (what a wallet hands its expansions so
// that each position costs one derivation step) must give exactly what deriving every position from the root gives:
// the same scripts, public keys, origins, ML-DSA programs, cache entries, private keys and ML-DSA seeds.

#include <descriptors/descriptors_test_util.h>
#include <descriptors/expansion_text_util.h>

#include <crypto/sha256.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace descriptors_test;
using namespace expansion_text;

struct PathKeysCase {
    std::string text;
    std::unique_ptr<Descriptor> desc;
    FlatSigningProvider secrets; //!< the root keys, and the first one's bytes as provider-wide ML-DSA seed
};

/** Ranged and fixed descriptors over hardened and unhardened paths and ranges, with origins and several keys. */
std::vector<PathKeysCase> PathKeysCases()
{
    const std::string x1 = EncodeExtendedKey(FixedMaster(41));
    const std::string x2 = EncodeExtendedKey(FixedMaster(42));
    const std::string x3 = EncodeExtendedKey(FixedMaster(43));
    const std::vector<std::string> texts{
        "mldsa87(" + x1 + "/87h/1h/0h/0/*)",
        "mldsa87(" + x1 + "/87h/1h/0h/1/*)",
        "mldsa(" + x1 + "/44h/1h/0h/1/*h)",
        "mldsa87([deadbeef/9h]" + x2 + "/1h/1/*)",
        "mldsa(" + x3 + "/*)",
        "mldsa87(" + x2 + "/7h)",
        "mldsapolicy(2," + x1 + "/0h/*," + x2 + "/1/*h," + x3 + "/5h/1/*)",
        "mldsapolicy87(1," + x1 + "/87h/0h/*h,[01020304]" + x2 + "/2/*)",
        "wpkh(" + x1 + "/84h/1h/0h/0/*)",
        "pkh(" + x2 + "/44h/1h/*h)",
        "wsh(multi(1," + x1 + "/1h/*," + x2 + "/2/*))",
        "tr(" + x1 + "/86h/1h/0h/0/*)",
        "wpkh(" + x3 + "/7h/3)",
    };
    std::vector<PathKeysCase> cases;
    for (const std::string& text : texts) {
        PathKeysCase c;
        c.text = text;
        std::string error;
        auto parsed = ParseDescriptors(text, c.secrets, error, /*require_checksum=*/false);
        if (parsed.size() != 1) throw std::runtime_error("descriptor refused: " + text + ": " + error);
        c.desc = std::move(parsed.front());
        const CKey first = FixedMaster(41).m_key;
        c.secrets.modernsig_seed.assign(first.begin(), first.end());
        cases.push_back(std::move(c));
    }
    return cases;
}

const std::vector<uint32_t> PATH_KEYS_POSITIONS{0, 1, 2, 3, 17, 1000, 0x7fffffffU};

/** Everything each case gives at every position, with secrets or with what provider_of makes of them, digested. */
template <typename ProviderOf>
std::string ExpansionDigest(const std::vector<PathKeysCase>& cases, ProviderOf provider_of)
{
    CSHA256 hasher;
    for (const PathKeysCase& c : cases) {
        const FlatSigningProvider provider = provider_of(c);
        for (const uint32_t pos : PATH_KEYS_POSITIONS) {
            const std::string text = c.text + "@" + std::to_string(pos) + "\n" + ExpansionText(*c.desc, pos, provider);
            hasher.Write(reinterpret_cast<const unsigned char*>(text.data()), text.size());
        }
    }
    unsigned char digest[CSHA256::OUTPUT_SIZE];
    hasher.Finalize(digest);
    return EncodeHex(digest);
}

/** The case's secrets with the keys derived along its paths added. */
FlatSigningProvider WithPathKeys(const PathKeysCase& c)
{
    FlatSigningProvider path_keys;
    c.desc->ExpandPathKeys(c.secrets, path_keys);
    FlatSigningProvider provider = c.secrets;
    provider.MergeFrom(std::move(path_keys));
    return provider;
}

//! What every case gave, deriving every position from the root, before expansions could start from the paths' ends.
const std::string PATH_KEYS_DIGEST{"df6ad2d96025c5665f7478f029975a7a4b804908b1f32f0afd848596da034843"};

TEST(DescriptorPathKeysTest, RootDerivationGivesWhatItAlwaysGave)
{
    EXPECT_EQ(ExpansionDigest(PathKeysCases(), [](const PathKeysCase& c) { return c.secrets; }), PATH_KEYS_DIGEST);
}

TEST(DescriptorPathKeysTest, PathKeysGiveWhatTheRootGives)
{
    const std::vector<PathKeysCase> cases = PathKeysCases();
    for (const PathKeysCase& c : cases) {
        SCOPED_TRACE(c.text);
        const FlatSigningProvider with_path_keys = WithPathKeys(c);
        EXPECT_FALSE(with_path_keys.path_ext_keys.empty());
        for (const uint32_t pos : PATH_KEYS_POSITIONS) {
            EXPECT_EQ(ExpansionText(*c.desc, pos, with_path_keys), ExpansionText(*c.desc, pos, c.secrets)) << pos;
        }
    }
    EXPECT_EQ(ExpansionDigest(cases, WithPathKeys), PATH_KEYS_DIGEST);
}

TEST(DescriptorPathKeysTest, ExpansionStartsFromThePathKeys)
{
    // Without the root private keys, the hardened paths can only be derived from the keys kept at their ends.
    for (const PathKeysCase& c : PathKeysCases()) {
        if (c.text.rfind("mldsa", 0) == 0) continue; // their seeds come from the root keys
        SCOPED_TRACE(c.text);
        FlatSigningProvider path_keys_only;
        c.desc->ExpandPathKeys(c.secrets, path_keys_only);
        EXPECT_EQ(path_keys_only.keys.size(), 0u);
        for (const uint32_t pos : {0U, 5U}) {
            EXPECT_EQ(ExpansionText(*c.desc, pos, path_keys_only), ExpansionText(*c.desc, pos, c.secrets)) << pos;
        }
        const HidingSigningProvider hiding{&path_keys_only, /*hide_secret=*/true, /*hide_origin=*/false};
        std::vector<CScript> scripts;
        FlatSigningProvider out;
        EXPECT_FALSE(c.desc->ExpandScripts(0, hiding, scripts, out));
    }
}

TEST(DescriptorPathKeysTest, NothingToDeriveAlongWithoutAUsableRootKey)
{
    const ExtPrivKey master = FixedMaster(44);
    FlatSigningProvider secrets;
    std::string error;
    auto parsed = ParseDescriptors("wpkh(" + EncodeExtendedKey(master) + "/84h/1h/*)", secrets, error, false);
    ASSERT_EQ(parsed.size(), 1u) << error;
    FlatSigningProvider out;
    parsed.front()->ExpandPathKeys(g_empty_signing_provider, out);
    EXPECT_TRUE(out.path_ext_keys.empty());
    // A key that did not decrypt is held as an empty key.
    FlatSigningProvider undecrypted;
    undecrypted.keys[master.m_key.ComputePubKey().GetID()] = CKey{};
    parsed.front()->ExpandPathKeys(undecrypted, out);
    EXPECT_TRUE(out.path_ext_keys.empty());
    parsed.front()->ExpandPathKeys(secrets, out);
    ASSERT_EQ(out.path_ext_keys.size(), 1u);
    const PathExtKeys& keys = out.path_ext_keys.begin()->second;
    ExtPrivKey purpose;
    ExtPrivKey account;
    ASSERT_TRUE(master.DeriveChild(purpose, 84 | 0x80000000U));
    ASSERT_TRUE(purpose.DeriveChild(account, 1 | 0x80000000U));
    EXPECT_EQ(keys.xprv, account);
    EXPECT_EQ(keys.xpub, account.ToPublic());
    EXPECT_EQ(keys.last_hardened, account.ToPublic());
}

} // namespace
