#include <util/sock.h>

#include <logging.h>
#include <textformat.h>
#include <util/readwritefile.h>
#include <util/strencodings.h>
#include <util/string.h>
#include <util/syserror.h>
#include <util/threadinterrupt.h>
#include <util/time.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

int WSAGetLastError() { return errno; }

bool IsPermanentSocketError(int err)
{
    return err != EAGAIN && err != EWOULDBLOCK && err != EINTR && err != EINPROGRESS;
}

std::string SocketErrorText(int err) { return SocketErrorString(err); }

std::optional<int> SystemMaxListenBacklog()
{
    const auto [ok, text]{ReadWholeFile("/proc/sys/net/core/somaxconn", 32)};
    if (!ok) return std::nullopt;
    const std::optional<int> value{ParseDecimal<int>(TrimStringView(text))};
    if (!value || *value < 0) return std::nullopt;
    return value;
}

Sock::Sock(SOCKET s) : m_socket{s} {}

Sock::Sock(Sock&& other) noexcept : m_socket{other.m_socket} { other.m_socket = INVALID_SOCKET; }

Sock::~Sock() { Close(); }

Sock& Sock::operator=(Sock&& other) noexcept
{
    if (this != &other) {
        Close();
        m_socket = other.m_socket;
        other.m_socket = INVALID_SOCKET;
    }
    return *this;
}

ssize_t Sock::Send(const void* data, size_t len, int flags) const
{
    return ::send(m_socket, data, len, flags | MSG_NOSIGNAL);
}

ssize_t Sock::Recv(void* buf, size_t len, int flags) const { return ::recv(m_socket, buf, len, flags); }

int Sock::Connect(const sockaddr* addr, socklen_t addr_len) const { return ::connect(m_socket, addr, addr_len); }

int Sock::Bind(const sockaddr* addr, socklen_t addr_len) const { return ::bind(m_socket, addr, addr_len); }

int Sock::Listen(int backlog) const { return ::listen(m_socket, backlog); }

std::unique_ptr<Sock> Sock::Accept(sockaddr* addr, socklen_t* addr_len) const
{
    const SOCKET s{::accept4(m_socket, addr, addr_len, SOCK_NONBLOCK | SOCK_CLOEXEC)};
    if (s == INVALID_SOCKET) return nullptr;
    try {
        return std::make_unique<Sock>(s);
    } catch (...) {
        ::close(s);
        return nullptr;
    }
}

int Sock::GetSockOpt(int level, int opt_name, void* opt_val, socklen_t* opt_len) const
{
    return ::getsockopt(m_socket, level, opt_name, opt_val, opt_len);
}

int Sock::SetSockOpt(int level, int opt_name, const void* opt_val, socklen_t opt_len) const
{
    return ::setsockopt(m_socket, level, opt_name, opt_val, opt_len);
}

int Sock::GetSockName(sockaddr* name, socklen_t* name_len) const { return ::getsockname(m_socket, name, name_len); }

bool Sock::SetNonBlocking() const
{
    const int flags{::fcntl(m_socket, F_GETFL, 0)};
    if (flags == -1) return false;
    return ::fcntl(m_socket, F_SETFL, flags | O_NONBLOCK) != -1;
}

bool Sock::IsSelectable() const { return true; }

bool Sock::Wait(std::chrono::milliseconds timeout, EventMask wanted, EventMask* ready) const
{
    // The map must not destroy this socket when it is discarded.
    std::shared_ptr<const Sock> self{this, [](const Sock*) {}};
    EventsPerSock events{{self, EventRequest{wanted}}};
    if (!WaitMany(timeout, events)) return false;
    if (ready != nullptr) *ready = events.begin()->second.ready;
    return true;
}

bool Sock::WaitMany(std::chrono::milliseconds timeout, EventsPerSock& events_per_sock) const
{
    // poll has no limit on descriptor values or counts, unlike select's fixed-size sets.
    std::vector<pollfd> fds;
    fds.reserve(events_per_sock.size());
    for (const auto& [sock, request] : events_per_sock) {
        if (!sock->IsSelectable()) return false;
        pollfd fd{};
        fd.fd = sock->m_socket;
        if (request.wanted & READABLE) fd.events |= POLLIN;
        if (request.wanted & WRITABLE) fd.events |= POLLOUT;
        // An entry that wants nothing is left out of the wait (a negative descriptor is ignored).
        if (fd.events == 0) fd.fd = -1;
        fds.push_back(fd);
    }
    const int64_t millis{std::max<int64_t>(0, timeout.count())};
    const int poll_timeout{static_cast<int>(std::min<int64_t>(millis, std::numeric_limits<int>::max()))};
    if (::poll(fds.data(), fds.size(), poll_timeout) == SOCKET_ERROR) return false;
    size_t i{0};
    for (auto& [sock, request] : events_per_sock) {
        const pollfd& fd{fds[i++]};
        request.ready = 0;
        if (fd.fd < 0) continue;
        if (fd.revents & POLLIN) request.ready |= READABLE;
        if (fd.revents & POLLOUT) request.ready |= WRITABLE;
        if (fd.revents & (POLLERR | POLLHUP | POLLNVAL)) request.ready |= ERROR_PENDING;
    }
    return true;
}

void Sock::SendComplete(std::span<const unsigned char> data, std::chrono::milliseconds timeout,
                        CThreadInterrupt& interrupt) const
{
    const auto deadline{GetTime<std::chrono::milliseconds>() + timeout};
    size_t sent{0};
    for (;;) {
        const ssize_t ret{Send(data.data() + sent, data.size() - sent, 0)};
        if (ret > 0) {
            sent += static_cast<size_t>(ret);
            if (sent == data.size()) return;
        } else {
            const int err{WSAGetLastError()};
            if (IsPermanentSocketError(err)) {
                throw std::runtime_error(textformat::format("send(): %s", SocketErrorText(err)));
            }
        }
        const auto now{GetTime<std::chrono::milliseconds>()};
        if (now >= deadline) {
            throw std::runtime_error(textformat::format("Send timeout (sent only %u of %u bytes before that)",
                                                        sent, data.size()));
        }
        if (interrupt.IsInterrupted()) {
            throw std::runtime_error(textformat::format("Send interrupted (sent only %u of %u bytes before that)",
                                                        sent, data.size()));
        }
        (void)Wait(std::min(deadline - now, IO_WAIT_SLICE), WRITABLE);
    }
}

void Sock::SendCompleteChars(std::span<const char> data, std::chrono::milliseconds timeout,
                             CThreadInterrupt& interrupt) const
{
    SendComplete({reinterpret_cast<const unsigned char*>(data.data()), data.size()}, timeout, interrupt);
}

std::string Sock::RecvUntilTerminator(uint8_t terminator, std::chrono::milliseconds timeout,
                                      CThreadInterrupt& interrupt, size_t max_data) const
{
    const auto deadline{GetTime<std::chrono::milliseconds>() + timeout};
    std::string data;
    for (;;) {
        bool more_waiting{false};
        if (data.size() >= max_data) {
            throw std::runtime_error(
                textformat::format("Received too many bytes without a terminator (%u)", data.size()));
        }
        char buf[512];
        const ssize_t peek_ret{Recv(buf, std::min(sizeof(buf), max_data - data.size()), MSG_PEEK)};
        if (peek_ret == -1) {
            const int err{WSAGetLastError()};
            if (IsPermanentSocketError(err)) {
                throw std::runtime_error(textformat::format("recv(): %s", SocketErrorText(err)));
            }
        } else if (peek_ret == 0) {
            throw std::runtime_error("Connection unexpectedly closed by peer");
        } else if (peek_ret > 0) {
            const size_t peeked{static_cast<size_t>(peek_ret)};
            const auto end{buf + peeked};
            const auto term_pos{std::find(buf, end, static_cast<char>(terminator))};
            const bool found{term_pos != end};
            const size_t try_len{found ? static_cast<size_t>(term_pos - buf) + 1 : peeked};
            const ssize_t read_ret{Recv(buf, try_len, 0)};
            if (read_ret < 0 || static_cast<size_t>(read_ret) != try_len) {
                throw std::runtime_error(textformat::format(
                    "recv() returned %u bytes on attempt to read %u bytes but previous peek claimed %u bytes are available",
                    read_ret, try_len, peeked));
            }
            data.append(buf, found ? try_len - 1 : try_len);
            if (found) return data;
            // A full buffer says more bytes are likely waiting: read on without a wait.
            more_waiting = peeked == sizeof(buf);
        } else {
            throw std::runtime_error(textformat::format("recv(): unexpected result %d", peek_ret));
        }
        const auto now{GetTime<std::chrono::milliseconds>()};
        if (now >= deadline) {
            throw std::runtime_error(textformat::format(
                "Receive timeout (received %u bytes without terminator before that)", data.size()));
        }
        if (interrupt.IsInterrupted()) {
            throw std::runtime_error(textformat::format(
                "Receive interrupted (received %u bytes without terminator before that)", data.size()));
        }
        if (!more_waiting) (void)Wait(std::min(deadline - now, IO_WAIT_SLICE), READABLE);
    }
}

bool Sock::IsConnected(std::string& errmsg) const
{
    if (m_socket == INVALID_SOCKET) {
        errmsg = "not connected";
        return false;
    }
    char c;
    switch (Recv(&c, sizeof(c), MSG_PEEK)) {
    case -1: {
        const int err{WSAGetLastError()};
        if (IsPermanentSocketError(err)) {
            errmsg = SocketErrorText(err);
            return false;
        }
        return true;
    }
    case 0:
        errmsg = "closed";
        return false;
    default:
        return true;
    }
}

void Sock::Close()
{
    if (m_socket == INVALID_SOCKET) return;
    if (::close(m_socket) != 0) {
        LogWarning("Error closing socket %d: %s\n", m_socket, SocketErrorText(WSAGetLastError()));
    }
    m_socket = INVALID_SOCKET;
}

std::unique_ptr<Sock> CreateSockOS(int domain, int type, int protocol)
{
    if (domain == AF_UNSPEC) return nullptr;
    const SOCKET s{::socket(domain, type | SOCK_CLOEXEC, protocol)};
    if (s == INVALID_SOCKET) return nullptr;
    auto sock{std::make_unique<Sock>(s)};
    if (domain != AF_UNIX && domain != AF_INET && domain != AF_INET6) return sock;
    if (!sock->IsSelectable()) {
        LogInfo("Cannot create connection: non-selectable socket created (fd >= FD_SETSIZE ?)\n");
        return nullptr;
    }
    if (!sock->SetNonBlocking()) {
        LogInfo("Error setting socket to non-blocking: %s\n", SocketErrorText(WSAGetLastError()));
        return nullptr;
    }
    if (protocol == IPPROTO_TCP) {
        const int on{1};
        if (sock->SetSockOpt(IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) == SOCKET_ERROR) {
            LogDebug(VNLog::NET, "Unable to set TCP_NODELAY on a newly created socket, continuing anyway\n");
        }
    }
    return sock;
}

std::pair<std::unique_ptr<Sock>, std::unique_ptr<Sock>> CreateLocalSockPair()
{
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) return {};
    return {std::make_unique<Sock>(fds[0]), std::make_unique<Sock>(fds[1])};
}

std::function<std::unique_ptr<Sock>(int, int, int)> g_socket_factory{CreateSockOS};
