// Defaults and texts the option table shows for components that are being written at the same time
// as the table (proxies, the HTTP and RPC servers).
// They sit in their own namespace so that they never collide with the owners' names; once a
// component declares its own, the table takes it from there and the entry here goes.

#ifndef ORRINDEL_INIT_OPTION_CONSTANTS_H
#define ORRINDEL_INIT_OPTION_CONSTANTS_H

#include <cstdint>

namespace server_options {

// Connections and proxies.
/** Milliseconds a connection attempt may take ("-timeout"). */
inline constexpr int DEFAULT_CONNECT_TIMEOUT{5000};
/** Each proxy connection gets fresh credentials ("-proxyrandomize"). */
inline constexpr bool DEFAULT_PROXYRANDOMIZE{true};

// The HTTP server, REST and the RPC framework.
inline constexpr int DEFAULT_HTTP_THREADS{16};
inline constexpr int DEFAULT_HTTP_WORKQUEUE{64};
/** Open HTTP connections at which a new one closes one in the close order: those without an authenticated request in
 *  progress first ("-rpcmaxconnections"). */
inline constexpr int DEFAULT_HTTP_MAX_CONNECTIONS{1000};
/** Seconds an HTTP request may take to arrive or a connection may stay idle, and a tenth of what a reply being sent
 *  may make no progress for, which is at least five minutes ("-rpcservertimeout"); the time a request is handled is
 *  not bounded. */
inline constexpr int DEFAULT_HTTP_SERVER_TIMEOUT{30};
inline constexpr bool DEFAULT_REST_ENABLE{false};
/** A wrong RPC documentation raises a non-fatal error at run time ("-rpcdoccheck"). */
inline constexpr bool DEFAULT_RPC_DOC_CHECK{false};
/** How RPC and option help texts name a time value. */
inline constexpr const char* UNIX_EPOCH_TIME{"UNIX epoch time"};

} // namespace server_options

#endif // ORRINDEL_INIT_OPTION_CONSTANTS_H
