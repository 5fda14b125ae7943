// The daemon's local HTTP server, which carries JSON-RPC and REST.
//
// One event-loop thread ("http") accepts connections, decides on each request once its head has
// arrived and before its body is read (httpguard.h), checks every request against the client
// allow list and the method list, finds the registered path handler and queues a work item; worker
// threads ("httpworker.N") run the handlers, which answer through HTTPRequest::WriteReply. Replies
// leave on the event-loop thread. The largest accepted request body follows the flexible
// block-weight cap.
//
// Life: InitHTTPServer builds everything (allow list, event base, server object, listening
// sockets, work queue) without starting a thread; path handlers register in between;
// StartHTTPServer starts the threads; InterruptHTTPServer stops taking work; StopHTTPServer joins
// and releases everything. These four run on the start-up thread.

#ifndef ORRINDEL_HTTPSERVER_H
#define ORRINDEL_HTTPSERVER_H

#include <httpguard.h>
#include <logging.h>
#include <netaddress.h>
#include <rpc/timer_interface.h>
#include <support/allocators/default_init.h>
#include <util/cancellation.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct event;
struct event_base;
struct evbuffer;
struct evhttp;
struct evhttp_bound_socket;
struct evhttp_request;
struct timeval;

namespace util {
class SignalInterrupt;
} // namespace util

// --- Server life ----------------------------------------------------------------------------------

//! Defaults of "-rpcthreads", "-rpcworkqueue" and "-rpcservertimeout" (seconds).
static constexpr int DEFAULT_HTTP_THREADS{16};
static constexpr int DEFAULT_HTTP_WORKQUEUE{64};
static constexpr int DEFAULT_HTTP_SERVER_TIMEOUT{30};
/** An owned reply body from this size on gives the allocator's free memory back once sent (1 MiB: a block's
 *  detailed view is megabytes, the answers of a node's routine calls are kilobytes), HTTP_REPLY_RELEASE_DELAY after
 *  the last such body left. */
static constexpr size_t HTTP_REPLY_RELEASE_BYTES{size_t{1} << 20};
static constexpr std::chrono::seconds HTTP_REPLY_RELEASE_DELAY{1};

/**
 * Builds the server from the options "-rpcallowip", "-rpcbind", "-rpcmaxconnections", "-rpcport",
 * "-rpcservertimeout" and "-rpcworkqueue" of the global argument manager; starts no thread.
 * "-rpcservertimeout", kept by the connection guard (evhttp times nothing), is the time a request's head
 * and body may take from its first byte, a connection may stay idle between requests, and, ten times
 * over and at least five minutes (HTTPUntakenLimit), a client may take none of a reply being sent; the
 * time a request is handled is not timed; at
 * "-rpcmaxconnections" open connections (values below 1 mean 1; fewer, with a start-up warning,
 * when the process may not open that many descriptors and its reserve) a new connection closes one
 * without an authenticated request in progress (HTTPCapCloseRank), and the server stops accepting
 * only while every connection has one. `interrupt` is the node's
 * shutdown signal and must outlive the server: replies written once it is raised ask the client to
 * close the connection. False on failure, after reporting it (an invalid "-rpcallowip" as an init
 * error; a bind failure in the log); what was built is freed again. Throws std::runtime_error
 * "cannot create event_base" when libevent cannot make its event base.
 * Start-up calls it before the JSON-RPC and REST handlers register.
 */
bool InitHTTPServer(const util::SignalInterrupt& interrupt);

/** Starts the event-loop thread and max("-rpcthreads", 1) worker threads. Needs a successful InitHTTPServer. */
void StartHTTPServer();

/** Stops taking new work: new requests get 503, queued work still runs. Safe at any time. */
void InterruptHTTPServer();

/** How long StopHTTPServer waits, once its workers are done, for the replies they wrote to be sent. */
static constexpr std::chrono::seconds HTTP_STOP_REPLY_WAIT{5};

/**
 * Joins the threads, waits until every reply already written has been sent (at most HTTP_STOP_REPLY_WAIT: the
 * connections whose replies have not left by then are closed), and frees everything.
 * Safe without (or after a failed) InitHTTPServer. When workers were started it must follow
 * InterruptHTTPServer (workers return only from an interrupted, empty queue).
 */
void StopHTTPServer();

/** The server's event base; null when there is none. For the RPC timer factory. */
event_base* GetHTTPEventBase();

/** What the replies of the handlers registered as bounded may hold, waiting for their clients, in total. */
static constexpr size_t HTTP_BOUNDED_REPLY_BYTES{size_t{64} << 20};
/** The requests of bounded handlers that workers run at once, at most; the others wait their turn, taking no worker.
 *  Fewer where the process has few cores (HTTPBoundedBuilds). */
static constexpr size_t HTTP_BOUNDED_BUILDS{4};

/** The requests of bounded handlers that workers run at once with `cores` cores to run on: one core is left to the
 *  event loop and the other calls (four builds on two cores starved the loop, and a JSON-RPC call waited seconds for
 *  it to be read), but at least two, so that REST callers are not all held behind one build; at most
 *  HTTP_BOUNDED_BUILDS. */
constexpr size_t HTTPBoundedBuilds(uint32_t cores)
{
    return cores <= 2 ? 2 : std::min<size_t>(cores - 1, HTTP_BOUNDED_BUILDS);
}

/** For tests of several bounded requests built at once, whatever the cores: the count from now until the server's
 *  next start, which sets it from the cores again. */
void SetHTTPBoundedBuildsForTest(size_t builds);

/**
 * The budget of bounded replies (HTTP_BOUNDED_REPLY_BYTES), given on the loop thread as a bounded handler's request
 * arrives (but for a reply small by its path). A request that finds it spent (by the replies built and the sizes
 * expected of the requests admitted before it and not yet built) closes the connection of the reply
 * whose client takes it slowest, by HTTPReplyRoomCloseRank, and is served with its room
 * (HTTPConnectionGuard::TakeReplyRoom), waiting its turn for a close that can be had soon
 * (HTTPConnectionGuard::WaitForReplyRoom); with none such, and another bounded reply outstanding, it is answered 503
 * "Too many unread replies; retry later". So is a reply that others spent the budget while it was built, when no
 * such connection is there to close for it.
 */
HTTPReplyBudget& HTTPBoundedReplies();

/** Switches libevent's own debug messages on or off (all channels). For the "logging" command. */
void SetLibeventDebugLogging(bool enable);

// --- Request-body limit ---------------------------------------------------------------------------

/** The block-weight cap ceiling for which the limit was last scheduled; 0 before the first refresh. */
extern std::atomic<uint64_t> g_last_flex_ceiling;

/**
 * The body limit for a block-weight cap W: 4096 for W = 0, else 2 x W + 4096; nothing when W or the
 * limit does not fit a signed 64-bit value.
 */
std::optional<int64_t> HTTPBodyLimitForWeight(uint64_t weight_cap);

/** The body limit for the cap two growth steps above the larger of the observed cap and the hint. */
std::optional<int64_t> MaxHTTPBodySizeFromWeightCap();

/**
 * Sets the limit on `http`. False for a null object, and (with an error line) when no limit can be
 * computed. Call before the loop runs or on the event-loop thread.
 */
bool ApplyHTTPMaxBodySize(evhttp* http);

/**
 * When the cap ceiling moved since the last call, schedules ApplyHTTPMaxBodySize on the event-loop
 * thread, which then reads the cap values current at that moment. Does nothing while the server is
 * not set up or once it is stopping. Any thread. True when an update was scheduled.
 */
bool RefreshHTTPMaxBodySize();

// --- Requests -------------------------------------------------------------------------------------

enum class HTTPMethod : int32_t {
    UNKNOWN = 0, //!< every method but the four below (DELETE, OPTIONS, TRACE, CONNECT, PATCH, ...)
    GET = 1,
    POST = 2,
    HEAD = 3,
    PUT = 4,
};

/** "unknown", "GET", "POST", "HEAD" or "PUT"; any other value is a programming error. */
std::string HTTPMethodName(HTTPMethod method);

/** A reply body that the reply takes over (sent without a copy). Growing it leaves the new bytes as they are: it is
 *  for bodies written over whole, such as a block read from its file, where clearing megabytes first costs a pass. */
using HTTPReplyBytes = std::vector<std::byte, DefaultInitAllocator<std::byte>>;

/**
 * One request in flight. Created on the event-loop thread; then owned by its work item, whose
 * handler reads it on a worker thread and answers it exactly once. A request destroyed without an
 * answer answers 500 "Unhandled request". Not thread-safe: one thread at a time uses it.
 * Not copyable: it stands for libevent's request, which libevent frees after the reply.
 */
class HTTPRequest
{
public:
    /** `interrupt` must outlive the request. `reply_sent` true makes the destructor send nothing (tests). */
    HTTPRequest(evhttp_request* req, const util::SignalInterrupt& interrupt, bool reply_sent = false);
    ~HTTPRequest();
    HTTPRequest(const HTTPRequest&) = delete;
    HTTPRequest& operator=(const HTTPRequest&) = delete;

    /** The request URI as received (path and query). */
    std::string RequestURI() const;
    /** The whole body, taken out of libevent's buffer: a second call returns "". */
    std::string TakeBody();
    /** (true, value) of the first request header of that name (case-insensitive), else (false, ""). */
    std::pair<bool, std::string> FindHeader(const std::string& name) const;
    /** Adds a reply header; call before WriteReply. */
    void AddReplyHeader(const std::string& name, const std::string& value);
    HTTPMethod MethodOf() const;
    /** The client's address and port, parsed numerically; the default (invalid) CService when unknown. */
    CService PeerAddress() const;
    /**
     * The decoded value of the first query parameter named `key`; nothing without one. Throws
     * std::runtime_error when the URI does not parse.
     */
    std::optional<std::string> QueryParameter(const std::string& key) const;

    /**
     * Answers the request; the reply is sent from the event-loop thread. Once the shutdown signal
     * is raised the reply carries "Connection: close". After this call the request must not be
     * used except to destroy it. A second reply is a programming error (assertion).
     */
    void WriteReply(int status, std::span<const std::byte> body);
    void WriteReply(int status, std::string_view body = {});
    /** The same for a body the reply takes over: its bytes are sent from where they are, without a copy. Once
     *  bodies of at least HTTP_REPLY_RELEASE_BYTES stop for HTTP_REPLY_RELEASE_DELAY, the allocator's free memory
     *  goes back to the system. */
    void WriteReply(int status, HTTPReplyBytes&& body);
    /** A text body taken over in the same way (a name of its own: a literal converts to both text types). */
    void WriteOwnedReply(int status, std::string&& body);
    /** A text body shared with other replies, sent from where it is: it lives while any of them still holds it. */
    void WriteSharedReply(int status, std::shared_ptr<const std::string> body);
    /** For a HEAD request: the reply of its GET, whose body is `length` bytes, without building that body. */
    void WriteHeadReply(int status, size_t length);

    /** The reply is bounded: it is charged to `charge` until it has left (the server's bounded handlers). */
    void ChargeReplyTo(HTTPReplyBudget::Charge charge);

    /**
     * Cancelled once the client is gone, or its connection closed: the reply will reach nobody. A long wait of the
     * handler registers with it (util::Cancellation::Wait) and ends then; a client that ends its stream while such
     * a wait runs is taken as gone. Null for a request made without a connection (tests).
     */
    const std::shared_ptr<util::Cancellation>& Cancellation() const { return m_cancel; }
    bool Cancelled() const { return m_cancel && m_cancel->IsCancelled(); }
    void SetCancellation(std::shared_ptr<util::Cancellation> cancel) { m_cancel = std::move(cancel); }

private:
    /** The reply's body buffer, after the checks and headers every reply gets. */
    evbuffer* ReplyBuffer();
    /** Hands the reply (its body `body_size` bytes, those of `shared` where it is a body shared) to the loop thread. */
    void QueueReply(int status, size_t body_size, std::shared_ptr<const void> shared = {});

    evhttp_request* req; //!< owned by libevent; null once the reply was handed to the loop
    const util::SignalInterrupt& m_interrupt;
    bool replySent;
    std::optional<HTTPReplyBudget::Charge> m_charge; //!< set for a bounded reply until it is handed to the loop
    std::shared_ptr<util::Cancellation> m_cancel;
};

/**
 * The decoded value of the first parameter `key` of the query part of `uri`; nothing without a
 * query, without such a key, or when the query does not parse. Throws std::runtime_error "URI
 * parsing failed, it likely contained RFC 3986 invalid characters" when the URI does not parse.
 */
std::optional<std::string> QueryParameterFromURI(const char* uri, const std::string& key);

/** A path handler: (request, the URI after the matched prefix); the result is not used. */
using HTTPRequestHandler = std::function<bool(HTTPRequest* req, const std::string& path)>;

/**
 * A path handler's say on a request whose head has arrived, before any of its body is read: how
 * much body it may bring, or a refusal sent from the event loop (after its delay, holding no worker)
 * that closes the connection. Runs on the event-loop thread, so it must be quick and never block.
 * The server's body limit caps what it allows.
 */
using HTTPHeadCheck = std::function<HTTPHeadVerdict(const HTTPRequestHead& head, HTTPMethod method, const CService& peer)>;

/** Of a bounded handler's requests, whether the reply to the one for `path` (the URI after the matched prefix) is
 *  small whatever the node holds: a few kilobytes at most. Called on the event-loop thread; quick. */
using HTTPSmallReply = std::function<bool(std::string_view path)>;

/** Of a bounded handler's requests, whether the one for `path` is to be served from a body built before and still
 *  held by another reply (HTTPRequest::WriteSharedReply): it adds little but its send queue to the budget. Called on
 *  the event-loop thread; quick. */
using HTTPBuiltReply = std::function<bool(std::string_view path)>;

/**
 * Adds a path handler: an exact one matches a URI equal to `prefix`, another every URI starting
 * with it. The earliest registered match wins. Without a head check a request may bring a body up
 * to the server's limit. The replies of a handler with `bounded_replies` are charged to
 * HTTPBoundedReplies() until they have left, and built in the bounded lane (HTTP_BOUNDED_BUILDS): for handlers
 * that serve clients without credentials. Those for which `small_reply` says so are neither: they hold little
 * memory however many wait, and a request for one does not wait behind large builds. Those for which `built_reply`
 * says so count no expected size while they wait, and take their room without using up the closes for room
 * (HTTPConnectionGuard::WaitForReplyRoom).
 * Any thread.
 */
void RegisterHTTPHandler(const std::string& prefix, bool exact_match, const HTTPRequestHandler& handler,
                         const HTTPHeadCheck& head_check = {}, bool bounded_replies = false,
                         const HTTPSmallReply& small_reply = {}, const HTTPBuiltReply& built_reply = {});
/** Removes the first handler of that prefix and flag; nothing when there is none. Any thread. */
void UnregisterHTTPHandler(const std::string& prefix, bool exact_match);

// --- Event-loop work ------------------------------------------------------------------------------

/**
 * A function run on the event-loop thread of `base`, once per Fire. One that deletes itself when
 * triggered is made with new and never touched by its creator after Fire. Otherwise the owner may
 * destroy it from any thread; a pending run is then cancelled. Not copyable: it owns its event.
 */
class HTTPLoopEvent
{
public:
    HTTPLoopEvent(event_base* base, bool delete_when_triggered, std::function<void()> handler);
    ~HTTPLoopEvent();
    HTTPLoopEvent(const HTTPLoopEvent&) = delete;
    HTTPLoopEvent& operator=(const HTTPLoopEvent&) = delete;

    /** Runs the handler in the loop's next pass, or after `delay` when one is given. Any thread. */
    void Fire(const timeval* delay = nullptr);

    const bool delete_when_triggered;
    const std::function<void()> handler;

private:
    static void Trigger(int fd, short what, void* arg);
    event* ev;
};

/** The RPC timer factory of the HTTP server: its timers run their functions on the event-loop thread. */
class HTTPRPCTimerInterface : public RPCTimerInterface
{
public:
    /** `base` must outlive every timer made. */
    explicit HTTPRPCTimerInterface(event_base* base);
    const char* Name() override;
    std::unique_ptr<RPCTimerBase> NewTimer(std::function<void()> func, int64_t millis) override;

private:
    event_base* m_base;
};

// --- Work queue -----------------------------------------------------------------------------------

/** A unit of work for the worker threads. */
class HTTPClosure
{
public:
    virtual void run() = 0;
    virtual ~HTTPClosure() = default;
};

/**
 * A bounded first-in first-out queue of owned work items between the event-loop thread and the
 * workers. All methods take the queue's mutex (Run releases it while an item runs).
 */
template <typename WorkItem>
class WorkQueue
{
public:
    explicit WorkQueue(size_t max_depth) : m_max_depth{max_depth} {}
    WorkQueue(const WorkQueue&) = delete;
    WorkQueue& operator=(const WorkQueue&) = delete;

    /** Takes the item and wakes one worker; false (the caller keeps the item) when full or interrupted. */
    bool Enqueue(std::unique_ptr<WorkItem>& item)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_running || m_queue.size() >= m_max_depth) return false;
            m_queue.emplace_back(std::move(item));
        }
        m_cond.notify_one();
        return true;
    }

    /**
     * The worker loop: runs items in order until the queue is interrupted and empty. An exception
     * out of an item is logged and the item destroyed (a request then answers 500); the worker
     * lives on, so one faulty handler cannot end the node.
     */
    void Run()
    {
        while (true) {
            std::unique_ptr<WorkItem> item;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_cond.wait(lock, [&] { return !m_running || !m_queue.empty(); });
                if (m_queue.empty()) return;
                item = std::move(m_queue.front());
                m_queue.pop_front();
            }
            RunHTTPWorkItem(*item);
        }
    }

    /** Runs one item; an exception out of it is logged, and the worker goes on. */
    static void RunHTTPWorkItem(WorkItem& item)
    {
        try {
            item.run();
        } catch (const std::exception& e) {
            LogWarning("HTTP work item raised an exception, its request fails: %s", e.what());
        } catch (...) {
            LogWarning("HTTP work item raised an unknown exception, its request fails");
        }
    }

    /** Refuses further items and wakes every worker; queued items still run. */
    void Interrupt()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_running = false;
        }
        m_cond.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::deque<std::unique_ptr<WorkItem>> m_queue;
    bool m_running{true};
    const size_t m_max_depth;
};

// --- Steps of set-up and dispatch, exposed for tests ---------------------------------------------

/**
 * Rebuilds the client allow list: 127.0.0.0/8, ::1 and every "-rpcallowip" subnet. An invalid
 * value is reported as an init error and gives false.
 */
bool InitHTTPAllowList();
/** Whether a client at `addr` may use the server: a usable address inside an allow-list subnet. */
bool HTTPClientAllowed(const CNetAddr& addr);
/**
 * The server's verdict on a request head from `peer`: 403 for a client outside the allow list; a
 * body of at most 4096 bytes for a request it cannot serve (refusing, unknown method, no handler);
 * else the matched handler's head check within the body limit; no body at all for HEAD and TRACE,
 * whose bodies evhttp does not read. Loop thread.
 */
HTTPHeadVerdict DecideHTTPRequestHead(const HTTPRequestHead& head, const CService& peer);
/**
 * Binds the endpoints of "-rpcbind" and "-rpcport" (or the loopback ones) on `http`. False, with
 * everything bound so far removed, on an invalid port or a bind failure that is not ignored.
 */
bool HTTPBindAddresses(evhttp* http);
/**
 * One listening socket for `address` (null: any IPv4 address when `port` is 0) and `port`, handed
 * to `http`; null on failure with the socket error in errno. Sets `interface_unavailable` when the
 * host cannot use the address's family at all.
 */
evhttp_bound_socket* my_bind_socket_with_handle(evhttp* http, const char* address, uint16_t port,
                                               bool& interface_unavailable);
/** libevent's log callback: severity 0 debug, 1 info, 2 warning, anything else error; category libevent. */
void libevent_log_cb(int severity, const char* msg);

#endif // ORRINDEL_HTTPSERVER_H
