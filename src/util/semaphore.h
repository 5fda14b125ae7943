// Connection slots: a counting semaphore and the grant that holds at most one of its slots.

#ifndef ORRINDEL_UTIL_SEMAPHORE_H
#define ORRINDEL_UTIL_SEMAPHORE_H

#include <condition_variable>
#include <mutex>

/**
 * A mutex, a condition variable and a signed count of free slots, created with a number of slots.
 * Every method may be called from any thread.
 */
class CountingSemaphore
{
public:
    explicit CountingSemaphore(int slots) : m_count{slots} {}
    CountingSemaphore(const CountingSemaphore&) = delete;
    CountingSemaphore& operator=(const CountingSemaphore&) = delete;

    /** Waits while no slot is free, then takes one. */
    void Wait();
    /** Takes a slot when one is free; false (nothing taken) otherwise. Never blocks. */
    bool TryWait();
    /** Gives one slot back and wakes one waiter. Posting n times is n releases. */
    void Post();
    /** The free slots now (for tests and statistics; stale as soon as it is read). */
    int FreeSlots() const;

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_cond;
    int m_count; // free slots; guarded by m_mutex
};

/**
 * Holds at most one slot of one semaphore, which must outlive the grant. Destruction and assignment over a held
 * grant release its slot; a move leaves the source empty. Not thread-safe: one owner at a time.
 */
class SemaphoreGrant
{
public:
    /** An empty grant. */
    SemaphoreGrant() = default;
    /** Acquires a slot of `sem`, waiting for one, or with `try_only` only takes a free one (maybe none). */
    explicit SemaphoreGrant(CountingSemaphore& sem, bool try_only = false);
    ~SemaphoreGrant() { Release(); }
    SemaphoreGrant(const SemaphoreGrant&) = delete;
    SemaphoreGrant& operator=(const SemaphoreGrant&) = delete;
    SemaphoreGrant(SemaphoreGrant&& other) noexcept;
    SemaphoreGrant& operator=(SemaphoreGrant&& other) noexcept;

    /** Waits for a slot unless one is held already. */
    void Acquire();
    /** Takes a free slot unless one is held already; true when a slot is held afterwards. */
    bool TryAcquire();
    /** Gives a held slot back to its semaphore (one waiter wakes); the grant is empty afterwards. Nothing
     *  happens for an empty grant. */
    void Release();

    /** A slot is held. */
    explicit operator bool() const { return m_have_grant; }

private:
    CountingSemaphore* m_sem{nullptr};
    bool m_have_grant{false};
};

#endif // ORRINDEL_UTIL_SEMAPHORE_H
