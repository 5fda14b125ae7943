// The readers of a legacy wallet's key records, key metadata (which also rebuilds the HD chain counters), scripts,
// watched scripts and key pool, the reader of the master keys, and the two groups that scan them.

#include <wallet/wallet_load.h>

#include <hash.h>
#include <key.h>
#include <script/script.h>
#include <textformat.h>
#include <util/bip32.h>
#include <wallet/crypter.h>
#include <wallet/legacy_scriptpubkeyman.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <algorithm>
#include <exception>
#include <mutex>

namespace wallet {

namespace {

/** The error text of the first failure stays; later ones do not overwrite it. */
void KeepFirstLegacyReadError(std::string& error, const std::exception& e)
{
    if (error.empty()) error = e.what();
}

/** Runs a key reader's body under the wallet lock; a std::exception fills an empty error text and refuses. */
template <typename Body>
bool ReadLegacyKeyGuarded(CWallet* wallet, std::string& error, Body body)
{
    // The lock is taken before the try block, so it is still held when the handler writes the
    // error text. An exception that does not derive from std::exception passes through to the
    // caller.
    std::lock_guard lock{wallet->m_wallet_mutex};
    try {
        // Reading past the end of a stream throws, so the key readers need no length checks of
        // their own: a truncated record ends in the handler below and is refused.
        return body();
    } catch (const std::exception& e) {
        KeepFirstLegacyReadError(error, e);
        return false;
    }
}

/** The public key a legacy key record is keyed by; false, with the error text, when it is not valid. */
bool ReadLegacyRecordPubKey(DataStream& key, CPubKey& pub_key, std::string& error)
{
    // Reading consumes the public key from the key stream. IsValid judges the encoded form and
    // does not prove that the point lies on the curve.
    key >> pub_key;
    if (pub_key.IsValid()) return true;
    error = "Error reading wallet database: CPubKey corrupt";
    return false;
}

// The bool readers have one kind of failure, which ends as CORRUPTED. The script and metadata
// readers pick their own status instead, so a lost script weighs differently from a lost key.
WalletLoadError LegacyReaderResult(bool loaded)
{
    return loaded ? WalletLoadError::LOADED : WalletLoadError::CORRUPTED;
}

} // namespace

// A plain key is checked before it reaches the store: by the stored hash when the record carries
// one, otherwise by the pair check of LoadChecked. Each refusal sets its own error text and leaves
// the store without the key.
bool LoadKeyRecord(CWallet* wallet, DataStream& key, DataStream& value, std::string& error)
{
    return ReadLegacyKeyGuarded(wallet, error, [&] {
        CPubKey pub_key;
        if (!ReadLegacyRecordPubKey(key, pub_key, error)) return false;
        SecureBytes priv_key;
        value >> priv_key;
        // Old records end after the private key; a partial hash is a damaged record and throws.
        uint256 hash;
        if (!value.empty()) value >> hash;
        // A record without a hash leaves this false, so LoadChecked must itself match the private
        // key with the public key. That costs an elliptic-curve computation per key, which the
        // hash saves for newer records.
        bool skip_pair_check{false};
        if (!hash.IsNull()) {
            // The hash covers both halves, so it catches a private key filed under the wrong
            // public key as well as a damaged byte.
            if (KeyRecordHash(pub_key, priv_key) != hash) {
                error = "Error reading wallet database: CPubKey/CPrivKey corrupt";
                return false;
            }
            skip_pair_check = true;
        }
        CKey loaded;
        if (!loaded.LoadChecked(priv_key, pub_key, skip_pair_check)) {
            error = "Error reading wallet database: CPrivKey corrupt";
            return false;
        }
        // A null store is an error here, while the metadata, watch, pool and HD chain readers pass
        // over it: a private key that was not stored must not count as loaded.
        LegacyDataSPKM* store{wallet->LegacyDataSPKMForLoading()};
        if (!store || !store->LoadKey(loaded, pub_key)) {
            error = "Error reading wallet database: LegacyDataSPKM::LoadKey failed";
            return false;
        }
        return true;
    });
}

// Nothing is decrypted here; the checksum covers the encrypted bytes and shows damage without the
// master key. A record without a checksum still loads, but passes checksum_valid as false, which
// makes CheckDecryptionKey try the encrypted keys one by one instead of stopping after the first.
bool LoadCryptedKeyRecord(CWallet* wallet, DataStream& key, DataStream& value, std::string& error)
{
    return ReadLegacyKeyGuarded(wallet, error, [&] {
        CPubKey pub_key;
        if (!ReadLegacyRecordPubKey(key, pub_key, error)) return false;
        std::vector<unsigned char> crypted_secret;
        value >> crypted_secret;
        bool checksum_valid{false};
        // A record that ends after the encrypted secret is accepted. One with part of a checksum
        // throws in the read below and is refused.
        if (!value.empty()) {
            uint256 checksum;
            value >> checksum;
            if (DoubleSha256Span(crypted_secret) != checksum) {
                error = "Error reading wallet database: Encrypted key corrupt";
                return false;
            }
            checksum_valid = true;
        }
        LegacyDataSPKM* store{wallet->LegacyDataSPKMForLoading()};
        if (!store || !store->LoadCryptedKey(pub_key, crypted_secret, checksum_valid)) {
            error = "Error reading wallet database: LegacyDataSPKM::LoadCryptedKey failed";
            return false;
        }
        return true;
    });
}

// The id comes from the record's key and the master key from its value. A false from LoadMasterKey
// is reported as a duplicate id, and LoadDecryptionKeys turns it into CORRUPTED.
bool LoadMasterKeyRecord(CWallet* wallet, DataStream& key, DataStream& value, std::string& error)
{
    return ReadLegacyKeyGuarded(wallet, error, [&] {
        uint32_t id;
        key >> id;
        CMasterKey master_key;
        value >> master_key;
        if (!wallet->LoadMasterKey(id, master_key)) {
            error = textformat::format("Error reading wallet database: duplicate CMasterKey id %u", id);
            return false;
        }
        return true;
    });
}

// The metadata goes to the store first, so it is kept even when the path is refused further down.
// The path then raises a counter of its seed's chain in hd_chains; counters only grow here, so the
// records may come in any order. For example, 0'/1'/7' is internal with index 7 and raises the
// internal counter to at least 8.
WalletLoadError LoadKeyMetadataRecord(CWallet* wallet, DataStream& key, DataStream& value, HDChainsBySeed& hd_chains,
                                   std::string& error)
{
    CPubKey pub_key;
    key >> pub_key;
    KeyOriginMetadata meta;
    value >> meta;
    if (LegacyDataSPKM* store{wallet->LegacyDataSPKMForLoading()}) store->LoadKeyMeta(pub_key.GetID(), meta);

    // Metadata that is too old to carry HD data, or has no seed id or no path, ties its key to no
    // chain. It counts as loaded and leaves hd_chains alone.
    if (meta.version < KeyOriginMetadata::VERSION_WITH_HDDATA || meta.chain_seed_id.IsNull() ||
        meta.hdKeypath.empty()) {
        return WalletLoadError::LOADED;
    }
    bool internal{false};
    uint32_t index{0};
    // These two texts are not three-element paths and skip the checks. Index 0 and the external
    // side stay in force, so such a record creates the chain entry of its seed and raises the
    // external counter to at least 1.
    if (meta.hdKeypath != "s" && meta.hdKeypath != "m") {
        std::vector<uint32_t> path;
        // The stored origin path wins over the text, which is parsed only for records without an
        // origin.
        if (meta.has_key_origin) {
            path = meta.origin.path;
            if (path.empty()) {
                error = "Error reading wallet database: keymeta found with unexpected path";
                return WalletLoadError::DATA_INCOMPLETE;
            }
        } else if (!ParseKeyPathText(meta.hdKeypath, path)) {
            error = "Error reading wallet database: keymeta with invalid HD keypath";
            return WalletLoadError::DATA_INCOMPLETE;
        }
        // The accepted shapes are 0'/0'/n' for external and 0'/1'/n' for internal keys. The top
        // bit, 0x80000000, marks a hardened element and is masked off the last one below, so
        // 0x80000005 gives index 5.
        if (path.size() != 3) {
            error = "Error reading wallet database: keymeta found with unexpected path";
            return WalletLoadError::DATA_INCOMPLETE;
        }
        if (path[0] != 0x80000000) {
            error = textformat::format(
                "Unexpected path index of 0x%08x (expected 0x80000000) for the element at index 0", path[0]);
            return WalletLoadError::DATA_INCOMPLETE;
        }
        if (path[1] != 0x80000000 && path[1] != 0x80000001) {
            error = textformat::format(
                "Unexpected path index of 0x%08x (expected 0x80000000 or 0x80000001) for the element at index 1",
                path[1]);
            return WalletLoadError::DATA_INCOMPLETE;
        }
        if (path[2] < 0x80000000) {
            error = textformat::format(
                "Unexpected path index of 0x%08x (expected to be greater than or equal to 0x80000000)", path[2]);
            return WalletLoadError::DATA_INCOMPLETE;
        }
        internal = path[1] == 0x80000001;
        index = path[2] & 0x7FFFFFFF;
    }

    // An entry that already exists is left as it is, so the counters gathered from earlier records
    // of the same seed survive.
    auto [it, inserted]{hd_chains.try_emplace(meta.chain_seed_id)};
    HDChainState& chain{it->second};
    if (inserted) {
        chain.version = HDChainState::VERSION_HD_BASE;
        chain.seed_id = meta.chain_seed_id;
    }
    // The counter holds the next index to use, one past the highest seen. The index is at most
    // 0x7FFFFFFF, so the sum is at most 0x80000000 and cannot wrap; the comparisons below are
    // unsigned because that top value is negative as an int32_t.
    const uint32_t next{index + 1};
    if (internal) {
        // One internal key is enough to mark the chain as split, and the external branch does not
        // set the version back.
        chain.version = HDChainState::VERSION_HD_CHAIN_SPLIT;
        if (static_cast<uint32_t>(chain.internal_counter) < next) chain.internal_counter = static_cast<int32_t>(next);
    } else if (static_cast<uint32_t>(chain.external_counter) < next) {
        chain.external_counter = static_cast<int32_t>(next);
    }
    return WalletLoadError::LOADED;
}

namespace {

WalletLoadError LoadHDChainRecord(CWallet* wallet, DataStream& value, std::string& error)
{
    std::lock_guard lock{wallet->m_wallet_mutex};
    try {
        HDChainState chain;
        value >> chain;
        if (LegacyDataSPKM* store{wallet->LegacyDataSPKMForLoading()}) store->LoadActiveHDChain(chain);
    } catch (const std::exception& e) {
        KeepFirstLegacyReadError(error, e);
        return WalletLoadError::CORRUPTED;
    }
    return WalletLoadError::LOADED;
}

WalletLoadError LoadScriptRecord(CWallet* wallet, DataStream& key, DataStream& value, std::string& error)
{
    // The id in the key is never compared with the script: the store files the script under its own id.
    uint160 script_id;
    key >> script_id;
    CScript script;
    value >> script;
    LegacyDataSPKM* store{wallet->LegacyDataSPKMForLoading()};
    // LoadCScript also returns true for an oversized script that it merely warns about, so such a
    // record does not end as DATA_INCOMPLETE.
    if (!store || !store->LoadCScript(script)) {
        error = "Error reading wallet database: LegacyDataSPKM::LoadCScript failed";
        return WalletLoadError::DATA_INCOMPLETE;
    }
    return WalletLoadError::LOADED;
}

WalletLoadError LoadWatchScriptRecord(CWallet* wallet, DataStream& key, DataStream& value)
{
    CScript script;
    key >> script;
    uint8_t mark;
    value >> mark;
    // The mark is compared with the character '1', not the number 1. A record with another mark is
    // passed over and still counts as loaded.
    if (mark == '1') {
        if (LegacyDataSPKM* store{wallet->LegacyDataSPKMForLoading()}) store->LoadWatchScript(script);
    }
    return WalletLoadError::LOADED;
}

WalletLoadError LoadWatchMetaRecord(CWallet* wallet, DataStream& key, DataStream& value)
{
    CScript script;
    key >> script;
    KeyOriginMetadata meta;
    value >> meta;
    // The metadata is filed under the id computed from the script, the same id by which
    // ScriptCreationTime later looks it up.
    if (LegacyDataSPKM* store{wallet->LegacyDataSPKMForLoading()}) store->LoadScriptMeta(ScriptId{script}, meta);
    return WalletLoadError::LOADED;
}

WalletLoadError LoadPoolRecord(CWallet* wallet, DataStream& key, DataStream& value)
{
    int64_t index;
    key >> index;
    KeyPoolEntry entry;
    value >> entry;
    if (LegacyDataSPKM* store{wallet->LegacyDataSPKMForLoading()}) store->LoadPoolEntry(index, entry);
    return WalletLoadError::LOADED;
}

// The default key is checked and then dropped, since nothing here stores it. A damaged one still
// makes the load CORRUPTED.
WalletLoadError LoadDefaultKeyRecord(DataStream& value, std::string& error)
{
    CPubKey default_key;
    try {
        value >> default_key;
    } catch (const std::exception& e) {
        KeepFirstLegacyReadError(error, e);
        return WalletLoadError::CORRUPTED;
    }
    if (!default_key.IsValid()) {
        error = "Error reading wallet database: Default Key corrupt";
        return WalletLoadError::CORRUPTED;
    }
    return WalletLoadError::LOADED;
}

} // namespace

// The order of the scans matters. The active HD chain comes first because its seed id later
// separates active from inactive chains, and key metadata comes before the key pool because a pool
// entry fills in a creation time only where no metadata exists.
WalletLoadError LoadLegacyWalletRecords(CWallet* wallet, DatabaseBatch& batch, int last_client_version)
{
    WalletLoadError result{WalletLoadError::LOADED};
    // This relies on the order of the WalletLoadError values: the greater one wins, so a later
    // clean scan cannot hide an earlier failure.
    const auto fold{[&](const RecordScanResult& scan) { result = std::max(result, scan.m_status); }};

    fold(LoadRecordsOfType(wallet, batch, WalletRecordKeys::HDCHAIN,
                           [](CWallet* w, DataStream&, DataStream& value, std::string& error) {
                               return LoadHDChainRecord(w, value, error);
                           }));
    const RecordScanResult keys{LoadRecordsOfType(
        wallet, batch, WalletRecordKeys::KEY, [](CWallet* w, DataStream& key, DataStream& value, std::string& error) {
            return LegacyReaderResult(LoadKeyRecord(w, key, value, error));
        })};
    fold(keys);
    // Encrypted keys are read after the plain ones. AddCryptedKeyToStore refuses them once the
    // store holds a plain key, so a file with both kinds ends as CORRUPTED.
    const RecordScanResult crypted_keys{LoadRecordsOfType(
        wallet, batch, WalletRecordKeys::CRYPTED_KEY,
        [](CWallet* w, DataStream& key, DataStream& value, std::string& error) {
            return LegacyReaderResult(LoadCryptedKeyRecord(w, key, value, error));
        })};
    fold(crypted_keys);
    fold(LoadRecordsOfType(wallet, batch, WalletRecordKeys::CSCRIPT, LoadScriptRecord));

    // Encrypted keys of these versions were written in a form the key store must rewrite.
    if (crypted_keys.m_record_count > 0 && (last_client_version == 40000 || last_client_version == 50000)) {
        result = std::max(result, WalletLoadError::REWRITE_REQUIRED);
    }

    // The chains are collected across the whole metadata scan and handed over afterwards, because
    // a counter is final only once the last key of its seed has been read.
    HDChainsBySeed hd_chains;
    const RecordScanResult key_meta{LoadRecordsOfType(
        wallet, batch, WalletRecordKeys::KEYMETA,
        [&hd_chains](CWallet* w, DataStream& key, DataStream& value, std::string& error) {
            return LoadKeyMetadataRecord(w, key, value, hd_chains, error);
        })};
    fold(key_meta);
    if (!hd_chains.empty()) {
        LegacyDataSPKM* store{wallet->FindLegacyDataSPKM()};
        if (!store) {
            wallet->WalletLogPrintf("Inactive HD Chains found but no Legacy ScriptPubKeyMan\n");
            result = WalletLoadError::CORRUPTED;
        } else {
            const CKeyID active_seed{store->ActiveHDChain().seed_id};
            for (const auto& [seed_id, chain] : hd_chains) {
                // The active chain has its counters from its own record, so the rebuilt one is
                // left out and only the chains of other seeds are added.
                if (seed_id != active_seed) store->AddInactiveChain(chain);
            }
        }
    }

    const RecordScanResult watch_scripts{LoadRecordsOfType(
        wallet, batch, WalletRecordKeys::WATCHS,
        [](CWallet* w, DataStream& key, DataStream& value, std::string&) {
            return LoadWatchScriptRecord(w, key, value);
        })};
    fold(watch_scripts);
    const RecordScanResult watch_meta{LoadRecordsOfType(
        wallet, batch, WalletRecordKeys::WATCHMETA,
        [](CWallet* w, DataStream& key, DataStream& value, std::string&) {
            return LoadWatchMetaRecord(w, key, value);
        })};
    fold(watch_meta);
    fold(LoadRecordsOfType(wallet, batch, WalletRecordKeys::POOL,
                           [](CWallet* w, DataStream& key, DataStream& value, std::string&) {
                               return LoadPoolRecord(w, key, value);
                           }));
    fold(LoadRecordsOfType(wallet, batch, WalletRecordKeys::DEFAULTKEY,
                           [](CWallet*, DataStream&, DataStream& value, std::string& error) {
                               return LoadDefaultKeyRecord(value, error);
                           }));
    fold(LoadRecordsOfType(wallet, batch, WalletRecordKeys::OLD_KEY,
                           [](CWallet*, DataStream&, DataStream&, std::string& error) {
                               error = "Found unsupported 'wkey' record, try loading with an older version";
                               return WalletLoadError::GENERAL_FAILURE;
                           }));

    if (result < WalletLoadError::NEWER_FORMAT) {
        wallet->WalletLogPrintf("Legacy Wallet Keys: %u plaintext, %u encrypted, %u w/ metadata, %u total.\n",
                                keys.m_record_count, crypted_keys.m_record_count, key_meta.m_record_count,
                                keys.m_record_count + crypted_keys.m_record_count);
        // Keys or scripts without metadata have no known birth time: the whole chain may be relevant.
        const uint64_t with_time{uint64_t{key_meta.m_record_count} + watch_meta.m_record_count};
        const uint64_t owned{uint64_t{keys.m_record_count} + crypted_keys.m_record_count +
                             watch_scripts.m_record_count};
        // The test compares counts and does not match records one to one. With 100 keys and 3
        // watched scripts but 100 key and 2 watch metadata records, 103 differs from 102 and the
        // first key time is lowered to 1.
        if (wallet->IsLegacy() && owned != with_time) {
            if (LegacyScriptPubKeyMan* manager{wallet->FindLegacyScriptPubKeyMan()}) manager->LowerFirstKeyTime(1);
        }
    }
    return result;
}

WalletLoadError LoadDecryptionKeys(CWallet* wallet, DatabaseBatch& batch)
{
    return LoadRecordsOfType(wallet, batch, WalletRecordKeys::MASTER_KEY,
                             [](CWallet* w, DataStream& key, DataStream& value, std::string& error) {
                                 return LegacyReaderResult(LoadMasterKeyRecord(w, key, value, error));
                             })
        .m_status;
}

} // namespace wallet
