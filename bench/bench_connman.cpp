#include <connman/connman_test_util.h>

#include "bench_transport_setup.h"
#include <net.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

// The connection manager's socket loop and message path.
//
// BM_ServiceSocketsIdle: one pass of the "net" thread over n idle connections (nothing to read or send) plus a
// listening socket that always has a connection waiting, so that the wait returns at once and the pass measures the
// manager's own work: the snapshot, the wait set, the wait and the per-node servicing. Reference:
// BM_BarePollIdle, one poll(2) of the same n + 1 descriptors from a ready-made array (target: ratio near 1, linear
// in n).
//
// BM_ConnmanBlockMessages: 1 MiB "block" messages from one manager to another over 127.0.0.1, each with its "net"
// and "msghand" threads, four messages in flight; bytes count once sent and once received, as in
// BM_V2TransportMessage/1048576 (the in-memory transport), the reference (target: at least 70 % of it).

namespace {

void ConnmanBenchSetUp()
{
    TransportBenchSetUp();
    static const bool ready = [] {
        // Thousands of connections need more descriptors than the default soft limit.
        rlimit lim{};
        if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
            lim.rlim_cur = lim.rlim_max;
            setrlimit(RLIMIT_NOFILE, &lim);
        }
        return true;
    }();
    (void)ready;
}

/** A listening socket whose pending connection is never taken: it stays readable, and every accept finds nothing
 *  (as when another process took the connection first). */
class NeverAcceptingSock : public Sock
{
public:
    using Sock::Sock;
    std::unique_ptr<Sock> Accept(sockaddr*, socklen_t*) const override
    {
        errno = EAGAIN;
        return nullptr;
    }
};

/** n idle connections (socket pairs) whose node ends belong to a manager, and a listener that is always ready. */
struct IdleConnections {
    connman_test::ManagerSetup setup;
    std::vector<std::unique_ptr<Sock>> peer_ends;
    std::vector<pollfd> fds;
    std::unique_ptr<Sock> pending_connect;

    explicit IdleConnections(size_t n)
    {
        FastRandomContext rng;
        for (size_t i = 0; i < n; ++i) {
            int sv[2];
            if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) throw std::runtime_error("socketpair");
            fds.push_back({sv[0], POLLIN, 0});
            peer_ends.push_back(std::make_unique<Sock>(sv[1]));
            const CService addr{CNetAddr{in_addr{htonl(0x01000000 + uint32_t(i))}}, 8333};
            auto* node{new CNode(setup.m_connman.NextNodeId(), std::make_shared<Sock>(sv[0]), CAddress{addr, NODE_NONE},
                                 0, rng.Next64(), CService{}, "", ConnectionType::INBOUND, false, 0,
                                 connman_test::FloodOptions(setup.m_connman.ReceiveFloodSize()))};
            setup.m_connman.AddTestNode(*node);
        }
        // A listener with one connection that is never accepted stays readable.
        const int listen_fd{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP)};
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len{sizeof(a)};
        if (listen_fd < 0 || bind(listen_fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0 ||
            listen(listen_fd, 1) != 0 || getsockname(listen_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            throw std::runtime_error("listen");
        }
        const int connect_fd{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP)};
        if (connect(connect_fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0) throw std::runtime_error("connect");
        pending_connect = std::make_unique<Sock>(connect_fd);
        fds.push_back({listen_fd, POLLIN, 0});
        setup.m_connman.AddListenSocket(std::make_shared<NeverAcceptingSock>(listen_fd));
    }
};

void BM_ServiceSocketsIdle(benchmark::State& state)
{
    ConnmanBenchSetUp();
    IdleConnections idle{static_cast<size_t>(state.range(0))};
    for (auto _ : state) idle.setup.m_connman.ServiceSockets();
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ServiceSocketsIdle)->Arg(1000)->Arg(4000)->Unit(benchmark::kMicrosecond);

void BM_BarePollIdle(benchmark::State& state)
{
    ConnmanBenchSetUp();
    IdleConnections idle{static_cast<size_t>(state.range(0))};
    for (auto _ : state) {
        const int ready{poll(idle.fds.data(), idle.fds.size(), 50)};
        benchmark::DoNotOptimize(ready);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_BarePollIdle)->Arg(1000)->Arg(4000)->Unit(benchmark::kMicrosecond);

/** Counts received messages; the payload is dropped unread. */
class CountingEvents final : public NetEventsInterface
{
public:
    void InitializeNode(CNode&, uint64_t) override {}
    void FinalizeNode(CNode&) override {}
    bool HasAllDesirableServiceFlags(uint64_t) const override { return true; }
    bool ProcessMessages(CNode& node, std::atomic<bool>&) override
    {
        auto msg{node.PopProcessMessage()};
        if (!msg) return false;
        {
            std::lock_guard<std::mutex> lock{m_mutex};
            ++m_count;
        }
        m_cond.notify_all();
        return msg->second;
    }
    void SendMessages(CNode&) override {}
    void WaitAtLeast(uint64_t n)
    {
        std::unique_lock<std::mutex> lock{m_mutex};
        m_cond.wait(lock, [&] { return m_count >= n; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    uint64_t m_count{0};
};

void BM_ConnmanBlockMessages(benchmark::State& state)
{
    ConnmanBenchSetUp();
    CountingEvents a_events, b_events; // outlive the managers, which finalize their nodes at destruction
    connman_test::ManagerSetup a;
    connman_test::ManagerSetup b{/*private_processing_mutex=*/true};
    if (!a.Start(connman_test::TestOptions(a_events)) || !b.Start(connman_test::TestOptions(b_events))) {
        throw std::runtime_error("start");
    }
    const connman_test::NodePair pair{connman_test::ConnectManagers(a.m_connman, b.m_connman)};
    const size_t size{static_cast<size_t>(state.range(0))};
    const std::vector<unsigned char> payload(size, 0x42);
    const auto push{[&] {
        CSerializedNetMsg msg;
        msg.m_type = "block";
        msg.data = payload;
        a.m_connman.PushMessage(pair.outbound, std::move(msg));
    }};
    push();
    b_events.WaitAtLeast(1); // the handshake is done
    uint64_t sent{1};
    constexpr uint64_t WINDOW{4};
    for (auto _ : state) {
        push();
        ++sent;
        if (sent > WINDOW) b_events.WaitAtLeast(sent - WINDOW);
    }
    b_events.WaitAtLeast(sent);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size) * 2);
    a.m_connman.InterruptThreads();
    b.m_connman.InterruptThreads();
}
BENCHMARK(BM_ConnmanBlockMessages)->Arg(1 << 20)->UseRealTime();

} // namespace
