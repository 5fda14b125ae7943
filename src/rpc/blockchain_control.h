// The commands that steer validation by hand: marking blocks invalid and lifting the marks, preferring a block
// among tips of equal work, re-verifying the newest blocks, and switching the parallel script checks off and on.
// The invalidation and reconsideration of a block by its hash are offered on their own as well: the snapshot dump
// rolls the chain back with them.

#ifndef ORRINDEL_RPC_BLOCKCHAIN_CONTROL_H
#define ORRINDEL_RPC_BLOCKCHAIN_CONTROL_H

#include <rpc/util.h>

class ChainstateManager;
class uint256;

RPCHelpMan invalidateblock();
RPCHelpMan reconsiderblock();
RPCHelpMan preciousblock();
RPCHelpMan verifychain();
RPCHelpMan setscriptthreadsenabled();

/** The default check level and depth of "verifychain"; the start-up options do not change them. */
inline constexpr int VERIFYCHAIN_DEFAULT_LEVEL{3};
inline constexpr int VERIFYCHAIN_DEFAULT_DEPTH{6};

/**
 * Marks the block and its descendants failed and moves the active chain to the best remaining valid chain. Call
 * without cs_main; the chainstate takes it step by step. Errors are JSON-RPC error objects: -5 "Block not found",
 * -8 "Cannot invalidate the genesis block", -20 with the validation state's text, and -20 when the invalidation
 * stopped before the block was off the active chain (the node is stopping, or the chain moved meanwhile).
 */
void InvalidateBlockByHash(ChainstateManager& chainman, const uint256& hash);

/**
 * Clears the failure marks of the block, its ancestors and its descendants and activates the best chain. Call
 * without cs_main. Errors: -5 "Block not found", -20 with the validation state's text.
 */
void ReconsiderBlockByHash(ChainstateManager& chainman, const uint256& hash);

/**
 * Makes a chain change a command is about to acknowledge survive a crash (ChainstateManager::WriteBlockIndexNow):
 * the blocks it stored or marked are on disk before the answer. -20 "Failed to write to block index database."
 * when the write fails. Call without cs_main.
 */
void EnsureChainChangesDurable(ChainstateManager& chainman);

#endif // ORRINDEL_RPC_BLOCKCHAIN_CONTROL_H
