/*
 * Runs the peer connections, mainly on two threads. The socket thread (ThreadSocketLoop) removes
 * dead nodes, waits on the sockets, sends queued bytes and turns received ones into messages on
 * each node's process queue; the message thread (ThreadMessageHandler) hands the nodes to
 * m_msgproc, and PushMessage queues what is to be sent. Each thread wakes the other when a full
 * queue has drained. Nodes are listed in m_nodes under m_nodes_mutex, and NodesSnapshot keeps them
 * alive outside that lock by reference counts. Shutdown has a fixed order: InterruptThreads,
 * JoinThreads, StopNodes, WritePeerFiles.
 */
#include <net.h>

#include <addrdb.h>
#include <addrman.h>
#include <banman.h>
#include <chainparams.h>
#include <core_memusage.h>
#include <i2p.h>
#include <logging.h>
#include <logging/options.h>
#include <memusage.h>
#include <netbase.h>
#include <net_capture.h>
#include <netgroup.h>
#include <node/ui_signals.h>
#include <primitives/block.h>
#include <random.h>
#include <scheduler.h>
#include <util/check.h>
#include <crypto/hex_base.h>
#include <util/thread.h>
#include <util/time.h>
#include <util/translation.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <tuple>

std::mutex g_message_processing_mutex;

namespace {

/** The "*other*" counter of message types outside the known ones. */
constexpr const char* NET_MESSAGE_TYPE_OTHER{"*other*"};

/** Heap memory of a text: 0 while the text lives inside its own object. */
size_t NetTextMemoryUsage(const std::string& s)
{
    // A short text is stored inside the string object, which the callers already count by sizeof.
    // A longer one costs its capacity and the terminating zero: a capacity of 30 makes 31 bytes,
    // which MallocUsage turns into 48.
    const char* inner_begin{reinterpret_cast<const char*>(&s)};
    if (s.data() >= inner_begin && s.data() < inner_begin + sizeof(s)) return 0;
    return memusage::MallocUsage(s.capacity() + 1);
}

/** The errors after which a socket operation is simply tried again later. */
bool IsIgnoredSocketError(int err)
{
    return err == EAGAIN || err == EWOULDBLOCK || err == EMSGSIZE || err == EINTR || err == EINPROGRESS;
}

/** A uniform Fisher-Yates shuffle from the back. */
template <typename T>
void ShuffleNodeOrder(std::vector<T>& items, FastRandomContext& rng)
{
    for (size_t i = items.size(); i > 1; --i) {
        // j may equal i - 1, leaving the item where it is; without that choice the orders would
        // not be equally likely. Three items give 3 * 2 = 6 outcomes, one for each order.
        const size_t j{rng.NextBelow<size_t>(i)};
        std::swap(items[i - 1], items[j]);
    }
}

int64_t NodeNowSeconds() { return GetTime<std::chrono::seconds>().count(); }

} // namespace

std::string ConnectionTypeName(ConnectionType conn_type)
{
    switch (conn_type) {
    case ConnectionType::INBOUND: return "inbound";
    case ConnectionType::OUTBOUND_FULL_RELAY: return "outbound-full-relay";
    case ConnectionType::MANUAL: return "manual";
    case ConnectionType::FEELER: return "feeler";
    case ConnectionType::BLOCK_RELAY: return "block-relay-only";
    case ConnectionType::ADDR_FETCH: return "addr-fetch";
    }
    // Reached only with a value outside the enumeration. The abort backs up the assert, which a
    // build with NDEBUG drops, so that the function cannot run off its end without a result.
    assert(false);
    std::abort();
}

std::string TransportTypeDescription(TransportKind kind)
{
    switch (kind) {
    case TransportKind::DETECTING: return "detecting (peer could be v1 or v2)";
    case TransportKind::V1: return "v1 (plaintext transport protocol)";
    case TransportKind::V2: return "v2 (BIP324 encrypted transport protocol)";
    case TransportKind::V3: return "v3 (BIP324 encrypted transport protocol with multi-frame payloads)";
    }
    assert(false);
    std::abort();
}

// DemoteToStaleOutbound asks this to learn whether a node has a share in m_network_conn_counts, so
// a type moved from one group to the other must be counted accordingly.
bool IsManualOrFullOutboundConn(ConnectionType conn_type)
{
    switch (conn_type) {
    case ConnectionType::INBOUND:
    case ConnectionType::FEELER:
    case ConnectionType::BLOCK_RELAY:
    case ConnectionType::ADDR_FETCH:
        return false;
    case ConnectionType::OUTBOUND_FULL_RELAY:
    case ConnectionType::MANUAL:
        return true;
    }
    assert(false);
    std::abort();
}

size_t MessageMemoryUsage(const CSerializedNetMsg& msg)
{
    return sizeof(msg) + NetTextMemoryUsage(msg.m_type) + memusage::MallocUsage(msg.data.capacity());
}

// This amount is added to the process queue's total when a message is queued and taken off when it
// is popped. It must not change in between, so a block read ahead has to be attached before the
// first measurement.
size_t MessageMemoryUsage(const CNetMessage& msg)
{
    const size_t block{msg.m_block ? memusage::RecursiveDynamicUsage(*msg.m_block) : 0};
    return sizeof(msg) + NetTextMemoryUsage(msg.m_type) + msg.m_recv.GetMemoryUsage() + block;
}

// Parses a block on the receiving thread and leaves the result in m_block. The reader works on a
// view, so m_recv keeps its bytes for the message thread; for other types and for unreadable
// blocks m_block is left as it was.
void ReadBlockAhead(CNetMessage& msg)
{
    if (msg.m_type != NetMsgType::BLOCK) return;
    auto block{std::make_shared<CBlock>()};
    SpanReader reader{std::span<const std::byte>{msg.m_recv.data(), msg.m_recv.size()}};
    try {
        reader >> TX_PARAMS_WITNESS(*block);
    } catch (...) {
        // Whatever the peer sent must not end this thread; the message thread's own read reports the failure.
        return;
    }
    // Counts what the block itself took up, not the message size: 1000 received bytes with 10 left
    // over in the reader give 990.
    msg.m_block_bytes = msg.m_recv.size() - reader.size();
    msg.m_block = std::move(block);
}

// ---------------------------------------------------------------------------------------------------------------
// CNode

CNode::CNode(NodeId id, std::shared_ptr<Sock> sock, const CAddress& addr, uint64_t keyed_net_group,
             uint64_t local_nonce, const CService& addr_bind, const std::string& addr_name, ConnectionType conn_type,
             bool inbound_onion, uint64_t endpoint_key, CNodeOptions&& node_opts)
    : m_transport{std::make_unique<V2Transport>(id, /*initiating=*/conn_type != ConnectionType::INBOUND)},
      m_permission_flags{node_opts.permission_flags},
      m_sock{std::move(sock)},
      m_connected{NodeNowSeconds()},
      m_addr{addr},
      m_addr_bind{addr_bind},
      m_addr_name{addr_name.empty() ? addr.AddressPortText() : addr_name},
      m_dest{addr_name},
      m_inbound_onion{inbound_onion},
      m_prefer_evict{node_opts.prefer_evict},
      m_forced_inbound{node_opts.forced_inbound},
      m_keyed_net_group{keyed_net_group},
      m_endpoint_key{endpoint_key},
      m_conn_type{conn_type},
      m_id{id},
      m_local_nonce{local_nonce},
      m_common_version{209},
      m_recv_flood_size{node_opts.recv_flood_size},
      m_i2p_sam_session{std::move(node_opts.i2p_sam_session)}
{
    // The onion mark describes how a peer reached us, so it makes no sense on a connection we
    // opened.
    if (inbound_onion) assert(conn_type == ConnectionType::INBOUND);
    // The counters get their keys here, and AbsorbReceivedBytes merely looks them up. Types a peer
    // invents are charged to the one extra entry, so they cannot make the map grow.
    for (const std::string& msg_type : AllMessageTypes()) mapRecvBytesPerMsgType[msg_type] = 0;
    mapRecvBytesPerMsgType[NET_MESSAGE_TYPE_OTHER] = 0;
    if (VNLog::g_log_ip_addresses) {
        LogDebug(VNLog::NET, "Added connection to %s peer=%d\n", m_addr_name, id);
    } else {
        LogDebug(VNLog::NET, "Added connection peer=%d\n", id);
    }
}

CNode::~CNode() = default;

// For an inbound onion peer the socket's address does not reveal the network it came through, so
// the mark decides before the address is asked.
Network CNode::ConnectedNetwork() const
{
    if (m_inbound_onion) return NET_ONION;
    return m_addr.GroupingNetwork();
}

bool CNode::IsOverPrivacyNetwork() const
{
    return m_inbound_onion || m_addr.IsTor() || m_addr.IsI2P();
}

std::string CNode::PeerAddressSuffix(bool log_ips) const
{
    return log_ips ? textformat::format(" peeraddr=%s", m_addr.AddressPortText()) : std::string{};
}

std::string CNode::DisconnectLogText(bool log_ips) const
{
    return textformat::format("disconnecting peer=%d%s", m_id, PeerAddressSuffix(log_ips));
}

std::string CNode::PeerAddressSuffix() const { return PeerAddressSuffix(VNLog::g_log_ip_addresses); }
std::string CNode::DisconnectLogText() const { return DisconnectLogText(VNLog::g_log_ip_addresses); }

// Can be called again on a closed node: the flag is set once more and the resets find nothing. The
// lock is not recursive, so no caller may hold m_sock_mutex. ServiceSockets may still share the
// socket for its current wait; it is destroyed when the last holder lets go.
void CNode::CloseSocketDisconnect()
{
    m_disconnect = true;
    std::lock_guard<std::mutex> lock{m_sock_mutex};
    if (m_sock) {
        LogDebug(VNLog::NET, "Resetting socket for peer=%d%s", m_id, PeerAddressSuffix());
        m_sock.reset();
    }
    m_i2p_sam_session.reset();
}

// Feeds one chunk from the socket to the transport. The chunk may end in the middle of a message
// or contain several, so complete tells whether at least one was finished, and an unfinished rest
// stays in the transport. False means the stream cannot be continued and the caller must close the
// connection.
bool CNode::AbsorbReceivedBytes(std::span<const uint8_t> msg_bytes, bool& complete)
{
    complete = false;
    const auto time{GetTime<std::chrono::microseconds>()};
    std::lock_guard<std::mutex> lock{m_recv_mutex};
    m_last_recv = std::chrono::duration_cast<std::chrono::seconds>(time).count();
    m_bytes_received += msg_bytes.size();
    while (!msg_bytes.empty()) {
        // The transport shortens msg_bytes by what it consumed, which is what moves this loop
        // forward. It has to be asked for a finished message after each step, before it gets more
        // bytes.
        if (!m_transport->FeedReceivedBytes(msg_bytes)) return false;
        if (m_transport->HasCompleteMessage()) {
            CNetMessage msg{m_transport->GetReceivedMessage(time)};
            auto it{mapRecvBytesPerMsgType.find(msg.m_type)};
            if (it == mapRecvBytesPerMsgType.end()) it = mapRecvBytesPerMsgType.find(NET_MESSAGE_TYPE_OTHER);
            assert(it != mapRecvBytesPerMsgType.end());
            it->second += msg.m_raw_message_size;
            m_received_queue.push_back(std::move(msg));
            complete = true;
        }
    }
    return true;
}

// Moves the finished messages to the queue of the message thread. m_received_queue is used without
// a lock here because it belongs to the socket thread, which also fills it.
void CNode::QueueReceivedForProcessing()
{
    size_t size_added{0};
    for (CNetMessage& msg : m_received_queue) {
        // Reading a block is a large serial share of the message thread's work in a sync; here it runs beside it.
        ReadBlockAhead(msg);
        size_added += MessageMemoryUsage(msg);
    }
    // Taken only after the blocks have been read and measured, so the message thread is not held
    // up by that work. The splice relinks the list entries without copying a message, so the
    // measured sizes stay true.
    std::lock_guard<std::mutex> lock{m_process_mutex};
    m_process_queue.splice(m_process_queue.end(), m_received_queue);
    m_process_queue_size += size_added;
    // The limit is tested after the messages were added: one message larger than the limit is
    // still accepted, and reading pauses until the queue is back at or below it.
    m_pause_recv = m_process_queue_size > m_recv_flood_size;
}

// Takes the oldest message, or nothing from an empty queue. The flag in the result says whether
// more are waiting, so the caller need not lock again to find out.
std::optional<std::pair<CNetMessage, bool>> CNode::PopProcessMessage()
{
    std::lock_guard<std::mutex> lock{m_process_mutex};
    if (m_process_queue.empty()) return std::nullopt;
    std::list<CNetMessage> msgs;
    msgs.splice(msgs.begin(), m_process_queue, m_process_queue.begin());
    m_process_queue_size -= MessageMemoryUsage(msgs.front());
    const bool was_paused{m_pause_recv};
    m_pause_recv = m_process_queue_size > m_recv_flood_size;
    // Noted just when this pop ends the pause. ThreadMessageHandler collects the note and wakes
    // the socket thread, which had left the node out of its wait for reading.
    if (was_paused && !m_pause_recv) m_recv_resumed = true;
    return std::make_pair(std::move(msgs.front()), !m_process_queue.empty());
}

size_t CNode::ProcessQueueSize()
{
    std::lock_guard<std::mutex> lock{m_process_mutex};
    return m_process_queue_size;
}

void CNode::SetPeerSeenAddress(const CService& addr_local)
{
    std::lock_guard<std::mutex> lock{m_addr_local_mutex};
    // The first usable address wins; whatever is reported later on the same connection is ignored.
    if (m_addr_local.HasUsableBytes()) return;
    m_addr_local = addr_local;
}

CService CNode::PeerSeenAddress() const
{
    std::lock_guard<std::mutex> lock{m_addr_local_mutex};
    return m_addr_local;
}

void CNode::PongReceived(std::chrono::microseconds ping_time)
{
    const int64_t us{ping_time.count()};
    m_last_ping_time = us;
    int64_t current_min{m_min_ping_time.load()};
    // A failed exchange reloads current_min, so the comparison runs against the newest value. With
    // 80000 stored, 50000 arriving and another thread writing 40000 in between, the loop ends and
    // leaves 40000.
    while (us < current_min && !m_min_ping_time.compare_exchange_weak(current_min, us)) {
    }
}

int CNode::GetRefCount() const
{
    const int count{nRefCount.load()};
    // A negative count means that some holder released the node twice, after which DisconnectNodes
    // could delete it while it is in use.
    assert(count >= 0);
    return count;
}

// Takes the node's mutexes one after the other and never two at once, so it adds no lock order of
// its own. The price is that the figures do not all stem from the same instant.
void CNode::FillStats(NodeStats& stats)
{
    stats.nodeid = m_id;
    stats.m_last_send = m_last_send;
    stats.m_last_recv = m_last_recv;
    stats.m_last_tx_time = m_last_tx_time;
    stats.m_last_block_time = m_last_block_time;
    stats.m_connected = m_connected;
    stats.m_addr_name = m_addr_name;
    stats.nVersion = m_version;
    {
        std::lock_guard<std::mutex> lock{m_subver_mutex};
        stats.cleanSubVer = m_clean_subver;
    }
    stats.fInbound = IsInboundConn();
    stats.m_bip152_highbandwidth_to = m_bip152_hb_to;
    stats.m_bip152_highbandwidth_from = m_bip152_hb_from;
    {
        std::lock_guard<std::mutex> lock{m_send_mutex};
        stats.nSendBytes = m_bytes_sent;
        stats.mapSendBytesPerMsgType = mapSendBytesPerMsgType;
    }
    {
        std::lock_guard<std::mutex> lock{m_recv_mutex};
        stats.nRecvBytes = m_bytes_received;
        stats.mapRecvBytesPerMsgType = mapRecvBytesPerMsgType;
        const TransportStatus info{m_transport->TransportInfo()};
        stats.m_transport_type = info.kind;
        stats.m_session_id = info.session_id ? EncodeHex(std::span<const uint8_t>{info.session_id->begin(), info.session_id->size()}) : std::string{};
    }
    stats.m_permission_flags = m_permission_flags;
    stats.m_last_ping_time = m_last_ping_time;
    stats.m_min_ping_time = m_min_ping_time;
    const CService seen{PeerSeenAddress()};
    stats.addrLocal = seen.HasUsableBytes() ? seen.AddressPortText() : std::string{};
    stats.addr = m_addr;
    stats.addrBind = m_addr_bind;
    stats.m_network = ConnectedNetwork();
    stats.m_conn_type = m_conn_type;
    stats.m_forced_inbound = m_forced_inbound;
    stats.m_cpu_time = m_cpu_time;
}

bool IsNodeFullyConnected(const CNode* node)
{
    // A null pointer gives false. A node marked for disconnection no longer counts, even while it
    // is still listed.
    return node && node->m_handshake_done && !node->m_disconnect;
}

// ---------------------------------------------------------------------------------------------------------------
// CConnman: construction, options, start and stop

CConnman::CConnman(uint64_t seed0, uint64_t seed1, AddrMan& addrman, const NetGroupManager& netgroupman,
                   const CChainParams& params, bool network_active, const ArgsManager& args)
    : m_addrman{addrman}, m_netgroupman{netgroupman}, m_seed0{seed0}, m_seed1{seed1}, m_params{params}, m_args{args}
{
    m_max_addnode = static_cast<int>(MAX_ADDNODE_CONNECTIONS);
    m_max_feeler = MAX_FEELER_CONNECTIONS;
    m_try_another_outbound = false;
    Options defaults;
    defaults.m_peer_connect_timeout = DEFAULT_PEER_CONNECT_TIMEOUT;
    defaults.whitelist_relay = true;
    // Gives the members that come from options a value right away; Start applies the caller's
    // options over them.
    ApplyOptions(defaults);
    m_network_active = !network_active; // so that SetNetworkActive sees a change only when there is one
    m_network_active = network_active;
    SetNetworkActive(network_active);
}

// The threads must have ended before the nodes they use are deleted, and the files are written
// from what StopNodes set aside. After an explicit shutdown the calls find no thread to join, no
// node to stop and no anchor list to write.
CConnman::~CConnman()
{
    InterruptThreads();
    JoinThreads();
    StopNodes();
    WritePeerFiles();
}

// Called by the constructor with defaults and again by Start, before that starts its threads. Most
// members are set without a lock, so it must not run beside them.
void CConnman::ApplyOptions(const Options& options)
{
    m_local_services = options.m_local_services;
    m_max_automatic_connections = options.m_max_automatic_connections;
    const int n{m_max_automatic_connections};
    // Full-relay connections are served first and block-relay ones get the rest: if n is 5 and the
    // full-relay cap is higher, full relay gets 5 and block relay 0.
    m_max_outbound_full_relay = std::min(MAX_OUTBOUND_FULL_RELAY_CONNECTIONS, n);
    m_max_outbound_block_relay = std::min(MAX_BLOCK_RELAY_ONLY_CONNECTIONS, std::max(0, n - m_max_outbound_full_relay));
    m_max_automatic_outbound = m_max_feeler + std::min(n, MAX_OUTBOUND_FULL_RELAY_CONNECTIONS + MAX_BLOCK_RELAY_ONLY_CONNECTIONS);
    // Inbound peers get what the outbound and feeler slots leave of n, never less than zero.
    // DemoteToStaleOutbound seats its stale peers within this number too.
    m_max_inbound = std::max(0, n - m_max_automatic_outbound);
    m_use_addrman_outgoing = options.m_use_addrman_outgoing;
    m_client_interface = options.uiInterface;
    m_msgproc = options.m_msgproc;
    m_banman = options.m_banman;
    m_send_buffer_max = options.nSendBufferMaxSize;
    m_recv_flood_size = options.nReceiveFloodSize;
    m_peer_connect_timeout = options.m_peer_connect_timeout;
    {
        std::lock_guard<std::mutex> lock{m_total_bytes_mutex};
        m_upload_target = options.nMaxOutboundLimit;
    }
    m_whitelist_inbound = options.vWhitelistedRangeIncoming;
    m_whitelist_outbound = options.vWhitelistedRangeOutgoing;
    {
        std::lock_guard<std::mutex> lock{m_added_nodes_mutex};
        // Entries are appended, so those of an earlier call stay in the list; the defaults applied
        // by the constructor contribute none.
        for (const std::string& added_node : options.m_added_nodes) {
            m_added_node_params.push_back(AddedNodeEntry{added_node, /*use_v2=*/true});
        }
    }
    m_binds = options.vBinds;
    m_onion_binds = options.onion_binds;
    m_listen_onion = options.m_listen_onion;
    m_whitelist_forcerelay = options.whitelist_forcerelay;
    m_whitelist_relay = options.whitelist_relay;
    m_capture_messages = options.m_capture_messages;
    m_v2_only_clearnet = options.m_v2_only_clearnet;
}

bool CConnman::Start(CScheduler& scheduler, const Options& options)
{
    ApplyOptions(options);

    // Comes before any thread is started, so a failure can simply return. Without listening, no
    // address is bound and that is not an error.
    if (g_listen && !BindConfiguredAddresses(options)) {
        if (m_client_interface) {
            m_client_interface->ThreadSafeMessageBox(
                bilingual_str::FromLiteral(_("Failed to listen on any port. Use -listen=0 if you want this.")), "",
                STYLE_ERROR);
        }
        return false;
    }

    Proxy i2p_sam;
    if (GetNetworkProxy(NET_I2P, i2p_sam) && options.m_i2p_accept_incoming) {
        m_i2p_sam_session = std::make_unique<i2p::sam::Session>(
            m_args.GetDataDirectory(/*network=*/true) / "i2p_private_key", i2p_sam, &m_interrupt_net);
    }

    m_seed_nodes = options.vSeedNodes;
    if (!m_seed_nodes.empty()) {
        FastRandomContext rng;
        ShuffleNodeOrder(m_seed_nodes, rng);
    }

    if (m_use_addrman_outgoing) {
        m_anchors = ReadAnchors(m_args.GetDataDirectory(/*network=*/true) / "anchors.dat");
        if (m_anchors.size() > MAX_BLOCK_RELAY_ONLY_ANCHORS) m_anchors.resize(MAX_BLOCK_RELAY_ONLY_ANCHORS);
        LogInfo("%i block-relay-only anchors will be tried for connections.\n", m_anchors.size());
    }

    if (m_client_interface) m_client_interface->InitMessage(_("Starting network threads…").Translated());

    m_addresses_initialized = true;

    // Has to exist before the threads that wait on it. m_max_automatic_outbound contains the
    // feeler slots on top of the limit, hence the second bound: with a limit of 3, higher caps and
    // one feeler slot it would be 4, and the semaphore still gets 3.
    if (!m_outbound_semaphore) {
        m_outbound_semaphore = std::make_unique<CountingSemaphore>(
            std::min(m_max_automatic_outbound, m_max_automatic_connections));
    }
    if (!m_addnode_semaphore) m_addnode_semaphore = std::make_unique<CountingSemaphore>(m_max_addnode);

    assert(m_msgproc);

    // After an earlier InterruptThreads both interrupts are still set, and new threads would end
    // at once if they were not reset here.
    m_interrupt_net.Reset();
    m_interrupt_msgproc = false;
    {
        std::lock_guard<std::mutex> lock{m_msgproc_mutex};
        m_msgproc_wake = false;
    }

    // Created before the socket thread, which uses m_wake_watched without a lock. If the pair
    // cannot be made, WakeSocketHandler does nothing and a wait ends by a socket event or its
    // timeout.
    if (!m_wake_watched) {
        auto [watched, signal]{CreateLocalSockPair()};
        if (watched && signal) {
            m_wake_watched = std::move(watched);
            m_wake_signal = std::move(signal);
        } else {
            LogInfo("Socket thread wake-up unavailable (%s): bytes left over by a send wait for its next pass\n",
                    SocketErrorText(WSAGetLastError()));
        }
    }
    assert(!m_thread_net.joinable());
    m_thread_net = std::thread{&util::TraceThread, "net", [this] { ThreadSocketLoop(); }};

    if (m_args.GetBoolOption("-dnsseed", DEFAULT_DNSSEED)) {
        assert(!m_thread_dnsseed.joinable());
        m_thread_dnsseed = std::thread{&util::TraceThread, "dnsseed", [this] { ThreadDNSAddressSeed(); }};
    } else {
        LogInfo("DNS seeding disabled\n");
    }

    assert(!m_thread_addcon.joinable());
    m_thread_addcon = std::thread{&util::TraceThread, "addcon", [this] { ThreadAddedConnections(); }};

    // The socket and added-connections threads are already running at this point, so after this
    // failure the caller still has to interrupt and join them, as the destructor does.
    if (m_use_addrman_outgoing && !options.m_specified_outgoing.empty()) {
        if (m_client_interface) {
            m_client_interface->ThreadSafeMessageBox(
                bilingual_str::FromLiteral(_("Cannot provide specific connections and have addrman find outgoing "
                                             "connections at the same time.")),
                "", STYLE_ERROR);
        }
        return false;
    }

    if (m_use_addrman_outgoing || !options.m_specified_outgoing.empty()) {
        assert(!m_thread_opencon.joinable());
        // The lambda keeps its own copy of the address list, as the thread may outlive the
        // caller's options.
        m_thread_opencon = std::thread{&util::TraceThread, "opencon",
                                       [this, connect = options.m_specified_outgoing] {
                                           ThreadOpenConnections(connect, m_seed_nodes);
                                       }};
    }

    assert(!m_thread_msghand.joinable());
    m_thread_msghand = std::thread{&util::TraceThread, "msghand", [this] { ThreadMessageHandler(); }};

    if (m_i2p_sam_session) {
        assert(!m_thread_i2paccept.joinable());
        m_thread_i2paccept = std::thread{&util::TraceThread, "i2paccept", [this] { ThreadI2PAccept(); }};
    }

    scheduler.scheduleEvery([this] { DumpAddresses(); }, DUMP_PEERS_INTERVAL);
    if (m_netgroupman.HasAsmap()) {
        RunAsmapHealthCheck();
        scheduler.scheduleEvery([this] { RunAsmapHealthCheck(); }, ASMAP_HEALTH_CHECK_INTERVAL);
    }
    return true;
}

void CConnman::InterruptThreads()
{
    {
        // Set under the mutex of the condition: otherwise the message thread could test the flag,
        // miss the notification that follows and sleep out its full wait.
        std::lock_guard<std::mutex> lock{m_msgproc_mutex};
        m_interrupt_msgproc = true;
    }
    m_msgproc_cond.notify_all();

    m_interrupt_net.Interrupt();
    g_proxy_interrupt.Interrupt();

    // A thread blocked on a semaphore does not see m_interrupt_net. One post for each possible
    // slot lets such threads go on and notice the interrupt.
    if (m_outbound_semaphore) {
        for (int i = 0; i < m_max_automatic_outbound; ++i) m_outbound_semaphore->Post();
    }
    if (m_addnode_semaphore) {
        for (int i = 0; i < m_max_addnode; ++i) m_addnode_semaphore->Post();
    }
}

// Blocks until the threads have ended, so InterruptThreads must have been called before. Threads
// never started or already joined are passed over, which allows repeated calls.
void CConnman::JoinThreads()
{
    for (std::thread* thread : {&m_thread_i2paccept, &m_thread_msghand, &m_thread_opencon, &m_thread_addcon,
                                &m_thread_dnsseed, &m_thread_net}) {
        if (thread->joinable()) thread->join();
    }
}

// Deletes the nodes without looking at their reference counts. It may therefore run only after
// JoinThreads, when no snapshot of those threads is left.
void CConnman::StopNodes()
{
    // Only the first call after Start collects anchors; a second one would find m_nodes empty and
    // replace the list by an empty one.
    if (m_addresses_initialized) {
        m_addresses_initialized = false;
        // The anchors are read from the nodes destroyed below; written later, with peers.dat.
        std::vector<CAddress> anchors;
        if (m_use_addrman_outgoing) {
            anchors = BlockRelayOnlyAddresses();
            if (anchors.size() > MAX_BLOCK_RELAY_ONLY_ANCHORS) anchors.resize(MAX_BLOCK_RELAY_ONLY_ANCHORS);
        }
        m_anchors_to_write = std::move(anchors);
    }

    std::vector<CNode*> nodes;
    {
        std::lock_guard<std::recursive_mutex> lock{m_nodes_mutex};
        // Swapped out under the lock and destroyed outside it, so FinalizeNode does not run with
        // m_nodes_mutex held.
        nodes.swap(m_nodes);
    }
    for (CNode* node : nodes) {
        LogDebug(VNLog::NET, "Stopping node, %s", node->DisconnectLogText());
        node->CloseSocketDisconnect();
        DestroyNode(node);
    }
    std::list<CNode*> disconnected;
    {
        std::lock_guard<std::recursive_mutex> lock{m_nodes_mutex};
        disconnected.swap(m_nodes_disconnected);
    }
    for (CNode* node : disconnected) DestroyNode(node);

    m_listen_sockets.clear();
    // Released after the nodes, so that the outbound grants they held are gone before the
    // semaphore itself.
    m_outbound_semaphore.reset();
    m_addnode_semaphore.reset();
}

// Writes only when StopNodes has left a list, and removes it, so a second call does nothing. The
// list may be empty, as it is without addrman connections; the addresses are saved even then.
void CConnman::WritePeerFiles()
{
    if (!m_anchors_to_write) return;
    const std::vector<CAddress> anchors{std::move(*m_anchors_to_write)};
    m_anchors_to_write.reset();
    DumpAddresses();
    if (m_use_addrman_outgoing) DumpAnchors(m_args.GetDataDirectory(/*network=*/true) / "anchors.dat", anchors);
}

void CConnman::SetNetworkActive(bool active)
{
    LogInfo("%s: %s\n", "SetNetworkActive", active ? "true" : "false");
    // The exchange tests and sets in one step, so of two callers asking for the same change just
    // one notifies. Switching off closes no socket here: DisconnectNodes marks and removes the
    // nodes in the socket thread's next pass.
    if (m_network_active.exchange(active) == active) return;
    if (m_client_interface) m_client_interface->NotifyNetworkActiveChanged(active);
}

uint64_t CConnman::LocalServiceFlags() const
{
    // Independent of the configured services, the V2 bit is taken out and the V3 bit is put in.
    return (m_local_services.load() & ~uint64_t{NODE_P2P_V2}) | uint64_t{NODE_P2P_V3};
}

// The id enters the hash ahead of the data, so the same data gives unrelated values for different
// purposes. With the same two seeds the results repeat.
SipHasher24 CConnman::DeterministicRandomizer(uint64_t id) const
{
    return SipHasher24{m_seed0, m_seed1}.WriteUint64(id);
}

uint64_t CConnman::LocalNonceFor(NodeId id) const
{
    return DeterministicRandomizer(RANDOMIZER_ID_LOCAL_NONCE).WriteUint64(static_cast<uint64_t>(id)).Finalize();
}

uint64_t CConnman::EndpointKeyFor(Network net, const CNetAddr& bind, uint16_t port) const
{
    SipHasher24 hasher{DeterministicRandomizer(RANDOMIZER_ID_ENDPOINT_KEY)};
    hasher.WriteUint64(static_cast<uint64_t>(net)).Write(bind.AddressBytes());
    // The address bytes leave the hasher off its 8-byte alignment: the port goes in as 8 little-endian bytes.
    std::array<unsigned char, 8> port_bytes{};
    // Port 8333 is 0x208D and becomes the bytes 8D 20 followed by six zeros.
    for (size_t i = 0; i < 2; ++i) port_bytes[i] = static_cast<unsigned char>(port >> (8 * i));
    return hasher.Write(port_bytes).Finalize();
}

uint16_t CConnman::DefaultPortFor(Network net) const
{
    return net == NET_I2P ? 0 : m_params.DefaultPort();
}

void CConnman::DumpAddresses()
{
    const auto start{SteadyClock::now()};
    SavePeerAddresses(m_args, m_addrman);
    LogDebug(VNLog::NET, "Flushed %d addresses to peers.dat  %dms\n", m_addrman.CountAddresses(),
             Ticks<std::chrono::milliseconds>(SteadyClock::now() - start));
}

void CConnman::NotifyConnectionCount()
{
    size_t count;
    {
        std::lock_guard<std::recursive_mutex> lock{m_nodes_mutex};
        count = m_nodes.size();
    }
    // m_prev_node_count has no lock, as the socket thread is its user. The list's lock has been
    // given up by now, so the interface is not called while holding it.
    if (count == m_prev_node_count) return;
    m_prev_node_count = count;
    if (m_client_interface) m_client_interface->NotifyNumConnectionsChanged(static_cast<int>(count));
}

std::vector<CAddress> CConnman::BlockRelayOnlyAddresses() const
{
    std::vector<CAddress> result;
    std::lock_guard<std::recursive_mutex> lock{m_nodes_mutex};
    for (const CNode* node : m_nodes) {
        // StopNodes saves this list as the anchors for the next start. Stale peers keep their
        // connection type after demotion, so they have to be left out explicitly.
        if (node->IsBlockOnlyConn() && !node->m_is_stale_outbound) result.push_back(node->m_addr);
    }
    return result;
}

// ---------------------------------------------------------------------------------------------------------------
// Disconnection

bool CConnman::DisconnectNode(NodeId id)
{
    std::lock_guard<std::recursive_mutex> lock{m_nodes_mutex};
    for (CNode* node : m_nodes) {
        if (node->GetId() == id) {
            LogDebug(VNLog::NET, "disconnect by id, %s", node->DisconnectLogText());
            // Only a mark: DisconnectNodes closes the socket and takes the node off the list on
            // the socket thread. True therefore means that a node was found, not that it is gone.
            node->m_disconnect = true;
            return true;
        }
    }
    return false;
}

bool CConnman::DisconnectNode(const std::string& name)
{
    std::lock_guard<std::recursive_mutex> lock{m_nodes_mutex};
    for (CNode* node : m_nodes) {
        // A plain text comparison without any lookup. A node opened by host name carries that name
        // in m_addr_name and is found by it, not by its numeric address.
        if (node->m_addr_name == name) {
            LogDebug(VNLog::NET, "disconnect by address%s match, %s",
                     VNLog::g_log_ip_addresses ? "=" + name : std::string{}, node->DisconnectLogText());
            node->m_disconnect = true;
            return true;
        }
    }
    return false;
}

bool CConnman::DisconnectNode(const CSubNet& subnet)
{
    bool disconnected{false};
    std::lock_guard<std::recursive_mutex> lock{m_nodes_mutex};
    for (CNode* node : m_nodes) {
        // Goes through the whole list, as several peers may share the subnet. The overload for one
        // address comes here too, with a subnet made from that address, and so ends every
        // connection from it whatever its port.
        if (subnet.Contains(node->m_addr)) {
            LogDebug(VNLog::NET, "disconnect by subnet%s match, %s",
                     VNLog::g_log_ip_addresses ? "=" + subnet.ToString() : std::string{}, node->DisconnectLogText());
            node->m_disconnect = true;
            disconnected = true;
        }
    }
    return disconnected;
}

bool CConnman::DisconnectNode(const CNetAddr& addr) { return DisconnectNode(CSubNet{addr}); }

// Works in two steps: marked nodes leave m_nodes and lose their sockets, then those that nobody
// references any more are deleted. A node that is still in use waits in m_nodes_disconnected for a
// later pass.
void CConnman::DisconnectNodes()
{
    {
        std::lock_guard<std::recursive_mutex> lock{m_nodes_mutex};
        if (!m_network_active) {
            for (CNode* node : m_nodes) {
                if (!node->m_disconnect) {
                    LogDebug(VNLog::NET, "Network not active, %s\n", node->DisconnectLogText());
                    node->m_disconnect = true;
                }
            }
        }
        // The loop erases from m_nodes, which would invalidate the iterators of a loop over the
        // list itself.
        const std::vector<CNode*> nodes_copy{m_nodes};
        for (CNode* node : nodes_copy) {
            if (!node->m_disconnect) continue;
            m_nodes.erase(std::remove(m_nodes.begin(), m_nodes.end(), node), m_nodes.end());
            // Given back now and not at deletion: a snapshot may hold the node for some time, and
            // its slot would be missing for a replacement until then.
            node->m_outbound_grant.Release();
            node->CloseSocketDisconnect();
            // A stale peer was already taken out of the count by DemoteToStaleOutbound;
            // subtracting it again would make the count too low.
            if (node->IsManualOrFullOutboundConn() && !node->m_is_stale_outbound) {
                --m_network_conn_counts[node->m_addr.ReachableNetwork()];
            }
            node->Release();
            m_nodes_disconnected.push_back(node);
        }
    }
    // m_nodes_disconnected belongs to this thread; the lock only orders it with StopNodes.
    std::list<CNode*> disconnected_copy;
    {
        std::lock_guard<std::recursive_mutex> lock{m_nodes_mutex};
        disconnected_copy = m_nodes_disconnected;
    }
    for (CNode* node : disconnected_copy) {
        // Snapshots take their references from m_nodes, under its lock. A node off that list gets
        // no new ones from them, so a count found at zero here does not rise again that way.
        if (node->GetRefCount() > 0) continue;
        {
            std::lock_guard<std::recursive_mutex> lock{m_nodes_mutex};
            m_nodes_disconnected.remove(node);
        }
        DestroyNode(node);
    }
}

void CConnman::DestroyNode(CNode* node)
{
    assert(node);
    // The message processor still gets the complete node, so this has to come before the delete.
    m_msgproc->FinalizeNode(*node);
    delete node;
}

// ---------------------------------------------------------------------------------------------------------------
// Statistics, counts and traffic

void CConnman::CollectNodeStats(std::vector<NodeStats>& stats) const
{
    stats.clear();
    std::lock_guard<std::recursive_mutex> lock{m_nodes_mutex};
    stats.reserve(m_nodes.size());
    for (CNode* node : m_nodes) {
        NodeStats& s{stats.emplace_back()};
        // Takes the node's own mutexes while m_nodes_mutex is held. Code that holds one of those
        // must therefore not ask for m_nodes_mutex, or the two threads could block each other.
        node->FillStats(s);
        s.m_mapped_as = m_netgroupman.MappedAS(node->m_addr);
    }
}

size_t CConnman::CountNodes(NumConnections flags) const
{
    std::lock_guard<std::recursive_mutex> lock{m_nodes_mutex};
    if (flags == CONNECTIONS_ALL) return m_nodes.size();
    size_t count{0};
    for (const CNode* node : m_nodes) {
        // The flags are tested as bits, so the direction of each node is matched against the one
        // asked for.
        if (flags & (node->IsInboundConn() ? CONNECTIONS_IN : CONNECTIONS_OUT)) ++count;
    }
    return count;
}

bool CConnman::WithNode(NodeId id, const std::function<bool(CNode*)>& func)
{
    std::lock_guard<std::recursive_mutex> lock{m_nodes_mutex};
    for (CNode* node : m_nodes) {
        // False has three causes: no node with this id, one that is not fully connected, or func's
        // own answer. func runs under m_nodes_mutex, which keeps the node alive, so it should not
        // keep the pointer; the mutex is recursive, so it may call back into methods that lock it.
        if (node->GetId() == id) return IsNodeFullyConnected(node) && func(node);
    }
    return false;
}

void CConnman::ForEachFullyConnectedNode(const std::function<void(CNode*)>& func)
{
    std::lock_guard<std::recursive_mutex> lock{m_nodes_mutex};
    for (CNode* node : m_nodes) {
        if (IsNodeFullyConnected(node)) func(node);
    }
}

void CConnman::ForEachFullyConnectedNode(const std::function<void(const CNode*)>& func) const
{
    std::lock_guard<std::recursive_mutex> lock{m_nodes_mutex};
    for (const CNode* node : m_nodes) {
        if (IsNodeFullyConnected(node)) func(node);
    }
}

bool CConnman::NonceIsForeign(uint64_t nonce) const
{
    std::lock_guard<std::recursive_mutex> lock{m_nodes_mutex};
    for (const CNode* node : m_nodes) {
        // Detects a connection to ourselves: the nonce an inbound peer presents is then the one we
        // use on an outbound connection that is still in its handshake. False means the nonce is
        // our own.
        if (!node->IsInboundConn() && !node->m_handshake_done && node->GetLocalNonce() == nonce) return false;
    }
    return true;
}

uint32_t CConnman::MappedASFor(const CNetAddr& addr) const { return m_netgroupman.MappedAS(addr); }

void CConnman::AddSentBytes(uint64_t bytes)
{
    std::lock_guard<std::mutex> lock{m_total_bytes_mutex};
    m_total_bytes_sent += bytes;
    const int64_t now{NodeNowSeconds()};
    // A cycle begins with the first bytes sent after the last one ran out, not at fixed times.
    // These bytes open the new count and are not added to the old one.
    if (m_cycle_start + UploadTimeframe().count() < now) {
        m_cycle_start = now;
        m_cycle_bytes_sent = bytes;
    } else {
        m_cycle_bytes_sent += bytes;
    }
}

uint64_t CConnman::SentByteTotal() const
{
    std::lock_guard<std::mutex> lock{m_total_bytes_mutex};
    return m_total_bytes_sent;
}

uint64_t CConnman::UploadTarget() const
{
    std::lock_guard<std::mutex> lock{m_total_bytes_mutex};
    return m_upload_target;
}

namespace {
/** Seconds left in the upload cycle; the caller holds the byte-total mutex. */
int64_t UploadCycleSecondsLeft(uint64_t target, int64_t cycle_start, int64_t timeframe)
{
    if (target == 0) return 0;
    // No cycle has begun, so the whole timeframe is still ahead.
    if (cycle_start == 0) return timeframe;
    return std::max<int64_t>(0, cycle_start + timeframe - NodeNowSeconds());
}
} // namespace

std::chrono::seconds CConnman::UploadCycleTimeLeft() const
{
    std::lock_guard<std::mutex> lock{m_total_bytes_mutex};
    return std::chrono::seconds{UploadCycleSecondsLeft(m_upload_target, m_cycle_start, UploadTimeframe().count())};
}

uint64_t CConnman::UploadBytesLeft() const
{
    std::lock_guard<std::mutex> lock{m_total_bytes_mutex};
    if (m_upload_target == 0) return 0;
    // Compared before subtracting, as the unsigned difference would wrap once more than the target
    // was sent. Zero is also the answer without a target, so a caller that needs the difference
    // has to ask UploadTarget.
    return m_cycle_bytes_sent >= m_upload_target ? 0 : m_upload_target - m_cycle_bytes_sent;
}

bool CConnman::OutboundTargetReached(bool historical_block_serving) const
{
    std::lock_guard<std::mutex> lock{m_total_bytes_mutex};
    if (m_upload_target == 0) return false;
    if (!historical_block_serving) return m_cycle_bytes_sent >= m_upload_target;
    const int64_t left{UploadCycleSecondsLeft(m_upload_target, m_cycle_start, UploadTimeframe().count())};
    // At least 1, since the next line divides by it.
    const int64_t spacing{std::max<int64_t>(1, m_params.GetConsensus().nTargetSpacing)};
    // Serving old blocks stops early to keep room for the new ones expected until the cycle ends,
    // each at full size: 6000 seconds left at a spacing of 600 reserve ten blocks.
    const uint64_t buffer{static_cast<uint64_t>(left / spacing) * MAX_BLOCK_SERIALIZED_SIZE_FOR_UPLOAD};
    // The reserve alone uses up the target, so no old blocks are served; this also keeps the
    // subtraction below from wrapping.
    if (buffer >= m_upload_target) return true;
    return m_cycle_bytes_sent >= m_upload_target - buffer;
}

// ---------------------------------------------------------------------------------------------------------------
// The "net" thread

CConnman::NodesSnapshot::NodesSnapshot(const CConnman& connman, bool shuffle)
{
    {
        std::lock_guard<std::recursive_mutex> lock{connman.m_nodes_mutex};
        m_nodes_copy = connman.m_nodes;
        // Counted under the same lock as the copy. Otherwise DisconnectNodes could remove and
        // delete a node between the two.
        for (CNode* node : m_nodes_copy) node->AddRef();
    }
    if (shuffle) {
        FastRandomContext rng;
        ShuffleNodeOrder(m_nodes_copy, rng);
    }
}

CConnman::NodesSnapshot::~NodesSnapshot()
{
    // Needs no lock, as the count is atomic. A node whose last reference goes here is deleted by
    // DisconnectNodes, not by this thread.
    for (CNode* node : m_nodes_copy) node->Release();
}

// Removal comes first in each pass, so nodes marked during the last one are neither waited on
// again nor included in the reported count.
void CConnman::ThreadSocketLoop()
{
    while (!m_interrupt_net) {
        DisconnectNodes();
        NotifyConnectionCount();
        ServiceSockets();
    }
}

void CConnman::ServiceSockets()
{
    Sock::EventsPerSock events_per_sock;
    {
        // Lives until the sockets have been handled, so no node of the wait can be deleted
        // meanwhile. It ends before new connections are accepted.
        const NodesSnapshot snap{*this, /*shuffle=*/false};
        events_per_sock = CollectWaitSockets(snap.Nodes());
        if (m_wake_watched) events_per_sock.emplace(m_wake_watched, Sock::EventRequest{Sock::READABLE});
        // Any one socket can carry out the wait for the whole set. With nothing to wait for, or
        // after a failed wait, the sleep keeps the loop from spinning; an interrupt ends it early.
        if (events_per_sock.empty() || !events_per_sock.begin()->first->WaitMany(SELECT_TIMEOUT, events_per_sock)) {
            m_interrupt_net.SleepFor(SELECT_TIMEOUT);
        }
        if (m_wake_watched) {
            const auto it{events_per_sock.find(m_wake_watched)};
            if (it != events_per_sock.end() && (it->second.ready & Sock::READABLE)) {
                // Cleared before the drain: a wake-up after this point writes a new byte and ends the next wait.
                m_wake_pending = false;
                std::array<uint8_t, 64> drain;
                while (m_wake_watched->Recv(drain.data(), drain.size(), 0) > 0) {
                }
            }
        }
        SocketHandlerConnected(snap.Nodes(), events_per_sock);
    }
    AcceptReadyListeners(events_per_sock);
}

Sock::EventsPerSock CConnman::CollectWaitSockets(std::span<CNode* const> nodes)
{
    Sock::EventsPerSock events_per_sock;
    events_per_sock.reserve(m_listen_sockets.size() + nodes.size());
    // While accepting is paused the listeners would wake every wait at once.
    if (!AcceptPaused()) {
        for (const auto& [sock, permissions] : m_listen_sockets) events_per_sock.emplace(sock, Sock::EventRequest{Sock::READABLE});
    }
    for (CNode* node : nodes) {
        // Leaving a paused node unread lets the system's receive buffer fill up, and TCP then
        // slows the peer down.
        const bool select_recv{!node->m_pause_recv};
        bool select_send;
        {
            std::lock_guard<std::mutex> lock{node->m_send_mutex};
            // The transport is told whether a message waits in the queue, so its answer covers
            // both bytes it already holds and those it could produce from the queue.
            const PendingBytes pending{node->m_transport->PendingSendBytes(!node->m_send_queue.empty())};
            select_send = !pending.bytes.empty() || pending.more;
        }
        if (!select_recv && !select_send) continue;
        // The send mutex has been released by now. Where both are needed at once, as in
        // SocketSendData, the send mutex comes first.
        std::lock_guard<std::mutex> lock{node->m_sock_mutex};
        if (!node->m_sock) continue;
        Sock::EventMask wanted{select_recv ? Sock::READABLE : Sock::EventMask{0}};
        if (select_send) wanted |= Sock::WRITABLE;
        events_per_sock.emplace(node->m_sock, Sock::EventRequest{wanted});
    }
    return events_per_sock;
}

// Handles each node once per pass: send, then read, then check for timeouts. A node whose socket
// was not part of the wait gets no events but still has its timeouts checked.
void CConnman::SocketHandlerConnected(std::span<CNode* const> nodes, const Sock::EventsPerSock& events_per_sock)
{
    const auto now{GetTime<std::chrono::microseconds>()};
    if (m_recv_buffer.size() != SOCKET_RECEIVE_BUFFER_SIZE) m_recv_buffer.resize(SOCKET_RECEIVE_BUFFER_SIZE);
    for (CNode* node : nodes) {
        if (m_interrupt_net) return;
        bool recv_set{false}, send_set{false}, error_set{false};
        {
            // The socket may have been closed since the wait began, and holding the lock keeps it
            // in place only for this lookup. That is why it is tested again before the read.
            std::lock_guard<std::mutex> lock{node->m_sock_mutex};
            if (!node->m_sock) continue;
            const auto it{events_per_sock.find(node->m_sock)};
            if (it != events_per_sock.end()) {
                recv_set = it->second.ready & Sock::READABLE;
                send_set = it->second.ready & Sock::WRITABLE;
                error_set = it->second.ready & Sock::ERROR_PENDING;
            }
        }
        if (send_set) {
            std::pair<size_t, bool> sent;
            {
                std::lock_guard<std::mutex> lock{node->m_send_mutex};
                sent = SocketSendData(*node);
            }
            if (sent.first > 0) {
                AddSentBytes(sent.first);
                // A node that still has data to send is not read in the same pass, unless an error is pending.
                if (sent.second && !error_set) recv_set = false;
            }
        }
        // A pending error also leads to a read, because Recv then reports the failure and the
        // branches below close the node.
        if (recv_set || error_set) {
            ssize_t bytes;
            int err{0};
            {
                std::lock_guard<std::mutex> lock{node->m_sock_mutex};
                if (!node->m_sock) continue;
                // One read of at most one buffer per node and pass, so a fast peer cannot keep the
                // others waiting.
                bytes = node->m_sock->Recv(m_recv_buffer.data(), m_recv_buffer.size(), 0);
                if (bytes < 0) err = WSAGetLastError();
            }
            if (bytes > 0) {
                bool complete{false};
                // Messages completed before the bytes that failed are still queued below, and the
                // whole chunk counts as received.
                if (!node->AbsorbReceivedBytes(std::span<const uint8_t>{m_recv_buffer.data(), size_t(bytes)}, complete)) {
                    LogDebug(VNLog::NET, "receiving message bytes failed, %s\n", node->DisconnectLogText());
                    node->CloseSocketDisconnect();
                }
                AddReceivedBytes(static_cast<uint64_t>(bytes));
                if (complete) {
                    node->QueueReceivedForProcessing();
                    SignalMessageHandler();
                }
            } else if (bytes == 0) {
                if (!node->m_disconnect) LogDebug(VNLog::NET, "socket closed, %s\n", node->DisconnectLogText());
                node->CloseSocketDisconnect();
            } else if (!IsIgnoredSocketError(err)) {
                if (!node->m_disconnect) {
                    LogDebug(VNLog::NET, "socket recv error, %s: %s\n", node->DisconnectLogText(), SocketErrorText(err));
                }
                node->CloseSocketDisconnect();
            }
        }
        // Only marks the node; the next pass removes it.
        if (InactivityCheck(*node, now)) node->m_disconnect = true;
    }
}

// Moves messages from the queue through the transport to the socket until there is nothing left or
// the socket takes no more. The caller must hold the node's m_send_mutex. Returns the bytes
// written and whether some were left, and leaves the traffic total to the caller, who adds it
// after releasing that mutex.
std::pair<size_t, bool> CConnman::SocketSendData(CNode& node)
{
    auto it{node.m_send_queue.begin()};
    size_t sent{0};
    bool data_left{false};
    while (true) {
        if (it != node.m_send_queue.end()) {
            // Measured before the transport gets hold of the message, so that exactly the amount
            // PushMessage added is taken off again.
            const size_t usage{MessageMemoryUsage(*it)};
            if (node.m_transport->QueueMessageToSend(*it)) {
                node.m_send_memusage -= usage;
                // A message the transport refuses stays where it is and is offered again in the
                // next round, after the bytes ahead of it have been written. One that exceeds the
                // send limit would block the queue for good, so it is dropped below.
                ++it;
            } else if (node.m_transport->ExceedsSendLimit(*it)) {
                LogDebug(VNLog::NET, "dropping oversized %s (%u bytes) for peer=%d\n", it->m_type, it->data.size(),
                         node.GetId());
                node.m_send_memusage -= usage;
                ++it;
            }
        }
        // Asked after the message was handed over, with the iterator already moved on, so the
        // transport knows whether another one follows.
        const PendingBytes pending{node.m_transport->PendingSendBytes(it != node.m_send_queue.end())};
        data_left = !pending.bytes.empty();
        if (!data_left) break;
        ssize_t written;
        int err{0};
        {
            std::lock_guard<std::mutex> lock{node.m_sock_mutex};
            if (!node.m_sock) break;
            written = node.m_sock->Send(pending.bytes.data(), pending.bytes.size(), 0);
            if (written < 0) err = WSAGetLastError();
        }
        if (written > 0) {
            node.m_last_send = NodeNowSeconds();
            node.m_bytes_sent += static_cast<uint64_t>(written);
            // Read before MarkBytesSent, which changes the transport's buffer that pending refers
            // to.
            const size_t offered{pending.bytes.size()};
            if (!pending.type.empty()) node.mapSendBytesPerMsgType[pending.type] += static_cast<uint64_t>(written);
            node.m_transport->MarkBytesSent(static_cast<size_t>(written));
            sent += static_cast<size_t>(written);
            // A partial write means the socket's buffer is full; trying again now would be in
            // vain, so the rest waits until the socket is writable.
            if (static_cast<size_t>(written) != offered) break;
        } else {
            if (written < 0 && !IsIgnoredSocketError(err)) {
                LogDebug(VNLog::NET, "socket send error, %s: %s\n", node.DisconnectLogText(), SocketErrorText(err));
                // The block above has released m_sock_mutex, which this call locks itself.
                node.CloseSocketDisconnect();
            }
            break;
        }
    }
    const bool full{m_send_buffer_max < node.m_send_memusage + node.m_transport->SendBufferUsage()};
    const bool was_paused{node.m_pause_send};
    // Set only when the pause begins, so it measures how long the buffer has been full without a
    // break. InactivityCheck compares it in microseconds.
    if (full && !was_paused) node.m_send_full_since = GetTime<std::chrono::microseconds>().count();
    node.m_pause_send = full;
    // The message handler stopped reading this peer's requests while its buffer was full and may be asleep with
    // nothing else to do: without a wake-up, a peer fetching large blocks would wait out its timer for every few.
    if (was_paused && !full) SignalMessageHandler();
    // With the queue used up, the amounts added and subtracted must cancel out; a remainder would
    // in time pause sending for no reason.
    if (it == node.m_send_queue.end()) assert(node.m_send_memusage == 0);
    node.m_send_queue.erase(node.m_send_queue.begin(), it);
    return {sent, data_left};
}

bool CConnman::ShouldCheckInactivity(const CNode& node, std::chrono::microseconds now) const
{
    // m_connected and the timeout are in seconds and now is in microseconds. A connection made at
    // second 100 with a timeout of 60 is checked once now exceeds 160,000,000.
    return (node.m_connected + m_peer_connect_timeout) * 1'000'000 < now.count();
}

// Returns true when the node should be dropped. Nothing is tested during the first
// m_peer_connect_timeout seconds, so each test below may assume that the peer has had its time to
// start.
bool CConnman::InactivityCheck(const CNode& node, std::chrono::microseconds now) const
{
    if (!ShouldCheckInactivity(node, now)) return false;
    const int64_t now_us{now.count()};
    const int64_t last_send{node.m_last_send}, last_recv{node.m_last_recv};
    if (last_recv == 0 || last_send == 0) {
        std::string suffix;
        if (last_recv == 0) suffix += ", never received from peer";
        if (last_send == 0) suffix += ", never sent to peer";
        LogDebug(VNLog::NET, "socket no message in first %i seconds%s, %s\n", m_peer_connect_timeout, suffix,
                 node.DisconnectLogText());
        return true;
    }
    if (now_us > (last_send + TIMEOUT_INTERVAL) * 1'000'000) {
        LogDebug(VNLog::NET, "socket sending timeout: %is, %s\n", now_us / 1'000'000 - last_send, node.DisconnectLogText());
        return true;
    }
    if (now_us > (last_recv + TIMEOUT_INTERVAL) * 1'000'000) {
        LogDebug(VNLog::NET, "socket receive timeout: %is, %s\n", now_us / 1'000'000 - last_recv, node.DisconnectLogText());
        return true;
    }
    // A peer that reads very slowly keeps m_last_send recent and passes the tests above, so a
    // buffer that stays full has a limit of its own.
    if (node.m_pause_send && now_us > node.m_send_full_since + TIMEOUT_INTERVAL * 1'000'000) {
        LogDebug(VNLog::NET, "send buffer full for %is, %s\n", (now_us - node.m_send_full_since) / 1'000'000,
                 node.DisconnectLogText());
        return true;
    }
    // The handshake has no timer of its own: being unfinished when the checks begin is enough.
    if (!node.m_handshake_done) {
        if (node.m_transport->TransportInfo().kind == TransportKind::DETECTING) {
            LogDebug(VNLog::NET, "V2 handshake timeout, %s\n", node.DisconnectLogText());
        } else {
            LogDebug(VNLog::NET, "version handshake timeout, %s\n", node.DisconnectLogText());
        }
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------------------------
// The "msghand" thread and sending

void CConnman::SignalMessageHandler()
{
    {
        // The flag outlasts the notification: if the message thread is busy when the signal comes,
        // its next wait finds the flag and returns at once.
        std::lock_guard<std::mutex> lock{m_msgproc_mutex};
        m_msgproc_wake = true;
    }
    m_msgproc_cond.notify_one();
}

void CConnman::WakeSocketHandler()
{
    // One pending byte is enough to end a wait, so further calls return early until the socket
    // thread clears the flag. Without a socket pair there is nothing to write to.
    if (!m_wake_signal || m_wake_pending.exchange(true)) return;
    const uint8_t byte{0};
    // A full pair already holds wake-ups. Any other failure only costs the wait's timeout; the next call tries again.
    if (m_wake_signal->Send(&byte, 1, 0) < 0 && !IsIgnoredSocketError(WSAGetLastError())) m_wake_pending = false;
}

void CConnman::ThreadMessageHandler()
{
    // Held for the life of the thread, sleeps included, so other code can get this mutex only
    // before the thread starts or after it ends.
    std::lock_guard<std::mutex> processing_lock{*m_processing_mutex};
    while (!m_interrupt_msgproc) {
        bool more_work{false};
        {
            // Shuffled anew in each pass so that no peer is served first every time. The snapshot
            // ends before the wait below, which leaves removed nodes free for deletion while this
            // thread sleeps.
            const NodesSnapshot snap{*this, /*shuffle=*/true};
            for (CNode* node : snap.Nodes()) {
                if (node->m_disconnect) continue;
                const int64_t cpu_start{ThreadCpuTimeNanos()};
                // Charged to the node on each way out of the loop body, an interrupted one
                // included. A difference below zero counts as nothing.
                const auto charge_cpu = [&] {
                    node->m_cpu_time += static_cast<uint64_t>(std::max<int64_t>(0, ThreadCpuTimeNanos() - cpu_start));
                };
                const bool more{m_msgproc->ProcessMessages(*node, m_interrupt_msgproc)};
                // A peer whose send buffer is full gets no immediate further pass, as its requests
                // could not be answered and the loop would spin. SocketSendData signals this
                // thread when there is room again.
                if (more && !node->m_pause_send) more_work = true;
                // The socket thread left this node out of its wait while its queue was full: it would read again only
                // at the wait's timeout, and a queue of a few large blocks can run dry before that. The pause may have
                // begun while these messages were processed, so the pop that lifted it says so, not a look before.
                if (node->m_recv_resumed.exchange(false)) WakeSocketHandler();
                if (m_interrupt_msgproc) {
                    charge_cpu();
                    return;
                }
                m_msgproc->SendMessages(*node);
                if (m_interrupt_msgproc) {
                    charge_cpu();
                    return;
                }
                charge_cpu();
            }
        }
        std::unique_lock<std::mutex> lock{m_msgproc_mutex};
        if (!more_work) {
            // The timeout makes sure that SendMessages runs regularly even when nothing arrives.
            // The predicate covers signals given during the pass and wake-ups without a cause.
            m_msgproc_cond.wait_until(lock, SteadyClock::now() + MESSAGE_HANDLER_WAIT,
                                      [this] { return m_msgproc_wake || m_interrupt_msgproc; });
        }
        // Clearing this without having waited loses nothing, as the next pass visits the nodes
        // again anyway.
        m_msgproc_wake = false;
    }
}

// Queues a message and, when nothing else is under way, tries to send it at once on the calling
// thread. The caller must keep the node alive, for instance through a snapshot.
void CConnman::PushMessage(CNode* node, CSerializedNetMsg&& msg)
{
    LogDebug(VNLog::NET, "sending %s (%d bytes) peer=%d\n", msg.m_type, msg.data.size(), node->GetId());
    if (m_capture_messages) CaptureMessageHook(node->m_addr, msg.m_type, msg.data, /*is_incoming=*/false);
    size_t bytes_sent{0};
    bool data_left{false};
    {
        std::lock_guard<std::mutex> lock{node->m_send_mutex};
        // Looked at before the message is queued: it shows whether bytes were already waiting and
        // whether the transport could take a message now, which it cannot while its handshake is
        // unfinished.
        const PendingBytes pending{node->m_transport->PendingSendBytes(/*have_next_message=*/true)};
        const bool queue_was_idle{pending.bytes.empty() && node->m_send_queue.empty()};
        const bool transport_ready{pending.more};
        node->m_send_memusage += MessageMemoryUsage(msg);
        // The message is queued even above the limit. The pause merely tells the message thread to
        // produce less, and the send below may lift it again.
        if (m_send_buffer_max < node->m_send_memusage + node->m_transport->SendBufferUsage() && !node->m_pause_send) {
            node->m_send_full_since = GetTime<std::chrono::microseconds>().count();
            node->m_pause_send = true;
        }
        node->m_send_queue.push_back(std::move(msg));
        // If something was waiting already, the socket thread is in charge of it and will send
        // this message in its turn.
        if (queue_was_idle && transport_ready) std::tie(bytes_sent, data_left) = SocketSendData(*node);
    }
    // Done after m_send_mutex is released, so the lock on the totals is not nested in it.
    if (bytes_sent) AddSentBytes(bytes_sent);
    // The "net" thread did not watch this socket for writing when it began its wait (nothing was pending then):
    // without a wake-up the rest of a large message would wait for the wait's timeout.
    if (data_left) WakeSocketHandler();
}

// ---------------------------------------------------------------------------------------------------------------
// Stale outbound peers and extra peers

bool CConnman::DemoteToStaleOutbound(CNode& node, uint32_t max_stale_outbound)
{
    // Demoting twice would lower the network count twice, so it is refused as an internal error.
    CHECK_NONFATAL(!node.m_is_stale_outbound);
    std::lock_guard<std::recursive_mutex> lock{m_nodes_mutex};
    // Decided under the lock that also covers the counting, so two calls cannot both take the last
    // free place.
    if (node.m_disconnect) return false;
    uint32_t stale{0}, occupied{0};
    int same_type{0};
    for (const CNode* other : m_nodes) {
        if (other->m_disconnect) continue;
        // A stale peer uses up a place from the inbound share, so it is added to the inbound peers
        // in occupied.
        if (other->m_is_stale_outbound) {
            ++stale;
            ++occupied;
        } else if (other->IsInboundConn()) {
            ++occupied;
        }
        if (other->m_conn_type == node.m_conn_type) ++same_type;
    }
    if (stale >= max_stale_outbound) {
        LogDebug(VNLog::NET, "peer lacks NODE_BLAKE2B and already have %u stale outbound peers (limit %u), %s\n", stale,
                 max_stale_outbound, node.DisconnectLogText());
        node.m_disconnect = true;
        return false;
    }
    const int target{node.IsFullOutboundConn() ? m_max_outbound_full_relay : m_max_outbound_block_relay};
    // The node is itself in m_nodes and part of same_type, hence the strict comparison: with a
    // target of 8, a count of 8 including this node passes and 9 does not. The log line subtracts
    // it again.
    if (same_type > target) {
        LogDebug(VNLog::NET, "peer lacks NODE_BLAKE2B and the outbound target is already full (%d/%d), %s\n",
                 same_type - 1, target, node.DisconnectLogText());
        node.m_disconnect = true;
        return false;
    }
    if (static_cast<int64_t>(occupied) >= m_max_inbound) {
        LogDebug(VNLog::NET, "peer lacks NODE_BLAKE2B and no room within -maxconnections, %s\n", node.DisconnectLogText());
        node.m_disconnect = true;
        return false;
    }
    // The mark must go together with the count below: DisconnectNodes skips its own decrement for
    // marked nodes.
    node.m_is_stale_outbound = true;
    // Frees the outbound slot, so a replacement can be opened while this connection stays.
    node.m_outbound_grant.Release();
    if (IsManualOrFullOutboundConn(node.m_conn_type)) --m_network_conn_counts[node.m_addr.ReachableNetwork()];
    ++stale;
    LogDebug(VNLog::NET, "connected to stale outbound peer (%u/%u), %s\n", stale, max_stale_outbound,
             ConnectionTypeName(node.m_conn_type));
    return true;
}

void CConnman::SetTryNewOutboundPeer(bool flag)
{
    m_try_another_outbound = flag;
    LogDebug(VNLog::NET, "setting try another outbound peer=%s\n", flag ? "true" : "false");
}

void CConnman::StartExtraBlockRelayPeers()
{
    LogDebug(VNLog::NET, "enabling extra block-relay-only peers\n");
    m_start_extra_block_relay = true;
}

namespace {
/** Handshaken, live, non-stale nodes of one type above the target. */
int ExtraOfType(const std::vector<CNode*>& nodes, ConnectionType type, int target)
{
    int count{0};
    for (const CNode* node : nodes) {
        // Unfinished handshakes are not counted, as such a peer may never become usable; stale
        // peers have given up their slot.
        if (node->m_handshake_done && !node->m_disconnect && node->m_conn_type == type && !node->m_is_stale_outbound) {
            ++count;
        }
    }
    return std::max(0, count - target);
}
} // namespace

int CConnman::ExtraFullOutboundCount() const
{
    std::lock_guard<std::recursive_mutex> lock{m_nodes_mutex};
    return ExtraOfType(m_nodes, ConnectionType::OUTBOUND_FULL_RELAY, m_max_outbound_full_relay);
}

int CConnman::ExtraBlockRelayCount() const
{
    std::lock_guard<std::recursive_mutex> lock{m_nodes_mutex};
    return ExtraOfType(m_nodes, ConnectionType::BLOCK_RELAY, m_max_outbound_block_relay);
}

bool CConnman::HasSeveralOutboundOnNetwork(Network net) const
{
    std::lock_guard<std::recursive_mutex> lock{m_nodes_mutex};
    // Manual and full-relay connections are counted here. With more than one on the network,
    // dropping one still leaves the network connected.
    return m_network_conn_counts[net] > 1;
}
