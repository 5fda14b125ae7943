// Network names, the set of networks the node may use, turning host, service and subnet texts
// into addresses, and proxy settings of outgoing connections.

#ifndef ORRINDEL_NETBASE_H
#define ORRINDEL_NETBASE_H

#include <netaddress.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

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

    /** The path form is valid when IsUnixSocketPath accepts its path; the address form when its
     *  address has usable bytes (the port is not tested). */
    bool IsValid() const { return is_unix_socket ? IsUnixSocketPath(unix_socket_path) : address.HasUsableBytes(); }
};

/** Milliseconds a socket connect may take ("-timeout"); set at start-up before any connection. */
inline int32_t g_connect_timeout{5000};

#endif // ORRINDEL_NETBASE_H
