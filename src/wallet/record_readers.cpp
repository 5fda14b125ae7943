// The readers of a descriptor wallet's descriptors with their caches and keys, of the address book, of the
// transaction records (repairing the old layout), locked outputs and order counter, and of the active key-manager
// slots, with the groups that scan them.

#include <wallet/wallet_load.h>

#include <addresstype.h>
#include <clientversion.h>
#include <crypto/hex_base.h>
#include <hash.h>
#include <key.h>
#include <key_io.h>
#include <outputtype.h>
#include <primitives/transaction.h>
#include <pubkey.h>
#include <script/descriptor.h>
#include <textformat.h>
#include <wallet/descriptor_scriptpubkeyman.h>
#include <wallet/transaction.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <ios>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wallet {

namespace {

/** The prefix of a sub-record type of one descriptor: the type string, then the descriptor id. */
DataStream DescriptorSubRecordPrefix(const std::string& type, const uint256& desc_id)
{
    DataStream prefix;
    prefix << type << desc_id;
    return prefix;
}

/** An extended key stored as its 74-byte BIP32 form, which must decode to a valid key. Any other length is a damaged
 *  record: the decoder reads exactly 74 bytes, so a shorter value would be read past its end and a longer one would
 *  hide bytes that mean something. */
bool ReadCachedExtendedKey(DataStream& value, ExtPubKey& xpub, std::string& error)
{
    std::vector<unsigned char> bytes;
    value >> bytes;
    if (bytes.size() != BIP32_EXTKEY_SIZE) {
        error = "Error reading wallet database: descriptor cache record holds an extended key of the wrong size";
        return false;
    }
    xpub.DecodeBip32(bytes.data());
    // A key that does not decode would be derived from later, and derivation requires a valid key.
    if (!xpub.pubkey.IsValid()) {
        error = "Error reading wallet database: descriptor cache record holds an invalid extended key";
        return false;
    }
    return true;
}

/** The position a cache sub-record is keyed by, after the descriptor id (which the prefix fixed). */
uint32_t ReadCacheRecordPosition(DataStream& key)
{
    uint256 desc_id;
    uint32_t position;
    key >> desc_id >> position;
    return position;
}

WalletLoadError LoadDescriptorCacheRecord(DescriptorCache& cache, DataStream& key, DataStream& value,
                                          std::string& error)
{
    const uint32_t key_exp_index{ReadCacheRecordPosition(key)};
    // A key that ends after the position is a parent key; a child index after it means a derived key.
    const bool parent{key.empty()};
    uint32_t der_index{0};
    if (!parent) key >> der_index;
    ExtPubKey xpub;
    if (!ReadCachedExtendedKey(value, xpub, error)) return WalletLoadError::CORRUPTED;
    if (parent) {
        cache.CacheParentExtendedPubKey(key_exp_index, xpub);
    } else {
        cache.CacheDerivedExtendedPubKey(key_exp_index, der_index, xpub);
    }
    return WalletLoadError::LOADED;
}

WalletLoadError LoadDescriptorLastHardenedRecord(DescriptorCache& cache, DataStream& key, DataStream& value,
                                                 std::string& error)
{
    const uint32_t key_exp_index{ReadCacheRecordPosition(key)};
    ExtPubKey xpub;
    if (!ReadCachedExtendedKey(value, xpub, error)) return WalletLoadError::CORRUPTED;
    cache.CacheLastHardenedExtendedPubKey(key_exp_index, xpub);
    return WalletLoadError::LOADED;
}

WalletLoadError LoadDescriptorProgramRecord(DescriptorCache& cache, DataStream& key, DataStream& value,
                                            std::string& error)
{
    const uint32_t position{ReadCacheRecordPosition(key)};
    std::vector<unsigned char> program_and_kind;
    value >> program_and_kind;
    if (program_and_kind.size() != uint256::size() + 1) {
        error = "Error reading wallet database: Dilithium descriptor cache record is the wrong size";
        return WalletLoadError::CORRUPTED;
    }
    cache.CacheModernSigProgram(position, uint256{std::span{program_and_kind.data(), uint256::size()}},
                                program_and_kind.back());
    return WalletLoadError::LOADED;
}

/** The descriptor id and public key of a key sub-record; false, with the error text, for an invalid key. */
bool ReadDescriptorKeyOfRecord(DataStream& key, uint256& desc_id, CPubKey& pub_key, std::string_view kind,
                               std::string& error)
{
    key >> desc_id >> pub_key;
    if (pub_key.IsValid()) return true;
    error = textformat::format("Error reading wallet database: descriptor %s key CPubKey corrupt", kind);
    return false;
}

/** A key the manager refused: it holds plain or encrypted keys, never both, and would otherwise lose this one
 *  unnoticed. */
WalletLoadError RefusedDescriptorKey(const uint256& desc_id, const CPubKey& pub_key, std::string_view kind,
                                     std::string& error)
{
    error = textformat::format("Error reading wallet database: descriptor %s refused its %s key %s",
                               desc_id.ToString(), kind, EncodeHex(std::span{pub_key.data(), pub_key.size()}));
    return WalletLoadError::CORRUPTED;
}

WalletLoadError LoadDescriptorPlainKeyRecord(DescriptorScriptPubKeyMan& manager, DataStream& key, DataStream& value,
                                             std::string& error)
{
    uint256 desc_id;
    CPubKey pub_key;
    if (!ReadDescriptorKeyOfRecord(key, desc_id, pub_key, "unencrypted", error)) return WalletLoadError::CORRUPTED;
    SecureBytes priv_key;
    uint256 hash;
    value >> priv_key >> hash;
    if (KeyRecordHash(pub_key, priv_key) != hash) {
        error = "Error reading wallet database: descriptor unencrypted key CPubKey/CPrivKey corrupt";
        return WalletLoadError::CORRUPTED;
    }
    CKey loaded;
    if (!loaded.LoadChecked(priv_key, pub_key, /*skip_check=*/true)) {
        error = "Error reading wallet database: descriptor unencrypted key CPrivKey corrupt";
        return WalletLoadError::CORRUPTED;
    }
    if (!manager.LoadKey(pub_key.GetID(), loaded)) return RefusedDescriptorKey(desc_id, pub_key, "unencrypted", error);
    return WalletLoadError::LOADED;
}

WalletLoadError LoadDescriptorCryptedKeyRecord(DescriptorScriptPubKeyMan& manager, DataStream& key, DataStream& value,
                                               std::string& error)
{
    uint256 desc_id;
    CPubKey pub_key;
    if (!ReadDescriptorKeyOfRecord(key, desc_id, pub_key, "encrypted", error)) return WalletLoadError::CORRUPTED;
    std::vector<unsigned char> crypted_secret;
    value >> crypted_secret;
    if (!manager.LoadCryptedKey(pub_key.GetID(), pub_key, crypted_secret)) {
        return RefusedDescriptorKey(desc_id, pub_key, "encrypted", error);
    }
    return WalletLoadError::LOADED;
}

//! The most positions a stored range may span. No wallet operation reaches it: an import spans fewer than a million
//! positions and a top-up extends the range only to the look-ahead past the addresses handed out. Loading registers
//! the scripts of every position, so a damaged range past this would take the memory and time of billions.
constexpr int64_t MAX_STORED_DESCRIPTOR_RANGE{int64_t{1} << 24};

/** A range the manager can hold: derivation positions start at 0 and the end is not before the start. */
bool StoredRangeIsSound(const WalletDescriptor& descriptor)
{
    return descriptor.range_start >= 0 && descriptor.range_end >= descriptor.range_start &&
           int64_t{descriptor.range_end} - descriptor.range_start <= MAX_STORED_DESCRIPTOR_RANGE;
}

/** What the descriptor group counts across its descriptors. */
struct DescriptorKeyCounts {
    uint32_t plaintext{0};
    uint32_t encrypted{0};
};

WalletLoadError LoadDescriptorRecord(CWallet* wallet, DatabaseBatch& batch, int last_client_version,
                                     DescriptorKeyCounts& counts, DataStream& key, DataStream& value,
                                     std::string& error)
{
    uint256 id;
    key >> id;
    WalletDescriptor descriptor;
    try {
        value >> descriptor;
    } catch (const std::ios_base::failure& e) {
        error = textformat::format("Error: Unrecognized descriptor found in wallet %s. ", wallet->GetName());
        error += last_client_version > NODE_VERSION_NUMBER
                     ? "The wallet might have been created on a newer version. "
                     : "The database might be corrupted or the software version is not compatible with one of your "
                       "wallet descriptors. ";
        error += "Please try running the latest software version";
        error = textformat::format("%s\nDetails: %s", error, e.what());
        return WalletLoadError::UNREADABLE_DESCRIPTOR;
    }
    if (!StoredRangeIsSound(descriptor)) {
        error = textformat::format("Error reading wallet database: descriptor %s holds the impossible range "
                                   "[%d,%d)",
                                   id.ToString(), descriptor.range_start, descriptor.range_end);
        return WalletLoadError::CORRUPTED;
    }
    DescriptorScriptPubKeyMan* loaded{wallet->LoadDescriptorKeyManager(id, descriptor)};
    if (!loaded) {
        error = textformat::format("Error reading wallet database: descriptor %s is stored twice", id.ToString());
        return WalletLoadError::CORRUPTED;
    }
    DescriptorScriptPubKeyMan& manager{*loaded};
    if (manager.ManagerId() != id) {
        error = "The descriptor ID calculated by the wallet differs from the one in DB";
        return WalletLoadError::CORRUPTED;
    }

    DescriptorCache cache;
    WalletLoadError cache_result{WalletLoadError::LOADED};
    const auto scan_cache{[&](const std::string& type, auto read) {
        DataStream prefix{DescriptorSubRecordPrefix(type, id)};
        const RecordScanResult scan{LoadRecordsOfType(
            wallet, batch, type, prefix,
            [&](CWallet*, DataStream& sub_key, DataStream& sub_value, std::string& sub_error) {
                return read(cache, sub_key, sub_value, sub_error);
            })};
        cache_result = std::max(cache_result, scan.m_status);
    }};
    scan_cache(WalletRecordKeys::WALLETDESCRIPTORCACHE, LoadDescriptorCacheRecord);
    scan_cache(WalletRecordKeys::WALLETDESCRIPTORLHCACHE, LoadDescriptorLastHardenedRecord);
    scan_cache(WalletRecordKeys::WALLETDESCRIPTORMLDSACACHE, LoadDescriptorProgramRecord);

    // Fetched again by id, as the registry owns it; registering the scripts of the range throws on a clash.
    auto* registered{dynamic_cast<DescriptorScriptPubKeyMan*>(wallet->ScriptPubKeyManById(id))};
    if (!registered) throw std::logic_error{"LoadDescriptorRecord: descriptor manager not registered"};
    registered->LoadDescriptorCache(cache);

    const auto scan_keys{[&](const std::string& type, auto read) {
        DataStream prefix{DescriptorSubRecordPrefix(type, id)};
        return LoadRecordsOfType(wallet, batch, type, prefix,
                                 [&](CWallet*, DataStream& sub_key, DataStream& sub_value, std::string& sub_error) {
                                     return read(*registered, sub_key, sub_value, sub_error);
                                 });
    }};
    const RecordScanResult plain_keys{scan_keys(WalletRecordKeys::WALLETDESCRIPTORKEY, LoadDescriptorPlainKeyRecord)};
    counts.plaintext += plain_keys.m_record_count;
    const RecordScanResult crypted_keys{
        scan_keys(WalletRecordKeys::WALLETDESCRIPTORCKEY, LoadDescriptorCryptedKeyRecord)};
    counts.encrypted += crypted_keys.m_record_count;

    registered->DeriveMissingScripts();
    return std::max({cache_result, plain_keys.m_status, crypted_keys.m_status});
}

WalletLoadError LoadNameRecord(CWallet* wallet, DataStream& key, DataStream& value)
{
    std::string address;
    std::string label;
    key >> address;
    value >> label;
    wallet->m_address_book[DecodeAddress(address)].m_label = label;
    return WalletLoadError::LOADED;
}

WalletLoadError LoadPurposeRecord(CWallet* wallet, DataStream& key, DataStream& value)
{
    std::string address;
    std::string purpose_text;
    key >> address;
    value >> purpose_text;
    const std::optional<AddressPurpose> purpose{ParseAddressPurpose(purpose_text)};
    if (!purpose) {
        wallet->WalletLogPrintf("Warning: nonstandard purpose string '%s' for address '%s'\n", purpose_text, address);
    }
    wallet->m_address_book[DecodeAddress(address)].m_purpose = purpose;
    return WalletLoadError::LOADED;
}

WalletLoadError LoadDestDataRecord(CWallet* wallet, DataStream& key, DataStream& value)
{
    std::string address;
    std::string data_key;
    key >> address >> data_key;
    if (data_key == "used") {
        wallet->LoadUsedFlag(DecodeAddress(address));
    } else if (data_key.starts_with("rr")) {
        std::string request;
        value >> request;
        wallet->LoadReceiveRequest(DecodeAddress(address), data_key.substr(2), request);
    }
    return WalletLoadError::LOADED;
}

//! The stored "ver" values of the old transaction layout, which has a tail after the from-me flag.
constexpr uint32_t OLD_TX_LAYOUT_FIRST{31404};
constexpr uint32_t OLD_TX_LAYOUT_LAST{31703};

/** What the transaction scan collects across its records. */
struct TxScanState {
    std::vector<uint256>& upgraded_txs;
    bool& any_unordered;
    //! The coinbase transactions loaded with the block their stored state names (null when none), for the sweep
    //! after the scan.
    std::vector<std::pair<Txid, uint256>> coinbases;
    CWallet::LoadedTxScan insertion; //!< what the wallet core's insertion carries across the records
    std::set<CTxDestination>* output_destinations; //!< where the kept records' output destinations go, when given
};

/** One record's fill step of the wallet core's insertion. */
struct TxRecordFill {
    CWallet& wallet;
    const Txid& txid;
    DataStream& value;
    std::string& error;
    TxScanState& scan;
    WalletLoadError result{WalletLoadError::LOADED};
    bool fresh{false}; //!< the record was inserted for this fill
    const CWalletTx* filled{nullptr}; //!< the record this fill accepted

    bool operator()(CWalletTx& wtx, bool is_new)
    {
        if (!is_new) {
            error = "Error: Corrupt transaction found. This can be fixed by removing transactions from wallet and "
                    "rescanning.";
            result = WalletLoadError::CORRUPTED;
            return false;
        }
        fresh = true;
        value >> wtx;
        if (wtx.GetHash() != txid) return false;
        const uint32_t stored_ver{wtx.m_time_received_is_tx_time};
        if (stored_ver >= OLD_TX_LAYOUT_FIRST && stored_ver <= OLD_TX_LAYOUT_LAST) {
            if (value.empty()) {
                wallet.WalletLogPrintf("LoadWallet() repairing tx ver=%d %s\n", stored_ver, txid.ToString());
                wtx.m_time_received_is_tx_time = 0;
            } else {
                uint8_t first;
                uint8_t second;
                std::string unused;
                value >> first >> second >> unused;
                wallet.WalletLogPrintf("LoadWallet() upgrading tx ver=%d %d %s\n", stored_ver, first,
                                       txid.ToString());
                wtx.m_time_received_is_tx_time = first;
            }
            scan.upgraded_txs.push_back(txid.ToUint256());
        }
        if (wtx.m_order_pos == -1) scan.any_unordered = true;
        // The stored block, before the insertion judges the state against the chain and may drop it.
        if (wtx.IsCoinBase()) scan.coinbases.emplace_back(txid, TxStateSerializedBlockHash(wtx.m_state));
        filled = &wtx;
        return true;
    }
};

WalletLoadError LoadTxRecord(CWallet* wallet, DataStream& key, DataStream& value, std::string& error,
                             TxScanState& scan)
{
    Txid txid;
    key >> txid;
    TxRecordFill fill{*wallet, txid, value, error, scan};
    bool inserted;
    try {
        // Passed by reference, so that the wallet core's callable holds one pointer and allocates nothing.
        inserted = wallet->InsertLoadedTx(txid, std::ref(fill), &scan.insertion);
    } catch (...) {
        // A record left half-read must not stay in the map: nothing else knows it is there.
        if (fill.fresh) {
            wallet->NoteRecordChanged(txid);
            wallet->mapWallet.erase(txid);
        }
        throw;
    }
    if (inserted) {
        if (scan.output_destinations && fill.filled) {
            for (const CTxOut& output : fill.filled->tx->vout) {
                CTxDestination dest;
                if (DestinationFromScript(output.scriptPubKey, dest)) scan.output_destinations->insert(std::move(dest));
            }
        }
        return fill.result;
    }
    // A fresh record that was refused is in none of the wallet's indexes, and keyed by an id it does not have.
    if (fill.fresh) {
        wallet->NoteRecordChanged(txid);
        wallet->mapWallet.erase(txid);
    }
    return fill.result > WalletLoadError::LOADED ? fill.result : WalletLoadError::RESCAN_REQUIRED;
}

/** Sizes the transaction map and the spends index for the records about to be read. Grown record by record, each
 *  table rehashes again and again, every rehash walking all its nodes through cache misses: for a large wallet that
 *  cost more than any other step of the insertion. Every record but a coinbase spends at least one output, so the
 *  index gets at least as many entries as there are records. A count the database cannot give leaves both alone. */
void ReserveForTxRecords(CWallet& wallet, DatabaseBatch& batch)
{
    DataStream prefix;
    prefix << WalletRecordKeys::TX;
    const std::optional<uint64_t> count{batch.CountPrefix(prefix)};
    if (!count) return;
    wallet.mapWallet.reserve(wallet.mapWallet.size() + *count);
    wallet.m_tx_spends.reserve(wallet.m_tx_spends.size() + *count);
}

WalletLoadError LoadLockedOutputRecord(CWallet* wallet, DataStream& key)
{
    COutPoint output;
    key >> output;
    wallet->LockOutput(output, /*batch=*/nullptr);
    return WalletLoadError::LOADED;
}

WalletLoadError LoadOrderPosNextRecord(CWallet* wallet, DataStream& value, std::string& error)
{
    try {
        value >> wallet->m_order_pos_next;
    } catch (const std::exception& e) {
        error = e.what();
        return WalletLoadError::DATA_INCOMPLETE;
    }
    return WalletLoadError::LOADED;
}

using ActiveSlots = std::set<std::pair<OutputType, bool>>;

WalletLoadError LoadActiveSlotRecord(CWallet* wallet, bool internal, ActiveSlots& slots, DataStream& key,
                                     DataStream& value, std::string& error)
{
    uint8_t type_byte;
    uint256 id;
    key >> type_byte;
    value >> id;
    if (type_byte > static_cast<uint8_t>(OutputType::UNKNOWN)) {
        error = textformat::format("Error reading wallet database: unknown output type %u of an active ScriptPubKeyMan",
                                   type_byte);
        return WalletLoadError::CORRUPTED;
    }
    const OutputType type{static_cast<OutputType>(type_byte)};
    if (!slots.emplace(type, internal).second) {
        error = "Multiple ScriptpubKeyMans specified for a single type";
        return WalletLoadError::CORRUPTED;
    }
    // Only descriptor wallets have active slots; the registry treats any other as a programming error.
    if (!wallet->IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) {
        error = "Error reading wallet database: active ScriptPubKeyMan record in a wallet without descriptors";
        return WalletLoadError::CORRUPTED;
    }
    wallet->LoadActiveScriptPubKeyMan(id, type, internal);
    return WalletLoadError::LOADED;
}

} // namespace

WalletLoadError LoadDescriptorWalletRecords(CWallet* wallet, DatabaseBatch& batch, int last_client_version)
{
    DescriptorKeyCounts counts;
    const RecordScanResult scan{LoadRecordsOfType(
        wallet, batch, WalletRecordKeys::WALLETDESCRIPTOR,
        [&](CWallet* w, DataStream& key, DataStream& value, std::string& error) {
            return LoadDescriptorRecord(w, batch, last_client_version, counts, key, value, error);
        })};
    if (scan.m_status < WalletLoadError::NEWER_FORMAT) {
        wallet->WalletLogPrintf("Descriptors: %u, Descriptor Keys: %u plaintext, %u encrypted, %u total.\n",
                                scan.m_record_count, counts.plaintext, counts.encrypted,
                                counts.plaintext + counts.encrypted);
    }
    return scan.m_status;
}

WalletLoadError LoadAddressBookRecords(CWallet* wallet, DatabaseBatch& batch)
{
    const auto without_error{[](auto read) {
        return [read](CWallet* w, DataStream& key, DataStream& value, std::string&) { return read(w, key, value); };
    }};
    return std::max({LoadRecordsOfType(wallet, batch, WalletRecordKeys::NAME, without_error(LoadNameRecord)).m_status,
                     LoadRecordsOfType(wallet, batch, WalletRecordKeys::PURPOSE, without_error(LoadPurposeRecord))
                         .m_status,
                     LoadRecordsOfType(wallet, batch, WalletRecordKeys::DESTDATA, without_error(LoadDestDataRecord))
                         .m_status});
}

WalletLoadError LoadTxRecords(CWallet* wallet, DatabaseBatch& batch, std::vector<uint256>& upgraded_txs,
                              bool& any_unordered, std::set<CTxDestination>* output_destinations)
{
    TxScanState scan{upgraded_txs, any_unordered, {}, wallet->BeginLoadedTxScan(), output_destinations};
    ReserveForTxRecords(*wallet, batch);
    WalletLoadError txs;
    try {
        txs = LoadRecordsOfType(wallet, batch, WalletRecordKeys::TX,
                                [&scan](CWallet* w, DataStream& key, DataStream& value, std::string& error) {
                                    return LoadTxRecord(w, key, value, error, scan);
                                }).m_status;
    } catch (...) {
        // The records loaded so far stay in mapWallet, so they belong in the order index too.
        wallet->IndexPendingOrder(scan.insertion.pending_order);
        throw;
    }
    wallet->IndexPendingOrder(scan.insertion.pending_order);
    const WalletLoadError locked{LoadRecordsOfType(wallet, batch, WalletRecordKeys::LOCKED_UTXO,
                                                   [](CWallet* w, DataStream& key, DataStream&, std::string&) {
                                                       return LoadLockedOutputRecord(w, key);
                                                   })
                                     .m_status};
    const WalletLoadError order{LoadRecordsOfType(wallet, batch, WalletRecordKeys::ORDERPOSNEXT,
                                                  [](CWallet* w, DataStream&, DataStream& value, std::string& error) {
                                                      return LoadOrderPosNextRecord(w, value, error);
                                                  })
                                    .m_status};

    // A coinbase whose block left the best chain will never be in a block again: its outputs must not count as the
    // wallet's. One whose block the node has not connected yet is not given up: after a restart that lost the last
    // blocks' coins, the node connects them again after the wallet loaded, and giving the coinbase up would give up
    // every payment built on it. Such a coinbase stays inactive until the chain events settle it. The wallet held
    // no transaction before the scan, so the coinbases it loaded are all there are.
    for (const auto& [txid, block_hash] : scan.coinbases) {
        const auto it{wallet->mapWallet.find(txid)};
        if (it == wallet->mapWallet.end()) continue;
        CWalletTx& wtx{it->second};
        if (wtx.isAbandoned() || wtx.isConfirmed() || wtx.InMempool() || wtx.isBlockConflicted()) continue;
        if (block_hash.IsNull() || !wallet->HaveChain() || !wallet->chain().isBlockOffBestChain(block_hash)) continue;
        wallet->AbandonTransaction(wtx);
    }
    return std::max({txs, locked, order});
}

WalletLoadError LoadActiveSPKMs(CWallet* wallet, DatabaseBatch& batch)
{
    ActiveSlots slots;
    const auto reader{[&slots](bool internal) {
        return [&slots, internal](CWallet* w, DataStream& key, DataStream& value, std::string& error) {
            return LoadActiveSlotRecord(w, internal, slots, key, value, error);
        };
    }};
    return std::max(LoadRecordsOfType(wallet, batch, WalletRecordKeys::ACTIVEEXTERNALSPK, reader(false)).m_status,
                    LoadRecordsOfType(wallet, batch, WalletRecordKeys::ACTIVEINTERNALSPK, reader(true)).m_status);
}

} // namespace wallet
