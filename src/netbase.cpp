#include <netbase.h>

#include <logging.h>
#include <util/check.h>
#include <util/strencodings.h>

#include <algorithm>
#include <array>
#include <cstring>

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
