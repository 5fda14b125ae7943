// The node's logger: categories and levels, line composition, the early buffer, the debug log file,
// the per-location rate limiter and the log-call front end used by every subsystem.
//
// This header is included nearly everywhere. It keeps the front end small: a statement's template
// instance only binds its values and calls out-of-line code, which does the formatting.

#ifndef ORRINDEL_LOGGING_H
#define ORRINDEL_LOGGING_H

#include <textformat.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace fs {
class path;
} // namespace fs

namespace VNLog {

//! Category bits of a log line. A call site names exactly one category, or ALL for lines that belong
//! to every category. Bit 24 and bits 29 to 63 have no name.
enum LogFlags : uint64_t {
    NONE = 0,
    NET = uint64_t{1} << 0,
    TOR = uint64_t{1} << 1,
    MEMPOOL = uint64_t{1} << 2,
    HTTP = uint64_t{1} << 3,
    BENCH = uint64_t{1} << 4,
    ZMQ = uint64_t{1} << 5,
    WALLETDB = uint64_t{1} << 6,
    RPC = uint64_t{1} << 7,
    ESTIMATEFEE = uint64_t{1} << 8,
    ADDRMAN = uint64_t{1} << 9,
    SELECTCOINS = uint64_t{1} << 10,
    REINDEX = uint64_t{1} << 11,
    CMPCTBLOCK = uint64_t{1} << 12,
    RAND = uint64_t{1} << 13,
    PRUNE = uint64_t{1} << 14,
    PROXY = uint64_t{1} << 15,
    MEMPOOLREJ = uint64_t{1} << 16,
    LIBEVENT = uint64_t{1} << 17,
    COINDB = uint64_t{1} << 18,
    QT = uint64_t{1} << 19,
    LEVELDB = uint64_t{1} << 20,
    VALIDATION = uint64_t{1} << 21,
    I2P = uint64_t{1} << 22,
    IPC = uint64_t{1} << 23,
    BLOCKSTORAGE = uint64_t{1} << 25,
    TXRECONCILIATION = uint64_t{1} << 26,
    SCAN = uint64_t{1} << 27,
    TXPACKAGES = uint64_t{1} << 28,
    ALL = ~uint64_t{0},
};

//! Severity of a line, in ascending order. Info and above are always written.
enum class Level : int32_t {
    Trace = 0,
    Debug = 1,
    Info = 2,
    Warning = 3,
    Error = 4,
};

//! Resolves a category name ("net", ...). "", "1" and "all" give ALL. Exact and case-sensitive.
//! Returns false, leaving `flag` untouched, for an unknown name.
bool LookupCategoryFlag(std::string_view name, LogFlags& flag);

//! "trace", "debug", "info", "warning" or "error" (exact, case-sensitive); nothing otherwise.
std::optional<Level> ParseLevelName(std::string_view name);

//! The name of a level. A value outside 0..4 is a programming error (assertion).
std::string LevelName(Level level);

//! Copies `text`, replacing the bytes 0x00-0x1F (except the newline) and 0x7F by "\x%02x".
std::string EscapeLogText(std::string_view text);

//! Makes writes to a closed pipe or socket fail with EPIPE instead of killing the process.
//! Start-up calls this once, before any other thread runs, so that a console whose reader went away
//! cannot end the daemon through a log line.
void IgnoreBrokenPipeSignal();

//! One entry of the category listing.
struct CategoryState {
    std::string name;
    bool enabled;
};

class LogRateLimiter;

//! The process-wide logger (reach it through GetGlobalLogger()).
//!
//! It starts buffering: lines are kept in a capped memory buffer until StartLogging() opens the
//! outputs and replays them. Every line is written under the logger's mutex, so lines never
//! interleave and all outputs see the same order.
//!
//! Thread safety: all methods may be called from any thread, except that the option flags
//! (m_to_console ... m_tag_always) and the file path are plain values set once at start-up before
//! other threads log, and SwitchOffLogging() may only run while no other thread logs.
//! Print callbacks run with the logger's mutex held and must not log.
class Logger
{
public:
    using PrintCallback = std::function<void(const std::string&)>;
    using CallbackId = uint64_t;

    Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;
    ~Logger();

    // --- Categories and levels ---------------------------------------------------------------

    void EnableCategoryFlags(LogFlags flags) { m_enabled_categories.fetch_or(flags); }
    void DisableCategoryFlags(LogFlags flags) { m_enabled_categories.fetch_and(~uint64_t{flags}); }
    //! Return false, changing nothing, for an unknown name.
    bool EnableCategoryByName(std::string_view name);
    bool DisableCategoryByName(std::string_view name);
    //! True when any of `flags` is enabled.
    bool IsCategoryEnabled(LogFlags flags) const { return (m_enabled_categories.load() & flags) != 0; }
    bool NoCategoryEnabled() const { return m_enabled_categories.load() == 0; }
    //! The enabled categories as a bit mask.
    uint64_t GetCategoryMask() const { return m_enabled_categories.load(); }

    //! The filter asked by debug and trace call sites before they compute anything. Info and above
    //! pass with one comparison; a disabled category costs one atomic load; only an enabled
    //! category at Debug or Trace takes the logger's mutex for its threshold.
    bool IsCategoryLevelEnabled(LogFlags category, Level level) const
    {
        if (level > Level::Debug) return true;
        if ((m_enabled_categories.load() & category) == 0) return false;
        return level >= CategoryThreshold(category);
    }

    //! Only "trace", "debug" and "info" are accepted as minimum levels.
    bool SetDefaultLevelByName(std::string_view level_name);
    bool SetCategoryLevelByName(std::string_view category_name, std::string_view level_name);

    //! One entry per named category, in name order.
    std::vector<CategoryState> ListCategoryStates() const;
    //! The category names of ListCategoryStates(), joined with ", ".
    std::string ListCategoryNames() const;
    //! The settable level names: "info, debug, trace".
    std::string ListLevelNames() const;

    // --- Line output ---------------------------------------------------------------------------

    //! True when a line would go anywhere: buffering, console, file or a callback.
    bool IsEnabled() const;
    bool Enabled() const { return IsEnabled(); }

    //! Writes one line (text already formatted) under the logger's mutex.
    void WriteLogLine(std::string_view text, std::source_location&& source, LogFlags category, Level level,
                      bool should_ratelimit);

    //! Turns an escaped text into the full line: timestamp, thread name, source location, tag,
    //! text and a final newline. Reads only the option flags.
    void ComposeLogLine(std::string& line, LogFlags category, Level level, const std::source_location& source,
                        std::string_view thread_name, int64_t now_ns, int64_t mock_time_s) const;
    //! "" when timestamps are off; otherwise the UTC time (with ".%06dZ" micros and a mock-time
    //! note as configured) and one blank.
    std::string FormatTimestamp(int64_t now_ns, int64_t mock_time_s) const;
    //! "[body] ", or "" for an info line without a category (unless m_tag_always).
    std::string FormatCategoryLevelTag(LogFlags category, Level level) const;

    //! Adds an output, called with every written line. Callbacks must not log.
    CallbackId PushBackCallback(PrintCallback callback);
    void DeleteCallback(CallbackId id);

    //! Installs (or with nullptr removes) the rate limiter, releasing the previous one.
    void SetRateLimiting(std::shared_ptr<LogRateLimiter> limiter);

    // --- Debug log file ------------------------------------------------------------------------

    //! Path of the debug log file (empty when file output is off). Set at start-up only.
    const fs::path& FilePath() const;
    void SetFilePath(const fs::path& path);

    //! Leaves the buffering state: opens the file (when m_to_file), writes the run separator, the
    //! early-buffer overflow line and the buffered lines. Returns false, staying in the buffering
    //! state with its lines, when the file cannot be opened. Must be called while buffering.
    bool StartLogging();
    //! Trims the file to its last 10000000 bytes when it is larger than 11000000 bytes. The kept
    //! tail is written to a temporary file, made durable and renamed over the log, so a crash or a
    //! failed write leaves either the old or the new file, never a truncated one. Never fails
    //! visibly. Call only while the logger holds no stream on the file (before StartLogging).
    void ShrinkDebugFile();
    //! Closes the file and returns to buffering with an empty buffer and no callbacks.
    void DetachDebugFile();
    //! Starts logging with every output off. Requires buffering and no callbacks; only while no
    //! other thread logs.
    bool SwitchOffLogging();

    //! Asks the next file write to reopen the file first (after log rotation).
    void RequestReopen() { m_reopen_requested = true; }

    //! Bytes charged per line in the early buffer: 144 plus the heap blocks of text and thread name.
    static uint64_t BufferedLineCharge(const std::string& text, const std::string& thread_name);

    //! Early-buffer accounting, for diagnostics and tests.
    uint64_t EarlyUsageBytes() const;
    uint64_t EarlyLinesDropped() const;
    size_t EarlyLineCount() const;

    static constexpr uint64_t DEFAULT_EARLY_LIMIT_BYTES{1000000};
    static constexpr uint64_t SHRINK_THRESHOLD_BYTES{11000000};
    static constexpr uint64_t SHRINK_KEEP_BYTES{10000000};

    //! Minimum level of enabled categories without an entry of their own.
    std::atomic<Level> m_default_level{Level::Debug};
    //! Enabled categories; read lock-free by the filter and by other subsystems.
    std::atomic<uint64_t> m_enabled_categories{0};

    // Options, set once at start-up before other threads log.
    bool m_to_console{false};
    bool m_to_file{false};
    bool m_timestamps{true};
    bool m_timestamp_micros{false};
    bool m_thread_names{false};
    bool m_source_locations{false};
    bool m_tag_always{false};

private:
    //! The mutex, the file stream, the early buffer, the callbacks, the per-category levels and
    //! the limiter; kept out of this header, which nearly every unit includes.
    struct Impl;

    //! Minimum level for an enabled category: its own entry, else m_default_level. Takes the mutex.
    Level CategoryThreshold(LogFlags category) const;
    //! Caller holds the mutex.
    void LogPrintStr_(std::string_view text, std::source_location&& source, LogFlags category, Level level,
                      bool should_ratelimit);
    //! Caller holds the mutex.
    void WriteToFile(const std::string& line);

    const std::unique_ptr<Impl> m_impl;
    std::atomic<bool> m_reopen_requested{false};
};

namespace detail {
//! Renders `fmt` with the bound values; on a format error returns the fixed error line instead.
//! Never throws textformat::format_error.
std::string FormatLogMessage(const char* fmt, const textformat::detail::ArgBinding* args, int count);
} // namespace detail

} // namespace VNLog

//! The process-wide logger, created on first use and never destroyed.
VNLog::Logger& GetGlobalLogger();

//! The front end of every log statement: when the logger has any output, formats `fmt` with `args`
//! and hands the line to the logger. A format string that does not fit the values logs the line
//! "Error \"<reason>\" while formatting log message: <fmt>" instead; nothing is thrown for it.
//! The values are read in place, never copied.
template <typename... Args>
void FormatAndLogLine(std::source_location&& source, VNLog::LogFlags category, VNLog::Level level,
                      bool should_ratelimit, const char* fmt, const Args&... args)
{
    VNLog::Logger& logger{GetGlobalLogger()};
    if (!logger.IsEnabled()) return;
    std::string message;
    if constexpr (sizeof...(Args) == 0) {
        message = VNLog::detail::FormatLogMessage(fmt, nullptr, 0);
    } else {
        const textformat::detail::ArgBinding bindings[]{textformat::detail::Bind(args)...};
        message = VNLog::detail::FormatLogMessage(fmt, bindings, int{sizeof...(Args)});
    }
    GetGlobalLogger().WriteLogLine(message, std::move(source), category, level, should_ratelimit);
}

namespace VNLog::detail {
//! The statement forms below check at build time that the format string has one conversion per value.
template <typename... Args>
void LogChecked(std::source_location&& source, LogFlags category, Level level, bool should_ratelimit,
                util::ConstevalFormatString<sizeof...(Args)> fmt, const Args&... args)
{
    FormatAndLogLine(std::move(source), category, level, should_ratelimit, fmt.fmt, args...);
}
} // namespace VNLog::detail

// Statement kinds. The unconditional lines evaluate their values always; the category lines ask the
// filter first and evaluate nothing when it refuses.

#define LogInfo(...) \
    ::VNLog::detail::LogChecked(std::source_location::current(), ::VNLog::ALL, ::VNLog::Level::Info, true, __VA_ARGS__)
#define LogWarning(...) \
    ::VNLog::detail::LogChecked(std::source_location::current(), ::VNLog::ALL, ::VNLog::Level::Warning, true, __VA_ARGS__)
#define LogError(...) \
    ::VNLog::detail::LogChecked(std::source_location::current(), ::VNLog::ALL, ::VNLog::Level::Error, true, __VA_ARGS__)
//! A line of all categories that is never rate-limited (the new-tip line, the limiter's own notice).
#define LogUnlimited(level, ...) \
    ::VNLog::detail::LogChecked(std::source_location::current(), ::VNLog::ALL, (level), false, __VA_ARGS__)

//! A category line at a level chosen by the caller; rate-limited from Info upward.
#define LogPrintLevel(category, level, ...)                                                                  \
    do {                                                                                                    \
        const ::VNLog::LogFlags vnlog_category_{(category)};                                                \
        const ::VNLog::Level vnlog_level_{(level)};                                                         \
        if (GetGlobalLogger().IsCategoryLevelEnabled(vnlog_category_, vnlog_level_)) {                      \
            ::VNLog::detail::LogChecked(std::source_location::current(), vnlog_category_, vnlog_level_,     \
                                        vnlog_level_ >= ::VNLog::Level::Info, __VA_ARGS__);                 \
        }                                                                                                   \
    } while (0)
#define LogDebug(category, ...) LogPrintLevel(category, ::VNLog::Level::Debug, __VA_ARGS__)
#define LogTrace(category, ...) LogPrintLevel(category, ::VNLog::Level::Trace, __VA_ARGS__)

#endif // ORRINDEL_LOGGING_H
