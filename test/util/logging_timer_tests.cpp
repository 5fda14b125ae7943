/*
 * Checks the log lines a scoped timer writes when it is built, when it is asked to log midway and
 * when it is destroyed. Each timer lives in an inner block, so its completion line is already in
 * m_lines when the expectations run. Measured times vary between runs, so IsTimedLine checks the
 * shape of the number and the exact text around it.
 */
#include <logging/timer.h>

#include <util/logging_test_util.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace VNLog;

namespace {

//! True when `line` is `head`, a decimal number with two fractional digits, `unit`, ")" and a newline.
bool IsTimedLine(const std::string& line, const std::string& head, const std::string& unit)
{
    const std::string tail{unit + ")\n"};
    // The 4 is the shortest number, as in "0.00"; this also keeps the length passed to substr
    // below from wrapping.
    if (line.size() < head.size() + tail.size() + 4) return false;
    if (line.compare(0, head.size(), head) != 0) return false;
    if (line.compare(line.size() - tail.size(), tail.size(), tail) != 0) return false;
    const std::string number{line.substr(head.size(), line.size() - head.size() - tail.size())};
    const auto point{number.find('.')};
    // For "12.34" the point is at 2 and 5 - 2 = 3: the point plus two digits.
    if (point == std::string::npos || point == 0 || number.size() - point != 3) return false;
    return std::all_of(number.begin(), number.end(), [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
}

using LogTimer = GlobalLogger;

} // namespace

TEST_F(LogTimer, CategoryTimerIsSilentWhileItsCategoryIsOff)
{
    { Timer<std::chrono::milliseconds> timer{"FlushStateToDisk", "write block index to disk", BENCH, true}; }
    EXPECT_TRUE(m_lines.empty());
}

TEST_F(LogTimer, CategoryTimerWritesStartAndTimedCompletion)
{
    m_logger.EnableCategoryFlags(BENCH);
    { Timer<std::chrono::milliseconds> timer{"FlushStateToDisk", "write block index to disk", BENCH, true}; }
    ASSERT_EQ(m_lines.size(), 2u);
    EXPECT_EQ(m_lines[0], "[bench] FlushStateToDisk: write block index to disk started\n");
    // The last constructor argument is true here, so the completion line repeats the message.
    EXPECT_TRUE(IsTimedLine(m_lines[1], "[bench] FlushStateToDisk: write block index to disk completed (", "ms"))
        << m_lines[1];
}

TEST_F(LogTimer, UnconditionalTimersInBothUnits)
{
    {
        Timer<std::chrono::milliseconds> timer{"CheckAddrman", "new 1, tried 2, total 3", ALL, false};
        timer.Log("midway");
    }
    { Timer<std::chrono::seconds> timer{"DumpAnchors", "Flush 2 outbound block-relay-only peer addresses to anchors.dat", ALL, true}; }
    ASSERT_EQ(m_lines.size(), 5u);
    EXPECT_EQ(m_lines[0], "CheckAddrman: new 1, tried 2, total 3 started\n");
    EXPECT_TRUE(IsTimedLine(m_lines[1], "CheckAddrman: midway (", "ms")) << m_lines[1];
    // With false as the last argument the message is left out of the completion line.
    EXPECT_TRUE(IsTimedLine(m_lines[2], "CheckAddrman: completed (", "ms")) << m_lines[2];
    EXPECT_EQ(m_lines[3], "DumpAnchors: Flush 2 outbound block-relay-only peer addresses to anchors.dat started\n");
    // A milliseconds line would fail here: "0.00ms" leaves "0.00m" as the number, with three
    // characters after the point.
    EXPECT_TRUE(IsTimedLine(
        m_lines[4], "DumpAnchors: Flush 2 outbound block-relay-only peer addresses to anchors.dat completed (", "s"))
        << m_lines[4];
}
