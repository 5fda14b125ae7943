// The commands over the whole unspent-output set: its statistics ("gettxoutsetinfo"), its dump to a snapshot or
// text file at the tip or at a rolled-back block ("dumptxoutset"), and the load of a snapshot file into a second
// chainstate ("loadtxoutset"); with the two pieces other block commands share: the block a hash-or-height argument
// names, and the statistics of the set at a block.

#ifndef ORRINDEL_RPC_BLOCKCHAIN_UTXO_H
#define ORRINDEL_RPC_BLOCKCHAIN_UTXO_H

#include <json/json_value.h>
#include <kernel/coinstats.h>
#include <rpc/util.h>

#include <functional>
#include <optional>

class CBlockIndex;
class CCoinsView;
class ChainstateManager;
namespace node {
class BlockManager;
} // namespace node

RPCHelpMan gettxoutsetinfo();
RPCHelpMan dumptxoutset();
RPCHelpMan loadtxoutset();


/**
 * The statistics of the unspent-output set in view at pindex (null: the view's best block). For the MuHash and
 * no-hash kinds, with index_requested and the coin statistics index running, the index answers (empty when it has
 * no record of the block; it is not asked whether it has caught up). Otherwise the whole view is walked, running
 * interruption_point per coin (what that throws propagates); a pindex other than the view's best block then fails
 * an internal check (NonFatalCheckError), and the result is empty when a coin cannot be read. Call without cs_main:
 * the block lookup takes it for itself.
 */
std::optional<CCoinsStats> GetUTXOStats(CCoinsView* view, node::BlockManager& blockman, CoinStatsHashKind kind,
                                        const std::function<void()>& interruption_point,
                                        const CBlockIndex* pindex = nullptr, bool index_requested = true);

#endif // ORRINDEL_RPC_BLOCKCHAIN_UTXO_H
