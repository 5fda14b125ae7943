// The network command table: the client's view of the peer-to-peer layer (connected peers, traffic totals and the
// upload target, the network-active switch, added nodes and test connections, the ban list, the address manager)
// and the conversions of peer statistics and address-manager entries into their JSON replies.

#ifndef ORRINDEL_RPC_NET_H
#define ORRINDEL_RPC_NET_H

#include <json/json_value.h>
#include <node/connection_types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class AddrInfo;
class CConnman;
class RPCCommandTable;
struct NodeStateStats;
struct NodeStats;
struct TableLocation;

/** The help lines of the six connection types, in the order the help lists them. */
extern const std::vector<std::string> g_connection_type_docs;
/** The help lines of the detecting, plaintext and encrypted transports. */
extern const std::vector<std::string> g_transport_type_docs;

/** Appends the eighteen network commands to the table, in table order. Before the RPC server runs. */
void AddNetRPCCommands(RPCCommandTable& table);

/** The connection type named exactly (case-sensitive) by the string; -8 "Unknown connection type <text>" for any
 *  other text, the JSON type error for a value that is not a string. */
ConnectionType ParseConnectionType(const JsonValue& value);

/**
 * One "getpeerinfo" element from a connection's statistics and its peer's protocol state; `now` (whole seconds of
 * the node clock) is the reference of "cpu_load". Optional keys appear only under their presence rule; the
 * per-message maps leave out message types with no bytes.
 */
JsonValue PeerInfoToJSON(const NodeStats& stats, const NodeStateStats& state, int64_t now);

/** One address-manager entry as "getrawaddrman" shows it; the AS numbers come from the connection manager. */
JsonValue AddressEntryToJSON(const AddrInfo& info, const CConnman& connman);
/** A table of "bucket/position" keys to entries, in the order of `entries` (no key is looked up). */
JsonValue AddressTableToJSON(const std::vector<std::pair<AddrInfo, TableLocation>>& entries, const CConnman& connman);

#endif // ORRINDEL_RPC_NET_H
