// The per-source-location rate limiter of the debug log file. The node's start-up creates one and
// installs it with VNLog::Logger::SetRateLimiting.

#ifndef ORRINDEL_LOGGING_RATELIMIT_H
#define ORRINDEL_LOGGING_RATELIMIT_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <unordered_map>

namespace VNLog {

//! Caps the bytes that one source location may write to the debug log file per time window.
//! The logger owns the limiter; a task on the node's scheduler resets it once per window through a
//! weak reference. All methods are thread-safe.
class LogRateLimiter
{
public:
    //! Whether a charged line fit in its location's budget.
    enum class ChargeStatus {
        InBudget = 0,       //!< the budget covered the line
        BudgetExceeded = 1, //!< this line did not fit: the location is suppressed until the next Reset
        Suppressed = 2,     //!< the location was already suppressed in this window
    };

    //! Budget of one location within the current window.
    struct SourceStats {
        uint64_t bytes_left;         //!< bytes the location may still log in this window
        uint64_t bytes_dropped{0};   //!< bytes charged beyond the budget in this window

        //! Takes `bytes` from the budget. Returns false (and counts them as dropped) when they do not fit.
        bool Charge(uint64_t bytes);
    };

    //! Receives the reset task and its interval; the node passes CScheduler::scheduleEvery.
    using SchedulerFunction = std::function<void(std::function<void()>, std::chrono::milliseconds)>;

    //! Makes a limiter and hands its reset task (run every `window`) to `scheduler`. The task holds
    //! only a weak reference, so it does nothing once the limiter is gone. An empty `scheduler` throws
    //! std::bad_function_call.
    static std::shared_ptr<LogRateLimiter> Create(SchedulerFunction&& scheduler, uint64_t budget_bytes,
                                                  std::chrono::seconds window);

    LogRateLimiter(uint64_t budget_bytes, std::chrono::seconds window);
    LogRateLimiter(const LogRateLimiter&) = delete;
    LogRateLimiter& operator=(const LogRateLimiter&) = delete;

    //! Charges the length of `line` to the budget of `source` (locations with the same file name
    //! and line share one budget).
    ChargeStatus ChargeSource(const std::source_location& source, const std::string& line);

    //! True from the first BudgetExceeded of a window until the next Reset. Lock-free.
    bool AnySuppressed() const { return m_any_suppressed.load(); }

    //! Ends the window: restores every budget and logs, per location that dropped bytes, how many.
    //! Must not be called with the logger's mutex held.
    void Reset();

    uint64_t BudgetBytes() const { return m_budget_bytes; }
    std::chrono::seconds Window() const { return m_window; }

private:
    struct SourceLocationHash {
        size_t operator()(const std::source_location& loc) const noexcept;
    };
    struct SourceLocationEqual {
        bool operator()(const std::source_location& a, const std::source_location& b) const noexcept;
    };

    std::mutex m_stats_mutex;
    //! Guarded by m_stats_mutex.
    std::unordered_map<std::source_location, SourceStats, SourceLocationHash, SourceLocationEqual> m_stats_by_source;
    std::atomic<bool> m_any_suppressed{false};
    const uint64_t m_budget_bytes;
    const std::chrono::seconds m_window;
};

} // namespace VNLog

#endif // ORRINDEL_LOGGING_RATELIMIT_H
