/*
 * Enforces the version=3 family and size limits, for a lone transaction against its mempool
 * ancestors and for a package member against mempool and package together. Both checks send each
 * violation through RejectUnlessIgnored, which writes the reject reason or lets an ignored rule
 * pass, and return the message built by the helpers. Transactions of other versions face one rule:
 * they may not spend from version=3 ones. A package check judges one member at a time, so the
 * limits hold across a package only if each member is put through it.
 */
#include <policy/truc_policy.h>

#include <policy/policy.h>
#include <textformat.h>

#include <string>

namespace {

std::string SizeMessage(std::string_view form, const CTransaction& tx, int64_t vsize, int64_t limit)
{
    return textformat::format("%s tx %s (wtxid=%s) is too big: %u > %u virtual bytes", std::string{form},
                              tx.GetHash().ToString(), tx.GetWtxid().ToString(), vsize, limit);
}

std::string SpentByNonTrucMessage(const CTransaction& tx, const CTransaction& parent)
{
    return textformat::format("non-version=3 tx %s (wtxid=%s) cannot spend from version=3 tx %s (wtxid=%s)",
                              tx.GetHash().ToString(), tx.GetWtxid().ToString(), parent.GetHash().ToString(),
                              parent.GetWtxid().ToString());
}

// Takes the parent's ids rather than the transaction, because the package check keeps only those
// in its ParentInfo.
std::string SpendsNonTrucMessage(const CTransaction& tx, const Txid& parent_txid, const Wtxid& parent_wtxid)
{
    return textformat::format("version=3 tx %s (wtxid=%s) cannot spend from non-version=3 tx %s (wtxid=%s)",
                              tx.GetHash().ToString(), tx.GetWtxid().ToString(), parent_txid.ToString(),
                              parent_wtxid.ToString());
}

std::string TooManyAncestorsMessage(const CTransaction& tx)
{
    return textformat::format("tx %s (wtxid=%s) would have too many ancestors", tx.GetHash().ToString(),
                              tx.GetWtxid().ToString());
}

// Names the parent whose descendant limit is hit, not the transaction being refused.
std::string DescendantLimitMessage(const Txid& txid, const Wtxid& wtxid)
{
    return textformat::format("tx %s (wtxid=%s) would exceed descendant count limit", txid.ToString(),
                              wtxid.ToString());
}

} // namespace

// Finds direct parents only, in package order. The set of input txids makes a parent count once
// however many of its outputs are spent: for package A, B, C where C spends two outputs of A, the
// answer for C is index 0 alone. The stop at the transaction itself compares pointers, so ptx must
// be the same reference the package holds.
std::vector<size_t> CollectPackageParentIndices(const std::vector<CTransactionRef>& package,
                                                const CTransactionRef& ptx)
{
    std::set<Txid> input_txids;
    for (const CTxIn& input : ptx->vin) input_txids.insert(input.prevout.hash);
    std::vector<size_t> indices;
    for (size_t i{0}; i < package.size(); ++i) {
        // Parents come first in a sorted package: nothing after the transaction itself can be one.
        if (package[i] == ptx) break;
        if (input_txids.contains(package[i]->GetHash())) indices.push_back(i);
    }
    return indices;
}

// On failure the second member may carry the one existing child that stands in the way; in all
// other failures it is null.
std::optional<std::pair<std::string, CTransactionRef>>
CheckSingleTrucLimits(const CTransactionRef& ptx, std::string_view reason_prefix, std::string& reason,
                      const IgnoreRejects& ignore_rejects, const CTxMemPool::setEntries& mempool_ancestors,
                      const std::set<Txid>& direct_conflicts, int64_t vsize)
{
    const CTransaction& tx{*ptx};
    const bool is_truc{tx.version == TRUC_TX_VERSION};
    for (const CTxMemPool::txiter& ancestor : mempool_ancestors) {
        const CTransaction& anc{ancestor->GetTx()};
        const bool anc_truc{anc.version == TRUC_TX_VERSION};
        // The violation is tested before the call, here and in the checks below, because
        // RejectUnlessIgnored writes reason and answers true for any name that is not ignored,
        // whether or not the rule is broken.
        if (!is_truc && anc_truc && RejectUnlessIgnored(reason, "spent-by-nontruc", reason_prefix, ignore_rejects)) {
            return std::make_pair(SpentByNonTrucMessage(tx, anc), nullptr);
        }
        if (is_truc && !anc_truc && RejectUnlessIgnored(reason, "spends-nontruc", reason_prefix, ignore_rejects)) {
            return std::make_pair(SpendsNonTrucMessage(tx, anc.GetHash(), anc.GetWtxid()), nullptr);
        }
    }
    if (!is_truc) return std::nullopt;

    if (vsize > TRUC_TX_MAX_VSIZE && RejectUnlessIgnored(reason, "vsize-toobig", reason_prefix, ignore_rejects)) {
        return std::make_pair(SizeMessage("version=3", tx, vsize, TRUC_TX_MAX_VSIZE), nullptr);
    }
    // The ancestor set does not hold the transaction itself, hence the added one.
    if (int64_t(mempool_ancestors.size()) + 1 > TRUC_MAX_ANCESTORS &&
        RejectUnlessIgnored(reason, "ancestors-toomany", reason_prefix, ignore_rejects)) {
        return std::make_pair(TooManyAncestorsMessage(tx), nullptr);
    }
    // Without unconfirmed ancestors the transaction is no child, so the child size cap and the
    // parent's descendant limit do not apply.
    if (mempool_ancestors.empty()) return std::nullopt;

    if (vsize > TRUC_CHILD_TX_MAX_VSIZE && RejectUnlessIgnored(reason, "child-toobig", reason_prefix, ignore_rejects)) {
        return std::make_pair(SizeMessage("version=3 child", tx, vsize, TRUC_CHILD_TX_MAX_VSIZE), nullptr);
    }

    // The ancestor limit above has normally cut the set down to the parent; if that reason is
    // ignored, this is just the first entry in set order.
    const CTxMemPool::txiter& parent{*mempool_ancestors.begin()};
    // A child that this transaction replaces anyway leaves room for it.
    for (const CTxMemPoolEntry& child : parent->GetMemPoolChildrenConst()) {
        if (direct_conflicts.contains(child.GetTx().GetHash())) return std::nullopt;
    }
    // The count includes the parent itself. A parent with one child counts 2, and the newcomer
    // would make it 3.
    if (parent->GetCountWithDescendants() + 1 > TRUC_MAX_DESCENDANTS) {
        if (!RejectUnlessIgnored(reason, "descendants-toomany", reason_prefix, ignore_rejects)) return std::nullopt;
        CTransactionRef sibling;
        // A sibling is offered only when the family is exactly one parent and one child: a count
        // of 2 guarantees that the first child exists and is the sole one, and the child's own
        // count of 2 shows that it has no other in-pool ancestor.
        if (parent->GetCountWithDescendants() == 2) {
            const CTxMemPoolEntry& child{parent->GetMemPoolChildrenConst().begin()->get()};
            if (child.GetCountWithAncestors() == 2) sibling = child.GetSharedTx();
        }
        return std::make_pair(DescendantLimitMessage(parent->GetTx().GetHash(), parent->GetTx().GetWtxid()),
                              sibling);
    }
    return std::nullopt;
}

std::optional<std::string> CheckPackageTrucLimits(const CTransactionRef& ptx, int64_t vsize,
                                                  std::string_view reason_prefix, std::string& reason,
                                                  const IgnoreRejects& ignore_rejects,
                                                  const std::vector<CTransactionRef>& package,
                                                  const CTxMemPool::setEntries& mempool_ancestors)
{
    const CTransaction& tx{*ptx};
    const auto in_package_parents{CollectPackageParentIndices(package, ptx)};

    if (tx.version == TRUC_TX_VERSION) {
        if (vsize > TRUC_TX_MAX_VSIZE && RejectUnlessIgnored(reason, "vsize-toobig", reason_prefix, ignore_rejects)) {
            return SizeMessage("version=3", tx, vsize, TRUC_TX_MAX_VSIZE);
        }
        // Package parents are counted beside mempool ancestors, so one of each already makes 3
        // with the transaction itself. A grandparent inside the package is not in this sum; the
        // loop over the package below catches it when the middle transaction is checked.
        if (int64_t(mempool_ancestors.size() + in_package_parents.size()) + 1 > TRUC_MAX_ANCESTORS &&
            RejectUnlessIgnored(reason, "ancestors-toomany", reason_prefix, ignore_rejects)) {
            return TooManyAncestorsMessage(tx);
        }
        if (mempool_ancestors.empty() && in_package_parents.empty()) return std::nullopt;
        if (vsize > TRUC_CHILD_TX_MAX_VSIZE && RejectUnlessIgnored(reason, "child-toobig", reason_prefix, ignore_rejects)) {
            return SizeMessage("version=3 child", tx, vsize, TRUC_CHILD_TX_MAX_VSIZE);
        }

        struct ParentInfo {
            Txid txid;
            Wtxid wtxid;
            uint32_t version;
            bool has_mempool_descendant;
        };
        // A mempool parent is taken before a package one. The early return above guarantees that
        // at least one list is non-empty, so front() is valid. A package parent reports no mempool
        // descendant; its other children in the package are found by the loop below.
        const ParentInfo parent{[&]() -> ParentInfo {
            if (!mempool_ancestors.empty()) {
                const CTxMemPool::txiter& p{*mempool_ancestors.begin()};
                return {p->GetTx().GetHash(), p->GetTx().GetWtxid(), p->GetTx().version,
                        p->GetCountWithDescendants() > 1};
            }
            const CTransaction& p{*package.at(in_package_parents.front())};
            return {p.GetHash(), p.GetWtxid(), p.version, false};
        }()};

        if (parent.version != TRUC_TX_VERSION && RejectUnlessIgnored(reason, "spends-nontruc", reason_prefix, ignore_rejects)) {
            return SpendsNonTrucMessage(tx, parent.txid, parent.wtxid);
        }
        // Looks for a third family member in the package: another transaction spending the same
        // parent is a sibling, and one spending this transaction would make three generations. In
        // the second case the message names the other transaction, as it is the one with too many
        // ancestors.
        for (const CTransactionRef& other : package) {
            if (other == ptx) continue;
            for (const CTxIn& input : other->vin) {
                if (input.prevout.hash == parent.txid &&
                    RejectUnlessIgnored(reason, "sibling-known", reason_prefix, ignore_rejects)) {
                    return DescendantLimitMessage(parent.txid, parent.wtxid);
                }
                if (input.prevout.hash == tx.GetHash() &&
                    RejectUnlessIgnored(reason, "parent-and-child-both", reason_prefix, ignore_rejects)) {
                    return TooManyAncestorsMessage(*other);
                }
            }
        }
        // The child already in the pool fills the parent's place, and no sibling is offered here,
        // unlike in the single-transaction check.
        if (parent.has_mempool_descendant && RejectUnlessIgnored(reason, "descendant-toomany", reason_prefix, ignore_rejects)) {
            return DescendantLimitMessage(parent.txid, parent.wtxid);
        }
        return std::nullopt;
    }

    // Other versions may have any number of parents as far as these rules go, so both lists are
    // walked in full rather than just the first entry.
    for (const CTxMemPool::txiter& ancestor : mempool_ancestors) {
        const CTransaction& anc{ancestor->GetTx()};
        if (anc.version == TRUC_TX_VERSION && RejectUnlessIgnored(reason, "spent-by-nontruc", reason_prefix, ignore_rejects)) {
            return SpentByNonTrucMessage(tx, anc);
        }
    }
    for (const size_t index : in_package_parents) {
        const CTransaction& p{*package.at(index)};
        if (p.version == TRUC_TX_VERSION && RejectUnlessIgnored(reason, "spent-by-nontruc", reason_prefix, ignore_rejects)) {
            return SpentByNonTrucMessage(tx, p);
        }
    }
    return std::nullopt;
}
