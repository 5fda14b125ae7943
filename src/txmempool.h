// The pool of unconfirmed transactions.

#ifndef ORRINDEL_TXMEMPOOL_H
#define ORRINDEL_TXMEMPOOL_H

#include <coins.h>
#include <kernel/mempool_entry.h>
#include <kernel/mempool_limits.h>
#include <kernel/mempool_options.h>
#include <kernel/mempool_removal_reason.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <uint256.h>
#include <util/epochguard.h>
#include <util/feefrac.h>
#include <util/hasher.h>
#include <util/result.h>

#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/identity.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index/tag.hpp>
#include <boost/multi_index_container.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

class CHeightChain;
struct bilingual_str;

/** The height carried by coins that pool transactions create: above every chain height. */
inline constexpr uint32_t POOL_COIN_HEIGHT{0x7FFFFFFF};

// --- Index keys and orderings -------------------------------------------------------------------------------

/** Key extractor of the txid index. */
struct MemPoolEntryTxid {
    using result_type = Txid;
    const Txid& operator()(const CTxMemPoolEntry& entry) const { return entry.GetTx().GetHash(); }
};

/** Key extractor of the witness txid index. */
struct MemPoolEntryWtxid {
    using result_type = Wtxid;
    const Wtxid& operator()(const CTxMemPoolEntry& entry) const { return entry.GetTx().GetWtxid(); }
};

/** A fee and a size standing for a fee rate; rates are compared by cross-multiplying in double precision. */
struct FeeRateScore {
    double fee;
    double size;

    /** The package's rate when it is better (prefer_higher) or worse than the entry's own, else its own. */
    static FeeRateScore Pick(CAmount own_fee, int64_t own_size, CAmount package_fee, int64_t package_size,
                             bool prefer_higher)
    {
        const FeeRateScore own{double(own_fee), double(own_size)}, package{double(package_fee), double(package_size)};
        const double own_times{own.fee * package.size}, package_times{own.size * package.fee};
        const bool take_package{prefer_higher ? own_times < package_times : own_times > package_times};
        return take_package ? package : own;
    }
    /** -1, 0 or 1 as this rate is below, equal to or above other. */
    int CompareWith(const FeeRateScore& other) const
    {
        const double lhs{fee * other.size}, rhs{size * other.fee};
        return lhs < rhs ? -1 : (lhs > rhs ? 1 : 0);
    }
};

/**
 * The eviction order: lowest score first, where an entry's score is the better of its own modified fee rate and
 * that of itself with its descendants. Equal scores put the later entry time first, and among equal times the
 * entry inserted last first; so distinct entries never compare equal and the order is strict and total.
 */
struct CompareByDescendantScore {
    bool operator()(const CTxMemPoolEntry& a, const CTxMemPoolEntry& b) const
    {
        if (const int c{GetScore(a).CompareWith(GetScore(b))}; c != 0) return c < 0;
        if (a.GetEntryTime() != b.GetEntryTime()) return a.GetEntryTime() > b.GetEntryTime();
        return a.GetInsertionOrder() > b.GetInsertionOrder();
    }

    static FeeRateScore GetScore(const CTxMemPoolEntry& e)
    {
        return FeeRateScore::Pick(e.GetModFee(), e.GetTxSize(), e.GetModFeesWithDescendants(),
                                  e.GetSizeWithDescendants(), /*prefer_higher=*/true);
    }
};

/** Earliest entry time first; equal times keep insertion order. */
struct CompareByEntryTime {
    bool operator()(const CTxMemPoolEntry& a, const CTxMemPoolEntry& b) const
    {
        return a.GetEntryTime() < b.GetEntryTime();
    }
};

/**
 * The mining order: highest score first, where an entry's score is the worse of its own modified fee rate and
 * that of itself with its ancestors; equal scores by txid, smallest bytes first.
 */
struct CompareByAncestorScore {
    bool operator()(const CTxMemPoolEntry& a, const CTxMemPoolEntry& b) const
    {
        if (const int c{GetScore(a).CompareWith(GetScore(b))}; c != 0) return c > 0;
        return a.GetTx().GetHash() < b.GetTx().GetHash();
    }

    static FeeRateScore GetScore(const CTxMemPoolEntry& e)
    {
        return FeeRateScore::Pick(e.GetModFee(), e.GetTxSize(), e.GetModFeesWithAncestors(),
                                  e.GetSizeWithAncestors(), /*prefer_higher=*/false);
    }
};

/**
 * The relay order: fewer in-pool ancestors first; then the higher base-fee rate (prioritisation is ignored); then
 * the larger txid first. Total, as txids are unique.
 */
struct CompareByDepthAndScore {
    bool operator()(const CTxMemPoolEntry& a, const CTxMemPoolEntry& b) const
    {
        if (a.GetCountWithAncestors() != b.GetCountWithAncestors()) {
            return a.GetCountWithAncestors() < b.GetCountWithAncestors();
        }
        const double a_rate{double(b.GetTxSize()) * double(a.GetBaseFee())};
        const double b_rate{double(a.GetTxSize()) * double(b.GetBaseFee())};
        if (a_rate != b_rate) return a_rate > b_rate;
        return b.GetTx().GetHash() < a.GetTx().GetHash();
    }
    template <typename Iter>
    bool operator()(const Iter& a, const Iter& b) const
    {
        return (*this)(*a, *b);
    }
};

// Index tags of CTxMemPool::mapTx, in index order.
struct by_txid {};
struct by_wtxid {};
struct by_descendant_score {};
struct by_entry_time {};
struct by_ancestor_score {};

/** What relay, persistence and the RPC commands learn of one pool transaction. An empty record has no tx. */
struct MempoolTxInfo {
    CTransactionRef tx;
    int64_t time{0};      //!< entry time, seconds
    CAmount fee{0};       //!< base fee
    int64_t vsize{0};     //!< virtual size
    CAmount fee_delta{0}; //!< modified fee minus base fee
};

/** One stored prioritisation as the pool lists it. */
struct PrioritisationRecord {
    bool in_mempool{false};
    CAmount fee_delta{0};
    double priority_delta{0};
    std::optional<CAmount> modified_fee; //!< the entry's modified fee; only when in_mempool
    Txid txid;
};

/** The ordering of mapNextTx: outpoint pointers by the outpoints they point at. */
struct DereferencingOutPointLess {
    using is_transparent = void;
    bool operator()(const COutPoint* a, const COutPoint* b) const { return *a < *b; }
};

/**
 * The node's pool of unconfirmed transactions: one CTxMemPoolEntry per transaction in a container with five
 * indexes (by txid, by witness txid, and the descendant-score, entry-time and ancestor-score orders), the map of
 * outpoints spent by pool transactions, the stored prioritisation deltas, the unbroadcast set, the script-reuse
 * map, running totals and the rolling minimum fee rate.
 *
 * Thread safety: cs_mempool, a recursive mutex, guards everything except m_transactions_updated (atomic).
 * Methods documented as "locks" take it themselves; every other method requires the caller to hold it. Callers
 * that also need cs_main take cs_main first.
 */
class CTxMemPool
{
public:
    using Options = kernel::MemPoolOptions;
    using Limits = kernel::MemPoolLimitValues;
    /** Limits no transaction can break: the pool's own bookkeeping passes them. */
    static constexpr Limits NO_LIMITS{Limits::NoLimits()};

    using indexed_transaction_set = boost::multi_index_container<
        CTxMemPoolEntry,
        boost::multi_index::indexed_by<
            boost::multi_index::hashed_unique<boost::multi_index::tag<by_txid>, MemPoolEntryTxid,
                                              SaltedIdHasher<Txid>>,
            boost::multi_index::hashed_unique<boost::multi_index::tag<by_wtxid>, MemPoolEntryWtxid,
                                              SaltedIdHasher<Wtxid>>,
            boost::multi_index::ordered_non_unique<boost::multi_index::tag<by_descendant_score>,
                                                   boost::multi_index::identity<CTxMemPoolEntry>,
                                                   CompareByDescendantScore>,
            boost::multi_index::ordered_non_unique<boost::multi_index::tag<by_entry_time>,
                                                   boost::multi_index::identity<CTxMemPoolEntry>,
                                                   CompareByEntryTime>,
            boost::multi_index::ordered_non_unique<boost::multi_index::tag<by_ancestor_score>,
                                                   boost::multi_index::identity<CTxMemPoolEntry>,
                                                   CompareByAncestorScore>>>;

    using txiter = indexed_transaction_set::nth_index<0>::type::const_iterator;
    /** Entries ordered by the txid of their transactions. */
    using setEntries = std::set<txiter, CTxMemPoolEntry::CompareIteratorByHash>;
    using OutpointSpenderMap = std::map<const COutPoint*, const CTransaction*, DereferencingOutPointLess>;

    /** Guards the pool; recursive, so that "locks" methods may be called with it held. */
    mutable std::recursive_mutex cs_mempool;
    /** The entries and their five indexes. Guarded by cs_mempool. */
    indexed_transaction_set mapTx;
    /** Every outpoint spent by a pool transaction, with that transaction. Guarded by cs_mempool. */
    OutpointSpenderMap mapNextTx;

    /**
     * Builds the pool from options, normalised first. Unusable options (a memory limit below 40 descendant
     * packages) are reported through error only; the pool is built all the same and the caller decides. A
     * non-zero dynamic dust target without a scheduler is a fatal internal error.
     */
    CTxMemPool(Options opts, bilingual_str& error);
    ~CTxMemPool();
    CTxMemPool(const CTxMemPool&) = delete;
    CTxMemPool& operator=(const CTxMemPool&) = delete;

    /** The options as built. The size limit and the dust rate in them change while the node runs, under
     *  cs_mempool: read those two through SizeLimitBytes and GetDustFeeRate, or hold the lock. */
    const Options& GetOptions() const { return m_opts; }
    /** Locks. The memory the pool may use, in bytes ("-maxmempool", then the maxmempool command). */
    int64_t SizeLimitBytes() const;
    /** Locks. Replaces the size limit; trimming the pool to it is the caller's part (LimitMempoolSize). */
    void SetSizeLimitBytes(int64_t bytes);

    // --- Load state, counters and totals -------------------------------------------------------------------

    /** Locks. Whether loading of the mempool file has finished without interruption. */
    void MarkLoaded(bool loaded);
    bool WasLoaded() const;

    /** Atomic, no lock. */
    void BumpTransactionsUpdated(uint32_t n) { m_transactions_updated += n; }
    uint32_t GetTransactionsUpdatedCount() const { return m_transactions_updated; }

    /** Locks. Number of entries. */
    unsigned long size() const;
    uint64_t GetTotalTxSize() const { return totalTxSize; }
    CAmount GetTotalFee() const { return m_total_fee; }
    /** Locks. The memory estimate: entries with their container overhead, the spent-outpoint map, the stored
     *  deltas, the randomized vector and the links. Constant time. */
    size_t MemoryUsage() const;
    /** The current sequence value: what the next addition or removal takes. */
    uint64_t GetSequence() const { return m_mempool_sequence; }
    /** Takes the current sequence value and advances it (an addition's announcement takes one). */
    uint64_t TakeSequence() { return m_mempool_sequence++; }

    // --- Lookups ------------------------------------------------------------------------------------------

    /** Locks. Whether the txid (or the witness txid for a witness id) is in the pool. */
    bool exists(const GenTxid& gtxid) const;
    /** Locks. The pool transaction with this txid, or null. */
    CTransactionRef get(const Txid& txid) const;
    const CTxMemPoolEntry* GetEntry(const Txid& txid) const;
    std::optional<txiter> FindIter(const Txid& txid) const;
    /** Iterators in the order of txids; the empty vector when any is missing. */
    std::vector<txiter> FindIterList(const std::vector<Txid>& txids) const;
    /** The entries of the txids that are present. */
    setEntries FindIterSet(const std::set<Txid>& txids) const;
    /** Locks. */
    MempoolTxInfo GetTxInfo(const GenTxid& gtxid) const;
    /** Locks. As GetTxInfo, but empty also for an entry whose entry sequence is not below sequence_bound. */
    MempoolTxInfo GetTxInfoForRelay(const GenTxid& gtxid, uint64_t sequence_bound) const;
    /** The pool transaction spending outpoint, or null. */
    const CTransaction* FindSpender(const COutPoint& outpoint) const;
    /** Locks. */
    bool IsOutpointSpentInPool(const COutPoint& outpoint) const;
    /** Locks per input: true unless an input spends a pool transaction's output. */
    bool SpendsNoPoolOutputs(const CTransaction& tx) const;
    /** Adds the stored priority and fee deltas of txid, if any, to the accumulators. */
    void AccumulateDeltas(const Txid& txid, double& priority_delta, CAmount& fee_delta) const;
    void ClearDeltas(const Txid& txid);

    // --- Snapshots ----------------------------------------------------------------------------------------

    /** Every entry, by CompareByDepthAndScore. */
    std::vector<txiter> SortedByDepthAndScore() const;
    /** Every entry in depth-and-score order; the references hold while the lock is held. */
    std::vector<std::reference_wrapper<const CTxMemPoolEntry>> CollectAllEntries() const;
    /** Locks. The information of every entry in depth-and-score order. */
    std::vector<MempoolTxInfo> CollectAllTxInfo() const;
    static MempoolTxInfo MakeTxInfo(const CTxMemPoolEntry& entry);
    /** The entry of a txid, or of a witness txid when wtxid; null when absent. */
    const CTxMemPoolEntry* GetEntryById(const uint256& id, bool wtxid) const;

    // --- Graph queries ------------------------------------------------------------------------------------

    /** Adds entry and its in-pool descendants to descendants; descendants already there are not walked again. */
    void CollectDescendants(txiter entry, setEntries& descendants) const;
    /** The largest descendant count among the entry's parentless in-pool ancestors, the entry included. */
    int64_t MaxRootDescendantCount(txiter entry) const;
    /** Locks. Ancestor count, root descendant count and optionally ancestor size and fees of txid; two zeros and
     *  the optional outputs untouched when it is absent. */
    void GetAncestryCounts(const Txid& txid, size_t& ancestor_count, size_t& descendant_count,
                           size_t* ancestor_size = nullptr, CAmount* ancestor_fees = nullptr) const;
    /** Locks. Whether a should be relayed before b: false when b is absent, true when only a is. */
    bool CompareDepthAndScoreById(const uint256& a, const uint256& b, bool wtxid) const;
    /** What RankForRelay found: the pool's information on the ids it ranked, in relay order; the ids the pool does
     *  not hold; and the sequence value read under the same lock. */
    struct RelayRanking {
        std::vector<MempoolTxInfo> ranked;
        std::vector<uint256> absent;
        uint64_t sequence{0};
    };
    /** Locks, once. Ranks ids (witness txids when wtxid, txids otherwise) by CompareByDepthAndScore, each entry
     *  looked up once; only the prefix is ordered: ranking stops once `wanted` ranked entries satisfied `counts`
     *  (the ids not reached are in neither list). */
    RelayRanking RankForRelay(const std::vector<uint256>& ids, bool wtxid, size_t wanted,
                              const std::function<bool(const MempoolTxInfo&)>& counts) const;
    /** Locks. Adds a coin for every pool output whose script is in scripts; outpoints already there stay. */
    void FindScriptPubKey(const std::set<CScript>& scripts, std::map<COutPoint, Coin>& coins) const;

    // --- Links and traversal ------------------------------------------------------------------------------

    /** Adds or removes child in entry's child set; the link memory is counted only when the set changed. */
    void LinkChild(txiter entry, txiter child, bool add);
    void LinkParent(txiter entry, txiter parent, bool add);
    /** Whether the traversal already reached it; marks it otherwise. Only inside an Epoch::Guard on m_epoch. */
    bool IsVisited(const CTxMemPoolEntry& entry) const { return m_epoch.IsVisited(entry.m_epoch_mark); }
    bool IsVisited(txiter it) const { return IsVisited(*it); }
    Epoch& GetEpoch() const { return m_epoch; }

    // --- Ancestor and descendant accounting ---------------------------------------------------------------

    /**
     * All in-pool ancestors reached from staged_ancestors (consumed) of a transaction (or a package) of
     * entry_size virtual bytes and entry_count transactions, or the first limit it breaks.
     */
    util::Result<setEntries> CollectAncestorsWithinLimits(int64_t entry_size, size_t entry_count,
                                                          CTxMemPoolEntry::Parents& staged_ancestors,
                                                          const Limits& limits) const;
    /** The in-pool ancestors of entry within limits; with search_for_parents the parents are looked up by its
     *  inputs (an entry not in the pool), otherwise its parent links are used. */
    util::Result<setEntries> CalculateMemPoolAncestors(const CTxMemPoolEntry& entry, const Limits& limits,
                                                       bool search_for_parents = true) const;
    /** As CalculateMemPoolAncestors, but a failure is logged under calling_fn_name and gives the empty set. */
    setEntries AssumeCalculateMemPoolAncestors(std::string_view calling_fn_name, const CTxMemPoolEntry& entry,
                                               const Limits& limits, bool search_for_parents = true) const;
    /** Whether the package (total_vsize virtual bytes) keeps to the pool's limits together with its in-pool
     *  ancestors; an ancestry failure is reported with "possibly " in front. */
    util::Result<void> CheckPackageChainLimits(const std::vector<CTransactionRef>& package,
                                               int64_t total_vsize) const;
    /** CheckPackageChainLimits of tx alone at vsize virtual bytes, under the limits the pool would hold it to:
     *  when its inputs are spent by exactly one pool transaction, those of ReplacementLimits. */
    util::Result<void> CheckChainLimitsOf(const CTransactionRef& tx, int64_t vsize) const;
    /**
     * The limits a transaction with a single conflict is held to: that conflict leaves the pool with its
     * descendants and so makes room for the replacement, whose ancestors may count one descendant more and the
     * conflict's size with descendants more than the limits allow otherwise.
     */
    static Limits ReplacementLimits(const Limits& limits, const CTxMemPoolEntry& conflict);
    /** The connected component of the txids: the given entries first, then the others breadth first. Empty when
     *  a txid is absent or the cluster exceeds 500 entries. */
    std::vector<txiter> CollectCluster(const std::vector<Txid>& txids) const;
    /** The connected components holding the txids' entries, each once and in the order of its first txid, each
     *  one's entries breadth first from there. A component of more than 500 entries is left out, the others are
     *  gathered whatever their number; none when a txid is absent. */
    std::vector<std::vector<txiter>> CollectClusters(const std::vector<Txid>& txids) const;
    /** Adds the totals of ancestors to the entry's ancestor aggregates. */
    void ApplyAncestorTotals(txiter it, const setEntries& ancestors);
    /** Links or unlinks the entry in its parents' child sets and adds or takes its size, fee and count to or from
     *  every ancestor's descendant aggregates. */
    void PropagateToAncestors(bool add, txiter it, const setEntries& ancestors);
    /** Before the entries leave the pool: their ancestors and (with update_descendants, for a block) their
     *  descendants lose them from their totals, and the links to them are dropped. */
    void UpdateForRemoveFromMempool(const setEntries& entries_to_remove, bool update_descendants);

    // --- Change sets and the primitives that add and remove -----------------------------------------------

    class StagedChanges;
    /** A new, empty change set for this pool. */
    std::unique_ptr<StagedChanges> BeginChanges() { return std::make_unique<StagedChanges>(*this); }

    /** Links an entry just inserted into mapTx (without in-pool children), its ancestors computed here. */
    void addNewTransaction(txiter it);
    /** The same with its ancestors already computed. */
    void addNewTransaction(txiter it, const setEntries& ancestors);
    /** Erases one entry whose aggregates and links were already adjusted; takes a sequence number and announces
     *  the removal unless reason is BLOCK. */
    void removeUnchecked(txiter entry, MemPoolRemovalReason reason);
    /** UpdateForRemoveFromMempool on the whole set, then removeUnchecked for each, in set order. */
    void RemoveSet(const setEntries& stage, bool update_descendants, MemPoolRemovalReason reason);

    // --- Package replacement -------------------------------------------------------------------------------

    /**
     * Whether the entries a package replacement would remove can be ordered into fee-rate diagrams: each must be
     * a lone transaction or one of a parent and child forming a cluster of exactly two. Nothing on success,
     * otherwise a message naming the first entry (in set order) that breaks it.
     */
    std::optional<std::string> CheckReplacementTopology(const setEntries& direct_conflicts) const;

    // --- Limiting ------------------------------------------------------------------------------------------

    /** Evicts the lowest descendant-score packages until MemoryUsage is at most sizelimit, raising the rolling
     *  minimum; appends to no_spends_remaining the confirmed coins the evicted transactions spent. */
    void TrimToSize(size_t sizelimit, std::vector<COutPoint>* no_spends_remaining = nullptr);
    /** Removes the entries entered before time (seconds), with their descendants; the number removed. */
    int ExpireOlderThan(int64_t time);
    /** Locks. The fee floor of acceptance for a pool of sizelimit bytes: the rolling minimum, decayed since the
     *  last block, and at least the incremental rate; 0 once it has decayed below half of that. */
    CFeeRate GetRollingMinFeeRate(size_t sizelimit) const;
    void BumpRollingMinFeeRate(const CFeeRate& rate);
    /** Locks. A block was connected: the rolling minimum starts to decay from now. */
    void NoteBlockConnected();

    // --- Block connection and reorganisation ------------------------------------------------------------------

    /** Per pool entry re-added after a reorganisation: the descendants already counted into its totals. */
    using DescendantCache = std::map<txiter, setEntries, CTxMemPoolEntry::CompareIteratorByHash>;

    /**
     * A block at block_height was connected with the transactions vtx (block order): confirmed entries leave
     * (their children stay and lose them from their ancestor totals; no removal signal, the block's own signal
     * reports them), conflicting pool transactions leave with their descendants ("conflict"), the deltas of every
     * block transaction are forgotten, and the rolling minimum fee starts to decay. Always emits
     * MempoolTransactionsRemovedForBlock when the pool has signals, also with no records.
     */
    void RemoveConfirmed(const std::vector<CTransactionRef>& vtx, unsigned int block_height);
    /** Removes, with their descendants and stored deltas, the pool transactions other than tx itself that spend
     *  one of tx's inputs ("conflict"). */
    void RemoveSpendConflicts(const CTransaction& tx);
    /** Removes tx with its descendants; when tx is not in the pool, the pool spenders of its outputs with theirs. */
    void RemoveTxAndDescendants(const CTransaction& tx, MemPoolRemovalReason reason);
    /**
     * After transactions of disconnected blocks were put back (txids in the order they were re-added): links each
     * to the pool children it already had, adds those children to its descendant totals and their ancestor totals,
     * then removes ("sizelimit") descendants that now break the ancestor limits. Children among the txids were
     * linked when they were added and are skipped.
     */
    void RelinkAfterReorg(const std::vector<Txid>& txids);
    /** One step of RelinkAfterReorg for entry it: counts its descendants outside exclude into its totals and its
     *  into theirs, caching them under it; descendants over the ancestor limits are added to to_remove. */
    void RefreshDescendantTotals(txiter it, DescendantCache& cache, const std::set<Txid>& exclude,
                                 std::set<Txid>& to_remove);
    /**
     * Removes ("reorg") every entry for which drop returns true, with its descendants; drop may store fresh lock
     * points in the entries it keeps. Afterwards every remaining entry's lock points must hold on chain (a fatal
     * internal error otherwise). The caller holds cs_main.
     */
    void DropInvalidAfterReorg(const CHeightChain& chain, const std::function<bool(txiter)>& drop);

    // --- Consistency ---------------------------------------------------------------------------------------

    /**
     * Locks. Recomputes everything the pool keeps incrementally and stops the process on the first mismatch;
     * runs once in consistency_check_ratio calls (never for 0). active_coins_tip stays unchanged meanwhile
     * (cs_main); spendheight is the height of the next block.
     */
    void check(const CCoinsViewCache& active_coins_tip, int64_t spendheight) const;

    // --- Coin-age priority and prioritisation --------------------------------------------------------------

    /** Locks. A block at height confirmed (added) or took back tx: pool transactions spending its outputs carry
     *  their cached priority forward and gain or lose the output's value as confirmed input. */
    void AdjustSpenderPriorities(const CTransaction& tx, int32_t height, bool added);
    /** Locks. Adds priority and fee deltas to the stored record of txid and applies the fee delta to the entry,
     *  its ancestors' and its descendants' totals when it is in the pool. */
    void PrioritiseTransaction(const Txid& txid, double priority_delta, CAmount fee_delta);
    /** Locks. One record per stored prioritisation, in txid order. */
    std::vector<PrioritisationRecord> ListPrioritisations() const;
    /** Locks. A copy of the stored deltas: txid to (priority delta, fee delta); no record has both zero. */
    std::map<Txid, std::pair<double, CAmount>> CopyDeltas() const;

    // --- Dynamic dust fee rate -----------------------------------------------------------------------------

    /** Locks. The dust relay fee rate in force. The rate in the options is written under cs_mempool, so callers
     *  that read it through GetOptions hold the lock. */
    CFeeRate GetDustFeeRate() const;
    /**
     * Recomputes the dust relay fee rate: from the fee estimator (a target of -dust_relay_target blocks) or from
     * the base fee rate of the entry at a depth of dust_relay_target kvB in mining order, times the multiplier,
     * and never below the configured rate. Takes cs_mempool only to walk the pool and to publish a new rate;
     * the caller must not hold it while the estimator is asked.
     */
    void UpdateDynamicDustFeerate();

    // --- Unbroadcast set -----------------------------------------------------------------------------------

    /** Locks. Adds txid when the pool holds it. */
    void MarkUnbroadcast(const Txid& txid);
    bool IsInUnbroadcastSet(const Txid& txid) const { return m_unbroadcast_set.contains(txid); }
    /** Locks. */
    std::set<Txid> CopyUnbroadcastSet() const;
    /** Locks. unchecked: removed before any peer was known to have it. */
    void RemoveUnbroadcastTx(const Txid& txid, bool unchecked = false);

    // --- Script reuse --------------------------------------------------------------------------------------

    /** The pool transactions that pay to and spend from the script of key (either null). */
    std::pair<const CTransaction*, const CTransaction*> GetScriptUsers(const uint160& key) const;

    /** Guarded by cs_mempool. Every pool transaction once; an entry's m_randomized_index is its position. */
    const std::vector<CTransactionRef>& GetTxnsRandomized() const { return txns_randomized; }

private:
    void CommitChanges(StagedChanges& changes);
    /** CheckPackageChainLimits under the given limits. */
    util::Result<void> CheckPackageChainLimits(const std::vector<CTransactionRef>& package, int64_t total_vsize,
                                               const Limits& limits) const;
    /** Adds other to (or removes it from) one of an entry's link sets, counting the link memory. */
    void UpdateLinkSet(CTxMemPoolEntry::Parents& links, const CTxMemPoolEntry& other, bool add);
    void NotifyRemoved(const CTransactionRef& tx, MemPoolRemovalReason reason, uint64_t sequence) const;

    std::atomic<uint32_t> m_transactions_updated{0};
    uint64_t totalTxSize{0};    //!< sum of GetTxSize over the entries
    CAmount m_total_fee{0};     //!< sum of base fees over the entries
    uint64_t cachedInnerUsage{0}; //!< entries' m_usage plus 64 per parent link and per child link
    mutable int64_t m_last_rolling_fee_update; //!< seconds; the last decay step of the rolling minimum
    mutable bool m_block_since_last_fee_bump{false};
    mutable double m_rolling_min_fee_rate{0}; //!< base units per 1000 virtual bytes
    mutable Epoch m_epoch;
    uint64_t m_mempool_sequence{1}; //!< taken and advanced by every addition and removal
    bool m_loaded{false};
    std::vector<CTransactionRef> txns_randomized;
    /** Per script-use key: the pool transaction paying to the script and the one spending from it. */
    std::map<uint160, std::pair<const CTransaction*, const CTransaction*>> m_script_users;
    std::set<Txid> m_unbroadcast_set;
    /** Stored prioritisation per txid, also for txids not in the pool: (priority delta, fee delta). */
    std::map<Txid, std::pair<double, CAmount>> m_priority_deltas;
    Options m_opts;
    /** What the scheduled dust update reaches the pool through; cleared when the pool goes, so that a run
     *  scheduled earlier finds no pool instead of a destroyed one. */
    struct ScheduledTaskTarget {
        std::mutex m_mutex;
        CTxMemPool* m_pool{nullptr};
    };
    std::shared_ptr<ScheduledTaskTarget> m_task_target;
    uint64_t m_insertion_counter{0}; //!< insertion order handed to entries as containers receive them

public:
    /**
     * The additions and removals of one acceptance attempt, evaluated against the pool and then committed in one
     * step, or dropped by destroying the set. Staged entries live here, unlinked (their totals cover only
     * themselves), until the commit moves them into the pool. Owned by the acceptance code; one thread.
     */
    class StagedChanges
    {
    public:
        /** The staged entries are hashed with the pool's own keys, so that a change set draws no random keys. */
        explicit StagedChanges(CTxMemPool& pool);
        ~StagedChanges() = default;
        StagedChanges(const StagedChanges&) = delete;
        StagedChanges& operator=(const StagedChanges&) = delete;

        /** Locks. Stages a new entry (each transaction at most once) with the stored fee delta of its txid
         *  applied. Throws what the entry's construction throws; nothing is staged then. */
        txiter AddEntry(const CTransactionRef& tx, CAmount fee, int64_t time, int32_t entry_height,
                        uint64_t entry_sequence, const PriorityInputs& priority_inputs, bool spends_coinbase,
                        int32_t extra_weight, int64_t sigop_cost, const TxLockPoints& lp);
        /** Marks a pool entry for removal on commit. */
        void MarkForRemoval(txiter it) { m_removals.insert(it); }
        /** Locks on a miss. The in-pool ancestors of a staged entry; the first successful answer is kept and
         *  returned again whatever the limits of later calls. */
        util::Result<setEntries> CachedAncestors(txiter it, const Limits& limits);
        /** Changes a staged entry's modified fee (saturating) and re-sorts it. */
        void AddModFeeDelta(txiter it, CAmount fee_delta);
        /** Locks. Removes the marked entries (reason REPLACED), then moves the staged entries into the pool in
         *  staging order and links them; the set is empty afterwards. */
        void Commit();
        /**
         * Locks. The chunks of the pool's fee-rate diagram that the staged changes touch, before and after them
         * (each sorted by decreasing fee rate): the removals grouped with their in-pool parents, and the staged
         * additions as one chunk next to the parents that stay. Fails with the topology message when the removals
         * are not lone transactions or two-transaction clusters. Sizes outside the 32-bit range are fatal.
         */
        util::Result<std::pair<std::vector<FeeFrac>, std::vector<FeeFrac>>> BuildReplacementDiagrams();

        const indexed_transaction_set& StagedEntries() const { return m_staged_entries; }
        const std::vector<txiter>& AdditionOrder() const { return m_addition_order; }
        const setEntries& Removals() const { return m_removals; }

    private:
        CTxMemPool& m_pool;
        indexed_transaction_set m_staged_entries;
        setEntries m_removals;
        std::vector<txiter> m_addition_order;
        std::map<txiter, setEntries, CTxMemPoolEntry::CompareIteratorByHash> m_ancestor_cache;

        friend class CTxMemPool;
    };
};

/** Interval of the dynamic dust fee rate update. */
inline constexpr std::chrono::milliseconds DUST_DYNAMIC_INTERVAL{900'000};

/** The scheduled job of the dynamic dust fee rate. */
void DustDynamicTask(CTxMemPool& pool);

/**
 * A coins view that shows the outputs of pool transactions (at POOL_COIN_HEIGHT) over a base view, and for one
 * package validation the outputs of package transactions added to it. Only GetCoin sees pool outputs; every
 * other slot is the base view's. Neither the base view nor the pool is owned; both outlive the view. One thread.
 */
class CCoinsViewMemPool : public CCoinsViewBacked
{
public:
    CCoinsViewMemPool(CCoinsView* base_in, const CTxMemPool& mempool_in);

    /** A temporary coin, else the pool transaction's output (nothing when it has no such output), else the
     *  base view's answer. Takes the pool lock. */
    std::optional<Coin> GetCoin(const COutPoint& outpoint) const override;
    /** Adds tx's outputs as temporary coins; outpoints already there keep their coins. */
    void PackageAddTransaction(const CTransactionRef& tx);
    /** Every outpoint served from the pool or added as a temporary coin. */
    const std::unordered_set<COutPoint, OutPointSipHasher>& GetNonBaseCoins() const { return m_non_base_outpoints; }
    /** Forgets the temporary coins and the served outpoints. */
    void Reset();

private:
    std::unordered_map<COutPoint, Coin, OutPointSipHasher> m_temp_coins;
    mutable std::unordered_set<COutPoint, OutPointSipHasher> m_non_base_outpoints;
    const CTxMemPool& mempool;
};

#endif // ORRINDEL_TXMEMPOOL_H
