#include <util/threadinterrupt.h>

void CThreadInterrupt::Interrupt()
{
    {
        // Setting the flag under the mutex closes the gap between a sleeper's test of the flag
        // and its wait, in which a notification would otherwise be lost.
        std::lock_guard<std::mutex> lock(sleepersMutex);
        interrupted = true;
    }
    sleepersCondition.notify_all();
}

bool CThreadInterrupt::SleepFor(Clock::duration rel_time)
{
    std::unique_lock<std::mutex> lock(sleepersMutex);
    const Clock::time_point now = Clock::now();
    // Saturate rather than overflow for "sleep practically forever".
    const Clock::time_point deadline = rel_time > Clock::time_point::max() - now ? Clock::time_point::max() : now + rel_time;
    while (!interrupted) {
        if (sleepersCondition.wait_until(lock, deadline) == std::cv_status::timeout) break;
    }
    return !interrupted;
}
