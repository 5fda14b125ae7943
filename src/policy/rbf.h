// Replacement by fee: when a transaction (or a one-parent-one-child package) may evict the mempool transactions it
// conflicts with. Each rule is a pure check that answers nothing on success and a message on failure; acceptance
// decides when a rule runs, turns the message into a reject reason and stages the evictions.
#ifndef ORRINDEL_POLICY_RBF_H
#define ORRINDEL_POLICY_RBF_H

#include <consensus/amount.h>
#include <kernel/mempool_entry.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <txmempool.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

/** The most transactions a replacement may evict, counted as CollectReplacementConflicts does. */
inline constexpr uint32_t REPLACEMENT_CANDIDATE_LIMIT{100};

/** Whether a transaction may be replaced, as the wallet and the mempool commands report it. */
enum class ReplaceabilityState : int32_t {
    Unknown = 0,     //!< does not signal and is not in the pool: inherited signalling cannot be told
    Replaceable = 1, //!< signals itself, or is in the pool with a signalling in-pool ancestor
    Final = 2,       //!< in the pool, and neither it nor an in-pool ancestor signals
};

/** Why a fee-rate diagram check failed. */
enum class DiagramCheckKind : int32_t {
    Uncalculable = 0, //!< the diagrams cannot be built for this shape of conflicts
    NotImproved = 1,  //!< the new diagram is not strictly better than the old
};

// All rules run with cs_main and the pool's cs_mempool held by the caller, and never change the pool.

/** Computed on every call, never stored. The caller holds cs_mempool. */
ReplaceabilityState IsRBFOptIn(const CTransaction& tx, const CTxMemPool& pool);
/** For a node without a mempool: Replaceable when tx signals, else Unknown. */
ReplaceabilityState IsRBFOptInNoMempool(const CTransaction& tx);

/**
 * Adds the conflicting entries and all their in-pool descendants to all_conflicts, unless the summed descendant
 * counts pass REPLACEMENT_CANDIDATE_LIMIT (an over-estimate: shared descendants count twice) and neither
 * "too-many-replacements" nor "too many potential replacements" is ignored. all_conflicts is left unfilled on failure.
 */
std::optional<std::string> CollectReplacementConflicts(const CTransaction& tx, const CTxMemPool& pool,
                                                       const CTxMemPool::setEntries& iters_conflicting,
                                                       CTxMemPool::setEntries& all_conflicts,
                                                       const IgnoreRejects& ignore_rejects);

/**
 * Fails when one of the newcomer's in-pool ancestors is a spend conflict (true in the conflict map): it would spend
 * what it replaces. An ancestor that is only a policy conflict sets *chained (when given) and passes.
 */
std::optional<std::string> CheckAncestorsDisjoint(const CTxMemPool::setEntries& ancestors,
                                                  const std::map<Txid, bool>& conflicts, const Txid& txid,
                                                  bool* chained = nullptr);

/** Fails at the first input that spends a pool transaction none of all_conflicts spends from. */
std::optional<std::string> CheckNoNewUnconfirmedInputs(const CTransaction& tx, const CTxMemPool& pool,
                                                       const CTxMemPool::setEntries& all_conflicts);

/** The newcomer's fee rate must be above every conflicting entry's own (modified) fee rate; equal fails. */
std::optional<std::string> CheckFeeRateAboveConflicts(const CTxMemPool::setEntries& iters_conflicting,
                                                      const CFeeRate& replacement_feerate, const Txid& txid);

/** The replacement pays at least what it evicts plus relay_fee for its own size. */
std::optional<std::string> CheckReplacementFees(CAmount original_fees, CAmount replacement_fees,
                                                int32_t replacement_vsize, const CFeeRate& relay_fee,
                                                const Txid& txid);

/** The staged replacement must make the pool's fee-rate diagram strictly better. Takes cs_mempool. */
std::optional<std::pair<DiagramCheckKind, std::string>> CheckDiagramImprovement(CTxMemPool::StagedChanges& changes);

#endif // ORRINDEL_POLICY_RBF_H
