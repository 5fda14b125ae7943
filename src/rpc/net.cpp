#include <rpc/net.h>

#include <addrman.h>
#include <banman.h>
#include <clientversion.h>
#include <core_io.h>
#include <kernel/cs_main.h>
#include <net.h>
#include <net_permissions.h>
#include <net_processing.h>
#include <net_processing_impl.h>
#include <net_types.h>
#include <netaddress.h>
#include <netbase.h>
#include <node/context.h>
#include <node/warnings.h>
#include <policy/feerate.h>
#include <protocol.h>
#include <rpc/request.h>
#include <rpc/result_fields.h>
#include <rpc/server.h>
#include <rpc/server_util.h>
#include <rpc/util.h>
#include <textformat.h>
#include <txmempool.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <util/string.h>
#include <util/semaphore.h>
#include <util/time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using Kind = RPCResult::Kind;

const std::vector<std::string> g_connection_type_docs{
    "outbound-full-relay (default automatic connections)",
    "block-relay-only (does not relay transactions or addresses)",
    "inbound (initiated by the peer)",
    "manual (added via addnode RPC or -addnode/-connect configuration options; protected from DoS disconnection and "
    "not required to be full nodes as other outbound peers are)",
    "addr-fetch (short-lived automatic connection for soliciting addresses)",
    "feeler (short-lived automatic connection for testing addresses)",
};

const std::vector<std::string> g_transport_type_docs{
    TransportTypeDescription(TransportKind::DETECTING),
    TransportTypeDescription(TransportKind::V1),
    TransportTypeDescription(TransportKind::V2),
};

namespace {

/** The counter under which the connection manager adds up received messages of unknown types. */
constexpr const char* MSG_TYPE_OTHER{"*other*"};
/** The widest message type: the type field of the v1 message header. */
constexpr size_t MAX_MSG_TYPE_LENGTH{12};
/** The largest body "sendmsgtopeer" zero-fills to. */
constexpr int64_t MAX_SENDMSG_SIZE{64'000'000};
/** The latest ban-until time: the most whole seconds whose nanoseconds fit a signed 64-bit integer, which the
 *  ban manager's expiry sweep converts to a clock delay. */
constexpr int64_t MAX_BAN_UNTIL_SECONDS{std::numeric_limits<int64_t>::max() / 1'000'000'000};

std::string JoinTexts(const std::vector<std::string>& items, const std::string& separator)
{
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += separator;
        out += items[i];
    }
    return out;
}

JsonValue TextArray(const std::vector<std::string>& items)
{
    JsonValue array{JsonValue::Array};
    for (const std::string& item : items) array.AppendElement(item);
    return array;
}

/** The publicly routable network names, joined with ", ". */
std::string RoutableNetworkNames() { return JoinTexts(ListNetworkNames(), ", "); }

std::string ServiceBitsHex(uint64_t services) { return textformat::format("%016x", services); }

/** The non-zero entries of a per-message byte map, in its order. */
JsonValue NonZeroByteCounts(const std::map<std::string, uint64_t>& counts)
{
    JsonValue object{JsonValue::Object};
    for (const auto& [type, bytes] : counts) {
        if (bytes != 0) object.PutMember(type, bytes);
    }
    return object;
}

std::string EpochText(const std::string& suffix) { return std::string{"The UNIX epoch time"} + suffix; }

[[noreturn]] void ThrowHelp(const RPCHelpMan& self) { throw std::runtime_error(self.HelpText()); }

// ---------------------------------------------------------------------------------------------------------------
// Peers.

RPCHelpMan getconnectioncount()
{
    return RPCHelpMan{
        "getconnectioncount",
        "\nReturns the number of connections to other nodes.\n",
        {},
        RPCResult{Kind::Number, "", "The connection count"},
        RpcExampleCli("getconnectioncount", "") + RpcExampleCurl("getconnectioncount", ""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            const CConnman& connman{EnsureNodeConnman(EnsureAnyNodeContext(request.context))};
            return connman.CountNodes(CConnman::CONNECTIONS_ALL);
        },
    };
}

RPCHelpMan ping()
{
    return RPCHelpMan{
        "ping",
        "\nRequests that a ping be sent to all other nodes, to measure ping time.\n"
        "Results are provided in getpeerinfo.\n"
        "Ping command is handled in queue with all other commands, so it measures processing backlog, not just "
        "network ping.\n",
        {},
        RPCResult{Kind::None, "", ""},
        RpcExampleCli("ping", "") + RpcExampleCurl("ping", ""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            EnsureNodePeerman(EnsureAnyNodeContext(request.context)).QueuePings();
            return JsonValue{};
        },
    };
}

RPCHelpMan getpeerinfo()
{
    const std::string received_doc{
        std::string{"The total bytes received aggregated by message type\n"
                    "When a message type is not listed in this json object, the bytes received are 0.\n"
                    "Only known message types can appear as keys in the object and all bytes received\n"
                    "of unknown message types are listed under '"} +
        MSG_TYPE_OTHER + "'."};
    return RPCHelpMan{
        "getpeerinfo",
        "Returns data about each connected network peer as a json array of objects.",
        {},
        RPCResult{
            Kind::Array, "", "",
            {
                {Kind::Object, "", "",
                 {
                     {Kind::Number, "id", "Peer index"},
                     {Kind::String, "addr", "(host:port) The IP address and port of the peer"},
                     {Kind::String, "addrbind", true, "(ip:port) Bind address of the connection to the peer"},
                     {Kind::String, "addrlocal", true, "(ip:port) Local address as reported by the peer"},
                     {Kind::String, "network", "Network (" + JoinTexts(ListNetworkNames(true), ", ") + ")"},
                     {Kind::Number, "mapped_as", true,
                      "Mapped AS (Autonomous System) number at the end of the BGP route to the peer, used for "
                      "diversifying\npeer selection (only displayed if the -asmap config option is set)"},
                     {Kind::StringHex, "services", "The services offered"},
                     {Kind::Array, "servicesnames", "the services offered, in human-readable form",
                      {{Kind::String, "SERVICE_NAME", "the service name if it is recognised"}}},
                     {Kind::Bool, "relaytxes", "Whether we relay transactions to this peer"},
                     {Kind::NumberTime, "lastsend", EpochText(" of the last send")},
                     {Kind::NumberTime, "lastrecv", EpochText(" of the last receive")},
                     {Kind::NumberTime, "last_transaction",
                      EpochText(" of the last valid transaction received from this peer")},
                     {Kind::NumberTime, "last_block", EpochText(" of the last block received from this peer")},
                     {Kind::NumberTime, "last_block_announcement",
                      EpochText(" this peer was first to announce a block")},
                     {Kind::Number, "bytessent", "The total bytes sent"},
                     {Kind::Number, "bytesrecv", "The total bytes received"},
                     {Kind::Number, "cpu_load", true,
                      "Total CPU time spent processing messages to/from the peer, in per milles (‰) of the "
                      "connection duration, if supported by the platform and measured. High CPU time is not "
                      "necessarily a bad thing - new valid transactions and blocks require it be validated."},
                     {Kind::NumberTime, "conntime", EpochText(" of the connection")},
                     {Kind::Number, "timeoffset", "The time offset in seconds"},
                     {Kind::Number, "pingtime", true, "The last ping time in seconds, if any"},
                     {Kind::Number, "minping", true, "The minimum observed ping time in seconds, if any"},
                     {Kind::Number, "pingwait", true, "The duration in seconds of an outstanding ping (if non-zero)"},
                     {Kind::Number, "version", "The peer version, such as 70001"},
                     {Kind::String, "subver", "The string version"},
                     {Kind::Bool, "inbound", "Inbound (true) or Outbound (false)"},
                     {Kind::Bool, "bip152_hb_to", "Whether we selected peer as (compact blocks) high-bandwidth peer"},
                     {Kind::Bool, "bip152_hb_from", "Whether peer selected us as (compact blocks) high-bandwidth peer"},
                     {Kind::Number, "startingheight", "The starting height (block) of the peer"},
                     {Kind::Number, "presynced_headers",
                      "The current height of header pre-synchronization with this peer, or -1 if no low-work sync "
                      "is in progress"},
                     {Kind::Number, "synced_headers", "The last header we have in common with this peer"},
                     {Kind::Number, "synced_blocks", "The last block we have in common with this peer"},
                     {Kind::Array, "inflight", "",
                      {{Kind::Number, "n", "The heights of blocks we're currently asking from this peer"}}},
                     {Kind::Bool, "addr_relay_enabled", "Whether we participate in address relay with this peer"},
                     {Kind::Number, "addr_processed",
                      "The total number of addresses processed, excluding those dropped due to rate limiting"},
                     {Kind::Number, "addr_rate_limited", "The total number of addresses dropped due to rate limiting"},
                     {Kind::Array, "permissions", "Any special permissions that have been granted to this peer",
                      {{Kind::String, "permission_type", JoinTexts(PermissionHelpTexts(), ",\n") + ".\n"}}},
                     {Kind::Bool, "forced_inbound", "Whether this peer forced a connection by evicting another."},
                     {Kind::Number, "minfeefilter", "The minimum fee rate for transactions this peer accepts"},
                     {Kind::ObjectDynamic, "bytessent_per_msg", "",
                      {{Kind::Number, "msg",
                        "The total bytes sent aggregated by message type\n"
                        "When a message type is not listed in this json object, the bytes sent are 0.\n"
                        "Only known message types can appear as keys in the object."}}},
                     {Kind::ObjectDynamic, "bytesrecv_per_msg", "", {{Kind::Number, "msg", received_doc}}},
                     {Kind::String, "connection_type",
                      "Type of connection: \n" + JoinTexts(g_connection_type_docs, ",\n") +
                          ".\nPlease note this output is unlikely to be stable in upcoming releases as we iterate to\n"
                          "best capture connection behaviors."},
                     {Kind::String, "transport_protocol_type",
                      "Type of transport protocol: \n" + JoinTexts(g_transport_type_docs, ",\n") + ".\n"},
                     {Kind::String, "session_id",
                      "The session ID for this connection, or \"\" if there is none (\"v2\" transport protocol "
                      "only).\n"},
                     {Kind::Number, "misbehavior_score",
                      "The misbehavior score for this peer. Always 0, but may be 100 if the peer is about to be "
                      "disconnected. (DEPRECATED)\n"},
                 }},
            }},
        RpcExampleCli("getpeerinfo", "") + RpcExampleCurl("getpeerinfo", ""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            const CConnman& connman{EnsureNodeConnman(node)};
            const PeerManager& peerman{EnsureNodePeerman(node)};
            std::vector<NodeStats> all_stats;
            connman.CollectNodeStats(all_stats);
            const int64_t now{
                std::chrono::duration_cast<std::chrono::seconds>(NodeClock::now().time_since_epoch()).count()};
            JsonValue result{JsonValue::Array};
            for (const NodeStats& stats : all_stats) {
                NodeStateStats state;
                // A peer that went away after the statistics were copied has no state left: it is not shown.
                if (!peerman.CopyNodeStateStats(stats.nodeid, state)) continue;
                result.AppendElement(PeerInfoToJSON(stats, state, now));
            }
            return result;
        },
    };
}

// ---------------------------------------------------------------------------------------------------------------
// Added nodes and connections on request.

RPCHelpMan addnode()
{
    return RPCHelpMan{
        "addnode",
        "\nAttempts to add or remove a node from the addnode list.\nOr try a connection to a node once.\n" +
            textformat::format("Addnode connections are limited to %u at a time", MAX_ADDNODE_CONNECTIONS) +
            " and are counted separately from the -maxconnections limit.\n",
        {
            {"node", RPCArg::Type::STR, RPCArg::Optional::NO, "The address of the peer to connect to"},
            {"command", RPCArg::Type::STR, RPCArg::Optional::NO,
             "'add' to add a node to the list, 'remove' to remove a node from the list, 'onetry' to try a connection "
             "to the node once"},
            {"v2transport|connection_type_compat", {RPCArg::Type::BOOL, RPCArg::Type::STR}, RPCArg::DefaultHint{"true"},
             "Must be true or omitted. Connections use v3 from genesis (ignored for 'remove' command)", {}},
            {"connection_type", RPCArg::Type::STR, RPCArg::Default{"manual"},
             "Type of connection: \n" + JoinTexts(g_connection_type_docs, ",\n") +
                 "\nOnly supported for command \"onetry\" for now."},
        },
        RPCResult{Kind::None, "", ""},
        RpcExampleCli("addnode", "\"192.168.0.6:8333\" \"onetry\" true") +
            RpcExampleCurl("addnode", "\"192.168.0.6:8333\", \"onetry\", true"),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> JsonValue {
            const std::string& command{request.params[1].get_str()};
            if (command != "onetry" && command != "add" && command != "remove") ThrowHelp(self);
            CConnman& connman{EnsureNodeConnman(EnsureAnyNodeContext(request.context))};
            const std::string& node_text{request.params[0].get_str()};
            const bool preference{(connman.LocalServiceFlags() & (NODE_P2P_V2 | NODE_P2P_V3)) != 0};
            bool use_v2{preference};
            ConnectionType conn_type{ConnectionType::MANUAL};
            const JsonValue& third{request.params[2]};
            const JsonValue& fourth{request.params[3]};
            if (third.IsString()) {
                // The earlier form: the connection type in third place.
                if (command == "remove" || request.params.Size() > 3) ThrowHelp(self);
                conn_type = ParseConnectionType(third);
            } else {
                if (third.IsBool()) use_v2 = third.AsBool();
                if (!fourth.IsNull()) {
                    if (command == "remove") ThrowHelp(self);
                    conn_type = ParseConnectionType(fourth);
                }
            }
            if (!use_v2) throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter, "Error: v1 transport is not offered");

            if (command == "onetry") {
                // The connection manager opens outbound connections only: an inbound type must not reach it.
                if (conn_type == ConnectionType::INBOUND) {
                    throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter, "Error: cannot open an inbound connection");
                }
                connman.OpenConnection(CAddress{}, /*count_failure=*/false, SemaphoreGrant{}, node_text.c_str(),
                                       conn_type, /*use_v2=*/true);
                return JsonValue{};
            }
            if (command == "add") {
                if (conn_type != ConnectionType::MANUAL) {
                    throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter,
                                           "connection_type != manual is only supported for the \"onetry\" command "
                                           "for now");
                }
                if (!connman.AddManualNode(AddedNodeEntry{node_text, /*m_use_v2=*/true})) {
                    throw MakeJSONRPCError(JSONRPCErrorCode::ClientNodeAlreadyAdded, "Error: Node already added");
                }
            } else if (!connman.RemoveManualNode(node_text)) {
                throw MakeJSONRPCError(JSONRPCErrorCode::ClientNodeNotAdded,
                                       "Error: Node could not be removed. It has not been added previously.");
            }
            return JsonValue{};
        },
    };
}

RPCHelpMan getaddednodeinfo()
{
    return RPCHelpMan{
        "getaddednodeinfo",
        "\nReturns information about the given added node, or all added nodes\n(note that onetry addnodes are not "
        "listed here)\n",
        {{"node", RPCArg::Type::STR, RPCArg::DefaultHint{"all nodes"},
          "If provided, return information about this specific node, otherwise all nodes are returned."}},
        RPCResult{Kind::Array, "", "",
                  {{Kind::Object, "", "",
                    {
                        {Kind::String, "addednode", "The node IP address or name (as provided to addnode)"},
                        {Kind::Bool, "connected", "If connected"},
                        {Kind::Array, "addresses", "Only when connected = true",
                         {{Kind::Object, "", "",
                           {
                               {Kind::String, "address", "The vellnor server IP and port we're connected to"},
                               {Kind::String, "connected", "connection, inbound or outbound"},
                           }}}},
                    }}}},
        RpcExampleCli("getaddednodeinfo", "\"192.168.0.201\"") + RpcExampleCurl("getaddednodeinfo", "\"192.168.0.201\""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            const CConnman& connman{EnsureNodeConnman(EnsureAnyNodeContext(request.context))};
            std::vector<AddedNodeStatus> nodes{connman.AddedNodesInfo(/*include_connected=*/true)};
            if (!request.params[0].IsNull()) {
                const std::string& wanted{request.params[0].get_str()};
                const auto it{std::find_if(nodes.begin(), nodes.end(), [&](const AddedNodeStatus& status) {
                    return status.m_entry.m_destination == wanted;
                })};
                if (it == nodes.end()) {
                    throw MakeJSONRPCError(JSONRPCErrorCode::ClientNodeNotAdded, "Error: Node has not been added.");
                }
                nodes = {*it};
            }
            JsonValue result{JsonValue::Array};
            for (const AddedNodeStatus& status : nodes) {
                JsonValue entry{JsonValue::Object};
                entry.PutMember("addednode", status.m_entry.m_destination);
                entry.PutMember("connected", status.m_is_connected);
                JsonValue addresses{JsonValue::Array};
                if (status.m_is_connected) {
                    JsonValue address{JsonValue::Object};
                    address.PutMember("address", status.m_resolved.AddressPortText());
                    address.PutMember("connected", status.m_is_inbound ? "inbound" : "outbound");
                    addresses.AppendElement(std::move(address));
                }
                entry.PutMember("addresses", std::move(addresses));
                result.AppendElement(std::move(entry));
            }
            return result;
        },
    };
}

RPCHelpMan addconnection()
{
    return RPCHelpMan{
        "addconnection",
        "\nOpen an outbound connection to a specified node. This RPC is for testing only.\n",
        {
            {"address", RPCArg::Type::STR, RPCArg::Optional::NO, "The IP address and port to attempt connecting to."},
            {"connection_type", RPCArg::Type::STR, RPCArg::Optional::NO,
             "Type of connection to open (\"outbound-full-relay\", \"block-relay-only\", \"addr-fetch\" or "
             "\"feeler\")."},
            {"v2transport", RPCArg::Type::BOOL, RPCArg::Optional::NO, "Must be true. Connections use v3 from genesis."},
        },
        RPCResult{Kind::Object, "", "",
                  {
                      {Kind::String, "address", "Address of newly added connection."},
                      {Kind::String, "connection_type", "Type of connection opened."},
                  }},
        RpcExampleCli("addconnection", "\"192.168.0.6:8333\" \"outbound-full-relay\" true") +
            RpcExampleCurl("addconnection", "\"192.168.0.6:8333\", \"outbound-full-relay\", true"),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> JsonValue {
            const std::string address{request.params[0].get_str()};
            const std::string type_text{TrimStringView(request.params[1].get_str())};
            ConnectionType conn_type;
            if (type_text == "outbound-full-relay") {
                conn_type = ConnectionType::OUTBOUND_FULL_RELAY;
            } else if (type_text == "block-relay-only") {
                conn_type = ConnectionType::BLOCK_RELAY;
            } else if (type_text == "addr-fetch") {
                conn_type = ConnectionType::ADDR_FETCH;
            } else if (type_text == "feeler") {
                conn_type = ConnectionType::FEELER;
            } else {
                throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter, self.HelpText());
            }
            const bool use_v2{request.params[2].AsBool()};
            CConnman& connman{EnsureNodeConnman(EnsureAnyNodeContext(request.context))};
            if (!use_v2) throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter, "Error: v1 transport is not offered");
            if (!connman.RequestConnection(address, conn_type, /*use_v2=*/true)) {
                throw MakeJSONRPCError(JSONRPCErrorCode::ClientNodeCapacityReached,
                                       "Error: Already at capacity for specified connection type.");
            }
            JsonValue result{JsonValue::Object};
            result.PutMember("address", address);
            result.PutMember("connection_type", type_text);
            return result;
        },
    };
}

// ---------------------------------------------------------------------------------------------------------------
// Network status.

RPCHelpMan getnettotals()
{
    return RPCHelpMan{
        "getnettotals",
        "Returns information about network traffic, including bytes in, bytes out,\nand current system time.",
        {},
        RPCResult{Kind::Object, "", "",
                  {
                      {Kind::Number, "totalbytesrecv", "Total bytes received"},
                      {Kind::Number, "totalbytessent", "Total bytes sent"},
                      {Kind::NumberTime, "timemillis", "Current system UNIX epoch time in milliseconds"},
                      {Kind::Object, "uploadtarget", "",
                       {
                           {Kind::Number, "timeframe", "Length of the measuring timeframe in seconds"},
                           {Kind::Number, "target", "Target in bytes"},
                           {Kind::Bool, "target_reached", "True if target is reached"},
                           {Kind::Bool, "serve_historical_blocks", "True if serving historical blocks"},
                           {Kind::Number, "bytes_left_in_cycle", "Bytes left in current time cycle"},
                           {Kind::Number, "time_left_in_cycle", "Seconds left in current time cycle"},
                       }},
                  }},
        RpcExampleCli("getnettotals", "") + RpcExampleCurl("getnettotals", ""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            const CConnman& connman{EnsureNodeConnman(EnsureAnyNodeContext(request.context))};
            JsonValue result{JsonValue::Object};
            result.PutMember("totalbytesrecv", connman.ReceivedByteTotal());
            result.PutMember("totalbytessent", connman.SentByteTotal());
            // The real clock, not the node's mockable one: the client compares it with its own.
            result.PutMember("timemillis", static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                    std::chrono::system_clock::now().time_since_epoch())
                                                                    .count()));
            JsonValue target{JsonValue::Object};
            target.PutMember("timeframe", static_cast<int64_t>(CConnman::UploadTimeframe().count()));
            target.PutMember("target", connman.UploadTarget());
            target.PutMember("target_reached", connman.OutboundTargetReached(/*historical_block_serving=*/false));
            target.PutMember("serve_historical_blocks",
                             !connman.OutboundTargetReached(/*historical_block_serving=*/true));
            target.PutMember("bytes_left_in_cycle", connman.UploadBytesLeft());
            target.PutMember("time_left_in_cycle", static_cast<int64_t>(connman.UploadCycleTimeLeft().count()));
            result.PutMember("uploadtarget", std::move(target));
            return result;
        },
    };
}

RPCHelpMan getnetworkinfo()
{
    const bool deprecated_warnings{DeprecatedRPCEnabled("warnings")};
    return RPCHelpMan{
        "getnetworkinfo",
        "Returns an object containing various state info regarding P2P networking.\n",
        {},
        RPCResult{
            Kind::Object, "", "",
            {
                {Kind::Number, "version", "the server version"},
                {Kind::String, "subversion", "the server subversion string"},
                {Kind::Number, "protocolversion", "the protocol version"},
                {Kind::StringHex, "localservices", "the services we offer to the network"},
                {Kind::Array, "localservicesnames", "the services we offer to the network, in human-readable form",
                 {{Kind::String, "SERVICE_NAME", "the service name"}}},
                {Kind::Bool, "localrelay", "true if transaction relay is requested from peers"},
                {Kind::Number, "timeoffset", "the time offset"},
                {Kind::Number, "connections", "the total number of connections"},
                {Kind::Number, "connections_in", "the number of inbound connections"},
                {Kind::Number, "connections_out", "the number of outbound connections"},
                {Kind::Bool, "networkactive", "whether p2p networking is enabled"},
                {Kind::Array, "networks", "information per network",
                 {{Kind::Object, "", "",
                   {
                       {Kind::String, "name", "network (" + RoutableNetworkNames() + ")"},
                       {Kind::Bool, "limited", "is the network limited using -onlynet?"},
                       {Kind::Bool, "reachable", "is the network reachable?"},
                       {Kind::String, "proxy", "(\"host:port\") the proxy that is used for this network, or empty if none"},
                       {Kind::Bool, "proxy_randomize_credentials", "Whether randomized credentials are used"},
                   }}}},
                {Kind::Number, "relayfee", std::string{"minimum relay fee rate for transactions in "} + CURRENCY_UNIT + "/kvB"},
                {Kind::Number, "incrementalfee",
                 std::string{"minimum fee rate increment for mempool limiting or replacement in "} + CURRENCY_UNIT + "/kvB"},
                {Kind::Array, "localaddresses", "list of local addresses",
                 {{Kind::Object, "", "",
                   {
                       {Kind::String, "address", "network address"},
                       {Kind::Number, "port", "network port"},
                       {Kind::Number, "score", "relative score"},
                   }}}},
                WarningsResultDoc(deprecated_warnings),
            }},
        RpcExampleCli("getnetworkinfo", "") + RpcExampleCurl("getnetworkinfo", ""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            std::lock_guard lock{cs_main};
            JsonValue result{JsonValue::Object};
            result.PutMember("version", NODE_VERSION_NUMBER);
            result.PutMember("subversion", g_network_version_string);
            result.PutMember("protocolversion", PROTOCOL_VERSION);
            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            if (node.connman) {
                const uint64_t services{node.connman->LocalServiceFlags()};
                result.PutMember("localservices", ServiceBitsHex(services));
                result.PutMember("localservicesnames", TextArray(ServiceFlagsToNames(services)));
            }
            if (node.peerman) {
                const PeerManagerInfo info{node.peerman->GetPeerManagerInfo()};
                result.PutMember("localrelay", !info.ignores_incoming_txs);
                result.PutMember("timeoffset", static_cast<int64_t>(info.median_outbound_time_offset.count()));
            }
            if (node.connman) {
                result.PutMember("networkactive", node.connman->GetNetworkActive());
                result.PutMember("connections", node.connman->CountNodes(CConnman::CONNECTIONS_ALL));
                result.PutMember("connections_in", node.connman->CountNodes(CConnman::CONNECTIONS_IN));
                result.PutMember("connections_out", node.connman->CountNodes(CConnman::CONNECTIONS_OUT));
            }
            JsonValue networks{JsonValue::Array};
            for (int n = NET_UNROUTABLE + 1; n < NET_INTERNAL; ++n) {
                const Network net{static_cast<Network>(n)};
                Proxy proxy;
                const bool has_proxy{GetNetworkProxy(net, proxy)};
                JsonValue entry{JsonValue::Object};
                entry.PutMember("name", NetworkToString(net));
                entry.PutMember("limited", !g_reachable_networks.Contains(net));
                entry.PutMember("reachable", g_reachable_networks.Contains(net));
                entry.PutMember("proxy", has_proxy && proxy.IsUsable() ? proxy.Text() : std::string{});
                entry.PutMember("proxy_randomize_credentials", proxy.randomize_credentials);
                networks.AppendElement(std::move(entry));
            }
            result.PutMember("networks", std::move(networks));
            if (node.mempool) {
                const kernel::MemPoolOptions& opts{node.mempool->GetOptions()};
                result.PutMember("relayfee", AmountToJSON(opts.relay_min_feerate.GetFeePerK()));
                result.PutMember("incrementalfee", AmountToJSON(opts.incremental_feerate.GetFeePerK()));
            }
            JsonValue local_addresses{JsonValue::Array};
            for (const auto& [addr, info] : LocalAddressMap()) {
                JsonValue entry{JsonValue::Object};
                entry.PutMember("address", addr.AddressText());
                entry.PutMember("port", info.nPort);
                entry.PutMember("score", info.nScore);
                local_addresses.AppendElement(std::move(entry));
            }
            result.PutMember("localaddresses", std::move(local_addresses));
            result.PutMember("warnings",
                             CHECK_NONFATAL(node.warnings)->GetMessagesForRpc(DeprecatedRPCEnabled("warnings")));
            return result;
        },
    };
}

RPCHelpMan setnetworkactive()
{
    return RPCHelpMan{
        "setnetworkactive",
        "\nDisable/enable all p2p network activity.\n",
        {{"state", RPCArg::Type::BOOL, RPCArg::Optional::NO, "true to enable networking, false to disable"}},
        RPCResult{Kind::Bool, "", "The value that was passed in"},
        "",
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> JsonValue {
            CConnman& connman{EnsureNodeConnman(EnsureAnyNodeContext(request.context))};
            connman.SetNetworkActive(self.ArgValue<bool>("state"));
            return connman.GetNetworkActive();
        },
    };
}

// ---------------------------------------------------------------------------------------------------------------
// Bans.

RPCHelpMan setban()
{
    return RPCHelpMan{
        "setban",
        "\nAttempts to add or remove an IP/Subnet from the banned list.\n",
        {
            {"subnet", RPCArg::Type::STR, RPCArg::Optional::NO,
             "The IP/Subnet (see getpeerinfo for nodes IP) with an optional netmask (default is /32 = single IP)"},
            {"command", RPCArg::Type::STR, RPCArg::Optional::NO,
             "'add' to add an IP/Subnet to the list, 'remove' to remove an IP/Subnet from the list"},
            {"bantime", RPCArg::Type::NUM, RPCArg::Default{0},
             "time in seconds how long (or until when if [absolute] is set) the IP is banned (0 or empty means using "
             "the default time of 24h which can also be overwritten by the -bantime startup argument)"},
            {"absolute", RPCArg::Type::BOOL, RPCArg::Default{false},
             "If set, the bantime must be an absolute timestamp expressed in UNIX epoch time"},
        },
        RPCResult{Kind::None, "", ""},
        RpcExampleCli("setban", "\"192.168.0.6\" \"add\" 86400") + RpcExampleCli("setban", "\"192.168.0.0/24\" \"add\"") +
            RpcExampleCurl("setban", "\"192.168.0.6\", \"add\", 86400"),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> JsonValue {
            const std::string command{request.params[1].IsNull() ? std::string{} : request.params[1].get_str()};
            if (command != "add" && command != "remove") ThrowHelp(self);
            BanMan& banman{EnsureNodeBanMan(EnsureAnyNodeContext(request.context))};

            const std::string& text{request.params[0].get_str()};
            const bool is_subnet{text.find('/') != std::string::npos};
            CSubNet subnet;
            CNetAddr addr;
            if (is_subnet) {
                subnet = ParseSubNet(text);
            } else if (const auto resolved{ResolveHost(text, /*allow_lookup=*/false, g_name_lookup)}) {
                addr = static_cast<CNetAddr>(ReclassifyCJDNS(CService{*resolved, 0}));
            }
            if (is_subnet ? !subnet.IsValid() : !addr.HasUsableBytes()) {
                throw MakeJSONRPCError(JSONRPCErrorCode::ClientInvalidIPOrSubnet, "Error: Invalid IP/Subnet");
            }
            if (!is_subnet) subnet = CSubNet{addr};

            if (command == "add") {
                if (is_subnet ? banman.IsBannedSubnet(subnet) : banman.IsBannedAddress(addr)) {
                    throw MakeJSONRPCError(JSONRPCErrorCode::ClientNodeAlreadyAdded, "Error: IP/Subnet already banned");
                }
                const int64_t bantime{request.params[2].IsNull() ? 0 : request.params[2].AsInt<int64_t>()};
                const bool absolute{request.params[3].IsTrue()};
                const int64_t now{GetTimeSeconds()};
                if (absolute && bantime < now) {
                    throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter, "Error: Absolute timestamp is in the past");
                }
                // The end of the ban is worked out here, so that a huge relative time cannot overflow inside the ban
                // manager and an end beyond its expiry clock is refused rather than stored. A time of 0 or less
                // asks for the default duration, which the ban manager adds itself.
                int64_t ban_until{0};
                if (bantime > 0) {
                    if (absolute) {
                        ban_until = bantime;
                    } else if (__builtin_add_overflow(now, bantime, &ban_until)) {
                        ban_until = std::numeric_limits<int64_t>::max();
                    }
                    if (ban_until > MAX_BAN_UNTIL_SECONDS) {
                        throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter, "Error: Ban time out of range");
                    }
                }
                banman.Ban(subnet, ban_until, /*since_unix_epoch=*/bantime > 0);
                if (const node::NodeContext& node{EnsureAnyNodeContext(request.context)}; node.connman) {
                    node.connman->DisconnectNode(subnet);
                }
            } else if (!banman.RemoveBan(subnet)) {
                throw MakeJSONRPCError(JSONRPCErrorCode::ClientInvalidIPOrSubnet,
                                       "Error: Unban failed. Requested address/subnet was not previously manually "
                                       "banned.");
            }
            return JsonValue{};
        },
    };
}

RPCHelpMan listbanned()
{
    return RPCHelpMan{
        "listbanned",
        "\nList all manually banned IPs/Subnets.\n",
        {},
        RPCResult{Kind::Array, "", "",
                  {{Kind::Object, "", "",
                    {
                        {Kind::String, "address", "The IP/Subnet of the banned node"},
                        {Kind::NumberTime, "ban_created", "The UNIX epoch time the ban was created"},
                        {Kind::NumberTime, "banned_until", "The UNIX epoch time the ban expires"},
                        {Kind::NumberTime, "ban_duration", "The ban duration, in seconds"},
                        {Kind::NumberTime, "time_remaining", "The time remaining until the ban expires, in seconds"},
                    }}}},
        RpcExampleCli("listbanned", "") + RpcExampleCurl("listbanned", ""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            BanMan& banman{EnsureAnyNodeBanMan(request.context)};
            banmap_t bans;
            banman.CopyBanMap(bans);
            const int64_t now{GetTimeSeconds()};
            JsonValue result{JsonValue::Array};
            for (const auto& [subnet, entry] : bans) {
                JsonValue ban{JsonValue::Object};
                ban.PutMember("address", subnet.ToString());
                ban.PutMember("ban_created", entry.nCreateTime);
                ban.PutMember("banned_until", entry.nBanUntil);
                ban.PutMember("ban_duration", entry.nBanUntil - entry.nCreateTime);
                ban.PutMember("time_remaining", entry.nBanUntil - now);
                result.AppendElement(std::move(ban));
            }
            return result;
        },
    };
}

RPCHelpMan clearbanned()
{
    return RPCHelpMan{
        "clearbanned",
        "\nClear all banned IPs.\n",
        {},
        RPCResult{Kind::None, "", ""},
        RpcExampleCli("clearbanned", "") + RpcExampleCurl("clearbanned", ""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            EnsureAnyNodeBanMan(request.context).ClearAllBans();
            return JsonValue{};
        },
    };
}

// ---------------------------------------------------------------------------------------------------------------
// Disconnection and test messages.

RPCHelpMan disconnectnode()
{
    return RPCHelpMan{
        "disconnectnode",
        "\nImmediately disconnects from the specified peer node.\n"
        "\nStrictly one out of 'address' and 'nodeid' can be provided to identify the node.\n"
        "\nTo disconnect by nodeid, either set 'address' to the empty string, or call using the named 'nodeid' "
        "argument only.\n",
        {
            {"address", RPCArg::Type::STR, RPCArg::DefaultHint{"fallback to nodeid"},
             "The IP address/port of the node or subnet"},
            {"nodeid", RPCArg::Type::NUM, RPCArg::DefaultHint{"fallback to address"},
             "The node ID (see getpeerinfo for node IDs)"},
        },
        RPCResult{Kind::None, "", ""},
        RpcExampleCli("disconnectnode", "\"192.168.0.6:8333\"") + RpcExampleCli("disconnectnode", "\"\" 1") +
            RpcExampleCurl("disconnectnode", "\"192.168.0.6:8333\"") + RpcExampleCurl("disconnectnode", "\"\", 1"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            CConnman& connman{EnsureNodeConnman(EnsureAnyNodeContext(request.context))};
            const JsonValue& address{request.params[0]};
            const JsonValue& id{request.params[1]};
            bool found{false};
            if (!address.IsNull() && id.IsNull()) {
                const std::string& text{address.get_str()};
                const bool has_slash{text.find('/') != std::string::npos};
                if (!has_slash) found = connman.DisconnectNode(text);
                if (!found) {
                    const CSubNet subnet{ParseSubNet(text)};
                    if (subnet.IsValid()) {
                        found = connman.DisconnectNode(subnet);
                    } else if (has_slash) {
                        throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter, "Invalid subnet");
                    }
                }
            } else if (!id.IsNull() && (address.IsNull() || (address.IsString() && address.get_str().empty()))) {
                found = connman.DisconnectNode(static_cast<NodeId>(id.AsInt<int64_t>()));
            } else {
                throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParams, "Only one of address and nodeid should be provided.");
            }
            if (!found) {
                throw MakeJSONRPCError(JSONRPCErrorCode::ClientNodeNotConnected, "Node not found in connected nodes");
            }
            return JsonValue{};
        },
    };
}

RPCHelpMan sendmsgtopeer()
{
    return RPCHelpMan{
        "sendmsgtopeer",
        "Send a p2p message to a peer specified by id.\n"
        "The message type and body must be provided, the message header will be generated.\n"
        "This RPC is for testing only.",
        {
            {"peer_id", RPCArg::Type::NUM, RPCArg::Optional::NO, "The peer to send the message to."},
            {"msg_type", RPCArg::Type::STR, RPCArg::Optional::NO,
             textformat::format("The message type (maximum length %i)", MAX_MSG_TYPE_LENGTH)},
            {"msg", RPCArg::Type::STR_HEX, RPCArg::Optional::NO,
             "The serialized message body to send, in hex, without a message header"},
            {"msg_size", RPCArg::Type::NUM, RPCArg::Optional::OMITTED,
             "If set, zero-fill the body to this length before sending. Used to test oversized P2P frames without a "
             "32MB HTTP hex payload."},
        },
        RPCResult{Kind::Object, "", "", std::vector<RPCResult>{}},
        RpcExampleCli("sendmsgtopeer", "0 \"addr\" \"ffffff\"") + RpcExampleCurl("sendmsgtopeer", "0, \"addr\", \"ffffff\""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            const NodeId peer_id{request.params[0].AsInt<int64_t>()};
            const std::string& msg_type{request.params[1].get_str()};
            if (msg_type.size() > MAX_MSG_TYPE_LENGTH) {
                throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter,
                                       textformat::format("Error: msg_type too long, max length is %i",
                                                          MAX_MSG_TYPE_LENGTH));
            }
            auto body{TryParseHexBytes(request.params[2].get_str())};
            if (!body) throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter, "Error parsing input for msg");
            CConnman& connman{EnsureNodeConnman(EnsureAnyNodeContext(request.context))};
            CSerializedNetMsg msg;
            msg.m_type = msg_type;
            msg.data = std::move(*body);
            if (!request.params[3].IsNull()) {
                const int64_t size{request.params[3].AsInt<int64_t>()};
                if (static_cast<uint64_t>(size) > static_cast<uint64_t>(MAX_SENDMSG_SIZE)) {
                    throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter, "Error: msg_size out of range");
                }
                if (static_cast<size_t>(size) < msg.data.size()) {
                    throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter, "Error: msg_size smaller than msg");
                }
                msg.data.resize(static_cast<size_t>(size));
            }
            const bool sent{connman.WithNode(peer_id, [&](CNode* node) {
                connman.PushMessage(node, std::move(msg));
                return true;
            })};
            if (!sent) throw MakeJSONRPCError(JSONRPCErrorCode::MiscError, "Error: Could not send message to peer");
            return JsonValue{JsonValue::Object};
        },
    };
}

// ---------------------------------------------------------------------------------------------------------------
// The address manager.

RPCHelpMan getnodeaddresses()
{
    const std::string networks{RoutableNetworkNames()};
    return RPCHelpMan{
        "getnodeaddresses",
        "Return known addresses, after filtering for quality and recency.\n"
        "These can potentially be used to find new peers in the network.\n"
        "The total number of addresses known to the node may be higher.",
        {
            {"count", RPCArg::Type::NUM, RPCArg::Default{1},
             "The maximum number of addresses to return. Specify 0 to return all known addresses."},
            {"network", RPCArg::Type::STR, RPCArg::DefaultHint{"all networks"},
             "Return only addresses of the specified network. Can be one of: " + networks + "."},
        },
        RPCResult{Kind::Array, "", "",
                  {{Kind::Object, "", "",
                    {
                        {Kind::NumberTime, "time", "The UNIX epoch time when the node was last seen"},
                        {Kind::Number, "services", "The services offered by the node"},
                        {Kind::String, "address", "The address of the node"},
                        {Kind::Number, "port", "The port number of the node"},
                        {Kind::String, "network", "The network (" + networks + ") the node connected through"},
                    }}}},
        RpcExampleCli("getnodeaddresses", "8") + RpcExampleCli("getnodeaddresses", "4 \"i2p\"") +
            RpcExampleCli("-named getnodeaddresses", "network=onion count=12") + RpcExampleCurl("getnodeaddresses", "8") +
            RpcExampleCurl("getnodeaddresses", "4, \"i2p\""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            const CConnman& connman{EnsureNodeConnman(node)};
            const int count{request.params[0].IsNull() ? 1 : request.params[0].AsInt<int>()};
            if (count < 0) throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter, "Address count out of range");
            std::optional<Network> network;
            if (!request.params[1].IsNull()) {
                const std::string& name{request.params[1].get_str()};
                network = ParseNetwork(name);
                if (*network == NET_UNROUTABLE) {
                    throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter,
                                           textformat::format("Network not recognized: %s", name));
                }
            }
            // Banned and discouraged addresses are left out after the count was applied.
            const std::vector<CAddress> addresses{
                connman.CollectAddresses(static_cast<size_t>(count), /*max_pct=*/0, network, /*filtered=*/true)};
            JsonValue result{JsonValue::Array};
            for (const CAddress& addr : addresses) {
                JsonValue entry{JsonValue::Object};
                entry.PutMember("time", addr.nTime);
                entry.PutMember("services", addr.nServices);
                entry.PutMember("address", addr.AddressText());
                entry.PutMember("port", addr.GetPort());
                entry.PutMember("network", NetworkToString(addr.GroupingNetwork()));
                result.AppendElement(std::move(entry));
            }
            return result;
        },
    };
}

RPCHelpMan addpeeraddress()
{
    return RPCHelpMan{
        "addpeeraddress",
        "Add the address of a potential peer to an address manager table. This RPC is for testing only.",
        {
            {"address", RPCArg::Type::STR, RPCArg::Optional::NO, "The IP address of the peer"},
            {"port", RPCArg::Type::NUM, RPCArg::Optional::NO, "The port of the peer"},
            {"tried", RPCArg::Type::BOOL, RPCArg::Default{false},
             "If true, attempt to add the peer to the tried addresses table"},
            {"services", RPCArg::Type::NUM,
             RPCArg::DefaultHint{JoinTexts(ServiceFlagsToNames(NODE_NETWORK | NODE_WITNESS | NODE_BLAKE2B), " | ")},
             "The services believed to be offered by the peer"},
        },
        RPCResult{Kind::Object, "", "",
                  {
                      {Kind::Bool, "success",
                       "whether the peer address was successfully added to the address manager table"},
                      {Kind::String, "error", true, "error description, if the address could not be added"},
                  }},
        RpcExampleCli("addpeeraddress", "\"1.2.3.4\" 8333 true") + RpcExampleCurl("addpeeraddress", "\"1.2.3.4\", 8333, true"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            AddrMan& addrman{EnsureAnyNodeAddrman(request.context)};
            const std::string& text{request.params[0].get_str()};
            const uint16_t port{request.params[1].AsInt<uint16_t>()};
            const bool tried{request.params[2].IsTrue()};
            const uint64_t services{request.params[3].IsNull() ? uint64_t{NODE_NETWORK | NODE_WITNESS | NODE_BLAKE2B}
                                                               : request.params[3].AsInt<uint64_t>()};
            JsonValue result{JsonValue::Object};
            bool success{false};
            if (const auto resolved{ResolveHost(text, /*allow_lookup=*/false, g_name_lookup)}) {
                const CService service{ReclassifyCJDNS(CService{*resolved, port})};
                const CAddress address{service, services, GetTimeSeconds()};
                if (addrman.Add({address}, address)) {
                    success = true;
                    if (tried && !addrman.Good(address)) {
                        success = false;
                        result.PutMember("error", "failed-adding-to-tried");
                    }
                } else {
                    result.PutMember("error", "failed-adding-to-new");
                }
            }
            result.PutMember("success", success);
            return result;
        },
    };
}

RPCHelpMan getaddrmaninfo()
{
    return RPCHelpMan{
        "getaddrmaninfo",
        "\nProvides information about the node's address manager by returning the number of addresses in the `new` "
        "and `tried` tables and their sum for all networks.\n",
        {},
        RPCResult{Kind::ObjectDynamic, "", "json object with network type as keys",
                  {{Kind::Object, "network", "the network (" + RoutableNetworkNames() + ", all_networks)",
                    {
                        {Kind::Number, "new",
                         "number of addresses in the new table, which represent potential peers the node has "
                         "discovered but hasn't yet successfully connected to."},
                        {Kind::Number, "tried",
                         "number of addresses in the tried table, which represent peers the node has successfully "
                         "connected to in the past."},
                        {Kind::Number, "total", "total number of addresses in both new/tried tables"},
                    }}}},
        RpcExampleCli("getaddrmaninfo", "") + RpcExampleCurl("getaddrmaninfo", ""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            const AddrMan& addrman{EnsureAnyNodeAddrman(request.context)};
            const auto counts{[&](std::optional<Network> net) {
                JsonValue object{JsonValue::Object};
                object.PutMember("new", addrman.CountAddresses(net, true));
                object.PutMember("tried", addrman.CountAddresses(net, false));
                object.PutMember("total", addrman.CountAddresses(net));
                return object;
            }};
            JsonValue result{JsonValue::Object};
            for (int n = NET_UNROUTABLE + 1; n < NET_INTERNAL; ++n) {
                const Network net{static_cast<Network>(n)};
                result.PutMember(NetworkToString(net), counts(net));
            }
            result.PutMember("all_networks", counts(std::nullopt));
            return result;
        },
    };
}

RPCHelpMan getrawaddrman()
{
    const std::string networks{RoutableNetworkNames()};
    return RPCHelpMan{
        "getrawaddrman",
        "EXPERIMENTAL warning: this call may be changed in future releases.\n"
        "\nReturns information on all address manager entries for the new and tried tables.\n",
        {},
        RPCResult{Kind::ObjectDynamic, "", "",
                  {{Kind::ObjectDynamic, "table", "buckets with addresses in the address manager table ( new, tried )",
                    {{Kind::Object, "bucket/position", "the location in the address manager table (<bucket>/<position>)",
                      {
                          {Kind::String, "address", "The address of the node"},
                          {Kind::Number, "mapped_as", true,
                           "Mapped AS (Autonomous System) number at the end of the BGP route to the peer, used for "
                           "diversifying peer selection (only displayed if the -asmap config option is set)"},
                          {Kind::Number, "port", "The port number of the node"},
                          {Kind::String, "network", "The network (" + networks + ") of the address"},
                          {Kind::Number, "services", "The services offered by the node"},
                          {Kind::NumberTime, "time", "The UNIX epoch time when the node was last seen"},
                          {Kind::String, "source", "The address that relayed the address to us"},
                          {Kind::String, "source_network", "The network (" + networks + ") of the source address"},
                          {Kind::Number, "source_mapped_as", true,
                           "Mapped AS (Autonomous System) number at the end of the BGP route to the source, used for "
                           "diversifying peer selection (only displayed if the -asmap config option is set)"},
                      }}}}}},
        RpcExampleCli("getrawaddrman", "") + RpcExampleCurl("getrawaddrman", ""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            const AddrMan& addrman{EnsureAnyNodeAddrman(request.context)};
            const CConnman& connman{EnsureNodeConnman(EnsureAnyNodeContext(request.context))};
            JsonValue result{JsonValue::Object};
            result.PutMember("new", AddressTableToJSON(addrman.ListEntries(/*from_tried=*/false), connman));
            result.PutMember("tried", AddressTableToJSON(addrman.ListEntries(/*from_tried=*/true), connman));
            return result;
        },
    };
}

} // namespace

ConnectionType ParseConnectionType(const JsonValue& value)
{
    const std::string& text{value.get_str()};
    for (const ConnectionType type : {ConnectionType::INBOUND, ConnectionType::OUTBOUND_FULL_RELAY,
                                      ConnectionType::MANUAL, ConnectionType::FEELER, ConnectionType::BLOCK_RELAY,
                                      ConnectionType::ADDR_FETCH}) {
        if (text == ConnectionTypeName(type)) return type;
    }
    throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter, "Unknown connection type " + text);
}

JsonValue PeerInfoToJSON(const NodeStats& stats, const NodeStateStats& state, int64_t now)
{
    JsonValue obj{JsonValue::Object};
    obj.PutMember("id", static_cast<int64_t>(stats.nodeid));
    obj.PutMember("addr", stats.m_addr_name);
    if (stats.addrBind.HasUsableBytes()) obj.PutMember("addrbind", stats.addrBind.AddressPortText());
    if (!stats.addrLocal.empty()) obj.PutMember("addrlocal", stats.addrLocal);
    obj.PutMember("network", NetworkToString(stats.m_network));
    if (stats.m_mapped_as != 0) obj.PutMember("mapped_as", stats.m_mapped_as);
    obj.PutMember("services", ServiceBitsHex(state.their_services));
    obj.PutMember("servicesnames", TextArray(ServiceFlagsToNames(state.their_services)));
    obj.PutMember("relaytxes", state.m_relay_txs);
    obj.PutMember("lastsend", stats.m_last_send);
    obj.PutMember("lastrecv", stats.m_last_recv);
    obj.PutMember("last_transaction", stats.m_last_tx_time);
    obj.PutMember("last_block", stats.m_last_block_time);
    obj.PutMember("last_block_announcement", state.m_last_block_announcement);
    obj.PutMember("bytessent", stats.nSendBytes);
    obj.PutMember("bytesrecv", stats.nRecvBytes);
    if (stats.m_cpu_time > 0 && now > stats.m_connected) {
        obj.PutMember("cpu_load", static_cast<double>(stats.m_cpu_time) * 1000.0 /
                                      (static_cast<double>(now - stats.m_connected) * 1'000'000'000.0));
    }
    obj.PutMember("conntime", stats.m_connected);
    obj.PutMember("timeoffset", static_cast<int64_t>(state.time_offset.count()));
    if (stats.m_last_ping_time > 0) obj.PutMember("pingtime", static_cast<double>(stats.m_last_ping_time) / 1e6);
    if (stats.m_min_ping_time < std::numeric_limits<int64_t>::max()) {
        obj.PutMember("minping", static_cast<double>(stats.m_min_ping_time) / 1e6);
    }
    if (state.m_ping_wait.count() > 0) obj.PutMember("pingwait", static_cast<double>(state.m_ping_wait.count()) / 1e6);
    obj.PutMember("version", stats.nVersion);
    obj.PutMember("subver", stats.cleanSubVer);
    obj.PutMember("inbound", stats.fInbound);
    obj.PutMember("bip152_hb_to", stats.m_bip152_highbandwidth_to);
    obj.PutMember("bip152_hb_from", stats.m_bip152_highbandwidth_from);
    obj.PutMember("startingheight", state.m_starting_height);
    obj.PutMember("presynced_headers", state.presync_height);
    obj.PutMember("synced_headers", state.nSyncHeight);
    obj.PutMember("synced_blocks", state.nCommonHeight);
    JsonValue heights{JsonValue::Array};
    for (const int32_t height : state.vHeightInFlight) heights.AppendElement(height);
    obj.PutMember("inflight", std::move(heights));
    obj.PutMember("addr_relay_enabled", state.m_addr_relay_enabled);
    obj.PutMember("addr_processed", state.m_addr_processed);
    obj.PutMember("addr_rate_limited", state.m_addr_rate_limited);
    obj.PutMember("permissions", TextArray(PermissionFlagNames(stats.m_permission_flags)));
    obj.PutMember("forced_inbound", stats.m_forced_inbound);
    obj.PutMember("minfeefilter", AmountToJSON(state.m_fee_filter_received));
    obj.PutMember("bytessent_per_msg", NonZeroByteCounts(stats.mapSendBytesPerMsgType));
    obj.PutMember("bytesrecv_per_msg", NonZeroByteCounts(stats.mapRecvBytesPerMsgType));
    obj.PutMember("connection_type", ConnectionTypeName(stats.m_conn_type));
    obj.PutMember("transport_protocol_type", TransportKindAsString(stats.m_transport_type));
    obj.PutMember("session_id", stats.m_session_id);
    obj.PutMember("misbehavior_score", state.m_misbehavior_score);
    return obj;
}

JsonValue AddressEntryToJSON(const AddrInfo& info, const CConnman& connman)
{
    JsonValue entry{JsonValue::Object};
    entry.PutMember("address", info.AddressText());
    if (const uint32_t as{connman.MappedASFor(info)}; as != 0) entry.PutMember("mapped_as", as);
    entry.PutMember("port", info.GetPort());
    entry.PutMember("services", info.nServices);
    entry.PutMember("time", info.nTime);
    entry.PutMember("network", NetworkToString(info.GroupingNetwork()));
    entry.PutMember("source", info.m_source.AddressText());
    entry.PutMember("source_network", NetworkToString(info.m_source.GroupingNetwork()));
    if (const uint32_t as{connman.MappedASFor(info.m_source)}; as != 0) entry.PutMember("source_mapped_as", as);
    return entry;
}

JsonValue AddressTableToJSON(const std::vector<std::pair<AddrInfo, TableLocation>>& entries, const CConnman& connman)
{
    JsonValue table{JsonValue::Object};
    for (const auto& [info, location] : entries) {
        // Plain integer texts: a table holds up to 65,536 keys, and the formatter's stream costs more than the rest.
        table.AppendMember(std::to_string(location.bucket) + "/" + std::to_string(location.position),
                           AddressEntryToJSON(info, connman));
    }
    return table;
}

void AddNetRPCCommands(RPCCommandTable& table)
{
    static const CRPCCommand commands[]{
        {"network", &getconnectioncount},
        {"network", &ping},
        {"network", &getpeerinfo},
        {"network", &addnode},
        {"network", &disconnectnode},
        {"network", &getaddednodeinfo},
        {"network", &getnettotals},
        {"network", &getnetworkinfo},
        {"network", &setban},
        {"network", &listbanned},
        {"network", &clearbanned},
        {"network", &setnetworkactive},
        {"network", &getnodeaddresses},
        {"network", &getaddrmaninfo},
        {"hidden", &addconnection},
        {"hidden", &addpeeraddress},
        {"hidden", &sendmsgtopeer},
        {"hidden", &getrawaddrman},
    };
    for (const CRPCCommand& command : commands) table.appendCommand(command.name, &command);
}
