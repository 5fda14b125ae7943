// Loading a wallet file: the scan that hands every record of one type to its reader with a graded result, the
// readers of each record type, and the record groups the load sequence runs in a fixed order.

#ifndef ORRINDEL_WALLET_WALLET_LOAD_H
#define ORRINDEL_WALLET_WALLET_LOAD_H

#include <pubkey.h>
#include <streams.h>
#include <uint256.h>
#include <wallet/db.h>
#include <wallet/walletdb.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace wallet {

class CWallet;

/** The outcome of scanning one record type. */
struct RecordScanResult {
    WalletLoadError m_status{WalletLoadError::LOADED}; //!< the worst outcome of the scan
    uint32_t m_record_count{0};                  //!< records visited, whatever their reader returned
};

/**
 * Applies one record: the wallet, the key stream positioned just past the type string, the value stream, and an
 * error text that starts empty and may take the reason of a failure. Readers may throw; the scan passes it on as a
 * std::runtime_error whose text names the record type.
 */
using RecordReader = std::function<WalletLoadError(CWallet* wallet, DataStream& key, DataStream& value, std::string& error)>;

/**
 * Hands every record whose key starts with the prefix to the reader and folds the results; each failing reader's
 * error text is logged, one line per record. A missing cursor or a failed step gives CORRUPTED. The first CORRUPTED
 * of a load (a record's type with its reader's text) is its reason in WalletBatch::LoadAllRecords.
 */
RecordScanResult LoadRecordsOfType(CWallet* wallet, DatabaseBatch& batch, const std::string& type,
                                   DataStream& prefix, const RecordReader& reader);
/** The same over every record of the type. */
RecordScanResult LoadRecordsOfType(CWallet* wallet, DatabaseBatch& batch, const std::string& type,
                                   const RecordReader& reader);

/** The flag word of a "flags" record's value; nullopt for a value too short to hold it, which counts as no flags
 *  record at all. */
std::optional<uint64_t> DecodeWalletFlags(DataStream& value);

// Readers of the legacy group and of "mkey". Each holds the wallet lock; false means CORRUPTED.

/** A "key" record: the plain private key, checked against its public key (or its stored hash). */
bool LoadKeyRecord(CWallet* wallet, DataStream& key, DataStream& value, std::string& error);
/** A "ckey" record: the encrypted secret, with its checksum when stored. */
bool LoadCryptedKeyRecord(CWallet* wallet, DataStream& key, DataStream& value, std::string& error);
/** An "mkey" record; a second record of one id is refused. */
bool LoadMasterKeyRecord(CWallet* wallet, DataStream& key, DataStream& value, std::string& error);
/** The HD chains met in key metadata, by seed id. */
using HDChainsBySeed = std::map<CKeyID, HDChainState>;
/** A "keymeta" record: stored in the legacy store, then its path raises the counters of its chain in hd_chains.
 *  DATA_INCOMPLETE for a path that is no chain key's (the metadata stays stored). */
WalletLoadError LoadKeyMetadataRecord(CWallet* wallet, DataStream& key, DataStream& value, HDChainsBySeed& hd_chains,
                                   std::string& error);

// The record groups, in load order. Each scans its types in order and returns the worst result.

/** "hdchain", "key", "ckey", "cscript", "keymeta", "watchs", "watchmeta", "pool", "defaultkey", "wkey". */
WalletLoadError LoadLegacyWalletRecords(CWallet* wallet, DatabaseBatch& batch, int last_client_version);
/** Every "walletdescriptor" with its cache and key sub-records. */
WalletLoadError LoadDescriptorWalletRecords(CWallet* wallet, DatabaseBatch& batch, int last_client_version);
/** "name", "purpose", "destdata". */
WalletLoadError LoadAddressBookRecords(CWallet* wallet, DatabaseBatch& batch);
/** "tx", "lockedutxo", "orderposnext", then the inactive coinbase transactions are abandoned. Collects the ids of
 *  repaired transactions, whether one had no order position and, when output_destinations is given, the
 *  destinations of the outputs of the records it keeps. */
WalletLoadError LoadTxRecords(CWallet* wallet, DatabaseBatch& batch, std::vector<uint256>& upgraded_txs,
                           bool& any_unordered, std::set<CTxDestination>* output_destinations = nullptr);
/** "activeexternalspk", "activeinternalspk". */
WalletLoadError LoadActiveSPKMs(CWallet* wallet, DatabaseBatch& batch);
/** "mkey". */
WalletLoadError LoadDecryptionKeys(CWallet* wallet, DatabaseBatch& batch);

} // namespace wallet

#endif // ORRINDEL_WALLET_WALLET_LOAD_H
