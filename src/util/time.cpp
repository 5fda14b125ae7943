/*
 * Supplies a wall clock and a steady clock that can each be pinned to a mock value, and converts
 * between Unix seconds and UTC text. Both clocks look at their own atomic on each reading and turn
 * to the system only when it holds zero. The formatters first split a time into day and second of
 * day, so that times before 1970 work too; the parser goes the other way, from calendar fields to
 * a day count.
 */
#include <util/time.h>

#include <textformat.h>
#include <util/check.h>
#include <util/strencodings.h>

#include <ctime>

namespace {

// Relaxed order is enough for both values: each stands alone and announces no other data to the
// reading thread.
std::atomic<int64_t> g_mock_node_seconds{0};   // 0: not mocked
std::atomic<int64_t> g_mock_steady_millis{0};  // 0: not mocked

/** A Unix time split into its day number (floor of t / 86400) and second of that day (0..86399). */
struct DaySplit {
    int64_t day;
    int64_t second;
};

DaySplit SplitDays(int64_t t)
{
    // t - 86400 * day could overflow at the ends of the range; the remainder form cannot.
    int64_t day = t / 86400;
    int64_t second = t % 86400;
    // Division truncates toward zero, so a negative time needs a step down to the floor: -1 gives
    // day 0 and second -1, corrected to day -1 and second 86399, the last second of 1969-12-31.
    if (second < 0) {
        second += 86400;
        --day;
    }
    return {day, second};
}

std::chrono::year_month_day CivilDate(int64_t day)
{
    return std::chrono::year_month_day{std::chrono::sys_days{std::chrono::days{day}}};
}

} // namespace

NodeClock::time_point NodeClock::now() noexcept
{
    // Loaded once, so the test for zero and the value returned agree even if another thread
    // changes the mock in between.
    const std::chrono::seconds mocktime{g_mock_node_seconds.load(std::memory_order_relaxed)};
    const auto ret{mocktime.count() ? mocktime : std::chrono::system_clock::now().time_since_epoch()};
    Assert(ret > 0s);
    return time_point{ret};
}

MockSteadyClock::time_point MockSteadyClock::now() noexcept
{
    const std::chrono::milliseconds mocktime{g_mock_steady_millis.load(std::memory_order_relaxed)};
    if (mocktime.count()) return time_point{mocktime};
    return time_point{std::chrono::steady_clock::now().time_since_epoch()};
}

void MockSteadyClock::SetMockTime(std::chrono::milliseconds mock_time_in)
{
    // Zero is accepted and has the same effect as ClearMock; a negative time fails the assertion.
    Assert(mock_time_in >= 0s);
    g_mock_steady_millis.store(mock_time_in.count(), std::memory_order_relaxed);
}

void MockSteadyClock::ClearMock() { g_mock_steady_millis.store(0, std::memory_order_relaxed); }

int64_t GetTimeSeconds() { return Ticks<std::chrono::seconds>(NodeClock::now().time_since_epoch()); }

void SetMockTime(int64_t mock_time_in) { SetMockTime(std::chrono::seconds{mock_time_in}); }

// Setting zero returns NodeClock to the system time. MockSteadyClock has a value of its own and is
// not moved by this.
void SetMockTime(std::chrono::seconds mock_time_in)
{
    Assert(mock_time_in >= 0s);
    g_mock_node_seconds.store(mock_time_in.count(), std::memory_order_relaxed);
}

std::chrono::seconds ReadMockTime() { return std::chrono::seconds{g_mock_node_seconds.load(std::memory_order_relaxed)}; }

int64_t GetMockTime() { return ReadMockTime().count(); }

struct timeval MillisecondsToTimeval(int64_t millis)
{
    struct timeval tv;
    tv.tv_sec = static_cast<decltype(tv.tv_sec)>(millis / 1000);
    // The remainder is below one second, as tv_usec requires: 1500 ms becomes 1 s and 500000 us.
    tv.tv_usec = static_cast<decltype(tv.tv_usec)>((millis % 1000) * 1000);
    return tv;
}

struct timeval MillisecondsToTimeval(std::chrono::milliseconds ms) { return MillisecondsToTimeval(ms.count()); }

// Counts processor time spent by the calling thread, so time asleep or blocked adds nothing. Zero
// is also the answer when the clock cannot be read.
int64_t ThreadCpuTimeNanos()
{
    struct timespec ts;
    if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return 0;
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::string FormatUtcDateTime(int64_t unix_seconds)
{
    const DaySplit split = SplitDays(unix_seconds);
    const auto ymd = CivilDate(split.day);
    return textformat::format("%04i-%02u-%02uT%02i:%02i:%02iZ", int{ymd.year()}, unsigned{ymd.month()}, unsigned{ymd.day()},
                              static_cast<int>(split.second / 3600), static_cast<int>(split.second % 3600 / 60),
                              static_cast<int>(split.second % 60));
}

std::string FormatUtcDate(int64_t unix_seconds)
{
    const auto ymd = CivilDate(SplitDays(unix_seconds).day);
    return textformat::format("%04i-%02u-%02u", int{ymd.year()}, unsigned{ymd.month()}, unsigned{ymd.day()});
}

std::string FormatUtcTimeOfDay(int64_t unix_seconds)
{
    const int64_t s = SplitDays(unix_seconds).second;
    // Second 3661 of a day gives 3661 / 3600 = 1, 61 / 60 = 1 and 1, printed as "01:01:01Z".
    return textformat::format("%02i:%02i:%02iZ", static_cast<int>(s / 3600), static_cast<int>(s % 3600 / 60), static_cast<int>(s % 60));
}

std::optional<int64_t> ParseUtcDateTime(std::string_view text)
{
    // The length is tested first, which makes the fixed indexes here and the substr calls below
    // valid. Only the exact layout "YYYY-MM-DDThh:mm:ssZ" passes.
    if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':' ||
        text[19] != 'Z') {
        return std::nullopt;
    }
    const auto year{ParseDecimal<uint16_t>(text.substr(0, 4))};
    const auto month{ParseDecimal<uint8_t>(text.substr(5, 2))};
    const auto day{ParseDecimal<uint8_t>(text.substr(8, 2))};
    const auto hour{ParseDecimal<uint8_t>(text.substr(11, 2))};
    const auto min{ParseDecimal<uint8_t>(text.substr(14, 2))};
    const auto sec{ParseDecimal<uint8_t>(text.substr(17, 2))};
    if (!year || !month || !day || !hour || !min || !sec) return std::nullopt;
    const std::chrono::year_month_day ymd{std::chrono::year{*year}, std::chrono::month{*month}, std::chrono::day{*day}};
    // Must come before the conversion to sys_days, which would carry a surplus day into the next
    // month: 2023-02-29 would silently become 2023-03-01.
    if (!ymd.ok()) return std::nullopt;
    const int64_t days = std::chrono::sys_days{ymd}.time_since_epoch().count();
    // "1970-01-02T00:00:01Z" is day 1 and second 1, so 86401.
    return days * 86400 + int64_t{*hour} * 3600 + int64_t{*min} * 60 + int64_t{*sec};
}
