// One connection the HTTP connection guard holds (httpguard.h): its socket, the filter evhttp reads through, one
// timer and one watch of its client's socket, moved through the life of httpconnlife.h. The guard's own part: the
// server uses the guard. Everything here runs on the event-loop thread.

#ifndef ORRINDEL_HTTPGUARDEDCONNECTION_H
#define ORRINDEL_HTTPGUARDEDCONNECTION_H

#include <httpconnlife.h>
#include <httpguard.h>
#include <netaddress.h>
#include <util/cancellation.h>

#include <event2/bufferevent.h>
#include <event2/util.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct evbuffer;
struct evbuffer_cb_info;
struct timeval;

/** How long after its accept a connection's head counts as on its way even before a byte of it arrived: a client
 *  sends its request as soon as it is connected. */
static constexpr std::chrono::milliseconds HTTP_HEAD_ARRIVAL{10};

/** A delay as libevent takes it; a negative one is none. */
timeval HTTPTimeval(std::chrono::microseconds delay);

/**
 * One guarded connection: its socket bufferevent, the filter evhttp reads through, one timer and one watch of the
 * client's socket. Where it stands is m_state, moved only by Feed through the table of httpconnlife.h, which also
 * says what the timer does in each state. Owned by the filter: freed with it, whoever frees it (evhttp, or the server
 * being freed). `guard` outlives it. Loop thread only.
 */
class HTTPGuardedConnection
{
public:
    /** The connection accepted as `order`-th of `guard`; Create makes its parts. */
    HTTPGuardedConnection(HTTPConnectionGuard& guard, uint64_t order);
    HTTPGuardedConnection(const HTTPGuardedConnection&) = delete;
    HTTPGuardedConnection& operator=(const HTTPGuardedConnection&) = delete;

    /** Makes its bufferevents and events on `base` and starts its idle timeout; false when one could not be made
     *  (DiscardFailed frees what was). */
    bool Create(event_base* base);

    ~HTTPGuardedConnection();

    bufferevent* Filter() const { return m_filter; }
    uint64_t Order() const { return m_order; }

    /**
     * Takes when its client completed the handshake from the system, once its descriptor is set (evhttp sets it after
     * NewConnection): with TCP_INFO, the time since the last ACK it received, which for a connection that sent nothing
     * is its handshake's. One system call; false while the descriptor is not set.
     */
    bool Settle();

    /** What a look at the socket of a connection that MakeRoom ranked by what the loop read tells. */
    enum class Looked {
        CLOSABLE, //!< as ranked
        ARRIVING, //!< nothing read of it yet, and its head is arriving: bytes of it wait, or it is not overdue yet
        BUSY,     //!< a complete head waits after an authenticated request: never closed to make room
    };

    /** Whether what the kernel holds of it, unread, could change whether it may be closed (Look tells). */
    bool NeedsLook() const;

    /** Looks at what the kernel holds unread (a system call or two). For ARRIVING, `due` is when a silent one's head
     *  is overdue, or nothing when bytes of it wait. */
    Looked Look(std::chrono::steady_clock::time_point now, std::optional<std::chrono::steady_clock::time_point>& due) const;

    bool Evicted() const { return m_evicted; }

    /** Whether a reply evhttp wrote is passed on to the socket later in this pass of the loop (OnFlush). */
    bool ReplyDue() const { return m_reply_due; }

    /**
     * Where the connection stands when one has to be closed to make room (HTTPCapCloseRank), from what the loop has
     * read and the last look at its reply: no system call. What the kernel still holds unread is the business of Look.
     */
    HTTPCapState CapState(std::chrono::steady_clock::time_point now) const;

    /** The request in flight was answered: its reply has left whole for the kernel. */
    void RequestDone();

    /** evhttp handed over the request in flight: watches its client until it is answered. */
    std::shared_ptr<util::Cancellation> RequestStarted();

    std::pair<int, std::string> LoopAnswer() const { return m_answer; }

    /** The reply about to be sent is charged to the bounded replies' budget (given back by SetCharge). */
    void ChargeReply(HTTPReplyBudget::Charge charge);

    /** Whether it holds a charged reply, and what is known of what its client took of it (as of the last look). */
    bool HoldsReply() const { return m_charge.has_value(); }
    HTTPReplyHold ReplyHold(std::chrono::steady_clock::time_point now) const;
    /** Looks at what its client has acknowledged now (a system call). */
    void LookAtReply(std::chrono::steady_clock::time_point now);
    /** What its client's kernel offers to take now (a system call); nothing where the system does not tell. */
    std::optional<uint32_t> ReceiveWindow() const;

    /**
     * Gives its reply's charge up to another request, and closes the connection (as Evict) with a reset: what the
     * kernel still holds of the reply goes too, and its client learns at once that nothing more comes.
     */
    HTTPReplyBudget::Charge GiveUpReply();

    /**
     * Closes the connection to make room for a new one or its reply, its descriptor at once: libevent frees the
     * rest, and this object, later in the pass, and a run of accepts at the cap would otherwise hold a descriptor for
     * every connection it closed until then. The socket side lets go of the descriptor first, so that nothing closes
     * or watches its number again once the next accept may have it.
     */
    void Evict();

    /** The client's address, as the system tells it (once). */
    CService Peer();

    /** Frees the half a failed Create made; the filter, once made, frees everything through Free. */
    void DiscardFailed();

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
    void Feed(HTTPConnEvent what, const char* why = nullptr);

    /** The one place where the timer is armed; what it does when it fires follows from the state. */
    void ArmTimer(HTTPConnDelay delay);

    /** The one place where the client's socket watch is set. */
    void Watch(WatchMode mode);

    bool InCall() const;

    bool BetweenRequests() const { return m_state == HTTPConnState::IDLE || m_state == HTTPConnState::TAKING; }

    /**
     * For the handlers of this connection's events: whether evhttp let it go (Released). Every event of the
     * connection is then stopped, and its request in flight cancelled, so that none fires again for a connection
     * nothing is left to do for: the watch of a request in flight, level-triggered, would otherwise report the bytes
     * waiting unread in its socket in every pass until this object is destroyed, and the loop would never wait.
     */
    bool StopIfReleased();

    /** Stops watching the request in flight, cancelling it when it was not answered (its client is gone). */
    void EndRequest(bool cancel);

    /** The watch of the client's socket reports (WatchMode). */
    static void OnWatch(evutil_socket_t, short, void* arg);

    /**
     * Whether the client of a call ended or reset its connection, reading nothing. A reset means it is gone. An end
     * of stream means it sends nothing more, whatever it sent before: a call that is not waiting is answered as
     * usual, for a client may half-close once it sent its request. More bytes and no end (a request sent on, a stray
     * line end) mean the client is there: they are left for later, and the end is looked for every HTTP_END_LOOK
     * from then on.
     */
    void LookAtClient();

    /**
     * Reads what the client sent, during a wait (`keep`) or once the last reply left (not `keep`). During a wait,
     * what fits in the read-ahead beside what the socket side holds is kept for the next request, and the rest is
     * dropped: the client's end of stream, sent behind bytes nobody read, would otherwise never arrive. A wait no
     * longer running ends the reading, the end of stream left unread.
     */
    void ReadOn(bool keep);

    static void OnWaitBegun(evutil_socket_t, short, void* arg);

    /** The charge of the reply being sent (nothing: none); the guard keeps count of the connections holding one. */
    void SetCharge(std::optional<HTTPReplyBudget::Charge> charge);

    /**
     * Notes what the kernel holds unacknowledged of what was sent: what the client took since the last look counts
     * as progress. True when it took some.
     */
    bool NoteAcknowledged(int unacknowledged, std::chrono::steady_clock::time_point now);

    /** Keeps a mark of what its client had acknowledged, at most one every quarter of the server timeout. */
    void NoteTaken(std::chrono::steady_clock::time_point now);

    /** What its client acknowledged over the last `span` (since the oldest mark, when they are all younger). */
    uint64_t TakenOver(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::duration span) const;

    /**
     * A reply of the request in flight was offered to the kernel: while some of it waits, the client is closed once
     * it took none of it for HTTPUntakenLimit; what it takes restarts that.
     */
    void TimeReply(bool sent, bool waiting);

    /**
     * What the kernel told of the charged reply (`unacknowledged`): what its client took of it, and what the system's
     * send queue holds, counted against the budget; a charge that counts only that queue goes once it is empty.
     */
    void NoteReplyQueue(int unacknowledged, std::chrono::steady_clock::time_point now);

    /** Its reply's body has left whole for the socket: its charge goes, or counts only what the kernel still holds. */
    void EndCharge();
    /** Its descriptor, once closed, resets the connection and frees what the system holds unsent at once. */
    void ResetOnClose();

    /** The kernel look of TAKING and LAST_TAKING: how much of the last reply its client acknowledged since. */
    void LookAtKernel();

    /** Bytes written to the socket that its client has not acknowledged yet; 0 also when they cannot be told. */
    int KernelUnacknowledged() const;

    /** Whether the socket side read bytes that the guard has not taken yet. */
    bool InputBuffered() const;

    /** Bytes the client sent that the socket side has not read yet; 0 also when they cannot be told. */
    int KernelBytes() const;

    /**
     * Whether a complete head waits: what the guard holds of the current head, then libevent's input, then, with
     * `kernel`, what the kernel holds (read without taking it). A head longer than the guard accepts is refused
     * anyway, so only that much is looked at.
     */
    bool HeadWaiting(bool kernel) const;

    /** HeadWaiting, looking at no more than `max_look` bytes; false also when there is no more to look at. */
    bool HeadWaitingWithin(size_t max_look, bool kernel) const;

    static void Free(void* arg);

    /**
     * What evhttp writes goes straight to the socket, and leaves the filter only once the kernel took it: the filter
     * counts what it passed on as written, and evhttp frees a connection that asked to close as soon as its reply
     * counts as written, so a reply parked on the socket side would be lost with it.
     */
    static bufferevent_filter_result OutputFilter(evbuffer* src, evbuffer*, ev_ssize_t, bufferevent_flush_mode,
                                                  void* arg);

    static bufferevent_filter_result InputFilter(evbuffer* src, evbuffer* dst, ev_ssize_t, bufferevent_flush_mode,
                                                 void* arg);

    bool Process(evbuffer* src, evbuffer* dst);

    bool ProcessSome(evbuffer* src, evbuffer* dst);

    /** How many of the bytes at the start of `src` are line ends (CR or LF). */
    static size_t LeadingLineEnds(evbuffer* src);

    /**
     * Moves head bytes from `src` into m_head; decides once the head is complete. They are copied a step at a time:
     * a head is short, and behind it a client that pipelines may have sent a megabyte, of which the whole allowance
     * of a head would otherwise be cleared and copied for every request.
     */
    void TakeHead(evbuffer* src, evbuffer* dst);

    void Decide(evbuffer* dst);

    void Complete();

    void Refuse(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                std::chrono::milliseconds delay);

    static void OnTimer(evutil_socket_t, short, void* arg);

    /** Once the refusal has left, the client is told that nothing more follows. */
    static void OnOutput(evbuffer* buffer, const evbuffer_cb_info* info, void* arg);

    /** Has evhttp drop the connection as on its own timeout; this object is freed with it, maybe at once. */
    void Close();

    /**
     * Whether evhttp has let the connection go (freeing a bufferevent clears its callbacks). Its bufferevents are then
     * destroyed in a later pass of the loop, and this object with them; until then its events may still fire, and
     * must not touch the filter: taking and dropping a reference to it again would destroy it a second time.
     */
    bool Released() const;

    static void OnResume(evutil_socket_t, short, void* arg);

    static void OnReplyOutput(evbuffer*, const evbuffer_cb_info* info, void* arg);

    static void OnFlush(evutil_socket_t, short, void* arg);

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
    //! What its client took of its replies (the kernel took some, or it acknowledged some), and when it last did,
    //! or the reply began leaving: the close for a client that takes none of its reply.
    HTTPReplyTaking m_taking;
    bool m_reply_begun{false};   //!< the current request's reply has begun leaving
    std::array<TakenMark, MARKS> m_marks; //!< a ring of what it had acknowledged, the newest before m_marks_next
    size_t m_marks_next{0};
    size_t m_marks_count{0};
    std::optional<HTTPReplyBudget::Charge> m_charge; //!< the budget share of the reply being sent
    HTTPReplyWatch m_reply_watch; //!< what its client took of the charged reply
    bool m_unsent_bounded{false}; //!< its send queue holds at most HTTP_REPLY_UNSENT_MOST unsent
};

#endif // ORRINDEL_HTTPGUARDEDCONNECTION_H
