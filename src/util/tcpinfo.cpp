#include <util/tcpinfo.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

#ifdef __linux__
// The kernel's own declaration: the C library's copy of the structure ends before the peer's window. It cannot be
// included beside <netinet/tcp.h>, hence a unit of its own.
#include <linux/tcp.h>
#endif

std::optional<uint32_t> TCPPeerReceiveWindow(int fd)
{
#ifdef __linux__
    tcp_info info{};
    socklen_t len{sizeof(info)};
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
    // A kernel older than the field fills less of the structure.
    if (len < offsetof(tcp_info, tcpi_snd_wnd) + sizeof(info.tcpi_snd_wnd)) return std::nullopt;
    return info.tcpi_snd_wnd;
#else
    (void)fd;
    return std::nullopt;
#endif
}
