// Defaults and texts the option table shows for components that are being written at the same time
// as the table (name resolution and proxies, peer permissions, the HTTP and RPC servers, start-up).
// They sit in their own namespace so that they never collide with the owners' names; once a
// component declares its own, the table takes it from there and the entry here goes.

#ifndef ORRINDEL_INIT_OPTION_CONSTANTS_H
#define ORRINDEL_INIT_OPTION_CONSTANTS_H

#include <array>
#include <cstdint>

namespace server_options {

// Name resolution and proxies.
/** The names of the routable networks, in network order ("-onlynet"). */
inline constexpr std::array<const char*, 5> NETWORK_NAMES{"ipv4", "ipv6", "onion", "i2p", "cjdns"};
/** Names in "-addnode", "-seednode" and "-connect" are looked up ("-dns"). */
inline constexpr bool DEFAULT_NAME_LOOKUP{true};
/** Milliseconds a connection attempt may take ("-timeout"). */
inline constexpr int DEFAULT_CONNECT_TIMEOUT{5000};
/** Each proxy connection gets fresh credentials ("-proxyrandomize"). */
inline constexpr bool DEFAULT_PROXYRANDOMIZE{true};
/** The address-to-AS map read with "-asmap" and no file name. */
inline constexpr const char* DEFAULT_ASMAP_FILENAME{"ip_asn.map"};

// Peer permissions.
/** Each permission name with what it grants, in the order the help lists them ("-whitebind"). */
inline constexpr std::array<const char*, 9> NET_PERMISSIONS_DOC{
    "bloomfilter (allow requesting BIP37 filtered blocks and transactions)",
    "blockfilters (serve compact block filters to peers per BIP157)",
    "noban (do not ban for misbehavior; implies download)",
    "forcerelay (relay transactions that are already in the mempool; implies relay)",
    "relay (relay even in -blocksonly mode, and unlimited transaction announcements)",
    "mempool (allow requesting BIP35 mempool contents)",
    "download (allow getheaders during IBD, no disconnect after maxuploadtarget limit)",
    "addr (responses to GETADDR avoid hitting the cache and contain random records with the most up-to-date info)",
    "forceinbound (when connections are full, attempt to evict a random unprotected inbound peer to open a slot; "
    "implies noban)",
};

// The HTTP server, REST and the RPC framework.
inline constexpr int DEFAULT_HTTP_THREADS{16};
inline constexpr int DEFAULT_HTTP_WORKQUEUE{64};
/** Seconds an HTTP request may take ("-rpcservertimeout"). */
inline constexpr int DEFAULT_HTTP_SERVER_TIMEOUT{30};
inline constexpr bool DEFAULT_REST_ENABLE{false};
/** A wrong RPC documentation raises a non-fatal error at run time ("-rpcdoccheck"). */
inline constexpr bool DEFAULT_RPC_DOC_CHECK{false};
/** How RPC and option help texts name a time value. */
inline constexpr const char* UNIX_EPOCH_TIME{"UNIX epoch time"};

// Start-up.
/** The process-id file, under the network's data directory unless "-pid" says otherwise. */
inline constexpr const char* ORRINDEL_PID_FILENAME{"orrindeld.pid"};

} // namespace server_options

#endif // ORRINDEL_INIT_OPTION_CONSTANTS_H
