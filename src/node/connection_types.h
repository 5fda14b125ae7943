// The kinds of peer connection, and how the connection manager names a peer.

#ifndef ORRINDEL_NODE_CONNECTION_TYPES_H
#define ORRINDEL_NODE_CONNECTION_TYPES_H

#include <cstdint>

/** A peer's id in the connection manager. */
using NodeId = int64_t;

/** How a connection came about, which decides how the node treats the peer. */
enum class ConnectionType : int32_t {
    INBOUND = 0,             //!< initiated by the peer
    OUTBOUND_FULL_RELAY = 1, //!< the default automatic outbound connection
    MANUAL = 2,              //!< "-addnode", "-connect" or the addnode command
    FEELER = 3,              //!< short-lived, tests an address
    BLOCK_RELAY = 4,         //!< automatic outbound, relays neither transactions nor addresses
    ADDR_FETCH = 5,          //!< short-lived, solicits addresses
};

#endif // ORRINDEL_NODE_CONNECTION_TYPES_H
