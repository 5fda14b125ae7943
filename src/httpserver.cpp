#include <httpserver.h>

#include <chainparamsbase.h>
#include <common/args.h>
#include <common/messages.h>
#include <common/system.h>
#include <consensus/flex_weight.h>
#include <init/descriptor_share.h>
#include <init/report.h>
#include <logging.h>
#include <net.h>
#include <netaddress.h>
#include <netbase.h>
#include <textformat.h>
#include <util/descriptor_room.h>
#include <util/mempressure.h>
#include <util/signalinterrupt.h>
#include <util/sock.h>
#include <util/strencodings.h>
#include <util/fs_helpers.h>
#include <util/syserror.h>
#include <util/threadnames.h>
#include <util/translation.h>

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>
#include <event2/listener.h>
#include <event2/thread.h>
#include <event2/util.h>

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <limits>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <vector>

std::atomic<uint64_t> g_last_flex_ceiling{0};

namespace {

// Status codes this unit answers with itself.
constexpr int HTTPSERVER_FORBIDDEN{403};
constexpr int HTTPSERVER_NOT_FOUND{404};
constexpr int HTTPSERVER_BAD_METHOD{405};
constexpr int HTTPSERVER_INTERNAL_ERROR{500};
constexpr int HTTPSERVER_UNAVAILABLE{503};

//! The content type of a reply whose handler named none (the server's own answers, JSON-RPC's 405): evhttp's.
constexpr const char* HTTPSERVER_DEFAULT_CONTENT_TYPE{"text/html; charset=ISO-8859-1"};
//! evhttp's limit of a head, counted without its line ends: what the guard passes on is never refused by it.
constexpr int HTTPSERVER_MAX_HEADERS_SIZE{static_cast<int>(HTTP_MAX_HEAD_SIZE)};
/** libevent's warnings: each text (its numbers folded) once a minute at most, and at most this many texts kept. */
constexpr std::chrono::seconds LIBEVENT_LOG_WINDOW{60};
constexpr size_t LIBEVENT_LOG_TEXTS{64};
/** The body a request the server answers itself (no handler, an unknown method, shutting down) may still bring, read
 *  and dropped so that the connection stays usable; a larger one is refused unread. */
constexpr uint64_t HTTPSERVER_UNSERVED_BODY{4096};

/**
 * Connections with requests that have not completed (their reply not yet sent), so that the
 * server object is freed only after every written reply has left. All methods take m_mutex.
 */
class HTTPConnectionTracker
{
public:
    void AddRequest(evhttp_request* req)
    {
        assert(req);
        const evhttp_connection* conn{evhttp_request_get_connection(req)};
        assert(conn);
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_tracker[conn];
    }

    void RemoveRequest(evhttp_request* req)
    {
        const evhttp_connection* conn{evhttp_request_get_connection(req)};
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_tracker.find(conn);
        if (it == m_tracker.end()) return;
        if (--it->second == 0) EraseLocked(it);
    }

    void RemoveConnection(const evhttp_connection* conn)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_tracker.find(conn);
        if (it != m_tracker.end()) EraseLocked(it);
    }

    size_t ActiveConnections()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_tracker.size();
    }

    /** Waits until no connection has a request whose reply is still to be sent, for at most `timeout`; false when
     *  some still have one then. */
    bool WaitForNoConnections(std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, timeout, [&] { return m_tracker.empty(); });
    }

private:
    using Map = std::unordered_map<const evhttp_connection*, uint64_t>;

    void EraseLocked(Map::iterator it)
    {
        m_tracker.erase(it);
        if (m_tracker.empty()) m_cond.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_cond;
    Map m_tracker; //!< requests not yet completed, per connection; never 0
};

/** A reply handed over by WriteReply, with its share of the reply budget when it is bounded. */
struct HTTPQueuedReply {
    evhttp_request* req;
    int status;
    std::optional<HTTPReplyBudget::Charge> charge;
    //! A bounded reply built while other replies spent the budget: the loop finds it room, or refuses it.
    bool unbudgeted{false};
};

/**
 * Replies handed over by WriteReply, waiting for the loop to send them. Many replies written while
 * the loop is busy leave through one activation of the reply event. All methods take m_mutex.
 */
class HTTPReplyQueue
{
public:
    /** Queues a reply; true when the caller must activate the reply event. */
    bool Push(HTTPQueuedReply reply)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_replies.push_back(std::move(reply));
        const bool activate{!m_activated};
        m_activated = true;
        return activate;
    }

    /** Moves the queued replies into `out` (emptied first); a later Push activates again. */
    void Take(std::vector<HTTPQueuedReply>& out)
    {
        out.clear();
        std::lock_guard<std::mutex> lock(m_mutex);
        out.swap(m_replies);
        m_activated = false;
    }

private:
    std::mutex m_mutex;
    std::vector<HTTPQueuedReply> m_replies;
    bool m_activated{false}; //!< the reply event was activated and has not taken the replies yet
};

/** One registered path handler. */
struct HTTPHandlerEntry {
    std::string prefix;
    bool exact_match;
    HTTPRequestHandler handler;
    HTTPHeadCheck head_check;
    bool bounded_replies;
    HTTPSmallReply small_reply;
    HTTPBuiltReply built_reply;
};

/** The answer to a bounded handler's request for which the bounded replies' budget has no room. */
constexpr std::string_view HTTPSERVER_UNREAD_REPLIES{"Too many unread replies; retry later"};

void RefuseUnreadReplies(HTTPRequest& request)
{
    const HTTPReplyBudget& budget{HTTPBoundedReplies()};
    LogWarning("Request rejected because %u bytes of replies wait for their clients to read them, and %u requests "
               "admitted are not built yet", budget.Bytes(), budget.Unbuilt());
    request.WriteReply(HTTPSERVER_UNAVAILABLE, HTTPSERVER_UNREAD_REPLIES);
}

/**
 * The bounded handlers' requests in the workers' hands: at most HTTP_BOUNDED_BUILDS at once, since a large reply
 * being built costs a multiple of its size before it is counted; the others wait here, in order, and the worker
 * that finished one runs the next. A flood of such requests so takes neither every worker nor the whole queue.
 * Whenever fewer than the maximum run, none waits. All methods take m_mutex.
 */
class HTTPBoundedLane
{
public:
    /** True: the item may go to the work queue now. False: it waits here (the lane took it). Loop thread. */
    bool Start(std::unique_ptr<HTTPClosure>& item)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_running < m_limit) {
            ++m_running;
            return true;
        }
        m_waiting.push_back(std::move(item));
        return false;
    }

    /** A started item did not reach the queue. */
    void Abandon()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        --m_running;
    }

    /** After a started item ran: the next waiting one for the same worker, or nothing (one fewer runs). */
    std::unique_ptr<HTTPClosure> Next()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_waiting.empty()) {
            --m_running;
            return nullptr;
        }
        std::unique_ptr<HTTPClosure> next{std::move(m_waiting.front())};
        m_waiting.pop_front();
        return next;
    }

    /** How many run at once from now on: set at the server's start. */
    void SetLimit(size_t limit)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_limit = std::max<size_t>(limit, 1);
    }

    /** Destroys what still waits (its requests answer 500); for a stop whose workers are gone. */
    void Clear()
    {
        std::deque<std::unique_ptr<HTTPClosure>> waiting;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            waiting.swap(m_waiting);
        }
    }

private:
    std::mutex m_mutex;
    size_t m_limit{HTTP_BOUNDED_BUILDS};
    size_t m_running{0};
    std::deque<std::unique_ptr<HTTPClosure>> m_waiting;
};

HTTPBoundedLane g_http_bounded_lane;

/** A request queued for a worker, with the handler that answers it. */
class HTTPWorkItem final : public HTTPClosure
{
public:
    HTTPWorkItem(std::unique_ptr<HTTPRequest> req, std::string path_in, HTTPRequestHandler handler_in, bool bounded)
        : bounded_replies{bounded}, request{std::move(req)}, path{std::move(path_in)}, handler{std::move(handler_in)}
    {
    }

    void run() override
    {
        if (!bounded_replies) {
            if (DroppedUnrun()) return;
            handler(request.get(), path);
            return;
        }
        if (m_in_lane) return RunBounded();
        // This request, then the requests that waited for this one's place, in order, on this worker. What one raises is caught
        // here, as the queue would: the place must pass on whatever happens.
        std::unique_ptr<HTTPClosure> next;
        for (auto* current{this}; current; current = static_cast<HTTPWorkItem*>(next.get())) {
            current->m_in_lane = true;
            WorkQueue<HTTPClosure>::RunHTTPWorkItem(*current);
            next = g_http_bounded_lane.Next();
        }
    }

    const bool bounded_replies;
    std::unique_ptr<HTTPRequest> request;

private:
    /**
     * A request whose connection closed before a worker took it (its client gone, or the connection closed to make
     * room) is not run: its reply would reach nobody. The reply given instead only frees it on the loop.
     */
    bool DroppedUnrun()
    {
        if (!request->Cancelled()) return false;
        request->WriteReply(HTTPSERVER_UNAVAILABLE);
        return true;
    }

    void RunBounded()
    {
        // Its share of the budget was given on the loop, where a reply of a client that reads none can be closed
        // for it.
        if (DroppedUnrun()) return;
        handler(request.get(), path);
    }

    std::string path;
    HTTPRequestHandler handler;
    bool m_in_lane{false}; //!< its turn in the bounded lane: run() answers only its own request
};

// The server's process-wide state. eventBase and g_evhttp are written on the start-up thread (and
// g_evhttp on the loop thread when it frees the server) and read by other threads, hence atomic.
std::atomic<event_base*> eventBase{nullptr};
//! Replies of the handlers registered as bounded (REST), in every connection's output, across the server's lives.
HTTPReplyBudget g_http_bounded_replies{HTTP_BOUNDED_REPLY_BYTES};
std::atomic<evhttp*> g_evhttp{nullptr};
std::thread g_http_thread;
std::vector<std::thread> g_http_workers;
std::unique_ptr<WorkQueue<HTTPClosure>> g_work_queue;
std::vector<evhttp_bound_socket*> g_bound_sockets; // guarded by g_bound_sockets_mutex once the loop runs
//! The loop pauses and resumes accepting at the connection cap while the start-up thread may remove the sockets.
std::mutex g_bound_sockets_mutex;
std::vector<CSubNet> g_rpc_allow_list;
HTTPConnectionTracker g_http_connections;
HTTPReplyQueue g_http_replies;
//! Every connection's bufferevent; exists from InitHTTPServer until the server object is freed.
std::unique_ptr<HTTPConnectionGuard> g_http_guard;
//! The body limit last set on the server object, for the decisions on request heads.
std::atomic<uint64_t> g_http_max_body{0};
//! Sends what g_http_replies holds, on the loop thread; exists from InitHTTPServer to StopHTTPServer.
std::unique_ptr<HTTPLoopEvent> g_reply_event;
//! Gives the allocator's free memory back a while after the last large reply left (HTTP_REPLY_RELEASE_DELAY); exists
//! from InitHTTPServer until every connection is gone in StopHTTPServer.
std::unique_ptr<HTTPLoopEvent> g_release_memory_event;

//! Set by InterruptHTTPServer: every new request is answered 503. Read on the loop thread.
std::atomic<bool> g_http_rejecting{false};

//! Guards scheduling work onto the loop from other threads (the body-limit refresh) against the
//! base being freed. While g_http_stopping is set nothing new is scheduled.
std::mutex g_http_state_mutex;
bool g_http_stopping{false};

std::mutex g_http_handlers_mutex;
std::vector<HTTPHandlerEntry> g_http_handlers; // guarded by g_http_handlers_mutex

std::once_flag g_http_evthread_once;

/** Hands a request to the workers, a bounded one through the bounded lane; answers 503 where the queue is full. */
void DispatchWork(std::unique_ptr<HTTPWorkItem> work)
{
    HTTPWorkItem& refused{*work};
    const bool bounded{work->bounded_replies};
    std::unique_ptr<HTTPClosure> item{std::move(work)};
    assert(g_work_queue);
    if (bounded && !g_http_bounded_lane.Start(item)) return;
    if (g_work_queue->Enqueue(item)) return;
    if (bounded) g_http_bounded_lane.Abandon();
    LogWarning("Request rejected because http work queue depth exceeded, it can be increased with the -rpcworkqueue= setting");
    refused.request->WriteReply(HTTPSERVER_UNAVAILABLE, "Work queue depth exceeded");
}

/** A bounded request, its start told to the guard, waiting on the loop for its reply's room (WaitForReplyRoom). */
class HTTPBoundedAdmission final : public HTTPReplyRoomWaiter
{
public:
    explicit HTTPBoundedAdmission(std::unique_ptr<HTTPWorkItem> work) : m_work{std::move(work)} {}

    void Served(std::optional<HTTPReplyBudget::Charge> room) override
    {
        HTTPRequest& request{*m_work->request};
        // Its connection closed meanwhile, or the server stops: the reply only frees the request.
        if (request.Cancelled() || g_http_rejecting.load()) return request.WriteReply(HTTPSERVER_UNAVAILABLE);
        if (!room) return RefuseUnreadReplies(request);
        request.ChargeReplyTo(std::move(*room));
        DispatchWork(std::move(m_work));
    }

private:
    std::unique_ptr<HTTPWorkItem> m_work;
};

/**
 * The budget share of a bounded reply for the connection of `bev` (null: none), on the loop thread: admitted while
 * the replies charged are below the bound; past it, the share of the reply whose client takes it slowest, whose
 * connection is closed for it (HTTPConnectionGuard::TakeReplyRoom). Nothing when neither is to be had.
 */
std::optional<HTTPReplyBudget::Charge> BoundedReplyRoom(bufferevent* bev)
{
    std::optional<HTTPReplyBudget::Charge> charge{HTTPBoundedReplies().Admit()};
    if (!charge && bev && g_http_guard) charge = g_http_guard->TakeReplyRoom(bev);
    return charge;
}

/**
 * On the loop thread: a bounded reply built while other replies spent the budget is sent with the room of one whose
 * client takes it slowest, when one may be closed; otherwise it is dropped unsent, and refused as on arrival.
 */
void FitUnbudgetedReply(HTTPQueuedReply& reply, bufferevent* bev)
{
    evbuffer* body{evhttp_request_get_output_buffer(reply.req)};
    if (std::optional<HTTPReplyBudget::Charge> room{BoundedReplyRoom(bev)}) {
        if (room->Add(evbuffer_get_length(body))) {
            reply.charge = std::move(room);
            return;
        }
    }
    LogWarning("Reply dropped unsent because %u bytes of replies wait for their clients to read them",
               HTTPBoundedReplies().Bytes());
    evbuffer_drain(body, evbuffer_get_length(body));
    // The handler's headers go with its body; whether the connection closes stays as the reply said.
    evkeyvalq* headers{evhttp_request_get_output_headers(reply.req)};
    const char* connection{evhttp_find_header(headers, "Connection")};
    const std::string close{connection ? connection : ""};
    evhttp_clear_headers(headers);
    if (!close.empty()) evhttp_add_header(headers, "Connection", close.c_str());
    evbuffer_add(body, HTTPSERVER_UNREAD_REPLIES.data(), HTTPSERVER_UNREAD_REPLIES.size());
    reply.status = HTTPSERVER_UNAVAILABLE;
}

HTTPMethod HTTPMethodFromName(std::string_view name)
{
    for (const HTTPMethod method : {HTTPMethod::GET, HTTPMethod::POST, HTTPMethod::HEAD, HTTPMethod::PUT}) {
        if (name == HTTPMethodName(method)) return method;
    }
    return HTTPMethod::UNKNOWN;
}

HTTPMethod HTTPMethodFromCommand(evhttp_cmd_type type)
{
    switch (type) {
    case EVHTTP_REQ_GET: return HTTPMethod::GET;
    case EVHTTP_REQ_POST: return HTTPMethod::POST;
    case EVHTTP_REQ_HEAD: return HTTPMethod::HEAD;
    case EVHTTP_REQ_PUT: return HTTPMethod::PUT;
    default: return HTTPMethod::UNKNOWN;
    }
}

int HTTPServerIntOption(const std::string& option, int64_t default_value)
{
    // Read as 64 bits and used as an int, as the options have always been.
    return static_cast<int>(g_args_manager.GetIntOption(option, default_value));
}

uint16_t HTTPServerPort()
{
    const std::optional<int64_t> port{g_args_manager.GetOptionalInt("-rpcport")};
    return port ? static_cast<uint16_t>(*port) : CurrentBaseChainParams().rpc_port;
}

void http_reject_request_cb(evhttp_request* req, void*)
{
    LogDebug(VNLog::HTTP, "Rejecting request while shutting down\n");
    evhttp_send_error(req, HTTPSERVER_UNAVAILABLE, nullptr);
}

void HTTPRequestCompleted(evhttp_request* req, void*)
{
    g_http_connections.RemoveRequest(req);
    // The connection's next request may come in now.
    evhttp_connection* conn{evhttp_request_get_connection(req)};
    if (conn && g_http_guard) g_http_guard->RequestDone(evhttp_connection_get_bufferevent(conn));
}

void HTTPSetAccepting(bool accept)
{
    std::lock_guard<std::mutex> lock(g_bound_sockets_mutex);
    for (evhttp_bound_socket* socket : g_bound_sockets) {
        evconnlistener* listener{evhttp_bound_socket_get_listener(socket)};
        if (accept) {
            evconnlistener_enable(listener);
        } else {
            evconnlistener_disable(listener);
        }
    }
}

/** The handler entry whose prefix matches `uri`; caller holds g_http_handlers_mutex. */
std::vector<HTTPHandlerEntry>::const_iterator FindHTTPHandler(const std::string& uri)
{
    return std::find_if(g_http_handlers.begin(), g_http_handlers.end(), [&](const HTTPHandlerEntry& e) {
        return e.exact_match ? uri == e.prefix : uri.starts_with(e.prefix);
    });
}

void HTTPConnectionClosed(evhttp_connection* conn, void*) { g_http_connections.RemoveConnection(conn); }

/** A listener's accept failed (not for a reason libevent retries at once): the guard decides what follows. */
void HTTPAcceptFailed(evconnlistener*, void*)
{
    const int error{EVUTIL_SOCKET_ERROR()};
    if (g_http_guard) g_http_guard->AcceptFailed(error);
}

void http_request_cb(evhttp_request* req, void* arg)
{
    // Every answered request lets the connection's next one in, also a refused one.
    evhttp_request_set_on_complete_cb(req, &HTTPRequestCompleted, nullptr);
    if (g_http_rejecting.load()) {
        http_reject_request_cb(req, nullptr);
        return;
    }
    g_http_connections.AddRequest(req);
    evhttp_connection* conn{evhttp_request_get_connection(req)};
    evhttp_connection_set_closecb(conn, &HTTPConnectionClosed, nullptr);
    bufferevent* bev{evhttp_connection_get_bufferevent(conn)};

    auto hreq{std::make_unique<HTTPRequest>(req, *static_cast<const util::SignalInterrupt*>(arg))};

    const CService peer{hreq->PeerAddress()};
    if (!HTTPClientAllowed(peer)) {
        LogDebug(VNLog::HTTP, "HTTP request from %s rejected: Client network is not allowed RPC access\n",
                 peer.AddressPortText());
        hreq->WriteReply(HTTPSERVER_FORBIDDEN);
        return;
    }
    const HTTPMethod method{hreq->MethodOf()};
    if (method == HTTPMethod::UNKNOWN) {
        LogDebug(VNLog::HTTP, "HTTP request from %s rejected: Unknown HTTP request method\n", peer.AddressPortText());
        hreq->WriteReply(HTTPSERVER_BAD_METHOD);
        return;
    }
    const std::string uri{hreq->RequestURI()};
    LogDebug(VNLog::HTTP, "Received a %s request for %s from %s\n", HTTPMethodName(method),
             FilterSafeChars(uri, SafeSet::Uri, true).substr(0, 100), peer.AddressPortText());
    // What the head check answered takes no worker and no place in the queue.
    if (g_http_guard) {
        if (auto [status, body] = g_http_guard->LoopAnswer(bev); status != 0) {
            hreq->WriteReply(status, body);
            return;
        }
    }

    // Held through the enqueue, so that a handler cannot be removed while a request is matched to it.
    std::lock_guard<std::mutex> lock(g_http_handlers_mutex);
    const auto match{FindHTTPHandler(uri)};
    if (match == g_http_handlers.end()) {
        hreq->WriteReply(HTTPSERVER_NOT_FOUND);
        return;
    }
    std::string path{uri.substr(match->prefix.size())};
    const bool bounded{match->bounded_replies && !(match->small_reply && match->small_reply(path))};
    const bool built{bounded && match->built_reply && match->built_reply(path)};
    // Its client is watched while it waits for its reply's room or for a worker, and while a worker has it.
    if (g_http_guard) hreq->SetCancellation(g_http_guard->RequestStarted(bev));
    auto work{std::make_unique<HTTPWorkItem>(std::move(hreq), std::move(path), match->handler, bounded)};
    if (!bounded) return DispatchWork(std::move(work));
    // Its share of the budget counts from here, the size expected of it until it is built, so that requests waiting
    // for a worker count too; refused here already when no room can be had for it, so that such requests take no
    // place in the queue and the bounded lane's line stays within what the budget holds.
    auto admission{std::make_unique<HTTPBoundedAdmission>(std::move(work))};
    if (g_http_guard && bev) {
        return g_http_guard->WaitForReplyRoom(bev, HTTPBoundedReplies(), std::move(admission), built);
    }
    admission->Served(HTTPBoundedReplies().Admit(built));
}

/** Set on the thread that runs the loop: a give-back asked there would wait for itself. */
thread_local bool g_on_http_loop{false};

void ThreadHTTP(event_base* base)
{
    g_on_http_loop = true;
    util::SetThreadNameWithPrefix("http");
    LogDebug(VNLog::HTTP, "Entering http event loop\n");
    // The loop must outlive its listening sockets: StopHTTPServer removes them before it frees the
    // server object on this thread, and that free ends the loop.
    event_base_loop(base, EVLOOP_NO_EXIT_ON_EMPTY);
    LogDebug(VNLog::HTTP, "Exited http event loop\n");
}

void HTTPWorkerThread(WorkQueue<HTTPClosure>* queue, int worker_num)
{
    util::SetThreadNameWithPrefix(textformat::format("httpworker.%i", worker_num));
    queue->Run();
}

/** Runs on the loop thread: frees the server object and ends the loop. */
void HTTPFreeServerOnLoop(evutil_socket_t, short, void* arg)
{
    // Before their requests go with their connections.
    if (g_http_guard) g_http_guard->EndReplyRoomWaits();
    evhttp_free(g_evhttp.exchange(nullptr));
    event_base_loopexit(static_cast<event_base*>(arg), nullptr);
}

void HTTPFreeBoundSockets(evhttp* http)
{
    // Taken out first: the loop may be pausing or resuming the listeners, and freeing one takes its lock.
    std::vector<evhttp_bound_socket*> sockets;
    {
        std::lock_guard<std::mutex> lock(g_bound_sockets_mutex);
        sockets.swap(g_bound_sockets);
    }
    for (evhttp_bound_socket* socket : sockets) evhttp_del_accept_socket(http, socket);
}

} // namespace

// --- Allow list and binding -----------------------------------------------------------------------

bool InitHTTPAllowList()
{
    g_rpc_allow_list.clear();
    const std::optional<CNetAddr> localv4{ResolveHost("127.0.0.1", /*allow_lookup=*/false, g_name_lookup)};
    const std::optional<CNetAddr> localv6{ResolveHost("::1", /*allow_lookup=*/false, g_name_lookup)};
    if (!localv4 || !localv6) {
        // Only a name-lookup function that refuses numeric texts gets here.
        LogError("Unable to parse the loopback addresses of the RPC allow list");
        return false;
    }
    g_rpc_allow_list.emplace_back(*localv4, uint8_t{8});
    g_rpc_allow_list.emplace_back(*localv6);
    for (const std::string& allow : g_args_manager.GetStringList("-rpcallowip")) {
        const CSubNet subnet{ParseSubNet(allow)};
        if (!subnet.IsValid()) {
            ReportInitError(bilingual_str::FromPlainText(textformat::format(
                "Invalid -rpcallowip subnet specification: %s. Valid values are a single IP (e.g. 1.2.3.4), a "
                "network/netmask (e.g. 1.2.3.4/255.255.255.0), a network/CIDR (e.g. 1.2.3.4/24), all ipv4 "
                "(0.0.0.0/0), or all ipv6 (::/0). RFC4193 is allowed only if -cjdnsreachable=0.",
                allow)));
            return false;
        }
        g_rpc_allow_list.push_back(subnet);
    }
    std::string allowed;
    for (const CSubNet& subnet : g_rpc_allow_list) allowed += subnet.ToString() + " ";
    LogDebug(VNLog::HTTP, "Allowing HTTP connections from: %s\n", allowed);
    return true;
}

bool HTTPClientAllowed(const CNetAddr& addr)
{
    if (!addr.HasUsableBytes()) return false;
    return std::any_of(g_rpc_allow_list.begin(), g_rpc_allow_list.end(),
                       [&](const CSubNet& subnet) { return subnet.Contains(addr); });
}

namespace {
/**
 * Whether evhttp reads a body for a request of this method. For one it reads none of (HEAD, TRACE), what the client
 * sent as a body would be read as its next request, which the head check never saw: such a body is refused unread.
 */
bool EvhttpReadsBody(std::string_view method) { return method != "HEAD" && method != "TRACE"; }

/** The verdict on a head, whatever the method reads. */
HTTPHeadVerdict DecideHTTPRequestHeadFor(const HTTPRequestHead& head, const CService& peer)
{
    HTTPHeadVerdict verdict;
    if (!HTTPClientAllowed(peer)) {
        verdict.refuse_status = HTTPSERVER_FORBIDDEN;
        return verdict;
    }
    // The request callback answers what cannot be served, as before.
    verdict.max_body = HTTPSERVER_UNSERVED_BODY;
    const HTTPMethod method{HTTPMethodFromName(head.method)};
    if (g_http_rejecting.load() || method == HTTPMethod::UNKNOWN) return verdict;
    HTTPHeadCheck check;
    {
        std::lock_guard<std::mutex> lock(g_http_handlers_mutex);
        const auto match{FindHTTPHandler(head.uri)};
        if (match == g_http_handlers.end()) return verdict;
        check = match->head_check;
    }
    const uint64_t limit{g_http_max_body.load()};
    if (!check) {
        verdict.max_body = limit;
        return verdict;
    }
    verdict = check(head, method, peer);
    verdict.max_body = std::min(verdict.max_body, limit);
    return verdict;
}
} // namespace

HTTPHeadVerdict DecideHTTPRequestHead(const HTTPRequestHead& head, const CService& peer)
{
    HTTPHeadVerdict verdict{DecideHTTPRequestHeadFor(head, peer)};
    if (!EvhttpReadsBody(head.method)) verdict.max_body = 0;
    return verdict;
}


evhttp_bound_socket* my_bind_socket_with_handle(evhttp* http, const char* address, uint16_t port,
                                               bool& interface_unavailable)
{
    evutil_addrinfo* result{nullptr};
    evutil_socket_t fd{-1};
    // Closes the socket and frees the lookup result while keeping the socket error for the caller.
    const auto fail = [&](bool close_socket) -> evhttp_bound_socket* {
        const int err{EVUTIL_SOCKET_ERROR()};
        if (close_socket) evutil_closesocket(fd);
        if (result) evutil_freeaddrinfo(result);
        EVUTIL_SET_SOCKET_ERROR(err);
        return nullptr;
    };

    if (address == nullptr && port == 0) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd == -1) {
            LogInfo("libevent: socket: %s\n", evutil_socket_error_to_string(EVUTIL_SOCKET_ERROR()));
            return nullptr;
        }
    } else {
        evutil_addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = EVUTIL_AI_PASSIVE | EVUTIL_AI_ADDRCONFIG;
        const std::string port_text{textformat::format("%d", port)};
        const int ai_result{evutil_getaddrinfo(address, port_text.c_str(), &hints, &result)};
        if (ai_result != 0) {
            switch (ai_result) {
#ifdef EAI_NODATA
            case EAI_NODATA:
                LogInfo("evutil_getaddrinfo doesn't support IPv6; cannot bind %s:%d\n", address ? address : "", port);
                interface_unavailable = true;
                break;
#endif
            case EVUTIL_EAI_ADDRFAMILY:
            case EVUTIL_EAI_FAMILY:
            case EVUTIL_EAI_SOCKTYPE:
                interface_unavailable = true;
                break;
            case EVUTIL_EAI_SYSTEM:
                LogInfo("libevent: getaddrinfo\n");
                break;
            default:
                LogInfo("libevent: getaddrinfo: %s\n", evutil_gai_strerror(ai_result));
                break;
            }
            return nullptr;
        }
        if (result == nullptr) return nullptr;
        fd = socket(result->ai_family, SOCK_STREAM, 0);
        if (fd == -1) return fail(/*close_socket=*/false);
    }

    const int on{1};
    if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) != 0) return fail(true);
    if (evutil_make_socket_nonblocking(fd) < 0) return fail(true);
    if (evutil_make_listen_socket_reuseable(fd) < 0) return fail(true);
    if (result && bind(fd, result->ai_addr, result->ai_addrlen) == -1) return fail(true);
    if (listen(fd, LISTEN_BACKLOG) == -1) {
        const int err{EVUTIL_SOCKET_ERROR()};
        LogInfo("libevent: %s: listen\n", "my_bind_socket_with_handle");
        EVUTIL_SET_SOCKET_ERROR(err);
        return fail(true);
    }
    if (result) evutil_freeaddrinfo(result);
    evhttp_bound_socket* handle{evhttp_accept_socket_with_handle(http, fd)};
    if (handle == nullptr) evutil_closesocket(fd);
    return handle;
}

bool HTTPBindAddresses(evhttp* http)
{
    const uint16_t http_port{HTTPServerPort()};
    const std::vector<std::string> allow_ips{g_args_manager.GetStringList("-rpcallowip")};
    const std::vector<std::string> binds{g_args_manager.GetStringList("-rpcbind")};
    std::vector<std::pair<std::string, uint16_t>> endpoints;

    const bool default_mode{allow_ips.empty() || binds.empty()};
    if (default_mode) {
        endpoints.emplace_back("::1", http_port);
        endpoints.emplace_back("127.0.0.1", http_port);
        if (!allow_ips.empty()) {
            LogWarning("Option -rpcallowip was specified without -rpcbind; this doesn't usually make sense");
        }
        if (!binds.empty()) {
            ReportInitWarning(bilingual_str::FromLiteral(
                _("Option -rpcbind was ignored because -rpcallowip was not specified, refusing to allow everyone to connect\n")));
        }
    } else {
        for (const std::string& bind : binds) {
            uint16_t port{http_port};
            std::string host;
            if (!SplitHostAndPort(bind, port, host)) {
                LogError("%s\n", common::InvalidPortMessage("-rpcbind", bind).untranslated);
                return false;
            }
            endpoints.emplace_back(host, port);
        }
    }

    int failures{0};
    for (const auto& [host, port] : endpoints) {
        LogInfo("Binding RPC on address %s port %i\n", host, port);
        bool interface_unavailable{false};
        // A failed name lookup leaves errno alone; clear it so that no stale code is mistaken for ours.
        errno = 0;
        evhttp_bound_socket* bind_handle{
            my_bind_socket_with_handle(http, host.empty() ? nullptr : host.c_str(), port, interface_unavailable)};
        if (bind_handle) {
            LogDebug(VNLog::LIBEVENT, "libevent: Bound to port %d - Awaiting connections ... \n", port);
            const std::optional<CNetAddr> addr{ResolveHost(host, /*allow_lookup=*/false, g_name_lookup)};
            if (host.empty() || (addr && addr->IsUnspecified())) {
                LogWarning("The RPC server is not safe to expose to untrusted networks such as the public internet");
            }
            evconnlistener_set_error_cb(evhttp_bound_socket_get_listener(bind_handle), &HTTPAcceptFailed);
            const evutil_socket_t fd{evhttp_bound_socket_get_fd(bind_handle)};
            const int one{1};
            if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) != 0) {
                LogInfo("WARNING: Unable to set TCP_NODELAY on RPC server socket, continuing anyway\n");
            }
            g_bound_sockets.push_back(bind_handle);
            continue;
        }
        const int err{EVUTIL_SOCKET_ERROR()};
        if (default_mode && (err == ENOENT || err == EADDRNOTAVAIL || err == EOPNOTSUPP || interface_unavailable)) {
            LogInfo("Binding RPC on address %s port %i failed, error ignored because interface was unavailable.\n",
                    host, port);
        } else {
            LogWarning("Binding RPC on address %s port %i failed (Error: %s).", host, port, SocketErrorString(err));
            ++failures;
        }
    }
    if (failures > 0) {
        HTTPFreeBoundSockets(http);
        return false;
    }
    return true;
}

namespace {
std::string LibeventLogKey(std::string_view text)
{
    // A message repeated with other numbers (descriptors, counts, addresses) is the same message.
    std::string key;
    for (const char c : text) {
        const bool digit{c >= '0' && c <= '9'};
        if (!digit) {
            key += c;
        } else if (key.empty() || key.back() != '#') {
            key += '#';
        }
    }
    return key;
}
} // namespace

void libevent_log_cb(int severity, const char* msg)
{
    VNLog::Level level;
    switch (severity) {
    case EVENT_LOG_DEBUG: level = VNLog::Level::Debug; break;
    case EVENT_LOG_MSG: level = VNLog::Level::Info; break;
    case EVENT_LOG_WARN: level = VNLog::Level::Warning; break;
    default: level = VNLog::Level::Error; break;
    }
    if (level == VNLog::Level::Debug) {
        LogPrintLevel(VNLog::LIBEVENT, level, "%s\n", msg);
        return;
    }
    if (!GetGlobalLogger().IsCategoryLevelEnabled(VNLog::LIBEVENT, level)) return;
    // Limited per text here rather than by the logger's limit per source line, which would hold back every later
    // message of libevent, whatever it says, for the rest of the logger's window.
    static HTTPLogLimiter limiter{LIBEVENT_LOG_WINDOW, LIBEVENT_LOG_TEXTS};
    const std::optional<uint64_t> held_back{limiter.Admit(LibeventLogKey(msg))};
    if (!held_back) return;
    if (*held_back == 0) {
        FormatAndLogLine(std::source_location::current(), VNLog::LIBEVENT, level, /*should_ratelimit=*/false, "%s\n",
                         msg);
    } else {
        FormatAndLogLine(std::source_location::current(), VNLog::LIBEVENT, level, /*should_ratelimit=*/false,
                         "%s (and %u more such lines since the last one)\n", msg, *held_back);
    }
}

void SetLibeventDebugLogging(bool enable) { event_enable_debug_logging(enable ? EVENT_DBG_ALL : EVENT_DBG_NONE); }

// --- Server life ----------------------------------------------------------------------------------

namespace {
/**
 * Each connection holds a descriptor, and so does one newcomer beyond the cap (a connection closed to make room gives
 * its own back at once). Beside them the node holds what it holds now, the server's listeners among them, and keeps
 * what start-up gave the peers (their automatic connections and the core reserve) and an allowance for the files it
 * opens later (init::ShareDescriptors). Where fewer are available, the guard keeps fewer connections: at the cap it
 * closes one for a newcomer, while an accept that finds no descriptor would leave the newcomer waiting in the listen
 * queue with every connection held by whoever holds it. Start-up's option checks lowered the peers' connections where
 * the server's floor would not fit beside them; what the start opened since comes out of the allowance, so that the
 * server keeps its floor.
 */
void FitHTTPConnections(HTTPConnectionGuard& guard, size_t wanted_connections)
{
    const int64_t held{OpenFileDescriptorCount()};
    const int64_t automatic{g_max_automatic_connections};
    const int64_t wanted_fds{held + automatic + g_core_reserved_fds + init::MAX_LATER_FILES_FDS + 1 +
                             static_cast<int64_t>(wanted_connections)};
    const int fds{RaiseFileDescriptorLimit(static_cast<int>(std::min<int64_t>(wanted_fds, std::numeric_limits<int>::max())))};
    const size_t kept{init::ShareDescriptors(fds, held, g_core_reserved_fds, automatic, wanted_connections,
                                             init::MinHTTPConnections(g_args_manager))
                          .http_connections};
    if (kept >= wanted_connections) return;
    guard.LimitConnections(kept);
    // Advice that, followed, gives the server more: the figures that let it keep all it was asked for.
    const init::DescriptorAdvice advice{init::AdviseDescriptors(
        fds, held, g_core_reserved_fds, automatic,
        init::AskedAutomaticConnections(g_args_manager, g_core_reserved_fds), wanted_connections)};
    const std::string ulimit{textformat::format("raise the process's open-file limit to %d (ulimit -n %d)",
                                                advice.open_files, advice.open_files)};
    const std::string mend{
        advice.max_connections
            ? textformat::format("Lower -maxconnections to %d, or %s, to keep them all", *advice.max_connections, ulimit)
            : textformat::format("To keep them all, %s; or set -rpcmaxconnections=%u to keep these without this "
                                 "warning",
                                 ulimit, guard.MaxConnections())};
    ReportInitWarning(bilingual_str::FromPlainText(textformat::format(
        "Only %d file descriptors are available, %d are wanted for -rpcmaxconnections=%u; the HTTP server keeps at "
        "most %u connections. %s",
        fds, wanted_fds, wanted_connections, guard.MaxConnections(), mend)));
}
} // namespace

bool InitHTTPServer(const util::SignalInterrupt& interrupt)
{
    if (!InitHTTPAllowList()) return false;
    g_http_bounded_lane.SetLimit(HTTPBoundedBuilds(GetNumCores()));

    event_set_log_callback(&libevent_log_cb);
    SetLibeventDebugLogging(GetGlobalLogger().IsCategoryEnabled(VNLog::LIBEVENT));
    // Workers append to request buffers and activate events while the loop runs.
    std::call_once(g_http_evthread_once, [] {
        if (evthread_use_pthreads() != 0) throw std::runtime_error("cannot enable libevent's thread support");
    });

    // A timer runs at least as long as it was armed for: a refused login's delay, a server timeout or a client's
    // grace would otherwise end early, by what a busy pass took before it was armed (the loop's cached time) and by
    // the coarse clock's tick of a few milliseconds the loop reads by default.
    event_config* config{event_config_new()};
    if (!config) throw std::runtime_error("cannot create event_config");
    event_config_set_flag(config, EVENT_BASE_FLAG_NO_CACHE_TIME | EVENT_BASE_FLAG_PRECISE_TIMER);
    event_base* base{event_base_new_with_config(config)};
    event_config_free(config);
    if (!base) throw std::runtime_error("cannot create event_base");
    evhttp* http{evhttp_new(base)};
    if (!http) {
        LogError("Couldn't create evhttp. Exiting.");
        event_base_free(base);
        return false;
    }
    const int64_t timeout{g_args_manager.GetIntOption("-rpcservertimeout", DEFAULT_HTTP_SERVER_TIMEOUT)};
    const int timeout_secs{static_cast<int>(
        std::clamp<int64_t>(timeout, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()))};
    // Each accepted connection reaches evhttp through its guard, which keeps the server timeout (evhttp gets none).
    HTTPGuardOptions guard_options;
    guard_options.request_timeout = std::chrono::seconds{std::max(timeout_secs, 1)};
    if (g_args_manager.IsTestOptionGiven("untaken_by_timeouts")) guard_options.untaken_least = std::chrono::seconds{0};
    guard_options.max_connections = init::WantedHTTPConnections(g_args_manager);
    guard_options.min_connections = init::MinHTTPConnections(g_args_manager);
    const size_t wanted_connections{guard_options.max_connections};
    // Connections beyond the cap wait in the listen backlog while the server is paused or busy; once the backlog is
    // full the system drops further attempts, and their clients retry only after a second or more.
    if (const std::optional<int> backlog{SystemMaxListenBacklog()};
        backlog && static_cast<size_t>(*backlog) < wanted_connections) {
        LogWarning("The system limits the RPC server's listen backlog to %d connections (net.core.somaxconn), fewer "
                   "than -rpcmaxconnections=%u; connection attempts beyond the backlog are dropped and retried by "
                   "the system after a second or more",
                   *backlog, wanted_connections);
    }
    guard_options.decide = &DecideHTTPRequestHead;
    guard_options.set_accepting = &HTTPSetAccepting;
    g_http_guard = std::make_unique<HTTPConnectionGuard>(base, std::move(guard_options));
    evhttp_set_bevcb(http, [](event_base*, void*) { return g_http_guard->NewConnection(); }, nullptr);
    evhttp_set_max_headers_size(http, HTTPSERVER_MAX_HEADERS_SIZE);
    // Set here, as HEAD replies, to which evhttp adds none, name it too.
    evhttp_set_default_content_type(http, HTTPSERVER_DEFAULT_CONTENT_TYPE);
    // Let every method libevent knows reach the request callback, which answers the ones it does
    // not serve with 405 (libevent itself would answer 501).
    evhttp_set_allowed_methods(http, EVHTTP_REQ_GET | EVHTTP_REQ_POST | EVHTTP_REQ_HEAD | EVHTTP_REQ_PUT |
                                         EVHTTP_REQ_DELETE | EVHTTP_REQ_OPTIONS | EVHTTP_REQ_TRACE |
                                         EVHTTP_REQ_CONNECT | EVHTTP_REQ_PATCH);
    if (!ApplyHTTPMaxBodySize(http)) {
        evhttp_free(http);
        g_http_guard.reset();
        event_base_free(base);
        return false;
    }
    evhttp_set_gencb(http, &http_request_cb, const_cast<util::SignalInterrupt*>(&interrupt));
    if (!HTTPBindAddresses(http)) {
        LogError("Unable to bind all endpoints for RPC server");
        evhttp_free(http);
        g_http_guard.reset();
        event_base_free(base);
        return false;
    }
    FitHTTPConnections(*g_http_guard, wanted_connections);
    LogDebug(VNLog::HTTP, "Initialized HTTP server\n");
    const int depth{std::max(HTTPServerIntOption("-rpcworkqueue", DEFAULT_HTTP_WORKQUEUE), 1)};
    LogDebug(VNLog::HTTP, "creating work queue of depth %d\n", depth);
    g_work_queue = std::make_unique<WorkQueue<HTTPClosure>>(static_cast<size_t>(depth));

    g_reply_event = std::make_unique<HTTPLoopEvent>(base, false, [] {
        // Only the loop thread runs this, so one buffer serves every batch.
        static std::vector<HTTPQueuedReply> batch;
        g_http_replies.Take(batch);
        for (HTTPQueuedReply& reply : batch) {
            evhttp_connection* conn{evhttp_request_get_connection(reply.req)};
            bufferevent* bev{conn ? evhttp_connection_get_bufferevent(conn) : nullptr};
            if (reply.unbudgeted) FitUnbudgetedReply(reply, bev);
            // The connection gives the charge back as the reply reaches its socket; without one (it closed
            // meanwhile) the charge goes with the batch.
            if (reply.charge && bev && g_http_guard) g_http_guard->ChargeReply(bev, std::move(*reply.charge));
            evhttp_send_reply(reply.req, reply.status, nullptr, nullptr);
        }
        batch.clear();
    });

    g_release_memory_event = std::make_unique<HTTPLoopEvent>(base, false, [] { ReleaseFreeHeapMemory(); });
    // Others who free much at once (a wallet's unload) share the large replies' delayed release.
    SetHeapReleaseRequester([] {
        timeval delay{HTTP_REPLY_RELEASE_DELAY.count(), 0};
        g_release_memory_event->Fire(&delay);
    });

    g_http_rejecting = false;
    std::lock_guard<std::mutex> lock(g_http_state_mutex);
    g_http_stopping = false;
    eventBase = base;
    g_evhttp = http;
    return true;
}

void StartHTTPServer()
{
    assert(eventBase.load() && g_work_queue);
    const int rpc_threads{std::max(HTTPServerIntOption("-rpcthreads", DEFAULT_HTTP_THREADS), 1)};
    LogInfo("Starting HTTP server with %d worker threads\n", rpc_threads);
    g_http_thread = std::thread(&ThreadHTTP, eventBase.load());
    for (int i = 0; i < rpc_threads; ++i) {
        g_http_workers.emplace_back(&HTTPWorkerThread, g_work_queue.get(), i);
    }
    // The node's own files take descriptors back from the connections while the loop runs to close them.
    util::SetDescriptorGiver([](size_t count, bool keep_floor) {
        // The loop answers a give-back only when it runs: asked from within it, none can be had now.
        return g_on_http_loop ? size_t{0} : g_http_guard->GiveBack(count, keep_floor);
    });
}

void InterruptHTTPServer()
{
    LogDebug(VNLog::HTTP, "Interrupting HTTP server\n");
    // The request callback tests this flag first; swapping libevent's callback from this thread
    // would race with the loop reading it.
    if (g_evhttp.load()) g_http_rejecting = true;
    if (g_work_queue) g_work_queue->Interrupt();
}

void StopHTTPServer()
{
    LogDebug(VNLog::HTTP, "Stopping HTTP server\n");
    // Once the calls in progress returned, no file of the node waits for a loop that is about to end.
    util::SetDescriptorGiver({});
    if (g_work_queue) {
        LogDebug(VNLog::HTTP, "Waiting for HTTP worker threads to exit\n");
        // Joining workers of a running queue would wait forever; interrupting twice is harmless.
        g_work_queue->Interrupt();
        for (std::thread& worker : g_http_workers) worker.join();
        g_http_workers.clear();
        g_http_bounded_lane.Clear();
    }
    if (evhttp* http = g_evhttp.load()) HTTPFreeBoundSockets(http);
    if (const size_t n = g_http_connections.ActiveConnections(); n != 0) {
        LogDebug(VNLog::HTTP, "Waiting for %d connections to stop HTTP server\n", n);
    }
    // A client that reads its reply slowly, or not at all, would hold the stop for as long as it likes: what has
    // not left by then goes with the server.
    if (!g_http_connections.WaitForNoConnections(HTTP_STOP_REPLY_WAIT)) {
        LogInfo("Replies to %u HTTP connections were not sent within %d seconds; the stop closes those connections",
                g_http_connections.ActiveConnections(), HTTP_STOP_REPLY_WAIT.count());
    }

    event_base* base{eventBase.load()};
    {
        // From here on nothing new is scheduled onto the loop from outside it.
        std::lock_guard<std::mutex> lock(g_http_state_mutex);
        g_http_stopping = true;
    }
    const bool loop_running{g_http_thread.joinable()};
    if (g_evhttp.load()) {
        if (loop_running) {
            if (event_base_once(base, -1, EV_TIMEOUT, &HTTPFreeServerOnLoop, base, nullptr) != 0) {
                // Could not schedule the free: end the loop instead and free the server below.
                event_base_loopbreak(base);
            }
        } else {
            // The loop never ran, so nothing else touches the server: free it here, not on a loop
            // that would never run the free.
            evhttp_free(g_evhttp.exchange(nullptr));
        }
    }
    if (base) {
        LogDebug(VNLog::HTTP, "Waiting for HTTP event thread to exit\n");
        if (loop_running) {
            g_http_thread.join();
            if (evhttp* left = g_evhttp.exchange(nullptr)) evhttp_free(left);
        } else {
            // Runs what was queued for a loop that never started (a body-limit update), so that
            // such one-shot work is released rather than leaked with the base.
            event_base_loop(base, EVLOOP_NONBLOCK);
        }
        g_reply_event.reset();
        // The server object, and with it every connection, is gone.
        g_http_guard.reset();
        // So is every reply buffer whose cleanup could schedule a release.
        SetHeapReleaseRequester(nullptr);
        g_release_memory_event.reset();
        std::lock_guard<std::mutex> lock(g_http_state_mutex);
        eventBase = nullptr;
        event_base_free(base);
    }
    g_work_queue.reset();
    LogDebug(VNLog::HTTP, "Stopped HTTP server\n");
}

event_base* GetHTTPEventBase() { return eventBase.load(); }

HTTPReplyBudget& HTTPBoundedReplies() { return g_http_bounded_replies; }

void SetHTTPBoundedBuildsForTest(size_t builds) { g_http_bounded_lane.SetLimit(builds); }

// --- Body limit -----------------------------------------------------------------------------------

std::optional<int64_t> HTTPBodyLimitForWeight(uint64_t weight_cap)
{
    constexpr uint64_t max_limit{static_cast<uint64_t>(std::numeric_limits<int64_t>::max())};
    if (weight_cap == 0) return 4096;
    if (weight_cap > max_limit) return std::nullopt;
    if (weight_cap > (max_limit - 4096) / 2) return std::nullopt;
    return static_cast<int64_t>(2 * weight_cap + 4096);
}

std::optional<int64_t> MaxHTTPBodySizeFromWeightCap()
{
    const uint64_t ceiling{CurrentFlexCapCeiling()};
    return HTTPBodyLimitForWeight(FlexLimits::FromCap(GrowFlexCap(ceiling, 1)).max_block_weight);
}

bool ApplyHTTPMaxBodySize(evhttp* http)
{
    if (!http) return false;
    const std::optional<int64_t> limit{MaxHTTPBodySizeFromWeightCap()};
    if (!limit) {
        LogError("%s", "math exceeds bounds, block cannot be validated, it may be time to fork");
        return false;
    }
    evhttp_set_max_body_size(http, *limit);
    g_http_max_body = static_cast<uint64_t>(*limit);
    return true;
}

bool RefreshHTTPMaxBodySize()
{
    std::lock_guard<std::mutex> lock(g_http_state_mutex);
    event_base* base{eventBase.load()};
    if (!g_evhttp.load() || !base || g_http_stopping) return false;
    const uint64_t ceiling{CurrentFlexCapCeiling()};
    if (g_last_flex_ceiling.exchange(ceiling) == ceiling) return false;
    // Computed and set on the loop thread, from the cap values current when it runs.
    auto* update{new HTTPLoopEvent(base, true, [] {
        if (evhttp* http = g_evhttp.load()) ApplyHTTPMaxBodySize(http);
    })};
    update->Fire();
    return true;
}

// --- Requests -------------------------------------------------------------------------------------

std::string HTTPMethodName(HTTPMethod method)
{
    switch (method) {
    case HTTPMethod::UNKNOWN: return "unknown";
    case HTTPMethod::GET: return "GET";
    case HTTPMethod::POST: return "POST";
    case HTTPMethod::HEAD: return "HEAD";
    case HTTPMethod::PUT: return "PUT";
    }
    assert(false);
    return {};
}

HTTPRequest::HTTPRequest(evhttp_request* req_in, const util::SignalInterrupt& interrupt, bool reply_sent)
    : req{req_in}, m_interrupt{interrupt}, replySent{reply_sent}
{
}

HTTPRequest::~HTTPRequest()
{
    if (!replySent) {
        LogWarning("Unhandled HTTP request");
        WriteReply(HTTPSERVER_INTERNAL_ERROR, "Unhandled request");
    }
}

std::string HTTPRequest::RequestURI() const
{
    const char* uri{req ? evhttp_request_get_uri(req) : nullptr};
    return uri ? std::string{uri} : std::string{};
}

std::string HTTPRequest::TakeBody()
{
    evbuffer* buf{req ? evhttp_request_get_input_buffer(req) : nullptr};
    if (!buf) return {};
    const size_t size{evbuffer_get_length(buf)};
    const unsigned char* data{evbuffer_pullup(buf, static_cast<ev_ssize_t>(size))};
    if (!data) return {};
    std::string body(reinterpret_cast<const char*>(data), size);
    evbuffer_drain(buf, size);
    return body;
}

std::pair<bool, std::string> HTTPRequest::FindHeader(const std::string& name) const
{
    const evkeyvalq* headers{evhttp_request_get_input_headers(req)};
    assert(headers);
    const char* value{evhttp_find_header(headers, name.c_str())};
    if (!value) return {false, {}};
    return {true, value};
}

void HTTPRequest::AddReplyHeader(const std::string& name, const std::string& value)
{
    evkeyvalq* headers{evhttp_request_get_output_headers(req)};
    assert(headers);
    evhttp_add_header(headers, name.c_str(), value.c_str());
}

HTTPMethod HTTPRequest::MethodOf() const { return HTTPMethodFromCommand(evhttp_request_get_command(req)); }

CService HTTPRequest::PeerAddress() const
{
    evhttp_connection* conn{req ? evhttp_request_get_connection(req) : nullptr};
    if (!conn) return CService{};
    char* address{nullptr};
    uint16_t port{0};
    evhttp_connection_get_peer(conn, &address, &port);
    if (!address) return CService{};
    return ReclassifyCJDNS(ResolveService(address, port, g_name_lookup));
}

std::optional<std::string> HTTPRequest::QueryParameter(const std::string& key) const
{
    return QueryParameterFromURI(RequestURI().c_str(), key);
}

evbuffer* HTTPRequest::ReplyBuffer()
{
    assert(!replySent && req);
    if (m_interrupt.IsSet()) AddReplyHeader("Connection", "close");
    evbuffer* evb{evhttp_request_get_output_buffer(req)};
    assert(evb);
    return evb;
}

void HTTPRequest::ChargeReplyTo(HTTPReplyBudget::Charge charge) { m_charge.emplace(std::move(charge)); }

namespace {
/** Whether a reply of this status carries a body at all (and so a length): none for 1xx, 204 and 304. */
bool StatusHasBody(int status) { return status >= 200 && status != 204 && status != 304; }
} // namespace

void HTTPRequest::QueueReply(int status, size_t body_size, std::shared_ptr<const void> shared)
{
    // Sent on the loop thread, in its next pass.
    assert(g_reply_event);
    if (MethodOf() == HTTPMethod::HEAD) {
        // Answered as its GET, every path alike, but for the body: its length and type are told, and nothing else
        // of it sent (evhttp names neither for a HEAD, and sends whatever body it is given), so that the client
        // reads the connection's next reply where it begins. Its memory goes now; the charge counts none of it.
        evkeyvalq* headers{evhttp_request_get_output_headers(req)};
        evhttp_remove_header(headers, "Content-Length");
        if (StatusHasBody(status)) {
            evhttp_add_header(headers, "Content-Length", std::to_string(body_size).c_str());
            if (!evhttp_find_header(headers, "Content-Type")) {
                evhttp_add_header(headers, "Content-Type", HTTPSERVER_DEFAULT_CONTENT_TYPE);
            }
        }
        evbuffer* body{evhttp_request_get_output_buffer(req)};
        evbuffer_drain(body, evbuffer_get_length(body));
        body_size = 0;
        shared.reset();
    }
    HTTPQueuedReply reply{req, status, std::move(m_charge)};
    m_charge.reset();
    if (reply.charge && !reply.charge->Add(body_size, std::move(shared))) {
        // Other replies spent the budget while this one was built: the loop, which knows the connections, closes
        // one for it or refuses it.
        reply.charge.reset();
        reply.unbudgeted = true;
    }
    if (g_http_replies.Push(std::move(reply))) g_reply_event->Fire();
    replySent = true;
    req = nullptr;
}

void HTTPRequest::WriteReply(int status, std::span<const std::byte> body)
{
    evbuffer_add(ReplyBuffer(), body.data(), body.size());
    QueueReply(status, body.size());
}

namespace {
/**
 * Puts `bytes`, which `held` keeps alive (the body the reply takes over, or its share of a body shared), into the
 * reply's buffer. libevent sends straight from them and hands `held` back to the cleanup once the last byte left or
 * the connection went, on the loop thread: megabytes are not copied again on their way to the socket. The cleanup of a body of at least HTTP_REPLY_RELEASE_BYTES also (re)schedules giving the allocator's
 * free memory back to the system HTTP_REPLY_RELEASE_DELAY later: what built such an answer (many small allocations
 * on a worker's arena) is free by then, and a client asking for one large answer after another pays for fresh pages
 * only once its calls pause. Returns the body's size.
 */
template <typename Held>
size_t AddHeldBody(evbuffer* evb, std::unique_ptr<Held> held, std::span<const std::byte> bytes)
{
    const auto release{[](const void*, size_t size, void* buffer) {
        delete static_cast<Held*>(buffer);
        if (size >= HTTP_REPLY_RELEASE_BYTES && g_release_memory_event) {
            timeval delay{HTTP_REPLY_RELEASE_DELAY.count(), 0};
            g_release_memory_event->Fire(&delay);
        }
    }};
    if (bytes.empty() || evbuffer_add_reference(evb, bytes.data(), bytes.size(), release, held.get()) != 0) {
        evbuffer_add(evb, bytes.data(), bytes.size());
    } else {
        held.release();
    }
    return bytes.size();
}

template <typename Body>
size_t AddOwnedBody(evbuffer* evb, Body&& body)
{
    auto owned{std::make_unique<Body>(std::move(body))};
    const std::span<const std::byte> bytes{std::as_bytes(std::span{owned->data(), owned->size()})};
    return AddHeldBody(evb, std::move(owned), bytes);
}
} // namespace

void HTTPRequest::WriteReply(int status, HTTPReplyBytes&& body)
{
    const size_t size{AddOwnedBody(ReplyBuffer(), std::move(body))};
    QueueReply(status, size);
}

void HTTPRequest::WriteOwnedReply(int status, std::string&& body)
{
    const size_t size{AddOwnedBody(ReplyBuffer(), std::move(body))};
    QueueReply(status, size);
}

void HTTPRequest::WriteSharedReply(int status, std::shared_ptr<const std::string> body)
{
    assert(body);
    const std::span<const std::byte> bytes{std::as_bytes(std::span{body->data(), body->size()})};
    std::shared_ptr<const void> counted{body};
    const size_t size{AddHeldBody(ReplyBuffer(), std::make_unique<std::shared_ptr<const std::string>>(std::move(body)), bytes)};
    QueueReply(status, size, std::move(counted));
}

void HTTPRequest::WriteHeadReply(int status, size_t length)
{
    assert(MethodOf() == HTTPMethod::HEAD);
    ReplyBuffer();
    QueueReply(status, length);
}

void HTTPRequest::WriteReply(int status, std::string_view body)
{
    WriteReply(status, std::as_bytes(std::span{body.data(), body.size()}));
}

std::optional<std::string> QueryParameterFromURI(const char* uri, const std::string& key)
{
    std::unique_ptr<evhttp_uri, decltype(&evhttp_uri_free)> parsed{evhttp_uri_parse(uri), &evhttp_uri_free};
    if (!parsed) throw std::runtime_error("URI parsing failed, it likely contained RFC 3986 invalid characters");
    const char* query{evhttp_uri_get_query(parsed.get())};
    if (!query) return std::nullopt;
    evkeyvalq params;
    params.tqh_first = nullptr; // an empty list, so that clearing it is safe whatever parsing did
    params.tqh_last = &params.tqh_first;
    std::optional<std::string> result;
    if (evhttp_parse_query_str(query, &params) == 0) {
        for (const evkeyval* param = params.tqh_first; param != nullptr; param = param->next.tqe_next) {
            if (param->key == key) {
                result = param->value;
                break;
            }
        }
    }
    evhttp_clear_headers(&params);
    return result;
}

void RegisterHTTPHandler(const std::string& prefix, bool exact_match, const HTTPRequestHandler& handler,
                         const HTTPHeadCheck& head_check, bool bounded_replies, const HTTPSmallReply& small_reply,
                         const HTTPBuiltReply& built_reply)
{
    LogDebug(VNLog::HTTP, "Registering HTTP handler for %s (exactmatch %d)\n", prefix, exact_match ? 1 : 0);
    std::lock_guard<std::mutex> lock(g_http_handlers_mutex);
    g_http_handlers.push_back(
        HTTPHandlerEntry{prefix, exact_match, handler, head_check, bounded_replies, small_reply, built_reply});
}

void UnregisterHTTPHandler(const std::string& prefix, bool exact_match)
{
    std::lock_guard<std::mutex> lock(g_http_handlers_mutex);
    const auto it = std::find_if(g_http_handlers.begin(), g_http_handlers.end(), [&](const HTTPHandlerEntry& e) {
        return e.prefix == prefix && e.exact_match == exact_match;
    });
    if (it == g_http_handlers.end()) return;
    LogDebug(VNLog::HTTP, "Unregistering HTTP handler for %s (exactmatch %d)\n", prefix, exact_match ? 1 : 0);
    g_http_handlers.erase(it);
}

// --- Event-loop work ------------------------------------------------------------------------------

HTTPLoopEvent::HTTPLoopEvent(event_base* base, bool delete_when_triggered_in, std::function<void()> handler_in)
    : delete_when_triggered{delete_when_triggered_in}, handler{std::move(handler_in)},
      ev{event_new(base, -1, 0, &HTTPLoopEvent::Trigger, this)}
{
    assert(ev);
}

HTTPLoopEvent::~HTTPLoopEvent() { event_free(ev); }

void HTTPLoopEvent::Fire(const timeval* delay)
{
    if (delay) {
        event_add(ev, delay);
    } else {
        event_active(ev, 0, 0);
    }
}

void HTTPLoopEvent::Trigger(int, short, void* arg)
{
    auto* self{static_cast<HTTPLoopEvent*>(arg)};
    self->handler();
    if (self->delete_when_triggered) delete self;
}

namespace {
/** A timer whose event runs once on the loop; destroying it first cancels it. */
class HTTPRPCTimer final : public RPCTimerBase
{
public:
    HTTPRPCTimer(event_base* base, std::function<void()> func, int64_t millis) : m_event{base, false, std::move(func)}
    {
        timeval tv{};
        tv.tv_sec = static_cast<time_t>(millis / 1000);
        tv.tv_usec = static_cast<suseconds_t>((millis % 1000) * 1000);
        m_event.Fire(&tv);
    }

private:
    HTTPLoopEvent m_event;
};
} // namespace

HTTPRPCTimerInterface::HTTPRPCTimerInterface(event_base* base) : m_base{base} {}

const char* HTTPRPCTimerInterface::Name() { return "HTTP"; }

std::unique_ptr<RPCTimerBase> HTTPRPCTimerInterface::NewTimer(std::function<void()> func, int64_t millis)
{
    return std::make_unique<HTTPRPCTimer>(m_base, std::move(func), millis);
}
