// Network names, the set of networks the node may use, turning host, service and subnet texts
// into addresses, proxy settings, and outgoing connections direct or through a SOCKS5 proxy.

#ifndef ORRINDEL_NETBASE_H
#define ORRINDEL_NETBASE_H

#include <netaddress.h>

#include <util/threadinterrupt.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <sys/socket.h>

// --- Network names ---------------------------------------------------------------------------

/** "ipv4", "ipv6", "onion", "i2p" or "cjdns" in any letter case; the deprecated "tor" gives
 *  NET_ONION with a warning. Every other text, "internal" included, gives NET_UNROUTABLE. */
Network ParseNetwork(const std::string& name);
/** The name of one of the seven networks ("not_publicly_routable" for NET_UNROUTABLE); any other
 *  value is a programming error (abort). */
std::string NetworkToString(Network net);
/** "ipv4", "ipv6", "onion", "i2p", "cjdns", then "not_publicly_routable" when asked: the names
 *  option help texts and RPC replies list. */
std::vector<std::string> ListNetworkNames(bool append_unroutable = false);
/** True for NET_IPV4 and NET_IPV6 only. */
bool IsIPNetwork(Network net);

/** Well-known service ports that automatic outbound connections avoid (doc/p2p-bad-ports.md). */
bool IsDisfavoredPort(uint16_t port);

// --- Reachable networks ----------------------------------------------------------------------

/**
 * The networks the node may connect to and advertise. Starts with all seven networks; start-up
 * narrows it from its options. Every method takes the mutex for the call only; safe from any
 * thread.
 */
class ReachableNetworks
{
    mutable std::mutex m_mutex;
    std::unordered_set<Network> m_reachable; // guarded by m_mutex

public:
    ReachableNetworks();
    ReachableNetworks(const ReachableNetworks&) = delete;
    ReachableNetworks& operator=(const ReachableNetworks&) = delete;

    void Add(Network net);
    void Remove(Network net);
    void RemoveAll();
    bool Contains(Network net) const;
    /** Membership of the address's reachable network (CNetAddr::ReachableNetwork). */
    bool Contains(const CNetAddr& addr) const;
    /** A copy of the set. */
    std::unordered_set<Network> All() const;
};

extern ReachableNetworks g_reachable_networks;

// --- Name resolution -------------------------------------------------------------------------

/** Turns a host text into addresses; the flag allows name queries (else numeric texts only). */
using NameLookupFunction = std::function<std::vector<CNetAddr>(const std::string& host, bool allow_lookup)>;

/** getaddrinfo over TCP: AI_ADDRCONFIG when names may be looked up (retried without it when that
 *  finds nothing), AI_NUMERICHOST otherwise. Resolver errors give an empty vector. */
std::vector<CNetAddr> SystemNameLookup(const std::string& host, bool allow_lookup);

/** Whether names may be looked up when "-dns" is not given. */
inline constexpr bool DEFAULT_NAME_LOOKUP{true};

/** The lookup every resolving caller passes; replaced by tests with a scripted resolver. Written
 *  only before the network threads start. */
extern NameLookupFunction g_name_lookup;
/** Whether callers that may look up names do so ("-dns"). The resolvers never read it. */
extern bool g_allow_name_lookup;

// Every resolver returns by value and never throws on bad input. A maximum of 0 means no limit.
// Onion and I2P names are decoded without asking the lookup function; internal addresses it
// returns are dropped.

std::vector<CNetAddr> ResolveHostsImpl(const std::string& host, unsigned max_results, bool allow_lookup,
                                       const NameLookupFunction& lookup);
/** As ResolveHostsImpl, after removing the brackets of "[host]"; empty text gives nothing. */
std::vector<CNetAddr> ResolveHosts(const std::string& text, unsigned max_results, bool allow_lookup,
                                   const NameLookupFunction& lookup);
std::optional<CNetAddr> ResolveHost(const std::string& text, bool allow_lookup, const NameLookupFunction& lookup);
/** "host", "host:port", "[v6]:port" or a bare IPv6 address; the port defaults to `default_port`. */
std::vector<CService> ResolveServicesImpl(const std::string& text, uint16_t default_port, bool allow_lookup,
                                          unsigned max_results, const NameLookupFunction& lookup);
std::optional<CService> ResolveServices(const std::string& text, uint16_t default_port, bool allow_lookup,
                                        const NameLookupFunction& lookup);
/** Numeric resolution only; the default CService ("::" port 0) when nothing resolves, so a port
 *  in the text is lost with a host that does not resolve. */
CService ResolveService(const std::string& text, uint16_t default_port, const NameLookupFunction& lookup);

/** "addr", "addr/bits" or "addr/netmask", numeric only (through g_name_lookup); an invalid
 *  subnet for anything else. */
CSubNet ParseSubNet(const std::string& text);

/** An IPv6 address in fc00::/8 becomes CJDNS while CJDNS is reachable; anything else is kept. */
CService ReclassifyCJDNS(const CService& service);

// --- Proxies ---------------------------------------------------------------------------------

/** Whether `path` names a local-socket proxy. No text does on this platform: always false. */
bool IsUnixSocketPath(std::string_view path);

class Sock;

/** A SOCKS5 proxy: an address, or (where the platform has them) a local socket path. */
class Proxy
{
public:
    CService address;                 //!< the default for the path form: "::" port 0
    std::string unix_socket_path;     //!< empty for the address form
    bool is_unix_socket{false};       //!< the proxy is given as a path
    bool randomize_credentials{false}; //!< fresh credentials per connection (Tor stream isolation)

    Proxy() = default;
    explicit Proxy(const CService& address_in, bool randomize = false)
        : address{address_in}, randomize_credentials{randomize}
    {
    }
    explicit Proxy(std::string socket_path, bool randomize = false)
        : unix_socket_path{std::move(socket_path)}, is_unix_socket{true}, randomize_credentials{randomize}
    {
    }

    /** The path form is usable when IsUnixSocketPath accepts its path; the address form when its
     *  address has usable bytes (the port is not tested). */
    bool IsUsable() const { return is_unix_socket ? IsUnixSocketPath(unix_socket_path) : address.HasUsableBytes(); }

    /** The path, or "address:port". */
    std::string Text() const { return is_unix_socket ? unix_socket_path : address.AddressPortText(); }

    /** A socket connected to the proxy itself (a manual connection for logging); null for the path
     *  form, an unusable proxy or a failed connection. */
    std::unique_ptr<Sock> OpenSocket() const;
};

// --- The proxy table -------------------------------------------------------------------------
// One proxy per network and one for destinations given by name, under one mutex held only inside
// each call; readers get copies. Safe from any thread.

/** False without change when the proxy is not usable. `net` must be below NET_MAX. */
bool SetNetworkProxy(Network net, const Proxy& proxy);
/** True with a copy when the network's entry is usable; `result` is untouched otherwise. */
bool GetNetworkProxy(Network net, Proxy& result);
bool SetNameProxyInfo(const Proxy& proxy);
bool NameProxyInfo(Proxy& result);
bool NameProxyConfigured();
/** Empties the table: every network and names go direct again (tests; start-up only ever adds). */
void ClearProxies();
/** Whether the address (port ignored) is the address of any table entry, usable or not. */
bool IsConfiguredProxyAddress(const CNetAddr& addr);

/** The wait for a TCP connection to complete, in milliseconds ("-timeout"). */
inline constexpr int DEFAULT_CONNECT_TIMEOUT{5000};
extern int g_connect_timeout;

// --- Outbound connections --------------------------------------------------------------------
// Each blocks the calling thread: up to g_connect_timeout for the TCP connection, then up to
// g_socks5_timeout per SOCKS5 step. Failures are logged (at info level for a connection the user
// asked for, else at debug level in "net") and reported as a null socket.

/** A socket from g_socket_factory, connected to the destination. */
std::unique_ptr<Sock> ConnectDirectly(const CService& dest, bool manual_connection);

/** Connects `sock` to the address, waiting g_connect_timeout for a connection in progress. */
bool ConnectToSocket(const Sock& sock, const sockaddr* addr, socklen_t len, const std::string& dest_text,
                     bool manual_connection);

/**
 * A socket that carries the destination's stream through the SOCKS5 proxy. `proxy_failed` is set
 * (never cleared) when the proxy itself could not be reached, so that the caller can tell a dead
 * proxy from a destination the proxy failed to reach. With randomize_credentials every connection
 * gets its own credentials "<prefix><n>", the prefix being 16 random hex digits and "-".
 */
std::unique_ptr<Sock> ConnectViaProxy(const Proxy& proxy, const std::string& dest, uint16_t port, bool& proxy_failed);

// --- SOCKS5 ----------------------------------------------------------------------------------

/** SOCKS5 user name and password; each at most 255 bytes to be sent. */
struct ProxyCredentials {
    std::string username;
    std::string password;
};

/** The time every SOCKS5 send and receive gets of its own. */
inline constexpr std::chrono::milliseconds SOCKS5_RECV_TIMEOUT{20000};
extern std::chrono::milliseconds g_socks5_timeout;

/** Raised at shutdown: every SOCKS5 exchange in progress gives up at its next check (within about a
 *  second). Nothing resets it. */
extern CThreadInterrupt g_proxy_interrupt;

enum class InterruptibleRecvResult { Complete, TimedOut, PeerClosed, SocketFailed, Aborted };

/** Receives exactly `len` bytes within `timeout` on the steady clock, giving up when
 *  g_proxy_interrupt is raised. */
InterruptibleRecvResult InterruptibleRecv(uint8_t* data, size_t len, std::chrono::milliseconds timeout, const Sock& sock);

/** The text of a SOCKS5 reply code, with the onion service codes 0xF0 to 0xF7; "unknown (0x%02x)"
 *  for any other. */
std::string Socks5ErrorText(uint8_t code);

/**
 * The SOCKS5 client handshake on a socket connected to the proxy: CONNECT to `dest` (always sent as
 * a domain name, at most 255 bytes) and `port`, with user name and password authentication when
 * `auth` is given. True when the proxy reports the stream open; every failure is logged.
 */
bool Socks5(const std::string& dest, uint16_t port, const ProxyCredentials* auth, const Sock& sock);

#endif // ORRINDEL_NETBASE_H
