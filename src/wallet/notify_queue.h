// A bounded queue of notification commands: a few run at once on threads of their own, the others wait in the order
// they came, and beyond a limit of waiting ones a new command is dropped and counted. A burst of notifications (a
// rescan that adds thousands of transactions) so costs a fixed number of processes and threads, never one of each
// per command.

#ifndef ORRINDEL_WALLET_NOTIFY_QUEUE_H
#define ORRINDEL_WALLET_NOTIFY_QUEUE_H

#include <util/time.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace wallet {

class NotifyCommandQueue
{
public:
    //! Runs one command to its end; called on a worker thread, never with the queue's lock held.
    using Runner = std::function<void(const std::string& command_line)>;
    //! Writes one log line.
    using LogLine = std::function<void(const std::string& line)>;
    using Clock = std::function<SteadyClock::time_point()>;

    struct Options {
        size_t max_running{16};
        size_t max_waiting{10'000};
        //! Drops are reported at most once per this interval, in one line.
        std::chrono::seconds drop_log_interval{60};
        Runner runner;
        LogLine log;
        Clock now{[] { return SteadyClock::now(); }};
    };

    explicit NotifyCommandQueue(Options options);
    //! Gives up the waiting commands, takes no more, and waits until every worker has finished its command: a queue
    //! whose workers may outlive it (the process-wide one) is never destroyed.
    ~NotifyCommandQueue();

    NotifyCommandQueue(const NotifyCommandQueue&) = delete;
    NotifyCommandQueue& operator=(const NotifyCommandQueue&) = delete;

    /**
     * Never blocks on a command: starts it on a worker when fewer than max_running run, else queues it behind those
     * already waiting. False when it was not taken: max_waiting commands wait already (the drop is counted and
     * reported with the others of its interval) or the queue is being destroyed. A worker thread that cannot be started
     * leaves the command waiting for the next worker, and is logged.
     */
    bool Add(std::string command_line);

    /**
     * The commands still waiting are given up: they never start; those running go on to their end, and commands
     * added later are taken as before. Logs, when any command was ever added, the number given up ("not yet
     * started at exit": shutdown is what calls it) and any drop not yet reported. Returns that number.
     */
    size_t DiscardWaiting();

    //! Waits until no command runs or waits (those added meanwhile included).
    void WaitIdle();

    size_t Running() const;
    size_t Waiting() const;

private:
    void Work();
    //! m_mutex held. The drop line when one is due (at_close: whatever the interval).
    void MaybeLogDrops(bool at_close);
    //! m_mutex held. Starts workers while commands wait and fewer than max_running run.
    void StartWorkers();

    const Options m_options;
    mutable std::mutex m_mutex;
    std::condition_variable m_idle;
    std::deque<std::string> m_waiting;                 //!< guarded by m_mutex
    size_t m_running{0};                               //!< workers running a command; guarded by m_mutex
    size_t m_workers{0};                               //!< worker threads alive; guarded by m_mutex
    size_t m_dropped_unreported{0};                    //!< guarded by m_mutex
    SteadyClock::time_point m_last_drop_report{};      //!< guarded by m_mutex
    bool m_drop_reported_once{false};                  //!< guarded by m_mutex
    bool m_used{false};                                //!< guarded by m_mutex
    bool m_closed{false};                              //!< being destroyed; guarded by m_mutex
};

} // namespace wallet

#endif // ORRINDEL_WALLET_NOTIFY_QUEUE_H
