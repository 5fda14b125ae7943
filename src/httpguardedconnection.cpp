#include <httpguardedconnection.h>

#include <logging.h>
#include <netbase.h>
#include <util/strencodings.h>
#include <util/tcpinfo.h>

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>

#include <algorithm>
#include <cassert>
#include <cerrno>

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

/** How often the rest of a reply the kernel did not take is offered again; well below the least server timeout. */
constexpr std::chrono::milliseconds HTTP_SEND_RETRY{250};

/** How often the kernel is asked whether the client of a request in flight ended or reset its connection, once
 *  bytes it sent behind the request wait unread: the watch of its socket reports those bytes, and would report them
 *  again and again, but not the end that follows them. */
constexpr std::chrono::milliseconds HTTP_END_LOOK{250};

/** The most a connection reads of what its client sends in one pass of the loop while it reads on during a wait, or
 *  drops what comes after its last reply: a client sending fast holds the loop no longer. */
constexpr size_t HTTP_READ_PER_PASS{size_t{1} << 20};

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

} // namespace

timeval HTTPTimeval(std::chrono::microseconds delay)
{
    delay = std::max(delay, std::chrono::microseconds{0});
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(delay.count() / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(delay.count() % 1000000);
    return tv;
}

HTTPGuardedConnection::HTTPGuardedConnection(HTTPConnectionGuard& guard, uint64_t order)
    : m_guard{guard}, m_order{order}, m_accepted{std::chrono::steady_clock::now()}, m_connected{m_accepted},
      m_since{order}, m_progress{order}, m_taking{HTTPUntakenLimit(guard.m_options.request_timeout, guard.m_options.untaken_least)}
{

}

bool HTTPGuardedConnection::Create(event_base* base)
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
    // Nor does it write anything but a refusal, and writing is enabled for that: libevent watches a new socket for
    // writing, which would cost every connection a writable event and two more changes of the loop's watch set.
    bufferevent_disable(m_socket, EV_WRITE);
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

HTTPGuardedConnection::~HTTPGuardedConnection()
{
    // Whatever closed the connection, the request it had in flight has nobody to answer any more.
    EndRequest(/*cancel=*/true);
    SetCharge(std::nullopt);
    for (event* ev : {m_timer, m_resume, m_flush, m_writable, m_watch, m_wait_begun}) {
        if (ev) event_free(ev);
    }
}

bool HTTPGuardedConnection::Settle()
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

bool HTTPGuardedConnection::NeedsLook() const
{
    // Nothing read of it yet: its head may wait in the kernel.
    if (m_state == HTTPConnState::IDLE && !m_completed_any) return true;
    // Unread bytes may complete the next request of a client whose last one passed a credential check.
    return m_authenticated && (m_state == HTTPConnState::HEAD || BetweenRequests());
}

HTTPGuardedConnection::Looked HTTPGuardedConnection::Look(std::chrono::steady_clock::time_point now,
                                                         std::optional<std::chrono::steady_clock::time_point>& due) const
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

HTTPCapState HTTPGuardedConnection::CapState(std::chrono::steady_clock::time_point now) const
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
        if (m_authenticated && now - m_taking.TakenAt() >= m_guard.m_options.request_timeout) {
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

void HTTPGuardedConnection::RequestDone()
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

std::shared_ptr<util::Cancellation> HTTPGuardedConnection::RequestStarted()
{
    EndRequest(/*cancel=*/true);
    m_cancel = std::make_shared<util::Cancellation>();
    // Any thread: a wait of the request began, and the guard reads on from then on.
    m_cancel->SetWaitObserver([begun = m_wait_begun] { event_active(begun, 0, 0); });
    const std::shared_ptr<util::Cancellation> cancel{m_cancel};
    Feed(HTTPConnEvent::REQUEST_STARTED);
    return cancel;
}

void HTTPGuardedConnection::ChargeReply(HTTPReplyBudget::Charge charge)
{
#ifdef TCP_NOTSENT_LOWAT
    // Below half the budget the system sizes the queue: a few readers of large replies take them at its full speed.
    const bool pressed{charge.Pressed()};
    if (pressed != m_unsent_bounded) {
        // 0: the system's default again.
        const int unsent{pressed ? HTTP_REPLY_UNSENT_MOST : 0};
        m_unsent_bounded = setsockopt(bufferevent_getfd(m_socket), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent,
                                      sizeof(unsent)) == 0 ? pressed : m_unsent_bounded;
    }
#endif
    // What the system may queue of it before the next look is held from here: with the bound, what it queues of a
    // reply whose client reads none; without, the whole body.
    charge.HoldRoom(m_unsent_bounded);
    SetCharge(std::move(charge));
    const auto now{std::chrono::steady_clock::now()};
    m_reply_watch.Begin(now, m_taking.Acknowledged());
    // What its client takes of this reply is measured from here.
    m_marks_count = 0;
    NoteTaken(now);
}

HTTPReplyHold HTTPGuardedConnection::ReplyHold(std::chrono::steady_clock::time_point now) const
{
    return m_reply_watch.Hold(now);
}

void HTTPGuardedConnection::LookAtReply(std::chrono::steady_clock::time_point now)
{
    NoteAcknowledged(KernelUnacknowledged(), now);
}

std::optional<uint32_t> HTTPGuardedConnection::ReceiveWindow() const
{
    return TCPPeerReceiveWindow(bufferevent_getfd(m_socket));
}

void HTTPGuardedConnection::NoteReplyQueue(int unacknowledged, std::chrono::steady_clock::time_point now)
{
    if (!m_charge) return;
    m_reply_watch.Note(now, m_taking.Acknowledged());
    const size_t queued{static_cast<size_t>(std::max(unacknowledged, 0))};
    if (queued == 0 && m_charge->OnlyQueued()) return SetCharge(std::nullopt);
    const size_t before{m_charge->Bytes()};
    m_charge->SetQueued(queued);
    if (m_charge->Bytes() < before) m_guard.ReplyRoomChanged();
}

void HTTPGuardedConnection::EndCharge()
{
    if (!m_charge) return;
    const int unacknowledged{KernelUnacknowledged()};
    if (unacknowledged <= 0) return SetCharge(std::nullopt);
    // The body is freed; the kernel's copy of its end is still memory a client that reads none holds.
    m_charge->KeepQueueOnly();
    m_charge->SetQueued(static_cast<size_t>(unacknowledged));
    m_guard.ReplyRoomChanged();
}

HTTPReplyBudget::Charge HTTPGuardedConnection::GiveUpReply()
{
    assert(m_charge);
    HTTPReplyBudget::Charge charge{std::move(*m_charge)};
    SetCharge(std::nullopt);
    ResetOnClose();
    Evict();
    return charge;
}

void HTTPGuardedConnection::ResetOnClose()
{
    const linger abort{/*l_onoff=*/1, /*l_linger=*/0};
    setsockopt(bufferevent_getfd(m_socket), SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
}

void HTTPGuardedConnection::Evict()
{
    m_evicted = true;
    const evutil_socket_t fd{bufferevent_getfd(m_socket)};
    // evhttp lets the connection go within this, and shuts its sending side on the descriptor still open.
    Feed(HTTPConnEvent::EVICTED);
    if (fd >= 0) evutil_closesocket(fd);
}

CService HTTPGuardedConnection::Peer()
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

void HTTPGuardedConnection::DiscardFailed()
{
    if (m_filter) {
        bufferevent_free(m_filter);
    } else {
        delete this;
    }
}

void HTTPGuardedConnection::Feed(HTTPConnEvent what, const char* why)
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
        // Its reply has left whole, and so has its share of the budget, but for what the kernel still holds of it.
        EndCharge();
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
        bufferevent_enable(m_socket, EV_WRITE);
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
                 Peer().AddressPortText(), static_cast<int>(m_taking.Limit().count()));
    }
    if (act & (HTTP_ACT_EVICT | HTTP_ACT_CLOSE) && m_charge && KernelUnacknowledged() > 0) {
        // Closed with a charged reply's queue unacknowledged: a plain close would leave the system sending it on, for
        // minutes to a client that reads none, with nothing counting it any more. The client loses that end of a
        // reply it was not taking.
        ResetOnClose();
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

void HTTPGuardedConnection::ArmTimer(HTTPConnDelay delay)
{
    const std::chrono::milliseconds timeout{m_guard.m_options.request_timeout};
    std::chrono::milliseconds after{0};
    switch (delay) {
    case HTTPConnDelay::SERVER_TIMEOUT: after = timeout; break;
    case HTTPConnDelay::UNTAKEN_LIMIT: after = m_taking.Limit(); break;
    case HTTPConnDelay::LOOK_INTERVAL: after = HTTP_SEND_RETRY; break;
    case HTTPConnDelay::REFUSAL_DELAY: after = m_refusal_delay; break;
    case HTTPConnDelay::LINGER: after = HTTP_LINGER; break;
    case HTTPConnDelay::NOW: break;
    }
    const timeval tv{HTTPTimeval(after)};
    evtimer_add(m_timer, &tv);
}

void HTTPGuardedConnection::Watch(WatchMode mode)
{
    event_del(m_watch);
    m_watch_mode = mode;
    if (mode == WatchMode::OFF) return;
    const evutil_socket_t fd{bufferevent_getfd(m_socket)};
    if (fd < 0) return;
    event_base* base{bufferevent_get_base(m_socket)};
    if (mode == WatchMode::LOOK_EVERY) {
        event_assign(m_watch, base, -1, EV_PERSIST, &HTTPGuardedConnection::OnWatch, this);
        const timeval every{HTTPTimeval(HTTP_END_LOOK)};
        event_add(m_watch, &every);
        return;
    }
    const short what{static_cast<short>(EV_READ | EV_PERSIST | (mode == WatchMode::LOOK ? EV_CLOSED : 0))};
    event_assign(m_watch, base, fd, what, &HTTPGuardedConnection::OnWatch, this);
    event_add(m_watch, nullptr);
}

bool HTTPGuardedConnection::InCall() const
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

bool HTTPGuardedConnection::StopIfReleased()
{
    if (!Released()) return false;
    if (m_state != HTTPConnState::CLOSED) Feed(HTTPConnEvent::RELEASED);
    return true;
}

void HTTPGuardedConnection::EndRequest(bool cancel)
{
    if (m_watch) Watch(WatchMode::OFF);
    if (!m_cancel) return;
    // Once this returns, no other thread is in the observer: the event it activates may be freed.
    m_cancel->SetWaitObserver({});
    if (cancel) m_cancel->Cancel();
    m_cancel.reset();
}

void HTTPGuardedConnection::OnWatch(evutil_socket_t, short, void* arg)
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

void HTTPGuardedConnection::LookAtClient()
{
    switch (LookAtClientSide(bufferevent_getfd(m_socket))) {
    case ClientSide::RESET: return Feed(HTTPConnEvent::CLIENT_RESET, "reset its connection");
    case ClientSide::ENDED: return Feed(HTTPConnEvent::CLIENT_ENDED);
    case ClientSide::THERE:
        if (m_watch_mode == WatchMode::LOOK) Watch(WatchMode::LOOK_EVERY);
        return;
    }
}

void HTTPGuardedConnection::ReadOn(bool keep)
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

void HTTPGuardedConnection::OnWaitBegun(evutil_socket_t, short, void* arg)
{
    auto* self{static_cast<HTTPGuardedConnection*>(arg)};
    if (self->StopIfReleased()) return;
    // The wait may have ended before the loop saw it begin.
    if (self->m_cancel && self->m_cancel->Waiting()) self->Feed(HTTPConnEvent::WAIT_BEGUN);
}

void HTTPGuardedConnection::SetCharge(std::optional<HTTPReplyBudget::Charge> charge)
{
    const bool held{m_charge.has_value()};
    m_charge = std::move(charge);
    if (m_charge) {
        m_guard.m_reply_holders.insert(this);
    } else {
        m_guard.m_reply_holders.erase(this);
        // Its room is free: a request waiting for room may have it.
        if (held) m_guard.ReplyRoomChanged();
    }
}

bool HTTPGuardedConnection::NoteAcknowledged(int unacknowledged, std::chrono::steady_clock::time_point now)
{
    const bool took{m_taking.Acknowledge(unacknowledged, now)};
    if (took) m_progress = m_guard.Tick();
    NoteTaken(now);
    NoteReplyQueue(unacknowledged, now);
    return took;
}

void HTTPGuardedConnection::NoteTaken(std::chrono::steady_clock::time_point now)
{
    const auto spacing{m_guard.m_options.request_timeout / 4};
    if (m_marks_count > 0 && now - m_marks[(m_marks_next + MARKS - 1) % MARKS].at < spacing) return;
    m_marks[m_marks_next] = {now, m_taking.Acknowledged()};
    m_marks_next = (m_marks_next + 1) % MARKS;
    m_marks_count = std::min(m_marks_count + 1, MARKS);
}

uint64_t HTTPGuardedConnection::TakenOver(std::chrono::steady_clock::time_point now,
                                          std::chrono::steady_clock::duration span) const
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
    return m_taking.Acknowledged() - base;
}

void HTTPGuardedConnection::TimeReply(bool sent, bool waiting)
{
    if (!waiting) return Feed(HTTPConnEvent::REPLY_ALL_IN_KERNEL);
    const auto now{std::chrono::steady_clock::now()};
    // The client takes its reply also while the kernel takes no more of it: a system short of memory for its
    // sockets shrinks a send buffer to half of what it holds, and a slow reader then drains megabytes before
    // the next byte fits. What it acknowledged since the last look counts as taken too.
    const bool taken{NoteAcknowledged(KernelUnacknowledged(), now) || sent};
    Feed(taken ? HTTPConnEvent::REPLY_WAITING_TAKEN : HTTPConnEvent::REPLY_WAITING_UNTAKEN);
}

void HTTPGuardedConnection::LookAtKernel()
{
    const auto now{std::chrono::steady_clock::now()};
    const uint64_t before{m_taking.Acknowledged()};
    const int unacknowledged{KernelUnacknowledged()};
    const HTTPConnEvent looked{m_taking.Look(unacknowledged, now)};
    if (m_taking.Acknowledged() > before) m_progress = m_guard.Tick();
    NoteTaken(now);
    NoteReplyQueue(unacknowledged, now);
    Feed(looked);
}

int HTTPGuardedConnection::KernelUnacknowledged() const
{
    int queued{0};
    return ioctl(bufferevent_getfd(m_socket), SIOCOUTQ, &queued) == 0 ? queued : 0;
}

bool HTTPGuardedConnection::InputBuffered() const { return evbuffer_get_length(bufferevent_get_input(m_socket)) > 0; }

int HTTPGuardedConnection::KernelBytes() const
{
    int queued{0};
    return ioctl(bufferevent_getfd(m_socket), FIONREAD, &queued) == 0 ? queued : 0;
}

bool HTTPGuardedConnection::HeadWaiting(bool kernel) const
{
    // Most heads are short: a first look at little of what waits spares copying the most a head may take.
    constexpr size_t FIRST_LOOK{256};
    return HeadWaitingWithin(FIRST_LOOK, kernel) || HeadWaitingWithin(HTTP_MAX_HEAD_SIZE + 4, kernel);
}

bool HTTPGuardedConnection::HeadWaitingWithin(size_t max_look, bool kernel) const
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

void HTTPGuardedConnection::Free(void* arg)
{
    auto* self{static_cast<HTTPGuardedConnection*>(arg)};
    self->m_guard.Closed(self);
    delete self;
}

bufferevent_filter_result HTTPGuardedConnection::OutputFilter(evbuffer* src, evbuffer*, ev_ssize_t,
                                                              bufferevent_flush_mode, void* arg)
{
    auto* self{static_cast<HTTPGuardedConnection*>(arg)};
    const evutil_socket_t fd{bufferevent_getfd(self->m_socket)};
    if (!self->m_reply_begun && evbuffer_get_length(src) > 0) {
        // A reply begins: its client has taken none of it yet, and has had no time to.
        self->m_reply_begun = true;
        const auto now{std::chrono::steady_clock::now()};
        self->m_taking.Begin(now);
        self->m_marks_count = 0;
        self->NoteTaken(now);
    }
    bool sent_any{false};
    while (evbuffer_get_length(src) > 0) {
        const ssize_t sent{SendSome(src, fd)};
        if (sent > 0) {
            if (!sent_any) self->m_progress = self->m_guard.Tick();
            sent_any = true;
            self->m_taking.Sent(static_cast<uint64_t>(sent), std::chrono::steady_clock::now());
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
            const timeval retry{HTTPTimeval(HTTP_SEND_RETRY)};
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

bufferevent_filter_result HTTPGuardedConnection::InputFilter(evbuffer* src, evbuffer* dst, ev_ssize_t,
                                                             bufferevent_flush_mode, void* arg)
{
    // The filter is called again while it reports progress and input is left, so it reports progress only when
    // it moved, consumed or decided something.
    return static_cast<HTTPGuardedConnection*>(arg)->Process(src, dst) ? BEV_OK : BEV_NEED_MORE;
}

bool HTTPGuardedConnection::Process(evbuffer* src, evbuffer* dst)
{
    m_took_request_bytes = false;
    const bool progress{ProcessSome(src, dst)};
    if (m_took_request_bytes) m_progress = m_guard.Tick();
    return progress;
}

bool HTTPGuardedConnection::ProcessSome(evbuffer* src, evbuffer* dst)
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
        case HTTPConnState::REFUSED:
        case HTTPConnState::LAST_TAKING:
        case HTTPConnState::CLOSED: return progress;
        default:
            // A request in flight: what the socket side holds waits, and it reads no more.
            Feed(HTTPConnEvent::BYTES_BEHIND);
            return progress;
        }
    }
    return progress;
}

size_t HTTPGuardedConnection::LeadingLineEnds(evbuffer* src)
{
    char start[256];
    const ev_ssize_t copied{evbuffer_copyout(src, start, sizeof(start))};
    size_t n{0};
    while (n < static_cast<size_t>(std::max<ev_ssize_t>(copied, 0)) && (start[n] == '\r' || start[n] == '\n')) ++n;
    return n;
}

void HTTPGuardedConnection::TakeHead(evbuffer* src, evbuffer* dst)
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
            // The allowance looks one byte beyond the limit: a head that ends there is one too long.
            if (*end + m_blank_bytes > HTTP_MAX_HEAD_SIZE) return Refuse(400, {}, {});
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

void HTTPGuardedConnection::Decide(evbuffer* dst)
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
        for (const std::string& value : head->HeaderValues("Content-Length")) {
            if (value != *text) return Refuse(400, {}, {});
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

void HTTPGuardedConnection::Complete()
{
    // Its reply is the next evhttp writes.
    m_reply_begun = false;
    Feed(HTTPConnEvent::REQUEST_COMPLETE);
}

void HTTPGuardedConnection::Refuse(int status, const std::vector<std::pair<std::string, std::string>>& headers,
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

void HTTPGuardedConnection::OnTimer(evutil_socket_t, short, void* arg)
{
    auto* self{static_cast<HTTPGuardedConnection*>(arg)};
    if (!self->StopIfReleased()) self->Feed(HTTPConnEvent::TIMER);
}

void HTTPGuardedConnection::OnOutput(evbuffer* buffer, const evbuffer_cb_info* info, void* arg)
{
    auto* self{static_cast<HTTPGuardedConnection*>(arg)};
    if (info->n_deleted > 0 && evbuffer_get_length(buffer) == 0 && self->m_state == HTTPConnState::LINGER) {
        shutdown(bufferevent_getfd(self->m_socket), SHUT_WR);
    }
}

void HTTPGuardedConnection::Close()
{
    if (!Released()) bufferevent_trigger_event(m_filter, BEV_EVENT_READING | BEV_EVENT_TIMEOUT, 0);
}

bool HTTPGuardedConnection::Released() const
{
    bufferevent_event_cb event_cb{nullptr};
    bufferevent_getcb(m_filter, nullptr, nullptr, &event_cb, nullptr);
    return event_cb == nullptr;
}

void HTTPGuardedConnection::OnResume(evutil_socket_t, short, void* arg)
{
    auto* self{static_cast<HTTPGuardedConnection*>(arg)};
    if (self->StopIfReleased()) return;
    if (self->BetweenRequests()) bufferevent_enable(self->m_socket, EV_READ);
    // Runs the filter over what the socket side holds, even when nothing new arrives.
    bufferevent_trigger(self->m_socket, EV_READ, BEV_TRIG_IGNORE_WATERMARKS);
}

void HTTPGuardedConnection::OnReplyOutput(evbuffer*, const evbuffer_cb_info* info, void* arg)
{
    auto* self{static_cast<HTTPGuardedConnection*>(arg)};
    if (info->n_added > 0) {
        self->m_reply_due = true;
        event_active(self->m_flush, 0, 0);
    }
    // The charge stays whole until the reply has left (RequestDone) or the connection goes: the body it was
    // written from is freed only then.
}

void HTTPGuardedConnection::OnFlush(evutil_socket_t, short, void* arg)
{
    auto* self{static_cast<HTTPGuardedConnection*>(arg)};
    if (self->StopIfReleased()) return;
    self->m_reply_due = false;
    bufferevent_flush(self->m_filter, EV_WRITE, BEV_NORMAL);
}
