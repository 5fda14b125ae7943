#ifndef ORRINDEL_SCHEDULER_H
#define ORRINDEL_SCHEDULER_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <thread>

/**
 * The node's timer service: a queue of tasks ordered by due time on the steady clock, served by
 * the thread(s) running ServiceQueue (node start-up runs exactly one, named "scheduler").
 *
 * Tasks with equal due times run in the order they were scheduled. Tasks run without the queue
 * mutex held, so they may schedule further tasks. Setting the node's mock time does not move
 * scheduled work; only AdvanceMockTime does.
 *
 * All methods take queueMutex and may be called from any thread. The owner must call Stop (which
 * joins serviceThread) before destroying the object.
 */
class CScheduler
{
public:
    CScheduler();
    ~CScheduler();

    CScheduler(const CScheduler&) = delete;
    CScheduler& operator=(const CScheduler&) = delete;

    /** Set by the owner to the thread running ServiceQueue; joined by Stop. */
    std::thread serviceThread;

    typedef std::function<void()> Function;

    /** Queues `f` to run at steady time `t`, after every task already queued for exactly `t`. */
    void ScheduleAt(Function f, std::chrono::steady_clock::time_point t);

    /** Queues `f` to run `delta` from now. */
    void ScheduleAfter(Function f, std::chrono::milliseconds delta)
    {
        ScheduleAt(std::move(f), std::chrono::steady_clock::now() + delta);
    }

    /**
     * Runs `f` every `delta`: the first run is one interval after this call, each later run one
     * interval after the previous run ended. A run that throws is not repeated.
     */
    void scheduleEvery(Function f, std::chrono::milliseconds delta);

    /**
     * Moves every queued due time `delta_seconds` earlier (0 < delta_seconds <= 1 hour, asserted),
     * keeping their order. For tests that mock time forward.
     */
    void AdvanceMockTime(std::chrono::seconds delta_seconds);

    /**
     * The service loop: runs due tasks until Stop. An exception from a task leaves the loop (and,
     * on a thread started through util::TraceThread, ends the process). Tasks still queued at stop
     * are not run.
     */
    void ServiceQueue();

    /** Stops the service loop once the running task (if any) returns, and joins serviceThread. */
    void Stop();

    /**
     * The number of queued tasks; when there are any, also sets `first` and `last` to the earliest
     * and latest due times (otherwise they are left untouched).
     */
    size_t GetQueueInfo(std::chrono::steady_clock::time_point& first, std::chrono::steady_clock::time_point& last) const;

    /** Whether some thread is inside ServiceQueue. */
    bool AreThreadsServicingQueue() const;
    /** Whether the calling thread is inside the ServiceQueue of some scheduler: code that waits for scheduled work
     *  (the validation queue) must not run there. */
    static bool InServiceThread();

private:
    mutable std::mutex queueMutex;
    std::condition_variable queueChanged;                               // guarded by queueMutex
    std::multimap<std::chrono::steady_clock::time_point, Function> taskQueue; // guarded by queueMutex
    int nThreadsServicingQueue{0};                                         // guarded by queueMutex
    bool stopNow{false};                                             // guarded by queueMutex
    bool stopOnceEmpty{false};                                             // guarded by queueMutex

    bool shouldStop() const { return stopNow || (stopOnceEmpty && taskQueue.empty()); }
};

namespace util {

/** A queue of callbacks run one at a time, in order. */
class TaskRunnerInterface
{
public:
    virtual ~TaskRunnerInterface() = default;

    /** Appends a callback; it runs after every callback inserted before it. */
    virtual void insert(std::function<void()> func) = 0;

    /** Runs every pending callback in the calling thread. */
    virtual void DrainQueue() = 0;

    /** The number of callbacks not yet started. */
    virtual size_t size() = 0;
};

} // namespace util

/**
 * Runs callbacks on a CScheduler one at a time, in insertion order: each callback is its own
 * scheduler task queued for "now", so callbacks never overlap and interleave with other due tasks.
 *
 * All methods take callbacksMutex internally and never hold it while calling into the scheduler
 * or running a callback, so the two mutexes are never held together. The scheduler must outlive
 * the runner. Destruction discards pending callbacks unrun.
 */
class SerialTaskRunner : public util::TaskRunnerInterface
{
public:
    explicit SerialTaskRunner(CScheduler& scheduler) : m_scheduler{scheduler} {}

    void insert(std::function<void()> func) override;

    /**
     * Runs the pending callbacks in the calling thread. Only valid once no thread services the
     * scheduler any more (asserted): at shutdown, after CScheduler::Stop.
     */
    void DrainQueue() override;

    size_t size() override;

private:
    CScheduler& m_scheduler;

    std::mutex callbacksMutex;
    std::list<std::function<void()>> pendingCallbacks; // guarded by callbacksMutex
    bool callbacksRunning{false};                  // guarded by callbacksMutex

    /** Schedules one processing step unless a callback is running or nothing is pending. */
    void MaybeScheduleProcessQueue();
    /** Runs the oldest pending callback unless one is already running. */
    void ProcessQueue();
};

#endif // ORRINDEL_SCHEDULER_H
