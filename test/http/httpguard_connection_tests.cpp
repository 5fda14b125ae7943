// One guarded connection driven as evhttp drives it (its callbacks, the socket handed over, reading and writing
// switched as a request comes in and its reply leaves, the connection freed when the reply is complete), on a loop
// the test runs pass by pass: what the guard leaves in the loop once evhttp let a connection go, and which ends of a
// client's stream behind a request in flight cancel it.

#include <httpguard.h>

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/util.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httpguard_connection_tests {

using namespace std::chrono_literals;

const std::string REQUEST{"GET / HTTP/1.1\r\nHost: x\r\n\r\n"};
const std::string REPLY{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"};

class GuardedConnectionTest : public ::testing::Test
{
public:
    event_base* m_base{nullptr};
    std::unique_ptr<HTTPConnectionGuard> m_guard;
    bufferevent* m_bev{nullptr}; //!< what evhttp holds of the connection; null once it let it go
    int m_client{-1};
    std::shared_ptr<util::Cancellation> m_cancel; //!< of the request handed over
    int m_requests{0};

    void SetUp() override
    {
        m_base = event_base_new();
        ASSERT_TRUE(m_base);
        HTTPGuardOptions options;
        options.decide = [](const HTTPRequestHead&, const CService&) {
            HTTPHeadVerdict verdict;
            verdict.authenticated = true;
            return verdict;
        };
        options.set_accepting = [](bool) {};
        m_guard = std::make_unique<HTTPConnectionGuard>(m_base, std::move(options));
        int fds[2];
        ConnectedPair(fds);
        ASSERT_GE(fds[0], 0);
        m_client = fds[1];
        ASSERT_EQ(evutil_make_socket_nonblocking(fds[0]), 0);
        m_bev = m_guard->NewConnection();
        ASSERT_TRUE(m_bev);
        // As evhttp takes a new connection: its callbacks, the socket, reading on, writing off, its timeouts.
        bufferevent_setcb(m_bev, &OnRead, &OnWritten, &OnEvent, this);
        ASSERT_EQ(bufferevent_setfd(m_bev, fds[0]), 0);
        bufferevent_enable(m_bev, EV_READ);
        bufferevent_disable(m_bev, EV_WRITE);
        const timeval timeout{30, 0};
        bufferevent_set_timeouts(m_bev, &timeout, &timeout);
    }

    /** The server's and the client's end of a new connection. */
    virtual void ConnectedPair(int (&fds)[2]) { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }

    void TearDown() override
    {
        if (m_bev) bufferevent_free(m_bev);
        RunUntil([&] { return m_guard->OpenConnections() == 0; });
        m_guard.reset();
        event_base_free(m_base);
        close(m_client);
    }

    /** evhttp frees the connection (a reply that asked to close has left, or the connection failed). */
    void LetGo()
    {
        bufferevent_free(m_bev);
        m_bev = nullptr;
    }

    /** A complete request head reached evhttp: it hands the request over and reads no more until it is answered. */
    static void OnRead(bufferevent* bev, void* arg)
    {
        auto* self{static_cast<GuardedConnectionTest*>(arg)};
        evbuffer* input{bufferevent_get_input(bev)};
        evbuffer_drain(input, evbuffer_get_length(input));
        ++self->m_requests;
        self->m_cancel = self->m_guard->RequestStarted(bev);
        bufferevent_disable(bev, EV_READ);
    }

    /** The reply has left whole; it asked to close, so evhttp frees the connection, inside this callback. */
    static void OnWritten(bufferevent* bev, void* arg)
    {
        auto* self{static_cast<GuardedConnectionTest*>(arg)};
        if (evbuffer_get_length(bufferevent_get_output(bev)) > 0) return;
        self->m_guard->RequestDone(bev);
        self->LetGo();
    }

    static void OnEvent(bufferevent*, short, void* arg) { static_cast<GuardedConnectionTest*>(arg)->LetGo(); }

    /** As evhttp sends a reply: written to the connection's buffer, then writing switched on. */
    void WriteReply()
    {
        evbuffer_add(bufferevent_get_output(m_bev), REPLY.data(), REPLY.size());
        bufferevent_enable(m_bev, EV_WRITE);
    }

    void Send(const std::string& bytes) { ASSERT_EQ(send(m_client, bytes.data(), bytes.size(), 0), ssize_t(bytes.size())); }

    std::string ReadClient()
    {
        std::string got(4096, '\0');
        const ssize_t n{recv(m_client, got.data(), got.size(), MSG_DONTWAIT)};
        got.resize(n > 0 ? size_t(n) : 0);
        return got;
    }

    /** Runs passes of the loop until `done` (at most 2 s of them); the passes run. */
    template <typename Done>
    int RunUntil(Done done)
    {
        const auto deadline{std::chrono::steady_clock::now() + 2s};
        int passes{0};
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            event_base_loop(m_base, EVLOOP_ONCE | EVLOOP_NONBLOCK);
            ++passes;
        }
        return passes;
    }

    /** Events the connection has added to the loop (timers, watches, retries): all but the guard's own count of
     *  the free descriptors, which runs while it holds a connection. */
    int AddedEvents()
    {
        const int guards{m_guard->OpenConnections() > 0 ? 1 : 0};
        return event_base_get_num_events(m_base, EVENT_BASE_COUNT_ADDED) - guards;
    }
};

TEST_F(GuardedConnectionTest, AReplyCompletedWhenTheSocketFirstReportsItCanTakeMoreLeavesNothingInTheLoop)
{
    // In one pass of the loop: the reply is written (a reply the loop answers itself, or one a worker finished),
    // and then the socket reports, for the first time, that it can take more. Its completion frees the connection.
    Send(REQUEST);
    ASSERT_GT(RunUntil([&] { return m_requests == 1; }), 0);
    event* reply{event_new(m_base, -1, 0, [](evutil_socket_t, short, void* arg) {
        static_cast<GuardedConnectionTest*>(arg)->WriteReply();
    }, this)};
    // The socket side reports anew that it can take more when it is handed its socket again.
    bufferevent_setfd(bufferevent_get_underlying(m_bev), bufferevent_getfd(m_bev));
    event_active(reply, 0, 0);
    event_base_loop(m_base, EVLOOP_ONCE | EVLOOP_NONBLOCK);
    event_free(reply);
    RunUntil([&] { return m_guard->OpenConnections() == 0; });
    EXPECT_EQ(m_bev, nullptr);
    EXPECT_EQ(m_guard->OpenConnections(), 0u);
    EXPECT_EQ(ReadClient(), REPLY);
    // Nothing of the freed connection is left in the loop: a timer of it would run, or be walked, freed.
    EXPECT_EQ(AddedEvents(), 0);
}

TEST_F(GuardedConnectionTest, AReleasedConnectionWithItsWatchAddedAndUnreadBytesRunsOnceAndTheLoopWaits)
{
    Send(REQUEST);
    ASSERT_GT(RunUntil([&] { return m_requests == 1; }), 0);
    ASSERT_TRUE(m_cancel);
    // A request pipelined behind the one in flight waits unread in the socket, which its watch sees.
    Send(REQUEST);
    // evhttp lets the connection go while the request is in flight (a failure, the server freed); the connection's
    // bufferevents, and so the guard's connection, are destroyed only later.
    bufferevent* held{m_bev};
    bufferevent_incref(held);
    LetGo();
    // Passes of the loop within 200 ms: one that runs the watch, then the loop waits for the timer.
    bool waited{false};
    event* timer{evtimer_new(m_base, [](evutil_socket_t, short, void* arg) { *static_cast<bool*>(arg) = true; }, &waited)};
    const timeval delay{0, 200000};
    evtimer_add(timer, &delay);
    int passes{0};
    while (!waited && passes < 1000) {
        event_base_loop(m_base, EVLOOP_ONCE);
        ++passes;
    }
    event_free(timer);
    EXPECT_TRUE(waited);
    EXPECT_LE(passes, 3);
    // Nobody is left to answer its request.
    EXPECT_TRUE(m_cancel->IsCancelled());
    EXPECT_EQ(AddedEvents(), 0);
    bufferevent_decref(held);
    RunUntil([&] { return m_guard->OpenConnections() == 0; });
    EXPECT_EQ(m_guard->OpenConnections(), 0u);
    EXPECT_EQ(AddedEvents(), 0);
}

/** Over TCP on 127.0.0.1, where a close and a shutdown of the client's sending side both end its stream alike. */
class GuardedTCPConnectionTest : public GuardedConnectionTest
{
public:
    void ConnectedPair(int (&fds)[2]) override
    {
        fds[0] = fds[1] = -1;
        const int listener{socket(AF_INET, SOCK_STREAM, 0)};
        ASSERT_GE(listener, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len{sizeof(addr)};
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        ASSERT_EQ(listen(listener, 1), 0);
        ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
        fds[1] = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_EQ(connect(fds[1], reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        fds[0] = accept(listener, nullptr, nullptr);
        close(listener);
    }

    /** Runs passes of the loop for `span`. */
    void RunFor(std::chrono::milliseconds span)
    {
        const auto until{std::chrono::steady_clock::now() + span};
        while (std::chrono::steady_clock::now() < until) {
            event_base_loop(m_base, EVLOOP_ONCE | EVLOOP_NONBLOCK);
            std::this_thread::sleep_for(1ms);
        }
    }
};

TEST_F(GuardedTCPConnectionTest, AWaitingRequestIsCancelledOnceItsClientEndsItsStreamWhateverItSentBehindIt)
{
    const std::string pipelined{"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}"};
    enum class End { STAYS, HALF_CLOSE, CLOSE };
    struct Case {
        const char* name;
        //! What the client sends once its request was handed over, in pieces: the socket side reads the first and
        //! then no more while the request is in flight, so the rest waits in the kernel.
        std::vector<std::string> behind;
        End end;
        bool wait_first; //!< the request's long wait begins before the client ends its stream, not after
        bool cancelled;
    };
    const Case cases[]{
        {"a trailing CRLF, then close", {"\r\n"}, End::CLOSE, true, true},
        {"a trailing CRLF, then close, then the wait", {"\r\n"}, End::CLOSE, false, true},
        {"a pipelined request, then close", {pipelined}, End::CLOSE, true, true},
        {"a pipelined request, then half-close", {pipelined}, End::HALF_CLOSE, true, true},
        {"a pipelined request, then half-close, then the wait", {pipelined}, End::HALF_CLOSE, false, true},
        {"a pipelined request and a CRLF left in the kernel, then close", {pipelined, "\r\n"}, End::CLOSE, true, true},
        {"a pipelined request and another left in the kernel, then half-close, then the wait", {pipelined, pipelined},
         End::HALF_CLOSE, false, true},
        {"nothing, then half-close", {}, End::HALF_CLOSE, true, true},
        {"a trailing CRLF, and it stays", {"\r\n"}, End::STAYS, true, false},
        {"a pipelined request and a CRLF left in the kernel, and it stays", {pipelined, "\r\n"}, End::STAYS, true,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (&c != cases) {
            TearDown();
            SetUp();
            m_requests = 0;
            m_cancel.reset();
        }
        Send(REQUEST);
        ASSERT_GT(RunUntil([&] { return m_requests == 1; }), 0);
        ASSERT_TRUE(m_cancel);
        std::optional<util::Cancellation::Wait> wait;
        if (c.wait_first) wait.emplace(m_cancel.get(), [] {});
        for (const std::string& piece : c.behind) {
            Send(piece);
            // The watch reports the bytes behind the request first, in a pass of their own.
            RunFor(50ms);
        }
        if (c.end == End::CLOSE) {
            close(m_client);
            m_client = socket(AF_INET, SOCK_STREAM, 0); // closed again by TearDown
        } else if (c.end == End::HALF_CLOSE) {
            ASSERT_EQ(shutdown(m_client, SHUT_WR), 0);
        }
        RunFor(100ms);
        if (!c.wait_first) wait.emplace(m_cancel.get(), [] {});
        if (c.cancelled) {
            const auto start{std::chrono::steady_clock::now()};
            RunUntil([&] { return m_cancel->IsCancelled(); });
            EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
        } else {
            RunFor(700ms); // a few looks for an end that does not come
        }
        EXPECT_EQ(m_cancel->IsCancelled(), c.cancelled);
        // Nothing the client sent behind the request was handed over.
        EXPECT_EQ(m_requests, 1);
        wait.reset();
    }
}

} // namespace httpguard_connection_tests
