// The guard between each HTTP connection's socket and evhttp.
//
// evhttp reads a request's whole body before the server sees any of it, and its timeout is one of inactivity, so a
// client without credentials could make the daemon buffer megabytes per connection, and one that sends a byte a
// second could hold a connection for ever. Every accepted connection therefore reaches evhttp through a filter that
// holds a request's head (request line and headers) until it is complete, lets the server decide on it before one
// byte of the body is read, passes on at most the body the request announced, one request at a time, and closes a
// connection whose request is not complete within the server timeout of its first byte. Line ends before a request
// line are dropped as they come (the head evhttp is given starts at its request line); they leave the connection
// idle. It keeps the server timeout for the rest of a connection's life too (evhttp is given none): it closes a
// connection idle that long between requests, or since its accept, and one whose client takes none of a reply for
// HTTP_UNTAKEN_TIMEOUTS times that long, never less than five minutes (HTTPUntakenLimit); a request being handled,
// however long, is not timed. A connection closed for
// a timeout is logged (-debug=http). A refused request is
// answered from here, after its delay, by the event loop alone: no worker and no queue slot wait for it. The guard
// also counts the open connections: at the cap a new connection takes the place of one that has no authenticated
// request in progress, chosen by HTTPCapCloseRank, so that clients which connect and then say nothing, or ask
// without credentials and never read, cannot lock everyone else out, and no request a client with credentials has
// sent is dropped; only when every connection has such a request in progress does the server stop accepting, until
// one closes or finishes. However full the listen queue, the guard takes connections for at most
// HTTP_ACCEPT_TIME_PER_PASS in a pass of the loop, so that requests are served in between. A connection whose client
// has gone (a reset, a failed write) ends at once, with what it had not started. While a request is in a long wait
// (a long poll) the guard reads on, keeping what fits in the read-ahead for the next request: a poll whose client
// closed or half-closed is cancelled (util::Cancellation), whatever the client sent behind it, which is then dropped
// unrun; where more came than fits, the rest is dropped and the connection closes once the poll's reply has left
// whole. And the guard gives back, once a reply has left whole or its connection closed, the bytes of replies
// charged to an HTTPReplyBudget; a bounded request that finds the budget spent may take the share of the reply whose
// client takes it slowest (TakeReplyRoom).
//
// Each connection is an HTTPGuardedConnection (httpguardedconnection.h), whose life is the table of httpconnlife.h.
//
// Everything here runs on the event-loop thread, except HTTPLogLimiter and HTTPReplyBudget, which any thread may use.

#ifndef ORRINDEL_HTTPGUARD_H
#define ORRINDEL_HTTPGUARD_H

#include <httpconnlife.h>
#include <logging/linelimiter.h>
#include <netaddress.h>
#include <util/cancellation.h>

#include <cassert>
#include <chrono>
#include <compare>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

struct bufferevent;
struct event;
struct event_base;

/** The most bytes a request head may take, its line ends and those dropped before it included, before it is refused
 *  with 400: evhttp's own limit (the same figure, counted without the line ends) never refuses a head passed on. */
static constexpr size_t HTTP_MAX_HEAD_SIZE{8192};

/** How long a charged reply whose client is seen to take some of it is spared by a request the budget has no room
 *  for (HTTPConnectionGuard::TakeReplyRoom): a reply just begun has had little time to be taken. */
static constexpr std::chrono::seconds HTTP_REPLY_HOLD_BEFORE_CLOSE{2};

/**
 * How long a charged reply's client may acknowledge nothing more of it before it counts as taking none, and the span
 * over which what a client took lately is measured. A client's system acknowledges what its buffer takes at once
 * without the client reading a byte, and after that only as the client reads, in steps of the window it opens again:
 * on Linux's loopback some 96 KiB, about a second apart for a client reading 100 KB/s. So what it took first
 * counts for nothing, whatever its window, and a client that asks again for every reply it is refused or closed
 * gains nothing over one that reads.
 */
static constexpr std::chrono::milliseconds HTTP_REPLY_UNTAKEN_SPAN{1500};

/**
 * The most of a charged reply the system's send queue holds unsent, once the replies charged take half the budget
 * (with what the requests admitted and not yet sent are expected to add): by default it takes megabytes of a reply
 * whose client reads none, which would leave room in the budget for a few such clients only, and for as few closes
 * for room in each HTTP_REPLY_UNTAKEN_SPAN (a flood of them would then come faster than replies may be judged). A
 * reader drains it as fast as the loop refills it; below that half the queues are left as the system sizes them, and
 * a few readers of large replies at once take them at the system's full speed.
 */
static constexpr int HTTP_REPLY_UNSENT_MOST{64 << 10};

/** The send queue's room a charged reply holds while its body is being sent, whatever less the queue holds: what the
 *  system takes of a reply whose client reads none, HTTP_REPLY_UNSENT_MOST unsent and the one segment (64 KiB at most)
 *  a send may add beyond it. A queue that held more once and was drained since would otherwise give room to another
 *  reply, and then fill again with its next send. Also what a request to be served from a body already built counts while it waits
 *  for its reply: not the body, which is counted once. A burst of such requests is so admitted as far as their queues
 *  fit, not all at once before any reply is sent. */
static constexpr size_t HTTP_REPLY_QUEUE_EXPECTED{2 * size_t{HTTP_REPLY_UNSENT_MOST}};

/** What the guard knows of a charged reply when another request needs its room, as of the last look at its kernel. */
struct HTTPReplyHold {
    //! Since it was charged to its connection, which is when it began to leave.
    std::chrono::steady_clock::duration held{};
    //! Since its client's system last acknowledged more of it (its whole hold when it never did).
    std::chrono::steady_clock::duration untaken{};
    //! What its client acknowledged of it over `recent_span`, the latest part of its hold (the whole while short).
    uint64_t recent{0};
    std::chrono::steady_clock::duration recent_span{};
};

/**
 * What a charged reply's client took of it, from what its system acknowledged at each look at the connection's
 * kernel (a reply's sends and retries make them): when it last acknowledged more, and marks at least
 * HTTP_REPLY_UNTAKEN_SPAN apart for what it took lately. No system call of its own.
 */
class HTTPReplyWatch
{
public:
    using Clock = std::chrono::steady_clock;
    /** The reply was charged at `now`, its client having acknowledged `acknowledged` bytes of the connection. */
    void Begin(Clock::time_point now, uint64_t acknowledged);
    /** A look at `now` found `acknowledged` bytes of the connection acknowledged (never fewer than before). */
    void Note(Clock::time_point now, uint64_t acknowledged);
    HTTPReplyHold Hold(Clock::time_point now) const;

private:
    struct Mark {
        Clock::time_point at;
        uint64_t acknowledged{0};
    };
    Clock::time_point m_begun;
    Clock::time_point m_grew_at; //!< when a look last found more acknowledged (m_begun at first)
    uint64_t m_acknowledged{0};  //!< as of the last look
    Mark m_mark;                 //!< the latest mark
    Mark m_prev;                 //!< the one before: what it took lately is measured since
};

/** Which charged reply's connection goes first for a bounded request the budget has no room for: the smallest. */
struct HTTPReplyRoomRank {
    int taking; //!< 0 for a client that took none of it over HTTP_REPLY_UNTAKEN_SPAN, else 1
    uint64_t rate; //!< what its client took lately, in bytes per second
    std::chrono::steady_clock::duration younger; //!< minus how long it was held: of those alike, the oldest first
    auto operator<=>(const HTTPReplyRoomRank&) const = default;
};

/** Nothing while the reply is spared: until HTTP_REPLY_HOLD_BEFORE_CLOSE, unless its client took none of it over
 *  the latest HTTP_REPLY_UNTAKEN_SPAN. */
std::optional<HTTPReplyRoomRank> HTTPReplyRoomCloseRank(const HTTPReplyHold& hold);

/** How much longer a spared reply is spared at most: until its client took none of it over HTTP_REPLY_UNTAKEN_SPAN,
 *  should it take none meanwhile, or its hold ends; nothing where it may be closed now. */
std::optional<std::chrono::steady_clock::duration> HTTPReplyJudgedIn(const HTTPReplyHold& hold);

/**
 * How long a bounded request the budget has no room for may wait for a close that can be had soon: a reply whose
 * client may be judged by then (HTTPReplyJudgedIn), or the closes for room left again. Clients that reopen at
 * once and ask again make every charged reply young, and take every close the moment it is left: a request refused
 * then, instead of waiting its turn, would lose to them whoever reads.
 */
static constexpr std::chrono::seconds HTTP_REPLY_ROOM_WAIT{2};

/**
 * The least receive window a request's client offers for the request to wait for room (HTTP_REPLY_ROOM_WAIT): one
 * that offers less takes a large reply slowly at best, and is refused at once, as when none can be closed. A flood of
 * such clients then gets no reply for each close the limit allows, with a reply built for each; the system's default
 * buffers offer 64 KiB.
 */
static constexpr uint32_t HTTP_REPLY_ROOM_WAIT_WINDOW{16 << 10};

/** How many connections may be closed for replies' room: this many a second on average, and at most
 *  HTTP_REPLY_ROOM_CLOSE_BURST at once. */
static constexpr int HTTP_REPLY_ROOM_CLOSES_PER_SECOND{50};
static constexpr int HTTP_REPLY_ROOM_CLOSE_BURST{10};

/**
 * The closes for replies' room left: a client whose connection was closed for another's reply, reopening at once and
 * asking again, would otherwise have the server close for it as fast as it reconnects, each close making the next
 * client ask again. A request that finds none left waits for the next in its turn (HTTP_REPLY_ROOM_WAIT), not
 * whoever asks first at the moment it is left. Not thread-safe.
 */
class HTTPReplyRoomCloses
{
public:
    using Clock = std::chrono::steady_clock;
    /** Full at first: HTTP_REPLY_ROOM_CLOSE_BURST closes. */
    HTTPReplyRoomCloses();
    /** Whether a close is left at `now`; that close is taken. */
    bool Take(Clock::time_point now);
    /** When the next close is left, as of the last Take (`now`, or earlier, where one is left now). */
    Clock::time_point NextAt(Clock::time_point now) const;

private:
    //! What one close uses of the allowance, and the most it holds.
    static constexpr Clock::duration COST{std::chrono::duration_cast<Clock::duration>(std::chrono::seconds{1}) /
                                          HTTP_REPLY_ROOM_CLOSES_PER_SECOND};
    static constexpr Clock::duration FULL{COST * HTTP_REPLY_ROOM_CLOSE_BURST};
    Clock::duration m_left{FULL}; //!< as of m_at
    std::optional<Clock::time_point> m_at;
};

/** A request's request line and headers, as the guard read them. */
struct HTTPRequestHead {
    std::string method;
    std::string uri;
    std::string version; //!< "HTTP/1.0" or "HTTP/1.1"
    std::vector<std::pair<std::string, std::string>> headers; //!< in order; values without surrounding blanks

    /** The value of the first header of that name (case-insensitive). */
    std::optional<std::string> Header(std::string_view name) const;
    /** The values of every header of that name (case-insensitive), in order. */
    std::vector<std::string> HeaderValues(std::string_view name) const;
};

/**
 * Parses a head: the request line, then header lines, each ending in CRLF (or LF), then an empty line. Empty lines
 * before the request line are skipped. Nothing when it is malformed: a request line that is not
 * three fields or whose version is not HTTP/1.x, a header line without a colon or with an empty name, or a folded
 * line (one starting with a blank: the two parsers could read it differently, so it is refused).
 */
std::optional<HTTPRequestHead> ParseHTTPRequestHead(std::string_view text);

/** Where a head ends (the index after its empty line) in `text`, searching from `from`; nothing when it does not.
 *  Empty lines before the request line do not end it. */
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
    //! The request carries valid credentials: from here on its connection is not closed to make room at the cap.
    bool authenticated{false};
    //! Non-zero: the request is answered from the event loop with this status and body, no worker running it (it
    //! carries no credential, and what it asks for needs none); the connection stays open.
    int answer_status{0};
    std::string answer_body;
};

/** How long a connection of which nothing was read yet is spared at the cap: its request head is on its way. Counted
 *  from its handshake as the system tells it (on Linux, TCP_INFO read once at the accept), else from its accept: one
 *  that waited in the listen queue has used that time up there. */
static constexpr std::chrono::seconds HTTP_NEW_CONNECTION_GRACE{1};

/**
 * How long the server goes on taking connections from its listen queue in one pass of its event loop, from the
 * pass's first accept; it takes more in the next, after the requests, replies and timers that became due meanwhile.
 * An attacker who keeps the queue full (it holds thousands) would otherwise keep the loop accepting for seconds,
 * answering nobody. A bound in time, not in number, because a pass may be long: one that answers a thousand busy
 * connections takes tens of milliseconds, and a fixed number of accepts in each would drain the queue at no more than
 * a few hundred a second, slower than one attacker reconnects, while an honest newcomer waits behind them all.
 * The time is the loop thread's own (its CPU time, where the system tells it): on a busy machine the loop waits for a
 * core now and then, in the middle of its accepts as anywhere, and counted on the wall clock that wait would end a
 * pass's accepts after one or two while the rest of the pass's work still took its whole time, so that the queue
 * drained at a third of the rate the loop's share of the machine allows.
 * A connection closed to make room gives its descriptor back at once: however many a run of accepts takes, the
 * server holds no more descriptors than the cap and one newcomer.
 */
static constexpr std::chrono::milliseconds HTTP_ACCEPT_TIME_PER_PASS{4};

/**
 * What the guard knows of a connection when it has to close one at the cap. A connection is never closed to make
 * room while an authenticated request of it is in flight (in a worker or queued for one) or its body arriving, nor
 * while a complete request head waits in any buffer (the guard's, libevent's or the kernel's) after an authenticated
 * request: its client sent a request it is owed an answer to. Its reply leaving, it is closed only last, once its
 * client took none of it for the server timeout (STALLED). A waiting head is not checked
 * for credentials to rank its connection: which connection survives would tell a guesser whether a password was
 * right. A request carries credentials only when its head passed a credential check (HTTPHeadVerdict::authenticated);
 * every other request (REST, a GET, an unknown path) carries none, and its connection may be closed whatever its
 * phase: a request a worker runs finishes with its reply dropped, one not yet run is dropped unrun.
 */
struct HTTPCapState {
    enum class Stage {
        BUSY,           //!< one of the above: never closed to make room
        REFUSED,        //!< refused, or closing after its refusal, or its client gone
        INCOMPLETE,     //!< silent since accept, a head begun and not complete, or an unauthenticated body arriving
        UNCREDENTIALED, //!< in flight, its reply leaving or a complete head waiting, for a request without credentials
        YOUNG,          //!< connected less than HTTP_NEW_CONNECTION_GRACE ago, nothing of it read yet
        IDLE,           //!< between requests, with nothing waiting
        STALLED,        //!< an authenticated request's reply leaving, of which its client took none for the timeout
    };
    Stage stage{Stage::BUSY};
    bool completed_any{false};      //!< one of its requests was answered before
    bool last_authenticated{false}; //!< IDLE: its last request passed a credential check
    //! INCOMPLETE: when its current head began (its accept for one that said nothing yet); UNCREDENTIALED, IDLE and
    //! STALLED: its last progress (a byte of a request taken, a byte of a reply taken by the kernel, a reply
    //! completed); YOUNG: its accept. In the guard's order of events: smaller is earlier.
    uint64_t since{0};
    uint64_t order{0}; //!< accept order
    uint64_t taken{0}; //!< STALLED: bytes its client acknowledged over the last server timeout
};

/** Which connection goes first at the cap: the smallest rank. */
struct HTTPCapRank {
    //! 1 refused; 2 incomplete; 3 a request without credentials (also idle after one); 4 young; 5 idle after an
    //! authenticated request; 6 stalled
    int group;
    int completed;  //!< within group 2, those that never completed a request come first
    uint64_t taken; //!< within group 6, the one whose client took least first
    uint64_t since; //!< then the head begun, the last progress, or the accept, longest ago
    uint64_t order;
    auto operator<=>(const HTTPCapRank&) const = default;
};

/** Nothing for a connection never closed to make room. */
std::optional<HTTPCapRank> HTTPCapCloseRank(const HTTPCapState& state);

/** The reply text of a refusal: status line, the headers, "Content-Length: 0" and "Connection: close". */
std::string HTTPRefusalReply(int status, const std::vector<std::pair<std::string, std::string>>& headers);

/** Lets a warning through once per key (a client address) per window, counting what it held back. */
using HTTPLogLimiter = VNLog::LineLimiter;

/** A request admitted to an HTTPReplyBudget and not yet built counts as at least this share of the limit, however
 *  small the replies built before: at most this many wait to be built at once (the work queue's default depth). */
static constexpr size_t HTTP_REPLY_UNBUILT_MOST{64};

/**
 * Bytes of replies waiting to be sent, charged by the requests whose replies are bounded, across all connections:
 * a client that asks for large replies and never reads them would otherwise hold the daemon's memory. A request is
 * admitted while what is charged is below the limit, and always when no other charged reply is outstanding, so that
 * a reply larger than the whole limit is still served. What is charged is what the replies hold: the bytes of a
 * reply's own body until its last byte reached the socket (the daemon holds it whole until then), a body shared by
 * several replies (one block's JSON at one tip) once, whatever the number of its readers, and what the system still
 * holds of each in its send queue, as of the last look; and for each request admitted and not yet built (waiting for
 * a worker, or being built) the size expected of it: the largest reply built lately, a sixteenth less for each reply
 * built since, and at least 1/HTTP_REPLY_UNBUILT_MOST of the limit. A request that will be served from a body
 * already built is expected to take no body, only its send queue's room (HTTP_REPLY_QUEUE_EXPECTED); and while its
 * body is being sent, a reply's queue counts at least that room (SetQueued), its body known or not. A burst of
 * requests for large replies is so refused on arrival beyond what the limit holds, rather than admitted whole while
 * nothing of it is built yet, to wait in line and be built only to be refused. Thread-safe.
 */
class HTTPReplyBudget
{
public:
    /** `queue_room`: the room each reply's send queue counts while its body is sent (HTTP_REPLY_QUEUE_EXPECTED). */
    explicit HTTPReplyBudget(size_t limit, size_t queue_room = HTTP_REPLY_QUEUE_EXPECTED)
        : m_limit{limit}, m_queue_room{queue_room}
    {
    }
    HTTPReplyBudget(const HTTPReplyBudget&) = delete;
    HTTPReplyBudget& operator=(const HTTPReplyBudget&) = delete;

    /** One admitted reply's share of the budget; given back when destroyed. Move-only; any thread. */
    class Charge
    {
    public:
        Charge(Charge&& other) noexcept
            : m_budget{std::exchange(other.m_budget, nullptr)}, m_bytes{other.m_bytes}, m_queued{other.m_queued},
              m_shared{std::move(other.m_shared)}, m_state{other.m_state}, m_expected{other.m_expected},
              m_body{other.m_body}, m_room{other.m_room}
        {
        }
        Charge& operator=(Charge&& other) noexcept;
        ~Charge() { Reset(); }
        /**
         * The reply's bytes, once they are known: its own, or, with `shared`, those of the body it shares with other
         * replies, counted once for all of them while any holds it. False, nothing charged, when other replies
         * reached the limit while this one was built and it adds bytes: it is not to be sent, so that the replies
         * charged stay within the limit and one reply. A charge taken over (TakeOver) holds its room until then, and
         * is always true: its bytes replace it.
         */
        [[nodiscard]] bool Add(size_t bytes, std::shared_ptr<const void> shared = {});
        /** What the system holds of the reply in its send queue now: counted as it is once the body left whole
         *  (KeepQueueOnly), and as at least the room it holds (HoldRoom) before. */
        void SetQueued(size_t bytes);
        /** Whether the replies charged, with what the requests admitted are expected to add, take half the budget
         *  or more: new replies' sockets are then to hold at most HTTP_REPLY_UNSENT_MOST unsent. */
        bool Pressed() const;
        /** The room its send queue holds while its body is being sent, once its socket is known: the budget's
         *  queue room where the system holds at most HTTP_REPLY_UNSENT_MOST of it unsent (`bounded`), else its
         *  whole body, which the system may take at once. */
        void HoldRoom(bool bounded);
        /** The reply's body has left whole for the socket: only what the system still holds of it counts on. */
        void KeepQueueOnly();
        /** The queued bytes counted: none left, and the charge counts nothing more. */
        bool OnlyQueued() const { return m_state == State::CHARGED && m_bytes == 0 && !m_shared; }
        size_t Bytes() const { return m_bytes + m_queued; }
        /** This charge, given up by a reply that was dropped, is kept for another reply: its room is that one's (its
         *  own bytes and its queue's; a shared body still counts for its other readers, or goes with its last). */
        void TakeOver();

    private:
        friend class HTTPReplyBudget;
        enum class State {
            UNBUILT, //!< admitted, its reply not built yet: the budget counts the size expected of it
            CHARGED, //!< its reply's bytes (m_bytes, m_shared) are charged
            KEPT,    //!< taken over: m_bytes is room held for a reply not yet added
        };
        Charge(HTTPReplyBudget& budget, bool expected) : m_budget{&budget}, m_expected{expected} {}
        void Reset();
        /** Gives up its share of a shared body. Caller holds the budget's m_mutex. */
        void DropSharedLocked();
        HTTPReplyBudget* m_budget;
        size_t m_bytes{0};  //!< its own, or the room kept
        size_t m_queued{0}; //!< in the system's send queue
        std::shared_ptr<const void> m_shared; //!< the body shared, kept alive while charged
        State m_state{State::UNBUILT};
        bool m_expected{true}; //!< UNBUILT: counted as a request not yet built, else as one served from a body built
        size_t m_body{0}; //!< the bytes of its body, its own or shared
        size_t m_room{0}; //!< the room its queue holds while the body is sent; 0: the budget's queue room
        /** m_room, or the budget's. Caller holds the budget's m_mutex. */
        size_t RoomLocked() const;
    };

    /** A charge for one more reply; nothing when the limit is reached and another reply is outstanding. `built`: it
     *  will be served from a body already built, and counts only the send queue it is expected to fill while it
     *  waits. */
    std::optional<Charge> Admit(bool built = false);
    /** Whether Admit would refuse now. */
    bool Spent() const;
    /** The limit from now on; what it learnt of the replies built before is forgotten, as in a new budget. */
    void SetLimit(size_t limit);
    size_t Limit() const;
    /** Bytes charged by the replies built (and room kept for others), replies outstanding, and of those the requests
     *  not yet built. */
    size_t Bytes() const;
    size_t Replies() const;
    size_t Unbuilt() const;

private:
    /** The size a reply not yet built is expected to take. Caller holds m_mutex. */
    size_t Expected() const;
    /** What is charged and expected of the requests not yet built. Caller holds m_mutex. */
    size_t Committed() const;
    /** Whether Admit refuses now. Caller holds m_mutex. */
    bool SpentLocked() const;

    struct SharedBody {
        size_t bytes{0};
        size_t holders{0};
    };

    mutable std::mutex m_mutex;
    size_t m_limit;       // guarded by m_mutex
    const size_t m_queue_room;
    size_t m_bytes{0};    // guarded by m_mutex
    size_t m_replies{0};  // guarded by m_mutex
    size_t m_unbuilt{0};  // guarded by m_mutex: charges in State::UNBUILT that count the size expected
    size_t m_unsent_built{0}; // guarded by m_mutex: charges in State::UNBUILT to be served from a body built
    size_t m_largest{0};  // guarded by m_mutex: the largest reply built lately, less a sixteenth for each since
    //! The bodies shared by charged replies, counted once in m_bytes, by address. guarded by m_mutex
    std::unordered_map<const void*, SharedBody> m_shared;
};

struct HTTPGuardOptions {
    //! The server timeout: a request whose head and body are not complete this long after its first byte, a
    //! connection idle this long between requests or since its accept, and one whose client took none of a reply
    //! for HTTPUntakenLimit of it are closed (closing sooner is for need alone: at the connection cap, or for a
    //! bounded reply the budget has no room for). The time a request is handled is not timed.
    std::chrono::seconds request_timeout{30};
    //! The least time a reply's client may take none of it before it is closed (HTTPUntakenLimit).
    std::chrono::seconds untaken_least{HTTP_UNTAKEN_LEAST};
    //! At this many open connections a new one closes a connection without an authenticated request in progress.
    size_t max_connections{1000};
    //! Decides on a complete head, from the client's address.
    std::function<HTTPHeadVerdict(const HTTPRequestHead& head, const CService& peer)> decide;
    //! Pauses (false) or resumes (true) accepting connections.
    std::function<void(bool accept)> set_accepting;
    //! How long a pass of the loop goes on accepting, in the loop thread's time (HTTP_ACCEPT_TIME_PER_PASS; zero: one
    //! accept a pass).
    std::chrono::nanoseconds accept_time_per_pass{HTTP_ACCEPT_TIME_PER_PASS};
    //! The fewest connections it keeps when a file of the node that can be refused (a wallet) asks for descriptors
    //! (GiveBack); the node's block files may take it lower.
    size_t min_connections{1};
    //! How many more descriptors the process may open now (empty: FreeFileDescriptorCount); tests pass a count.
    std::function<std::optional<int64_t>()> free_descriptors;
};

/** The descriptors the server leaves free for the node's own next files (util::DESCRIPTORS_KEPT_FREE): a wallet
 *  created, a block file and its undo file, and the databases' next files, with room to spare. */
static constexpr size_t HTTP_DESCRIPTORS_SPARED{16};
/** How long the loop goes on making room for a give-back (GiveBack) while the heads of the connections to close are
 *  still arriving: they are read, or overdue, within milliseconds of the loop running. */
static constexpr std::chrono::seconds HTTP_GIVE_BACK_MOST{10};
/** How often the free descriptors are counted, the process's limit read again with them. */
static constexpr std::chrono::seconds HTTP_DESCRIPTOR_LOOK{1};

/**
 * The most connections the server holds once it counted `free` descriptors free, holding `open` connections under a
 * most of `max` and a ceiling of `ceiling` (the cap, or fewer where the start found too few descriptors): where fewer
 * than HTTP_DESCRIPTORS_SPARED are free, so many fewer that as many are, at least one; where twice as many are, more
 * again up to the ceiling, still leaving as many free (raised only then, so that a server that just made room does
 * not take it back at once); else `max` as it is.
 */
size_t HTTPFitToDescriptors(size_t open, size_t max, size_t ceiling, int64_t free);

/** What the guard did that costs system calls or descriptors, for tests and measurements. */
struct HTTPGuardCounts {
    uint64_t accepted{0};     //!< connections accepted
    uint64_t socket_looks{0}; //!< looks at what a socket holds that the loop has not read (a system call or two each)
    uint64_t evicted{0};      //!< connections closed to make room
    uint64_t reply_evictions{0}; //!< connections closed for a bounded reply the budget had no room for
    uint64_t accept_failures{0}; //!< accepts that failed for want of descriptors or memory
};

class HTTPGuardedConnection;

/** A bounded request waiting for its reply's room (HTTPConnectionGuard::WaitForReplyRoom). */
class HTTPReplyRoomWaiter
{
public:
    virtual ~HTTPReplyRoomWaiter() = default;
    /** On the loop, once: the room for its reply, or nothing, when none could be had in time (it is refused), its
     *  connection closed, or the server stops. */
    virtual void Served(std::optional<HTTPReplyBudget::Charge> room) = 0;
};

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
    /**
     * evhttp handed over the request in flight on the connection of `bev`: its cancellation, cancelled once its
     * client is gone (a reset, a failed write, or an end of stream while a wait of it runs, whatever the client sent
     * before that end) or its connection closed. Null without such a connection.
     */
    std::shared_ptr<util::Cancellation> RequestStarted(bufferevent* bev);
    /** The answer the head check gave the request in flight on the connection of `bev` (answer_status 0: none). */
    std::pair<int, std::string> LoopAnswer(bufferevent* bev) const;
    /**
     * The reply about to be written to the connection of `bev` is charged to a budget: the charge is given back
     * whole when the request completes (its last byte reached the socket) or the connection closes, as the body is
     * freed. Without such a connection (it closed meanwhile) the charge is given back at once.
     */
    void ChargeReply(bufferevent* bev, HTTPReplyBudget::Charge charge);
    /**
     * For a bounded request on the connection of `bev` that the budget has no room for: closes the connection of the
     * charged reply placed first by HTTPReplyRoomCloseRank (never that of `bev`), and returns its charge, taken over
     * for the request: the room freed is the request's. Nothing, and nothing closed, when none may be closed, or when
     * the closes for room are used up for now (HTTPReplyRoomCloses).
     */
    std::optional<HTTPReplyBudget::Charge> TakeReplyRoom(bufferevent* bev);
    /**
     * For a bounded request on the connection of `bev`, whose start was told (RequestStarted): the room for its reply
     * from `budget`, or by TakeReplyRoom, served in the order the requests came. A request no room is had for waits
     * while a close for it can be had soon, for at most HTTP_REPLY_ROOM_WAIT: until a charged reply's client is
     * judged, or the closes for room are left again; otherwise, and then, it is served nothing. Served at once where
     * none waits before it and room is had, or none can be soon, or its client offers less than
     * HTTP_REPLY_ROOM_WAIT_WINDOW; `budget` outlives the wait. A request to be served from a body already built
     * (`built`) adds little but its send queue: it counts no expected size, takes its room ahead of the line where
     * room is had now, and closes for it without using up the closes for room (HTTPReplyRoomCloses), which bound
     * the builds that clients reopening at once could otherwise have the server make for them.
     */
    void WaitForReplyRoom(bufferevent* bev, HTTPReplyBudget& budget, std::unique_ptr<HTTPReplyRoomWaiter> waiter,
                          bool built = false);
    /** Serves every request still waiting for room nothing: for a server that stops (before its connections go). */
    void EndReplyRoomWaits();
    /** Connections counted against the cap: open, and not closed to make room. */
    size_t OpenConnections() const { return m_by_age.size(); }
    /** The most connections counted against the cap now: the cap, or fewer where descriptors lack. */
    size_t MaxConnections() const { return m_max; }
    /**
     * Holds at most `limit` connections from now on, when that is below what it holds at most now (the process may
     * open fewer descriptors than the cap needs); the connections beyond it are closed by HTTPCapCloseRank, as at the
     * cap. At least one is held.
     */
    void LimitConnections(size_t limit);
    /**
     * An accept failed with `error` (errno). For want of descriptors (EMFILE, ENFILE) below the cap, the rest of the
     * node holds more of them than the server was started with: the server then holds HTTP_DESCRIPTORS_SPARED fewer
     * connections than it held at the failure, so that the node's own files (a wallet, a block file) still open,
     * and the room is made as at the cap; the newcomer is taken in the next pass. While it holds connections, the
     * free descriptors are counted every HTTP_DESCRIPTOR_LOOK anyway (HTTPFitToDescriptors): it holds fewer once the
     * node's own files (wallets loaded, manual peers, a limit lowered) leave fewer than that many free, and more
     * again once the rest of the node gave some back, up to what LimitConnections allows.
     * When nothing can be closed now, and for want of memory (ENOBUFS, ENOMEM), the server takes no connection until
     * a connection of it closes or HTTP_ACCEPT_PAUSE passed, instead of trying again at once in every pass. A line
     * naming the limit is logged at most once a minute. Other errors concern the one connection that failed, and
     * are logged as such (rate-limited).
     */
    void AcceptFailed(int error);
    /**
     * For a file of the node about to be opened, or that could not be opened for want of a descriptor: closes
     * connections, by HTTPCapCloseRank as at the cap, so that it holds `count` fewer descriptors than now also with
     * the newcomer it lets in beyond its cap, and holds that many from now on (down to min_connections when
     * `keep_floor`, else down to one), their descriptors closed at once. Any thread but the loop's, which does it:
     * waits until it is done, however late the loop gets to it, or until nothing more can be closed for now (every
     * connection left busy, or the heads of those to close still arriving after HTTP_GIVE_BACK_MOST of the loop's
     * trying); at most `wait` where one is given. Returns how many it closed (0 also when the wait ended first).
     */
    size_t GiveBack(size_t count, bool keep_floor, std::optional<std::chrono::milliseconds> wait = std::nullopt);
    const HTTPGuardCounts& Counts() const { return m_counts; }

private:
    friend class HTTPGuardedConnection;
    void Closed(HTTPGuardedConnection* conn);
    /** Why accepting is paused; it goes on while none holds. */
    enum Pause : unsigned {
        PAUSE_ROOM = 1,        //!< over the cap: a newcomer is at most one over it
        PAUSE_PASS = 2,        //!< HTTP_ACCEPT_TIME_PER_PASS spent accepting in this pass of the loop
        PAUSE_DESCRIPTORS = 4, //!< an accept failed for want of descriptors or memory
    };
    /** The outcome of a search for a connection to close. */
    struct Search {
        HTTPGuardedConnection* victim{nullptr};
        bool stalled{false}; //!< the victim's reply is stalled (it has an authenticated request)
        //! None to close now, but one may be soon: the head of a young one is arriving, or too many were looked at.
        bool wait{false};
        std::optional<std::chrono::steady_clock::time_point> wait_until; //!< when a silent one's head is overdue
    };
    /**
     * Closes connections without an authenticated request in progress (never `keep`, the newcomer whose descriptor is
     * not set yet), first by HTTPCapCloseRank, until the cap holds; accepting pauses while it does not. What the loop
     * has read decides the order, with no system call per connection held; only the few best placed whose unread
     * bytes could change the choice (a connection not read yet, or a head that may complete an authenticated
     * client's next request) are looked at, at most HTTP_ROOM_LOOKS each time. A connection of which nothing was read
     * is closed only once the kernel holds nothing of it and its head is overdue (HTTP_HEAD_ARRIVAL after its
     * handshake), and a young one not while the head of one looked at before it is arriving: its client may be an
     * honest one whose head a burst of accepts (an attacker reopening what is closed) would otherwise overtake.
     */
    void MakeRoom(const HTTPGuardedConnection* keep);
    Search FindVictim(const HTTPGuardedConnection* keep, std::chrono::steady_clock::time_point now);
    /** Ranks every connection that may be closed now (m_candidates), for the newcomers of one run of accepts. */
    void RankCandidates(std::chrono::steady_clock::time_point now);
    void AddCandidate(HTTPGuardedConnection* conn, std::chrono::steady_clock::time_point now);
    /** The pass's first accept: the time spent accepting is counted from here until the pass's other events ran. */
    void StartPass();
    /** Reads the handshake time of the connections accepted since the last call, once each (one system call). */
    void SettleAccepted();
    void SetPause(Pause pause, bool on);
    /** The first bytes of a connection were read: over the cap, it may be closed now to make room. */
    void FirstBytesRead();
    static void OnMakeRoom(int, short, void* arg);
    static void OnPassEnd(int, short, void* arg);
    static void OnRankEnd(int, short, void* arg);
    static void OnAcceptPauseEnd(int, short, void* arg);
    static void OnDescriptorLook(int, short, void* arg);
    static void OnGiveBack(int, short, void* arg);
    static void OnReplyRoomLine(int, short, void* arg);
    /** What a search for a charged reply to close for a request found. */
    struct ReplyRoom {
        std::optional<HTTPReplyBudget::Charge> charge; //!< the room of the one closed, taken over
        //! None closed, but one may be from then on: a reply's client is judged, or a close for room is left again.
        std::optional<std::chrono::steady_clock::time_point> soon;
    };
    /** TakeReplyRoom's work, for `requester` (whose own reply is never closed; null: none); `limited`: the close is
     *  one of HTTPReplyRoomCloses. */
    ReplyRoom FindReplyRoom(const HTTPGuardedConnection* requester, std::chrono::steady_clock::time_point now,
                            bool limited = true);
    /** Serves the requests waiting for room in their order, as far as room is had, and arms m_room_line_event for
     *  the first that waits on. */
    void ServeReplyRoomLine();
    /** Room may have been freed, or a waiting request's connection closed: the line is served in this pass. */
    void ReplyRoomChanged();
    /** Holds at most `limit` connections, at least one, and no more than m_ceiling; makes room when that is fewer. */
    void SetMax(size_t limit);
    /** Counts the free descriptors, less those promised to the node's files about to be opened
     *  (util::PromisedDescriptors), and holds fewer or more connections as HTTPFitToDescriptors says. */
    void FitToFreeDescriptors();
    /** Whether the free descriptors are counted every HTTP_DESCRIPTOR_LOOK: while it holds a connection, or fewer
     *  than it may for want of them. A server nobody is connected to holds none, and counts nothing. */
    bool DescriptorsCounted() const { return !m_by_age.empty() || m_max < m_ceiling; }
    /** GiveBack's work, on the loop: answered at once, or once MakeRoom made the room (AnswerGiveBack). */
    void GiveBackNow(uint64_t number, size_t count, bool keep_floor);
    /** Where MakeRoom left the give-back in progress: answered once the room is made (`over` no more), or nothing
     *  can be closed soon (`waits` false), or the heads it waits for still arrive after HTTP_GIVE_BACK_MOST. */
    void GiveBackProgress(bool over, bool waits);
    /** Answers the give-back in progress with what it closed. */
    void AnswerGiveBack();
    void LogCapLine(const std::string& key, const std::string& text);
    /** The next point in the guard's order of events (accepts, heads begun, silences begun). Whatever changes where a
     *  connection stands at the cap takes one: a byte of a request taken or of a reply sent, a request finished, a
     *  client gone. */
    uint64_t Tick() { return m_next_tick++; }

    event_base* const m_base;
    const HTTPGuardOptions m_options;
    size_t m_ceiling; //!< the cap, or fewer where the descriptors the process may open lack (LimitConnections)
    size_t m_max;     //!< m_ceiling, or fewer while the rest of the node holds what connections would need
    unsigned m_pauses{0};   //!< Pause flags that hold
    bool m_accepting{true}; //!< what set_accepting was last told
    //! No connection can be closed to make room: every one has a request in progress (logged once while it lasts).
    bool m_all_busy{false};
    uint64_t m_next_tick{0};
    //! Makes room after a request finished over the cap (not inside evhttp's callback), once a newcomer's descriptor
    //! is set, or when a young connection's head is due.
    event* m_make_room{nullptr};
    //! Ends the pass's run of accepts, and a pause for its time: activated with the first, later in the same pass.
    event* m_pass_end{nullptr};
    //! Ends the ranking of candidates once the callback of the loop that made it returned (later in the same pass).
    event* m_rank_end{nullptr};
    //! When the pass's first accept began, in the loop thread's time (LoopThreadTime); nothing when no accept was made
    //! since m_pass_end last ran.
    std::optional<std::chrono::nanoseconds> m_pass_accepts_began;
    event* m_accept_pause_end{nullptr}; //!< ends PAUSE_DESCRIPTORS after HTTP_ACCEPT_PAUSE
    event* m_descriptor_look{nullptr};  //!< FitToFreeDescriptors every HTTP_DESCRIPTOR_LOOK while DescriptorsCounted
    event* m_give_back{nullptr};        //!< runs the GiveBack request of another thread on the loop
    //! One GiveBack at a time; the request and its answer under m_give_mutex, told by m_give_cv.
    std::mutex m_give_calls;
    std::mutex m_give_mutex;
    std::condition_variable m_give_cv;
    struct GiveRequest {
        uint64_t number{0}; //!< counts the requests: an answer is the request's of that number
        size_t count{0};
        bool keep_floor{true};
    };
    GiveRequest m_give_request;  // guarded by m_give_mutex
    uint64_t m_give_answered{0}; // guarded by m_give_mutex: the number of the last request done
    size_t m_given{0};           // guarded by m_give_mutex: what that one closed
    /** The give-back the loop is making room for, not answered yet (the loop's alone). */
    struct Giving {
        uint64_t number;
        size_t held;                                  //!< the connections held when it began
        std::chrono::steady_clock::time_point since;  //!< when the loop began it
    };
    std::optional<Giving> m_giving;
    HTTPGuardCounts m_counts;
    //! Accepted connections whose handshake time was not read yet (their descriptors are set after NewConnection).
    std::vector<HTTPGuardedConnection*> m_unsettled;
    HTTPLogLimiter m_cap_log{std::chrono::seconds{60}};
    std::unordered_map<bufferevent*, HTTPGuardedConnection*> m_connections; //!< by evhttp's bufferevent
    //! The connections that hold a reply charged to a budget (ChargeReply), until it left or they closed.
    std::unordered_set<HTTPGuardedConnection*> m_reply_holders;
    HTTPReplyRoomCloses m_room_closes;
    /** A bounded request waiting for its reply's room. */
    struct ReplyRoomWait {
        HTTPGuardedConnection* conn; //!< null once it closed
        HTTPReplyBudget* budget;
        std::unique_ptr<HTTPReplyRoomWaiter> waiter;
        std::chrono::steady_clock::time_point until; //!< served nothing once it would wait beyond this
        bool may_wait; //!< its client offers HTTP_REPLY_ROOM_WAIT_WINDOW: otherwise served at once, room or none
        bool built;    //!< to be served from a body already built
    };
    //! In the order the requests came; each connection has one request in flight at most.
    std::deque<ReplyRoomWait> m_room_line;
    event* m_room_line_event{nullptr}; //!< serves m_room_line: when room may have been freed, or a close is had soon
    //! The connections counted against the cap, by accept order; one closed to make room has left it.
    std::map<uint64_t, HTTPGuardedConnection*> m_by_age;
    struct Candidate {
        HTTPCapRank rank;
        uint64_t order; //!< its key in m_by_age, where a connection closed meanwhile is no longer found
        HTTPGuardedConnection* conn;
    };
    //! The connections that may be closed to make room, the best placed first (a heap), as they stood when ranked,
    //! and the newcomers since: newcomers at the cap come many to a run of accepts, and ranking every connection for
    //! each would cost the pass the cap's count of steps each time. One taken from it is ranked again before it is
    //! closed; but one whose place improved since, or that became closable (its request finished), is not seen where
    //! it now stands. So the ranking serves only the accepts of the callback that made it, and only while nothing
    //! else took a tick in the guard's order of events (m_ranked_at); MakeRoom called after something else happened
    //! ranks them all afresh.
    std::vector<Candidate> m_candidates;
    bool m_ranked{false};
    uint64_t m_ranked_at{0}; //!< m_next_tick when the candidates were ranked, or the last newcomer joined them
    //! Of the candidates set aside in this pass: one whose head is arriving, the earliest a silent one's is overdue.
    bool m_candidates_arriving{false};
    std::optional<std::chrono::steady_clock::time_point> m_candidates_due;
};

#endif // ORRINDEL_HTTPGUARD_H
