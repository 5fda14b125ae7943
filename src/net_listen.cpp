// Listening and accepting: the listening sockets opened at start from the bind options, the accept pass of the
// "net" thread, the "i2paccept" thread, and the one admission routine every accepted connection goes through.

#include <net.h>

#include <banman.h>
#include <chainparams.h>
#include <logging.h>
#include <netbase.h>
#include <node/ui_signals.h>
#include <random.h>
#include <textformat.h>
#include <util/sock.h>
#include <util/translation.h>

#include <algorithm>
#include <cerrno>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace {

/** The name the bind errors give the program that probably holds the port. */
constexpr const char* BIND_PRODUCT_NAME{"Orrindel"};
/** The style of the question whether to listen on the default port instead (OK and decline buttons, modal). */
constexpr unsigned QUESTION_STYLE{STYLE_MODAL | STYLE_DECLINE_BUTTON | STYLE_OK_BUTTON};
/** The longest back-off of the "i2paccept" thread after failures. */
constexpr std::chrono::seconds I2P_MAX_ERROR_WAIT{300};

/** Sets an integer socket option to 1. */
bool SetSockOptOn(const Sock& sock, int level, int option)
{
    const int on{1};
    return sock.SetSockOpt(level, option, &on, sizeof(on)) != SOCKET_ERROR;
}

} // namespace

CService GetBindAddress(const Sock& sock)
{
    sockaddr_storage storage{};
    socklen_t len{sizeof(storage)};
    CService addr_bind;
    if (sock.GetSockName(reinterpret_cast<sockaddr*>(&storage), &len) == 0) {
        addr_bind.FromSockAddr(reinterpret_cast<const sockaddr*>(&storage), len);
    } else {
        LogPrintLevel(VNLog::NET, VNLog::Level::Warning, "getsockname failed\n");
    }
    return addr_bind;
}

// ---------------------------------------------------------------------------------------------------------------
// Binding

bool CConnman::BindListenPort(const CService& addr_bind, bilingual_str& error, NetPermissionFlags permissions)
{
    sockaddr_storage storage{};
    socklen_t len{sizeof(storage)};
    if (!addr_bind.ToSockAddr(reinterpret_cast<sockaddr*>(&storage), &len)) {
        error = bilingual_str::FromPlainText(
            textformat::format("Bind address family for %s not supported", addr_bind.AddressPortText()));
        LogPrintLevel(VNLog::NET, VNLog::Level::Error, "%s\n", error.untranslated);
        return false;
    }

    std::unique_ptr<Sock> sock{g_socket_factory(storage.ss_family, SOCK_STREAM, IPPROTO_TCP)};
    if (!sock) {
        error = bilingual_str::FromPlainText(textformat::format(
            "Couldn't open socket for incoming connections (socket returned error %s)", SocketErrorText(WSAGetLastError())));
        LogPrintLevel(VNLog::NET, VNLog::Level::Error, "%s\n", error.untranslated);
        return false;
    }

    // Rebinding right after a restart must not wait for the old connections' TIME_WAIT to pass.
    if (!SetSockOptOn(*sock, SOL_SOCKET, SO_REUSEADDR)) {
        error = bilingual_str::FromPlainText(textformat::format(
            "Error setting SO_REUSEADDR on socket: %s, continuing anyway", SocketErrorText(WSAGetLastError())));
        LogInfo("%s\n", error.untranslated);
    }
    // An IPv6 listener takes IPv6 only, so that the IPv4 any-address can have a listener of its own.
    if (addr_bind.IsIPv6() && !SetSockOptOn(*sock, IPPROTO_IPV6, IPV6_V6ONLY)) {
        error = bilingual_str::FromPlainText(textformat::format(
            "Error setting IPV6_V6ONLY on socket: %s, continuing anyway", SocketErrorText(WSAGetLastError())));
        LogInfo("%s\n", error.untranslated);
    }

    if (sock->Bind(reinterpret_cast<const sockaddr*>(&storage), len) == SOCKET_ERROR) {
        const int err{WSAGetLastError()};
        if (err == EADDRINUSE) {
            error = textformat::FormatBilingual(_("Unable to bind to %s on this computer. %s is probably already running."),
                                                addr_bind.AddressPortText(), BIND_PRODUCT_NAME);
        } else {
            error = textformat::FormatBilingual(_("Unable to bind to %s on this computer (bind returned error %s)"),
                                                addr_bind.AddressPortText(), SocketErrorText(err));
        }
        LogPrintLevel(VNLog::NET, VNLog::Level::Error, "%s\n", error.untranslated);
        return false;
    }
    LogInfo("Bound to %s\n", addr_bind.AddressPortText());

    if (sock->Listen(LISTEN_BACKLOG) == SOCKET_ERROR) {
        error = textformat::FormatBilingual(_("Listening for incoming connections failed (listen returned error %s)"),
                                            SocketErrorText(WSAGetLastError()));
        LogPrintLevel(VNLog::NET, VNLog::Level::Error, "%s\n", error.untranslated);
        return false;
    }

    m_listen_sockets.emplace_back(std::shared_ptr<Sock>{std::move(sock)}, permissions);
    return true;
}

bool CConnman::BindAndAdvertise(const CService& addr_in, unsigned flags, NetPermissionFlags permissions)
{
    const CService addr{ReclassifyCJDNS(addr_in)};
    bilingual_str error;
    if (!BindListenPort(addr, error, permissions)) {
        if ((flags & BF_REPORT_ERROR) && m_client_interface) {
            m_client_interface->ThreadSafeMessageBox(error, "", STYLE_ERROR);
        }
        return false;
    }
    if (addr.IsPubliclyRoutable() && g_discover && !(flags & BF_DONT_ADVERTISE) &&
        !::HasPermission(permissions, NetPermissionFlags::NoBan)) {
        AddLocal(addr, LOCAL_BIND_SCORE);
    }
    return true;
}

bool CConnman::BindConfiguredAddresses(const Options& options)
{
    for (const CService& addr : options.vBinds) {
        if (!BindAndAdvertise(addr, BF_REPORT_ERROR, NetPermissionFlags::None)) return false;
    }
    for (const WhitebindEntry& entry : options.vWhiteBinds) {
        if (!BindAndAdvertise(entry.service, BF_REPORT_ERROR, entry.flags)) return false;
    }
    for (const CService& addr : options.onion_binds) {
        if (!BindAndAdvertise(addr, BF_REPORT_ERROR | BF_DONT_ADVERTISE, NetPermissionFlags::None)) return false;
    }
    if (!options.bind_on_any) return true;

    // The any-addresses: an IPv6 failure is only logged (many hosts have no IPv6), an IPv4 failure offers the
    // default port instead.
    const auto bind_any = [this](uint16_t port) {
        const CService any6{in6addr_any, port};
        in_addr any4{};
        any4.s_addr = htonl(INADDR_ANY);
        BindAndAdvertise(any6, BF_NONE, NetPermissionFlags::None);
        return BindAndAdvertise(CService{any4, port}, BF_REPORT_ERROR, NetPermissionFlags::None);
    };
    const uint16_t port{ListenPortFromArgs(m_args)};
    if (bind_any(port)) return true;
    const uint16_t default_port{m_params.DefaultPort()};
    if (port != default_port && m_client_interface &&
        m_client_interface->ThreadSafeQuestion(
            textformat::FormatBilingual(_("Do you want to use the standard network port for %s (port %s) instead?"),
                                        BIND_PRODUCT_NAME, default_port),
            textformat::FormatBilingual(_("Listen on port %s failed."), port).untranslated, "", QUESTION_STYLE)) {
        // The rest of start-up reads the listening port from the process-wide settings.
        g_args_manager.OverrideOption("-port", int64_t{default_port});
        if (!bind_any(default_port)) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------------------------
// Accepting

bool CConnman::AcceptPaused() const { return std::chrono::steady_clock::now() < m_accept_paused_until; }

void CConnman::AcceptReadyListeners(const Sock::EventsPerSock& events_per_sock)
{
    for (const ListenSocket& listen_socket : m_listen_sockets) {
        if (m_interrupt_net || AcceptPaused()) return;
        const auto it{events_per_sock.find(listen_socket.first)};
        if (it != events_per_sock.end() && (it->second.ready & Sock::READABLE)) AcceptConnection(listen_socket);
    }
}

void CConnman::AcceptConnection(const ListenSocket& listen_socket)
{
    sockaddr_storage storage{};
    socklen_t len{sizeof(storage)};
    // Accepted non-blocking (accept4 with SOCK_NONBLOCK): a peer that stalls must never stall the "net" thread.
    std::unique_ptr<Sock> sock{listen_socket.first->Accept(reinterpret_cast<sockaddr*>(&storage), &len)};
    if (!sock) {
        const int err{WSAGetLastError()};
        if (err == EWOULDBLOCK || err == EAGAIN) return;
        if (err != EMFILE && err != ENFILE && err != ENOBUFS && err != ENOMEM) {
            // The one connection that failed: the next is tried at once.
            LogInfo("socket error accept failed: %s\n", SocketErrorText(err));
            return;
        }
        // The queue still holds the connection, so every pass would fail on it again at once: thousands of lines a
        // second, while the descriptors are short that the node's own files need.
        m_accept_paused_until = std::chrono::steady_clock::now() + P2P_ACCEPT_PAUSE;
        if (const std::optional<uint64_t> held_back{m_accept_failure_log.Admit(std::to_string(err))}) {
            if (*held_back == 0) {
                LogInfo("socket error accept failed: %s\n", SocketErrorText(err));
            } else {
                LogInfo("socket error accept failed: %s (%u more such lines held back)\n", SocketErrorText(err), *held_back);
            }
        }
        return;
    }
    CService addr;
    if (!addr.FromSockAddr(reinterpret_cast<const sockaddr*>(&storage), len)) {
        LogPrintLevel(VNLog::NET, VNLog::Level::Warning, "Unknown socket family\n");
    } else {
        addr = ReclassifyCJDNS(addr);
    }
    const CService addr_bind{ReclassifyCJDNS(GetBindAddress(*sock))};
    CreateNodeFromAcceptedSocket(std::move(sock), listen_socket.second, addr_bind, addr);
}

void CConnman::ApplyWhitelistPermissions(NetPermissionFlags& flags, const std::optional<CNetAddr>& addr,
                                         const std::vector<WhitelistEntry>& ranges) const
{
    if (addr) {
        for (const WhitelistEntry& entry : ranges) {
            if (entry.subnet.Contains(*addr)) AddPermission(flags, entry.flags);
        }
    }
    if (::HasPermission(flags, NetPermissionFlags::Implicit)) {
        ClearPermission(flags, NetPermissionFlags::Implicit);
        if (m_whitelist_forcerelay) AddPermission(flags, NetPermissionFlags::ForceRelay);
        if (m_whitelist_relay) AddPermission(flags, NetPermissionFlags::Relay);
        AddPermission(flags, NetPermissionFlags::Mempool | NetPermissionFlags::NoBan | NetPermissionFlags::Addr);
    }
}

void CConnman::CreateNodeFromAcceptedSocket(std::unique_ptr<Sock>&& sock, NetPermissionFlags permissions,
                                            const CService& addr_bind, const CService& addr)
{
    // Our onion service delivers to the onion binds, or, without them and with onion listening on, to the first
    // bind; through an any-address bind only the connections from this host came through it.
    bool inbound_onion{false};
    if (!m_onion_binds.empty()) {
        inbound_onion = std::find(m_onion_binds.begin(), m_onion_binds.end(), addr_bind) != m_onion_binds.end();
    } else if (m_listen_onion && !m_binds.empty()) {
        const CService& first_bind{m_binds.front()};
        if (first_bind.IsUnspecified()) {
            // An accepted socket reports the concrete address it arrived at, never the any-address: whatever
            // arrived at the port in that family came through this listener.
            inbound_onion = addr_bind.AddressFamily() == first_bind.AddressFamily() &&
                            addr_bind.GetPort() == first_bind.GetPort() && addr.IsLocalHost();
        } else {
            inbound_onion = addr_bind == first_bind;
        }
    }

    // An onion peer's address is our own proxy's: it must never match a whitelist.
    ApplyWhitelistPermissions(permissions, inbound_onion ? std::nullopt : std::optional<CNetAddr>{addr},
                              m_whitelist_inbound);

    int inbound_count{0};
    {
        std::lock_guard<std::recursive_mutex> lock{m_nodes_mutex};
        for (const CNode* node : m_nodes) {
            if (node->IsInboundConn() || node->m_is_stale_outbound) ++inbound_count;
        }
    }

    const std::string peer_text{addr.AddressPortText()};
    if (!m_network_active) {
        LogDebug(VNLog::NET, "connection from %s dropped: not accepting new connections\n", peer_text);
        return;
    }
    if (!sock->IsSelectable()) {
        LogInfo("connection from %s dropped: non-selectable socket\n", peer_text);
        return;
    }
    if (!SetSockOptOn(*sock, IPPROTO_TCP, TCP_NODELAY)) {
        LogDebug(VNLog::NET, "connection from %s: unable to set TCP_NODELAY, continuing anyway\n", peer_text);
    }

    const bool noban{::HasPermission(permissions, NetPermissionFlags::NoBan)};
    bool discouraged{false};
    if (m_banman) {
        if (!noban && m_banman->IsBannedAddress(addr)) {
            LogDebug(VNLog::NET, "connection from %s dropped (banned)\n", peer_text);
            return;
        }
        discouraged = m_banman->IsDiscouragedAddress(addr);
        if (discouraged && !noban && inbound_count + 1 >= m_max_inbound) {
            LogDebug(VNLog::NET, "connection from %s dropped (discouraged)\n", peer_text);
            return;
        }
    }

    bool forced_inbound{false};
    if (inbound_count >= m_max_inbound) {
        if (!AttemptToEvictConnection(::HasPermission(permissions, NetPermissionFlags::ForceInbound))) {
            LogDebug(VNLog::NET, "failed to find an eviction candidate - connection dropped (full)\n");
            return;
        }
        forced_inbound = true;
    }

    const NodeId id{NextNodeId()};
    const Network net{inbound_onion ? NET_ONION : addr.GroupingNetwork()};
    CNodeOptions node_opts;
    node_opts.permission_flags = permissions;
    node_opts.prefer_evict = discouraged;
    node_opts.forced_inbound = forced_inbound;
    node_opts.recv_flood_size = m_recv_flood_size;
    CNode* node{new CNode(id, std::shared_ptr<Sock>{std::move(sock)}, CAddress{addr, NODE_NONE}, KeyedNetGroupOf(addr),
                          LocalNonceFor(id), addr_bind, /*addr_name=*/"", ConnectionType::INBOUND, inbound_onion,
                          EndpointKeyFor(net, addr_bind, addr_bind.GetPort()), std::move(node_opts))};
    node->AddRef();
    m_msgproc->InitializeNode(*node, LocalServiceFlags());
    {
        std::lock_guard<std::recursive_mutex> lock{m_nodes_mutex};
        m_nodes.push_back(node);
    }
    LogDebug(VNLog::NET, "connection from %s accepted\n", peer_text);
    AddEventEntropy(static_cast<uint32_t>(id));
}

// ---------------------------------------------------------------------------------------------------------------
// The "i2paccept" thread

void CConnman::ThreadI2PAccept()
{
    std::chrono::seconds err_wait{1};
    bool advertising{false};
    const auto back_off = [&] {
        m_interrupt_net.SleepFor(err_wait);
        if (err_wait < I2P_MAX_ERROR_WAIT) err_wait += std::chrono::seconds{1};
    };
    // Kept across rounds: after a failed listen it still names the address we advertised.
    i2p::Connection conn;
    while (!m_interrupt_net) {
        if (!m_i2p_sam_session->Listen(conn)) {
            // While the session cannot listen nobody reaches us there: stop telling peers the address.
            if (advertising && conn.local.HasUsableBytes()) {
                RemoveLocal(conn.local);
                advertising = false;
            }
            back_off();
            continue;
        }
        if (!advertising) {
            AddLocal(conn.local, LOCAL_MANUAL_SCORE);
            advertising = true;
        }
        if (!m_i2p_sam_session->Accept(conn)) {
            back_off();
            continue;
        }
        CreateNodeFromAcceptedSocket(std::move(conn.sock), NetPermissionFlags::None, conn.local, conn.peer);
        err_wait = std::chrono::seconds{1};
    }
}
