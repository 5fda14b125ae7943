// The flag, HD key, descriptor and multisig commands in-process, where a failed write or a wallet shape the daemon
// cannot make is easy to set up: a flag write that fails leaves the wallet as the error says, gethdkeys lists keys
// whose secret the wallet lacks without failing, createwalletdescriptor fills in a missing type from the wallet's
// HD key, sethdseed without a new key pool hands out the old pool's keys first, and addmultisigaddress reports an
// address book entry it could not write.

#include <wallet/rpc/addresses.h>
#include <wallet/rpc/flags.h>
#include <wallet/rpc/hdkeys.h>
#include <wallet/rpc/multisig.h>

#include <crypto/hex_base.h>
#include <json/json_value.h>
#include <key.h>
#include <key_io.h>
#include <script/descriptor.h>
#include <wallet/legacy_scriptpubkeyman.h>
#include <wallet/wallet.h>

#include <wallet/wallet_registry_test_util.h>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace wallet;
using namespace wallet_registry_test;

class HdFlagsRpcTest : public RegistryRpcTest
{
protected:
    std::shared_ptr<CWallet> Add(std::unique_ptr<CWallet> wallet)
    {
        std::shared_ptr<CWallet> shared{std::move(wallet)};
        m_context.wallets.push_back(shared);
        return shared;
    }

    /** A ranged public descriptor of a key the wallet does not hold, imported without private keys. */
    static void ImportWatchedDescriptor(CWallet& wallet, const std::string& text)
    {
        FlatSigningProvider keys;
        std::string error;
        auto parsed{ParseDescriptors(text, keys, error, /*require_checksum=*/false)};
        ASSERT_EQ(parsed.size(), 1u) << error;
        WalletDescriptor descriptor{std::shared_ptr<Descriptor>{std::move(parsed.front())}, 1, 0, 0, 0};
        std::lock_guard lock{wallet.m_wallet_mutex};
        ASSERT_NE(wallet.ImportWalletDescriptor(descriptor, FlatSigningProvider{}, "", false), nullptr);
    }

    static std::string ForeignXpub()
    {
        ExtPrivKey other;
        other.SetFromSeed(std::vector<unsigned char>(32, 0x33));
        return EncodeExtendedPubKey(other.ToPublic());
    }
};

TEST_F(HdFlagsRpcTest, AFailedFlagWriteLeavesTheFlagAsItWas)
{
    const auto wallet{Add(NewDescriptorWallet())};
    m_journal.failing_writes = {"flags"};
    try {
        Call(setwalletflag(), {"avoid_reuse"});
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "SetWalletFlagWithDB: writing wallet flags failed");
    }
    EXPECT_FALSE(wallet->IsWalletFlagSet(WALLET_FLAG_AVOID_REUSE));

    // Once the file takes the write, the same request succeeds: the failed one did not leave the bit set.
    m_journal.failing_writes.clear();
    const JsonValue set{Call(setwalletflag(), {"avoid_reuse"})};
    EXPECT_TRUE(set["flag_state"].AsBool());
    EXPECT_TRUE(set.HasKey("warnings"));

    m_journal.failing_writes = {"flags"};
    EXPECT_THROW(Call(setwalletflag(), {"avoid_reuse", false}), std::runtime_error);
    EXPECT_TRUE(wallet->IsWalletFlagSet(WALLET_FLAG_AVOID_REUSE));
}

TEST_F(HdFlagsRpcTest, GethdkeysLeavesOutTheXprvOfKeysWithoutTheirSecret)
{
    const auto wallet{Add(NewDescriptorWallet())};
    const std::string foreign{ForeignXpub()};
    ImportWatchedDescriptor(*wallet, "wpkh(" + foreign + "/0/*)");

    JsonValue options{JsonValue::Object};
    options.AppendMember("private", true);
    const JsonValue keys{Call(gethdkeys(), {options})};
    ASSERT_EQ(keys.Size(), 2u) << keys.WriteJson();
    const std::string own{EncodeExtendedPubKey(TestMasterKey().ToPublic())};
    int seen{0};
    for (const JsonValue& key : keys.AsArray().MemberValues()) {
        const std::string& xpub{key["xpub"].get_str()};
        if (xpub == foreign) {
            ++seen;
            EXPECT_FALSE(key["has_private"].AsBool());
            EXPECT_FALSE(key.HasKey("xprv"));
            ASSERT_EQ(key["descriptors"].Size(), 1u);
            EXPECT_FALSE(key["descriptors"][0]["active"].AsBool());
        } else {
            ++seen;
            EXPECT_TRUE(key["has_private"].AsBool());
            ASSERT_TRUE(key.HasKey("xprv"));
            EXPECT_EQ(key["descriptors"].Size(), 6u);
        }
    }
    EXPECT_EQ(seen, 2);

    // Only the active descriptors: the watched one is not active, so its key is gone.
    JsonValue active{JsonValue::Object};
    active.AppendMember("active_only", true);
    const JsonValue active_keys{Call(gethdkeys(), {active})};
    ASSERT_EQ(active_keys.Size(), 1u);
    EXPECT_NE(active_keys[0]["xpub"].get_str(), foreign);
    EXPECT_FALSE(active_keys[0].HasKey("xprv"));
}

TEST_F(HdFlagsRpcTest, CreatewalletdescriptorAddsTheMissingTypeFromTheWalletsKey)
{
    const auto wallet{Add(BlankWallet())};
    for (const bool internal : {false, true}) {
        ASSERT_NE(SetupOne(*wallet, OutputType::MLDSA87, internal), nullptr);
    }
    EXPECT_EQ(wallet->ScriptPubKeyManFor(OutputType::BECH32, false), nullptr);

    const JsonValue made{Call(createwalletdescriptor(), {"bech32"})};
    ASSERT_EQ(made["descs"].Size(), 2u) << made.WriteJson();
    // External first, then internal, both under the bech32 account of the wallet's one key.
    for (const auto& [i, side] : {std::pair{0, "/0/*)#"}, std::pair{1, "/1/*)#"}}) {
        const std::string& text{made["descs"][i].get_str()};
        EXPECT_TRUE(text.starts_with("wpkh([")) << text;
        EXPECT_NE(text.find("/84h/1h/0h]"), std::string::npos) << text;
        EXPECT_NE(text.find(side), std::string::npos) << text;
    }
    const JsonValue address{Call(getnewaddress(), {"", "bech32"})};
    EXPECT_TRUE(IsValidDestination(DecodeAddress(address.get_str())));

    EXPECT_EQ(CallError(createwalletdescriptor(), {"segwit"}), std::make_pair(-4, std::string{"Descriptor already exists"}));

    // One side only: the receive descriptor, and the change side stays missing.
    JsonValue external{JsonValue::Object};
    external.AppendMember("internal", false);
    const JsonValue one{Call(createwalletdescriptor(), {"mldsa44", external})};
    ASSERT_EQ(one["descs"].Size(), 1u) << one.WriteJson();
    EXPECT_NE(one["descs"][0].get_str().find("/0/*)#"), std::string::npos) << one.WriteJson();
    EXPECT_NE(wallet->ScriptPubKeyManFor(OutputType::MLDSA44, false), nullptr);
    EXPECT_EQ(wallet->ScriptPubKeyManFor(OutputType::MLDSA44, true), nullptr);
    JsonValue foreign{JsonValue::Object};
    foreign.AppendMember("hdkey", ForeignXpub());
    EXPECT_EQ(CallError(createwalletdescriptor(), {"mldsa44", foreign}),
              std::make_pair(-5, "Private key for " + ForeignXpub() + " is not known"));
}

TEST_F(HdFlagsRpcTest, SethdseedWithoutANewKeyPoolHandsOutTheOldPoolFirst)
{
    const auto wallet{Add(OpenWallet("legacy", uint64_t{0}))};
    wallet->m_default_address_type = OutputType::BECH32;
    LegacyScriptPubKeyMan* spk_man{nullptr};
    CKeyID first_seed;
    {
        std::lock_guard lock{wallet->m_wallet_mutex};
        wallet->RaiseMinVersion(FEATURE_LATEST, nullptr);
        wallet->SetupLegacyKeyManager();
        spk_man = wallet->FindLegacyScriptPubKeyMan();
        ASSERT_NE(spk_man, nullptr);
        const CPubKey seed{spk_man->MakeNewSeed()};
        first_seed = seed.GetID();
        spk_man->InstallHDSeed(seed);
        ASSERT_TRUE(spk_man->NewKeyPool());
    }
    // The seed that derived the key of the next receive address.
    const auto next_address_seed{[&] {
        const CTxDestination dest{DecodeAddress(Call(getnewaddress(), {}).get_str())};
        const auto metadata{spk_man->KeyMetadataFor(dest)};
        return metadata ? metadata->chain_seed_id : CKeyID{};
    }};

    CKey second;
    second.SetSecretBytes(std::vector<unsigned char>(32, 0x77), /*compressed=*/true);
    CKey third;
    third.SetSecretBytes(std::vector<unsigned char>(32, 0x78), /*compressed=*/true);
    EXPECT_TRUE(Call(sethdseed(), {false, EncodeWifSecret(second)}).IsNull());
    EXPECT_EQ(next_address_seed(), first_seed); // the old pool is used up first
    EXPECT_TRUE(Call(sethdseed(), {true, EncodeWifSecret(third)}).IsNull());
    EXPECT_EQ(next_address_seed(), third.ComputePubKey().GetID()); // the pool was rebuilt from the new seed

    const std::pair<int, std::string> held{-5, "Already have this key (either as an HD seed or as a loose private key)"};
    EXPECT_EQ(CallError(sethdseed(), {true, EncodeWifSecret(second)}), held);
    // The same secret in its other form is the same key.
    CKey uncompressed;
    uncompressed.SetSecretBytes(std::vector<unsigned char>(32, 0x78), /*compressed=*/false);
    EXPECT_EQ(CallError(sethdseed(), {true, EncodeWifSecret(uncompressed)}), held);
}

TEST_F(HdFlagsRpcTest, AddmultisigaddressReportsAnAddressBookEntryItCouldNotWrite)
{
    const auto wallet{Add(OpenWallet("legacy", uint64_t{0}))};
    {
        std::lock_guard lock{wallet->m_wallet_mutex};
        wallet->SetupLegacyKeyManager();
    }
    wallet->m_default_address_type = OutputType::BECH32;
    JsonValue keys{JsonValue::Array};
    for (const unsigned char seed : {0x41, 0x42}) {
        CKey key;
        key.SetSecretBytes(std::vector<unsigned char>(32, seed), /*compressed=*/true);
        keys.AppendElement(EncodeHex(key.ComputePubKey()));
    }

    const auto records{[&](const std::string& type) { return CountRecords(wallet->GetWalletDatabase(), type); }};
    const size_t purposes{records("purpose")};
    const size_t names{records("name")};
    const size_t entries{wallet->m_address_book.size()};
    for (const std::string failing : {"purpose", "name", "commit"}) {
        m_journal.failing_writes = {failing};
        m_journal.fail_commit = failing == "commit";
        EXPECT_EQ(CallError(addmultisigaddress(), {2, keys}),
                  std::make_pair(-4, std::string{"Error: could not write the address book entry"}))
            << failing;
        // Both records in one transaction: a purpose written before the name failed does not stay behind.
        EXPECT_EQ(records("purpose"), purposes) << failing;
        EXPECT_EQ(records("name"), names) << failing;
        std::lock_guard lock{wallet->m_wallet_mutex};
        EXPECT_EQ(wallet->m_address_book.size(), entries) << failing;
    }
    m_journal.failing_writes.clear();
    m_journal.fail_commit = false;
    const JsonValue made{Call(addmultisigaddress(), {2, keys, "shared"})};
    const CTxDestination dest{DecodeAddress(made["address"].get_str())};
    std::lock_guard lock{wallet->m_wallet_mutex};
    ASSERT_TRUE(wallet->m_address_book.contains(dest));
    EXPECT_EQ(wallet->m_address_book.at(dest).m_label, "shared");
}

} // namespace
