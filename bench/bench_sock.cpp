// Waiting on many sockets and reading a line: Sock::WaitMany over 16, 1,024 and 4,096 idle socket
// pairs against one bare poll(2) of the same descriptors (the reference: the system call alone),
// and Sock::RecvUntilTerminator of a 4,000-byte line against one recv(2) of the same bytes. Each
// iteration is one wait, or one line written by the peer and read back.

#include <util/sock.h>
#include <util/threadinterrupt.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace bench_sock {
namespace {

/** Idle connected pairs; the first of each pair wrapped in a Sock. */
struct Pairs {
    std::vector<std::shared_ptr<const Sock>> socks;
    std::vector<int> own; // the descriptors the Socks hold
    std::vector<int> peers;
    explicit Pairs(size_t n)
    {
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        if (limit.rlim_cur < 2 * n + 64) {
            limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 2 * n + 64);
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
        for (size_t i = 0; i < n; ++i) {
            int fds[2];
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) break;
            socks.push_back(std::make_shared<const Sock>(fds[0]));
            own.push_back(fds[0]);
            peers.push_back(fds[1]);
        }
    }
    ~Pairs()
    {
        for (const int fd : peers) ::close(fd);
    }
};

void WaitManyIdle(benchmark::State& state)
{
    Pairs pairs{static_cast<size_t>(state.range(0))};
    if (pairs.socks.size() != static_cast<size_t>(state.range(0))) {
        state.SkipWithError("descriptor limit too low");
        return;
    }
    Sock::EventsPerSock events;
    for (const auto& sock : pairs.socks) events.emplace(sock, Sock::EventRequest{Sock::READABLE});
    for (auto _ : state) {
        const bool ok{pairs.socks.front()->WaitMany(std::chrono::milliseconds{0}, events)};
        benchmark::DoNotOptimize(ok);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BarePollIdle(benchmark::State& state)
{
    Pairs pairs{static_cast<size_t>(state.range(0))};
    if (pairs.socks.size() != static_cast<size_t>(state.range(0))) {
        state.SkipWithError("descriptor limit too low");
        return;
    }
    std::vector<pollfd> fds;
    for (const int fd : pairs.own) fds.push_back(pollfd{fd, POLLIN, 0});
    for (auto _ : state) {
        const int ready{::poll(fds.data(), fds.size(), 0)};
        benchmark::DoNotOptimize(ready);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

constexpr size_t LINE_SIZE{4000};

void RecvLine(benchmark::State& state)
{
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        state.SkipWithError("socketpair");
        return;
    }
    const Sock sock{fds[0]};
    if (!sock.SetNonBlocking()) {
        state.SkipWithError("non-blocking mode");
        return;
    }
    const std::string line(LINE_SIZE, 'x');
    const std::string sent{line + "\n"};
    CThreadInterrupt interrupt;
    for (auto _ : state) {
        (void)::send(fds[1], sent.data(), sent.size(), 0);
        const std::string got{sock.RecvUntilTerminator('\n', std::chrono::seconds{1}, interrupt, 65536)};
        benchmark::DoNotOptimize(got.data());
    }
    ::close(fds[1]);
    state.SetBytesProcessed(state.iterations() * sent.size());
}

void RecvOnce(benchmark::State& state)
{
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        state.SkipWithError("socketpair");
        return;
    }
    const std::string sent(LINE_SIZE + 1, 'x');
    std::string buf(LINE_SIZE + 1, '\0');
    for (auto _ : state) {
        (void)::send(fds[1], sent.data(), sent.size(), 0);
        const ssize_t got{::recv(fds[0], buf.data(), buf.size(), 0)};
        benchmark::DoNotOptimize(got);
    }
    ::close(fds[0]);
    ::close(fds[1]);
    state.SetBytesProcessed(state.iterations() * sent.size());
}

} // namespace

BENCHMARK(WaitManyIdle)->Arg(16)->Arg(1024)->Arg(4096);
BENCHMARK(BarePollIdle)->Arg(16)->Arg(1024)->Arg(4096);
BENCHMARK(RecvLine);
BENCHMARK(RecvOnce);

} // namespace bench_sock
