// The transaction download manager: for each transaction announcement and each transaction received from a peer,
// whether to request it, validate it, drop it, keep it as an orphan, or try it with an orphan child as a package.

#ifndef ORRINDEL_NODE_TXDOWNLOADMAN_H
#define ORRINDEL_NODE_TXDOWNLOADMAN_H

#include <primitives/transaction.h>
#include <primitives/transaction_identifier.h>
#include <txorphanage.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class CBlock;
class CTxMemPool;
class FastRandomContext;
class TxValidationState;

namespace node {

/** Most announcements tracked per peer without the "relay" permission; more are dropped. */
inline constexpr size_t MAX_PEER_ANNOUNCEMENTS{5000};
/** Requests in flight to a peer without the "relay" permission above which it counts as overloaded. */
inline constexpr size_t MAX_PEER_IN_FLIGHT{100};
/** Extra delay of a request to a peer that is not preferred. */
inline constexpr std::chrono::microseconds NON_PREFERRED_DELAY{std::chrono::seconds{2}};
/** Extra delay of a request by txid while some peer relays by wtxid (the wtxid announcement should win). */
inline constexpr std::chrono::microseconds TXID_ANNOUNCEMENT_DELAY{std::chrono::seconds{2}};
/** Extra delay of a request to an overloaded peer. */
inline constexpr std::chrono::microseconds OVERLOADED_PEER_DELAY{std::chrono::seconds{2}};
/** How long a requested transaction is waited for before another peer is asked. */
inline constexpr std::chrono::microseconds TX_REQUEST_EXPIRY{std::chrono::seconds{60}};

/** Entries and false-positive rate of the filter of recently rejected transactions. */
inline constexpr uint32_t RECENT_REJECTS_ENTRIES{120'000};
/** Entries of the filter of transactions and packages rejected as reconsiderable. */
inline constexpr uint32_t RECENT_REJECTS_RECONSIDERABLE_ENTRIES{120'000};
/** Entries of the filter of transactions in recently connected blocks. */
inline constexpr uint32_t RECENT_CONFIRMED_ENTRIES{48'000};
/** False-positive rate of all three filters. */
inline constexpr double TXDOWNLOAD_FILTER_FP_RATE{0.000001};

/** What the manager is built with; the mempool and the random generator must outlive it. */
struct TxDownloadSettings {
    const CTxMemPool& m_mempool;  //!< only asked whether it holds a transaction
    FastRandomContext& m_rng;     //!< the owner's generator, for the orphanage's random choices
    uint32_t m_max_orphans;       //!< orphan count limit ("-maxorphantx"); changeable with SetOrphanLimit
    bool m_deterministic_requests; //!< builds the request tracker with a fixed salt (tests)
};

/** How a peer downloads, fixed when its handshake completes. */
struct TxDownloadPeerFlags {
    bool m_preferred;        //!< a preferred download peer: its announcements are requested first
    bool m_relay_permission; //!< holds the "relay" permission: no announcement cap and no overload delay
    bool m_wtxid_relay;      //!< relays by wtxid
};

/** A parent and one orphan child, to be validated together, with the peer that sent each. */
struct PackageToValidate {
    std::vector<CTransactionRef> m_txs;  //!< the parent, then the child
    std::vector<NodeId> m_senders;       //!< the sender of each, in the same order

    PackageToValidate(const CTransactionRef& parent, const CTransactionRef& child, NodeId parent_sender,
                      NodeId child_sender)
        : m_txs{parent, child}, m_senders{parent_sender, child_sender}
    {
    }

    /** "parent <txid> (wtxid=<wtxid>, sender=<id>) + child <txid> (wtxid=<wtxid>, sender=<id>)" */
    std::string ToString() const;
};

/** What the caller is to do after the mempool rejected a transaction. */
struct RejectedTxTodo {
    bool m_add_to_extra_pool;            //!< keep it for compact-block reconstruction
    std::vector<Txid> m_parent_txids;    //!< missing parents to ask for (an orphan that was kept)
    std::optional<PackageToValidate> m_package; //!< a package to try with an orphan child
};

class TxDownloadManagerImpl;

/**
 * Front of the download manager; every operation forwards to its TxDownloadManagerImpl. It neither sends messages nor
 * changes the mempool: the peer manager acts on its answers. Not thread-safe: the peer manager calls it only under its
 * transaction-download mutex (the mempool's own lock is taken inside, briefly). Times are node-clock microseconds.
 */
class TxDownloadManager
{
    const std::unique_ptr<TxDownloadManagerImpl> m_impl;

public:
    explicit TxDownloadManager(const TxDownloadSettings& options);
    ~TxDownloadManager();
    TxDownloadManager(const TxDownloadManager&) = delete;
    TxDownloadManager& operator=(const TxDownloadManager&) = delete;

    /** The peer completed its handshake; nothing when it is known already. */
    void PeerConnected(NodeId nodeid, const TxDownloadPeerFlags& flags);
    /** Forgets the peer's orphan announcements, its tracked announcements and its flags. */
    void PeerDisconnected(NodeId nodeid);
    /** Aborts unless nothing is tracked or stored for the peer (a new peer). */
    void AssertPeerEmpty(NodeId nodeid) const;
    /** Aborts unless nothing is tracked or stored at all (the last peer is gone). */
    void AssertEmpty() const;

    /** An "inv" entry: schedules its download unless it is known. True when it is already known or was handled as
     *  an announcement of a stored orphan. */
    bool OnTxAnnouncement(NodeId peer, const GenTxid& gtxid, std::chrono::microseconds now);
    /** The ids to request from the peer now, in announcement order; they count as requested from then on. */
    std::vector<GenTxid> GetRequestsToSend(NodeId nodeid, std::chrono::microseconds current_time);
    /** A "notfound": the peer answered these requests. */
    void OnNotFound(NodeId nodeid, const std::vector<uint256>& txhashes);
    /** A "tx" from the peer: whether to validate it, and a package to validate instead. */
    std::pair<bool, std::optional<PackageToValidate>> ReceivedTx(NodeId nodeid, const CTransactionRef& ptx);
    /** The mempool accepted the transaction: its orphan children become work of their announcers. */
    void MempoolAcceptedTx(const CTransactionRef& tx);
    /** The mempool rejected the transaction received from nodeid; first_time_failure: not an orphan retried. */
    RejectedTxTodo MempoolRejectedTx(const CTransactionRef& ptx, const TxValidationState& state, NodeId nodeid,
                                     bool first_time_failure);
    /** The mempool rejected the package: it is not tried again until the tip changes. */
    void MempoolRejectedPackage(const std::vector<CTransactionRef>& package);

    /** Whether the peer has orphans to reconsider. */
    bool HasOrphanWork(NodeId nodeid) const;
    /** The next orphan the peer is to reconsider, or null. */
    CTransactionRef NextOrphanToReconsider(NodeId nodeid);

    /** The active tip changed outside initial block download: rejected transactions may be valid now. */
    void OnTipChanged();
    /** A block was connected to the active chainstate. */
    void OnBlockConnected(const CBlock& block);
    /** A block was disconnected: its transactions may be accepted again. */
    void OnBlockDisconnected();

    std::vector<TxOrphanage::OrphanInfo> ListOrphans() const;
    /** Changes the orphan count limit and applies it at once. */
    void SetOrphanLimit(uint32_t max_orphans);
};

} // namespace node

#endif // ORRINDEL_NODE_TXDOWNLOADMAN_H
