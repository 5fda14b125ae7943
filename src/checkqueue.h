// A pool of worker threads that run batches of independent checks beside the thread that queues them.

#ifndef ORRINDEL_CHECKQUEUE_H
#define ORRINDEL_CHECKQUEUE_H

#include <logging.h>
#include <util/thread.h>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <iterator>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

/** Stack of each check thread: script checks run the interpreter, and ML-DSA signing alone needs about 121 KB. */
inline constexpr size_t CHECK_QUEUE_THREAD_STACK_BYTES{2 * 1024 * 1024};

template <typename T, typename R>
class CCheckQueueScope;

/**
 * A queue of checks run in parallel by worker threads ("scriptch.%i") and by the thread that queued them.
 *
 * A check is a movable callable of type T answering std::optional<R>: empty on success, otherwise the failure. The
 * first failure stored wins; once one is stored, later batches are still taken and counted but not run, so a failing
 * scope ends quickly. One user at a time: a CCheckQueueScope holds the control lock for the span of its checks, and
 * whatever the checks read must stay alive until its Finish returns.
 *
 * Thread safety: all members are guarded by m_mutex; the checks themselves run outside it. The destructor stops and
 * joins the workers and must not run while a scope exists.
 */
template <typename T, typename R = std::remove_cvref_t<decltype(std::declval<T>()().value())>>
class CCheckQueue
{
public:
    /** Starts `worker_threads` workers; a queue without workers leaves all work to the scope owner's Finish. */
    CCheckQueue(unsigned int batch_size, int worker_threads) : m_batch_size{batch_size}
    {
        LogInfo("Script verification uses %d additional threads", worker_threads);
        m_worker_threads.reserve(worker_threads > 0 ? size_t(worker_threads) : 0);
        try {
            for (int n = 0; n < worker_threads; ++n) {
                m_worker_threads.emplace_back(CHECK_QUEUE_THREAD_STACK_BYTES, [this, n] {
                    util::TraceThread(textformat::format("scriptch.%i", n), [this] { (void)WorkLoop(false); });
                });
            }
        } catch (...) {
            StopWorkers(); // the threads already started must not outlive a queue that was never built
            throw;
        }
    }

    ~CCheckQueue() { StopWorkers(); }

    CCheckQueue(const CCheckQueue&) = delete;
    CCheckQueue& operator=(const CCheckQueue&) = delete;

    /**
     * Moves the checks into the queue and wakes as many sleeping workers as the new checks can keep busy: none when
     * every worker is already at work (they come back for more by themselves), none for an empty vector.
     */
    void Enqueue(std::vector<T>&& checks)
    {
        if (checks.empty()) return;
        const size_t count{checks.size()};
        size_t sleeping;
        {
            std::lock_guard<std::mutex> lock{m_mutex};
            if (m_queue.empty()) {
                m_queue.swap(checks); // the whole vector moves in without touching its checks
            } else {
                m_queue.insert(m_queue.end(), std::make_move_iterator(checks.begin()),
                               std::make_move_iterator(checks.end()));
            }
            m_todo += count;
            sleeping = m_sleeping_workers;
        }
        checks.clear();
        // A wake-up costs the adding thread a system call; a worker that is awake comes back for more by itself.
        if (sleeping == 0) return;
        if (count >= sleeping) {
            m_worker_cv.notify_all();
        } else {
            for (size_t n = 0; n < count; ++n) m_worker_cv.notify_one();
        }
    }

    /** Whether the queue runs worker threads (otherwise the scope owner does all the work). */
    bool HasThreads() const { return !m_worker_threads.empty(); }
    /** The number of worker threads, fixed at construction (the scope owner is not counted). */
    size_t WorkerCount() const { return m_worker_threads.size(); }

    /**
     * The loop of a worker (master false: runs until stopped, answers nothing) or of the scope owner (master true:
     * works through the queue with the workers and answers, once every queued check has finished, the stored
     * failure, leaving the shared result empty for the next scope).
     */
    std::optional<R> WorkLoop(bool master)
    {
        std::condition_variable& cond{master ? m_master_cv : m_worker_cv};
        std::vector<T> batch;
        batch.reserve(m_batch_size);
        size_t now{0}; // checks taken in the last pass
        std::optional<R> local_result;
        bool run;
        while (true) {
            {
                std::unique_lock<std::mutex> lock{m_mutex};
                if (now != 0) {
                    if (local_result.has_value() && !m_result.has_value()) m_result = std::move(local_result);
                    local_result.reset();
                    m_todo -= now;
                    if (m_todo == 0 && !master) m_master_cv.notify_one();
                } else {
                    ++m_total;
                }
                while (m_queue.empty() && !m_request_stop) {
                    if (master && m_todo == 0) {
                        --m_total;
                        std::optional<R> result{std::move(m_result)};
                        m_result.reset();
                        return result;
                    }
                    ++m_idle;
                    if (!master) ++m_sleeping_workers;
                    cond.wait(lock);
                    if (!master) --m_sleeping_workers;
                    --m_idle;
                }
                if (m_request_stop) return std::nullopt;

                // Batches shrink as the queue drains, so that all threads run out of work at about the same time.
                now = std::max<size_t>(1, std::min<size_t>(m_batch_size, m_queue.size() / size_t(m_total + m_idle + 1)));
                const auto first{m_queue.end() - std::ptrdiff_t(now)};
                batch.assign(std::make_move_iterator(first), std::make_move_iterator(m_queue.end()));
                m_queue.erase(first, m_queue.end());
                run = !m_result.has_value();
            }
            if (run) {
                // What a check type prepares for a whole batch (shared work its checks would each do alone) lives
                // on this thread while the batch runs.
                [[maybe_unused]] const auto prepared{PrepareBatchOf(std::span<const T>{batch})};
                for (T& check : batch) {
                    local_result = check();
                    if (local_result.has_value()) break;
                }
            }
            batch.clear();
        }
    }

private:
    friend class CCheckQueueScope<T, R>;

    /** T::PrepareBatch(batch) where the check type offers one, else nothing. */
    static auto PrepareBatchOf(std::span<const T> batch)
    {
        if constexpr (requires { T::PrepareBatch(batch); }) {
            return T::PrepareBatch(batch);
        } else {
            return 0;
        }
    }

    void StopWorkers()
    {
        {
            std::lock_guard<std::mutex> lock{m_mutex};
            m_request_stop = true;
        }
        m_worker_cv.notify_all();
        for (util::StackThread& t : m_worker_threads) t.join();
        m_worker_threads.clear();
    }

    std::mutex m_mutex;
    std::condition_variable m_worker_cv; // workers wait here for checks
    std::condition_variable m_master_cv; // the scope owner waits here for the last checks
    std::vector<T> m_queue;              // pending checks; batches are taken from the end
    int m_idle{0};                       // threads waiting on either condition
    size_t m_sleeping_workers{0};        // workers among them (the master is woken by the last check, not by adds)
    int m_total{0};                      // threads inside the work loop
    std::optional<R> m_result;           // the first failure stored
    size_t m_todo{0};                    // checks queued and not yet finished
    const unsigned int m_batch_size;     // the largest batch one thread takes at a time
    std::vector<util::StackThread> m_worker_threads;
    bool m_request_stop{false}; // set once, by the destructor

    std::mutex m_control_mutex; // held by the current scope
};

/**
 * The handle through which one user (one block connection) runs checks on a CCheckQueue. Holds the queue's control
 * lock for its whole life, so a second user on another thread waits. Finish answers the first failure; a scope
 * destroyed without Finish finishes anyway and drops the result.
 */
template <typename T, typename R = std::remove_cvref_t<decltype(std::declval<T>()().value())>>
class CCheckQueueScope
{
public:
    explicit CCheckQueueScope(CCheckQueue<T, R>& queue) : m_queue{&queue} { m_queue->m_control_mutex.lock(); }
    ~CCheckQueueScope()
    {
        if (!m_done) (void)Finish();
        m_queue->m_control_mutex.unlock();
    }

    CCheckQueueScope(const CCheckQueueScope&) = delete;
    CCheckQueueScope& operator=(const CCheckQueueScope&) = delete;

    void Add(std::vector<T>&& checks) { m_queue->Enqueue(std::move(checks)); }

    /** Works through the queue with the workers until every added check has finished; the first failure or none. */
    std::optional<R> Finish()
    {
        std::optional<R> result{m_queue->WorkLoop(true)};
        m_done = true;
        return result;
    }

private:
    CCheckQueue<T, R>* m_queue;
    bool m_done{false};
};

#endif // ORRINDEL_CHECKQUEUE_H
