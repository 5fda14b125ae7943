// The wallet's history commands and the JSON record of a wallet transaction they share: the common members of one
// transaction (depth, block or trust, ids, conflicts, times, replaceability, stored values) and its per-output
// entries in the categories "send", "receive", "generate", "immature" and "orphan"; and the commands that change
// what the history holds: the rescan, its abort, and abandoning a transaction.

#ifndef ORRINDEL_WALLET_RPC_TRANSACTIONS_H
#define ORRINDEL_WALLET_RPC_TRANSACTIONS_H

#include <addresstype.h>
#include <json/json_value.h>
#include <rpc/util.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace wallet {

class CWallet;
class CWalletTx;
class ParentDescriptorTexts;

/** The ownership filter of the history commands: always the spendable bit, plus the watch-only bit when the
 *  "include_watchonly" argument asks for it (absent: exactly for a wallet with private keys disabled). */
unsigned int HistoryOwnershipFilter(const JsonValue& include_watchonly, const CWallet& wallet);

/**
 * Appends the common members of the record to entry: "confirmations" (0 and "confirmations_assumed" above the
 * background-validated height of a snapshot chain), "generated" for a coinbase, the block members of a confirmed
 * record or else "trusted" and "in_mempool", "txid", "wtxid", "walletconflicts", "mempoolconflicts", "time",
 * "timereceived", "bip125-replaceable", then every stored value in key order. The wallet lock is held and the wallet
 * is attached to a chain. Throws NonFatalCheckError when the chain does not know the confirming block.
 */
void WalletTxToJSON(const CWallet& wallet, const CWalletTx& wtx, JsonValue& entry);

/**
 * Appends one entry per relevant output of the record to entries: a "send" entry per sent output unless a label
 * filter is given, then a received entry per owned output when the depth is at least min_depth and its label
 * matches the filter (byte for byte; outputs without an address-book entry never match a filter). With long_form
 * each entry also carries the members of WalletTxToJSON. Change outputs give entries only with include_change.
 * descriptor_texts keeps the "parent_descs" texts over a whole listing; null uses texts for this call only.
 * The wallet lock is held.
 */
void AppendTransactionEntries(const CWallet& wallet, const CWalletTx& wtx, int32_t min_depth, bool long_form,
                              std::vector<JsonValue>& entries, unsigned int filter,
                              const std::optional<std::string>& label_filter, bool include_change,
                              ParentDescriptorTexts* descriptor_texts = nullptr);
/** The same, the entries appended to the JSON array entries. */
void AppendTransactionEntries(const CWallet& wallet, const CWalletTx& wtx, int32_t min_depth, bool long_form,
                              JsonValue& entries, unsigned int filter, const std::optional<std::string>& label_filter,
                              bool include_change, ParentDescriptorTexts* descriptor_texts = nullptr);

/** The 21 help results that document the members of WalletTxToJSON and the entries' "parent_descs". */
std::vector<RPCResult> WalletTxResultFields();

/** The help results of a long-form entry of a listing: "involvesWatchonly", "address", "category", "amount",
 *  "label", "vout", "fee", the WalletTxResultFields, "abandoned"; with label_last, "label" comes after "abandoned". */
std::vector<RPCResult> ListedEntryResultFields(bool label_last);

/** Writes "address" for a destination that has an address form; nothing otherwise (data carriers, bare scripts). */
void AddAddressIfEncodable(JsonValue& entry, const CTxDestination& dest);

RPCHelpMan gettransaction();
RPCHelpMan listtransactions();
/** Scans a height range of the chain for the wallet's transactions, holding the relock mutex (never the wallet
 *  lock) through the scan; one scan per wallet. */
RPCHelpMan rescanblockchain();
/** Asks the wallet's running scan, whichever command started it, to stop; true only for the request that did. */
RPCHelpMan abortrescan();
/** Marks an unconfirmed wallet transaction outside the mempool, and its wallet descendants, as abandoned. */
RPCHelpMan abandontransaction();

} // namespace wallet

#endif // ORRINDEL_WALLET_RPC_TRANSACTIONS_H
