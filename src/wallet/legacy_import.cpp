// The legacy manager's watched scripts and bulk imports, the encryption of every plain key, its metadata lookups and
// key listings, and the metadata loads that keep the earliest key time.

#include <wallet/legacy_scriptpubkeyman.h>

#include <addresstype.h>
#include <crypto/hex_base.h>
#include <hash.h>
#include <script/solver.h>
#include <util/bip32.h>

#include <cassert>
#include <mutex>
#include <span>
#include <utility>

namespace wallet {

// --- watched scripts ---

bool LegacyScriptPubKeyMan::AddWatchScriptWithBatch(WalletBatch& batch, const CScript& script)
{
    // A refusal here returns before any metadata, signal or record is touched.
    if (!AddWatchScriptToStore(script)) return false;
    KeyOriginMetadata meta;
    {
        std::lock_guard lock{m_key_store_mutex};
        // Copied under the lock because the record is written after the lock is released. An
        // importer that knows the birth time must put it in this map before calling; the subscript
        // creates a default entry when there is none.
        meta = m_script_id_metadata[ScriptId{script}];
    }
    // A script without a birth time may have been paid at any time: the rescan must start at the beginning.
    LowerFirstKeyTime(meta.create_time);
    WatchOnlyStatusChanged(true);
    if (!batch.StoreWatchOnly(script, meta)) {
        // Memory must not claim what the file lacks: a retried import would find the script known, skip the write
        // and answer success, and the watch would be gone after the next load.
        ForgetWatchScript(script);
        return false;
    }
    if (m_storage.IsWalletFlagSet(WALLET_FLAG_BLANK_WALLET)) m_storage.ClearBlankFlag(batch);
    return true;
}

// The time has to be in the map first, since the overload called below takes no time and reads it
// from there. An earlier time for the same script is overwritten.
bool LegacyScriptPubKeyMan::AddWatchScriptWithBatch(WalletBatch& batch, const CScript& script, int64_t create_time)
{
    {
        std::lock_guard lock{m_key_store_mutex};
        m_script_id_metadata[ScriptId{script}].create_time = create_time;
    }
    return AddWatchScriptWithBatch(batch, script);
}

bool LegacyScriptPubKeyMan::AddWatchScript(const CScript& script)
{
    WalletBatch batch{m_storage.GetWalletDatabase()};
    return AddWatchScriptWithBatch(batch, script);
}

bool LegacyScriptPubKeyMan::AddWatchScript(const CScript& script, int64_t create_time)
{
    WalletBatch batch{m_storage.GetWalletDatabase()};
    return AddWatchScriptWithBatch(batch, script, create_time);
}

// --- bulk imports ---

bool LegacyScriptPubKeyMan::ImportScriptsToStore(const std::set<CScript>& scripts, int64_t timestamp)
{
    WalletBatch batch{m_storage.GetWalletDatabase()};
    return ImportScriptsToStore(batch, scripts, timestamp, nullptr);
}

// Scripts already held are skipped with their metadata unchanged and still count as success. The
// first refused write ends the import with false, but scripts added before it stay in memory; a
// caller that wants all or nothing passes a journal and hands it to ForgetImport. The mutex must
// be recursive, because AddScriptWithBatch locks it again.
bool LegacyScriptPubKeyMan::ImportScriptsToStore(WalletBatch& batch, const std::set<CScript>& scripts,
                                                 int64_t timestamp, ImportJournal* journal)
{
    std::lock_guard lock{m_key_store_mutex};
    for (const CScript& script : scripts) {
        const ScriptId id{script};
        if (HasCScriptId(id)) {
            WalletLogPrintf("Already have script %s, skipping\n", EncodeHex(script));
            continue;
        }
        // The old metadata is taken before anything can create an entry. No value means there was
        // no entry, so an undo erases it instead of leaving a default one behind.
        const auto meta{m_script_id_metadata.find(id)};
        ImportJournal::Script added{script, meta == m_script_id_metadata.end() ? std::nullopt
                                                                                 : std::optional{meta->second}};
        if (!AddScriptWithBatch(batch, script)) return false;
        if (timestamp > 0) m_script_id_metadata[id].create_time = timestamp;
        // Journaled only once the record is written; a refused script was already taken out of
        // memory by AddScriptWithBatch.
        if (journal) journal->scripts.push_back(std::move(added));
    }
    // Once for the whole set, and also when every script was skipped. A timestamp of zero or less
    // leaves both the scripts' times and the first key time alone.
    if (timestamp > 0) LowerFirstKeyTime(timestamp);
    return true;
}

bool LegacyScriptPubKeyMan::ImportPrivKeysToStore(const std::map<CKeyID, CKey>& privkey_map, int64_t timestamp)
{
    WalletBatch batch{m_storage.GetWalletDatabase()};
    std::lock_guard lock{m_key_store_mutex};
    for (const auto& [id, key] : privkey_map) {
        const CPubKey pubkey{key.ComputePubKey()};
        // Computed from the key just above: only a broken key library makes them differ, and a key stored in that
        // state could never sign.
        assert(key.MatchesPubKey(pubkey));
        if (!ImportCheckedPrivKey(batch, key, pubkey, timestamp, nullptr)) return false;
    }
    return true;
}

// The caller must have proved that the public key belongs to the key, as ImportPrivKeysToStore
// does. A key already held is a success that changes nothing: its old time stays and the journal
// gets no entry, so an undo cannot remove a key that was there before the import.
bool LegacyScriptPubKeyMan::ImportCheckedPrivKey(WalletBatch& batch, const CKey& key, const CPubKey& pubkey,
                                                 int64_t timestamp, ImportJournal* journal)
{
    std::lock_guard lock{m_key_store_mutex};
    const CKeyID id{pubkey.GetID()};
    if (HasKeyId(id)) {
        WalletLogPrintf("Already have key with pubkey %s, skipping\n", EncodeHex(pubkey));
        return true;
    }
    const auto meta{m_key_metadata.find(id)};
    // The third field holds for now only that the witness script was unknown before the add; the
    // line after the add completes it.
    ImportJournal::Key added{id, meta == m_key_metadata.end() ? std::nullopt : std::optional{meta->second},
                             !m_scripts.contains(KeyWitnessScriptId(id)), {}};
    // Set before the add, because AddKeyWithBatch writes this metadata into the key's record.
    m_key_metadata[id].create_time = timestamp;
    if (!AddKeyWithBatch(batch, key, pubkey, &added.unwatched)) {
        // The key itself is gone from memory again; its metadata goes back to what it was.
        RestoreKeyMetadata(id, added.previous_meta);
        return false;
    }
    // True only if this add brought the script in. Known before gives false; unknown before and
    // present now gives true; unknown before and still absent gives false.
    added.learned_witness_script = added.learned_witness_script && m_scripts.contains(KeyWitnessScriptId(id));
    if (journal) journal->keys.push_back(std::move(added));
    LowerFirstKeyTime(timestamp);
    return true;
}

void LegacyScriptPubKeyMan::RestoreKeyMetadata(const CKeyID& id, const std::optional<KeyOriginMetadata>& previous)
{
    std::lock_guard lock{m_key_store_mutex};
    if (previous) {
        m_key_metadata[id] = *previous;
    } else {
        m_key_metadata.erase(id);
    }
}

// Undoes a journaled import in memory only, newest entry first; the file's side is the caller's
// transaction, which must be rolled back as well. The first key time is not journaled and keeps
// any lower value the import gave it.
void LegacyScriptPubKeyMan::ForgetImport(const ImportJournal& journal)
{
    std::lock_guard lock{m_key_store_mutex};
    for (auto key{journal.keys.rbegin()}; key != journal.keys.rend(); ++key) {
        // A witness script that was known before the import stays, since the flag is then false.
        ForgetKey(key->id, key->learned_witness_script);
        RestoreKeyMetadata(key->id, key->previous_meta);
        // The rolled-back transaction keeps their records; memory watches them again as well.
        for (const CScript& script : key->unwatched) AddWatchScriptToStore(script);
        if (!key->unwatched.empty()) WatchOnlyStatusChanged(true);
    }
    for (auto script{journal.scripts.rbegin()}; script != journal.scripts.rend(); ++script) {
        const ScriptId id{script->script};
        m_scripts.erase(id);
        if (script->previous_meta) {
            m_script_id_metadata[id] = *script->previous_meta;
        } else {
            m_script_id_metadata.erase(id);
        }
    }
}

bool LegacyScriptPubKeyMan::ImportPubKeysToStore(const std::vector<std::pair<CKeyID, bool>>& ordered_pubkeys,
                                                 const std::map<CKeyID, CPubKey>& pubkey_map,
                                                 const std::map<CKeyID, std::pair<CPubKey, KeyOriginInfo>>& key_origins,
                                                 bool add_keypool, int64_t timestamp)
{
    WalletBatch batch{m_storage.GetWalletDatabase()};
    for (const auto& [id, entry] : key_origins) {
        // An origin that is not written is only metadata; the keys themselves are what the import is about.
        AddKeyOriginWithBatch(batch, entry.first, entry.second);
    }
    for (const auto& [id, internal] : ordered_pubkeys) {
        const auto found{pubkey_map.find(id)};
        // An id without a public key in the map is passed over without failing the import.
        if (found == pubkey_map.end()) continue;
        const CPubKey& pubkey{found->second};
        CPubKey known;
        if (GetPubKeyById(id, known)) {
            WalletLogPrintf("Already have pubkey %s, skipping\n", EncodeHex(known));
            continue;
        }
        const CScript raw_script{ScriptForRawPubKey(pubkey)};
        {
            std::lock_guard lock{m_key_store_mutex};
            // AddWatchScriptWithBatch reads the time from this entry, both for the record and for
            // the first key time.
            m_script_id_metadata[ScriptId{raw_script}].create_time = timestamp;
        }
        if (!AddWatchScriptWithBatch(batch, raw_script)) return false;
        {
            std::lock_guard lock{m_key_store_mutex};
            // KeyMetadataFor looks by key id first, and the raw script's id would not match the
            // script of a key hash address. An origin set above sits in the same entry and is
            // kept.
            m_key_metadata[id].create_time = timestamp;
        }
        if (add_keypool) {
            AddKeypoolPubkeyWithDB(pubkey, internal, batch);
            AddressSupplyChanged();
        }
    }
    return true;
}

bool LegacyScriptPubKeyMan::ImportScriptPubKeysToStore(const std::set<CScript>& script_pub_keys,
                                                       bool have_solving_data, int64_t timestamp)
{
    WalletBatch batch{m_storage.GetWalletDatabase()};
    for (const CScript& script : script_pub_keys) {
        // With solving data a script may already be ours through the keys and scripts imported
        // before it, and needs no watch. Without such data every script is watched, whatever
        // IsMine would say.
        if (have_solving_data && IsMine(script) != ISMINE_NO) continue;
        if (!AddWatchScriptWithBatch(batch, script, timestamp)) return false;
    }
    return true;
}

bool LegacyScriptPubKeyMan::AddKeyOriginWithBatch(WalletBatch& batch, const CPubKey& pubkey,
                                                  const KeyOriginInfo& info)
{
    std::lock_guard lock{m_key_store_mutex};
    KeyOriginMetadata& meta{m_key_metadata[pubkey.GetID()]};
    meta.origin.fingerprint = info.fingerprint;
    meta.origin.path = info.path;
    meta.has_key_origin = true;
    meta.hdKeypath = FormatKeyPathWithRoot(info.path, /*apostrophe=*/true);
    // Older metadata versions have no origin fields: written as they were, the origin would be lost on reload.
    if (meta.version < KeyOriginMetadata::VERSION_WITH_KEY_ORIGIN) meta.version = KeyOriginMetadata::VERSION_WITH_KEY_ORIGIN;
    // Overwrites, because the key may already have a metadata record without this origin.
    return batch.StoreKeyMetadata(meta, pubkey, /*overwrite=*/true);
}

// --- encryption ---

bool LegacyScriptPubKeyMan::EncryptKeys(const CKeyingMaterial& master_key, WalletBatch* batch)
{
    std::lock_guard lock{m_key_store_mutex};
    // AddEncryptedKey writes through this batch while it is set, so the new records join the
    // caller's; with null it opens one of its own. Each return below goes through done, which
    // clears the pointer before the caller's batch can go away.
    m_key_write_batch = batch;
    const auto done{[&](bool result) {
        m_key_write_batch = nullptr;
        return result;
    }};
    // Encrypted keys already present mean this is not a plain store, so nothing is touched.
    if (!m_crypted_keys.empty()) return done(false);

    // The plain map must be empty before the first encrypted key may join the store.
    std::map<CKeyID, CKey> plain_keys;
    plain_keys.swap(m_keys);
    // Restores memory only. If the second of three keys fails, the first one's encrypted entry is
    // dropped and all three plain keys return to m_keys; records already written through the batch
    // are left to the caller.
    const auto give_back{[&] {
        m_crypted_keys.clear();
        m_keys.swap(plain_keys);
        return done(false);
    }};
    for (const auto& [id, key] : plain_keys) {
        const CPubKey pubkey{key.ComputePubKey()};
        CKeyingMaterial secret{key.begin(), key.end()};
        std::vector<unsigned char> crypted_secret;
        // The IV source must stay the hash of the public key, as in AddKeyPubKeyInner, because
        // keys from both paths share one map and are decrypted alike.
        if (!EncryptSecretWithMasterKey(master_key, secret, Hash(std::span{pubkey.data(), pubkey.size()}),
                                        crypted_secret)) {
            return give_back();
        }
        if (!AddEncryptedKey(pubkey, crypted_secret)) return give_back();
    }
    return done(true);
}

// Needs the master key that EncryptKeys was given. Decryption comes before the clear, so the
// encrypted map is still whole if it throws. Only memory changes.
void LegacyScriptPubKeyMan::UndoEncryptKeys(const CKeyingMaterial& master_key)
{
    std::lock_guard lock{m_key_store_mutex};
    std::map<CKeyID, CKey> plain{DecryptPrivateKeys(master_key, m_crypted_keys)};
    m_keys.merge(plain);
    m_crypted_keys.clear();
}

// --- metadata and listings ---

std::unique_ptr<KeyOriginMetadata> LegacyScriptPubKeyMan::KeyMetadataFor(const CTxDestination& dest) const
{
    std::lock_guard lock{m_key_store_mutex};
    const CKeyID key_id{GetKeyIdForDestination(*this, dest)};
    if (!key_id.IsNull()) {
        const auto it{m_key_metadata.find(key_id)};
        if (it != m_key_metadata.end()) return std::make_unique<KeyOriginMetadata>(it->second);
    }
    // Reached when the destination has no key id or that key has no metadata: a watched script
    // keeps its times under its own id.
    const auto it{m_script_id_metadata.find(ScriptId{ScriptForDestination(dest)})};
    if (it != m_script_id_metadata.end()) return std::make_unique<KeyOriginMetadata>(it->second);
    return nullptr;
}

std::set<CKeyID> LegacyScriptPubKeyMan::ListKeyIds() const
{
    std::lock_guard lock{m_key_store_mutex};
    // The choice follows the master keys, not which map has entries, as in ForgetKey.
    if (!m_storage.HasMasterKeys()) return FillableSigningProvider::ListKeyIds();
    std::set<CKeyID> ids;
    for (const auto& entry : m_crypted_keys) ids.insert(entry.first);
    return ids;
}

bool LegacyScriptPubKeyMan::HasPrivateKeys() const
{
    std::lock_guard lock{m_key_store_mutex};
    // Either map counts, so a locked wallet still answers true.
    return !m_keys.empty() || !m_crypted_keys.empty();
}

bool LegacyScriptPubKeyMan::HasEncryptedKeys() const
{
    std::lock_guard lock{m_key_store_mutex};
    return !m_crypted_keys.empty();
}

void LegacyScriptPubKeyMan::LoadKeyMeta(const CKeyID& keyid, const KeyOriginMetadata& meta)
{
    std::lock_guard lock{m_key_store_mutex};
    LegacyDataSPKM::LoadKeyMeta(keyid, meta);
    // Loads may come in any order. Times 1500000000, 1400000000 and 0 give 1500000000, then
    // 1400000000, then 1; after that no later time raises it.
    LowerFirstKeyTime(meta.create_time);
}

void LegacyScriptPubKeyMan::LoadScriptMeta(const ScriptId& script_id, const KeyOriginMetadata& meta)
{
    std::lock_guard lock{m_key_store_mutex};
    LegacyDataSPKM::LoadScriptMeta(script_id, meta);
    // Script times count like key times, or a rescan could start after a watched script's first
    // payment.
    LowerFirstKeyTime(meta.create_time);
}

} // namespace wallet
