// The per-block statistics command: counts, sizes, weights, fees and fee rates of one block, and the change it makes
// to the unspent-output set, all computed from the block and its undo data as stored (never from the coins database
// or the mempool). A narrow selection of statistics skips the walks it does not need.
//
// Every function here keeps no state and may run on several HTTP worker threads at once.

#ifndef ORRINDEL_RPC_BLOCKSTATS_H
#define ORRINDEL_RPC_BLOCKSTATS_H

#include <json/json_value.h>
#include <rpc/util.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>

class CBlock;
class CBlockIndex;
class CBlockUndo;
class CTransaction;
class CTxOut;
class SizeCounter;
namespace Consensus {
struct Params;
} // namespace Consensus

/** The command factory, registered by the blockchain command table. */
RPCHelpMan getblockstats();

/** The statistic names a request selected; ordered by bytes, which is the order of a selective answer. Empty means
 *  every statistic. */
using BlockStatsSelection = std::set<std::string, std::less<>>;

/**
 * Adds to counter the length of the transaction's wire form, with the witness part (marker, flag and the witness
 * stacks, when the transaction carries any) or without it. Every addition is guarded: a total past 2^64 - 1 is the
 * stream layer's failure "math exceeds bounds, block cannot be validated, it may be time to fork".
 */
void TransactionSerializedSize(const CTransaction& tx, SizeCounter& counter, bool include_witness);

/** What one output adds to the unspent-output set in the statistics: amount, script length and script bytes as
 *  serialized, plus a fixed 41-byte overhead per entry (so 50 bytes for an empty script). */
uint64_t BlockStatsUtxoEntrySize(const CTxOut& out);

/**
 * The full statistics object of the block at entry (all 31 members, in the documented order) from the block and its
 * undo data. Statistics the selection does not need are left at their zero values; an empty selection computes all.
 * Fails with the range error of a missing undo record (std::out_of_range), NonFatalCheckError "MoneyRange(txfee)"
 * for a fee outside the money range, and the size-overflow failure for sums past 64 bits.
 */
JsonValue BlockStatsToJSON(const CBlockIndex& entry, const CBlock& block, const CBlockUndo& undo,
                           const Consensus::Params& params, const BlockStatsSelection& selected);

/** The answer to a selection: the full object when it is empty, else the selected members in byte order; a name
 *  that is no statistic is -8 "Invalid selected statistic '<name>'" (the first such name in byte order). */
JsonValue SelectBlockStats(const JsonValue& full, const BlockStatsSelection& selected);

#endif // ORRINDEL_RPC_BLOCKSTATS_H
