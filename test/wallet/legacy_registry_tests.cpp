// The legacy key manager in the wallet's registry: one manager for every legacy output type and both branches, the
// read-only store for a legacy file opened for migration, ownership and solving through the legacy fallback, reuse
// across the three forms of a legacy key, and the key-origin upgrade.

#include <wallet/wallet.h>

#include <wallet/legacy_scriptpubkeyman.h>

#include <wallet/wallet_registry_test_util.h>

#include <gtest/gtest.h>

using namespace wallet;
using namespace wallet_registry_test;

namespace {

/** A database that calls itself a read-only legacy file. */
class ReadOnlyNamedDatabase : public ForwardingDatabase
{
public:
    using ForwardingDatabase::ForwardingDatabase;
    std::string FormatName() const override { return "bdb_ro"; }
};

class LegacyRegistryTest : public RegistryWalletTest
{
protected:
    /** A legacy wallet with a keyed legacy manager and one receive destination of the type. */
    std::pair<std::unique_ptr<CWallet>, CTxDestination> KeyedLegacyWallet(OutputType type)
    {
        auto wallet{OpenWallet("legacy", uint64_t{0})};
        std::lock_guard lock{wallet->m_wallet_mutex};
        wallet->RaiseMinVersion(FEATURE_LATEST, nullptr); // an HD wallet, as new legacy wallets were
        LegacyScriptPubKeyMan* legacy{wallet->EnsureLegacyScriptPubKeyMan()};
        EXPECT_TRUE(legacy && legacy->SetupKeyGeneration());
        auto dest{legacy->GetNewDestination(type)};
        EXPECT_TRUE(dest) << util::ResultErrorText(dest).untranslated;
        return {std::move(wallet), dest ? *dest : CTxDestination{}};
    }
};

TEST_F(LegacyRegistryTest, OneLegacyManagerServesEveryLegacyTypeOnBothBranches)
{
    auto wallet{OpenWallet("legacy", uint64_t{0})};
    std::lock_guard lock{wallet->m_wallet_mutex};
    LegacyScriptPubKeyMan* legacy{wallet->EnsureLegacyScriptPubKeyMan()};
    ASSERT_TRUE(legacy);
    EXPECT_EQ(wallet->m_spk_managers.size(), 1u);
    EXPECT_EQ(wallet->ScriptPubKeyManById(legacy->ManagerId()), legacy);
    for (const OutputType type : {OutputType::LEGACY, OutputType::P2SH_SEGWIT, OutputType::BECH32}) {
        EXPECT_EQ(wallet->ScriptPubKeyManFor(type, false), legacy);
        EXPECT_EQ(wallet->ScriptPubKeyManFor(type, true), legacy);
    }
    EXPECT_EQ(wallet->ActiveScriptPubKeyMans(), (std::set<ScriptPubKeyMan*>{legacy}));
    EXPECT_EQ(wallet->FindLegacyDataSPKM(), legacy);
    EXPECT_EQ(wallet->IsInternalScriptPubKeyMan(legacy), std::nullopt);
    // Set up once only.
    EXPECT_EQ(wallet->LegacyDataSPKMForLoading(), legacy);
    EXPECT_EQ(wallet->m_spk_managers.size(), 1u);

    auto descriptor_wallet{BlankWallet()};
    std::lock_guard descriptor_lock{descriptor_wallet->m_wallet_mutex};
    EXPECT_EQ(descriptor_wallet->EnsureLegacyScriptPubKeyMan(), nullptr);
    EXPECT_TRUE(descriptor_wallet->m_spk_managers.empty());
}

TEST_F(LegacyRegistryTest, AReadOnlyLegacyFileGetsOnlyTheDataStore)
{
    auto db{std::make_unique<ReadOnlyNamedDatabase>(wallet_object_test::OpenSQLiteWallet(Dir() / "ro"))};
    CWallet wallet{nullptr, "ro", std::move(db)};
    std::lock_guard lock{wallet.m_wallet_mutex};
    LegacyDataSPKM* store{wallet.LegacyDataSPKMForLoading()};
    ASSERT_TRUE(store);
    EXPECT_EQ(dynamic_cast<LegacyScriptPubKeyMan*>(store), nullptr);
    EXPECT_EQ(wallet.FindLegacyScriptPubKeyMan(), nullptr);
    // The bare store is no ownership fallback.
    EXPECT_EQ(wallet.ScriptOwnership(ScriptForDestination(ForeignDestination(1))), ISMINE_NO);
}

TEST_F(LegacyRegistryTest, ScriptsOutsideTheCacheFallBackToTheLegacyManager)
{
    auto [wallet, dest] = KeyedLegacyWallet(OutputType::BECH32);
    std::lock_guard lock{wallet->m_wallet_mutex};
    const CScript script{ScriptForDestination(dest)};
    ASSERT_FALSE(wallet->m_cached_script_managers.contains(script));
    EXPECT_EQ(wallet->ScriptOwnership(script), ISMINE_SPENDABLE);
    ScriptPubKeyMan* legacy{wallet->FindLegacyScriptPubKeyMan()};
    EXPECT_EQ(wallet->ScriptPubKeyMansForScript(script), (std::set<ScriptPubKeyMan*>{legacy}));
    EXPECT_TRUE(wallet->SolvingProviderFor(script));
    EXPECT_EQ(wallet->ScriptOwnership(ScriptForDestination(ForeignDestination(2))), ISMINE_NO);
    EXPECT_TRUE(wallet->ScriptPubKeyMansForScript(ScriptForDestination(ForeignDestination(2))).empty());
    // The change pool is what the legacy manager holds beyond its receive keys; the handed-out key left the pool.
    EXPECT_EQ(wallet->ExternalKeyPoolSize(), unsigned(LOOKAHEAD - 1));
    EXPECT_EQ(wallet->ActiveKeyPoolSize() - wallet->ExternalKeyPoolSize(), unsigned(LOOKAHEAD));
}

TEST_F(LegacyRegistryTest, SpendingFromOneFormOfALegacyKeyReusesTheOthers)
{
    auto [wallet, dest] = KeyedLegacyWallet(OutputType::LEGACY);
    std::lock_guard lock{wallet->m_wallet_mutex};
    const PKHash pkh{std::get<PKHash>(dest)};
    const WitnessV0KeyHash wpkh{uint160{pkh}};
    EXPECT_FALSE(wallet->IsReusedScript(ScriptForDestination(pkh)));
    wallet->LoadUsedFlag(wpkh);
    EXPECT_TRUE(wallet->IsReusedScript(ScriptForDestination(pkh)));
    EXPECT_FALSE(wallet->IsReusedScript(ScriptForDestination(ForeignDestination(3))));
}

TEST_F(LegacyRegistryTest, TheKeyOriginUpgradeRunsOnceForALegacyWallet)
{
    auto [wallet, dest] = KeyedLegacyWallet(OutputType::LEGACY);
    std::lock_guard lock{wallet->m_wallet_mutex};
    wallet->UpgradeKeyOriginMetadata();
    EXPECT_TRUE(wallet->IsWalletFlagSet(WALLET_FLAG_KEY_ORIGIN_METADATA));

    auto descriptor_wallet{BlankWallet()};
    descriptor_wallet->UpgradeKeyOriginMetadata();
    EXPECT_FALSE(descriptor_wallet->IsWalletFlagSet(WALLET_FLAG_KEY_ORIGIN_METADATA));
}

} // namespace
