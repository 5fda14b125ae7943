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

#include <ios>

namespace node {

util::Result<void> ApplyReachableNetworkOptions(const ArgsManager& args, ReachableNetworks& reachable)
{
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
        if (!onlynet.empty() && reachable.Contains(NET_CJDNS)) {
            return util::ResultError{_("Outbound connections restricted to CJDNS (-onlynet=cjdns) but "
                                       "-cjdnsreachable is not provided")};
        }
        reachable.Remove(NET_CJDNS);
    }
    return {};
}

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
    if (!fs::exists(path, ec)) {
        return util::ResultError{textformat::FormatBilingual(_("Could not find asmap file %s"), quoted)};
    }
    std::vector<bool> asmap;
    try {
        asmap = DecodeAsmap(path);
    } catch (const std::ios_base::failure& e) {
        // The file vanished or shrank under the reader, or is no regular file.
        LogInfo("Reading asmap file %s failed: %s\n", quoted, e.what());
        asmap.clear();
    }
    if (asmap.empty()) {
        return util::ResultError{textformat::FormatBilingual(_("Could not parse asmap file %s"), quoted)};
    }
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
        values.emplace_back("in,out,bloomfilter@127.0.0.0/8");
        values.emplace_back("in,out,bloomfilter@[::1]/128");
    }
    WhitelistOptions result;
    for (const std::string& value : values) {
        WhitelistEntry entry;
        WhitelistDirection direction;
        bilingual_str error;
        if (!ParseWhitelistEntry(value, entry, direction, error)) return util::ResultError{error};
        if (HasDirection(direction, WhitelistDirection::In)) result.incoming.push_back(entry);
        if (HasDirection(direction, WhitelistDirection::Out)) result.outgoing.push_back(entry);
        result.flags |= entry.flags;
    }
    return result;
}

} // namespace node
