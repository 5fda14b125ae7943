// The life of one guarded HTTP connection (httpguard.h) as one table: the states a connection passes through, the
// events that move it, and for each (state, event) the next state, what becomes of the connection's one timer and
// what the connection does. The table needs no socket, loop or clock: the guard feeds it what happened and carries
// out the step it returns, and tests walk every pair.
//
// Each state has exactly one timer use (HTTPConnTimerIn): the timer's use is never stored, so it cannot disagree with
// the state. A step either keeps the timer as it is (same use, same deadline), arms it anew for the next state's use
// after one of the named delays, or stops it where the next state is not timed.
//
// Pure functions of their arguments; any thread.

#ifndef ORRINDEL_HTTPCONNLIFE_H
#define ORRINDEL_HTTPCONNLIFE_H

#include <chrono>
#include <cstdint>
#include <string_view>

/** A reply whose client takes none of it is closed after this many server timeouts (HTTPUntakenLimit). */
inline constexpr int HTTP_UNTAKEN_TIMEOUTS{10};

/**
 * The slowest steady reader whose every reply is sent whole, whatever the server timeout, in bytes a second. Such a
 * reader shows progress only when the kernel sees it acknowledge bytes, and its receive buffer reopens its window in
 * steps: on loopback the first after some 64 KiB read, later ones up to a whole default buffer of 128 KiB, which at
 * this rate is 262 seconds without a sign of it.
 */
inline constexpr uint64_t HTTP_SLOWEST_READER{500};

/** The least time a reply's client may take none of it before its connection closes: beyond HTTP_SLOWEST_READER's
 *  longest gap, also where the server timeout is lowered. */
inline constexpr std::chrono::seconds HTTP_UNTAKEN_LEAST{300};

/** How long a reply's client may take none of it before its connection closes: HTTP_UNTAKEN_TIMEOUTS server
 *  timeouts, at least `least` (HTTP_UNTAKEN_LEAST; tests of what comes after such a close pass less). */
std::chrono::seconds HTTPUntakenLimit(std::chrono::seconds server_timeout,
                                      std::chrono::seconds least = HTTP_UNTAKEN_LEAST);

/** Where a guarded connection stands. Each comment says what may happen in the state and what closes it. */
enum class HTTPConnState : uint8_t {
    //! Between requests, or since its accept; the last reply, if any, taken whole by its client. Line ends before a
    //! request line are dropped as they arrive and change nothing. Closed after the server timeout of silence, or
    //! to make room.
    IDLE,
    //! Between requests; its last reply left whole for the kernel, and its client has not acknowledged all of it
    //! yet. The kernel is looked at every HTTP_SEND_RETRY; closed once the client took none of it for ten server
    //! timeouts. The next head may begin meanwhile.
    TAKING,
    //! A head arriving, held by the guard until it is complete and decided; closed when the request is not
    //! complete within the server timeout of its first byte.
    HEAD,
    //! Its body arriving, passed on to evhttp as it comes, no more than announced; the same deadline goes on.
    BODY,
    //! The request is complete and handled (by a worker, or waiting for one); what the client sends behind it waits
    //! (evhttp reads nothing meanwhile, and the socket side stops once it read some). Never timed. Its client is
    //! watched: a reset closes, an end of stream is left for a wait that may begin (it then reads it).
    CALL,
    //! The call is in a long wait (a long poll). The guard reads on: it keeps what fits in the read-ahead for the
    //! next request and drops the rest; an end of stream or a reset cancels the call and closes.
    WAIT,
    //! The call's reply is being written and some of it waits in the guard for the kernel to take it; closed once
    //! its client took none of it for ten server timeouts.
    REPLY,
    //! As CALL, WAIT, REPLY and TAKING, for a request behind which bytes were dropped during a wait: the
    //! connection closes once its reply has left whole and its client acknowledged it; nothing after it is run.
    //! LAST_TAKING has shut its sending side, and reads and drops what still comes.
    LAST_CALL,
    LAST_WAIT,
    LAST_REPLY,
    LAST_TAKING,
    //! A head refused (malformed, too long, or by the server's check): answered from the guard after its delay;
    //! nothing is read meanwhile.
    REFUSED,
    //! The refusal was written; what the client still sends is dropped, up to a limit, until it closes; closed
    //! after HTTP_LINGER at the latest.
    LINGER,
    //! Its client is gone (a reset, a failed send, an end of stream during a wait): nothing more is read, run or
    //! sent; closed in the loop's next pass.
    GONE,
    //! Closed, or let go by evhttp: nothing happens any more.
    CLOSED,
};
inline constexpr int HTTP_CONN_STATES{static_cast<int>(HTTPConnState::CLOSED) + 1};

/** What happened to a connection. */
enum class HTTPConnEvent : uint8_t {
    BLANK_LINE_BYTES,        //!< CR or LF bytes read before a request line, and dropped
    HEAD_BEGUN,              //!< the first byte of a request line read
    HEAD_REFUSED,            //!< a head (or the line ends before it) refused: malformed, too long, or by the check
    HEAD_PASSED,             //!< a head passed on to evhttp, and a body is to follow
    REQUEST_COMPLETE,        //!< a head without a body, or the last byte of a body, passed on
    BYTES_BEHIND,            //!< the socket side read bytes behind the request in flight: they wait
    REQUEST_STARTED,         //!< evhttp handed the request over to be run: its client is watched
    WAIT_BEGUN,              //!< a wait of the request in flight runs (seen on the loop)
    WAIT_OVER,               //!< a read during a wait found none running any more
    BYTES_DROPPED,           //!< bytes beyond what is kept for the next request were read and dropped
    CLIENT_ENDED,            //!< the end of the client's stream was seen (the guard watches it only during a call)
    CLIENT_RESET,            //!< the client reset its connection, or a reply could not be sent
    REPLY_WAITING_TAKEN,     //!< its client took some of the reply (the kernel took or it acknowledged some), more waits
    REPLY_WAITING_UNTAKEN,   //!< the kernel took none of the reply, and its client acknowledged none; more waits
    REPLY_ALL_IN_KERNEL,     //!< all that waited in the guard of the reply is in the kernel
    REQUEST_DONE_TAKEN,      //!< evhttp completed the request, its reply acknowledged whole by the client
    REQUEST_DONE_IN_KERNEL,  //!< evhttp completed the request, some of its reply unacknowledged in the kernel
    TIMER,                   //!< the timer fired
    KERNEL_TAKEN,            //!< a look at the kernel: the client acknowledged the whole reply
    KERNEL_TOOK_SOME,        //!< a look: it acknowledged more of it since the last look
    KERNEL_TOOK_NONE,        //!< a look: nothing more acknowledged, for less than ten server timeouts
    KERNEL_UNTAKEN_TOO_LONG, //!< a look: nothing acknowledged for ten server timeouts
    LINGER_OVERFLOW,         //!< a refused client sent more after the refusal than is dropped for it
    EVICTED,                 //!< closed by the guard to make room for another connection or reply
    RELEASED,                //!< evhttp let the connection go
};
inline constexpr int HTTP_CONN_EVENTS{static_cast<int>(HTTPConnEvent::RELEASED) + 1};

/** What the connection's one timer does when it fires; each state has one (HTTPConnTimerIn). */
enum class HTTPConnTimerUse : uint8_t {
    NONE,          //!< not armed
    IDLE,          //!< closes the connection, idle for the server timeout
    DEADLINE,      //!< closes the connection, its request not complete within the server timeout
    REPLY_UNTAKEN, //!< closes the connection, its client took none of its reply for ten server timeouts
    KERNEL_LOOK,   //!< looks at what the kernel holds unacknowledged of the last reply
    SEND_REFUSAL,  //!< writes the refusal
    CLOSE,         //!< closes the connection
};

/** The delays a step arms the timer with, resolved by the connection from its options. */
enum class HTTPConnDelay : uint8_t {
    SERVER_TIMEOUT, //!< -rpcservertimeout
    UNTAKEN_LIMIT,  //!< HTTPUntakenLimit: ten server timeouts, at least five minutes
    LOOK_INTERVAL,  //!< HTTP_SEND_RETRY
    REFUSAL_DELAY,  //!< the delay the head check gave the refusal
    LINGER,         //!< HTTP_LINGER
    NOW,            //!< the loop's next pass
};

/** What a step does with the timer. */
enum class HTTPConnTimerChange : uint8_t {
    KEEP, //!< as it is: the next state has the same use, and the deadline runs on
    ARM,  //!< armed anew for the next state's use, after the step's delay
    STOP, //!< stopped: the next state is not timed
};

/** What the connection does in a step, besides the timer; several at once. */
enum HTTPConnAction : uint32_t {
    HTTP_ACT_NONE = 0,
    HTTP_ACT_STOP_READING = 1u << 0,   //!< the socket side reads no more from the kernel
    HTTP_ACT_RESUME_READING = 1u << 1, //!< in the loop's next pass: read on, and run the guard over what is held
    HTTP_ACT_WATCH_LOOK = 1u << 2,     //!< watch the client for an end or a reset, reading nothing
    HTTP_ACT_WATCH_READ = 1u << 3,     //!< read on now and as bytes come: keep what fits, drop the rest
    HTTP_ACT_WATCH_DROP = 1u << 4,     //!< read and drop whatever comes
    HTTP_ACT_STOP_WATCH = 1u << 5,     //!< watch the client no more
    HTTP_ACT_CANCEL = 1u << 6,         //!< cancel the request in flight: nobody is left to answer
    HTTP_ACT_END_REQUEST = 1u << 7,    //!< the request was answered: stop watching its client, give its budget share back
    HTTP_ACT_PASS_HELD = 1u << 8,      //!< what was read during a wait goes back in front of what is still to read
    HTTP_ACT_SHUT_WRITE = 1u << 9,     //!< tell the client nothing more follows
    HTTP_ACT_LOOK = 1u << 10,          //!< look at what the kernel holds of the last reply (a KERNEL_ event follows)
    HTTP_ACT_WRITE_REFUSAL = 1u << 11, //!< write the refusal, and read again to see the client close
    HTTP_ACT_LOG_GONE = 1u << 12,      //!< log (-debug=http) that the client is gone, and why
    HTTP_ACT_LOG_IDLE = 1u << 13,      //!< log that it was idle for the server timeout
    HTTP_ACT_LOG_INCOMPLETE = 1u << 14, //!< log that its request was not complete in time
    HTTP_ACT_LOG_UNTAKEN = 1u << 15,   //!< log that its client took none of its reply for ten server timeouts
    HTTP_ACT_EVICT = 1u << 16,         //!< let go of its descriptor, which the guard closes at once (to make room)
    HTTP_ACT_STOP_EVENTS = 1u << 17,   //!< stop every event of the connection: evhttp let it go
    HTTP_ACT_CLOSE = 1u << 18,         //!< have evhttp drop the connection; nothing of it may be used after this
};

/** One step of the table. */
struct HTTPConnStep {
    HTTPConnState next;
    HTTPConnTimerChange timer;
    HTTPConnDelay delay;  //!< for ARM
    uint32_t actions;     //!< HTTPConnAction flags
    //! The guard never produces this event in this state: feeding it is a programming error.
    bool impossible{false};
};

/** The timer's use in a state. */
HTTPConnTimerUse HTTPConnTimerIn(HTTPConnState state);

/**
 * What the client of one connection took of the replies sent to it, and since when it took none: the close rule for
 * a client that takes none of its reply. The kernel tells what it took: the bytes passed to it less those it holds
 * unacknowledged. Taking more into the kernel counts as taken as well, for the client made room for them. Pure: the
 * caller passes the time and the kernel's count, so that the rule is tested without sockets or a clock. Not
 * thread-safe (a connection's, on the loop thread).
 */
class HTTPReplyTaking
{
public:
    using Clock = std::chrono::steady_clock;

    /** Closed once its client took none of its reply for `limit` (HTTPUntakenLimit). */
    explicit HTTPReplyTaking(std::chrono::seconds limit) : m_limit{limit} {}

    /** A reply begins leaving at `now`: its client has had no time to take any of it. */
    void Begin(Clock::time_point now) { m_taken_at = now; }
    /** The kernel took `bytes` more of a reply at `now`. */
    void Sent(uint64_t bytes, Clock::time_point now);
    /** What the kernel holds unacknowledged of the bytes sent, at `now` (0 also where it cannot tell): true when the
     *  client acknowledged more of them since the last look. */
    bool Acknowledge(int64_t unacknowledged, Clock::time_point now);
    /** A look at the kernel once a reply left whole for it (TAKING, LAST_TAKING): Acknowledge, and what it tells. */
    HTTPConnEvent Look(int64_t unacknowledged, Clock::time_point now);
    /** Whether its client took none of its reply for the limit by `now`. */
    bool TookNoneTooLong(Clock::time_point now) const { return now - m_taken_at >= m_limit; }

    std::chrono::seconds Limit() const { return m_limit; }
    uint64_t SentBytes() const { return m_sent; }
    uint64_t Acknowledged() const { return m_acknowledged; }
    /** When its client last took some, or the current reply began leaving. */
    Clock::time_point TakenAt() const { return m_taken_at; }

private:
    const std::chrono::seconds m_limit;
    uint64_t m_sent{0};         //!< bytes of its replies passed to the kernel, over the connection's life
    uint64_t m_acknowledged{0}; //!< of those, what its client had acknowledged at the last look
    Clock::time_point m_taken_at;
};

/** The step for `event` in `state`. */
HTTPConnStep HTTPConnLife(HTTPConnState state, HTTPConnEvent event);

/** Names, for logs and test messages. */
std::string_view HTTPConnStateName(HTTPConnState state);
std::string_view HTTPConnEventName(HTTPConnEvent event);

#endif // ORRINDEL_HTTPCONNLIFE_H
