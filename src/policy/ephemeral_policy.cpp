/*
 * Enforces the two halves of the ephemeral dust rule: one check looks at a single transaction's
 * fees and outputs, the other at how the children in a package spend their parents. Each marks the
 * caller's validation state only on failure, and neither keeps anything between calls.
 */
#include <policy/ephemeral_policy.h>

#include <policy/policy.h>
#include <textformat.h>
#include <txmempool.h>
#include <util/hasher.h>

#include <algorithm>
#include <map>
#include <unordered_set>

bool CheckEphemeralDustPolicy(const CTransaction& tx, const CFeeRate& dust_feerate, CAmount base_fee,
                              CAmount mod_fee, TxValidationState& state)
{
    // A prioritised fee counts too: a miner would take the transaction alone for it.
    if (base_fee == 0 && mod_fee == 0) return true;
    if (DustOutputIndices(tx, dust_feerate).empty()) return true;
    return state.MarkInvalid(TxValidationResult::TX_NOT_STANDARD, "dust", "tx with dust output must be 0-fee");
}

bool CheckEphemeralDustSpent(const std::vector<CTransactionRef>& package, const CFeeRate& dust_feerate,
                             const CTxMemPool& tx_pool, TxValidationState& out_child_state, Wtxid& out_child_wtxid)
{
    // This must come before the loops below, which dereference every entry.
    if (std::any_of(package.cbegin(), package.cend(), [](const auto& tx) { return tx == nullptr; })) return true;

    std::map<Txid, CTransactionRef> by_txid;
    for (const auto& tx : package) by_txid.insert_or_assign(tx->GetHash(), tx);

    for (const auto& tx : package) {
        // Both sets start afresh for each transaction, so one child spending a parent's dust does
        // not excuse another child of that parent.
        std::unordered_set<Txid, SaltedIdHasher<Txid>> processed_parents;
        std::unordered_set<COutPoint, OutPointSipHasher> unspent_dust;
        for (const CTxIn& input : tx->vin) {
            const Txid& parent_txid{input.prevout.hash};
            // Several inputs may spend from one parent; its outputs need scanning only once.
            if (!processed_parents.insert(parent_txid).second) continue;
            CTransactionRef parent;
            if (const auto found{by_txid.find(parent_txid)}; found != by_txid.end()) {
                parent = found->second;
            } else {
                parent = tx_pool.get(parent_txid);
            }
            if (!parent) continue; // confirmed: its dust is not ours to police
            for (uint32_t n{0}; n < parent->vout.size(); ++n) {
                if (IsDustOutput(parent->vout[n], dust_feerate)) unspent_dust.insert(COutPoint{parent_txid, n});
            }
        }
        if (unspent_dust.empty()) continue;
        // Runs after the dust of all parents is gathered. With parent dust at outputs 0 and 2 and
        // a child spending 0 and 1, erasing leaves output 2, so the child is refused; erasing the
        // absent output 1 has no effect.
        for (const CTxIn& input : tx->vin) unspent_dust.erase(input.prevout);
        if (!unspent_dust.empty()) {
            out_child_wtxid = tx->GetWtxid();
            return out_child_state.MarkInvalid(TxValidationResult::TX_MEMPOOL_POLICY, "missing-ephemeral-spends",
                                               textformat::format("tx %s (wtxid=%s) did not spend parent's "
                                                                  "ephemeral dust",
                                                                  tx->GetHash().ToString(),
                                                                  tx->GetWtxid().ToString()));
        }
    }
    return true;
}
