/*
 * Stores transactions whose parents are not yet available, keyed by wtxid, and remembers which
 * peers announced each one. AddTx and EraseTx keep four views in step: the main map, an index from
 * spent outpoint to orphans, a flat list for random picks, and per-peer usage and work sets. The
 * other removal paths choose their victims and then go through EraseTx, so the bookkeeping is
 * undone in one place. When a parent arrives, AddChildrenToWorkSet queues its children for a peer,
 * and TakeFromWorkSet later hands them out one at a time.
 */
#include <txorphanage.h>

#include <logging.h>
#include <random.h>
#include <util/check.h>
#include <util/time.h>

#include <algorithm>

uint32_t TxOrphanage::Weight(const CTransaction& tx)
{
    return static_cast<uint32_t>(GetTransactionWeight(tx));
}

NodeSeconds TxOrphanage::Now()
{
    return std::chrono::time_point_cast<std::chrono::seconds>(NodeClock::now());
}

// Returns true only when a new entry is stored. False can still mean a change, because a known
// orphan may gain this peer as a further announcer.
bool TxOrphanage::AddTx(const CTransactionRef& tx, NodeId peer)
{
    const Wtxid& wtxid{tx->GetWtxid()};
    if (m_orphans.contains(wtxid)) {
        AddAnnouncer(wtxid, peer);
        return false;
    }
    // Refuse heavy orphans: a peer could otherwise fill the orphanage's memory with few transactions.
    const int64_t full_weight{GetTransactionWeight(*tx)};
    // An orphan exactly at the limit is accepted. The comparison uses the 64-bit weight, before it
    // is narrowed.
    if (full_weight > MAX_ORPHAN_WEIGHT) {
        LogDebug(VNLog::TXPACKAGES, "ignoring large orphan tx (size: %u, txid: %s, wtxid: %s)\n", full_weight,
                 tx->GetHash().ToString(), wtxid.ToString());
        return false;
    }
    const uint32_t weight{static_cast<uint32_t>(full_weight)};
    // The list index is the size before the push below, which is the slot the new iterator will
    // occupy. Expiry is fixed here, and later announcers do not extend it.
    auto ret{m_orphans.emplace(wtxid, OrphanEntry{tx, {peer}, Now() + ORPHAN_TX_EXPIRE_TIME, m_orphan_list.size()})};
    Assert(ret.second);
    m_orphan_list.push_back(ret.first);
    for (const CTxIn& txin : tx->vin) m_orphans_by_outpoint[txin.prevout].insert(ret.first);
    m_total_orphan_usage += weight;
    m_total_announcements += 1;
    m_peer_state[peer].m_total_usage += weight;
    LogDebug(VNLog::TXPACKAGES, "stored orphan tx %s (wtxid=%s), weight: %u (mapsz %u outsz %u)\n",
             tx->GetHash().ToString(), wtxid.ToString(), weight, m_orphans.size(), m_orphans_by_outpoint.size());
    return true;
}

// Each announcer is charged the full weight, while the global usage counts the orphan once. For
// example, weight 400 announced by three peers gives 400 in total, 400 for each peer and 3
// announcements.
bool TxOrphanage::AddAnnouncer(const Wtxid& wtxid, NodeId peer)
{
    const auto it{m_orphans.find(wtxid)};
    if (it == m_orphans.end()) return false;
    if (!it->second.announcers.insert(peer).second) return false;
    m_peer_state[peer].m_total_usage += Weight(*it->second.tx);
    m_total_announcements += 1;
    LogDebug(VNLog::TXPACKAGES, "added peer=%d as announcer of orphan tx %s\n", peer, wtxid.ToString());
    return true;
}

// Returns the number of orphans removed, 0 or 1, so callers can sum the results and pass the same
// wtxid twice. Work sets are not touched here; TakeFromWorkSet skips ids left behind.
int TxOrphanage::EraseTx(const Wtxid& wtxid)
{
    const auto it{m_orphans.find(wtxid)};
    if (it == m_orphans.end()) return 0;
    const CTransaction& tx{*it->second.tx};
    for (const CTxIn& txin : tx.vin) {
        const auto set_it{m_orphans_by_outpoint.find(txin.prevout)};
        if (set_it == m_orphans_by_outpoint.end()) continue; // an outpoint spent twice by one orphan
        set_it->second.erase(it);
        if (set_it->second.empty()) m_orphans_by_outpoint.erase(set_it);
    }
    const uint32_t weight{Weight(tx)};
    m_total_orphan_usage -= weight;
    m_total_announcements -= static_cast<uint32_t>(it->second.announcers.size());
    // The peer may already have no state, since EraseForPeer drops it before calling here.
    for (const NodeId announcer : it->second.announcers) {
        const auto peer_it{m_peer_state.find(announcer)};
        if (peer_it != m_peer_state.end()) peer_it->second.m_total_usage -= weight;
    }
    // Constant-time removal from the list: the last element takes the freed place.
    const size_t old_pos{it->second.list_index};
    Assert(m_orphan_list[old_pos] == it);
    // With five entries and position 1 freed, the entry at 4 moves to 1 and its stored index
    // becomes 1. If the freed entry is already last, popping it is enough.
    if (old_pos + 1 != m_orphan_list.size()) {
        const OrphanIt last{m_orphan_list.back()};
        m_orphan_list[old_pos] = last;
        last->second.list_index = old_pos;
    }
    m_orphan_list.pop_back();
    // Expiry is the storing time plus the same constant, so this yields the time spent here:
    // stored at 100 and removed at 130 gives 30 seconds.
    const auto stored_for{Now() + ORPHAN_TX_EXPIRE_TIME - it->second.expiry};
    LogDebug(VNLog::TXPACKAGES, "   removed orphan tx %s (wtxid=%s) after %ds\n", tx.GetHash().ToString(),
             wtxid.ToString(), Ticks<std::chrono::seconds>(stored_for));
    // Must come last: the iterator, the transaction reference and possibly the wtxid argument
    // itself refer into this entry.
    m_orphans.erase(it);
    return 1;
}

void TxOrphanage::EraseForPeer(NodeId peer)
{
    m_peer_state.erase(peer);
    int erased{0};
    for (auto it{m_orphans.begin()}; it != m_orphans.end();) {
        // Step forward first, because EraseTx may destroy the current element.
        const auto current{it++};
        if (current->second.announcers.erase(peer) == 0) continue;
        // EraseTx subtracts the announcers still in the set, so the one just removed has to be
        // counted here. An orphan announced by peers 3 and 7 survives the loss of 3 and goes with
        // the loss of 7.
        m_total_announcements -= 1;
        if (current->second.announcers.empty()) erased += EraseTx(current->first);
    }
    if (erased > 0) LogDebug(VNLog::TXPACKAGES, "Erased %d orphan transaction(s) from peer=%d\n", erased, peer);
}

// Expired orphans go first, so random eviction only has to deal with what remains above the limit.
void TxOrphanage::LimitOrphans(uint32_t max_orphans, FastRandomContext& rng)
{
    const NodeSeconds now{Now()};
    if (now >= m_next_sweep) {
        NodeSeconds next{now + ORPHAN_SWEEP_LOOKAHEAD};
        int expired{0};
        for (auto it{m_orphans.begin()}; it != m_orphans.end();) {
            const auto current{it++};
            if (current->second.expiry <= now) {
                expired += EraseTx(current->first);
            } else {
                next = std::min(next, current->second.expiry);
            }
        }
        // Waiting an interval beyond the earliest expiry lets several orphans expire in one full
        // scan. An orphan can therefore outlive its expiry until the next sweep.
        m_next_sweep = next + ORPHAN_TX_EXPIRE_INTERVAL;
        if (expired > 0) LogDebug(VNLog::TXPACKAGES, "Erased %d orphan tx due to expiration\n", expired);
    }
    unsigned int evicted{0};
    // The list is as long as the map, so it is not empty when a random index is drawn, even with a
    // limit of 0.
    while (m_orphans.size() > max_orphans) {
        const size_t pick{rng.NextBelow(m_orphan_list.size())};
        evicted += EraseTx(m_orphan_list[pick]->first);
    }
    if (evicted > 0) LogDebug(VNLog::TXPACKAGES, "orphanage overflow, removed %u tx\n", evicted);
}

// Matches on spent outpoints, which catches orphans that are in the block as well as those that
// conflict with it.
void TxOrphanage::EraseForBlock(const CBlock& block)
{
    if (m_orphans.empty()) return;
    // Ids are collected first because EraseTx changes the index sets being walked. An orphan
    // sharing two inputs with the block is listed twice, and its second erase counts 0.
    std::vector<Wtxid> to_erase;
    for (const CTransactionRef& tx : block.vtx) {
        for (const CTxIn& txin : tx->vin) {
            const auto set_it{m_orphans_by_outpoint.find(txin.prevout)};
            if (set_it == m_orphans_by_outpoint.end()) continue;
            for (const OrphanIt orphan : set_it->second) to_erase.push_back(orphan->first);
        }
    }
    if (to_erase.empty()) return;
    int erased{0};
    for (const Wtxid& wtxid : to_erase) erased += EraseTx(wtxid);
    LogDebug(VNLog::TXPACKAGES, "Erased %d orphan transaction(s) included or conflicted by block\n", erased);
}

// Looks up each output of the given parent and queues every orphan spending it with one randomly
// chosen announcer. The orphan stays stored.
void TxOrphanage::AddChildrenToWorkSet(const CTransaction& tx, FastRandomContext& rng)
{
    for (uint32_t i = 0; i < tx.vout.size(); ++i) {
        const auto set_it{m_orphans_by_outpoint.find(COutPoint{tx.GetHash(), i})};
        if (set_it == m_orphans_by_outpoint.end()) continue;
        for (const OrphanIt orphan : set_it->second) {
            const std::set<NodeId>& announcers{orphan->second.announcers};
            if (announcers.empty()) continue;
            auto chosen{announcers.begin()};
            if (announcers.size() > 1) std::advance(chosen, rng.NextBelow(announcers.size()));
            m_peer_state[*chosen].m_work_set.insert(orphan->first);
            LogDebug(VNLog::TXPACKAGES, "added %s (wtxid=%s) to peer %d workset\n",
                     orphan->second.tx->GetHash().ToString(), orphan->first.ToString(), *chosen);
        }
    }
}

// Returns the next queued orphan that is still stored, or null if none is left. It leaves the work
// set but remains in the orphanage until erased.
CTransactionRef TxOrphanage::TakeFromWorkSet(NodeId peer)
{
    const auto peer_it{m_peer_state.find(peer)};
    if (peer_it == m_peer_state.end()) return nullptr;
    std::set<Wtxid>& work_set{peer_it->second.m_work_set};
    while (!work_set.empty()) {
        // Copied, because the next line destroys the set element.
        const Wtxid wtxid{*work_set.begin()};
        work_set.erase(work_set.begin());
        const auto it{m_orphans.find(wtxid)};
        if (it != m_orphans.end()) return it->second.tx;
    }
    return nullptr;
}

// Can be true when the queued ids are all stale, in which case TakeFromWorkSet still returns null.
bool TxOrphanage::HasWork(NodeId peer) const
{
    const auto peer_it{m_peer_state.find(peer)};
    return peer_it != m_peer_state.end() && !peer_it->second.m_work_set.empty();
}

CTransactionRef TxOrphanage::FindTx(const Wtxid& wtxid) const
{
    const auto it{m_orphans.find(wtxid)};
    return it == m_orphans.end() ? nullptr : it->second.tx;
}

bool TxOrphanage::HasAnnouncer(const Wtxid& wtxid, NodeId peer) const
{
    const auto it{m_orphans.find(wtxid)};
    return it != m_orphans.end() && it->second.announcers.contains(peer);
}

// Returns the parent's stored children announced by this peer, latest expiry first, each once.
std::vector<CTransactionRef> TxOrphanage::ChildrenFromPeer(const CTransactionRef& parent, NodeId peer) const
{
    std::vector<OrphanIt> children;
    for (uint32_t i = 0; i < parent->vout.size(); ++i) {
        const auto set_it{m_orphans_by_outpoint.find(COutPoint{parent->GetHash(), i})};
        if (set_it == m_orphans_by_outpoint.end()) continue;
        for (const OrphanIt orphan : set_it->second) {
            if (orphan->second.announcers.contains(peer)) children.push_back(orphan);
        }
    }
    // The tie-break on equal expiry puts repeated iterators side by side, which std::unique needs.
    // A child spending outputs 0 and 1 is collected twice and reduced to one here.
    std::sort(children.begin(), children.end(), [](OrphanIt a, OrphanIt b) {
        if (a->second.expiry != b->second.expiry) return a->second.expiry > b->second.expiry;
        return IteratorLess{}(a, b);
    });
    children.erase(std::unique(children.begin(), children.end()), children.end());
    std::vector<CTransactionRef> result;
    result.reserve(children.size());
    for (const OrphanIt child : children) result.push_back(child->second.tx);
    return result;
}

std::vector<TxOrphanage::OrphanInfo> TxOrphanage::ListOrphans() const
{
    std::vector<OrphanInfo> result;
    result.reserve(m_orphans.size());
    for (const auto& [wtxid, entry] : m_orphans) result.push_back({entry.tx, entry.announcers, entry.expiry});
    return result;
}

uint32_t TxOrphanage::UsageByPeer(NodeId peer) const
{
    const auto peer_it{m_peer_state.find(peer)};
    return peer_it == m_peer_state.end() ? 0 : peer_it->second.m_total_usage;
}

// Recomputes the counters from the stored orphans and asserts that they match the running totals.
void TxOrphanage::SanityCheck() const
{
    Assert(m_orphan_list.size() == m_orphans.size());
    uint64_t usage{0};
    uint64_t announcements{0};
    std::map<NodeId, uint64_t> usage_by_peer;
    size_t spends{0};
    for (auto it{m_orphans.begin()}; it != m_orphans.end(); ++it) {
        const OrphanEntry& entry{it->second};
        Assert(!entry.announcers.empty());
        Assert(entry.list_index < m_orphan_list.size() && m_orphan_list[entry.list_index]->first == it->first);
        const uint32_t weight{Weight(*entry.tx)};
        usage += weight;
        announcements += entry.announcers.size();
        for (const NodeId peer : entry.announcers) usage_by_peer[peer] += weight;
        // The index holds an orphan once per distinct outpoint, so repeated inputs must count
        // once.
        std::set<COutPoint> outpoints;
        for (const CTxIn& txin : entry.tx->vin) {
            const auto set_it{m_orphans_by_outpoint.find(txin.prevout)};
            Assert(set_it != m_orphans_by_outpoint.end());
            Assert(std::any_of(set_it->second.begin(), set_it->second.end(),
                               [&](OrphanIt o) { return o->first == it->first; }));
            outpoints.insert(txin.prevout);
        }
        spends += outpoints.size();
    }
    size_t indexed{0};
    for (const auto& [outpoint, orphans] : m_orphans_by_outpoint) {
        Assert(!orphans.empty());
        indexed += orphans.size();
    }
    // Every expected index entry was found above, so equal counts rule out leftover ones.
    Assert(indexed == spends);
    Assert(usage == m_total_orphan_usage);
    Assert(announcements == m_total_announcements);
    for (const auto& [peer, state] : m_peer_state) {
        const auto found{usage_by_peer.find(peer)};
        // A peer may keep its state after its last orphan is gone, and its usage must then be 0.
        Assert(state.m_total_usage == (found == usage_by_peer.end() ? 0 : found->second));
    }
}
