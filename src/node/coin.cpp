/*
 * Fills in the coins for a map of outpoints, looking through a mempool view layered on the current
 * chainstate's coins cache.
 */
#include <node/coin.h>

#include <kernel/cs_main.h>
#include <node/context.h>
#include <txmempool.h>
#include <util/check.h>
#include <validation.h>

#include <mutex>

namespace node {

void LookUpCoins(const NodeContext& node, std::map<COutPoint, Coin>& coins)
{
    Assert(node.mempool);
    Assert(node.chainman);
    // Both locks span the loop, so all lookups see one state.
    std::lock_guard main_lock{cs_main};
    std::lock_guard pool_lock{node.mempool->cs_mempool};
    CCoinsViewCache& chain_view{node.chainman->CurrentChainstate().CoinsTip()};
    const CCoinsViewMemPool mempool_view{&chain_view, *node.mempool};
    for (auto& [outpoint, coin] : coins) {
        if (std::optional<Coin> found{mempool_view.GetCoin(outpoint)}) {
            coin = std::move(*found);
        } else {
            // Without this, a miss would leave the caller's old value in place.
            coin.Clear();
        }
    }
}

} // namespace node
