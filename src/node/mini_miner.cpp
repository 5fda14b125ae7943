#include <node/mini_miner.h>

#include <consensus/flex_weight.h>
#include <kernel/mempool_entry.h>
#include <serialize.h>
#include <txmempool.h>
#include <util/feefrac.h>

#include <algorithm>
#include <cassert>
#include <limits>
#include <mutex>

namespace node {

namespace {

/** The score of an entry: the lower of its package and own fee rates (the package on a tie). */
FeeFrac MiniMinerScore(const MiniMinerEntry& e)
{
    const FeeFrac package{e.package_fee, FeeFracSizeFromVsize(e.package_vsize)};
    const FeeFrac own{e.own_fee, FeeFracSizeFromVsize(e.own_vsize)};
    return own < package ? own : package;
}

/** Whether a transaction of score a and txid a_txid is mined before one of score b and txid b_txid. */
bool ScoreBefore(const FeeFrac& a, const Txid& a_txid, const FeeFrac& b, const Txid& b_txid)
{
    const auto order{a <=> b};
    if (order != 0) return order > 0;
    return a_txid < b_txid;
}

/** A request split by the clusters of its unconfirmed outpoints, each cluster's outpoints in request order. */
struct ClusterSplit {
    std::vector<COutPoint> confirmed;             //!< outpoints the pool does not create
    std::vector<std::vector<COutPoint>> clusters; //!< the outpoints of each cluster small enough to copy
    bool too_large{false};                        //!< some outpoint's cluster is not among them
};

/** The caller holds the pool's lock, so that the split holds for the miners built from it. */
ClusterSplit SplitByCluster(const CTxMemPool& mempool, const std::vector<COutPoint>& outpoints)
{
    ClusterSplit split;
    std::map<Txid, std::vector<COutPoint>> by_txid;
    for (const COutPoint& outpoint : outpoints) {
        if (mempool.exists(GenTxid::Txid(outpoint.hash))) {
            by_txid[outpoint.hash].push_back(outpoint);
        } else {
            split.confirmed.push_back(outpoint);
        }
    }
    if (by_txid.empty()) return split;
    std::vector<Txid> txids;
    txids.reserve(by_txid.size());
    for (const auto& [txid, _] : by_txid) txids.push_back(txid);
    size_t covered{0};
    for (const std::vector<CTxMemPool::txiter>& cluster : mempool.CollectClusters(txids)) {
        std::vector<COutPoint>& mine{split.clusters.emplace_back()};
        for (const CTxMemPool::txiter& it : cluster) {
            const auto group{by_txid.find(it->GetTx().GetHash())};
            if (group == by_txid.end()) continue;
            mine.insert(mine.end(), group->second.begin(), group->second.end());
            ++covered;
        }
    }
    split.too_large = covered < by_txid.size();
    return split;
}

} // namespace

std::map<COutPoint, CAmount> ClusterwiseBumpFees(const CTxMemPool& mempool, const std::vector<COutPoint>& outpoints,
                                                 const CFeeRate& target)
{
    std::lock_guard lock{mempool.cs_mempool};
    // Priced together, the mock block may stop at one cluster's package before it reaches another's, so prices
    // stay those of one copy wherever one copy can hold them all. A priced request answers every outpoint.
    std::map<COutPoint, CAmount> fees{PackageMiniMiner{mempool, outpoints}.PackageMiniMinerIndividualBumpFees(target)};
    if (!fees.empty() || outpoints.empty()) return fees;

    const ClusterSplit split{SplitByCluster(mempool, outpoints)};
    for (const COutPoint& outpoint : split.confirmed) fees.emplace(outpoint, 0);
    for (const std::vector<COutPoint>& cluster : split.clusters) {
        fees.merge(PackageMiniMiner{mempool, cluster}.PackageMiniMinerIndividualBumpFees(target));
    }
    return fees;
}

std::optional<CAmount> ClusterwiseTotalBumpFee(const CTxMemPool& mempool, const std::vector<COutPoint>& outpoints,
                                               const CFeeRate& target)
{
    std::lock_guard lock{mempool.cs_mempool};
    if (const std::optional<CAmount> total{PackageMiniMiner{mempool, outpoints}.PackageMiniMinerTotalBumpFee(target)}) {
        return total;
    }
    const ClusterSplit split{SplitByCluster(mempool, outpoints)};
    if (split.too_large) return std::nullopt;
    // Clusters share no ancestor, so each pays for its own.
    CAmount sum{0};
    for (const std::vector<COutPoint>& cluster : split.clusters) {
        const std::optional<CAmount> total{PackageMiniMiner{mempool, cluster}.PackageMiniMinerTotalBumpFee(target)};
        if (!total) return std::nullopt;
        sum = AddSaturating(sum, *total);
    }
    return sum;
}

bool MiniMinerScoreOrder(const MiniMinerEntry& a, const MiniMinerEntry& b)
{
    return ScoreBefore(MiniMinerScore(a), a.tx->GetHash(), MiniMinerScore(b), b.tx->GetHash());
}

CAmount SelectionMinFee(const CFeeRate& rate, int64_t vsize)
{
    if (vsize <= 0) return 0;
    assert(vsize <= static_cast<int64_t>(std::numeric_limits<uint32_t>::max()));
    return std::max(FlexWeightTwelfth(vsize), rate.FeeForSize(static_cast<uint32_t>(vsize)));
}

PackageMiniMiner::PackageMiniMiner(const CTxMemPool& mempool, const std::vector<COutPoint>& outpoints)
{
    // One view of the pool: every lookup below takes the (recursive) lock again.
    std::lock_guard lock{mempool.cs_mempool};

    CTxMemPool::setEntries replaced;
    for (const COutPoint& outpoint : outpoints) {
        if (!mempool.exists(GenTxid::Txid(outpoint.hash))) {
            m_outpoint_bump_fees.emplace(outpoint, 0);
            continue;
        }
        m_outpoints_by_txid[outpoint.hash].push_back(outpoint);
        if (const CTransaction* spender{mempool.FindSpender(outpoint)}) {
            const std::optional<CTxMemPool::txiter> it{mempool.FindIter(spender->GetHash())};
            assert(it);
            mempool.CollectDescendants(*it, replaced);
        }
    }
    for (const CTxMemPool::txiter& it : replaced) m_replaced_txids.insert(it->GetTx().GetHash());
    if (m_outpoints_by_txid.empty()) return;

    std::vector<Txid> txids;
    for (const auto& [txid, _] : m_outpoints_by_txid) txids.push_back(txid);
    const std::vector<CTxMemPool::txiter> cluster{mempool.CollectCluster(txids)};
    if (cluster.empty()) {
        m_can_calculate = false;
        return;
    }

    // An output of a transaction the caller is replacing cannot be spent, so it needs no bump.
    for (const CTxMemPool::txiter& it : cluster) {
        const Txid& txid{it->GetTx().GetHash()};
        if (m_replaced_txids.contains(txid)) {
            if (const auto group{m_outpoints_by_txid.find(txid)}; group != m_outpoints_by_txid.end()) {
                for (const COutPoint& outpoint : group->second) m_outpoint_bump_fees.emplace(outpoint, 0);
                m_outpoints_by_txid.erase(group);
            }
            continue;
        }
        const auto [ref, _] = m_pending_by_txid.emplace(
            txid, MiniMinerEntry{it->GetSharedTx(), it->GetTxSize(), it->GetSizeWithAncestors(), it->GetModFee(),
                                 it->GetModFeesWithAncestors()});
        m_pending_order.push_back(ref);
    }

    for (const CTxMemPool::txiter& it : cluster) {
        const Txid& txid{it->GetTx().GetHash()};
        if (m_replaced_txids.contains(txid)) continue;
        CTxMemPool::setEntries descendants;
        mempool.CollectDescendants(it, descendants);
        std::vector<PendingRef>& refs{m_descendants_by_txid[txid]};
        for (const CTxMemPool::txiter& d : descendants) {
            // Every descendant of a kept transaction is in the cluster; only replaced ones are left out.
            if (const auto ref{m_pending_by_txid.find(d->GetTx().GetHash())}; ref != m_pending_by_txid.end()) {
                refs.push_back(ref);
            }
        }
    }
}

PackageMiniMiner::PackageMiniMiner(const std::vector<MiniMinerEntry>& entries,
                                   const std::map<Txid, std::set<Txid>>& descendant_sets)
{
    for (const MiniMinerEntry& entry : entries) {
        const Txid& txid{entry.tx->GetHash()};
        if (!descendant_sets.contains(txid)) {
            m_can_calculate = false;
            return;
        }
        const auto [ref, inserted] = m_pending_by_txid.emplace(txid, entry);
        if (inserted) m_pending_order.push_back(ref);
    }
    for (const auto& [txid, descendants] : descendant_sets) {
        if (descendants.empty()) {
            m_can_calculate = false;
            return;
        }
        std::vector<PendingRef> refs;
        for (const Txid& d : descendants) {
            const auto ref{m_pending_by_txid.find(d)};
            if (ref == m_pending_by_txid.end()) {
                m_can_calculate = false;
                return;
            }
            refs.push_back(ref);
        }
        m_descendants_by_txid[txid] = std::move(refs);
    }
}

PackageMiniMiner::RefSet PackageMiniMiner::PendingAncestry(std::vector<PendingRef> work)
{
    RefSet ancestry{work.begin(), work.end()};
    while (!work.empty()) {
        const PendingRef e{work.back()};
        work.pop_back();
        for (const CTxIn& in : e->second.tx->vin) {
            const auto parent{m_pending_by_txid.find(in.prevout.hash)};
            if (parent != m_pending_by_txid.end() && ancestry.insert(parent).second) work.push_back(parent);
        }
    }
    return ancestry;
}

void PackageMiniMiner::SimulateBlock(const std::optional<CFeeRate>& target)
{
    uint32_t step{0};
    while (!m_pending_by_txid.empty()) {
        // The order is total (txids are unique), so the entry a full sort would put first is found in one pass
        // with each score computed once: re-sorting every pending entry at every step cost most of a request.
        PendingRef best{m_pending_order.front()};
        FeeFrac best_score{MiniMinerScore(best->second)};
        for (const PendingRef& ref : m_pending_order) {
            const FeeFrac score{MiniMinerScore(ref->second)};
            if (ScoreBefore(score, ref->first, best_score, best->first)) {
                best = ref;
                best_score = score;
            }
        }
        if (target && best->second.package_fee < SelectionMinFee(*target, best->second.package_vsize)) break;
        const RefSet ancestors{PendingAncestry({best})};
        for (const PendingRef& a : ancestors) m_selection_step.emplace(a->first, step);
        MineAncestorSet(ancestors);
        ++step;
    }
    m_can_calculate = false;
}

void PackageMiniMiner::MineAncestorSet(const RefSet& ancestors)
{
    for (const PendingRef& a : ancestors) {
        const MiniMinerEntry& mined{a->second};
        m_selected_txids.insert(a->first);
        // Prioritisation may leave fees at the 64-bit limits, as the pool's own totals are.
        m_selected_fees = AddSaturating(m_selected_fees, mined.own_fee);
        m_selected_vsize += mined.own_vsize;
        for (const PendingRef& d : m_descendants_by_txid.at(a->first)) {
            d->second.package_vsize -= mined.own_vsize;
            d->second.package_fee = SubtractSaturating(d->second.package_fee, mined.own_fee);
        }
    }
    for (const PendingRef& a : ancestors) {
        m_descendants_by_txid.erase(a->first);
        // The order of the rest does not matter: the next step scans them all.
        const auto at{std::find(m_pending_order.begin(), m_pending_order.end(), a)};
        *at = m_pending_order.back();
        m_pending_order.pop_back();
        m_pending_by_txid.erase(a);
    }
}

std::map<COutPoint, CAmount> PackageMiniMiner::PackageMiniMinerIndividualBumpFees(const CFeeRate& target)
{
    if (!m_can_calculate) return {};
    SimulateBlock(target);

    for (const Txid& txid : m_selected_txids) {
        const auto group{m_outpoints_by_txid.find(txid)};
        if (group == m_outpoints_by_txid.end()) continue;
        for (const COutPoint& outpoint : group->second) m_outpoint_bump_fees.emplace(outpoint, 0);
        m_outpoints_by_txid.erase(group);
    }
    for (const auto& [txid, outpoints] : m_outpoints_by_txid) {
        const auto pending{m_pending_by_txid.find(txid)};
        if (pending == m_pending_by_txid.end()) continue;
        const MiniMinerEntry& e{pending->second};
        // The first term lifts the whole unmined ancestry to the target, the second the transaction itself: a
        // child paying a low rate under parents paying a high one needs the second.
        const CAmount bump{std::max({SubtractSaturating(SelectionMinFee(target, e.package_vsize), e.package_fee),
                                     SubtractSaturating(SelectionMinFee(target, e.own_vsize), e.own_fee),
                                     CAmount{0}})};
        for (const COutPoint& outpoint : outpoints) m_outpoint_bump_fees.emplace(outpoint, bump);
    }
    return m_outpoint_bump_fees;
}

std::optional<CAmount> PackageMiniMiner::PackageMiniMinerTotalBumpFee(const CFeeRate& target)
{
    if (!m_can_calculate) return std::nullopt;
    SimulateBlock(target);

    std::vector<PendingRef> start;
    for (const auto& [txid, _] : m_outpoints_by_txid) {
        if (m_selected_txids.contains(txid)) continue;
        if (const auto pending{m_pending_by_txid.find(txid)}; pending != m_pending_by_txid.end()) {
            start.push_back(pending);
        }
    }
    int64_t vsize{0};
    CAmount fees{0};
    for (const PendingRef& e : PendingAncestry(std::move(start))) {
        vsize += e->second.own_vsize;
        fees = AddSaturating(fees, e->second.own_fee);
    }
    const CAmount minimum{SelectionMinFee(target, vsize)};
    return minimum > fees ? SubtractSaturating(minimum, fees) : CAmount{0};
}

std::map<Txid, uint32_t> PackageMiniMiner::SelectionSteps()
{
    if (!m_can_calculate) return {};
    SimulateBlock(std::nullopt);
    return m_selection_step;
}

} // namespace node
