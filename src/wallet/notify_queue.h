// The queue that runs a wallet's "-walletnotify" command lines: one worker thread per wallet, started with the first
// line, runs them through the shell one after another in the order they were queued.

#ifndef ORRINDEL_WALLET_NOTIFY_QUEUE_H
#define ORRINDEL_WALLET_NOTIFY_QUEUE_H

#include <scheduler.h>

#include <mutex>
#include <string>

namespace wallet {

/**
 * Runs command lines through runCommand on a worker of its own, one at a time and in queue order. Queuing never waits
 * for a command: a rescan that adds thousands of transactions queues thousands of lines but starts one shell at a
 * time, and the wallet goes on while they run. Destruction lets the running command finish, drops the lines not yet
 * started (logging how many) and joins the worker.
 *
 * Every method may be called from any thread.
 */
class NotifyCommandQueue
{
public:
    //! The worker's thread is named after thread_name.
    explicit NotifyCommandQueue(std::string thread_name);
    ~NotifyCommandQueue();
    NotifyCommandQueue(const NotifyCommandQueue&) = delete;
    NotifyCommandQueue& operator=(const NotifyCommandQueue&) = delete;

    //! Queues the line after every line queued before it; starts the worker on first use.
    void Enqueue(std::string command_line);

    //! Waits until every line queued before the call has run. Must not be called from a command.
    void WaitUntilDone();

private:
    const std::string m_thread_name;
    std::mutex m_start_mutex;
    bool m_started{false}; //!< guarded by m_start_mutex
    CScheduler m_worker;   //!< tasks queued for "now" run in insertion order on its one service thread
};

} // namespace wallet

#endif // ORRINDEL_WALLET_NOTIFY_QUEUE_H
