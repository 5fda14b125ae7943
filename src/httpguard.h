// The guard between each HTTP connection's socket and evhttp.
//
// evhttp reads a request's whole body before the server sees any of it, and its timeout is one of inactivity, so a
// client without credentials could make the daemon buffer megabytes per connection, and one that sends a byte a
// second could hold a connection for ever. Every accepted connection therefore reaches evhttp through a filter that
// holds a request's head (request line and headers) until it is complete, lets the server decide on it before one
// byte of the body is read, passes on at most the body the request announced, one request at a time, and closes a
// connection whose request is not complete within the request timeout of its first byte. A refused request is
// answered from here, after its delay, by the event loop alone: no worker and no queue slot wait for it. The guard
// also counts the open connections and asks the server to stop accepting at the cap.
//
// Everything here runs on the event-loop thread, except HTTPLogLimiter, which any thread may use.

#ifndef ORRINDEL_HTTPGUARD_H
#define ORRINDEL_HTTPGUARD_H

#include <netaddress.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

struct bufferevent;
struct event;
struct event_base;

/** The most bytes a request head may take before it is refused with 400; evhttp's own header limit is below it. */
static constexpr size_t HTTP_MAX_HEAD_SIZE{16384};

/** A request's request line and headers, as the guard read them. */
struct HTTPRequestHead {
    std::string method;
    std::string uri;
    std::string version; //!< "HTTP/1.0" or "HTTP/1.1"
    std::vector<std::pair<std::string, std::string>> headers; //!< in order; values without surrounding blanks

    /** The value of the first header of that name (case-insensitive). */
    std::optional<std::string> Header(std::string_view name) const;
};

/**
 * Parses a head: the request line, then header lines, each ending in CRLF (or LF), then an empty line. Empty lines
 * before the request line are skipped, as evhttp does. Nothing when it is malformed: a request line that is not
 * three fields or whose version is not HTTP/1.x, a header line without a colon or with an empty name, or a folded
 * line (one starting with a blank: the two parsers could read it differently, so it is refused).
 */
std::optional<HTTPRequestHead> ParseHTTPRequestHead(std::string_view text);

/** Where a head ends (the index after its empty line) in `text`, searching from `from`; nothing when it does not. */
std::optional<size_t> FindHTTPHeadEnd(std::string_view text, size_t from = 0);

/** What becomes of a request whose head has arrived. */
struct HTTPHeadVerdict {
    //! The most body bytes the request may bring; a larger announced body is refused with 413 unread.
    uint64_t max_body{0};
    //! Non-zero: the request is answered with this status and an empty body after `refuse_delay`, its body is never
    //! read, and the connection closes.
    int refuse_status{0};
    std::vector<std::pair<std::string, std::string>> refuse_headers;
    std::chrono::milliseconds refuse_delay{0};
};

/** The reply text of a refusal: status line, the headers, "Content-Length: 0" and "Connection: close". */
std::string HTTPRefusalReply(int status, const std::vector<std::pair<std::string, std::string>>& headers);

/**
 * Lets a warning through once per key (a client address) per window and counts what it held back, so that a client
 * repeating a refused request cannot fill the log. Keeps at most `max_keys` keys: when full, keys whose window has
 * passed are dropped, and a new key beyond that is held back, uncounted. Thread-safe.
 */
class HTTPLogLimiter
{
public:
    using Clock = std::chrono::steady_clock;
    explicit HTTPLogLimiter(std::chrono::seconds window, size_t max_keys = 4096);

    /** Nothing: leave the line out. Otherwise the number of lines of this key left out since its last line. */
    std::optional<uint64_t> Admit(const std::string& key, Clock::time_point now = Clock::now());

private:
    struct Entry {
        Clock::time_point last_line;
        uint64_t held_back{0};
    };
    const std::chrono::seconds m_window;
    const size_t m_max_keys;
    std::mutex m_mutex;
    std::unordered_map<std::string, Entry> m_entries; // guarded by m_mutex
};

/** Counts open connections against a cap; reports when accepting must pause and when it may resume. */
class HTTPConnectionCap
{
public:
    explicit HTTPConnectionCap(size_t max_connections) : m_max{max_connections < 1 ? 1 : max_connections} {}
    /** One more connection; true when it reached the cap (accepting must pause). */
    bool Opened() { return ++m_open == m_max; }
    /** One connection fewer; true when it left the cap (accepting may resume). */
    bool Closed() { return m_open-- == m_max; }
    size_t Open() const { return m_open; }
    size_t Max() const { return m_max; }

private:
    const size_t m_max;
    size_t m_open{0};
};

struct HTTPGuardOptions {
    //! A request whose head and body are not complete this long after its first byte closes its connection.
    std::chrono::seconds request_timeout{30};
    size_t max_connections{1000};
    //! Decides on a complete head, from the client's address.
    std::function<HTTPHeadVerdict(const HTTPRequestHead& head, const CService& peer)> decide;
    //! Pauses (false) or resumes (true) accepting connections.
    std::function<void(bool accept)> set_accepting;
};

class HTTPGuardedConnection;

/** The guards of one server's connections. Created, used and destroyed on the event-loop thread (or before it runs). */
class HTTPConnectionGuard
{
public:
    HTTPConnectionGuard(event_base* base, HTTPGuardOptions options);
    ~HTTPConnectionGuard();
    HTTPConnectionGuard(const HTTPConnectionGuard&) = delete;
    HTTPConnectionGuard& operator=(const HTTPConnectionGuard&) = delete;

    /** The bufferevent evhttp is to use for a newly accepted connection (its bufferevent callback); null on failure. */
    bufferevent* NewConnection();
    /** The request in flight on the connection of `bev` (evhttp's bufferevent) completed: the next may come in. */
    void RequestDone(bufferevent* bev);
    size_t OpenConnections() const { return m_cap.Open(); }

private:
    friend class HTTPGuardedConnection;
    void Closed(HTTPGuardedConnection* conn);

    event_base* const m_base;
    const HTTPGuardOptions m_options;
    HTTPConnectionCap m_cap;
    HTTPLogLimiter m_cap_log{std::chrono::seconds{60}};
    std::unordered_map<bufferevent*, HTTPGuardedConnection*> m_connections; //!< by evhttp's bufferevent
};

#endif // ORRINDEL_HTTPGUARD_H
