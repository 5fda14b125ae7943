#ifndef ORRINDEL_UTIL_SIGNALINTERRUPT_H
#define ORRINDEL_UTIL_SIGNALINTERRUPT_H

#include <atomic>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <thread>
#include <vector>

#include <signal.h>

namespace util {

/**
 * The shutdown signal: a flag that requesters raise, waiters await and long loops poll.
 *
 * All methods may be called from any thread. Trigger takes a mutex and so must not be called from
 * a POSIX signal handler; route signals through SignalRelay instead.
 */
class SignalInterrupt
{
public:
    SignalInterrupt() = default;
    SignalInterrupt(const SignalInterrupt&) = delete;
    SignalInterrupt& operator=(const SignalInterrupt&) = delete;

    /** Whether the signal has been raised; lock-free. */
    bool IsSet() const { return signalled.load(); }
    explicit operator bool() const { return IsSet(); }

    /** Raises the signal and wakes every waiter. Returns true (false would mean it could not be sent). */
    [[nodiscard]] bool Trigger();

    /** Blocks until the signal is raised (returns at once when it already is). Returns true. */
    [[nodiscard]] bool Wait();

    /** Lowers the signal so that Wait blocks again. Returns true. */
    [[nodiscard]] bool Reset();

private:
    std::atomic<bool> signalled{false};
    std::mutex signalMutex;
    std::condition_variable signalCondition;
};

/**
 * Raises a SignalInterrupt from POSIX signals, and runs an action of its own for other signals.
 *
 * Its handler only writes the signal's number as one byte to a pipe, which is async-signal-safe; a
 * watcher thread named "sigrelay" reads the pipe and, in ordinary thread context, runs the action
 * given for that signal or else calls SignalInterrupt::Trigger. At most one relay exists at a time.
 * Destruction restores the previous handlers and joins the watcher; the target must outlive the
 * relay. Construct and destroy from one thread; the actions run on the watcher, one at a time.
 */
class SignalRelay
{
public:
    //! A signal (below 128) that runs `action` instead of raising the target.
    struct Action {
        int signal;
        std::function<void()> action;
    };

    /** Installs the handler for each of `signals` and of `actions`. Throws std::system_error when that fails. */
    SignalRelay(SignalInterrupt& target, std::initializer_list<int> signals, std::vector<Action> actions = {});
    ~SignalRelay();

    SignalRelay(const SignalRelay&) = delete;
    SignalRelay& operator=(const SignalRelay&) = delete;

private:
    void Watch();
    /** Restores the replaced handlers, then stops and joins the watcher. */
    void Teardown();

    SignalInterrupt& m_target;
    std::vector<Action> m_actions;
    std::vector<std::pair<int, struct sigaction>> m_previous; // signal and the handler it replaced
    std::thread m_watcher;
};

} // namespace util

#endif // ORRINDEL_UTIL_SIGNALINTERRUPT_H
