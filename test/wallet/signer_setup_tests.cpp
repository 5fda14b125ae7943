// Setting up a new external-signer wallet from the device's "receive" and "internal" descriptor arrays, answered by
// the stand-in signer program: typed descriptors become active, untyped ones are skipped, and a malformed answer
// fails the set-up and commits nothing.

#include <wallet/wallet.h>

#include <common/args.h>
#include <key_io.h>
#include <wallet/external_signer_scriptpubkeyman.h>

#include <wallet/wallet_registry_test_util.h>

#include <gtest/gtest.h>

#include <fstream>

using namespace wallet;
using namespace wallet_registry_test;

namespace {

class SignerSetupTest : public RegistryWalletTest
{
protected:
    void SetUp() override
    {
        RegistryWalletTest::SetUp();
        const std::string command{std::string{ORRINDEL_MOCK_SIGNER} + " --config " +
                                  (Dir() / "signer.json").Utf8String()};
        g_args_manager.OverrideOption("-signer", command);
    }
    void TearDown() override
    {
        g_args_manager.OverrideSetting("-signer", common::SettingsValue{});
        RegistryWalletTest::TearDown();
    }

    /** The device answers getdescriptors with these "receive" and "internal" members (JSON texts). */
    void Configure(const std::string& receive, const std::string& internal)
    {
        std::ofstream out{Dir() / "signer.json", std::ios::trunc};
        out << R"({"enumerate": {"reply": [{"fingerprint": "0a0b0c0d", "model": "mock"}]}, )"
            << R"("getdescriptors": {"reply": {"receive": )" << receive << R"(, "internal": )" << internal << "}}}";
        ASSERT_TRUE(out.good());
    }

    static std::string Branch(int branch)
    {
        return "wpkh(" + EncodeExtendedPubKey(TestMasterKey().ToPublic()) + "/" + std::to_string(branch) + "/*)";
    }

    std::unique_ptr<CWallet> SignerWallet()
    {
        return OpenWallet("signer", WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_EXTERNAL_SIGNER |
                                        WALLET_FLAG_DISABLE_PRIVATE_KEYS | WALLET_FLAG_BLANK_WALLET);
    }
};

TEST_F(SignerSetupTest, TypedDescriptorsOfTheDeviceBecomeActiveAndUntypedOnesAreSkipped)
{
    const std::string untyped{"combo(" + EncodeExtendedPubKey(TestMasterKey().ToPublic()) + "/2/*)"};
    Configure(R"([")" + untyped + R"(", ")" + Branch(0) + R"("])", R"([")" + Branch(1) + R"("])");
    auto wallet{SignerWallet()};
    wallet->SetupDescriptorScriptPubKeyMans();
    std::lock_guard lock{wallet->m_wallet_mutex};
    EXPECT_EQ(wallet->m_spk_managers.size(), 2u);
    for (const bool internal : {false, true}) {
        ScriptPubKeyMan* manager{wallet->ScriptPubKeyManFor(OutputType::BECH32, internal)};
        EXPECT_TRUE(dynamic_cast<ExternalSignerScriptPubKeyMan*>(manager)) << internal;
    }
    EXPECT_EQ(CountRecords(wallet->GetWalletDatabase(), "walletdescriptor"), 2u);
    EXPECT_FALSE(wallet->IsWalletFlagSet(WALLET_FLAG_BLANK_WALLET));

    // Reloaded, the managers are signer managers again.
    wallet = Reopen(std::move(wallet));
    std::lock_guard reload_lock{wallet->m_wallet_mutex};
    EXPECT_TRUE(dynamic_cast<ExternalSignerScriptPubKeyMan*>(wallet->ScriptPubKeyManFor(OutputType::BECH32, true)));
}

TEST_F(SignerSetupTest, ANonArrayInternalMemberFailsTheSetUpAndCommitsNothing)
{
    Configure(R"([")" + Branch(0) + R"("])", R"("not a list")");
    auto wallet{SignerWallet()};
    try {
        wallet->SetupDescriptorScriptPubKeyMans();
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "SetupDescriptorScriptPubKeyMans: Unexpected result");
    }
    EXPECT_EQ(CountRecords(wallet->GetWalletDatabase(), "walletdescriptor"), 0u);
    EXPECT_EQ(CountRecords(wallet->GetWalletDatabase(), "activeexternalspk"), 0u);
}

TEST_F(SignerSetupTest, ADescriptorThatDoesNotParseIsNamedInTheError)
{
    Configure(R"x(["wpkh(nonsense)"])x", "[]");
    auto wallet{SignerWallet()};
    try {
        wallet->SetupDescriptorScriptPubKeyMans();
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_TRUE(std::string{e.what()}.starts_with(
            "SetupDescriptorScriptPubKeyMans: Invalid descriptor \"wpkh(nonsense)\" ("))
            << e.what();
    }
    EXPECT_TRUE(wallet->m_spk_managers.empty());
}

} // namespace
