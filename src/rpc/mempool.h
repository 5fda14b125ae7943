// The mempool commands: submitting raw transactions and packages, testing their acceptance, and the JSON forms in
// which clients (and the REST interface) see the mempool's entries and listings.

#ifndef ORRINDEL_RPC_MEMPOOL_H
#define ORRINDEL_RPC_MEMPOOL_H

#include <consensus/amount.h>
#include <json/json_value.h>
#include <rpc/util.h>

#include <cstdint>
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

/**
 * Refuses a transaction that would burn more than max_burn in one output: an output whose script provably cannot
 * be spent (OP_RETURN first, over 10,000 bytes, or an operation that does not parse or is undefined) and whose
 * value exceeds max_burn throws -25 "Unspendable output exceeds maximum configured by user (maxburnamount)".
 */
void CheckBurnAmount(const CMutableTransaction& tx, CAmount max_burn);

/** Registers the mempool commands of this file in the table. Before the server runs. */
void AddMempoolRPCCommands(RPCCommandTable& table);

#endif // ORRINDEL_RPC_MEMPOOL_H
