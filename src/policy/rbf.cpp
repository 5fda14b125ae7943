/*
 * Holds the replacement-by-fee rules as separate checks, each judging one aspect of a replacement
 * against the entries it would evict. Data passes between them through the caller: the set that
 * the collecting step fills has the form the unconfirmed-input check takes as all_conflicts, while
 * the fee-rate check looks at the conflicting entries alone. A failure comes back as text naming
 * the transaction or the figures that decided it. Two further queries tell whether a transaction
 * may be replaced, by its own signal or by that of an in-pool ancestor.
 */
#include <policy/rbf.h>

#include <textformat.h>
#include <util/check.h>
#include <util/feefrac.h>
#include <util/moneystr.h>
#include <util/rbf.h>

#include <set>

ReplaceabilityState IsRBFOptIn(const CTransaction& tx, const CTxMemPool& pool)
{
    if (SignalsReplaceByFee(tx)) return ReplaceabilityState::Replaceable;
    if (!pool.exists(GenTxid::Txid(tx.GetHash()))) return ReplaceabilityState::Unknown;
    const CTxMemPoolEntry* entry{pool.GetEntry(tx.GetHash())};
    // The exists test above succeeded and the caller holds cs_mempool, so the entry cannot vanish
    // in between. A null here means a broken pool, not a bad transaction.
    assert(entry && "pool.GetEntry(tx.GetHash())");
    // Signalling is inherited from in-pool ancestors; the entry's own parent links say who they are.
    const auto ancestors{pool.AssumeCalculateMemPoolAncestors(__func__, *entry, CTxMemPool::NO_LIMITS,
                                                              /*search_for_parents=*/false)};
    for (const CTxMemPool::txiter& it : ancestors) {
        if (SignalsReplaceByFee(it->GetTx())) return ReplaceabilityState::Replaceable;
    }
    return ReplaceabilityState::Final;
}

ReplaceabilityState IsRBFOptInNoMempool(const CTransaction& tx)
{
    return SignalsReplaceByFee(tx) ? ReplaceabilityState::Replaceable : ReplaceabilityState::Unknown;
}

std::optional<std::string> CollectReplacementConflicts(const CTransaction& tx, const CTxMemPool& pool,
                                                       const CTxMemPool::setEntries& iters_conflicting,
                                                       CTxMemPool::setEntries& all_conflicts,
                                                       const IgnoreRejects& ignore_rejects)
{
    // Either spelling of the reason lifts the limit, and the descendant walk below then has no
    // bound.
    const bool limit_ignored{ignore_rejects.contains("too-many-replacements") ||
                             ignore_rejects.contains("too many potential replacements")};
    // Sums the counts before collecting anything, so a refusal leaves all_conflicts as it was and
    // spares the descendant walk. Each count includes the entry itself: two conflicts with 50
    // descendants each give 51 + 51 = 102 and fail, even when they share the same 50. A sum of
    // exactly 100 passes.
    uint64_t candidates{0};
    for (const CTxMemPool::txiter& it : iters_conflicting) {
        candidates += uint64_t(it->GetCountWithDescendants());
        if (candidates > REPLACEMENT_CANDIDATE_LIMIT && !limit_ignored) {
            // The number reported is the running sum at the entry that passed the limit, not the
            // total over all conflicts.
            return textformat::format("rejecting replacement %s; too many potential replacements (%d > %d)",
                                      tx.GetHash().ToString(), candidates, REPLACEMENT_CANDIDATE_LIMIT);
        }
    }
    for (const CTxMemPool::txiter& it : iters_conflicting) pool.CollectDescendants(it, all_conflicts);
    return std::nullopt;
}

std::optional<std::string> CheckAncestorsDisjoint(const CTxMemPool::setEntries& ancestors,
                                                  const std::map<Txid, bool>& conflicts, const Txid& txid,
                                                  bool* chained)
{
    for (const CTxMemPool::txiter& ancestor : ancestors) {
        const Txid& ancestor_txid{ancestor->GetTx().GetHash()};
        const auto found{conflicts.find(ancestor_txid)};
        if (found == conflicts.end()) continue;
        if (found->second) {
            return textformat::format("%s spends conflicting transaction %s", txid.ToString(),
                                      ancestor_txid.ToString());
        }
        // The flag is only ever set, never cleared, so the caller must start it at false. The loop
        // goes on because a later ancestor may still be a spend conflict; the flag can therefore
        // be true on failure too.
        if (chained) *chained = true;
    }
    return std::nullopt;
}

std::optional<std::string> CheckNoNewUnconfirmedInputs(const CTransaction& tx, const CTxMemPool& pool,
                                                       const CTxMemPool::setEntries& all_conflicts)
{
    // Confirmed parents land in this set as well, without effect, since the test below also asks
    // for pool membership. If a conflict spends pool transaction A and the replacement spends A
    // and pool transaction B, the input from B fails.
    std::set<Txid> parents_of_conflicts;
    for (const CTxMemPool::txiter& it : all_conflicts) {
        for (const CTxIn& txin : it->GetTx().vin) parents_of_conflicts.insert(txin.prevout.hash);
    }
    for (size_t j{0}; j < tx.vin.size(); ++j) {
        const Txid& parent{tx.vin[j].prevout.hash};
        // Spending from a transaction a conflict already spends from adds nothing new to wait for.
        if (!parents_of_conflicts.contains(parent) && pool.exists(GenTxid::Txid(parent))) {
            return textformat::format("replacement %s adds unconfirmed input, idx %d", tx.GetHash().ToString(), j);
        }
    }
    return std::nullopt;
}

std::optional<std::string> CheckFeeRateAboveConflicts(const CTxMemPool::setEntries& iters_conflicting,
                                                      const CFeeRate& replacement_feerate, const Txid& txid)
{
    for (const CTxMemPool::txiter& it : iters_conflicting) {
        // Only the conflicts themselves: a descendant paying more is evicted too, and its fees count in the
        // absolute-fee rule.
        const CFeeRate original_feerate{it->GetModFee(), uint32_t(it->GetTxSize())};
        // One conflict that pays as much or more is enough to refuse, however little the others
        // pay.
        if (replacement_feerate <= original_feerate) {
            return textformat::format("rejecting replacement %s; new feerate %s <= old feerate %s", txid.ToString(),
                                      replacement_feerate.ToString(), original_feerate.ToString());
        }
    }
    return std::nullopt;
}

std::optional<std::string> CheckReplacementFees(CAmount original_fees, CAmount replacement_fees,
                                                int32_t replacement_vsize, const CFeeRate& relay_fee,
                                                const Txid& txid)
{
    // Equal fees pass this test but fail the next one unless the required relay fee is zero. It
    // also keeps the difference below from going negative.
    if (replacement_fees < original_fees) {
        return textformat::format("rejecting replacement %s, less fees than conflicting txs; %s < %s",
                                  txid.ToString(), FormatAmount(replacement_fees), FormatAmount(original_fees));
    }
    // The replacement must also pay for its own relay, as if the evicted transactions had never been seen.
    const CAmount additional_fees{replacement_fees - original_fees};
    // With a relay fee of 1000 per 1000 virtual bytes, a replacement of 200 virtual bytes needs
    // 200 on top: evicting 5000 in fees takes at least 5200.
    const CAmount required{relay_fee.FeeForSize(uint32_t(replacement_vsize))};
    if (additional_fees < required) {
        return textformat::format("rejecting replacement %s, not enough additional fees to relay; %s < %s",
                                  txid.ToString(), FormatAmount(additional_fees), FormatAmount(required));
    }
    return std::nullopt;
}

std::optional<std::pair<DiagramCheckKind, std::string>> CheckDiagramImprovement(CTxMemPool::StagedChanges& changes)
{
    const auto diagrams{changes.BuildReplacementDiagrams()};
    if (!diagrams) return std::make_pair(DiagramCheckKind::Uncalculable, util::ResultErrorText(diagrams).untranslated);
    // The first diagram is the pool as it stands, the second the pool after the replacement. is_gt
    // is false for equal diagrams and for unordered ones, where neither is ahead throughout, so
    // both cases are refused.
    if (!std::is_gt(CompareFeeRateDiagrams(diagrams->second, diagrams->first))) {
        return std::make_pair(DiagramCheckKind::NotImproved,
                              std::string{"insufficient feerate: does not improve feerate diagram"});
    }
    return std::nullopt;
}
