// The load sequence of a wallet file: the record scan every group runs, the wallet-wide records read first, the
// groups in their fixed order, and the repairs and upgrades that only a clean load may write; also the reader of the
// best-block locator.

#include <wallet/wallet_load.h>

#include <chain.h>
#include <clientversion.h>
#include <textformat.h>
#include <wallet/descriptor_scriptpubkeyman.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace wallet {

namespace {

/**
 * The first reason a load found the file corrupted, for the load running on this thread (set while
 * WalletBatch::LoadAllRecords runs; null otherwise). The record scans are many and nested in the record groups;
 * this lets each say why without every group passing texts up beside its result.
 */
thread_local std::string* g_corruption_reason{nullptr};

//! Keeps text as the reason of the running load unless an earlier one was kept.
void NoteCorruption(const std::string& text)
{
    if (g_corruption_reason && g_corruption_reason->empty()) *g_corruption_reason = text;
}

//! The reason for a record of the type that its reader refused with text.
std::string RecordReason(const std::string& type, const std::string& text)
{
    return textformat::format("\"%s\" record: %s", type, text.empty() ? "does not read" : text);
}

} // namespace

RecordScanResult LoadRecordsOfType(CWallet* wallet, DatabaseBatch& batch, const std::string& type,
                                   DataStream& prefix, const RecordReader& reader)
{
    RecordScanResult result;
    std::unique_ptr<DatabaseCursor> cursor{batch.GetPrefixCursor(prefix)};
    if (!cursor) {
        wallet->WalletLogPrintf("Error getting database cursor for '%s' records\n", type);
        NoteCorruption(RecordReason(type, "no database cursor"));
        result.m_status = WalletLoadError::CORRUPTED;
        return result;
    }
    DataStream key;
    DataStream value;
    while (true) {
        const DatabaseCursor::Status status{cursor->Next(key, value)};
        if (status == DatabaseCursor::Status::AT_END) break;
        if (status == DatabaseCursor::Status::FAILED) {
            wallet->WalletLogPrintf("Error reading next '%s' record for wallet database\n", type);
            NoteCorruption(RecordReason(type, "the database failed to read the next one"));
            result.m_status = WalletLoadError::CORRUPTED;
            break;
        }
        // The prefix holds the type string, so it reads back as the type asked for.
        std::string stored_type;
        key >> stored_type;
        std::string error;
        WalletLoadError record_result;
        try {
            record_result = reader(wallet, key, value, error);
        } catch (const std::exception& e) {
            // Passed on, with the type it was met in: the reader's text alone ("end of data") says nothing of where.
            throw std::runtime_error(RecordReason(type, e.what()));
        }
        if (record_result != WalletLoadError::LOADED) wallet->WalletLogPrintf("%s\n", error);
        if (record_result == WalletLoadError::CORRUPTED) NoteCorruption(RecordReason(type, error));
        result.m_status = std::max(result.m_status, record_result);
        ++result.m_record_count;
    }
    return result;
}

RecordScanResult LoadRecordsOfType(CWallet* wallet, DatabaseBatch& batch, const std::string& type,
                                   const RecordReader& reader)
{
    DataStream prefix;
    prefix << type;
    return LoadRecordsOfType(wallet, batch, type, prefix, reader);
}

std::optional<uint64_t> DecodeWalletFlags(DataStream& value)
{
    try {
        uint64_t flags;
        value >> flags;
        return flags;
    } catch (const std::exception&) {
        // A value too short to hold the word counts as no flags record.
        return std::nullopt;
    }
}

namespace {

//! The client version a clean load writes to "version", and assumes when the record is missing.
constexpr int32_t LOADING_CLIENT_VERSION{NODE_VERSION_NUMBER};

/** The value of a record keyed by its type string alone; false when it is missing. */
bool ReadWalletWideRecord(DatabaseBatch& batch, const std::string& type, DataStream& value)
{
    DataStream key;
    key << type;
    return batch.ReadKey(std::move(key), value);
}

/** A descriptor wallet must hold no record of a legacy type. */
WalletLoadError CheckNoLegacyRecords(CWallet* wallet, DatabaseBatch& batch)
{
    for (const std::string& type : LegacyRecordTypes) {
        DataStream prefix;
        prefix << type;
        std::unique_ptr<DatabaseCursor> cursor{batch.GetPrefixCursor(prefix)};
        if (!cursor) {
            wallet->WalletLogPrintf("Error getting database cursor for '%s' records\n", type);
            NoteCorruption(RecordReason(type, "no database cursor"));
            return WalletLoadError::CORRUPTED;
        }
        DataStream key;
        DataStream value;
        if (cursor->Next(key, value) != DatabaseCursor::Status::AT_END) {
            wallet->WalletLogPrintf("Error: Unexpected legacy entry found in descriptor wallet %s. The wallet might "
                                    "have been tampered with or created with malicious intent.\n",
                                    wallet->GetName());
            return WalletLoadError::UNEXPECTED_LEGACY_RECORD;
        }
    }
    return WalletLoadError::LOADED;
}

/** The record groups, up to the first result that stops the load. */
WalletLoadError LoadRecordGroups(CWallet* wallet, DatabaseBatch& batch, int32_t last_client_version,
                                 std::vector<uint256>& upgraded_txs, bool& any_unordered,
                                 std::set<CTxDestination>* output_destinations)
{
    int32_t min_version;
    if (batch.ReadInt(WalletRecordKeys::MINVERSION, min_version)) {
        wallet->WalletLogPrintf("Wallet file version = %d\n", min_version);
        if (min_version > FEATURE_LATEST) return WalletLoadError::NEWER_FORMAT;
        wallet->LoadMinVersion(min_version);
    }

    DataStream flags_value;
    if (ReadWalletWideRecord(batch, WalletRecordKeys::FLAGS, flags_value)) {
        const std::optional<uint64_t> flags{DecodeWalletFlags(flags_value)};
        if (flags && !wallet->LoadWalletFlags(*flags)) {
            wallet->WalletLogPrintf("Error reading wallet database: Unknown non-tolerable wallet flags found\n");
            return WalletLoadError::NEWER_FORMAT;
        }
    }

    WalletLoadError result{wallet->IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)
                               ? CheckNoLegacyRecords(wallet, batch)
                               : LoadLegacyWalletRecords(wallet, batch, last_client_version)};
    result = std::max(result, LoadDescriptorWalletRecords(wallet, batch, last_client_version));
    // An unreadable descriptor alone stops here; with something worse already found, loading goes on.
    if (result == WalletLoadError::UNREADABLE_DESCRIPTOR) return result;

    result = std::max(result, LoadAddressBookRecords(wallet, batch));
    result = std::max(result, LoadTxRecords(wallet, batch, upgraded_txs, any_unordered, output_destinations));
    result = std::max(result, LoadActiveSPKMs(wallet, batch));
    result = std::max(result, LoadDecryptionKeys(wallet, batch));
    return result;
}

/** The first active descriptor of a wallet with private keys that holds no key record of its keys, in public form;
 *  nothing when every one holds some. Such a wallet would hand out addresses whose coins nobody can spend. */
std::optional<std::string> ActiveDescriptorWithoutKeys(const CWallet& wallet)
{
    if (wallet.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)) return std::nullopt;
    std::set<std::string> keyless;
    for (ScriptPubKeyMan* manager : wallet.ActiveScriptPubKeyMans()) {
        const auto* descriptor_manager{dynamic_cast<const DescriptorScriptPubKeyMan*>(manager)};
        if (descriptor_manager && !descriptor_manager->HasPrivateKeys()) {
            // The form listdescriptors shows, when the cache can give it.
            std::string text;
            if (!descriptor_manager->RenderDescriptor(text, /*priv=*/false)) {
                text = descriptor_manager->DescriptorPublicText();
            }
            keyless.insert(text);
        }
    }
    // The smallest text, so that one file always names the same descriptor.
    if (keyless.empty()) return std::nullopt;
    return *keyless.begin();
}

/** CORRUPTED with its reason: logged, and kept for the caller's message unless an earlier failure left one. */
WalletLoadError LoadFailed(CWallet& wallet, std::string* failure_reason, const std::string& text)
{
    wallet.WalletLogPrintf("Wallet load failed: %s\n", text);
    if (failure_reason && failure_reason->empty()) *failure_reason = text;
    return WalletLoadError::CORRUPTED;
}

/**
 * CORRUPTED for the exception being handled (call only inside a catch block): its text goes to the log and, when
 * no earlier failure left one, to the caller's reason, so that the error the user sees says what went wrong.
 */
WalletLoadError LoadFailedOnException(CWallet& wallet, std::string* failure_reason)
{
    std::string text{"unknown exception"};
    try {
        throw;
    } catch (const std::exception& e) {
        text = e.what();
    } catch (...) {
    }
    return LoadFailed(wallet, failure_reason, text);
}

/** WRITE_FAILED for a write of the load that failed (a full disk): logged, and kept as the caller's reason unless an
 *  earlier failure left one. The file holds what it held before the write. */
WalletLoadError LoadWriteFailed(CWallet& wallet, std::string* failure_reason, const std::string& text)
{
    wallet.WalletLogPrintf("Wallet load failed: a write failed: %s\n", text);
    if (failure_reason && failure_reason->empty()) *failure_reason = text;
    return WalletLoadError::WRITE_FAILED;
}

/** For the exception being handled (call only inside a catch block): WRITE_FAILED for a write that failed, else
 *  CORRUPTED as LoadFailedOnException gives it. */
WalletLoadError UpgradeFailedOnException(CWallet& wallet, std::string* failure_reason)
{
    try {
        throw;
    } catch (const WalletWriteError& e) {
        return LoadWriteFailed(wallet, failure_reason, e.what());
    } catch (...) {
        return LoadFailedOnException(wallet, failure_reason);
    }
}

} // namespace

WalletLoadError WalletBatch::LoadAllRecords(CWallet* wallet, std::set<CTxDestination>* output_destinations,
                                            std::string* failure_reason, bool refuse_unfinished)
{
    std::lock_guard lock{wallet->m_wallet_mutex};
    DatabaseBatch& batch{*m_batch};

    int32_t last_client_version{LOADING_CLIENT_VERSION};
    const bool version_read{batch.ReadInt(WalletRecordKeys::VERSION, last_client_version)};
    if (version_read) wallet->WalletLogPrintf("Last client version = %d\n", last_client_version);

    std::vector<uint256> upgraded_txs;
    bool any_unordered{false};
    WalletLoadError result;
    std::string corruption_reason;
    {
        // Scoped to the record groups: nothing after them scans records.
        g_corruption_reason = &corruption_reason;
        try {
            result = LoadRecordGroups(wallet, batch, last_client_version, upgraded_txs, any_unordered,
                                      output_destinations);
        } catch (...) {
            g_corruption_reason = nullptr;
            return LoadFailedOnException(*wallet, failure_reason);
        }
        g_corruption_reason = nullptr;
    }
    if (result == WalletLoadError::CORRUPTED && !corruption_reason.empty()) {
        return LoadFailed(*wallet, failure_reason, corruption_reason);
    }
    // A wallet that is used in spite of minor problems must still be able to decrypt its keys: without a master key
    // it would hand out addresses whose keys nobody can ever sign with.
    const bool usable{result == WalletLoadError::LOADED || result == WalletLoadError::RESCAN_REQUIRED ||
                      result == WalletLoadError::DATA_INCOMPLETE};
    if (usable && !wallet->HasMasterKeys() && wallet->AnyCryptedKeys()) {
        return LoadFailed(*wallet, failure_reason, "encrypted keys without a master key");
    }
    // The same for a wallet whose key records are gone: its descriptors alone only watch.
    if (usable) {
        if (const std::optional<std::string> keyless{ActiveDescriptorWithoutKeys(*wallet)}) {
            return LoadFailed(*wallet, failure_reason,
                              textformat::format("the active descriptor %s has no key record of its keys", *keyless));
        }
    }
    // A creation a kill cut short leaves its mark, or a file without keys that no flag explains; so does a file
    // whose key records are gone. Setting such a file up as a new wallet belongs to a creation alone.
    if (usable && refuse_unfinished) {
        DataStream mark;
        const bool keyless{wallet->m_spk_managers.empty() && !wallet->IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS) &&
                           !wallet->IsWalletFlagSet(WALLET_FLAG_BLANK_WALLET)};
        if (keyless || ReadWalletWideRecord(batch, WalletRecordKeys::CREATING, mark)) return WalletLoadError::UNFINISHED;
    }
    // Nothing is repaired, upgraded or written in a wallet with any problem.
    if (result != WalletLoadError::LOADED) return result;

    for (const uint256& id : upgraded_txs) {
        const auto it{wallet->mapWallet.find(Txid::FromUint256(id))};
        if (it != wallet->mapWallet.end()) StoreTx(it->second);
    }
    if (!version_read || last_client_version != LOADING_CLIENT_VERSION) {
        batch.WriteInt(WalletRecordKeys::VERSION, LOADING_CLIENT_VERSION);
    }
    // The repair of the order fails only when a record it renumbered cannot be written.
    if (any_unordered && wallet->ReorderTransactions() != WalletLoadError::LOADED) {
        return LoadWriteFailed(*wallet, failure_reason, "the renumbered transaction records were not written");
    }

    // A failed upgrade fails the load; a write that failed is told apart from damaged data, and the next upgrade
    // does not try to write on the same full disk.
    try {
        wallet->UpgradeKeyOriginMetadata();
        wallet->UpgradeDescriptorCaches();
    } catch (...) {
        return UpgradeFailedOnException(*wallet, failure_reason);
    }

    if (wallet->IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS) && wallet->HasMasterKeys() &&
        !wallet->AnyCryptedKeys()) {
        wallet->WalletLogPrintf("Detected extraneous encryption keys in this wallet without private keys. Removing "
                                "extraneous encryption keys.\n");
        for (const uint32_t id : wallet->MasterKeyIds()) {
            if (!DropMasterKey(id)) {
                wallet->WalletLogPrintf("Error: Unable to remove extraneous encryption key '%u'.\n", id);
                return LoadWriteFailed(*wallet, failure_reason,
                                       RecordReason(WalletRecordKeys::MASTER_KEY,
                                                    textformat::format("unable to remove the extraneous key %u", id)));
            }
        }
        wallet->ForgetMasterKeys();
    }
    return result;
}

bool WalletBatch::FetchBestBlock(CBlockLocator& locator)
{
    DataStream value;
    if (ReadWalletWideRecord(*m_batch, WalletRecordKeys::BESTBLOCK, value)) {
        try {
            value >> locator;
            if (!locator.IsNull()) return true;
        } catch (const std::exception&) {
        }
    }
    DataStream nomerkle_value;
    if (!ReadWalletWideRecord(*m_batch, WalletRecordKeys::BESTBLOCK_NOMERKLE, nomerkle_value)) return false;
    try {
        nomerkle_value >> locator;
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

std::optional<uint256> WalletBatch::FetchScanHold()
{
    DataStream value;
    if (!ReadWalletWideRecord(*m_batch, WalletRecordKeys::SCAN_HOLD, value)) return std::nullopt;
    uint256 held;
    try {
        value >> held;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return held;
}

// --- The wallet's load-side state ------------------------------------------------------------------------------------

void CWallet::LoadMinVersion(int32_t version)
{
    std::lock_guard lock{m_wallet_mutex};
    m_wallet_version = version;
}

std::vector<uint32_t> CWallet::MasterKeyIds() const
{
    std::lock_guard lock{m_key_store_mutex};
    std::vector<uint32_t> ids;
    ids.reserve(m_master_keys.size());
    for (const auto& [id, master_key] : m_master_keys) ids.push_back(id);
    return ids;
}

void CWallet::ForgetMasterKeys()
{
    std::lock_guard lock{m_key_store_mutex};
    m_master_keys.clear();
}

} // namespace wallet
