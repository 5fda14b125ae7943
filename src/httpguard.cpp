#include <httpguard.h>

#include <httpconnlife.h>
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
#include <array>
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
/** The close-rank groups of connections accepted a moment ago, nothing of them read yet, and of authenticated ones
 *  whose reply is stalled (HTTPCapRank). */
constexpr int HTTP_CAP_GROUP_YOUNG{4};
constexpr int HTTP_CAP_GROUP_STALLED{6};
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
/** How often the connections are looked at again while every one has a request in progress at the cap: a reply
 *  whose client took none of it for the server timeout may be closed by then. */
constexpr std::chrono::seconds HTTP_STALL_LOOK{1};
/** How long accepting stays paused after an accept failed for want of descriptors, unless a connection closes. */
constexpr std::chrono::milliseconds HTTP_ACCEPT_PAUSE{100};
/** How often the rest of a reply the kernel did not take is offered again; well below the least server timeout. */
constexpr std::chrono::milliseconds HTTP_SEND_RETRY{250};
/** How often the kernel is asked whether the client of a request in flight ended or reset its connection, once
 *  bytes it sent behind the request wait unread: the watch of its socket reports those bytes, and would report them
 *  again and again, but not the end that follows them. */
constexpr std::chrono::milliseconds HTTP_END_LOOK{250};
/** The most a connection reads of what its client sends in one pass of the loop while it reads on during a wait, or
 *  drops what comes after its last reply: a client sending fast holds the loop no longer. */
constexpr size_t HTTP_READ_PER_PASS{size_t{1} << 20};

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
    case HTTPCapState::Stage::REFUSED: return HTTPCapRank{1, 0, 0, 0, state.order};
    case HTTPCapState::Stage::INCOMPLETE: return HTTPCapRank{2, state.completed_any ? 1 : 0, 0, state.since, state.order};
    case HTTPCapState::Stage::UNCREDENTIALED: return HTTPCapRank{3, 0, 0, state.since, state.order};
    case HTTPCapState::Stage::YOUNG: return HTTPCapRank{HTTP_CAP_GROUP_YOUNG, 0, 0, state.since, state.order};
    case HTTPCapState::Stage::IDLE: return HTTPCapRank{state.last_authenticated ? 5 : 3, 0, 0, state.since, state.order};
    case HTTPCapState::Stage::STALLED: return HTTPCapRank{HTTP_CAP_GROUP_STALLED, 0, state.taken, state.since, state.order};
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
        m_kept = other.m_kept;
    }
    return *this;
}

bool HTTPReplyBudget::Charge::Add(size_t bytes)
{
    if (!m_budget) return true;
    std::lock_guard<std::mutex> lock(m_budget->m_mutex);
    if (m_kept) {
        // The room held for it becomes its own bytes, whatever the others charged meanwhile.
        m_budget->m_bytes = m_budget->m_bytes - m_bytes + bytes;
        m_bytes = bytes;
        m_kept = false;
        return true;
    }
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
    m_kept = false;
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
 * One guarded connection: its socket bufferevent, the filter evhttp reads through, one timer and one watch of the
 * client's socket. Where it stands is m_state, moved only by Feed through the table of httpconnlife.h, which also
 * says what the timer does in each state. Owned by the filter: freed with it, whoever frees it (evhttp, or the server
 * being freed).
 */
class HTTPGuardedConnection
{
public:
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
        // Its descriptor is set later (evhttp sets it after NewConnection): Watch assigns it.
        m_watch = event_new(base, -1, 0, &HTTPGuardedConnection::OnWatch, this);
        if (!m_timer || !m_resume || !m_flush || !m_wait_begun || !m_watch) return false;
        // evhttp is given no timeout: it would time the requests it handles too, and its write timeout outlives a
        // completed reply (the filter arms it again after the write callback, however that left writing), so that it
        // cut the next call of a kept-alive connection. The guard times a connection from its accept.
        ArmTimer(HTTPConnDelay::SERVER_TIMEOUT);
        // evhttp writes a reply before it enables writing, and enabling a filter does not pass on what waits in it;
        // so what evhttp writes is passed on in the loop's next pass, when writing is enabled.
        return evbuffer_add_cb(bufferevent_get_output(m_filter), &HTTPGuardedConnection::OnReplyOutput, this) != nullptr;
    }

    ~HTTPGuardedConnection()
    {
        // Whatever closed the connection, the request it had in flight has nobody to answer any more.
        EndRequest(/*cancel=*/true);
        SetCharge(std::nullopt);
        for (event* ev : {m_timer, m_resume, m_flush, m_writable, m_watch, m_wait_begun}) {
            if (ev) event_free(ev);
        }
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
        if (m_state == HTTPConnState::IDLE && !m_completed_any) return true;
        // Unread bytes may complete the next request of a client whose last one passed a credential check.
        return m_authenticated && (m_state == HTTPConnState::HEAD || BetweenRequests());
    }

    /** Looks at what the kernel holds unread (a system call or two). For ARRIVING, `due` is when a silent one's head
     *  is overdue, or nothing when bytes of it wait. */
    Looked Look(std::chrono::steady_clock::time_point now, std::optional<std::chrono::steady_clock::time_point>& due) const
    {
        due.reset();
        if (m_state == HTTPConnState::IDLE && !m_completed_any) {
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
     * read and the last look at its reply: no system call. What the kernel still holds unread is the business of Look.
     */
    HTTPCapState CapState(std::chrono::steady_clock::time_point now) const
    {
        using Stage = HTTPCapState::Stage;
        using State = HTTPConnState;
        HTTPCapState state;
        state.order = m_order;
        state.completed_any = m_completed_any;
        state.last_authenticated = m_authenticated;
        state.since = m_since;
        // m_authenticated is the current request's, and between requests (also while the next head is collected)
        // the last one's. Without credentials the connection may go, whatever its state.
        const Stage owed{m_authenticated ? Stage::BUSY : Stage::UNCREDENTIALED};
        switch (m_state) {
        case State::CALL:
        case State::WAIT:
        case State::LAST_CALL:
        case State::LAST_WAIT: state.stage = owed; break;
        case State::REPLY:
        case State::LAST_REPLY:
        case State::TAKING:
        case State::LAST_TAKING:
            // A reply leaving: one with credentials whose client took none of it for the server timeout may go
            // last, the one that took least first.
            state.stage = owed;
            if (m_authenticated && now - m_taken_at >= m_guard.m_options.request_timeout) {
                state.stage = Stage::STALLED;
                state.taken = TakenOver(now, m_guard.m_options.request_timeout);
            }
            break;
        case State::REFUSED:
        case State::LINGER:
        case State::GONE:
        case State::CLOSED: state.stage = Stage::REFUSED; break;
        case State::BODY: state.stage = m_authenticated ? Stage::BUSY : Stage::INCOMPLETE; break;
        case State::HEAD:
            // The guard takes in a head whatever the socket side reads: what it holds is not complete.
            state.stage = InputBuffered() && HeadWaiting(/*kernel=*/false) ? owed : Stage::INCOMPLETE;
            break;
        case State::IDLE:
            if (!m_completed_any && now - m_connected < HTTP_NEW_CONNECTION_GRACE) {
                // Nothing read of it yet: its client may be about to send its head, which an attacker reopening
                // every connection closed must not overtake.
                state.stage = Stage::YOUNG;
                state.since = m_order;
            } else if (!InputBuffered()) {
                // Silent since accept counts as a head not yet begun.
                state.stage = m_completed_any ? Stage::IDLE : Stage::INCOMPLETE;
            } else {
                state.stage = HeadWaiting(/*kernel=*/false) ? owed : Stage::INCOMPLETE;
            }
            break;
        }
        if (state.stage == Stage::UNCREDENTIALED || state.stage == Stage::IDLE || state.stage == Stage::STALLED) {
            state.since = m_progress;
        }
        return state;
    }

    /** The request in flight was answered: its reply has left whole for the kernel. */
    void RequestDone()
    {
        if (StopIfReleased()) return;
        if (InCall()) {
            m_completed_any = true;
            m_since = m_guard.Tick();
            m_progress = m_since;
        }
        const int unacknowledged{KernelUnacknowledged()};
        NoteAcknowledged(unacknowledged, std::chrono::steady_clock::now());
        Feed(unacknowledged == 0 ? HTTPConnEvent::REQUEST_DONE_TAKEN : HTTPConnEvent::REQUEST_DONE_IN_KERNEL);
    }

    /** evhttp handed over the request in flight: watches its client until it is answered. */
    std::shared_ptr<util::Cancellation> RequestStarted()
    {
        EndRequest(/*cancel=*/true);
        m_cancel = std::make_shared<util::Cancellation>();
        // Any thread: a wait of the request began, and the guard reads on from then on.
        m_cancel->SetWaitObserver([begun = m_wait_begun] { event_active(begun, 0, 0); });
        const std::shared_ptr<util::Cancellation> cancel{m_cancel};
        Feed(HTTPConnEvent::REQUEST_STARTED);
        return cancel;
    }

    std::pair<int, std::string> LoopAnswer() const { return m_answer; }

    /** The reply about to be sent is charged to the bounded replies' budget (given back by SetCharge). */
    void ChargeReply(HTTPReplyBudget::Charge charge)
    {
        SetCharge(std::move(charge));
        m_charged_at = std::chrono::steady_clock::now();
        // What its client takes is measured from here.
        NoteTaken(m_charged_at);
    }

    /** Whether it holds a charged reply, for how long, and what its client took of its replies over the last
     *  server timeout (as of the last look). */
    bool HoldsReply() const { return m_charge.has_value(); }
    std::chrono::steady_clock::duration HeldFor(std::chrono::steady_clock::time_point now) const { return now - m_charged_at; }
    uint64_t TakenOverTimeout(std::chrono::steady_clock::time_point now) const
    {
        return TakenOver(now, m_guard.m_options.request_timeout);
    }

    /**
     * Gives its reply's charge up to another request, and closes the connection (as Evict) with a reset: what the
     * kernel still holds of the reply goes too, and its client learns at once that nothing more comes.
     */
    HTTPReplyBudget::Charge GiveUpReply()
    {
        assert(m_charge);
        HTTPReplyBudget::Charge charge{std::move(*m_charge)};
        SetCharge(std::nullopt);
        const linger abort{/*l_onoff=*/1, /*l_linger=*/0};
        setsockopt(bufferevent_getfd(m_socket), SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
        Evict();
        return charge;
    }

    /**
     * Closes the connection to make room for a new one or its reply, its descriptor at once: libevent frees the
     * rest, and this object, later in the pass, and a run of accepts at the cap would otherwise hold a descriptor for
     * every connection it closed until then. The socket side lets go of the descriptor first, so that nothing closes
     * or watches its number again once the next accept may have it.
     */
    void Evict()
    {
        m_evicted = true;
        const evutil_socket_t fd{bufferevent_getfd(m_socket)};
        // evhttp lets the connection go within this, and shuts its sending side on the descriptor still open.
        Feed(HTTPConnEvent::EVICTED);
        if (fd >= 0) evutil_closesocket(fd);
    }

    /** The client's address, as the system tells it (once). */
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
    /** How the client's socket is watched (m_watch), outside what the socket side reads. */
    enum class WatchMode {
        OFF,
        LOOK,       //!< once it is readable or ends, look whether the client ended or reset its connection
        LOOK_EVERY, //!< look every HTTP_END_LOOK: bytes wait unread, and the socket would report them in every pass
        READ,       //!< read on as bytes come: keep what fits in the read-ahead, drop the rest
        DROP,       //!< read and drop what comes
    };

    /**
     * The one place where the connection moves: the table's step for `what` in the current state, its timer and its
     * actions. `why` says what LOG_GONE logs. After a step that closes, nothing of this object may be used: evhttp
     * may have freed it.
     */
    void Feed(HTTPConnEvent what, const char* why = nullptr)
    {
        const HTTPConnStep step{HTTPConnLife(m_state, what)};
        assert(!step.impossible);
        m_state = step.next;
        switch (step.timer) {
        case HTTPConnTimerChange::KEEP: break;
        case HTTPConnTimerChange::STOP: event_del(m_timer); break;
        case HTTPConnTimerChange::ARM: ArmTimer(step.delay); break;
        }
        const uint32_t act{step.actions};
        if (act & HTTP_ACT_STOP_EVENTS) {
            m_reply_due = false;
            for (event* ev : {m_timer, m_resume, m_flush, m_writable, m_wait_begun}) {
                if (ev) event_del(ev);
            }
        }
        if (act & HTTP_ACT_CANCEL) EndRequest(/*cancel=*/true);
        if (act & HTTP_ACT_END_REQUEST) {
            // Its reply has left whole, and so has its share of the budget.
            SetCharge(std::nullopt);
            EndRequest(/*cancel=*/false);
        }
        if (act & HTTP_ACT_STOP_READING) bufferevent_disable(m_socket, EV_READ);
        if (act & HTTP_ACT_STOP_WATCH) Watch(WatchMode::OFF);
        if (act & HTTP_ACT_WATCH_LOOK) Watch(WatchMode::LOOK);
        if (act & HTTP_ACT_WATCH_READ) Watch(WatchMode::READ);
        if (act & HTTP_ACT_WATCH_DROP) Watch(WatchMode::DROP);
        if (act & HTTP_ACT_PASS_HELD && !m_held.empty()) {
            // Behind what the socket side had read before the call: the order the client sent it in. The socket side
            // keeps the end of its input frozen but while it reads into it, as it does here.
            evbuffer* input{bufferevent_get_input(m_socket)};
            evbuffer_unfreeze(input, /*at_front=*/0);
            const bool passed{evbuffer_add(input, m_held.data(), m_held.size()) == 0};
            evbuffer_freeze(input, /*at_front=*/0);
            m_held.clear();
            m_held.shrink_to_fit();
            // Without memory for it, what the client sent cannot be served in order: it is dropped with the connection.
            if (!passed) return Feed(HTTPConnEvent::CLIENT_RESET, "sent what could not be held (out of memory)");
        }
        if (act & HTTP_ACT_SHUT_WRITE) shutdown(bufferevent_getfd(m_socket), SHUT_WR);
        if (act & HTTP_ACT_RESUME_READING) {
            // After the loop looked at every other socket again: a client pipelining requests that are answered at
            // once would otherwise hold the loop for as long as its kernel buffers take replies, and no other
            // connection, not even the listener, would be served meanwhile.
            const timeval next_pass{0, 0};
            evtimer_add(m_resume, &next_pass);
        }
        if (act & HTTP_ACT_WRITE_REFUSAL) {
            evbuffer_add_cb(bufferevent_get_output(m_socket), &HTTPGuardedConnection::OnOutput, this);
            bufferevent_write(m_socket, m_refusal.data(), m_refusal.size());
            // Read again, to see the client close; what it sends is dropped.
            bufferevent_enable(m_socket, EV_READ);
        }
        if (act & HTTP_ACT_LOG_GONE) {
            LogDebug(VNLog::HTTP, "HTTP client %s %s, closing the connection\n", Peer().AddressPortText(),
                     why ? why : "closed its connection during a long wait");
            // A step in the guard's order of events: it may be closed first now, whatever it was when last ranked.
            m_guard.Tick();
        }
        const int timeout{static_cast<int>(m_guard.m_options.request_timeout.count())};
        if (act & HTTP_ACT_LOG_IDLE) {
            LogDebug(VNLog::HTTP, "HTTP connection from %s idle for %d seconds, closing it\n", Peer().AddressPortText(),
                     timeout);
        }
        if (act & HTTP_ACT_LOG_INCOMPLETE) {
            LogDebug(VNLog::HTTP, "HTTP request from %s not complete within %d seconds, closing the connection\n",
                     Peer().AddressPortText(), timeout);
        }
        if (act & HTTP_ACT_LOG_UNTAKEN) {
            LogDebug(VNLog::HTTP, "HTTP client %s took none of its reply for %d seconds, closing the connection\n",
                     Peer().AddressPortText(), timeout * HTTP_UNTAKEN_TIMEOUTS);
        }
        if (act & HTTP_ACT_EVICT) {
            // The caller closes the descriptor once evhttp let the connection go.
            Watch(WatchMode::OFF);
            if (m_writable) event_del(m_writable);
            if (bufferevent_getfd(m_socket) >= 0) bufferevent_setfd(m_socket, -1);
        }
        if (act & HTTP_ACT_LOOK) LookAtKernel();
        // Last: evhttp may free this object within it.
        if (act & HTTP_ACT_CLOSE) Close();
    }

    /** The one place where the timer is armed; what it does when it fires follows from the state. */
    void ArmTimer(HTTPConnDelay delay)
    {
        const std::chrono::milliseconds timeout{m_guard.m_options.request_timeout};
        std::chrono::milliseconds after{0};
        switch (delay) {
        case HTTPConnDelay::SERVER_TIMEOUT: after = timeout; break;
        case HTTPConnDelay::UNTAKEN_LIMIT: after = timeout * HTTP_UNTAKEN_TIMEOUTS; break;
        case HTTPConnDelay::LOOK_INTERVAL: after = HTTP_SEND_RETRY; break;
        case HTTPConnDelay::REFUSAL_DELAY: after = m_refusal_delay; break;
        case HTTPConnDelay::LINGER: after = HTTP_LINGER; break;
        case HTTPConnDelay::NOW: break;
        }
        const timeval tv{ToTimeval(after)};
        evtimer_add(m_timer, &tv);
    }

    /** The one place where the client's socket watch is set. */
    void Watch(WatchMode mode)
    {
        event_del(m_watch);
        m_watch_mode = mode;
        if (mode == WatchMode::OFF) return;
        const evutil_socket_t fd{bufferevent_getfd(m_socket)};
        if (fd < 0) return;
        event_base* base{bufferevent_get_base(m_socket)};
        if (mode == WatchMode::LOOK_EVERY) {
            event_assign(m_watch, base, -1, EV_PERSIST, &HTTPGuardedConnection::OnWatch, this);
            const timeval every{ToTimeval(HTTP_END_LOOK)};
            event_add(m_watch, &every);
            return;
        }
        const short what{static_cast<short>(EV_READ | EV_PERSIST | (mode == WatchMode::LOOK ? EV_CLOSED : 0))};
        event_assign(m_watch, base, fd, what, &HTTPGuardedConnection::OnWatch, this);
        event_add(m_watch, nullptr);
    }

    bool InCall() const
    {
        switch (m_state) {
        case HTTPConnState::CALL:
        case HTTPConnState::WAIT:
        case HTTPConnState::REPLY:
        case HTTPConnState::LAST_CALL:
        case HTTPConnState::LAST_WAIT:
        case HTTPConnState::LAST_REPLY: return true;
        default: return false;
        }
    }

    bool BetweenRequests() const { return m_state == HTTPConnState::IDLE || m_state == HTTPConnState::TAKING; }

    /**
     * For the handlers of this connection's events: whether evhttp let it go (Released). Every event of the
     * connection is then stopped, and its request in flight cancelled, so that none fires again for a connection
     * nothing is left to do for: the watch of a request in flight, level-triggered, would otherwise report the bytes
     * waiting unread in its socket in every pass until this object is destroyed, and the loop would never wait.
     */
    bool StopIfReleased()
    {
        if (!Released()) return false;
        if (m_state != HTTPConnState::CLOSED) Feed(HTTPConnEvent::RELEASED);
        return true;
    }

    /** Stops watching the request in flight, cancelling it when it was not answered (its client is gone). */
    void EndRequest(bool cancel)
    {
        if (m_watch) Watch(WatchMode::OFF);
        if (!m_cancel) return;
        // Once this returns, no other thread is in the observer: the event it activates may be freed.
        m_cancel->SetWaitObserver({});
        if (cancel) m_cancel->Cancel();
        m_cancel.reset();
    }

    /** The watch of the client's socket reports (WatchMode). */
    static void OnWatch(evutil_socket_t, short, void* arg)
    {
        auto* self{static_cast<HTTPGuardedConnection*>(arg)};
        if (self->StopIfReleased()) return;
        switch (self->m_watch_mode) {
        case WatchMode::OFF: return;
        case WatchMode::LOOK:
        case WatchMode::LOOK_EVERY: return self->LookAtClient();
        case WatchMode::READ: return self->ReadOn(/*keep=*/true);
        case WatchMode::DROP: return self->ReadOn(/*keep=*/false);
        }
    }

    /**
     * Whether the client of a call ended or reset its connection, reading nothing. A reset means it is gone. An end
     * of stream means it sends nothing more, whatever it sent before: a call that is not waiting is answered as
     * usual, for a client may half-close once it sent its request. More bytes and no end (a request sent on, a stray
     * line end) mean the client is there: they are left for later, and the end is looked for every HTTP_END_LOOK
     * from then on.
     */
    void LookAtClient()
    {
        switch (LookAtClientSide(bufferevent_getfd(m_socket))) {
        case ClientSide::RESET: return Feed(HTTPConnEvent::CLIENT_RESET, "reset its connection");
        case ClientSide::ENDED: return Feed(HTTPConnEvent::CLIENT_ENDED);
        case ClientSide::THERE:
            if (m_watch_mode == WatchMode::LOOK) Watch(WatchMode::LOOK_EVERY);
            return;
        }
    }

    /**
     * Reads what the client sent, during a wait (`keep`) or once the last reply left (not `keep`). During a wait,
     * what fits in the read-ahead beside what the socket side holds is kept for the next request, and the rest is
     * dropped: the client's end of stream, sent behind bytes nobody read, would otherwise never arrive. A wait no
     * longer running ends the reading, the end of stream left unread.
     */
    void ReadOn(bool keep)
    {
        if (keep && !(m_cancel && m_cancel->Waiting())) return Feed(HTTPConnEvent::WAIT_OVER);
        const evutil_socket_t fd{bufferevent_getfd(m_socket)};
        const size_t buffered{evbuffer_get_length(bufferevent_get_input(m_socket)) + m_held.size()};
        size_t room{keep ? HTTP_READ_AHEAD - std::min(HTTP_READ_AHEAD, buffered) : 0};
        bool dropped{false};
        char scratch[16384];
        // The rest in the loop's next pass: a client sending fast holds the loop no longer than that.
        for (size_t left{HTTP_READ_PER_PASS}; left > 0;) {
            const size_t want{room > 0 ? std::min(room, sizeof(scratch)) : std::min(left, sizeof(scratch))};
            const ssize_t got{recv(fd, scratch, want, MSG_DONTWAIT)};
            if (got > 0) {
                const size_t n{static_cast<size_t>(got)};
                left -= std::min(left, n);
                const size_t kept{std::min(room, n)};
                m_held.append(scratch, kept);
                room -= kept;
                dropped = dropped || kept < n;
                continue;
            }
            if (got < 0 && errno == EINTR) continue;
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            if (dropped && keep) Feed(HTTPConnEvent::BYTES_DROPPED);
            if (got < 0) return Feed(HTTPConnEvent::CLIENT_RESET, "reset its connection");
            // The end of its stream: during a wait the client is gone. Had the wait just ended, the end waits for the
            // socket side, after the reply.
            if (keep && !m_cancel->Waiting()) return Feed(HTTPConnEvent::WAIT_OVER);
            return Feed(HTTPConnEvent::CLIENT_ENDED);
        }
        if (dropped && keep) Feed(HTTPConnEvent::BYTES_DROPPED);
    }

    static void OnWaitBegun(evutil_socket_t, short, void* arg)
    {
        auto* self{static_cast<HTTPGuardedConnection*>(arg)};
        if (self->StopIfReleased()) return;
        // The wait may have ended before the loop saw it begin.
        if (self->m_cancel && self->m_cancel->Waiting()) self->Feed(HTTPConnEvent::WAIT_BEGUN);
    }

    /** The charge of the reply being sent (nothing: none); the guard keeps count of the connections holding one. */
    void SetCharge(std::optional<HTTPReplyBudget::Charge> charge)
    {
        m_charge = std::move(charge);
        if (m_charge) {
            m_guard.m_reply_holders.insert(this);
        } else {
            m_guard.m_reply_holders.erase(this);
        }
    }

    /**
     * Notes what the kernel holds unacknowledged of what was sent: what the client took since the last look counts
     * as progress. True when it took some.
     */
    bool NoteAcknowledged(int unacknowledged, std::chrono::steady_clock::time_point now)
    {
        const uint64_t acknowledged{m_sent - std::min<uint64_t>(m_sent, static_cast<uint64_t>(std::max(unacknowledged, 0)))};
        const bool took{acknowledged > m_acknowledged};
        m_acknowledged = std::max(m_acknowledged, acknowledged);
        if (took) {
            m_taken_at = now;
            m_progress = m_guard.Tick();
        }
        NoteTaken(now);
        return took;
    }

    /** Keeps a mark of what its client had acknowledged, at most one every quarter of the server timeout. */
    void NoteTaken(std::chrono::steady_clock::time_point now)
    {
        const auto spacing{m_guard.m_options.request_timeout / 4};
        if (m_marks_count > 0 && now - m_marks[(m_marks_next + MARKS - 1) % MARKS].at < spacing) return;
        m_marks[m_marks_next] = {now, m_acknowledged};
        m_marks_next = (m_marks_next + 1) % MARKS;
        m_marks_count = std::min(m_marks_count + 1, MARKS);
    }

    /** What its client acknowledged over the last `span` (since the oldest mark, when they are all younger). */
    uint64_t TakenOver(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::duration span) const
    {
        if (m_marks_count == 0) return 0;
        uint64_t base{m_marks[(m_marks_next + MARKS - m_marks_count) % MARKS].acknowledged};
        for (size_t i = 0; i < m_marks_count; ++i) {
            const TakenMark& mark{m_marks[(m_marks_next + MARKS - 1 - i) % MARKS]};
            if (now - mark.at >= span) {
                base = mark.acknowledged;
                break;
            }
        }
        return m_acknowledged - base;
    }

    /**
     * A reply of the request in flight was offered to the kernel: while some of it waits, the client is closed once
     * it took none of it for ten server timeouts; what it takes restarts that.
     */
    void TimeReply(bool sent, bool waiting)
    {
        if (!waiting) return Feed(HTTPConnEvent::REPLY_ALL_IN_KERNEL);
        const auto now{std::chrono::steady_clock::now()};
        // The client takes its reply also while the kernel takes no more of it: a system short of memory for its
        // sockets shrinks a send buffer to half of what it holds, and a slow reader then drains megabytes before
        // the next byte fits. What it acknowledged since the last look counts as taken too.
        bool taken{NoteAcknowledged(KernelUnacknowledged(), now)};
        if (sent) {
            m_taken_at = now;
            taken = true;
        }
        Feed(taken ? HTTPConnEvent::REPLY_WAITING_TAKEN : HTTPConnEvent::REPLY_WAITING_UNTAKEN);
    }

    /** The kernel look of TAKING and LAST_TAKING: how much of the last reply its client acknowledged since. */
    void LookAtKernel()
    {
        const auto now{std::chrono::steady_clock::now()};
        const int left{KernelUnacknowledged()};
        const bool took{NoteAcknowledged(left, now)};
        if (left == 0) return Feed(HTTPConnEvent::KERNEL_TAKEN);
        if (took) return Feed(HTTPConnEvent::KERNEL_TOOK_SOME);
        if (now - m_taken_at >= m_guard.m_options.request_timeout * HTTP_UNTAKEN_TIMEOUTS) {
            return Feed(HTTPConnEvent::KERNEL_UNTAKEN_TOO_LONG);
        }
        Feed(HTTPConnEvent::KERNEL_TOOK_NONE);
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
        std::string text{m_state == HTTPConnState::HEAD ? m_head : std::string{}};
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
        if (!self->m_reply_begun && evbuffer_get_length(src) > 0) {
            // A reply begins: its client has taken none of it yet, and has had no time to.
            self->m_reply_begun = true;
            self->m_taken_at = std::chrono::steady_clock::now();
        }
        bool sent_any{false};
        while (evbuffer_get_length(src) > 0) {
            const ssize_t sent{SendSome(src, fd)};
            if (sent > 0) {
                if (!sent_any) self->m_progress = self->m_guard.Tick();
                sent_any = true;
                self->m_sent += static_cast<uint64_t>(sent);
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
            self->Feed(HTTPConnEvent::CLIENT_RESET, "is gone (a reply could not be sent)");
            return BEV_OK;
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
        m_took_request_bytes = false;
        const bool progress{ProcessSome(src, dst)};
        if (m_took_request_bytes) m_progress = m_guard.Tick();
        return progress;
    }

    bool ProcessSome(evbuffer* src, evbuffer* dst)
    {
        bool progress{false};
        while (evbuffer_get_length(src) > 0) {
            switch (m_state) {
            case HTTPConnState::IDLE:
            case HTTPConnState::TAKING:
                // A newcomer may be waiting for this connection's first bytes to be read (MakeRoom).
                if (!m_completed_any) m_guard.FirstBytesRead();
                if (const size_t blank{LeadingLineEnds(src)}; blank > 0) {
                    // Dropped as they come: the head evhttp is given starts at its request line. They count toward
                    // what the next head may take.
                    evbuffer_drain(src, blank);
                    m_blank_bytes += blank;
                    if (m_blank_bytes > HTTP_MAX_HEAD_SIZE) {
                        Refuse(400, {}, {});
                    } else {
                        Feed(HTTPConnEvent::BLANK_LINE_BYTES);
                    }
                } else {
                    // m_authenticated stays the last request's until this head is decided.
                    m_head.clear();
                    // One that said nothing since accept began its head at its accept.
                    if (m_completed_any) m_since = m_guard.Tick();
                    Feed(HTTPConnEvent::HEAD_BEGUN);
                }
                progress = true;
                break;
            case HTTPConnState::HEAD:
                m_took_request_bytes = true;
                TakeHead(src, dst);
                progress = true;
                break;
            case HTTPConnState::BODY: {
                m_took_request_bytes = true;
                const size_t n{static_cast<size_t>(std::min<uint64_t>(m_body_left, evbuffer_get_length(src)))};
                evbuffer_remove_buffer(src, dst, n);
                m_body_left -= n;
                if (m_body_left == 0) Complete();
                progress = true;
                break;
            }
            case HTTPConnState::GONE:
                evbuffer_drain(src, evbuffer_get_length(src));
                return progress;
            case HTTPConnState::LINGER: {
                const size_t n{evbuffer_get_length(src)};
                evbuffer_drain(src, n);
                m_dropped += n;
                if (m_dropped > HTTP_LINGER_DROP) Feed(HTTPConnEvent::LINGER_OVERFLOW);
                return true;
            }
            default:
                // A request in flight, or a connection on its way out: what the socket side holds waits.
                return progress;
            }
        }
        return progress;
    }

    /** How many of the bytes at the start of `src` are line ends (CR or LF). */
    static size_t LeadingLineEnds(evbuffer* src)
    {
        char start[256];
        const ev_ssize_t copied{evbuffer_copyout(src, start, sizeof(start))};
        size_t n{0};
        while (n < static_cast<size_t>(std::max<ev_ssize_t>(copied, 0)) && (start[n] == '\r' || start[n] == '\n')) ++n;
        return n;
    }

    /**
     * Moves head bytes from `src` into m_head; decides once the head is complete. They are copied a step at a time:
     * a head is short, and behind it a client that pipelines may have sent a megabyte, of which the whole allowance
     * of a head would otherwise be cleared and copied for every request.
     */
    void TakeHead(evbuffer* src, evbuffer* dst)
    {
        // The line ends dropped before it count toward what a head may take.
        const size_t allowance{HTTP_MAX_HEAD_SIZE + 1 - std::min(HTTP_MAX_HEAD_SIZE, m_blank_bytes)};
        while (true) {
            const size_t old_size{m_head.size()};
            const size_t available{evbuffer_get_length(src)};
            const size_t n{std::min({allowance - std::min(allowance, old_size), available, HTTP_HEAD_STEP})};
            m_head.resize(old_size + n);
            evbuffer_copyout(src, m_head.data() + old_size, n);
            if (const std::optional<size_t> end{FindHTTPHeadEnd(m_head, old_size < 3 ? 0 : old_size - 3)}) {
                evbuffer_drain(src, *end - old_size);
                m_head.resize(*end);
                return Decide(dst);
            }
            evbuffer_drain(src, n);
            if (m_head.size() + m_blank_bytes > HTTP_MAX_HEAD_SIZE) return Refuse(400, {}, {});
            // The rest of the head is still to come.
            if (n == available) return;
        }
    }

    void Decide(evbuffer* dst)
    {
        m_blank_bytes = 0;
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
        if (m_body_left == 0) return Complete();
        Feed(HTTPConnEvent::HEAD_PASSED);
    }

    void Complete()
    {
        // Its reply is the next evhttp writes.
        m_reply_begun = false;
        Feed(HTTPConnEvent::REQUEST_COMPLETE);
    }

    void Refuse(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                std::chrono::milliseconds delay)
    {
        m_authenticated = false;
        m_head.clear();
        m_blank_bytes = 0;
        m_refusal = HTTPRefusalReply(status, headers);
        m_refusal_delay = delay;
        // Nothing more is read until the refusal is out: the body the client announced stays in its own buffers.
        Feed(HTTPConnEvent::HEAD_REFUSED);
    }

    static void OnTimer(evutil_socket_t, short, void* arg)
    {
        auto* self{static_cast<HTTPGuardedConnection*>(arg)};
        if (!self->StopIfReleased()) self->Feed(HTTPConnEvent::TIMER);
    }

    /** Once the refusal has left, the client is told that nothing more follows. */
    static void OnOutput(evbuffer* buffer, const evbuffer_cb_info* info, void* arg)
    {
        auto* self{static_cast<HTTPGuardedConnection*>(arg)};
        if (info->n_deleted > 0 && evbuffer_get_length(buffer) == 0 && self->m_state == HTTPConnState::LINGER) {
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
        if (self->BetweenRequests()) bufferevent_enable(self->m_socket, EV_READ);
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

    /** What its client had acknowledged of the bytes sent, at a moment. */
    struct TakenMark {
        std::chrono::steady_clock::time_point at;
        uint64_t acknowledged{0};
    };
    static constexpr size_t MARKS{8};

    HTTPConnectionGuard& m_guard;
    const uint64_t m_order; //!< accept order
    const std::chrono::steady_clock::time_point m_accepted;
    //! When its client completed the handshake, as far as the system tells (Settle); until then its accept.
    std::chrono::steady_clock::time_point m_connected;
    bufferevent* m_socket{nullptr};
    bufferevent* m_filter{nullptr};
    HTTPConnState m_state{HTTPConnState::IDLE};
    event* m_timer{nullptr};    //!< does what HTTPConnTimerIn(m_state) says when it fires; armed by ArmTimer alone
    event* m_watch{nullptr};    //!< the client's socket as m_watch_mode says; set by Watch alone
    WatchMode m_watch_mode{WatchMode::OFF};
    event* m_resume{nullptr};
    event* m_flush{nullptr};
    event* m_writable{nullptr}; //!< the socket can take more of a reply; made once one did not fit
    bool m_reply_due{false};    //!< m_flush is active for a reply evhttp wrote
    event* m_wait_begun{nullptr}; //!< a wait of the request in flight began (activated from its thread)
    std::shared_ptr<util::Cancellation> m_cancel; //!< the request in flight's, until it was answered
    std::pair<int, std::string> m_answer; //!< what the head check answers the request in flight with (0: nothing)
    std::string m_head;
    size_t m_blank_bytes{0}; //!< line ends dropped before the head now collected (or the next), toward its limit
    uint64_t m_body_left{0};
    //! Read during a wait, behind what the socket side holds: the next request's, passed on after the reply. With
    //! the socket side's, at most HTTP_READ_AHEAD.
    std::string m_held;
    std::string m_refusal;
    std::chrono::milliseconds m_refusal_delay{0};
    size_t m_dropped{0}; //!< bytes dropped since the refusal was written
    std::optional<CService> m_peer;
    bool m_authenticated{false}; //!< the current (or, between requests, the last) request passed a credential check
    bool m_completed_any{false}; //!< one of its requests was answered
    bool m_took_request_bytes{false}; //!< the filter's current run took bytes of a head or body
    //! Its accept, until it completed a request; then when its current head began, or (between requests) when its
    //! last reply left; in the guard's order of events.
    uint64_t m_since;
    //! Its accept, then the last byte of a request taken, byte of a reply the kernel took, or reply completed.
    uint64_t m_progress;
    bool m_evicted{false};       //!< closed to make room; no longer counted against the cap
    uint64_t m_sent{0};          //!< bytes of its replies passed to the kernel, over the connection's life
    uint64_t m_acknowledged{0};  //!< of those, what its client had acknowledged at the last look
    bool m_reply_begun{false};   //!< the current request's reply has begun leaving
    //! When its client last took some of its reply (the kernel took some, or it acknowledged some), or the reply
    //! began leaving.
    std::chrono::steady_clock::time_point m_taken_at;
    std::array<TakenMark, MARKS> m_marks; //!< a ring of what it had acknowledged, the newest before m_marks_next
    size_t m_marks_next{0};
    size_t m_marks_count{0};
    std::optional<HTTPReplyBudget::Charge> m_charge; //!< the budget share of the reply being sent
    std::chrono::steady_clock::time_point m_charged_at; //!< when m_charge was taken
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
        if (search.stalled) {
            LogCapLine("evict stalled", textformat::format("HTTP connection limit of %u reached (-rpcmaxconnections), "
                                                           "closing a connection whose client took none of its reply "
                                                           "for %d seconds",
                                                           m_max, m_options.request_timeout.count()));
            LogDebug(VNLog::HTTP, "HTTP connection limit reached, closing the connection from %s whose client took "
                                  "none of its reply for %d seconds\n",
                     search.victim->Peer().AddressPortText(), m_options.request_timeout.count());
        } else {
            LogCapLine("evict", textformat::format("HTTP connection limit of %u reached (-rpcmaxconnections), closing a "
                                                   "connection without an authenticated request in progress",
                                                   m_max));
            LogDebug(VNLog::HTTP, "HTTP connection limit reached, closing the connection from %s that has no "
                                  "authenticated request in progress\n",
                     search.victim->Peer().AddressPortText());
        }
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
    } else {
        // A reply whose client takes none of it may go once it stalled for the server timeout: looked at again.
        const timeval again{ToTimeval(HTTP_STALL_LOOK)};
        evtimer_add(m_make_room, &again);
    }
    if (over && !keep && !search.wait && !m_all_busy) {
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
        search.stalled = rank->group == HTTP_CAP_GROUP_STALLED;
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

std::optional<HTTPReplyBudget::Charge> HTTPConnectionGuard::TakeReplyRoom(bufferevent* bev)
{
    const auto it{m_connections.find(bev)};
    const HTTPGuardedConnection* requester{it == m_connections.end() ? nullptr : it->second};
    const auto now{std::chrono::steady_clock::now()};
    // What each client took is known from the last look at its reply, which its retries make every HTTP_SEND_RETRY
    // while some of it waits: no system call here.
    HTTPGuardedConnection* victim{nullptr};
    std::pair<uint64_t, std::chrono::steady_clock::duration> least{};
    for (HTTPGuardedConnection* conn : m_reply_holders) {
        if (conn == requester || !conn->HoldsReply() || conn->HeldFor(now) < HTTP_REPLY_HOLD_BEFORE_CLOSE) continue;
        // The one whose client took least goes; of those alike, the one that held its reply longest.
        const std::pair<uint64_t, std::chrono::steady_clock::duration> rank{conn->TakenOverTimeout(now), -conn->HeldFor(now)};
        if (!victim || rank < least) {
            victim = conn;
            least = rank;
        }
    }
    if (!victim) return std::nullopt;
    LogDebug(VNLog::HTTP, "HTTP replies waiting for their clients reached their bound, closing the connection from %s "
                          "whose client took %u bytes of its reply in the last %d seconds\n",
             victim->Peer().AddressPortText(), least.first, m_options.request_timeout.count());
    // It leaves the cap's count at once, as a connection closed to make room does.
    if (m_by_age.erase(victim->Order()) > 0) Tick();
    ++m_counts.reply_evictions;
    HTTPReplyBudget::Charge charge{victim->GiveUpReply()};
    charge.TakeOver();
    SetPause(PAUSE_ROOM, m_by_age.size() > m_max);
    return charge;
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
