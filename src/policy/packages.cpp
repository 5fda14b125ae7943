/*
 * Checks lists of transactions by their txids, spent outpoints and weights alone, and derives an
 * order-independent hash for a list. CheckPackageWellFormed drives the ordering and conflict
 * checks and stops at the first broken rule, while the two child-and-parents tests stand apart and
 * look only at the shape of the list. The txid set built for the duplicate test is handed on to
 * the ordering test, which empties it as it goes.
 */
#include <policy/packages.h>

#include <crypto/sha256.h>
#include <policy/policy.h>
#include <serialize.h>
#include <util/check.h>

#include <algorithm>
#include <cstdint>
#include <limits>

// The set holds the txids of the current transaction and those after it, so an input found there
// points to itself or forward. For [P, C] with C spending P, P is erased before C is looked at and
// the list passes; for [C, P] it is still present and the list fails. A failure leaves the set
// partly consumed.
bool IsPackageTopoOrdered(const Package& txns, TxidHashSet& later_txids)
{
    for (const auto& tx : txns) {
        for (const auto& input : tx->vin) {
            // A parent at or after its child, or a transaction spending itself.
            if (later_txids.contains(input.prevout.hash)) return false;
        }
        later_txids.erase(tx->GetHash());
    }
    return true;
}

bool IsPackageTopoOrdered(const Package& txns)
{
    TxidHashSet later_txids;
    for (const auto& tx : txns) later_txids.insert(tx->GetHash());
    return IsPackageTopoOrdered(txns, later_txids);
}

bool IsPackageConflictFree(const Package& txns)
{
    std::unordered_set<COutPoint, OutPointSipHasher> inputs_seen;
    for (const auto& tx : txns) {
        // A transaction without inputs also gives false here, so CheckPackageWellFormed reports it
        // as "conflict-in-package".
        if (tx->vin.empty()) return false;
        for (const auto& input : tx->vin) {
            if (inputs_seen.contains(input.prevout)) return false;
        }
        // Added only after the lookups, so that a transaction is compared with the others and not with itself.
        for (const auto& input : tx->vin) inputs_seen.insert(input.prevout);
    }
    return true;
}

bool CheckPackageWellFormed(const Package& txns, PackageValidationState& state, bool require_sorted)
{
    if (txns.size() > MAX_PACKAGE_TRANSACTIONS) {
        return state.MarkInvalid(PackageFailure::PACKAGE_FAILURE_POLICY, "package-too-many-transactions");
    }
    // A single transaction is held to its own weight rule instead.
    if (txns.size() > 1) {
        uint64_t total_weight{0};
        for (const auto& tx : txns) {
            const int64_t weight{TransactionWeight(*tx)};
            if (uint64_t(weight) > std::numeric_limits<uint64_t>::max() - total_weight) ThrowSizeOverflow();
            total_weight += uint64_t(weight);
        }
        if (total_weight > MAX_PACKAGE_TOTAL_WEIGHT) {
            return state.MarkInvalid(PackageFailure::PACKAGE_FAILURE_POLICY, "package-too-large");
        }
    }
    // Equal txids catch exact duplicates and also one transaction with two different witnesses.
    TxidHashSet later_txids;
    for (const auto& tx : txns) later_txids.insert(tx->GetHash());
    if (later_txids.size() != txns.size()) {
        return state.MarkInvalid(PackageFailure::PACKAGE_FAILURE_POLICY, "package-contains-duplicates");
    }
    // Must follow the duplicate test: the set holds each txid once, so the first of two copies
    // would erase the entry that still stands for the second.
    if (require_sorted && !IsPackageTopoOrdered(txns, later_txids)) {
        return state.MarkInvalid(PackageFailure::PACKAGE_FAILURE_POLICY, "package-not-sorted");
    }
    if (!IsPackageConflictFree(txns)) {
        return state.MarkInvalid(PackageFailure::PACKAGE_FAILURE_POLICY, "conflict-in-package");
    }
    return true;
}

bool IsChildAndParentsPackage(const Package& package)
{
    assert(std::all_of(package.cbegin(), package.cend(), [](const auto& tx) { return tx != nullptr; }));
    // Leaving here for short lists keeps back() off an empty vector.
    if (package.size() < 2) return false;
    const auto& child{package.back()};
    TxidHashSet input_txids;
    for (const auto& input : child->vin) input_txids.insert(input.prevout.hash);
    return std::all_of(package.cbegin(), package.cend() - 1,
                       [&](const auto& tx) { return input_txids.contains(tx->GetHash()); });
}

bool IsChildAndIndependentParents(const Package& package)
{
    if (!IsChildAndParentsPackage(package)) return false;
    // The child is left out of this set. For [A, B, C] where B spends A and C spends both, the
    // shape test passes, but B's input is found here and the result is false.
    TxidHashSet parent_txids;
    for (auto it = package.cbegin(); it != package.cend() - 1; ++it) parent_txids.insert((*it)->GetHash());
    return std::none_of(package.cbegin(), package.cend() - 1, [&](const auto& tx) {
        return std::any_of(tx->vin.cbegin(), tx->vin.cend(),
                           [&](const auto& input) { return parent_txids.contains(input.prevout.hash); });
    });
}

uint256 ComputePackageHash(const std::vector<CTransactionRef>& transactions)
{
    std::vector<Wtxid> wtxids;
    wtxids.reserve(transactions.size());
    for (const auto& tx : transactions) wtxids.push_back(tx->GetWtxid());
    // The order of the display strings: the last stored byte is the most significant.
    std::sort(wtxids.begin(), wtxids.end(), [](const Wtxid& a, const Wtxid& b) {
        return std::lexicographical_compare(std::make_reverse_iterator(a.end()), std::make_reverse_iterator(a.begin()),
                                            std::make_reverse_iterator(b.end()), std::make_reverse_iterator(b.begin()));
    });
    CSHA256 hasher;
    for (const auto& wtxid : wtxids) hasher.Write(wtxid.data(), wtxid.size());
    uint256 hash;
    hasher.Finalize(hash.data());
    return hash;
}
