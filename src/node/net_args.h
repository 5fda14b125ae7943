// The start-up steps that turn the network options into the process-wide network settings and
// the records the connection manager is built from: "-onlynet", "-cjdnsreachable", "-dns",
// "-asmap", "-bind", "-whitebind", "-port" and "-whitelist". Each runs once on the start-up
// thread, before the network threads start; none opens a socket or makes a name query.

#ifndef ORRINDEL_NODE_NET_ARGS_H
#define ORRINDEL_NODE_NET_ARGS_H

#include <net_permissions.h>
#include <netaddress.h>
#include <util/result.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class ArgsManager;
class ReachableNetworks;

namespace node {

/** The map file "-asmap" names when given without a path. */
inline constexpr const char* DEFAULT_ASMAP_FILENAME{"ip_asn.map"};

/**
 * "-onlynet": with values, the reachable set becomes exactly the named networks ("Unknown network
 * specified in -onlynet: '%s'" for a name ParseNetwork does not know). Then CJDNS: unless
 * "-cjdnsreachable" is given (with any value), it is removed, or refused ("Outbound connections
 * restricted to CJDNS (-onlynet=cjdns) but -cjdnsreachable is not provided") when "-onlynet"
 * named it.
 */
util::Result<void> ApplyReachableNetworkOptions(const ArgsManager& args, ReachableNetworks& reachable);

/** "-dns" (default true) into g_allow_name_lookup. */
void ApplyNameLookupOption(const ArgsManager& args);

/**
 * The AS map bits for the NetGroupManager: empty (logging "Using /16 prefix for IP bucketing")
 * unless "-asmap" is given and not negated. Its path ("ip_asn.map" when none is given) is taken
 * under the network's data directory when relative. Errors: "Could not find asmap file %s",
 * "Could not parse asmap file %s" (quoted path). Logs "Using asmap version %s for IP bucketing"
 * with the map's checksum.
 */
util::Result<std::vector<bool>> LoadAsmapOption(const ArgsManager& args);

/** What "-bind", "-whitebind" and "-port" give the listening set-up. */
struct BindOptions {
    std::vector<CService> binds;          //!< "-bind" values without a network tag
    std::vector<CService> onion_binds;    //!< "-bind=<addr>=onion" values
    std::vector<WhitebindEntry> whitebinds;
    bool bind_on_any{false};              //!< neither "-bind" nor "-whitebind" has a value
    NetPermissionFlags flags{NetPermissionFlags::None}; //!< the or of every whitebind's flags
    //! Option name ("-bind" or "-port") and port of each listening port in the disfavoured list,
    //! for the caller's bad-port warning.
    std::vector<std::pair<std::string, uint16_t>> disfavored_ports;
};

/**
 * Parses "-bind" (default port `listen_port`, `onion_port` for onion-tagged values), "-whitebind"
 * and, when binding on any address, checks "-port". Numeric addresses only. The first failure is
 * returned: "Cannot resolve -bind address: '%s'" or the whitebind parser's message.
 */
util::Result<BindOptions> ParseBindOptions(const ArgsManager& args, uint16_t listen_port, uint16_t onion_port);

/** The two whitelists of "-whitelist". */
struct WhitelistOptions {
    std::vector<WhitelistEntry> incoming;
    std::vector<WhitelistEntry> outgoing;
    NetPermissionFlags flags{NetPermissionFlags::None}; //!< the or of every entry's flags
};

/**
 * Parses every "-whitelist" value, then, when `loopback_bloom` is set (the node offers no bloom
 * service but "-peerbloomfilters" is on), "in,out,bloomfilter@127.0.0.0/8" and
 * "in,out,bloomfilter@[::1]/128". The first failure is returned with the parser's message.
 */
util::Result<WhitelistOptions> ParseWhitelistOptions(const ArgsManager& args, bool loopback_bloom);

} // namespace node

#endif // ORRINDEL_NODE_NET_ARGS_H
