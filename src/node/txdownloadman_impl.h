// The state and decisions behind the transaction download manager's front (node/txdownloadman.h).

#ifndef ORRINDEL_NODE_TXDOWNLOADMAN_IMPL_H
#define ORRINDEL_NODE_TXDOWNLOADMAN_IMPL_H

#include <bloom.h>
#include <node/txdownloadman.h>
#include <txorphanage.h>
#include <txrequest.h>

#include <map>
#include <memory>

namespace node {

/** The distinct txids of the outputs the transaction spends, in byte order. */
std::vector<Txid> UniqueParentTxids(const CTransaction& tx);

/** The transaction download manager; see TxDownloadManager for the operations. Single-threaded under the owner's
 *  mutex. */
class TxDownloadManagerImpl
{
public:
    explicit TxDownloadManagerImpl(const TxDownloadSettings& options);

    void PeerConnected(NodeId nodeid, const TxDownloadPeerFlags& flags);
    void PeerDisconnected(NodeId nodeid);
    void AssertPeerEmpty(NodeId nodeid) const;
    void AssertEmpty() const;
    bool OnTxAnnouncement(NodeId peer, const GenTxid& gtxid, std::chrono::microseconds now);
    std::vector<GenTxid> GetRequestsToSend(NodeId nodeid, std::chrono::microseconds current_time);
    void OnNotFound(NodeId nodeid, const std::vector<uint256>& txhashes);
    std::pair<bool, std::optional<PackageToValidate>> ReceivedTx(NodeId nodeid, const CTransactionRef& ptx);
    void MempoolAcceptedTx(const CTransactionRef& tx);
    RejectedTxTodo MempoolRejectedTx(const CTransactionRef& ptx, const TxValidationState& state, NodeId nodeid,
                                     bool first_time_failure);
    void MempoolRejectedPackage(const std::vector<CTransactionRef>& package);
    bool HasOrphanWork(NodeId nodeid) const { return m_orphanage.HasWork(nodeid); }
    CTransactionRef NextOrphanToReconsider(NodeId nodeid) { return m_orphanage.TakeFromWorkSet(nodeid); }
    void OnTipChanged();
    void OnBlockConnected(const CBlock& block);
    void OnBlockDisconnected();
    std::vector<TxOrphanage::OrphanInfo> ListOrphans() const { return m_orphanage.ListOrphans(); }
    void SetOrphanLimit(uint32_t max_orphans);

    /** Whether the transaction is known: a stored orphan (a txid query hits only an orphan whose wtxid equals it),
     *  rejected as reconsiderable (when asked), recently confirmed or rejected, or in the mempool. */
    bool IsTxKnown(const GenTxid& gtxid, bool include_reconsiderable);

    TxDownloadSettings m_options;
    TxOrphanage m_orphanage;
    TxRequestTracker m_txrequest;

private:
    /** Makes peer a resolution candidate of the orphan: its missing parents are requested from it by txid. False
     *  when the peer is unknown, announced the orphan already, or would pass its announcement cap. */
    bool MaybeAddOrphanResolutionCandidate(const std::vector<Txid>& unique_parents, const Wtxid& wtxid, NodeId peer,
                                           std::chrono::microseconds now);
    /** The first orphan child of parent from the same peer that, with the parent, forms a package not rejected
     *  before. */
    std::optional<PackageToValidate> FindChildPackage(const CTransactionRef& parent, NodeId nodeid);
    /** The announcement delay of the peer's requests beyond the preferred-peer baseline. */
    std::chrono::microseconds RequestDelay(const TxDownloadPeerFlags& flags, NodeId peer, bool by_txid) const;

    // Each filter is created on its first use and only reset afterwards.
    RollingBloomFilter& RecentRejectsFilter();
    RollingBloomFilter& RecentRejectsReconsiderableFilter();
    RollingBloomFilter& RecentConfirmedTransactionsFilter();

    std::unique_ptr<RollingBloomFilter> m_rejects_filter;        //!< txids and wtxids of rejected transactions
    std::unique_ptr<RollingBloomFilter> m_reconsiderable_filter; //!< wtxids rejected as reconsiderable, package hashes
    std::unique_ptr<RollingBloomFilter> m_confirmed_filter;      //!< txids and wtxids in recently connected blocks
    std::map<NodeId, TxDownloadPeerFlags> m_peer_flags;
    uint32_t m_num_wtxid_peers{0}; //!< entries of m_peer_flags with m_wtxid_relay set
};

} // namespace node

#endif // ORRINDEL_NODE_TXDOWNLOADMAN_IMPL_H
