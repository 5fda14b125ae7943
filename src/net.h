// The connection manager: its defaults, as the option table shows them.

#ifndef ORRINDEL_NET_H
#define ORRINDEL_NET_H

#include <cstdint>
#include <string>

/** Automatic peer connections kept at most ("-maxconnections"). */
inline constexpr uint32_t DEFAULT_MAX_PEER_CONNECTIONS{125};
/** Manually added ("-addnode") connections kept at once, beyond "-maxconnections". */
inline constexpr uint32_t MAX_ADDNODE_CONNECTIONS{8};
/** Automatic outbound connections to peers on stale consensus rules: the largest and the default limit. */
inline constexpr uint32_t MAX_STALE_OUTBOUND_CONNECTIONS{10};
inline constexpr uint32_t DEFAULT_MAX_STALE_OUTBOUND_CONNECTIONS{8};
/** Per-connection buffers, in units of 1000 bytes ("-maxreceivebuffer", "-maxsendbuffer"). */
inline constexpr uint32_t DEFAULT_MAXRECEIVEBUFFER{5000};
inline constexpr uint32_t DEFAULT_MAXSENDBUFFER{1000};
/** Outbound traffic target per 24 hours, as text with its unit: no limit. */
inline constexpr const char* DEFAULT_MAX_UPLOAD_TARGET{"0M"};
/** Peers' transactions are refused ("-blocksonly"). */
inline constexpr bool DEFAULT_BLOCKSONLY{false};
/** Seconds of inactivity after connecting before a peer may be dropped ("-peertimeout"). */
inline constexpr int64_t DEFAULT_PEER_CONNECT_TIMEOUT{60};
inline constexpr bool DEFAULT_LISTEN{true};
inline constexpr bool DEFAULT_DNSSEED{true};
inline constexpr bool DEFAULT_FIXEDSEEDS{true};
inline constexpr bool DEFAULT_FORCEDNSSEED{false};
/** Outbound IPv4/IPv6 peers must use encrypted transport ("-v2onlyclearnet"). */
inline constexpr bool DEFAULT_V2_ONLY_CLEARNET{false};
/** Inbound I2P connections are accepted through the SAM proxy ("-i2pacceptincoming"). */
inline constexpr bool DEFAULT_I2P_ACCEPT_INCOMING{true};
/** Permissions whitelisted peers get by default ("-whitelistrelay", "-whitelistforcerelay"). */
inline constexpr bool DEFAULT_WHITELISTRELAY{true};
inline constexpr bool DEFAULT_WHITELISTFORCERELAY{false};

/** File descriptors the process may use, capped at 1024; set at start-up ("-maxconnections" check). */
inline int32_t g_available_fds{0};
/** Automatic connections the connection manager may keep, after the file-descriptor limit. */
inline int32_t g_max_automatic_connections{0};
/** Seconds a new peer may stay silent before it is dropped ("-peertimeout"). */
inline int64_t g_peer_connect_timeout{0};
/** The user agent this node announces, set once at start-up before the network starts. */
inline std::string g_network_version_string;

#endif // ORRINDEL_NET_H
