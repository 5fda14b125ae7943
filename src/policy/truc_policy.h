// TRUC (version-3) transactions: while unconfirmed they may only form a cluster of one parent and one small child,
// and version-3 and other transactions may not spend from each other. This keeps fee bumping cheap: a new child can
// evict its sibling by replacement.
#ifndef ORRINDEL_POLICY_TRUC_POLICY_H
#define ORRINDEL_POLICY_TRUC_POLICY_H

#include <kernel/mempool_entry.h>
#include <primitives/transaction.h>
#include <txmempool.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

/** The version that marks a TRUC transaction. */
inline constexpr uint32_t TRUC_TX_VERSION{3};
/** A TRUC transaction together with its unconfirmed ancestors. */
inline constexpr int64_t TRUC_MAX_ANCESTORS{2};
/** A TRUC parent together with its unconfirmed descendants. */
inline constexpr int64_t TRUC_MAX_DESCENDANTS{2};
/** Largest virtual size of any TRUC transaction. */
inline constexpr int64_t TRUC_TX_MAX_VSIZE{10'000};
/** Largest virtual size of a TRUC transaction with an unconfirmed parent. */
inline constexpr int64_t TRUC_CHILD_TX_MAX_VSIZE{1'967};

// Each rule's reject reason is the caller's prefix followed by the rule's name; a rule whose full reason is in the
// ignore set is skipped and checking goes on. reason is written only on failure. The caller holds cs_mempool; the
// pool is read only through the ancestor entries.

/**
 * The rules for one transaction against its in-pool ancestors. On failure: the debug message and, when the parent's
 * only other child could be evicted instead ("descendants-toomany" with a parent of exactly one child that has no
 * other ancestor), that sibling.
 */
std::optional<std::pair<std::string, CTransactionRef>>
CheckSingleTrucLimits(const CTransactionRef& ptx, std::string_view reason_prefix, std::string& reason,
                      const IgnoreRejects& ignore_rejects, const CTxMemPool::setEntries& mempool_ancestors,
                      const std::set<Txid>& direct_conflicts, int64_t vsize);

/** The rules for a package transaction against its in-pool ancestors and its parents in the package (sorted). */
std::optional<std::string> CheckPackageTrucLimits(const CTransactionRef& ptx, int64_t vsize,
                                                  std::string_view reason_prefix, std::string& reason,
                                                  const IgnoreRejects& ignore_rejects,
                                                  const std::vector<CTransactionRef>& package,
                                                  const CTxMemPool::setEntries& mempool_ancestors);

/** Indices, in package order, of the package transactions before ptx (by identity) that ptx spends from. */
std::vector<size_t> CollectPackageParentIndices(const std::vector<CTransactionRef>& package,
                                                const CTransactionRef& ptx);

#endif // ORRINDEL_POLICY_TRUC_POLICY_H
