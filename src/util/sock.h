// The socket owner every network component goes through: the plain socket calls, waiting for
// readiness on one or many sockets, sending a whole buffer and reading up to a terminator before a
// deadline, and the process-wide factory of new sockets.

#ifndef ORRINDEL_UTIL_SOCK_H
#define ORRINDEL_UTIL_SOCK_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <span>
#include <string>
#include <unordered_map>

#include <sys/socket.h>

class CThreadInterrupt;

/** A system socket descriptor; INVALID_SOCKET when none is held. */
using SOCKET = int;
inline constexpr SOCKET INVALID_SOCKET{-1};
inline constexpr int SOCKET_ERROR{-1};

/** The backlog every listening socket asks for: the largest, which the system caps at its own maximum, so that a
 *  connection attempt waits in the kernel's queue for its turn while the server is busy instead of being dropped
 *  (its client would try again only after the system's retransmission delay of a second or more). */
inline constexpr int LISTEN_BACKLOG{0x7FFFFFFF};

/** The system's maximum listen backlog (net.core.somaxconn); nothing when it cannot be read. */
std::optional<int> SystemMaxListenBacklog();

/** The longest single wait of the deadline loops, so that an interrupt or a deadline is noticed
 *  within about a second. */
inline constexpr std::chrono::milliseconds IO_WAIT_SLICE{1000};

/** The calling thread's last socket error (errno). */
int WSAGetLastError();

/** True unless the code only asks for the call to be tried again (EAGAIN/EWOULDBLOCK, EINTR,
 *  EINPROGRESS). */
bool IsPermanentSocketError(int err);

/**
 * Owns one socket descriptor exclusively; closes it when destroyed. Every operation but Close is
 * virtual, so that a substitute (a simulated socket in tests) can stand wherever a Sock is expected.
 * No lock of its own: the const operations may run on several threads at once, while the owner keeps
 * closing, move assignment and destruction apart from other use.
 */
class Sock
{
public:
    Sock() = delete;
    explicit Sock(SOCKET s);
    Sock(const Sock&) = delete;
    Sock& operator=(const Sock&) = delete;
    Sock(Sock&& other) noexcept;
    virtual ~Sock();
    /** Closes the held descriptor first, then takes the other's. */
    virtual Sock& operator=(Sock&& other) noexcept;

    /** send(2), always with MSG_NOSIGNAL so that a reset peer gives EPIPE instead of SIGPIPE. */
    [[nodiscard]] virtual ssize_t Send(const void* data, size_t len, int flags) const;
    [[nodiscard]] virtual ssize_t Recv(void* buf, size_t len, int flags) const;
    [[nodiscard]] virtual int Connect(const sockaddr* addr, socklen_t addr_len) const;
    [[nodiscard]] virtual int Bind(const sockaddr* addr, socklen_t addr_len) const;
    [[nodiscard]] virtual int Listen(int backlog) const;
    /** accept4 with SOCK_NONBLOCK | SOCK_CLOEXEC: the accepted socket is never blocking. Null on
     *  failure (errno tells why). */
    [[nodiscard]] virtual std::unique_ptr<Sock> Accept(sockaddr* addr, socklen_t* addr_len) const;
    [[nodiscard]] virtual int GetSockOpt(int level, int opt_name, void* opt_val, socklen_t* opt_len) const;
    [[nodiscard]] virtual int SetSockOpt(int level, int opt_name, const void* opt_val, socklen_t opt_len) const;
    [[nodiscard]] virtual int GetSockName(sockaddr* name, socklen_t* name_len) const;
    /** O_NONBLOCK through fcntl; false on failure. */
    [[nodiscard]] virtual bool SetNonBlocking() const;
    /** Every descriptor can be waited on with poll: always true here. */
    [[nodiscard]] virtual bool IsSelectable() const;

    using EventMask = uint8_t;
    static constexpr EventMask READABLE = 1;      //!< data can be read, or the peer closed
    static constexpr EventMask WRITABLE = 2;      //!< data can be written
    static constexpr EventMask ERROR_PENDING = 4; //!< an error or hang-up is pending

    /** What the caller waits for and what the wait found. */
    struct EventRequest {
        explicit EventRequest(EventMask w) : wanted{w} {}
        EventMask wanted;
        EventMask ready{0};
    };

    struct HashSharedPtrSock {
        size_t operator()(const std::shared_ptr<const Sock>& s) const
        {
            return s ? std::hash<SOCKET>{}(s->m_socket) : 0;
        }
    };
    struct EqualSharedPtrSock {
        bool operator()(const std::shared_ptr<const Sock>& lhs, const std::shared_ptr<const Sock>& rhs) const
        {
            if (lhs && rhs) return lhs->m_socket == rhs->m_socket;
            return !lhs && !rhs;
        }
    };
    using EventsPerSock = std::unordered_map<std::shared_ptr<const Sock>, EventRequest, HashSharedPtrSock, EqualSharedPtrSock>;

    /**
     * Waits up to `timeout` for the wanted events of this socket. True when the wait worked (also
     * on a timeout, with nothing ready); the ready events go to `ready` when it is not null.
     */
    [[nodiscard]] virtual bool Wait(std::chrono::milliseconds timeout, EventMask wanted, EventMask* ready = nullptr) const;

    /**
     * Waits up to `timeout` for the wanted events of every entry with one poll(2) over all of them;
     * there is no limit on the number or the value of the descriptors. Fills each entry's `ready`
     * (0 for an entry that wanted nothing). False when a socket is not selectable or poll fails, with
     * every `ready` left as it was.
     */
    [[nodiscard]] virtual bool WaitMany(std::chrono::milliseconds timeout, EventsPerSock& events_per_sock) const;

    /**
     * Sends all of `data` before `timeout` passes, checking `interrupt` between attempts. Throws
     * std::runtime_error on a permanent error, the deadline or the interrupt; what was sent stays sent.
     */
    virtual void SendComplete(std::span<const unsigned char> data, std::chrono::milliseconds timeout,
                              CThreadInterrupt& interrupt) const;
    /** The same for characters; goes through the byte form, so an override of that serves both. */
    virtual void SendCompleteChars(std::span<const char> data, std::chrono::milliseconds timeout,
                                   CThreadInterrupt& interrupt) const;

    /**
     * Reads until the terminator byte and returns what came before it. The terminator is consumed,
     * nothing after it is. Reads in steps of at most 512 bytes. Throws std::runtime_error when
     * `max_data` bytes came without a terminator, on a permanent error, when the peer closed, at the
     * deadline or on the interrupt; the bytes received so far are lost with the exception.
     */
    [[nodiscard]] virtual std::string RecvUntilTerminator(uint8_t terminator, std::chrono::milliseconds timeout,
                                                          CThreadInterrupt& interrupt, size_t max_data) const;

    /** Whether the peer is still there (a one-byte peek); otherwise false with the reason. */
    [[nodiscard]] virtual bool IsConnected(std::string& errmsg) const;

    /** The descriptor held, for comparing with a raw descriptor. */
    bool operator==(SOCKET s) const { return m_socket == s; }

    /** Closes the descriptor if one is held; a failure is logged. Idempotent. */
    void Close();

protected:
    SOCKET m_socket;
};

/** The text of a socket error code: "<message> (<code>)". */
std::string SocketErrorText(int err);

/**
 * Opens a socket (with SOCK_CLOEXEC) and prepares it for the node's use: non-blocking, and for TCP
 * with Nagle's algorithm off. Null for family 0 and on failure (logged, except a failed socket()).
 */
std::unique_ptr<Sock> CreateSockOS(int domain, int type, int protocol);

/** Two connected local stream sockets, both non-blocking (for waking a thread that waits on sockets); nulls on
 *  failure. */
std::pair<std::unique_ptr<Sock>, std::unique_ptr<Sock>> CreateLocalSockPair();

/** The factory every socket of the node comes from; tests replace it before any thread runs. */
extern std::function<std::unique_ptr<Sock>(int, int, int)> g_socket_factory;

#endif // ORRINDEL_UTIL_SOCK_H
