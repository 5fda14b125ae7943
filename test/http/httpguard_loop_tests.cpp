// The connection guard on an event loop the test runs itself, one pass at a time: what one pass of the loop takes
// from the listen queue, frees and looks at. Real sockets on 127.0.0.1, with evhttp behind the guard as in the server.

#include <http/http_test_client.h>

#include <httpguard.h>
#include <logging.h>
#include <util/descriptor_room.h>

#include <event2/buffer.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/listener.h>
#include <event2/thread.h>

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace httpguard_loop_tests {

using http_test::Client;
using namespace std::chrono_literals;

/** The server-side descriptors of connections to `port`, by the client's port. */
std::vector<std::pair<uint16_t, int>> ServerSockets(uint16_t port)
{
    std::vector<std::pair<uint16_t, int>> found;
    DIR* dir{opendir("/proc/self/fd")};
    if (!dir) return found;
    while (dirent* entry{readdir(dir)}) {
        const int fd{std::atoi(entry->d_name)};
        if (entry->d_name[0] == '.' || fd == dirfd(dir)) continue;
        sockaddr_in local{}, peer{};
        socklen_t len{sizeof(local)};
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET) continue;
        len = sizeof(peer);
        if (ntohs(local.sin_port) != port || getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
        found.emplace_back(ntohs(peer.sin_port), fd);
    }
    closedir(dir);
    return found;
}

std::optional<int> ServerSocketOf(uint16_t port, const Client& client)
{
    for (const auto& [peer, fd] : ServerSockets(port)) {
        if (peer == client.LocalPort()) return fd;
    }
    return std::nullopt;
}

class HTTPGuardLoopTest : public ::testing::Test
{
protected:
    event_base* m_base{nullptr};
    evhttp* m_http{nullptr};
    std::vector<evconnlistener*> m_listeners;
    std::unique_ptr<HTTPConnectionGuard> m_guard;
    uint16_t m_port{0}; //!< the first listener's
    std::vector<uint16_t> m_ports; //!< each listener's
    bool m_accepting{true};

    void SetUp() override
    {
        VNLog::Logger& logger{GetGlobalLogger()};
        logger.DetachDebugFile();
        logger.m_to_console = false;
        logger.m_to_file = false;
        logger.m_timestamps = false;
        logger.PushBackCallback([this](const std::string& line) {
            std::lock_guard<std::mutex> lock(m_log_mutex);
            m_log.push_back(line);
        });
        ASSERT_TRUE(logger.StartLogging());
    }

    void TearDown() override
    {
        Stop();
        GetGlobalLogger().m_timestamps = true;
    }

    /** Frees the server, its guard and its loop; Start may make them again. */
    void Stop()
    {
        if (m_http) {
            // The listeners go with the server object, before its connections.
            m_listeners.clear();
            evhttp_free(m_http);
            m_http = nullptr;
            // Freed connections finish in the loop's next passes.
            for (int i = 0; i < 10; ++i) Pass();
        }
        m_guard.reset();
        if (m_base) event_base_free(m_base);
        m_base = nullptr;
        m_ports.clear();
        m_held.clear();
        m_accepting = true;
    }

    /** Requests for "/held" and "/slow", unanswered until the test answers them (Answer). */
    std::vector<evhttp_request*> m_held;
    /** Given to the guard Start makes: the free descriptors it counts (none: the system's), and its floor. */
    std::function<std::optional<int64_t>()> m_free_descriptors;
    size_t m_min_connections{1};
    /** How long the loop waits, without running, before each connection it accepts. */
    std::chrono::milliseconds m_accept_stall{0};

    /**
     * The guard at `cap`, behind `listeners` listeners with a deep queue each, as the server has one per address it
     * binds; a request for "/auth" or "/held" counts as authenticated, and one for "/held" or "/slow" (a request that
     * takes its worker a while) is answered only when the test says so.
     */
    void Start(size_t cap, size_t listeners = 1,
               std::chrono::nanoseconds accept_time_per_pass = HTTP_ACCEPT_TIME_PER_PASS)
    {
        m_base = event_base_new();
        ASSERT_TRUE(m_base);
        m_http = evhttp_new(m_base);
        ASSERT_TRUE(m_http);
        HTTPGuardOptions options;
        options.max_connections = cap;
        options.accept_time_per_pass = accept_time_per_pass;
        options.free_descriptors = m_free_descriptors;
        options.min_connections = m_min_connections;
        options.decide = [](const HTTPRequestHead& head, const CService&) {
            HTTPHeadVerdict verdict;
            verdict.max_body = 4096;
            verdict.authenticated = head.uri == "/auth" || head.uri == "/held";
            return verdict;
        };
        options.set_accepting = [this](bool accept) {
            m_accepting = accept;
            for (evconnlistener* listener : m_listeners) {
                if (accept) {
                    evconnlistener_enable(listener);
                } else {
                    evconnlistener_disable(listener);
                }
            }
        };
        m_guard = std::make_unique<HTTPConnectionGuard>(m_base, std::move(options));
        evhttp_set_bevcb(m_http, [](event_base*, void* arg) {
            auto* self{static_cast<HTTPGuardLoopTest*>(arg)};
            std::this_thread::sleep_for(self->m_accept_stall);
            return self->m_guard->NewConnection();
        }, this);
        evhttp_set_gencb(m_http, &OnRequest, this);
        s_current = this;
        for (size_t i = 0; i < listeners; ++i) {
            const int fd{socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0)};
            ASSERT_GE(fd, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
            ASSERT_EQ(listen(fd, 4096), 0);
            socklen_t len{sizeof(addr)};
            getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
            m_ports.push_back(ntohs(addr.sin_port));
            evhttp_bound_socket* bound{evhttp_accept_socket_with_handle(m_http, fd)};
            ASSERT_TRUE(bound);
            m_listeners.push_back(evhttp_bound_socket_get_listener(bound));
            evconnlistener_set_error_cb(m_listeners.back(), [](evconnlistener*, void*) {
                const int error{errno};
                s_current->m_guard->AcceptFailed(error);
            });
        }
        m_port = m_ports.front();
    }

    /** One pass of the loop, waiting for nothing. */
    void Pass() { event_base_loop(m_base, EVLOOP_ONCE | EVLOOP_NONBLOCK); }

    /** Passes until `done`, for at most `passes`, a millisecond apart; whether it came. */
    template <typename Predicate>
    bool PassUntil(Predicate done, int passes = 2000)
    {
        for (int i = 0; i < passes; ++i) {
            if (done()) return true;
            Pass();
            std::this_thread::sleep_for(1ms);
        }
        return done();
    }

    /** Connects `n` clients (the kernel completes each handshake while the connection waits in the queue). */
    std::vector<std::unique_ptr<Client>> ConnectMany(size_t n)
    {
        std::vector<std::unique_ptr<Client>> clients;
        for (size_t i = 0; i < n; ++i) {
            clients.push_back(std::make_unique<Client>("127.0.0.1", m_port));
            EXPECT_TRUE(clients.back()->Connected());
        }
        return clients;
    }

    /**
     * Starts the server at a cap of 2 with two connections that said nothing since their handshake, longer than a
     * head takes to arrive; `oldest` is the server's descriptor of the first (nothing when it was not found).
     */
    std::vector<std::unique_ptr<Client>> SilentAtACapOfTwo(std::optional<int>& oldest)
    {
        Start(2);
        auto silent{ConnectMany(2)};
        EXPECT_TRUE(PassUntil([&] { return m_guard->Counts().accepted == 2; }));
        oldest = ServerSocketOf(m_port, *silent[0]);
        std::this_thread::sleep_for(30ms);
        return silent;
    }

    /** Answers a request held for the test (written in this call, sent from the loop's next pass). */
    static void Answer(evhttp_request* req)
    {
        evbuffer_add(evhttp_request_get_output_buffer(req), "ok", 2);
        evhttp_send_reply(req, 200, "OK", nullptr);
    }

    bool ClosedByServer(Client& client)
    {
        // Nothing was sent to it, so what is readable is its end.
        return client.WaitClosed(1ms);
    }

    /**
     * Lowers this process's limit of open files so that `free_numbers` descriptor numbers are free below it; the
     * limit it had is in `old`. Nothing is checked while the limit holds: a failed check may need a descriptor to
     * report itself.
     */
    rlimit LeaveFreeDescriptors(int free_numbers, rlimit& old)
    {
        EXPECT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
        rlimit low{old};
        low.rlim_cur = 0;
        for (int free = 0; free < free_numbers; ++low.rlim_cur) {
            if (fcntl(static_cast<int>(low.rlim_cur), F_GETFD) == -1) ++free;
        }
        EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
        return low;
    }

    size_t LogCount(const std::string& text)
    {
        std::lock_guard<std::mutex> lock(m_log_mutex);
        size_t n{0};
        for (const std::string& line : m_log) n += line.find(text) != std::string::npos;
        return n;
    }

private:
    static void OnRequest(evhttp_request* req, void* arg)
    {
        auto* self{static_cast<HTTPGuardLoopTest*>(arg)};
        evhttp_request_set_on_complete_cb(
            req,
            [](evhttp_request* done, void* test) {
                if (evhttp_connection* conn{evhttp_request_get_connection(done)}) {
                    static_cast<HTTPGuardLoopTest*>(test)->m_guard->RequestDone(evhttp_connection_get_bufferevent(conn));
                }
            },
            self);
        if (const std::string_view uri{evhttp_request_get_uri(req)}; uri == "/held" || uri == "/slow") {
            self->m_held.push_back(req);
            return;
        }
        Answer(req);
    }

    static inline HTTPGuardLoopTest* s_current{nullptr};
    std::mutex m_log_mutex;
    std::vector<std::string> m_log;
};

TEST_F(HTTPGuardLoopTest, APassAcceptsForABoundedTimeAndServesTheOthersBetween)
{
    struct Row {
        const char* what;
        std::chrono::nanoseconds budget;
        uint64_t most_in_a_pass; //!< of the 300 queued
    };
    for (const Row& row : {Row{"no time: one accept a pass", 0s, 1}, Row{"time to spare: the queue at once", 1h, 300}}) {
        SCOPED_TRACE(row.what);
        Start(1000, 1, row.budget);
        Client early{"127.0.0.1", m_port};
        ASSERT_TRUE(PassUntil([&] { return m_guard->Counts().accepted == 1; }));
        for (int i = 0; i < 3; ++i) Pass();
        const auto queued{ConnectMany(300)};
        ASSERT_TRUE(early.SendRequest("GET", "/x"));
        std::this_thread::sleep_for(20ms);
        Pass();
        EXPECT_EQ(m_guard->Counts().accepted, 1 + row.most_in_a_pass);
        // The request of a connection taken before is served however much of the queue waits.
        std::optional<http_test::Reply> reply;
        for (int i = 0; i < 3 && !reply; ++i) {
            reply = early.ReadReply(5ms);
            if (!reply) Pass();
        }
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
        // The rest is taken pass after pass, never more than the bound in one.
        uint64_t before{m_guard->Counts().accepted};
        while (m_guard->Counts().accepted < 301) {
            Pass();
            const uint64_t after{m_guard->Counts().accepted};
            ASSERT_LE(after - before, row.most_in_a_pass);
            ASSERT_GE(after - before, 1u) << "a pass with a connection queued took none";
            before = after;
        }
        Stop();
    }
}

TEST_F(HTTPGuardLoopTest, ALoopKeptWaitingForACoreWhileItAcceptsStillTakesItsShareOfTheQueueInAPass)
{
    // Before each accept the loop waits a millisecond without running, as on a busy machine that gives its core to
    // others now and then: its time per pass is what it ran, not the four accepts the wall clock's four milliseconds
    // would have left it.
    m_accept_stall = 1ms;
    Start(1000);
    const auto queued{ConnectMany(100)};
    std::this_thread::sleep_for(20ms);
    Pass();
    EXPECT_GE(m_guard->Counts().accepted, 16u);
}

TEST_F(HTTPGuardLoopTest, AConnectionClosedToMakeRoomIsFreedInThePassThatClosedItAndItsDescriptorClosedOnce)
{
    std::optional<int> oldest;
    const auto silent{SilentAtACapOfTwo(oldest)};
    ASSERT_TRUE(oldest);
    Client newcomer{"127.0.0.1", m_port};
    std::this_thread::sleep_for(10ms);
    Pass();
    ASSERT_EQ(m_guard->Counts().accepted, 3u);
    ASSERT_EQ(m_guard->Counts().evicted, 1u);
    // Gone from the process within the pass, and the others are not.
    EXPECT_FALSE(ServerSocketOf(m_port, *silent[0]));
    EXPECT_TRUE(ServerSocketOf(m_port, *silent[1]));
    EXPECT_TRUE(ServerSocketOf(m_port, newcomer));
    EXPECT_TRUE(ClosedByServer(*silent[0]));
    // The number is free for the next descriptor, and nothing closes it again.
    int next{socket(AF_INET, SOCK_DGRAM, 0)};
    ASSERT_GE(next, 0);
    if (next != *oldest) {
        ASSERT_EQ(dup2(next, *oldest), *oldest);
        close(next);
        next = *oldest;
    }
    for (int i = 0; i < 20; ++i) {
        Pass();
        std::this_thread::sleep_for(1ms);
    }
    int type{0};
    socklen_t len{sizeof(type)};
    EXPECT_EQ(getsockopt(next, SOL_SOCKET, SO_TYPE, &type, &len), 0) << strerror(errno);
    EXPECT_EQ(type, SOCK_DGRAM);
    close(next);
}

TEST_F(HTTPGuardLoopTest, ANewcomerGivenTheNumberOfAConnectionClosedEarlierInThePassIsServed)
{
    std::optional<int> first_closed;
    const auto silent{SilentAtACapOfTwo(first_closed)};
    ASSERT_TRUE(first_closed);
    // Two newcomers whose requests wait with them in the queue.
    const auto newcomers{ConnectMany(2)};
    for (const auto& newcomer : newcomers) ASSERT_TRUE(newcomer->SendRequest("GET", "/x"));
    std::this_thread::sleep_for(10ms);
    Pass();
    ASSERT_EQ(m_guard->Counts().accepted, 4u);
    ASSERT_EQ(m_guard->Counts().evicted, 2u);
    // The second was accepted after the first silent one was closed for the first, on its number: what the loop
    // watched of the closed one must not hide the newcomer's from the kernel.
    EXPECT_EQ(ServerSocketOf(m_port, *newcomers[1]), first_closed);
    for (int i = 0; i < 50; ++i) {
        Pass();
        std::this_thread::sleep_for(1ms);
    }
    for (size_t i = 0; i < newcomers.size(); ++i) {
        const std::optional<http_test::Reply> reply{newcomers[i]->ReadReply(100ms)};
        ASSERT_TRUE(reply) << i;
        EXPECT_EQ(reply->status, 200);
    }
}

TEST_F(HTTPGuardLoopTest, MakingRoomLooksAtAFewSocketsWhateverTheConnectionsHeld)
{
    constexpr size_t CAP{300};
    constexpr size_t NEWCOMERS{64};
    Start(CAP);
    // Silent since their handshake, and past the grace of young connections: the loop has read nothing of any.
    const auto silent{ConnectMany(CAP)};
    ASSERT_TRUE(PassUntil([&] { return m_guard->Counts().accepted == CAP; }));
    std::this_thread::sleep_for(HTTP_NEW_CONNECTION_GRACE + 100ms);
    const uint64_t looks{m_guard->Counts().socket_looks};
    const auto newcomers{ConnectMany(NEWCOMERS)};
    ASSERT_TRUE(PassUntil([&] { return m_guard->Counts().accepted == CAP + NEWCOMERS; }));
    EXPECT_EQ(m_guard->Counts().evicted, NEWCOMERS);
    // One look at the socket of the connection closed for each newcomer, not one at each connection held.
    EXPECT_LE(m_guard->Counts().socket_looks - looks, 2 * NEWCOMERS);
    // The oldest went, in order.
    for (size_t i = 0; i < NEWCOMERS; ++i) EXPECT_TRUE(ClosedByServer(*silent[i])) << i;
    EXPECT_FALSE(ClosedByServer(*silent[NEWCOMERS]));
    EXPECT_FALSE(ClosedByServer(*newcomers.front()));
    EXPECT_FALSE(ClosedByServer(*newcomers.back()));
}

TEST_F(HTTPGuardLoopTest, AConnectionSilentSinceItsHandshakeInTheQueueIsClosedAtOnceAndAnArrivingHeadIsNot)
{
    Start(1);
    // An authenticated body on its way: never closed to make room.
    Client busy{"127.0.0.1", m_port};
    ASSERT_TRUE(busy.SendRaw("POST /auth HTTP/1.1\r\nContent-Length: 10\r\n\r\nhalf"));
    ASSERT_TRUE(PassUntil([&] { return m_guard->Counts().accepted == 1; }));
    for (int i = 0; i < 5; ++i) Pass();
    // While the server waits for the first newcomer, more connect; one sends its head at once, the others nothing.
    Client first{"127.0.0.1", m_port};
    ASSERT_TRUE(PassUntil([&] { return m_guard->Counts().accepted == 2; }));
    Client honest{"127.0.0.1", m_port};
    ASSERT_TRUE(honest.SendRequest("GET", "/x"));
    const auto silent{ConnectMany(20)};
    // All of them sat in the queue since their handshake longer than a head takes to arrive.
    std::this_thread::sleep_for(30ms);
    // Passes that wait for no timer: none of these connections is kept for its head beyond the pass after its accept.
    for (int i = 0; i < 200 && m_guard->Counts().accepted < 23; ++i) Pass();
    for (int i = 0; i < 5; ++i) Pass();
    EXPECT_EQ(m_guard->Counts().accepted, 23u);
    const std::optional<http_test::Reply> reply{honest.ReadReply(100ms)};
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_TRUE(ClosedByServer(first));
    for (size_t i = 0; i < silent.size(); ++i) EXPECT_TRUE(ClosedByServer(*silent[i])) << i;
    EXPECT_FALSE(ClosedByServer(busy));
}

TEST_F(HTTPGuardLoopTest, ANewcomerWhoseHeadWaitedWhileAcceptingWasPausedTakesThePlaceOfARequestFinishedJustBefore)
{
    Start(1);
    // Two authenticated requests in progress, the second taken in over the cap: accepting pauses.
    Client first{"127.0.0.1", m_port};
    ASSERT_TRUE(first.SendRequest("GET", "/held"));
    ASSERT_TRUE(PassUntil([&] { return m_held.size() == 1; }));
    Client second{"127.0.0.1", m_port};
    ASSERT_TRUE(second.SendRequest("GET", "/held"));
    ASSERT_TRUE(PassUntil([&] { return m_held.size() == 2 && !m_accepting; }));
    // An honest client connects and sends its head while the server does not accept; it waits in the queue longer
    // than a head takes to arrive.
    Client honest{"127.0.0.1", m_port};
    ASSERT_TRUE(honest.SendRequest("GET", "/slow"));
    std::this_thread::sleep_for(30ms);
    for (int i = 0; i < 5; ++i) Pass();
    ASSERT_EQ(m_guard->Counts().accepted, 2u);
    // The first request is answered: its connection goes for the cap, and accepting resumes.
    Answer(m_held[0]);
    ASSERT_TRUE(PassUntil([&] { return m_guard->Counts().evicted == 1; }));
    ASSERT_TRUE(m_accepting);
    ASSERT_EQ(m_guard->Counts().accepted, 2u);
    // The second is answered in the pass that takes the honest client from the queue, before its accept: the
    // honest client takes the place of that connection, now without a request in progress, and its request, which
    // carries no credentials, is run and answered.
    Answer(m_held[1]);
    ASSERT_TRUE(PassUntil([&] { return m_held.size() == 3; }));
    for (int i = 0; i < 5; ++i) Pass();
    EXPECT_FALSE(ClosedByServer(honest));
    Answer(m_held[2]);
    std::optional<http_test::Reply> reply;
    for (int i = 0; i < 100 && !reply; ++i) {
        Pass();
        reply = honest.ReadReply(5ms);
    }
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(m_guard->Counts().accepted, 3u);
    EXPECT_EQ(m_guard->Counts().evicted, 2u);
    EXPECT_TRUE(first.ReadReply(100ms));
    EXPECT_TRUE(second.ReadReply(100ms));
    EXPECT_TRUE(second.WaitClosed(100ms));
    EXPECT_EQ(m_guard->OpenConnections(), 1u);
}

TEST_F(HTTPGuardLoopTest, AnIdleAuthenticatedConnectionIsKeptWhileAReplyToOneWithoutCredentialsIsAboutToLeave)
{
    Start(2);
    // A caller with credentials, idle between its requests on a kept-alive connection.
    Client owner{"127.0.0.1", m_port};
    ASSERT_TRUE(owner.SendRequest("GET", "/auth"));
    std::optional<http_test::Reply> first;
    for (int i = 0; i < 200 && !first; ++i) {
        Pass();
        first = owner.ReadReply(5ms);
    }
    ASSERT_TRUE(first);
    auto stranger{std::make_unique<Client>("127.0.0.1", m_port)};
    ASSERT_TRUE(PassUntil([&] { return m_guard->Counts().accepted == 2; }));
    for (int i = 0; i < 5; ++i) Pass();
    for (int round = 0; round < 20; ++round) {
        // A request without credentials, answered as soon as it is read, and a newcomer over the cap, both ready
        // for the same pass: the newcomer is accepted after the reply was written and before it was passed on.
        ASSERT_TRUE(stranger->SendRequest("GET", "/x"));
        std::this_thread::sleep_for(2ms);
        Client newcomer{"127.0.0.1", m_port};
        std::this_thread::sleep_for(2ms);
        const uint64_t evicted{m_guard->Counts().evicted};
        ASSERT_TRUE(PassUntil([&] { return m_guard->Counts().evicted > evicted; }));
        for (int i = 0; i < 5; ++i) Pass();
        // The owner is not the one closed: the stranger is, once its reply went.
        ASSERT_FALSE(ClosedByServer(owner)) << "round " << round;
        ASSERT_TRUE(stranger->WaitClosed(100ms)) << "round " << round;
        ASSERT_TRUE(owner.SendRequest("GET", "/auth"));
        std::optional<http_test::Reply> reply;
        for (int i = 0; i < 200 && !reply; ++i) {
            Pass();
            reply = owner.ReadReply(5ms);
        }
        ASSERT_TRUE(reply) << "round " << round;
        EXPECT_EQ(reply->status, 200);
        // The newcomer says nothing and is closed in turn for the next stranger.
        newcomer.Reset();
        const uint64_t accepted{m_guard->Counts().accepted};
        stranger = std::make_unique<Client>("127.0.0.1", m_port);
        ASSERT_TRUE(PassUntil([&] { return m_guard->Counts().accepted > accepted && m_guard->OpenConnections() == 2; }));
        for (int i = 0; i < 5; ++i) Pass();
    }
}

TEST_F(HTTPGuardLoopTest, TheAcceptsOfASecondListenerLaterInThePassSeeWhatChangedSinceTheFirstRanked)
{
    // The server has a listener per address it binds (127.0.0.1 and ::1 by default); each runs its accepts once in a
    // pass, and what the loop reads in between changes which connection goes first.
    Start(4, /*listeners=*/2);
    Client held{"127.0.0.1", m_port};
    ASSERT_TRUE(held.SendRequest("GET", "/held"));
    ASSERT_TRUE(PassUntil([&] { return m_held.size() == 1; }));
    // Idle after a request without credentials (the older first), and idle after an authenticated one.
    std::vector<std::unique_ptr<Client>> idle;
    for (const char* uri : {"/x", "/x", "/auth"}) {
        idle.push_back(std::make_unique<Client>("127.0.0.1", m_port));
        ASSERT_TRUE(idle.back()->SendRequest("GET", uri));
        std::optional<http_test::Reply> reply;
        for (int i = 0; i < 100 && !reply; ++i) {
            Pass();
            reply = idle.back()->ReadReply(5ms);
        }
        ASSERT_TRUE(reply);
    }
    for (int i = 0; i < 5; ++i) Pass();
    ASSERT_EQ(m_guard->OpenConnections(), 4u);
    // For one pass: a newcomer on the first listener, then the authenticated client begins its next head, then a
    // newcomer on the second listener.
    Client first_newcomer{"127.0.0.1", m_port};
    std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(idle[2]->SendRaw("GET /x HTTP/1.1\r\nHo"));
    std::this_thread::sleep_for(5ms);
    Client second_newcomer{"127.0.0.1", m_ports[1]};
    std::this_thread::sleep_for(5ms);
    Pass();
    ASSERT_EQ(m_guard->Counts().accepted, 6u);
    EXPECT_EQ(m_guard->Counts().evicted, 2u);
    // The first newcomer closed the oldest idle connection without credentials; the second the begun head, which now
    // goes before the other idle one without credentials.
    EXPECT_TRUE(ClosedByServer(*idle[0]));
    EXPECT_TRUE(ClosedByServer(*idle[2]));
    EXPECT_FALSE(ClosedByServer(*idle[1]));
    EXPECT_FALSE(ClosedByServer(held));
}

TEST_F(HTTPGuardLoopTest, AnAcceptWithoutADescriptorBelowTheCapClosesConnectionsByRankAndHoldsFewerWhileTheyLack)
{
    Start(1000);
    auto clients{ConnectMany(40)};
    // Silent in the queue since their handshake, longer than a head takes to arrive.
    std::this_thread::sleep_for(30ms);
    // Room for 30 accepted connections.
    rlimit old{};
    const rlimit low{LeaveFreeDescriptors(30, old)};
    const bool all_taken{PassUntil([&] { return m_guard->Counts().accepted == 40; }, 500)};
    for (int i = 0; i < 20; ++i) Pass();
    const size_t kept{30 - HTTP_DESCRIPTORS_SPARED};
    const size_t max_after_failure{m_guard->MaxConnections()};
    const size_t open_after_failure{m_guard->OpenConnections()};
    const uint64_t evicted_after_failure{m_guard->Counts().evicted};
    std::vector<bool> closed_after_failure;
    for (const auto& client : clients) closed_after_failure.push_back(ClosedByServer(*client));
    // Then the rest of the process takes every descriptor below the limit, for more than two counts of the free ones:
    // the count finds none (it cannot open its own listing), and the server gives back what it holds, down to one
    // connection, so that the process's own next files open.
    std::vector<int> fillers;
    int filler_error{0};
    while (true) {
        const int fd{open("/dev/null", O_RDONLY)};
        if (fd < 0) {
            filler_error = errno;
            break;
        }
        fillers.push_back(fd);
    }
    const auto full_until{std::chrono::steady_clock::now() + 2 * HTTP_DESCRIPTOR_LOOK + 500ms};
    while (std::chrono::steady_clock::now() < full_until) {
        Pass();
        std::this_thread::sleep_for(1ms);
    }
    const size_t max_while_full{m_guard->MaxConnections()};
    const size_t open_while_full{m_guard->OpenConnections()};
    for (const int fd : fillers) close(fd);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
    EXPECT_EQ(filler_error, EMFILE);
    // The queue was not left waiting for a descriptor to be freed by whoever holds the connections: the oldest made
    // room, and the server holds that many fewer than it held at the failure. One failure, and one line.
    EXPECT_TRUE(all_taken);
    EXPECT_EQ(m_guard->Counts().accept_failures, 1u);
    EXPECT_EQ(max_after_failure, kept);
    EXPECT_EQ(open_after_failure, kept);
    EXPECT_EQ(evicted_after_failure, 40 - kept);
    EXPECT_TRUE(m_accepting);
    for (size_t i = 0; i < clients.size(); ++i) EXPECT_EQ(closed_after_failure[i], i < 40 - kept) << i;
    EXPECT_EQ(LogCount("The HTTP server could not accept a connection: Too many open files"), 1u);
    EXPECT_EQ(LogCount("this process may open " + std::to_string(low.rlim_cur) + " file descriptors; it keeps at "
                       "most " + std::to_string(kept) + " connections from now on"), 1u);
    EXPECT_EQ(LogCount("Error from accept() call"), 0u);
    // With none free, the newest connection alone stays; the rest went oldest first.
    EXPECT_EQ(max_while_full, 1u);
    EXPECT_EQ(open_while_full, 1u);
    for (size_t i = 0; i < clients.size(); ++i) EXPECT_EQ(ClosedByServer(*clients[i]), i + 1 < clients.size()) << i;
    EXPECT_EQ(LogCount("Only 0 file descriptors are free, fewer than the 16 kept for the node's own files: the HTTP "
                       "server keeps at most 1 connections from now on"), 1u);
    EXPECT_EQ(LogCount("File descriptors were freed"), 0u);
    // The descriptors are back: within a look or two the server holds its cap again, and takes newcomers with
    // nothing closed to make room.
    EXPECT_TRUE(PassUntil([&] { return m_guard->MaxConnections() == 1000; }, 3000));
    EXPECT_EQ(LogCount("File descriptors were freed: the HTTP server keeps at most 1000 connections from now on"), 1u);
    const uint64_t evicted{m_guard->Counts().evicted};
    auto more{ConnectMany(20)};
    EXPECT_TRUE(PassUntil([&] { return m_guard->Counts().accepted == 60; }, 500));
    for (int i = 0; i < 5; ++i) Pass();
    EXPECT_EQ(m_guard->Counts().evicted, evicted);
    EXPECT_EQ(m_guard->OpenConnections(), 1u + 20);
}

TEST_F(HTTPGuardLoopTest, AnAcceptWithoutADescriptorWhileTheHeadsOfThoseHeldStillArriveSaysTheServerKeepsFewer)
{
    Start(1000);
    auto clients{ConnectMany(40)};
    // Each head begun: a connection accepted in the pass whose accept fails is read only in a later pass, so none of
    // them may be closed at the failure, only once the loop has read what they sent.
    for (const auto& client : clients) ASSERT_TRUE(client->SendRaw("GET /x HTTP/1.1\r\nHo"));
    rlimit old{};
    LeaveFreeDescriptors(30, old);
    const bool all_taken{PassUntil([&] { return m_guard->Counts().accepted == 40; }, 500)};
    for (int i = 0; i < 20; ++i) Pass();
    const size_t max_after_failure{m_guard->MaxConnections()};
    const size_t open_after_failure{m_guard->OpenConnections()};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
    // The line tells what the server does: it holds fewer, and closes the rest once it may; accepting went on then.
    const size_t kept{30 - HTTP_DESCRIPTORS_SPARED};
    EXPECT_TRUE(all_taken);
    EXPECT_EQ(m_guard->Counts().accept_failures, 1u);
    EXPECT_EQ(max_after_failure, kept);
    EXPECT_EQ(open_after_failure, kept);
    EXPECT_EQ(LogCount("The HTTP server could not accept a connection: Too many open files"), 1u);
    EXPECT_EQ(LogCount("file descriptors; it keeps at most " + std::to_string(kept) + " connections from now on"), 1u);
    EXPECT_EQ(LogCount("new connections wait until a descriptor is freed"), 0u);
}

TEST_F(HTTPGuardLoopTest, TheCapFollowsTheDescriptorsTheRestOfTheProcessLeavesFree)
{
    // What the rest of the process leaves beside the connections; each connection closed frees one.
    std::atomic<int64_t> beside{10000};
    m_free_descriptors = [&] {
        return std::optional<int64_t>{beside.load() - static_cast<int64_t>(m_guard->OpenConnections())};
    };
    Start(100);
    auto clients{ConnectMany(20)};
    ASSERT_TRUE(PassUntil([&] { return m_guard->Counts().accepted == 20; }));
    // Past their first second, silent: the oldest goes first.
    std::this_thread::sleep_for(HTTP_NEW_CONNECTION_GRACE + 100ms);
    const auto within_a_look{[&](auto done) { return PassUntil(done, 3000); }};
    // Files of the rest of the process leave six free: ten connections go, the oldest first, so that sixteen are.
    beside = 20 + 6;
    EXPECT_TRUE(within_a_look([&] { return m_guard->OpenConnections() == 10; }));
    EXPECT_EQ(m_guard->MaxConnections(), 10u);
    for (size_t i = 0; i < clients.size(); ++i) EXPECT_EQ(ClosedByServer(*clients[i]), i < 10) << i;
    EXPECT_EQ(LogCount("Only 6 file descriptors are free, fewer than the 16 kept for the node's own files: the HTTP "
                       "server keeps at most 10 connections from now on"), 1u);
    // Given back: more again only with a second spare share free, up to the cap.
    beside = 10 + 20;
    for (int i = 0; i < 1500; ++i) {
        Pass();
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(m_guard->MaxConnections(), 10u);
    beside = 10000;
    EXPECT_TRUE(within_a_look([&] { return m_guard->MaxConnections() == 100; }));
    EXPECT_EQ(m_guard->OpenConnections(), 10u);
}

TEST_F(HTTPGuardLoopTest, TheNodesFilesTakeConnectionsBackDownToTheFloorOrBelowItForTheBlockFiles)
{
    // Another thread asks, as a wallet being loaded or a block file does.
    evthread_use_pthreads();
    std::atomic<int64_t> free{20};
    m_free_descriptors = [&] { return std::optional<int64_t>{free.load()}; };
    m_min_connections = 4;
    Start(100);
    auto clients{ConnectMany(12)};
    ASSERT_TRUE(PassUntil([&] { return m_guard->Counts().accepted == 12; }));
    std::this_thread::sleep_for(30ms);
    const auto give_back{[&](size_t count, bool keep_floor) {
        std::future<size_t> given{std::async(std::launch::async, [&] { return m_guard->GiveBack(count, keep_floor, 5s); })};
        while (given.wait_for(1ms) != std::future_status::ready) Pass();
        return given.get();
    }};
    struct Step {
        size_t count;
        bool keep_floor;
        size_t given, open;
    };
    // Each time one more than asked for: the newcomer it may let in beyond its cap would take that one back.
    for (const Step& step : {Step{5, true, 6, 6}, Step{10, true, 2, 4}, Step{0, false, 0, 4}, Step{10, false, 3, 1},
                             Step{10, false, 0, 1}}) {
        SCOPED_TRACE(std::to_string(step.count) + (step.keep_floor ? " keeping the floor" : " below the floor"));
        EXPECT_EQ(give_back(step.count, step.keep_floor), step.given);
        EXPECT_EQ(m_guard->OpenConnections(), step.open);
        EXPECT_EQ(m_guard->MaxConnections(), step.open);
    }
    // The oldest went first, their descriptors closed at once.
    for (size_t i = 0; i < clients.size(); ++i) EXPECT_EQ(ClosedByServer(*clients[i]), i + 1 < clients.size()) << i;
    EXPECT_EQ(LogCount("The node's own files needed file descriptors: the HTTP server closed 6 connections, and keeps "
                       "at most 6 from now on"), 1u);
    // A loop that does not run gives nothing back, and the caller waits no longer than it said.
    const auto asked{std::chrono::steady_clock::now()};
    EXPECT_EQ(m_guard->GiveBack(1, false, 50ms), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
    EXPECT_EQ(m_guard->OpenConnections(), 1u);
}

/** Registers the guard as what gives descriptors back to the node's files, as the server does. */
class HTTPGuardGiverTest : public HTTPGuardLoopTest
{
protected:
    void SetUp() override
    {
        HTTPGuardLoopTest::SetUp();
        // Another thread asks, as a wallet being loaded or a block file does.
        evthread_use_pthreads();
        util::SetDescriptorGiver([this](size_t count, bool keep_floor) { return m_guard->GiveBack(count, keep_floor); });
    }
    void TearDown() override
    {
        util::SetDescriptorGiver({});
        HTTPGuardLoopTest::TearDown();
    }

    /** `n` connections held, silent longer than a head takes to arrive. */
    std::vector<std::unique_ptr<Client>> Held(size_t n)
    {
        auto clients{ConnectMany(n)};
        EXPECT_TRUE(PassUntil([&] { return m_guard->Counts().accepted == n; }));
        std::this_thread::sleep_for(30ms);
        return clients;
    }

    /** Runs the loop until `asked` is answered; whether it was, within a bound far beyond what it takes. */
    template <typename T>
    bool PassUntilAnswered(std::future<T>& asked)
    {
        for (int i = 0; i < 20000; ++i) {
            if (asked.wait_for(1ms) == std::future_status::ready) return true;
            Pass();
        }
        return false;
    }
};

TEST_F(HTTPGuardGiverTest, AWalletAskingForDescriptorsWhileTheLoopComesLateGetsItsRoomOnceTheLoopRuns)
{
    Start(100);
    const auto clients{Held(30)};
    // Four free: a wallet's two files would leave two, and the server gives back what lacks of sixteen.
    rlimit old{};
    LeaveFreeDescriptors(4, old);
    std::future<util::DescriptorRoom> room{std::async(std::launch::async, [] { return util::MakeDescriptorRoom(2); })};
    // The loop does not run for a while, as on a machine whose cores are all busy.
    std::this_thread::sleep_for(1500ms);
    const bool answered{PassUntilAnswered(room)};
    const bool made{answered && room.get()};
    const size_t open{m_guard->OpenConnections()};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
    ASSERT_TRUE(answered);
    EXPECT_TRUE(made);
    EXPECT_LE(open, 30u - 15);
    EXPECT_EQ(m_guard->MaxConnections(), open);
    // Nothing stays promised once the room is gone.
    EXPECT_EQ(util::PromisedDescriptors(), 0);
    // An asker that bounds its wait withdraws what the loop did not get to: nothing closed for nobody later.
    EXPECT_EQ(m_guard->GiveBack(5, true, 50ms), 0u);
    for (int i = 0; i < 20; ++i) Pass();
    EXPECT_EQ(m_guard->OpenConnections(), open);
}

TEST_F(HTTPGuardGiverTest, AGiveBackWhileTheHeadsOfThoseToCloseArriveIsAnsweredOnceTheyWereClosed)
{
    m_min_connections = 4;
    Start(100);
    const auto clients{Held(12)};
    // Their heads begun, unread by the loop: none may be closed before the loop has read what they sent.
    for (const auto& client : clients) ASSERT_TRUE(client->SendRaw("GET /x HTTP/1.1\r\nHo"));
    std::future<size_t> given{std::async(std::launch::async, [&] { return m_guard->GiveBack(5, true); })};
    // The request reaches the loop before it reads those heads.
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(PassUntilAnswered(given));
    // One more than asked for, as always: the newcomer beyond the cap would take that one back.
    EXPECT_EQ(given.get(), 6u);
    EXPECT_EQ(m_guard->OpenConnections(), 6u);
    EXPECT_EQ(m_guard->MaxConnections(), 6u);
    for (size_t i = 0; i < clients.size(); ++i) EXPECT_EQ(ClosedByServer(*clients[i]), i < 6) << i;
}

TEST_F(HTTPGuardGiverTest, TheServerHoldingMoreOnceDescriptorsAreFreedLeavesWhatIsPromisedToTheNodesFiles)
{
    // What the rest of the process leaves beside the connections; each connection closed frees one.
    std::atomic<int64_t> beside{10000};
    m_free_descriptors = [&] {
        return std::optional<int64_t>{beside.load() - static_cast<int64_t>(m_guard->OpenConnections())};
    };
    Start(100);
    auto clients{Held(10)};
    // Six free: the server holds as few connections as it may, one.
    beside = 10 + 6;
    ASSERT_TRUE(PassUntil([&] { return m_guard->MaxConnections() == 1; }, 3000));
    // A wallet's room, promised (this process has plenty free: made without asking).
    util::DescriptorRoom room{util::MakeDescriptorRoom(2)};
    ASSERT_TRUE(room);
    EXPECT_EQ(util::PromisedDescriptors(), 2);
    // Forty free beside the one connection held: the server may hold more again, leaving sixteen and the promised
    // two free.
    beside = 1 + 40;
    ASSERT_TRUE(PassUntil([&] { return m_guard->MaxConnections() > 1; }, 3000));
    EXPECT_EQ(m_guard->MaxConnections(), 1u + 40 - 16 - 2);
    // Once the files are open the promise ends.
    room = util::DescriptorRoom{};
    EXPECT_EQ(util::PromisedDescriptors(), 0);
}

} // namespace httpguard_loop_tests
