/*
 * Keeps no standing threads: adding a command starts detached workers on demand, and each takes
 * commands from the front of the deque until it is empty or the queue closes. One mutex guards the
 * deque and the counters, and a worker releases it while its command runs. The log callback is
 * called with that mutex held, so it must not call back into the queue.
 */
#include <wallet/notify_queue.h>

#include <textformat.h>

#include <exception>
#include <system_error>
#include <thread>
#include <utility>

namespace wallet {

NotifyCommandQueue::NotifyCommandQueue(Options options) : m_options{std::move(options)} {}

NotifyCommandQueue::~NotifyCommandQueue()
{
    std::unique_lock lock{m_mutex};
    m_closed = true;
    m_waiting.clear();
    // Waits for m_workers, not m_running, because a worker still uses the members after its
    // command has ended.
    m_idle.wait(lock, [&] { return m_workers == 0; });
}

bool NotifyCommandQueue::Add(std::string command_line)
{
    std::lock_guard lock{m_mutex};
    if (m_closed) return false;
    m_used = true;
    if (m_waiting.size() >= m_options.max_waiting) {
        ++m_dropped_unreported;
        MaybeLogDrops(/*at_close=*/false);
        return false;
    }
    m_waiting.push_back(std::move(command_line));
    StartWorkers();
    return true;
}

void NotifyCommandQueue::StartWorkers()
{
    // A worker between two commands takes the next waiting one itself.
    while (m_workers < m_options.max_running && m_workers - m_running < m_waiting.size()) {
        try {
            std::thread{[this] { Work(); }}.detach();
        } catch (const std::system_error& e) {
            // The command waits for a worker that finishes, or for the next command's attempt.
            if (m_options.log) {
                m_options.log(textformat::format("walletnotify: no thread could be started for a command, it "
                                                 "waits: %s",
                                                 e.what()));
            }
            return;
        }
        // The new thread blocks on m_mutex, held here, so it cannot lower the count before this
        // raises it.
        ++m_workers;
    }
}

void NotifyCommandQueue::Work()
{
    std::unique_lock lock{m_mutex};
    while (!m_closed && !m_waiting.empty()) {
        std::string command_line{std::move(m_waiting.front())};
        m_waiting.pop_front();
        // Raised under the same lock as the pop, so WaitIdle never sees a taken command as neither
        // waiting nor running.
        ++m_running;
        lock.unlock();
        try {
            m_options.runner(command_line);
        } catch (const std::exception&) {
            // A command's failure is the runner's to report; the worker goes on with the next one.
        }
        lock.lock();
        --m_running;
        MaybeLogDrops(/*at_close=*/false);
        m_idle.notify_all();
    }
    // The lock is held since the loop found nothing to take, so a later Add no longer counts this
    // worker.
    --m_workers;
    m_idle.notify_all();
}

void NotifyCommandQueue::MaybeLogDrops(bool at_close)
{
    if (m_dropped_unreported == 0 || !m_options.log) return;
    const SteadyClock::time_point now{m_options.now()};
    // With a 60 second interval, a drop at 0 s is logged at once, drops at 10 s and 20 s are held,
    // and a command ending at 60 s logs them as 2.
    if (!at_close && m_drop_reported_once && now - m_last_drop_report < m_options.drop_log_interval) return;
    m_options.log(textformat::format("walletnotify: %u commands dropped, %u were already waiting", m_dropped_unreported,
                                     m_options.max_waiting));
    m_dropped_unreported = 0;
    m_last_drop_report = now;
    m_drop_reported_once = true;
}

size_t NotifyCommandQueue::DiscardWaiting()
{
    std::lock_guard lock{m_mutex};
    const size_t not_started{m_waiting.size()};
    m_waiting.clear();
    MaybeLogDrops(/*at_close=*/true);
    if (m_used && m_options.log) {
        m_options.log(textformat::format("walletnotify: %u commands not yet started at exit", not_started));
    }
    // Emptying the deque may be all that WaitIdle was still waiting for.
    m_idle.notify_all();
    return not_started;
}

void NotifyCommandQueue::WaitIdle()
{
    std::unique_lock lock{m_mutex};
    m_idle.wait(lock, [&] { return m_running == 0 && m_waiting.empty(); });
}

size_t NotifyCommandQueue::Running() const
{
    std::lock_guard lock{m_mutex};
    return m_running;
}

size_t NotifyCommandQueue::Waiting() const
{
    std::lock_guard lock{m_mutex};
    return m_waiting.size();
}

} // namespace wallet
