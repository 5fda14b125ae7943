// A manager's top-up and signing data derive every index with the keys it hands its expansions; however that
// derivation is shortened, each index must give exactly what expanding the descriptor from its root keys gives.

#include <wallet/descriptor_scriptpubkeyman.h>

#include <crypto/sha256.h>
#include <key_io.h>
#include <script/descriptor.h>

#include <descriptors/expansion_text_util.h>
#include <wallet/descriptor_spkm_test_util.h>

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace wallet;
using namespace expansion_text;

namespace {

/** Ranged descriptors of one key and of several, ML-DSA-44 and ML-DSA-87 and a classic one, over hardened and
 *  unhardened ranges. */
std::vector<std::string> DerivationCaseTexts()
{
    const std::string m1{EncodeExtendedKey(TestMasterKey())};
    ExtPrivKey m2;
    ExtPrivKey m3;
    m2.SetFromSeed(std::vector<unsigned char>(32, 0x5b));
    m3.SetFromSeed(std::vector<unsigned char>(32, 0x5c));
    const std::string x2{EncodeExtendedKey(m2)};
    const std::string x3{EncodeExtendedKey(m3)};
    return {
        "mldsa87(" + m1 + "/87h/1h/0h/0/*)",
        "mldsa(" + m1 + "/44h/1h/0h/1/*h)",
        "mldsapolicy(2," + m1 + "/0h/*," + x2 + "/1/*h," + x3 + "/5h/1/*)",
        "mldsapolicy87(2," + m1 + "/87h/0h/*h," + x2 + "/2/*)",
        "wpkh(" + m1 + "/84h/1h/0h/0/*)",
    };
}

/** The provider the manager's keys make without anything derived along the paths: the keys, and the first one's
 *  bytes as the ML-DSA seed material of the single-key functions. */
FlatSigningProvider RootKeysProvider(const std::map<CKeyID, CKey>& keys)
{
    FlatSigningProvider provider;
    provider.keys = keys;
    const CKey& first{keys.begin()->second};
    provider.modernsig_seed.assign(first.begin(), first.end());
    return provider;
}

using DescriptorDerivationTest = DescriptorWalletTest;

TEST_F(DescriptorDerivationTest, TopUpAndSigningDataGiveWhatTheRootKeysGive)
{
    // Enough indexes for the top-up to spread them over several workers.
    constexpr int32_t SIZE{48};
    CSHA256 digest;
    for (const std::string& text : DerivationCaseTexts()) {
        SCOPED_TRACE(text);
        FlatSigningProvider secrets;
        std::string error;
        auto parsed{ParseDescriptors(text, secrets, error, /*require_checksum=*/false)};
        ASSERT_EQ(parsed.size(), 1u) << error;
        const WalletDescriptor wd{std::shared_ptr<Descriptor>{std::move(parsed.front())}, 0, 0, 0, 0};
        DescriptorScriptPubKeyMan manager{*m_storage, wd, SIZE};
        for (const auto& [id, key] : secrets.keys) manager.LoadKey(id, key);
        ASSERT_TRUE(manager.TopUp(SIZE));

        const FlatSigningProvider root_keys{RootKeysProvider(secrets.keys)};
        DescriptorCache root_cache;
        std::set<CScript> root_scripts;
        for (int32_t i = 0; i < SIZE; ++i) {
            std::vector<CScript> scripts;
            FlatSigningProvider expected;
            DescriptorCache write_cache;
            ASSERT_TRUE(wd.descriptor->ExpandScripts(i, root_keys, scripts, expected, &write_cache));
            ASSERT_EQ(scripts.size(), 1u);
            root_cache.MergeAndDiff(write_cache);
            root_scripts.insert(scripts[0]);
            wd.descriptor->ExpandPrivateKeys(i, root_keys, expected);

            const auto provider{manager.SigningProviderForScript(scripts[0], /*include_private=*/true)};
            ASSERT_TRUE(provider) << i;
            const std::string index_text{ScriptHex(scripts[0]) + ProviderText(*provider)};
            EXPECT_EQ(index_text, ScriptHex(scripts[0]) + ProviderText(expected)) << i;
            digest.Write(reinterpret_cast<const unsigned char*>(index_text.data()), index_text.size());
        }
        const OutputScriptSet registered{manager.AllScriptPubKeys()};
        EXPECT_EQ(std::set<CScript>(registered.begin(), registered.end()), root_scripts);
        EXPECT_EQ(CacheText(manager.CopyWalletDescriptor().cache), CacheText(root_cache));
        EXPECT_EQ(CacheText(ReadStoredDescriptors(*m_db).at(manager.ManagerId()).cache), CacheText(root_cache));
    }
    // What the same top-ups gave when every index was derived from the root keys.
    unsigned char out[CSHA256::OUTPUT_SIZE];
    digest.Finalize(out);
    EXPECT_EQ(EncodeHex(out), "a78314ab317266042ec714315de3c418abaa62ae72e636d2af8ee53f9bbf067d");
}

} // namespace
