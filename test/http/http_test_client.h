// A small blocking HTTP/1.1 client over one TCP connection, for tests of the HTTP server. It
// speaks only to loopback addresses, keeps the connection open between requests, and reads
// replies by their Content-Length (or to the end of the connection without one).

#ifndef ORRINDEL_TEST_HTTP_HTTP_TEST_CLIENT_H
#define ORRINDEL_TEST_HTTP_HTTP_TEST_CLIENT_H

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http_test {

struct Reply {
    int status{0};
    std::vector<std::pair<std::string, std::string>> headers; //!< in order, names as received
    std::string body;

    /** The value of the first header of that name (case-insensitive). */
    std::optional<std::string> Header(std::string_view name) const;
};

/** One connection. Not copyable; closes the socket on destruction. */
class Client
{
public:
    /** Connects to `ip` (a numeric IPv4 or IPv6 loopback address) and `port`; see Connected(). */
    Client(const std::string& ip, uint16_t port);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool Connected() const { return m_fd >= 0; }
    /** The port of this end of the connection; 0 when it is not connected. */
    uint16_t LocalPort() const;

    /** Sends raw bytes; false when the connection refused them. */
    bool SendRaw(std::string_view data);
    /** Sends one request with a Content-Length header (when there is a body or a declared length). */
    bool SendRequest(std::string_view method, std::string_view uri, std::string_view body = {},
                     std::optional<size_t> declared_length = std::nullopt);
    /** Reads one reply; nothing on timeout, a closed connection or a malformed reply. */
    std::optional<Reply> ReadReply(std::chrono::milliseconds timeout = std::chrono::seconds{20});
    /** SendRequest, then ReadReply. */
    std::optional<Reply> Request(std::string_view method, std::string_view uri, std::string_view body = {});
    /** True when the server closes the connection within the timeout (any data before is discarded). */
    bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds{10});
    /** Goes away with a reset, as a client that closes without reading what it was sent does. */
    void Reset();

private:
    /** Reads more into m_buf; false on end of stream, error or the deadline. */
    bool Fill(std::chrono::steady_clock::time_point deadline);

    int m_fd{-1};
    std::string m_buf;
};

/** A port free on both 127.0.0.1 and (when the host has it) ::1 at the time of the call. */
uint16_t FreeLoopbackPort();

/** Whether the host can bind ::1. */
bool HaveIPv6Loopback();

} // namespace http_test

#endif // ORRINDEL_TEST_HTTP_HTTP_TEST_CLIENT_H
