/*
 * Moves the logging options from the argument store into the logger, then opens the log and writes
 * the opening lines of a run. The steps share state through the logger's fields:
 * ApplyLoggingOptions sets the file, console and timestamp switches, and StartLogging reads some
 * of them back, along with the category state, to decide whether to shrink the file and log a
 * start time. Called too early, StartLogging would act on the logger's previous settings. Bad
 * categories or levels come back as a result for the caller to handle, while a log file that
 * cannot be opened is reported here.
 */
#include <init/common.h>

#include <clientversion.h>
#include <common/args.h>
#include <init/report.h>
#include <logging.h>
#include <logging/options.h>
#include <logging/ratelimit.h>
#include <scheduler.h>
#include <textformat.h>
#include <util/fs.h>
#include <util/time.h>
#include <util/translation.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <system_error>

namespace init {

namespace {

// These defaults feed both the help texts and the reads of the options, so the value a user is
// told and the value applied cannot drift apart. Keep using the constant in both places when
// changing one.
constexpr const char* DEFAULT_DEBUGLOGFILE{"debug.log"};
constexpr bool DEFAULT_LOGIPS{false};
constexpr bool DEFAULT_LOGTIMESTAMPS{true};
constexpr bool DEFAULT_LOGTHREADNAMES{false};
constexpr bool DEFAULT_LOGSOURCELOCATIONS{false};
constexpr bool DEFAULT_LOGTIMEMICROS{false};
constexpr bool DEFAULT_LOGLEVELALWAYS{false};
constexpr bool DEFAULT_LOGRATELIMIT{true};

//! Per source location and window: enough for any honest burst, small enough that one location
//! cannot fill the disk.
constexpr uint64_t RATELIMIT_BUDGET_BYTES{1024 * 1024};
// One hour. With the budget above, a source location may log 1024 * 1024 = 1,048,576 bytes per
// window.
constexpr std::chrono::seconds RATELIMIT_WINDOW{3600};

//! Help text of a boolean switch: `fmt` holds one %u, filled with the default as 0 or 1.
std::string SwitchHelp(util::ConstevalFormatString<1> fmt, bool default_value)
{
    // The bool is widened to match %u, so a default of true appears in the help as 1 and false as
    // 0.
    return textformat::format(fmt, unsigned{default_value});
}

//! Errors and warnings treat a path that cannot be inspected as absent.
bool PathIsDirectory(const fs::path& path)
{
    // The error_code overload does not throw on a file system error; it returns false, and the
    // code itself is dropped on purpose.
    std::error_code ec;
    return fs::is_directory(path, ec);
}

bool PathExists(const fs::path& path)
{
    // As above, a failed lookup (for example a parent directory without search permission) gives
    // false instead of an exception that would end start-up.
    std::error_code ec;
    return fs::exists(path, ec);
}

//! Logs which configuration file is in use: "<label>: <path>" when it exists, "<label>: <path> (not
//! found, skipping)" when it is the unnamed default; a file named by `option` that is missing gets
//! the init warning `missing`, since the user asked for it.
void LogConfigFile(const ArgsManager& args, const fs::path& path, const std::string& option, const char* label,
                   const util::BilingualPattern<1>& missing)
{
    if (PathExists(path)) {
        LogInfo("%s: %s\n", label, PathToUtf8String(path));
    } else if (args.IsOptionGiven(option)) {
        // A missing file is a warning, not a failure: this function returns nothing, so
        // StartLogging carries on after it.
        ReportInitWarning(textformat::FormatBilingual(missing, PathToUtf8String(path)));
    } else {
        LogInfo("%s: %s (not found, skipping)\n", label, PathToUtf8String(path));
    }
}

} // namespace

void RegisterLoggingOptions(ArgsManager& args)
{
    constexpr uint32_t ANY{ArgsManager::ANY_VALUE};
    constexpr ArgGroup DEBUG{ArgGroup::DEBUG_OPTIONS};
    // Read for the help texts of "-debug" and "-loglevel" alone; registering options changes no
    // logger setting.
    const VNLog::Logger& logger{GetGlobalLogger()};

    args.AddArg("-debuglogfile=<file>",
                textformat::format("Specify location of debug log file (default: %s). Relative paths will be prefixed "
                                   "by a net-specific datadir location. Pass -nodebuglogfile to disable writing the "
                                   "log to a file.",
                                   DEFAULT_DEBUGLOGFILE),
                ANY, ArgGroup::GENERAL_OPTIONS);
    args.AddArg("-debug=<category>", VNLog::DebugOptionHelp(logger), ANY, DEBUG);
    args.AddArg("-debugexclude=<category>",
                "Exclude debug and trace logging for a category. Can be used in conjunction with -debug=1 to output "
                "debug and trace logging for all categories except the specified category. This option can be "
                "specified multiple times to exclude multiple categories. This takes priority over \"-debug\"",
                ANY, DEBUG);
    args.AddArg("-logips", SwitchHelp("Include IP addresses in debug output (default: %u)", DEFAULT_LOGIPS), ANY, DEBUG);
    // Unlike its neighbours this option needs a value and has no negated form, since a bare
    // "-loglevel" would name no level to apply.
    args.AddArg("-loglevel=<level>|<category>:<level>", VNLog::LogLevelOptionHelp(logger),
                ArgsManager::DEBUG_HELP_ONLY | ArgsManager::VALUE_REQUIRED | ArgsManager::NO_NEGATION, DEBUG);
    args.AddArg("-logtimestamps",
                SwitchHelp("Prepend debug output with timestamp (default: %u)", DEFAULT_LOGTIMESTAMPS), ANY, DEBUG);
    args.AddArg("-logthreadnames",
                SwitchHelp("Prepend debug output with name of the originating thread (default: %u)",
                           DEFAULT_LOGTHREADNAMES),
                ANY, DEBUG);
    args.AddArg("-logsourcelocations",
                SwitchHelp("Prepend debug output with name of the originating source location (source file, line "
                           "number and function name) (default: %u)",
                           DEFAULT_LOGSOURCELOCATIONS),
                ANY, DEBUG);
    args.AddArg("-logtimemicros",
                SwitchHelp("Add microsecond precision to debug timestamps (default: %u)", DEFAULT_LOGTIMEMICROS),
                ArgsManager::DEBUG_HELP_ONLY | ANY, DEBUG);
    args.AddArg("-loglevelalways",
                SwitchHelp("Always prepend a category and level (default: %u)", DEFAULT_LOGLEVELALWAYS), ANY, DEBUG);
    args.AddArg("-logratelimit",
                SwitchHelp("Apply rate limiting to unconditional logging to mitigate disk-filling attacks (default: %u)",
                           DEFAULT_LOGRATELIMIT),
                ArgsManager::DEBUG_HELP_ONLY | ANY, DEBUG);
    // The default depends on "-daemon", so the text spells out the condition instead of going
    // through SwitchHelp, which can show just a fixed 0 or 1.
    args.AddArg("-printtoconsole",
                "Send trace/debug info to console (default: 1 when no -daemon. To disable logging to file, set "
                "-nodebuglogfile)",
                ANY, DEBUG);
    // This default is also worked out at run time, in StartLogging, from the categories enabled by
    // then.
    args.AddArg("-shrinkdebugfile", "Shrink debug log file on client startup (default: 1 when no -debug)", ANY, DEBUG);
}

void ApplyLoggingOptions(const ArgsManager& args, VNLog::Logger& logger)
{
    logger.m_to_file = !args.IsOptionNegated("-debuglogfile");
    // An unset option yields "debug.log", which is then resolved like a relative path typed by the
    // user; an absolute path is meant to stay as given.
    logger.SetFilePath(AbsolutePathForConfigValue(
        args, args.GetPathOption("-debuglogfile", fs::PathFromString(DEFAULT_DEBUGLOGFILE)), /*net_specific=*/true));
    // The default is the opposite of "-daemon": with "-daemon" alone the console is off, with
    // neither option it is on, and with "-daemon -printtoconsole" the explicit switch wins and it
    // is on.
    logger.m_to_console = args.GetBoolOption("-printtoconsole", !args.GetBoolOption("-daemon", false));
    logger.m_timestamps = args.GetBoolOption("-logtimestamps", DEFAULT_LOGTIMESTAMPS);
    logger.m_timestamp_micros = args.GetBoolOption("-logtimemicros", DEFAULT_LOGTIMEMICROS);
    logger.m_thread_names = args.GetBoolOption("-logthreadnames", DEFAULT_LOGTHREADNAMES);
    logger.m_source_locations = args.GetBoolOption("-logsourcelocations", DEFAULT_LOGSOURCELOCATIONS);
    logger.m_tag_always = args.GetBoolOption("-loglevelalways", DEFAULT_LOGLEVELALWAYS);
    // A process-wide variable, not a member: passing another logger still changes this setting for
    // the whole process.
    VNLog::g_log_ip_addresses = args.GetBoolOption("-logips", DEFAULT_LOGIPS);
}

// In the start-up order this runs before StartLogging, so the line waits in the logger's buffer
// until the outputs are opened.
void LogPackageVersion()
{
    LogInfo("Orrindel version %s\n", FullVersionString() + " (release build)");
}

util::Result<void> ApplyLogCategories(const ArgsManager& args, VNLog::Logger& logger)
{
    return VNLog::ApplyLogCategories(logger, args.GetStringList("-debug"), args.GetStringList("-debugexclude"));
}

util::Result<void> ApplyLogLevels(const ArgsManager& args, VNLog::Logger& logger)
{
    return VNLog::ApplyLogLevels(logger, args.GetStringList("-loglevel"));
}

bool StartLogging(const ArgsManager& args)
{
    VNLog::Logger& logger{GetGlobalLogger()};
    // Shrinking comes before the logger opens the file below. With no category enabled the default
    // is to shrink; after "-debug=1" NoCategoryEnabled is false and the old log is kept, unless
    // "-shrinkdebugfile" says otherwise.
    if (logger.m_to_file) {
        // Categories are final by now, so the default follows "-debug" and "-debugexclude".
        if (args.GetBoolOption("-shrinkdebugfile", logger.NoCategoryEnabled())) logger.ShrinkDebugFile();
    }
    // Called even when file output is off, because this also ends the buffering for the console.
    if (!logger.StartLogging()) {
        return ReportInitError(bilingual_str::FromPlainText(
            textformat::format("Could not open debug log file %s", PathToUtf8String(logger.FilePath()))));
    }

    // With timestamps on, the log lines carry the time themselves, so the start time is written
    // just when they are off.
    if (!logger.m_timestamps) LogInfo("Startup time: %s\n", FormatUtcDateTime(GetTimeSeconds()));
    LogInfo("Default data directory %s\n", PathToUtf8String(DefaultDataDirectory()));
    LogInfo("Using data directory %s\n", PathToUtf8String(args.GetDataDirectory(/*network=*/true)));

    const fs::path config_file{args.GetConfigFilePath()};
    // The order of these tests matters: negation comes first because there is then no file to look
    // for, and the directory test precedes LogConfigFile because a directory also exists and would
    // be logged as a usable file.
    if (args.IsOptionNegated("-conf")) {
        LogInfo("Config file: <disabled>\n");
    } else if (PathIsDirectory(config_file)) {
        LogWarning("Config file: %s (is directory, not file)\n", PathToUtf8String(config_file));
    } else {
        LogConfigFile(args, config_file, "-conf", "Config file", _("The specified config file %s does not exist"));
    }
    // Same rule as for the main file: a missing default is merely noted, a missing file the user
    // named gets a warning.
    LogConfigFile(args, args.GetRWConfigFilePath(), "-confrw", "R/W Config file",
                  _("The specified R/W config file %s does not exist"));

    args.LogArgs();
    return true;
}

void SetUpLogRateLimiting(const ArgsManager& args, CScheduler& scheduler)
{
    // Returning here installs no limiter and schedules no task.
    if (!args.GetBoolOption("-logratelimit", DEFAULT_LOGRATELIMIT)) {
        LogInfo("Log rate limiting disabled\n");
        return;
    }
    // The limiter does not know the scheduler; it receives this callback to register its periodic
    // reset. The scheduler is captured by reference. Intervals arrive in milliseconds, so the
    // one-hour window corresponds to 3,600,000.
    GetGlobalLogger().SetRateLimiting(VNLog::LogRateLimiter::Create(
        [&scheduler](std::function<void()> task, std::chrono::milliseconds interval) {
            scheduler.scheduleEvery(std::move(task), interval);
        },
        RATELIMIT_BUDGET_BYTES, RATELIMIT_WINDOW));
}

} // namespace init
