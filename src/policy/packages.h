// Packages: ordered lists of transactions validated together, so that a child's fee can pay for parents whose own
// fee rate is too low. The rules here need neither the chain nor the mempool.
#ifndef ORRINDEL_POLICY_PACKAGES_H
#define ORRINDEL_POLICY_PACKAGES_H

#include <consensus/validation.h>
#include <primitives/transaction.h>
#include <uint256.h>
#include <util/hasher.h>

#include <cstdint>
#include <unordered_set>
#include <vector>

/** The most transactions a package may hold. */
inline constexpr uint32_t MAX_PACKAGE_TRANSACTIONS{25};
/** The most total weight a package of two or more transactions may have (598,000 virtual bytes). */
inline constexpr uint32_t MAX_PACKAGE_TOTAL_WEIGHT{2'392'000};

/** A package: never holds a null reference. Sorted packages have parents before children; a child-with-parents
 *  package ends with the child. */
using Package = std::vector<CTransactionRef>;

/** Txids hashed with per-instance random keys. */
using TxidHashSet = std::unordered_set<Txid, SaltedIdHasher<Txid>>;

// Every function below is free of side effects beyond the state it is given, takes no lock and may run on any
// thread. Weights are summed overflow-checked: an impossible size throws the size-overflow failure.

/**
 * The package rules in their fixed order: count, total weight (packages of two or more), duplicate txids, order
 * (when require_sorted) and conflicts. On failure marks state with PACKAGE_FAILURE_POLICY and the rule's reason
 * ("package-too-many-transactions", "package-too-large", "package-contains-duplicates", "package-not-sorted",
 * "conflict-in-package") and returns false.
 */
bool CheckPackageWellFormed(const Package& txns, PackageValidationState& state, bool require_sorted);

/** No transaction spends an output of itself or of a later one. later_txids must hold exactly the package's txids;
 *  it is consumed. */
bool IsPackageTopoOrdered(const Package& txns, TxidHashSet& later_txids);
bool IsPackageTopoOrdered(const Package& txns);

/** Every transaction has inputs and no outpoint is spent by two transactions of the package. (A transaction that
 *  spends one outpoint twice is left to its own consensus checks.) */
bool IsPackageConflictFree(const Package& txns);

/** At least two transactions, and every one but the last is a parent of the last. */
bool IsChildAndParentsPackage(const Package& package);

/** IsChildAndParentsPackage, and no parent spends an output of another parent. */
bool IsChildAndIndependentParents(const Package& package);

/** An identifier of a set of transactions that does not depend on their order: SHA-256 of the wtxids sorted by
 *  their display form (last byte most significant). Duplicates count; the empty list hashes no bytes. */
uint256 ComputePackageHash(const std::vector<CTransactionRef>& transactions);

#endif // ORRINDEL_POLICY_PACKAGES_H
