// Copying a wallet's database out to a file and bringing such a copy back as a new wallet; importing descriptors
// and listing them; single key, public key and address imports into legacy wallets; taking in and dropping a
// transaction proven by a merkle block on a pruned node.

#ifndef ORRINDEL_WALLET_RPC_BACKUP_H
#define ORRINDEL_WALLET_RPC_BACKUP_H

#include <json/json_value.h>
#include <key.h>
#include <rpc/util.h>
#include <wallet/wallet.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace wallet {

RPCHelpMan backupwallet();
RPCHelpMan restorewallet();
RPCHelpMan importdescriptors();
RPCHelpMan listdescriptors();
RPCHelpMan importprunedfunds();
RPCHelpMan removeprunedfunds();
RPCHelpMan importprivkey();
RPCHelpMan importpubkey();
RPCHelpMan importaddress();

/**
 * The creation time of one batch import request: its integer "timestamp", or now for the string "now". -3 "Missing
 * required timestamp field for key" without the member (a request that is no object has none), -3 "Expected number
 * or \"now\" timestamp value for key. got type <kind>" for any other value; a number that is no signed 64-bit
 * integer throws the JSON layer's "JSON integer out of range". The value is not clamped.
 */
int64_t ParseImportTimestamp(const JsonValue& request, int64_t now);

/**
 * One descriptor import request into the wallet, whose mutex the caller holds: every check of the request and of
 * each descriptor it yields runs before the first of them is imported, so a refused request leaves the wallet as it
 * was (a key manager that cannot be stored midway is the one exception). The master keys are offered to every
 * descriptor as private keys. Answers {"success"[, "error"][, "warnings"]}; a JSON-RPC error object of the request
 * ends in "error", any other exception leaves.
 */
JsonValue ProcessDescriptorImport(CWallet& wallet, const JsonValue& request, int64_t timestamp,
                                  const std::vector<ExtPrivKey>& master_keys);

/** Imports the descriptor text (without checksum) as inactive, not internal, created at time 1, labelled when
 *  label is not empty; throws the request's error object when refused. The caller holds the wallet mutex. */
void ImportSingleDescriptor(CWallet& wallet, const std::string& text, const std::string& label);

/**
 * Rescans the chain from start_time (less the timestamp window) after an import, under the caller's reservation and
 * without the wallet mutex. -1 "Rescan aborted by user." when the scan was aborted (tested first), -1 "Rescan
 * interrupted by shutdown at height %d; the wallet scans the rest when it is next loaded" with the first height not
 * scanned when the shutdown stopped it (the wallet's stored best block then makes its next load scan from there),
 * -1 with the scan's failure message when a reorganisation stopped it, -4 with it when a record could not be
 * written (naming the descriptor imported only in a descriptor wallet), -4 "Rescan was unable to fully rescan the
 * blockchain. Some transactions may be missing." when a block could not be read.
 */
void RescanAfterImport(CWallet& wallet, const WalletRescanReserver& reserver, int64_t start_time, bool update_existing);

/**
 * Before an import's first record, with the rescan reserved: holds the wallet's stored best block below the first
 * block its scan from start_time (or from the lowest of the batch's timestamps, each counted as at least 1) reads,
 * until that scan has finished (CWallet::HoldBestBlockForScanFrom), so that a kill during the scan leaves the next
 * load to scan the rest. A legacy wallet stores the hold at once: -4 "Error: the wallet file could not be written
 * (is the disk full?); nothing was imported." when it cannot (a descriptor wallet stores it with its first record).
 */
void HoldBestBlockForImport(CWallet& wallet, const WalletRescanReserver& reserver, int64_t start_time,
                            const std::vector<int64_t>& timestamps = {});

/** The documented reply of a batch import: one {"success"[, "warnings"][, "error"]} object per request, in order. */
RPCResult BatchImportResultDoc();

/**
 * The one rescan of a batch import, from lowest (less the timestamp window), under the caller's reservation and
 * without the wallet mutex; the wallet's unconfirmed transactions then go to the mempool again, unrelayed. -1 "Rescan
 * aborted by user." when the scan was aborted, -1 with the shutdown text of RescanAfterImport when the shutdown
 * stopped it (the imports stay either way); otherwise the scan's result, later than lowest when a block could not
 * be read or the scan was stopped by a reorganisation (outcome says which).
 */
int64_t RescanAfterBatchImport(CWallet& wallet, const WalletRescanReserver& reserver, int64_t lowest,
                               CWallet::ScanResult& outcome);

/**
 * A batch import's reply after a rescan that did not reach its end, scanned being RescanAfterBatchImport's result,
 * outcome its scan's and timestamps the requests' creation times as given (not raised to 1): every result without
 * "error" of a request created before scanned becomes {"success": false, "error": {-1, reading_error(creation time,
 * time of the block that failed)}} and so loses its warnings; the other results stay as they are. A scan stopped by
 * a reorganisation tells its own message instead, and one stopped by a failed write its own message with -4.
 */
JsonValue FailUnscannedResults(const CWallet& wallet, const JsonValue& reply, const std::vector<int64_t>& timestamps,
                               int64_t scanned, const CWallet::ScanResult& outcome,
                               const std::function<std::string(int64_t, int64_t)>& reading_error);

} // namespace wallet

#endif // ORRINDEL_WALLET_RPC_BACKUP_H
