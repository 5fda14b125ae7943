// The migration of legacy SQLite wallets to descriptor managers: what each kind of key, chain and script becomes,
// what a finished migration leaves in the reopened file, and the attempts that must write nothing.

#include <wallet/legacy_migration.h>

#include <addresstype.h>
#include <coins.h>
#include <crypto/hex_base.h>
#include <key_io.h>
#include <script/descriptor.h>
#include <script/sign.h>
#include <util/check.h>

#include <signing/signing_test_util.h>
#include <wallet/descriptor_spkm_test_util.h>
#include <wallet/legacy_spkm_test_util.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using namespace wallet;

namespace {

// Copies the scripts into a set sorted by LegacyScriptOrder, so that a comparison with an expected
// set literal depends on the scripts alone and not on the order in which the source set holds
// them.
std::set<CScript, LegacyScriptOrder> MigrationOrdered(const OutputScriptSet& scripts)
{
    return {scripts.begin(), scripts.end()};
}

/** The output scripts of a descriptor text at position 0, expanded without keys. */
std::vector<CScript> MigrationExpand(const std::string& text)
{
    FlatSigningProvider keys;
    std::string error;
    auto descs{ParseDescriptors(text, keys, error)};
    // A fatal assertion is not possible in a function that returns a value, so a text that does
    // not parse to exactly one descriptor is recorded as a failure here. The size test further
    // down then keeps descs[0] from being read on an empty result, and the caller gets an empty
    // vector.
    EXPECT_EQ(descs.size(), 1u) << text << ": " << error;
    std::vector<CScript> scripts;
    FlatSigningProvider out;
    if (descs.size() == 1) {
        EXPECT_TRUE(descs[0]->ExpandScripts(0, g_empty_signing_provider, scripts, out));
    }
    return scripts;
}

/** A legacy SQLite wallet of the tests' fixture whose compressed keys learn their witness scripts, with the
 *  helpers the migration tests build their stores with. */
class LegacyMigrationTest : public LegacySpkmTest
{
protected:
    void SetUp() override
    {
        LegacySpkmTest::SetUp();
        // The flag is a global, so each test starts by setting it. Tests about keys without
        // witness scripts turn it off again before they import a key, because the scripts are
        // learnt at import.
        g_wallet_implicit_segwit = true;
    }

    /** The seed installed and both pools topped up. */
    CPubKey InstallSeed(const CKey& seed, WalletFeature version = FEATURE_LATEST)
    {
        // The qualified name is needed: this method hides the fixture's method of the same name,
        // and an unqualified call would recurse.
        const CPubKey seed_pubkey{LegacySpkmTest::InstallSeed(seed, version)};
        EXPECT_TRUE(m_spkm->TopUp());
        return seed_pubkey;
    }

    void ImportKey(const CKey& key, int64_t time = 1000)
    {
        // ASSERT_TRUE in a void helper returns from the helper only. The calling test goes on
        // after a failed import, with the failure recorded.
        ASSERT_TRUE(m_spkm->ImportPrivKeysToStore({{key.ComputePubKey().GetID(), key}}, time));
    }

    /** A P2SH multisig of the wallet's key 7 and the foreign key 8 (2-of-2 needs both), known as a redeem script. */
    CScript ForeignMultisig()
    {
        // Key 7 goes into the store as an ordinary key, so callers have to count one more
        // standalone manager for it. Key 8 is never added, which leaves the 2-of-2 solvable from
        // its redeem script but not spendable.
        ImportKey(FixedKey(7));
        const CScript redeem{
            ScriptForMultisig(2, {FixedKey(7).ComputePubKey(), FixedKey(8).ComputePubKey()}, /*sort=*/false)};
        EXPECT_TRUE(m_spkm->AddCScript(redeem));
        return ScriptForDestination(ScriptHashOfScript(redeem));
    }

    /** The descriptor texts of the result's managers. */
    static std::vector<std::string> Texts(const MigrationData& data)
    {
        std::vector<std::string> texts;
        for (const auto& manager : data.descriptor_managers) {
            texts.push_back(manager->CopyWalletDescriptor().descriptor->ToText());
        }
        return texts;
    }

    static const DescriptorScriptPubKeyMan* ManagerWith(const MigrationData& data, const std::string& part)
    {
        for (const auto& manager : data.descriptor_managers) {
            if (manager->CopyWalletDescriptor().descriptor->ToText().find(part) != std::string::npos) {
                return manager.get();
            }
        }
        return nullptr;
    }

    /** Migrates expecting nothing, with the file unchanged. */
    void ExpectNoResultAndNoWrite()
    {
        // The snapshot is taken on each call, because the write at the end of this helper changes
        // the file itself. A test that calls the helper several times therefore compares each
        // attempt with the state just before it.
        const auto before{AllRecords(*m_db)};
        EXPECT_FALSE(m_spkm->MigrateToDescriptor());
        EXPECT_EQ(AllRecords(*m_db), before);
        // The batch did not stay inside the transaction: the next write commits.
        WalletBatch batch{*m_db};
        EXPECT_TRUE(batch.StoreOrderPosNext(7));
    }
};

// --- what the store becomes ---

TEST_F(LegacyMigrationTest, AnEmptyStoreGivesAnEmptyResult)
{
    // Nothing to migrate is a success: the optional holds a value whose parts are empty. An
    // attempt that fails gives an empty optional instead.
    const auto result{m_spkm->MigrateToDescriptor()};
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->watched_descriptors.empty());
    EXPECT_TRUE(result->solvable_descriptors.empty());
    EXPECT_TRUE(result->descriptor_managers.empty());
    EXPECT_FALSE(result->hd_master_key.m_key.IsValid());
    EXPECT_FALSE(result->watch_only_wallet);
    EXPECT_FALSE(result->solvables_wallet);
}

TEST_F(LegacyMigrationTest, APreSplitWalletGetsOnlyTheExternalChain)
{
    const CKey seed{FixedKey(42)};
    // At FEATURE_HD the wallet has no separate internal chain yet, so the seed yields one chain,
    // and the path with 1h must not appear among the managers.
    const CPubKey seed_pubkey{InstallSeed(seed, FEATURE_HD)};
    const auto result{m_spkm->MigrateToDescriptor()};
    ASSERT_TRUE(result);
    const std::string xpub{EncodeExtendedPubKey(DeriveFromSeed(seed, {}).ToPublic())};
    EXPECT_TRUE(ManagerWith(*result, xpub + "/0h/0h/*h)"));
    EXPECT_FALSE(ManagerWith(*result, xpub + "/0h/1h/*h)"));
    EXPECT_TRUE(ManagerWith(*result, EncodeHex(seed_pubkey))) << "the seed key is standalone";
    // One manager for the external chain and one for the seed key itself.
    EXPECT_EQ(result->descriptor_managers.size(), 2u);
    EXPECT_EQ(result->hd_master_key, DeriveFromSeed(seed, {}));
}

TEST_F(LegacyMigrationTest, EveryChainGetsBothDescriptorsAndTheActiveSeedTheMasterKey)
{
    const CKey old_seed{FixedKey(41)};
    const CKey seed{FixedKey(42)};
    InstallSeed(old_seed);
    // The address is taken while the first seed is still active, so its key belongs to the chain
    // that the next seed retires. It is used at the end to show that retired chains stay
    // spendable.
    const CTxDestination old_dest{*m_spkm->GetNewDestination(OutputType::BECH32)};
    InstallSeed(seed);
    ASSERT_EQ(m_spkm->m_inactive_chains.size(), 1u);
    // Both chain states are copied before the migration, so the ranges checked below are compared
    // with what the legacy store held at that point.
    const HDChainState active{m_spkm->m_active_hd_chain};
    const HDChainState retired{m_spkm->m_inactive_chains.begin()->second};

    const auto result{m_spkm->MigrateToDescriptor()};
    ASSERT_TRUE(result);
    EXPECT_EQ(result->hd_master_key, DeriveFromSeed(seed, {}));
    // Two seeds standalone, two descriptors per chain; none for a derived key.
    EXPECT_EQ(result->descriptor_managers.size(), 6u) << testing::PrintToString(Texts(*result));
    for (const auto& [seed_key, chain] : {std::pair{seed, active}, std::pair{old_seed, retired}}) {
        const std::string xpub{EncodeExtendedPubKey(DeriveFromSeed(seed_key, {}).ToPublic())};
        const auto* external{ManagerWith(*result, xpub + "/0h/0h/*h)")};
        const auto* internal{ManagerWith(*result, xpub + "/0h/1h/*h)")};
        ASSERT_TRUE(external && internal);
        // The range ends at the chain's counter, which is exclusive: a counter of n makes the
        // descriptor cover positions 0 to n-1, the ones the legacy chain has already derived.
        EXPECT_EQ(external->CopyWalletDescriptor().range_end, chain.external_counter);
        EXPECT_EQ(internal->CopyWalletDescriptor().range_end, chain.internal_counter);
        EXPECT_TRUE(external->HasPrivateKeys());
        EXPECT_TRUE(ManagerWith(*result, EncodeHex(seed_key.ComputePubKey())));
    }
    // A derived key must not get a descriptor of its own, yet its script must still belong to some
    // manager. The two checks together show that the chain descriptor is what covers it.
    const CKeyID derived{GetKeyIdForDestination(*m_spkm, old_dest)};
    CPubKey derived_pubkey;
    ASSERT_TRUE(m_spkm->GetPubKeyById(derived, derived_pubkey));
    EXPECT_FALSE(ManagerWith(*result, EncodeHex(derived_pubkey)));
    bool covered{false};
    for (const auto& manager : result->descriptor_managers) {
        covered = covered || manager->IsMine(ScriptForDestination(old_dest)) == ISMINE_SPENDABLE;
    }
    EXPECT_TRUE(covered);
}

TEST_F(LegacyMigrationTest, StandaloneKeysAndTheirUntrackedSegwitScripts)
{
    // With the flag off, a compressed key is tracked by its pay-to-pubkey and pay-to-pubkey-hash
    // scripts alone, the same two as an uncompressed key. That makes the four scripts asserted
    // below.
    g_wallet_implicit_segwit = false;
    const CKey compressed{FixedKey(1)};
    const CKey uncompressed{FixedKey(2, /*compressed=*/false)};
    ImportKey(compressed, 1234);
    ImportKey(uncompressed);
    // The origin is written straight into the metadata. Fingerprint aa bb cc dd with the path
    // {HARD | 1, 2} must come out in the text as [aabbccdd/1h/2], the hardened step marked with h.
    m_spkm->m_key_metadata[compressed.ComputePubKey().GetID()].has_key_origin = true;
    m_spkm->m_key_metadata[compressed.ComputePubKey().GetID()].origin.fingerprint = {0xaa, 0xbb, 0xcc, 0xdd};
    m_spkm->m_key_metadata[compressed.ComputePubKey().GetID()].origin.path = {HARD | 1, 2};
    ASSERT_EQ(m_spkm->AllScriptPubKeys().size(), 4u) << "two scripts per key";

    const auto result{m_spkm->MigrateToDescriptor()};
    ASSERT_TRUE(result);
    ASSERT_EQ(result->descriptor_managers.size(), 2u);
    const auto* combo{ManagerWith(*result, "combo([aabbccdd/1h/2]" + EncodeHex(compressed.ComputePubKey()) + ")")};
    ASSERT_TRUE(combo) << testing::PrintToString(Texts(*result));
    // For a compressed key, combo expands to pay-to-pubkey, pay-to-pubkey-hash, the witness key
    // hash and that witness script wrapped in P2SH. For the uncompressed key below it stops at the
    // first two, since witness scripts need compressed keys.
    EXPECT_EQ(combo->AllScriptPubKeys().size(), 4u) << "two of them the legacy wallet never watched";
    EXPECT_EQ(combo->CopyWalletDescriptor().creation_time, 1234);
    // Without a stored origin the fingerprint is the key id's first four bytes.
    const CKeyID plain_id{uncompressed.ComputePubKey().GetID()};
    const std::string fingerprint{EncodeHex(std::span<const unsigned char>{plain_id.begin(), 4})};
    const auto* plain{ManagerWith(*result, "[" + fingerprint + "]" + EncodeHex(uncompressed.ComputePubKey()) + ")")};
    ASSERT_TRUE(plain) << testing::PrintToString(Texts(*result));
    EXPECT_EQ(plain->AllScriptPubKeys().size(), 2u);
}

TEST_F(LegacyMigrationTest, WatchedScriptsAndSolvables)
{
    // Key 5 is never imported, so the store knows this script as a watched one and holds no key
    // for it.
    const CScript watched{ScriptForDestination(PKHashOfPubKey(FixedKey(5).ComputePubKey()))};
    ASSERT_TRUE(m_spkm->AddWatchScript(watched, 777));
    const CScript solvable{ForeignMultisig()};
    // A redeem script no descriptor can solve.
    CScript unsolvable_redeem;
    unsolvable_redeem.AppendOpcode(OP_TRUE);
    ASSERT_TRUE(m_spkm->AddCScript(unsolvable_redeem));
    const CScript unsolvable{ScriptForDestination(ScriptHashOfScript(unsolvable_redeem))};
    // The precondition for a solvable: the store can describe the script but does not count it as
    // its own. If it did, the script would have to move to a manager.
    ASSERT_EQ(m_spkm->IsMine(solvable), ISMINE_NO);

    const auto result{m_spkm->MigrateToDescriptor()};
    ASSERT_TRUE(result);
    ASSERT_EQ(result->watched_descriptors.size(), 1u);
    EXPECT_EQ(result->watched_descriptors[0].second, 777);
    // Compared by the expanded script and not by text, so the test does not fix which form of
    // descriptor the migration picks for a watched script.
    EXPECT_EQ(MigrationExpand(result->watched_descriptors[0].first), std::vector<CScript>{watched});

    std::set<CScript> solvable_scripts;
    for (const auto& [text, time] : result->solvable_descriptors) {
        for (const CScript& script : MigrationExpand(text)) solvable_scripts.insert(script);
    }
    EXPECT_TRUE(solvable_scripts.contains(solvable)) << testing::PrintToString(result->solvable_descriptors);
    EXPECT_FALSE(solvable_scripts.contains(unsolvable));
    // With private keys enabled, neither the watched script nor the solvables get a manager; they
    // are handed back as descriptor texts.
    EXPECT_EQ(result->descriptor_managers.size(), 1u) << "the imported key 7";
}

TEST_F(LegacyMigrationTest, WithPrivateKeysDisabledAWatchedScriptGetsAKeylessManager)
{
    // This flag decides where the watched script goes: into a manager without keys, instead of the
    // list of watched descriptors. Its creation time of 777 must travel along either way.
    m_storage->SetWalletFlag(WALLET_FLAG_DISABLE_PRIVATE_KEYS);
    const CScript watched{ScriptForDestination(PKHashOfPubKey(FixedKey(5).ComputePubKey()))};
    ASSERT_TRUE(m_spkm->AddWatchScript(watched, 777));

    const auto result{m_spkm->MigrateToDescriptor()};
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->watched_descriptors.empty());
    ASSERT_EQ(result->descriptor_managers.size(), 1u);
    const auto& manager{*result->descriptor_managers[0]};
    EXPECT_FALSE(manager.HasPrivateKeys());
    EXPECT_EQ(MigrationOrdered(manager.AllScriptPubKeys()), (std::set<CScript, LegacyScriptOrder>{watched}));
    EXPECT_EQ(manager.CopyWalletDescriptor().creation_time, 777);
}

// --- a finished migration in the reopened file ---

class LegacyMigrationEndTest : public LegacyMigrationTest, public testing::WithParamInterface<bool>
{
};

TEST_P(LegacyMigrationEndTest, TheReopenedFileHoldsOnlyTheNewManagers)
{
    const bool encrypted{GetParam()};
    // Encryption comes before the seed and the keys are added, so that these are stored through
    // the encrypted path as well.
    if (encrypted) Encrypt();
    InstallSeed(FixedKey(42));
    const CTxDestination hd_dest{*m_spkm->GetNewDestination(OutputType::BECH32)};
    ImportKey(FixedKey(3, /*compressed=*/false));
    ImportKey(FixedKey(4));
    ASSERT_TRUE(m_spkm->AddWatchScript(ScriptForDestination(PKHashOfPubKey(FixedKey(5).ComputePubKey())), 10));
    const CScript solvable{ForeignMultisig()};
    // The reference list for the whole test. It has to be taken now, since the legacy manager is
    // destroyed before the reloaded managers are compared with it.
    const OutputScriptSet owned{m_spkm->AllScriptPubKeys()};
    ASSERT_TRUE(owned.contains(ScriptForDestination(hd_dest)));

    auto result{m_spkm->MigrateToDescriptor()};
    ASSERT_TRUE(result);
    EXPECT_EQ(result->hd_master_key, DeriveFromSeed(FixedKey(42), {}));
    std::set<CScript> solvable_scripts;
    for (const auto& [text, time] : result->solvable_descriptors) {
        for (const CScript& script : MigrationExpand(text)) solvable_scripts.insert(script);
    }
    EXPECT_TRUE(solvable_scripts.contains(solvable));
    ASSERT_EQ(result->watched_descriptors.size(), 1u);
    // Kept as a number because the result is released before the file is reopened.
    const size_t managers{result->descriptor_managers.size()};
    // The order matters: the legacy manager must still exist to delete its records, and it and the
    // new managers are released before the file is reopened. What is checked afterwards comes from
    // the stored records, not from objects left in memory.
    ASSERT_TRUE(m_spkm->DeleteRecords());
    result.reset();
    m_spkm.reset();

    Reopen();
    for (const std::string& type : LegacyRecordTypes) EXPECT_EQ(CountRecords(*m_db, type), 0u) << type;
    // Each new manager stores one private key: the master key for a chain descriptor, the key
    // itself for a standalone one. Here that is two chains, the seed key and the imported keys 3,
    // 4 and 7. The records are all of the plain type or all of the encrypted type, never a mix.
    EXPECT_EQ(CountRecords(*m_db, WalletRecordKeys::WALLETDESCRIPTORKEY), encrypted ? 0u : managers);
    EXPECT_EQ(CountRecords(*m_db, WalletRecordKeys::WALLETDESCRIPTORCKEY), encrypted ? managers : 0u);
    const auto stored{ReadStoredDescriptors(*m_db)};
    ASSERT_EQ(stored.size(), managers);
    std::vector<std::unique_ptr<DescriptorScriptPubKeyMan>> loaded;
    for (const auto& [id, entry] : stored) loaded.push_back(LoadStoredDescriptor(*m_storage, entry, 0));

    // Every script the legacy store owned is a reloaded manager's, or the watched descriptor's.
    const CScript watched{ScriptForDestination(PKHashOfPubKey(FixedKey(5).ComputePubKey()))};
    for (const CScript& script : owned) {
        const bool in_manager{std::any_of(loaded.begin(), loaded.end(), [&](const auto& manager) {
            return manager->IsMine(script) == ISMINE_SPENDABLE;
        })};
        // The watched script is the one exception, because its descriptor is returned in the
        // result and not stored as a manager in this file.
        EXPECT_TRUE(in_manager || script == watched) << EncodeHex(script);
    }

    // The HD key's witness output is spent by the new manager's signature.
    const CScript hd_script{ScriptForDestination(hd_dest)};
    const auto owner{std::find_if(loaded.begin(), loaded.end(),
                                  [&](const auto& manager) { return manager->IsMine(hd_script) == ISMINE_SPENDABLE; })};
    // Must be fatal, since the iterator is dereferenced for signing below.
    ASSERT_NE(owner, loaded.end());
    const std::vector<CTxOut> spent{CTxOut{50000, hd_script}};
    CMutableTransaction tx{signing_test::SpendingTx(spent)};
    std::map<int, bilingual_str> errors;
    // Owning the script would not show that the key survived. Signing does, as it needs the
    // reloaded private key, which in the encrypted run must also decrypt.
    ASSERT_TRUE((*owner)->SignInputs(tx, signing_test::CoinsFor(tx, spent), SIGHASH_ALL, errors));
    EXPECT_TRUE(signing_test::VerifiesEverywhere(tx, spent, 0));
}

INSTANTIATE_TEST_SUITE_P(PlainAndEncrypted, LegacyMigrationEndTest, testing::Bool());

// --- attempts that write nothing ---

TEST_F(LegacyMigrationTest, ALockedStoreGivesNothingSilently)
{
    Encrypt();
    InstallSeed(FixedKey(42));
    m_storage->Lock();
    // Drops the lines logged during the setup, so that the emptiness check speaks about the
    // migration alone.
    m_lines.clear();
    const auto before{AllRecords(*m_db)};
    EXPECT_FALSE(m_spkm->MigrateToDescriptor());
    EXPECT_TRUE(m_lines.empty()) << testing::PrintToString(m_lines);
    EXPECT_EQ(AllRecords(*m_db), before);
}

TEST_F(LegacyMigrationTest, FailingTransactionStepsAreLoggedAndStoreNothing)
{
    InstallSeed(FixedKey(42));
    ImportKey(FixedKey(4));
    // Each fault stays switched on for the whole helper and is cleared before the next one, so
    // that an expected message can be traced to a single cause.
    m_db->m_record.fail_begins = true;
    ExpectNoResultAndNoWrite();
    EXPECT_TRUE(Logged("Error generating descriptors for migration, cannot initialize db transaction"));
    m_db->m_record.fail_begins = false;

    m_db->m_record.fail_commits = true;
    ExpectNoResultAndNoWrite();
    EXPECT_TRUE(Logged("Error generating descriptors for migration, cannot commit db transaction"));
    m_db->m_record.fail_commits = false;

    // A record of a new manager that is not written: its key, or a cache entry of a chain descriptor.
    for (const std::string& type : {WalletRecordKeys::WALLETDESCRIPTORKEY, WalletRecordKeys::WALLETDESCRIPTORCACHE}) {
        SCOPED_TRACE(type);
        m_db->m_record.failing_write_type = type;
        // Needed because the text expected here is a common prefix of the two messages checked
        // above. An older line left in the log would satisfy the check.
        m_lines.clear();
        ExpectNoResultAndNoWrite();
        EXPECT_TRUE(Logged("Error generating descriptors for migration, cannot"));
    }
    m_db->m_record.failing_write_type.reset();
    // Uses the same manager as the failed attempts, which shows that they left the store in memory
    // usable too, not just the file.
    EXPECT_TRUE(m_spkm->MigrateToDescriptor()) << "the same store migrates once the database works";
}

TEST_F(LegacyMigrationTest, ABuiltDescriptorThatDoesNotParseAbortsBeforeTheErrorLeaves)
{
    // A plain key recorded under a public key off the curve: its "combo" text cannot parse.
    InstallSeed(FixedKey(42));
    // The size and the 0x02 prefix are those of a compressed public key, so the key object counts
    // as valid until its point is decoded. With x = 0 the curve equation asks for a square root of
    // 7, which does not exist in the field.
    std::vector<unsigned char> off_curve(CPubKey::COMPRESSED_SIZE, 0);
    off_curve[0] = 0x02;
    const CPubKey damaged{off_curve};
    ASSERT_TRUE(m_spkm->LoadKey(FixedKey(6), damaged));
    const auto before{AllRecords(*m_db)};
    try {
        m_spkm->MigrateToDescriptor();
        ADD_FAILURE() << "no internal check failed";
    } catch (const NonFatalCheckError& e) {
        // The message of the internal check carries the text of the checked expression and the
        // function's name. Renaming the variable or the method in the migration therefore requires
        // a change here.
        EXPECT_NE(std::string{e.what()}.find("descs.size() == 1"), std::string::npos) << e.what();
        EXPECT_NE(std::string{e.what()}.find("MigrateToDescriptor"), std::string::npos) << e.what();
    }
    EXPECT_EQ(AllRecords(*m_db), before);
    // The exception unwinds through the running migration. This write shows that no transaction
    // stays open behind it.
    WalletBatch batch{*m_db};
    EXPECT_TRUE(batch.StoreOrderPosNext(7));
}

/** How each fixture damages the store. */
struct BrokenStore {
    // Selects the branch in the test body and, with its spaces replaced, also names the test case.
    // Both places must agree on the exact words.
    const char* name;
    // The log text expected directly after "Internal bug detected: ".
    const char* named_in_log;
};

class LegacyMigrationInvariantTest : public LegacyMigrationTest, public testing::WithParamInterface<BrokenStore>
{
};

TEST_P(LegacyMigrationInvariantTest, ABrokenInvariantGivesNothingAndChangesNothing)
{
    // Held as a std::string so that the comparisons below look at the characters and not at
    // pointers. A name without a branch would leave the store undamaged, and the expectation of no
    // result would then fail.
    const std::string name{GetParam().name};
    if (name == "unreadable key") {
        // An encrypted key whose secret does not decrypt to it.
        Encrypt();
        InstallSeed(FixedKey(42));
        const CPubKey pubkey{FixedKey(6).ComputePubKey()};
        ASSERT_TRUE(m_spkm->LoadCryptedKey(pubkey, std::vector<unsigned char>(48, 0x33), true));
    } else if (name == "implicit segwit turned on") {
        // Loaded without segwit scripts, migrated as if they had been learnt.
        InstallSeed(FixedKey(42));
        // The flag is off just for the import, so the key lacks its witness scripts, and on again
        // for the migration, whose combo descriptor does produce them.
        g_wallet_implicit_segwit = false;
        ImportKey(FixedKey(6));
        g_wallet_implicit_segwit = true;
    } else if (name == "watched script of a held key") {
        // The store owns its key's witness output only as a watched script.
        InstallSeed(FixedKey(42));
        // Here the flag stays off through the migration. The key's witness script is then known to
        // the store solely through the watch entry added next, so it is owned but not spendable,
        // although its key is present.
        g_wallet_implicit_segwit = false;
        ImportKey(FixedKey(6));
        ASSERT_TRUE(m_spkm->AddWatchScript(
            ScriptForDestination(WitnessV0KeyHash{uint160{FixedKey(6).ComputePubKey().GetID()}})));
    } else if (name == "keys with private keys disabled") {
        m_storage->SetWalletFlag(WALLET_FLAG_DISABLE_PRIVATE_KEYS);
        ASSERT_TRUE(m_spkm->LoadKey(FixedKey(6), FixedKey(6).ComputePubKey()));
    }
    // Removes what the damaging steps logged, so the message looked for below comes from the
    // migration.
    m_lines.clear();
    ExpectNoResultAndNoWrite();
    EXPECT_TRUE(Logged("Internal bug detected: " + std::string{GetParam().named_in_log}))
        << testing::PrintToString(m_lines);
}

INSTANTIATE_TEST_SUITE_P(
    DamagedFiles, LegacyMigrationInvariantTest,
    testing::Values(BrokenStore{"unreadable key", "Error: A private key of the legacy wallet cannot be read."},
                    BrokenStore{"implicit segwit turned on",
                                "Error: A migrated key produces a script the legacy wallet did not track."},
                    BrokenStore{"watched script of a held key",
                                "Error: The legacy wallet cannot spend a script of one of its keys."},
                    BrokenStore{"keys with private keys disabled",
                                "Error: The legacy wallet holds private keys although private keys are disabled."}),
    [](const testing::TestParamInfo<BrokenStore>& info) {
        std::string name{info.param.name};
        // Test names may hold only letters, digits and underscores, so "unreadable key" becomes
        // "unreadable_key".
        std::replace(name.begin(), name.end(), ' ', '_');
        return name;
    });

} // namespace
