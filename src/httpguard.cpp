#include <httpguard.h>

#include <logging.h>
#include <netbase.h>
#include <textformat.h>
#include <util/fs_helpers.h>
#include <util/strencodings.h>
#include <util/string.h>
#include <util/syserror.h>

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/bufferevent_struct.h>
#include <event2/event.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cassert>
#include <cstddef>

namespace {

/** How long a connection may stay open for the client to read a refusal and close. */
constexpr std::chrono::seconds HTTP_LINGER{2};
/** What a refused connection drops of what the client still sends while it lingers: enough for the client that sent
 *  its body on regardless to see the refusal; one that goes on beyond it is closed at once, its body never read. */
constexpr size_t HTTP_LINGER_DROP{65536};
/** Bytes the socket side reads ahead of the guard; a client cannot make a connection hold more than this and a
 *  head while a request is in flight. */
constexpr size_t HTTP_READ_AHEAD{65536};
/** The bytes of a head copied out at a time: more than most heads. */
constexpr size_t HTTP_HEAD_STEP{1024};
/** The close-rank group of connections accepted a moment ago, nothing of them read yet (HTTPCapRank). */
constexpr int HTTP_CAP_GROUP_YOUNG{4};
/** How long after its accept a connection's head counts as on its way even before a byte of it arrived: a client
 *  sends its request as soon as it is connected. */
constexpr std::chrono::milliseconds HTTP_HEAD_ARRIVAL{10};
/** When a newcomer at the cap waits for the heads of young connections to arrive and be read, how soon it looks
 *  again should the loop not have read them by then. */
constexpr std::chrono::milliseconds HTTP_ARRIVING_RETRY{HTTP_HEAD_ARRIVAL};
/** The connections looked at in the kernel each time room is made (MakeRoom): a bounded few, whatever the cap. */
constexpr size_t HTTP_ROOM_LOOKS{8};
/**
 * Beyond those, the looks that find a head arriving (its bytes waiting unread, or not yet overdue). Such a connection
 * leaves the ranking, so in a run of accepts each is looked at once; and the run of a pass that follows a long one
 * finds the newcomers of that one, which sat in the listen queue and are not read yet, first in the order: with a
 * few looks only, it would wait for them to be read and take a newcomer or two in the pass instead of its share.
 */
constexpr size_t HTTP_ROOM_ARRIVING_LOOKS{256};
/** How long accepting stays paused after an accept failed for want of descriptors, unless a connection closes. */
constexpr std::chrono::milliseconds HTTP_ACCEPT_PAUSE{100};
/** How often the rest of a reply the kernel did not take is offered again; well below the least server timeout. */
constexpr std::chrono::milliseconds HTTP_SEND_RETRY{250};
/** How often the kernel is asked whether the client of a request in flight ended or reset its connection, once
 *  bytes it sent behind the request wait unread: the watch of its socket reports those bytes, and would report them
 *  again and again, but not the end that follows them. */
constexpr std::chrono::milliseconds HTTP_END_LOOK{250};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimBlanks(std::string_view text)
{
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    return text;
}

bool EqualsNoCase(std::string_view a, std::string_view b) { return ToLowerAscii(a) == ToLowerAscii(b); }

/** Splits off the next line (without its CR LF or LF); nothing when no line end is left. */
std::optional<std::string_view> NextLine(std::string_view& text)
{
    const size_t lf{text.find('\n')};
    if (lf == std::string_view::npos) return std::nullopt;
    std::string_view line{text.substr(0, lf)};
    text.remove_prefix(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

const char* ReasonPhrase(int status)
{
    switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 503: return "Service Unavailable";
    default: return "Error";
    }
}

/** Sends what the kernel takes of the start of `buffer`, without SIGPIPE, and drains it; as send() returns. */
ssize_t SendSome(evbuffer* buffer, evutil_socket_t fd)
{
    constexpr int MAX_PIECES{16};
    evbuffer_iovec pieces[MAX_PIECES];
    const int count{std::min(evbuffer_peek(buffer, -1, nullptr, pieces, MAX_PIECES), MAX_PIECES)};
    iovec vec[MAX_PIECES];
    for (int i = 0; i < count; ++i) vec[i] = iovec{pieces[i].iov_base, pieces[i].iov_len};
    msghdr msg{};
    msg.msg_iov = vec;
    msg.msg_iovlen = static_cast<size_t>(count);
    const ssize_t sent{sendmsg(fd, &msg, MSG_NOSIGNAL)};
    if (sent > 0) evbuffer_drain(buffer, static_cast<size_t>(sent));
    return sent;
}

/** What the kernel knows of the client's side of a connection. */
enum class ClientSide {
    THERE, //!< it may send more
    ENDED, //!< it closed, or shut down its sending side: nothing more comes
    RESET, //!< its connection is reset or failed
};

/** Whether the client on `fd` ended or reset its connection, whatever it sent before that and nobody read yet. */
ClientSide LookAtClientSide(evutil_socket_t fd)
{
#ifdef POLLRDHUP
    pollfd look{fd, POLLRDHUP, 0};
    if (poll(&look, 1, 0) <= 0) return ClientSide::THERE;
    if (look.revents & (POLLERR | POLLHUP | POLLNVAL)) return ClientSide::RESET;
    return (look.revents & POLLRDHUP) ? ClientSide::ENDED : ClientSide::THERE;
#else
    // Without a report of the end itself, an end is seen only once nothing unread is left before it.
    char byte;
    const ssize_t got{recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT)};
    if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? ClientSide::THERE : ClientSide::RESET;
    return got == 0 ? ClientSide::ENDED : ClientSide::THERE;
#endif
}

timeval ToTimeval(std::chrono::microseconds delay)
{
    delay = std::max(delay, std::chrono::microseconds{0});
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(delay.count() / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(delay.count() % 1000000);
    return tv;
}

} // namespace

std::optional<std::string> HTTPRequestHead::Header(std::string_view name) const
{
    for (const auto& [key, value] : headers) {
        if (EqualsNoCase(key, name)) return value;
    }
    return std::nullopt;
}

std::optional<size_t> FindHTTPHeadEnd(std::string_view text, size_t from)
{
    // A line end followed by an empty line ends the head; empty lines before the request line do not.
    size_t start{0};
    while (start < text.size() && (text[start] == '\r' || text[start] == '\n')) ++start;
    for (size_t lf = text.find('\n', std::max(from, start)); lf != std::string_view::npos; lf = text.find('\n', lf + 1)) {
        const size_t next{lf + 1};
        if (next < text.size() && text[next] == '\n') return next + 1;
        if (next + 1 < text.size() && text[next] == '\r' && text[next + 1] == '\n') return next + 2;
    }
    return std::nullopt;
}

std::optional<HTTPCapRank> HTTPCapCloseRank(const HTTPCapState& state)
{
    switch (state.stage) {
    case HTTPCapState::Stage::BUSY: return std::nullopt;
    case HTTPCapState::Stage::REFUSED: return HTTPCapRank{1, 0, 0, state.order};
    case HTTPCapState::Stage::INCOMPLETE: return HTTPCapRank{2, state.completed_any ? 1 : 0, state.since, state.order};
    case HTTPCapState::Stage::UNCREDENTIALED: return HTTPCapRank{3, 0, state.since, state.order};
    case HTTPCapState::Stage::YOUNG: return HTTPCapRank{HTTP_CAP_GROUP_YOUNG, 0, state.since, state.order};
    case HTTPCapState::Stage::IDLE: return HTTPCapRank{state.last_authenticated ? 5 : 3, 0, state.since, state.order};
    }
    return std::nullopt;
}

std::optional<HTTPRequestHead> ParseHTTPRequestHead(std::string_view text)
{
    std::optional<std::string_view> line;
    do {
        line = NextLine(text);
        if (!line) return std::nullopt;
    } while (line->empty());

    HTTPRequestHead head;
    const std::vector<std::string> fields{util::SplitString(*line, " ")};
    if (fields.size() != 3 || fields[0].empty() || fields[1].empty()) return std::nullopt;
    if (fields[2] != "HTTP/1.0" && fields[2] != "HTTP/1.1") return std::nullopt;
    head.method = fields[0];
    head.uri = fields[1];
    head.version = fields[2];
    while (true) {
        line = NextLine(text);
        if (!line) return std::nullopt;
        if (line->empty()) return head;
        if (IsBlank(line->front())) return std::nullopt;
        const size_t colon{line->find(':')};
        if (colon == std::string_view::npos || colon == 0) return std::nullopt;
        const std::string_view name{line->substr(0, colon)};
        if (std::any_of(name.begin(), name.end(), IsBlank)) return std::nullopt;
        head.headers.emplace_back(std::string{name}, std::string{TrimBlanks(line->substr(colon + 1))});
    }
}

std::string HTTPRefusalReply(int status, const std::vector<std::pair<std::string, std::string>>& headers)
{
    std::string reply{textformat::format("HTTP/1.1 %d %s\r\n", status, ReasonPhrase(status))};
    for (const auto& [name, value] : headers) reply += name + ": " + value + "\r\n";
    reply += "Content-Length: 0\r\nConnection: close\r\n\r\n";
    return reply;
}

// --- Reply budget ---------------------------------------------------------------------------------

HTTPReplyBudget::Charge& HTTPReplyBudget::Charge::operator=(Charge&& other) noexcept
{
    if (this != &other) {
        Reset();
        m_budget = std::exchange(other.m_budget, nullptr);
        m_bytes = other.m_bytes;
    }
    return *this;
}

bool HTTPReplyBudget::Charge::Add(size_t bytes)
{
    if (!m_budget) return true;
    std::lock_guard<std::mutex> lock(m_budget->m_mutex);
    // Replies built at once were all admitted below the limit: the first to finish past it is the last sent.
    if (m_bytes == 0 && bytes > 0 && m_budget->m_replies > 1 && m_budget->m_bytes >= m_budget->m_limit) return false;
    m_budget->m_bytes += bytes;
    m_bytes += bytes;
    return true;
}

void HTTPReplyBudget::Charge::Reset()
{
    if (!m_budget) return;
    {
        std::lock_guard<std::mutex> lock(m_budget->m_mutex);
        m_budget->m_bytes -= m_bytes;
        --m_budget->m_replies;
    }
    m_budget = nullptr;
    m_bytes = 0;
}

std::optional<HTTPReplyBudget::Charge> HTTPReplyBudget::Admit()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_replies > 0 && m_bytes >= m_limit) return std::nullopt;
    ++m_replies;
    return Charge{*this};
}

bool HTTPReplyBudget::Spent() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_replies > 0 && m_bytes >= m_limit;
}

void HTTPReplyBudget::SetLimit(size_t limit)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_limit = limit;
}

size_t HTTPReplyBudget::Limit() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_limit;
}

size_t HTTPReplyBudget::Bytes() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bytes;
}

size_t HTTPReplyBudget::Replies() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_replies;
}

// --- One connection -------------------------------------------------------------------------------

/**
 * The state of one guarded connection: its socket bufferevent, the filter evhttp reads through, and one timer that
 * serves, in turn (TimerUse), as the idle timeout, the request deadline, the timeout of a reply the client does not
 * take, the refusal delay and the linger after a refusal; nothing is timed while a request is handled. Owned by the
 * filter: freed with it, whoever frees it (evhttp, or the server being freed).
 */
class HTTPGuardedConnection
{
public:
    enum class Phase {
        IDLE,     //!< between requests
        HEAD,     //!< collecting a head; nothing of it passed on yet
        BODY,     //!< passing on the announced body
        IN_FLIGHT, //!< the request is complete; the next waits until it was answered
        REFUSED,  //!< answered from here, after the delay; nothing more is read
        CLOSING,  //!< the refusal was written; what the client sends is dropped (up to a limit) until it closes
        GONE,     //!< the client is gone: nothing more is read, run or sent, and the connection closes
    };
    enum class TimerUse {
        IDLE,          //!< between requests, or since the accept: the server timeout of silence closes it
        DEADLINE,      //!< a request arriving: it must be complete within the server timeout of its first byte
        REPLY_UNTAKEN, //!< a reply leaving: the client must take some of it within each server timeout
        REPLY_IN_KERNEL, //!< the last reply left whole, but the kernel holds some of it the client has not taken
        SEND_REFUSAL,
        LINGER,
    };

    HTTPGuardedConnection(HTTPConnectionGuard& guard, uint64_t order)
        : m_guard{guard}, m_order{order}, m_accepted{std::chrono::steady_clock::now()}, m_connected{m_accepted},
          m_since{order}, m_progress{order}
    {
    }

    bool Create(event_base* base)
    {
        m_socket = bufferevent_socket_new(base, -1, BEV_OPT_CLOSE_ON_FREE);
        if (!m_socket) return false;
        bufferevent_setwatermark(m_socket, EV_READ, 0, HTTP_READ_AHEAD);
        m_filter = bufferevent_filter_new(m_socket, &HTTPGuardedConnection::InputFilter,
                                          &HTTPGuardedConnection::OutputFilter, BEV_OPT_CLOSE_ON_FREE,
                                          &HTTPGuardedConnection::Free, this);
        if (!m_filter) {
            bufferevent_free(m_socket);
            m_socket = nullptr;
            return false;
        }
        // The filter passes its output on to the socket side's buffer whenever the socket side reports that it can
        // take more, and libevent runs that pass holding no reference on the filter. Nothing goes that way here
        // (OutputFilter sends straight to the socket); but when such a pass completes a reply whose connection is to
        // close, evhttp frees the connection inside it, and the pass then arms the filter's write timeout again on a
        // filter being freed: the loop is left with a freed timer, which it later runs, or loops over for ever
        // holding its lock (so that a stop waiting for that lock never ends). The socket side has no write callback.
        bufferevent_data_cb read_cb{nullptr};
        bufferevent_event_cb event_cb{nullptr};
        void* cb_arg{nullptr};
        bufferevent_getcb(m_socket, &read_cb, nullptr, &event_cb, &cb_arg);
        bufferevent_setcb(m_socket, read_cb, nullptr, event_cb, cb_arg);
        m_timer = evtimer_new(base, &HTTPGuardedConnection::OnTimer, this);
        m_resume = event_new(base, -1, 0, &HTTPGuardedConnection::OnResume, this);
        m_flush = event_new(base, -1, 0, &HTTPGuardedConnection::OnFlush, this);
        m_wait_begun = event_new(base, -1, 0, &HTTPGuardedConnection::OnWaitBegun, this);
        m_end_look = event_new(base, -1, EV_PERSIST, &HTTPGuardedConnection::OnWatch, this);
        if (!m_timer || !m_resume || !m_flush || !m_wait_begun || !m_end_look) return false;
        // evhttp is given no timeout: it would time the requests it handles too, and its write timeout outlives a
        // completed reply (the filter arms it again after the write callback, however that left writing), so that it
        // cut the next call of a kept-alive connection. The guard times a connection from its accept.
        Arm(TimerUse::IDLE, m_guard.m_options.request_timeout);
        // evhttp writes a reply before it enables writing, and enabling a filter does not pass on what waits in it;
        // so what evhttp writes is passed on in the loop's next pass, when writing is enabled.
        return evbuffer_add_cb(bufferevent_get_output(m_filter), &HTTPGuardedConnection::OnReplyOutput, this) != nullptr;
    }

    ~HTTPGuardedConnection()
    {
        // Whatever closed the connection, the request it had in flight has nobody to answer any more.
        EndRequest(/*cancel=*/true);
        if (m_timer) event_free(m_timer);
        if (m_resume) event_free(m_resume);
        if (m_flush) event_free(m_flush);
        if (m_writable) event_free(m_writable);
        if (m_watch) event_free(m_watch);
        if (m_end_look) event_free(m_end_look);
        if (m_wait_begun) event_free(m_wait_begun);
    }

    bufferevent* Filter() const { return m_filter; }
    uint64_t Order() const { return m_order; }

    /**
     * Takes when its client completed the handshake from the system, once its descriptor is set (evhttp sets it after
     * NewConnection): with TCP_INFO, the time since the last ACK it received, which for a connection that sent nothing
     * is its handshake's. One system call; false while the descriptor is not set.
     */
    bool Settle()
    {
        const evutil_socket_t fd{bufferevent_getfd(m_socket)};
        if (fd < 0) return false;
#ifdef TCP_INFO
        tcp_info info{};
        socklen_t len{sizeof(info)};
        if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
            len >= offsetof(tcp_info, tcpi_last_ack_recv) + sizeof(info.tcpi_last_ack_recv)) {
            const auto since{std::chrono::milliseconds{info.tcpi_last_ack_recv}};
            m_connected = std::min(m_accepted, std::chrono::steady_clock::now() - since);
        }
#endif
        return true;
    }

    /** What a look at the socket of a connection that MakeRoom ranked by what the loop read tells. */
    enum class Looked {
        CLOSABLE, //!< as ranked
        ARRIVING, //!< nothing read of it yet, and its head is arriving: bytes of it wait, or it is not overdue yet
        BUSY,     //!< a complete head waits after an authenticated request: never closed to make room
    };

    /** Whether what the kernel holds of it, unread, could change whether it may be closed (Look tells). */
    bool NeedsLook() const
    {
        // Nothing read of it yet: its head may wait in the kernel.
        if (m_phase == Phase::IDLE && !m_completed_any) return true;
        // Unread bytes may complete the next request of a client whose last one passed a credential check.
        return m_authenticated && (m_phase == Phase::HEAD || m_phase == Phase::IDLE);
    }

    /** Looks at what the kernel holds unread (a system call or two). For ARRIVING, `due` is when a silent one's head
     *  is overdue, or nothing when bytes of it wait. */
    Looked Look(std::chrono::steady_clock::time_point now, std::optional<std::chrono::steady_clock::time_point>& due) const
    {
        due.reset();
        if (m_phase == Phase::IDLE && !m_completed_any) {
            if (KernelBytes() > 0) return Looked::ARRIVING;
            if (now - m_connected < HTTP_HEAD_ARRIVAL) {
                due = m_connected + HTTP_HEAD_ARRIVAL;
                return Looked::ARRIVING;
            }
            return Looked::CLOSABLE;
        }
        return HeadWaiting(/*kernel=*/true) ? Looked::BUSY : Looked::CLOSABLE;
    }

    bool Evicted() const { return m_evicted; }

    /** Whether a reply evhttp wrote is passed on to the socket later in this pass of the loop (OnFlush). */
    bool ReplyDue() const { return m_reply_due; }

    /**
     * Where the connection stands when one has to be closed to make room (HTTPCapCloseRank), from what the loop has
     * read: no system call. What the kernel still holds is the business of Look.
     */
    HTTPCapState CapState(std::chrono::steady_clock::time_point now) const
    {
        using Stage = HTTPCapState::Stage;
        HTTPCapState state;
        state.order = m_order;
        state.completed_any = m_completed_any;
        state.last_authenticated = m_authenticated;
        state.since = m_since;
        // m_authenticated is the current request's, and between requests (also while the next head is collected)
        // the last one's. Without credentials the connection may go, whatever its phase.
        const Stage owed{m_authenticated ? Stage::BUSY : Stage::UNCREDENTIALED};
        switch (m_phase) {
        case Phase::IN_FLIGHT: state.stage = owed; break;
        case Phase::REFUSED:
        case Phase::CLOSING:
        case Phase::GONE: state.stage = Stage::REFUSED; break;
        case Phase::BODY: state.stage = m_authenticated ? Stage::BUSY : Stage::INCOMPLETE; break;
        case Phase::HEAD:
            // The guard takes in a head whatever the socket side reads: what it holds is not complete.
            state.stage = InputBuffered() && HeadWaiting(/*kernel=*/false) ? owed : Stage::INCOMPLETE;
            break;
        case Phase::IDLE:
            if (!m_completed_any && now - m_connected < HTTP_NEW_CONNECTION_GRACE) {
                // Nothing read of it yet: its client may be about to send its head, which an attacker reopening
                // every connection closed must not overtake.
                state.stage = Stage::YOUNG;
                state.since = m_order;
            } else if (evbuffer_get_length(bufferevent_get_output(m_filter)) > 0 ||
                       m_timer_use == TimerUse::REPLY_IN_KERNEL) {
                state.stage = owed; // a reply still leaving
            } else if (!InputBuffered()) {
                // Silent since accept counts as a head not yet begun.
                state.stage = m_completed_any ? Stage::IDLE : Stage::INCOMPLETE;
            } else {
                state.stage = HeadWaiting(/*kernel=*/false) ? owed : Stage::INCOMPLETE;
            }
            break;
        }
        if (state.stage == Stage::UNCREDENTIALED || state.stage == Stage::IDLE) state.since = m_progress;
        return state;
    }
    /** The request in flight was answered: go on with what the client sent meanwhile, in the loop's next pass. */
    void RequestDone()
    {
        // Its reply has left whole, and so has its share of the budget.
        m_charge.reset();
        EndRequest(/*cancel=*/false);
        if (m_phase != Phase::IN_FLIGHT) return;
        m_phase = Phase::IDLE;
        m_completed_any = true;
        m_since = m_guard.Tick();
        m_progress = m_since;
        TimeReplyInKernel();
        // After the loop looked at every other socket again: a client pipelining requests that are answered at
        // once would otherwise hold the loop for as long as its kernel buffers take replies, and no other
        // connection, not even the listener, would be served meanwhile.
        const timeval next_pass{0, 0};
        evtimer_add(m_resume, &next_pass);
    }

    /** evhttp handed over the request in flight: watches its client until it is answered. */
    std::shared_ptr<util::Cancellation> RequestStarted()
    {
        EndRequest(/*cancel=*/true);
        m_cancel = std::make_shared<util::Cancellation>();
        m_hung_up = false;
        // Any thread: a wait of the request began, and may have to end at once if its client stopped sending.
        m_cancel->SetWaitObserver([begun = m_wait_begun] { event_active(begun, 0, 0); });
        if (!m_watch) {
            m_watch = event_new(bufferevent_get_base(m_socket), bufferevent_getfd(m_socket),
                                EV_READ | EV_CLOSED | EV_PERSIST, &HTTPGuardedConnection::OnWatch, this);
        }
        if (m_watch) event_add(m_watch, nullptr);
        return m_cancel;
    }

    std::pair<int, std::string> LoopAnswer() const { return m_answer; }

    void ChargeReply(HTTPReplyBudget::Charge charge) { m_charge.emplace(std::move(charge)); }

    /**
     * Closes the connection to make room for a new one, its descriptor at once: libevent frees the rest, and this
     * object, later in the pass, and a run of accepts at the cap would otherwise hold a descriptor for every
     * connection it closed until then. The socket side lets go of the descriptor first, so that nothing closes or
     * watches its number again once the next accept may have it.
     */
    void Evict()
    {
        m_evicted = true;
        LogDebug(VNLog::HTTP, "HTTP connection limit reached, closing the connection from %s that has no "
                              "authenticated request in progress\n",
                 Peer().AddressPortText());
        const evutil_socket_t fd{bufferevent_getfd(m_socket)};
        for (event* ev : {m_watch, m_writable}) {
            if (ev) event_del(ev);
        }
        if (fd >= 0) bufferevent_setfd(m_socket, -1);
        // evhttp lets the connection go within this call, and shuts its sending side on the descriptor still open.
        Close();
        if (fd >= 0) evutil_closesocket(fd);
    }

    /** Frees the half a failed Create made; the filter, once made, frees everything through Free. */
    void DiscardFailed()
    {
        if (m_filter) {
            bufferevent_free(m_filter);
        } else {
            delete this;
        }
    }

private:
    /**
     * For the handlers of this connection's events: whether evhttp let it go (Released). Every event of the
     * connection is then stopped, and its request in flight cancelled, so that none fires again for a connection
     * nothing is left to do for: the watch of a request in flight, level-triggered, would otherwise report the bytes
     * waiting unread in its socket in every pass until this object is destroyed, and the loop would never wait.
     */
    bool StopIfReleased()
    {
        if (!Released()) return false;
        m_reply_due = false;
        EndRequest(/*cancel=*/true);
        for (event* ev : {m_timer, m_resume, m_flush, m_writable, m_wait_begun}) {
            if (ev) event_del(ev);
        }
        return true;
    }

    /** Stops watching the request in flight, cancelling it when it was not answered (its client is gone). */
    void EndRequest(bool cancel)
    {
        if (m_watch) event_del(m_watch);
        if (m_end_look) event_del(m_end_look);
        if (!m_cancel) return;
        // Once this returns, no other thread is in the observer: the event it activates may be freed.
        m_cancel->SetWaitObserver({});
        if (cancel) m_cancel->Cancel();
        m_cancel.reset();
    }

    /**
     * The socket of a request in flight became readable or reports its end, or (m_end_look) it is time to look for
     * that end again. A reset means the client is gone. An end of stream means it sends nothing more, whatever it
     * sent before: a long wait of the request (a long poll) is then cancelled, since its client closed; any other
     * request is answered as usual, for a client may half-close once it sent its request. More bytes and no end (a
     * request sent on, a stray line end) mean the client is there: they are left for later, and the end is looked
     * for every HTTP_END_LOOK from then on, since the watch would report those bytes in every pass.
     */
    static void OnWatch(evutil_socket_t, short, void* arg)
    {
        auto* self{static_cast<HTTPGuardedConnection*>(arg)};
        if (self->StopIfReleased()) return;
        switch (LookAtClientSide(bufferevent_getfd(self->m_socket))) {
        case ClientSide::RESET:
            return self->ClientGone("reset its connection");
        case ClientSide::ENDED:
            // Level-triggered: the end would report again and again, and nothing follows it.
            event_del(self->m_watch);
            event_del(self->m_end_look);
            self->m_hung_up = true;
            return self->EndIfHungUpWait();
        case ClientSide::THERE:
            event_del(self->m_watch);
            if (!evtimer_pending(self->m_end_look, nullptr)) {
                const timeval every{ToTimeval(HTTP_END_LOOK)};
                evtimer_add(self->m_end_look, &every);
            }
            return;
        }
    }

    static void OnWaitBegun(evutil_socket_t, short, void* arg)
    {
        auto* self{static_cast<HTTPGuardedConnection*>(arg)};
        if (!self->StopIfReleased()) self->EndIfHungUpWait();
    }

    void EndIfHungUpWait()
    {
        if (m_hung_up && m_cancel && m_cancel->Waiting()) ClientGone("closed its connection during a long wait");
    }

    /**
     * The client is gone: the request in flight is cancelled (a worker running it finishes, its reply dropped; one
     * not yet run is dropped unrun), nothing more it sent is read, and the connection closes in the loop's next pass
     * (this may run inside evhttp's own callbacks).
     */
    void ClientGone(const char* what)
    {
        if (m_phase == Phase::GONE) return;
        LogDebug(VNLog::HTTP, "HTTP client %s %s, closing the connection\n", Peer().AddressPortText(), what);
        m_phase = Phase::GONE;
        // A step in the guard's order of events: it may be closed first now, whatever it was when last ranked.
        m_guard.Tick();
        EndRequest(/*cancel=*/true);
        bufferevent_disable(m_socket, EV_READ);
        Arm(TimerUse::LINGER, std::chrono::milliseconds{0});
    }

    /**
     * A reply of the request in flight was offered to the kernel: while some of it waits, the client is closed once
     * it took none of it for the server timeout; what it takes restarts that. Once it all left, nothing is timed
     * until the request completes (and the connection is idle) or the handler writes more.
     */
    void TimeReply(bool taken, bool waiting)
    {
        if (m_phase != Phase::IN_FLIGHT) return;
        if (!waiting) {
            if (m_timer_use == TimerUse::REPLY_UNTAKEN) event_del(m_timer);
            return;
        }
        // The client takes its reply also while the kernel takes no more of it: a system short of memory for its
        // sockets shrinks a send buffer to half of what it holds, and a slow reader then drains megabytes before
        // the next byte fits. What it acknowledged since the last look counts as taken too.
        const int unacknowledged{KernelUnacknowledged()};
        if (unacknowledged < m_in_kernel) taken = true;
        m_in_kernel = unacknowledged;
        if (taken || !evtimer_pending(m_timer, nullptr)) {
            Arm(TimerUse::REPLY_UNTAKEN, m_guard.m_options.request_timeout);
        }
    }

    /**
     * Once a reply has left for the kernel, a kept-alive connection is idle only when its client has taken all of it:
     * a large reply read slowly can sit in the kernel's buffers for longer than the server timeout, and closing the
     * connection then would cut the next request of a client that never paused (and, should the system reset the
     * orphaned socket, the reply itself). Until then the client must take some of it within each server timeout.
     */
    void TimeReplyInKernel()
    {
        m_in_kernel = KernelUnacknowledged();
        if (m_in_kernel == 0) return Arm(TimerUse::IDLE, m_guard.m_options.request_timeout);
        m_in_kernel_taken = std::chrono::steady_clock::now();
        Arm(TimerUse::REPLY_IN_KERNEL, HTTP_SEND_RETRY);
    }

    /** Bytes written to the socket that its client has not acknowledged yet; 0 also when they cannot be told. */
    int KernelUnacknowledged() const
    {
        int queued{0};
        return ioctl(bufferevent_getfd(m_socket), SIOCOUTQ, &queued) == 0 ? queued : 0;
    }

    /** Bytes the socket side read that the guard has not taken yet. */
    bool InputBuffered() const { return evbuffer_get_length(bufferevent_get_input(m_socket)) > 0; }

    /** Bytes the client sent that the socket side has not read yet; 0 also when they cannot be told. */
    int KernelBytes() const
    {
        int queued{0};
        return ioctl(bufferevent_getfd(m_socket), FIONREAD, &queued) == 0 ? queued : 0;
    }

    /**
     * Whether a complete head waits: what the guard holds of the current head, then libevent's input, then, with
     * `kernel`, what the kernel holds (read without taking it). A head longer than the guard accepts is refused
     * anyway, so only that much is looked at.
     */
    bool HeadWaiting(bool kernel) const
    {
        // Most heads are short: a first look at little of what waits spares copying the most a head may take.
        constexpr size_t FIRST_LOOK{256};
        return HeadWaitingWithin(FIRST_LOOK, kernel) || HeadWaitingWithin(HTTP_MAX_HEAD_SIZE + 4, kernel);
    }

    /** HeadWaiting, looking at no more than `max_look` bytes; false also when there is no more to look at. */
    bool HeadWaitingWithin(size_t max_look, bool kernel) const
    {
        std::string text{m_phase == Phase::HEAD ? m_head : std::string{}};
        const size_t known{text.size()};
        evbuffer* input{bufferevent_get_input(m_socket)};
        const size_t buffered{std::min(evbuffer_get_length(input), max_look - std::min(max_look, text.size()))};
        text.resize(text.size() + buffered);
        if (buffered > 0) evbuffer_copyout(input, text.data() + known, buffered);
        if (kernel && text.size() < max_look) {
            const evutil_socket_t fd{bufferevent_getfd(m_socket)};
            if (const int queued{KernelBytes()}; queued > 0) {
                const size_t old_size{text.size()};
                text.resize(old_size + std::min(static_cast<size_t>(queued), max_look - old_size));
                const ssize_t got{recv(fd, text.data() + old_size, text.size() - old_size, MSG_PEEK | MSG_DONTWAIT)};
                text.resize(old_size + static_cast<size_t>(std::max<ssize_t>(got, 0)));
            }
        }
        return FindHTTPHeadEnd(text, known < 3 ? 0 : known - 3).has_value();
    }

    static void Free(void* arg)
    {
        auto* self{static_cast<HTTPGuardedConnection*>(arg)};
        self->m_guard.Closed(self);
        delete self;
    }

    /**
     * What evhttp writes goes straight to the socket, and leaves the filter only once the kernel took it: the filter
     * counts what it passed on as written, and evhttp frees a connection that asked to close as soon as its reply
     * counts as written, so a reply parked on the socket side would be lost with it.
     */
    static bufferevent_filter_result OutputFilter(evbuffer* src, evbuffer*, ev_ssize_t, bufferevent_flush_mode,
                                                  void* arg)
    {
        auto* self{static_cast<HTTPGuardedConnection*>(arg)};
        const evutil_socket_t fd{bufferevent_getfd(self->m_socket)};
        bool sent_any{false};
        while (evbuffer_get_length(src) > 0) {
            const ssize_t sent{SendSome(src, fd)};
            if (sent > 0) {
                if (!sent_any) self->m_progress = self->m_guard.Tick();
                sent_any = true;
                continue;
            }
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                // The kernel is full: go on once the socket can take more. It reports that only once a good part
                // of its buffer is free, which at a slow reader's pace can take longer than the server timeout:
                // so the rest is also offered every HTTP_SEND_RETRY, and what the kernel takes counts as progress.
                if (!self->m_writable) {
                    self->m_writable = event_new(bufferevent_get_base(self->m_socket), fd, EV_WRITE,
                                                 &HTTPGuardedConnection::OnFlush, self);
                }
                const timeval retry{ToTimeval(HTTP_SEND_RETRY)};
                if (self->m_writable) event_add(self->m_writable, &retry);
                break;
            }
            // The client is gone: the reply is dropped, and nothing it sent before it went is served.
            evbuffer_drain(src, evbuffer_get_length(src));
            self->ClientGone("is gone (a reply could not be sent)");
            sent_any = true;
        }
        self->TimeReply(sent_any, evbuffer_get_length(src) > 0);
        return sent_any ? BEV_OK : BEV_NEED_MORE;
    }

    static bufferevent_filter_result InputFilter(evbuffer* src, evbuffer* dst, ev_ssize_t, bufferevent_flush_mode,
                                                 void* arg)
    {
        // The filter is called again while it reports progress and input is left, so it reports progress only when
        // it moved, consumed or decided something.
        return static_cast<HTTPGuardedConnection*>(arg)->Process(src, dst) ? BEV_OK : BEV_NEED_MORE;
    }

    bool Process(evbuffer* src, evbuffer* dst)
    {
        const size_t before{evbuffer_get_length(src)};
        const bool progress{ProcessSome(src, dst)};
        if (evbuffer_get_length(src) < before && m_phase != Phase::CLOSING && m_phase != Phase::GONE) {
            m_progress = m_guard.Tick();
        }
        return progress;
    }

    bool ProcessSome(evbuffer* src, evbuffer* dst)
    {
        bool progress{false};
        while (evbuffer_get_length(src) > 0) {
            switch (m_phase) {
            case Phase::IDLE:
                // A newcomer may be waiting for this connection's first bytes to be read (MakeRoom).
                if (!m_completed_any) m_guard.FirstBytesRead();
                m_phase = Phase::HEAD;
                // m_authenticated stays the last request's until this head is decided.
                m_head.clear();
                // One that said nothing since accept began its head at its accept.
                if (m_completed_any) m_since = m_guard.Tick();
                Arm(TimerUse::DEADLINE, m_guard.m_options.request_timeout);
                progress = true;
                break;
            case Phase::HEAD:
                TakeHead(src, dst);
                progress = true;
                break;
            case Phase::BODY: {
                const size_t n{static_cast<size_t>(std::min<uint64_t>(m_body_left, evbuffer_get_length(src)))};
                evbuffer_remove_buffer(src, dst, n);
                m_body_left -= n;
                if (m_body_left == 0) Complete();
                progress = true;
                break;
            }
            case Phase::IN_FLIGHT:
                // The next request waits until this one was answered, and the socket side reads no more meanwhile:
                // an end of stream behind it (a client may half-close once it sent its requests) would otherwise
                // reach evhttp before the guard passed it on, and evhttp would drop the connection with that request
                // unanswered. OnResume reads on.
                bufferevent_disable(m_socket, EV_READ);
                return progress;
            case Phase::REFUSED:
                return progress;
            case Phase::GONE:
                evbuffer_drain(src, evbuffer_get_length(src));
                return progress;
            case Phase::CLOSING: {
                const size_t n{evbuffer_get_length(src)};
                evbuffer_drain(src, n);
                m_dropped += n;
                if (m_dropped > HTTP_LINGER_DROP) {
                    // Closed from the loop's next pass: evhttp may free this connection, and the filter with it.
                    bufferevent_disable(m_socket, EV_READ);
                    Arm(TimerUse::LINGER, std::chrono::milliseconds{0});
                }
                return true;
            }
            }
        }
        return progress;
    }

    /**
     * Moves head bytes from `src` into m_head; decides once the head is complete. They are copied a step at a time:
     * a head is short, and behind it a client that pipelines may have sent a megabyte, of which the whole allowance
     * of a head would otherwise be cleared and copied for every request.
     */
    void TakeHead(evbuffer* src, evbuffer* dst)
    {
        while (true) {
            const size_t old_size{m_head.size()};
            const size_t available{evbuffer_get_length(src)};
            const size_t n{std::min({HTTP_MAX_HEAD_SIZE + 1 - old_size, available, HTTP_HEAD_STEP})};
            m_head.resize(old_size + n);
            evbuffer_copyout(src, m_head.data() + old_size, n);
            if (const std::optional<size_t> end{FindHTTPHeadEnd(m_head, old_size < 3 ? 0 : old_size - 3)}) {
                evbuffer_drain(src, *end - old_size);
                m_head.resize(*end);
                return Decide(dst);
            }
            evbuffer_drain(src, n);
            if (m_head.size() > HTTP_MAX_HEAD_SIZE) return Refuse(400, {}, {});
            // The rest of the head is still to come.
            if (n == available) return;
        }
    }

    void Decide(evbuffer* dst)
    {
        const std::optional<HTTPRequestHead> head{ParseHTTPRequestHead(m_head)};
        if (!head) return Refuse(400, {}, {});
        // Chunked bodies would need a second parser of their framing in step with evhttp's; clients of this server
        // announce their length.
        if (head->Header("Transfer-Encoding")) return Refuse(411, {}, {});
        uint64_t length{0};
        if (const std::optional<std::string> text{head->Header("Content-Length")}) {
            const std::optional<uint64_t> parsed{ParseDecimal<uint64_t>(*text)};
            if (!parsed) return Refuse(400, {}, {});
            length = *parsed;
            for (const auto& [name, value] : head->headers) {
                if (EqualsNoCase(name, "Content-Length") && value != *text) return Refuse(400, {}, {});
            }
        }
        const HTTPHeadVerdict verdict{m_guard.m_options.decide(*head, Peer())};
        if (verdict.refuse_status != 0) return Refuse(verdict.refuse_status, verdict.refuse_headers, verdict.refuse_delay);
        if (length > verdict.max_body) return Refuse(413, {}, {});
        m_authenticated = verdict.authenticated;
        m_answer = {verdict.answer_status, verdict.answer_body};
        evbuffer_add(dst, m_head.data(), m_head.size());
        m_head.clear();
        m_body_left = length;
        m_phase = Phase::BODY;
        if (m_body_left == 0) Complete();
    }

    void Complete()
    {
        m_phase = Phase::IN_FLIGHT;
        event_del(m_timer);
    }

    void Refuse(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                std::chrono::milliseconds delay)
    {
        m_phase = Phase::REFUSED;
        m_authenticated = false;
        m_head.clear();
        m_refusal = HTTPRefusalReply(status, headers);
        // Nothing more is read until the refusal is out: the body the client announced stays in its own buffers.
        bufferevent_disable(m_socket, EV_READ);
        Arm(TimerUse::SEND_REFUSAL, delay);
    }

    void Arm(TimerUse use, std::chrono::milliseconds delay)
    {
        m_timer_use = use;
        const timeval tv{ToTimeval(delay)};
        evtimer_add(m_timer, &tv);
    }

    CService Peer()
    {
        if (!m_peer) {
            sockaddr_storage addr{};
            socklen_t len{sizeof(addr)};
            CService peer;
            if (getpeername(bufferevent_getfd(m_socket), reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
                peer.FromSockAddr(reinterpret_cast<sockaddr*>(&addr), len);
            }
            m_peer = ReclassifyCJDNS(peer);
        }
        return *m_peer;
    }

    static void OnTimer(evutil_socket_t, short, void* arg)
    {
        auto* self{static_cast<HTTPGuardedConnection*>(arg)};
        if (!self->StopIfReleased()) self->TimerFired();
    }

    void TimerFired()
    {
        switch (m_timer_use) {
        case TimerUse::IDLE:
            LogDebug(VNLog::HTTP, "HTTP connection from %s idle for %d seconds, closing it\n", Peer().AddressPortText(),
                     m_guard.m_options.request_timeout.count());
            return Close();
        case TimerUse::DEADLINE:
            LogDebug(VNLog::HTTP, "HTTP request from %s not complete within %d seconds, closing the connection\n",
                     Peer().AddressPortText(), m_guard.m_options.request_timeout.count());
            return Close();
        case TimerUse::REPLY_IN_KERNEL: {
            const int left{KernelUnacknowledged()};
            const auto now{std::chrono::steady_clock::now()};
            if (left == 0) return Arm(TimerUse::IDLE, m_guard.m_options.request_timeout);
            if (left < m_in_kernel) {
                m_in_kernel = left;
                m_in_kernel_taken = now;
                m_progress = m_guard.Tick();
            } else if (now - m_in_kernel_taken >= m_guard.m_options.request_timeout) {
                return CloseUntaken();
            }
            return Arm(TimerUse::REPLY_IN_KERNEL, HTTP_SEND_RETRY);
        }
        case TimerUse::REPLY_UNTAKEN:
            return CloseUntaken();
        case TimerUse::SEND_REFUSAL:
            m_phase = Phase::CLOSING;
            evbuffer_add_cb(bufferevent_get_output(m_socket), &HTTPGuardedConnection::OnOutput, this);
            bufferevent_write(m_socket, m_refusal.data(), m_refusal.size());
            // Read again, to see the client close; what it sends is dropped.
            bufferevent_enable(m_socket, EV_READ);
            Arm(TimerUse::LINGER, HTTP_LINGER);
            return;
        case TimerUse::LINGER:
            return Close();
        }
    }

    /** Its client took none of its reply, in the guard's buffer or the kernel's, for the server timeout. */
    void CloseUntaken()
    {
        LogDebug(VNLog::HTTP, "HTTP client %s took none of its reply for %d seconds, closing the connection\n",
                 Peer().AddressPortText(), m_guard.m_options.request_timeout.count());
        Close();
    }

    /** Once the refusal has left, the client is told that nothing more follows. */
    static void OnOutput(evbuffer* buffer, const evbuffer_cb_info* info, void* arg)
    {
        auto* self{static_cast<HTTPGuardedConnection*>(arg)};
        if (info->n_deleted > 0 && evbuffer_get_length(buffer) == 0 && self->m_phase == Phase::CLOSING) {
            shutdown(bufferevent_getfd(self->m_socket), SHUT_WR);
        }
    }

    /** Has evhttp drop the connection as on its own timeout; this object is freed with it, maybe at once. */
    void Close()
    {
        if (!Released()) bufferevent_trigger_event(m_filter, BEV_EVENT_READING | BEV_EVENT_TIMEOUT, 0);
    }

    /**
     * Whether evhttp has let the connection go (freeing a bufferevent clears its callbacks). Its bufferevents are then
     * destroyed in a later pass of the loop, and this object with them; until then its events may still fire, and
     * must not touch the filter: taking and dropping a reference to it again would destroy it a second time.
     */
    bool Released() const
    {
        bufferevent_event_cb event_cb{nullptr};
        bufferevent_getcb(m_filter, nullptr, nullptr, &event_cb, nullptr);
        return event_cb == nullptr;
    }

    static void OnResume(evutil_socket_t, short, void* arg)
    {
        auto* self{static_cast<HTTPGuardedConnection*>(arg)};
        if (self->StopIfReleased()) return;
        if (self->m_phase == Phase::IDLE) bufferevent_enable(self->m_socket, EV_READ);
        // Runs the filter over what the socket side holds, even when nothing new arrives.
        bufferevent_trigger(self->m_socket, EV_READ, BEV_TRIG_IGNORE_WATERMARKS);
    }

    static void OnReplyOutput(evbuffer*, const evbuffer_cb_info* info, void* arg)
    {
        auto* self{static_cast<HTTPGuardedConnection*>(arg)};
        if (info->n_added > 0) {
            self->m_reply_due = true;
            event_active(self->m_flush, 0, 0);
        }
        // The charge stays whole until the reply has left (RequestDone) or the connection goes: the body it was
        // written from is freed only then.
    }

    static void OnFlush(evutil_socket_t, short, void* arg)
    {
        auto* self{static_cast<HTTPGuardedConnection*>(arg)};
        if (self->StopIfReleased()) return;
        self->m_reply_due = false;
        bufferevent_flush(self->m_filter, EV_WRITE, BEV_NORMAL);
    }

    HTTPConnectionGuard& m_guard;
    const uint64_t m_order; //!< accept order
    const std::chrono::steady_clock::time_point m_accepted;
    //! When its client completed the handshake, as far as the system tells (Settle); until then its accept.
    std::chrono::steady_clock::time_point m_connected;
    bufferevent* m_socket{nullptr};
    bufferevent* m_filter{nullptr};
    event* m_timer{nullptr};
    event* m_resume{nullptr};
    event* m_flush{nullptr};
    event* m_writable{nullptr}; //!< the socket can take more of a reply; made once one did not fit
    bool m_reply_due{false};    //!< m_flush is active for a reply evhttp wrote
    event* m_watch{nullptr};    //!< the socket, watched while a request is in flight; made with the first
    event* m_end_look{nullptr}; //!< looks for the end of the client's stream while bytes it sent wait (OnWatch)
    event* m_wait_begun{nullptr}; //!< a wait of the request in flight began (activated from its thread)
    std::shared_ptr<util::Cancellation> m_cancel; //!< the request in flight's, until it was answered
    bool m_hung_up{false};      //!< the client ended its stream while the request in flight runs
    std::pair<int, std::string> m_answer; //!< what the head check answers the request in flight with (0: nothing)
    TimerUse m_timer_use{TimerUse::IDLE};
    Phase m_phase{Phase::IDLE};
    std::string m_head;
    uint64_t m_body_left{0};
    std::string m_refusal;
    size_t m_dropped{0}; //!< bytes dropped since the refusal was written
    std::optional<CService> m_peer;
    bool m_authenticated{false}; //!< the current (or, between requests, the last) request passed a credential check
    bool m_completed_any{false}; //!< one of its requests was answered
    //! Its accept, until it completed a request; then when its current head began, or (between requests) when its
    //! last reply left; in the guard's order of events.
    uint64_t m_since;
    //! Its accept, then the last byte of a request taken, byte of a reply the kernel took, or reply completed.
    uint64_t m_progress;
    bool m_evicted{false};       //!< closed to make room; no longer counted against the cap
    //! While a reply leaves: what the kernel held of it, not acknowledged by the client, at the last look
    int m_in_kernel{0};
    std::chrono::steady_clock::time_point m_in_kernel_taken; //!< REPLY_IN_KERNEL: when its client last took some
    std::optional<HTTPReplyBudget::Charge> m_charge; //!< the budget share of the reply being sent
};

// --- The guard ------------------------------------------------------------------------------------

HTTPConnectionGuard::HTTPConnectionGuard(event_base* base, HTTPGuardOptions options)
    : m_base{base}, m_options{std::move(options)}, m_ceiling{std::max<size_t>(m_options.max_connections, 1)},
      m_max{m_ceiling}
{
    assert(m_options.decide && m_options.set_accepting);
    m_make_room = event_new(m_base, -1, 0, &HTTPConnectionGuard::OnMakeRoom, this);
    m_pass_end = event_new(m_base, -1, 0, &HTTPConnectionGuard::OnPassEnd, this);
    m_rank_end = event_new(m_base, -1, 0, &HTTPConnectionGuard::OnRankEnd, this);
    m_accept_pause_end = evtimer_new(m_base, &HTTPConnectionGuard::OnAcceptPauseEnd, this);
    m_descriptor_look = evtimer_new(m_base, &HTTPConnectionGuard::OnDescriptorLook, this);
    assert(m_make_room && m_pass_end && m_rank_end && m_accept_pause_end && m_descriptor_look);
}

HTTPConnectionGuard::~HTTPConnectionGuard()
{
    event_free(m_make_room);
    event_free(m_pass_end);
    event_free(m_rank_end);
    event_free(m_accept_pause_end);
    event_free(m_descriptor_look);
}

bufferevent* HTTPConnectionGuard::NewConnection()
{
    // The descriptors of the connections accepted before this one are set by now.
    SettleAccepted();
    // The ranking serves the newcomers of the run of accepts it was made for. A request taken, answered or finished
    // since (each a tick; another listener's accepts come later in the pass) may have made a connection closable that
    // it leaves out, and the newcomer would be refused the room it is owed.
    if (m_ranked && m_next_tick != m_ranked_at) m_ranked = false;
    auto* conn{new HTTPGuardedConnection(*this, Tick())};
    if (!conn->Create(m_base)) {
        LogWarning("Unable to set up an HTTP connection");
        conn->DiscardFailed();
        return nullptr;
    }
    m_connections.emplace(conn->Filter(), conn);
    m_by_age.emplace(conn->Order(), conn);
    m_unsettled.push_back(conn);
    ++m_counts.accepted;
    if (!m_pass_accepts_began) StartPass();
    // A later newcomer in this pass may close it.
    if (m_ranked) AddCandidate(conn, std::chrono::steady_clock::now());
    if (m_by_age.size() > m_max) MakeRoom(conn);
    m_ranked_at = m_next_tick;
    if (std::chrono::steady_clock::now() - *m_pass_accepts_began >= m_options.accept_time_per_pass) {
        SetPause(PAUSE_PASS, true);
    }
    return conn->Filter();
}

void HTTPConnectionGuard::StartPass()
{
    m_pass_accepts_began = std::chrono::steady_clock::now();
    // Activated now, it runs after every event the loop's wait reported for this pass: the listeners' events, seen
    // again in the next pass, come after all of those.
    event_active(m_pass_end, 0, 0);
}

void HTTPConnectionGuard::SettleAccepted()
{
    std::erase_if(m_unsettled, [](HTTPGuardedConnection* conn) { return conn->Settle(); });
}

void HTTPConnectionGuard::MakeRoom(const HTTPGuardedConnection* keep)
{
    SettleAccepted();
    const auto now{std::chrono::steady_clock::now()};
    // Only newcomers of this pass came since the connections were ranked; otherwise anything may have changed.
    if (!keep) m_ranked = false;
    // m_by_age holds the connections counted against the cap: an evicted one leaves it at once, its descriptor
    // closed, and libevent frees the rest of it later in this pass of the loop.
    Search search;
    while (m_by_age.size() > m_max) {
        search = FindVictim(keep, now);
        if (!search.victim) break;
        LogCapLine("evict", textformat::format("HTTP connection limit of %u reached (-rpcmaxconnections), closing a "
                                               "connection without an authenticated request in progress",
                                               m_max));
        m_by_age.erase(search.victim->Order());
        ++m_counts.evicted;
        search.victim->Evict();
    }
    const bool over{m_by_age.size() > m_max};
    if (!over) {
        m_all_busy = false;
    } else if (keep) {
        // Nothing else can go now; the newcomer itself may be a connection that sat silent in the listen queue. It is
        // looked at once evhttp has set its descriptor, after this accept, in this pass.
        event_active(m_make_room, 0, 0);
    } else if (search.wait) {
        // A head is arriving, or is due: looked at again once it was read (FirstBytesRead) or is overdue.
        const auto delay{search.wait_until ? *search.wait_until - now : std::chrono::steady_clock::duration{HTTP_ARRIVING_RETRY}};
        const timeval tv{ToTimeval(std::chrono::ceil<std::chrono::microseconds>(delay))};
        evtimer_add(m_make_room, &tv);
    } else if (!m_all_busy) {
        // Every connection has a request in progress: the next waits until one closes or finishes.
        m_all_busy = true;
        LogCapLine("pause", textformat::format("HTTP connection limit of %u reached (-rpcmaxconnections) with a request "
                                               "in progress on every connection, new connections wait until one "
                                               "closes or finishes its request",
                                               m_max));
    }
    SetPause(PAUSE_ROOM, over);
}

namespace {
/** The heap order of candidates: the best placed (the smallest rank) on top. */
template <typename Candidate>
bool PlacedLater(const Candidate& a, const Candidate& b)
{
    return b.rank < a.rank;
}
} // namespace

void HTTPConnectionGuard::RankCandidates(std::chrono::steady_clock::time_point now)
{
    m_candidates.clear();
    m_candidates_arriving = false;
    m_candidates_due.reset();
    for (const auto& [order, conn] : m_by_age) {
        if (const std::optional<HTTPCapRank> rank{HTTPCapCloseRank(conn->CapState(now))}) {
            m_candidates.push_back({*rank, order, conn});
        }
    }
    std::make_heap(m_candidates.begin(), m_candidates.end(), PlacedLater<Candidate>);
    m_ranked = true;
    m_ranked_at = m_next_tick;
    // It ends once the callback that made it returns, within this pass: by the next, requests may have finished and
    // young connections come of age, and that pass's accepts may run before its timers.
    event_active(m_rank_end, 0, 0);
}

void HTTPConnectionGuard::AddCandidate(HTTPGuardedConnection* conn, std::chrono::steady_clock::time_point now)
{
    if (const std::optional<HTTPCapRank> rank{HTTPCapCloseRank(conn->CapState(now))}) {
        m_candidates.push_back({*rank, conn->Order(), conn});
        std::push_heap(m_candidates.begin(), m_candidates.end(), PlacedLater<Candidate>);
    }
}

HTTPConnectionGuard::Search HTTPConnectionGuard::FindVictim(const HTTPGuardedConnection* keep,
                                                            std::chrono::steady_clock::time_point now)
{
    if (!m_ranked) RankCandidates(now);
    Search search;
    std::optional<Candidate> kept;
    // Those whose reply is passed on later in this pass: closed now, the client would lose a reply that is ready.
    std::vector<Candidate> reply_due;
    size_t looks{0};
    size_t arriving_looks{0};
    const auto put_back{[&](const Candidate& candidate) {
        m_candidates.push_back(candidate);
        std::push_heap(m_candidates.begin(), m_candidates.end(), PlacedLater<Candidate>);
    }};
    while (!m_candidates.empty()) {
        std::pop_heap(m_candidates.begin(), m_candidates.end(), PlacedLater<Candidate>);
        Candidate candidate{m_candidates.back()};
        m_candidates.pop_back();
        // Closed, or closed to make room, since it was ranked.
        if (!m_by_age.contains(candidate.order)) continue;
        if (candidate.conn == keep) {
            kept = candidate;
            continue;
        }
        if (candidate.conn->ReplyDue()) {
            reply_due.push_back(candidate);
            continue;
        }
        // As it stands now: no longer to be closed in this pass, or placed elsewhere.
        const std::optional<HTTPCapRank> rank{HTTPCapCloseRank(candidate.conn->CapState(now))};
        if (!rank) continue;
        if (*rank != candidate.rank) {
            candidate.rank = *rank;
            put_back(candidate);
            continue;
        }
        // The oldest refused one goes first: nothing unread changes that.
        if (rank->group != 1 && candidate.conn->NeedsLook()) {
            if (looks == HTTP_ROOM_LOOKS || arriving_looks == HTTP_ROOM_ARRIVING_LOOKS) {
                // Those looked at are arriving or busy: more is known once the loop has read them.
                put_back(candidate);
                search.wait = true;
                break;
            }
            ++m_counts.socket_looks;
            std::optional<std::chrono::steady_clock::time_point> due;
            const HTTPGuardedConnection::Looked looked{candidate.conn->Look(now, due)};
            ++(looked == HTTPGuardedConnection::Looked::ARRIVING ? arriving_looks : looks);
            if (looked == HTTPGuardedConnection::Looked::BUSY) continue;
            if (looked == HTTPGuardedConnection::Looked::ARRIVING) {
                m_candidates_arriving = true;
                if (due && (!m_candidates_due || *due < *m_candidates_due)) m_candidates_due = due;
                continue;
            }
        }
        // A young or an idle authenticated one is not closed while the head of one placed before it is arriving
        // (once read, that one may turn out to be the one to go), nor while one placed before it was set aside for
        // its reply: that one goes once its reply was passed on, later in this pass.
        if ((m_candidates_arriving || !reply_due.empty()) && rank->group >= HTTP_CAP_GROUP_YOUNG) {
            put_back(candidate);
            search.wait = true;
            break;
        }
        search.victim = candidate.conn;
        break;
    }
    if (kept) put_back(*kept);
    for (const Candidate& candidate : reply_due) put_back(candidate);
    if (!search.victim) {
        // Once its reply went, a connection set aside for it may be closed (RequestDone makes room again).
        search.wait = search.wait || m_candidates_arriving || !reply_due.empty();
        search.wait_until = m_candidates_due;
    }
    return search;
}

void HTTPConnectionGuard::FirstBytesRead()
{
    if (m_by_age.size() > m_max) event_active(m_make_room, 0, 0);
}

void HTTPConnectionGuard::SetPause(Pause pause, bool on)
{
    m_pauses = on ? (m_pauses | pause) : (m_pauses & ~static_cast<unsigned>(pause));
    const bool accepting{m_pauses == 0};
    if (accepting == m_accepting) return;
    m_accepting = accepting;
    m_options.set_accepting(accepting);
}

void HTTPConnectionGuard::OnMakeRoom(int, short, void* arg) { static_cast<HTTPConnectionGuard*>(arg)->MakeRoom(nullptr); }

void HTTPConnectionGuard::OnPassEnd(int, short, void* arg)
{
    auto* self{static_cast<HTTPConnectionGuard*>(arg)};
    self->m_pass_accepts_began.reset();
    self->SetPause(PAUSE_PASS, false);
}

void HTTPConnectionGuard::OnRankEnd(int, short, void* arg)
{
    auto* self{static_cast<HTTPConnectionGuard*>(arg)};
    self->m_ranked = false;
    self->m_candidates.clear();
}

void HTTPConnectionGuard::OnAcceptPauseEnd(int, short, void* arg)
{
    static_cast<HTTPConnectionGuard*>(arg)->SetPause(PAUSE_DESCRIPTORS, false);
}

void HTTPConnectionGuard::LimitConnections(size_t limit)
{
    m_ceiling = std::max<size_t>(std::min(m_ceiling, limit), 1);
    SetMax(m_max);
}

void HTTPConnectionGuard::SetMax(size_t limit)
{
    m_max = std::clamp<size_t>(limit, 1, m_ceiling);
    if (m_max < m_ceiling && !evtimer_pending(m_descriptor_look, nullptr)) {
        const timeval every{ToTimeval(HTTP_DESCRIPTOR_LOOK)};
        evtimer_add(m_descriptor_look, &every);
    }
    if (m_by_age.size() > m_max) {
        MakeRoom(nullptr);
    } else {
        SetPause(PAUSE_ROOM, false);
        m_all_busy = false;
    }
}

void HTTPConnectionGuard::OnDescriptorLook(int, short, void* arg)
{
    static_cast<HTTPConnectionGuard*>(arg)->FitToFreeDescriptors();
}

void HTTPConnectionGuard::FitToFreeDescriptors()
{
    if (m_max >= m_ceiling) return;
    // Raised only with a second spare share free, so that the server does not hold more each time it made room
    // (which leaves one share free) and meet the same failure again.
    const std::optional<int64_t> free{FreeFileDescriptorCount()};
    if (free && *free >= static_cast<int64_t>(2 * HTTP_DESCRIPTORS_SPARED)) {
        const size_t before{m_max};
        SetMax(m_by_age.size() + static_cast<size_t>(*free) - HTTP_DESCRIPTORS_SPARED);
        if (m_max > before) {
            LogCapLine("descriptors freed", textformat::format("File descriptors were freed: the HTTP server keeps at "
                                                               "most %u connections from now on", m_max));
        }
    }
    if (m_max < m_ceiling) {
        const timeval every{ToTimeval(HTTP_DESCRIPTOR_LOOK)};
        evtimer_add(m_descriptor_look, &every);
    }
}

void HTTPConnectionGuard::AcceptFailed(int error)
{
    if (error != EMFILE && error != ENFILE && error != ENOBUFS && error != ENOMEM) {
        // The one connection that failed; the next accept is tried at once.
        LogCapLine("accept " + std::to_string(error),
                   textformat::format("Error from accept() call: %s", SocketErrorString(error)));
        return;
    }
    ++m_counts.accept_failures;
    std::string limit;
    if (error == EMFILE) {
        rlimit fds{};
        if (getrlimit(RLIMIT_NOFILE, &fds) == 0 && fds.rlim_cur != RLIM_INFINITY) {
            limit = textformat::format("; this process may open %u file descriptors", static_cast<uint64_t>(fds.rlim_cur));
        }
    } else if (error == ENFILE) {
        limit = "; the system's limit of open files (fs.file-max) is reached";
    }
    const size_t held{m_by_age.size()};
    if ((error == EMFILE || error == ENFILE) && held > 0) {
        // The rest of the node holds more descriptors than when the server started (wallets loaded, peers, block
        // files), or the limit was lowered since. Waiting for one to be freed would leave every newcomer in the queue
        // for as long as whoever holds the connections likes, and the node's own next file would fail as well.
        SetMax(std::min(m_max, held > HTTP_DESCRIPTORS_SPARED ? held - HTTP_DESCRIPTORS_SPARED : 1));
        if (m_by_age.size() < held) {
            // Closed, their descriptors given back: the newcomer is taken in the next pass.
            LogCapLine("accept", textformat::format("The HTTP server could not accept a connection: %s%s; it keeps "
                                                    "at most %u connections from now on",
                                                    SocketErrorString(error), limit, m_max));
            return;
        }
    }
    SetPause(PAUSE_DESCRIPTORS, true);
    const timeval tv{ToTimeval(HTTP_ACCEPT_PAUSE)};
    evtimer_add(m_accept_pause_end, &tv);
    const bool memory{error == ENOBUFS || error == ENOMEM};
    LogCapLine("accept", textformat::format("The HTTP server could not accept a connection: %s%s; new connections wait %s",
                                            SocketErrorString(error), limit,
                                            memory ? "a moment" : "until a descriptor is freed"));
}

void HTTPConnectionGuard::LogCapLine(const std::string& key, const std::string& text)
{
    const std::optional<uint64_t> held_back{m_cap_log.Admit(key)};
    if (!held_back) return;
    if (*held_back == 0) {
        LogWarning("%s", text);
    } else {
        LogWarning("%s (reached %u more times since the last such line)", text, *held_back);
    }
}

void HTTPConnectionGuard::RequestDone(bufferevent* bev)
{
    const auto it{m_connections.find(bev)};
    if (it == m_connections.end()) return;
    it->second->RequestDone();
    // Over the cap (a newcomer was let in while every connection had a request in progress), a connection without a
    // request in progress may make room now: closed in the loop's next pass, since closing it here could free it
    // inside evhttp's own callback. Accepting resumes once the cap holds.
    if (m_by_age.size() > m_max) event_active(m_make_room, 0, 0);
}

std::shared_ptr<util::Cancellation> HTTPConnectionGuard::RequestStarted(bufferevent* bev)
{
    const auto it{m_connections.find(bev)};
    return it == m_connections.end() ? nullptr : it->second->RequestStarted();
}

std::pair<int, std::string> HTTPConnectionGuard::LoopAnswer(bufferevent* bev) const
{
    const auto it{m_connections.find(bev)};
    return it == m_connections.end() ? std::pair<int, std::string>{} : it->second->LoopAnswer();
}

void HTTPConnectionGuard::ChargeReply(bufferevent* bev, HTTPReplyBudget::Charge charge)
{
    const auto it{m_connections.find(bev)};
    if (it != m_connections.end()) it->second->ChargeReply(std::move(charge));
}

void HTTPConnectionGuard::Closed(HTTPGuardedConnection* conn)
{
    // A failed set-up was never counted.
    if (m_connections.erase(conn->Filter()) == 0) return;
    if (!conn->Evicted()) m_by_age.erase(conn->Order());
    std::erase(m_unsettled, conn);
    // Its descriptor is closed as libevent frees it: one an accept lacked may be had again.
    SetPause(PAUSE_DESCRIPTORS, false);
    SetPause(PAUSE_ROOM, m_by_age.size() > m_max);
    if (m_by_age.size() <= m_max) m_all_busy = false;
}
