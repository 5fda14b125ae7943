/*
 * Reads the network options one group at a time and either writes process-wide settings and the
 * caller's reachable set, or returns parsed records. Failures come back as translated messages for
 * the caller to report, and each function stops at its first one. The order of calls matters: the
 * proxy and I2P steps ask the reachable set what "-onlynet" left in it, so
 * ApplyReachableNetworkOptions has to run before them, and proxy host names resolve only as the
 * "-dns" step has allowed. The bind, whitelist and AS map functions change no shared state.
 */
#include <node/net_args.h>

#include <common/args.h>
#include <common/init.h>
#include <common/messages.h>
#include <logging.h>
#include <netbase.h>
#include <netgroup.h>
#include <textformat.h>
#include <util/asmap.h>
#include <util/fs.h>
#include <util/strencodings.h>

#include <ios>
#include <limits>
#include <optional>

namespace node {

util::Result<void> ApplyReachableNetworkOptions(const ArgsManager& args, ReachableNetworks& reachable)
{
    // Naming networks replaces the set instead of narrowing it, hence the RemoveAll before the
    // first Add. An unknown name returns midway, with the set holding just the names before it.
    const std::vector<std::string> onlynet = args.GetStringList("-onlynet");
    if (!onlynet.empty()) {
        reachable.RemoveAll();
        for (const std::string& name : onlynet) {
            const Network net = ParseNetwork(name);
            if (net == NET_UNROUTABLE) {
                return util::ResultError{
                    textformat::FormatBilingual(_("Unknown network specified in -onlynet: '%s'"), name)};
            }
            reachable.Add(net);
        }
    }
    if (!args.IsOptionGiven("-cjdnsreachable")) {
        // Has to be asked before the Remove below, which would erase the evidence that the user
        // named CJDNS. Without "-onlynet" CJDNS is dropped silently, because nobody asked for it
        // in particular.
        if (!onlynet.empty() && reachable.Contains(NET_CJDNS)) {
            return util::ResultError{_("Outbound connections restricted to CJDNS (-onlynet=cjdns) but "
                                       "-cjdnsreachable is not provided")};
        }
        reachable.Remove(NET_CJDNS);
    }
    return {};
}

// Has to run before ApplyProxyOptions and ApplyI2PSamOption, whose resolver helper reads this
// flag. ParseBindOptions passes a fixed false instead and does not depend on it.
void ApplyNameLookupOption(const ArgsManager& args) { g_allow_name_lookup = args.GetBoolOption("-dns", DEFAULT_NAME_LOOKUP); }

util::Result<std::vector<bool>> LoadAsmapOption(const ArgsManager& args)
{
    if (!args.IsOptionGiven("-asmap") || args.IsOptionNegated("-asmap")) {
        LogInfo("Using /16 prefix for IP bucketing\n");
        return std::vector<bool>{};
    }
    fs::path path = args.GetPathOption("-asmap", DEFAULT_ASMAP_FILENAME);
    if (!path.is_absolute()) path = args.GetDataDirectory(/*network=*/true) / path;
    const std::string quoted = common::QuotePath(fs::PathToString(path));
    std::error_code ec;
    // The error_code overload does not throw, so a path that cannot be examined is reported as not
    // found.
    if (!fs::exists(path, ec)) {
        return util::ResultError{textformat::FormatBilingual(_("Could not find asmap file %s"), quoted)};
    }
    std::vector<bool> asmap;
    try {
        asmap = DecodeAsmap(path);
    } catch (const std::ios_base::failure& e) {
        // The file vanished or shrank under the reader, or is no regular file.
        LogInfo("Reading asmap file %s failed: %s\n", quoted, e.what());
        // Both kinds of failure meet in the empty vector: a read error ends here, and the check
        // below turns it into the parse error. An empty map must not be returned as success, since
        // the caller takes that to mean prefix bucketing.
        asmap.clear();
    }
    if (asmap.empty()) {
        return util::ResultError{textformat::FormatBilingual(_("Could not parse asmap file %s"), quoted)};
    }
    // The temporary manager gets its own copy of the bits, because asmap is still needed for the
    // return.
    LogInfo("Using asmap version %s for IP bucketing\n", NetGroupManager{std::vector<bool>{asmap}}.AsmapChecksum().GetHex());
    return asmap;
}

util::Result<BindOptions> ParseBindOptions(const ArgsManager& args, uint16_t listen_port, uint16_t onion_port)
{
    BindOptions result;
    for (const std::string& value : args.GetStringList("-bind")) {
        const size_t eq = value.rfind('=');
        if (eq == std::string::npos) {
            if (const std::optional<CService> bind = ResolveServices(value, listen_port, false, g_name_lookup)) {
                result.binds.push_back(*bind);
                if (IsDisfavoredPort(bind->GetPort())) result.disfavored_ports.emplace_back("-bind", bind->GetPort());
                continue;
            }
        } else if (value.substr(eq + 1) == "onion") {
            const std::string address = value.substr(0, eq);
            if (const std::optional<CService> bind = ResolveServices(address, onion_port, false, g_name_lookup)) {
                result.onion_binds.push_back(*bind);
                continue;
            }
        }
        // Reached by an address that does not resolve and by a tag other than "onion"; successful
        // branches leave through continue. The message quotes the whole value, tag included.
        return util::ResultError{common::UnresolvableAddressMessage("bind", value)};
    }
    for (const std::string& value : args.GetStringList("-whitebind")) {
        WhitebindEntry entry;
        bilingual_str error;
        if (!ParseWhitebindEntry(value, entry, error)) return util::ResultError{error};
        result.flags |= entry.flags;
        result.whitebinds.push_back(entry);
    }
    result.bind_on_any = args.GetStringList("-bind").empty() && args.GetStringList("-whitebind").empty();
    if (result.bind_on_any && args.IsOptionGiven("-port")) {
        const int64_t port = args.GetIntOption("-port", 0);
        // The range test comes before the cast because narrowing would wrap: 65558 would become 22
        // and give a warning about a port the user never named.
        if (port >= 0 && port <= 0xffff && IsDisfavoredPort(static_cast<uint16_t>(port))) {
            result.disfavored_ports.emplace_back("-port", static_cast<uint16_t>(port));
        }
    }
    return result;
}

util::Result<WhitelistOptions> ParseWhitelistOptions(const ArgsManager& args, bool loopback_bloom)
{
    std::vector<std::string> values = args.GetStringList("-whitelist");
    if (loopback_bloom) {
        // The loopback entries go through the same parser as the user's values, and come last, so
        // a bad user value is the one reported.
        values.emplace_back("in,out,bloomfilter@127.0.0.0/8");
        values.emplace_back("in,out,bloomfilter@[::1]/128");
    }
    WhitelistOptions result;
    for (const std::string& value : values) {
        WhitelistEntry entry;
        WhitelistDirection direction;
        bilingual_str error;
        if (!ParseWhitelistEntry(value, entry, direction, error)) return util::ResultError{error};
        // The two tests are independent, so an entry for both directions is copied into both
        // lists.
        if (HasDirection(direction, WhitelistDirection::In)) result.incoming.push_back(entry);
        if (HasDirection(direction, WhitelistDirection::Out)) result.outgoing.push_back(entry);
        result.flags |= entry.flags;
    }
    return result;
}

void ApplyConnectTimeoutOption(const ArgsManager& args)
{
    const int64_t timeout{args.GetIntOption("-timeout", DEFAULT_CONNECT_TIMEOUT)};
    // The upper bound keeps the cast within int: 3000000000 exceeds 2147483647 and gives the
    // default, just as 0 does.
    g_connect_timeout = timeout < 1 || timeout > std::numeric_limits<int>::max() ? DEFAULT_CONNECT_TIMEOUT
                                                                                 : static_cast<int>(timeout);
}

namespace {
//! Resolves a proxy text with the proxy default port; nothing when it does not resolve to a usable proxy.
std::optional<Proxy> NetArgsResolveProxy(const std::string& text, uint16_t default_port, bool randomize)
{
    const std::optional<CService> service{ResolveServices(text, default_port, g_allow_name_lookup, g_name_lookup)};
    if (!service) return std::nullopt;
    Proxy proxy{*service, randomize};
    if (!proxy.IsUsable()) return std::nullopt;
    return proxy;
}
} // namespace

util::Result<void> ApplyProxyOptions(const ArgsManager& args, ReachableNetworks& reachable)
{
    const bool randomize{args.GetBoolOption("-proxyrandomize", DEFAULT_PROXYRANDOMIZE)};
    // Taken before this function may remove onion from the set. Onion counts as demanded only if
    // "-onlynet" has values and left it reachable; otherwise a missing proxy is no error.
    const bool onion_restricted{!args.GetStringList("-onlynet").empty() && reachable.Contains(NET_ONION)};
    Proxy ipv4_proxy, ipv6_proxy, name_proxy, onion_proxy, cjdns_proxy;
    for (const std::string& value : args.GetStringList("-proxy")) {
        const size_t eq{value.rfind('=')};
        if (eq != std::string::npos && eq + 1 == value.size()) {
            return util::ResultError{
                textformat::FormatBilingual(_("Invalid -proxy address or hostname, ends with '=': '%s'"), value)};
        }
        const std::string proxy_text{eq == std::string::npos ? value : value.substr(0, eq)};
        Proxy proxy;
        // An empty address or "0" leaves the default Proxy, which means none. It is still assigned
        // below, so "0=onion" after an untagged value clears the onion proxy and keeps the others.
        if (!proxy_text.empty() && proxy_text != "0") {
            const std::optional<Proxy> resolved{NetArgsResolveProxy(proxy_text, DEFAULT_PROXY_PORT, randomize)};
            if (!resolved) {
                return util::ResultError{
                    textformat::FormatBilingual(_("Invalid -proxy address or hostname: '%s'"), proxy_text)};
            }
            proxy = *resolved;
        }
        if (eq == std::string::npos) {
            ipv4_proxy = ipv6_proxy = name_proxy = onion_proxy = cjdns_proxy = proxy;
            continue;
        }
        const std::string net_name{ToLowerAscii(value.substr(eq + 1))};
        if (net_name == "ipv4") {
            // Names have no tag of their own and follow the latest "ipv4" or "ipv6" value.
            ipv4_proxy = name_proxy = proxy;
        } else if (net_name == "ipv6") {
            ipv6_proxy = name_proxy = proxy;
        } else if (net_name == "tor" || net_name == "onion") {
            onion_proxy = proxy;
        } else if (net_name == "cjdns") {
            cjdns_proxy = proxy;
        } else {
            return util::ResultError{textformat::FormatBilingual(
                _("Unrecognized network in -proxy='%s': '%s'"), value, net_name)};
        }
    }
    // Installing waits until the whole list has parsed, so a bad "-proxy" value changes nothing in
    // the table. Errors from "-onion" come later, when these are already set.
    if (ipv4_proxy.IsUsable()) SetNetworkProxy(NET_IPV4, ipv4_proxy);
    if (ipv6_proxy.IsUsable()) SetNetworkProxy(NET_IPV6, ipv6_proxy);
    if (name_proxy.IsUsable()) SetNameProxyInfo(name_proxy);
    if (cjdns_proxy.IsUsable()) SetNetworkProxy(NET_CJDNS, cjdns_proxy);

    const std::string onion_arg{args.GetStringOption("-onion", "")};
    // "0" drops even a proxy obtained from "-proxy", an empty value keeps that one, and any other
    // text replaces it.
    if (onion_arg == "0") {
        onion_proxy = Proxy{};
        if (onion_restricted) {
            return util::ResultError{_("Outbound connections restricted to Tor (-onlynet=onion) but the proxy for "
                                       "reaching the Tor network is explicitly forbidden: -onion=0")};
        }
    } else if (!onion_arg.empty()) {
        const std::optional<Proxy> resolved{NetArgsResolveProxy(onion_arg, DEFAULT_PROXY_PORT, randomize)};
        if (!resolved) {
            return util::ResultError{textformat::FormatBilingual(_("Invalid -onion address or hostname: '%s'"), onion_arg)};
        }
        onion_proxy = *resolved;
    }
    if (onion_proxy.IsUsable()) {
        SetNetworkProxy(NET_ONION, onion_proxy);
    } else {
        // With "-listenonion" on, which is the default here, a missing proxy is accepted even
        // under "-onlynet=onion". Onion is removed from the set all the same.
        if (!args.GetBoolOption("-listenonion", true) && onion_restricted) {
            return util::ResultError{_("Outbound connections restricted to Tor (-onlynet=onion) but the proxy for "
                                       "reaching the Tor network is not provided: none of -proxy, -onion or "
                                       "-listenonion is given")};
        }
        reachable.Remove(NET_ONION);
    }
    return {};
}

util::Result<void> ApplyI2PSamOption(const ArgsManager& args, ReachableNetworks& reachable)
{
    const std::string sam_arg{args.GetStringOption("-i2psam", "")};
    if (!sam_arg.empty()) {
        const std::optional<Proxy> bridge{NetArgsResolveProxy(sam_arg, DEFAULT_I2P_SAM_PORT, /*randomize=*/false)};
        if (!bridge) {
            return util::ResultError{textformat::FormatBilingual(_("Invalid -i2psam address or hostname: '%s'"), sam_arg)};
        }
        SetNetworkProxy(NET_I2P, *bridge);
        // The set is left as it was, so I2P stays unreachable if "-onlynet" named other networks
        // only.
        return {};
    }
    // Asked before the removal below, as in the CJDNS step: I2P still in the set under "-onlynet"
    // means the user demanded it.
    if (!args.GetStringList("-onlynet").empty() && reachable.Contains(NET_I2P)) {
        return util::ResultError{_("Outbound connections restricted to i2p (-onlynet=i2p) but -i2psam is not provided")};
    }
    reachable.Remove(NET_I2P);
    return {};
}

} // namespace node
