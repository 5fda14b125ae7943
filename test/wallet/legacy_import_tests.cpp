// The legacy manager's watched scripts and bulk imports with their skips and times, the encryption of every plain
// key, and its metadata lookups and key listings.

#include <wallet/legacy_spkm_test_util.h>

#include <addresstype.h>
#include <crypto/hex_base.h>
#include <script/solver.h>

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

using namespace wallet;

namespace {

// Checks how the legacy key manager takes in keys, public keys, scripts and watched scripts, and
// how it encrypts its keys and finds their metadata. The tests feed the manager through an import
// or load call, then compare its maps in memory with the records in the database, because the two
// have to agree after a success, a skip or a refusal. Creation times link the cases: what is
// imported may lower the store's first key time, which starts at the largest int64 while no key or
// script is known. A time of 0 means unknown, and for keys and watched scripts it pulls the first
// key time down to 1.
constexpr int64_t LEGACY_NO_KEY_TIME{std::numeric_limits<int64_t>::max()};

class LegacyImportTest : public LegacySpkmTest
{
protected:
    static CScript P2PKHOf(const CKey& key) { return ScriptForDestination(PKHashOfPubKey(key.ComputePubKey())); }

    /** A 1-of-2 bare multisig of two fixed keys, as a redeem script. */
    static CScript RedeemScript(uint8_t first)
    {
        // Uses the keys first and first + 1, so callers step by two: RedeemScript(1), (3) and (5)
        // take the keys 1-2, 3-4 and 5-6 and share none. With sort off, the keys stay in the order
        // given, which keeps the script bytes fixed.
        return ScriptForMultisig(1, {FixedKey(first).ComputePubKey(), FixedKey(first + 1).ComputePubKey()},
                                 /*sort=*/false);
    }

    // Looks in the map in memory with find, since operator[] would create the entry being asked
    // about. A script without metadata gives nullopt, which differs from an entry whose time is 0.
    std::optional<int64_t> ScriptTime(const CScript& script)
    {
        const auto it{m_spkm->m_script_id_metadata.find(ScriptId{script})};
        if (it == m_spkm->m_script_id_metadata.end()) return std::nullopt;
        return it->second.create_time;
    }

    // The counterpart of ScriptTime for watched scripts: it reads the record in the database, so
    // it shows what a reload would find and not what the manager holds in memory.
    std::optional<KeyOriginMetadata> WatchMetaRecord(const CScript& script)
    {
        return MetadataRecordOf(WalletRecordKeys::WATCHMETA, script);
    }
};

// --- scripts ---

TEST_F(LegacyImportTest, AKnownScriptIsSkippedAndKeepsItsTime)
{
    const CScript known{RedeemScript(1)};
    const CScript fresh{RedeemScript(3)};
    ASSERT_TRUE(m_spkm->AddCScript(known));
    // The time goes straight into the map, past the import code, so it does not touch the first
    // key time. It differs from the 1000 used below, so an import that overwrote the known script
    // would show.
    m_spkm->m_script_id_metadata[ScriptId{known}].create_time = 500;

    // A skipped script is no failure: the call still returns true and goes on to the fresh script.
    ASSERT_TRUE(m_spkm->ImportScriptsToStore({known, fresh}, 1000));

    EXPECT_TRUE(Logged("[legacy] Already have script " + EncodeHex(known) + ", skipping"));
    EXPECT_FALSE(Logged("Already have script " + EncodeHex(fresh)));
    EXPECT_EQ(ScriptTime(known), 500);
    EXPECT_EQ(ScriptTime(fresh), 1000);
    // One record comes from AddCScript and one from the import.
    EXPECT_EQ(Records(WalletRecordKeys::CSCRIPT).size(), 2u);
    EXPECT_EQ(m_spkm->FirstKeyTime(), 1000) << "the timestamp lowers the first key time after the loop";

    // Timestamp 0: no time is set and the first key time stays.
    const CScript timeless{RedeemScript(5)};
    ASSERT_TRUE(m_spkm->ImportScriptsToStore({timeless}, 0));
    // There is no map entry at all here, as opposed to an entry with time 0. The script itself is
    // still stored, as the last check shows.
    EXPECT_EQ(ScriptTime(timeless), std::nullopt);
    EXPECT_EQ(m_spkm->FirstKeyTime(), 1000);
    EXPECT_TRUE(m_spkm->HasCScriptId(ScriptId{timeless}));
}

TEST_F(LegacyImportTest, AFailedScriptWriteStopsTheImportAndKeepsWhatWasWritten)
{
    // The store refuses a script over 520 bytes: the import stops there and the first script stays.
    CScript oversized;
    // OP_NOP takes one byte, so 600 of them make a script of 600 bytes, 80 over the limit.
    for (int i = 0; i < 600; ++i) oversized.AppendOpcode(OP_NOP);
    const CScript small{RedeemScript(1)};
    const std::set<CScript> scripts{small, oversized};
    // A std::set iterates in the order of its elements' comparison and not in the order written
    // above. The test therefore asks which script comes first: if it is the small one, one record
    // is written before the failure, otherwise none.
    const bool small_first{*scripts.begin() == small};
    EXPECT_FALSE(m_spkm->ImportScriptsToStore(scripts, 1000));
    EXPECT_EQ(Records(WalletRecordKeys::CSCRIPT).size(), small_first ? 1u : 0u);
    EXPECT_EQ(m_spkm->FirstKeyTime(), LEGACY_NO_KEY_TIME) << "the first key time is lowered only after the loop";
}

// --- private keys ---

TEST_F(LegacyImportTest, PrivateKeysGetTheTimestampEvenZero)
{
    // Pairs the imported timestamp with the first key time it must lead to. The key's own metadata
    // keeps a 0 as it is, while the first key time turns it into 1.
    struct Row {
        int64_t timestamp;
        int64_t first_key_time;
    };
    for (const Row row : {Row{0, 1}, Row{700, 700}}) {
        SCOPED_TRACE(row.timestamp);
        // Each row needs a new store, because the first key time moves downwards: after the first
        // row it is 1, and an import at 700 would leave it there.
        NewWallet();
        const CKey key{FixedKey(1)};
        const CPubKey pubkey{key.ComputePubKey()};
        ASSERT_TRUE(m_spkm->ImportPrivKeysToStore({{pubkey.GetID(), key}}, row.timestamp));
        // The time is checked in memory here and in the database record further down, since the
        // import has to write both.
        EXPECT_EQ(m_spkm->m_key_metadata.at(pubkey.GetID()).create_time, row.timestamp);
        EXPECT_EQ(m_spkm->FirstKeyTime(), row.first_key_time);
        ASSERT_EQ(Records(WalletRecordKeys::KEY).size(), 1u);
        EXPECT_EQ(MetadataRecord(pubkey)->create_time, row.timestamp);
        EXPECT_EQ(m_spkm->IsMine(P2PKHOf(key)), ISMINE_SPENDABLE);
    }
}

TEST_F(LegacyImportTest, AHeldKeyIsSkipped)
{
    const CKey held{FixedKey(1)};
    // The uncompressed form gives a public key of 65 bytes, hence the 130 hex digits checked
    // below, and shows that the import takes keys of either form.
    const CKey fresh{FixedKey(2, /*compressed=*/false)};
    ASSERT_TRUE(m_spkm->ImportPrivKeysToStore({{held.ComputePubKey().GetID(), held}}, 300));

    // Both keys go in with the later time 900. The held key must keep its 300, and the first key
    // time stays at the lower of the two, 300.
    ASSERT_TRUE(m_spkm->ImportPrivKeysToStore(
        {{held.ComputePubKey().GetID(), held}, {fresh.ComputePubKey().GetID(), fresh}}, 900));

    EXPECT_TRUE(Logged("[legacy] Already have key with pubkey " + EncodeHex(held.ComputePubKey()) + ", skipping"));
    EXPECT_EQ(EncodeHex(fresh.ComputePubKey()).size(), 130u);
    EXPECT_EQ(m_spkm->m_key_metadata.at(held.ComputePubKey().GetID()).create_time, 300) << "left alone";
    EXPECT_EQ(m_spkm->m_key_metadata.at(fresh.ComputePubKey().GetID()).create_time, 900);
    EXPECT_EQ(Records(WalletRecordKeys::KEY).size(), 2u);
    EXPECT_EQ(m_spkm->FirstKeyTime(), 300);
}

TEST_F(LegacyImportTest, AKeyWhoseRecordIsRefusedStaysOutOfTheStoreAndItsWatchesStay)
{
    // A watched public key with an imported origin has a metadata record: the key record that would follow it is
    // refused, and neither memory nor file may change, or the key would sign until the next load and its watched
    // scripts be gone from the file.
    const CKey key{FixedKey(1)};
    const CPubKey pubkey{key.ComputePubKey()};
    const CScript watched{P2PKHOf(key)};
    ASSERT_TRUE(m_spkm->AddWatchScript(watched, 500));
    KeyOriginInfo origin;
    origin.fingerprint = {1, 2, 3, 4};
    {
        // The block ends the batch, so the origin's metadata record is in place before the import
        // tries to write the key.
        WalletBatch batch{*m_db};
        ASSERT_TRUE(m_spkm->AddKeyOriginWithBatch(batch, pubkey, origin));
    }
    // Counted before the import, because importing a key can remove the watch on its scripts. An
    // equal count afterwards shows that the refusal came before any such removal reached the file.
    const size_t watch_records{Records(WalletRecordKeys::WATCHS).size()};

    EXPECT_FALSE(m_spkm->ImportPrivKeysToStore({{pubkey.GetID(), key}}, 900));

    EXPECT_FALSE(m_spkm->HasKeyId(pubkey.GetID()));
    // The script still counts as watched and not as spendable, so the key did not slip into memory
    // either.
    EXPECT_EQ(m_spkm->IsMine(watched), ISMINE_WATCHED);
    EXPECT_TRUE(Records(WalletRecordKeys::KEY).empty());
    EXPECT_EQ(Records(WalletRecordKeys::WATCHS).size(), watch_records);
    // A retry meets the same refusal instead of a "held" key that the file lacks.
    EXPECT_FALSE(m_spkm->ImportPrivKeysToStore({{pubkey.GetID(), key}}, 900));
}

// --- public keys and watched scripts ---

TEST_F(LegacyImportTest, PublicKeysEnterThePoolsTheirFlagsName)
{
    const CPubKey external{FixedKey(1).ComputePubKey()};
    const CPubKey internal{FixedKey(2).ComputePubKey()};
    const CPubKey known{FixedKey(3).ComputePubKey()};
    // Makes one key known beforehand, with time 100 and without a place in a pool. It is listed
    // again below with a pool flag, which must have no effect on a key that is skipped.
    ASSERT_TRUE(m_spkm->ImportPubKeysToStore({{known.GetID(), false}}, {{known.GetID(), known}}, {}, false, 100));
    const int64_t max_index{m_spkm->m_max_keypool_index};
    int supply_changes{0};
    // Connected after the first import, so the counter sees the second one alone.
    m_spkm->AddressSupplyChanged.connect([&] { ++supply_changes; });

    KeyOriginInfo origin;
    origin.fingerprint = {0xd3, 0x4d, 0xb3, 0x3f};
    origin.path = {HARD | 44, HARD | 0, 7};
    // The order of this list decides the pool indexes, and the bool picks the internal pool. The
    // known key and the empty id, which has no entry in the public key map, are passed over
    // without using up an index, so the external key gets max_index + 1 and the internal one
    // max_index + 2.
    const std::vector<std::pair<CKeyID, bool>> order{
        {external.GetID(), false}, {known.GetID(), true}, {internal.GetID(), true}, {CKeyID{}, false}};
    const std::map<CKeyID, CPubKey> pubkeys{
        {external.GetID(), external}, {internal.GetID(), internal}, {known.GetID(), known}};
    // The known key has an origin here too. Origins are stored apart from the skip of known keys,
    // so it gains one while its time stays 100.
    const std::map<CKeyID, std::pair<CPubKey, KeyOriginInfo>> origins{{known.GetID(), {known, origin}},
                                                                       {external.GetID(), {external, origin}}};
    ASSERT_TRUE(m_spkm->ImportPubKeysToStore(order, pubkeys, origins, /*add_keypool=*/true, 2000));

    EXPECT_EQ(supply_changes, 2) << "once per key that joined a pool";
    EXPECT_TRUE(Logged("[legacy] Already have pubkey " + EncodeHex(known) + ", skipping"));
    EXPECT_EQ(m_spkm->setExternalKeyPool, (std::set<int64_t>{max_index + 1}));
    EXPECT_EQ(m_spkm->setInternalKeyPool, (std::set<int64_t>{max_index + 2}));
    const auto pool{PoolRecords()};
    ASSERT_EQ(pool.size(), 2u);
    EXPECT_EQ(pool.at(max_index + 1).vchPubKey, external);
    EXPECT_FALSE(pool.at(max_index + 1).internal);
    EXPECT_EQ(pool.at(max_index + 2).vchPubKey, internal);
    EXPECT_TRUE(pool.at(max_index + 2).internal);

    // Each new key is watched through its raw script with the timestamp; the known one kept its time though its
    // origin was written.
    EXPECT_EQ(m_spkm->IsMine(ScriptForRawPubKey(internal)), ISMINE_WATCHED);
    EXPECT_EQ(WatchMetaRecord(ScriptForRawPubKey(internal))->create_time, 2000);
    EXPECT_EQ(m_spkm->m_key_metadata.at(internal.GetID()).create_time, 2000);
    EXPECT_EQ(m_spkm->m_key_metadata.at(known.GetID()).create_time, 100);
    const auto known_meta{MetadataRecord(known)};
    ASSERT_TRUE(known_meta);
    EXPECT_TRUE(known_meta->has_key_origin);
    // The hardened bit is shown as an apostrophe: HARD | 44, HARD | 0 and 7 read as m/44'/0'/7.
    EXPECT_EQ(known_meta->hdKeypath, "m/44'/0'/7");
    EXPECT_EQ(known_meta->origin.path, origin.path);
    KeyOriginInfo read;
    ASSERT_TRUE(m_spkm->GetKeyOriginById(external.GetID(), read));
    EXPECT_EQ(read.fingerprint, origin.fingerprint);
}

TEST_F(LegacyImportTest, AnOriginWrittenOverOldMetadataSurvivesTheReload)
{
    // Metadata of a version without origin fields, as old files hold it.
    const CPubKey pubkey{FixedKey(1).ComputePubKey()};
    KeyOriginMetadata old_meta{300};
    old_meta.version = KeyOriginMetadata::VERSION_BASIC;
    // Puts the old metadata in memory, where adding the origin finds it and must extend it instead
    // of starting afresh. The time of 300 checked at the end proves that.
    m_spkm->LoadKeyMeta(pubkey.GetID(), old_meta);
    KeyOriginInfo origin;
    origin.fingerprint = {1, 2, 3, 4};
    origin.path = {HARD | 49, 3};
    {
        WalletBatch batch{*m_db};
        ASSERT_TRUE(m_spkm->AddKeyOriginWithBatch(batch, pubkey, origin));
    }
    // Read back from the database on purpose: origin fields that the record's version does not
    // carry would be lost on writing, while the copy in memory would still look complete.
    const auto stored{MetadataRecord(pubkey)};
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->has_key_origin);
    EXPECT_EQ(stored->origin.path, origin.path);
    EXPECT_EQ(stored->origin.fingerprint, origin.fingerprint);
    EXPECT_EQ(stored->create_time, 300);
}

TEST_F(LegacyImportTest, AWatchedScriptWithoutTimeCountsFromTheStart)
{
    bool watch_only_signal{false};
    m_spkm->WatchOnlyStatusChanged.connect([&](bool has) { watch_only_signal = has; });
    const CScript timed{P2PKHOf(FixedKey(1))};
    ASSERT_TRUE(m_spkm->AddWatchScript(timed, 900));
    EXPECT_EQ(m_spkm->FirstKeyTime(), 900);
    EXPECT_TRUE(watch_only_signal);
    EXPECT_EQ(WatchMetaRecord(timed)->create_time, 900);
    EXPECT_EQ(Records(WalletRecordKeys::WATCHS).size(), 1u);

    const CScript timeless{P2PKHOf(FixedKey(2))};
    ASSERT_TRUE(m_spkm->AddWatchScript(timeless));
    // An unknown time might lie before any known one, so the first key time falls from 900 to 1
    // and not to 0.
    EXPECT_EQ(m_spkm->FirstKeyTime(), 1);
    EXPECT_EQ(m_spkm->IsMine(timeless), ISMINE_WATCHED);
}

TEST_F(LegacyImportTest, WatchedImportsSkipOwnedScriptsOnlyWithSolvingData)
{
    const CKey key{FixedKey(1)};
    ASSERT_TRUE(m_spkm->ImportPrivKeysToStore({{key.ComputePubKey().GetID(), key}}, 100));
    const CScript owned{P2PKHOf(key)};
    const CScript other{P2PKHOf(FixedKey(2))};

    // With solving data, a script that the store can already spend is left out without failing the
    // call, and the rest of the set is still watched.
    ASSERT_TRUE(m_spkm->ImportScriptPubKeysToStore({owned, other}, /*have_solving_data=*/true, 400));
    EXPECT_FALSE(m_spkm->IsWatchedScript(owned));
    EXPECT_TRUE(m_spkm->IsWatchedScript(other));
    EXPECT_EQ(WatchMetaRecord(other)->create_time, 400);

    // The same owned script is now accepted: without solving data, ownership is no reason to skip
    // it, so it ends up both owned and watched.
    ASSERT_TRUE(m_spkm->ImportScriptPubKeysToStore({owned}, /*have_solving_data=*/false, 400));
    EXPECT_TRUE(m_spkm->IsWatchedScript(owned));
}

// --- encryption ---

TEST_F(LegacyImportTest, EncryptKeysReplacesEveryPlainKey)
{
    const CKey first{FixedKey(1)};
    const CKey second{FixedKey(2, /*compressed=*/false)};
    ASSERT_TRUE(m_spkm->ImportPrivKeysToStore(
        {{first.ComputePubKey().GetID(), first}, {second.ComputePubKey().GetID(), second}}, 100));
    ASSERT_TRUE(m_spkm->HasPrivateKeys());
    ASSERT_FALSE(m_spkm->HasEncryptedKeys());
    const std::set<CKeyID> ids{first.ComputePubKey().GetID(), second.ComputePubKey().GetID()};
    EXPECT_EQ(m_spkm->ListKeyIds(), ids);

    const CKeyingMaterial master_key{Encrypt()};
    {
        // The batch carries the swap of records: the two plain key records go and two encrypted
        // ones take their place, as the counts below show.
        WalletBatch batch{*m_db};
        ASSERT_TRUE(m_spkm->EncryptKeys(master_key, &batch));
    }
    EXPECT_TRUE(m_spkm->m_keys.empty());
    EXPECT_TRUE(m_spkm->HasEncryptedKeys());
    // Private keys still count as present although the map of plain keys is empty, because the
    // encrypted ones are counted too.
    EXPECT_TRUE(m_spkm->HasPrivateKeys());
    EXPECT_EQ(m_spkm->ListKeyIds(), ids) << "the encrypted keys' ids";
    EXPECT_TRUE(Records(WalletRecordKeys::KEY).empty());
    EXPECT_EQ(Records(WalletRecordKeys::CRYPTED_KEY).size(), 2u);
    CKey read;
    // Reading the uncompressed key back and comparing it whole shows that decryption restores its
    // form as well as its secret.
    ASSERT_TRUE(m_spkm->GetKey(second.ComputePubKey().GetID(), read));
    EXPECT_EQ(read, second);
    EXPECT_TRUE(m_spkm->CheckDecryptionKey(master_key));

    // A store that already holds encrypted keys is left as it is, plain keys included.
    {
        // The map is changed directly, so the test has to take the store's mutex itself. The block
        // releases it before EncryptKeys is called.
        std::lock_guard lock{m_spkm->m_key_store_mutex};
        m_spkm->m_keys[FixedKey(3).ComputePubKey().GetID()] = FixedKey(3); // as a damaged file may leave it
    }
    // The encrypted keys already present make the call refuse. The one plain key and the two
    // encrypted keys stay where they were, and no batch is needed for that.
    EXPECT_FALSE(m_spkm->EncryptKeys(master_key, nullptr));
    EXPECT_EQ(m_spkm->m_keys.size(), 1u);
    EXPECT_EQ(m_spkm->m_crypted_keys.size(), 2u);
}

// --- metadata ---

TEST_F(LegacyImportTest, MetadataOfADestinationAndLoadedTimes)
{
    const CKey key{FixedKey(1)};
    const CPubKey pubkey{key.ComputePubKey()};
    m_spkm->LoadKeyMeta(pubkey.GetID(), KeyOriginMetadata{1500});
    EXPECT_EQ(m_spkm->FirstKeyTime(), 1500);
    ASSERT_TRUE(m_spkm->LoadKey(key, pubkey));
    const CScript watched{P2PKHOf(FixedKey(2))};
    ASSERT_TRUE(m_spkm->LoadWatchScript(watched));
    // Loading metadata lowers the first key time just as an import does: from 1500, set by the
    // key, to 800.
    m_spkm->LoadScriptMeta(ScriptId{watched}, KeyOriginMetadata{800});
    EXPECT_EQ(m_spkm->FirstKeyTime(), 800);

    const auto by_key{m_spkm->KeyMetadataFor(PKHashOfPubKey(pubkey))};
    ASSERT_TRUE(by_key);
    EXPECT_EQ(by_key->create_time, 1500);
    // The witness form of the key finds the same key metadata.
    EXPECT_EQ(m_spkm->KeyMetadataFor(WitnessV0KeyHash{uint160{pubkey.GetID()}})->create_time, 1500);
    CTxDestination watched_dest;
    ASSERT_TRUE(DestinationFromScript(watched, watched_dest));
    // No key metadata exists for this destination, so the lookup has to find the entry stored
    // under the id of its script.
    EXPECT_EQ(m_spkm->KeyMetadataFor(watched_dest)->create_time, 800);
    EXPECT_FALSE(m_spkm->KeyMetadataFor(PKHashOfPubKey(FixedKey(9).ComputePubKey())));

    m_spkm->LoadScriptMeta(ScriptId{watched}, KeyOriginMetadata{0});
    EXPECT_EQ(m_spkm->FirstKeyTime(), 1) << "a metadata time of 0 counts from the start";
}

} // namespace
