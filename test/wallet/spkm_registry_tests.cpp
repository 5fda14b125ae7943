// The key-manager registry over a real descriptor wallet file: the six default managers and their activation order,
// activation records surviving a reopen, set-up refused on a locked wallet, activation across branches,
// deactivation, failed record writes, descriptor import with its labels, and the registry-wide queries.

#include <wallet/wallet.h>

#include <key_io.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>

#include <wallet/wallet_registry_test_util.h>

#include <gtest/gtest.h>

using namespace wallet;
using namespace wallet_registry_test;

namespace {

// Adds to the wallet fixture one reader of the captured log, since the order of activation shows
// only there: the two manager maps keep types per branch, not the sequence in which they were
// filled.
class SpkmRegistryTest : public RegistryWalletTest
{
protected:
    /** The (type, internal) pairs of the activation log lines, in order. */
    std::vector<std::string> ActivationLines() const
    {
        std::vector<std::string> out;
        for (const std::string& line : m_lines) {
            const auto at{line.find("type = ")};
            // Both texts must be present. A line without the type part is passed over, because
            // substr with npos as its start would throw out_of_range.
            if (line.find("Setting spkMan to active") != std::string::npos && at != std::string::npos) {
                // Cuts from "type = " up to the line break, so "... type = bech32, internal =
                // true" followed by a newline gives "type = bech32, internal = true". Without a
                // newline the length is npos and the rest of the line is taken.
                out.push_back(line.substr(at, line.find('\n') == std::string::npos ? std::string::npos
                                                                                    : line.find('\n') - at));
            }
        }
        return out;
    }
};

TEST_F(SpkmRegistryTest, ANewDescriptorWalletHasSixManagersActivatedReceiveFirst)
{
    auto wallet{NewDescriptorWallet()};
    const std::vector<std::string> order{
        "type = mldsa87, internal = false", "type = mldsa44, internal = false", "type = bech32, internal = false",
        "type = mldsa87, internal = true",  "type = mldsa44, internal = true",  "type = bech32, internal = true",
    };
    // Comparing whole vectors catches a missing, repeated or swapped activation. A check of the
    // maps alone would pass whichever branch came first.
    EXPECT_EQ(ActivationLines(), order);
    std::lock_guard lock{wallet->m_wallet_mutex};
    EXPECT_EQ(wallet->m_spk_managers.size(), 6u);
    // The two sets being equal means that no manager is registered without being active, and the
    // reverse. Together with the size of 6 above, this rules out one manager serving two slots.
    EXPECT_EQ(wallet->ActiveScriptPubKeyMans(), wallet->AllScriptPubKeyMans());
    for (const auto* map : {&wallet->m_external_spk_managers, &wallet->m_internal_spk_managers}) {
        std::set<OutputType> types;
        for (const auto& [type, manager] : *map) types.insert(type);
        EXPECT_EQ(types, (std::set<OutputType>{OutputType::BECH32, OutputType::MLDSA87, OutputType::MLDSA44}));
    }
    EXPECT_TRUE(wallet->AllActiveAreHD());
    EXPECT_FALSE(wallet->IsWalletFlagSet(WALLET_FLAG_BLANK_WALLET));
    // Six descriptor records against 3 + 3 activation records: the activation of a manager is
    // stored apart from its descriptor, by branch.
    EXPECT_EQ(CountRecords(wallet->GetWalletDatabase(), "walletdescriptor"), 6u);
    EXPECT_EQ(CountRecords(wallet->GetWalletDatabase(), "activeexternalspk"), 3u);
    EXPECT_EQ(CountRecords(wallet->GetWalletDatabase(), "activeinternalspk"), 3u);
}

// Covers the two states a cache entry can be in when a registration is refused: shared with the
// manager that stays, where only the newcomer may go, and held by the newcomer alone, where the
// whole entry must go.
TEST_F(SpkmRegistryTest, AnIdRegisteredAlreadyIsRefusedAndEveryCacheKeepsItsManager)
{
    auto wallet{NewDescriptorWallet()};
    const CScript script{ScriptForDestination(NewDestination(*wallet))};
    const CScript reported{ScriptForDestination(ForeignDestination(4))};
    std::lock_guard lock{wallet->m_wallet_mutex};
    ScriptPubKeyMan* const active{wallet->ScriptPubKeyManFor(OutputType::BECH32, false)};
    const uint256 id{active->ManagerId()};
    const std::set<ScriptPubKeyMan*> before{wallet->AllScriptPubKeyMans()};
    // The newcomer has reported its scripts already, as a manager topped up before its registration has.
    auto newcomer{std::make_unique<AnsweringManager>(
        *wallet, std::map<CScript, OwnershipType>{{script, ISMINE_WATCHED}, {reported, ISMINE_SPENDABLE}})};
    // The cache holds raw pointers and is filled here before the newcomer is registered. The
    // refusal must take these pointers out again, or they would dangle once the refused manager is
    // destroyed.
    wallet->CacheNewScripts({script, reported}, newcomer.get());

    EXPECT_FALSE(wallet->RegisterScriptPubKeyMan(id, std::move(newcomer)));
    EXPECT_TRUE(Logged("[w] Key manager " + id.ToString() + " is registered already: the new one is not registered"));
    EXPECT_EQ(wallet->ScriptPubKeyManById(id), active);
    EXPECT_EQ(wallet->AllScriptPubKeyMans(), before);
    EXPECT_EQ(wallet->ScriptPubKeyManFor(OutputType::BECH32, false), active);
    {
        // The cache has a mutex of its own, taken here while the wallet mutex is held. The scope
        // releases it before the calls below go back into the wallet.
        std::lock_guard cache_lock{wallet->m_cached_script_managers_mutex};
        EXPECT_EQ(wallet->m_cached_script_managers.at(script), std::vector<ScriptPubKeyMan*>{active});
        EXPECT_FALSE(wallet->m_cached_script_managers.contains(reported));
    }
    // Every answer comes from a manager still registered.
    EXPECT_EQ(wallet->ScriptOwnership(script), ISMINE_SPENDABLE);
    // The newcomer would have answered ISMINE_SPENDABLE for this script, so ISMINE_NO shows that
    // it is no longer asked.
    EXPECT_EQ(wallet->ScriptOwnership(reported), ISMINE_NO);
    EXPECT_TRUE(wallet->NewReceiveDestination(OutputType::BECH32, ""));
}

TEST_F(SpkmRegistryTest, ManagersAndActivationsSurviveAReopen)
{
    auto wallet{NewDescriptorWallet()};
    // Keeps ids rather than manager pointers, because the managers belong to the wallet object
    // that the reopen replaces. The key is the output type with true for the change branch.
    std::map<std::pair<OutputType, bool>, uint256> active;
    for (const bool internal : {false, true}) {
        for (const auto& [type, manager] : internal ? wallet->m_internal_spk_managers : wallet->m_external_spk_managers) {
            active[{type, internal}] = manager->ManagerId();
        }
    }
    // Handed out before the reopen, so that the reloaded wallet has to recognise a script it
    // derived in its earlier life, not one it has just made.
    const CTxDestination dest{NewDestination(*wallet, OutputType::MLDSA44)};
    const std::set<uint256> ids{[&] {
        std::set<uint256> out;
        for (const auto& [id, manager] : wallet->m_spk_managers) out.insert(id);
        return out;
    }()};

    wallet = Reopen(std::move(wallet));
    // Taken only after the reopen: a lock held across it would refer to the mutex of the old
    // wallet object.
    std::lock_guard lock{wallet->m_wallet_mutex};
    std::set<uint256> back_ids;
    for (const auto& [id, manager] : wallet->m_spk_managers) back_ids.insert(id);
    EXPECT_EQ(back_ids, ids);
    for (const auto& [key, id] : active) {
        ScriptPubKeyMan* manager{wallet->ScriptPubKeyManFor(key.first, key.second)};
        ASSERT_TRUE(manager);
        EXPECT_EQ(manager->ManagerId(), id);
        // The answer is an optional, so comparing it with a bool also fails on nullopt: a manager
        // that came back registered but inactive would not pass as a receive manager.
        EXPECT_EQ(wallet->IsInternalScriptPubKeyMan(manager), key.second);
    }
    EXPECT_EQ(wallet->DestinationOwnership(dest), ISMINE_SPENDABLE);
    EXPECT_TRUE(wallet->IsActiveDestination(dest));
}

TEST_F(SpkmRegistryTest, ALockedWalletSetsUpNoDescriptor)
{
    auto wallet{BlankWallet()};
    CMasterKey master_key;
    master_key.vchCryptedKey.assign(48, 7);
    // A loaded master key with nothing unlocked is enough for the wallet to count as locked. The
    // filler ciphertext is not decrypted in this test.
    wallet->LoadMasterKey(1, master_key);
    try {
        SetupOne(*wallet, OutputType::BECH32, false);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "SetupDescriptorScriptPubKeyMan: Wallet is locked, cannot setup new descriptors");
    }
    // The refusal has to come before anything is registered or written; a manager left behind here
    // would have no descriptor record to come back from.
    EXPECT_TRUE(wallet->m_spk_managers.empty());
    EXPECT_TRUE(wallet->m_external_spk_managers.empty());
    EXPECT_EQ(CountRecords(wallet->GetWalletDatabase(), "walletdescriptor"), 0u);
}

TEST_F(SpkmRegistryTest, ActivatingTheReceiveManagerAsChangeMovesIt)
{
    auto wallet{BlankWallet()};
    auto* manager{SetupOne(*wallet, OutputType::BECH32, false)};
    // Connected after the set-up, so the activation done there is not counted and the move itself
    // accounts for the single signal.
    int signals{0};
    wallet->NotifyAddressAvailabilityChanged.connect([&] { ++signals; });
    std::lock_guard lock{wallet->m_wallet_mutex};
    // A manager is active in one branch at a time: filling the change slot must also empty the
    // receive slot of the same type, or receive and change addresses would come from one
    // descriptor.
    wallet->StoreActiveScriptPubKeyMan(manager->ManagerId(), OutputType::BECH32, true);
    EXPECT_EQ(wallet->ScriptPubKeyManFor(OutputType::BECH32, true), manager);
    EXPECT_FALSE(wallet->m_external_spk_managers.contains(OutputType::BECH32));
    EXPECT_EQ(signals, 1);
    // Loading an activation for an id that is not registered is refused by the lookup.
    EXPECT_THROW(wallet->LoadActiveScriptPubKeyMan(uint256::ONE, OutputType::BECH32, false), std::out_of_range);
}

TEST_F(SpkmRegistryTest, DeactivationErasesOnlyAMatchingManagerButAlwaysSignals)
{
    auto wallet{BlankWallet()};
    auto* manager{SetupOne(*wallet, OutputType::BECH32, false)};
    int signals{0};
    wallet->NotifyAddressAvailabilityChanged.connect([&] { ++signals; });
    std::lock_guard lock{wallet->m_wallet_mutex};
    // Drops the steps recorded during set-up, so that the empty list below speaks for the two
    // mismatched calls alone.
    TakeSteps();
    wallet->DeactivateScriptPubKeyMan(uint256::ONE, OutputType::BECH32, false);
    wallet->DeactivateScriptPubKeyMan(manager->ManagerId(), OutputType::BECH32, true); // the other branch
    EXPECT_EQ(signals, 2);
    EXPECT_TRUE(TakeSteps().empty());
    EXPECT_EQ(wallet->ScriptPubKeyManFor(OutputType::BECH32, false), manager);

    // A failed erase keeps the manager active.
    m_journal.failing_erases = {"activeexternalspk"};
    EXPECT_THROW(wallet->DeactivateScriptPubKeyMan(manager->ManagerId(), OutputType::BECH32, false),
                 std::runtime_error);
    EXPECT_EQ(wallet->ScriptPubKeyManFor(OutputType::BECH32, false), manager);
    m_journal.failing_erases.clear();
    wallet->DeactivateScriptPubKeyMan(manager->ManagerId(), OutputType::BECH32, false);
    EXPECT_EQ(wallet->ScriptPubKeyManFor(OutputType::BECH32, false), nullptr);
    EXPECT_EQ(CountRecords(wallet->GetWalletDatabase(), "activeexternalspk"), 0u);
    EXPECT_EQ(signals, 3); // the failed erase threw before its signal
    // Still registered: deactivation never removes a manager.
    EXPECT_EQ(wallet->ScriptPubKeyManById(manager->ManagerId()), manager);
}

TEST_F(SpkmRegistryTest, AFailedActivationRecordThrowsBeforeTheMapsChange)
{
    auto wallet{BlankWallet()};
    // Only the activation record is made to fail, so set-up gets as far as activating the manager,
    // and the message below names that step.
    m_journal.failing_writes = {"activeinternalspk"};
    try {
        SetupOne(*wallet, OutputType::MLDSA44, true);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "AddActiveScriptPubKeyManWithDb: writing active ScriptPubKeyMan id failed");
    }
    EXPECT_TRUE(wallet->m_internal_spk_managers.empty());
}

TEST_F(SpkmRegistryTest, AddressesAreHandedOutOnlyForTheDefaultTypes)
{
    auto wallet{BlankWallet()};
    EXPECT_FALSE(wallet->CanHandOutAddresses(false));
    SetupOne(*wallet, OutputType::BECH32M, false);
    SetupOne(*wallet, OutputType::P2SH_SEGWIT, false);
    SetupOne(*wallet, OutputType::BECH32M, true);
    // Three activations, yet neither branch can hand out an address: BECH32M and P2SH_SEGWIT
    // managers do not count, however many are active.
    EXPECT_FALSE(wallet->CanHandOutAddresses(false));
    EXPECT_FALSE(wallet->CanHandOutAddresses(true));
    SetupOne(*wallet, OutputType::BECH32, true);
    // The bech32 manager was added to the change branch only, so the receive answer must stay
    // false: each branch is judged by its own managers.
    EXPECT_FALSE(wallet->CanHandOutAddresses(false));
    EXPECT_TRUE(wallet->CanHandOutAddresses(true));
}

TEST_F(SpkmRegistryTest, ANonRangedImportLabelsItsAddressesUnlessInternal)
{
    auto wallet{BlankWallet()};
    struct Row {
        unsigned char key_fill;
        bool internal;
        size_t entries;
    };
    for (const Row& row : {Row{8, false, 1}, Row{9, true, 0}}) {
        // Without this the label of the first row would still be there in the second, which
        // expects 0 entries.
        wallet->m_address_book.clear();
        CKey key;
        // The differing fill bytes give two keys and so two descriptors, hence the 2 records at
        // the end. The key is marked compressed, as wpkh requires.
        key.SetSecretBytes(std::vector<unsigned char>(32, row.key_fill), true);
        FlatSigningProvider keys;
        std::string error;
        auto parsed{ParseDescriptors("wpkh(" + EncodeWifSecret(key) + ")", keys, error)};
        ASSERT_EQ(parsed.size(), 1u) << error;
        WalletDescriptor descriptor{std::move(parsed[0]), 1700000000, 0, 0, 0};
        std::lock_guard lock{wallet->m_wallet_mutex};
        auto* manager{wallet->ImportWalletDescriptor(descriptor, keys, "imported", row.internal)};
        ASSERT_TRUE(manager);
        EXPECT_TRUE(manager->HoldsKey(key.ComputePubKey().GetID()));
        EXPECT_EQ(wallet->m_address_book.size(), row.entries);
        // Built from the public key rather than taken from the import, so the ownership and label
        // checks do not lean on the descriptor's own expansion.
        const CTxDestination dest{WitnessV0KeyHash{uint160{PKHashOfPubKey(key.ComputePubKey())}}};
        EXPECT_EQ(wallet->DestinationOwnership(dest), ISMINE_SPENDABLE);
        if (row.entries) {
            EXPECT_EQ(wallet->m_address_book.at(dest).m_label, "imported");
            EXPECT_EQ(wallet->m_address_book.at(dest).m_purpose, AddressPurpose::RECEIVE);
        }
        // Imported, not activated.
        EXPECT_FALSE(wallet->IsActiveScriptPubKeyMan(*manager));
        // Holds for the internal row too: the flag given to the import decides about the label,
        // but puts the manager in neither branch.
        EXPECT_EQ(wallet->IsInternalScriptPubKeyMan(manager), std::nullopt);
        // The birth time follows the descriptor's creation time.
        EXPECT_EQ(wallet->m_wallet_birth_time.load(), 1700000000);
    }
    EXPECT_EQ(CountRecords(wallet->GetWalletDatabase(), "walletdescriptor"), 2u);
}

TEST_F(SpkmRegistryTest, ImportingAgainUpdatesTheManagerAndALegacyWalletRefuses)
{
    auto wallet{BlankWallet()};
    const std::string text{"wpkh(" + EncodeExtendedKey(TestMasterKey()) + "/0/*)"};
    // Parses the text anew on each call, since the descriptor is moved into the WalletDescriptor.
    // The second import can therefore be matched only by its content, not by a shared object.
    const auto import{[&](CWallet& target, int32_t range_end) {
        FlatSigningProvider keys;
        std::string error;
        auto parsed{ParseDescriptors(text, keys, error)};
        EXPECT_EQ(parsed.size(), 1u) << error;
        WalletDescriptor descriptor{std::move(parsed[0]), 1700000000, 0, range_end, 0};
        std::lock_guard lock{target.m_wallet_mutex};
        return target.ImportWalletDescriptor(descriptor, keys, "ranged", false);
    }};
    auto* first{import(*wallet, 3)};
    ASSERT_TRUE(first);
    // The same descriptor with its range end raised from 3 to 6 must reach the existing manager. A
    // second one would have both claiming the scripts of the common range.
    auto* second{import(*wallet, 6)};
    EXPECT_EQ(second, first);
    EXPECT_EQ(wallet->m_spk_managers.size(), 1u);
    EXPECT_TRUE(Logged("Update existing descriptor: wpkh("));
    EXPECT_TRUE(wallet->m_address_book.empty()); // ranged descriptors get no labels

    // Opened with no wallet flags, so it is not a descriptor wallet. The import then answers with
    // a null pointer and a log line instead of an exception.
    auto legacy{OpenWallet("legacy", uint64_t{0})};
    EXPECT_EQ(import(*legacy, 3), nullptr);
    EXPECT_TRUE(Logged("[legacy] Cannot add WalletDescriptor to a non-descriptor wallet"));
    EXPECT_TRUE(legacy->m_spk_managers.empty());
}

TEST_F(SpkmRegistryTest, RegistryQueriesWithAndWithoutManagers)
{
    auto blank{BlankWallet()};
    {
        std::lock_guard lock{blank->m_wallet_mutex};
        // With no managers the answer is false, not the true that an empty "all of them" check
        // would give, while refilling below does succeed with nothing to do.
        EXPECT_FALSE(blank->AllActiveAreHD());
        EXPECT_EQ(blank->EarliestKeyPoolTime(), std::nullopt);
        EXPECT_FALSE(blank->AnyCryptedKeys());
        EXPECT_TRUE(blank->RefillKeyPool(1));
        EXPECT_EQ(blank->ActiveKeyPoolSize(), 0u);
    }

    auto wallet{NewDescriptorWallet()};
    std::lock_guard lock{wallet->m_wallet_mutex};
    EXPECT_EQ(wallet->EarliestKeyPoolTime(), std::nullopt); // descriptors have no key-pool times
    // Each active manager counts its unused look-ahead: 6 * LOOKAHEAD over both branches, 3 *
    // LOOKAHEAD for receive alone.
    EXPECT_EQ(wallet->ActiveKeyPoolSize(), unsigned(6 * LOOKAHEAD));
    EXPECT_EQ(wallet->ExternalKeyPoolSize(), unsigned(3 * LOOKAHEAD));
    NewDestination(*wallet, OutputType::BECH32);
    EXPECT_EQ(wallet->ExternalKeyPoolSize(), unsigned(3 * LOOKAHEAD - 1));
    // Handing out one address left the receive side one short. A size of 0 does not mean an empty
    // pool: the refill brings the count back to 3 * LOOKAHEAD.
    EXPECT_TRUE(wallet->RefillKeyPool(0));
    EXPECT_EQ(wallet->ExternalKeyPoolSize(), unsigned(3 * LOOKAHEAD));
    EXPECT_FALSE(wallet->AnyCryptedKeys());
    EXPECT_EQ(wallet->ScriptPubKeyManById(uint256::ONE), nullptr);
    EXPECT_FALSE(wallet->IsActiveDestination(ForeignDestination(1)));

    ScriptPubKeyMan* change{wallet->ScriptPubKeyManFor(OutputType::MLDSA87, true)};
    const auto* desc_change{dynamic_cast<DescriptorScriptPubKeyMan*>(change)};
    ASSERT_TRUE(desc_change);
    // The lookup gets a copy of the descriptor, so it has to match by content and still return the
    // registered manager itself.
    EXPECT_EQ(wallet->FindDescriptorScriptPubKeyMan(desc_change->CopyWalletDescriptor()), desc_change);
    EXPECT_EQ(wallet->IsInternalScriptPubKeyMan(change), true);
    EXPECT_EQ(wallet->IsInternalScriptPubKeyMan(wallet->ScriptPubKeyManFor(OutputType::MLDSA87, false)), false);
}

TEST_F(SpkmRegistryTest, TheLastHardenedCacheUpgradeRunsOnce)
{
    auto wallet{NewDescriptorWallet()};
    std::lock_guard lock{wallet->m_wallet_mutex};
    ASSERT_FALSE(wallet->IsWalletFlagSet(WALLET_FLAG_LAST_HARDENED_XPUB_CACHED));
    TakeSteps();
    wallet->UpgradeDescriptorCaches();
    EXPECT_TRUE(wallet->IsWalletFlagSet(WALLET_FLAG_LAST_HARDENED_XPUB_CACHED));
    EXPECT_GT(CountRecords(wallet->GetWalletDatabase(), "walletdescriptorlhcache"), 0u);
    // Discards the steps of the first upgrade. An empty list after the second call then shows
    // that, with the flag set, it touched no records.
    TakeSteps();
    wallet->UpgradeDescriptorCaches();
    EXPECT_TRUE(TakeSteps().empty());
}

} // namespace
