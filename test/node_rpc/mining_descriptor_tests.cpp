// The one output script the generation commands take from descriptor text.

#include <rpc/mining.h>

#include <addresstype.h>
#include <chainparams.h>
#include <crypto/hex_base.h>
#include <key.h>
#include <key_io.h>
#include <pubkey.h>
#include <script/script.h>

#include <rpc/rpc_test_util.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

class DescriptorScriptTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_signing = std::make_unique<EccSigningContext>();
        SelectChainParams(NetworkType::Regtest);
    }
    static void TearDownTestSuite() { s_signing.reset(); }

    static CKey KeyOf(unsigned char n, bool compressed = true)
    {
        CKey key;
        key.SetSecretBytes(std::vector<unsigned char>(32, n), compressed);
        return key;
    }

    //! Keys and extended keys are derived with the process-wide signing context, as in the node after start-up.
    static inline std::unique_ptr<EccSigningContext> s_signing;
};

TEST_F(DescriptorScriptTest, ChoosesTheScriptToPay)
{
    const CPubKey key{KeyOf(7).ComputePubKey()};
    const CPubKey uncompressed{KeyOf(7, /*compressed=*/false).ComputePubKey()};
    const std::string hex{EncodeHex(key)};
    struct Case {
        std::string text;
        CScript expected;
    };
    const Case cases[]{
        {"wpkh(" + hex + ")", ScriptForDestination(WitnessV0KeyHash{PKHashOfPubKey(key)})},
        {"addr(" + EncodeAddress(WitnessV0KeyHash{PKHashOfPubKey(key)}) + ")",
         ScriptForDestination(WitnessV0KeyHash{PKHashOfPubKey(key)})},
        {"combo(" + hex + ")", ScriptForDestination(WitnessV0KeyHash{PKHashOfPubKey(key)})},
        {"combo(" + EncodeHex(uncompressed) + ")", ScriptForDestination(PKHashOfPubKey(uncompressed))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        CScript script;
        std::string error;
        ASSERT_TRUE(getScriptFromDescriptor(c.text, script, error)) << error;
        EXPECT_EQ(script, c.expected);
    }

    CScript untouched;
    std::string error;
    EXPECT_FALSE(getScriptFromDescriptor("nonsense", untouched, error));
    EXPECT_FALSE(error.empty());
}

TEST_F(DescriptorScriptTest, Refusals)
{
    ExtPrivKey root;
    root.SetFromSeed(std::vector<unsigned char>(32, 0x11));
    const std::string xpub{EncodeExtendedPubKey(root.ToPublic())};
    const struct {
        std::string text;
        const char* expected;
    } cases[]{
        {"wpkh(" + xpub + "/<0;1>)", "-8 Multipath descriptor not accepted"},
        {"wpkh(" + xpub + "/*)", "-8 Ranged descriptor not accepted. Maybe pass through deriveaddresses first?"},
        {"wpkh(" + xpub + "/0h)", "-5 Cannot derive script without private keys"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        CScript script;
        std::string error;
        EXPECT_EQ(rpc_test::ThrownCodeAndMessage([&] { getScriptFromDescriptor(c.text, script, error); }), c.expected);
    }
}

} // namespace
