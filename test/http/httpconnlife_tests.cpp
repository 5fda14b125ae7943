// The life of a guarded connection as a table (httpconnlife.h), without sockets: every (state, event) pair, the
// timer's use after it and what the connection does, the pairs the guard can never produce, and whole lives walked
// through it.

#include <httpconnlife.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace httpconnlife_tests {

using S = HTTPConnState;
using E = HTTPConnEvent;
using U = HTTPConnTimerUse;
using T = HTTPConnTimerChange;
using D = HTTPConnDelay;

constexpr uint32_t GONE_ACTIONS{HTTP_ACT_CANCEL | HTTP_ACT_STOP_READING | HTTP_ACT_STOP_WATCH | HTTP_ACT_LOG_GONE};
constexpr uint32_t NEXT_REQUEST{HTTP_ACT_END_REQUEST | HTTP_ACT_PASS_HELD | HTTP_ACT_RESUME_READING};
constexpr uint32_t LAST_REPLY_LEFT{HTTP_ACT_END_REQUEST | HTTP_ACT_STOP_READING | HTTP_ACT_SHUT_WRITE |
                                   HTTP_ACT_WATCH_DROP};

/** What a pair does: the next state, the timer's use after it and how it got there, and the actions. */
struct Expected {
    S next;
    U use;
    T timer;
    std::optional<D> delay; //!< for ARM
    uint32_t actions;
};

std::string Describe(S state, E event) { return std::string{HTTPConnStateName(state)} + " + " + std::string{HTTPConnEventName(event)}; }

std::vector<S> AllStates()
{
    std::vector<S> all;
    for (int i = 0; i < HTTP_CONN_STATES; ++i) all.push_back(static_cast<S>(i));
    return all;
}

std::vector<E> AllEvents()
{
    std::vector<E> all;
    for (int i = 0; i < HTTP_CONN_EVENTS; ++i) all.push_back(static_cast<E>(i));
    return all;
}

/** The pairs that do something. Every other pair of a live state leaves it as it is, its timer running on. */
std::map<std::pair<S, E>, Expected> Transitions()
{
    std::map<std::pair<S, E>, Expected> rows;
    const auto add{[&](S state, E event, Expected expected) { rows.emplace(std::pair{state, event}, expected); }};
    const Expected closed_untaken{S::CLOSED, U::NONE, T::STOP, {}, HTTP_ACT_LOG_UNTAKEN | HTTP_ACT_CLOSE};
    for (const S state : AllStates()) {
        if (state == S::CLOSED) continue;
        add(state, E::RELEASED, {S::CLOSED, U::NONE, T::STOP, {}, HTTP_ACT_STOP_EVENTS | HTTP_ACT_CANCEL});
        add(state, E::EVICTED, {S::CLOSED, U::NONE, T::STOP, {}, HTTP_ACT_EVICT | HTTP_ACT_CLOSE});
        if (state != S::GONE) add(state, E::CLIENT_RESET, {S::GONE, U::CLOSE, T::ARM, D::NOW, GONE_ACTIONS});
        // A watch reporting the end outside a wait only stops.
        if (state != S::WAIT && state != S::LAST_WAIT) {
            add(state, E::CLIENT_ENDED, {state, HTTPConnTimerIn(state), T::KEEP, {}, HTTP_ACT_STOP_WATCH});
        }
    }
    // Between requests.
    for (const S state : {S::IDLE, S::TAKING}) {
        const U use{state == S::IDLE ? U::IDLE : U::KERNEL_LOOK};
        add(state, E::HEAD_BEGUN, {S::HEAD, U::DEADLINE, T::ARM, D::SERVER_TIMEOUT, 0});
        add(state, E::HEAD_REFUSED, {S::REFUSED, U::SEND_REFUSAL, T::ARM, D::REFUSAL_DELAY, HTTP_ACT_STOP_READING});
        add(state, E::REQUEST_STARTED, {state, use, T::KEEP, {}, HTTP_ACT_WATCH_LOOK});
        add(state, E::REQUEST_DONE_TAKEN, {state, use, T::KEEP, {}, HTTP_ACT_END_REQUEST});
        add(state, E::REQUEST_DONE_IN_KERNEL, {state, use, T::KEEP, {}, HTTP_ACT_END_REQUEST});
    }
    add(S::IDLE, E::TIMER, {S::CLOSED, U::NONE, T::STOP, {}, HTTP_ACT_LOG_IDLE | HTTP_ACT_CLOSE});
    add(S::TAKING, E::TIMER, {S::TAKING, U::KERNEL_LOOK, T::KEEP, {}, HTTP_ACT_LOOK});
    add(S::TAKING, E::KERNEL_TAKEN, {S::IDLE, U::IDLE, T::ARM, D::SERVER_TIMEOUT, 0});
    add(S::TAKING, E::KERNEL_TOOK_SOME, {S::TAKING, U::KERNEL_LOOK, T::ARM, D::LOOK_INTERVAL, 0});
    add(S::TAKING, E::KERNEL_TOOK_NONE, {S::TAKING, U::KERNEL_LOOK, T::ARM, D::LOOK_INTERVAL, 0});
    add(S::TAKING, E::KERNEL_UNTAKEN_TOO_LONG, closed_untaken);
    // A request arriving.
    add(S::HEAD, E::HEAD_REFUSED, {S::REFUSED, U::SEND_REFUSAL, T::ARM, D::REFUSAL_DELAY, HTTP_ACT_STOP_READING});
    add(S::HEAD, E::HEAD_PASSED, {S::BODY, U::DEADLINE, T::KEEP, {}, 0});
    for (const S state : {S::HEAD, S::BODY}) {
        add(state, E::REQUEST_COMPLETE, {S::CALL, U::NONE, T::STOP, {}, 0});
        add(state, E::TIMER, {S::CLOSED, U::NONE, T::STOP, {}, HTTP_ACT_LOG_INCOMPLETE | HTTP_ACT_CLOSE});
        add(state, E::REQUEST_STARTED, {state, U::DEADLINE, T::KEEP, {}, HTTP_ACT_WATCH_LOOK});
        add(state, E::REQUEST_DONE_TAKEN, {state, U::DEADLINE, T::KEEP, {}, HTTP_ACT_END_REQUEST});
        add(state, E::REQUEST_DONE_IN_KERNEL, {state, U::DEADLINE, T::KEEP, {}, HTTP_ACT_END_REQUEST});
    }
    // A request in flight, and the last one of a connection that dropped what was pipelined behind it.
    for (const bool last : {false, true}) {
        const S call{last ? S::LAST_CALL : S::CALL};
        const S wait{last ? S::LAST_WAIT : S::WAIT};
        const S reply{last ? S::LAST_REPLY : S::REPLY};
        const Expected done_taken{last ? Expected{S::LAST_TAKING, U::KERNEL_LOOK, T::ARM, D::NOW, LAST_REPLY_LEFT}
                                       : Expected{S::IDLE, U::IDLE, T::ARM, D::SERVER_TIMEOUT, NEXT_REQUEST}};
        const Expected done_in_kernel{last ? Expected{S::LAST_TAKING, U::KERNEL_LOOK, T::ARM, D::LOOK_INTERVAL, LAST_REPLY_LEFT}
                                           : Expected{S::TAKING, U::KERNEL_LOOK, T::ARM, D::LOOK_INTERVAL, NEXT_REQUEST}};
        for (const S state : {call, wait, reply}) {
            add(state, E::REQUEST_DONE_TAKEN, done_taken);
            add(state, E::REQUEST_DONE_IN_KERNEL, done_in_kernel);
            // What the client sent behind it waits until it was answered.
            add(state, E::BYTES_BEHIND, {state, HTTPConnTimerIn(state), T::KEEP, {}, HTTP_ACT_STOP_READING});
        }
        if (!last) add(call, E::REQUEST_STARTED, {call, U::NONE, T::KEEP, {}, HTTP_ACT_WATCH_LOOK});
        add(call, E::WAIT_BEGUN, {wait, U::NONE, T::KEEP, {}, HTTP_ACT_WATCH_READ});
        add(call, E::REPLY_WAITING_TAKEN, {reply, U::REPLY_UNTAKEN, T::ARM, D::UNTAKEN_LIMIT, 0});
        add(call, E::REPLY_WAITING_UNTAKEN, {reply, U::REPLY_UNTAKEN, T::ARM, D::UNTAKEN_LIMIT, 0});
        add(wait, E::WAIT_OVER, {call, U::NONE, T::KEEP, {}, HTTP_ACT_WATCH_LOOK});
        if (!last) add(wait, E::BYTES_DROPPED, {S::LAST_WAIT, U::NONE, T::KEEP, {}, 0});
        add(wait, E::CLIENT_ENDED, {S::GONE, U::CLOSE, T::ARM, D::NOW, GONE_ACTIONS});
        add(wait, E::REPLY_WAITING_TAKEN, {reply, U::REPLY_UNTAKEN, T::ARM, D::UNTAKEN_LIMIT, HTTP_ACT_WATCH_LOOK});
        add(wait, E::REPLY_WAITING_UNTAKEN, {reply, U::REPLY_UNTAKEN, T::ARM, D::UNTAKEN_LIMIT, HTTP_ACT_WATCH_LOOK});
        add(wait, E::REPLY_ALL_IN_KERNEL, {call, U::NONE, T::KEEP, {}, HTTP_ACT_WATCH_LOOK});
        add(reply, E::REPLY_WAITING_TAKEN, {reply, U::REPLY_UNTAKEN, T::ARM, D::UNTAKEN_LIMIT, 0});
        add(reply, E::REPLY_ALL_IN_KERNEL, {call, U::NONE, T::STOP, {}, 0});
        add(reply, E::TIMER, closed_untaken);
    }
    // On the way out.
    add(S::LAST_TAKING, E::TIMER, {S::LAST_TAKING, U::KERNEL_LOOK, T::KEEP, {}, HTTP_ACT_LOOK});
    add(S::LAST_TAKING, E::KERNEL_TAKEN, {S::CLOSED, U::NONE, T::STOP, {}, HTTP_ACT_STOP_WATCH | HTTP_ACT_CLOSE});
    add(S::LAST_TAKING, E::KERNEL_TOOK_SOME, {S::LAST_TAKING, U::KERNEL_LOOK, T::ARM, D::LOOK_INTERVAL, 0});
    add(S::LAST_TAKING, E::KERNEL_TOOK_NONE, {S::LAST_TAKING, U::KERNEL_LOOK, T::ARM, D::LOOK_INTERVAL, 0});
    add(S::LAST_TAKING, E::KERNEL_UNTAKEN_TOO_LONG,
        {S::CLOSED, U::NONE, T::STOP, {}, HTTP_ACT_STOP_WATCH | HTTP_ACT_LOG_UNTAKEN | HTTP_ACT_CLOSE});
    add(S::REFUSED, E::TIMER, {S::LINGER, U::CLOSE, T::ARM, D::LINGER, HTTP_ACT_WRITE_REFUSAL});
    add(S::LINGER, E::TIMER, {S::CLOSED, U::NONE, T::STOP, {}, HTTP_ACT_CLOSE});
    add(S::LINGER, E::LINGER_OVERFLOW, {S::LINGER, U::CLOSE, T::ARM, D::NOW, HTTP_ACT_STOP_READING});
    add(S::GONE, E::TIMER, {S::CLOSED, U::NONE, T::STOP, {}, HTTP_ACT_CLOSE});
    return rows;
}

/** The pairs the guard never produces: each state's events from mechanisms that do not run in it. */
std::set<std::pair<S, E>> Impossible()
{
    std::set<std::pair<S, E>> pairs;
    const auto add{[&](std::vector<S> states, std::vector<E> events) {
        for (const S state : states) {
            for (const E event : events) pairs.emplace(state, event);
        }
    }};
    const std::vector<E> kernel_looks{E::KERNEL_TAKEN, E::KERNEL_TOOK_SOME, E::KERNEL_TOOK_NONE, E::KERNEL_UNTAKEN_TOO_LONG};
    // Reads during a wait report only in a wait; line ends and heads are read only between requests and in a head;
    // a refusal overflows only while it lingers; the kernel is looked at only while it holds the last reply.
    add({S::IDLE, S::TAKING, S::HEAD, S::BODY, S::CALL, S::REPLY, S::LAST_CALL, S::LAST_REPLY, S::LAST_TAKING,
         S::REFUSED, S::LINGER, S::GONE},
        {E::WAIT_OVER});
    add({S::IDLE, S::TAKING, S::HEAD, S::BODY, S::CALL, S::REPLY, S::LAST_CALL, S::LAST_REPLY, S::REFUSED, S::LINGER,
         S::GONE},
        {E::BYTES_DROPPED});
    add({S::HEAD, S::BODY, S::CALL, S::WAIT, S::REPLY, S::LAST_CALL, S::LAST_WAIT, S::LAST_REPLY, S::LAST_TAKING,
         S::REFUSED, S::LINGER, S::GONE},
        {E::BLANK_LINE_BYTES, E::HEAD_BEGUN});
    add({S::BODY, S::CALL, S::WAIT, S::REPLY, S::LAST_CALL, S::LAST_WAIT, S::LAST_REPLY, S::LAST_TAKING, S::REFUSED,
         S::LINGER, S::GONE},
        {E::HEAD_REFUSED, E::HEAD_PASSED});
    add({S::IDLE, S::TAKING}, {E::HEAD_PASSED});
    add({S::IDLE, S::TAKING, S::CALL, S::WAIT, S::REPLY, S::LAST_CALL, S::LAST_WAIT, S::LAST_REPLY, S::LAST_TAKING,
         S::REFUSED, S::LINGER, S::GONE},
        {E::REQUEST_COMPLETE});
    add({S::IDLE, S::HEAD, S::BODY, S::CALL, S::WAIT, S::REPLY, S::LAST_CALL, S::LAST_WAIT, S::LAST_REPLY, S::REFUSED,
         S::LINGER, S::GONE},
        kernel_looks);
    add({S::IDLE, S::TAKING, S::HEAD, S::BODY, S::CALL, S::WAIT, S::REPLY, S::LAST_CALL, S::LAST_WAIT, S::LAST_REPLY,
         S::LAST_TAKING, S::REFUSED, S::GONE},
        {E::LINGER_OVERFLOW});
    // Nothing times a request being handled.
    add({S::CALL, S::WAIT, S::LAST_CALL, S::LAST_WAIT}, {E::TIMER});
    // Bytes behind a request are read only while one is in flight; the guard has its own ways with them otherwise.
    add({S::IDLE, S::TAKING, S::HEAD, S::BODY, S::LINGER, S::GONE}, {E::BYTES_BEHIND});
    return pairs;
}

TEST(HTTPConnLife, EveryStateAndEventLeadsWhereTheTableSaysWithTheTimerInItsUse)
{
    const auto rows{Transitions()};
    const auto impossible{Impossible()};
    for (const S state : AllStates()) {
        for (const E event : AllEvents()) {
            SCOPED_TRACE(Describe(state, event));
            const HTTPConnStep step{HTTPConnLife(state, event)};
            const auto row{rows.find({state, event})};
            const bool never{impossible.contains({state, event})};
            ASSERT_FALSE(never && row != rows.end()) << "listed both ways";
            EXPECT_EQ(step.impossible, never);
            // Otherwise as it is: the same state, its timer running on, nothing done.
            const Expected expected{row != rows.end() ? row->second
                                                      : Expected{state, HTTPConnTimerIn(state), T::KEEP, {}, 0}};
            EXPECT_EQ(HTTPConnStateName(step.next), HTTPConnStateName(expected.next));
            EXPECT_EQ(static_cast<int>(HTTPConnTimerIn(step.next)), static_cast<int>(expected.use));
            EXPECT_EQ(static_cast<int>(step.timer), static_cast<int>(expected.timer));
            if (expected.delay) {
                EXPECT_EQ(static_cast<int>(step.delay), static_cast<int>(*expected.delay));
            }
            EXPECT_EQ(step.actions, expected.actions);
        }
    }
}

TEST(HTTPConnLife, TheTimerKeepsItsUseOnlyWhereTheStateKeepsItAndNothingIsLeftArmedUntimed)
{
    for (const S state : AllStates()) {
        for (const E event : AllEvents()) {
            SCOPED_TRACE(Describe(state, event));
            const HTTPConnStep step{HTTPConnLife(state, event)};
            const U before{HTTPConnTimerIn(state)};
            const U after{HTTPConnTimerIn(step.next)};
            switch (step.timer) {
            // A deadline that runs on keeps its meaning.
            case T::KEEP: EXPECT_EQ(static_cast<int>(before), static_cast<int>(after)); break;
            case T::ARM: EXPECT_NE(static_cast<int>(after), static_cast<int>(U::NONE)); break;
            case T::STOP: EXPECT_EQ(static_cast<int>(after), static_cast<int>(U::NONE)); break;
            }
            // Whatever closes ends in CLOSED, and only a close or evhttp letting go leads there.
            EXPECT_EQ((step.actions & HTTP_ACT_CLOSE) != 0 || event == E::RELEASED || state == S::CLOSED,
                      step.next == S::CLOSED);
            // A close is the last thing done: nothing else that needs the connection afterwards comes with it.
            if (step.actions & HTTP_ACT_CLOSE) {
                EXPECT_EQ(step.actions & (HTTP_ACT_LOOK | HTTP_ACT_RESUME_READING | HTTP_ACT_WATCH_LOOK |
                                          HTTP_ACT_WATCH_READ | HTTP_ACT_WATCH_DROP | HTTP_ACT_WRITE_REFUSAL),
                          0u);
            }
        }
    }
}

/** Feeds `events` from IDLE, checking each step is possible; the states passed through and the timer's changes. */
struct Walk {
    std::vector<S> states;
    std::vector<T> timers;
    uint32_t actions{0}; //!< of every step
};

Walk WalkFrom(S state, const std::vector<E>& events)
{
    Walk walk;
    for (const E event : events) {
        const HTTPConnStep step{HTTPConnLife(state, event)};
        EXPECT_FALSE(step.impossible) << Describe(state, event);
        state = step.next;
        walk.states.push_back(state);
        walk.timers.push_back(step.timer);
        walk.actions |= step.actions;
    }
    return walk;
}

TEST(HTTPConnLife, WholeLives)
{
    const std::vector<E> request{E::HEAD_BEGUN, E::HEAD_PASSED, E::REQUEST_COMPLETE, E::REQUEST_STARTED};
    const auto with{[](std::vector<E> a, const std::vector<E>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }};
    const struct {
        const char* name;
        std::vector<E> events;
        std::vector<S> states;
        std::vector<T> timers;
    } lives[]{
        {"a kept-alive call whose client sends CRLF behind its body: the line ends leave it idle, its idle timeout "
         "counted from the reply",
         with(request, {E::REPLY_ALL_IN_KERNEL, E::REQUEST_DONE_TAKEN, E::BLANK_LINE_BYTES, E::BLANK_LINE_BYTES,
                        E::TIMER}),
         {S::HEAD, S::BODY, S::CALL, S::CALL, S::CALL, S::IDLE, S::IDLE, S::IDLE, S::CLOSED},
         {T::ARM, T::KEEP, T::STOP, T::KEEP, T::KEEP, T::ARM, T::KEEP, T::KEEP, T::STOP}},
        {"a slow reader of a large reply, then its next request once the kernel's share was taken",
         with(request, {E::REPLY_WAITING_UNTAKEN, E::REPLY_WAITING_TAKEN, E::REPLY_WAITING_UNTAKEN,
                        E::REPLY_ALL_IN_KERNEL, E::REQUEST_DONE_IN_KERNEL, E::TIMER, E::KERNEL_TOOK_SOME, E::TIMER,
                        E::KERNEL_TAKEN, E::HEAD_BEGUN}),
         {S::HEAD, S::BODY, S::CALL, S::CALL, S::REPLY, S::REPLY, S::REPLY, S::CALL, S::TAKING, S::TAKING, S::TAKING,
          S::TAKING, S::IDLE, S::HEAD},
         {T::ARM, T::KEEP, T::STOP, T::KEEP, T::ARM, T::ARM, T::KEEP, T::STOP, T::ARM, T::KEEP, T::ARM, T::KEEP,
          T::ARM, T::ARM}},
        {"a long poll with a megabyte pipelined behind it and a client that stays: the poll's reply, then the close",
         with(request, {E::WAIT_BEGUN, E::BYTES_DROPPED, E::BYTES_DROPPED, E::WAIT_OVER, E::REPLY_ALL_IN_KERNEL,
                        E::REQUEST_DONE_IN_KERNEL, E::TIMER, E::KERNEL_TAKEN}),
         {S::HEAD, S::BODY, S::CALL, S::CALL, S::WAIT, S::LAST_WAIT, S::LAST_WAIT, S::LAST_CALL, S::LAST_CALL,
          S::LAST_TAKING, S::LAST_TAKING, S::CLOSED},
         {T::ARM, T::KEEP, T::STOP, T::KEEP, T::KEEP, T::KEEP, T::KEEP, T::KEEP, T::KEEP, T::ARM, T::KEEP, T::STOP}},
        {"a long poll whose client closes behind what it pipelined: gone, closed in the next pass",
         with(request, {E::WAIT_BEGUN, E::BYTES_DROPPED, E::CLIENT_ENDED, E::TIMER}),
         {S::HEAD, S::BODY, S::CALL, S::CALL, S::WAIT, S::LAST_WAIT, S::GONE, S::CLOSED},
         {T::ARM, T::KEEP, T::STOP, T::KEEP, T::KEEP, T::KEEP, T::ARM, T::STOP}},
        {"a client that half-closes behind its call, which then waits: the wait reads up to the end, and it is gone",
         with(request, {E::CLIENT_ENDED, E::WAIT_BEGUN, E::CLIENT_ENDED}),
         {S::HEAD, S::BODY, S::CALL, S::CALL, S::CALL, S::WAIT, S::GONE},
         {T::ARM, T::KEEP, T::STOP, T::KEEP, T::KEEP, T::KEEP, T::ARM}},
        {"a refused head: answered after its delay, then dropped what follows up to a limit, and closed",
         {E::BLANK_LINE_BYTES, E::HEAD_BEGUN, E::HEAD_REFUSED, E::TIMER, E::LINGER_OVERFLOW, E::TIMER},
         {S::IDLE, S::HEAD, S::REFUSED, S::LINGER, S::LINGER, S::CLOSED},
         {T::KEEP, T::ARM, T::ARM, T::ARM, T::ARM, T::STOP}},
    };
    for (const auto& life : lives) {
        SCOPED_TRACE(life.name);
        const Walk walk{WalkFrom(S::IDLE, life.events)};
        ASSERT_EQ(walk.states.size(), life.states.size());
        for (size_t i = 0; i < life.states.size(); ++i) {
            EXPECT_EQ(HTTPConnStateName(walk.states[i]), HTTPConnStateName(life.states[i])) << "step " << i;
            EXPECT_EQ(static_cast<int>(walk.timers[i]), static_cast<int>(life.timers[i])) << "step " << i;
        }
    }
}

/**
 * A reply of `total` bytes to a client that reads `rate` bytes a second and acknowledges what it read only `gap`
 * bytes at a time, as a receive buffer reopens its window in steps (its first window is acknowledged at once): the
 * kernel holds what the client acknowledged and up to QUEUE more, the guard the rest, and it looks every 250 ms as
 * the connection does. When the close for a client that takes none of its reply comes, counted from the reply's
 * first byte; nothing when the reply was taken whole.
 */
std::optional<std::chrono::milliseconds> UntakenClose(uint64_t rate, uint64_t gap, std::chrono::seconds limit,
                                                      uint64_t total)
{
    using namespace std::chrono_literals;
    constexpr uint64_t QUEUE{2 << 20};
    HTTPReplyTaking taking{limit};
    const HTTPReplyTaking::Clock::time_point start{};
    taking.Begin(start);
    for (std::chrono::milliseconds t{0};; t += 250ms) {
        const auto now{start + t};
        const uint64_t read{rate * static_cast<uint64_t>(t.count()) / 1000};
        const uint64_t acknowledged{std::min(total, gap * (1 + read / gap))};
        const uint64_t in_kernel{std::min(total, acknowledged + QUEUE)};
        // What the kernel takes as the client makes room for it.
        taking.Sent(in_kernel - taking.SentBytes(), now);
        const int64_t unacknowledged{static_cast<int64_t>(taking.SentBytes() - acknowledged)};
        if (taking.SentBytes() == total) {
            // All of it in the kernel: the looks of TAKING.
            const HTTPConnEvent looked{taking.Look(unacknowledged, now)};
            if (looked == HTTPConnEvent::KERNEL_TAKEN) return std::nullopt;
            if (looked == HTTPConnEvent::KERNEL_UNTAKEN_TOO_LONG) return t;
        } else {
            // Some of it in the guard: REPLY, whose timer closes it once it took none for the limit.
            taking.Acknowledge(unacknowledged, now);
            if (taking.TookNoneTooLong(now)) return t;
        }
    }
}

TEST(HTTPReplyTaking, AReaderAtTheSlowestRateGetsItsReplyWholeWhateverTheServerTimeout)
{
    using namespace std::chrono_literals;
    // A detailed view of a large block, and the longest the default receive buffer goes without acknowledging.
    constexpr uint64_t REPLY{6'900'000};
    constexpr uint64_t WINDOW{128 << 10};
    struct Case {
        uint64_t rate;
        std::chrono::seconds timeout;
        bool whole;
    };
    const std::vector<Case> cases{
        {HTTP_SLOWEST_READER, 1s, true},
        {HTTP_SLOWEST_READER, 5s, true},
        {HTTP_SLOWEST_READER, 30s, true},
        {1000, 1s, true},
        {8000, 1s, true},
        // Slower than the rule is made for: 128 KiB without a sign takes longer than five minutes.
        {400, 5s, false},
        // Ten server timeouts of a long one are longer still.
        {400, 60s, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " B/s at a server timeout of " + std::to_string(c.timeout.count()) + " s");
        const std::optional<std::chrono::milliseconds> closed{UntakenClose(c.rate, WINDOW, HTTPUntakenLimit(c.timeout), REPLY)};
        EXPECT_EQ(!closed.has_value(), c.whole) << (closed ? closed->count() : 0) << " ms";
    }
}

TEST(HTTPReplyTaking, AClientThatTakesNoneIsClosedAfterTenServerTimeoutsAndNoSoonerThanFiveMinutes)
{
    using namespace std::chrono_literals;
    struct Case {
        std::chrono::seconds timeout, least, closed_after;
    };
    const std::vector<Case> cases{
        {1s, HTTP_UNTAKEN_LEAST, 300s},
        {5s, HTTP_UNTAKEN_LEAST, 300s},
        {30s, HTTP_UNTAKEN_LEAST, 300s},
        {31s, HTTP_UNTAKEN_LEAST, 310s},
        {60s, HTTP_UNTAKEN_LEAST, 600s},
        // The tests' switch: ten server timeouts alone.
        {3s, 0s, 30s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.timeout.count()) + " s, at least " + std::to_string(c.least.count()) + " s");
        const std::chrono::seconds limit{HTTPUntakenLimit(c.timeout, c.least)};
        EXPECT_EQ(limit, c.closed_after);
        // One whose reply fills the kernel's share and reads nothing of it, and one whose reply is all in the kernel.
        for (const uint64_t reply : {uint64_t{64} << 20, uint64_t{1} << 20}) {
            const std::optional<std::chrono::milliseconds> closed{UntakenClose(0, 64 << 10, limit, reply)};
            ASSERT_TRUE(closed) << reply;
            EXPECT_GE(*closed, c.closed_after) << reply;
            EXPECT_LT(*closed, c.closed_after + 250ms) << reply;
        }
    }
}

TEST(HTTPReplyTaking, WhatTheKernelTakesOrTheClientAcknowledgesRestartsTheWait)
{
    using namespace std::chrono_literals;
    HTTPReplyTaking taking{300s};
    const HTTPReplyTaking::Clock::time_point start{};
    taking.Begin(start);
    taking.Sent(1000, start);
    EXPECT_EQ(taking.Look(1000, start + 299s), HTTPConnEvent::KERNEL_TOOK_NONE);
    // Acknowledged a byte: the wait starts again from here.
    EXPECT_EQ(taking.Look(999, start + 299s), HTTPConnEvent::KERNEL_TOOK_SOME);
    EXPECT_EQ(taking.Look(999, start + 598s), HTTPConnEvent::KERNEL_TOOK_NONE);
    // More taken into the kernel counts too, and what it holds unacknowledged may then grow without a step back.
    taking.Sent(500, start + 598s);
    EXPECT_EQ(taking.Look(1499, start + 897s), HTTPConnEvent::KERNEL_TOOK_NONE);
    EXPECT_EQ(taking.Look(1499, start + 898s), HTTPConnEvent::KERNEL_UNTAKEN_TOO_LONG);
    // A kernel that cannot tell counts as holding nothing: the reply is taken.
    EXPECT_EQ(taking.Look(0, start + 899s), HTTPConnEvent::KERNEL_TAKEN);
    EXPECT_EQ(taking.Acknowledged(), 1500u);
}

} // namespace httpconnlife_tests
