#include <httpconnlife.h>

#include <algorithm>
#include <array>
#include <cstddef>

namespace {

using State = HTTPConnState;
using Event = HTTPConnEvent;
using Timer = HTTPConnTimerChange;
using Delay = HTTPConnDelay;

constexpr HTTPConnStep Go(State next, Timer timer, Delay delay, uint32_t actions = HTTP_ACT_NONE)
{
    return HTTPConnStep{next, timer, delay, actions};
}
constexpr HTTPConnStep Arm(State next, Delay delay, uint32_t actions = HTTP_ACT_NONE)
{
    return Go(next, Timer::ARM, delay, actions);
}
/** Into a state that is not timed. */
constexpr HTTPConnStep Untimed(State next, uint32_t actions = HTTP_ACT_NONE)
{
    return Go(next, Timer::STOP, Delay::NOW, actions);
}
/** Into a state with the same timer use, whose deadline runs on. */
constexpr HTTPConnStep Keep(State next, uint32_t actions = HTTP_ACT_NONE)
{
    return Go(next, Timer::KEEP, Delay::NOW, actions);
}
constexpr HTTPConnStep Closed(uint32_t actions) { return Untimed(State::CLOSED, actions | HTTP_ACT_CLOSE); }

/** The client is gone: what it had in flight is cancelled, and the connection closes in the loop's next pass. */
constexpr HTTPConnStep GONE_STEP{Arm(State::GONE, Delay::NOW,
                                     HTTP_ACT_CANCEL | HTTP_ACT_STOP_READING | HTTP_ACT_STOP_WATCH | HTTP_ACT_LOG_GONE)};

/**
 * The request completed, its reply wholly acknowledged, or some of it still in the kernel. The last request's
 * connection closes once its client acknowledged the reply; until then what still comes is dropped.
 */
constexpr HTTPConnStep RequestDone(bool last, bool in_kernel)
{
    if (last) {
        // Closed from the timer, not here: evhttp completes a request from within its own callbacks. The socket side
        // reads no more: an end of stream would reach evhttp, which would drop the connection with the reply unsent.
        return Arm(State::LAST_TAKING, in_kernel ? Delay::LOOK_INTERVAL : Delay::NOW,
                   HTTP_ACT_END_REQUEST | HTTP_ACT_STOP_READING | HTTP_ACT_SHUT_WRITE | HTTP_ACT_WATCH_DROP);
    }
    constexpr uint32_t next_request{HTTP_ACT_END_REQUEST | HTTP_ACT_PASS_HELD | HTTP_ACT_RESUME_READING};
    if (!in_kernel) return Arm(State::IDLE, Delay::SERVER_TIMEOUT, next_request);
    return Arm(State::TAKING, Delay::LOOK_INTERVAL, next_request);
}

constexpr bool IsLast(State state)
{
    return state == State::LAST_CALL || state == State::LAST_WAIT || state == State::LAST_REPLY ||
           state == State::LAST_TAKING;
}

/**
 * What evhttp does: it hands a request over, writes a reply and completes it. It does so for the requests the guard
 * passed on, in CALL, WAIT and REPLY; elsewhere (an error page of its own, a "100 Continue" while a body arrives, a
 * request it read differently from the guard) nothing changes but that its client is watched while it runs.
 */
constexpr HTTPConnStep FromEvhttp(State state, Event event)
{
    const bool last{IsLast(state)};
    const State call{last ? State::LAST_CALL : State::CALL};
    const State reply{last ? State::LAST_REPLY : State::REPLY};
    switch (state) {
    case State::CALL:
    case State::LAST_CALL:
    case State::WAIT:
    case State::LAST_WAIT:
    case State::REPLY:
    case State::LAST_REPLY: {
        const bool waiting{state == State::WAIT || state == State::LAST_WAIT};
        // A reply is written once a wait is over, whether or not a read saw that yet.
        const uint32_t look{waiting ? uint32_t{HTTP_ACT_WATCH_LOOK} : uint32_t{HTTP_ACT_NONE}};
        switch (event) {
        case Event::REQUEST_STARTED: return Keep(state, state == State::CALL ? HTTP_ACT_WATCH_LOOK : HTTP_ACT_NONE);
        case Event::REPLY_WAITING_TAKEN: return Arm(reply, Delay::UNTAKEN_LIMIT, look);
        case Event::REPLY_WAITING_UNTAKEN:
            return state == reply ? Keep(state) : Arm(reply, Delay::UNTAKEN_LIMIT, look);
        case Event::REPLY_ALL_IN_KERNEL: return state == reply ? Untimed(call) : Keep(call, look);
        case Event::REQUEST_DONE_TAKEN: return RequestDone(last, /*in_kernel=*/false);
        case Event::REQUEST_DONE_IN_KERNEL: return RequestDone(last, /*in_kernel=*/true);
        default: break;
        }
        break;
    }
    case State::IDLE:
    case State::TAKING:
    case State::HEAD:
    case State::BODY:
        if (event == Event::REQUEST_STARTED) return Keep(state, HTTP_ACT_WATCH_LOOK);
        if (event == Event::REQUEST_DONE_TAKEN || event == Event::REQUEST_DONE_IN_KERNEL) {
            return Keep(state, HTTP_ACT_END_REQUEST);
        }
        break;
    default: break;
    }
    return Keep(state);
}

constexpr HTTPConnStep Impossible(State state)
{
    HTTPConnStep step{Keep(state)};
    step.impossible = true;
    return step;
}

/** The guard's own events in a live state. */
constexpr HTTPConnStep FromGuard(State state, Event event)
{
    // A watch stopped since (or started for a request evhttp read differently) may still report an end; only
    // during a wait does it end the call.
    if (event == Event::CLIENT_ENDED) {
        return state == State::WAIT || state == State::LAST_WAIT ? GONE_STEP : Keep(state, HTTP_ACT_STOP_WATCH);
    }
    // Seen late: the wait began and ended before the loop saw it (the guard feeds it only while one runs).
    if (event == Event::WAIT_BEGUN) {
        if (state == State::CALL) return Keep(State::WAIT, HTTP_ACT_WATCH_READ);
        if (state == State::LAST_CALL) return Keep(State::LAST_WAIT, HTTP_ACT_WATCH_READ);
        return Keep(state);
    }
    // Nothing more is read until the request was answered: an end of stream behind it (a client may half-close once
    // it sent its requests) would otherwise reach evhttp first, which would drop the connection unanswered.
    if (event == Event::BYTES_BEHIND) {
        switch (state) {
        case State::CALL:
        case State::WAIT:
        case State::REPLY:
        case State::LAST_CALL:
        case State::LAST_WAIT:
        case State::LAST_REPLY: return Keep(state, HTTP_ACT_STOP_READING);
        case State::REFUSED:
        case State::LAST_TAKING: return Keep(state);
        default: return Impossible(state);
        }
    }
    switch (state) {
    case State::IDLE:
    case State::TAKING:
        switch (event) {
        // They start no deadline and restart no timeout: a connection sending only line ends stays idle.
        case Event::BLANK_LINE_BYTES: return Keep(state);
        case Event::HEAD_BEGUN: return Arm(State::HEAD, Delay::SERVER_TIMEOUT);
        // Line ends beyond what a head may take.
        case Event::HEAD_REFUSED: return Arm(State::REFUSED, Delay::REFUSAL_DELAY, HTTP_ACT_STOP_READING);
        case Event::TIMER:
            return state == State::IDLE ? Closed(HTTP_ACT_LOG_IDLE) : Keep(state, HTTP_ACT_LOOK);
        case Event::KERNEL_TAKEN:
            if (state == State::TAKING) return Arm(State::IDLE, Delay::SERVER_TIMEOUT);
            break;
        case Event::KERNEL_TOOK_SOME:
        case Event::KERNEL_TOOK_NONE:
            if (state == State::TAKING) return Arm(state, Delay::LOOK_INTERVAL);
            break;
        case Event::KERNEL_UNTAKEN_TOO_LONG:
            if (state == State::TAKING) return Closed(HTTP_ACT_LOG_UNTAKEN);
            break;
        default: break;
        }
        break;
    case State::HEAD:
    case State::BODY:
        switch (event) {
        case Event::HEAD_REFUSED:
            if (state == State::HEAD) return Arm(State::REFUSED, Delay::REFUSAL_DELAY, HTTP_ACT_STOP_READING);
            break;
        case Event::HEAD_PASSED:
            if (state == State::HEAD) return Keep(State::BODY);
            break;
        // evhttp reads no more while it handles the request.
        case Event::REQUEST_COMPLETE: return Untimed(State::CALL);
        case Event::TIMER: return Closed(HTTP_ACT_LOG_INCOMPLETE);
        default: break;
        }
        break;
    case State::WAIT:
    case State::LAST_WAIT:
        if (event == Event::WAIT_OVER) return Keep(state == State::WAIT ? State::CALL : State::LAST_CALL, HTTP_ACT_WATCH_LOOK);
        if (event == Event::BYTES_DROPPED) return Keep(State::LAST_WAIT);
        break;
    case State::REPLY:
    case State::LAST_REPLY:
        if (event == Event::TIMER) return Closed(HTTP_ACT_LOG_UNTAKEN);
        break;
    case State::LAST_TAKING:
        switch (event) {
        case Event::BYTES_DROPPED: return Keep(state);
        case Event::TIMER: return Keep(state, HTTP_ACT_LOOK);
        case Event::KERNEL_TAKEN: return Closed(HTTP_ACT_STOP_WATCH);
        case Event::KERNEL_TOOK_SOME:
        case Event::KERNEL_TOOK_NONE: return Arm(state, Delay::LOOK_INTERVAL);
        case Event::KERNEL_UNTAKEN_TOO_LONG: return Closed(HTTP_ACT_STOP_WATCH | HTTP_ACT_LOG_UNTAKEN);
        default: break;
        }
        break;
    case State::REFUSED:
        if (event == Event::TIMER) return Arm(State::LINGER, Delay::LINGER, HTTP_ACT_WRITE_REFUSAL);
        break;
    case State::LINGER:
        if (event == Event::TIMER) return Closed(HTTP_ACT_NONE);
        // Closed from the loop's next pass: evhttp may free the connection where this is seen.
        if (event == Event::LINGER_OVERFLOW) return Arm(state, Delay::NOW, HTTP_ACT_STOP_READING);
        break;
    case State::GONE:
        if (event == Event::TIMER) return Closed(HTTP_ACT_NONE);
        break;
    case State::CALL:
    case State::LAST_CALL:
    case State::CLOSED: break;
    }
    return Impossible(state);
}

} // namespace

HTTPConnTimerUse HTTPConnTimerIn(HTTPConnState state)
{
    switch (state) {
    case State::IDLE: return HTTPConnTimerUse::IDLE;
    case State::TAKING:
    case State::LAST_TAKING: return HTTPConnTimerUse::KERNEL_LOOK;
    case State::HEAD:
    case State::BODY: return HTTPConnTimerUse::DEADLINE;
    case State::CALL:
    case State::WAIT:
    case State::LAST_CALL:
    case State::LAST_WAIT:
    case State::CLOSED: return HTTPConnTimerUse::NONE;
    case State::REPLY:
    case State::LAST_REPLY: return HTTPConnTimerUse::REPLY_UNTAKEN;
    case State::REFUSED: return HTTPConnTimerUse::SEND_REFUSAL;
    case State::LINGER:
    case State::GONE: return HTTPConnTimerUse::CLOSE;
    }
    return HTTPConnTimerUse::NONE;
}

namespace {
constexpr HTTPConnStep Step(HTTPConnState state, HTTPConnEvent event)
{
    // Nothing happens to a connection closed or let go, whatever still reports.
    if (state == State::CLOSED) return Keep(state);
    switch (event) {
    case Event::RELEASED: return Untimed(State::CLOSED, HTTP_ACT_STOP_EVENTS | HTTP_ACT_CANCEL);
    case Event::EVICTED: return Closed(HTTP_ACT_EVICT);
    case Event::CLIENT_RESET: return state == State::GONE ? Keep(state) : GONE_STEP;
    case Event::REQUEST_STARTED:
    case Event::REPLY_WAITING_TAKEN:
    case Event::REPLY_WAITING_UNTAKEN:
    case Event::REPLY_ALL_IN_KERNEL:
    case Event::REQUEST_DONE_TAKEN:
    case Event::REQUEST_DONE_IN_KERNEL: return FromEvhttp(state, event);
    default: return FromGuard(state, event);
    }
}

/** Every step, worked out when the daemon is built: a connection takes several for each request. */
using Table = std::array<std::array<HTTPConnStep, HTTP_CONN_EVENTS>, HTTP_CONN_STATES>;
constexpr Table MakeTable()
{
    Table table{};
    for (int state = 0; state < HTTP_CONN_STATES; ++state) {
        for (int event = 0; event < HTTP_CONN_EVENTS; ++event) {
            table[state][event] = Step(static_cast<State>(state), static_cast<Event>(event));
        }
    }
    return table;
}
constexpr Table TABLE{MakeTable()};
} // namespace

HTTPConnStep HTTPConnLife(HTTPConnState state, HTTPConnEvent event)
{
    return TABLE[static_cast<size_t>(state)][static_cast<size_t>(event)];
}

std::chrono::seconds HTTPUntakenLimit(std::chrono::seconds server_timeout, std::chrono::seconds least)
{
    return std::max(server_timeout * HTTP_UNTAKEN_TIMEOUTS, least);
}

void HTTPReplyTaking::Sent(uint64_t bytes, Clock::time_point now)
{
    if (bytes == 0) return;
    m_sent += bytes;
    m_taken_at = now;
}

bool HTTPReplyTaking::Acknowledge(int64_t unacknowledged, Clock::time_point now)
{
    const uint64_t acknowledged{m_sent - std::min<uint64_t>(m_sent, static_cast<uint64_t>(std::max<int64_t>(unacknowledged, 0)))};
    if (acknowledged <= m_acknowledged) return false;
    m_acknowledged = acknowledged;
    m_taken_at = now;
    return true;
}

HTTPConnEvent HTTPReplyTaking::Look(int64_t unacknowledged, Clock::time_point now)
{
    const bool took{Acknowledge(unacknowledged, now)};
    if (unacknowledged <= 0) return HTTPConnEvent::KERNEL_TAKEN;
    if (took) return HTTPConnEvent::KERNEL_TOOK_SOME;
    return TookNoneTooLong(now) ? HTTPConnEvent::KERNEL_UNTAKEN_TOO_LONG : HTTPConnEvent::KERNEL_TOOK_NONE;
}

std::string_view HTTPConnStateName(HTTPConnState state)
{
    switch (state) {
    case State::IDLE: return "IDLE";
    case State::TAKING: return "TAKING";
    case State::HEAD: return "HEAD";
    case State::BODY: return "BODY";
    case State::CALL: return "CALL";
    case State::WAIT: return "WAIT";
    case State::REPLY: return "REPLY";
    case State::LAST_CALL: return "LAST_CALL";
    case State::LAST_WAIT: return "LAST_WAIT";
    case State::LAST_REPLY: return "LAST_REPLY";
    case State::LAST_TAKING: return "LAST_TAKING";
    case State::REFUSED: return "REFUSED";
    case State::LINGER: return "LINGER";
    case State::GONE: return "GONE";
    case State::CLOSED: return "CLOSED";
    }
    return "?";
}

std::string_view HTTPConnEventName(HTTPConnEvent event)
{
    switch (event) {
    case Event::BLANK_LINE_BYTES: return "BLANK_LINE_BYTES";
    case Event::HEAD_BEGUN: return "HEAD_BEGUN";
    case Event::HEAD_REFUSED: return "HEAD_REFUSED";
    case Event::HEAD_PASSED: return "HEAD_PASSED";
    case Event::REQUEST_COMPLETE: return "REQUEST_COMPLETE";
    case Event::BYTES_BEHIND: return "BYTES_BEHIND";
    case Event::REQUEST_STARTED: return "REQUEST_STARTED";
    case Event::WAIT_BEGUN: return "WAIT_BEGUN";
    case Event::WAIT_OVER: return "WAIT_OVER";
    case Event::BYTES_DROPPED: return "BYTES_DROPPED";
    case Event::CLIENT_ENDED: return "CLIENT_ENDED";
    case Event::CLIENT_RESET: return "CLIENT_RESET";
    case Event::REPLY_WAITING_TAKEN: return "REPLY_WAITING_TAKEN";
    case Event::REPLY_WAITING_UNTAKEN: return "REPLY_WAITING_UNTAKEN";
    case Event::REPLY_ALL_IN_KERNEL: return "REPLY_ALL_IN_KERNEL";
    case Event::REQUEST_DONE_TAKEN: return "REQUEST_DONE_TAKEN";
    case Event::REQUEST_DONE_IN_KERNEL: return "REQUEST_DONE_IN_KERNEL";
    case Event::TIMER: return "TIMER";
    case Event::KERNEL_TAKEN: return "KERNEL_TAKEN";
    case Event::KERNEL_TOOK_SOME: return "KERNEL_TOOK_SOME";
    case Event::KERNEL_TOOK_NONE: return "KERNEL_TOOK_NONE";
    case Event::KERNEL_UNTAKEN_TOO_LONG: return "KERNEL_UNTAKEN_TOO_LONG";
    case Event::LINGER_OVERFLOW: return "LINGER_OVERFLOW";
    case Event::EVICTED: return "EVICTED";
    case Event::RELEASED: return "RELEASED";
    }
    return "?";
}
