// Setting up a new external-signer wallet from the device's "receive" and "internal" descriptor arrays, answered by
// the stand-in signer program: typed descriptors become active, untyped ones and those that need private keys to
// expand are skipped, and a malformed answer or a device's error fails the set-up and commits nothing. A file made
// before such descriptors were skipped still loads.

#include <wallet/wallet.h>

#include <common/args.h>
#include <key_io.h>
#include <wallet/external_signer_scriptpubkeyman.h>

#include <wallet/wallet_load_test_util.h>

#include <gtest/gtest.h>

#include <fstream>

using namespace wallet;
using namespace wallet_load_test;

namespace {

class SignerSetupTest : public WalletLoadTest
{
protected:
    void SetUp() override
    {
        WalletLoadTest::SetUp();
        const std::string command{std::string{ORRINDEL_MOCK_SIGNER} + " --config " +
                                  (Dir() / "signer.json").Utf8String()};
        g_args_manager.OverrideOption("-signer", command);
    }
    void TearDown() override
    {
        g_args_manager.OverrideSetting("-signer", common::SettingsValue{});
        WalletLoadTest::TearDown();
    }

    /** The device answers getdescriptors with this reply (a JSON text). */
    void ConfigureReply(const std::string& reply)
    {
        std::ofstream out{Dir() / "signer.json", std::ios::trunc};
        out << R"({"enumerate": {"reply": [{"fingerprint": "0a0b0c0d", "model": "mock"}]}, )"
            << R"("getdescriptors": {"reply": )" << reply << "}}";
        ASSERT_TRUE(out.good());
    }

    /** The device answers getdescriptors with these "receive" and "internal" members (JSON texts). */
    void Configure(const std::string& receive, const std::string& internal)
    {
        ConfigureReply(R"({"receive": )" + receive + R"(, "internal": )" + internal + "}");
    }

    static std::string Branch(int branch, const std::string& kind = "wpkh")
    {
        return kind + "(" + EncodeExtendedPubKey(TestMasterKey().ToPublic()) + "/" + std::to_string(branch) + "/*)";
    }

    /** The JSON array of the branch's descriptors of the kinds. */
    static std::string Branches(int branch, std::initializer_list<const char*> kinds)
    {
        std::string array{"["};
        for (const char* kind : kinds) array += (array.size() > 1 ? ", \"" : "\"") + Branch(branch, kind) + "\"";
        return array + "]";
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

TEST_F(SignerSetupTest, TheDevicesErrorIsTheReasonAndNothingIsCommitted)
{
    ConfigureReply(R"({"error": "Device is locked"})");
    auto wallet{SignerWallet()};
    try {
        wallet->SetupDescriptorScriptPubKeyMans();
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "SetupDescriptorScriptPubKeyMans: Signer returned error: Device is locked");
    }
    EXPECT_TRUE(wallet->m_spk_managers.empty());
    EXPECT_EQ(CountRecords(wallet->GetWalletDatabase(), "walletdescriptor"), 0u);
}

TEST_F(SignerSetupTest, DescriptorsThatNeedPrivateKeysToExpandAreNeitherStoredNorRegistered)
{
    // A device lists its ML-DSA types too; a watch-only wallet cannot derive their scripts from the public key.
    Configure(Branches(0, {"mldsa87", "mldsa", "wpkh"}), Branches(1, {"mldsa87", "mldsa", "wpkh"}));
    auto wallet{SignerWallet()};
    wallet->SetupDescriptorScriptPubKeyMans();
    {
        std::lock_guard lock{wallet->m_wallet_mutex};
        EXPECT_EQ(wallet->m_spk_managers.size(), 2u);
        for (const bool internal : {false, true}) {
            EXPECT_EQ(wallet->ScriptPubKeyManFor(OutputType::MLDSA87, internal), nullptr) << internal;
            EXPECT_EQ(wallet->ScriptPubKeyManFor(OutputType::MLDSA44, internal), nullptr) << internal;
            EXPECT_NE(wallet->ScriptPubKeyManFor(OutputType::BECH32, internal), nullptr) << internal;
        }
    }
    EXPECT_EQ(CountRecords(wallet->GetWalletDatabase(), "walletdescriptor"), 2u);
    EXPECT_TRUE(Logged("Not using the signer's descriptor mldsa87(" + EncodeExtendedPubKey(TestMasterKey().ToPublic()) +
                       "/1/*)#"));

    // The wallet loads again and hands out addresses of the device.
    auto [loaded, result]{Reload(std::move(wallet))};
    EXPECT_EQ(result, WalletLoadError::LOADED);
    EXPECT_TRUE(std::holds_alternative<WitnessV0KeyHash>(NewDestination(*loaded)));
}

TEST_F(SignerSetupTest, AFileWithAWatchOnlyManagerThatCannotExpandLoadsWithTheManagerAsItIs)
{
    // Such a file was made before the set-up left these descriptors out: an ML-DSA signer manager, stored and
    // active, whose range is empty.
    auto wallet{SignerWallet()};
    uint256 id;
    {
        std::lock_guard lock{wallet->m_wallet_mutex};
        WalletBatch batch{wallet->GetWalletDatabase()};
        for (const auto& [kind, type] : {std::pair{"mldsa87", OutputType::MLDSA87}, std::pair{"wpkh", OutputType::BECH32}}) {
            FlatSigningProvider provider;
            std::string error;
            auto parsed{ParseDescriptors(Branch(0, kind), provider, error, /*require_checksum=*/false)};
            ASSERT_EQ(parsed.size(), 1u) << error;
            auto manager{std::make_unique<ExternalSignerScriptPubKeyMan>(*wallet, LOOKAHEAD)};
            ASSERT_TRUE(manager->SetupDescriptor(batch, std::move(parsed[0])));
            if (type == OutputType::MLDSA87) id = manager->ManagerId();
            const uint256 manager_id{manager->ManagerId()};
            ASSERT_TRUE(wallet->RegisterScriptPubKeyMan(manager_id, std::move(manager)));
            wallet->AddActiveScriptPubKeyManWithDb(batch, manager_id, type, /*internal=*/false);
        }
    }
    auto [loaded, result]{Reload(std::move(wallet))};
    EXPECT_EQ(result, WalletLoadError::LOADED);
    EXPECT_TRUE(Logged("Descriptor cache of mldsa87("));
    EXPECT_TRUE(loaded->IsWalletFlagSet(WALLET_FLAG_LAST_HARDENED_XPUB_CACHED));
    {
        std::lock_guard lock{loaded->m_wallet_mutex};
        ScriptPubKeyMan* kept{loaded->ScriptPubKeyManById(id)};
        ASSERT_NE(kept, nullptr);
        EXPECT_EQ(kept->KeyPoolSize(), 0u);
    }
    EXPECT_TRUE(std::holds_alternative<WitnessV0KeyHash>(NewDestination(*loaded)));

    // The next load has nothing to upgrade and loads as well.
    EXPECT_EQ(Reload(std::move(loaded)).result, WalletLoadError::LOADED);
}

} // namespace
