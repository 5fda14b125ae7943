// The peer manager: what the rest of the node asks of P2P message processing.

#ifndef ORRINDEL_NET_PROCESSING_H
#define ORRINDEL_NET_PROCESSING_H

#include <consensus/amount.h>
#include <net.h>
#include <node/connection_types.h>
#include <node/txreconciliation.h>
#include <primitives/transaction_identifier.h>
#include <txorphanage.h>
#include <util/result.h>
#include <validationinterface.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class AddrMan;
class BanMan;
class CBlockIndex;
class CScheduler;
class CTxMemPool;
class ChainstateManager;
class DataStream;
namespace node {
class Warnings;
} // namespace node

/** Unconnectable transactions kept in memory at most ("-maxorphantx"). */
inline constexpr uint32_t DEFAULT_MAX_ORPHAN_TRANSACTIONS{100};
/** Extra transactions kept for compact block reconstruction: count, and memory in megabytes. */
inline constexpr uint32_t DEFAULT_BLOCK_RECONSTRUCTION_EXTRA_TXN{32768};
inline constexpr uint32_t DEFAULT_BLOCK_RECONSTRUCTION_EXTRA_TXN_SIZE_MB{10};
/** Bloom-filter service is offered to local peers only unless "-peerbloomfilters" says otherwise. */
inline constexpr const char* DEFAULT_PEERBLOOMFILTERS_TEXT{"localhost only"};
inline constexpr bool DEFAULT_PEERBLOCKFILTERS{false};
/** Peers are told to filter announcements by our mempool's minimum fee ("-feefilter"). */
inline constexpr bool DEFAULT_FEEFILTER{true};
/** Full "headers" answers carry this many headers. */
inline constexpr uint32_t MAX_HEADERS_RESULTS{2000};

/** What the peer-information command shows of one peer's protocol state. */
struct NodeStateStats {
    int32_t nSyncHeight{-1};                 //!< height of the best block the peer is known to have
    int32_t nCommonHeight{-1};               //!< height of the last block both sides have
    int32_t m_starting_height{-1};           //!< height from the peer's "version"
    std::chrono::microseconds m_ping_wait{0}; //!< age of the outstanding ping, 0 without one
    std::vector<int32_t> vHeightInFlight;    //!< heights of the blocks requested from the peer
    bool m_relay_txs{false};                 //!< the peer asked for transaction relay
    CAmount m_fee_filter_received{0};        //!< the fee filter the peer sent (per 1000 virtual bytes)
    uint64_t m_addr_processed{0};
    uint64_t m_addr_rate_limited{0};
    bool m_addr_relay_enabled{false};
    uint64_t their_services{0};
    int64_t presync_height{-1};              //!< left unchanged while no low-work sync runs
    std::chrono::seconds time_offset{0};     //!< the peer's clock minus ours
    int64_t m_last_block_announcement{0};    //!< seconds; "last_block_announcement"
    int32_t m_misbehavior_score{0};          //!< 100 while a discouragement is pending; "misbehavior_score"
};

/** The peer manager's own figures for the network-information command. */
struct PeerManagerInfo {
    std::chrono::seconds median_outbound_time_offset{0};
    bool ignores_incoming_txs{false};
};

/**
 * The node's handler of peer messages. The connection manager drives it through NetEventsInterface, validation
 * through CValidationInterface, RPC commands and the node interface through the operations below. The node context
 * owns the one instance. Thread safety: every public operation may be called from any thread; ProcessMessages,
 * SendMessages and ProcessMessage only from the message-handler thread, which holds g_message_processing_mutex.
 */
class PeerManager : public CValidationInterface, public NetEventsInterface
{
public:
    /** Copied into the manager at construction. */
    struct Options {
        bool blocks_only{DEFAULT_BLOCKSONLY};                        //!< "-blocksonly"
        bool reconcile_txs{DEFAULT_TXRECONCILIATION_ENABLE};         //!< "-txreconciliation"
        uint32_t max_orphan_txs{DEFAULT_MAX_ORPHAN_TRANSACTIONS};    //!< "-maxorphantx"
        uint32_t max_extra_txs{DEFAULT_BLOCK_RECONSTRUCTION_EXTRA_TXN}; //!< "-blockreconstructionextratxn"
        uint64_t max_extra_txs_bytes{uint64_t{DEFAULT_BLOCK_RECONSTRUCTION_EXTRA_TXN_SIZE_MB} * 1'000'000}; //!< bytes
        bool capture_messages{false};                                //!< "-capturemessages"
        bool deterministic_random{false};                            //!< tests: fixed seeds
        uint32_t max_headers_per_message{MAX_HEADERS_RESULTS};
        uint32_t max_stale_outbound{DEFAULT_MAX_STALE_OUTBOUND_CONNECTIONS}; //!< "-maxstaleoutbound", 0 to 10
    };

    /** The connection manager, address manager, chainstate manager, mempool and warnings must outlive the
     *  manager; `banman` may be null. The caller registers it with the validation signals. */
    static std::unique_ptr<PeerManager> Create(CConnman& connman, AddrMan& addrman, BanMan* banman,
                                               ChainstateManager& chainman, CTxMemPool& pool,
                                               node::Warnings& warnings, Options opts);
    virtual ~PeerManager() = default;

    /** Asks the peer for the block. With its index entry any request of it from other peers moves to this one;
     *  a block whose header is unknown (no entry) is asked for without being recorded as in flight.
     *  Errors: "Loading blocks ...", "Peer does not exist", "Pre-SegWit peer", "Already requested from this peer",
     *  "Peer not fully connected". */
    virtual util::Result<void> FetchBlock(NodeId peer_id, const uint256& hash, const CBlockIndex* block_index) = 0;
    /** Arms the stale-tip check (every 45 s) and the re-broadcast of unbroadcast transactions. Call once. */
    virtual void StartScheduledTasks(CScheduler& scheduler) = 0;
    /** False when the peer is unknown. */
    virtual bool CopyNodeStateStats(NodeId nodeid, NodeStateStats& stats) const = 0;
    /** The run-time form of "-maxorphantx": stores the limit (negative counts as 0) and trims the orphanage to it
     *  at once. Returns while the message handler runs (it does not wait for the message-processing mutex). */
    virtual void SetOrphanLimit(int32_t limit) = 0;
    /** The orphanage's entries, for the orphan listing command. */
    virtual std::vector<TxOrphanage::OrphanInfo> ListOrphanTransactions() = 0;
    virtual PeerManagerInfo GetPeerManagerInfo() const = 0;
    /** Queues an announcement of the transaction to every peer that takes transaction relay, by wtxid or by txid as
     *  the peer negotiated, unless the peer is known to have it already. */
    virtual void RelayTransactionInv(const Txid& txid, const Wtxid& wtxid) = 0;
    /** Some peer takes transaction announcements now: RelayTransactionInv queues for it (its handshake is done and
     *  its first announcement pass has run) and its announcement pass sends them (it asked for transactions). */
    virtual bool HasTxAnnouncePeer() = 0;
    /** Every peer gets a ping on the next send-loop pass. */
    virtual void QueuePings() = 0;
    /** Records the best block's height and time (the desirable-services rule and our "version" read them). */
    virtual void SetBestBlock(int32_t height, std::chrono::seconds time) = 0;
    /** Tests: flags the peer as if a handler had found a protocol violation; the peer must exist (asserted). */
    virtual void UnitTestMisbehaving(NodeId peer_id) = 0;
    /** The 45-second job: evicts extra outbound peers, detects a stale tip. */
    virtual void CheckForStaleTipAndEvictPeers() = 0;
    /** Handles one received message (message-handler thread only). Throws what the payload readers throw. */
    virtual void ProcessMessage(CNode& pfrom, const std::string& msg_type, DataStream& vRecv,
                                std::chrono::microseconds time_received, const std::atomic<bool>& interruptMsgProc) = 0;
    /** Tests and the node interface: sets when the peer last announced a new block (seconds). */
    virtual void SetPeerStateValue(NodeId node_id, int64_t seconds) = 0;
    /** The services a peer offering `services` must have to be useful now: NODE_NETWORK_LIMITED | NODE_WITNESS
     *  while our tip is younger than 144 block spacings and the peer offers NODE_NETWORK_LIMITED, else
     *  NODE_NETWORK | NODE_WITNESS. */
    virtual uint64_t DesirableServiceFlagsFor(uint64_t services) const = 0;
    /** Peers that blocks are being downloaded from; lock-free. */
    virtual int32_t CountPeersDownloadingFrom() const = 0;
};

#endif // ORRINDEL_NET_PROCESSING_H
