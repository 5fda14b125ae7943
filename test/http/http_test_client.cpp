/*
 * Drives an HTTP server from the client side with blocking POSIX sockets. The constructor leaves
 * either a connected descriptor in m_fd or -1, which the sending and reading methods treat as a
 * failed connection. Requests go out through SendRaw; replies come in through Fill, which appends
 * to m_buf, and ReadReply cuts one reply off its front. Bytes behind that reply stay in m_buf for
 * the next ReadReply. The port helpers at the end find a loopback port by binding and releasing
 * it.
 */
#include <http/http_test_client.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace http_test {
namespace {

bool HttpClientEqualNoCase(std::string_view a, std::string_view b)
{
    // The size check must come first, since std::equal takes its length from a alone and would run
    // past a shorter b. The casts matter because tolower is undefined for negative char values.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

/** A socket bound to ip:port, or -1. */
int HttpClientBindProbe(int family, uint16_t port, uint16_t* bound_port)
{
    const int fd{socket(family, SOCK_STREAM, 0)};
    if (fd < 0) return -1;
    int rc;
    if (family == AF_INET) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        rc = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    } else {
        sockaddr_in6 sa{};
        sa.sin6_family = AF_INET6;
        sa.sin6_port = htons(port);
        sa.sin6_addr = in6addr_loopback;
        rc = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    }
    if (rc != 0) {
        close(fd);
        return -1;
    }
    // With port 0 the kernel picks the port at bind, so the number has to be read back from the
    // socket.
    if (bound_port) {
        sockaddr_storage ss{};
        socklen_t len{sizeof(ss)};
        getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
        *bound_port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                              : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    }
    return fd;
}

} // namespace

std::optional<std::string> Reply::Header(std::string_view name) const
{
    for (const auto& [key, value] : headers) {
        if (HttpClientEqualNoCase(key, name)) return value;
    }
    return std::nullopt;
}

Client::Client(const std::string& ip, uint16_t port)
{
    sockaddr_storage ss{};
    socklen_t len{0};
    int family{AF_INET};
    // A colon occurs in every numeric IPv6 address and in no IPv4 one, so it decides the family.
    if (ip.find(':') != std::string::npos) {
        family = AF_INET6;
        auto* sa{reinterpret_cast<sockaddr_in6*>(&ss)};
        sa->sin6_family = AF_INET6;
        sa->sin6_port = htons(port);
        // No socket exists yet, so returning here leaks nothing and leaves m_fd at -1.
        if (inet_pton(AF_INET6, ip.c_str(), &sa->sin6_addr) != 1) return;
        len = sizeof(sockaddr_in6);
    } else {
        auto* sa{reinterpret_cast<sockaddr_in*>(&ss)};
        sa->sin_family = AF_INET;
        sa->sin_port = htons(port);
        if (inet_pton(AF_INET, ip.c_str(), &sa->sin_addr) != 1) return;
        len = sizeof(sockaddr_in);
    }
    const int fd{socket(family, SOCK_STREAM, 0)};
    if (fd < 0) return;
    if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        close(fd);
        return;
    }
    const int one{1};
    // SendRequest writes head and body separately; without this the kernel could hold back the
    // body until the head is acknowledged.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    // Stored only once connect succeeded, so Connected() needs no other flag.
    m_fd = fd;
}

uint16_t Client::LocalPort() const
{
    sockaddr_storage ss{};
    socklen_t len{sizeof(ss)};
    if (m_fd < 0 || getsockname(m_fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
    return ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                         : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

Client::~Client()
{
    if (m_fd >= 0) close(m_fd);
}

void Client::Reset()
{
    if (m_fd < 0) return;
    // Lingering on with a time of zero makes close drop unsent data and send a reset instead of an
    // orderly end.
    const linger abort{1, 0};
    setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
    close(m_fd);
    // Keeps the destructor from closing the same descriptor number again, which could belong to
    // another socket by then.
    m_fd = -1;
}

bool Client::SendRaw(std::string_view data)
{
    if (m_fd < 0) return false;
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; a SIGPIPE would
        // end the test process.
        const ssize_t n{send(m_fd, data.data(), data.size(), MSG_NOSIGNAL)};
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // send may take only part of the data, so the loop goes on with the rest. Empty data never
        // enters it and counts as sent.
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

bool Client::SendRequest(std::string_view method, std::string_view uri, std::string_view body,
                         std::optional<size_t> declared_length)
{
    std::string head{method};
    head += ' ';
    head += uri;
    head += " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    // The declared length may differ from the body: 10 declared with "abc" announces ten bytes and
    // sends three, leaving the server waiting for seven.
    const size_t length{declared_length.value_or(body.size())};
    // An empty POST or PUT still states a length of 0, while an empty GET carries no such header.
    if (length > 0 || method == "POST" || method == "PUT") head += "Content-Length: " + std::to_string(length) + "\r\n";
    head += "\r\n";
    return SendRaw(head) && SendRaw(body);
}

bool Client::Fill(std::chrono::steady_clock::time_point deadline)
{
    if (m_fd < 0) return false;
    while (true) {
        // Recomputed on each pass so that interrupted calls don't extend the deadline. Rounding is
        // towards zero, so less than a millisecond left counts as expired.
        const auto left{std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())};
        if (left.count() <= 0) return false;
        pollfd pfd{m_fd, POLLIN, 0};
        const int rc{poll(&pfd, 1, static_cast<int>(left.count()))};
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) return false;
        char chunk[65536];
        const ssize_t n{recv(m_fd, chunk, sizeof(chunk), 0)};
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        m_buf.append(chunk, static_cast<size_t>(n));
        return true;
    }
}

std::optional<Reply> Client::ReadReply(std::chrono::milliseconds timeout)
{
    // One deadline covers head and body together, however many reads they take.
    const auto deadline{std::chrono::steady_clock::now() + timeout};
    size_t end;
    while ((end = m_buf.find("\r\n\r\n")) == std::string::npos) {
        if (!Fill(deadline)) return std::nullopt;
    }
    const std::string head{m_buf.substr(0, end)};
    // Removes the head and its four-byte blank line end, so m_buf now begins with the body.
    m_buf.erase(0, end + 4);

    Reply reply;
    size_t line_end{head.find("\r\n")};
    const std::string status_line{head.substr(0, line_end)};
    // "HTTP/1.1 200 OK"
    const size_t sp{status_line.find(' ')};
    if (sp == std::string::npos || status_line.rfind("HTTP/1.", 0) != 0) return std::nullopt;
    reply.status = std::atoi(status_line.c_str() + sp + 1);
    // line_end is the CRLF before the next header line; npos means the line just handled was the
    // last. A status line alone skips the loop.
    while (line_end != std::string::npos) {
        const size_t start{line_end + 2};
        line_end = head.find("\r\n", start);
        const std::string line{head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start)};
        const size_t colon{line.find(':')};
        if (colon == std::string::npos) continue;
        std::string value{line.substr(colon + 1)};
        // For a value of spaces only the search gives npos, and the erase then empties it.
        value.erase(0, value.find_first_not_of(' '));
        reply.headers.emplace_back(line.substr(0, colon), value);
    }
    if (const auto length{reply.Header("Content-Length")}) {
        const size_t want{static_cast<size_t>(std::stoull(*length))};
        // Part of the body, or all of it, may have arrived with the head, so only the shortfall is
        // read.
        while (m_buf.size() < want) {
            if (!Fill(deadline)) return std::nullopt;
        }
        reply.body = m_buf.substr(0, want);
        m_buf.erase(0, want);
    } else {
        // Without a length, the body is whatever has arrived when Fill first fails, at the end of
        // the stream or at the deadline.
        while (Fill(deadline)) {
        }
        reply.body = std::move(m_buf);
        m_buf.clear();
    }
    return reply;
}

std::optional<Reply> Client::Request(std::string_view method, std::string_view uri, std::string_view body)
{
    if (!SendRequest(method, uri, body)) return std::nullopt;
    return ReadReply();
}

bool Client::WaitClosed(std::chrono::milliseconds timeout)
{
    const auto deadline{std::chrono::steady_clock::now() + timeout};
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd pfd{m_fd, POLLIN, 0};
        // Short slices bring the loop back to its deadline check, so it can overrun by about 50
        // ms.
        const int rc{poll(&pfd, 1, 50)};
        if (rc <= 0) continue;
        char chunk[4096];
        const ssize_t n{recv(m_fd, chunk, sizeof(chunk), 0)};
        // A receive error such as a reset counts as closed, just like an orderly end.
        if (n <= 0) return true;
    }
    return false;
}

uint16_t FreeLoopbackPort()
{
    // Without this check, a host lacking ::1 would fail every attempt on the second bind.
    const bool v6{HaveIPv6Loopback()};
    for (int attempt = 0; attempt < 50; ++attempt) {
        uint16_t port{0};
        const int fd4{HttpClientBindProbe(AF_INET, 0, &port)};
        if (fd4 < 0) continue;
        int fd6{-1};
        if (v6) fd6 = HttpClientBindProbe(AF_INET6, port, nullptr);
        // The IPv4 socket stays bound until the IPv6 attempt is over, so both hold the port at
        // once. Both are released before returning, so another process could still take it before
        // the caller binds.
        close(fd4);
        if (fd6 >= 0) close(fd6);
        if (!v6 || fd6 >= 0) return port;
    }
    throw std::runtime_error("no free loopback port");
}

bool HaveIPv6Loopback()
{
    const int fd{HttpClientBindProbe(AF_INET6, 0, nullptr)};
    if (fd < 0) return false;
    close(fd);
    return true;
}

} // namespace http_test
