#include <netbase.h>

#include <crypto/hex_base.h>
#include <logging.h>
#include <random.h>
#include <textformat.h>
#include <util/check.h>
#include <util/sock.h>
#include <util/strencodings.h>
#include <util/time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

ReachableNetworks g_reachable_networks;
NameLookupFunction g_name_lookup{SystemNameLookup};
bool g_allow_name_lookup{true};

Network ParseNetwork(const std::string& name)
{
    const std::string lower = ToLowerAscii(name);
    if (lower == "ipv4") return NET_IPV4;
    if (lower == "ipv6") return NET_IPV6;
    if (lower == "onion") return NET_ONION;
    if (lower == "i2p") return NET_I2P;
    if (lower == "cjdns") return NET_CJDNS;
    if (lower == "tor") {
        LogWarning("Net name 'tor' is deprecated and will be removed in the future. You should use 'onion' instead.");
        return NET_ONION;
    }
    return NET_UNROUTABLE;
}

std::string NetworkToString(Network net)
{
    switch (net) {
    case NET_UNROUTABLE: return "not_publicly_routable";
    case NET_IPV4: return "ipv4";
    case NET_IPV6: return "ipv6";
    case NET_ONION: return "onion";
    case NET_I2P: return "i2p";
    case NET_CJDNS: return "cjdns";
    case NET_INTERNAL: return "internal";
    case NET_MAX: break;
    }
    Assert(false);
    return {}; // not reached
}

std::vector<std::string> ListNetworkNames(bool append_unroutable)
{
    std::vector<std::string> names;
    for (const Network net : {NET_IPV4, NET_IPV6, NET_ONION, NET_I2P, NET_CJDNS}) names.push_back(NetworkToString(net));
    if (append_unroutable) names.push_back(NetworkToString(NET_UNROUTABLE));
    return names;
}

bool IsIPNetwork(Network net) { return net == NET_IPV4 || net == NET_IPV6; }

bool IsUnixSocketPath(std::string_view) { return false; }

bool IsDisfavoredPort(uint16_t port)
{
    // Ports of well-known services: a peer address on one of them is more likely a victim of
    // address spam than a node, and a node listening there is unlikely to be found.
    static constexpr std::array<uint16_t, 85> ports{
        1,    7,    9,    11,   13,   15,   17,   19,   20,   21,   22,   23,   25,    37,   42,   43,   53,
        69,   77,   79,   87,   95,   101,  102,  103,  104,  109,  110,  111,  113,   115,  117,  119,  123,
        135,  137,  139,  143,  161,  179,  389,  427,  465,  512,  513,  514,  515,   526,  530,  531,  532,
        540,  548,  554,  556,  563,  587,  601,  636,  989,  990,  993,  995,  1719,  1720, 1723, 2049, 3306,
        3389, 3659, 4045, 5060, 5061, 5432, 5900, 6000, 6566, 6665, 6666, 6667, 6668,  6669, 6697, 10080, 27017,
    };
    static_assert(std::is_sorted(ports.begin(), ports.end()));
    return std::binary_search(ports.begin(), ports.end(), port);
}

ReachableNetworks::ReachableNetworks()
    : m_reachable{NET_UNROUTABLE, NET_IPV4, NET_IPV6, NET_ONION, NET_I2P, NET_CJDNS, NET_INTERNAL}
{
}

void ReachableNetworks::Add(Network net)
{
    std::lock_guard lock{m_mutex};
    m_reachable.insert(net);
}

void ReachableNetworks::Remove(Network net)
{
    std::lock_guard lock{m_mutex};
    m_reachable.erase(net);
}

void ReachableNetworks::RemoveAll()
{
    std::lock_guard lock{m_mutex};
    m_reachable.clear();
}

bool ReachableNetworks::Contains(Network net) const
{
    std::lock_guard lock{m_mutex};
    return m_reachable.contains(net);
}

bool ReachableNetworks::Contains(const CNetAddr& addr) const { return Contains(addr.ReachableNetwork()); }

std::unordered_set<Network> ReachableNetworks::All() const
{
    std::lock_guard lock{m_mutex};
    return m_reachable;
}

std::vector<CNetAddr> SystemNameLookup(const std::string& host, bool allow_lookup)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = allow_lookup ? AI_ADDRCONFIG : AI_NUMERICHOST;

    addrinfo* results = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &results);
    if (rc != 0 && (hints.ai_flags & AI_ADDRCONFIG)) {
        // A host with only loopback addresses configured finds nothing under AI_ADDRCONFIG.
        hints.ai_flags &= ~AI_ADDRCONFIG;
        rc = getaddrinfo(host.c_str(), nullptr, &hints, &results);
    }
    if (rc != 0) return {};

    std::vector<CNetAddr> addresses;
    for (const addrinfo* ai = results; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
            sockaddr_in in;
            std::memcpy(&in, ai->ai_addr, sizeof(in));
            addresses.emplace_back(in.sin_addr);
        } else if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6)) {
            sockaddr_in6 in6;
            std::memcpy(&in6, ai->ai_addr, sizeof(in6));
            addresses.emplace_back(in6.sin6_addr, in6.sin6_scope_id);
        }
    }
    freeaddrinfo(results);
    return addresses;
}

namespace netbase {
namespace {

bool ContainsNul(const std::string& text) { return text.find('\0') != std::string::npos; }

} // namespace
} // namespace netbase

std::vector<CNetAddr> ResolveHostsImpl(const std::string& host, unsigned max_results, bool allow_lookup,
                                       const NameLookupFunction& lookup)
{
    if (netbase::ContainsNul(host)) return {};
    // Onion and I2P names encode their address; there is nothing to look up.
    CNetAddr special;
    if (special.SetFromSpecialName(host)) return {special};

    std::vector<CNetAddr> found;
    for (const CNetAddr& addr : lookup(host, allow_lookup)) {
        if (max_results != 0 && found.size() >= max_results) break;
        if (addr.IsInternal()) continue;
        found.push_back(addr);
    }
    return found;
}

std::vector<CNetAddr> ResolveHosts(const std::string& text, unsigned max_results, bool allow_lookup,
                                   const NameLookupFunction& lookup)
{
    if (text.empty() || netbase::ContainsNul(text)) return {};
    std::string host = text;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return ResolveHostsImpl(host, max_results, allow_lookup, lookup);
}

std::optional<CNetAddr> ResolveHost(const std::string& text, bool allow_lookup, const NameLookupFunction& lookup)
{
    const std::vector<CNetAddr> found = ResolveHosts(text, 1, allow_lookup, lookup);
    if (found.empty()) return std::nullopt;
    return found.front();
}

std::vector<CService> ResolveServicesImpl(const std::string& text, uint16_t default_port, bool allow_lookup,
                                          unsigned max_results, const NameLookupFunction& lookup)
{
    if (text.empty() || netbase::ContainsNul(text)) return {};
    uint16_t port = default_port;
    std::string host;
    SplitHostAndPort(text, port, host);

    std::vector<CService> services;
    for (const CNetAddr& addr : ResolveHostsImpl(host, max_results, allow_lookup, lookup)) {
        services.emplace_back(addr, port);
    }
    return services;
}

std::optional<CService> ResolveServices(const std::string& text, uint16_t default_port, bool allow_lookup,
                                        const NameLookupFunction& lookup)
{
    const std::vector<CService> found = ResolveServicesImpl(text, default_port, allow_lookup, 1, lookup);
    if (found.empty()) return std::nullopt;
    return found.front();
}

CService ResolveService(const std::string& text, uint16_t default_port, const NameLookupFunction& lookup)
{
    if (netbase::ContainsNul(text)) return {};
    return ResolveServices(text, default_port, /*allow_lookup=*/false, lookup).value_or(CService{});
}

CSubNet ParseSubNet(const std::string& text)
{
    if (netbase::ContainsNul(text)) return {};
    const size_t slash = text.rfind('/');
    const std::string address_text = text.substr(0, slash);
    const std::optional<CNetAddr> address = ResolveHost(address_text, /*allow_lookup=*/false, g_name_lookup);
    if (!address) return {};
    const CNetAddr base = ReclassifyCJDNS(CService{*address, 0});
    if (slash == std::string::npos) return CSubNet{base};

    const std::string mask_text = text.substr(slash + 1);
    uint8_t bits;
    if (ParseUnsigned8(mask_text, &bits)) return CSubNet{base, bits};
    const std::optional<CNetAddr> mask = ResolveHost(mask_text, /*allow_lookup=*/false, g_name_lookup);
    if (!mask) return {};
    return CSubNet{base, *mask};
}

CService ReclassifyCJDNS(const CService& service)
{
    CService copy{service};
    if (g_reachable_networks.Contains(NET_CJDNS)) copy.ReclassifyIPv6AsCJDNS();
    return copy;
}

// --- Proxies and outbound connections --------------------------------------------------------

namespace {
std::mutex g_proxy_mutex;
Proxy g_proxy_table[NET_MAX]; // guarded by g_proxy_mutex
Proxy g_name_proxy;           // guarded by g_proxy_mutex
} // namespace

int g_connect_timeout{DEFAULT_CONNECT_TIMEOUT};
std::chrono::milliseconds g_socks5_timeout{SOCKS5_RECV_TIMEOUT};
CThreadInterrupt g_proxy_interrupt;

bool SetNetworkProxy(Network net, const Proxy& proxy)
{
    assert(net >= 0 && net < NET_MAX);
    if (!proxy.IsUsable()) return false;
    std::lock_guard lock{g_proxy_mutex};
    g_proxy_table[net] = proxy;
    return true;
}

bool GetNetworkProxy(Network net, Proxy& result)
{
    assert(net >= 0 && net < NET_MAX);
    std::lock_guard lock{g_proxy_mutex};
    if (!g_proxy_table[net].IsUsable()) return false;
    result = g_proxy_table[net];
    return true;
}

bool SetNameProxyInfo(const Proxy& proxy)
{
    if (!proxy.IsUsable()) return false;
    std::lock_guard lock{g_proxy_mutex};
    g_name_proxy = proxy;
    return true;
}

void ClearProxies()
{
    std::lock_guard lock{g_proxy_mutex};
    for (Proxy& proxy : g_proxy_table) proxy = Proxy{};
    g_name_proxy = Proxy{};
}

bool NameProxyInfo(Proxy& result)
{
    std::lock_guard lock{g_proxy_mutex};
    if (!g_name_proxy.IsUsable()) return false;
    result = g_name_proxy;
    return true;
}

bool NameProxyConfigured()
{
    std::lock_guard lock{g_proxy_mutex};
    return g_name_proxy.IsUsable();
}

bool IsConfiguredProxyAddress(const CNetAddr& addr)
{
    std::lock_guard lock{g_proxy_mutex};
    return std::any_of(std::begin(g_proxy_table), std::end(g_proxy_table),
                       [&](const Proxy& proxy) { return static_cast<const CNetAddr&>(proxy.address) == addr; });
}

namespace {
template <typename... Args>
void NetbaseLogConnectFailure(bool manual_connection, util::ConstevalFormatString<sizeof...(Args)> fmt,
                              const Args&... args)
{
    const std::string message{textformat::format(fmt, args...)};
    if (manual_connection) {
        LogInfo("%s\n", message);
    } else {
        LogDebug(VNLog::NET, "%s\n", message);
    }
}

bool NetbaseIsConnectInProgress(int err) { return err == EINPROGRESS || err == EWOULDBLOCK || err == EINVAL; }
} // namespace

bool ConnectToSocket(const Sock& sock, const sockaddr* addr, socklen_t len, const std::string& dest_text,
                     bool manual_connection)
{
    if (sock.Connect(addr, len) == 0) return true;
    const int err{WSAGetLastError()};
    if (NetbaseIsConnectInProgress(err)) {
        Sock::EventMask ready{0};
        if (!sock.Wait(std::chrono::milliseconds{g_connect_timeout}, Sock::READABLE | Sock::WRITABLE, &ready)) {
            LogInfo("wait for connect to %s failed: %s\n", dest_text, SocketErrorText(WSAGetLastError()));
            return false;
        }
        if (ready == 0) {
            LogDebug(VNLog::NET, "connection attempt to %s timed out\n", dest_text);
            return false;
        }
        int pending{0};
        socklen_t pending_len{sizeof(pending)};
        if (sock.GetSockOpt(SOL_SOCKET, SO_ERROR, &pending, &pending_len) == SOCKET_ERROR) {
            LogInfo("getsockopt() for %s failed: %s\n", dest_text, SocketErrorText(WSAGetLastError()));
            return false;
        }
        if (pending != 0) {
            NetbaseLogConnectFailure(manual_connection, "connect() to %s failed after wait: %s", dest_text,
                                     SocketErrorText(pending));
            return false;
        }
        return true;
    }
    if (err == EISCONN) return true;
    NetbaseLogConnectFailure(manual_connection, "connect() to %s failed: %s", dest_text, SocketErrorText(err));
    return false;
}

std::unique_ptr<Sock> ConnectDirectly(const CService& dest, bool manual_connection)
{
    auto sock{g_socket_factory(dest.AddressFamily(), SOCK_STREAM, IPPROTO_TCP)};
    if (!sock) {
        LogPrintLevel(VNLog::NET, VNLog::Level::Error, "Cannot create a socket for connecting to %s\n",
                      dest.AddressPortText());
        return nullptr;
    }
    sockaddr_storage storage{};
    socklen_t len{sizeof(storage)};
    if (!dest.ToSockAddr(reinterpret_cast<sockaddr*>(&storage), &len)) {
        LogInfo("Cannot get sockaddr for %s: unsupported network\n", dest.AddressPortText());
        return nullptr;
    }
    if (!ConnectToSocket(*sock, reinterpret_cast<const sockaddr*>(&storage), len, dest.AddressPortText(),
                         manual_connection)) {
        return nullptr;
    }
    return sock;
}

std::unique_ptr<Sock> Proxy::OpenSocket() const
{
    if (is_unix_socket || !IsUsable()) return nullptr;
    return ConnectDirectly(address, /*manual_connection=*/true);
}

namespace {
// Made once per process, on the first connection with fresh credentials.
struct NetbaseIsolation {
    std::string prefix;
    std::atomic<uint64_t> counter{0};
    NetbaseIsolation()
    {
        std::array<uint8_t, 8> bytes;
        GetRandomBytes(bytes);
        prefix = EncodeHex(bytes) + "-";
    }
};
} // namespace

std::unique_ptr<Sock> ConnectViaProxy(const Proxy& proxy, const std::string& dest, uint16_t port, bool& proxy_failed)
{
    if (proxy.is_unix_socket || !proxy.IsUsable()) {
        proxy_failed = true;
        return nullptr;
    }
    auto sock{ConnectDirectly(proxy.address, /*manual_connection=*/true)};
    if (!sock) {
        proxy_failed = true;
        return nullptr;
    }
    bool ok;
    if (proxy.randomize_credentials) {
        static NetbaseIsolation isolation;
        const uint64_t n{isolation.counter.fetch_add(1)};
        ProxyCredentials credentials;
        credentials.username = credentials.password = textformat::format("%s%i", isolation.prefix, n);
        ok = Socks5(dest, port, &credentials, *sock);
    } else {
        ok = Socks5(dest, port, nullptr, *sock);
    }
    if (!ok) return nullptr;
    return sock;
}

// --- SOCKS5 ----------------------------------------------------------------------------------

InterruptibleRecvResult InterruptibleRecv(uint8_t* data, size_t len, std::chrono::milliseconds timeout, const Sock& sock)
{
    // The steady clock: a frozen mock time must not stop the deadline.
    auto now{SteadyClock::now()};
    const auto end{now + timeout};
    while (len > 0 && now < end) {
        const ssize_t ret{sock.Recv(data, len, 0)};
        if (ret > 0) {
            data += ret;
            len -= static_cast<size_t>(ret);
        } else if (ret == 0) {
            return InterruptibleRecvResult::PeerClosed;
        } else {
            const int err{WSAGetLastError()};
            if (!NetbaseIsConnectInProgress(err) && err != EAGAIN && err != EINTR) {
                return InterruptibleRecvResult::SocketFailed;
            }
            const auto slice{std::min(std::chrono::duration_cast<std::chrono::milliseconds>(end - now), IO_WAIT_SLICE)};
            if (!sock.Wait(slice, Sock::READABLE)) return InterruptibleRecvResult::SocketFailed;
        }
        if (g_proxy_interrupt.IsInterrupted()) return InterruptibleRecvResult::Aborted;
        now = SteadyClock::now();
    }
    return len == 0 ? InterruptibleRecvResult::Complete : InterruptibleRecvResult::TimedOut;
}

std::string Socks5ErrorText(uint8_t code)
{
    switch (code) {
    case 0x01: return "general failure";
    case 0x02: return "connection not allowed";
    case 0x03: return "network unreachable";
    case 0x04: return "host unreachable";
    case 0x05: return "connection refused";
    case 0x06: return "TTL expired";
    case 0x07: return "protocol error";
    case 0x08: return "address type not supported";
    case 0xF0: return "onion service descriptor can not be found";
    case 0xF1: return "onion service descriptor is invalid";
    case 0xF2: return "onion service introduction failed";
    case 0xF3: return "onion service rendezvous failed";
    case 0xF4: return "onion service missing client authorization";
    case 0xF5: return "onion service wrong client authorization";
    case 0xF6: return "onion service invalid address";
    case 0xF7: return "onion service introduction timed out";
    default: return textformat::format("unknown (0x%02x)", int{code});
    }
}

namespace {
void NetbaseSocksSend(const Sock& sock, const std::vector<uint8_t>& bytes)
{
    sock.SendComplete(bytes, g_socks5_timeout, g_proxy_interrupt);
}

bool Socks5Handshake(const std::string& dest, uint16_t port, const ProxyCredentials* auth, const Sock& sock)
{
    LogDebug(VNLog::NET, "SOCKS5 connecting %s\n", dest);
    if (dest.size() > 255) {
        LogError("Hostname too long\n");
        return false;
    }
    if (auth) {
        NetbaseSocksSend(sock, {0x05, 0x02, 0x00, 0x02});
    } else {
        NetbaseSocksSend(sock, {0x05, 0x01, 0x00});
    }
    uint8_t method[2];
    if (InterruptibleRecv(method, sizeof(method), g_socks5_timeout, sock) != InterruptibleRecvResult::Complete) {
        LogInfo("Socks5() connect to %s:%d failed: InterruptibleRecv() timeout or other failure\n", dest, port);
        return false;
    }
    if (method[0] != 0x05) {
        LogError("Proxy failed to initialize\n");
        return false;
    }
    if (method[1] == 0x02 && auth) {
        if (auth->username.size() > 255 || auth->password.size() > 255) {
            LogError("Proxy username or password too long\n");
            return false;
        }
        std::vector<uint8_t> request{0x01, static_cast<uint8_t>(auth->username.size())};
        request.insert(request.end(), auth->username.begin(), auth->username.end());
        request.push_back(static_cast<uint8_t>(auth->password.size()));
        request.insert(request.end(), auth->password.begin(), auth->password.end());
        LogDebug(VNLog::PROXY, "SOCKS5 sending username/password authentication\n");
        NetbaseSocksSend(sock, request);
        uint8_t auth_reply[2];
        if (InterruptibleRecv(auth_reply, sizeof(auth_reply), g_socks5_timeout, sock) != InterruptibleRecvResult::Complete) {
            LogError("Error reading proxy authentication response\n");
            return false;
        }
        if (auth_reply[0] != 0x01 || auth_reply[1] != 0x00) {
            LogError("Proxy authentication unsuccessful\n");
            return false;
        }
    } else if (method[1] != 0x00) {
        LogError("Proxy requested wrong authentication method %02x\n", int{method[1]});
        return false;
    }
    std::vector<uint8_t> request{0x05, 0x01, 0x00, 0x03, static_cast<uint8_t>(dest.size())};
    request.insert(request.end(), dest.begin(), dest.end());
    request.push_back(static_cast<uint8_t>(port >> 8));
    request.push_back(static_cast<uint8_t>(port & 0xff));
    NetbaseSocksSend(sock, request);
    uint8_t reply[4];
    const InterruptibleRecvResult got{InterruptibleRecv(reply, sizeof(reply), g_socks5_timeout, sock)};
    if (got == InterruptibleRecvResult::TimedOut) return false; // the destination did not answer in time
    if (got != InterruptibleRecvResult::Complete) {
        LogError("Error while reading proxy response\n");
        return false;
    }
    if (reply[0] != 0x05) {
        LogError("Proxy failed to accept request\n");
        return false;
    }
    if (reply[1] != 0x00) {
        LogDebug(VNLog::NET, "Socks5() connect to %s:%d failed: %s\n", dest, port, Socks5ErrorText(reply[1]));
        return false;
    }
    if (reply[2] != 0x00) {
        LogError("Error: malformed proxy response\n");
        return false;
    }
    // The bound address and port are read and discarded; at most 255 bytes of it.
    uint8_t bound[256];
    InterruptibleRecvResult bound_got;
    switch (reply[3]) {
    case 0x01: bound_got = InterruptibleRecv(bound, 4, g_socks5_timeout, sock); break;
    case 0x04: bound_got = InterruptibleRecv(bound, 16, g_socks5_timeout, sock); break;
    case 0x03:
        bound_got = InterruptibleRecv(bound, 1, g_socks5_timeout, sock);
        if (bound_got == InterruptibleRecvResult::Complete) {
            bound_got = InterruptibleRecv(bound, bound[0], g_socks5_timeout, sock);
        }
        break;
    default:
        LogError("Error: malformed proxy response\n");
        return false;
    }
    if (bound_got != InterruptibleRecvResult::Complete) {
        LogError("Error reading from proxy\n");
        return false;
    }
    if (InterruptibleRecv(bound, 2, g_socks5_timeout, sock) != InterruptibleRecvResult::Complete) {
        LogError("Error reading from proxy\n");
        return false;
    }
    LogDebug(VNLog::NET, "SOCKS5 connected %s\n", dest);
    return true;
}
} // namespace

bool Socks5(const std::string& dest, uint16_t port, const ProxyCredentials* auth, const Sock& sock)
{
    try {
        return Socks5Handshake(dest, port, auth, sock);
    } catch (const std::runtime_error& e) {
        LogError("Error during SOCKS5 proxy handshake: %s\n", e.what());
        return false;
    }
}
