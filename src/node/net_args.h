// The start-up steps that turn the network options into the process-wide network settings and
// the records the connection manager is built from: "-onlynet", "-cjdnsreachable", "-dns",
// "-asmap", "-bind", "-whitebind", "-port", "-whitelist", "-timeout", "-proxy", "-onion",
// "-proxyrandomize" and "-i2psam". Each runs once on the start-up thread, before the network threads
// start; none opens a socket. Only the proxy steps may make name queries (when "-dns" allows them).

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

/** The port of a "-proxy" or "-onion" value given without one. */
inline constexpr uint16_t DEFAULT_PROXY_PORT{9050};
/** The port of an "-i2psam" value given without one. */
inline constexpr uint16_t DEFAULT_I2P_SAM_PORT{7656};
/** "-proxyrandomize" when not given. */
inline constexpr bool DEFAULT_PROXYRANDOMIZE{true};

/** "-timeout" into g_connect_timeout; a value below 1 gives the default 5000 ms. */
void ApplyConnectTimeoutOption(const ArgsManager& args);

/**
 * "-proxy" (each value "host[:port][=network]"), then "-onion" and "-listenonion", with the
 * randomisation flag "-proxyrandomize": installs the proxies for IPv4, IPv6, CJDNS, onion and
 * names in the proxy table, or removes onion from `reachable` when no proxy reaches it. Errors:
 * "Invalid -proxy address or hostname, ends with '=': '%s'", "Invalid -proxy address or hostname:
 * '%s'", "Unrecognized network in -proxy='%s': '%s'", "Invalid -onion address or hostname: '%s'"
 * and the two messages for "-onlynet=onion" without a proxy. Proxies installed before a failure
 * stay installed.
 */
util::Result<void> ApplyProxyOptions(const ArgsManager& args, ReachableNetworks& reachable);

/**
 * "-i2psam": installs the SAM bridge as the I2P proxy (no credential randomisation), or removes
 * I2P from `reachable` when none is given. Errors: "Invalid -i2psam address or hostname: '%s'",
 * "Outbound connections restricted to i2p (-onlynet=i2p) but -i2psam is not provided".
 */
util::Result<void> ApplyI2PSamOption(const ArgsManager& args, ReachableNetworks& reachable);

} // namespace node

#endif // ORRINDEL_NODE_NET_ARGS_H
