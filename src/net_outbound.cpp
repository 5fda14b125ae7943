// Opening outbound connections: the checks before a connection, resolving and reaching the destination (directly,
// through a SOCKS5 proxy, the name proxy or the I2P SAM bridge), building the node, and the lookups that keep the
// node from connecting twice to one peer.

#include <net.h>

#include <addrman.h>
#include <banman.h>
#include <chainparams.h>
#include <logging.h>
#include <netbase.h>
#include <netgroup.h>
#include <random.h>
#include <util/strencodings.h>
#include <util/time.h>

#include <algorithm>
#include <cassert>
#include <cstdlib>

namespace {

/** Transient I2P sessions kept for reuse after a failed connect. */
constexpr size_t MAX_UNUSED_I2P_SESSIONS{10};

/** The time given to every resolved destination address. */
constexpr int64_t RESOLVED_ADDRESS_TIME{100000000};

} // namespace

// I2P destinations get port 0, because the SAM version in common use has no ports. An ordinary
// host name or numeric address is not a special name and gets the chain's default port.
uint16_t CConnman::DefaultPortFor(const std::string& dest) const
{
    CNetAddr special;
    if (special.SetFromSpecialName(dest) && special.ReachableNetwork() == NET_I2P) return 0;
    return m_params.DefaultPort();
}

// Applies only with -v2onlyclearnet. IPv4 and IPv6 targets need encryption; a target with a known
// address on another network, such as an onion service, does not.
bool CConnman::RequiresEncryptedTransport(const CNetAddr& target, std::string_view dest) const
{
    if (!m_v2_only_clearnet) return false;
    const Network net{target.GroupingNetwork()};
    if (net == NET_IPV4 || net == NET_IPV6) return true;
    // A name that was not resolved here may lead to a clearnet host behind the name proxy, so it
    // is treated as clearnet.
    return !target.HasUsableBytes() && !dest.empty();
}

// No reference is taken and the lock is released on return, so the pointer may go stale. The
// callers here only test it for null; using the node needs the lock held around the call.
CNode* CConnman::NodeByName(const std::string& name)
{
    std::lock_guard<std::recursive_mutex> lock{m_nodes_mutex};
    for (CNode* node : m_nodes) {
        if (node->m_addr_name == name) return node;
    }
    return nullptr;
}

// The cast picks the comparison without the port: a peer at the same address on another port
// matches.
CNode* CConnman::NodeByNetAddress(const CNetAddr& addr)
{
    std::lock_guard<std::recursive_mutex> lock{m_nodes_mutex};
    for (CNode* node : m_nodes) {
        if (static_cast<const CNetAddr&>(node->m_addr) == addr) return node;
    }
    return nullptr;
}

// Unlike NodeByNetAddress, this compares the port as well, so another port at the same address is
// no match.
CNode* CConnman::NodeByService(const CService& addr)
{
    std::lock_guard<std::recursive_mutex> lock{m_nodes_mutex};
    for (CNode* node : m_nodes) {
        if (static_cast<const CService&>(node->m_addr) == addr) return node;
    }
    return nullptr;
}

// The second lookup finds peers opened by name whose name is written exactly as this address and
// port.
bool CConnman::IsConnectedToAddress(const CAddress& addr)
{
    return NodeByNetAddress(addr) != nullptr || NodeByName(addr.AddressPortText()) != nullptr;
}

// A null dest means an automatic connection to addr, which is checked for bans, local addresses
// and existing peers. With a dest, only an existing node of that name stops it here. Every early
// return leaves the grant with the caller, and failure is not reported.
void CConnman::OpenConnection(const CAddress& addr, bool count_failure, SemaphoreGrant&& grant, const char* dest,
                              ConnectionType conn_type, bool use_v2)
{
    assert(conn_type != ConnectionType::INBOUND);
    if (m_interrupt_net || !m_network_active) return;
    if (!dest) {
        if (m_banman && (m_banman->IsDiscouragedAddress(addr) || m_banman->IsBannedAddress(addr))) return;
        if (IsLocalAddress(addr)) return;
        if (IsConnectedToAddress(addr)) return;
    } else if (NodeByName(dest)) {
        return;
    }

    CNode* node{ConnectNode(addr, dest, count_failure, conn_type, use_v2)};
    if (!node) return;
    node->m_outbound_grant.Release();
    node->m_outbound_grant = std::move(grant);

    // The message processor must know the node before it enters m_nodes, where other threads can
    // find it.
    m_msgproc->InitializeNode(*node, LocalServiceFlags());

    {
        std::lock_guard<std::recursive_mutex> lock{m_nodes_mutex};
        m_nodes.push_back(node);
        // Only manual and full-relay peers count, so a network reached solely through block-relay
        // peers or feelers still looks unserved to PickUnderservedNetwork.
        if (IsManualOrFullOutboundConn(conn_type)) ++m_network_conn_counts[node->m_addr.ReachableNetwork()];
    }
    // Both threads may be in their waits, which know nothing of the new node: without a wake-up our key would go out
    // at the socket wait's timeout and our version be queued at the message handler's, a pause at the start of every
    // connection.
    WakeSocketHandler();
    SignalMessageHandler();
}

// Builds the list of targets, tries them in order and returns a node for the first one that
// connects, or null if none does. The node is not yet in m_nodes; OpenConnection adds it.
CNode* CConnman::ConnectNode(CAddress addr, const char* dest, bool count_failure, ConnectionType conn_type,
                             bool use_v2)
{
    assert(conn_type != ConnectionType::INBOUND);
    if (!dest) {
        if (IsLocalAddress(addr)) return nullptr;
        if (NodeByService(addr)) {
            LogInfo("Failed to open new connection, already connected\n");
            return nullptr;
        }
    }

    // The age is in hours: an address last seen 5400 seconds ago shows as 1.5. A named destination
    // has no such time and shows 0.0.
    LogDebug(VNLog::NET, "trying v3 connection %s lastseen=%.1fhrs\n", dest ? dest : addr.AddressPortText(),
             dest ? 0.0 : (GetTime<std::chrono::seconds>().count() - addr.nTime) / 3600.0);

    const uint16_t default_port{dest ? DefaultPortFor(std::string{dest}) : m_params.DefaultPort()};

    std::vector<CAddress> targets;
    if (dest) {
        // With a name proxy configured, DNS lookup is turned off so that host names go to the
        // proxy and not to the local resolver. Numeric addresses still resolve.
        std::vector<CService> resolved{ResolveServicesImpl(dest, default_port, g_allow_name_lookup && !NameProxyConfigured(),
                                                           256, g_name_lookup)};
        if (!resolved.empty()) {
            FastRandomContext rng;
            // Spreads the attempts over all addresses of a name instead of favoring the resolver's
            // first one.
            std::shuffle(resolved.begin(), resolved.end(), rng);
            for (const CService& service : resolved) {
                addr = CAddress{ReclassifyCJDNS(service), NODE_NONE, RESOLVED_ADDRESS_TIME};
                if (!addr.HasUsableBytes()) {
                    LogDebug(VNLog::NET, "Resolver returned invalid address %s for %s\n", addr.AddressPortText(), dest);
                    return nullptr;
                }
                // NodeByService takes this mutex again, which works because it is recursive. One
                // address that is already connected gives up the whole destination, not just that
                // address.
                std::lock_guard<std::recursive_mutex> lock{m_nodes_mutex};
                if (NodeByService(addr)) {
                    LogInfo("Not opening a connection to %s, already connected to %s\n", dest, addr.AddressPortText());
                    return nullptr;
                }
                targets.push_back(addr);
            }
        } else {
            // The name did not resolve, so the caller's addr goes in as it is. If that is an empty
            // address, the loop below takes the name-proxy branch.
            targets.push_back(addr);
        }
    } else {
        targets.push_back(addr);
    }

    CService addr_bind;
    for (const CAddress& target : targets) {
        // Only this target is skipped; a later one on another network may still be tried without
        // encryption.
        if (RequiresEncryptedTransport(target, dest ? std::string_view{dest} : std::string_view{}) && !use_v2) {
            LogDebug(VNLog::NET, "skipping v1 connection to %s (-v2onlyclearnet)\n", target.AddressPortText());
            continue;
        }
        std::unique_ptr<Sock> sock;
        std::unique_ptr<i2p::sam::Session> transient_session;
        if (target.HasUsableBytes()) {
            Proxy proxy;
            const bool have_proxy{GetNetworkProxy(target.ReachableNetwork(), proxy)};
            bool proxy_failed{false};
            if (target.ReachableNetwork() == NET_I2P && have_proxy) {
                i2p::Connection conn;
                bool connected;
                // The persistent session is shared by connections. Without one, each connection
                // gets its own transient session, reused from the front of the queue when
                // possible.
                if (m_i2p_sam_session) {
                    connected = m_i2p_sam_session->Connect(target, conn, proxy_failed);
                } else {
                    {
                        // The lock covers the queue only. Connecting may take long and must not
                        // hold up other users of the queue.
                        std::lock_guard<std::mutex> lock{m_unused_i2p_sessions_mutex};
                        if (m_unused_i2p_sessions.empty()) {
                            transient_session = std::make_unique<i2p::sam::Session>(proxy, &m_interrupt_net);
                        } else {
                            transient_session.swap(m_unused_i2p_sessions.front());
                            m_unused_i2p_sessions.pop_front();
                        }
                    }
                    connected = transient_session->Connect(target, conn, proxy_failed);
                    if (!connected) {
                        std::lock_guard<std::mutex> lock{m_unused_i2p_sessions_mutex};
                        // A session whose connect failed is kept for the next attempt, up to ten
                        // of them. With the queue full, the reset below destroys it.
                        if (m_unused_i2p_sessions.size() < MAX_UNUSED_I2P_SESSIONS) {
                            m_unused_i2p_sessions.push_back(std::move(transient_session));
                        }
                        transient_session.reset();
                    }
                }
                if (connected) {
                    sock = std::move(conn.sock);
                    addr_bind = CAddress{conn.local, NODE_NONE};
                }
            } else if (have_proxy) {
                LogDebug(VNLog::PROXY, "Using proxy: %s to connect to %s\n", proxy.Text(), target.AddressPortText());
                sock = ConnectViaProxy(proxy, target.AddressText(), target.GetPort(), proxy_failed);
            } else {
                sock = ConnectDirectly(target, conn_type == ConnectionType::MANUAL);
            }
            // A proxy failure says nothing about the target, so the address book does not record
            // it as an attempt.
            if (!proxy_failed) {
                m_addrman.RecordAttempt(target, count_failure, NodeSeconds{GetTime<std::chrono::seconds>()});
            }
        } else if (dest) {
            // Here there is only a name. The port starts as the default and is replaced if dest
            // carries its own. With no name proxy the socket stays empty and the target is passed
            // over.
            Proxy name_proxy;
            if (NameProxyInfo(name_proxy)) {
                std::string host;
                uint16_t port{default_port};
                SplitHostAndPort(dest, port, host);
                bool proxy_failed{false};
                sock = ConnectViaProxy(name_proxy, host, port, proxy_failed);
            }
        }
        if (!sock) continue;

        NetPermissionFlags permissions{NetPermissionFlags::None};
        ApplyWhitelistPermissions(permissions, std::optional<CNetAddr>{target}, m_whitelist_outbound);
        const NodeId id{NextNodeId()};
        const uint64_t nonce{LocalNonceFor(id)};
        // Only the I2P branch has set the local address by now. The socket must be asked before it
        // is moved into the node.
        if (!addr_bind.HasUsableBytes()) addr_bind = GetBindAddress(*sock);
        const uint64_t keyed_group{KeyedNetGroupOf(target)};
        const uint64_t endpoint_key{EndpointKeyFor(target.GroupingNetwork(), addr_bind, /*port=*/0)};
        CNodeOptions node_opts;
        node_opts.permission_flags = permissions;
        // The node owns the transient session, because its stream lasts only as long as the
        // session does. For other connections this is null.
        node_opts.i2p_sam_session = std::move(transient_session);
        node_opts.recv_flood_size = m_recv_flood_size;
        CNode* node{new CNode(id, std::shared_ptr<Sock>{std::move(sock)}, target, keyed_group, nonce, addr_bind,
                              dest ? std::string{dest} : std::string{}, conn_type, /*inbound_onion=*/false,
                              endpoint_key, std::move(node_opts))};
        // This reference belongs to the returned node; OpenConnection puts it into m_nodes without
        // taking another.
        node->AddRef();
        AddEventEntropy(static_cast<uint32_t>(id));
        return node;
    }
    return nullptr;
}

// True means that an attempt was made, not that a peer was connected, since OpenConnection returns
// nothing. False means the kind is not allowed, its limit is reached or no slot is free.
bool CConnman::RequestConnection(const std::string& dest, ConnectionType conn_type, bool use_v2)
{
    std::optional<int> limit;
    switch (conn_type) {
    case ConnectionType::INBOUND:
    case ConnectionType::MANUAL:
        return false;
    case ConnectionType::OUTBOUND_FULL_RELAY:
        limit = m_max_outbound_full_relay;
        break;
    case ConnectionType::BLOCK_RELAY:
        limit = m_max_outbound_block_relay;
        break;
    // These kinds have no limit of their own; only the semaphore bounds them.
    case ConnectionType::FEELER:
    case ConnectionType::ADDR_FETCH:
        break;
    }
    if (limit) {
        std::lock_guard<std::recursive_mutex> lock{m_nodes_mutex};
        // Stale peers are left out: with a limit of 8 and eight such nodes, one of them stale, the
        // count is 7 and the request goes on.
        const auto count{std::count_if(m_nodes.begin(), m_nodes.end(), [&](const CNode* node) {
            return node->m_conn_type == conn_type && !node->m_is_stale_outbound;
        })};
        if (count >= *limit) return false;
    }
    if (!m_outbound_semaphore) return false;
    // Takes a slot only if one is free now, so the caller is never blocked as
    // ThreadOpenConnections may be.
    SemaphoreGrant grant{*m_outbound_semaphore, /*try_only=*/true};
    if (!grant) return false;
    OpenConnection(CAddress{}, /*count_failure=*/false, std::move(grant), dest.c_str(), conn_type, use_v2);
    return true;
}
