// Coin-age priority of block assembly.

#ifndef ORRINDEL_POLICY_COIN_AGE_PRIORITY_H
#define ORRINDEL_POLICY_COIN_AGE_PRIORITY_H

#include <utility>

/**
 * The less-than of the max-heap of (priority, mempool entry) pairs from which the priority area
 * takes transactions: the top is the highest priority; among equal priorities the higher base
 * fee per virtual byte (the fee without priority adjustments); among equal rates the greater txid
 * in stored byte order. A NaN priority is unequal to every priority and below none.
 *
 * The entry's GetTxSize() is called afresh in every comparison that reaches the fee rates; its
 * failure (ThrowSizeOverflow) propagates out of the heap operation.
 */
struct CoinAgePriorityOrder {
    template <typename Iter>
    bool operator()(const std::pair<double, Iter>& a, const std::pair<double, Iter>& b) const
    {
        if (a.first != b.first) return a.first < b.first;
        const double fa = static_cast<double>(a.second->GetTxSize()) * static_cast<double>(b.second->GetFee());
        const double fb = static_cast<double>(b.second->GetTxSize()) * static_cast<double>(a.second->GetFee());
        if (fa != fb) return fa > fb;
        return a.second->GetTx().GetHash() < b.second->GetTx().GetHash();
    }
};

#endif // ORRINDEL_POLICY_COIN_AGE_PRIORITY_H
