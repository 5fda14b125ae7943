// The bump-fee mini miner: what a spend of unconfirmed outputs must add so that their unmined ancestry reaches a
// target fee rate, found by mining a mock block over a copy of the outputs' mempool clusters.

#ifndef ORRINDEL_NODE_MINI_MINER_H
#define ORRINDEL_NODE_MINI_MINER_H

#include <consensus/amount.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

class CTxMemPool;

namespace node {

/** One copied mempool transaction with its fees and sizes, alone and with its ancestors still pending. */
struct MiniMinerEntry {
    CTransactionRef tx;
    int64_t own_vsize{0};     //!< virtual bytes of the transaction
    int64_t package_vsize{0}; //!< virtual bytes with every ancestor not yet in the mock block
    CAmount own_fee{0};       //!< modified fee (prioritisation included)
    CAmount package_fee{0};   //!< modified fees with every ancestor not yet in the mock block; saturating
};

/**
 * True when a is mined before b: its score, the lower of its package and own fee rates compared exactly, is the
 * higher; equal scores go by the smaller txid. A size beyond 32 bits ends the process.
 */
bool MiniMinerScoreOrder(const MiniMinerEntry& a, const MiniMinerEntry& b);

/** The least fee vsize virtual bytes must pay at rate: the larger of the consensus minimum (vsize / 12) and the
 *  rate's fee; 0 for no size. A size beyond 32 bits ends the process. */
CAmount SelectionMinFee(const CFeeRate& rate, int64_t vsize);

/**
 * Computes bump fees for a set of outpoints: copies the mempool clusters of the transactions creating them, mines
 * a mock block over the copy until the target rate stops it, and reports what the unmined ancestry still lacks.
 *
 * An object answers one calculation: the first call of PackageMiniMinerIndividualBumpFees,
 * PackageMiniMinerTotalBumpFee or SelectionSteps uses it up, and later calls give the empty map or no value, as
 * does a cluster that could not be gathered (more than 500 transactions). Owns copies of everything it reads; the
 * mempool is only touched by the constructor. Not for use by several threads at once.
 */
class PackageMiniMiner
{
public:
    /**
     * Copies the clusters of the outpoints' mempool transactions under the pool's lock. Outpoints the pool does not
     * create (confirmed ones), and outputs of a transaction that already spends a requested outpoint or descends
     * from such a spender (the caller is replacing it), get a bump fee of 0.
     */
    PackageMiniMiner(const CTxMemPool& mempool, const std::vector<COutPoint>& outpoints);

    /**
     * Prepared data: the entries (a repeated txid keeps the first) and, for every txid, its pending descendants
     * with itself. A missing, empty or unknown descendant set leaves the object unable to calculate. The sets must
     * hold the real spending relation among the entries: an entry's descendants are never mined before it.
     */
    PackageMiniMiner(const std::vector<MiniMinerEntry>& entries,
                     const std::map<Txid, std::set<Txid>>& descendant_sets);

    PackageMiniMiner(const PackageMiniMiner&) = delete;
    PackageMiniMiner& operator=(const PackageMiniMiner&) = delete;

    /** The bump fee of every requested outpoint at target (each outpoint once); empty when it cannot calculate. */
    std::map<COutPoint, CAmount> PackageMiniMinerIndividualBumpFees(const CFeeRate& target);
    /** One bump fee for all requested outpoints, shared ancestors counted once; none when it cannot calculate. */
    std::optional<CAmount> PackageMiniMinerTotalBumpFee(const CFeeRate& target);
    /** Mines every entry without a target and gives the step (from 0) in which each was taken; empty when it
     *  cannot calculate. */
    std::map<Txid, uint32_t> SelectionSteps();

private:
    using Pending = std::map<Txid, MiniMinerEntry>;
    using PendingRef = Pending::iterator;
    struct ByTxid {
        bool operator()(const PendingRef& a, const PendingRef& b) const { return a->first < b->first; }
    };
    using RefSet = std::set<PendingRef, ByTxid>;

    /** Mines ancestor sets best first until the next best package falls short of target (no target: until none
     *  is left); uses the object up. */
    void SimulateBlock(const std::optional<CFeeRate>& target);
    /** Moves the ancestor set into the mock block and takes it out of its descendants' packages. */
    void MineAncestorSet(const RefSet& ancestors);
    /** The start entries with every pending entry they spend from, directly or not. */
    RefSet PendingAncestry(std::vector<PendingRef> start);

    bool m_can_calculate{true};
    std::set<Txid> m_replaced_txids;                          //!< spenders of requested outpoints, with descendants
    std::map<Txid, std::vector<COutPoint>> m_outpoints_by_txid; //!< requested outpoints still to price, by creator
    std::map<Txid, uint32_t> m_selection_step;                  //!< mock-block step of each mined transaction
    std::map<COutPoint, CAmount> m_outpoint_bump_fees;          //!< the result; the first value of an outpoint stays
    std::set<Txid> m_selected_txids;                            //!< transactions in the mock block
    CAmount m_selected_fees{0};                                 //!< their modified fees, saturating
    int64_t m_selected_vsize{0};                                //!< their virtual bytes
    Pending m_pending_by_txid;                                  //!< copied transactions not yet mined
    std::vector<PendingRef> m_pending_order;                    //!< the same, in no order; each step takes the best
    std::map<Txid, std::vector<PendingRef>> m_descendants_by_txid; //!< pending descendants of each, itself included
};

/**
 * The bump fee of every requested outpoint at target, one request of a wallet. Clusters that fit in one copy
 * together are mined together, as PackageMiniMiner does; otherwise each cluster (connected component) is mined on
 * its own and the outpoints of a cluster too large to copy are left out, so that one such cluster leaves every
 * other coin priced. Confirmed outpoints get 0.
 */
std::map<COutPoint, CAmount> ClusterwiseBumpFees(const CTxMemPool& mempool, const std::vector<COutPoint>& outpoints,
                                                 const CFeeRate& target);
/** One bump fee for all requested outpoints: PackageMiniMiner's total when the clusters fit in one copy together,
 *  else the sum of each cluster's total; none when an outpoint's cluster is too large to copy. */
std::optional<CAmount> ClusterwiseTotalBumpFee(const CTxMemPool& mempool, const std::vector<COutPoint>& outpoints,
                                               const CFeeRate& target);

} // namespace node

#endif // ORRINDEL_NODE_MINI_MINER_H
