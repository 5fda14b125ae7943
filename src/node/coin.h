// Which coin the node sees at an outpoint: an output of a mempool transaction, else an unspent output of the chain.

#ifndef ORRINDEL_NODE_COIN_H
#define ORRINDEL_NODE_COIN_H

#include <coins.h>
#include <primitives/transaction.h>

#include <map>

namespace node {

struct NodeContext;

/**
 * Fills every entry of `coins` with the coin at its outpoint: the output of a mempool transaction (with the mempool
 * height marker), else the active chainstate's unspent output, else the spent form (Coin::IsSpent). Outputs that a
 * mempool transaction spends are still returned. The context's mempool and chainstate manager must exist. Takes
 * cs_main, then the mempool lock.
 */
void LookUpCoins(const NodeContext& node, std::map<COutPoint, Coin>& coins);

} // namespace node

#endif // ORRINDEL_NODE_COIN_H
