// Inbound admission over 127.0.0.1. BM_AdmitInboundConnections: batches of 64 connections waiting in the accept
// queue of a listening socket the manager bound, each taken by CConnman::AcceptConnection, which accepts it, admits
// it (permissions, ban and room checks) and registers an inbound node with its transport; items are connections
// registered. The reference BM_BareAccept4 takes as many waiting connections with bare accept4(2) calls. Connecting
// the clients and dropping the nodes again are left out of both timings.
//
// Figures and the ratio reached are in the report of the change that added these benchmarks.

#include <connman/connman_test_util.h>

#include <net.h>
#include <util/translation.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace bench_listen {
namespace {

constexpr size_t BATCH{64};

/** Opens BATCH connections to `target` and waits until each is established (so waiting to be accepted). */
std::vector<std::unique_ptr<Sock>> ConnectBatch(const CService& target)
{
    sockaddr_storage storage{};
    socklen_t len{sizeof(storage)};
    if (!target.ToSockAddr(reinterpret_cast<sockaddr*>(&storage), &len)) throw std::runtime_error("sockaddr");
    std::vector<std::unique_ptr<Sock>> clients;
    for (size_t i = 0; i < BATCH; ++i) {
        clients.push_back(CreateSockOS(AF_INET, SOCK_STREAM, IPPROTO_TCP));
        if (!clients.back()) throw std::runtime_error("socket");
        (void)clients.back()->Connect(reinterpret_cast<const sockaddr*>(&storage), len);
    }
    for (const auto& client : clients) {
        Sock::EventMask ready{0};
        if (!client->Wait(std::chrono::seconds{10}, Sock::WRITABLE, &ready) || !(ready & Sock::WRITABLE)) {
            throw std::runtime_error("connect");
        }
    }
    return clients;
}

void BM_AdmitInboundConnections(benchmark::State& state)
{
    connman_test::ManagerSetup setup;
    setup.m_connman.ApplyOptions(connman_test::TestOptions(setup.m_events, /*max_connections=*/int(BATCH) + 100));
    in_addr loopback{};
    loopback.s_addr = htonl(INADDR_LOOPBACK);
    bilingual_str error;
    if (!setup.m_connman.BindListenPort(CService{loopback, 0}, error, NetPermissionFlags::None)) {
        state.SkipWithError(error.untranslated.c_str());
        return;
    }
    const auto& listener{setup.m_connman.m_listen_sockets.at(0)};
    const CService target{connman_test::SockName(*listener.first)};
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<std::unique_ptr<Sock>> clients{ConnectBatch(target)};
        state.ResumeTiming();
        for (size_t i = 0; i < BATCH; ++i) setup.m_connman.AcceptConnection(listener);
        state.PauseTiming();
        if (setup.m_connman.CountNodes(CConnman::CONNECTIONS_IN) != BATCH) {
            state.SkipWithError("not every connection was registered");
            break;
        }
        for (CNode* node : setup.m_connman.NodeList()) node->m_disconnect = true;
        setup.m_connman.DisconnectNodes();
        clients.clear();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(BATCH));
}
BENCHMARK(BM_AdmitInboundConnections)->Unit(benchmark::kMicrosecond);

void BM_BareAccept4(benchmark::State& state)
{
    const int listen_fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP)};
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len{sizeof(addr)};
    if (listen_fd < 0 || ::bind(listen_fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(listen_fd, 4096) != 0 || ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        state.SkipWithError("listen");
        return;
    }
    const CService target{addr};
    std::vector<int> accepted;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<std::unique_ptr<Sock>> clients{ConnectBatch(target)};
        accepted.clear();
        state.ResumeTiming();
        for (size_t i = 0; i < BATCH; ++i) {
            sockaddr_storage peer{};
            socklen_t peer_len{sizeof(peer)};
            accepted.push_back(::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &peer_len,
                                         SOCK_NONBLOCK | SOCK_CLOEXEC));
        }
        state.PauseTiming();
        for (const int fd : accepted) {
            if (fd < 0) state.SkipWithError("accept4");
            ::close(fd);
        }
        clients.clear();
        state.ResumeTiming();
    }
    ::close(listen_fd);
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(BATCH));
}
BENCHMARK(BM_BareAccept4)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace bench_listen
