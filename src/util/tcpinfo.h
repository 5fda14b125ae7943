// What the system tells of a TCP connection's peer, where the C library's declarations stop short of it.

#ifndef ORRINDEL_UTIL_TCPINFO_H
#define ORRINDEL_UTIL_TCPINFO_H

#include <cstdint>
#include <optional>

/**
 * The receive window the peer of the connected TCP socket `fd` advertised last, in bytes after scaling: what it
 * takes beyond what it acknowledged, whether or not its program reads. Nothing where the system does not tell it
 * (an older kernel, another system, not a TCP socket). One system call; any thread.
 */
std::optional<uint32_t> TCPPeerReceiveWindow(int fd);

#endif // ORRINDEL_UTIL_TCPINFO_H
