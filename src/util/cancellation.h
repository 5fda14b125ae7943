// The cancellation of one request whose client may go away while it is served.

#ifndef ORRINDEL_UTIL_CANCELLATION_H
#define ORRINDEL_UTIL_CANCELLATION_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

namespace util {

/**
 * Tells the code serving a request that nobody waits for its answer any more. Work in progress simply finishes (its
 * answer is dropped); a wait for an event that may last long (a long poll) registers a Wait, which is woken at once
 * by Cancel, so that it ends rather than holding its thread until the event or its timeout. The owner of the
 * request may also watch for waits beginning (SetWaitObserver): a client that stopped sending is gone for a long
 * poll, not for other work. Thread-safe.
 */
class Cancellation
{
public:
    Cancellation() = default;
    Cancellation(const Cancellation&) = delete;
    Cancellation& operator=(const Cancellation&) = delete;

    /** Cancels the request and wakes every registered wait; later waits end at once. Any thread. */
    void Cancel()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_cancelled = true;
        // Called under the lock, so that no wait is destroyed while it is being woken; a waker must therefore
        // take no lock that is held while a Wait is made or destroyed.
        for (const auto& [id, wake] : m_waits) wake();
    }

    bool IsCancelled() const { return m_cancelled.load(); }

    /** Whether a wait is registered now. */
    bool Waiting() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return !m_waits.empty();
    }

    /** Called (any thread, under this object's lock: it must not block) whenever a wait begins; empty to stop. */
    void SetWaitObserver(std::function<void()> observer)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_observer = std::move(observer);
    }

    /**
     * A wait that ends on cancellation, registered while it exists: `wake` makes the waiting thread look at
     * IsCancelled again (it notifies the condition the thread waits on). Make it before taking the lock the wait
     * uses, and destroy it after releasing that lock. A null cancellation registers nothing.
     */
    class Wait
    {
    public:
        Wait(Cancellation* cancellation, std::function<void()> wake) : m_cancellation{cancellation}
        {
            if (!m_cancellation) return;
            std::lock_guard<std::mutex> lock(m_cancellation->m_mutex);
            m_id = m_cancellation->m_next_id++;
            m_cancellation->m_waits.emplace(m_id, std::move(wake));
            if (m_cancellation->m_observer) m_cancellation->m_observer();
        }
        ~Wait()
        {
            if (!m_cancellation) return;
            std::lock_guard<std::mutex> lock(m_cancellation->m_mutex);
            m_cancellation->m_waits.erase(m_id);
        }
        Wait(const Wait&) = delete;
        Wait& operator=(const Wait&) = delete;

    private:
        Cancellation* const m_cancellation;
        uint64_t m_id{0};
    };

private:
    mutable std::mutex m_mutex;
    std::atomic<bool> m_cancelled{false};
    std::map<uint64_t, std::function<void()>> m_waits; // guarded by m_mutex
    std::function<void()> m_observer;                  // guarded by m_mutex
    uint64_t m_next_id{0};                             // guarded by m_mutex
};

} // namespace util

#endif // ORRINDEL_UTIL_CANCELLATION_H
