/*
 * Tests the logger from category lookup and line composition through early buffering, files,
 * shrinking and rate limiting to the logging statements themselves. Lines pass through
 * WriteLogLine, are held in a buffer until StartLogging replays them, and then go to the file, the
 * console and the callbacks. DetachDebugFile takes a started logger back to buffering, which lets
 * one logger be started again. Tests of private loggers use CapturingLogger or a local object,
 * while the statements and the limiter's reset need the shared global logger. Source locations
 * come from helpers with fixed file names and lines, so exact texts can be compared.
 */
#include <logging.h>
#include <logging/ratelimit.h>

#include <util/fs.h>
#include <util/threadnames.h>

#include <util/logging_test_util.h>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace VNLog;

// Call sites with controlled file names, defined at the end of this file under #line directives.
std::source_location LocationNetX();      // "./net.x", line 12, in "void F()"
std::source_location LocationOneChar();   // "n", line 7
std::source_location LocationPlainPath(); // "src/foo.cpp", line 12
std::source_location LocationNetXOtherFunction(); // "./net.x", line 12, another function
// F returns nothing, so it leaves its location here for LocationNetX to pick up.
std::source_location g_net_x_location;

namespace {

// 2024-05-06T07:08:09Z
constexpr int64_t T0_S{1714979289};
// ComposeLogLine takes the current time in nanoseconds but the mock time in seconds.
constexpr int64_t T0_NS{T0_S * 1'000'000'000};

// Returns an empty directory. The process id keeps simultaneous runs apart, and leftovers under
// the same name are removed first. The caller deletes the directory when done.
fs::path TempDir(const std::string& name)
{
    const fs::path dir{fs::temp_directory_path() / ("orrindel_logging_" + name + "_" + std::to_string(getpid()))};
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

std::string ReadFile(const fs::path& path)
{
    // Binary mode keeps newlines as they are on disk, since tests compare whole files byte for
    // byte.
    std::ifstream in{path, std::ios::binary};
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const fs::path& path, const std::string& data)
{
    // Replaces any old content. The stream closes on return, so the data is in the file before the
    // logger opens it.
    std::ofstream out{path, std::ios::binary | std::ios::trunc};
    out << data;
}

// As a default argument, source_location::current() is evaluated where Write is called, so calls
// on different lines count as different sources for the limiter. The default category and level
// produce a line without a tag.
void Write(Logger& logger, std::string_view text, LogFlags category = ALL, Level level = Level::Info,
           bool ratelimit = false, std::source_location loc = std::source_location::current())
{
    logger.WriteLogLine(text, std::move(loc), category, level, ratelimit);
}

//! A private logger that writes to a capture list only, with timestamps off for exact comparisons.
class CapturingLogger : public ::testing::Test
{
protected:
    Logger m_logger;
    std::vector<std::string> m_lines;

    // Leaves the logger unstarted: lines are buffered and m_lines stays empty until the test calls
    // StartLogging.
    void SetUp() override
    {
        m_logger.m_timestamps = false;
        m_logger.PushBackCallback([this](const std::string& line) { m_lines.push_back(line); });
    }
};

} // namespace

// --- Categories and levels ---------------------------------------------------------------------

TEST(LogCategories, NamesResolveToTheirBits)
{
    // Pins the bit of each name. Bit 24 has no name, which a later test relies on.
    const std::vector<std::pair<std::string, int>> table{
        {"net", 0}, {"tor", 1}, {"mempool", 2}, {"http", 3}, {"bench", 4}, {"zmq", 5}, {"walletdb", 6},
        {"rpc", 7}, {"estimatefee", 8}, {"addrman", 9}, {"selectcoins", 10}, {"reindex", 11},
        {"cmpctblock", 12}, {"rand", 13}, {"prune", 14}, {"proxy", 15}, {"mempoolrej", 16},
        {"libevent", 17}, {"coindb", 18}, {"qt", 19}, {"leveldb", 20}, {"validation", 21}, {"i2p", 22},
        {"ipc", 23}, {"blockstorage", 25}, {"txreconciliation", 26}, {"scan", 27}, {"txpackages", 28}};
    for (const auto& [name, bit] : table) {
        // Starts from NONE, so a lookup that reports success without storing a flag is caught.
        LogFlags flag{NONE};
        ASSERT_TRUE(LookupCategoryFlag(name, flag)) << name;
        EXPECT_EQ(uint64_t{flag}, uint64_t{1} << bit) << name;
    }
    for (const std::string alias : {"", "1", "all"}) {
        LogFlags flag{NONE};
        ASSERT_TRUE(LookupCategoryFlag(alias, flag)) << alias;
        EXPECT_EQ(flag, ALL);
    }
    for (const std::string bad : {"ALL", "Net", "none", "0", " net", "net "}) {
        // TOR serves as a marker that a failed lookup must not overwrite.
        LogFlags flag{TOR};
        EXPECT_FALSE(LookupCategoryFlag(bad, flag)) << bad;
        EXPECT_EQ(flag, TOR) << "an unknown name must leave the flag alone";
    }
}

TEST(LogCategories, ListingIsInNameOrderAndShowsState)
{
    Logger logger;
    ASSERT_TRUE(logger.EnableCategoryByName("net"));
    const auto states{logger.ListCategoryStates()};
    std::vector<std::string> names;
    for (const auto& s : states) {
        names.push_back(s.name);
        EXPECT_EQ(s.enabled, s.name == "net") << s.name;
    }
    EXPECT_EQ(names.size(), 28u);
    // The order is by character value, which puts i2p before ipc because '2' sorts below 'p'.
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_EQ(logger.ListCategoryNames(),
              "addrman, bench, blockstorage, cmpctblock, coindb, estimatefee, http, i2p, ipc, leveldb, libevent, "
              "mempool, mempoolrej, net, proxy, prune, qt, rand, reindex, rpc, scan, selectcoins, tor, txpackages, "
              "txreconciliation, validation, walletdb, zmq");
    EXPECT_EQ(logger.ListLevelNames(), "info, debug, trace");
}

TEST(LogCategories, AllEnablesUnnamedBitsAndUnknownNamesChangeNothing)
{
    Logger logger;
    EXPECT_TRUE(logger.NoCategoryEnabled());
    EXPECT_FALSE(logger.EnableCategoryByName("ALL"));
    EXPECT_FALSE(logger.EnableCategoryByName("none"));
    EXPECT_TRUE(logger.NoCategoryEnabled());

    ASSERT_TRUE(logger.EnableCategoryByName("all"));
    // "all" sets the full 64-bit mask, not just the union of the named bits, so the unnamed bit 24
    // counts as enabled too.
    EXPECT_EQ(logger.m_enabled_categories.load(), ~uint64_t{0});
    EXPECT_TRUE(logger.IsCategoryEnabled(static_cast<LogFlags>(uint64_t{1} << 24)));
    EXPECT_FALSE(logger.NoCategoryEnabled());
    EXPECT_FALSE(logger.DisableCategoryByName("0"));
    ASSERT_TRUE(logger.DisableCategoryByName(""));
    EXPECT_TRUE(logger.NoCategoryEnabled());
}

TEST(LogLevels, NamesParseExactly)
{
    const std::vector<std::pair<std::string, std::optional<Level>>> table{
        {"trace", Level::Trace}, {"debug", Level::Debug}, {"info", Level::Info}, {"warning", Level::Warning},
        {"error", Level::Error}, {"Info", std::nullopt}, {" info", std::nullopt}, {"", std::nullopt},
        {"warn", std::nullopt}};
    for (const auto& [name, level] : table) {
        EXPECT_EQ(ParseLevelName(name), level) << name;
        if (level) {
            // Names must survive the round trip from text to level and back.
            EXPECT_EQ(LevelName(*level), name);
        }
    }
}

TEST(LogLevels, FilterByCategoryAndThreshold)
{
    Logger logger;
    // Info and above pass with nothing enabled, whatever the category.
    for (const Level level : {Level::Info, Level::Warning, Level::Error}) {
        EXPECT_TRUE(logger.IsCategoryLevelEnabled(NET, level));
        EXPECT_TRUE(logger.IsCategoryLevelEnabled(NONE, level));
    }
    EXPECT_FALSE(logger.IsCategoryLevelEnabled(NET, Level::Debug));

    // Enabling the category opens it down to the default threshold, debug. Trace is still below
    // that, and NONE has no bit that could be enabled.
    ASSERT_TRUE(logger.EnableCategoryByName("net"));
    EXPECT_TRUE(logger.IsCategoryLevelEnabled(NET, Level::Debug));
    EXPECT_FALSE(logger.IsCategoryLevelEnabled(NET, Level::Trace));
    EXPECT_FALSE(logger.IsCategoryLevelEnabled(NONE, Level::Debug));

    // An entry for one category replaces the default threshold for it. Mempool gets the same entry
    // but its bit stays off, which shows that both conditions must hold.
    ASSERT_TRUE(logger.SetCategoryLevelByName("net", "trace"));
    ASSERT_TRUE(logger.SetCategoryLevelByName("mempool", "trace"));
    EXPECT_TRUE(logger.IsCategoryLevelEnabled(NET, Level::Trace));
    EXPECT_FALSE(logger.IsCategoryLevelEnabled(MEMPOOL, Level::Debug)) << "a disabled category never passes";

    // An entry under ALL applies to lines of category ALL only.
    ASSERT_TRUE(logger.EnableCategoryByName("tor"));
    ASSERT_TRUE(logger.SetCategoryLevelByName("all", "info"));
    EXPECT_TRUE(logger.IsCategoryLevelEnabled(TOR, Level::Debug));
    EXPECT_FALSE(logger.IsCategoryLevelEnabled(ALL, Level::Debug));

    // Raising the default to info shuts out debug lines of tor, which has no entry of its own.
    ASSERT_TRUE(logger.SetDefaultLevelByName("info"));
    EXPECT_FALSE(logger.IsCategoryLevelEnabled(TOR, Level::Debug));
    EXPECT_TRUE(logger.IsCategoryLevelEnabled(NET, Level::Trace)) << "its own entry still wins";
}

TEST(LogLevels, OnlyTraceDebugInfoAreSettable)
{
    Logger logger;
    // ParseLevelName accepts "warning" and "error", but the setters refuse them as thresholds.
    for (const std::string bad : {"warning", "error", "Debug", ""}) {
        EXPECT_FALSE(logger.SetDefaultLevelByName(bad)) << bad;
        EXPECT_FALSE(logger.SetCategoryLevelByName("net", bad)) << bad;
    }
    // The refused values above must have left the starting threshold in place.
    EXPECT_EQ(logger.m_default_level.load(), Level::Debug);
    EXPECT_FALSE(logger.SetCategoryLevelByName("nett", "trace"));
    EXPECT_TRUE(logger.SetDefaultLevelByName("trace"));
    EXPECT_EQ(logger.m_default_level.load(), Level::Trace);
}

// --- Line composition ---------------------------------------------------------------------------

TEST(LogLine, TagTable)
{
    struct Case {
        LogFlags category;
        Level level;
        bool always;
        std::string tag;
    };
    // Without m_tag_always, an info line of ALL or NONE has no tag, a debug line of a category
    // shows just the category, and other levels are spelled out. With it, both parts are printed
    // and "all" stands for ALL and NONE alike, as in "[all:warning] ".
    const std::vector<Case> table{
        {ALL, Level::Info, false, ""},
        {NONE, Level::Info, false, ""},
        {ALL, Level::Warning, false, "[warning] "},
        {ALL, Level::Error, false, "[error] "},
        {NONE, Level::Debug, false, "[debug] "},
        {NET, Level::Debug, false, "[net] "},
        {NET, Level::Trace, false, "[net:trace] "},
        {VALIDATION, Level::Info, false, "[validation:info] "},
        {TXPACKAGES, Level::Warning, false, "[txpackages:warning] "},
        {ALL, Level::Info, true, "[all:info] "},
        {NONE, Level::Warning, true, "[all:warning] "},
        {NET, Level::Debug, true, "[net:debug] "},
        {NET, Level::Error, true, "[net:error] "},
    };
    Logger logger;
    for (const auto& c : table) {
        // One logger serves all rows, so the switch is set anew for each of them.
        logger.m_tag_always = c.always;
        EXPECT_EQ(logger.FormatCategoryLevelTag(c.category, c.level), c.tag)
            << uint64_t{c.category} << " " << LevelName(c.level) << " " << c.always;
    }
}

TEST(LogLine, ControlBytesAreEscaped)
{
    // Bytes below 0x20 except the newline, and 0x7f, become \x and two hex digits; 0x20 is the
    // first one kept. Bytes from 0x80 up pass through, so UTF-8 text survives. The explicit length
    // 5 is needed to carry the zero byte into the string, as the constructor would otherwise stop
    // at it.
    const std::vector<std::pair<std::string, std::string>> table{
        {"plain", "plain"},
        {"a\rb\tc\x1b", "a\\x0db\\x09c\\x1b"},
        {std::string{"nul\0x", 5}, "nul\\x00x"},
        {"del\x7f", "del\\x7f"},
        {"two\nlines\n", "two\nlines\n"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"\x1f\x20", "\\x1f "},
    };
    for (const auto& [in, out] : table) EXPECT_EQ(EscapeLogText(in), out);
}

TEST(LogLine, LayoutWithEveryPrefix)
{
    Logger logger;
    logger.m_timestamp_micros = true;
    logger.m_thread_names = true;
    logger.m_source_locations = true;
    std::string line{"hello"};
    // The 123456789 extra nanoseconds are cut to .123456, not rounded up to .123457. The leading
    // "./" of the file name is dropped. The prefixes come in a fixed order: time, thread,
    // location, function, tag.
    logger.ComposeLogLine(line, NET, Level::Debug, LocationNetX(), "init", T0_NS + 123'456'789, 0);
    EXPECT_EQ(line, "2024-05-06T07:08:09.123456Z [init] [net.x:12] [void F()] [net] hello\n");
}

TEST(LogLine, PrefixOptions)
{
    Logger logger;
    // Takes the text by value because ComposeLogLine rewrites its argument in place.
    const auto compose{[&](std::string text, int64_t now_ns, int64_t mock, std::string_view thread = "") {
        logger.ComposeLogLine(text, ALL, Level::Info, LocationPlainPath(), thread, now_ns, mock);
        return text;
    }};
    EXPECT_EQ(compose("m", T0_NS, 0), "2024-05-06T07:08:09Z m\n");
    EXPECT_EQ(compose("m\n", T0_NS, 0), "2024-05-06T07:08:09Z m\n") << "no second newline";
    // A negative mock time counts as not set, just like 0. An empty message still gets its
    // newline.
    EXPECT_EQ(compose("", T0_NS, -5), "2024-05-06T07:08:09Z \n");
    EXPECT_EQ(compose("m", T0_NS, 1234567890), "2024-05-06T07:08:09Z (mocktime: 2009-02-13T23:31:30Z) m\n");
    logger.m_timestamp_micros = true;
    // With microseconds on, a zero fraction is still written with six digits.
    EXPECT_EQ(compose("m", T0_NS, 0), "2024-05-06T07:08:09.000000Z m\n");
    logger.m_timestamps = false;
    EXPECT_EQ(compose("m", T0_NS, 1234567890), "m\n") << "no mock time without timestamps";
    logger.m_thread_names = true;
    // An empty thread name is shown as "unknown" and does not leave empty brackets.
    EXPECT_EQ(compose("m", T0_NS, 0), "[unknown] m\n");
    EXPECT_EQ(compose("m", T0_NS, 0, "msghand"), "[msghand] m\n");
    logger.m_thread_names = false;
    logger.m_source_locations = true;
    EXPECT_EQ(compose("m", T0_NS, 0), "[src/foo.cpp:12] [std::source_location LocationPlainPath()] m\n");
    std::string line{"m"};
    // The name "n" is shorter than the "./" prefix that is stripped elsewhere, so it must come out
    // untouched.
    logger.ComposeLogLine(line, ALL, Level::Info, LocationOneChar(), "", 0, 0);
    EXPECT_EQ(line, "[n:7] [std::source_location LocationOneChar()] m\n");
    line = "m";
    logger.ComposeLogLine(line, ALL, Level::Info, std::source_location{}, "", 0, 0);
    EXPECT_EQ(line, "[:0] [] m\n") << "a location without a record";
}

TEST_F(CapturingLogger, OutputLineIsEscapedComposedAndWrittenOnce)
{
    ASSERT_TRUE(m_logger.StartLogging());
    // NET is not enabled here, yet the trace line is written: WriteLogLine does not filter, that
    // happens before it is called. The inner newline does not split the message into two callback
    // calls.
    Write(m_logger, "tab\there\nraw", NET, Level::Trace);
    ASSERT_EQ(m_lines.size(), 1u);
    EXPECT_EQ(m_lines[0], "[net:trace] tab\\x09here\nraw\n");
}

// --- Early buffer and start ---------------------------------------------------------------------

TEST(LogEarlyBuffer, ChargeCountsHeapBlocks)
{
    // A line costs 144 bytes plus the heap block of each string. Up to 15 characters fit inside
    // the string object and add nothing, 16 add 32, and 200 add 224, giving 368. The thread name
    // is charged by the same rule.
    EXPECT_EQ(Logger::BufferedLineCharge(std::string(15, 'a'), ""), 144u);
    EXPECT_EQ(Logger::BufferedLineCharge(std::string(16, 'a'), ""), 144u + 32u);
    EXPECT_EQ(Logger::BufferedLineCharge(std::string(100, 'a'), std::string(15, 't')), 144u + 128u);
    EXPECT_EQ(Logger::BufferedLineCharge(std::string(200, 'a'), ""), 368u);
    EXPECT_EQ(Logger::BufferedLineCharge("", std::string(40, 't')), 144u + 64u);
}

TEST_F(CapturingLogger, EarlyBufferKeepsNewestLinesAndReportsTheRest)
{
    // 200-byte texts cost 368 bytes each: 2717 of them fit under 1000000.
    constexpr int TOTAL{3000};
    // Whole lines that fit: 2717 * 368 = 999856, and one more would make 1000224.
    constexpr int KEPT{1000000 / 368};
    for (int i{0}; i < TOTAL; ++i) {
        std::string text{std::to_string(i)};
        // The number at the front identifies the line after replay, while the padding gives all of
        // them the same charge.
        text.resize(200, '.');
        Write(m_logger, text);
    }
    EXPECT_EQ(m_logger.EarlyLineCount(), size_t{KEPT});
    EXPECT_EQ(m_logger.EarlyUsageBytes(), uint64_t{KEPT} * 368);
    EXPECT_EQ(m_logger.EarlyLinesDropped(), uint64_t{TOTAL - KEPT});
    EXPECT_TRUE(m_lines.empty()) << "nothing is written while buffering";

    m_logger.m_thread_names = true; // prefixes follow the settings at replay time
    ASSERT_TRUE(m_logger.StartLogging());
    // One line more than was kept, because the overflow notice is written ahead of the replayed
    // lines.
    ASSERT_EQ(m_lines.size(), size_t{KEPT} + 1);
    EXPECT_EQ(m_lines[0], "[unknown] Early logging buffer overflowed, 283 log lines discarded.\n");
    EXPECT_EQ(m_lines[1].substr(0, 15), "[unknown] 283..");
    EXPECT_EQ(m_lines.back().substr(0, 16), "[unknown] 2999..");
    EXPECT_EQ(m_logger.EarlyUsageBytes(), 0u);
    EXPECT_EQ(m_logger.EarlyLineCount(), 0u);
}

TEST_F(CapturingLogger, OneHugeBufferedLineEmptiesTheBuffer)
{
    Write(m_logger, "small one");
    Write(m_logger, "small two");
    // This text alone costs more than the limit. Dropping both small lines does not make room, so
    // it is dropped as well, which makes three.
    Write(m_logger, std::string(1'000'000, 'x'));
    EXPECT_EQ(m_logger.EarlyLineCount(), 0u);
    EXPECT_EQ(m_logger.EarlyUsageBytes(), 0u);
    EXPECT_EQ(m_logger.EarlyLinesDropped(), 3u);
    // The buffer must remain usable after that; the dropped count is kept until the start reports
    // it.
    Write(m_logger, "after");
    ASSERT_TRUE(m_logger.StartLogging());
    EXPECT_EQ(m_lines, (std::vector<std::string>{"Early logging buffer overflowed, 3 log lines discarded.\n",
                                                "after\n"}));
}

TEST(LogFile, StartWritesSeparatorThenBufferedLinesAndAppendsPerRun)
{
    const fs::path dir{TempDir("start")};
    Logger logger;
    logger.m_timestamps = false;
    logger.m_to_file = true;
    logger.SetFilePath(dir / "debug.log");
    // Existing content must be appended to, not overwritten.
    WriteFile(logger.FilePath(), "previous run\n");
    Write(logger, "buffered");
    ASSERT_TRUE(logger.StartLogging());
    Write(logger, "live", NET, Level::Debug);
    // Detaching returns the logger to buffering, so "second run" waits for the next StartLogging
    // and lands after that run's separator of five newlines.
    logger.DetachDebugFile();
    Write(logger, "second run");
    ASSERT_TRUE(logger.StartLogging());
    logger.DetachDebugFile();
    EXPECT_EQ(ReadFile(logger.FilePath()),
              "previous run\n\n\n\n\n\nbuffered\n[net] live\n\n\n\n\n\nsecond run\n");
    fs::remove_all(dir);
}

TEST_F(CapturingLogger, FailedOpenKeepsBuffering)
{
    m_logger.m_to_file = true;
    // The parent directories do not exist, so the file cannot be opened.
    m_logger.SetFilePath(fs::temp_directory_path() / "orrindel_no_such_dir" / "x" / "debug.log");
    Write(m_logger, "kept");
    // A failed start must keep the buffer and stay in buffering mode, or the lines written so far
    // would be lost.
    EXPECT_FALSE(m_logger.StartLogging());
    EXPECT_EQ(m_logger.EarlyLineCount(), 1u);
    Write(m_logger, "still buffered");
    EXPECT_EQ(m_logger.EarlyLineCount(), 2u);
    EXPECT_TRUE(m_lines.empty());
    // Without a file there is nothing left to fail. The second start replays both lines in the
    // order they were written.
    m_logger.m_to_file = false;
    ASSERT_TRUE(m_logger.StartLogging());
    EXPECT_EQ(m_lines, (std::vector<std::string>{"kept\n", "still buffered\n"}));
}

TEST(LogFile, SwitchOffWritesNothing)
{
    Logger logger;
    logger.m_to_console = true;
    // 3000 lines at 368 bytes overflow the early buffer, so lines have been dropped by the time
    // logging is switched off.
    for (int i{0}; i < 3000; ++i) Write(logger, std::string(200, 'a'));
    EXPECT_TRUE(logger.IsEnabled());
    EXPECT_TRUE(logger.SwitchOffLogging());
    EXPECT_FALSE(logger.IsEnabled());
    EXPECT_FALSE(logger.m_to_console);
}

TEST(LogFile, ReopenRequestMovesToANewFile)
{
    const fs::path dir{TempDir("reopen")};
    Logger logger;
    logger.m_timestamps = false;
    logger.m_to_file = true;
    logger.SetFilePath(dir / "debug.log");
    ASSERT_TRUE(logger.StartLogging());
    Write(logger, "before");
    // The logger's open handle follows the renamed file, so without a reopen "after" would end up
    // in debug.log.1.
    fs::rename(logger.FilePath(), dir / "debug.log.1");
    // The request takes effect with the next line written. The new file gets no separator, because
    // this is still the same run.
    logger.RequestReopen();
    Write(logger, "after");
    logger.DetachDebugFile();
    EXPECT_EQ(ReadFile(dir / "debug.log.1"), "\n\n\n\n\nbefore\n");
    EXPECT_EQ(ReadFile(logger.FilePath()), "after\n");
    fs::remove_all(dir);
}

class LogShrink : public ::testing::Test
{
protected:
    fs::path m_dir{TempDir("shrink")};
    Logger m_logger;

    // Sets the path without starting the logger, so the shrink works on a file the logger does not
    // hold open.
    void SetUp() override { m_logger.SetFilePath(m_dir / "debug.log"); }
    void TearDown() override { fs::remove_all(m_dir); }

    //! A file of `size` bytes whose content identifies each position.
    static std::string Pattern(size_t size)
    {
        std::string data(size, '\0');
        // Within 26 bytes the factor 7 visits all 26 letters, and the next 26 are shifted by one:
        // position 0 gives 'a', 1 gives 'h', 26 gives 'b'. The pattern repeats after 676 bytes, so
        // a tail cut a few bytes off does not match.
        for (size_t i{0}; i < size; ++i) data[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
        return data;
    }
};

TEST_F(LogShrink, FileAtThresholdIsLeftAlone)
{
    // Exactly the threshold still counts as small enough; the next test adds one byte to cross it.
    const std::string data{Pattern(Logger::SHRINK_THRESHOLD_BYTES)};
    WriteFile(m_logger.FilePath(), data);
    m_logger.ShrinkDebugFile();
    EXPECT_EQ(ReadFile(m_logger.FilePath()), data);
}

TEST_F(LogShrink, OversizedFileKeepsItsTailThroughARename)
{
    const std::string data{Pattern(Logger::SHRINK_THRESHOLD_BYTES + 1)};
    WriteFile(m_logger.FilePath(), data);
    m_logger.ShrinkDebugFile();
    // The file is cut to its last SHRINK_KEEP_BYTES bytes, not merely down to the threshold.
    EXPECT_EQ(ReadFile(m_logger.FilePath()), data.substr(data.size() - Logger::SHRINK_KEEP_BYTES));
    // Only the log is left: the temporary file was renamed over it.
    EXPECT_EQ(std::distance(fs::directory_iterator{m_dir}, fs::directory_iterator{}), 1);
}

TEST_F(LogShrink, FailureToWriteTheTailLeavesTheLogWhole)
{
    const std::string data{Pattern(Logger::SHRINK_THRESHOLD_BYTES + 100)};
    WriteFile(m_logger.FilePath(), data);
    // Block the temporary file: an in-place truncation would lose the log here.
    fs::path tmp{m_logger.FilePath()};
    tmp += ".shrink.tmp";
    // A directory under the temporary file's name cannot be opened for writing. The name has to
    // match the one ShrinkDebugFile uses, or nothing is blocked and the log gets shrunk.
    fs::create_directory(tmp);
    m_logger.ShrinkDebugFile();
    EXPECT_EQ(ReadFile(m_logger.FilePath()), data);
}

TEST_F(LogShrink, MissingFileIsNoError)
{
    m_logger.ShrinkDebugFile();
    // Shrinking must not create the log as a side effect.
    EXPECT_FALSE(fs::exists(m_logger.FilePath()));
}

// --- Rate limiter -------------------------------------------------------------------------------

TEST(LogRateLimit, BudgetIsChargedPerFileAndLine)
{
    LogRateLimiter limiter{100, std::chrono::seconds{3600}};
    using S = LogRateLimiter::ChargeStatus;
    EXPECT_EQ(limiter.ChargeSource(LocationNetX(), std::string(60, 'a')), S::InBudget);
    // Same file and line from another function shares the record.
    EXPECT_EQ(limiter.ChargeSource(LocationNetXOtherFunction(), std::string(40, 'a')), S::InBudget);
    // 60 + 40 uses up the budget of 100 exactly, which is still within it.
    EXPECT_FALSE(limiter.AnySuppressed());
    // Same line number, different file: its own budget.
    EXPECT_EQ(limiter.ChargeSource(LocationPlainPath(), std::string(100, 'a')), S::InBudget);
    // The charge that first crosses the budget is reported as BudgetExceeded, so the caller can
    // warn once. Later ones give Suppressed, even for an empty text.
    EXPECT_EQ(limiter.ChargeSource(LocationNetX(), "x"), S::BudgetExceeded);
    EXPECT_TRUE(limiter.AnySuppressed());
    EXPECT_EQ(limiter.ChargeSource(LocationNetX(), ""), S::Suppressed);
    EXPECT_EQ(limiter.ChargeSource(LocationOneChar(), std::string(101, 'a')), S::BudgetExceeded)
        << "a first line over the whole budget";
    limiter.Reset();
    EXPECT_FALSE(limiter.AnySuppressed());
    // Charging the full 100 bytes at once shows that Reset restored the whole budget, not a part
    // of it.
    EXPECT_EQ(limiter.ChargeSource(LocationNetX(), std::string(100, 'a')), S::InBudget);
}

TEST(LogRateLimit, SourceStatsCharge)
{
    LogRateLimiter::SourceStats stats{10};
    EXPECT_TRUE(stats.Charge(10));
    EXPECT_EQ(stats.bytes_left, 0u);
    // Nothing is left, so refused sizes are added up in full: 3 + 4 = 7 bytes dropped.
    EXPECT_FALSE(stats.Charge(3));
    EXPECT_FALSE(stats.Charge(4));
    EXPECT_EQ(stats.bytes_dropped, 7u);
}

TEST(LogRateLimit, CreateSchedulesAResetThatDoesNotKeepTheLimiterAlive)
{
    std::function<void()> task;
    std::chrono::milliseconds interval{0};
    // This scheduler stores the task and does not run it, so the test decides when a window ends.
    auto limiter{LogRateLimiter::Create(
        [&](std::function<void()> t, std::chrono::milliseconds i) {
            task = std::move(t);
            interval = i;
        },
        10, std::chrono::seconds{3600})};
    EXPECT_EQ(interval, std::chrono::milliseconds{3600000});
    ASSERT_TRUE(task);
    limiter->ChargeSource(LocationNetX(), std::string(11, 'a'));
    EXPECT_TRUE(limiter->AnySuppressed());
    task();
    EXPECT_FALSE(limiter->AnySuppressed());
    // The task object still exists at this point. If it owned the limiter, the weak pointer would
    // not expire when the last visible owner is reset.
    std::weak_ptr<LogRateLimiter> weak{limiter};
    limiter.reset();
    EXPECT_TRUE(weak.expired());
    task(); // must do nothing

    // Create calls the scheduler itself, so an empty function throws at once and does not leave a
    // limiter that is never reset.
    EXPECT_THROW(LogRateLimiter::Create(LogRateLimiter::SchedulerFunction{}, 10, std::chrono::seconds{1}),
                 std::bad_function_call);
}

TEST_F(GlobalLogger, SuppressedLocationIsWarnedMarkedAndHeldBackFromTheFileOnly)
{
    const fs::path dir{TempDir("ratelimit")};
    // SetUp has already started the logger without a file, so it must be detached before a start
    // can open one.
    m_logger.DetachDebugFile();
    m_logger.m_to_file = true;
    m_logger.SetFilePath(dir / "debug.log");
    // Detaching also removed the fixture's callback. It is added again, and the expected list
    // holds each line once.
    m_logger.PushBackCallback([this](const std::string& line) { m_lines.push_back(line); });
    ASSERT_TRUE(m_logger.StartLogging());

    std::function<void()> reset;
    // A budget of 30 bytes per location. The reset is captured and run by hand further down.
    m_logger.SetRateLimiting(LogRateLimiter::Create(
        [&](std::function<void()> t, std::chrono::milliseconds) { reset = std::move(t); }, 30,
        std::chrono::seconds{3600}));

    // The fixed location makes these calls share one budget, whichever line of the test they stand
    // on.
    const auto log_from_one_place{[&](const std::string& text) { Write(m_logger, text, ALL, Level::Info, true, LocationNetX()); }};
    log_from_one_place("0123456789");           // 11 bytes with the newline
    log_from_one_place("0123456789");           // 22
    log_from_one_place("exceeds the budget");   // 41 > 30: warning, then the line itself
    log_from_one_place("held back");            // console and callbacks only
    // This location has its own budget and reaches the file, but it carries the "[*]" marker,
    // which shows on lines of any source while some location is suppressed.
    Write(m_logger, "other place", ALL, Level::Info, true);

    const std::string warning{
        "[*] [warning] Excessive logging detected from ./net.x:12 (void F()): >30 bytes logged during the last time "
        "window of 3600s. Suppressing logging to disk from this source location until time window resets. Console "
        "logging unaffected. Last log entry.\n"};
    const std::vector<std::string> expected{"0123456789\n", "0123456789\n", warning, "[*] exceeds the budget\n",
                                            "[*] held back\n", "[*] other place\n"};
    EXPECT_EQ(m_lines, expected);

    // Cleared so that m_lines[0] becomes the restart message, which the file comparison below
    // uses.
    m_lines.clear();
    ASSERT_TRUE(reset);
    reset();
    // 29 bytes are the 19 of the line that crossed the budget plus the 10 of "held back", newlines
    // included. The crossing line is counted although it was still written to the file.
    EXPECT_EQ(m_lines, (std::vector<std::string>{
                           "[warning] Restarting logging from ./net.x:12 (void F()): 29 bytes were dropped during the "
                           "last 3600s.\n"}));
    log_from_one_place("back again");
    EXPECT_EQ(m_lines.back(), "back again\n");

    m_logger.DetachDebugFile();
    // The file holds the same lines as the callback except "held back". The marker is gone again
    // after the reset.
    EXPECT_EQ(ReadFile(m_logger.FilePath()),
              "\n\n\n\n\n0123456789\n0123456789\n" + warning + "[*] exceeds the budget\n[*] other place\n" +
                  m_lines[0] + "back again\n");
    fs::remove_all(dir);
}

TEST_F(GlobalLogger, NoLimiterNoMarker)
{
    // About 10 kB from one location. The ratelimit argument has no effect while no limiter is set.
    for (int i{0}; i < 100; ++i) Write(m_logger, std::string(100, 'z'), ALL, Level::Info, true, LocationNetX());
    EXPECT_EQ(m_lines.size(), 100u);
    EXPECT_EQ(m_lines.back().substr(0, 4), "zzzz");
}

// --- Front end ----------------------------------------------------------------------------------

namespace {
// Shared by Counted and Evaluate; tests set it to 0 before they use it.
int g_evaluations{0};
// Counts when it is printed, not when it is constructed, so it reveals formatting work.
struct Counted {
    friend std::ostream& operator<<(std::ostream& os, const Counted&)
    {
        ++g_evaluations;
        return os << "counted";
    }
};
// Counts when the argument expression itself runs, which reveals a statement that evaluates its
// arguments before checking its category.
int Evaluate()
{
    ++g_evaluations;
    return 7;
}
} // namespace

TEST_F(GlobalLogger, FormatErrorLogsTheFixedLineWithTheStatementsValues)
{
    const std::string path{"ip_asn.map"};
    // Two conversions but one value. The error line keeps the tag and ends with the raw format
    // string, whose newline is not doubled. The third call has no newline and gets one.
    FormatAndLogLine(std::source_location::current(), NET, Level::Warning, true,
                     "Opened asmap file %s (%d bytes) from disk\n", path);
    FormatAndLogLine(std::source_location::current(), ALL, Level::Error, true, "one %s\n", path, 5);
    FormatAndLogLine(std::source_location::current(), ALL, Level::Info, true, "tail %", path);
    ASSERT_EQ(m_lines.size(), 3u);
    EXPECT_EQ(m_lines[0], "[net:warning] Error \"textformat: Too many conversion specifiers in format string\" while "
                          "formatting log message: Opened asmap file %s (%d bytes) from disk\n");
    EXPECT_EQ(m_lines[1], "[error] Error \"textformat: Not enough conversion specifiers in format string\" while "
                          "formatting log message: one %s\n");
    EXPECT_EQ(m_lines[2], "Error \"textformat: Conversion spec incorrectly terminated by end of string\" while "
                          "formatting log message: tail %\n");
}

TEST_F(GlobalLogger, StatementKinds)
{
    LogInfo("Verification progress: 0%%\n");
    LogWarning("w %d", 1);
    LogError("e %s %s", std::string{"a"}, "b");
    LogUnlimited(Level::Info, "u");
    const std::string text{"abcdef"};
    const unsigned char byte{65};
    // The precision cuts "abcdef" to "abc". An unsigned char prints as the number 65 under %d but
    // as the character A under %s, and the booleans print as 1 and 0.
    LogInfo("%.3s %d %s %d %d", text, byte, byte, true, false);
    const char* null_text{nullptr};
    // A null string ends the output at its conversion: "here 5" is lost, but the line is still
    // written with its newline.
    LogInfo("cut %s here %d", null_text, 5);
    EXPECT_EQ(m_lines, (std::vector<std::string>{"Verification progress: 0%\n", "[warning] w 1\n", "[error] e a b\n",
                                                 "u\n", "abc 65 A 1 0\n", "cut \n"}));
}

TEST_F(GlobalLogger, GatedStatementsComputeNothingWhenRefused)
{
    g_evaluations = 0;
    LogDebug(NET, "%d %s", Evaluate(), Counted{});
    LogTrace(NET, "%d", Evaluate());
    // Zero means that neither the arguments were evaluated nor the text formatted.
    EXPECT_EQ(g_evaluations, 0);
    EXPECT_TRUE(m_lines.empty());

    m_logger.EnableCategoryFlags(NET);
    LogDebug(NET, "%d %s", Evaluate(), Counted{});
    LogTrace(NET, "%d", Evaluate());
    // One count from Evaluate and one from printing Counted, both from the debug statement.
    EXPECT_EQ(g_evaluations, 2) << "debug passes, trace stays below the threshold";

    // A category line at warning is written while its category is off, with its tag, and is rate-limited.
    m_logger.SetRateLimiting(LogRateLimiter::Create([](auto, auto) {}, 1, std::chrono::seconds{1}));
    // "full" and its newline are 5 bytes against a budget of 1, so the line comes out marked. The
    // scheduler ignores its task, so no reset interferes. The debug line written before the
    // limiter was set stays unmarked.
    LogPrintLevel(MEMPOOL, Level::Warning, "%s", "full");
    EXPECT_TRUE(m_logger.IsCategoryLevelEnabled(MEMPOOL, Level::Warning));
    EXPECT_EQ(m_lines.at(0), "[net] 7 counted\n");
    EXPECT_EQ(m_lines.back(), "[*] [mempool:warning] full\n");
}

TEST(LogFrontEnd, NothingIsFormattedWithoutOutput)
{
    Logger& logger{GetGlobalLogger()};
    logger.DetachDebugFile();
    ASSERT_TRUE(logger.SwitchOffLogging());
    g_evaluations = 0;
    FormatAndLogLine(std::source_location::current(), ALL, Level::Info, true, "%s", Counted{});
    // The format asks for two values and gets one. With no output enabled, even this error must
    // not cause any formatting.
    FormatAndLogLine(std::source_location::current(), ALL, Level::Info, true, "%s %s", Counted{});
    EXPECT_EQ(g_evaluations, 0);
    logger.DetachDebugFile();
}

// --- Concurrency and the console ----------------------------------------------------------------

TEST_F(GlobalLogger, LinesFromManyThreadsNeverInterleave)
{
    const fs::path dir{TempDir("threads")};
    m_logger.DetachDebugFile();
    m_logger.m_to_file = true;
    m_logger.m_thread_names = true;
    m_logger.SetFilePath(dir / "debug.log");
    // No callback is added again after the detach, so the threads' lines go to the file and not
    // into m_lines, which has no lock.
    ASSERT_TRUE(m_logger.StartLogging());

    constexpr int THREADS{6};
    constexpr int LINES{1500};
    std::vector<std::thread> threads;
    for (int t{0}; t < THREADS; ++t) {
        threads.emplace_back([t] {
            SetCurrentThreadName("logger" + std::to_string(t));
            // Letter and length differ per thread, from 100 characters for thread 0 to 285 for
            // thread 5, so a piece of another thread's line would show in the comparison.
            const std::string payload(100 + 37 * t, static_cast<char>('a' + t));
            for (int i{0}; i < LINES; ++i) LogInfo("%d %d %s end", t, i, payload);
        });
    }
    // All threads must be done before the settings change and the file is detached, or late lines
    // would miss their prefix or the file.
    for (auto& thread : threads) thread.join();
    m_logger.m_thread_names = false;
    m_logger.DetachDebugFile();

    std::istringstream file{ReadFile(m_logger.FilePath())};
    std::string line;
    std::map<int, int> next_index;
    int count{0};
    while (std::getline(file, line)) {
        // Skips the empty lines of the separator written at the start.
        if (line.empty()) continue;
        std::istringstream fields{line};
        std::string thread_tag, payload, end;
        int t{-1}, i{-1};
        // The payload has no spaces, so splitting at whitespace yields exactly these five fields.
        fields >> thread_tag >> t >> i >> payload >> end;
        ASSERT_EQ(thread_tag, "[logger" + std::to_string(t) + "]") << line;
        ASSERT_EQ(payload, std::string(100 + 37 * t, static_cast<char>('a' + t))) << line;
        ASSERT_EQ(end, "end") << line;
        // A missing map entry starts at 0, so the indexes of a thread must run 0, 1, 2 and so on
        // without gaps or repeats.
        ASSERT_EQ(i, next_index[t]++) << "lines of one thread keep their order";
        ++count;
    }
    // 6 * 1500 = 9000 lines; the total also catches lines lost at the end of a thread's run.
    EXPECT_EQ(count, THREADS * LINES);
    fs::remove_all(dir);
}

TEST(LogConsole, ClosedStandardOutputDoesNotKillTheProcess)
{
    // Runs the logger in a forked child, because the signal under test would end the whole test
    // program. Returns the child's wait status, or -1 if no pipe could be made.
    const auto run_child{[](bool ignore_sigpipe) {
        int fds[2];
        if (pipe(fds) != 0) return -1;
        // The read end goes before the fork: were the parent to close it only afterwards, a child quick to write
        // would fill the pipe's buffer instead of meeting a pipe without readers.
        close(fds[0]);
        const pid_t pid{fork()};
        if (pid == 0) {
            // Standard output becomes a pipe without readers. A write to it raises SIGPIPE, which
            // ends the process by default, or fails with an error if the signal is ignored.
            dup2(fds[1], STDOUT_FILENO);
            if (ignore_sigpipe) IgnoreBrokenPipeSignal();
            Logger& logger{GetGlobalLogger()};
            logger.DetachDebugFile();
            logger.m_to_console = true;
            logger.StartLogging();
            LogInfo("into the void");
            // _exit leaves without running the exit handlers and stream flushes inherited from the
            // parent. The value 7 shows that the child got past the log statement.
            _exit(7);
        }
        close(fds[1]);
        int status{0};
        waitpid(pid, &status, 0);
        return status;
    }};
    const int guarded{run_child(true)};
    EXPECT_TRUE(WIFEXITED(guarded) && WEXITSTATUS(guarded) == 7);
    // The control case: without the guard the same write must kill the child, or the first result
    // would prove nothing.
    const int unguarded{run_child(false)};
    EXPECT_TRUE(WIFSIGNALED(unguarded) && WTERMSIG(unguarded) == SIGPIPE) << "the check above must be meaningful";
}

// Keep these last: the #line directives rename the rest of the file.
#line 12 "./net.x"
void F() { g_net_x_location = std::source_location::current(); }
#line 12 "./net.x"
std::source_location LocationNetXOtherFunction() { return std::source_location::current(); }
#line 7 "n"
std::source_location LocationOneChar() { return std::source_location::current(); }
#line 12 "src/foo.cpp"
std::source_location LocationPlainPath() { return std::source_location::current(); }
#line 1 "./net.x"
// Calls F first and then returns what it stored, so the location names F and not this function.
// The #line directives above number the very next line, so their one-line functions must stay
// directly below them: anything inserted between would change the line numbers the tests expect.
std::source_location LocationNetX()
{
    F();
    return g_net_x_location;
}
