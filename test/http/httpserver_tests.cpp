// The HTTP server in-process: real sockets on 127.0.0.1 (and ::1 when the host has it), test
// handlers, and a raw keep-alive client.

#include <http/http_test_client.h>

#include <common/args.h>
#include <consensus/flex_weight.h>
#include <httpserver.h>
#include <init/report.h>
#include <logging.h>
#include <netbase.h>
#include <util/cancellation.h>
#include <util/signalinterrupt.h>

#include <event2/event.h>
#include <event2/http.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <future>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace httpserver_tests {

using http_test::Client;
using http_test::Reply;
using namespace std::chrono_literals;

/** A one-shot gate a handler waits on, opened by the test. */
class Gate
{
public:
    void Open()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_open = true;
        }
        m_cond.notify_all();
    }
    bool Wait(std::chrono::milliseconds timeout = 20s)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, timeout, [&] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_open{false};
};

void RegisterHTTPOptionsOnce()
{
    for (const std::string name : {"-rpcallowip=<ip>", "-rpcbind=<addr>[:port]", "-rpcmaxconnections=<n>",
                                   "-rpcport=<port>", "-rpcservertimeout=<n>", "-rpcthreads=<n>", "-rpcworkqueue=<n>",
                                   "-test=<option>"}) {
        const std::string key{name.substr(0, name.find('='))};
        if (!g_args_manager.OptionFlags(key)) {
            g_args_manager.AddArg(name, "", ArgsManager::ANY_VALUE, ArgGroup::RPC_OPTIONS);
        }
    }
}

bool SetCommandLine(const std::vector<std::string>& args)
{
    std::vector<const char*> argv{"orrindeld"};
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    std::string error;
    const bool ok{g_args_manager.ParseCommandLine(static_cast<int>(argv.size()), argv.data(), error)};
    EXPECT_TRUE(ok) << error;
    return ok;
}

class HTTPServerTest : public ::testing::Test
{
protected:
    util::SignalInterrupt m_interrupt;
    uint16_t m_port{0};

    void SetUp() override
    {
        RegisterHTTPOptionsOnce();
        SetFlexCapObserved(kFlexCapFloor);
        SetFlexCapHint(kFlexCapFloor);
        g_last_flex_ceiling = 0;

        VNLog::Logger& logger{GetGlobalLogger()};
        logger.DetachDebugFile();
        logger.m_to_console = false;
        logger.m_to_file = false;
        logger.m_timestamps = false;
        logger.EnableCategoryFlags(VNLog::HTTP);
        logger.PushBackCallback([this](const std::string& line) {
            std::lock_guard<std::mutex> lock(m_log_mutex);
            m_log.push_back(line);
        });
        ASSERT_TRUE(logger.StartLogging());
        m_previous_handler = SetInitMessageHandler([this](const bilingual_str& message, bool is_error) {
            std::lock_guard<std::mutex> lock(m_log_mutex);
            m_init_messages.emplace_back(message.untranslated, is_error);
        });
        m_port = http_test::FreeLoopbackPort();
    }

    void TearDown() override
    {
        InterruptHTTPServer();
        StopHTTPServer();
        for (const auto& [prefix, exact] : m_handlers) UnregisterHTTPHandler(prefix, exact);
        SetCommandLine({});
        SetInitMessageHandler(m_previous_handler);
        VNLog::Logger& logger{GetGlobalLogger()};
        logger.DetachDebugFile();
        logger.DisableCategoryFlags(VNLog::ALL);
        logger.m_timestamps = true;
        SetFlexCapObserved(kFlexCapFloor);
        SetFlexCapHint(kFlexCapFloor);
    }

    /** Sets the options (plus "-rpcport" of the free port) and runs InitHTTPServer. */
    bool Init(std::vector<std::string> args)
    {
        args.push_back("-rpcport=" + std::to_string(m_port));
        if (!SetCommandLine(args)) return false;
        return InitHTTPServer(m_interrupt);
    }

    bool InitAndStart(std::vector<std::string> args = {})
    {
        if (!Init(std::move(args))) return false;
        StartHTTPServer();
        return true;
    }

    void Handle(const std::string& prefix, bool exact, HTTPRequestHandler handler, HTTPHeadCheck head_check = {},
                bool bounded_replies = false, HTTPSmallReply small_reply = {})
    {
        RegisterHTTPHandler(prefix, exact, std::move(handler), std::move(head_check), bounded_replies,
                            std::move(small_reply));
        m_handlers.emplace_back(prefix, exact);
    }

    /** A handler answering 200 with the path it was given. */
    static HTTPRequestHandler EchoPath()
    {
        return [](HTTPRequest* req, const std::string& path) {
            req->WriteReply(200, path);
            return true;
        };
    }

    std::unique_ptr<Client> Connect(const std::string& ip = "127.0.0.1")
    {
        auto client{std::make_unique<Client>(ip, m_port)};
        EXPECT_TRUE(client->Connected()) << ip << ":" << m_port;
        return client;
    }

    std::vector<std::string> Log()
    {
        std::lock_guard<std::mutex> lock(m_log_mutex);
        return m_log;
    }
    /** Index of the first log line containing the text, or -1. */
    int LogIndex(const std::string& text)
    {
        const std::vector<std::string> lines{Log()};
        for (size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].find(text) != std::string::npos) return static_cast<int>(i);
        }
        return -1;
    }
    bool Logged(const std::string& text) { return LogIndex(text) >= 0; }
    bool WaitLogged(const std::string& text, std::chrono::milliseconds timeout = 10s)
    {
        const auto deadline{std::chrono::steady_clock::now() + timeout};
        while (!Logged(text)) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
    std::vector<std::pair<std::string, bool>> InitMessages()
    {
        std::lock_guard<std::mutex> lock(m_log_mutex);
        return m_init_messages;
    }

private:
    std::mutex m_log_mutex;
    std::vector<std::string> m_log;
    std::vector<std::pair<std::string, bool>> m_init_messages;
    InitMessageHandler m_previous_handler;
    std::vector<std::pair<std::string, bool>> m_handlers;
};

// --- Endpoints and warnings -------------------------------------------------------------------------

TEST_F(HTTPServerTest, DefaultEndpointsAreIPv6ThenIPv4LoopbackWithoutWarnings)
{
    ASSERT_TRUE(InitAndStart());
    const std::string port{std::to_string(m_port)};
    const int v6{LogIndex("Binding RPC on address ::1 port " + port)};
    const int v4{LogIndex("Binding RPC on address 127.0.0.1 port " + port)};
    ASSERT_GE(v6, 0);
    ASSERT_GT(v4, v6);
    EXPECT_FALSE(Logged("[warning]"));
    EXPECT_TRUE(InitMessages().empty());

    std::vector<std::string> ips{"127.0.0.1"};
    if (http_test::HaveIPv6Loopback()) ips.push_back("::1");
    for (const std::string& ip : ips) {
        auto client{Connect(ip)};
        const auto reply{client->Request("GET", "/none")};
        ASSERT_TRUE(reply) << ip;
        EXPECT_EQ(reply->status, 404) << ip; // through the allow list, to a missing handler
    }
}

TEST_F(HTTPServerTest, RpcbindWithoutAllowipIsIgnoredWithOneInitWarning)
{
    ASSERT_TRUE(InitAndStart({"-rpcbind=127.0.0.2", "-rpcbind=127.0.0.3"}));
    const auto messages{InitMessages()};
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].first, "Option -rpcbind was ignored because -rpcallowip was not specified, refusing to "
                                 "allow everyone to connect\n");
    EXPECT_FALSE(messages[0].second);
    EXPECT_TRUE(Logged("Binding RPC on address 127.0.0.1 port " + std::to_string(m_port)));
    EXPECT_FALSE(Logged("127.0.0.2"));
    auto client{Connect()};
    EXPECT_EQ(client->Request("GET", "/")->status, 404);
}

TEST_F(HTTPServerTest, AllowipWithoutRpcbindWarnsAndUsesLoopback)
{
    ASSERT_TRUE(Init({"-rpcallowip=10.0.0.0/8"}));
    EXPECT_TRUE(Logged("Option -rpcallowip was specified without -rpcbind; this doesn't usually make sense"));
    EXPECT_TRUE(Logged("Binding RPC on address 127.0.0.1 port"));
    EXPECT_TRUE(InitMessages().empty());
}

TEST_F(HTTPServerTest, BindToAnyAddressWarnsAboutExposure)
{
    ASSERT_TRUE(Init({"-rpcbind=0.0.0.0", "-rpcallowip=127.0.0.1"}));
    EXPECT_TRUE(Logged("The RPC server is not safe to expose to untrusted networks such as the public internet"));
}

TEST_F(HTTPServerTest, LoopbackExplicitBindDoesNotWarnAboutExposure)
{
    ASSERT_TRUE(InitAndStart({"-rpcbind=127.0.0.1", "-rpcallowip=127.0.0.1"}));
    EXPECT_FALSE(Logged("not safe to expose"));
    EXPECT_FALSE(Logged("Binding RPC on address ::1"));
    auto client{Connect()};
    EXPECT_EQ(client->Request("GET", "/")->status, 404);
}

TEST_F(HTTPServerTest, InvalidRpcbindPortFailsInit)
{
    EXPECT_FALSE(Init({"-rpcbind=127.0.0.1:99999", "-rpcallowip=127.0.0.1"}));
    EXPECT_TRUE(Logged("Invalid port specified in -rpcbind: '127.0.0.1:99999'"));
    EXPECT_TRUE(Logged("Unable to bind all endpoints for RPC server"));
    EXPECT_FALSE(Logged("Binding RPC on address"));
    EXPECT_EQ(GetHTTPEventBase(), nullptr);
}

TEST_F(HTTPServerTest, ExplicitBindOnATakenPortFailsInitAndReleasesTheOthers)
{
    const uint16_t other{http_test::FreeLoopbackPort()};
    // Take the second endpoint's port first with a listener of our own.
    const int fd{socket(AF_INET, SOCK_STREAM, 0)};
    ASSERT_GE(fd, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(other);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    ASSERT_EQ(listen(fd, 1), 0);

    EXPECT_FALSE(Init({"-rpcbind=127.0.0.1", "-rpcbind=127.0.0.1:" + std::to_string(other), "-rpcallowip=127.0.0.1"}));
    EXPECT_TRUE(Logged("Binding RPC on address 127.0.0.1 port " + std::to_string(other) + " failed (Error: "));
    EXPECT_TRUE(Logged("Unable to bind all endpoints for RPC server"));
    close(fd);
    // The endpoint bound before the failure was released again.
    Client probe{"127.0.0.1", m_port};
    EXPECT_FALSE(probe.Connected());
}

TEST_F(HTTPServerTest, ExplicitBindToAForeignAddressFailsInit)
{
    // 192.0.2.1 (a documentation address) is not on this host; binding it fails without any traffic.
    EXPECT_FALSE(Init({"-rpcbind=192.0.2.1", "-rpcallowip=127.0.0.1"}));
    EXPECT_TRUE(Logged("Binding RPC on address 192.0.2.1 port " + std::to_string(m_port) + " failed (Error: "));
    EXPECT_FALSE(Logged("error ignored"));
}

TEST_F(HTTPServerTest, BindSocketStepReportsTheSocketError)
{
    event_base* base{event_base_new()};
    ASSERT_TRUE(base);
    evhttp* http{evhttp_new(base)};
    ASSERT_TRUE(http);
    bool unavailable{false};
    errno = 0;
    EXPECT_EQ(my_bind_socket_with_handle(http, "192.0.2.1", m_port, unavailable), nullptr);
    EXPECT_EQ(errno, EADDRNOTAVAIL); // one of the errors the loopback defaults may ignore
    EXPECT_FALSE(unavailable);

    // No address and no port: an unbound IPv4 socket, which listen() gives an ephemeral port.
    evhttp_bound_socket* any{my_bind_socket_with_handle(http, nullptr, 0, unavailable)};
    ASSERT_NE(any, nullptr);
    evhttp_bound_socket* local{my_bind_socket_with_handle(http, "127.0.0.1", m_port, unavailable)};
    ASSERT_NE(local, nullptr);
    Client client{"127.0.0.1", m_port};
    EXPECT_TRUE(client.Connected());
    evhttp_free(http); // closes both listening sockets
    event_base_free(base);
}

TEST_F(HTTPServerTest, NonPositiveThreadAndQueueCountsActAsOne)
{
    Gate release;
    std::promise<void> entered;
    Handle("/slow", true, [&](HTTPRequest* req, const std::string&) {
        entered.set_value();
        release.Wait();
        req->WriteReply(200, "slow");
        return true;
    });
    Handle("/fast", true, EchoPath());
    ASSERT_TRUE(InitAndStart({"-rpcthreads=0", "-rpcworkqueue=-5"}));
    EXPECT_TRUE(Logged("Starting HTTP server with 1 worker threads"));
    EXPECT_TRUE(Logged("creating work queue of depth 1"));

    auto a{Connect()}, b{Connect()}, c{Connect()};
    ASSERT_TRUE(a->SendRequest("GET", "/slow"));
    ASSERT_EQ(entered.get_future().wait_for(20s), std::future_status::ready); // the one worker is busy
    ASSERT_TRUE(b->SendRequest("GET", "/fast"));
    // The loop logs a request before queueing it, and handles c's only after b's callback.
    ASSERT_TRUE(WaitLogged("Received a GET request for /fast"));
    const auto refused{c->Request("GET", "/fast")};
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503);
    EXPECT_EQ(refused->body, "Work queue depth exceeded");
    EXPECT_TRUE(Logged("Request rejected because http work queue depth exceeded"));

    release.Open();
    EXPECT_EQ(a->ReadReply()->body, "slow");
    const auto queued{b->ReadReply()};
    ASSERT_TRUE(queued);
    EXPECT_EQ(queued->status, 200);
}

// --- Allow list ---------------------------------------------------------------------------------------

TEST_F(HTTPServerTest, AllowListHasLoopbackAndTheConfiguredSubnets)
{
    const auto addr = [](const std::string& text) { return *ResolveHost(text, false, g_name_lookup); };
    ASSERT_TRUE(SetCommandLine({}));
    ASSERT_TRUE(InitHTTPAllowList());
    EXPECT_TRUE(HTTPClientAllowed(addr("127.0.0.5")));
    EXPECT_TRUE(HTTPClientAllowed(addr("::1")));
    EXPECT_FALSE(HTTPClientAllowed(addr("10.0.0.1")));
    EXPECT_FALSE(HTTPClientAllowed(addr("::2")));
    EXPECT_FALSE(HTTPClientAllowed(CNetAddr{})); // an unusable address never passes

    ASSERT_TRUE(SetCommandLine({"-rpcallowip=10.0.0.0/255.0.0.0", "-rpcallowip=fd00::/8"}));
    ASSERT_TRUE(InitHTTPAllowList());
    EXPECT_TRUE(HTTPClientAllowed(addr("10.0.0.1")));
    EXPECT_TRUE(HTTPClientAllowed(addr("fd00::2")));
    EXPECT_FALSE(HTTPClientAllowed(addr("11.0.0.1")));
    EXPECT_TRUE(Logged("Allowing HTTP connections from: 127.0.0.0/8 ::1/128 10.0.0.0/8 fd00::/8 "));
}

TEST_F(HTTPServerTest, InvalidAllowipFailsInitWithTheMessage)
{
    EXPECT_FALSE(Init({"-rpcallowip=1.2.3.4/33"}));
    const auto messages{InitMessages()};
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(messages[0].second);
    EXPECT_EQ(messages[0].first,
              "Invalid -rpcallowip subnet specification: 1.2.3.4/33. Valid values are a single IP (e.g. 1.2.3.4), a "
              "network/netmask (e.g. 1.2.3.4/255.255.255.0), a network/CIDR (e.g. 1.2.3.4/24), all ipv4 (0.0.0.0/0), "
              "or all ipv6 (::/0). RFC4193 is allowed only if -cjdnsreachable=0.");
    EXPECT_FALSE(Logged("Binding RPC"));
}

// --- Dispatch -----------------------------------------------------------------------------------------

TEST_F(HTTPServerTest, PathsMatchExactAndPrefixHandlers)
{
    Handle("/", true, EchoPath());
    Handle("/wallet/", false, EchoPath());
    Handle("/rest/tx/", false, EchoPath());
    ASSERT_TRUE(InitAndStart());
    struct Row {
        const char* uri;
        int status;
        const char* path;
    };
    const Row rows[]{
        {"/", 200, ""},
        {"/wallet/w1", 200, "w1"},
        {"/wallet/", 200, ""},
        {"/rest/tx/abc.json?x=1", 200, "abc.json?x=1"},
        {"/x", 404, ""},
        {"/?a=b", 404, ""}, // the exact match compares the whole URI
        {"/wallet", 404, ""},
    };
    auto client{Connect()}; // one keep-alive connection for all
    for (const Row& row : rows) {
        const auto reply{client->Request("POST", row.uri, "{}")};
        ASSERT_TRUE(reply) << row.uri;
        EXPECT_EQ(reply->status, row.status) << row.uri;
        EXPECT_EQ(reply->body, row.path) << row.uri; // 404 replies have an empty body
    }
}

TEST_F(HTTPServerTest, EarlierRegistrationWinsAndUnregisterNeedsTheSameFlag)
{
    Handle("/a", false, [](HTTPRequest* req, const std::string&) {
        req->WriteReply(200, "first");
        return true;
    });
    Handle("/a", false, [](HTTPRequest* req, const std::string&) {
        req->WriteReply(200, "second");
        return true;
    });
    ASSERT_TRUE(InitAndStart());
    auto client{Connect()};
    EXPECT_EQ(client->Request("GET", "/a")->body, "first");
    UnregisterHTTPHandler("/a", true); // other flag: removes nothing
    EXPECT_EQ(client->Request("GET", "/a")->body, "first");
    UnregisterHTTPHandler("/a", false);
    EXPECT_EQ(client->Request("GET", "/a")->body, "second");
}

TEST_F(HTTPServerTest, MethodsOutsideTheFourGet405)
{
    std::atomic<int> calls{0};
    Handle("/", false, [&](HTTPRequest* req, const std::string&) {
        ++calls;
        req->WriteReply(200, HTTPMethodName(req->MethodOf()));
        return true;
    });
    ASSERT_TRUE(InitAndStart());
    auto client{Connect()};
    for (const char* method : {"DELETE", "OPTIONS", "TRACE", "CONNECT", "PATCH"}) {
        const auto reply{client->Request(method, "/")};
        ASSERT_TRUE(reply) << method;
        EXPECT_EQ(reply->status, 405) << method;
        EXPECT_EQ(reply->body, "") << method;
    }
    EXPECT_EQ(calls.load(), 0);
    for (const char* method : {"GET", "POST", "PUT"}) {
        const auto reply{client->Request(method, "/")};
        ASSERT_TRUE(reply) << method;
        EXPECT_EQ(reply->status, 200) << method;
        EXPECT_EQ(reply->body, method);
    }
    EXPECT_TRUE(Logged("rejected: Unknown HTTP request method"));
}

TEST_F(HTTPServerTest, SilentAndThrowingHandlersAnswer500AndTheServerLivesOn)
{
    Handle("/silent", true, [](HTTPRequest*, const std::string&) { return false; });
    Handle("/throw", true, [](HTTPRequest*, const std::string&) -> bool { throw std::runtime_error("boom"); });
    Handle("/throw-other", true, [](HTTPRequest*, const std::string&) -> bool { throw 42; });
    Handle("/ok", true, EchoPath());
    ASSERT_TRUE(InitAndStart({"-rpcthreads=1"}));
    auto client{Connect()};
    for (const char* uri : {"/silent", "/throw", "/throw-other"}) {
        const auto reply{client->Request("GET", uri)};
        ASSERT_TRUE(reply) << uri;
        EXPECT_EQ(reply->status, 500) << uri;
        EXPECT_EQ(reply->body, "Unhandled request") << uri;
        const auto next{client->Request("GET", "/ok")}; // the same worker serves the next one
        ASSERT_TRUE(next) << uri;
        EXPECT_EQ(next->status, 200) << uri;
    }
    EXPECT_TRUE(Logged("Unhandled HTTP request"));
    EXPECT_TRUE(Logged("boom"));
}

TEST_F(HTTPServerTest, RequestAccessors)
{
    std::promise<std::vector<std::string>> seen;
    Handle("/acc", false, [&](HTTPRequest* req, const std::string&) {
        const auto [found, value] = req->FindHeader("x-test");
        const auto missing{req->FindHeader("x-missing")};
        std::string body{req->TakeBody()};
        const std::string again{req->TakeBody()};
        seen.set_value({req->RequestURI(), found ? value : "-", missing.first ? "found" : "absent", body, again,
                        req->PeerAddress().AddressPortText().substr(0, 10), req->QueryParameter("q").value_or("-")});
        req->AddReplyHeader("X-Reply", "yes");
        req->WriteReply(201, "made");
        return true;
    });
    ASSERT_TRUE(InitAndStart());
    auto client{Connect()};
    ASSERT_TRUE(client->SendRaw("PUT /acc/z?q=a%20b HTTP/1.1\r\nHost: x\r\nX-Test: hello\r\nContent-Length: 4\r\n\r\nbody"));
    const auto reply{client->ReadReply()};
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 201);
    EXPECT_EQ(reply->body, "made");
    EXPECT_EQ(reply->Header("X-Reply"), "yes");
    EXPECT_FALSE(reply->Header("Connection"));
    const std::vector<std::string> expected{"/acc/z?q=a%20b", "hello", "absent", "body", "", "127.0.0.1:", "a b"};
    EXPECT_EQ(seen.get_future().get(), expected);
}

// --- Shutdown -----------------------------------------------------------------------------------------

TEST_F(HTTPServerTest, RepliesAfterTheShutdownSignalAskToClose)
{
    Handle("/", false, EchoPath());
    ASSERT_TRUE(InitAndStart());
    auto client{Connect()};
    EXPECT_FALSE(client->Request("GET", "/a")->Header("Connection"));
    ASSERT_TRUE(m_interrupt.Trigger());
    const auto reply{client->Request("GET", "/b")};
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->Header("Connection"), "close");
    EXPECT_TRUE(client->WaitClosed());
}

TEST_F(HTTPServerTest, AfterInterruptEveryRequestGets503)
{
    Handle("/", false, EchoPath());
    ASSERT_TRUE(InitAndStart());
    auto client{Connect()};
    EXPECT_EQ(client->Request("GET", "/a")->status, 200);
    InterruptHTTPServer();
    for (const char* uri : {"/a", "/nothing"}) {
        auto fresh{Connect()};
        const auto reply{fresh->Request("GET", uri)};
        ASSERT_TRUE(reply) << uri;
        EXPECT_EQ(reply->status, 503) << uri;
    }
    EXPECT_TRUE(Logged("Rejecting request while shutting down"));
}

TEST_F(HTTPServerTest, StopWaitsForAnInFlightReply)
{
    std::promise<void> entered;
    Handle("/slow", true, [&](HTTPRequest* req, const std::string&) {
        entered.set_value();
        std::this_thread::sleep_for(300ms);
        req->WriteReply(200, std::string(50000, 'x'));
        return true;
    });
    ASSERT_TRUE(InitAndStart());
    auto client{Connect()};
    ASSERT_TRUE(client->SendRequest("GET", "/slow"));
    ASSERT_EQ(entered.get_future().wait_for(20s), std::future_status::ready);
    ASSERT_TRUE(m_interrupt.Trigger());
    InterruptHTTPServer();
    StopHTTPServer();
    EXPECT_EQ(GetHTTPEventBase(), nullptr);
    const auto reply{client->ReadReply()};
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body.size(), 50000u);
    EXPECT_EQ(reply->Header("Connection"), "close");
    EXPECT_TRUE(Logged("Stopped HTTP server"));
}

TEST_F(HTTPServerTest, ClientGoneBeforeTheReplyHarmsNothing)
{
    Gate release;
    std::promise<void> entered, done;
    Handle("/slow", true, [&](HTTPRequest* req, const std::string&) {
        entered.set_value();
        release.Wait();
        req->PeerAddress();
        req->WriteReply(200, "late");
        done.set_value();
        return true;
    });
    Handle("/ok", true, EchoPath());
    ASSERT_TRUE(InitAndStart());
    {
        auto client{Connect()};
        ASSERT_TRUE(client->SendRequest("GET", "/slow"));
        ASSERT_EQ(entered.get_future().wait_for(20s), std::future_status::ready);
    } // closed while the handler runs
    std::this_thread::sleep_for(100ms);
    release.Open();
    ASSERT_EQ(done.get_future().wait_for(20s), std::future_status::ready);
    auto client{Connect()};
    EXPECT_EQ(client->Request("GET", "/ok")->status, 200);
}

TEST_F(HTTPServerTest, BodiesHandedOverAreSentWhole)
{
    // Larger than a connection's single write and than the socket's buffer; bytes that vary, so a chunk sent twice
    // or out of place shows; and the empty body.
    const auto body_of{[](size_t size) {
        std::vector<std::byte> body(size);
        for (size_t i = 0; i < size; ++i) body[i] = std::byte(uint8_t(i * 31 + i / 251));
        return body;
    }};
    Gate release;
    std::promise<void> entered, done;
    Handle("/owned/", false, [&](HTTPRequest* req, const std::string& path) {
        if (path == "late") {
            entered.set_value();
            release.Wait();
        }
        req->WriteReply(200, body_of(path == "empty" ? 0 : 5 << 20));
        if (path == "late") done.set_value();
        return true;
    });
    ASSERT_TRUE(InitAndStart());
    {
        auto client{Connect()};
        ASSERT_TRUE(client->SendRequest("GET", "/owned/late"));
        ASSERT_EQ(entered.get_future().wait_for(20s), std::future_status::ready);
    } // gone before the reply: libevent frees the body it was handed without sending it
    release.Open();
    ASSERT_EQ(done.get_future().wait_for(20s), std::future_status::ready);
    const std::vector<std::byte> big{body_of(5 << 20)};
    const std::string expected{reinterpret_cast<const char*>(big.data()), big.size()};
    auto client{Connect()};
    for (const char* path : {"/owned/big", "/owned/empty", "/owned/big"}) {
        const auto reply{client->Request("GET", path)};
        ASSERT_TRUE(reply) << path;
        EXPECT_EQ(reply->status, 200);
        EXPECT_TRUE(reply->body == (std::string_view{path} == "/owned/empty" ? std::string{} : expected)) << path;
    }
}

TEST_F(HTTPServerTest, InitThenStopWithoutStartFreesEverything)
{
    ASSERT_TRUE(Init({}));
    EXPECT_NE(GetHTTPEventBase(), nullptr);
    g_last_flex_ceiling = 0;
    EXPECT_TRUE(RefreshHTTPMaxBodySize()); // queued for a loop that never runs
    StopHTTPServer();
    EXPECT_EQ(GetHTTPEventBase(), nullptr);
    EXPECT_FALSE(RefreshHTTPMaxBodySize());
    // The listening sockets are gone: the port is free again.
    auto client{std::make_unique<Client>("127.0.0.1", m_port)};
    EXPECT_FALSE(client->Connected());
}

TEST_F(HTTPServerTest, StopWithoutInitOnlyLogsItsFirstAndLastLines)
{
    StopHTTPServer();
    const std::vector<std::string> lines{Log()};
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("Stopping HTTP server"), std::string::npos);
    EXPECT_NE(lines[1].find("Stopped HTTP server"), std::string::npos);
}

TEST_F(HTTPServerTest, RestartsCleanly)
{
    Handle("/", false, EchoPath());
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(InitAndStart()) << round;
        auto client{Connect()};
        EXPECT_EQ(client->Request("GET", "/r")->status, 200) << round;
        InterruptHTTPServer();
        StopHTTPServer();
    }
}

// --- Body limit ---------------------------------------------------------------------------------------

TEST(HTTPBodyLimit, FollowsTheCapTwoStepsAhead)
{
    struct Row {
        uint64_t weight;
        std::optional<int64_t> limit;
    };
    constexpr int64_t max{std::numeric_limits<int64_t>::max()};
    const Row rows[]{
        {0, 4096},
        {1, 4098},
        {3010560, 6025216},
        {uint64_t(max - 4096) / 2, max - 1},
        {uint64_t(max - 4096) / 2 + 1, std::nullopt},
        {uint64_t{1} << 63, std::nullopt},
        {std::numeric_limits<uint64_t>::max(), std::nullopt},
    };
    for (const Row& row : rows) EXPECT_EQ(HTTPBodyLimitForWeight(row.weight), row.limit) << row.weight;

    SetFlexCapObserved(kFlexCapFloor);
    SetFlexCapHint(kFlexCapFloor);
    EXPECT_EQ(MaxHTTPBodySizeFromWeightCap(), 6025216);
    SetFlexCapObserved(0);
    SetFlexCapHint(0);
    EXPECT_EQ(MaxHTTPBodySizeFromWeightCap(), 4096);
    SetFlexCapObserved(kFlexCapFloor);
    SetFlexCapHint(kFlexCapFloor);
    EXPECT_FALSE(ApplyHTTPMaxBodySize(nullptr));
}

TEST_F(HTTPServerTest, BodyLimitAtTheStartingCap)
{
    Handle("/body", true, [](HTTPRequest* req, const std::string&) {
        req->WriteReply(200, std::to_string(req->TakeBody().size()));
        return true;
    });
    ASSERT_TRUE(InitAndStart());
    constexpr size_t limit{6025216};
    {
        auto client{Connect()};
        const auto reply{client->Request("POST", "/body", std::string(limit, 'b'))};
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
        EXPECT_EQ(reply->body, std::to_string(limit));
    }
    {
        // libevent refuses by the declared length, before the body is read.
        auto client{Connect()};
        ASSERT_TRUE(client->SendRequest("POST", "/body", {}, limit + 1));
        const auto reply{client->ReadReply()};
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 413);
    }
    auto client{Connect()};
    const auto reply{client->Request("POST", "/body", "abc")};
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "3");
}

TEST_F(HTTPServerTest, BodyLimitRefreshFollowsCapChangesOnce)
{
    Handle("/body", true, [](HTTPRequest* req, const std::string&) {
        req->WriteReply(200, std::to_string(req->TakeBody().size()));
        return true;
    });
    EXPECT_FALSE(RefreshHTTPMaxBodySize()); // no server: nothing to do
    ASSERT_TRUE(InitAndStart());
    EXPECT_TRUE(RefreshHTTPMaxBodySize());  // the first call always schedules
    EXPECT_FALSE(RefreshHTTPMaxBodySize()); // the ceiling did not move

    SetFlexCapObserved(0);
    SetFlexCapHint(0); // W = 0: 4096 bytes
    EXPECT_TRUE(RefreshHTTPMaxBodySize());
    EXPECT_FALSE(RefreshHTTPMaxBodySize());
    // The update runs on the loop before the loop handles a request that arrives later.
    std::this_thread::sleep_for(50ms);
    {
        auto client{Connect()};
        EXPECT_EQ(client->Request("POST", "/body", std::string(4096, 'b'))->body, "4096");
        ASSERT_TRUE(client->SendRequest("POST", "/body", {}, 4097));
        EXPECT_EQ(client->ReadReply()->status, 413);
    }
    SetFlexCapObserved(kFlexCapFloor);
    SetFlexCapHint(kFlexCapFloor);
    EXPECT_TRUE(RefreshHTTPMaxBodySize());
    std::this_thread::sleep_for(50ms);
    auto client{Connect()};
    EXPECT_EQ(client->Request("POST", "/body", std::string(4097, 'b'))->body, "4097");

    InterruptHTTPServer();
    StopHTTPServer();
    SetFlexCapObserved(3000000);
    EXPECT_FALSE(RefreshHTTPMaxBodySize()); // a cap change after stop schedules nothing
}

// --- Query parameters and timers ----------------------------------------------------------------------

TEST(HTTPQueryParameter, FirstDecodedValueOfTheKey)
{
    struct Row {
        const char* uri;
        const char* key;
        std::optional<std::string> value;
    };
    const Row rows[]{
        {"/rest/x?count=5&count=7", "count", "5"},
        {"/rest/x?a=1&count=7", "count", "7"},
        {"/rest/x?name=a%20b+c", "name", "a b c"},
        {"/rest/x?count=5", "Count", std::nullopt}, // keys compare byte for byte
        {"/rest/x", "count", std::nullopt},
        {"/rest/x?", "count", std::nullopt},
        {"/rest/x?flag=", "flag", ""},
        {"/rest/x?flag&count=5", "count", std::nullopt}, // a pair without "=" spoils the whole query
    };
    for (const Row& row : rows) EXPECT_EQ(QueryParameterFromURI(row.uri, row.key), row.value) << row.uri;

    try {
        QueryParameterFromURI("/rest/x?count=5 6", "count");
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "URI parsing failed, it likely contained RFC 3986 invalid characters");
    }
}

TEST_F(HTTPServerTest, TimersFireOnceOnTheLoopAndDestroyedOnesNever)
{
    ASSERT_TRUE(InitAndStart());
    HTTPRPCTimerInterface timers{GetHTTPEventBase()};
    EXPECT_STREQ(timers.Name(), "HTTP");
    std::atomic<int> fired{0}, cancelled{0};
    const auto start{std::chrono::steady_clock::now()};
    std::atomic<int64_t> fired_after_ms{0};
    auto timer{timers.NewTimer([&] {
        fired_after_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        ++fired;
    }, 1500)};
    auto doomed{timers.NewTimer([&] { ++cancelled; }, 200)};
    doomed.reset();
    std::this_thread::sleep_for(1000ms);
    EXPECT_EQ(fired.load(), 0);
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(fired.load(), 1);
    EXPECT_GE(fired_after_ms.load(), 1400); // the loop measures from its cached time
    EXPECT_EQ(cancelled.load(), 0);
    timer.reset();
}

// --- Pieces -------------------------------------------------------------------------------------------

TEST(HTTPMethodNames, Table)
{
    EXPECT_EQ(HTTPMethodName(HTTPMethod::UNKNOWN), "unknown");
    EXPECT_EQ(HTTPMethodName(HTTPMethod::GET), "GET");
    EXPECT_EQ(HTTPMethodName(HTTPMethod::POST), "POST");
    EXPECT_EQ(HTTPMethodName(HTTPMethod::HEAD), "HEAD");
    EXPECT_EQ(HTTPMethodName(HTTPMethod::PUT), "PUT");
}

/** A work item that records its run and destruction, and may throw. */
class RecordingItem : public HTTPClosure
{
public:
    RecordingItem(std::vector<std::string>& log, std::string name, bool throws)
        : m_log{log}, m_name{std::move(name)}, m_throws{throws}
    {
    }
    ~RecordingItem() override { m_log.push_back("~" + m_name); }
    void run() override
    {
        m_log.push_back(m_name);
        if (m_throws) throw std::runtime_error("failed " + m_name);
    }

private:
    std::vector<std::string>& m_log;
    std::string m_name;
    bool m_throws;
};

TEST_F(HTTPServerTest, WorkQueueRunsInOrderSurvivesThrowsAndDrainsAfterInterrupt)
{
    std::vector<std::string> log; // touched by the one worker only, read after join
    WorkQueue<HTTPClosure> queue{3};
    for (const auto& [name, throws] : std::vector<std::pair<std::string, bool>>{{"a", false}, {"b", true}, {"c", false}}) {
        std::unique_ptr<HTTPClosure> item{std::make_unique<RecordingItem>(log, name, throws)};
        ASSERT_TRUE(queue.Enqueue(item));
        EXPECT_FALSE(item);
    }
    std::unique_ptr<HTTPClosure> extra{std::make_unique<RecordingItem>(log, "full", false)};
    EXPECT_FALSE(queue.Enqueue(extra)); // depth 3
    EXPECT_TRUE(extra);
    queue.Interrupt();
    EXPECT_FALSE(queue.Enqueue(extra)); // interrupted
    std::thread worker{[&] { queue.Run(); }};
    worker.join(); // returns once interrupted and empty
    const std::vector<std::string> expected{"a", "~a", "b", "~b", "c", "~c"};
    EXPECT_EQ(log, expected);
    EXPECT_TRUE(Logged("failed b"));
    extra.reset();
}

TEST_F(HTTPServerTest, LibeventWarningsAreLimitedPerTextWithTheirNumbersFolded)
{
    // Texts of their own, so that an earlier run in this process has not used their window.
    std::string run;
    for (const char digit : std::to_string(std::chrono::steady_clock::now().time_since_epoch().count())) {
        run += static_cast<char>('a' + (digit - '0'));
    }
    const std::string repeated{"Error from accept() call on socket " + run + "x"};
    for (int fd = 10; fd < 1000; ++fd) libevent_log_cb(EVENT_LOG_WARN, (repeated + ": fd " + std::to_string(fd)).c_str());
    const std::vector<std::string> lines{Log()};
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(repeated) != std::string::npos; }),
              1);
    EXPECT_TRUE(Logged("[libevent:warning] " + repeated + ": fd 10"));
    // Other texts are not held back with it.
    for (const char* other : {"another warning ", "a third one "}) {
        libevent_log_cb(EVENT_LOG_WARN, (other + run).c_str());
        EXPECT_TRUE(Logged(other + run));
    }
}

TEST_F(HTTPServerTest, LibeventMessagesMapToLevels)
{
    libevent_log_cb(2, "a warning from libevent");
    libevent_log_cb(3, "an error from libevent");
    libevent_log_cb(1, "a message from libevent");
    libevent_log_cb(0, "a debug line from libevent");
    libevent_log_cb(-1, "odd severity");
    EXPECT_TRUE(Logged("[libevent:warning] a warning from libevent"));
    EXPECT_TRUE(Logged("[libevent:error] an error from libevent"));
    EXPECT_TRUE(Logged("a message from libevent"));
    EXPECT_FALSE(Logged("a debug line from libevent")); // the category is off
    EXPECT_TRUE(Logged("[libevent:error] odd severity"));
    GetGlobalLogger().EnableCategoryFlags(VNLog::LIBEVENT);
    libevent_log_cb(0, "now a debug line");
    EXPECT_TRUE(Logged("[libevent] now a debug line"));
}

// --- Requests decided on by their head ---------------------------------------------------------------

/** A head check that lets a request with "X-Key: good" bring up to 16 body bytes and refuses others with 401. */
HTTPHeadCheck KeyCheck(std::chrono::milliseconds delay)
{
    return [delay](const HTTPRequestHead& head, HTTPMethod, const CService&) {
        HTTPHeadVerdict verdict;
        if (head.Header("X-Key") == "good") {
            verdict.max_body = 16;
        } else {
            verdict.refuse_status = 401;
            verdict.refuse_headers = {{"WWW-Authenticate", "Basic realm=\"test\""}};
            verdict.refuse_delay = delay;
        }
        return verdict;
    };
}

std::string HeadWithKey(const std::string& key, size_t length)
{
    return "POST /keyed HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Key: " + key + "\r\nContent-Length: " +
           std::to_string(length) + "\r\n\r\n";
}

TEST_F(HTTPServerTest, RefusedHeadsAreAnsweredAfterTheirDelayWithoutTheBodyOrAWorker)
{
    std::atomic<int> handled{0};
    std::atomic<bool> busy_running{false};
    Gate release;
    Handle(
        "/keyed", true,
        [&](HTTPRequest* req, const std::string&) {
            ++handled;
            req->WriteReply(200, req->TakeBody());
            return true;
        },
        KeyCheck(400ms));
    Handle("/busy", true, [&](HTTPRequest* req, const std::string&) {
        busy_running = true;
        release.Wait();
        req->WriteReply(200);
        return true;
    });
    ASSERT_TRUE(InitAndStart({"-rpcthreads=1", "-rpcworkqueue=1"}));
    // The only worker and the only queue slot are taken. The second waits until the worker holds the first: sent
    // earlier, it would find the slot full and be refused.
    auto busy{Connect()};
    ASSERT_TRUE(busy->SendRequest("GET", "/busy"));
    const auto busy_deadline{std::chrono::steady_clock::now() + 10s};
    while (!busy_running && std::chrono::steady_clock::now() < busy_deadline) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(busy_running);
    auto queued{Connect()};
    ASSERT_TRUE(queued->SendRequest("GET", "/busy"));
    std::this_thread::sleep_for(100ms);

    // Refused ones announce 8 MB and send a little of it: each is answered after the delay, and closed.
    std::vector<std::unique_ptr<Client>> refused;
    const auto start{std::chrono::steady_clock::now()};
    for (int i = 0; i < 20; ++i) {
        refused.push_back(Connect());
        ASSERT_TRUE(refused.back()->SendRaw(HeadWithKey("bad", 8'000'000) + std::string(1000, 'x')));
    }
    for (const auto& client : refused) {
        const std::optional<Reply> reply{client->ReadReply(5s)};
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 401);
        EXPECT_EQ(reply->Header("WWW-Authenticate"), "Basic realm=\"test\"");
        EXPECT_EQ(reply->Header("Connection"), "close");
        EXPECT_TRUE(client->WaitClosed());
    }
    const auto elapsed{std::chrono::steady_clock::now() - start};
    EXPECT_GE(elapsed, 400ms);
    EXPECT_LT(elapsed, 3s); // the delays ran side by side, not one worker after another
    EXPECT_EQ(handled.load(), 0);

    release.Open();
    EXPECT_EQ(busy->ReadReply()->status, 200);
    EXPECT_EQ(queued->ReadReply()->status, 200);
    // An accepted head brings its body, within what the check allows; a larger one is refused unread.
    auto good{Connect()};
    ASSERT_TRUE(good->SendRaw(HeadWithKey("good", 5) + "hello"));
    const std::optional<Reply> reply{good->ReadReply()};
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "hello");
    ASSERT_TRUE(good->SendRaw(HeadWithKey("good", 17)));
    EXPECT_EQ(good->ReadReply()->status, 413);
    EXPECT_TRUE(good->WaitClosed());
    EXPECT_EQ(handled.load(), 1);
}

TEST_F(HTTPServerTest, ARefusedClientThatSendsItsBodyOnIsClosedWithoutItBeingRead)
{
    Handle("/keyed", true, [](HTTPRequest* req, const std::string&) { return req->WriteReply(200), true; },
           KeyCheck(0ms));
    ASSERT_TRUE(InitAndStart());
    auto client{Connect()};
    ASSERT_TRUE(client->SendRaw(HeadWithKey("bad", 8'000'000)));
    const std::optional<Reply> reply{client->ReadReply(5s)};
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 401);
    // The server drops a little of what follows while the refusal lingers, then closes instead of reading on: the
    // sends fail long before the 8 MB went out, and long before the linger is over.
    const auto start{std::chrono::steady_clock::now()};
    size_t sent{0};
    while (sent < 8'000'000 && client->SendRaw(std::string(8192, 'x'))) sent += 8192;
    EXPECT_LT(sent, 8'000'000u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
}

TEST_F(HTTPServerTest, HeadsTheServerCannotTakeAreRefusedBeforeTheirBody)
{
    Handle("/echo", true, [](HTTPRequest* req, const std::string&) {
        req->WriteReply(200, req->TakeBody());
        return true;
    });
    ASSERT_TRUE(InitAndStart());
    const struct {
        std::string request;
        int status;
    } cases[]{
        // No handler, an unknown method: no more than a small body, and a larger one is not read.
        {"POST /nowhere HTTP/1.1\r\nContent-Length: 4097\r\n\r\n", 413},
        {"DELETE /echo HTTP/1.1\r\nContent-Length: 5000000\r\n\r\n", 413},
        {"POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 411},
        {"POST /echo HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", 400},
        {"POST /echo HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n", 400},
        {"POST /echo HTTP/1.1\r\nA: b\r\n folded\r\n\r\n", 400},
        {"POST /echo HTTP/1.1\r\nA: " + std::string(HTTP_MAX_HEAD_SIZE, 'a'), 400},
        // evhttp reads no body for these: one would be read as the next request, which no head check saw.
        {"TRACE /echo HTTP/1.1\r\nContent-Length: 40\r\n\r\nGET /echo HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 413},
        {"HEAD /echo HTTP/1.1\r\nContent-Length: 40\r\n\r\nGET /echo HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 413},
        // With a small body such a request is answered by the server as before.
        {"POST /nowhere HTTP/1.1\r\nContent-Length: 4096\r\n\r\n" + std::string(4096, 'x'), 404},
        {"DELETE /echo HTTP/1.1\r\n\r\n", 405},
    };
    for (const auto& c : cases) {
        auto client{Connect()};
        ASSERT_TRUE(client->SendRaw(c.request));
        const std::optional<Reply> reply{client->ReadReply(5s)};
        ASSERT_TRUE(reply) << c.request.substr(0, 60);
        EXPECT_EQ(reply->status, c.status) << c.request.substr(0, 60);
        // A refusal is the connection's last answer: nothing it sent behind is answered.
        if (c.status == 413) {
            EXPECT_FALSE(client->ReadReply(200ms)) << c.request.substr(0, 60);
        }
    }
    // Requests sent back to back on one connection are each answered, in order.
    auto client{Connect()};
    ASSERT_TRUE(client->SendRaw("POST /echo HTTP/1.1\r\nContent-Length: 3\r\n\r\nonePOST /echo HTTP/1.1\r\n"
                                "Content-Length: 3\r\n\r\ntwoGET /nowhere HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(client->ReadReply()->body, "one");
    EXPECT_EQ(client->ReadReply()->body, "two");
    EXPECT_EQ(client->ReadReply()->status, 404);
}

TEST_F(HTTPServerTest, ClientsOutsideTheAllowListAreRefusedBeforeTheirBody)
{
    Handle("/echo", true, EchoPath());
    ASSERT_TRUE(InitAndStart());
    HTTPRequestHead head;
    head.method = "POST";
    head.uri = "/echo";
    const std::optional<CNetAddr> outside{ResolveHost("192.0.2.1", /*allow_lookup=*/false, g_name_lookup)};
    ASSERT_TRUE(outside);
    EXPECT_EQ(DecideHTTPRequestHead(head, CService{*outside, 1}).refuse_status, 403);
    const std::optional<CNetAddr> local{ResolveHost("127.0.0.1", /*allow_lookup=*/false, g_name_lookup)};
    ASSERT_TRUE(local);
    const HTTPHeadVerdict verdict{DecideHTTPRequestHead(head, CService{*local, 1})};
    EXPECT_EQ(verdict.refuse_status, 0);
    EXPECT_EQ(verdict.max_body, static_cast<uint64_t>(*MaxHTTPBodySizeFromWeightCap()));
}

TEST_F(HTTPServerTest, RequestsNotCompleteWithinTheTimeoutAreClosed)
{
    Handle("/echo", true, [](HTTPRequest* req, const std::string&) {
        req->WriteReply(200, req->TakeBody());
        return true;
    });
    ASSERT_TRUE(InitAndStart({"-rpcservertimeout=1"}));
    // A byte every 200 ms would keep an inactivity timeout from ever firing.
    const std::string head{"POST /echo HTTP/1.1\r\nContent-Length: 4\r\n\r\nbod"};
    for (const size_t head_bytes : {size_t{10}, head.size()}) { // stuck in the head, then in the body
        auto client{Connect()};
        const auto start{std::chrono::steady_clock::now()};
        bool closed{false};
        for (size_t i = 0; i < head.size() + 20 && !closed; ++i) {
            if (i < head_bytes) client->SendRaw(head.substr(i, 1));
            closed = client->WaitClosed(200ms);
        }
        const auto lifetime{std::chrono::steady_clock::now() - start};
        EXPECT_TRUE(closed) << head_bytes;
        EXPECT_GE(lifetime, 900ms) << head_bytes;
        EXPECT_LT(lifetime, 3s) << head_bytes;
        EXPECT_TRUE(WaitLogged("not complete within 1 seconds, closing the connection"));
    }
    // A connection kept open between complete requests is not closed by it.
    auto client{Connect()};
    EXPECT_EQ(client->Request("POST", "/echo", "a")->body, "a");
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(client->Request("POST", "/echo", "b")->body, "b");
}

/** A head check that admits every request as carrying valid credentials. */
HTTPHeadVerdict AdmitAsAuthenticated(const HTTPRequestHead&, HTTPMethod, const CService&)
{
    HTTPHeadVerdict verdict;
    verdict.max_body = 1000;
    verdict.authenticated = true;
    return verdict;
}

/** A handler that says it holds the request, waits for the gate, and answers 200 "held". */
HTTPRequestHandler HoldUntil(Gate& gate, std::atomic<bool>& holding)
{
    return [&](HTTPRequest* req, const std::string&) {
        holding = true;
        gate.Wait();
        req->WriteReply(200, "held");
        return true;
    };
}

/** Waits until `done` holds, for at most `timeout`. */
template <typename Predicate>
bool WaitFor(Predicate done, std::chrono::milliseconds timeout = 10s)
{
    const auto deadline{std::chrono::steady_clock::now() + timeout};
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST_F(HTTPServerTest, AtTheConnectionCapANewConnectionClosesOneWithoutARequestInProgress)
{
    Gate gate;
    std::atomic<bool> holding{false};
    Handle("/echo", true, EchoPath());
    // Requests whose heads passed a credential check: one held, an upload.
    Handle("/hold", true, HoldUntil(gate, holding), &AdmitAsAuthenticated);
    Handle("/upload", true, EchoPath(), &AdmitAsAuthenticated);
    ASSERT_TRUE(InitAndStart({"-rpcmaxconnections=5"}));
    auto busy{Connect()}; // an authenticated request in a worker
    ASSERT_TRUE(busy->SendRequest("GET", "/hold"));
    ASSERT_TRUE(WaitFor([&] { return holding.load(); }));
    auto upload{Connect()}; // an authenticated body on its way
    ASSERT_TRUE(upload->SendRaw("POST /upload HTTP/1.1\r\nContent-Length: 10\r\n\r\nhalf"));
    auto idle{Connect()}; // answered, and silent since
    ASSERT_EQ(idle->Request("GET", "/echo")->status, 200);
    auto unauthenticated{Connect()}; // a body on its way, without credentials
    ASSERT_TRUE(unauthenticated->SendRaw("POST /echo HTTP/1.1\r\nContent-Length: 10\r\n\r\nhalf"));
    auto half{Connect()}; // half a head
    ASSERT_TRUE(half->SendRaw("GET /echo HTTP/1.1\r\nHo"));
    std::this_thread::sleep_for(100ms); // the last connection's bytes reached the server

    // Each newcomer at the cap is served at once and closes a connection without an authenticated request in progress: first those
    // whose request is incomplete, the oldest first, then the idle one.
    std::vector<std::unique_ptr<Client>> newcomers;
    for (Client* expected_closed : {unauthenticated.get(), half.get(), idle.get()}) {
        newcomers.push_back(Connect());
        const auto reply{newcomers.back()->Request("GET", "/echo")};
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
        EXPECT_TRUE(expected_closed->WaitClosed(5s));
    }
    EXPECT_TRUE(WaitLogged("HTTP connection limit of 5 reached (-rpcmaxconnections), closing a connection without an "
                           "authenticated request in progress"));
    // The requests in progress went on.
    ASSERT_TRUE(upload->SendRaw("_rest_"));
    const auto uploaded{upload->ReadReply(5s)};
    ASSERT_TRUE(uploaded);
    EXPECT_EQ(uploaded->status, 200);
    gate.Open();
    const auto held{busy->ReadReply(5s)};
    ASSERT_TRUE(held);
    EXPECT_EQ(held->body, "held");
    // Of the idle ones, the one silent longest goes first: the first newcomer, not the older two answered since.
    auto last{Connect()};
    EXPECT_EQ(last->Request("GET", "/echo")->status, 200);
    EXPECT_TRUE(newcomers[0]->WaitClosed(5s));
    EXPECT_EQ(busy->Request("GET", "/echo")->status, 200);
    EXPECT_EQ(upload->Request("GET", "/echo")->status, 200);
}

TEST_F(HTTPServerTest, AtTheCapWithEveryRequestInProgressNewConnectionsWaitUntilOneFinishes)
{
    // Two held requests, let go one after the other: which finishes first decides nothing below.
    Gate first_gate, second_gate;
    std::atomic<bool> first_holding{false}, second_holding{false};
    Handle("/echo", true, EchoPath());
    // A newcomer taken in over the cap while the other request is still in progress keeps its place only with a
    // request that carries credentials.
    Handle("/auth", true, EchoPath(), &AdmitAsAuthenticated);
    Handle("/hold", true, HoldUntil(first_gate, first_holding), &AdmitAsAuthenticated);
    Handle("/hold2", true, HoldUntil(second_gate, second_holding), &AdmitAsAuthenticated);
    ASSERT_TRUE(InitAndStart({"-rpcmaxconnections=1"}));
    auto busy{Connect()};
    ASSERT_TRUE(busy->SendRequest("GET", "/hold"));
    ASSERT_TRUE(WaitFor([&] { return first_holding.load(); }));
    auto newcomer{Connect()}; // taken in over the cap with a request of its own, and the server stops accepting
    ASSERT_TRUE(newcomer->SendRequest("GET", "/hold2"));
    ASSERT_TRUE(WaitFor([&] { return second_holding.load(); }));
    EXPECT_TRUE(WaitLogged("HTTP connection limit of 1 reached (-rpcmaxconnections) with a request in progress on "
                           "every connection, new connections wait until one closes or finishes its request"));
    auto third{Connect()}; // the kernel takes it; the server does not, yet
    ASSERT_TRUE(third->SendRequest("GET", "/auth"));
    EXPECT_FALSE(third->ReadReply(500ms));
    first_gate.Open();
    const auto held{busy->ReadReply(5s)};
    ASSERT_TRUE(held);
    EXPECT_EQ(held->body, "held");
    // Once a request finished, the server takes the next connection, which closes the one that finished.
    const std::optional<Reply> reply{third->ReadReply(5s)};
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_TRUE(busy->WaitClosed(5s));
    // The other request still in progress, a newcomer whose request carries no credentials is the one to go.
    auto uncredentialed{Connect()};
    ASSERT_TRUE(uncredentialed->SendRequest("GET", "/echo"));
    EXPECT_FALSE(uncredentialed->ReadReply(5s));
    EXPECT_TRUE(uncredentialed->WaitClosed(100ms));
    second_gate.Open();
    const auto second{newcomer->ReadReply(5s)};
    ASSERT_TRUE(second);
    EXPECT_EQ(second->body, "held");
}

TEST_F(HTTPServerTest, AtTheCapASilentNewcomerIsClosedOnceItsHeadIsOverdue)
{
    Gate gate;
    std::atomic<bool> holding{false};
    Handle("/echo", true, EchoPath(), &AdmitAsAuthenticated);
    Handle("/hold", true, HoldUntil(gate, holding), &AdmitAsAuthenticated);
    ASSERT_TRUE(InitAndStart({"-rpcmaxconnections=1"}));
    auto busy{Connect()};
    ASSERT_TRUE(busy->SendRequest("GET", "/hold"));
    ASSERT_TRUE(WaitFor([&] { return holding.load(); }));
    // Taken in over the cap; it says nothing, so it is no request in progress.
    auto silent{Connect()};
    std::this_thread::sleep_for(100ms);
    // With a request that carries credentials: one without would be the one to go at the cap.
    auto third{Connect()};
    ASSERT_TRUE(third->SendRequest("GET", "/echo"));
    const std::optional<Reply> reply{third->ReadReply(5s)};
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_TRUE(silent->WaitClosed(5s));
    gate.Open();
    const auto held{busy->ReadReply(5s)};
    ASSERT_TRUE(held);
    EXPECT_EQ(held->body, "held");
}

TEST_F(HTTPServerTest, AGoneClientCancelsItsRequestAWaitEndsAndOneNotYetRunIsDroppedUnrun)
{
    std::atomic<bool> holding{false};
    std::atomic<bool> woken{false};
    std::atomic<int> ran{0};
    // One worker: it waits, cancellably, as a long poll does, while the next request waits in the queue.
    Handle("/wait", true, [&](HTTPRequest* req, const std::string&) {
        util::Cancellation* cancel{req->Cancellation().get()};
        std::mutex mutex;
        std::condition_variable cond;
        {
            const util::Cancellation::Wait wait{cancel, [&] {
                std::lock_guard<std::mutex> lock(mutex);
                cond.notify_all();
            }};
            std::unique_lock<std::mutex> lock(mutex);
            holding = true;
            woken = cond.wait_for(lock, 20s, [&] { return cancel && cancel->IsCancelled(); });
        }
        req->WriteReply(200, "waited");
        return true;
    }, &AdmitAsAuthenticated);
    Handle("/count", true, [&](HTTPRequest* req, const std::string&) {
        ++ran;
        req->WriteReply(200, "counted");
        return true;
    }, &AdmitAsAuthenticated);
    ASSERT_TRUE(InitAndStart({"-rpcthreads=1"}));
    auto waiter{Connect()};
    ASSERT_TRUE(waiter->SendRequest("GET", "/wait"));
    ASSERT_TRUE(WaitFor([&] { return holding.load(); }));
    auto queued{Connect()};
    ASSERT_TRUE(queued->SendRequest("GET", "/count"));
    std::this_thread::sleep_for(100ms); // it reached the queue
    queued->Reset();
    const auto start{std::chrono::steady_clock::now()};
    waiter->Reset();
    // The wait is woken, not left to its timeout; the queued request, whose client went first, is never run.
    ASSERT_TRUE(WaitFor([&] { return woken.load(); }, 5s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    auto fresh{Connect()};
    const auto reply{fresh->Request("GET", "/count")};
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "counted");
    EXPECT_EQ(ran.load(), 1);
}

/** The bounded replies' budget held to `limit` for a test; its default comes back at the test's end. */
class BudgetLimit
{
public:
    explicit BudgetLimit(size_t limit) { HTTPBoundedReplies().SetLimit(limit); }
    ~BudgetLimit() { HTTPBoundedReplies().SetLimit(HTTP_BOUNDED_REPLY_BYTES); }
    BudgetLimit(const BudgetLimit&) = delete;
    BudgetLimit& operator=(const BudgetLimit&) = delete;
};

/** A connection to the server whose receive buffer is `window` bytes, made before it connects; -1 on failure. */
int ConnectWithWindow(uint16_t port, int window)
{
    const int fd{socket(AF_INET, SOCK_STREAM, 0)};
    if (fd < 0) return -1;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof(window));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

/**
 * A client that asks for `uri` on a connection of its own and reads the reply on a thread of its own, `bytes` every
 * `every`, until Finish has it read the rest at once.
 */
class PacedReader
{
public:
    PacedReader(uint16_t port, const std::string& uri, size_t bytes, std::chrono::milliseconds every)
        : m_fd{ConnectWithWindow(port, 65536)}
    {
        const std::string request{"GET " + uri + " HTTP/1.1\r\nHost: x\r\n\r\n"};
        m_sent = m_fd >= 0 && send(m_fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size());
        m_thread = std::thread([this, bytes, every] {
            std::vector<char> buf(std::max<size_t>(bytes, 1 << 20));
            while (!m_ended) {
                const bool fast{m_fast.load()};
                const ssize_t got{recv(m_fd, buf.data(), fast ? buf.size() : bytes, 0)};
                if (got <= 0) {
                    m_ended = true;
                    break;
                }
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_received.append(buf.data(), static_cast<size_t>(got));
                }
                if (!fast) std::this_thread::sleep_for(every);
            }
        });
    }
    ~PacedReader()
    {
        if (m_fd >= 0) shutdown(m_fd, SHUT_RDWR);
        m_thread.join();
        if (m_fd >= 0) close(m_fd);
    }
    PacedReader(const PacedReader&) = delete;
    PacedReader& operator=(const PacedReader&) = delete;

    bool Sent() const { return m_sent; }
    size_t Received()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_received.size();
    }
    /** Reads on at full speed until `bytes` came or the connection ended: what came, head and body. */
    std::string Finish(size_t bytes, std::chrono::milliseconds timeout = 10s)
    {
        m_fast = true;
        WaitFor([&] { return m_ended.load() || Received() >= bytes; }, timeout);
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_received;
    }
    /** Whether the server ended the connection while it read. */
    bool Ended() const { return m_ended; }

private:
    const int m_fd;
    bool m_sent{false};
    std::atomic<bool> m_fast{false};
    std::atomic<bool> m_ended{false};
    std::mutex m_mutex;
    std::string m_received;
    std::thread m_thread;
};

TEST_F(HTTPServerTest, UnreadBoundedRepliesAreBoundedAndGivenBackWhenTheirConnectionsClose)
{
    constexpr size_t REPLY{16 << 20};
    const auto big{[](HTTPRequest* req, const std::string&) {
        req->WriteReply(200, std::string(REPLY, 'x'));
        return true;
    }};
    Handle("/bounded", true, big, {}, /*bounded_replies=*/true);
    Handle("/unbounded", true, big);
    Handle("/echo", true, EchoPath(), {}, /*bounded_replies=*/true);
    Handle("/small", true, EchoPath(), {}, /*bounded_replies=*/true, [](std::string_view) { return true; });
    HTTPReplyBudget& budget{HTTPBoundedReplies()};
    const BudgetLimit limit{1 << 20};
    // The close of a client that takes none of its reply after ten server timeouts alone, not the five minutes at
    // least that the server keeps otherwise (HTTPReplyTaking's tests): 10 seconds here.
    ASSERT_TRUE(InitAndStart({"-rpcservertimeout=1", "-test=untaken_by_timeouts"}));

    // A reply is always sent while no other is waiting; this one waits, most of it in the daemon. What its client's
    // kernel took (a window of a hundred kilobytes and more) it took without reading: once it took nothing more for
    // a while, the next bounded request the budget has no room for closes it, and is served with its room.
    auto never_reads{Connect()};
    ASSERT_TRUE(never_reads->SendRequest("GET", "/bounded"));
    ASSERT_TRUE(WaitFor([&] { return budget.Bytes() >= budget.Limit(); }));
    // Its client took none of its reply for long enough to be judged (what it takes is seen at the looks of its
    // reply, a quarter of a second apart).
    std::this_thread::sleep_for(HTTP_REPLY_UNTAKEN_SPAN + 500ms);
    auto needs_room{Connect()};
    const auto served{needs_room->Request("GET", "/echo")};
    ASSERT_TRUE(served);
    EXPECT_EQ(served->status, 200);
    EXPECT_TRUE(never_reads->WaitClosed(5s));
    ASSERT_TRUE(WaitFor([&] { return budget.Replies() == 0; }, 5s));
    EXPECT_EQ(budget.Bytes(), 0u);
    EXPECT_TRUE(Logged("HTTP replies waiting for their clients reached their bound, closing the connection"));

    // One whose client reads it on is spared for its first two seconds: a request whose client offers too small a
    // window to wait is refused at once.
    const auto held_since{std::chrono::steady_clock::now()};
    PacedReader reader{m_port, "/bounded", 16384, 20ms};
    ASSERT_TRUE(reader.Sent());
    ASSERT_TRUE(WaitFor([&] { return reader.Received() > 512 << 10; }));
    const int impatient{ConnectWithWindow(m_port, 4096)};
    ASSERT_GE(impatient, 0);
    const std::string echo{"GET /echo HTTP/1.1\r\nHost: x\r\n\r\n"};
    ASSERT_EQ(send(impatient, echo.data(), echo.size(), 0), ssize_t(echo.size()));
    std::string refusal;
    const std::string busy{"Too many unread replies; retry later"};
    EXPECT_TRUE(WaitFor([&] {
        char buf[4096];
        const ssize_t got{recv(impatient, buf, sizeof(buf), MSG_DONTWAIT)};
        if (got > 0) refusal.append(buf, size_t(got));
        return refusal.ends_with(busy);
    }, 5s));
    close(impatient);
    EXPECT_TRUE(refusal.starts_with("HTTP/1.1 503")) << refusal;
    EXPECT_TRUE(Logged("bytes of replies wait for their clients to read them"));
    auto refused{Connect()};
    // A reply small by its path, and the replies of other handlers, are not bounded.
    const auto small{refused->Request("GET", "/small")};
    ASSERT_TRUE(small);
    EXPECT_EQ(small->status, 200);
    auto unbounded{Connect()};
    const auto whole{unbounded->Request("GET", "/unbounded")};
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->body.size(), REPLY);
    // One that may wait is served once the reader held its reply for two seconds, with its room: it is the only
    // one there. Never sooner.
    EXPECT_FALSE(reader.Ended());
    auto later_one{Connect()};
    const auto later{later_one->Request("GET", "/echo")};
    ASSERT_TRUE(later);
    EXPECT_EQ(later->status, 200);
    EXPECT_GE(std::chrono::steady_clock::now() - held_since, HTTP_REPLY_HOLD_BEFORE_CLOSE);
    reader.Finish(REPLY);
    EXPECT_TRUE(reader.Ended());
    ASSERT_TRUE(WaitFor([&] { return budget.Replies() == 0; }, 5s));

    // Nobody needing its room, one that never reads is closed only after ten server timeouts, its charge given back
    // with it.
    auto times_out{Connect()};
    ASSERT_TRUE(times_out->SendRequest("GET", "/bounded"));
    ASSERT_TRUE(WaitFor([&] { return budget.Bytes() > 0; }));
    const auto start{std::chrono::steady_clock::now()};
    ASSERT_TRUE(WaitFor([&] { return budget.Replies() == 0; }, 20s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds{HTTP_UNTAKEN_TIMEOUTS} - 1s);
    EXPECT_EQ(budget.Bytes(), 0u);
    EXPECT_TRUE(Logged("took none of its reply for 10 seconds, closing the connection"));
    // So is the charge of a reply whose client goes away without reading it.
    {
        auto leaves{Connect()};
        ASSERT_TRUE(leaves->SendRequest("GET", "/bounded"));
        ASSERT_TRUE(WaitFor([&] { return budget.Bytes() > 0; }));
    }
    ASSERT_TRUE(WaitFor([&] { return budget.Replies() == 0; }, 5s));
    EXPECT_EQ(budget.Bytes(), 0u);
    // Read whole, a reply leaves nothing charged.
    auto reads{Connect()};
    const auto read{reads->Request("GET", "/bounded")};
    ASSERT_TRUE(read);
    EXPECT_EQ(read->body.size(), REPLY);
    ASSERT_TRUE(WaitFor([&] { return budget.Replies() == 0; }));
    EXPECT_EQ(budget.Bytes(), 0u);
}

TEST_F(HTTPServerTest, ABoundedReplyFinishedAfterOthersSpentTheBudgetIsRefusedUnsent)
{
    // More than the kernel takes of a reply read at a few megabytes a second, so that the first is still charged
    // when the second ends.
    constexpr size_t REPLY{16 << 20};
    Gate first_may_write, second_may_write;
    std::atomic<int> building{0};
    // Both requests are admitted while nothing is charged, and built at once; the first built ends first.
    Handle("/bounded", true, [&](HTTPRequest* req, const std::string&) {
        (building++ == 0 ? first_may_write : second_may_write).Wait();
        req->WriteReply(200, std::string(REPLY, 'x'));
        return true;
    }, {}, /*bounded_replies=*/true);
    HTTPReplyBudget& budget{HTTPBoundedReplies()};
    const BudgetLimit limit{REPLY};
    ASSERT_TRUE(InitAndStart({"-rpcthreads=2"}));
    // Two built at once, as on a machine of three cores or more.
    SetHTTPBoundedBuildsForTest(2);
    PacedReader first{m_port, "/bounded", 65536, 10ms};
    ASSERT_TRUE(WaitFor([&] { return building.load() == 1; }));
    PacedReader second{m_port, "/bounded", 65536, 10ms};
    ASSERT_TRUE(first.Sent() && second.Sent());
    ASSERT_TRUE(WaitFor([&] { return building.load() == 2; }));
    EXPECT_EQ(budget.Replies(), 2u);
    first_may_write.Open();
    // Its client reads it, well beyond what its kernel took unread: it is spared.
    ASSERT_TRUE(WaitFor([&] { return first.Received() > 1 << 20; }));
    second_may_write.Open();
    // One reply reaches the limit; the other, finished past it, is answered 503 and never charged: what is charged
    // stays within the limit and one reply, its body and what the kernel holds of it.
    EXPECT_TRUE(WaitLogged("bytes of replies wait for their clients to read them"));
    EXPECT_GE(budget.Bytes(), REPLY);
    EXPECT_LT(budget.Bytes(), 2 * REPLY);
    const std::string a{first.Finish(REPLY)};
    const std::string b{second.Finish(REPLY)};
    EXPECT_TRUE(a.starts_with("HTTP/1.1 200"));
    EXPECT_GE(a.size(), REPLY);
    EXPECT_TRUE(b.starts_with("HTTP/1.1 503"));
    EXPECT_TRUE(b.ends_with("\r\n\r\nToo many unread replies; retry later"));
    ASSERT_TRUE(WaitFor([&] { return budget.Replies() == 0; }));
    EXPECT_EQ(budget.Bytes(), 0u);
}


TEST_F(HTTPServerTest, ABoundedReplyBuiltWhileOthersSpentTheBudgetTakesTheRoomOfOneNobodyReads)
{
    constexpr size_t REPLY{8 << 20};
    Gate first_may_write, second_may_write;
    std::atomic<int> building{0};
    // Both are admitted while nothing is charged; the second is written once the first held its reply a while.
    Handle("/bounded", true, [&](HTTPRequest* req, const std::string&) {
        (building++ == 0 ? first_may_write : second_may_write).Wait();
        req->WriteReply(200, std::string(REPLY, 'x'));
        return true;
    }, {}, /*bounded_replies=*/true);
    HTTPReplyBudget& budget{HTTPBoundedReplies()};
    const BudgetLimit limit{REPLY};
    ASSERT_TRUE(InitAndStart({"-rpcthreads=2"}));
    // Two built at once, as on a machine of three cores or more.
    SetHTTPBoundedBuildsForTest(2);
    const int never_reads{ConnectWithWindow(m_port, 4096)};
    ASSERT_GE(never_reads, 0);
    const std::string request{"GET /bounded HTTP/1.1\r\nHost: x\r\n\r\n"};
    ASSERT_EQ(send(never_reads, request.data(), request.size(), 0), ssize_t(request.size()));
    ASSERT_TRUE(WaitFor([&] { return building.load() == 1; }));
    auto reads{Connect()};
    ASSERT_TRUE(reads->SendRequest("GET", "/bounded"));
    ASSERT_TRUE(WaitFor([&] { return building.load() == 2; }));
    first_may_write.Open();
    ASSERT_TRUE(WaitFor([&] { return budget.Bytes() >= REPLY; }));
    // Once it took nothing more for a while, the first is seen to take none of it, however young.
    std::this_thread::sleep_for(HTTP_REPLY_UNTAKEN_SPAN + 500ms);
    second_may_write.Open();
    // Built past the limit the first holds, it is sent with that one's room: the first, which took none of its
    // reply, is reset.
    const auto reply{reads->ReadReply(10s)};
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body.size(), REPLY);
    EXPECT_TRUE(WaitFor([&] {
        char buf[65536];
        ssize_t got;
        while ((got = recv(never_reads, buf, sizeof(buf), MSG_DONTWAIT)) > 0) {}
        return got < 0 && errno == ECONNRESET;
    }, 5s));
    close(never_reads);
    EXPECT_FALSE(Logged("bytes of replies wait for their clients to read them"));
    ASSERT_TRUE(WaitFor([&] { return budget.Replies() == 0; }));
    EXPECT_EQ(budget.Bytes(), 0u);
}

TEST_F(HTTPServerTest, ABoundedRequestWaitsItsTurnForACloseThatIsHadSoonInsteadOfLosingToThoseAskingAtOnce)
{
    constexpr size_t REPLY{8 << 20};
    // More holders than the closes for room had at once: requests enough to use them up come together, as clients
    // do that reopen at once when they are closed or refused.
    constexpr int HOLDERS{HTTP_REPLY_ROOM_CLOSE_BURST + 5};
    Handle("/bounded", true, [](HTTPRequest* req, const std::string&) {
        req->WriteReply(200, std::string(REPLY, 'x'));
        return true;
    }, {}, /*bounded_replies=*/true);
    Handle("/echo", true, EchoPath(), {}, /*bounded_replies=*/true);
    HTTPReplyBudget& budget{HTTPBoundedReplies()};
    // Room for every holder while they ask; then so little that none of the askers below is served but by a close.
    const BudgetLimit limit{2 * HOLDERS * REPLY};
    ASSERT_TRUE(InitAndStart({"-rpcthreads=4"}));
    const std::string request{"GET /bounded HTTP/1.1\r\nHost: x\r\n\r\n"};
    std::vector<int> never_read;
    for (int i = 0; i < HOLDERS; ++i) {
        never_read.push_back(ConnectWithWindow(m_port, 4096));
        ASSERT_GE(never_read.back(), 0);
        ASSERT_EQ(send(never_read.back(), request.data(), request.size(), 0), ssize_t(request.size()));
    }
    // Every one built and charged, its body and what its kernel took.
    ASSERT_TRUE(WaitFor([&] { return budget.Replies() == size_t{HOLDERS} && budget.Unbuilt() == 0; }));
    budget.SetLimit(REPLY);
    // Looked at without reading: what a holder's client reads counts as taken.
    const auto closed{[&] {
        return std::count_if(never_read.begin(), never_read.end(), [](int fd) {
            pollfd look{fd, POLLRDHUP, 0};
            return poll(&look, 1, 0) == 1 && (look.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
        });
    }};

    // Asked for while every reply charged has only just begun to leave: none may be closed yet, but one may be in a
    // moment, once its client is seen to take none of it. The request waits for that, and is served.
    auto early{Connect()};
    const auto served_early{early->Request("GET", "/echo")};
    ASSERT_TRUE(served_early);
    EXPECT_EQ(served_early->status, 200);
    EXPECT_TRUE(WaitFor([&] { return closed() == 1; }, 5s));

    // Every holder judged: requests arriving together take the closes had at once, and those behind them the next
    // ones, as they are left, instead of a refusal.
    std::this_thread::sleep_for(HTTP_REPLY_UNTAKEN_SPAN + 500ms);
    std::vector<std::unique_ptr<http_test::Client>> askers;
    for (int i = 0; i < HOLDERS - 1; ++i) {
        askers.push_back(Connect());
        ASSERT_TRUE(askers.back()->SendRequest("GET", "/echo"));
    }
    for (const auto& asker : askers) {
        const auto reply{asker->ReadReply(10s)};
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
    }
    EXPECT_FALSE(Logged("bytes of replies wait for their clients to read them"));
    EXPECT_TRUE(WaitFor([&] { return closed() == HOLDERS; }, 5s)) << closed();
    for (const int fd : never_read) close(fd);
    ASSERT_TRUE(WaitFor([&] { return budget.Replies() == 0; }));
    EXPECT_EQ(budget.Bytes(), 0u);
}

TEST_F(HTTPServerTest, BoundedRequestsBeyondWhatTheBudgetHoldsOfTheRepliesExpectedAreRefusedOnArrival)
{
    constexpr size_t REPLY{1 << 20};
    constexpr size_t EXPECTED_ROOM{4};
    Gate may_write;
    std::atomic<bool> hold{false};
    std::atomic<int> built{0};
    Handle("/bounded", true, [&](HTTPRequest* req, const std::string&) {
        if (hold) may_write.Wait();
        req->WriteReply(200, std::string(REPLY, 'x'));
        ++built;
        return true;
    }, {}, /*bounded_replies=*/true);
    HTTPReplyBudget& budget{HTTPBoundedReplies()};
    const BudgetLimit limit{EXPECTED_ROOM * REPLY};
    ASSERT_TRUE(InitAndStart());
    SetHTTPBoundedBuildsForTest(1);
    // One reply read whole: the budget expects the next as large.
    const auto first{Connect()->Request("GET", "/bounded")};
    ASSERT_TRUE(first);
    EXPECT_EQ(first->body.size(), REPLY);
    ASSERT_TRUE(WaitFor([&] { return budget.Replies() == 0; }));
    // A burst while the builds are held: as many as the limit holds of what they are expected to take are admitted,
    // and wait in line; the others are refused at once, not queued to be built and refused then.
    hold = true;
    std::vector<std::unique_ptr<Client>> clients;
    for (size_t i = 0; i < 2 * EXPECTED_ROOM; ++i) {
        clients.push_back(Connect());
        ASSERT_TRUE(clients.back()->SendRequest("GET", "/bounded"));
    }
    std::vector<Client*> admitted;
    for (const auto& client : clients) admitted.push_back(client.get());
    size_t refused{0};
    const auto deadline{std::chrono::steady_clock::now() + 10s};
    while (refused < EXPECTED_ROOM && std::chrono::steady_clock::now() < deadline) {
        std::erase_if(admitted, [&](Client* client) {
            const auto reply{client->ReadReply(10ms)};
            if (!reply) return false;
            EXPECT_EQ(reply->status, 503);
            EXPECT_EQ(reply->body, "Too many unread replies; retry later");
            ++refused;
            return true;
        });
    }
    EXPECT_EQ(refused, EXPECTED_ROOM);
    for (Client* client : admitted) EXPECT_FALSE(client->ReadReply(50ms));
    EXPECT_EQ(budget.Unbuilt(), EXPECTED_ROOM);
    EXPECT_TRUE(Logged("and 4 requests admitted are not built yet"));
    // Those admitted are built and sent whole, none dropped for want of room.
    may_write.Open();
    for (Client* client : admitted) {
        const auto reply{client->ReadReply(10s)};
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
        EXPECT_EQ(reply->body.size(), REPLY);
    }
    EXPECT_EQ(built.load(), int{1 + EXPECTED_ROOM});
    EXPECT_FALSE(Logged("Reply dropped unsent"));
    ASSERT_TRUE(WaitFor([&] { return budget.Replies() == 0; }));
    EXPECT_EQ(budget.Bytes(), 0u);
}

TEST_F(HTTPServerTest, AtTheCapAReplyWithCredentialsWhoseClientTakesNoneOfItIsClosedForANewcomerAfterTheTimeout)
{
    constexpr size_t REPLY{32 << 20};
    Gate gate;
    std::atomic<bool> holding{false};
    std::atomic<bool> written{false};
    Handle("/big", true, [&](HTTPRequest* req, const std::string&) {
        req->WriteReply(200, std::string(REPLY, 'x'));
        written = true;
        return true;
    }, &AdmitAsAuthenticated);
    Handle("/hold", true, HoldUntil(gate, holding), &AdmitAsAuthenticated);
    Handle("/auth", true, EchoPath(), &AdmitAsAuthenticated);
    ASSERT_TRUE(InitAndStart({"-rpcmaxconnections=1", "-rpcservertimeout=2"}));
    // A client with credentials that reads none of its large reply, and one whose request a worker holds, let in
    // beyond the cap while the first reply still counts as being taken.
    const int never_reads{ConnectWithWindow(m_port, 4096)};
    ASSERT_GE(never_reads, 0);
    const std::string request{"GET /big HTTP/1.1\r\nHost: x\r\n\r\n"};
    ASSERT_EQ(send(never_reads, request.data(), request.size(), 0), ssize_t(request.size()));
    ASSERT_TRUE(WaitFor([&] { return written.load(); }));
    const auto stalled_from{std::chrono::steady_clock::now()};
    auto busy{Connect()};
    ASSERT_TRUE(busy->SendRequest("GET", "/hold"));
    ASSERT_TRUE(WaitFor([&] { return holding.load(); }));
    // The next waits: every connection has a request in progress, and the reply has not stalled for the timeout yet.
    auto newcomer{Connect()};
    ASSERT_TRUE(newcomer->SendRequest("GET", "/auth"));
    EXPECT_FALSE(newcomer->ReadReply(500ms));
    // Once it did, the connection of the stalled reply is closed for the newcomer; the held request is not.
    const auto reply{newcomer->ReadReply(10s)};
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_GE(std::chrono::steady_clock::now() - stalled_from, 2s - 200ms);
    EXPECT_TRUE(WaitLogged("HTTP connection limit of 1 reached (-rpcmaxconnections), closing a connection whose client "
                           "took none of its reply for 2 seconds"));
    gate.Open();
    const auto held{busy->ReadReply(5s)};
    ASSERT_TRUE(held);
    EXPECT_EQ(held->body, "held");
    close(never_reads);
}

TEST_F(HTTPServerTest, StopEndsAtOnceWhileRequestsWaitPipelinedBehindHeldOnesAndNewConnectionsCome)
{
    constexpr int HELD{4};
    Gate gate;
    std::atomic<int> holding{0};
    Handle("/hold", true, [&](HTTPRequest* req, const std::string&) {
        ++holding;
        gate.Wait();
        req->WriteReply(200, "held");
        return true;
    }, &AdmitAsAuthenticated);
    Handle("/echo", true, EchoPath());
    ASSERT_TRUE(InitAndStart());
    // Each held request has another sent right behind it, which waits unread in its socket.
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < HELD; ++i) {
        held.push_back(Connect());
        ASSERT_TRUE(held.back()->SendRaw("GET /hold HTTP/1.1\r\nHost: x\r\n\r\nGET /echo HTTP/1.1\r\nHost: x\r\n\r\n"));
    }
    ASSERT_TRUE(WaitFor([&] { return holding.load() == HELD; }));
    // Calls on new connections go on throughout the stop.
    std::atomic<bool> calling{true};
    std::thread caller{[&] {
        while (calling) {
            Client client{"127.0.0.1", m_port};
            if (!client.Connected()) break;
            client.Request("GET", "/echo", {});
        }
    }};
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(m_interrupt.Trigger());
    InterruptHTTPServer();
    gate.Open();
    const auto start{std::chrono::steady_clock::now()};
    StopHTTPServer();
    const auto took{std::chrono::steady_clock::now() - start};
    calling = false;
    caller.join();
    EXPECT_LT(took, 1s);
    EXPECT_EQ(GetHTTPEventBase(), nullptr);
    // The held requests were answered before the server went.
    for (const auto& client : held) {
        const auto reply{client->ReadReply(2s)};
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->body, "held");
    }
}

TEST_F(HTTPServerTest, StopClosesConnectionsWhoseRepliesHaveNotLeftWithinItsWait)
{
    constexpr size_t REPLY{32 << 20};
    std::atomic<int> written{0};
    Handle("/big", true, [&](HTTPRequest* req, const std::string&) {
        req->WriteReply(200, std::string(REPLY, 'x'));
        ++written;
        return true;
    });
    ASSERT_TRUE(InitAndStart());
    // One client never reads its reply; another reads a kilobyte every 50 ms, which keeps its connection busy.
    const int never{ConnectWithWindow(m_port, 4096)};
    const int slow{ConnectWithWindow(m_port, 4096)};
    ASSERT_GE(never, 0);
    ASSERT_GE(slow, 0);
    const std::string request{"GET /big HTTP/1.1\r\nHost: x\r\n\r\n"};
    for (const int fd : {never, slow}) ASSERT_EQ(send(fd, request.data(), request.size(), 0), ssize_t(request.size()));
    std::atomic<bool> reading{true};
    std::thread reader{[&] {
        char buf[1024];
        const auto until{std::chrono::steady_clock::now() + 40s};
        while (reading && std::chrono::steady_clock::now() < until) {
            if (recv(slow, buf, sizeof(buf), MSG_DONTWAIT) == 0) break;
            std::this_thread::sleep_for(50ms);
        }
    }};
    ASSERT_TRUE(WaitFor([&] { return written.load() == 2; }));
    std::this_thread::sleep_for(200ms);
    InterruptHTTPServer();
    const auto start{std::chrono::steady_clock::now()};
    StopHTTPServer();
    const auto took{std::chrono::steady_clock::now() - start};
    reading = false;
    reader.join();
    EXPECT_LT(took, HTTP_STOP_REPLY_WAIT + 3s);
    EXPECT_TRUE(Logged("Replies to 2 HTTP connections were not sent within 5 seconds; the stop closes those connections"));
    close(never);
    close(slow);
}

// A flood of large REST replies leaves one core to the event loop that reads every other call, from three cores on.
TEST(HTTPBoundedBuildsTest, OneCoreIsLeftToTheLoop)
{
    const std::pair<uint32_t, size_t> table[]{{0, 2}, {1, 2}, {2, 2}, {3, 2}, {4, 3}, {5, 4}, {64, 4}};
    for (const auto& [cores, builds] : table) EXPECT_EQ(HTTPBoundedBuilds(cores), builds) << cores << " cores";
}

} // namespace httpserver_tests
