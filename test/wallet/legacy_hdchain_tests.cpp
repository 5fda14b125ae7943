// The legacy HD chains: derivation paths and origins, seeds and retired chains, random keys before HD, the key
// write path (plain and encrypted), the earliest key time and the key-origin upgrade of stored metadata.

#include <wallet/legacy_spkm_test_util.h>

#include <addresstype.h>
#include <script/solver.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

using namespace wallet;

namespace {

// Seeds come from FixedKey, so a test can derive the expected child by itself through ChildPubKey
// and compare it with what the manager made. The helpers that reach into the manager's members
// take its key store mutex first.
class LegacyHDChainTest : public LegacySpkmTest
{
protected:
    void TearDown() override
    {
        // The mock clock is process-wide; zero hands time back to the real clock, so a time set by
        // one test does not leak into the next.
        SetMockTime(0);
        LegacySpkmTest::TearDown();
    }

    /** The public key of the seed's child along path. */
    static CPubKey ChildPubKey(const CKey& seed, const std::vector<uint32_t>& path)
    {
        return DeriveFromSeed(seed, path).m_key.ComputePubKey();
    }

    // Returns a copy made under the lock. A key without metadata makes at() throw, which fails the
    // test instead of comparing a default entry.
    KeyOriginMetadata MetadataOf(const CPubKey& pubkey)
    {
        std::lock_guard lock{m_spkm->m_key_store_mutex};
        return m_spkm->m_key_metadata.at(pubkey.GetID());
    }

    // Makes one key straight from the active chain, past the key pool, so that a test sees which
    // child index the generator picks. The chain passed in is the manager's own member, and the
    // lock is held for the whole call.
    CPubKey GenerateKey(bool internal)
    {
        std::lock_guard lock{m_spkm->m_key_store_mutex};
        WalletBatch batch{*m_db};
        return m_spkm->GenerateNewKey(batch, m_spkm->m_active_hd_chain, internal);
    }
};

TEST_F(LegacyHDChainTest, DerivedKeysFollowTheHardenedPathsWithTheMasterFingerprint)
{
    const CKey seed{FixedKey(42)};
    const CPubKey seed_pubkey{InstallSeed(seed)};
    // The target counts for each side: 6 external and 6 internal keys give the 12 pool records
    // below.
    ASSERT_TRUE(m_spkm->TopUp(6));

    // External keys come first: pool indexes 1 to 6 are external children 0 to 5, 7 to 12 internal ones.
    const auto pool{PoolRecords()};
    ASSERT_EQ(pool.size(), 12u);
    const CPubKey external_five{pool.at(6).vchPubKey};
    EXPECT_EQ(external_five, ChildPubKey(seed, {HARD, HARD, HARD | 5}));
    const KeyOriginMetadata meta{MetadataOf(external_five)};
    EXPECT_EQ(meta.hdKeypath, "m/0'/0'/5'");
    // Every step is hardened, which sets the top bit: child 5 is stored as 0x80000005 and written
    // as 5' in the text path. Both forms must describe the same key.
    EXPECT_EQ(meta.origin.path, (std::vector<uint32_t>{0x80000000, 0x80000000, 0x80000005}));
    EXPECT_EQ(meta.origin.fingerprint, MasterFingerprint(seed));
    EXPECT_TRUE(meta.has_key_origin);
    EXPECT_EQ(meta.chain_seed_id, seed_pubkey.GetID());
    EXPECT_EQ(meta.version, KeyOriginMetadata::VERSION_WITH_KEY_ORIGIN);
    // The database copy must match the one in memory, or the origin would be lost on the next
    // load.
    EXPECT_EQ(MetadataRecord(external_five), meta);

    // Index 7 is the first internal key. Its second path step is 1' instead of 0', and its child
    // number starts again at 0, since each side has its own counter.
    const CPubKey internal_zero{pool.at(7).vchPubKey};
    EXPECT_EQ(internal_zero, ChildPubKey(seed, {HARD, HARD | 1, HARD}));
    EXPECT_EQ(MetadataOf(internal_zero).hdKeypath, "m/0'/1'/0'");
    EXPECT_EQ(MetadataOf(internal_zero).origin.path, (std::vector<uint32_t>{HARD, HARD | 1, HARD}));

    const auto chain{ChainRecord()};
    ASSERT_TRUE(chain);
    EXPECT_EQ(chain->seed_id, seed_pubkey.GetID());
    // A counter holds the next child to try, not the last one used: children 0 to 5 leave it at 6.
    EXPECT_EQ(chain->external_counter, 6);
    EXPECT_EQ(chain->internal_counter, 6);
    EXPECT_EQ(chain->version, HDChainState::VERSION_HD_CHAIN_SPLIT);
}

TEST_F(LegacyHDChainTest, AChildAlreadyHeldIsSkippedForGood)
{
    const CKey seed{FixedKey(42)};
    InstallSeed(seed);
    const ExtPrivKey child_zero{DeriveFromSeed(seed, {HARD, HARD, HARD})};
    // Child 0 is put into the store by hand, without the chain's counter moving, so the generator
    // still starts at 0 and finds that key taken.
    ASSERT_TRUE(m_spkm->AddKeyPubKey(child_zero.m_key, child_zero.m_key.ComputePubKey()));

    const CPubKey generated{GenerateKey(/*internal=*/false)};
    EXPECT_EQ(generated, ChildPubKey(seed, {HARD, HARD, HARD | 1}));
    EXPECT_EQ(MetadataOf(generated).hdKeypath, "m/0'/0'/1'");
    EXPECT_EQ(MetadataOf(generated).origin.path, (std::vector<uint32_t>{HARD, HARD, HARD | 1}));
    // Index 0 was skipped and index 1 used, so the stored counter is 2. Had the skip not been
    // counted, the next key would derive child 0 again.
    EXPECT_EQ(ChainRecord()->external_counter, 2);
}

TEST_F(LegacyHDChainTest, BelowTheChainSplitEverythingIsExternal)
{
    const CKey seed{FixedKey(42)};
    InstallSeed(seed, FEATURE_HD);
    EXPECT_EQ(ChainRecord()->version, HDChainState::VERSION_HD_BASE);

    // Change is asked for, yet the chain version knows no internal side: the key comes from the
    // external path, and the internal counter stays at 0.
    const CPubKey change{GenerateKey(/*internal=*/true)};
    EXPECT_EQ(change, ChildPubKey(seed, {HARD, HARD, HARD}));
    EXPECT_EQ(MetadataOf(change).hdKeypath, "m/0'/0'/0'");
    EXPECT_EQ(m_spkm->m_active_hd_chain.internal_counter, 0);

    ASSERT_TRUE(m_spkm->TopUp(2));
    // With no split the top-up fills just the external pool, so a target of 2 gives two keys and
    // not four.
    EXPECT_TRUE(m_spkm->setInternalKeyPool.empty());
    EXPECT_EQ(m_spkm->setExternalKeyPool.size(), 2u);
}

TEST_F(LegacyHDChainTest, ANewSeedRetiresTheActiveChain)
{
    const CKey first{FixedKey(41)}, second{FixedKey(42)};
    const CPubKey first_pubkey{InstallSeed(first)};
    ASSERT_TRUE(m_spkm->TopUp(2));
    // DeriveNewSeed makes the seed key known to the manager and returns its public key; installing
    // that is what swaps the chains.
    m_spkm->InstallHDSeed(m_spkm->DeriveNewSeed(second));

    EXPECT_EQ(m_spkm->m_active_hd_chain.seed_id, second.ComputePubKey().GetID());
    EXPECT_EQ(m_spkm->m_active_hd_chain.external_counter, 0);
    ASSERT_EQ(m_spkm->m_inactive_chains.size(), 1u);
    // The retired chain keeps its count of 2 external children, while the new one starts from 0.
    // Without the count, the old chain could not be carried on from where it stopped.
    EXPECT_EQ(m_spkm->m_inactive_chains.at(first_pubkey.GetID()).external_counter, 2);
    EXPECT_EQ(ChainRecord()->seed_id, second.ComputePubKey().GetID());

    // A retired chain with the same seed replaces the one held.
    HDChainState replacement;
    replacement.seed_id = first_pubkey.GetID();
    replacement.external_counter = 9;
    m_spkm->AddInactiveChain(replacement);
    // Retired chains are keyed by seed id, so the second one adds no entry: the counter goes from
    // 2 to 9 and the size stays 1.
    ASSERT_EQ(m_spkm->m_inactive_chains.size(), 1u);
    EXPECT_EQ(m_spkm->m_inactive_chains.at(first_pubkey.GetID()).external_counter, 9);
}

TEST_F(LegacyHDChainTest, WalletsBeforeHDMakeRandomKeys)
{
    const struct {
        WalletFeature version;
        bool compressed;
    } cases[]{{FEATURE_BASE_VERSION, false}, {FEATURE_COMPRESSED_PUBKEYS, true}};
    for (const auto& c : cases) {
        // Each case gets a new manager with no keys or first key time, but on the same storage,
        // whose minimum version carries over. The cases are therefore listed in rising order of
        // version.
        m_spkm = std::make_unique<InspectableLegacySPKM>(*m_storage, DEFAULT_TARGET);
        m_storage->RaiseMinVersion(c.version, nullptr);
        EXPECT_TRUE(m_spkm->CanMakeKeys());
        // A fixed clock lets the creation time and the first key time be compared exactly.
        SetMockTime(1700000000);
        const CPubKey pubkey{GenerateKey(/*internal=*/false)};
        EXPECT_EQ(pubkey.IsCompressed(), c.compressed) << c.version;
        const KeyOriginMetadata meta{MetadataOf(pubkey)};
        // An empty path and a null seed id mark a key that was made at random and not derived from
        // a seed.
        EXPECT_TRUE(meta.hdKeypath.empty());
        EXPECT_TRUE(meta.chain_seed_id.IsNull());
        EXPECT_EQ(meta.create_time, 1700000000);
        EXPECT_EQ(m_spkm->FirstKeyTime(), 1700000000);
        CKey stored;
        EXPECT_TRUE(m_spkm->GetKey(pubkey.GetID(), stored));
        EXPECT_EQ(MetadataRecord(pubkey), meta) << "the key was written with its metadata";
    }
    // One record per case: replacing the manager drops its keys from memory but not from the
    // shared database.
    EXPECT_EQ(Records(WalletRecordKeys::KEY).size(), 2u);
}

// A time of 0 is taken as 1, the lowest value there is. The first call sets the time whatever it
// is, and later ones can just lower it: {1000, 500} ends at 500, {500, 1000} stays at 500, and {1,
// 1000} stays at 1.
TEST_F(LegacyHDChainTest, EarliestKeyTimeIsNeverRaised)
{
    const struct {
        std::vector<int64_t> times;
        int64_t expected;
    } cases[]{
        {{0}, 1},
        {{1}, 1},
        {{1000}, 1000},
        {{500, 1000}, 500},
        {{1000, 500}, 500},
        {{1000, 0}, 1},
        {{1, 1000}, 1},
    };
    for (const auto& c : cases) {
        m_spkm = std::make_unique<InspectableLegacySPKM>(*m_storage, DEFAULT_TARGET);
        std::vector<int64_t> signalled;
        // Connected before the first call, so that the number of signals can be matched with the
        // number of times.
        m_spkm->FirstKeyTimeChanged.connect([&](const ScriptPubKeyMan* manager, int64_t time) {
            EXPECT_EQ(manager, m_spkm.get());
            signalled.push_back(time);
        });
        for (const int64_t time : c.times) m_spkm->LowerFirstKeyTime(time);
        EXPECT_EQ(m_spkm->FirstKeyTime(), c.expected);
        // The signal comes with every call, changed or not.
        ASSERT_EQ(signalled.size(), c.times.size());
        EXPECT_EQ(signalled.back(), c.expected);
    }
}

TEST_F(LegacyHDChainTest, EncryptedKeysAreWrittenOnlyWhileUnlocked)
{
    Encrypt();
    const CKey key{FixedKey(5)};
    const CPubKey pubkey{key.ComputePubKey()};
    m_storage->Lock();
    // A locked wallet cannot encrypt the key, so the add must fail as a whole: nothing in memory
    // and no record of the key, plain or encrypted, nor of its metadata.
    EXPECT_FALSE(m_spkm->AddKeyPubKey(key, pubkey));
    EXPECT_FALSE(m_spkm->HasKeyId(pubkey.GetID()));
    for (const std::string& type : {WalletRecordKeys::KEY, WalletRecordKeys::CRYPTED_KEY, WalletRecordKeys::KEYMETA}) {
        EXPECT_TRUE(Records(type).empty()) << type;
    }

    m_storage->Unlock();
    EXPECT_TRUE(m_spkm->AddKeyPubKey(key, pubkey));
    // The plain record type must stay empty, or the secret would sit unencrypted in the database
    // of an encrypted wallet.
    EXPECT_TRUE(Records(WalletRecordKeys::KEY).empty());
    ASSERT_EQ(Records(WalletRecordKeys::CRYPTED_KEY).size(), 1u);
    EXPECT_TRUE(m_spkm->m_crypted_keys.contains(pubkey.GetID()));
    CKey decrypted;
    // The round trip shows that the stored ciphertext belongs to this key, which the record count
    // alone does not.
    ASSERT_TRUE(m_spkm->GetKey(pubkey.GetID(), decrypted));
    EXPECT_EQ(decrypted, key);
}

TEST_F(LegacyHDChainTest, EncryptedWalletDerivesFromItsEncryptedSeed)
{
    Encrypt();
    const CKey seed{FixedKey(42)};
    InstallSeed(seed);
    ASSERT_TRUE(m_spkm->TopUp(2));
    EXPECT_EQ(PoolRecords().at(1).vchPubKey, ChildPubKey(seed, {HARD, HARD, HARD}));
    EXPECT_TRUE(Records(WalletRecordKeys::KEY).empty());
    // A target of 2 makes two external and two internal children; with the seed, which is stored
    // like any other key, that is five.
    EXPECT_EQ(Records(WalletRecordKeys::CRYPTED_KEY).size(), 5u) << "the seed and four children";

    m_storage->Lock();
    // Raising the target from 2 to 4 needs new children, and those need the seed decrypted. The
    // call fails and leaves the four pool records as they were.
    EXPECT_FALSE(m_spkm->TopUp(4)) << "no key can be made while locked";
    EXPECT_EQ(PoolRecords().size(), 4u);
}

TEST_F(LegacyHDChainTest, ANewKeyEndsTheWatchingOfItsOwnScripts)
{
    const CKey key{FixedKey(5)};
    const CPubKey pubkey{key.ComputePubKey()};
    const CScript pkh{ScriptForDestination(PKHashOfPubKey(pubkey))};
    const CScript raw{ScriptForRawPubKey(pubkey)};
    {
        WalletBatch batch{*m_db};
        for (const CScript& script : {pkh, raw}) {
            // Each script is both stored and loaded, so that its removal can be checked in the
            // database as well as in memory.
            ASSERT_TRUE(batch.StoreWatchOnly(script, KeyOriginMetadata{100}));
            ASSERT_TRUE(m_spkm->LoadWatchScript(script));
        }
    }
    std::vector<bool> watch_only_status;
    // Connected after the scripts are loaded, so the list holds just the signals that adding the
    // key raises.
    m_spkm->WatchOnlyStatusChanged.connect([&](bool has) { watch_only_status.push_back(has); });

    ASSERT_TRUE(m_spkm->AddKeyPubKey(key, pubkey));
    EXPECT_FALSE(m_spkm->IsWatchedScript(pkh));
    EXPECT_FALSE(m_spkm->IsWatchedScript(raw));
    EXPECT_FALSE(m_spkm->m_watch_pubkeys.contains(pubkey.GetID()));
    EXPECT_TRUE(Records(WalletRecordKeys::WATCHS).empty());
    EXPECT_TRUE(Records(WalletRecordKeys::WATCHMETA).empty());
    // Two scripts go but one signal comes: after the first removal another script is still
    // watched, so the status has not changed yet.
    EXPECT_EQ(watch_only_status, std::vector<bool>{false}) << "raised when the last watched script went";
}

TEST_F(LegacyHDChainTest, AWatchedScriptOfAKeyMadeInATopUpIsDroppedInsideItsTransaction)
{
    const CKey seed{FixedKey(42)};
    InstallSeed(seed);
    // This is the script of external child 0, the very key the top-up below makes first.
    const CScript watched{ScriptForDestination(PKHashOfPubKey(ChildPubKey(seed, {HARD, HARD, HARD})))};
    {
        WalletBatch batch{*m_db};
        ASSERT_TRUE(batch.StoreWatchOnly(watched, KeyOriginMetadata{100}));
    }
    ASSERT_TRUE(m_spkm->LoadWatchScript(watched));
    // Read after the setup above, whose own writes must not count.
    const int commits_before{m_db->m_record.commits};

    ASSERT_TRUE(m_spkm->TopUp(1));
    EXPECT_FALSE(m_spkm->IsWatchedScript(watched));
    EXPECT_TRUE(Records(WalletRecordKeys::WATCHS).empty());
    // One commit covers the new keys and the removal of the watched script. A removal in a
    // transaction of its own would raise the count further, and could leave the database with one
    // change but not the other.
    EXPECT_EQ(m_db->m_record.commits, commits_before + 1);
}

TEST_F(LegacyHDChainTest, AddedScriptsAreWrittenAndClearTheBlankFlag)
{
    m_storage->SetWalletFlag(WALLET_FLAG_BLANK_WALLET);
    const CScript script{ScriptForRawPubKey(FixedKey(5).ComputePubKey())};
    ASSERT_TRUE(m_spkm->AddCScript(script));
    EXPECT_EQ(Records(WalletRecordKeys::CSCRIPT).size(), 1u);
    EXPECT_FALSE(m_storage->IsWalletFlagSet(WALLET_FLAG_BLANK_WALLET));
    EXPECT_FALSE(m_spkm->AddCScript(script)) << "its record is there already";
}

// Keys and metadata are put in through the load calls, which fill memory without writing records.
// A metadata record found afterwards was therefore written by the upgrade itself.
class LegacyKeyOriginUpgradeTest : public LegacyHDChainTest
{
protected:
    /** Metadata of a key derived from the seed, stored before key origins were kept. */
    static KeyOriginMetadata OldDerived(const CKeyID& seed_id, const std::string& path, int32_t version)
    {
        KeyOriginMetadata meta{100};
        // Set by hand so that the entry looks older than the version that keeps origins;
        // has_key_origin is left unset for the same reason.
        meta.version = version;
        meta.hdKeypath = path;
        meta.chain_seed_id = seed_id;
        return meta;
    }

    void LoadKeyWithMeta(const CKey& key, const KeyOriginMetadata& meta)
    {
        ASSERT_TRUE(m_spkm->LoadKey(key, key.ComputePubKey()));
        m_spkm->LoadKeyMeta(key.ComputePubKey().GetID(), meta);
    }
};

TEST_F(LegacyKeyOriginUpgradeTest, DerivedKeysGainTheirOriginsAndOthersStayAsTheyWere)
{
    const CKey seed{FixedKey(42)};
    const CKeyID seed_id{seed.ComputePubKey().GetID()};
    // The path "s" marks the seed's own entry. It is no derivation path, so the upgrade has to
    // pass over it instead of trying to parse it.
    KeyOriginMetadata seed_meta{OldDerived(seed_id, "s", 10)};
    LoadKeyWithMeta(seed, seed_meta);

    // The first two keys must be upgraded. The other three must be left alone, each for its own
    // reason: an origin already known, no seed at all, and a seed the store does not hold.
    const CKey v10{FixedKey(1)}, v11{FixedKey(2)}, with_origin{FixedKey(3)}, random{FixedKey(4)}, orphan{FixedKey(5)};
    LoadKeyWithMeta(v10, OldDerived(seed_id, "m/0'/0'/3'", 10));
    LoadKeyWithMeta(v11, OldDerived(seed_id, "m/0'/1'/7'", 11));
    KeyOriginMetadata known_origin{OldDerived(seed_id, "m/0'/0'/9'", 12)};
    known_origin.has_key_origin = true;
    // A made-up fingerprint: if the upgrade worked this origin out again from the seed, the
    // comparison below would show it.
    known_origin.origin.fingerprint = {1, 2, 3, 4};
    LoadKeyWithMeta(with_origin, known_origin);
    LoadKeyWithMeta(random, KeyOriginMetadata{100});
    // Its seed is not in the store: nothing can be said of its origin.
    const KeyOriginMetadata orphan_meta{OldDerived(FixedKey(77).ComputePubKey().GetID(), "m/0'/0'/1'", 10)};
    LoadKeyWithMeta(orphan, orphan_meta);

    m_spkm->FillKeyOriginMetadata();

    const struct {
        const CKey* key;
        std::vector<uint32_t> path;
    } upgraded[]{{&v10, {HARD, HARD, HARD | 3}}, {&v11, {HARD, HARD | 1, HARD | 7}}};
    // The path is rebuilt from the stored text, so "m/0'/1'/7'" becomes {HARD, HARD | 1, HARD |
    // 7}, and the result is written to the database as well.
    for (const auto& u : upgraded) {
        const KeyOriginMetadata meta{MetadataOf(u.key->ComputePubKey())};
        EXPECT_TRUE(meta.has_key_origin);
        EXPECT_EQ(meta.version, KeyOriginMetadata::VERSION_WITH_KEY_ORIGIN);
        EXPECT_EQ(meta.origin.fingerprint, MasterFingerprint(seed));
        EXPECT_EQ(meta.origin.path, u.path);
        EXPECT_EQ(MetadataRecord(u.key->ComputePubKey()), meta);
    }
    EXPECT_EQ(MetadataOf(seed.ComputePubKey()), seed_meta);
    EXPECT_EQ(MetadataOf(with_origin.ComputePubKey()), known_origin);
    EXPECT_EQ(MetadataOf(random.ComputePubKey()), KeyOriginMetadata{100});
    EXPECT_EQ(MetadataOf(orphan.ComputePubKey()), orphan_meta);
    // The key whose seed is absent gets no record; the upgrade logs the matter and carries on with
    // the other keys.
    EXPECT_FALSE(MetadataRecord(orphan.ComputePubKey()));
    EXPECT_TRUE(Logged("FillKeyOriginMetadata: the seed"));
}

TEST_F(LegacyKeyOriginUpgradeTest, AnUnparsablePathIsAnError)
{
    const CKey seed{FixedKey(42)};
    LoadKeyWithMeta(seed, OldDerived(seed.ComputePubKey().GetID(), "s", 10));
    // Hardened steps are marked with h here, which the upgrade does not accept; the seed is loaded
    // so that the path is the one thing wrong.
    LoadKeyWithMeta(FixedKey(1), OldDerived(seed.ComputePubKey().GetID(), "m/0h/0h/3h", 10));
    // The inner handler checks the message and throws the same exception on, so that the outer
    // macro can still check its type.
    EXPECT_THROW(
        {
            try {
                m_spkm->FillKeyOriginMetadata();
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Invalid stored hdKeypath");
                throw;
            }
        },
        std::runtime_error);
}

TEST_F(LegacyKeyOriginUpgradeTest, NothingHappensWhileLockedOrOnceUpgraded)
{
    const CKey seed{FixedKey(42)};
    const KeyOriginMetadata old{OldDerived(seed.ComputePubKey().GetID(), "m/0'/0'/3'", 10)};
    // Builds a new manager on whatever storage the fixture holds at the time of the call, so the
    // second use picks up the wallet made by NewWallet.
    const auto load_store = [&] {
        m_spkm = std::make_unique<InspectableLegacySPKM>(*m_storage, DEFAULT_TARGET);
        LoadKeyWithMeta(seed, OldDerived(seed.ComputePubKey().GetID(), "s", 10));
        LoadKeyWithMeta(FixedKey(1), old);
    };

    load_store();
    m_storage->SetWalletFlag(WALLET_FLAG_KEY_ORIGIN_METADATA);
    m_spkm->FillKeyOriginMetadata();
    EXPECT_EQ(MetadataOf(FixedKey(1).ComputePubKey()), old) << "already upgraded";

    // The flag set above would stop the upgrade by itself; a new wallet without it leaves the lock
    // as the reason nothing changes.
    NewWallet();
    Encrypt();
    load_store();
    // Locked only once the keys are loaded, so the upgrade finds an old entry it could otherwise
    // have worked on.
    m_storage->Lock();
    m_spkm->FillKeyOriginMetadata();
    EXPECT_EQ(MetadataOf(FixedKey(1).ComputePubKey()), old) << "locked";
}

} // namespace
