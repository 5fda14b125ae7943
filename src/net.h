// The connection manager: the record of one peer connection (CNode), the manager that owns every connection and
// runs the network threads (CConnman), the interface through which it drives the peer manager
// (NetEventsInterface), the node's table of its own reachable addresses, and the defaults of the option table.

#ifndef ORRINDEL_NET_H
#define ORRINDEL_NET_H

#include <common/args.h>
#include <crypto/siphash.h>
#include <i2p.h>
#include <logging/linelimiter.h>
#include <net_permissions.h>
#include <netaddress.h>
#include <node/connection_types.h>
#include <protocol.h>
#include <transport.h>
#include <util/semaphore.h>
#include <util/sock.h>
#include <util/threadinterrupt.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

class AddrMan;
class BanMan;
class CChainParams;
class CConnman;
class CNode;
class CScheduler;
class NetGroupManager;
class NodeUISignals;
struct bilingual_str;

/** Automatic peer connections kept at most ("-maxconnections"). */
inline constexpr uint32_t DEFAULT_MAX_PEER_CONNECTIONS{125};
/** Manually added ("-addnode") connections kept at once, beyond "-maxconnections". */
inline constexpr uint32_t MAX_ADDNODE_CONNECTIONS{8};
/** Automatic outbound connections to peers on stale consensus rules: the largest and the default limit. */
inline constexpr uint32_t MAX_STALE_OUTBOUND_CONNECTIONS{10};
inline constexpr uint32_t DEFAULT_MAX_STALE_OUTBOUND_CONNECTIONS{8};
/** Per-connection buffers, in units of 1000 bytes ("-maxreceivebuffer", "-maxsendbuffer"). */
inline constexpr uint32_t DEFAULT_MAXRECEIVEBUFFER{5000};
inline constexpr uint32_t DEFAULT_MAXSENDBUFFER{1000};
/** Outbound traffic target per 24 hours, as text with its unit: no limit. */
inline constexpr const char* DEFAULT_MAX_UPLOAD_TARGET{"0M"};
/** Peers' transactions are refused ("-blocksonly"). */
inline constexpr bool DEFAULT_BLOCKSONLY{false};
/** Seconds of inactivity after connecting before a peer may be dropped ("-peertimeout"). */
inline constexpr int64_t DEFAULT_PEER_CONNECT_TIMEOUT{60};
inline constexpr bool DEFAULT_LISTEN{true};
inline constexpr bool DEFAULT_DNSSEED{true};
inline constexpr bool DEFAULT_FIXEDSEEDS{true};
inline constexpr bool DEFAULT_FORCEDNSSEED{false};
/** Outbound IPv4/IPv6 peers must use encrypted transport ("-v2onlyclearnet"). */
inline constexpr bool DEFAULT_V2_ONLY_CLEARNET{false};
/** Inbound I2P connections are accepted through the SAM proxy ("-i2pacceptincoming"). */
inline constexpr bool DEFAULT_I2P_ACCEPT_INCOMING{true};
/** Permissions whitelisted peers get by default ("-whitelistrelay", "-whitelistforcerelay"). */
inline constexpr bool DEFAULT_WHITELISTRELAY{true};
inline constexpr bool DEFAULT_WHITELISTFORCERELAY{false};
/** "-discover": the machine's own addresses are looked up at start. */
inline constexpr bool DEFAULT_DISCOVER{true};
/** "-capturemessages". */
inline constexpr bool DEFAULT_CAPTURE_MESSAGES{false};

/** Full-relay and block-relay-only outbound targets, and the feeler slots. */
inline constexpr int MAX_OUTBOUND_FULL_RELAY_CONNECTIONS{8};
inline constexpr int MAX_BLOCK_RELAY_ONLY_CONNECTIONS{2};
inline constexpr int MAX_FEELER_CONNECTIONS{1};
/** Anchors read at start and written at a clean stop. */
inline constexpr size_t MAX_BLOCK_RELAY_ONLY_ANCHORS{2};
/** Seconds without a send, or without a receive, after which a peer is dropped. */
inline constexpr int64_t TIMEOUT_INTERVAL{20 * 60};
/** Bytes read from one socket per pass of the "net" thread. */
inline constexpr size_t SOCKET_RECEIVE_BUFFER_SIZE{65536};
/** The longest wait of one pass of the "net" thread. */
inline constexpr std::chrono::milliseconds SELECT_TIMEOUT{50};
/** How long the listeners accept nothing after an accept failed for want of descriptors or memory. */
inline constexpr std::chrono::milliseconds P2P_ACCEPT_PAUSE{100};
/** The longest sleep of the "msghand" thread when no peer has work left. */
inline constexpr std::chrono::milliseconds MESSAGE_HANDLER_WAIT{100};
/** How often the address book is written. */
inline constexpr std::chrono::milliseconds DUMP_PEERS_INTERVAL{900'000};
/** How often the AS map's coverage of the known addresses is logged, when an AS map is loaded. */
inline constexpr std::chrono::milliseconds ASMAP_HEALTH_CHECK_INTERVAL{86'400'000};
/** The largest block a peer may be sent within the upload buffer of the historical-block check. */
inline constexpr uint64_t MAX_BLOCK_SERIALIZED_SIZE_FOR_UPLOAD{2'400'000};

/** File descriptors the process may use, capped at 1024; set at start-up ("-maxconnections" check). */
inline int32_t g_available_fds{0};
/** Automatic connections the connection manager may keep, after the file-descriptor limit. */
inline int32_t g_max_automatic_connections{0};
/** File descriptors kept beside the automatic connections for the node's core and its listening sockets; set with
 *  g_max_automatic_connections. */
inline int32_t g_core_reserved_fds{0};
/** Seconds a new peer may stay silent before it is dropped ("-peertimeout"). */
inline int64_t g_peer_connect_timeout{0};
/** The user agent this node announces, set once at start-up before the network starts. */
inline std::string g_network_version_string;

// ---------------------------------------------------------------------------------------------------------------
// Connection and transport kinds.

/** "inbound", "outbound-full-relay", "manual", "feeler", "block-relay-only" or "addr-fetch"; any other value is a
 *  fatal internal error. */
std::string ConnectionTypeName(ConnectionType conn_type);
/** The RPC help's description of a transport kind (its name is TransportKindAsString). */
std::string TransportTypeDescription(TransportKind kind);
/** Full-relay outbound and manual connections: the kinds the per-network outbound counters count. */
bool IsManualOrFullOutboundConn(ConnectionType conn_type);

/** Memory usage of a message to send, and of a received one (with the block read from it, if any), as the send
 *  bound and the flood bound count it. */
size_t MessageMemoryUsage(const CSerializedNetMsg& msg);
size_t MessageMemoryUsage(const CNetMessage& msg);

/** For a "block" message: reads the block from the payload into m_block and the bytes it took into m_block_bytes,
 *  so that the message thread finds it read; a payload that does not read as a block is left to the message
 *  thread, which reads it again and fails as for any malformed message. Other types are left untouched. */
void ReadBlockAhead(CNetMessage& msg);

// ---------------------------------------------------------------------------------------------------------------
// Statistics.

/** One peer's statistics, as CNode::FillStats reads them (one record is not a consistent snapshot). */
struct NodeStats {
    NodeId nodeid{0};
    int64_t m_last_send{0};       //!< seconds
    int64_t m_last_recv{0};       //!< seconds
    int64_t m_last_tx_time{0};    //!< seconds
    int64_t m_last_block_time{0}; //!< seconds
    int64_t m_connected{0};       //!< seconds
    std::string m_addr_name;
    int32_t nVersion{0};
    std::string cleanSubVer;
    bool fInbound{false};
    bool m_bip152_highbandwidth_to{false};
    bool m_bip152_highbandwidth_from{false};
    uint64_t nSendBytes{0};
    std::map<std::string, uint64_t> mapSendBytesPerMsgType;
    uint64_t nRecvBytes{0};
    std::map<std::string, uint64_t> mapRecvBytesPerMsgType;
    NetPermissionFlags m_permission_flags{NetPermissionFlags::None};
    int64_t m_last_ping_time{0}; //!< microseconds
    int64_t m_min_ping_time{0};  //!< microseconds
    std::string addrLocal;       //!< our address as the peer reported it, with port; empty when not valid
    CAddress addr;
    uint32_t m_mapped_as{0};
    CService addrBind;
    Network m_network{NET_UNROUTABLE};
    ConnectionType m_conn_type{ConnectionType::INBOUND};
    TransportKind m_transport_type{TransportKind::DETECTING};
    std::string m_session_id; //!< lower-case hex of the session id; empty before the handshake
    bool m_forced_inbound{false};
    uint64_t m_cpu_time{0}; //!< nanoseconds
};

// ---------------------------------------------------------------------------------------------------------------
// The peer connection record.

/** What the creator of a node decides about it; moved into the node. */
struct CNodeOptions {
    NetPermissionFlags permission_flags{NetPermissionFlags::None};
    std::unique_ptr<i2p::sam::Session> i2p_sam_session; //!< a transient session for this one connection, or none
    bool prefer_evict{false};                           //!< inbound: preferred for eviction
    bool forced_inbound{false};                         //!< inbound admitted by evicting another connection
    size_t recv_flood_size{DEFAULT_MAXRECEIVEBUFFER * 1000}; //!< bound on the processing queue, bytes
};

/**
 * One peer connection: its socket, its transport, the queue of messages to send, the two queues of received
 * messages, byte counters per message type, timestamps and the flags through which the connection manager and the
 * peer manager steer it. Created by the connection manager, which alone destroys it once its reference count is 0
 * after it left the node list.
 *
 * Thread safety: the flags and timestamps are atomics. m_recv_mutex guards the transport's receive side, the
 * received-byte counters; m_send_mutex its send side, the send queue and the sent counters; m_sock_mutex the socket
 * and the I2P session (taken inside m_send_mutex when sending, never the reverse); m_process_mutex the processing
 * queue. m_received_queue belongs to the "net" thread alone.
 */
class CNode
{
public:
    const std::unique_ptr<Transport> m_transport;
    const NetPermissionFlags m_permission_flags;

    /** The socket; null once closed. The "net" thread's wait set holds its own references. */
    std::shared_ptr<Sock> m_sock;                     // guarded by m_sock_mutex
    uint64_t m_send_memusage{0};                      // guarded by m_send_mutex: memory of m_send_queue
    uint64_t m_bytes_sent{0};                         // guarded by m_send_mutex
    std::deque<CSerializedNetMsg> m_send_queue;       // guarded by m_send_mutex
    std::mutex m_send_mutex;
    std::mutex m_sock_mutex;
    std::mutex m_recv_mutex;
    uint64_t m_bytes_received{0};                     // guarded by m_recv_mutex

    std::atomic<int64_t> m_last_send{0}; //!< seconds since the epoch of the last send; 0: never
    std::atomic<int64_t> m_last_recv{0}; //!< seconds since the epoch of the last receive; 0: never
    const int64_t m_connected;           //!< seconds since the epoch (node clock)
    const CAddress m_addr;
    const CService m_addr_bind;
    const std::string m_addr_name; //!< the connection name, or the address text with port of m_addr
    const std::string m_dest;      //!< the name given by the creator (empty for inbound)
    const bool m_inbound_onion;
    std::atomic<int32_t> m_version{0};
    std::mutex m_subver_mutex;
    std::string m_clean_subver; // guarded by m_subver_mutex
    const bool m_prefer_evict;
    const bool m_forced_inbound;
    std::atomic<bool> m_handshake_done{false}; //!< the version handshake completed (set by the peer manager)
    std::atomic<bool> m_disconnect{false};     //!< disconnection requested; never cleared
    SemaphoreGrant m_outbound_grant;           //!< the outbound slot; released at disconnection
    std::atomic<int32_t> nRefCount{0};
    const uint64_t m_keyed_net_group;
    std::atomic<bool> m_pause_recv{false}; //!< the processing queue is over its bound: do not read
    /** A message taken for processing lifted m_pause_recv; whoever takes this flag wakes the socket thread, which
     *  may be waiting without this socket since it saw the pause. */
    std::atomic<bool> m_recv_resumed{false};
    std::atomic<bool> m_pause_send{false}; //!< the send buffer is over its bound: do not produce messages
    std::atomic<int64_t> m_send_full_since{0}; //!< microseconds: when m_pause_send last became true
    const uint64_t m_endpoint_key;
    const ConnectionType m_conn_type;
    std::atomic<bool> m_bip152_hb_to{false};
    std::atomic<bool> m_bip152_hb_from{false};
    std::atomic<bool> m_has_desirable_services{false};
    std::atomic<bool> m_is_stale_outbound{false};
    std::atomic<bool> m_relays_txs{false};
    std::atomic<bool> m_bloom_filter_loaded{false};
    std::atomic<int64_t> m_last_block_time{0}; //!< seconds
    std::atomic<int64_t> m_last_tx_time{0};    //!< seconds
    std::atomic<int64_t> m_last_ping_time{0};  //!< microseconds
    std::atomic<int64_t> m_min_ping_time{std::numeric_limits<int64_t>::max()}; //!< microseconds
    std::atomic<uint64_t> m_cpu_time{0}; //!< nanoseconds of "msghand" CPU time spent on this peer

    CNode(NodeId id, std::shared_ptr<Sock> sock, const CAddress& addr, uint64_t keyed_net_group, uint64_t local_nonce,
          const CService& addr_bind, const std::string& addr_name, ConnectionType conn_type, bool inbound_onion,
          uint64_t endpoint_key, CNodeOptions&& node_opts = {});
    CNode(const CNode&) = delete;
    CNode& operator=(const CNode&) = delete;
    ~CNode();

    NodeId GetId() const { return m_id; }
    uint64_t GetLocalNonce() const { return m_local_nonce; }
    int32_t GetCommonVersion() const { return m_common_version; }
    void SetCommonVersion(int32_t version) { m_common_version = version; }

    /** Every bit of `permission` is held. */
    bool HasPermission(NetPermissionFlags permission) const { return ::HasPermission(m_permission_flags, permission); }

    bool IsInboundConn() const { return m_conn_type == ConnectionType::INBOUND; }
    bool IsOutboundOrBlockRelayConn() const
    {
        return m_conn_type == ConnectionType::OUTBOUND_FULL_RELAY || m_conn_type == ConnectionType::BLOCK_RELAY;
    }
    bool IsFullOutboundConn() const { return m_conn_type == ConnectionType::OUTBOUND_FULL_RELAY; }
    bool IsManualConn() const { return m_conn_type == ConnectionType::MANUAL; }
    bool IsManualOrFullOutboundConn() const { return ::IsManualOrFullOutboundConn(m_conn_type); }
    bool IsBlockOnlyConn() const { return m_conn_type == ConnectionType::BLOCK_RELAY; }
    bool IsFeelerConn() const { return m_conn_type == ConnectionType::FEELER; }
    bool IsAddrFetchConn() const { return m_conn_type == ConnectionType::ADDR_FETCH; }

    /** The onion network for an inbound onion connection, else the grouping network of m_addr. */
    Network ConnectedNetwork() const;
    /** Inbound through our onion service, or a peer on onion or I2P. */
    bool IsOverPrivacyNetwork() const;

    /** " peeraddr=<address:port>" when `log_ips`, else "". */
    std::string PeerAddressSuffix(bool log_ips) const;
    /** "disconnecting peer=<id>" followed by PeerAddressSuffix; ends every disconnection log line. */
    std::string DisconnectLogText(bool log_ips) const;
    /** The two texts with the logger's "-logips" setting. */
    std::string PeerAddressSuffix() const;
    std::string DisconnectLogText() const;

    /** Sets m_disconnect, drops this node's socket reference (logging "Resetting socket for peer=%d%s" when one was
     *  held) and destroys the I2P session. Safe to call repeatedly, from any thread. */
    void CloseSocketDisconnect();

    /**
     * Feeds bytes read from the socket into the transport ("net" thread only); `complete` tells whether a message
     * was completed. False: a protocol error; messages completed before it stay queued and the caller closes the
     * socket.
     */
    bool AbsorbReceivedBytes(std::span<const uint8_t> msg_bytes, bool& complete);
    /** Moves every completed message to the processing queue, a block message read ahead (ReadBlockAhead), and
     *  updates the receive pause ("net" thread). */
    void QueueReceivedForProcessing();
    /** The oldest message for processing and whether more remain; nothing when the queue is empty. */
    std::optional<std::pair<CNetMessage, bool>> PopProcessMessage();

    /** Our address as the peer reported it; stored only once, a second report is ignored. */
    void SetPeerSeenAddress(const CService& addr_local);
    CService PeerSeenAddress() const;

    /** A finished ping of `ping_time`: the last ping time, and the minimum when it is lower. */
    void PongReceived(std::chrono::microseconds ping_time);

    /** Fills every field but the mapped AS. */
    void FillStats(NodeStats& stats);

    /** The memory the processing queue holds (bytes, as the flood bound counts it). */
    size_t ProcessQueueSize();

    // Reference count: the node list holds one reference, every snapshot one per node.
    int GetRefCount() const;
    CNode* AddRef()
    {
        nRefCount++;
        return this;
    }
    void Release() { nRefCount--; }

private:
    const NodeId m_id;
    const uint64_t m_local_nonce;
    std::atomic<int32_t> m_common_version;
    const size_t m_recv_flood_size;
    std::list<CNetMessage> m_received_queue; // "net" thread only

    std::mutex m_process_mutex;
    std::list<CNetMessage> m_process_queue; // guarded by m_process_mutex
    size_t m_process_queue_size{0};         // guarded by m_process_mutex

    mutable std::mutex m_addr_local_mutex;
    CService m_addr_local; // guarded by m_addr_local_mutex

    std::map<std::string, uint64_t> mapSendBytesPerMsgType; // guarded by m_send_mutex
    std::map<std::string, uint64_t> mapRecvBytesPerMsgType; // guarded by m_recv_mutex

    std::unique_ptr<i2p::sam::Session> m_i2p_sam_session; // guarded by m_sock_mutex

    friend class CConnman;
};

/** The node exists, finished its handshake and is not marked for disconnection. */
bool IsNodeFullyConnected(const CNode* node);

// ---------------------------------------------------------------------------------------------------------------
// The peer manager as the connection manager sees it.

/**
 * The interface through which the connection manager drives the peer manager. The five operations are called in
 * this order of slots: InitializeNode before a node joins the node list, FinalizeNode just before it is destroyed
 * (exactly once), HasAllDesirableServiceFlags when choosing automatic outbound peers, and ProcessMessages then
 * SendMessages from the "msghand" thread, which holds g_message_processing_mutex.
 */
class NetEventsInterface
{
public:
    virtual void InitializeNode(CNode& node, uint64_t our_services) = 0;
    virtual void FinalizeNode(CNode& node) = 0;
    virtual bool HasAllDesirableServiceFlags(uint64_t services) const = 0;
    /** Processes queued messages of the node; true when more work is left. Returns early when `interrupt` is set. */
    virtual bool ProcessMessages(CNode& node, std::atomic<bool>& interrupt) = 0;
    virtual void SendMessages(CNode& node) = 0;

protected:
    ~NetEventsInterface() = default;
};

/** The process-wide mutex of message processing, held by the "msghand" thread for its whole life. */
extern std::mutex g_message_processing_mutex;

// ---------------------------------------------------------------------------------------------------------------
// Added nodes.

/** A peer the user asked to stay connected to ("-addnode", the "addnode" RPC). */
struct AddedNodeEntry {
    std::string m_destination; //!< as given: a host name or numeric address, with or without a port
    bool m_use_v2{true};       //!< ask for the encrypted transport
};

/** An added node and the connection it is on, if any. */
struct AddedNodeStatus {
    AddedNodeEntry m_entry;
    CService m_resolved;       //!< the address of the connection; the default CService when not connected
    bool m_is_connected{false};
    bool m_is_inbound{false};  //!< the matching connection is inbound
};

/** Added nodes kept on the list beyond which automatic connections stop avoiding them. */
inline constexpr size_t MAX_ADDED_NODES_AVOIDED{24};

/** The fixed seeds of the chain parameters (BIP155 services, no count or trailer) as addresses with the seed
 *  services and an age of 7 to 14 days, in the order of the bytes. Throws on a malformed list. */
std::vector<CAddress> ConvertSeeds(std::span<const uint8_t> seeds);

// ---------------------------------------------------------------------------------------------------------------
// The connection manager.

/**
 * Owns every peer connection and the network threads. Start-up constructs it, calls Start, and at shutdown
 * InterruptThreads, JoinThreads and StopNodes before destroying it.
 *
 * Thread safety: every public method may be called from any thread unless its comment says otherwise. Lock order:
 * m_nodes_mutex (recursive) is the outer lock; a node's send lock may be held while its socket lock is taken;
 * m_total_bytes_mutex is taken with no node lock held. Functions given to WithNode and ForEachFullyConnectedNode
 * run with m_nodes_mutex held and must not call back into methods that take it from another thread.
 */
class CConnman
{
public:
    struct Options {
        uint64_t m_local_services{0};
        int m_max_automatic_connections{0};
        bool m_use_addrman_outgoing{true};
        const NodeUISignals* uiInterface{nullptr};
        NetEventsInterface* m_msgproc{nullptr};
        BanMan* m_banman{nullptr};
        unsigned int nSendBufferMaxSize{0};
        unsigned int nReceiveFloodSize{0};
        uint64_t nMaxOutboundLimit{0};
        int64_t m_peer_connect_timeout{DEFAULT_PEER_CONNECT_TIMEOUT};
        std::vector<std::string> vSeedNodes;
        std::vector<WhitelistEntry> vWhitelistedRangeIncoming;
        std::vector<WhitelistEntry> vWhitelistedRangeOutgoing;
        std::vector<WhitebindEntry> vWhiteBinds;
        std::vector<CService> vBinds;
        std::vector<CService> onion_binds;
        bool m_listen_onion{true};
        bool bind_on_any{false};
        std::vector<std::string> m_specified_outgoing;
        std::vector<std::string> m_added_nodes;
        bool m_i2p_accept_incoming{DEFAULT_I2P_ACCEPT_INCOMING};
        bool whitelist_forcerelay{DEFAULT_WHITELISTFORCERELAY};
        bool whitelist_relay{DEFAULT_WHITELISTRELAY};
        bool m_capture_messages{DEFAULT_CAPTURE_MESSAGES};
        bool m_v2_only_clearnet{DEFAULT_V2_ONLY_CLEARNET};
    };

    /** Direction flags of CountNodes. */
    enum NumConnections : int { CONNECTIONS_IN = 1, CONNECTIONS_OUT = 2, CONNECTIONS_ALL = 3 };

    /** `args` gives the network data directory of the peer and anchor files. */
    CConnman(uint64_t seed0, uint64_t seed1, AddrMan& addrman, const NetGroupManager& netgroupman,
             const CChainParams& params, bool network_active = true, const ArgsManager& args = g_args_manager);
    virtual ~CConnman();
    CConnman(const CConnman&) = delete;
    CConnman& operator=(const CConnman&) = delete;

    /** Copies the options into the manager (also done by Start). */
    void ApplyOptions(const Options& options);
    /** Starts the network threads; false when start-up must fail (the reason was shown). Asserts a peer manager. */
    bool Start(CScheduler& scheduler, const Options& options);
    /** Asks every thread to stop; wakes threads waiting for a slot. */
    void InterruptThreads();
    /** Joins the threads that run. */
    void JoinThreads();
    /**
     * After JoinThreads: destroys every node. After a successful Start it keeps the anchors (the block-relay-only
     * peers) for WritePeerFiles, so that the shutdown writes the chain state before these optional files.
     */
    void StopNodes();
    /** After StopNodes: writes peers.dat and anchors.dat once when StopNodes kept them; the destructor does it too. */
    void WritePeerFiles();

    void SetNetworkActive(bool active);
    bool GetNetworkActive() const { return m_network_active; }
    bool GetUseAddrmanOutgoing() const { return m_use_addrman_outgoing; }
    /** Start got past its set-up and no StopNodes ran since: stopping will write the peer and anchor files. */
    bool NetworkStarted() const { return m_addresses_initialized; }

    /** The configured services with P2P_V2 cleared and P2P_V3 set: what the node advertises. */
    uint64_t LocalServiceFlags() const;
    /** Adds or removes service bits of the advertised set (one atomic update each); new peers see the change. */
    void AddLocalServices(uint64_t services) { m_local_services.fetch_or(services); }
    void RemoveLocalServices(uint64_t services) { m_local_services.fetch_and(~services); }
    /** 0 for I2P, else the chain's default port. */
    uint16_t DefaultPortFor(Network net) const;
    /** Writes peers.dat and logs "Flushed %d addresses to peers.dat  %dms". */
    void DumpAddresses();
    /** Reports a changed node count through the UI signals. */
    void NotifyConnectionCount();

    // Disconnection: each form only sets the disconnect flag of the nodes it finds.
    bool DisconnectNode(NodeId id);
    bool DisconnectNode(const std::string& name);
    bool DisconnectNode(const CSubNet& subnet);
    bool DisconnectNode(const CNetAddr& addr);

    // Statistics, counts and access to nodes.
    void CollectNodeStats(std::vector<NodeStats>& stats) const;
    size_t CountNodes(NumConnections flags) const;
    /** Calls `func` with m_nodes_mutex held on the fully connected node of that id; false when there is none. */
    bool WithNode(NodeId id, const std::function<bool(CNode*)>& func);
    /** Calls `func` with m_nodes_mutex held on every fully connected node, in list order. */
    void ForEachFullyConnectedNode(const std::function<void(CNode*)>& func);
    void ForEachFullyConnectedNode(const std::function<void(const CNode*)>& func) const;
    /** False when an outbound node whose handshake is not done sent this nonce in its version: a connection to
     *  ourselves. */
    bool NonceIsForeign(uint64_t nonce) const;
    uint32_t MappedASFor(const CNetAddr& addr) const;
    // Address lists for peers.
    /** A random selection of the address book (at most `max_addresses` and `max_pct` percent; 0: no limit),
     *  restricted to `network` when given, without low-quality entries when `filtered`, and without banned or
     *  discouraged addresses. */
    std::vector<CAddress> CollectAddresses(size_t max_addresses, size_t max_pct, std::optional<Network> network,
                                           bool filtered = true) const;
    /** The answer to a "getaddr" from `requestor`: one list per local endpoint, rebuilt by CollectAddresses only
     *  when it has expired (after 21 to 27 hours), so peers that reach us through one endpoint see the same list.
     *  The limits matter only when the list is rebuilt. "msghand" thread only: the cache has no lock. */
    std::vector<CAddress> CachedAddressesFor(CNode& requestor, size_t max_addresses, size_t max_pct);
    /** Logs how the AS map covers the IPv4 and IPv6 addresses of the address book. */
    void RunAsmapHealthCheck();

    // Traffic.
    void AddSentBytes(uint64_t bytes);
    void AddReceivedBytes(uint64_t bytes) { m_total_bytes_received += bytes; }
    uint64_t SentByteTotal() const;
    uint64_t ReceivedByteTotal() const { return m_total_bytes_received; }
    uint64_t UploadTarget() const;
    static constexpr std::chrono::seconds UploadTimeframe() { return std::chrono::seconds{86400}; }
    uint64_t UploadBytesLeft() const;
    std::chrono::seconds UploadCycleTimeLeft() const;
    bool OutboundTargetReached(bool historical_block_serving) const;

    // Sending and the message handler.
    /** Queues a message for the node, writing it at once from this thread when the connection was idle. */
    void PushMessage(CNode* node, CSerializedNetMsg&& msg);
    /** Wakes the "msghand" thread. */
    void SignalMessageHandler();
    /** Ends the "net" thread's current wait for socket events early (once per wait however often it is called). */
    void WakeSocketHandler();

    /** The peer connect timeout has passed since the node connected (`now` in microseconds). */
    bool ShouldCheckInactivity(const CNode& node, std::chrono::microseconds now) const;

    // Steering of outbound connections by the peer manager.
    /** Keeps an outbound peer lacking NODE_BLAKE2B as stale when the limits allow; otherwise marks it for
     *  disconnection and returns false. Throws NonFatalCheckError for a node that is stale already. */
    bool DemoteToStaleOutbound(CNode& node, uint32_t max_stale_outbound);
    void SetTryNewOutboundPeer(bool flag);
    bool TryNewOutboundPeerFlag() const { return m_try_another_outbound; }
    void StartExtraBlockRelayPeers();
    int ExtraFullOutboundCount() const;
    int ExtraBlockRelayCount() const;
    /** More than one manual or full outbound connection on the network. */
    bool HasSeveralOutboundOnNetwork(Network net) const;

    /** Node ids come from here; unique for the life of the process. */
    NodeId NextNodeId() { return m_next_node_id.fetch_add(1, std::memory_order_relaxed); }

    /** The receive flood size given to every new node. */
    unsigned int ReceiveFloodSize() const { return m_recv_flood_size; }

    // Per-connection values from the deterministic randomizer: unpredictable from outside the process, stable
    // within it. Each use writes a domain constant of its own first.
    static constexpr uint64_t RANDOMIZER_ID_LOCAL_NONCE{0x6a3f'91c2'0d5e'b847ULL};
    static constexpr uint64_t RANDOMIZER_ID_ENDPOINT_KEY{0x2c8e'57b1'f940'3ad6ULL};
    static constexpr uint64_t RANDOMIZER_ID_NETGROUP{0xd17b'04e9'635c'a2f8ULL};
    /** SipHash-2-4 keyed with the manager's two seeds, `id` already written; the caller writes more and finalizes. */
    SipHasher24 DeterministicRandomizer(uint64_t id) const;
    /** The local nonce of the node with this id (self-connection detection). */
    uint64_t LocalNonceFor(NodeId id) const;
    /** The endpoint key of a connection: its network, our bind address and `port` (0 for outbound). */
    uint64_t EndpointKeyFor(Network net, const CNetAddr& bind, uint16_t port) const;
    /** The keyed hash of the address's network group, by which eviction groups peers. */
    uint64_t KeyedNetGroupOf(const CNetAddr& address) const;

    // Listening and accepting.
    /** Flags of BindAndAdvertise. */
    enum BindFlags : unsigned {
        BF_NONE = 0,
        BF_REPORT_ERROR = 1U << 0, //!< show the failure in a message box
        BF_DONT_ADVERTISE = 1U << 1, //!< never add the address to the local addresses
    };
    /**
     * Admits an accepted connection: decides whether it came through our onion service and its permissions,
     * refuses it (network off, banned, discouraged, no room; logged) or evicts another inbound peer to make room,
     * and registers the inbound node. The socket is closed on refusal. Called by the "net" and "i2paccept"
     * threads; takes m_nodes_mutex itself.
     */
    void CreateNodeFromAcceptedSocket(std::unique_ptr<Sock>&& sock, NetPermissionFlags permissions,
                                      const CService& addr_bind, const CService& addr);
    /** Adds the permissions of every entry of `ranges` whose subnet holds `addr` (none without an address), then
     *  turns the implicit marker into the default whitelist permissions. */
    void ApplyWhitelistPermissions(NetPermissionFlags& flags, const std::optional<CNetAddr>& addr,
                                   const std::vector<WhitelistEntry>& ranges) const;

    // Inbound eviction.
    /** Marks for disconnection the inbound peer that SelectNodeToEvict picks among the live ones; false when it
     *  picks none or the peer left meanwhile. `force`: fall back to a random inbound peer when all are protected. */
    bool AttemptToEvictConnection(bool force);
    // Outbound connections. Every outbound connection is opened through OpenConnection; the callers are the
    // "opencon", "addcon" and "dnsseed" threads and the RPC through RequestConnection and OpenConnection.

    /**
     * Opens a connection of a type other than inbound to `addr`, or with `dest` (non-null) to a default address and
     * that destination text, resolved here. Refused silently when the network is off or interrupted, the address is
     * banned, discouraged, local or already connected, or the destination is already a connection name. The grant
     * passes into the new node; without a node it is released. Blocks for the connection attempt.
     */
    virtual void OpenConnection(const CAddress& addr, bool count_failure, SemaphoreGrant&& grant, const char* dest,
                                ConnectionType conn_type, bool use_v2);
    /** Takes an outbound slot and opens a connection to `dest` (full-relay, block-relay-only, feeler or
     *  address-fetch, within the type's target); true when an attempt was started. */
    bool RequestConnection(const std::string& dest, ConnectionType conn_type, bool use_v2);
    /** The first node (in list order, disconnecting ones included) of that connection name, network address (port
     *  ignored) or service; null when none. The pointer is valid while m_nodes_mutex is held. */
    CNode* NodeByName(const std::string& name);
    CNode* NodeByNetAddress(const CNetAddr& addr);
    CNode* NodeByService(const CService& addr);
    /** A node exists for the address, or under its address-and-port text as connection name. */
    bool IsConnectedToAddress(const CAddress& addr);
    /** 0 for an I2P destination name (I2P has no ports), else the chain's default port. */
    uint16_t DefaultPortFor(const std::string& dest) const;
    /** "-v2onlyclearnet" holds for the target: an IPv4 or IPv6 address, or an unresolved name given as text. */
    bool RequiresEncryptedTransport(const CNetAddr& target, std::string_view dest) const;

    // Added nodes ("-addnode", the "addnode" RPC).
    /** False when the text is on the list, or resolves to the same service as an entry (CJDNS: the same address,
     *  ports ignored). */
    bool AddManualNode(const AddedNodeEntry& entry);
    /** Removes the entry of exactly that text; an open connection stays open. */
    bool RemoveManualNode(const std::string& dest);
    /** Every entry in list order with its connection, leaving connected ones out unless asked for. */
    std::vector<AddedNodeStatus> AddedNodesInfo(bool include_connected) const;
    /** The address (with or without port) is an added node's text, while the list holds fewer than 24 entries. */
    bool IsManualNodeAddress(const CAddress& addr) const;

    // Seeds and address fetches.
    /** Queues a destination for a short connection that fetches addresses and ends. */
    void QueueAddrFetch(const std::string& dest);
    /** Full-relay outbound nodes through their handshake that are not stale. */
    int ConnectedFullOutboundCount() const;

protected:
    // One pass of the "net" thread and its pieces; protected so that tests and benchmarks can drive them.
    void DisconnectNodes();
    void ServiceSockets();
    Sock::EventsPerSock CollectWaitSockets(std::span<CNode* const> nodes);
    void SocketHandlerConnected(std::span<CNode* const> nodes, const Sock::EventsPerSock& events_per_sock);
    /** With node.m_send_mutex held: bytes sent and whether data is left. */
    std::pair<size_t, bool> SocketSendData(CNode& node);
    bool InactivityCheck(const CNode& node, std::chrono::microseconds now) const;
    void DestroyNode(CNode* node);
    /** Block-relay-only outbound peers that are not stale, in node-list order. */
    std::vector<CAddress> BlockRelayOnlyAddresses() const;

    /** A node list copy with a reference on each node; the references go when it is destroyed. */
    class NodesSnapshot
    {
    public:
        NodesSnapshot(const CConnman& connman, bool shuffle);
        ~NodesSnapshot();
        NodesSnapshot(const NodesSnapshot&) = delete;
        NodesSnapshot& operator=(const NodesSnapshot&) = delete;
        const std::vector<CNode*>& Nodes() const { return m_nodes_copy; }

    private:
        std::vector<CNode*> m_nodes_copy;
    };

    void ThreadSocketLoop();
    void ThreadMessageHandler();

    // Listening (start-up thread, before the network threads exist) and accepting ("net" thread).
    using ListenSocket = std::pair<std::shared_ptr<Sock>, NetPermissionFlags>;
    /** Opens, configures, binds and listens one socket and appends it to m_listen_sockets; false with `error`
     *  set (and logged) on failure. */
    bool BindListenPort(const CService& addr_bind, bilingual_str& error, NetPermissionFlags permissions);
    /** BindListenPort, then the address joins the local addresses unless `flags` or the permissions forbid. */
    bool BindAndAdvertise(const CService& addr, unsigned flags, NetPermissionFlags permissions);
    /** Binds every "-bind", "-whitebind" and onion bind address, or the any-addresses; false makes Start fail. */
    bool BindConfiguredAddresses(const Options& options);
    /** Accepts one connection from a ready listening socket. When the accept fails for want of descriptors or
     *  memory (EMFILE, ENFILE, ENOBUFS, ENOMEM), nothing is accepted for P2P_ACCEPT_PAUSE and the failure is logged
     *  at most once a minute, with the count held back: the next accept would fail the same way at once. */
    void AcceptConnection(const ListenSocket& listen_socket);
    /** Whether the listening sockets are left out of the wait (a pause after a failed accept; "net" thread). */
    bool AcceptPaused() const;
    /** Accepts on every listening socket the wait found readable. */
    void AcceptReadyListeners(const Sock::EventsPerSock& events_per_sock);
    /** The "i2paccept" thread: inbound connections through the persistent I2P session. */
    void ThreadI2PAccept();
    /** Resolves and connects; the new node with one reference (the node list's), or null. */
    CNode* ConnectNode(CAddress addr, const char* dest, bool count_failure, ConnectionType conn_type, bool use_v2);
    /** What one draw of an automatic outbound address goes by: the connection type chosen, whether the anchors are
     *  tried first, the one network wanted (network-specific peers), the full-relay peers counted, the network
     *  groups of the current outbound connections, the reachable networks and the current time. */
    struct OutboundDraw {
        ConnectionType type;
        bool anchor;
        std::optional<Network> network;
        int full_relay_peers;
        const std::set<std::vector<unsigned char>>& used_groups;
        std::unordered_set<Network> reachable;
        std::chrono::nanoseconds now;
    };
    /** An address for an automatic outbound connection: an anchor that still fits, else at most 100 draws from the
     *  address book under the diversity, service, back-off, port and added-node rules; nothing when none fits. */
    std::optional<CAddress> DrawOutboundAddress(const OutboundDraw& draw);
    /** The body of the "opencon" thread: the "-connect" destinations, or the automatic connections. */
    void ThreadOpenConnections(std::vector<std::string> connect, std::span<const std::string> seed_nodes);
    /** A reachable network with known addresses and no full-relay or manual connection, in random order. */
    bool PickUnderservedNetwork(std::optional<Network>& network);
    /** The body of the "dnsseed" thread. */
    void ThreadDNSAddressSeed();
    /** The body of the "addcon" thread. */
    void ThreadAddedConnections();
    /** Opens the oldest queued address fetch when an outbound slot is free; dropped otherwise. */
    void OpenNextAddrFetch();
    /** Reachable networks (internal and unroutable aside) without any known address. */
    std::unordered_set<Network> ReachableNetworksWithoutAddresses() const;
    /** Adds the fixed seeds (the chain's, in the thread) of the networks given; the log names the cause (the 60 s
     *  timeout, or no other address source configured). */
    void AddFixedSeeds(std::span<const uint8_t> seed_bytes, const std::unordered_set<Network>& networks,
                       bool after_timeout);

    mutable std::mutex m_total_bytes_mutex;
    std::atomic<uint64_t> m_total_bytes_received{0};
    uint64_t m_total_bytes_sent{0};  // guarded by m_total_bytes_mutex
    uint64_t m_cycle_bytes_sent{0};  // guarded by m_total_bytes_mutex
    int64_t m_cycle_start{0};        // guarded by m_total_bytes_mutex; seconds
    uint64_t m_upload_target{0};     // guarded by m_total_bytes_mutex
    int64_t m_peer_connect_timeout{DEFAULT_PEER_CONNECT_TIMEOUT}; // seconds
    std::vector<WhitelistEntry> m_whitelist_inbound;
    std::vector<WhitelistEntry> m_whitelist_outbound;
    unsigned int m_send_buffer_max{0};
    unsigned int m_recv_flood_size{0};
    std::vector<ListenSocket> m_listen_sockets;
    //! Until then the listening sockets are neither waited on nor accepted from ("net" thread only).
    std::chrono::steady_clock::time_point m_accept_paused_until{};
    //! The lines of accepts that failed for want of descriptors or memory: one a minute.
    VNLog::LineLimiter m_accept_failure_log{std::chrono::minutes{1}};
    std::atomic<bool> m_network_active{true};
    bool m_addresses_initialized{false};
    /** The anchors StopNodes kept for WritePeerFiles; set: peers.dat is due as well. */
    std::optional<std::vector<CAddress>> m_anchors_to_write;
    AddrMan& m_addrman;
    const NetGroupManager& m_netgroupman;
    std::deque<std::string> m_addr_fetches; // guarded by m_addr_fetches_mutex
    std::mutex m_addr_fetches_mutex;
    std::vector<AddedNodeEntry> m_added_node_params; // guarded by m_added_nodes_mutex
    mutable std::mutex m_added_nodes_mutex;
    std::vector<CNode*> m_nodes;              // guarded by m_nodes_mutex
    std::list<CNode*> m_nodes_disconnected;   // guarded by m_nodes_mutex; "net" thread only
    mutable std::recursive_mutex m_nodes_mutex;
    std::atomic<NodeId> m_next_node_id{0};
    size_t m_prev_node_count{0};
    std::array<int32_t, NET_MAX> m_network_conn_counts{}; // guarded by m_nodes_mutex
    std::atomic<uint64_t> m_local_services{0};
    std::unique_ptr<CountingSemaphore> m_outbound_semaphore;
    std::unique_ptr<CountingSemaphore> m_addnode_semaphore;
    int m_max_automatic_connections{0};
    int m_max_outbound_full_relay{0};
    int m_max_outbound_block_relay{0};
    int m_max_addnode{static_cast<int>(MAX_ADDNODE_CONNECTIONS)};
    int m_max_feeler{MAX_FEELER_CONNECTIONS};
    int m_max_automatic_outbound{0};
    int m_max_inbound{0};
    bool m_use_addrman_outgoing{true};
    const NodeUISignals* m_client_interface{nullptr};
    NetEventsInterface* m_msgproc{nullptr};
    BanMan* m_banman{nullptr};
    std::vector<CAddress> m_anchors;
    std::vector<std::string> m_seed_nodes; //!< "-seednode", shuffled by Start
    const uint64_t m_seed0;
    const uint64_t m_seed1;
    bool m_msgproc_wake{false}; // guarded by m_msgproc_mutex
    std::condition_variable m_msgproc_cond;
    std::mutex m_msgproc_mutex;
    std::atomic<bool> m_interrupt_msgproc{false};
    CThreadInterrupt m_interrupt_net;
    // The "net" thread also waits on m_wake_watched; a byte written to m_wake_signal ends the wait, so bytes left
    // over by a send on another thread go out without waiting for the wait's timeout. m_wake_pending: a byte is
    // on its way and not yet drained.
    std::shared_ptr<Sock> m_wake_watched;
    std::unique_ptr<Sock> m_wake_signal;
    std::atomic<bool> m_wake_pending{false};
    std::unique_ptr<i2p::sam::Session> m_i2p_sam_session;
    std::thread m_thread_dnsseed;
    std::thread m_thread_net;
    std::thread m_thread_addcon;
    std::thread m_thread_opencon;
    std::thread m_thread_msghand;
    std::thread m_thread_i2paccept;
    std::atomic<bool> m_try_another_outbound{false};
    std::atomic<bool> m_start_extra_block_relay{false};
    std::vector<CService> m_binds;
    std::vector<CService> m_onion_binds;
    bool m_listen_onion{true};
    bool m_whitelist_forcerelay{DEFAULT_WHITELISTFORCERELAY};
    bool m_whitelist_relay{DEFAULT_WHITELISTRELAY};
    bool m_capture_messages{DEFAULT_CAPTURE_MESSAGES};
    bool m_v2_only_clearnet{DEFAULT_V2_ONLY_CLEARNET};
    std::mutex m_unused_i2p_sessions_mutex;
    std::deque<std::unique_ptr<i2p::sam::Session>> m_unused_i2p_sessions; // guarded by its mutex
    const CChainParams& m_params;
    const ArgsManager& m_args;
    /** The mutex the "msghand" thread holds for its life: g_message_processing_mutex, except for a second manager
     *  in one test process, which needs its own to run beside the first. Set before Start. */
    std::mutex* m_processing_mutex{&g_message_processing_mutex};
    /** Reused by every pass of the "net" thread. */
    std::vector<uint8_t> m_recv_buffer;

    /** A cached "getaddr" answer of one local endpoint. */
    struct AddrResponseCacheEntry {
        std::vector<CAddress> m_addrs;
        std::chrono::microseconds m_expiry{0}; //!< node time; 0: never built
    };
    /** By endpoint key; entries are never removed. "msghand" thread only. */
    std::map<uint64_t, AddrResponseCacheEntry> m_addr_response_caches;
};

/** The local address the socket is bound to; the empty service (logged) when the socket cannot tell. */
CService GetBindAddress(const Sock& sock);

// ---------------------------------------------------------------------------------------------------------------
// The node's own addresses.

/** Scores of the local-address table, by source of the address. */
enum : int32_t {
    LOCAL_NONE = 0,
    LOCAL_INTERFACE_SCORE = 1, //!< an address of a local interface (Discover)
    LOCAL_BIND_SCORE = 2,      //!< the address of a bound listening socket
    LOCAL_MAPPED_SCORE = 3,    //!< obtained by port mapping
    LOCAL_MANUAL_SCORE = 4,    //!< given by the operator; our onion service and I2P session
};

struct LocalAddressInfo {
    int32_t nScore{0};
    uint16_t nPort{0};
};

/** "-listen" and "-discover"; start-up sets them before networking starts. */
extern std::atomic<bool> g_listen;
extern std::atomic<bool> g_discover;

/** Adds or raises an entry of the table; false when the address is refused (not publicly routable, discovery off
 *  below the manual score, or a network that is not reachable other than onion). */
bool AddLocal(const CService& addr, int32_t score);
/** AddLocal with the port of ListenPortFromArgs. */
bool AddLocalAddressOnListenPort(const CNetAddr& addr, int32_t score);
/** Erases the address's entry (any port) and always raises the change signal. */
void RemoveLocal(const CService& addr);
/** The table has an entry for the address (the port is ignored). */
bool IsLocalAddress(const CService& addr);
/** Raises the entry's score by 1; false when the address has no entry. */
bool MarkLocalAddressSeen(const CService& addr);
/** With discovery on, adds the machine's interface addresses at the interface score. */
void Discover();
/** The listening port: the first "-bind" with a port, else the first "-whitebind" without noban, else "-port". */
uint16_t ListenPortFromArgs(const ArgsManager& args = g_args_manager);
/** The best entry for the peer's network, or "::" with the listening port. */
CService BestLocalAddressFor(const CNode& peer);
/** The address to advertise to the peer, or nothing. */
std::optional<CService> GetLocalAddrForPeer(CNode& peer);
/** A copy of the table. */
std::map<CNetAddr, LocalAddressInfo> LocalAddressMap();
/** Empties the table (tests and the end of a node's life in-process). */
void ClearLocalAddresses();
/** Where Discover takes the interface addresses from; tests substitute a fixed list. */
extern std::function<std::vector<CNetAddr>()> g_list_local_addresses;

#endif // ORRINDEL_NET_H
