/*
 * Checks the mockable clocks, the duration helpers and the conversion between Unix seconds and UTC
 * text. The mock settings outlive the call that makes them, so tests that set one use a fixture
 * that clears both clocks afterwards. The text tests compare formatter and parser with fixed
 * tables, then feed one's output to the other. Times before 1970 appear throughout, because
 * rounding of negative values is where such arithmetic easily goes wrong.
 */
#include <util/time.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <thread>

namespace {

/** Clears both mock clocks after each test, whatever the test left behind. */
class MockTimeTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        // Zero is not a mock time but the value that switches this mock off; the steady clock has
        // a separate call for that.
        SetMockTime(0);
        MockSteadyClock::ClearMock();
    }
};

} // namespace

TEST_F(MockTimeTest, NodeClockFollowsTheMockTimeUntilCleared)
{
    SetMockTime(1000);
    // 1000 seconds are 10^12 nanoseconds. The lines below read the same instant through the other
    // accessors, each in its own unit.
    EXPECT_EQ(TicksSinceEpoch<std::chrono::nanoseconds>(NodeClock::now()), 1000000000000);
    EXPECT_EQ(GetTimeSeconds(), 1000);
    EXPECT_EQ(GetTime<std::chrono::milliseconds>(), 1000000ms);
    EXPECT_EQ(ReadMockTime(), 1000s);
    EXPECT_EQ(GetMockTime(), 1000);

    SetMockTime(std::chrono::seconds{2000});
    EXPECT_EQ(GetTimeSeconds(), 2000);

    SetMockTime(0);
    EXPECT_EQ(ReadMockTime(), 0s);
    // Back on the system clock: some time after this code was written.
    EXPECT_GT(GetTimeSeconds(), 1700000000);
}

TEST_F(MockTimeTest, NegativeMockTimesAreRejected)
{
    // The death check runs the statement in a child process, so the mock time of this process is
    // left alone. The pattern is matched against what the child writes to stderr.
    EXPECT_DEATH(SetMockTime(-1), "mock_time_in >= 0s");
    EXPECT_DEATH(MockSteadyClock::SetMockTime(-1ms), "mock_time_in >= 0s");
}

TEST_F(MockTimeTest, MockSteadyClockFreezesAndClears)
{
    MockSteadyClock::SetMockTime(1500ms);
    EXPECT_EQ(TicksSinceEpoch<std::chrono::nanoseconds>(MockSteadyClock::now()), 1500000000);
    // A real pause: a clock that still ran would have moved past 1500 ms by the next read.
    std::this_thread::sleep_for(1ms);
    EXPECT_EQ(TicksSinceEpoch<std::chrono::milliseconds>(MockSteadyClock::now()), 1500);
    MockSteadyClock::ClearMock();
    const auto real = std::chrono::steady_clock::now().time_since_epoch();
    EXPECT_LE(MockSteadyClock::now().time_since_epoch() - real, 1s);
}

TEST(Time, MillisecondsToTimevalTruncatesTowardZero)
{
    // Seconds and microseconds both carry the sign: -1500 ms gives -1 s and -500000 µs, where
    // rounding down would give -2 s and +500000 µs. For -1 ms the seconds are 0 and only the
    // microseconds are negative.
    const std::pair<int64_t, std::pair<long, long>> cases[] = {
        {1500, {1, 500000}}, {-1500, {-1, -500000}}, {0, {0, 0}}, {999, {0, 999000}}, {-1, {0, -1000}}, {60000, {60, 0}},
    };
    for (const auto& [ms, expected] : cases) {
        const struct timeval tv = MillisecondsToTimeval(ms);
        EXPECT_EQ(tv.tv_sec, expected.first) << ms;
        EXPECT_EQ(tv.tv_usec, expected.second) << ms;
    }
    EXPECT_EQ(MillisecondsToTimeval(2500ms).tv_sec, 2);
}

TEST(Time, ThreadCpuTimeGrowsWithWorkAndAtomicAddSums)
{
    const int64_t before = ThreadCpuTimeNanos();
    // Volatile keeps the compiler from removing the loop, which has to burn CPU time for the
    // thread's clock to advance.
    volatile uint64_t sink = 0;
    for (int i = 0; i < 2000000; ++i) sink = sink + i;
    EXPECT_GT(ThreadCpuTimeNanos(), before);

    // Two threads add 1000 × 1 ns and 1000 × 2 ns to one total. An update lost between them would
    // leave it under 3000 ns.
    std::atomic<std::chrono::nanoseconds> total{0ns};
    std::thread t([&] {
        for (int i = 0; i < 1000; ++i) AtomicAddDuration(total, 1ns);
    });
    for (int i = 0; i < 1000; ++i) AtomicAddDuration(total, 2ns);
    t.join();
    EXPECT_EQ(total.load(), 3000ns);
    // The return value is the total after the addition, unlike fetch_add, which returns the one
    // before.
    EXPECT_EQ(AtomicAddDuration(total, 5ns), 3005ns);
}

TEST(TimeText, FormatsTheDateTable)
{
    // One instant in seconds since 1970 and its three texts; the time of day includes the closing
    // "Z".
    struct Case {
        int64_t t;
        const char* datetime;
        const char* date;
        const char* time;
    };
    // Negative times round down to the day: -1 is the last second of 1969-12-31, -86400 its first,
    // and -86401 already falls on the 30th. Years past 9999 simply grow to five digits.
    const Case cases[] = {
        {0, "1970-01-01T00:00:00Z", "1970-01-01", "00:00:00Z"},
        {-1, "1969-12-31T23:59:59Z", "1969-12-31", "23:59:59Z"},
        {-86400, "1969-12-31T00:00:00Z", "1969-12-31", "00:00:00Z"},
        {-86401, "1969-12-30T23:59:59Z", "1969-12-30", "23:59:59Z"},
        {1234567890, "2009-02-13T23:31:30Z", "2009-02-13", "23:31:30Z"},
        {951782400, "2000-02-29T00:00:00Z", "2000-02-29", "00:00:00Z"},
        {253402300799, "9999-12-31T23:59:59Z", "9999-12-31", "23:59:59Z"},
        {253402300800, "10000-01-01T00:00:00Z", "10000-01-01", "00:00:00Z"},
        {-62167219200, "0000-01-01T00:00:00Z", "0000-01-01", "00:00:00Z"},
        // The year before year 0 keeps its minus sign inside the four-character width.
        {-62167219201, "-001-12-31T23:59:59Z", "-001-12-31", "23:59:59Z"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FormatUtcDateTime(c.t), c.datetime) << c.t;
        EXPECT_EQ(FormatUtcDate(c.t), c.date) << c.t;
        EXPECT_EQ(FormatUtcTimeOfDay(c.t), c.time) << c.t;
    }
    // Far outside the exact range the text is unspecified, but the arithmetic must stay defined.
    for (const int64_t t : {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()}) {
        EXPECT_FALSE(FormatUtcDateTime(t).empty());
        // Nine characters are "HH:MM:SSZ", so even at the integer limits the time of day keeps its
        // width.
        EXPECT_EQ(FormatUtcTimeOfDay(t).size(), 9u);
    }
}

TEST(TimeText, ParsesOnlyTheExactShapeAndValidDates)
{
    // An empty optional means the text is refused. Minutes and seconds need only be digits:
    // 00:99:99 adds 99 × 60 + 99 = 6039 seconds to midnight. Hour 24 adds 86400, so 946684800
    // becomes 946771200.
    const std::pair<const char*, std::optional<int64_t>> cases[] = {
        {"1970-01-01T00:00:00Z", 0},
        {"2000-02-29T00:00:00Z", 951782400},
        {"2009-02-13T23:31:30Z", 1234567890},
        {"9999-12-31T23:59:59Z", 253402300799},
        {"0000-01-01T00:00:00Z", -62167219200},
        {"1969-12-31T23:59:59Z", -1},
        {"2000-01-01T24:00:00Z", 946771200}, // hour 24: the next midnight
        {"2000-01-01T00:99:99Z", 946684800 + 5940 + 99},
        {"2000-12-31T00:00:00Z", 978220800},
        {"1900-02-28T00:00:00Z", -2203977600},
        {"2001-02-29T00:00:00Z", std::nullopt}, // not a leap year
        {"1900-02-29T00:00:00Z", std::nullopt}, // divisible by 100, not by 400
        {"2000-13-01T00:00:00Z", std::nullopt},
        {"2000-00-01T00:00:00Z", std::nullopt},
        {"2000-01-00T00:00:00Z", std::nullopt},
        {"2000-04-31T00:00:00Z", std::nullopt},
        {"2000-01-01T00:00:0Z", std::nullopt},   // 19 bytes
        {"2000-01-01T00:00:000Z", std::nullopt}, // 21 bytes
        {"2000-01-01t00:00:00Z", std::nullopt},
        {"2000-01-01T00:00:00z", std::nullopt},
        {"+000-01-01T00:00:00Z", std::nullopt},
        {"-001-01-01T00:00:00Z", std::nullopt},
        {"2000-01-01T0 :00:00Z", std::nullopt},
        {"2000/01/01T00:00:00Z", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(ParseUtcDateTime(text), expected) << text;
    }
    // Parsing and formatting agree over a spread of times.
    for (int64_t t = -62167219200; t < 253402300800; t += 987654321) {
        // The range covers years 0000 to 9999, those that fit the parser's four digits. The step
        // is about 31 years and not a whole number of days, so the 320 samples also differ in time
        // of day.
        EXPECT_EQ(ParseUtcDateTime(FormatUtcDateTime(t)), t) << t;
    }
}
