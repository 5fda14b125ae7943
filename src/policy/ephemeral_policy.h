// Ephemeral dust: a transaction may carry dust outputs only if it pays no fee at all (so that no miner takes it
// alone) and every child spending from it spends all of its dust at once (so that the dust never stays in the coins
// set).
#ifndef ORRINDEL_POLICY_EPHEMERAL_POLICY_H
#define ORRINDEL_POLICY_EPHEMERAL_POLICY_H

#include <consensus/amount.h>
#include <consensus/validation.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>

#include <vector>

class CTxMemPool;

/** A transaction with dust outputs at dust_feerate must have base and modified fee 0 ("dust"). */
bool CheckEphemeralDustPolicy(const CTransaction& tx, const CFeeRate& dust_feerate, CAmount base_fee,
                              CAmount mod_fee, TxValidationState& state);

/**
 * Every transaction of the package (parents first) that spends from a package or pool parent with dust outputs
 * spends all of that parent's dust ("missing-ephemeral-spends"); out_child_wtxid names the first that does not.
 * Confirmed parents are not looked at; a package with a null entry passes unchecked. The caller holds cs_mempool.
 */
bool CheckEphemeralDustSpent(const std::vector<CTransactionRef>& package, const CFeeRate& dust_feerate,
                             const CTxMemPool& tx_pool, TxValidationState& out_child_state, Wtxid& out_child_wtxid);

#endif // ORRINDEL_POLICY_EPHEMERAL_POLICY_H
