// Requests per second through the HTTP server over 8 keep-alive connections on 127.0.0.1, each with one request
// in flight: a worker handler answering "{}" with 1 and with 4 workers, against a bare evhttp callback that
// answers "{}" on the loop thread itself (the reference: what libevent can do with no hand-over at all). The
// JSON-RPC service answers "uptime" with Basic credentials (Base64, one HMAC, parse, dispatch) the same way.
//
// Release build on the shared development host (8 virtual CPUs under a load average of 20 to 25, where every
// system call and thread wake-up is expensive), three runs: the reference answered 21,000 to 27,000 requests per
// second; one worker 12,300 to 13,500 (about 0.5 of the reference), two workers 5,000 to 9,900, four workers 4,900 to
// 8,500 (0.23 to 0.31). The hand-over costs about four futex calls per request (strace): the queue's wake-up and
// wait and the contended locks; with more workers more of them sleep between requests, so on this loaded host four
// workers do no better than one for so small a handler. The target of half the reference with four workers was not
// reached here.
//
// "getblockcount" adds the chainstate manager's lookup and cs_main to "uptime". Three runs of medians under a load
// average of 12 to 19: with four workers 5,800-8,300 requests per second against 7,700-12,000 for "uptime" in the
// same runs (0.92 and 0.91 of it in two runs, 0.49 in one disturbed run), 0.27-0.31 of the echo reference; with one
// worker 7,600-11,000 (0.34-0.49 of the reference). Holding cs_main costs well under the quarter of "uptime"'s rate
// allowed for four workers in the two undisturbed runs.

#include <httpserver.h>

#include <httprpc.h>
#include <rpc/blockchain.h>
#include <rpc/server.h>
#include <util/strencodings.h>

#include <chainparams.h>
#include <common/args.h>
#include <util/signalinterrupt.h>

#include "bench_loopback.h"
#include "bench_rpc_node.h"

#include <benchmark/benchmark.h>

#include <event2/buffer.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/thread.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <any>
#include <array>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int BENCH_HTTP_CONNECTIONS{8};
constexpr int BENCH_HTTP_REQUESTS_PER_ITERATION{4000};
constexpr const char* BENCH_HTTP_ECHO_REQUEST{"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}"};

/**
 * Drives `total` GET requests over BENCH_HTTP_CONNECTIONS connections from one thread, one request in flight per
 * connection, each sent as soon as the previous reply on its connection is complete.
 */
class BenchHttpLoad
{
public:
    explicit BenchHttpLoad(uint16_t port, std::string request = BENCH_HTTP_ECHO_REQUEST) : m_request{std::move(request)}
    {
        for (int& fd : m_fds) fd = BenchLoopbackConnect(port);
    }
    ~BenchHttpLoad()
    {
        for (int fd : m_fds) close(fd);
    }
    BenchHttpLoad(const BenchHttpLoad&) = delete;
    BenchHttpLoad& operator=(const BenchHttpLoad&) = delete;

    /** Returns the number of replies with status 200. */
    int Run(int total)
    {
        const std::string_view request{m_request};
        int sent{0}, done{0}, ok{0};
        std::array<std::string, BENCH_HTTP_CONNECTIONS> bufs;
        std::array<bool, BENCH_HTTP_CONNECTIONS> busy{};
        for (int i = 0; i < BENCH_HTTP_CONNECTIONS && sent < total; ++i, ++sent) {
            Send(m_fds[i], request);
            busy[i] = true;
        }
        std::array<pollfd, BENCH_HTTP_CONNECTIONS> pfds;
        while (done < total) {
            for (int i = 0; i < BENCH_HTTP_CONNECTIONS; ++i) pfds[i] = pollfd{m_fds[i], short(busy[i] ? POLLIN : 0), 0};
            if (poll(pfds.data(), pfds.size(), 10000) <= 0) throw std::runtime_error("no reply");
            for (int i = 0; i < BENCH_HTTP_CONNECTIONS; ++i) {
                if (!(pfds[i].revents & POLLIN)) continue;
                char chunk[4096];
                const ssize_t n{recv(m_fds[i], chunk, sizeof(chunk), 0)};
                if (n <= 0) throw std::runtime_error("connection closed");
                bufs[i].append(chunk, size_t(n));
                while (true) {
                    const size_t head_end{bufs[i].find("\r\n\r\n")};
                    if (head_end == std::string::npos) break;
                    const size_t cl{bufs[i].find("Content-Length: ")};
                    const size_t body{cl == std::string::npos || cl > head_end ? 0 : size_t(std::atoi(bufs[i].c_str() + cl + 16))};
                    if (bufs[i].size() < head_end + 4 + body) break;
                    if (bufs[i].compare(9, 3, "200") == 0) ++ok;
                    bufs[i].erase(0, head_end + 4 + body);
                    ++done;
                    busy[i] = false;
                    if (sent < total) {
                        Send(m_fds[i], request);
                        busy[i] = true;
                        ++sent;
                    }
                }
            }
        }
        return ok;
    }

private:
    static void Send(int fd, std::string_view data)
    {
        while (!data.empty()) {
            const ssize_t n{send(fd, data.data(), data.size(), MSG_NOSIGNAL)};
            if (n <= 0) throw std::runtime_error("send");
            data.remove_prefix(size_t(n));
        }
    }

    std::array<int, BENCH_HTTP_CONNECTIONS> m_fds{};
    const std::string m_request;
};

void BenchHttpMeasure(benchmark::State& state, uint16_t port, std::string request = BENCH_HTTP_ECHO_REQUEST)
{
    BenchHttpLoad load{port, std::move(request)};
    int64_t requests{0};
    for (auto _ : state) {
        if (load.Run(BENCH_HTTP_REQUESTS_PER_ITERATION) != BENCH_HTTP_REQUESTS_PER_ITERATION) {
            state.SkipWithError("a request failed");
            break;
        }
        requests += BENCH_HTTP_REQUESTS_PER_ITERATION;
    }
    state.SetItemsProcessed(requests);
}

void BenchHttpReferenceCallback(evhttp_request* req, void*)
{
    evbuffer_add(evhttp_request_get_output_buffer(req), "{}", 2);
    evhttp_send_reply(req, 200, nullptr, nullptr);
}

/** Reference: evhttp answering on its loop thread, with libevent's locking on as in the server. */
void HTTPEchoOnLoopThread(benchmark::State& state)
{
    evthread_use_pthreads();
    event_base* base{event_base_new()};
    evhttp* http{evhttp_new(base)};
    const uint16_t port{BenchLoopbackFreePort()};
    if (!evhttp_bind_socket_with_handle(http, "127.0.0.1", port)) {
        state.SkipWithError("bind failed");
        return;
    }
    evhttp_set_gencb(http, &BenchHttpReferenceCallback, nullptr);
    std::thread loop{[base] { event_base_loop(base, EVLOOP_NO_EXIT_ON_EMPTY); }};
    BenchHttpMeasure(state, port);
    event_base_loopbreak(base);
    loop.join();
    evhttp_free(http);
    event_base_free(base);
}

void BenchHttpSetArgs(const std::vector<std::string>& args)
{
    for (const std::string name : {"-rpcport=<port>", "-rpcthreads=<n>", "-rpcworkqueue=<n>", "-rpcuser=<user>",
                                   "-rpcpassword=<pw>"}) {
        const std::string key{name.substr(0, name.find('='))};
        if (!g_args_manager.OptionFlags(key)) g_args_manager.AddArg(name, "", ArgsManager::ANY_VALUE, ArgGroup::RPC_OPTIONS);
    }
    std::vector<const char*> argv{"bench"};
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    std::string error;
    if (!g_args_manager.ParseCommandLine(int(argv.size()), argv.data(), error)) throw std::runtime_error(error);
}

/** The server: the loop tests, looks up and queues; a worker answers "{}"; the reply returns to the loop. */
void HTTPWorkerHandler(benchmark::State& state)
{
    const uint16_t port{BenchLoopbackFreePort()};
    BenchHttpSetArgs({"-rpcport=" + std::to_string(port), "-rpcthreads=" + std::to_string(state.range(0)),
                      "-rpcworkqueue=64"});
    util::SignalInterrupt interrupt;
    RegisterHTTPHandler("/", true, [](HTTPRequest* req, const std::string&) {
        req->WriteReply(200, "{}");
        return true;
    });
    if (!InitHTTPServer(interrupt)) {
        state.SkipWithError("InitHTTPServer failed");
        UnregisterHTTPHandler("/", true);
        return;
    }
    StartHTTPServer();
    BenchHttpMeasure(state, port);
    InterruptHTTPServer();
    StopHTTPServer();
    UnregisterHTTPHandler("/", true);
    BenchHttpSetArgs({});
}

/** One JSON-RPC method through the service with rpcuser/rpcpassword credentials, for the given request context. */
void BenchHttpRpcMethod(benchmark::State& state, const std::string& method, const std::any& context)
{
    const uint16_t port{BenchLoopbackFreePort()};
    BenchHttpSetArgs({"-rpcport=" + std::to_string(port), "-rpcthreads=" + std::to_string(state.range(0)),
                      "-rpcworkqueue=64", "-rpcuser=bench", "-rpcpassword=benchpassword"});
    if (QueryRPCWarmup()) EndRPCWarmup();
    util::SignalInterrupt interrupt;
    if (!InitHTTPServer(interrupt)) {
        state.SkipWithError("InitHTTPServer failed");
        return;
    }
    ClearRPCAuthentication();
    if (!StartHTTPRPC(context)) {
        state.SkipWithError("StartHTTPRPC failed");
    } else {
        StartHTTPServer();
        const std::string credentials{"bench:benchpassword"};
        const std::string body{R"({"method":")" + method + R"(","id":1})"};
        BenchHttpMeasure(state, port,
                         "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic " +
                             EncodeBase64(std::span{reinterpret_cast<const uint8_t*>(credentials.data()), credentials.size()}) +
                             "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    }
    InterruptHTTPServer();
    InterruptHTTPRPC();
    StopHTTPRPC();
    StopHTTPServer();
    ClearRPCAuthentication();
    BenchHttpSetArgs({});
}

/** "uptime": the dispatch without any node state. */
void HTTPRPCUptime(benchmark::State& state)
{
    BenchHttpRpcMethod(state, "uptime", std::any{});
}

/** "getblockcount": the same with the chainstate manager's lookup and cs_main. */
void HTTPRPCGetBlockCount(benchmark::State& state)
{
    // The commands' help texts hold example addresses of the selected chain, which a benchmark run alone has not
    // selected otherwise.
    SelectChainParams(NetworkType::Regtest);
    static const bool registered{[] {
        AddBlockchainRPCCommands(g_rpc_command_table);
        return true;
    }()};
    (void)registered;
    BenchRpcNode node{"bench_http_getblockcount_"};
    BenchHttpRpcMethod(state, "getblockcount", node.Context());
}

} // namespace

BENCHMARK(HTTPEchoOnLoopThread)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(HTTPWorkerHandler)->Arg(1)->Arg(2)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(HTTPRPCUptime)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(HTTPRPCGetBlockCount)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
