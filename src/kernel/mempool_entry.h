// The record the mempool keeps for each unconfirmed transaction, and the records of entries that the pool
// announces: what acceptance reports for a new entry and what the clean-up after a connected block reports for
// each confirmed one.

#ifndef ORRINDEL_KERNEL_MEMPOOL_ENTRY_H
#define ORRINDEL_KERNEL_MEMPOOL_ENTRY_H

#include <consensus/amount.h>
#include <policy/coin_age_priority.h>
#include <primitives/transaction.h>
#include <uint256.h>
#include <util/epochguard.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <unordered_set>

class CBlockIndex;
class CHeightChain;
class CScript;

/**
 * The lock points of a transaction's relative time locks: the height and time its sequence locks require, and
 * the highest block holding one of its inputs (null when no relative lock depends on the chain). The block index
 * entry is not owned; the caller holds cs_main while it is dereferenced.
 */
struct TxLockPoints {
    int32_t height{0};
    int64_t time{0};
    CBlockIndex* max_input_block{nullptr};
};

/** Whether lock points computed earlier still hold on chain: no max input block, or chain still contains it.
 *  The caller holds cs_main. */
bool TestLockPointValidity(const CHeightChain& chain, const TxLockPoints& lp);

/** Flags of the script-use map: an input spends an output locked to the script. */
inline constexpr uint32_t SCRIPT_USE_SPENT{1};
/** Flags of the script-use map: an output pays to the script. */
inline constexpr uint32_t SCRIPT_USE_PAID{2};

/** The key of the address-reuse bookkeeping: RIPEMD-160 of the script's bytes. */
uint160 ScriptUseKey(const CScript& script);

/**
 * One unconfirmed transaction in the mempool: the shared transaction, its fees, cached sizes, coin-age priority
 * state, lock points, links to its in-pool parents and children, and running totals over its in-pool ancestors
 * and descendants.
 *
 * Once in the pool an entry lives by value inside the pool's multi-index container. Fields that an index orders
 * by change only through the container's modify operation (ApplyDescendantDelta, ApplyAncestorDelta,
 * AddModFeeDelta, AdvanceCachedPriority); the link sets, lock points, randomized index, epoch mark and script
 * uses are changed in place through const references. No lock of its own: every access to a pooled entry happens
 * under the pool's mutex.
 */
class CTxMemPoolEntry
{
public:
    using CTxMemPoolEntryRef = std::reference_wrapper<const CTxMemPoolEntry>;

    /** Orders entry references by the txid of their transactions, compared as 32 raw bytes. */
    struct CompareIteratorByHash {
        bool operator()(const CTxMemPoolEntryRef& a, const CTxMemPoolEntryRef& b) const
        {
            return a.get().GetTx().GetHash() < b.get().GetTx().GetHash();
        }
        template <typename T>
        bool operator()(const T& a, const T& b) const
        {
            return a->GetTx().GetHash() < b->GetTx().GetHash();
        }
    };
    using Parents = std::set<CTxMemPoolEntryRef, CompareIteratorByHash>;
    using Children = std::set<CTxMemPoolEntryRef, CompareIteratorByHash>;

    /**
     * Throws the size-overflow failure when the weight does not fit, and std::runtime_error when an output value
     * leaves the money range; nothing is created then. A prior input value that the outputs plus the fee cannot
     * cover is a fatal internal error.
     */
    CTxMemPoolEntry(const CTransactionRef& tx, CAmount fee, int64_t time, int32_t entry_height,
                    uint64_t entry_sequence, const PriorityInputs& priority_inputs, bool spends_coinbase,
                    int32_t extra_weight, int64_t sigop_cost, const TxLockPoints& lp);

    CTxMemPoolEntry(const CTxMemPoolEntry&) = delete;
    CTxMemPoolEntry& operator=(const CTxMemPoolEntry&) = delete;
    CTxMemPoolEntry(CTxMemPoolEntry&&) = default;
    CTxMemPoolEntry& operator=(CTxMemPoolEntry&&) = delete;

    const CTransaction& GetTx() const { return *m_tx; }
    const CTransactionRef& GetSharedTx() const { return m_tx; }
    CAmount GetBaseFee() const { return m_base_fee; }
    CAmount GetModFee() const { return m_mod_fee; }
    /** The virtual size, with the extra weight charged for data and the sigop term; recomputed on every call.
     *  Throws the size-overflow failure when the sum of weights does not fit. */
    int64_t GetTxSize() const;
    /** The transaction weight, without the extra weight. */
    int64_t GetWeight() const { return m_weight; }
    int32_t GetExtraWeight() const { return m_extra_weight; }
    size_t GetUsage() const { return m_usage; }
    int64_t GetEntryTime() const { return m_time; }
    int32_t GetEntryHeight() const { return m_entry_height; }
    uint64_t GetEntrySequence() const { return m_entry_sequence; }
    int64_t GetSigOpCost() const { return m_sigop_cost; }
    bool SpendsCoinbase() const { return m_spends_coinbase; }
    const TxLockPoints& GetLockPoints() const { return m_lock_points; }

    int64_t GetCountWithDescendants() const { return m_count_with_descendants; }
    int64_t GetSizeWithDescendants() const { return nSizeWithDescendants; }
    CAmount GetModFeesWithDescendants() const { return nModFeesWithDescendants; }
    int64_t GetCountWithAncestors() const { return m_count_with_ancestors; }
    int64_t GetSizeWithAncestors() const { return nSizeWithAncestors; }
    CAmount GetModFeesWithAncestors() const { return nModFeesWithAncestors; }
    int64_t GetSigOpCostWithAncestors() const { return nSigOpCostWithAncestors; }

    // Coin-age priority.
    uint32_t GetPrioritySize() const { return uint32_t(m_priority_size); }
    double GetStartingPriority() const { return m_starting_priority; }
    CAmount GetInChainInputValue() const { return inChainInputValue; }
    int32_t GetCachedHeight() const { return m_cached_height; }
    /** The priority at height: the cached priority extrapolated linearly by the confirmed input value per
     *  priority byte and block; never negative. */
    double PriorityAtHeight(int32_t height) const;
    /** Carries the cached priority forward to height, then changes the confirmed input value by
     *  in_chain_value_change (a block confirmed or took back an input). Leaving the money range is a fatal
     *  internal error. Through the container's modify operation. */
    void AdvanceCachedPriority(int32_t height, CAmount in_chain_value_change);

    // Links to other entries of the same pool (the pool keeps them in step; see CTxMemPool).
    const Parents& GetMemPoolParentsConst() const { return m_mempool_parents; }
    const Children& GetMemPoolChildrenConst() const { return m_mempool_children; }
    Parents& GetMemPoolParents() const { return m_mempool_parents; }
    Children& GetMemPoolChildren() const { return m_mempool_children; }

    /** Aggregate updates; through the container's modify operation. Sizes and counts must stay positive and the
     *  low 32 bits of the sigop total non-negative (fatal internal errors otherwise); fees saturate. */
    void ApplyDescendantDelta(int64_t size_delta, CAmount fee_delta, int64_t count_delta);
    void ApplyAncestorDelta(int64_t size_delta, CAmount fee_delta, int64_t count_delta, int64_t sigop_delta);
    /** A prioritisation delta: saturating on the modified fee and both fee aggregates. */
    void AddModFeeDelta(CAmount fee_delta);

    void SetLockPoints(const TxLockPoints& lp) const { m_lock_points = lp; }

    /** Script-use flags of the transaction's scripts, filled by acceptance when the reuse policy is on. */
    const std::map<uint160, uint32_t>& GetScriptUses() const { return m_script_uses; }
    std::map<uint160, uint32_t>& GetScriptUsesMutable() const { return m_script_uses; }

    // Written by the pool only.
    mutable size_t m_randomized_index{0}; //!< position of the transaction in the pool's txns_randomized
    mutable EpochMark m_epoch_mark;       //!< last traversal that visited the entry

    /** The order in which containers received the entry: a larger value was inserted later. Set while the entry
     *  is in no container; the descendant-score order breaks its last tie with it. */
    uint64_t GetInsertionOrder() const { return m_insertion_order; }
    void SetInsertionOrder(uint64_t order) { m_insertion_order = order; }

private:
    const CTransactionRef m_tx;
    mutable Parents m_mempool_parents;
    mutable Children m_mempool_children;
    const CAmount m_base_fee;         //!< inputs minus outputs
    const int64_t m_weight;           //!< transaction weight, without the extra weight
    const size_t m_usage;             //!< heap bytes held by the transaction
    const int64_t m_time;             //!< local time of entry, seconds
    const uint64_t m_entry_sequence;  //!< pool sequence number when the entry was made
    const int64_t m_sigop_cost;       //!< total signature-operation cost
    const int32_t m_extra_weight;     //!< weight charged for data bytes; never negative
    const size_t m_priority_size;     //!< modified size for coin-age priority (32-bit value)
    const double m_starting_priority; //!< coin-age priority at entry
    const int32_t m_entry_height;     //!< active chain height at entry
    double m_cached_priority;         //!< priority valid at m_cached_height
    int32_t m_cached_height;          //!< height at which m_cached_priority holds
    CAmount inChainInputValue;        //!< value of the confirmed inputs
    const bool m_spends_coinbase;
    CAmount m_mod_fee;                //!< base fee plus the prioritisation delta
    mutable TxLockPoints m_lock_points;

    // Totals over the entry and its in-pool descendants (modified fees, virtual sizes).
    int64_t m_count_with_descendants{1};
    int64_t nSizeWithDescendants;
    CAmount nModFeesWithDescendants;

    // Totals over the entry and its in-pool ancestors.
    int64_t m_count_with_ancestors{1};
    int64_t nSizeWithAncestors;
    CAmount nModFeesWithAncestors;
    int64_t nSigOpCostWithAncestors;

    mutable std::map<uint160, uint32_t> m_script_uses;
    uint64_t m_insertion_order{0};
};

/** The reject reasons (and limit switches) a caller asks mempool acceptance to pass over. */
using IgnoreRejects = std::unordered_set<std::string>;

/** A transaction just accepted into the mempool, as announced to the validation-signal subscribers. */
struct NewMempoolTransactionInfo {
    CTransactionRef m_tx;
    CAmount m_fee{0};            //!< base fee, without priority deltas
    int64_t m_virtual_size{0};   //!< virtual size in bytes
    uint32_t m_height{0};        //!< chain height when the entry was made
    IgnoreRejects m_ignore_rejects; //!< the caller's ignore set, copied
    bool m_submitted_in_package{false};
    bool m_chainstate_is_current{false};
    bool m_has_no_mempool_parents{false};
};

/** One entry removed because a connected block confirmed it. */
struct RemovedMempoolTransactionInfo {
    CTransactionRef m_tx;
    CAmount m_fee{0};          //!< base fee
    int64_t m_virtual_size{0}; //!< virtual size in bytes
    uint32_t m_height{0};      //!< chain height when the entry was made
};

#endif // ORRINDEL_KERNEL_MEMPOOL_ENTRY_H
