// Spending from the wallet: the list of outputs the wallet could spend now, sorted by output type and filtered by
// the coin control and a filter record, and the wallet's coins grouped by the address they belong to.

#ifndef ORRINDEL_WALLET_SPEND_H
#define ORRINDEL_WALLET_SPEND_H

#include <addresstype.h>
#include <consensus/amount.h>
#include <outputtype.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <util/hasher.h>
#include <wallet/coinselection.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

class FastRandomContext;

namespace wallet {

class CWallet;
class CoinControlOptions;

//! Which outputs a listing takes, and when it stops. The defaults are those of transaction creation.
struct CoinFilter {
    CAmount m_min_amount{1};                //!< smaller outputs are left out
    CAmount m_max_amount{MAX_MONEY};        //!< larger outputs are left out
    CAmount m_min_sum_amount{MAX_MONEY};    //!< stop once the listed values reach this; MAX_MONEY: never
    uint64_t m_max_count{0};                //!< stop once this many are listed; 0: never
    bool m_only_spendable{true};            //!< outputs the wallet cannot spend are left out
    bool m_include_immature_coinbase{false}; //!< outputs of immature coinbases are listed too
    bool m_skip_locked{true};               //!< locked outputs are left out
};

//! A hash set of outpoints, for removing coins from a set.
using OutPointSet = std::unordered_set<COutPoint, OutPointSipHasher>;

/**
 * The coins one listing found, a list per output type in enum order, with their totals. Each coin is made once and
 * shared with the groups and selections built from the set. A plain value without locking.
 */
struct AvailableCoinsSet {
    std::map<OutputType, std::vector<std::shared_ptr<COutput>>> m_coins;
    CAmount m_total_amount{0};                       //!< sum of the listed values
    std::optional<CAmount> m_total_effective_amount{0}; //!< sum of the effective values the coins have
    //! Coins the listing left out because the node could not price their unconfirmed ancestors (their cluster is
    //! too large), in the order the listing met them, and their values; not in the lists nor the totals above.
    std::vector<COutPoint> m_unpriced;
    CAmount m_unpriced_amount{0};

    /** Appends the coin to the type's list and adds its value (and its effective value, when it has one) to the
     *  totals. */
    void Add(OutputType type, std::shared_ptr<COutput> coin);
    /** Every coin: the types in enum order, each type's coins in stored order. */
    std::vector<std::shared_ptr<COutput>> Flatten() const;
    size_t Size() const;
    /** Drops every list; the totals keep their values. */
    void Clear();
    /** Permutes each type's list in turn, in enum order. */
    void Shuffle(FastRandomContext& rng);
    /** Removes the coins of the outpoints, keeping the order of the rest, and takes their values off the totals. */
    void Erase(const OutPointSet& outpoints);
};

/**
 * Every output of the wallet that may be spent now under the coin control (may be null) and the filter, by output
 * type. With a fee rate each coin gets its fee and effective value at that rate and, once the walk has listed every
 * coin, the fee that lifts its unconfirmed ancestors to the rate, asked of the node in one call; a coin the node
 * cannot price is left out into m_unpriced. An early stop of the filter returns without those bump fees. Needs a
 * chain when a fee rate is given. Wallet lock held.
 */
AvailableCoinsSet ListAvailableCoins(const CWallet& wallet, const CoinControlOptions* coin_control,
                                     std::optional<CFeeRate> feerate, const CoinFilter& filter);

/** ListAvailableCoins without a fee rate, listing coins the wallet cannot spend too. Wallet lock held. */
AvailableCoinsSet ListAvailableCoinsForListing(const CWallet& wallet, const CoinControlOptions* coin_control,
                                               CoinFilter filter);

/**
 * The output a coin belongs to: walking back from the outpoint's output through the first input of each change
 * output's transaction while that input spends an output the wallet owns, the first output that is not change (or
 * where the walk must stop). A reference into the wallet's records. The outpoint's transaction must be a wallet
 * transaction and the index within its outputs. Wallet lock held.
 */
const CTxOut& FindNonChangeParentOutput(const CWallet& wallet, const COutPoint& outpoint);

/** The wallet's coins, locked ones included, by the destination of the output each belongs to
 *  (FindNonChangeParentOutput); a bare key counts as its key hash. Wallet lock held. */
std::map<CTxDestination, std::vector<std::shared_ptr<COutput>>> ListCoinsByAddress(const CWallet& wallet);

} // namespace wallet

#endif // ORRINDEL_WALLET_SPEND_H
