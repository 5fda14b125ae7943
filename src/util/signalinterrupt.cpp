#include <util/signalinterrupt.h>

#include <util/thread.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace util {

bool SignalInterrupt::Trigger()
{
    {
        std::lock_guard<std::mutex> lock(signalMutex);
        signalled = true;
        // Every waiter must see the signal: main's wait and any start-up wait share it.
        signalCondition.notify_all();
    }
    return true;
}

bool SignalInterrupt::Wait()
{
    std::unique_lock<std::mutex> lock(signalMutex);
    signalCondition.wait(lock, [this] { return signalled.load(); });
    return true;
}

bool SignalInterrupt::Reset()
{
    if (signalled && !Wait()) return false;
    signalled = false;
    return true;
}

namespace {

// A byte on the pipe is the number of the signal that arrived, or this one: no signal has number 0.
constexpr char RELAY_STOP{0}; // the relay is being destroyed

// The pipe lives for the whole process: a handler still running on another thread while a relay is
// torn down must never write to a closed (or reused) descriptor.
std::atomic<int> g_relay_write_fd{-1};
int g_relay_read_fd{-1};
std::once_flag g_relay_pipe_once;
std::atomic<bool> g_relay_exists{false};

void CreateRelayPipe()
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    // The handler must never block: a full pipe already holds a pending wake-up.
    ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    g_relay_read_fd = fds[0];
    g_relay_write_fd = fds[1];
}

void WriteRelayByte(char byte)
{
    const int fd = g_relay_write_fd.load();
    if (fd < 0) return;
    ssize_t n;
    do {
        n = ::write(fd, &byte, 1);
    } while (n < 0 && errno == EINTR);
}

extern "C" void RelaySignalHandler(int sig)
{
    // Only async-signal-safe calls here: write(2) on a pipe, errno preserved for the interrupted code.
    const int saved_errno = errno;
    WriteRelayByte(static_cast<char>(sig));
    errno = saved_errno;
}

} // namespace

SignalRelay::SignalRelay(SignalInterrupt& target, std::initializer_list<int> signals, std::vector<Action> actions)
    : m_target(target), m_actions(std::move(actions))
{
    static_assert(std::atomic<int>::is_always_lock_free, "the handler reads the descriptor from an atomic");
    std::vector<int> handled(signals);
    for (const Action& action : m_actions) {
        // One byte carries the signal's number.
        assert(action.signal > 0 && action.signal < 128);
        handled.push_back(action.signal);
    }
    const bool existed = g_relay_exists.exchange(true);
    assert(!existed);
    std::call_once(g_relay_pipe_once, CreateRelayPipe);
    m_watcher = std::thread(&util::TraceThread, "sigrelay", [this] { Watch(); });
    for (const int sig : handled) {
        struct sigaction sa{};
        sa.sa_handler = RelaySignalHandler;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        struct sigaction old{};
        if (::sigaction(sig, &sa, &old) != 0) {
            const int err = errno;
            Teardown();
            throw std::system_error(err, std::generic_category(), "sigaction");
        }
        m_previous.emplace_back(sig, old);
    }
}

SignalRelay::~SignalRelay() { Teardown(); }

void SignalRelay::Teardown()
{
    for (auto it = m_previous.rbegin(); it != m_previous.rend(); ++it) {
        ::sigaction(it->first, &it->second, nullptr);
    }
    m_previous.clear();
    if (m_watcher.joinable()) {
        WriteRelayByte(RELAY_STOP);
        m_watcher.join();
    }
    g_relay_exists = false;
}

void SignalRelay::Watch()
{
    char buf[64];
    while (true) {
        const ssize_t n = ::read(g_relay_read_fd, buf, sizeof(buf));
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (n == 0) return;
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] == RELAY_STOP) return;
            const auto action{std::find_if(m_actions.begin(), m_actions.end(),
                                           [&](const Action& a) { return a.signal == buf[i]; })};
            if (action != m_actions.end()) {
                action->action();
                continue;
            }
            if (!m_target.Trigger()) {
                static constexpr char msg[] = "Failed to send shutdown signal\n";
                [[maybe_unused]] const ssize_t w = ::write(STDERR_FILENO, msg, sizeof(msg) - 1);
            }
        }
    }
}

} // namespace util
