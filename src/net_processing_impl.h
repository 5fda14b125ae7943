// The peer manager's inside: the per-peer records and the manager's own state. Only net_processing.cpp and the
// peer manager's tests include it; everyone else uses net_processing.h.

#ifndef ORRINDEL_NET_PROCESSING_IMPL_H
#define ORRINDEL_NET_PROCESSING_IMPL_H

#include <arith_uint256.h>
#include <bloom.h>
#include <chain.h>
#include <consensus/amount.h>
#include <logging.h>
#include <logging/options.h>
#include <net.h>
#include <net_processing.h>
#include <node/timeoffsets.h>
#include <node/txdownloadman.h>
#include <policy/fees.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <protocol.h>
#include <random.h>
#include <streams.h>
#include <uint256.h>
#include <util/hasher.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <source_location>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

class BlockFilterIndex;
class BlockValidationState;
class CBlock;
class CBlockHeaderAndShortTxIDs;
struct PackageAcceptResult;
class TxValidationState;
class CBlockHeader;
class CChainParams;
namespace Consensus {
struct Params;
} // namespace Consensus
class CInv;
class DataStream;
class HeadersSyncState;
class PartiallyDownloadedBlock;
struct BlockTransactions;
struct BlockTxnRequest;
class TxReconciliationTracker;
class TxBloomFilter;
namespace node {
class Warnings;
} // namespace node

/** The transactions of the most recent new block by txid and by wtxid. */
using RecentBlockTxs = std::unordered_map<uint256, CTransactionRef, TxidSipHasher>;

/** The protocol version this node speaks. */
inline constexpr int32_t PROTOCOL_VERSION{70016};
/** Peers announcing less are disconnected. */
inline constexpr int32_t MIN_PEER_PROTO_VERSION{31800};
/** From this common version "wtxidrelay", "sendaddrv2" and "sendtxrcncl" are exchanged. */
inline constexpr int32_t WTXID_RELAY_VERSION{70016};
/** From this common version "sendcmpct" is sent after "verack". */
inline constexpr int32_t SHORT_IDS_BLOCKS_VERSION{70014};
/** The compact-block protocol version, the only one sent and accepted in "sendcmpct". */
inline constexpr uint64_t CMPCTBLOCKS_VERSION{2};
/** Above this common version pings carry a nonce and are answered. */
inline constexpr int32_t BIP0031_VERSION{60000};
/** Peers announcing this version or less get the final alert. */
inline constexpr int32_t FINAL_ALERT_VERSION{70012};
/** Most block hashes queued for announcement after one tip change. */
inline constexpr size_t MAX_BLOCKS_TO_ANNOUNCE{8};
/** Mean time between a peer's pings, and how long one may stay unanswered. */
inline constexpr std::chrono::seconds PING_INTERVAL{120};
inline constexpr std::chrono::seconds PING_TIMEOUT_INTERVAL{1200};
/** The stalling timeout: its floor, its ceiling and its decay per connected block. */
inline constexpr std::chrono::seconds BLOCK_STALLING_TIMEOUT_DEFAULT{2};
inline constexpr std::chrono::seconds BLOCK_STALLING_TIMEOUT_MAX{64};
inline constexpr double BLOCK_STALLING_TIMEOUT_DECAY{0.85};
/** Chain-sync watch of outbound peers: time to reach the tip's work, then to answer the verifying getheaders. */
inline constexpr std::chrono::seconds CHAIN_SYNC_TIMEOUT{1200};
inline constexpr std::chrono::seconds HEADERS_RESPONSE_TIME{120};
/** Extra outbound peers younger than this are kept. */
inline constexpr std::chrono::seconds MINIMUM_CONNECT_TIME{30};
/** Period of the stale-tip check, and of the job that runs it. */
inline constexpr std::chrono::seconds STALE_CHECK_INTERVAL{600};
inline constexpr std::chrono::milliseconds EXTRA_PEER_CHECK_INTERVAL{45'000};
/** First re-broadcast of unbroadcast transactions: this plus a random delay below UNBROADCAST_MAX_JITTER. */
inline constexpr std::chrono::minutes UNBROADCAST_DELAY{10};
inline constexpr std::chrono::milliseconds UNBROADCAST_MAX_JITTER{300'000};
/** Lifetime of an address-fetch connection. */
inline constexpr std::chrono::seconds ADDR_FETCH_LIFETIME{300};
/** Tokens an outbound peer gets with our "getaddr". */
inline constexpr double GETADDR_TOKEN_BONUS{1000.0};
/** Known-address filter of a peer with address relay. */
inline constexpr uint32_t ADDR_KNOWN_ELEMENTS{5000};
inline constexpr double ADDR_KNOWN_FP_RATE{0.001};
/** Known-transaction filter of a peer with transaction relay. */
inline constexpr uint32_t TX_KNOWN_ELEMENTS{50'000};
inline constexpr double TX_KNOWN_FP_RATE{0.000001};
/** The score named in the log line of an invalid block or header. */
inline constexpr int32_t INVALID_BLOCK_DOS_SCORE{100};

/** The first of the four checks every received header passes (version 2, a work kind, its fields, its bits) that
 *  the header fails, as the misbehaviour reason; nothing when it passes. */
std::optional<std::string> HeaderCheckFailure(const CBlockHeader& header, const Consensus::Params& params);

/** The fixed final alert sent to peers of version 70012 or less (168 bytes). */
const std::vector<unsigned char>& FinalAlertPayload();

/** Headers sync and block download. */
inline constexpr std::chrono::seconds GETHEADERS_RETRY_INTERVAL{120};
inline constexpr size_t LOCATOR_HASHES_LIMIT{101};
inline constexpr int32_t PROTECTED_OUTBOUND_LIMIT{4};
inline constexpr size_t PEER_BLOCKS_IN_FLIGHT_LIMIT{16};
inline constexpr int32_t HEADERS_THRESHOLD_BUFFER{144};
inline constexpr int32_t DOWNLOAD_WINDOW{1024};
inline constexpr int32_t DOWNLOAD_BATCH{128};
inline constexpr int32_t LIMITED_PEER_DEPTH{286};
/** Block serving: historical age, depth limit of a recent-only node, depth of compact answers. */
inline constexpr int64_t OLD_BLOCK_AGE{604800};
inline constexpr int32_t LIMITED_SERVING_DEPTH{290};
inline constexpr int32_t COMPACT_BLOCK_DEPTH{5};
/** Inventory limits. */
inline constexpr size_t MAX_INV_SZ{50'000};
inline constexpr size_t MAX_GETDATA_SZ{1000};
inline constexpr int32_t GETBLOCKS_LIMIT{500};
inline constexpr size_t MAX_NOTFOUND_SZ{5016};
/** Headers sync: base deadline, and the extra allowance per block spacing behind. */
inline constexpr std::chrono::microseconds HEADERS_DOWNLOAD_TIMEOUT_BASE{15 * 60 * 1'000'000};
inline constexpr std::chrono::microseconds HEADERS_DOWNLOAD_TIMEOUT_PER_HEADER{1000};
inline constexpr std::chrono::hours HEADERS_CAUGHT_UP_AGE{24};

/** The payload of "headers": each header travels as a block with no transactions. */
struct HeadersMessagePayload {
    const std::vector<CBlockHeader>& headers;
    template <typename Stream>
    void Serialize(Stream& s) const
    {
        WriteCompactSize(s, headers.size());
        for (const CBlockHeader& header : headers) {
            s << header;
            WriteCompactSize(s, 0);
        }
    }
};

/** Reads the locator and the stop hash of a "getheaders" or "getblocks" (`what`); nothing, with the node marked
 *  for disconnection, when the locator holds more than LOCATOR_HASHES_LIMIT hashes. */
std::optional<std::pair<CBlockLocator, uint256>> ReadLocatorRequest(CNode& node, DataStream& vRecv, const char* what);

/** Whether net debug lines are logged. */
bool PeermanNetDebug();
/** The text of a disconnection line: "disconnecting peer=<id>" plus the address when addresses are logged. */
std::string PeermanDisconnectText(const CNode& node);
/** Logs (net, debug) the line ending in the disconnect text and marks the node for disconnection. */
template <typename... Args>
void PeermanDisconnect(CNode& node, util::ConstevalFormatString<sizeof...(Args) + 1> fmt, const Args&... args)
{
    if (PeermanNetDebug()) {
        VNLog::detail::LogChecked(std::source_location::current(), VNLog::NET, VNLog::Level::Debug, false, fmt,
                                  args..., PeermanDisconnectText(node));
    }
    node.m_disconnect = true;
}

/** A peer's transaction-relay record; exists only for peers that may relay transactions. */
struct TxAnnounceState {
    std::recursive_mutex m_filter_mutex;
    bool m_tx_relay_wanted{false};                       // m_filter_mutex: the peer asked for transaction relay
    std::unique_ptr<TxBloomFilter> m_peer_bloom_filter;  // m_filter_mutex

    std::recursive_mutex m_tx_announce_mutex;
    RollingBloomFilter m_tx_known_filter{TX_KNOWN_ELEMENTS, TX_KNOWN_FP_RATE}; // m_tx_announce_mutex
    std::set<uint256> m_tx_announce_queue;               // m_tx_announce_mutex: wtxids or txids, as negotiated
    bool m_mempool_requested{false};                     // m_tx_announce_mutex
    std::chrono::microseconds m_next_tx_announce_time{0}; // m_tx_announce_mutex: zero until the handshake is done
    uint64_t m_announced_sequence{1};                    // m_tx_announce_mutex

    std::atomic<CAmount> m_peer_feefilter{0};            // the peer's fee filter, per 1000 virtual bytes
};

/** The per-connection protocol state. Shared: a handler keeps it alive after the map lock is released. */
struct Peer {
    const NodeId m_id;
    const uint64_t m_local_services;     // services offered to this peer
    std::atomic<uint64_t> m_peer_services{0};
    const bool m_inbound;

    std::mutex m_misbehaviour_mutex;
    bool m_discourage_pending{false};    // m_misbehaviour_mutex
    bool m_discourage_told{false};       // m_misbehaviour_mutex: every pending misbehaviour was logged before

    std::mutex m_block_announce_mutex;
    std::vector<uint256> m_block_inv_queue;     // m_block_announce_mutex
    std::vector<uint256> m_block_header_queue;  // m_block_announce_mutex
    uint256 m_inv_continuation_block;           // m_block_announce_mutex

    bool m_version_sent{false};          // msgproc: our "version" went out (outbound)
    std::atomic<int32_t> m_start_height{-1};
    std::atomic<uint64_t> m_ping_nonce{0};                       // 0: no ping outstanding
    std::atomic<std::chrono::microseconds> m_ping_sent_time{std::chrono::microseconds{0}};
    std::atomic<bool> m_ping_requested{false};
    std::atomic<bool> m_wtxid_announce{false};

    CAmount m_feefilter_sent{0};                           // msgproc
    std::chrono::microseconds m_next_feefilter_time{0};    // msgproc

    std::vector<CAddress> m_addr_send_queue;               // msgproc
    std::unique_ptr<RollingBloomFilter> m_addr_known;      // msgproc; null until address relay is on
    std::atomic<bool> m_addr_relay_on{false};
    bool m_getaddr_requested{false};                       // msgproc
    std::mutex m_addr_timer_mutex;
    std::chrono::microseconds m_next_addr_time{0};         // m_addr_timer_mutex
    std::chrono::microseconds m_next_self_announce_time{0}; // m_addr_timer_mutex
    std::atomic<bool> m_addrv2_wanted{false};
    bool m_getaddr_answered{false};                        // msgproc
    double m_addr_tokens{1.0};                             // msgproc
    std::chrono::microseconds m_addr_tokens_time;          // msgproc
    std::atomic<uint64_t> m_addr_dropped_count{0};
    std::atomic<uint64_t> m_addr_accepted_count{0};
    bool m_inv_getheaders_sent{false};                     // msgproc

    std::mutex m_getdata_mutex;
    std::deque<CInv> m_getdata_queue;                      // m_getdata_mutex

    std::chrono::microseconds m_last_getheaders_time{0};   // msgproc; zero: none
    std::mutex m_lowwork_sync_mutex;
    std::unique_ptr<HeadersSyncState> m_lowwork_sync;      // m_lowwork_sync_mutex
    bool m_sendheaders_sent{false};                        // msgproc
    std::chrono::microseconds m_headers_sync_deadline{0};  // msgproc
    bool m_wants_headers{false};                           // msgproc: the peer sent "sendheaders"
    std::atomic<std::chrono::seconds> m_clock_offset{std::chrono::seconds{0}}; // the peer's clock minus ours

    Peer(NodeId id, uint64_t local_services, bool inbound);
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    /** The relay record, or null. */
    TxAnnounceState* TxRelayState();
    /** Creates a fresh relay record (replacing any previous one) and returns it. */
    TxAnnounceState* EnableTxRelay();
    /** Lacks NODE_NETWORK but offers NODE_NETWORK_LIMITED. */
    bool ServesRecentBlocksOnly() const;

private:
    std::mutex m_tx_relay_mutex;
    std::unique_ptr<TxAnnounceState> m_tx_relay; // m_tx_relay_mutex; replaced only by EnableTxRelay
};

using PeerRef = std::shared_ptr<Peer>;

/** A block requested from a peer. */
struct InFlightBlock {
    const CBlockIndex* m_block;
    std::unique_ptr<PartiallyDownloadedBlock> m_partial; // null unless requested with a compact block

    InFlightBlock(const CBlockIndex* block, std::unique_ptr<PartiallyDownloadedBlock> partial);
    ~InFlightBlock();
    InFlightBlock(InFlightBlock&&) noexcept;
    InFlightBlock& operator=(InFlightBlock&&) noexcept;
};

/** The watch over an outbound peer's chain. */
struct ChainSyncWatch {
    std::chrono::seconds m_deadline{0};          // 0: not watching
    const CBlockIndex* m_work_header{nullptr};   // the chain work the peer must reach
    bool m_getheaders_sent{false};
    bool m_protected{false};                     // exempt from chain-sync and extra-peer eviction
};

/** The per-connection block synchronisation state; everything under cs_main. */
struct NodeSyncState {
    const CBlockIndex* m_best_known_block{nullptr};
    uint256 m_last_unknown_block;
    const CBlockIndex* m_last_common_block{nullptr};
    const CBlockIndex* m_best_header_sent{nullptr};
    bool m_headers_sync_started{false};
    std::chrono::microseconds m_stall_start{0};  // 0: not stalling
    std::list<InFlightBlock> m_blocks_in_flight; // oldest first
    std::chrono::microseconds m_download_start{0};
    bool m_preferred_download{false};
    bool m_wants_hb_compact{false};
    bool m_serves_compact{false};
    ChainSyncWatch m_chain_sync;
    int64_t m_last_new_block_time{0};            // seconds
    /** Blocks asked of this peer that it answered with a mutated copy (one that does not match its header), each
     *  with the time before which the peer is not asked for it again. An entry outlives its time, so that a
     *  repeat is not logged again; entries of blocks stored since go when another is added. */
    std::map<const CBlockIndex*, std::chrono::microseconds> m_mutated_copies;

    /** The block is an ancestor of (or equal to) the best block the peer has or the best header we sent it. */
    bool KnowsHeader(const CBlockIndex* block) const;
    /** Records the peer's mutated copy of the block, not to be asked for again before `until`; true when the peer
     *  had sent one of this block before. */
    bool NoteMutatedCopy(const CBlockIndex& block, std::chrono::microseconds until);
    /** The peer's mutated copy of the block keeps it from being asked for the block at `now`. */
    bool MutatedCopyWaits(const CBlockIndex& block, std::chrono::microseconds now) const;
};

/**
 * The implementation of PeerManager. Lock order, outer first: g_message_processing_mutex; a peer's getdata mutex;
 * cs_main; m_txdownload_mutex; m_peers_mutex; a peer's other mutexes; the connection manager's node list.
 * m_recent_block_mutex and m_presync_mutex are leaf locks. Members commented "msgproc" are touched only by the
 * message-handler thread; "cs_main" ones only under cs_main.
 */
class PeerManagerImpl final : public PeerManager
{
public:
    PeerManagerImpl(CConnman& connman, AddrMan& addrman, BanMan* banman, ChainstateManager& chainman,
                    CTxMemPool& pool, node::Warnings& warnings, Options opts);
    ~PeerManagerImpl() override;

    // CValidationInterface
    void UpdatedBlockTip(const CBlockIndex* new_tip, const CBlockIndex* fork, bool initial_download) override;
    void ActiveTipChange(const CBlockIndex& new_tip, bool initial_download) override;
    void BlockConnected(ChainstateRole role, const std::shared_ptr<const CBlock>& block,
                        const CBlockIndex* index) override;
    void BlockDisconnected(const std::shared_ptr<const CBlock>& block, const CBlockIndex* index) override;
    void BlockChecked(const CBlock& block, const BlockValidationState& state) override;
    void NewPoWValidBlock(const CBlockIndex* index, const std::shared_ptr<const CBlock>& block) override;
    /** A peer's last common block at or above the forgotten block moves to its parent, so that the download walks
     *  over the block again and asks for it. */
    void BlockDataForgotten(const CBlockIndex& block) override;

    // PeerManager
    util::Result<void> FetchBlock(NodeId peer_id, const uint256& hash, const CBlockIndex* block_index) override;
    void StartScheduledTasks(CScheduler& scheduler) override;
    bool CopyNodeStateStats(NodeId nodeid, NodeStateStats& stats) const override;
    void SetOrphanLimit(int32_t limit) override;
    std::vector<TxOrphanage::OrphanInfo> ListOrphanTransactions() override;
    PeerManagerInfo GetPeerManagerInfo() const override;
    void RelayTransactionInv(const Txid& txid, const Wtxid& wtxid) override;
    void QueuePings() override;
    void SetBestBlock(int32_t height, std::chrono::seconds time) override;
    void UnitTestMisbehaving(NodeId peer_id) override;
    void CheckForStaleTipAndEvictPeers() override;
    void ProcessMessage(CNode& pfrom, const std::string& msg_type, DataStream& vRecv,
                        std::chrono::microseconds time_received, const std::atomic<bool>& interruptMsgProc) override;
    /** The same with the block the network thread read from a "block" message (null: none, the handler reads the
     *  payload) and the payload bytes it took. */
    void ProcessMessage(CNode& pfrom, const std::string& msg_type, DataStream& vRecv,
                        std::chrono::microseconds time_received, const std::atomic<bool>& interruptMsgProc,
                        const std::shared_ptr<const CBlock>& block_read, uint64_t block_bytes);
    void SetPeerStateValue(NodeId node_id, int64_t seconds) override;
    uint64_t DesirableServiceFlagsFor(uint64_t services) const override;
    int32_t CountPeersDownloadingFrom() const override;
    bool HasTxAnnouncePeer() override;

    // NetEventsInterface
    void InitializeNode(CNode& node, uint64_t our_services) override;
    void FinalizeNode(CNode& node) override;
    bool HasAllDesirableServiceFlags(uint64_t services) const override;
    bool ProcessMessages(CNode& node, std::atomic<bool>& interrupt) override;
    void SendMessages(CNode& node) override;
    /** The send loop's pass; false when the node has no Peer record. */
    bool SendMessagesPass(CNode& pto);

    // Internal operations, public for the other handlers and the tests.
    /** The peer's sync state, or null; caller holds cs_main. */
    NodeSyncState* State(NodeId id);
    const NodeSyncState* State(NodeId id) const;
    PeerRef GetPeerRef(NodeId id) const;
    /** Caller holds cs_main. */
    bool MarkBlockRequested(NodeId nodeid, const CBlockIndex& block,
                            std::list<InFlightBlock>::iterator* out_it = nullptr);
    void RemoveBlockRequest(const uint256& hash, std::optional<NodeId> from_peer);
    /** The block is in flight from that peer. Caller holds cs_main. */
    bool BlockRequestedFrom(const uint256& hash, NodeId nodeid) const;
    /** How long a peer may take to deliver the first of its blocks in flight: the target spacing, half of it more
     *  for each other peer blocks are downloaded from. */
    std::chrono::microseconds BlockDownloadTimeout() const;
    bool BlockRequestedFromOutbound(const uint256& hash);
    void NoteBlockAnnouncement(NodeId nodeid, const uint256& hash);
    void ResolveUnknownBlockAnnouncement(NodeId nodeid);
    bool BlockServingAllowed(const CBlockIndex& block) const;
    bool TipIsRecent() const;
    bool RefusesTransactionsFrom(const CNode& node) const;
    void MarkTxKnown(Peer& peer, const uint256& hash);
    /** Calls visit for every peer whose transaction announcements have started (handshake done, first announcement
     *  pass run), under the peer map's lock and the peer's announce lock, until visit returns false; false then. */
    bool ForEachTxAnnouncePeer(const std::function<bool(Peer&, TxAnnounceState&)>& visit);

    // Transaction receipt (net_processing_tx.cpp). The three Process* operations and HandlePackageResult need
    // m_txdownload_mutex held and m_peers_mutex not held.
    /** After acceptance: the download manager learns it, it is queued for announcement, what it replaced is kept
     *  in the extra pool. */
    void ProcessValidTx(NodeId nodeid, const CTransactionRef& tx, const std::list<CTransactionRef>& replaced);
    /** After a rejection: never a penalty for the sender. Returns a package worth trying, if any. */
    std::optional<node::PackageToValidate> ProcessInvalidTx(NodeId nodeid, const CTransactionRef& tx,
                                                            const TxValidationState& state, bool first_time_failure);
    /** Acts on a package's result: the child's outcome first, then the parent's. */
    void HandlePackageResult(const node::PackageToValidate& package, const PackageAcceptResult& result);
    /** Submits a one-parent-one-child package and acts on the result; caller holds cs_main. */
    void SubmitPackage(const node::PackageToValidate& package);
    /** Keeps the transaction (of `usage` heap bytes) for compact-block reconstruction; nothing when the ring has
     *  no slots. The oldest entries leave first when the byte cap is passed, possibly this one too. */
    void AddToExtraTxPool(const CTransactionRef& tx, size_t usage);
    /** The extra-transaction ring (slots may be null); read on the message-handler thread only. */
    const std::vector<CTransactionRef>& ExtraTxs() const { return m_extra_txs; }
    size_t ExtraTxsBytes() const { return m_extra_txs_bytes; }

    // Transaction announcements and the fee filter of the send loop (net_processing_txannounce.cpp).
    /** The trickle of transaction announcements into `inv`, which the caller sends when not empty; full "inv"
     *  messages leave at once. Caller holds cs_main. */
    void SendTxAnnouncements(CNode& pto, Peer& peer, std::chrono::microseconds now, std::vector<CInv>& inv);
    /** Sends "feefilter" when due; caller holds no lock. */
    void MaybeSendFeeFilter(CNode& pto, Peer& peer, std::chrono::microseconds now);
    bool EnableAddressRelay(const CNode& node, Peer& peer);
    // Address relay (net_processing_addr.cpp).
    /** Queues one address for the peer, unless it is unusable, known to the peer or does not fit the format the
     *  peer receives; a full queue (1000) has a random entry replaced. The peer's address relay must be on. */
    void QueueAddress(Peer& peer, const CAddress& addr);
    /** Forwards a received address to one peer, or two when its network is reachable, chosen by a keyed hash of
     *  the address and the day, so that repeats go to the same peers. Takes m_peers_mutex. */
    void RelayAddressToPeers(NodeId originator, const CAddress& addr, bool reachable);
    /** The send loop's address step: the occasional self-announcement, then the queue when its timer is due. */
    void MaybeSendAddr(CNode& node, Peer& peer, std::chrono::microseconds now);
    void PushNodeVersion(CNode& pnode, const Peer& peer);
    /** Sends "getheaders" with the locator unless one went to the peer within the last 120 s; true when sent. */
    bool SendGetHeadersIfDue(CNode& pfrom, const CBlockLocator& locator, Peer& peer);
    void MaybeSendPing(CNode& node_to, Peer& peer, std::chrono::microseconds now);
    /** The reconsideration of one orphan of the peer; true when one was finished. */
    bool ProcessOrphanTx(Peer& peer);
    void ReattemptInitialBroadcast(CScheduler& scheduler);

    // Misbehaviour and eviction.
    /** Marks the peer for discouragement at its next send pass. `told`: the same misbehaviour was logged before
     *  (a repeat of it), so that neither this call nor the sparing of a manual or noban peer logs it again. */
    void Misbehaving(Peer& peer, const std::string& message, bool told = false);
    bool MaybeDiscourageAndDisconnect(CNode& pnode, Peer& peer);
    /** Punishes the sender of an invalid block or header, per the validation result. */
    void MaybePunishNodeForBlock(NodeId nodeid, const BlockValidationState& state, bool via_compact_block,
                                 const std::string& message = "");
    /** Caller holds cs_main. */
    void ConsiderEviction(CNode& pto, Peer& peer, std::chrono::seconds time_in_seconds);
    /** Caller holds cs_main. */
    void EvictExtraOutboundPeers(std::chrono::seconds now);

    // Compact block relay (net_processing_cmpct.cpp).
    void HandleSendCmpct(CNode& pfrom, DataStream& vRecv);
    /** Asks the peer (once it supplied a valid block) to announce new blocks as compact blocks, keeping at most three
     *  such peers; caller holds cs_main. */
    void MaybeSetPeerAsAnnouncingHeaderAndIDs(NodeId nodeid);
    void HandleCmpctBlock(CNode& pfrom, Peer& peer, DataStream& vRecv);
    void HandleBlockTxn(CNode& pfrom, Peer& peer, DataStream& vRecv);
    /** Completes the peer's reconstruction of the block with the transactions it sent. */
    void ProcessCompactBlockTxns(CNode& pfrom, Peer& peer, const BlockTransactions& txn);
    void HandleGetBlockTxn(CNode& pfrom, Peer& peer, DataStream& vRecv);
    void ServeBlockTxn(CNode& pfrom, Peer& peer, const CBlock& block, const BlockTxnRequest& req);
    /** "getdata" for the full block, in its witness form when the peer announced the witness service. */
    void SendFullBlockRequest(CNode& pfrom, const Peer& peer, const uint256& hash);
    /** Whether a block after `prev` (null: the genesis block) carries a witness commitment to check. */
    bool WitnessCommitmentActiveAfter(const CBlockIndex* prev) const;
    /** The peers asked for high-bandwidth announcements, oldest first. */
    std::list<NodeId> HighBandwidthPeers() const;
    /** How often a new block's "cmpctblock" announcement was serialised, for the tests and benchmarks. */
    uint64_t CompactSerialisations() const { return m_compact_serialisations.load(); }

    // Block filter requests (net_processing_cfilters.cpp).
    /** The checks shared by the three requests: false when the request is refused (the node is then marked for
     *  disconnection, except when no index of the type runs); true with the stop block and the running index. */
    bool PrepareBlockFilterRequest(CNode& node, Peer& peer, uint8_t filter_type, uint32_t start_height,
                                   const uint256& stop_hash, uint32_t max_height_diff,
                                   const CBlockIndex*& stop_index, BlockFilterIndex*& filter_index);
    void ProcessGetCFilters(CNode& node, Peer& peer, DataStream& vRecv);
    void ProcessGetCFHeaders(CNode& node, Peer& peer, DataStream& vRecv);
    void ProcessGetCFCheckPt(CNode& node, Peer& peer, DataStream& vRecv);

    /** Serialises the values and hands the message to the connection manager. */
    template <typename... Args>
    void PushNetMessage(CNode& node, std::string msg_type, const Args&... args)
    {
        CSerializedNetMsg msg;
        msg.m_type = std::move(msg_type);
        if constexpr (sizeof...(Args) > 0) VectorWriter{msg.data, 0, args...};
        m_connman.PushMessage(&node, std::move(msg));
    }

    // Headers (net_processing_headers.cpp).
    void HandleHeaders(CNode& pfrom, Peer& peer, DataStream& vRecv);
    void HandleGetHeaders(CNode& pfrom, Peer& peer, DataStream& vRecv);
    /** One batch of headers, which the call may consume; also the path of a compact block's header. */
    void ProcessHeadersMessage(CNode& pfrom, Peer& peer, std::vector<CBlockHeader>&& headers, bool via_compact_block);
    /** The work a headers chain must claim before its headers are stored; caller holds cs_main. */
    arith_uint256 HeadersWorkThreshold() const;

    // Block download (net_processing_blocks.cpp); callers hold cs_main.
    /** Appends up to count blocks to ask the peer for; may name the peer that blocks the download window. */
    void FindNextBlocksToDownload(const Peer& peer, size_t count, std::vector<const CBlockIndex*>& blocks,
                                  NodeId& staller);
    /** The same for the background chainstate of a snapshot, between from_tip and target_block. */
    void TryDownloadingHistoricalBlocks(const Peer& peer, size_t count, std::vector<const CBlockIndex*>& blocks,
                                        const CBlockIndex* from_tip, const CBlockIndex* target_block);
    /** Hands a received block to validation (caller does not hold cs_main); `wire` may hold the bytes it was read
     *  from, stored as they are when they are its serialisation. */
    void HandleReceivedBlock(CNode& node, const std::shared_ptr<const CBlock>& block, bool force_processing,
                             bool min_pow_checked, std::span<const std::byte> wire = {});

    // Block serving and inventory (net_processing_getdata.cpp).
    /** Serves the front of the peer's getdata queue; caller holds its m_getdata_mutex. */
    void ProcessGetDataQueue(CNode& pfrom, Peer& peer, const std::atomic<bool>& interrupt);
    /** Serves one block entry of the peer's getdata queue. */
    void ProcessGetBlockData(CNode& pfrom, Peer& peer, const CInv& inv);

    // Counters, exposed for the consistency tests.
    int32_t PeersDownloadingFrom() const { return m_peers_downloading_from.load(); }
    int32_t PreferredDownloadPeers() const;
    int32_t ProtectedOutboundPeers() const;
    int32_t WtxidRelayPeers() const { return m_wtxid_relay_peers.load(); }
    size_t BlocksInFlight() const;
    std::chrono::seconds StallTimeout() const { return m_stall_timeout.load(); }
    void SetStallTimeout(std::chrono::seconds timeout) { m_stall_timeout = timeout; }
    /** Stale-tip state, for the tests. */
    void SetTipUpdateTime(std::chrono::seconds time) { m_tip_update_time = time; }

private:
    void HandleVersion(CNode& pfrom, Peer& peer, DataStream& vRecv);
    void HandleVerack(CNode& pfrom, Peer& peer);
    void HandleWtxidRelay(CNode& pfrom, Peer& peer);
    void HandleSendAddrV2(CNode& pfrom, Peer& peer);
    void HandleSendTxRcncl(CNode& pfrom, Peer& peer, DataStream& vRecv);
    void HandleFeeFilter(CNode& pfrom, Peer& peer, DataStream& vRecv);
    void HandlePing(CNode& pfrom, DataStream& vRecv);
    void HandlePong(CNode& pfrom, Peer& peer, DataStream& vRecv, std::chrono::microseconds time_received);
    void HandleTx(CNode& pfrom, Peer& peer, DataStream& vRecv);
    void HandleMempool(CNode& pfrom, Peer& peer);
    void HandleFilterLoad(CNode& pfrom, Peer& peer, DataStream& vRecv);
    void HandleFilterAdd(CNode& pfrom, Peer& peer, DataStream& vRecv);
    void HandleFilterClear(CNode& pfrom, Peer& peer);

    // Headers.
    void HandleUnconnectingHeaders(CNode& pfrom, Peer& peer, const std::vector<CBlockHeader>& headers);
    bool TryLowWorkHeadersSync(Peer& peer, CNode& pfrom, const CBlockIndex& chain_start,
                               std::vector<CBlockHeader>& headers);
    /** Caller holds the peer's m_lowwork_sync_mutex. */
    bool IsContinuationOfLowWorkHeadersSync(Peer& peer, CNode& pfrom, std::vector<CBlockHeader>& headers);
    /** Caller holds cs_main. */
    void UpdatePeerStateForReceivedHeaders(CNode& pfrom, Peer& peer, const CBlockIndex& last_header,
                                           bool received_new_header, bool may_have_more_headers);
    /** Caller holds cs_main. */
    void HeadersDirectFetchBlocks(CNode& pfrom, const Peer& peer, const CBlockIndex& last_header);

    // Block download.
    void CollectBlocksToRequest(std::vector<const CBlockIndex*>& blocks, const Peer& peer, NodeSyncState& state,
                                const CBlockIndex* walk_start, size_t count, int32_t window_end,
                                const CHeightChain* active_chain, NodeId* staller);
    /** A "block" message; `block_read` is the block already read from it (null: read it here) and `block_bytes`
     *  the payload bytes that block took. */
    void HandleBlock(CNode& pfrom, Peer& peer, DataStream& vRecv, const std::shared_ptr<const CBlock>& block_read,
                     uint64_t block_bytes);

    // Inventory.
    void HandleInv(CNode& pfrom, Peer& peer, DataStream& vRecv, const std::atomic<bool>& interrupt);
    void HandleGetData(CNode& pfrom, Peer& peer, DataStream& vRecv, const std::atomic<bool>& interrupt);
    void HandleGetBlocks(CNode& pfrom, Peer& peer, DataStream& vRecv);
    void HandleNotFound(CNode& pfrom, DataStream& vRecv);

    // The send loop's steps after the ping (net_processing_send.cpp).
    void MaybeSendSendHeaders(CNode& pto, Peer& peer);
    /** Caller holds cs_main. */
    void MaybeStartHeadersSync(CNode& pto, Peer& peer, NodeSyncState& state, bool sync_peer,
                               std::chrono::microseconds now);
    /** Announces queued blocks by headers, compact block or inv; block entries go into `inv`. Caller holds cs_main. */
    void SendBlockAnnouncements(CNode& pto, Peer& peer, NodeSyncState& state, std::vector<CInv>& inv);
    /** Stall, block download and headers timeouts; true when the node was marked for disconnection. cs_main. */
    bool CheckDownloadTimeouts(CNode& pto, Peer& peer, NodeSyncState& state, std::chrono::microseconds now);
    /** Block and transaction requests ("getdata"). Caller holds cs_main. */
    void RequestBlocksAndTransactions(CNode& pto, Peer& peer, NodeSyncState& state, bool sync_peer,
                                      std::chrono::microseconds now);
    /** Blocks are being imported or indexed. */
    bool IsLoadingBlocks() const;
    /** "addr" and "addrv2"; the format follows `msg_type`. */
    void HandleAddr(CNode& pfrom, Peer& peer, const std::string& msg_type, DataStream& vRecv,
                    const std::atomic<bool>& interrupt);
    void HandleGetAddr(CNode& pfrom, Peer& peer);

    FastRandomContext m_random;
    FeeFilterQuantizer m_feefilter_quantizer;
    const CChainParams& m_params;
    CConnman& m_connman;
    AddrMan& m_addrman;
    BanMan* const m_banman;
    ChainstateManager& m_chainman;
    CTxMemPool& m_mempool;

    std::mutex m_txdownload_mutex;
    node::TxDownloadManager m_txdownload;  // m_txdownload_mutex
    std::unique_ptr<TxReconciliationTracker> m_reconciliation; // null unless reconcile_txs

    std::atomic<int32_t> m_tip_height{-1};
    std::atomic<std::chrono::seconds> m_tip_time{std::chrono::seconds{0}};
    std::chrono::seconds m_next_stale_check{0}; // cs_main
    node::Warnings& m_warnings;
    node::TimeOffsets m_outbound_time_offsets;
    const Options m_options;
    bool m_extra_block_relay_started{false};    // cs_main

    mutable std::mutex m_peers_mutex;
    std::map<NodeId, PeerRef> m_peers;           // m_peers_mutex
    std::map<NodeId, NodeSyncState> m_sync_states; // cs_main

    std::map<uint64_t, std::chrono::microseconds> m_inbound_announce_timers; // msgproc
    int32_t m_headers_sync_peers{0};             // cs_main
    uint256 m_last_inv_getheaders_block;         // msgproc
    std::map<uint256, std::pair<NodeId, bool>> m_block_sources; // cs_main
    std::atomic<int32_t> m_wtxid_relay_peers{0};
    int32_t m_outbound_peers_with_protect_from_disconnect{0}; // cs_main
    int32_t m_num_preferred_download_peers{0};   // cs_main
    std::atomic<std::chrono::seconds> m_stall_timeout{BLOCK_STALLING_TIMEOUT_DEFAULT};

    std::mutex m_recent_block_mutex;
    std::shared_ptr<const CBlock> m_recent_block;      // m_recent_block_mutex
    std::shared_ptr<const CBlockHeaderAndShortTxIDs> m_recent_compact_block; // m_recent_block_mutex
    uint256 m_recent_block_hash;                       // m_recent_block_mutex
    std::unique_ptr<const RecentBlockTxs> m_recent_block_txs; // m_recent_block_mutex
    std::atomic<uint64_t> m_compact_serialisations{0};

    std::mutex m_presync_mutex;
    std::map<NodeId, std::pair<arith_uint256, std::optional<std::pair<int64_t, uint32_t>>>> m_presync_stats;
    NodeId m_presync_best_peer{-1};                    // m_presync_mutex
    std::atomic<bool> m_presync_signal_pending{false};

    int32_t m_highest_hb_announce{0};                  // cs_main
    std::multimap<uint256, std::pair<NodeId, std::list<InFlightBlock>::iterator>> mapBlocksInFlight; // cs_main
    std::atomic<std::chrono::seconds> m_tip_update_time{std::chrono::seconds{0}};
    std::list<NodeId> m_hb_compact_peers;              // cs_main
    // Written under cs_main, read without a lock by CountPeersDownloadingFrom (start-up code): atomic.
    std::atomic<int32_t> m_peers_downloading_from{0};

    std::vector<CTransactionRef> m_extra_txs;          // msgproc
    size_t m_extra_txs_next{0};
    size_t m_extra_txs_bytes{0};
};

#endif // ORRINDEL_NET_PROCESSING_IMPL_H
