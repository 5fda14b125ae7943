// Showing a wallet address on the external signer, answered by the stand-in signer program as "-signer": the
// address of the signer manager that knows it is displayed and its echo checked; a missing device throws; an
// address no signer manager knows is refused without running the program.

#include <wallet/wallet.h>

#include <common/args.h>
#include <key_io.h>

#include <wallet/wallet_registry_test_util.h>

#include <gtest/gtest.h>

#include <fstream>

using namespace wallet;
using namespace wallet_registry_test;

namespace {

class SignerDisplayTest : public RegistryWalletTest
{
protected:
    void SetUp() override
    {
        RegistryWalletTest::SetUp();
        const std::string command{std::string{ORRINDEL_MOCK_SIGNER} + " --config " +
                                  (Dir() / "display.json").Utf8String()};
        g_args_manager.OverrideOption("-signer", command);
    }
    void TearDown() override
    {
        g_args_manager.OverrideSetting("-signer", common::SettingsValue{});
        RegistryWalletTest::TearDown();
    }

    /** The device's listing (a JSON array), its descriptors, and its answer to "displayaddress" (a JSON value). */
    void Configure(const std::string& listing, const std::string& display_reply)
    {
        const std::string xpub{EncodeExtendedPubKey(TestMasterKey().ToPublic())};
        std::ofstream out{Dir() / "display.json", std::ios::trunc};
        out << R"({"record_dir": ")" << Dir().Utf8String() << R"(", "enumerate": {"reply": )" << listing << "}, "
            << R"x("getdescriptors": {"reply": {"receive": ["wpkh()x" << xpub << R"x(/0/*)"], "internal": ["wpkh()x"
            << xpub << R"x(/1/*)"]}}, "displayaddress": {"reply": )x" << display_reply << "}}";
        ASSERT_TRUE(out.good());
    }

    static constexpr const char* ONE_DEVICE{R"([{"fingerprint": "0a0b0c0d", "model": "mock"}])"};
};

TEST_F(SignerDisplayTest, TheSignerShowsTheAddressOfItsManager)
{
    Configure(ONE_DEVICE, "{}");
    auto wallet{OpenWallet("signer", WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_EXTERNAL_SIGNER |
                                         WALLET_FLAG_DISABLE_PRIVATE_KEYS | WALLET_FLAG_BLANK_WALLET)};
    wallet->SetupDescriptorScriptPubKeyMans();
    EXPECT_FALSE(wallet->CanGrindSignatures());
    const auto dest{wallet->NewReceiveDestination(OutputType::BECH32, "")};
    ASSERT_TRUE(dest) << util::ResultErrorText(dest).untranslated;
    const std::string address{EncodeAddress(*dest)};

    Configure(ONE_DEVICE, R"({"address": ")" + address + R"("})");
    {
        std::lock_guard lock{wallet->m_wallet_mutex};
        const util::Result<void> shown{wallet->ShowAddressOnSigner(*dest)};
        EXPECT_TRUE(shown) << util::ResultErrorText(shown).untranslated;
    }
    std::ifstream args{Dir() / "displayaddress.args"};
    const std::string recorded{std::istreambuf_iterator<char>{args}, std::istreambuf_iterator<char>{}};
    EXPECT_NE(recorded.find("--fingerprint 0a0b0c0d --chain regtest displayaddress --desc "), std::string::npos)
        << recorded;

    // The device's own refusal passes through.
    const CTxDestination other{*wallet->NewReceiveDestination(OutputType::BECH32, "")};
    Configure(ONE_DEVICE, R"({"address": ")" + EncodeAddress(other) + R"("})");
    {
        std::lock_guard lock{wallet->m_wallet_mutex};
        const util::Result<void> shown{wallet->ShowAddressOnSigner(*dest)};
        ASSERT_FALSE(shown);
        EXPECT_EQ(util::ResultErrorText(shown).untranslated, "Signer echoed unexpected address " + EncodeAddress(other));
    }

    // Without a device the selection throws.
    Configure("[]", R"({"address": ")" + address + R"("})");
    try {
        std::lock_guard lock{wallet->m_wallet_mutex};
        (void)wallet->ShowAddressOnSigner(*dest);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "No external signers found");
    }

    // An address no signer manager knows runs no program.
    std::filesystem::remove(Dir() / "displayaddress.args");
    {
        std::lock_guard lock{wallet->m_wallet_mutex};
        const util::Result<void> shown{wallet->ShowAddressOnSigner(ForeignDestination(4))};
        ASSERT_FALSE(shown);
        EXPECT_EQ(util::ResultErrorText(shown).untranslated, "There is no ScriptPubKeyManager for this address");
    }
    EXPECT_FALSE(std::filesystem::exists(Dir() / "displayaddress.args"));
}

} // namespace
