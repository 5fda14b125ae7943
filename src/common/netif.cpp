/*
 * Finds the machine's own addresses by resolving its host name, and its default gateway by reading
 * the kernel's route tables under /proc. QueryDefaultGateway picks the file for the address family
 * and hands its text to a parser. The two parsers take plain text and work alike: they split lines
 * into fields, drop malformed or unsuitable routes and keep the default route with the lowest
 * metric. Failures give an empty result.
 */
#include <common/netif.h>

#include <logging.h>
#include <netbase.h>
#include <util/readwritefile.h>
#include <util/strencodings.h>

#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>

#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

namespace {
// Route flags of the kernel's route tables.
constexpr unsigned NETIF_RTF_UP{0x0001};
// A rejecting route discards traffic, so it names no usable gateway even when it is up and covers
// all destinations.
constexpr unsigned NETIF_RTF_REJECT{0x0200};
// The route files are a few lines per interface; more than this is not a route table.
constexpr size_t NETIF_MAX_ROUTE_FILE{1 << 20};

// Eight digits are the most that fit 32 bits. The whole field must be hex: "0x1F" stops at the x
// and "Destination" at the s, so both are refused.
std::optional<uint32_t> NetifParseHex32(std::string_view text)
{
    if (text.empty() || text.size() > 8) return std::nullopt;
    uint32_t value{0};
    const auto [end, ec]{std::from_chars(text.data(), text.data() + text.size(), value, 16)};
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::vector<std::string> NetifFields(const std::string& line)
{
    std::istringstream in{line};
    std::vector<std::string> fields;
    for (std::string field; in >> field;) fields.push_back(field);
    return fields;
}

// Passes on a last line without a newline too. Empty lines also reach fn, where the parsers drop
// them for having too few fields.
template <typename Fn>
void NetifForEachLine(std::string_view text, Fn&& fn)
{
    size_t start{0};
    while (start < text.size()) {
        size_t end{text.find('\n', start)};
        if (end == std::string_view::npos) end = text.size();
        fn(std::string{text.substr(start, end - start)});
        start = end + 1;
    }
}
} // namespace

std::vector<CNetAddr> ListLocalAddresses()
{
    char name[256];
    if (::gethostname(name, sizeof(name)) != 0) return {};
    // A host name that was cut to fit may lack its terminator, so the last byte is set in any
    // case.
    name[sizeof(name) - 1] = '\0';
    return ResolveHosts(name, /*max_results=*/0, /*allow_lookup=*/true, g_name_lookup);
}

std::optional<CNetAddr> ParseIPv4DefaultGateway(std::string_view route_text)
{
    // Iface Destination Gateway Flags RefCnt Use Metric Mask MTU Window IRTT; addresses are the
    // 32-bit values in host byte order, as hex.
    std::optional<uint32_t> best_gateway;
    uint32_t best_metric{std::numeric_limits<uint32_t>::max()};
    NetifForEachLine(route_text, [&](const std::string& line) {
        const std::vector<std::string> f{NetifFields(line)};
        if (f.size() < 8) return;
        const auto dest{NetifParseHex32(f[1])}, gateway{NetifParseHex32(f[2])}, flags{NetifParseHex32(f[3])},
            mask{NetifParseHex32(f[7])};
        uint32_t metric{0};
        // The metric is decimal in this table, while the IPv6 table writes it in hex.
        const auto [end, ec]{std::from_chars(f[6].data(), f[6].data() + f[6].size(), metric)};
        if (!dest || !gateway || !flags || !mask || ec != std::errc{}) return; // the header line too
        // A default route has both destination and mask 0; a zero destination with another mask
        // covers just part of the address space.
        if (*dest != 0 || *mask != 0 || !(*flags & NETIF_RTF_UP) || (*flags & NETIF_RTF_REJECT)) return;
        // The strict comparison keeps the first of several routes with equal metrics. The test for
        // no route yet is needed for one whose metric equals the starting maximum.
        if (!best_gateway || metric < best_metric) {
            best_gateway = *gateway;
            best_metric = metric;
        }
    });
    // A zero gateway means the destination is reached directly. Routes with a higher metric are
    // not tried instead.
    if (!best_gateway || *best_gateway == 0) return std::nullopt;
    in_addr addr{};
    // Copied without a byte swap, because the number's memory layout is already network order: on
    // a little-endian machine 04030201 is stored as 01 02 03 04.
    std::memcpy(&addr.s_addr, &*best_gateway, sizeof(addr.s_addr));
    return CNetAddr{addr};
}

std::optional<CNetAddr> ParseIPv6DefaultGateway(std::string_view route_text, unsigned (*if_index)(const char* name))
{
    // dest prefix_len src src_prefix_len next_hop metric refcnt use flags iface; addresses as 32
    // hex digits in network order.
    std::optional<std::pair<std::vector<uint8_t>, std::string>> best;
    uint32_t best_metric{std::numeric_limits<uint32_t>::max()};
    NetifForEachLine(route_text, [&](const std::string& line) {
        const std::vector<std::string> f{NetifFields(line)};
        // The length of 32 digits ensures the next hop decodes to 16 bytes, which the memcpy below
        // needs.
        if (f.size() < 10 || f[0].size() != 32 || f[4].size() != 32) return;
        const auto dest{TryParseHexBytes(f[0])}, next_hop{TryParseHexBytes(f[4])};
        const auto prefix_len{NetifParseHex32(f[1])}, metric{NetifParseHex32(f[5])}, flags{NetifParseHex32(f[8])};
        if (!dest || !next_hop || !prefix_len || !metric || !flags) return;
        if (*prefix_len != 0 || !(*flags & NETIF_RTF_UP) || (*flags & NETIF_RTF_REJECT)) return;
        if (std::any_of(dest->begin(), dest->end(), [](uint8_t b) { return b != 0; })) return;
        if (!best || *metric < best_metric) {
            // Keeps the interface name with the hop, since a link-local gateway is only meaningful
            // together with its interface. The name becomes an index once the best route is known.
            best.emplace(*next_hop, f[9]);
            best_metric = *metric;
        }
    });
    if (!best) return std::nullopt;
    const std::vector<uint8_t>& hop{best->first};
    if (std::all_of(hop.begin(), hop.end(), [](uint8_t b) { return b == 0; })) return std::nullopt;
    in6_addr addr{};
    std::memcpy(addr.s6_addr, hop.data(), sizeof(addr.s6_addr));
    return CNetAddr{addr, if_index(best->second.c_str())};
}

std::optional<CNetAddr> QueryDefaultGateway(Network network)
{
    if (network != NET_IPV4 && network != NET_IPV6) return std::nullopt;
    const char* path{network == NET_IPV4 ? "/proc/net/route" : "/proc/net/ipv6_route"};
    const auto [ok, text]{ReadWholeFile(path, NETIF_MAX_ROUTE_FILE)};
    if (!ok) {
        LogPrintLevel(VNLog::NET, VNLog::Level::Error, "Could not get best interface for default route: %s\n",
                      std::string{"cannot read "} + path);
        return std::nullopt;
    }
    if (network == NET_IPV4) return ParseIPv4DefaultGateway(text);
    // The lambda captures nothing, so it converts to the plain function pointer the parser takes.
    return ParseIPv6DefaultGateway(text, [](const char* name) { return ::if_nametoindex(name); });
}
