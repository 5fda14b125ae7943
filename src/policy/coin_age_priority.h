// Coin-age priority: the value of a transaction's confirmed inputs times the blocks they have been buried, over a
// size that leaves out most of the input data. Block assembly fills a priority area at the front of each block
// by it; the mempool keeps each entry's priority current as blocks come and go.

#ifndef ORRINDEL_POLICY_COIN_AGE_PRIORITY_H
#define ORRINDEL_POLICY_COIN_AGE_PRIORITY_H

#include <consensus/amount.h>

#include <cstdint>
#include <utility>

class CCoinsView;
class CTransaction;

/** Priority at or below which a transaction ends the priority area: one coin aged one day over 250 bytes. */
inline constexpr double FREE_PRIORITY_THRESHOLD{100'000'000.0 * 144 / 250};
/** Default of "-blockprioritysize", in bytes. */
inline constexpr int64_t DEFAULT_PRIORITY_AREA_BYTES{100'000};

/** What a mempool entry's priority is made from. A plain value. */
struct PriorityInputs {
    double coin_age_sum{0};    //!< sum over the confirmed inputs of value times age in blocks
    CAmount in_chain_value{0}; //!< sum of the values of the confirmed inputs
};

/**
 * The size priority is measured against: the virtual size nTxSize less, for each input, 41 + min(110, its
 * scriptSig length) bytes, each subtraction made only while the remaining size exceeds it; so at least 1. A zero
 * nTxSize is a fatal internal error. Pure.
 */
uint32_t CalculateModifiedSize(const CTransaction& tx, uint32_t nTxSize);

/**
 * The coin-age inputs of tx at height: for every input whose coin the view holds unspent at a height at most
 * height, its value and (height - coin height) * value. Coins of mempool transactions carry a height above every
 * chain height and count nothing; a coinbase counts nothing. The caller keeps the view unchanged meanwhile.
 */
PriorityInputs CalculatePriorityInputs(const CTransaction& tx, const CCoinsView& view, int height);

/** coin_age_sum / modified_size, or 0 for a zero size. */
constexpr double PriorityFromCoinAge(double coin_age_sum, uint32_t modified_size)
{
    return modified_size == 0 ? 0.0 : coin_age_sum / modified_size;
}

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
        const double fa = static_cast<double>(a.second->GetTxSize()) * static_cast<double>(b.second->GetBaseFee());
        const double fb = static_cast<double>(b.second->GetTxSize()) * static_cast<double>(a.second->GetBaseFee());
        if (fa != fb) return fa > fb;
        return a.second->GetTx().GetHash() < b.second->GetTx().GetHash();
    }
};

#endif // ORRINDEL_POLICY_COIN_AGE_PRIORITY_H
