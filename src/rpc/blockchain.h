// The blockchain commands of the RPC server: their registration in the command table (the block statistics, pruning
// and wait commands have units of their own), the commands that report the chain's state (height, tip, difficulty,
// tips of the block tree, chainstates, deployments, prune locks, script threads), and the pieces that several block
// commands share: the JSON of a block header, the difficulty of compact bits, the block a hash-or-height parameter
// names, the check that block data is on disk, the prune height, the deployment entries and a few result documents
// and statistics.
//
// Every function here is safe to call from several HTTP worker threads at once. Functions that read the block
// index or a chain say so: their caller holds cs_main.

#ifndef ORRINDEL_RPC_BLOCKCHAIN_H
#define ORRINDEL_RPC_BLOCKCHAIN_H

#include <consensus/amount.h>
#include <core_io.h>
#include <primitives/block.h>
#include <uint256.h>
#include <undo.h>
#include <consensus/params.h>
#include <json/json_value.h>
#include <kernel/coinstats.h>
#include <rpc/util.h>
#include <support/allocators/default_init.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class CBlockIndex;
class CHeightChain;
class ChainstateManager;
class DeploymentStateCache;
class RPCCommandTable;
namespace node {
class BlockManager;
} // namespace node

/**
 * Appends the family's command records, in their fixed order, to the table. The records are one function-local
 * static array, built on the first call and alive until the process exits; the table keeps pointers to them. Start-up
 * calls this once, before the RPC server runs (the table refuses appends while it runs). A factory whose description
 * breaks the construction rules throws out of the first call.
 */
void AddBlockchainRPCCommands(RPCCommandTable& table);

// ---- Command factories: each builds a fresh description of its command ------------------------------------------

RPCHelpMan getblockchaininfo();
RPCHelpMan getbestblockhash();
RPCHelpMan getblockcount();
RPCHelpMan getchaintips();
RPCHelpMan getdifficulty();
RPCHelpMan listprunelocks();
RPCHelpMan scriptthreadsinfo();
RPCHelpMan getchainstates();
RPCHelpMan syncwithvalidationinterfacequeue();
RPCHelpMan getblockhash();
RPCHelpMan getblockheader();
RPCHelpMan getblock();
RPCHelpMan getblockfrompeer();
RPCHelpMan gettxout();
RPCHelpMan getchaintxstats();
RPCHelpMan getblockfileinfo();
RPCHelpMan getblocklocations();
RPCHelpMan getdeploymentinfo();

// ---- Block header JSON, difficulty ---------------------------------------------------------------------------------

/**
 * The difficulty of the entry's compact bits: the reference target 0xffff x 256^26 divided by the target the bits
 * encode (65535 / mantissa x 256^(29 - exponent)), whatever the work kind; 0 when the 24-bit mantissa is 0.
 */
double DifficultyFromBits(const CBlockIndex& entry);

/** The four bytes of value in wire order (least significant first) as eight lower-case hex digits. */
std::string Uint32WireHex(uint32_t value);

/**
 * The JSON object of one block-index entry: header fields, place relative to tip (confirmations, next block),
 * median time, target within pow_limit, difficulty, chain work, transaction counts and, for a version-2 header, its
 * extra fields. tip is the active tip, both looked up under cs_main; nothing is locked here. Bits that encode no
 * target within pow_limit fail an internal check (NonFatalCheckError).
 */
JsonValue BlockHeaderInfoToJSON(const CBlockIndex& tip, const CBlockIndex& entry, const uint256& pow_limit);

// ---- Blocks as the commands read and show them ------------------------------------------------------------------

/**
 * The JSON object of a block read from disk: the header members of BlockHeaderInfoToJSON for entry (relative to
 * tip), then "strippedsize", "size", "weight" and "tx". At SHOW_ID_ONLY "tx" lists the txids; at the detail levels
 * it holds one TxToUniv object per transaction, with "fee" (and at SHOW_PREVOUT_DETAILS each input's "prevout")
 * where the block's undo data is stored and not pruned. Takes cs_main itself for two short status reads, so the
 * caller must not hold it across the call. Undo data flagged as stored but unreadable is -32603; an undo record
 * shorter than the block is a range error (std::out_of_range); sizes past the 64-bit range a stream failure.
 */
JsonValue BlockInfoToJSON(const node::BlockManager& blockman, const CBlock& block, const CBlockIndex& tip,
                          const CBlockIndex& entry, TxVerbosity verbosity, uint256 pow_limit);

/**
 * The entry's block, read, decoded and checked against the entry and its header's commitments; the only way
 * command handlers read a whole block. Holds cs_main only for the availability check (the errors of
 * EnsureBlockDataAvailable), never across the file read; a failed read is -1 "Block not found on disk" (CheckBlockRead:
 * a damaged copy -1 with the text that names it and its way out, a file that cannot be opened with its reason).
 */
CBlock ReadBlockForRpc(const node::BlockManager& blockman, const CBlockIndex& entry);

/** The same for the block's bytes as stored (node::BlockManager::ReadRawBlockAtIndex), in storage not cleared
 *  first. */
std::vector<std::byte, DefaultInitAllocator<std::byte>> ReadRawBlockForRpc(const node::BlockManager& blockman,
                                                                           const CBlockIndex& entry);

/**
 * The entry's undo record; empty at height 0 without any check or read. Holds cs_main only for the availability
 * check (the undo errors of EnsureBlockDataAvailable); a failed read is -1 "Can't read undo data from disk".
 */
CBlockUndo ReadBlockUndoForRpc(const node::BlockManager& blockman, const CBlockIndex& entry);

/**
 * The block a hash-or-height parameter names. A number is a height on the active chain: -8 "Target block height %d
 * is negative" or "Target block height %d after current tip %d", and "JSON integer out of range" outside 32 bits.
 * Anything else is read as a block hash of any known block, also off the active chain (the -8 messages of
 * ParseHash256Param under the name "hash_or_height"; -5 "Block not found"). Never null; takes cs_main itself.
 */
const CBlockIndex* ParseHashOrHeight(const JsonValue& param, ChainstateManager& chainman);

// ---- Block data availability and prune height (caller holds cs_main) ------------------------------------------

/**
 * Returns when the entry has its block data (undo false) or its undo data (undo true); otherwise throws the
 * JSON-RPC error -1 saying why it is missing: "Block not available (pruned data)", "Undo data not available (pruned
 * data)", "Block not available (not fully downloaded)" or "Undo data not available".
 */
void EnsureBlockDataAvailable(const node::BlockManager& blockman, const CBlockIndex& entry, bool undo);

// GetPruneHeight (node/blockstorage.h) answers the prune height for these commands and the chain interface.

// ---- Deployment information (caller holds cs_main) -------------------------------------------------------------

/**
 * The "deployments" object for the entry: the buried deployments bip34, bip66, bip65, csv and segwit, the
 * version-bits deployments testdummy and taproot, each left out when the network does not define it, and the fixed
 * flag-day entry "reduced_data" last. The states come from the cache, which takes its own lock per call.
 */
JsonValue DeploymentsForBlock(const CBlockIndex& entry, ChainstateManager& chainman);
JsonValue DeploymentsForBlock(const CBlockIndex& entry, const Consensus::Params& params, DeploymentStateCache& cache);
/** Adds the buried deployment's entry to deployments, or nothing when its height is the "undefined" value. */
void AddBuriedDeploymentEntry(const CBlockIndex& entry, JsonValue& deployments, const Consensus::Params& params,
                              Consensus::BuriedDeployment dep);
/** Adds the version-bits deployment's entry to deployments, or nothing when it can never start (or no entry). */
void AddVersionBitsDeploymentEntry(const CBlockIndex* entry, JsonValue& deployments, const Consensus::Params& params,
                                   DeploymentStateCache& cache, Consensus::DeploymentIndex dep);
/** The members of one deployment entry, for the result schema of the deployment command. Built once. */
const std::vector<RPCResult>& DeploymentResultDoc();

/** The members of one chainstate object of "getchainstates". Built once. */
const std::vector<RPCResult>& ChainstateResultDoc();

// ---- Shared result documents and statistics of the block commands ----------------------------------------------

/** The schema of a block's inputs at the highest verbosity, each input with the output it spent when known. Built
 *  once, on the first call. */
const RPCResult& BlockVinPrevoutResultDoc();

/** "hash_serialized_3", "muhash" or "none", compared exactly; anything else is -8 "'<text>' is not a valid
 *  hash_type". */
CoinStatsHashKind ParseCoinStatsHashKind(std::string_view text);

/** The median of the values (sorted in place), the mean of the middle two truncated toward zero for an even count;
 *  0 for none. */
int64_t TruncatedMedian(std::vector<int64_t>& values);

/** One transaction's (fee rate, weight) in the block statistics. */
using FeeRateWeight = std::pair<CAmount, int64_t>;
/** The number of fee-rate percentiles: the 10th, 25th, 50th, 75th and 90th. */
inline constexpr size_t FEERATE_PERCENTILE_COUNT{5};

/**
 * The fee rates at the 10th, 25th, 50th, 75th and 90th percentile of the total weight: scores are sorted in place
 * (by fee rate, then weight), walked with a running weight, and a percentile not reached by the walk takes the
 * highest fee rate. With no scores the results are left as they are.
 */
void FeeratePercentilesByWeight(std::array<CAmount, FEERATE_PERCENTILE_COUNT>& results,
                                std::vector<FeeRateWeight>& scores, int64_t total_weight);

#endif // ORRINDEL_RPC_BLOCKCHAIN_H
