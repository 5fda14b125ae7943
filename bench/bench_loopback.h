// Loopback sockets for the benchmarks that talk to the in-process HTTP server: a free port on 127.0.0.1 and a
// connected TCP client socket without Nagle's delay.

#ifndef ORRINDEL_BENCH_BENCH_LOOPBACK_H
#define ORRINDEL_BENCH_BENCH_LOOPBACK_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

/** A port free on 127.0.0.1 when probed. */
inline uint16_t BenchLoopbackFreePort()
{
    const int fd{socket(AF_INET, SOCK_STREAM, 0)};
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) throw std::runtime_error("bind");
    socklen_t len{sizeof(sa)};
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    close(fd);
    return ntohs(sa.sin_port);
}

/** A TCP connection to 127.0.0.1:port with TCP_NODELAY; the caller closes it. Throws when it cannot connect. */
inline int BenchLoopbackConnect(uint16_t port)
{
    const int fd{socket(AF_INET, SOCK_STREAM, 0)};
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
        const int error{errno};
        close(fd);
        throw std::runtime_error("connect to 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(error));
    }
    const int one{1};
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
}

#endif // ORRINDEL_BENCH_BENCH_LOOPBACK_H
