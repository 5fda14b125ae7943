#include <scheduler.h>

#include <util/check.h>

#include <utility>

using namespace std::chrono_literals;

CScheduler::CScheduler() = default;

CScheduler::~CScheduler()
{
    Assert(nThreadsServicingQueue == 0);
    if (stopOnceEmpty) Assert(taskQueue.empty());
}

namespace {
//! Set while the thread runs ServiceQueue: its tasks, the validation callbacks among them, run there.
thread_local bool t_scheduler_service_thread{false};
} // namespace

bool CScheduler::InServiceThread() { return t_scheduler_service_thread; }

void CScheduler::ServiceQueue()
{
    // A thread may serve a scheduler again after its loop ended; on every way out the mark goes.
    struct ServiceThreadMark {
        bool previous{t_scheduler_service_thread};
        ServiceThreadMark() { t_scheduler_service_thread = true; }
        ~ServiceThreadMark() { t_scheduler_service_thread = previous; }
    } service_thread_mark;

    std::unique_lock<std::mutex> lock(queueMutex);
    ++nThreadsServicingQueue;

    // Keeps the servicing count right when a task throws out of the loop.
    try {
        while (!shouldStop()) {
            while (!shouldStop() && taskQueue.empty()) {
                queueChanged.wait(lock);
            }

            // Wait until the first task is due. A wake-up (notification, an earlier task inserted,
            // or spurious) re-reads the first due time.
            while (!shouldStop() && !taskQueue.empty()) {
                const std::chrono::steady_clock::time_point due = taskQueue.begin()->first;
                if (queueChanged.wait_until(lock, due) == std::cv_status::timeout) break;
            }

            // Another servicing thread may have taken the task meanwhile.
            if (shouldStop() || taskQueue.empty()) continue;

            Function f = std::move(taskQueue.begin()->second);
            taskQueue.erase(taskQueue.begin());

            lock.unlock();
            // Re-lock on every way out of the task, including an exception.
            struct Relock {
                std::unique_lock<std::mutex>& l;
                ~Relock() { l.lock(); }
            } relock{lock};
            f();
        }
    } catch (...) {
        --nThreadsServicingQueue;
        throw;
    }
    --nThreadsServicingQueue;
    queueChanged.notify_one();
}

void CScheduler::ScheduleAt(Function f, std::chrono::steady_clock::time_point t)
{
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        // multimap inserts after every element with an equal key: equal due times keep their order.
        taskQueue.insert(std::make_pair(t, std::move(f)));
    }
    queueChanged.notify_one();
}

void CScheduler::AdvanceMockTime(std::chrono::seconds delta_seconds)
{
    Assert(delta_seconds > 0s && delta_seconds <= 1h);

    {
        std::lock_guard<std::mutex> lock(queueMutex);
        std::multimap<std::chrono::steady_clock::time_point, Function> temp_queue;
        for (const auto& element : taskQueue) {
            temp_queue.emplace_hint(temp_queue.cend(), element.first - delta_seconds, element.second);
        }
        taskQueue = std::move(temp_queue);
    }
    queueChanged.notify_one();
}

void CScheduler::Stop()
{
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        stopNow = true;
    }
    queueChanged.notify_all();
    if (serviceThread.joinable()) serviceThread.join();
}

namespace {

void Repeat(CScheduler& s, CScheduler::Function f, std::chrono::milliseconds delta)
{
    f();
    s.ScheduleAfter([=, &s] { Repeat(s, f, delta); }, delta);
}

} // namespace

void CScheduler::scheduleEvery(Function f, std::chrono::milliseconds delta)
{
    ScheduleAfter([this, f, delta] { Repeat(*this, f, delta); }, delta);
}

size_t CScheduler::GetQueueInfo(std::chrono::steady_clock::time_point& first, std::chrono::steady_clock::time_point& last) const
{
    std::lock_guard<std::mutex> lock(queueMutex);
    const size_t result = taskQueue.size();
    if (!taskQueue.empty()) {
        first = taskQueue.begin()->first;
        last = taskQueue.rbegin()->first;
    }
    return result;
}

bool CScheduler::AreThreadsServicingQueue() const
{
    std::lock_guard<std::mutex> lock(queueMutex);
    return nThreadsServicingQueue != 0;
}

void SerialTaskRunner::MaybeScheduleProcessQueue()
{
    {
        std::lock_guard<std::mutex> lock(callbacksMutex);
        // A running callback schedules the next step itself when it finishes.
        if (callbacksRunning || pendingCallbacks.empty()) return;
    }
    // callbacksMutex is released here: it is never held together with the scheduler's mutex.
    m_scheduler.ScheduleAt([this] { ProcessQueue(); }, std::chrono::steady_clock::now());
}

void SerialTaskRunner::ProcessQueue()
{
    std::function<void()> callback;
    {
        std::lock_guard<std::mutex> lock(callbacksMutex);
        if (callbacksRunning || pendingCallbacks.empty()) return;
        callbacksRunning = true;
        callback = std::move(pendingCallbacks.front());
        pendingCallbacks.pop_front();
    }

    // On every way out, including an exception from the callback: clear the running flag, then
    // schedule the next step.
    struct RaiiCallbacksRunning {
        SerialTaskRunner* instance;
        explicit RaiiCallbacksRunning(SerialTaskRunner* instance_) : instance(instance_) {}
        ~RaiiCallbacksRunning()
        {
            {
                std::lock_guard<std::mutex> lock(instance->callbacksMutex);
                instance->callbacksRunning = false;
            }
            instance->MaybeScheduleProcessQueue();
        }
    } raiicallbacksrunning(this);

    callback();
}

void SerialTaskRunner::insert(std::function<void()> func)
{
    {
        std::lock_guard<std::mutex> lock(callbacksMutex);
        pendingCallbacks.emplace_back(std::move(func));
    }
    MaybeScheduleProcessQueue();
}

void SerialTaskRunner::DrainQueue()
{
    // Without a servicing thread nobody else runs the steps, so this thread can run them in order.
    Assert(!m_scheduler.AreThreadsServicingQueue());
    bool should_continue = true;
    while (should_continue) {
        ProcessQueue();
        std::lock_guard<std::mutex> lock(callbacksMutex);
        should_continue = !pendingCallbacks.empty();
    }
}

size_t SerialTaskRunner::size()
{
    std::lock_guard<std::mutex> lock(callbacksMutex);
    return pendingCallbacks.size();
}
