/*
 * Tests how start-up turns command line words and configuration files into logger settings,
 * enabled categories, levels, an open debug log and a rate limit. Words are parsed into an
 * argument manager, an apply function copies them into a logger, and StartLogging then opens the
 * file and writes the start-up lines. The apply tests use loggers of their own, while the start
 * tests drive the process-wide logger and therefore undo their changes to it afterwards. The rate
 * limit tests need no data directory: they count the tasks queued on a scheduler and read the
 * lines the global logger emitted.
 */
#include "../common/args_test_util.h"
#include "../util/logging_test_util.h"

#include <chainparamsbase.h>
#include <common/args.h>
#include <init/common.h>
#include <init/report.h>
#include <logging.h>
#include <logging/options.h>
#include <scheduler.h>
#include <util/fs.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

//! The options start-up registers besides the logging ones and that these tests need.
void RegisterOtherOptions(ArgsManager& args)
{
    // Without these, "-testnet4" in a test's words would be an unknown option and parsing would
    // fail.
    AddChainSelectionOptions(args);
    for (const char* name : {"-datadir", "-conf", "-confrw", "-includeconf", "-settings", "-daemon", "-help-debug"}) {
        args.AddArg(name, "", ArgsManager::ANY_VALUE, ArgGroup::GENERAL_OPTIONS);
    }
    // The masking flag is what the start-up log test relies on to see "rpcpassword=****" in place
    // of the value.
    args.AddArg("-rpcpassword", "", ArgsManager::ANY_VALUE | ArgsManager::MASK_IN_LOG, ArgGroup::GENERAL_OPTIONS);
}

//! An argument manager with the logging options, read from a command line and a data directory.
class LoggingOptionsTest : public DataDirTest
{
protected:
    // gtest builds a new fixture object for each test, so no parsed word carries over from one
    // test to the next.
    ArgsManager m_args;

    void SetUp() override
    {
        DataDirTest::SetUp();
        RegisterOtherOptions(m_args);
        init::RegisterLoggingOptions(m_args);
    }
    void TearDown() override
    {
        // The selected base chain is process-wide state. Going back to main keeps a test that
        // loaded "-testnet4" from moving the data directory of the tests after it.
        SelectBaseChainParams(NetworkType::Main, m_args);
        DataDirTest::TearDown();
    }
    //! Parses the words (after "-datadir=<temporary directory>") and reads the configuration files.
    void Load(std::vector<std::string> words)
    {
        // The data directory goes in front, so the test's own words keep their order and stay
        // last.
        words.insert(words.begin(), DataDirArg());
        ASSERT_EQ(Parse(m_args, words), "");
        std::string error;
        // Config files are read only after the command line, because that is where "-datadir",
        // "-conf" and "-noconf" come from. A failed ASSERT leaves only this function; the calling
        // test continues.
        ASSERT_TRUE(m_args.ReadConfigFiles(error)) << error;
    }
};

// An option name and its complete flag mask, compared for equality, so an extra flag fails just
// like a missing one.
struct OptionCase {
    const char* name;
    uint32_t flags;
};

TEST_F(LoggingOptionsTest, RegistersEveryOptionWithItsFlags)
{
    constexpr uint32_t ANY{ArgsManager::ANY_VALUE};
    constexpr uint32_t DEBUG_ONLY{ArgsManager::DEBUG_HELP_ONLY};
    const OptionCase cases[]{
        {"-debuglogfile", ANY},
        {"-debug", ANY},
        {"-debugexclude", ANY},
        {"-logips", ANY},
        {"-loglevel", DEBUG_ONLY | ArgsManager::VALUE_REQUIRED | ArgsManager::NO_NEGATION},
        {"-logtimestamps", ANY},
        {"-logthreadnames", ANY},
        {"-logsourcelocations", ANY},
        {"-logtimemicros", DEBUG_ONLY | ANY},
        {"-loglevelalways", ANY},
        {"-logratelimit", DEBUG_ONLY | ANY},
        {"-printtoconsole", ANY},
        {"-shrinkdebugfile", ANY},
    };
    for (const OptionCase& c : cases) {
        // OptionFlags gives an optional. Comparing it with a filled one makes an empty answer fail
        // as well as a wrong mask.
        EXPECT_EQ(m_args.OptionFlags(c.name), std::optional<uint32_t>{c.flags}) << c.name;
    }
    // The flags take effect on the command line.
    EXPECT_NE(Parse(m_args, {"-loglevel"}), "");
    // The bare option breaks VALUE_REQUIRED and the negated one breaks NO_NEGATION. Both are
    // refused while parsing, before an apply function sees them.
    EXPECT_NE(Parse(m_args, {"-nologlevel"}), "");
}

TEST_F(LoggingOptionsTest, HelpTextsAndGroups)
{
    // Asks for the debug-only options too; "-loglevel" and "-logratelimit" carry DEBUG_HELP_ONLY
    // and are among the texts looked up below.
    ASSERT_EQ(Parse(m_args, {"-help-debug"}), "");
    const std::string help{m_args.BuildHelpText()};
    const std::string debug_heading{"Debugging/Testing options:\n\n"};
    // The offset of this heading divides the help text: an entry found at a greater offset comes
    // after it, one at a smaller offset belongs to an earlier group. Of the cases here only
    // "-debuglogfile" comes earlier.
    const size_t debug_group{help.find(debug_heading)};
    ASSERT_NE(debug_group, std::string::npos) << help;

    struct HelpCase {
        std::string option;
        std::string help;
        bool in_debug_group;
    };
    // The category names are taken from the logger, so adding a category changes the expected help
    // along with the real one.
    const VNLog::Logger& logger{GetGlobalLogger()};
    const HelpCase cases[]{
        {"-debuglogfile=<file>",
         "Specify location of debug log file (default: debug.log). Relative paths will be prefixed by a net-specific "
         "datadir location. Pass -nodebuglogfile to disable writing the log to a file.",
         false},
        {"-debugexclude=<category>",
         "Exclude debug and trace logging for a category. Can be used in conjunction with -debug=1 to output debug "
         "and trace logging for all categories except the specified category. This option can be specified multiple "
         "times to exclude multiple categories. This takes priority over \"-debug\"",
         true},
        {"-logips", "Include IP addresses in debug output (default: 0)", true},
        {"-logtimestamps", "Prepend debug output with timestamp (default: 1)", true},
        {"-logratelimit",
         "Apply rate limiting to unconditional logging to mitigate disk-filling attacks (default: 1)", true},
        {"-printtoconsole",
         "Send trace/debug info to console (default: 1 when no -daemon. To disable logging to file, set "
         "-nodebuglogfile)",
         true},
        {"-shrinkdebugfile", "Shrink debug log file on client startup (default: 1 when no -debug)", true},
        {"-debug=<category>",
         "Output debug and trace logging (default: -nodebug, supplying <category> is optional). If <category> is not "
         "supplied or if <category> is 1 or \"all\", output all debug logging. If <category> is 0 or \"none\", any "
         "other categories are ignored. Other valid values for <category> are: " +
             logger.ListCategoryNames() + ". This option can be specified multiple times to output multiple categories.",
         true},
        {"-loglevel=<level>|<category>:<level>",
         "Set the global or per-category severity level for logging categories enabled with the -debug "
         "configuration option or the logging RPC. Possible values are info, debug, trace (default=debug). The "
         "following levels are always logged: error, warning, info. If <category>:<level> is supplied, the setting "
         "will override the global one and may be specified multiple times to set multiple category-specific "
         "levels. <category> can be: " +
             logger.ListCategoryNames() + ".",
         true},
    };
    for (const HelpCase& c : cases) {
        // Searches for the whole formatted entry, name and description together, so a changed word
        // or default in the description fails and not just a missing option.
        const size_t at{help.find(FormatHelpOption(c.option, c.help))};
        ASSERT_NE(at, std::string::npos) << c.option << "\n" << help;
        EXPECT_EQ(at > debug_group, c.in_debug_group) << c.option;
    }
    // The category list begins with the first category by name and has no separator at either end.
    EXPECT_EQ(logger.ListCategoryNames().rfind("addrman, ", 0), 0u) << logger.ListCategoryNames();
}

// Command line words and the complete state expected after applying them. The words leave out
// "-datadir", which the loop adds. All expectations concern the logger's own fields except
// log_ips, which lives in a global variable.
struct ApplyCase {
    std::vector<std::string> words;
    bool to_file;
    std::optional<std::string> file_below_datadir; //!< nothing: the path is empty
    bool to_console;
    bool timestamps;
    bool micros;
    bool thread_names;
    bool source_locations;
    bool tag_always;
    bool log_ips;
};

// Covers defaults, negations and options that influence each other. "-daemon" alone turns the
// console off, but together with "-printtoconsole" the explicit option wins. An empty
// "-debuglogfile=" falls back to debug.log, whereas "-nodebuglogfile" turns the file off and
// leaves an empty path.
TEST_F(LoggingOptionsTest, ApplyLoggingOptionsCopiesTheValues)
{
    const ApplyCase cases[]{
        {{}, true, "debug.log", true, true, false, false, false, false, false},
        {{"-debuglogfile=sub/other.log"}, true, "sub/other.log", true, true, false, false, false, false, false},
        {{"-debuglogfile="}, true, "debug.log", true, true, false, false, false, false, false},
        {{"-nodebuglogfile"}, false, std::nullopt, true, true, false, false, false, false, false},
        {{"-daemon"}, true, "debug.log", false, true, false, false, false, false, false},
        {{"-daemon", "-printtoconsole"}, true, "debug.log", true, true, false, false, false, false, false},
        {{"-noprinttoconsole"}, true, "debug.log", false, true, false, false, false, false, false},
        {{"-nologtimestamps", "-logtimemicros", "-logthreadnames", "-logsourcelocations", "-loglevelalways",
          "-logips"},
         true, "debug.log", true, false, true, true, true, true, true},
    };
    for (const ApplyCase& c : cases) {
        // A new manager for each case, so the words of one case cannot influence the next.
        ArgsManager args;
        RegisterOtherOptions(args);
        init::RegisterLoggingOptions(args);
        std::vector<std::string> words{c.words};
        words.insert(words.begin(), DataDirArg());
        ASSERT_EQ(Parse(args, words), "");
        // This test parses without Load, so it selects the network itself. Main adds no
        // subdirectory: "-debuglogfile=sub/other.log" becomes sub/other.log directly below the
        // temporary directory.
        SelectBaseChainParams(NetworkType::Main, args);

        VNLog::Logger logger;
        // Starts from the opposite of the expected value. If ApplyLoggingOptions left the field
        // alone, a matching default could not hide it.
        logger.m_to_console = !c.to_console;
        VNLog::g_log_ip_addresses = !c.log_ips;
        init::ApplyLoggingOptions(args, logger);
        // Never empty, even for the case without words, because the data directory argument was
        // inserted above.
        const std::string label{words.back()};
        EXPECT_EQ(logger.m_to_file, c.to_file) << label;
        // A case without a file name expects a truly empty path, not the data directory itself.
        EXPECT_EQ(logger.FilePath(), c.file_below_datadir ? m_dir / fs::PathFromString(*c.file_below_datadir) : fs::path{})
            << label;
        EXPECT_EQ(logger.m_to_console, c.to_console) << label;
        EXPECT_EQ(logger.m_timestamps, c.timestamps) << label;
        EXPECT_EQ(logger.m_timestamp_micros, c.micros) << label;
        EXPECT_EQ(logger.m_thread_names, c.thread_names) << label;
        EXPECT_EQ(logger.m_source_locations, c.source_locations) << label;
        EXPECT_EQ(logger.m_tag_always, c.tag_always) << label;
        EXPECT_EQ(VNLog::g_log_ip_addresses, c.log_ips) << label;
    }
    // The last case switches IP logging on, and the variable outlives this test.
    VNLog::g_log_ip_addresses = false;
}

TEST_F(LoggingOptionsTest, DebugLogFileFollowsTheNetworkDirectoryUnlessAbsolute)
{
    // An absolute path, but still inside the temporary directory.
    const fs::path absolute{m_dir / "elsewhere" / "log.txt"};
    Load({"-testnet4"});
    VNLog::Logger logger;
    init::ApplyLoggingOptions(m_args, logger);
    // The default name is relative, so it is placed in the network's subdirectory.
    EXPECT_EQ(logger.FilePath(), m_dir / "testnet4" / "debug.log");

    m_args.OverrideOption("-debuglogfile", absolute.Utf8String());
    // Applies to the same logger a second time: the new path replaces the old one, and being
    // absolute it gets no data directory or network prefix.
    init::ApplyLoggingOptions(m_args, logger);
    EXPECT_EQ(logger.FilePath(), absolute);
}

//! Parses the words into fresh logging options and applies them to `logger` with `apply`; the
//! untranslated error text, "" on success.
std::string ApplyWords(const std::vector<std::string>& words, VNLog::Logger& logger,
                       util::Result<void> (*apply)(const ArgsManager&, VNLog::Logger&))
{
    // Only the logging options are registered, so the words must not contain others such as
    // "-datadir" or "-daemon".
    ArgsManager args;
    init::RegisterLoggingOptions(args);
    // EXPECT and not ASSERT, since ASSERT returns without a value and cannot be used in a function
    // that returns a string.
    EXPECT_EQ(Parse(args, words), "");
    const util::Result<void> result{apply(args, logger)};
    return result ? "" : ResultErrorText(result).untranslated;
}

struct CategoryCase {
    std::vector<std::string> words;
    std::string error; //!< "" for success
    uint64_t enabled;  //!< the categories enabled afterwards, whatever the result
};

// Values are worked through in order. "none" drops what came before it, so net, none, tor leaves
// only tor, and "-nodebug" does the same to earlier words. Exclusions win wherever they stand:
// "-debugexclude=net" before "-debug=net" still leaves net off. The word "none" is accepted for
// "-debug" but is an unknown category for "-debugexclude".
TEST_F(LoggingOptionsTest, ApplyLogCategoriesReadsTheCommandLineValues)
{
    const CategoryCase cases[]{
        {{"-debug=net", "-debug=none", "-debug=tor"}, "", VNLog::TOR},
        {{"-debug=net", "-debug=none"}, "", 0},
        {{"-nodebug", "-debug=net"}, "", VNLog::NET},
        {{"-debug=net", "-nodebug"}, "", 0},
        {{"-debug"}, "", VNLog::ALL},
        {{"-debug=1"}, "", VNLog::ALL},
        {{"-debug=all", "-debugexclude=net"}, "", VNLog::ALL & ~uint64_t{VNLog::NET}},
        {{"-debugexclude=net", "-debug=net"}, "", 0},
        {{"-debug=net", "-debug=nosuch", "-debug=tor"}, "Unsupported logging category -debug=nosuch.", VNLog::NET},
        {{"-debugexclude=none"}, "Unsupported logging category -debugexclude=none.", 0},
    };
    for (const CategoryCase& c : cases) {
        VNLog::Logger logger;
        const std::string label{c.words.back()};
        EXPECT_EQ(ApplyWords(c.words, logger, init::ApplyLogCategories), c.error) << label;
        // Checked after failures too. In the case net, nosuch, tor the function stops at nosuch:
        // net stays enabled and tor is never reached.
        EXPECT_EQ(logger.m_enabled_categories.load(), c.enabled) << label;
    }
}

// Pins the two error texts. "warning" is refused although it is a real level, because only info,
// debug and trace can be set. "qt:debug" gets the global message despite its colon, while a
// malformed level after the known category net gets the category-specific one.
TEST_F(LoggingOptionsTest, ApplyLogLevelsReadsTheCommandLineValues)
{
    const std::string categories{GetGlobalLogger().ListCategoryNames()};
    const std::string category_error_tail{". Expected -loglevel=<category>:<loglevel>. Valid categories: " + categories +
                                          ". Valid loglevels: info, debug, trace."};
    const struct {
        std::vector<std::string> words;
        std::string error;
    } cases[]{
        {{"-loglevel=trace"}, ""},
        {{"-loglevel=net:trace"}, ""},
        {{"-loglevel=warning"}, "Unsupported global logging level -loglevel=warning. Valid values: info, debug, trace."},
        {{"-loglevel=qt:debug"}, "Unsupported global logging level -loglevel=qt:debug. Valid values: info, debug, trace."},
        {{"-loglevel=net:"}, "Unsupported category-specific logging level -loglevel=net:" + category_error_tail},
        {{"-loglevel=net:a:b"}, "Unsupported category-specific logging level -loglevel=net:a:b" + category_error_tail},
    };
    for (const auto& c : cases) {
        VNLog::Logger logger;
        EXPECT_EQ(ApplyWords(c.words, logger, init::ApplyLogLevels), c.error) << c.words.back();
    }

    ArgsManager args;
    init::RegisterLoggingOptions(args);
    // Two good levels followed by a bad one, to show how far processing gets before the error.
    ASSERT_EQ(Parse(args, {"-debug=net", "-loglevel=info", "-loglevel=net:trace", "-loglevel=bad"}), "");
    VNLog::Logger logger;
    // Net has to be enabled first, as the level check at the end asks about a category in use.
    ASSERT_TRUE(init::ApplyLogCategories(args, logger));
    EXPECT_FALSE(init::ApplyLogLevels(args, logger));
    // The values before the bad one stay applied.
    EXPECT_EQ(logger.m_default_level.load(), VNLog::Level::Info);
    // The global level is now info, which alone would hold back a trace message; the level given
    // for net overrides it.
    EXPECT_TRUE(logger.IsCategoryLevelEnabled(VNLog::NET, VNLog::Level::Trace));
}

//! StartLogging on the global logger, with a capture callback; the logger is put back into its
//! buffering state afterwards.
class StartLoggingTest : public LoggingOptionsTest
{
protected:
    // The process-wide logger, the one StartLogging works on. Whatever a test changes here stays
    // changed until TearDown resets it.
    VNLog::Logger& m_logger{GetGlobalLogger()};
    std::vector<std::string> m_lines;
    std::vector<std::pair<std::string, bool>> m_reports; //!< message, is_error

    void SetUp() override
    {
        LoggingOptionsTest::SetUp();
        m_logger.DetachDebugFile();
        // This callback and the message handler below capture the fixture, so neither may be
        // called once the fixture is destroyed.
        m_logger.PushBackCallback([this](const std::string& line) { m_lines.push_back(line); });
        SetInitMessageHandler(
            [this](const bilingual_str& message, bool is_error) { m_reports.emplace_back(message.untranslated, is_error); });
    }
    // Undoes in the global state what Start and the tests set: handler, file, categories, output
    // switches, timestamps, path and mock clock. A setting newly changed by a test needs its reset
    // here, or later tests will inherit it.
    void TearDown() override
    {
        SetInitMessageHandler(nullptr);
        m_logger.DetachDebugFile();
        m_logger.DisableCategoryFlags(VNLog::ALL);
        m_logger.m_to_console = false;
        m_logger.m_to_file = false;
        m_logger.m_timestamps = true;
        m_logger.SetFilePath({});
        // Zero ends the fixed time and brings back the real clock.
        SetMockTime(0);
        LoggingOptionsTest::TearDown();
    }
    //! Loads the words, applies them to the global logger and starts logging.
    bool Start(const std::vector<std::string>& words)
    {
        Load(words);
        return StartLoaded();
    }
    //! Applies the options already loaded to the global logger and starts logging.
    bool StartLoaded()
    {
        init::ApplyLoggingOptions(m_args, m_logger);
        // Has to follow ApplyLoggingOptions, which turns the console on by default and would undo
        // it. The tests read lines from the callback or the file instead.
        m_logger.m_to_console = false;
        // Comes before StartLogging, because the decision to shrink an old debug log depends on
        // which categories are enabled.
        EXPECT_TRUE(init::ApplyLogCategories(m_args));
        return init::StartLogging(m_args);
    }
    // Joins the captured lines, so a test can search for a text without knowing its position among
    // the start-up messages.
    std::string Captured() const
    {
        std::string all;
        for (const std::string& line : m_lines) all += line;
        return all;
    }
    std::string Path(const char* name) const { return (m_dir / name).Utf8String(); }
};

TEST_F(StartLoggingTest, WritesTheStartUpLinesIntoTheDebugLog)
{
    ASSERT_TRUE(Start({"-rpcpassword=hunter2"}));
    const std::string log{ReadFile(m_dir / "debug.log")};
    for (const std::string& expected : {
             "Default data directory " + (m_dir / "xdg" / "Orrindel").Utf8String() + "\n",
             "Using data directory " + m_dir.Utf8String() + "\n",
             "Config file: " + Path("orrindel.conf") + " (not found, skipping)\n",
             "R/W Config file: " + Path("orrindel_rw.conf") + " (not found, skipping)\n",
             std::string{"Command-line arg: rpcpassword=****\n"},
         }) {
        EXPECT_NE(log.find(expected), std::string::npos) << expected << "\n" << log;
    }
    // The name of the option may be logged, its value nowhere in the file.
    EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
    // Timestamps are on by default, so no separate start-up time.
    EXPECT_EQ(log.find("Startup time:"), std::string::npos) << log;
    // Default configuration files that are absent are merely noted in the log. Only files named by
    // the user lead to a warning, as MissingNamedConfigFilesAreWarnings shows.
    EXPECT_TRUE(m_reports.empty());
}

TEST_F(StartLoggingTest, StartupTimeWithoutTimestamps)
{
    // Set before Start, since the line is written while logging starts. 1700000000 seconds are
    // 19675 whole days, which reach 2023-11-14, plus 80000 seconds, which are 22:13:20.
    SetMockTime(1700000000);
    ASSERT_TRUE(Start({"-nologtimestamps"}));
    EXPECT_NE(Captured().find("Startup time: 2023-11-14T22:13:20Z\n"), std::string::npos) << Captured();
}

TEST_F(StartLoggingTest, ExistingConfigFiles)
{
    // Empty files are enough: only their existence changes the message.
    WriteFile(m_dir / "orrindel.conf", "");
    WriteFile(m_dir / "orrindel_rw.conf", "");
    ASSERT_TRUE(Start({}));
    // The newline directly after the path matters, as it rules out a "(not found, skipping)"
    // suffix.
    EXPECT_NE(Captured().find("Config file: " + Path("orrindel.conf") + "\n"), std::string::npos) << Captured();
    EXPECT_NE(Captured().find("R/W Config file: " + Path("orrindel_rw.conf") + "\n"), std::string::npos) << Captured();
}

TEST_F(StartLoggingTest, NegatedConfigFile)
{
    ASSERT_TRUE(Start({"-noconf"}));
    EXPECT_NE(Captured().find("Config file: <disabled>\n"), std::string::npos) << Captured();
}

TEST_F(StartLoggingTest, MissingNamedConfigFilesAreWarnings)
{
    // A named configuration file must exist while it is read; it can still be gone by the time
    // logging starts.
    WriteFile(m_dir / "missing.conf", "");
    // Loading and starting are separate steps here so that the file can vanish in between. The R/W
    // file never exists, which reading accepts.
    Load({"-conf=" + Path("missing.conf"), "-confrw=" + Path("missing_rw.conf")});
    fs::remove(m_dir / "missing.conf");
    // Missing files do not stop the start; they are reported with is_error false, the plain file
    // before the R/W one.
    ASSERT_TRUE(StartLoaded());
    const std::vector<std::pair<std::string, bool>> expected{
        {"The specified config file " + Path("missing.conf") + " does not exist", false},
        {"The specified R/W config file " + Path("missing_rw.conf") + " does not exist", false},
    };
    EXPECT_EQ(m_reports, expected);
}

TEST_F(StartLoggingTest, NegatedDebugLogFileOpensNothing)
{
    // Without a file, logging still starts and the lines reach the callback.
    ASSERT_TRUE(Start({"-nodebuglogfile"}));
    EXPECT_FALSE(fs::exists(m_dir / "debug.log"));
    EXPECT_NE(Captured().find("Using data directory "), std::string::npos);
}

TEST_F(StartLoggingTest, UnopenableDebugLogFileIsAnInitError)
{
    // The parent directories do not exist, so the file cannot be created.
    const std::string path{Path("no/such/dir/debug.log")};
    // Logged before the start, so it has to wait in the logger's buffer and must still be there
    // after the failure.
    LogInfo("an early line\n");
    EXPECT_FALSE(Start({"-debuglogfile=" + path}));
    const std::vector<std::pair<std::string, bool>> expected{{"Could not open debug log file " + path, true}};
    EXPECT_EQ(m_reports, expected);
    // Still buffering: nothing reached the callback, the lines wait in memory.
    EXPECT_TRUE(m_lines.empty());
    EXPECT_GT(m_logger.EarlyLineCount(), 0u);
}

TEST_F(StartLoggingTest, ShrinksALargeDebugLogUnlessDebugging)
{
    // Without an explicit option, shrinking depends on the categories left after exclusions: net
    // enabled and then excluded counts as not debugging. "-shrinkdebugfile" or its negation
    // overrides that default either way.
    const struct {
        std::vector<std::string> words;
        bool shrunk;
    } cases[]{
        {{}, true},
        {{"-debug=net"}, false},
        {{"-debug=net", "-debugexclude=net"}, true},
        {{"-debug=net", "-shrinkdebugfile"}, true},
        {{"-noshrinkdebugfile"}, false},
    };
    // Parentheses select the constructor taking a count and a character; braces would be read as a
    // list of characters.
    const std::string big(VNLog::Logger::SHRINK_THRESHOLD_BYTES + 1000, 'x');
    for (const auto& c : cases) {
        // Written anew each time, because the case before has shrunk the file or appended to it.
        WriteFile(m_dir / "debug.log", big);
        ASSERT_TRUE(Start(c.words));
        const uint64_t size{fs::file_size(m_dir / "debug.log")};
        const std::string label{c.words.empty() ? "(none)" : c.words.back()};
        if (c.shrunk) {
            // The 100000 bytes leave room for the start-up lines that follow the part kept.
            EXPECT_LT(size, VNLog::Logger::SHRINK_KEEP_BYTES + 100000) << label;
        } else {
            // The old content is still there and start-up lines were appended, so the file has
            // grown.
            EXPECT_GT(size, big.size()) << label;
        }
        // Returns the global logger to buffering, so that the next case can start it again, and
        // clears the categories, which would otherwise count as debugging there.
        m_logger.DetachDebugFile();
        m_logger.DisableCategoryFlags(VNLog::ALL);
    }
}

// Sets up rate limiting with the global logger and a scheduler that no thread services: a queued
// task never runs and can be counted.
class RateLimitSetUpTest : public GlobalLogger
{
protected:
    ArgsManager m_args;
    CScheduler m_scheduler;

    void SetUp() override
    {
        GlobalLogger::SetUp();
        init::RegisterLoggingOptions(m_args);
    }
    // Returns the number of waiting tasks and passes the time of the first one out through `due`;
    // the time of the last is dropped.
    size_t QueuedTasks(std::chrono::steady_clock::time_point& due) const
    {
        std::chrono::steady_clock::time_point last;
        return m_scheduler.GetQueueInfo(due, last);
    }
};

TEST_F(RateLimitSetUpTest, DisabledLogsAndSchedulesNothing)
{
    ASSERT_EQ(Parse(m_args, {"-nologratelimit"}), "");
    init::SetUpLogRateLimiting(m_args, m_scheduler);
    std::chrono::steady_clock::time_point due;
    EXPECT_EQ(QueuedTasks(due), 0u);
    ASSERT_EQ(m_lines.size(), 1u);
    EXPECT_EQ(m_lines[0], "Log rate limiting disabled\n");
}

TEST_F(RateLimitSetUpTest, EnabledByDefaultWithAnHourlyMebibyteBudget)
{
    ASSERT_EQ(Parse(m_args, {}), "");
    // Taken before the set-up, so the distance to the due time cannot be less than the full hour.
    // The upper bound allows ten seconds for a slow machine.
    const auto before{std::chrono::steady_clock::now()};
    init::SetUpLogRateLimiting(m_args, m_scheduler);
    std::chrono::steady_clock::time_point due;
    ASSERT_EQ(QueuedTasks(due), 1u);
    EXPECT_GE(due - before, std::chrono::seconds{3600});
    EXPECT_LE(due - before, std::chrono::seconds{3610});

    // One location may log just over 1 MiB before it is held back.
    const std::string text(1000, 'a');
    // A line is 1000 characters and a newline, so 1100 of them make 1101100 bytes, more than the
    // 1048576 allowed. One call in a loop keeps them at a single source location; several
    // statements would each have a budget of their own.
    for (int i = 0; i < 1100; ++i) LogInfo("%s\n", text);
    // Stays empty if no such line was logged, and then the check below fails.
    std::string warning;
    for (const std::string& line : m_lines) {
        if (line.find("Excessive logging detected") != std::string::npos) warning = line;
    }
    EXPECT_NE(warning.find(">1048576 bytes logged during the last time window of 3600s."), std::string::npos) << warning;
}

} // namespace

namespace {

TEST_F(StartLoggingTest, ConfigPathThatIsADirectoryIsAWarningLine)
{
    // Reading refuses a directory, so it appears only after the files were read.
    Load({});
    // Takes the place of the configuration file with a directory of the same name; StartLogging
    // still succeeds and only logs a warning line.
    fs::create_directories(m_dir / "orrindel.conf");
    ASSERT_TRUE(StartLoaded());
    EXPECT_NE(Captured().find("[warning] Config file: " + Path("orrindel.conf") + " (is directory, not file)\n"),
              std::string::npos)
        << Captured();
}

} // namespace
