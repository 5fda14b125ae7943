#include <wallet/notify_queue.h>

#include <common/run_command.h>
#include <logging.h>
#include <util/thread.h>

#include <chrono>
#include <exception>
#include <future>
#include <thread>
#include <utility>

namespace wallet {

NotifyCommandQueue::NotifyCommandQueue(std::string thread_name) : m_thread_name{std::move(thread_name)} {}

NotifyCommandQueue::~NotifyCommandQueue()
{
    std::chrono::steady_clock::time_point first, last;
    const size_t pending{m_worker.GetQueueInfo(first, last)};
    if (pending > 0) LogInfo("%s: %u queued notify commands are not run", m_thread_name, pending);
    // Stop joins the worker after the command it runs, if any, returns.
    m_worker.Stop();
}

void NotifyCommandQueue::Enqueue(std::string command_line)
{
    {
        std::lock_guard lock{m_start_mutex};
        if (!m_started) {
            m_worker.serviceThread = std::thread{&util::TraceThread, m_thread_name, [this] { m_worker.ServiceQueue(); }};
            m_started = true;
        }
    }
    m_worker.ScheduleAt(
        [line = std::move(command_line)] {
            // A task that throws would end the worker's thread, and with it the process.
            try {
                runCommand(line);
            } catch (const std::exception& e) {
                LogWarning("runCommand error: %s: %s", line, e.what());
            }
        },
        std::chrono::steady_clock::now());
}

void NotifyCommandQueue::WaitUntilDone()
{
    {
        std::lock_guard lock{m_start_mutex};
        if (!m_started) return;
    }
    std::promise<void> done;
    std::future<void> reached{done.get_future()};
    m_worker.ScheduleAt([&done] { done.set_value(); }, std::chrono::steady_clock::now());
    reached.wait();
}

} // namespace wallet
