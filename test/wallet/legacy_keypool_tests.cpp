// The legacy key pool: top-up of every chain, reservations, used-key detection, rebuilds and upgrades, and the
// refusals of bad requests.

#include <wallet/legacy_spkm_test_util.h>

#include <addresstype.h>
#include <crypto/hex_base.h>
#include <outputtype.h>
#include <script/solver.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

using namespace wallet;

namespace {

// Follows the legacy key pool from its first filling to its rebuild, comparing the index sets in
// memory with the pool records in the database. A top-up fills the external pool, then the
// internal one, from a single run of indexes: with the fixture's usual target of three keys, a
// split wallet gets 1 to 3 external and 4 to 6 internal. A reservation takes an index out of its
// set but leaves the record in place until it is committed, which deletes the record, or released,
// which puts the index back. New keys count on from the highest index seen, so the exact index
// sets in the tests tell which keys were kept, dropped or added.
const std::string LEGACY_KEYPOOL_RAN_OUT{"Error: Keypool ran out, please call keypoolrefill first"};

class LegacyKeyPoolTest : public LegacySpkmTest
{
protected:
    // The mock time holds for the whole process, so it is reset to 0, which brings back the real
    // clock, before the base class clears up. Otherwise a time set in one test would leak into the
    // next.
    void TearDown() override
    {
        SetMockTime(0);
        LegacySpkmTest::TearDown();
    }

    // Replaces the whole manager to change its target size. What the old one held in memory goes
    // with it, signal connections included, so call this before installing a seed or connecting to
    // a signal.
    void UseTarget(int64_t target) { m_spkm = std::make_unique<InspectableLegacySPKM>(*m_storage, target); }

    static CScript P2PKH(const CPubKey& pubkey) { return ScriptForDestination(PKHashOfPubKey(pubkey)); }

    // Takes the indexes from the database and not from the sets in memory. An index that is
    // reserved but not yet committed therefore still appears here.
    std::set<int64_t> PoolIndexes()
    {
        std::set<int64_t> indexes;
        for (const auto& entry : PoolRecords()) indexes.insert(entry.first);
        return indexes;
    }
};

TEST_F(LegacyKeyPoolTest, FreshSplitWalletFillsBothPoolsInOneCommit)
{
    UseTarget(1000);
    InstallSeed(FixedKey(42));
    ASSERT_EQ(Records(WalletRecordKeys::KEY).size(), 1u) << "the seed";
    // Remembered because installing the seed has made commits of its own. The difference shows
    // that all 2000 keys share one transaction.
    const int commits_before{m_db->m_record.commits};

    ASSERT_TRUE(m_spkm->TopUp());

    EXPECT_EQ(m_db->m_record.commits, commits_before + 1);
    // The 2000 pool keys and the seed's own key.
    EXPECT_EQ(Records(WalletRecordKeys::KEY).size(), 2001u);
    const auto pool{PoolRecords()};
    ASSERT_EQ(pool.size(), 2000u);
    EXPECT_EQ(pool.begin()->first, 1);
    EXPECT_EQ(pool.rbegin()->first, 2000);
    for (const auto& [index, entry] : pool) {
        // The external keys are made first and take the indexes 1 to 1000, so an entry is internal
        // exactly when its index is above 1000.
        ASSERT_EQ(entry.internal, index > 1000) << index;
        ASSERT_FALSE(entry.pre_split) << index;
    }
    EXPECT_TRUE(Logged("[legacy] keypool added 2000 keys (1000 internal), size=2000 (1000 internal)"));
    const auto chain{ChainRecord()};
    // A counter names the next child to derive. Children 0 to 999 are used on each chain, which
    // leaves both counters at 1000.
    EXPECT_EQ(chain->external_counter, 1000);
    EXPECT_EQ(chain->internal_counter, 1000);
    EXPECT_EQ(m_spkm->KeyPoolSize(), 2000u);
}

TEST_F(LegacyKeyPoolTest, AFailedTopUpCommitIsAnError)
{
    InstallSeed(FixedKey(42));
    // The keys can be made and written to the batch as usual; it is the final commit that fails,
    // so the error comes at the very end of the top-up.
    m_db->m_record.fail_commits = true;
    try {
        m_spkm->TopUp();
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Error during keypool top up. Cannot commit changes for wallet [legacy]");
    }
    m_db->m_record.fail_commits = false;
    EXPECT_TRUE(PoolRecords().empty()) << "the transaction was rolled back";
    // Three external and three internal keys remain, so after this error the pool in memory is
    // ahead of the file.
    EXPECT_EQ(m_spkm->KeyPoolSize(), 6u) << "the keys made stay in memory";
}

TEST_F(LegacyKeyPoolTest, TargetZeroMakesOneKeyPerPool)
{
    UseTarget(0);
    InstallSeed(FixedKey(42));
    // The target is 0 both in the manager and in the call, yet each pool gets one key, since an
    // empty pool could serve no request.
    ASSERT_TRUE(m_spkm->TopUp(0));
    EXPECT_EQ(m_spkm->setExternalKeyPool, (std::set<int64_t>{1}));
    EXPECT_EQ(m_spkm->setInternalKeyPool, (std::set<int64_t>{2}));
}

TEST_F(LegacyKeyPoolTest, PreSplitKeysServeInternalRequestsAndReturnToTheirSet)
{
    // This version has HD keys but no separate change chain, so the top-up fills one pool of three
    // keys and makes no internal ones.
    InstallSeed(FixedKey(42), FEATURE_HD);
    ASSERT_TRUE(m_spkm->TopUp());
    ASSERT_EQ(m_spkm->setExternalKeyPool, (std::set<int64_t>{1, 2, 3}));

    bilingual_str error;
    // The upgrade moves the old keys to a set of their own, because they were made before external
    // and internal keys were told apart and fit neither pool.
    ASSERT_TRUE(m_spkm->Upgrade(FEATURE_HD, FEATURE_PRE_SPLIT_KEYPOOL, error));
    EXPECT_EQ(m_spkm->set_pre_split_keypool, (std::set<int64_t>{1, 2, 3}));
    EXPECT_TRUE(m_spkm->setExternalKeyPool.empty());
    for (const auto& [index, entry] : PoolRecords()) EXPECT_TRUE(entry.pre_split) << index;
    EXPECT_EQ(m_storage->Version(), FEATURE_PRE_SPLIT_KEYPOOL);
    EXPECT_EQ(ChainRecord()->version, HDChainState::VERSION_HD_CHAIN_SPLIT);

    // The pre-split key is external, yet it serves the change request without complaint.
    int64_t index;
    KeyPoolEntry entry;
    // Keys from before the split are handed out ahead of the others, so an internal request gets
    // index 1. The check of the entry's kind must let this pass, although it refuses the same
    // mismatch for an ordinary pool key.
    const auto dest{m_spkm->AcquireReservedDestination(OutputType::BECH32, /*internal=*/true, index, entry)};
    ASSERT_TRUE(dest);
    EXPECT_EQ(index, 1);
    EXPECT_FALSE(entry.internal);
    EXPECT_EQ(*dest, DestinationForPubKey(entry.vchPubKey, OutputType::BECH32));

    // The entry's own flag is passed, not that of the request. The index must still return to the
    // pre-split set and not to the external pool, which a false flag alone would suggest.
    m_spkm->ReleaseReservedDestination(index, /*internal=*/false, *dest);
    EXPECT_TRUE(m_spkm->set_pre_split_keypool.contains(1));
    EXPECT_EQ(m_spkm->m_key_to_pool_index.at(entry.vchPubKey.GetID()), 1);
}

TEST_F(LegacyKeyPoolTest, AUsedKeyRetiresEveryOlderKeyOfItsPool)
{
    // With implicit segwit on, each of the three retired keys has its witness script stored,
    // giving three script records. With it off, none is written.
    const struct {
        bool implicit_segwit;
        size_t learned_scripts;
    } cases[]{{false, 0}, {true, 3}};
    for (const auto& c : cases) {
        NewWallet();
        g_wallet_implicit_segwit = c.implicit_segwit;
        UseTarget(5);
        InstallSeed(FixedKey(42));
        ASSERT_TRUE(m_spkm->TopUp());
        const auto pool{PoolRecords()};

        // The target of 5 gives the indexes 1 to 5 external and 6 to 10 internal. Seeing the key
        // at index 3 used retires 1, 2 and 3, as older keys may have been handed out as well.
        const auto marked{m_spkm->MarkUnusedAddresses(P2PKH(pool.at(3).vchPubKey))};

        std::set<CTxDestination> expected;
        for (const int64_t retired : {1, 2, 3}) {
            // A payment may have used any of the address forms of a key, so each retired key is
            // reported in all three: 3 keys times 3 types make the 9 results.
            for (const OutputType type : {OutputType::LEGACY, OutputType::P2SH_SEGWIT, OutputType::BECH32}) {
                expected.insert(DestinationForPubKey(pool.at(retired).vchPubKey, type));
            }
            EXPECT_FALSE(m_spkm->m_key_to_pool_index.contains(pool.at(retired).vchPubKey.GetID()));
        }
        ASSERT_EQ(marked.size(), 9u);
        std::set<CTxDestination> got;
        for (const auto& m : marked) {
            got.insert(m.dest);
            EXPECT_EQ(m.internal, std::optional<bool>{false});
        }
        EXPECT_EQ(got, expected);
        EXPECT_TRUE(Logged("MarkUnusedAddresses: Detected a used keypool key, mark all keypool keys up to this key "
                           "as used"));
        EXPECT_TRUE(Logged("keypool index 3 removed"));
        // Retired, then topped up again with new indexes.
        EXPECT_EQ(m_spkm->setExternalKeyPool, (std::set<int64_t>{4, 5, 11, 12, 13}));
        EXPECT_FALSE(PoolIndexes().contains(1));
        EXPECT_EQ(Records(WalletRecordKeys::CSCRIPT).size(), c.learned_scripts) << c.implicit_segwit;

        // Index 7 is the second internal key, so 6 and 7 are retired, giving 2 times 3 results.
        // The refill continues at 14, after the external keys 11 to 13, and the external pool is
        // not touched.
        const auto marked_change{m_spkm->MarkUnusedAddresses(P2PKH(pool.at(7).vchPubKey))};
        ASSERT_EQ(marked_change.size(), 6u);
        for (const auto& m : marked_change) EXPECT_EQ(m.internal, std::optional<bool>{true});
        EXPECT_EQ(m_spkm->setInternalKeyPool, (std::set<int64_t>{8, 9, 10, 14, 15}));
    }
}

TEST_F(LegacyKeyPoolTest, AKeyOfARetiredSeedExtendsThatChain)
{
    const CKey old_seed{FixedKey(41)};
    const CKeyID old_seed_id{old_seed.ComputePubKey().GetID()};
    KeyOriginMetadata by_text{100};
    by_text.chain_seed_id = old_seed_id;
    // The second step, 1', selects the internal chain and the last step is the child number. This
    // is how the manager learns which chain of which seed a used key belongs to.
    by_text.hdKeypath = "m/0'/1'/7'";
    KeyOriginMetadata by_origin{by_text};
    // Text that is no path, so this row can succeed only if the stored origin is preferred over
    // the text.
    by_origin.hdKeypath = "unused";
    by_origin.has_key_origin = true;
    by_origin.origin.path = {HARD, HARD | 1, HARD | 7};
    KeyOriginMetadata bad_text{by_text};
    bad_text.hdKeypath = "m/0'/x/7'";
    KeyOriginMetadata short_path{by_text};
    short_path.hdKeypath = "m/0'/7'";

    const std::string old_seed_hex{EncodeHex(std::span<const uint8_t>{old_seed_id.data(), CKeyID::size()})};
    const std::string extended_line{"inactive seed with id " + old_seed_hex +
                                    " added 0 external keys, 8 internal keys"};
    // For child 7 the used range ends at 7 + 1 = 8. Where the path cannot be read, the end stays 0
    // and the counter stays at the 2 left by the first top-up, which made children 0 and 1.
    const struct {
        const char* what;
        KeyOriginMetadata meta;
        int64_t used_end;
        int32_t counter;
        std::string logged;
    } cases[]{
        // Children 2 to 10 but the held 7: eight keys, the counter ends at 11.
        {"path text", by_text, 8, 11, extended_line},
        {"stored origin", by_origin, 8, 11, extended_line},
        {"unparsable path", bad_text, 0, 2,
         "MarkUnusedAddresses: Adding inactive seed keys failed, invalid hdKeypath: m/0'/x/7'"},
        {"two-step path", short_path, 0, 2,
         "MarkUnusedAddresses: Adding inactive seed keys failed, invalid path size: 2, has_key_origin: false"},
    };
    for (const auto& c : cases) {
        NewWallet();
        UseTarget(2);
        InstallSeed(old_seed);
        ASSERT_TRUE(m_spkm->TopUp());
        // Installing a second seed moves the first one to the inactive chains, which is the state
        // under test. The old chain's counters must move along with it.
        m_spkm->InstallHDSeed(m_spkm->DeriveNewSeed(FixedKey(42)));
        const unsigned int pool_size{m_spkm->KeyPoolSize()};

        const ExtPrivKey child{DeriveFromSeed(old_seed, {HARD, HARD | 1, HARD | 7})};
        const CPubKey child_pubkey{child.m_key.ComputePubKey()};
        // Child 7 is added by hand, as if another copy of the wallet had handed it out. Its
        // metadata is loaded afterwards, so that the path of this case is the one in force.
        ASSERT_TRUE(m_spkm->AddKeyPubKey(child.m_key, child_pubkey));
        m_spkm->LoadKeyMeta(child_pubkey.GetID(), c.meta);

        // The used key is in no pool, so nothing is retired and the result is empty, even where
        // the old chain is extended.
        EXPECT_TRUE(m_spkm->MarkUnusedAddresses(P2PKH(child_pubkey)).empty()) << c.what;
        const HDChainState& chain{m_spkm->m_inactive_chains.at(old_seed_id)};
        EXPECT_EQ(chain.internal_used_end, c.used_end) << c.what;
        EXPECT_EQ(chain.internal_counter, c.counter) << c.what;
        EXPECT_EQ(chain.external_counter, 2) << c.what;
        EXPECT_TRUE(Logged(c.logged)) << c.what;
        // The keys are stored so that payments to them are seen, never pooled.
        EXPECT_EQ(m_spkm->KeyPoolSize(), pool_size) << c.what;
        const bool extended{c.used_end != 0};
        // Child 10 is the last one the extension reaches. Holding it, or lacking it in the failed
        // cases, confirms that the counter matches the keys in the store.
        EXPECT_EQ(m_spkm->HasKeyId(DeriveFromSeed(old_seed, {HARD, HARD | 1, HARD | 10}).m_key.ComputePubKey().GetID()),
                  extended)
            << c.what;
    }
}

TEST_F(LegacyKeyPoolTest, UpgradeToHDAndTheSplitReplacesTheRandomPool)
{
    // A version from before HD, so the top-up makes random keys in a single pool.
    m_storage->RaiseMinVersion(FEATURE_COMPRESSED_PUBKEYS, nullptr);
    ASSERT_TRUE(m_spkm->TopUp());
    ASSERT_EQ(PoolIndexes(), (std::set<int64_t>{1, 2, 3}));
    ASSERT_FALSE(m_spkm->UsesHDDerivation());

    bilingual_str error;
    // One call crosses two steps: the wallet first gains a seed, then a separate chain for change.
    // Both have to be done before the pool is rebuilt, or the new keys would lack an internal
    // part.
    ASSERT_TRUE(m_spkm->Upgrade(FEATURE_COMPRESSED_PUBKEYS, FEATURE_PRE_SPLIT_KEYPOOL, error));
    EXPECT_TRUE(error.empty());
    EXPECT_TRUE(m_spkm->UsesHDDerivation());
    EXPECT_EQ(m_storage->Version(), FEATURE_PRE_SPLIT_KEYPOOL);
    const auto chain{ChainRecord()};
    ASSERT_TRUE(chain);
    EXPECT_EQ(chain->version, HDChainState::VERSION_HD_CHAIN_SPLIT);
    EXPECT_EQ(chain->seed_id, m_spkm->m_active_hd_chain.seed_id);
    // The random keys were marked pre-split, then dropped by the rebuild; both new pools are full.
    EXPECT_TRUE(m_spkm->set_pre_split_keypool.empty());
    // The random keys held 1 to 3, so the six new keys start at 4.
    EXPECT_EQ(PoolIndexes(), (std::set<int64_t>{4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(m_spkm->setExternalKeyPool, (std::set<int64_t>{4, 5, 6}));
    EXPECT_EQ(m_spkm->setInternalKeyPool, (std::set<int64_t>{7, 8, 9}));
    EXPECT_TRUE(Logged("[legacy] Upgrading wallet to HD"));
    EXPECT_TRUE(Logged("[legacy] Upgrading wallet to use HD chain split"));
    EXPECT_TRUE(Logged("[legacy] LegacyScriptPubKeyMan::NewKeyPool rewrote keypool"));
}

TEST_F(LegacyKeyPoolTest, AReopenedStoreNeverReusesAPoolIndex)
{
    // Keeps witness scripts from being stored along the way, so the test deals with the pool
    // alone.
    g_wallet_implicit_segwit = false;
    InstallSeed(FixedKey(42));
    ASSERT_TRUE(m_spkm->GetNewDestination(OutputType::LEGACY));
    ASSERT_EQ(PoolIndexes(), (std::set<int64_t>{2, 3, 4, 5, 6}));

    Reload();
    // The highest index is found again from the records, although index 1 is no longer among them.
    EXPECT_EQ(m_spkm->m_max_keypool_index, 6);
    EXPECT_EQ(m_spkm->setExternalKeyPool, (std::set<int64_t>{2, 3}));
    EXPECT_EQ(m_spkm->setInternalKeyPool, (std::set<int64_t>{4, 5, 6}));
    ASSERT_TRUE(m_spkm->TopUp());
    // One external key was handed out, so one is missing, and it gets index 7 after the highest
    // known index 6.
    EXPECT_EQ(m_spkm->setExternalKeyPool, (std::set<int64_t>{2, 3, 7}));

    // Rebuilt after another reopening, the pool still counts on from the highest index seen.
    Reload();
    ASSERT_TRUE(m_spkm->NewKeyPool());
    EXPECT_EQ(PoolIndexes(), (std::set<int64_t>{8, 9, 10, 11, 12, 13}));
    // The first top-up used children 0 to 2, the refill child 3 and the rebuild children 4 to 6,
    // so the next one is 7.
    EXPECT_EQ(m_spkm->m_active_hd_chain.external_counter, 7) << "the reloaded chain counts on too";
}

TEST_F(LegacyKeyPoolTest, OnlyTheLegacyOutputTypesAreServed)
{
    InstallSeed(FixedKey(42));
    ASSERT_TRUE(m_spkm->TopUp());
    const std::string refused{
        "Error: Legacy wallets only support the \"legacy\", \"p2sh-segwit\", and \"bech32\" address types"};
    // Both ways of getting a destination must refuse the type before they draw a key. The checks
    // after the loop show that the pool is still full and nothing is reserved.
    for (const OutputType type : {OutputType::BECH32M, OutputType::MLDSA87, OutputType::MLDSA44}) {
        const auto dest{m_spkm->GetNewDestination(type)};
        ASSERT_FALSE(dest);
        EXPECT_EQ(util::ResultErrorText(dest).untranslated, refused) << OutputTypeName(type);
        int64_t index;
        KeyPoolEntry entry;
        const auto reserved{m_spkm->AcquireReservedDestination(type, false, index, entry)};
        ASSERT_FALSE(reserved);
        EXPECT_EQ(util::ResultErrorText(reserved).untranslated, refused) << OutputTypeName(type);
    }
    EXPECT_EQ(m_spkm->KeyPoolSize(), 6u);
    EXPECT_TRUE(m_spkm->m_index_to_reserved_key.empty());
}

TEST_F(LegacyKeyPoolTest, DamagedPoolEntriesStopTheReservation)
{
    const CPubKey held{FixedKey(5).ComputePubKey()}, not_held{FixedKey(6).ComputePubKey()};
    // The record is what the database holds and loaded is what the manager believes. Each case
    // sets them apart, or names a key the store lacks, to meet one of the three checks made during
    // a reservation.
    const struct {
        const char* what;
        std::optional<KeyPoolEntry> record;
        KeyPoolEntry loaded;
        std::string error;
    } cases[]{
        {"record missing", std::nullopt, KeyPoolEntry{held, false}, "ReserveKeyFromKeyPool: read failed"},
        {"key not held", KeyPoolEntry{not_held, false}, KeyPoolEntry{not_held, false},
         "ReserveKeyFromKeyPool: unknown key in key pool"},
        {"record says change", KeyPoolEntry{held, true}, KeyPoolEntry{held, false},
         "ReserveKeyFromKeyPool: keypool entry misclassified"},
    };
    for (const auto& c : cases) {
        NewWallet();
        // No top-up follows, so index 9 is the only one in the pool and must be the one that is
        // picked.
        InstallSeed(FixedKey(42));
        ASSERT_TRUE(m_spkm->AddKeyPubKey(FixedKey(5), held));
        if (c.record) {
            WalletBatch batch{*m_db};
            ASSERT_TRUE(batch.StorePool(9, *c.record));
        }
        m_spkm->LoadPoolEntry(9, c.loaded);
        int64_t index;
        KeyPoolEntry entry;
        try {
            // Called directly, since AcquireReservedDestination would top up the pool first and
            // then pick from other entries as well.
            m_spkm->ReserveKeyFromKeyPool(index, entry, /*internal=*/false);
            ADD_FAILURE() << c.what << ": no error";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), c.error) << c.what;
        }
        // The index is taken out of the set before the checks run and is not put back when they
        // throw, so the same damaged entry is not picked again.
        EXPECT_TRUE(m_spkm->setExternalKeyPool.empty()) << c.what << ": the index has left its set";
        EXPECT_TRUE(m_spkm->m_index_to_reserved_key.empty()) << c.what;
    }
}

TEST_F(LegacyKeyPoolTest, AnEmptyPoolWhileLockedRunsOut)
{
    Encrypt();
    // The seed is stored while the wallet is still unlocked. Once it is locked, no key can be
    // derived from the seed, and the pool, which was not topped up, stays empty.
    InstallSeed(FixedKey(42));
    m_storage->Lock();
    const auto dest{m_spkm->GetNewDestination(OutputType::BECH32)};
    ASSERT_FALSE(dest);
    EXPECT_EQ(util::ResultErrorText(dest).untranslated, LEGACY_KEYPOOL_RAN_OUT);
    int64_t index;
    KeyPoolEntry entry;
    const auto reserved{m_spkm->AcquireReservedDestination(OutputType::BECH32, true, index, entry)};
    ASSERT_FALSE(reserved);
    EXPECT_EQ(util::ResultErrorText(reserved).untranslated, LEGACY_KEYPOOL_RAN_OUT);
    // The caller gets -1 instead of an unset index, so it can tell that nothing was reserved.
    EXPECT_EQ(index, -1);
}

TEST_F(LegacyKeyPoolTest, WithoutPrivateKeysAnEmptyPoolRunsOutInsteadOfCommittingNothing)
{
    // A pre-HD version says keys can always be made; the flag says none may be.
    m_storage->SetWalletFlag(WALLET_FLAG_DISABLE_PRIVATE_KEYS);
    // This answer alone is not enough to hand out a key, so the calls below have to notice the
    // flag themselves and report failure without writing anything.
    EXPECT_TRUE(m_spkm->CanProvideAddresses(false));
    CPubKey pubkey;
    EXPECT_FALSE(m_spkm->TakePoolKey(pubkey, OutputType::LEGACY));
    const auto dest{m_spkm->GetNewDestination(OutputType::LEGACY)};
    ASSERT_FALSE(dest);
    EXPECT_EQ(util::ResultErrorText(dest).untranslated, LEGACY_KEYPOOL_RAN_OUT);
    EXPECT_FALSE(m_spkm->TopUp());
    EXPECT_FALSE(m_spkm->NewKeyPool());
    EXPECT_TRUE(Records(WalletRecordKeys::KEY).empty());
    EXPECT_TRUE(PoolRecords().empty());
}

TEST_F(LegacyKeyPoolTest, PreHDWalletHandsOutRandomKeys)
{
    EXPECT_TRUE(m_spkm->CanProvideAddresses(false));
    const auto dest{m_spkm->GetNewDestination(OutputType::LEGACY)};
    ASSERT_TRUE(dest);
    const CKeyID keyid{KeyIdFromPKHash(std::get<PKHash>(*dest))};
    EXPECT_TRUE(m_spkm->HasKeyId(keyid));
    // An empty path marks a key that was made at random and not derived from a seed.
    EXPECT_TRUE(m_spkm->m_key_metadata.at(keyid).hdKeypath.empty());
    EXPECT_FALSE(m_spkm->UsesHDDerivation());
}

TEST_F(LegacyKeyPoolTest, ReservationsAreCommittedOrReleased)
{
    // With this on, witness scripts could be stored at other moments too. Off, the script found
    // after the commit must come from the commit itself.
    g_wallet_implicit_segwit = false;
    UseTarget(2);
    InstallSeed(FixedKey(42));
    int supply_changes{0};
    // Connected after UseTarget, which replaces the manager and would drop the connection.
    m_spkm->AddressSupplyChanged.connect([&] { ++supply_changes; });

    int64_t index;
    KeyPoolEntry entry;
    const auto dest{m_spkm->AcquireReservedDestination(OutputType::BECH32, /*internal=*/false, index, entry)};
    ASSERT_TRUE(dest);
    EXPECT_EQ(index, 1);
    EXPECT_EQ(supply_changes, 2) << "the top-up and the reservation";
    EXPECT_EQ(m_spkm->m_index_to_reserved_key.at(1), entry.vchPubKey.GetID());
    EXPECT_FALSE(m_spkm->m_key_to_pool_index.contains(entry.vchPubKey.GetID()));
    EXPECT_TRUE(PoolIndexes().contains(1)) << "a reserved key keeps its record";
    const CScript witness{ScriptForDestination(*dest)};
    // The key is in the store, but its witness address is not recognised until the matching script
    // is stored. That happens on commit, so an address that is given back leaves no trace.
    EXPECT_EQ(m_spkm->IsMine(witness), ISMINE_NO);

    m_spkm->CommitReservedDestination(index, OutputType::BECH32);
    EXPECT_FALSE(PoolIndexes().contains(1));
    EXPECT_TRUE(m_spkm->m_index_to_reserved_key.empty());
    EXPECT_EQ(m_spkm->IsMine(witness), ISMINE_SPENDABLE) << "its witness script was learned";
    EXPECT_EQ(Records(WalletRecordKeys::CSCRIPT).size(), 1u);
    EXPECT_TRUE(Logged("[legacy] keypool reserve 1"));
    EXPECT_TRUE(Logged("[legacy] keypool keep 1"));

    const auto change{m_spkm->AcquireReservedDestination(OutputType::LEGACY, /*internal=*/true, index, entry)};
    ASSERT_TRUE(change);
    // The target of 2 gives 1 and 2 to the external pool, so the internal one starts at 3.
    EXPECT_EQ(index, 3);
    EXPECT_TRUE(entry.internal);
    // The release restores both the set and the map from key to index. Without the map entry, a
    // later payment to this key would not be recognised as using a pool key.
    m_spkm->ReleaseReservedDestination(index, /*internal=*/true, *change);
    EXPECT_TRUE(m_spkm->setInternalKeyPool.contains(3));
    EXPECT_EQ(m_spkm->m_key_to_pool_index.at(entry.vchPubKey.GetID()), 3);
    EXPECT_TRUE(Logged("[legacy] keypool return 3"));

    // An index that is not reserved changes nothing.
    const unsigned int size{m_spkm->KeyPoolSize()};
    // Index 3 was released and index 1 was committed, so neither is reserved any more. The lookup
    // must throw before anything is changed, or index 3 would lose its record while still in the
    // pool.
    EXPECT_THROW(m_spkm->CommitReservedDestination(3, OutputType::LEGACY), std::out_of_range);
    EXPECT_THROW(m_spkm->ReleaseReservedDestination(1, false, *dest), std::out_of_range);
    EXPECT_EQ(m_spkm->KeyPoolSize(), size);
    EXPECT_TRUE(PoolIndexes().contains(3));
}

TEST_F(LegacyKeyPoolTest, ReservingFromAnEmptySetChangesNothing)
{
    InstallSeed(FixedKey(42));
    int supply_changes{0};
    m_spkm->AddressSupplyChanged.connect([&] { ++supply_changes; });
    // The outputs start with plausible values, so the checks show that the call resets them and
    // does not leave a caller with an old index or key.
    int64_t index{7};
    KeyPoolEntry entry{FixedKey(5).ComputePubKey(), false};
    // This call does not fill the pool by itself: with a usable seed in place it still finds the
    // set empty and returns false.
    EXPECT_FALSE(m_spkm->ReserveKeyFromKeyPool(index, entry, /*internal=*/true));
    EXPECT_EQ(index, -1);
    EXPECT_FALSE(entry.vchPubKey.IsValid());
    EXPECT_EQ(supply_changes, 0);
}

TEST_F(LegacyKeyPoolTest, OldestKeyTimeIsThatOfTheOldestPoolKey)
{
    InstallSeed(FixedKey(42));
    SetMockTime(5000);
    EXPECT_EQ(m_spkm->OldestKeyPoolTime(), 5000) << "no key: now";
    SetMockTime(1000);
    ASSERT_TRUE(m_spkm->TopUp());
    SetMockTime(3000);
    // The pool keys were made at 1000, and moving the clock on to 3000 does not change that.
    EXPECT_EQ(m_spkm->OldestKeyPoolTime(), 1000);
}

TEST_F(LegacyKeyPoolTest, SetupKeyGenerationReplacesTheSeedOnlyWhenForced)
{
    const CPubKey old_seed{InstallSeed(FixedKey(42))};
    ASSERT_TRUE(m_spkm->TopUp());
    // Without force, an existing seed is reason enough to refuse, which keeps a repeated setup
    // from replacing the wallet's keys.
    EXPECT_FALSE(m_spkm->SetupKeyGeneration(/*force=*/false));
    EXPECT_EQ(m_spkm->m_active_hd_chain.seed_id, old_seed.GetID());

    ASSERT_TRUE(m_spkm->SetupKeyGeneration(/*force=*/true));
    EXPECT_NE(m_spkm->m_active_hd_chain.seed_id, old_seed.GetID());
    // The old seed is kept as inactive, so that payments to keys derived from it can still be
    // followed.
    EXPECT_TRUE(m_spkm->m_inactive_chains.contains(old_seed.GetID()));
    // The keys 1 to 6 came from the old seed and are dropped; six new ones take 7 to 12. The loop
    // below checks that each of them belongs to the new seed.
    EXPECT_EQ(PoolIndexes(), (std::set<int64_t>{7, 8, 9, 10, 11, 12}));
    for (const auto& [index, entry] : PoolRecords()) {
        EXPECT_EQ(m_spkm->m_key_metadata.at(entry.vchPubKey.GetID()).chain_seed_id,
                  m_spkm->m_active_hd_chain.seed_id)
            << index;
    }
}

TEST_F(LegacyKeyPoolTest, SetupKeyGenerationRefusesALockedStore)
{
    Encrypt();
    m_storage->RaiseMinVersion(FEATURE_LATEST, nullptr);
    m_storage->Lock();
    // Even force does not get past the lock, as a new seed could not be stored encrypted. The
    // refusal has to come before the chain is changed.
    EXPECT_FALSE(m_spkm->SetupKeyGeneration(/*force=*/true));
    EXPECT_FALSE(m_spkm->UsesHDDerivation());
}

TEST_F(LegacyKeyPoolTest, PoolEntriesLoadIntoTheSetOfTheirFlags)
{
    const auto entry_of = [](uint8_t n, bool internal, bool pre_split, int64_t time) {
        KeyPoolEntry entry{FixedKey(n).ComputePubKey(), internal};
        entry.pre_split = pre_split;
        entry.time = time;
        return entry;
    };
    const CKeyID described{FixedKey(3).ComputePubKey().GetID()};
    m_spkm->LoadKeyMeta(described, KeyOriginMetadata{777});

    // The highest index is loaded first, so a manager that merely kept the last index it saw would
    // end at 7 and not at 12.
    m_spkm->LoadPoolEntry(12, entry_of(1, /*internal=*/false, /*pre_split=*/false, 100));
    m_spkm->LoadPoolEntry(4, entry_of(2, /*internal=*/true, /*pre_split=*/false, 200));
    // The pre-split flag decides before the internal one: with both set, the entry goes to the
    // pre-split set.
    m_spkm->LoadPoolEntry(7, entry_of(3, /*internal=*/true, /*pre_split=*/true, 300));

    EXPECT_EQ(m_spkm->setExternalKeyPool, (std::set<int64_t>{12}));
    EXPECT_EQ(m_spkm->setInternalKeyPool, (std::set<int64_t>{4}));
    EXPECT_EQ(m_spkm->set_pre_split_keypool, (std::set<int64_t>{7}));
    EXPECT_EQ(m_spkm->m_max_keypool_index, 12);
    EXPECT_EQ(m_spkm->m_key_to_pool_index.at(described), 7);
    // A key without metadata gets its creation time from the entry; stored metadata is kept.
    EXPECT_EQ(m_spkm->m_key_metadata.at(FixedKey(1).ComputePubKey().GetID()).create_time, 100);
    EXPECT_EQ(m_spkm->m_key_metadata.at(described).create_time, 777);
}

TEST_F(LegacyKeyPoolTest, ARebuildKeepsTheReservations)
{
    InstallSeed(FixedKey(42));
    int64_t index;
    KeyPoolEntry entry;
    // The reservation tops up the pool first, so the indexes 1 to 6 exist and 1 is the one taken.
    ASSERT_TRUE(m_spkm->AcquireReservedDestination(OutputType::LEGACY, /*internal=*/false, index, entry));
    ASSERT_TRUE(m_spkm->NewKeyPool());
    EXPECT_FALSE(m_spkm->setExternalKeyPool.contains(index));
    EXPECT_EQ(m_spkm->m_index_to_reserved_key.at(index), entry.vchPubKey.GetID());
    EXPECT_EQ(*m_spkm->setExternalKeyPool.begin(), 7) << "the new keys count on from the highest index";
    // The reservation can still be completed after the rebuild has dropped the pool around it; a
    // lost entry would make this throw.
    m_spkm->CommitReservedDestination(index, OutputType::LEGACY);
    EXPECT_TRUE(m_spkm->m_index_to_reserved_key.empty());
}

TEST_F(LegacyKeyPoolTest, AnOldestKeyWithoutItsRecordIsAnError)
{
    // Loading places the entry in memory and writes no record, so the pool names an index that the
    // database cannot supply.
    m_spkm->LoadPoolEntry(3, KeyPoolEntry{FixedKey(5).ComputePubKey(), false});
    try {
        m_spkm->OldestKeyPoolTime();
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "GetOldestKeyTimeInPool: read oldest key in keypool failed");
    }
}

TEST_F(LegacyKeyPoolTest, DatabaseRewriteForgetsTheSplitSetsOnly)
{
    InstallSeed(FixedKey(42));
    ASSERT_TRUE(m_spkm->TopUp());
    // A pre-split entry at an index far from the others makes it easy to see which set survives.
    m_spkm->LoadPoolEntry(50, [] {
        KeyPoolEntry entry{FixedKey(5).ComputePubKey(), false};
        entry.pre_split = true;
        return entry;
    }());
    m_spkm->OnDatabaseRewrite();
    EXPECT_TRUE(m_spkm->setExternalKeyPool.empty());
    EXPECT_TRUE(m_spkm->setInternalKeyPool.empty());
    // The map from key to index is emptied completely, including the entry for index 50, although
    // that index stays in its set.
    EXPECT_TRUE(m_spkm->m_key_to_pool_index.empty());
    EXPECT_EQ(m_spkm->set_pre_split_keypool, (std::set<int64_t>{50}));
}

} // namespace
