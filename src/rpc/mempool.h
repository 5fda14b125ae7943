// The mempool commands: submitting raw transactions and packages, testing their acceptance, the mempool's summary,
// spenders, size limit and files, the orphanage listing, and the JSON forms in which clients (and the REST
// interface) see the mempool's entries, listings and summary.

#ifndef ORRINDEL_RPC_MEMPOOL_H
#define ORRINDEL_RPC_MEMPOOL_H

#include <consensus/amount.h>
#include <json/json_value.h>
#include <rpc/util.h>
#include <txorphanage.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class ChainstateManager;
class CTxMemPool;
class CTxMemPoolEntry;
struct CMutableTransaction;
class RPCCommandTable;

/** The 17 documented fields of a mempool entry object, for the schemas of every command that returns one. */
std::vector<RPCResult> MempoolEntryResultDoc();

/**
 * Fills info with the entry's object: sizes, times, priorities (the current one at height), relation counts,
 * fees, in-pool parents ("depends", sorted by hex text, each once), direct in-pool children ("spentby", in txid
 * order), replaceability and whether it awaits its first broadcast. The caller holds cs_main and the pool's lock.
 * -1 "Transaction is not in mempool" when the replaceability cannot be told.
 */
void MempoolEntryToJSON(const CTxMemPool& pool, JsonValue& info, const CTxMemPoolEntry& entry, int32_t height);

/**
 * The whole pool in listing order: txids (with include_sequence, an object of them and the pool's sequence
 * counter) or, verbose, an object of entry objects keyed by txid. Verbose with include_sequence is -8. Takes
 * cs_main (verbose only) and the pool's lock itself.
 */
JsonValue MempoolEntriesToJSON(ChainstateManager& chainman, const CTxMemPool& pool, bool verbose,
                               bool include_sequence);

/** The pool's sequence counter and every entry that entered at or after start_sequence, as txids or (verbose)
 *  decoded transactions, each led by its "entry_sequence". Takes the pool's lock itself. */
JsonValue MempoolSequenceListToJSON(const CTxMemPool& pool, bool verbose, uint64_t start_sequence);

/** Lower bounds of the fee-rate groups of a histogram, in tokens per virtual byte: non-empty, non-negative and
 *  strictly increasing; each group reaches up to the next bound. */
using FeeHistogramBounds = std::vector<int64_t>;

/** The 45 groups of the histogram that "true" asks for (and REST's "info/with_fee_histogram"): 1 to 10000. */
extern const FeeHistogramBounds DEFAULT_FEE_HISTOGRAM_BOUNDS;

/**
 * The mempool summary of getmempoolinfo and REST: 16 keys from "loaded" to "truc_policy", then "fee_histogram" when
 * bounds are given (unchecked: the caller validated them). Every key describes one state: the pool's lock is held
 * throughout. An entry is grouped by max(min(descendant rate, package rate), min(own rate, ancestor rate)), each in
 * whole tokens per vB; the package sums are taken in 128 bits and clamped, so saturated fee deltas stay defined.
 */
JsonValue MempoolSummaryToJSON(const CTxMemPool& pool, const std::optional<FeeHistogramBounds>& bounds);

/** "off" for target 0; otherwise the multiplier in thousandths as a short decimal ("1", "1.5", "2.005") followed
 *  by "*target:<blocks>" (target < 0) or "*mempool:<kvB>" (target > 0). */
std::string DustDynamicText(int32_t target, int32_t multiplier);

/** The 8 documented fields of an orphan object. */
std::vector<RPCResult> OrphanResultDoc();

/** One orphan: ids, sizes (vsize without sigop adjustment), "entry" (the expiry less 1200 s), "expiration" and the
 *  announcing peers ascending. */
JsonValue OrphanEntryToJSON(const TxOrphanage::OrphanInfo& orphan);

/**
 * Refuses a transaction that would burn more than max_burn in one output: an output whose script provably cannot
 * be spent (OP_RETURN first, over 10,000 bytes, or an operation that does not parse or is undefined) and whose
 * value exceeds max_burn throws -25 "Unspendable output exceeds maximum configured by user (maxburnamount)".
 */
void CheckBurnAmount(const CMutableTransaction& tx, CAmount max_burn);

/** Registers the mempool commands of this file in the table. Before the server runs. */
void AddMempoolRPCCommands(RPCCommandTable& table);

#endif // ORRINDEL_RPC_MEMPOOL_H
