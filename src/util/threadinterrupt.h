#ifndef ORRINDEL_UTIL_THREADINTERRUPT_H
#define ORRINDEL_UTIL_THREADINTERRUPT_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

/**
 * An interruptible sleep: threads sleeping in SleepFor wake at once when the owner calls
 * Interrupt, and every later sleep returns immediately until Reset.
 *
 * Interrupt, IsInterrupted and SleepFor may be called from any thread. Reset must not race with
 * Interrupt; owners call it before starting their threads.
 */
class CThreadInterrupt
{
public:
    using Clock = std::chrono::steady_clock;

    CThreadInterrupt() = default;
    CThreadInterrupt(const CThreadInterrupt&) = delete;
    CThreadInterrupt& operator=(const CThreadInterrupt&) = delete;

    bool IsInterrupted() const { return interrupted.load(); }
    explicit operator bool() const { return IsInterrupted(); }

    /** Sets the flag and wakes every sleeper. */
    void Interrupt();

    /** Clears the flag (no wake-up). */
    void Reset() { interrupted.store(false); }

    /**
     * Sleeps for `rel_time`. True when the whole time passed without an interrupt; false when
     * interrupted, including when the flag was already set on entry or is set at the deadline.
     * A zero or negative time returns at once.
     */
    bool SleepFor(Clock::duration rel_time);

private:
    std::condition_variable sleepersCondition;
    std::mutex sleepersMutex;
    std::atomic<bool> interrupted{false}; // written under sleepersMutex by Interrupt, read without it
};

#endif // ORRINDEL_UTIL_THREADINTERRUPT_H
