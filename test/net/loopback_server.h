// A scripted TCP server on 127.0.0.1 with a free port, for the proxy and SAM bridge tests. Each
// accepted connection runs the test's handler on its own thread with plain blocking descriptors;
// every read has a timeout, so a script that waits for bytes never sent cannot hang a test.

#ifndef ORRINDEL_TEST_NET_LOOPBACK_SERVER_H
#define ORRINDEL_TEST_NET_LOOPBACK_SERVER_H

#include <netaddress.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace net_test {

/** One accepted connection as the handler sees it. */
class LoopbackConn
{
public:
    explicit LoopbackConn(int fd) : m_fd{fd} {}

    /** Exactly n bytes, or nothing when the client closed or 5 seconds passed. */
    std::optional<std::string> Read(size_t n) const
    {
        std::string out;
        while (out.size() < n) {
            if (!WaitReadable()) return std::nullopt;
            char buf[4096];
            const ssize_t got{::recv(m_fd, buf, std::min(sizeof(buf), n - out.size()), 0)};
            if (got <= 0) return std::nullopt;
            out.append(buf, got);
        }
        return out;
    }
    /** One line without its "\n", or nothing. */
    std::optional<std::string> ReadLine() const
    {
        std::string out;
        for (;;) {
            const std::optional<std::string> c{Read(1)};
            if (!c) return std::nullopt;
            if (*c == "\n") return out;
            out += *c;
        }
    }
    void Write(const std::string& bytes) const { (void)::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    /** Blocks until the client closes (or 5 seconds pass), for stalls. */
    void WaitForClose() const
    {
        char c;
        while (WaitReadable() && ::recv(m_fd, &c, 1, 0) > 0) {
        }
    }
    int Fd() const { return m_fd; }

private:
    bool WaitReadable() const
    {
        pollfd p{m_fd, POLLIN, 0};
        return ::poll(&p, 1, 5000) == 1;
    }
    int m_fd;
};

class LoopbackServer
{
public:
    using Handler = std::function<void(const LoopbackConn&)>;

    explicit LoopbackServer(Handler handler) : m_handler{std::move(handler)}
    {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        EXPECT_EQ(::listen(m_listen, 64), 0);
        socklen_t len{sizeof(addr)};
        EXPECT_EQ(::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len), 0);
        m_port = ntohs(addr.sin_port);
        m_thread = std::thread{[this] { AcceptLoop(); }};
    }
    ~LoopbackServer()
    {
        m_stop = true;
        ::shutdown(m_listen, SHUT_RDWR);
        m_thread.join();
        for (std::thread& t : m_conn_threads) t.join();
        ::close(m_listen);
    }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    uint16_t Port() const { return m_port; }
    CService Service() const
    {
        in_addr loopback{};
        loopback.s_addr = htonl(INADDR_LOOPBACK);
        return CService{loopback, m_port};
    }
    int Connections() const { return m_connections.load(); }

private:
    void AcceptLoop()
    {
        while (!m_stop) {
            pollfd p{m_listen, POLLIN, 0};
            if (::poll(&p, 1, 100) != 1) continue;
            const int fd{::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC)};
            if (fd < 0) continue;
            ++m_connections;
            m_conn_threads.emplace_back([this, fd] {
                m_handler(LoopbackConn{fd});
                ::close(fd);
            });
        }
    }

    Handler m_handler;
    int m_listen{-1};
    uint16_t m_port{0};
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_connections{0};
    std::thread m_thread;
    std::vector<std::thread> m_conn_threads; // touched by the accept thread only, joined after it
};

/** A free loopback port with nothing listening on it. */
inline uint16_t ClosedLoopbackPort()
{
    const int fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    socklen_t len{sizeof(addr)};
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    ::close(fd);
    return ntohs(addr.sin_port);
}

} // namespace net_test

#endif // ORRINDEL_TEST_NET_LOOPBACK_SERVER_H
