#ifndef ORRINDEL_UTIL_TIME_H
#define ORRINDEL_UTIL_TIME_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <sys/time.h>

using namespace std::chrono_literals;

/**
 * The node's wall clock: the system clock, or the mock time when one is set (regression tests
 * freeze it). Time points are signed 64-bit nanoseconds since 1970-01-01 00:00:00 UTC.
 * Safe from any thread.
 */
struct NodeClock : public std::chrono::system_clock {
    using time_point = std::chrono::time_point<NodeClock>;
    /** The mock time when set, else the system clock. Asserts that the result is after 1970. */
    static time_point now() noexcept;
    // Conversions through time_t would skip the mock time and lose resolution.
    static std::time_t to_time_t(const time_point&) = delete;
    static time_point from_time_t(std::time_t) = delete;
};
using NodeSeconds = std::chrono::time_point<NodeClock, std::chrono::seconds>;

/** The monotonic clock for intervals, due times and deadlines. */
using SteadyClock = std::chrono::steady_clock;
using SteadySeconds = std::chrono::time_point<std::chrono::steady_clock, std::chrono::seconds>;
using SteadyMilliseconds = std::chrono::time_point<std::chrono::steady_clock, std::chrono::milliseconds>;
using SteadyMicroseconds = std::chrono::time_point<std::chrono::steady_clock, std::chrono::microseconds>;

/**
 * A steady clock that tests can freeze, for code whose retry timing they must control.
 * The mock value is process-wide; safe from any thread.
 */
struct MockSteadyClock : public std::chrono::steady_clock {
    using time_point = std::chrono::time_point<MockSteadyClock>;
    /** The mock value when set, else the real steady clock. */
    static time_point now() noexcept;
    /** Freezes the clock at the given value (must not be negative; 0 means not mocked). */
    static void SetMockTime(std::chrono::milliseconds mock_time_in);
    /** Returns to the real steady clock. */
    static void ClearMock();
};

/** A duration's count in the given unit. */
template <typename Dur, typename Source>
constexpr auto Ticks(Source d)
{
    return std::chrono::duration_cast<Dur>(d).count();
}

/** A time point's count since its clock's epoch in the given unit. */
template <typename Dur, typename Timepoint>
constexpr auto TicksSinceEpoch(Timepoint t)
{
    return Ticks<Dur>(t.time_since_epoch());
}

/** The node clock's time since the Unix epoch, truncated to the given duration. */
template <typename Dur>
Dur GetTime()
{
    return std::chrono::duration_cast<Dur>(NodeClock::now().time_since_epoch());
}

/** Node clock time in whole seconds since the Unix epoch. */
int64_t GetTimeSeconds();

/**
 * Sets the node clock's mock time in whole seconds; 0 turns mock time off. A negative value is a
 * programming error. Changing it while other threads read the clock is expected.
 */
void SetMockTime(int64_t mock_time_in);
void SetMockTime(std::chrono::seconds mock_time_in);

/** The mock time in seconds, 0 when none is set. A single atomic read. */
std::chrono::seconds ReadMockTime();
/** The same in plain seconds, for the logger's time stamps. */
int64_t GetMockTime();

/** Milliseconds as a timeval, both fields truncated toward zero (-1500 ms is -1 s and -500000 us). */
struct timeval MillisecondsToTimeval(int64_t millis);
struct timeval MillisecondsToTimeval(std::chrono::milliseconds ms);

/** CPU time used so far by the calling thread, in nanoseconds; 0 when the system cannot tell. */
int64_t ThreadCpuTimeNanos();

/** Adds `incr` to an atomic duration by compare-and-swap and returns the new value. */
template <typename Dur>
Dur AtomicAddDuration(std::atomic<Dur>& a, Dur incr)
{
    Dur old = a.load(std::memory_order_relaxed);
    while (!a.compare_exchange_weak(old, old + incr, std::memory_order_relaxed)) {
    }
    return old + incr;
}

/**
 * Unix time as ISO-8601 UTC text, "YYYY-MM-DDTHH:MM:SSZ". The year has at least four characters
 * with a minus sign inside that width ("-001"); exact for years -32767 to 32767.
 */
std::string FormatUtcDateTime(int64_t unix_seconds);
/** The date part alone, "YYYY-MM-DD". */
std::string FormatUtcDate(int64_t unix_seconds);
/** The time of day alone, "HH:MM:SSZ". */
std::string FormatUtcTimeOfDay(int64_t unix_seconds);

/**
 * Reads exactly "YYYY-MM-DDTHH:MM:SSZ" (upper-case T and Z, digits only, a valid calendar date)
 * into Unix time. Hour, minute and second are added as written, without a range limit
 * ("T24:00:00" is midnight of the next day). Anything else: no value.
 */
std::optional<int64_t> ParseUtcDateTime(std::string_view text);

#endif // ORRINDEL_UTIL_TIME_H
