/*
 * Decides the fate of announced and received transactions by combining a request tracker, an
 * orphan store and three lazily built rolling filters. An announcement passes the known check,
 * then waits in the tracker with a delay until GetRequestsToSend picks it. The received
 * transaction goes through ReceivedTx, and the mempool's verdict comes back through
 * MempoolAcceptedTx or MempoolRejectedTx, which update the filters, tracker and orphan store. A
 * rejection for missing inputs feeds the parents back into the tracker, closing the loop. Tip and
 * block events clear or extend the filters. The public class at the end passes each call on to the
 * implementation.
 */
#include <node/txdownloadman_impl.h>

#include <consensus/validation.h>
#include <logging.h>
#include <policy/packages.h>
#include <primitives/block.h>
#include <textformat.h>
#include <txmempool.h>
#include <util/check.h>
#include <util/time.h>

#include <algorithm>
#include <span>

namespace node {

namespace {

// Views the hash's bytes without copying them, so the span must not outlive the hash. The callers
// here use it within the same expression, which also keeps a temporary hash alive long enough.
std::span<const unsigned char> FilterKey(const uint256& hash) { return {hash.data(), hash.size()}; }

const char* InvKindText(const GenTxid& gtxid) { return gtxid.IsWtxid() ? "wtx" : "tx"; }

} // namespace

std::string PackageToValidate::ToString() const
{
    // With exactly two entries, front() is the parent and back() the child; any other size would
    // make the text below wrong.
    Assert(m_txs.size() == 2 && m_senders.size() == 2);
    return textformat::format("parent %s (wtxid=%s, sender=%d) + child %s (wtxid=%s, sender=%d)",
                     m_txs.front()->GetHash().ToString(), m_txs.front()->GetWtxid().ToString(), m_senders.front(),
                     m_txs.back()->GetHash().ToString(), m_txs.back()->GetWtxid().ToString(), m_senders.back());
}

// Lists each funding transaction once, however many of its outputs are spent: inputs A:0, B:1 and
// A:2 give A and B. The result's size is counted against the announcement cap, so duplicates would
// overstate it. Sorting comes first because std::unique removes only adjacent equals. The order is
// by txid, not by input.
std::vector<Txid> UniqueParentTxids(const CTransaction& tx)
{
    std::vector<Txid> parents;
    parents.reserve(tx.vin.size());
    for (const CTxIn& txin : tx.vin) parents.push_back(txin.prevout.hash);
    std::sort(parents.begin(), parents.end());
    parents.erase(std::unique(parents.begin(), parents.end()), parents.end());
    return parents;
}

TxDownloadManagerImpl::TxDownloadManagerImpl(const TxDownloadSettings& options)
    : m_options{options}, m_txrequest{options.m_deterministic_requests}
{
}

// Built on first use, which is why a mere lookup goes through a non-const method. It holds wtxids,
// and also txids where the verdict holds for any witness.
RollingBloomFilter& TxDownloadManagerImpl::RecentRejectsFilter()
{
    if (!m_rejects_filter) {
        m_rejects_filter = std::make_unique<RollingBloomFilter>(RECENT_REJECTS_ENTRIES, TXDOWNLOAD_FILTER_FP_RATE);
    }
    return *m_rejects_filter;
}

// Holds two kinds of key side by side: the wtxid of a single transaction and the combined hash of
// a package.
RollingBloomFilter& TxDownloadManagerImpl::RecentRejectsReconsiderableFilter()
{
    if (!m_reconsiderable_filter) {
        m_reconsiderable_filter = std::make_unique<RollingBloomFilter>(RECENT_REJECTS_RECONSIDERABLE_ENTRIES,
                                                                       TXDOWNLOAD_FILTER_FP_RATE);
    }
    return *m_reconsiderable_filter;
}

// Takes both the txid and the wtxid of a confirmed transaction, so that either form of
// announcement matches.
RollingBloomFilter& TxDownloadManagerImpl::RecentConfirmedTransactionsFilter()
{
    if (!m_confirmed_filter) {
        m_confirmed_filter = std::make_unique<RollingBloomFilter>(RECENT_CONFIRMED_ENTRIES, TXDOWNLOAD_FILTER_FP_RATE);
    }
    return *m_confirmed_filter;
}

// Looks the bare hash up in each store, whichever kind of id it is. The orphan store is keyed by
// wtxid, so a txid matches there only for a transaction without witness, whose two ids are equal.
// The filters can give false positives, so true may, rarely, be wrong; a false answer from them is
// exact for entries they still hold. The mempool is asked last and gets the typed id.
bool TxDownloadManagerImpl::IsTxKnown(const GenTxid& gtxid, bool include_reconsiderable)
{
    const uint256& hash{gtxid.GetHash()};
    if (m_orphanage.Contains(Wtxid::FromUint256(hash))) return true;
    // Callers leave this filter out when a transaction that failed alone may still be wanted, as
    // the parent in a package.
    if (include_reconsiderable && RecentRejectsReconsiderableFilter().Contains(FilterKey(hash))) return true;
    if (RecentConfirmedTransactionsFilter().Contains(FilterKey(hash))) return true;
    if (RecentRejectsFilter().Contains(FilterKey(hash))) return true;
    return m_options.m_mempool.exists(gtxid);
}

void TxDownloadManagerImpl::PeerConnected(NodeId nodeid, const TxDownloadPeerFlags& flags)
{
    // A repeated call keeps the first flags and must not reach the counter, or one disconnect
    // could no longer balance it.
    if (!m_peer_flags.emplace(nodeid, flags).second) return;
    if (flags.m_wtxid_relay) ++m_num_wtxid_peers;
}

void TxDownloadManagerImpl::PeerDisconnected(NodeId nodeid)
{
    // Both stores are cleared before the flags are looked up, so this happens even for a peer
    // without flags.
    m_orphanage.EraseForPeer(nodeid);
    m_txrequest.EraseForPeer(nodeid);
    const auto it{m_peer_flags.find(nodeid)};
    if (it == m_peer_flags.end()) return;
    // The flag must be read before the entry is erased; the counter has to match the wtxid peers
    // in the map because RequestDelay relies on it.
    if (it->second.m_wtxid_relay) --m_num_wtxid_peers;
    m_peer_flags.erase(it);
}

void TxDownloadManagerImpl::AssertPeerEmpty(NodeId nodeid) const
{
    Assert(m_txrequest.Count(nodeid) == 0);
    Assert(m_orphanage.UsageByPeer(nodeid) == 0);
}

void TxDownloadManagerImpl::AssertEmpty() const
{
    Assert(m_orphanage.TotalOrphanUsage() == 0);
    Assert(m_orphanage.Size() == 0);
    Assert(m_txrequest.Size() == 0);
    // Holds only if each counted connect was matched by a disconnect.
    Assert(m_num_wtxid_peers == 0);
}

// The delays add up. A peer that is not preferred, asked by txid while a wtxid peer is connected,
// with 100 requests in flight and no relay permission, waits 2 + 2 + 2 = 6 seconds; a preferred,
// unloaded peer asked by wtxid waits 0.
std::chrono::microseconds TxDownloadManagerImpl::RequestDelay(const TxDownloadPeerFlags& flags, NodeId peer,
                                                              bool by_txid) const
{
    std::chrono::microseconds delay{0};
    if (!flags.m_preferred) delay += NON_PREFERRED_DELAY;
    if (by_txid && m_num_wtxid_peers > 0) delay += TXID_ANNOUNCEMENT_DELAY;
    if (!flags.m_relay_permission && m_txrequest.CountRequested(peer) >= MAX_PEER_IN_FLIGHT) {
        delay += OVERLOADED_PEER_DELAY;
    }
    return delay;
}

// Schedules the orphan's missing parents for download from this peer. True tells the caller to
// record the peer as an announcer of the orphan; a peer already recorded gets false, so its
// parents are not scheduled twice. An empty parent list schedules nothing and can still give true.
bool TxDownloadManagerImpl::MaybeAddOrphanResolutionCandidate(const std::vector<Txid>& unique_parents,
                                                              const Wtxid& wtxid, NodeId peer,
                                                              std::chrono::microseconds now)
{
    const auto it{m_peer_flags.find(peer)};
    if (it == m_peer_flags.end()) return false;
    if (m_orphanage.HasAnnouncer(wtxid, peer)) return false;
    const TxDownloadPeerFlags& flags{it->second};
    // The parents are taken together or not at all. With 4998 tracked announcements two parents
    // still fit (5000); with 4999 they do not (5001).
    if (!flags.m_relay_permission && m_txrequest.Count(peer) + unique_parents.size() > MAX_PEER_ANNOUNCEMENTS) {
        return false;
    }
    // Parents are always asked for by txid: a missing input names only the txid.
    const std::chrono::microseconds delay{RequestDelay(flags, peer, /*by_txid=*/true)};
    for (const Txid& parent : unique_parents) {
        m_txrequest.AddAnnouncement(peer, GenTxid::Txid(parent), flags.m_preferred, now + delay);
    }
    LogDebug(VNLog::TXPACKAGES, "added peer=%d as a candidate for resolving orphan %s\n", peer, wtxid.ToString());
    return true;
}

bool TxDownloadManagerImpl::OnTxAnnouncement(NodeId peer, const GenTxid& gtxid, std::chrono::microseconds now)
{
    if (gtxid.IsWtxid()) {
        const Wtxid wtxid{Wtxid::FromUint256(gtxid.GetHash())};
        // Must come before the general known check, which would report a stored orphan as known
        // and lose this peer as another source for its parents.
        if (const CTransactionRef orphan{m_orphanage.FindTx(wtxid)}) {
            std::vector<Txid> parents{UniqueParentTxids(*orphan)};
            // Parents rejected as reconsiderable stay in the list, since they may pass together
            // with this orphan.
            std::erase_if(parents, [&](const Txid& parent) {
                return IsTxKnown(GenTxid::Txid(parent), /*include_reconsiderable=*/false);
            });
            // All parents known by now: the orphan is retried when its last parent arrives, nothing to request.
            if (parents.empty()) return true;
            // The announcer is added after the parents are scheduled; the other way round, the
            // HasAnnouncer check would turn the peer down.
            if (MaybeAddOrphanResolutionCandidate(parents, wtxid, peer, now)) m_orphanage.AddAnnouncer(wtxid, peer);
            return true;
        }
    }
    // Reconsiderable rejects count as known here: such a transaction is not fetched for its own
    // announcement, but it can still be fetched as an orphan's parent.
    if (IsTxKnown(gtxid, /*include_reconsiderable=*/true)) return true;
    const auto it{m_peer_flags.find(peer)};
    // False means "not known", not "scheduled": a peer without flags and one at its cap get the
    // same answer.
    if (it == m_peer_flags.end()) return false;
    const TxDownloadPeerFlags& flags{it->second};
    // A cap on what one peer can make the node track.
    if (!flags.m_relay_permission && m_txrequest.Count(peer) >= MAX_PEER_ANNOUNCEMENTS) return false;
    const std::chrono::microseconds delay{RequestDelay(flags, peer, /*by_txid=*/!gtxid.IsWtxid())};
    m_txrequest.AddAnnouncement(peer, gtxid, flags.m_preferred, now + delay);
    return false;
}

std::vector<GenTxid> TxDownloadManagerImpl::GetRequestsToSend(NodeId nodeid, std::chrono::microseconds current_time)
{
    // Requests that ran out are only logged here, each with the peer it was sent to.
    std::vector<std::pair<NodeId, GenTxid>> expired;
    const std::vector<GenTxid> requestable{m_txrequest.SelectRequestable(nodeid, current_time, &expired)};
    for (const auto& [peer, gtxid] : expired) {
        LogDebug(VNLog::NET, "timeout of inflight %s %s from peer=%d\n", InvKindText(gtxid),
                 gtxid.GetHash().ToString(), peer);
    }
    std::vector<GenTxid> requests;
    for (const GenTxid& gtxid : requestable) {
        // Checked again because the transaction may have arrived, been confirmed or been rejected
        // during the delay. Reconsiderable rejects are let through, or an orphan's parent
        // scheduled for a package would be dropped here.
        if (IsTxKnown(gtxid, /*include_reconsiderable=*/false)) {
            m_txrequest.EraseTxHash(gtxid.GetHash());
            continue;
        }
        LogDebug(VNLog::NET, "Requesting %s %s peer=%d\n", InvKindText(gtxid), gtxid.GetHash().ToString(), nodeid);
        requests.push_back(gtxid);
        // Starts the wait for an answer: a request made at second 1000 expires at second 1060.
        m_txrequest.MarkRequested(nodeid, gtxid.GetHash(), current_time + TX_REQUEST_EXPIRY);
    }
    return requests;
}

void TxDownloadManagerImpl::OnNotFound(NodeId nodeid, const std::vector<uint256>& txhashes)
{
    for (const uint256& txhash : txhashes) m_txrequest.MarkResponded(nodeid, txhash);
}

// Returns the first orphan child from the same peer that forms a package not yet rejected, which
// is why one id fills both sender slots. The parent need not be stored anywhere; the package
// carries it.
std::optional<PackageToValidate> TxDownloadManagerImpl::FindChildPackage(const CTransactionRef& parent, NodeId nodeid)
{
    for (const CTransactionRef& child : m_orphanage.ChildrenFromPeer(parent, nodeid)) {
        const uint256 package_hash{ComputePackageHash({parent, child})};
        // This pair has failed before, though the same parent may still succeed with another
        // child.
        if (RecentRejectsReconsiderableFilter().Contains(FilterKey(package_hash))) continue;
        // Looked up by txid, so a child with a witness is skipped only where its txid was
        // recorded, as for rejected parents or non-standard inputs.
        if (RecentRejectsFilter().Contains(FilterKey(child->GetHash().ToUint256()))) continue;
        return PackageToValidate{parent, child, nodeid, nodeid};
    }
    return std::nullopt;
}

std::pair<bool, std::optional<PackageToValidate>> TxDownloadManagerImpl::ReceivedTx(NodeId nodeid,
                                                                                    const CTransactionRef& ptx)
{
    const Txid& txid{ptx->GetHash()};
    const Wtxid& wtxid{ptx->GetWtxid()};
    // The request may have been made under either id, so both are marked answered. Without a
    // witness the ids are equal and one call is enough.
    m_txrequest.MarkResponded(nodeid, txid.ToUint256());
    if (ptx->HasWitness()) m_txrequest.MarkResponded(nodeid, wtxid.ToUint256());
    // Reconsiderable rejects are left out so that they reach the package search below instead of
    // ending here.
    if (IsTxKnown(GenTxid::Wtxid(wtxid), /*include_reconsiderable=*/false)) return {false, std::nullopt};
    if (RecentRejectsReconsiderableFilter().Contains(FilterKey(wtxid.ToUint256()))) {
        LogDebug(VNLog::TXPACKAGES, "found tx %s (wtxid=%s) in reconsiderable rejects, looking for child in orphanage\n",
                 txid.ToString(), wtxid.ToString());
        // The transaction is not validated alone again; without a suitable child the caller gets
        // neither a validation nor a package.
        return {false, FindChildPackage(ptx, nodeid)};
    }
    return {true, std::nullopt};
}

void TxDownloadManagerImpl::MempoolAcceptedTx(const CTransactionRef& tx)
{
    m_txrequest.EraseTxHash(tx->GetHash().ToUint256());
    m_txrequest.EraseTxHash(tx->GetWtxid().ToUint256());
    // Orphans that spend this transaction are queued for another try. The transaction may have
    // been an orphan itself, so its own entry is removed too.
    m_orphanage.AddChildrenToWorkSet(*tx, m_options.m_rng);
    m_orphanage.EraseTx(tx->GetWtxid());
}

// Handles three kinds of failure. Missing inputs either make the transaction an orphan or condemn
// it through its parents, and return early. A stripped witness leaves no trace in the filters.
// Anything else is remembered by wtxid, in the reconsiderable filter or the plain one. The last
// two kinds also drop a stored orphan copy.
RejectedTxTodo TxDownloadManagerImpl::MempoolRejectedTx(const CTransactionRef& ptx, const TxValidationState& state,
                                                        NodeId nodeid, bool first_time_failure)
{
    const CTransaction& tx{*ptx};
    const Txid& txid{tx.GetHash()};
    const Wtxid& wtxid{tx.GetWtxid()};
    RejectedTxTodo todo{first_time_failure, {}, std::nullopt};

    if (state.GetResult() == TxValidationResult::TX_MISSING_INPUTS) {
        // A retried orphan that still misses inputs stays as it is.
        if (!first_time_failure) return {false, {}, std::nullopt};
        // Already judged hopeless: returns without parents to fetch and without storing an orphan.
        if (RecentRejectsFilter().Contains(FilterKey(wtxid.ToUint256()))) return todo;

        std::vector<Txid> parents{UniqueParentTxids(tx)};
        bool rejected_parents{false};
        bool seen_reconsiderable_parent{false};
        for (const Txid& parent : parents) {
            if (RecentRejectsFilter().Contains(FilterKey(parent.ToUint256()))) {
                rejected_parents = true;
                break;
            }
            // Only one parent can be tried as a package with this child.
            if (RecentRejectsReconsiderableFilter().Contains(FilterKey(parent.ToUint256())) &&
                !m_options.m_mempool.exists(GenTxid::Txid(parent))) {
                // One reconsiderable parent outside the mempool is acceptable; a second one
                // condemns the child. A parent that has since entered the mempool is not counted.
                if (seen_reconsiderable_parent) {
                    rejected_parents = true;
                    break;
                }
                seen_reconsiderable_parent = true;
            }
        }
        if (rejected_parents) {
            LogDebug(VNLog::MEMPOOL, "not keeping orphan with rejected parents %s (wtxid=%s)\n", txid.ToString(),
                     wtxid.ToString());
            // The verdict rests on the parents, which the txid commits to, so it holds for any
            // witness and both ids are recorded.
            RecentRejectsFilter().Insert(FilterKey(txid.ToUint256()));
            RecentRejectsFilter().Insert(FilterKey(wtxid.ToUint256()));
            m_txrequest.EraseTxHash(txid.ToUint256());
            m_txrequest.EraseTxHash(wtxid.ToUint256());
            return todo;
        }

        // What remains is what has to be fetched. A reconsiderable parent stays, so that it is
        // requested again and can meet this child in ReceivedTx.
        std::erase_if(parents, [&](const Txid& parent) {
            return IsTxKnown(GenTxid::Txid(parent), /*include_reconsiderable=*/false);
        });
        // Must be read before the loop below stores the orphan, or a new one would look like an
        // old one.
        todo.m_add_to_extra_pool = !m_orphanage.Contains(wtxid);
        // The sender comes first, then peers that announced the transaction under either id; each
        // may supply the parents. They must be collected before the tracker forgets both ids
        // below.
        std::vector<NodeId> candidates{nodeid};
        m_txrequest.ListCandidatePeers(txid.ToUint256(), candidates);
        if (tx.HasWitness()) m_txrequest.ListCandidatePeers(wtxid.ToUint256(), candidates);
        const std::chrono::microseconds now{GetTime<std::chrono::microseconds>()};
        for (const NodeId candidate : candidates) {
            // The orphan is stored only under peers that were accepted as a source for its
            // parents.
            if (MaybeAddOrphanResolutionCandidate(parents, wtxid, candidate, now)) m_orphanage.AddTx(ptx, candidate);
        }
        m_txrequest.EraseTxHash(txid.ToUint256());
        m_txrequest.EraseTxHash(wtxid.ToUint256());
        m_orphanage.LimitOrphans(m_options.m_max_orphans, m_options.m_rng);
        todo.m_parent_txids = std::move(parents);
        return todo;
    }

    if (state.GetResult() == TxValidationResult::TX_WITNESS_STRIPPED) {
        // The stripping may be the relaying peer's doing: remembering the id would block the intact transaction.
        todo.m_add_to_extra_pool = false;
    } else {
        // Kept apart from the final rejects, because those would make the transaction count as
        // known even as a package parent.
        if (state.GetResult() == TxValidationResult::TX_RECONSIDERABLE) {
            RecentRejectsReconsiderableFilter().Insert(FilterKey(wtxid.ToUint256()));
            // A retried orphan gets no package search.
            if (first_time_failure) {
                LogDebug(VNLog::TXPACKAGES, "tx %s (wtxid=%s) failed but reconsiderable, looking for child in orphanage\n",
                         txid.ToString(), wtxid.ToString());
                todo.m_package = FindChildPackage(ptx, nodeid);
            }
        } else {
            RecentRejectsFilter().Insert(FilterKey(wtxid.ToUint256()));
        }
        // Only the wtxid is dropped: requests by txid stay, as the same transaction with another
        // witness could still pass.
        m_txrequest.EraseTxHash(wtxid.ToUint256());
        // Non-standard inputs fail whatever the witness: no other witness can make the txid acceptable.
        if (state.GetResult() == TxValidationResult::TX_INPUTS_NOT_STANDARD && tx.HasWitness()) {
            RecentRejectsFilter().Insert(FilterKey(txid.ToUint256()));
            m_txrequest.EraseTxHash(txid.ToUint256());
        }
    }
    // Reached for every failure except missing inputs, so an orphan whose retry failed for good
    // does not linger.
    if (m_orphanage.EraseTx(wtxid) > 0) {
        LogDebug(VNLog::TXPACKAGES, "   removed orphan tx %s (wtxid=%s)\n", txid.ToString(), wtxid.ToString());
    }
    return todo;
}

void TxDownloadManagerImpl::MempoolRejectedPackage(const std::vector<CTransactionRef>& package)
{
    // Shares the filter with single transactions; FindChildPackage looks for this hash before
    // offering the pair again.
    RecentRejectsReconsiderableFilter().Insert(FilterKey(ComputePackageHash(package)));
}

void TxDownloadManagerImpl::OnTipChanged()
{
    // Spent outputs, locks and fees may be judged differently on the new tip. The confirmed filter
    // is untouched here.
    RecentRejectsFilter().Reset();
    RecentRejectsReconsiderableFilter().Reset();
}

void TxDownloadManagerImpl::OnBlockConnected(const CBlock& block)
{
    m_orphanage.EraseForBlock(block);
    for (const CTransactionRef& ptx : block.vtx) {
        RecentConfirmedTransactionsFilter().Insert(FilterKey(ptx->GetHash().ToUint256()));
        if (ptx->HasWitness()) RecentConfirmedTransactionsFilter().Insert(FilterKey(ptx->GetWtxid().ToUint256()));
        // Peers need not be asked for a transaction that the block has delivered.
        m_txrequest.EraseTxHash(ptx->GetHash().ToUint256());
        m_txrequest.EraseTxHash(ptx->GetWtxid().ToUint256());
    }
}

// A rolling filter cannot remove single entries, so it is emptied whole; otherwise IsTxKnown would
// keep refusing the disconnected transactions.
void TxDownloadManagerImpl::OnBlockDisconnected() { RecentConfirmedTransactionsFilter().Reset(); }

void TxDownloadManagerImpl::SetOrphanLimit(uint32_t max_orphans)
{
    // Stored as well as applied, because MempoolRejectedTx trims to the stored limit after adding
    // orphans.
    m_options.m_max_orphans = max_orphans;
    m_orphanage.LimitOrphans(max_orphans, m_options.m_rng);
}

// The front forwards every operation unchanged.

TxDownloadManager::TxDownloadManager(const TxDownloadSettings& options)
    : m_impl{std::make_unique<TxDownloadManagerImpl>(options)}
{
}
// Defined here because the header only forward-declares the implementation, and unique_ptr needs
// the complete type to delete it.
TxDownloadManager::~TxDownloadManager() = default;

void TxDownloadManager::PeerConnected(NodeId nodeid, const TxDownloadPeerFlags& flags)
{
    m_impl->PeerConnected(nodeid, flags);
}
void TxDownloadManager::PeerDisconnected(NodeId nodeid) { m_impl->PeerDisconnected(nodeid); }
void TxDownloadManager::AssertPeerEmpty(NodeId nodeid) const { m_impl->AssertPeerEmpty(nodeid); }
void TxDownloadManager::AssertEmpty() const { m_impl->AssertEmpty(); }
bool TxDownloadManager::OnTxAnnouncement(NodeId peer, const GenTxid& gtxid, std::chrono::microseconds now)
{
    return m_impl->OnTxAnnouncement(peer, gtxid, now);
}
std::vector<GenTxid> TxDownloadManager::GetRequestsToSend(NodeId nodeid, std::chrono::microseconds current_time)
{
    return m_impl->GetRequestsToSend(nodeid, current_time);
}
void TxDownloadManager::OnNotFound(NodeId nodeid, const std::vector<uint256>& txhashes)
{
    m_impl->OnNotFound(nodeid, txhashes);
}
std::pair<bool, std::optional<PackageToValidate>> TxDownloadManager::ReceivedTx(NodeId nodeid,
                                                                                const CTransactionRef& ptx)
{
    return m_impl->ReceivedTx(nodeid, ptx);
}
void TxDownloadManager::MempoolAcceptedTx(const CTransactionRef& tx) { m_impl->MempoolAcceptedTx(tx); }
RejectedTxTodo TxDownloadManager::MempoolRejectedTx(const CTransactionRef& ptx, const TxValidationState& state,
                                                    NodeId nodeid, bool first_time_failure)
{
    return m_impl->MempoolRejectedTx(ptx, state, nodeid, first_time_failure);
}
void TxDownloadManager::MempoolRejectedPackage(const std::vector<CTransactionRef>& package)
{
    m_impl->MempoolRejectedPackage(package);
}
bool TxDownloadManager::HasOrphanWork(NodeId nodeid) const { return m_impl->HasOrphanWork(nodeid); }
CTransactionRef TxDownloadManager::NextOrphanToReconsider(NodeId nodeid)
{
    return m_impl->NextOrphanToReconsider(nodeid);
}
void TxDownloadManager::OnTipChanged() { m_impl->OnTipChanged(); }
void TxDownloadManager::OnBlockConnected(const CBlock& block) { m_impl->OnBlockConnected(block); }
void TxDownloadManager::OnBlockDisconnected() { m_impl->OnBlockDisconnected(); }
std::vector<TxOrphanage::OrphanInfo> TxDownloadManager::ListOrphans() const { return m_impl->ListOrphans(); }
void TxDownloadManager::SetOrphanLimit(uint32_t max_orphans) { m_impl->SetOrphanLimit(max_orphans); }

} // namespace node
