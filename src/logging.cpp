/*
 * Turns log calls into prefixed text lines and sends them to the console, a log file and
 * registered callbacks. Lines are first held in a bounded memory buffer; StartLogging opens the
 * file and replays them, and from then on LogPrintStr_ composes and writes each line at once. A
 * rate limiter can keep a noisy source location out of the file while the other outputs still get
 * its lines. The logger's mutex guards the buffer, file handle and callbacks, and it may be held
 * while the limiter's own mutex is taken, but not the other way round.
 */
#include <logging.h>

#include <logging/ratelimit.h>

#include <crypto/siphash.h>
#include <util/fs_helpers.h>
#include <util/threadnames.h>
#include <util/time.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <csignal>
#include <cstdio>
#include <list>
#include <map>
#include <mutex>
#include <unordered_map>
#include <system_error>

namespace VNLog {
namespace {

// The table's declared size has to match its rows: an extra row does not compile, while a missing
// one leaves a zeroed entry whose null name cannot become a std::string.
struct CategoryName {
    LogFlags flag;
    const char* name;
};

// Bit order; the name map orders them by name.
constexpr std::array<CategoryName, 28> CATEGORY_TABLE{{
    {NET, "net"},
    {TOR, "tor"},
    {MEMPOOL, "mempool"},
    {HTTP, "http"},
    {BENCH, "bench"},
    {ZMQ, "zmq"},
    {WALLETDB, "walletdb"},
    {RPC, "rpc"},
    {ESTIMATEFEE, "estimatefee"},
    {ADDRMAN, "addrman"},
    {SELECTCOINS, "selectcoins"},
    {REINDEX, "reindex"},
    {CMPCTBLOCK, "cmpctblock"},
    {RAND, "rand"},
    {PRUNE, "prune"},
    {PROXY, "proxy"},
    {MEMPOOLREJ, "mempoolrej"},
    {LIBEVENT, "libevent"},
    {COINDB, "coindb"},
    {QT, "qt"},
    {LEVELDB, "leveldb"},
    {VALIDATION, "validation"},
    {I2P, "i2p"},
    {IPC, "ipc"},
    {BLOCKSTORAGE, "blockstorage"},
    {TXRECONCILIATION, "txreconciliation"},
    {SCAN, "scan"},
    {TXPACKAGES, "txpackages"},
}};

// The position in this array is the numeric value of the Level, so ParseLevelName and LevelName
// can cast between the two. A change to the enum's order needs the same change here.
constexpr std::array<const char*, 5> LEVEL_NAMES{"trace", "debug", "info", "warning", "error"};

} // namespace

// The transparent comparator std::less<> lets LookupCategoryFlag search with a string_view without
// building a std::string.
const std::map<std::string, LogFlags, std::less<>> g_log_categories{[] {
    std::map<std::string, LogFlags, std::less<>> map;
    for (const auto& [flag, name] : CATEGORY_TABLE) map.emplace(name, flag);
    return map;
}()};

// Built from g_log_categories, so it must stay below it: objects in one source file are
// initialized in the order of their definitions.
const std::unordered_map<LogFlags, std::string> LOG_CATEGORIES_BY_FLAG{[] {
    std::unordered_map<LogFlags, std::string> map;
    for (const auto& [name, flag] : g_log_categories) {
        // Two names with the same flag would leave the tag of that category ambiguous, so the
        // second insertion trips the assertion at start-up.
        const bool inserted{map.emplace(flag, name).second};
        assert(inserted);
    }
    return map;
}()};

// An empty name, "1" and "all" stand for the whole set. Matching is exact and case-sensitive, and
// flag is left untouched when the result is false.
bool LookupCategoryFlag(std::string_view name, LogFlags& flag)
{
    if (name.empty() || name == "1" || name == "all") {
        flag = ALL;
        return true;
    }
    const auto it{g_log_categories.find(name)};
    if (it == g_log_categories.end()) return false;
    flag = it->second;
    return true;
}

std::optional<Level> ParseLevelName(std::string_view name)
{
    for (size_t i{0}; i < LEVEL_NAMES.size(); ++i) {
        if (name == LEVEL_NAMES[i]) return static_cast<Level>(i);
    }
    return std::nullopt;
}

std::string LevelName(Level level)
{
    const auto index{static_cast<int32_t>(level)};
    if (index < 0 || index >= static_cast<int32_t>(LEVEL_NAMES.size())) assert(false);
    return LEVEL_NAMES[index];
}

// Keeps a message from putting control bytes into the log. Newline passes, and so do bytes from
// 0x80 up, which leaves UTF-8 text intact; a tab (0x09) becomes the four characters \x09 and DEL
// becomes \x7f.
std::string EscapeLogText(std::string_view text)
{
    static constexpr char HEX[]{"0123456789abcdef"};
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // The unsigned cast matters where char is signed: a byte such as 0xc3 would otherwise be
        // negative, compare below 0x1f and be escaped.
        const auto byte{static_cast<unsigned char>(c)};
        if ((byte > 0x1f || byte == '\n') && byte != 0x7f) {
            out.push_back(c);
        } else {
            out += "\\x";
            out.push_back(HEX[byte >> 4]);
            out.push_back(HEX[byte & 0xf]);
        }
    }
    return out;
}

// Applies to the whole process. Writing to a pipe whose reader has gone, for example stdout piped
// to a program that exited, then fails with an error instead of ending the process.
void IgnoreBrokenPipeSignal()
{
    std::signal(SIGPIPE, SIG_IGN);
}

// --- Rate limiter -------------------------------------------------------------------------------

bool LogRateLimiter::SourceStats::Charge(uint64_t bytes)
{
    // A line that does not fit also uses up what was left, so a shorter line after it cannot slip
    // through in the same window. A line exactly as long as the remainder still fits.
    if (bytes_left < bytes) {
        bytes_dropped += bytes;
        bytes_left = 0;
        return false;
    }
    bytes_left -= bytes;
    return true;
}

// Hashes just the fields that SourceLocationEqual compares, line number and file name, as equal
// keys must have equal hashes. Log calls that share a source line therefore share one budget.
size_t LogRateLimiter::SourceLocationHash::operator()(const std::source_location& loc) const noexcept
{
    const std::string_view file{loc.file_name()};
    return static_cast<size_t>(SipHasher24(0, 0)
                                   .WriteUint64(loc.line())
                                   .Write(std::span{reinterpret_cast<const unsigned char*>(file.data()), file.size()})
                                   .Finalize());
}

bool LogRateLimiter::SourceLocationEqual::operator()(const std::source_location& a,
                                                     const std::source_location& b) const noexcept
{
    // The names are compared as text because file_name() may return different pointers for the
    // same file in different translation units.
    return a.line() == b.line() && std::string_view{a.file_name()} == std::string_view{b.file_name()};
}

LogRateLimiter::LogRateLimiter(uint64_t budget_bytes, std::chrono::seconds window)
    : m_budget_bytes{budget_bytes}, m_window{window}
{
}

std::shared_ptr<LogRateLimiter> LogRateLimiter::Create(SchedulerFunction&& scheduler, uint64_t budget_bytes,
                                                       std::chrono::seconds window)
{
    auto limiter{std::make_shared<LogRateLimiter>(budget_bytes, window)};
    std::weak_ptr<LogRateLimiter> weak{limiter};
    // The task holds a weak pointer so that the scheduler does not keep the limiter alive. Once
    // the last owner has let go, lock() yields null and the task does nothing; during Reset the
    // strong pointer keeps the object in place.
    scheduler([weak] {
        if (const auto strong{weak.lock()}) strong->Reset();
    }, std::chrono::duration_cast<std::chrono::milliseconds>(window));
    return limiter;
}

// Reports BudgetExceeded once per source and window, for the first line that does not fit, and
// Suppressed after that. With a budget of 100 bytes, lines of 60, 60 and 10 bytes give InBudget
// (40 left), BudgetExceeded (0 left, 60 counted as dropped) and Suppressed (70 counted).
LogRateLimiter::ChargeStatus LogRateLimiter::ChargeSource(const std::source_location& source, const std::string& line)
{
    std::lock_guard lock{m_stats_mutex};
    auto [it, inserted]{m_stats_by_source.try_emplace(source, SourceStats{m_budget_bytes})};
    SourceStats& stats{it->second};
    // Read before Charge, which raises bytes_dropped itself; read afterwards, the first line over
    // budget would look like one already suppressed and the notice would not be written.
    const bool was_suppressed{stats.bytes_dropped > 0};
    const bool fits{stats.Charge(line.size())};
    if (was_suppressed) return ChargeStatus::Suppressed;
    if (!fits) {
        m_any_suppressed = true;
        return ChargeStatus::BudgetExceeded;
    }
    return ChargeStatus::InBudget;
}

void LogRateLimiter::Reset()
{
    // Swapping with an empty map gives every source a fresh budget, since ChargeSource creates
    // entries on demand, and lets the old figures be reported after the lock is released.
    decltype(m_stats_by_source) old_stats;
    {
        std::lock_guard lock{m_stats_mutex};
        old_stats.swap(m_stats_by_source);
        m_any_suppressed = false;
    }
    // Logging takes the logger's mutex, which must never be taken under m_stats_mutex.
    for (const auto& [source, stats] : old_stats) {
        if (stats.bytes_dropped == 0) continue;
        LogUnlimited(Level::Warning, "Restarting logging from %s:%d (%s): %d bytes were dropped during the last %ss.",
                     source.file_name(), source.line(), source.function_name(), stats.bytes_dropped,
                     int64_t{m_window.count()});
    }
}

// --- Logger: categories and levels --------------------------------------------------------------

// Named rather than anonymous: the logger's implementation, which has external linkage, holds these.
namespace detail {
// A message as it was when logged. Time and thread name are taken at the call because the replay
// happens later and on the thread that runs StartLogging; prefixes are added only then, under the
// options in force at that point.
struct BufferedLine {
    int64_t now;       //!< system clock at the call, ns since the epoch
    int64_t mock_time; //!< mock time at the call, s (0: none)
    std::string text;  //!< escaped message, no prefixes
    std::string thread_name;
    std::source_location source_location;
    LogFlags category;
    Level level;
};
} // namespace detail
using detail::BufferedLine;

struct Logger::Impl {
    // Not recursive: code that already holds it must call LogPrintStr_ rather than WriteLogLine.
    std::mutex m_mutex; //!< guards everything below
    std::FILE* m_fileout{nullptr};
    std::list<BufferedLine> m_early_lines; //!< oldest first
    // True from construction until StartLogging succeeds, and again after DetachDebugFile.
    bool m_buffering{true};
    uint64_t m_early_limit_bytes{DEFAULT_EARLY_LIMIT_BYTES};
    uint64_t m_early_usage_bytes{0}; //!< sum of the charges of m_early_lines
    uint64_t m_early_lines_dropped{0};
    std::shared_ptr<LogRateLimiter> m_rate_limiter;
    // Holds only the categories given a level of their own; CategoryThreshold falls back to
    // m_default_level for the rest.
    std::unordered_map<LogFlags, Level> m_category_levels;
    std::list<std::pair<CallbackId, PrintCallback>> m_print_callbacks;
    CallbackId m_next_callback_id{0};
    fs::path m_file_path; //!< written at start-up only, read without the mutex
};

Logger::Logger() : m_impl{std::make_unique<Impl>()} {}
// Defined here, where Impl is complete, because destroying the unique_ptr needs the full type.
Logger::~Logger() = default;

bool Logger::EnableCategoryByName(std::string_view name)
{
    LogFlags flag;
    if (!LookupCategoryFlag(name, flag)) return false;
    EnableCategoryFlags(flag);
    return true;
}

bool Logger::DisableCategoryByName(std::string_view name)
{
    LogFlags flag;
    if (!LookupCategoryFlag(name, flag)) return false;
    DisableCategoryFlags(flag);
    return true;
}

Level Logger::CategoryThreshold(LogFlags category) const
{
    std::lock_guard lock{m_impl->m_mutex};
    const auto it{m_impl->m_category_levels.find(category)};
    return it != m_impl->m_category_levels.end() ? it->second : m_default_level.load();
}

namespace {
// Accepts only levels up to Info as thresholds, so a user cannot raise one far enough to hide
// warnings or errors. ListLevelNames offers the same choices.
std::optional<Level> ParseSettableLevel(std::string_view name)
{
    const auto level{ParseLevelName(name)};
    if (!level || *level > Level::Info) return std::nullopt;
    return level;
}
} // namespace

bool Logger::SetDefaultLevelByName(std::string_view level_name)
{
    const auto level{ParseSettableLevel(level_name)};
    if (!level) return false;
    m_default_level.exchange(*level);
    return true;
}

// Both names are checked before anything is stored, so a false result leaves the levels unchanged.
bool Logger::SetCategoryLevelByName(std::string_view category_name, std::string_view level_name)
{
    LogFlags flag;
    if (!LookupCategoryFlag(category_name, flag)) return false;
    const auto level{ParseSettableLevel(level_name)};
    if (!level) return false;
    std::lock_guard lock{m_impl->m_mutex};
    m_impl->m_category_levels[flag] = *level;
    return true;
}

// Iterates the name map, so the states come out in alphabetical order, and ListCategoryNames
// inherits that order.
std::vector<CategoryState> Logger::ListCategoryStates() const
{
    std::vector<CategoryState> states;
    states.reserve(g_log_categories.size());
    for (const auto& [name, flag] : g_log_categories) states.push_back({name, IsCategoryEnabled(flag)});
    return states;
}

std::string Logger::ListCategoryNames() const
{
    std::string names;
    for (const auto& state : ListCategoryStates()) {
        if (!names.empty()) names += ", ";
        names += state.name;
    }
    return names;
}

std::string Logger::ListLevelNames() const
{
    return LevelName(Level::Info) + ", " + LevelName(Level::Debug) + ", " + LevelName(Level::Trace);
}

// --- Logger: line output ------------------------------------------------------------------------

bool Logger::IsEnabled() const
{
    std::lock_guard lock{m_impl->m_mutex};
    // Buffering counts as enabled even with no output chosen yet, because the buffered lines may
    // still be replayed to one.
    return m_impl->m_buffering || m_to_console || m_to_file || !m_impl->m_print_callbacks.empty();
}

void Logger::WriteLogLine(std::string_view text, std::source_location&& source, LogFlags category, Level level,
                          bool should_ratelimit)
{
    std::lock_guard lock{m_impl->m_mutex};
    LogPrintStr_(text, std::move(source), category, level, should_ratelimit);
}

// The fraction is cut to microseconds, not rounded: 123'456'789 ns past the second gives
// ".123456Z", which takes the place of the last character of the date text. A mock time of 0 adds
// nothing.
std::string Logger::FormatTimestamp(int64_t now_ns, int64_t mock_time_s) const
{
    if (!m_timestamps) return {};
    std::string out{FormatUtcDateTime(now_ns / 1'000'000'000)};
    if (m_timestamp_micros && !out.empty()) {
        out.pop_back();
        out += textformat::format(".%06dZ", int64_t{(now_ns % 1'000'000'000) / 1000});
    }
    if (mock_time_s > 0) out += " (mocktime: " + FormatUtcDateTime(mock_time_s) + ")";
    out += ' ';
    return out;
}

// Leaves out what is the default. For net, Debug gives "[net] " and Info "[net:info] "; without a
// category, Info gives nothing and Warning "[warning] ". With m_tag_always the level is written in
// each case, as in "[all:info] ".
std::string Logger::FormatCategoryLevelTag(LogFlags category, Level level) const
{
    if (category == NONE) category = ALL;
    std::string body;
    if (category == ALL) {
        if (m_tag_always) {
            body = "all:" + LevelName(level);
        } else if (level != Level::Info) {
            body = LevelName(level);
        } else {
            return {};
        }
    } else {
        const auto it{LOG_CATEGORIES_BY_FLAG.find(category)};
        // A category has to be a single flag from the table; a combination of several flags has no
        // name and stops here.
        assert(it != LOG_CATEGORIES_BY_FLAG.end());
        body = it->second;
        if (level != Level::Debug || m_tag_always) body += ":" + LevelName(level);
    }
    return "[" + body + "] ";
}

// Edits line in place and makes sure it ends in a newline. Takes the time and thread name as
// arguments so that live and replayed lines share this code.
void Logger::ComposeLogLine(std::string& line, LogFlags category, Level level, const std::source_location& source,
                            std::string_view thread_name, int64_t now_ns, int64_t mock_time_s) const
{
    if (line.empty() || line.back() != '\n') line.push_back('\n');

    std::string prefix{FormatTimestamp(now_ns, mock_time_s)};
    if (m_thread_names) {
        prefix += textformat::format("[%s] ", thread_name.empty() ? std::string_view{"unknown"} : thread_name);
    }
    if (m_source_locations) {
        std::string_view file{source.file_name()};
        if (file.size() >= 2 && file.substr(0, 2) == "./") file.remove_prefix(2);
        prefix += textformat::format("[%s:%d] [%s] ", file, source.line(), source.function_name());
    }
    prefix += FormatCategoryLevelTag(category, level);
    line.insert(0, prefix);
}

// Depends on the string lengths alone, so the amount taken off when a line is evicted equals the
// amount added when it was stored. A 15-byte text adds nothing to the fixed 144, 16 bytes add 32
// and 33 bytes add 64.
uint64_t Logger::BufferedLineCharge(const std::string& text, const std::string& thread_name)
{
    // Strings of up to 15 bytes live inside the string object; longer ones own a heap block whose
    // size the allocator rounds up to 16 bytes, including the terminator and its bookkeeping.
    const auto heap_charge{[](const std::string& s) -> uint64_t {
        return s.size() <= 15 ? 0 : ((s.size() + 31) / 16) * 16;
    }};
    return 144 + heap_charge(text) + heap_charge(thread_name);
}

namespace {
int64_t SystemNowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}
} // namespace

// The caller must hold m_mutex. While buffering, the line is only stored; otherwise it is
// composed, charged to its source and written. Callbacks run under the mutex too, so a callback
// must not log or call logger methods that lock it.
void Logger::LogPrintStr_(std::string_view text, std::source_location&& source, LogFlags category, Level level,
                          bool should_ratelimit)
{
    std::string line{EscapeLogText(text)};

    if (m_impl->m_buffering) {
        BufferedLine buffered{
            .now = SystemNowNs(),
            .mock_time = GetMockTime(),
            .text = std::move(line),
            .thread_name = GetThreadInternalName(),
            .source_location = source,
            .category = category,
            .level = level,
        };
        buffered.text.shrink_to_fit();
        buffered.thread_name.shrink_to_fit();
        m_impl->m_early_usage_bytes += BufferedLineCharge(buffered.text, buffered.thread_name);
        m_impl->m_early_lines.push_back(std::move(buffered));
        // Evicts the oldest lines first until the total fits again. A single line larger than the
        // whole limit ends up evicting itself, and it is counted as dropped like the others.
        while (m_impl->m_early_usage_bytes > m_impl->m_early_limit_bytes) {
            if (m_impl->m_early_lines.empty()) {
                m_impl->m_early_usage_bytes = 0;
                break;
            }
            const BufferedLine& oldest{m_impl->m_early_lines.front()};
            m_impl->m_early_usage_bytes -= BufferedLineCharge(oldest.text, oldest.thread_name);
            m_impl->m_early_lines.pop_front();
            ++m_impl->m_early_lines_dropped;
        }
        return;
    }

    const int64_t mock_time{GetMockTime()};
    ComposeLogLine(line, category, level, source, GetThreadInternalName(), SystemNowNs(), mock_time);

    bool hold_back_from_file{false};
    if (m_impl->m_rate_limiter) {
        if (should_ratelimit) {
            // The charge covers the composed line with its prefixes, but not the "[*] " marker,
            // which is added later.
            switch (m_impl->m_rate_limiter->ChargeSource(source, line)) {
            case LogRateLimiter::ChargeStatus::BudgetExceeded:
                // The notice goes out before the line that broke the budget, and that line still
                // reaches the file as the last one. Passing should_ratelimit=false keeps the
                // notice from being charged and so ends the recursion after one step.
                LogPrintStr_(textformat::format(
                                 "Excessive logging detected from %s:%d (%s): >%d bytes logged during the last time "
                                 "window of %is. Suppressing logging to disk from this source location until time "
                                 "window resets. Console logging unaffected. Last log entry.",
                                 source.file_name(), source.line(), source.function_name(),
                                 m_impl->m_rate_limiter->BudgetBytes(), int64_t{m_impl->m_rate_limiter->Window().count()}),
                             std::source_location::current(), ALL, Level::Warning, /*should_ratelimit=*/false);
                break;
            case LogRateLimiter::ChargeStatus::Suppressed:
                hold_back_from_file = true;
                break;
            case LogRateLimiter::ChargeStatus::InBudget:
                break;
            }
        }
        if (m_impl->m_rate_limiter->AnySuppressed()) line.insert(0, "[*] ");
    }

    if (m_to_console) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    }
    for (const auto& [id, callback] : m_impl->m_print_callbacks) callback(line);
    // Holding back affects the file alone; console and callbacks have already received the line.
    if (m_to_file && !hold_back_from_file) WriteToFile(line);
}

void Logger::WriteToFile(const std::string& line)
{
    // The exchange consumes the request even if the open fails; writing then continues on the old
    // handle. The new file is opened before the old one is closed so that such a failure loses no
    // output.
    if (m_reopen_requested.exchange(false)) {
        if (std::FILE* reopened{fsbridge::fopen(m_impl->m_file_path, "a")}) {
            // Unbuffered, so each line is handed to the operating system at once and is not lost
            // in a stdio buffer if the process dies.
            std::setvbuf(reopened, nullptr, _IONBF, 0);
            if (m_impl->m_fileout) std::fclose(m_impl->m_fileout);
            m_impl->m_fileout = reopened;
        }
    }
    if (m_impl->m_fileout) std::fwrite(line.data(), 1, line.size(), m_impl->m_fileout);
}

Logger::CallbackId Logger::PushBackCallback(PrintCallback callback)
{
    std::lock_guard lock{m_impl->m_mutex};
    const CallbackId id{m_impl->m_next_callback_id++};
    m_impl->m_print_callbacks.emplace_back(id, std::move(callback));
    return id;
}

// Since callbacks run under the same mutex, this waits for a line in progress, and the callback is
// not called again once it returns. An unknown id changes nothing, and ids are not reused.
void Logger::DeleteCallback(CallbackId id)
{
    std::lock_guard lock{m_impl->m_mutex};
    m_impl->m_print_callbacks.remove_if([id](const auto& entry) { return entry.first == id; });
}

const fs::path& Logger::FilePath() const
{
    return m_impl->m_file_path;
}

// Must run before ShrinkDebugFile, and before StartLogging with file output; both assert that the
// path is not empty.
void Logger::SetFilePath(const fs::path& path)
{
    m_impl->m_file_path = path;
}

// A null limiter turns rate limiting off.
void Logger::SetRateLimiting(std::shared_ptr<LogRateLimiter> limiter)
{
    std::shared_ptr<LogRateLimiter> previous;
    {
        std::lock_guard lock{m_impl->m_mutex};
        previous = std::exchange(m_impl->m_rate_limiter, std::move(limiter));
    }
    // `previous` is released here, outside the lock.
}

uint64_t Logger::EarlyUsageBytes() const
{
    std::lock_guard lock{m_impl->m_mutex};
    return m_impl->m_early_usage_bytes;
}

uint64_t Logger::EarlyLinesDropped() const
{
    std::lock_guard lock{m_impl->m_mutex};
    return m_impl->m_early_lines_dropped;
}

size_t Logger::EarlyLineCount() const
{
    std::lock_guard lock{m_impl->m_mutex};
    return m_impl->m_early_lines.size();
}

// --- Logger: debug log file ---------------------------------------------------------------------

bool Logger::StartLogging()
{
    std::lock_guard lock{m_impl->m_mutex};
    assert(m_impl->m_buffering);
    assert(m_impl->m_fileout == nullptr);

    if (m_to_file) {
        assert(!m_impl->m_file_path.empty());
        m_impl->m_fileout = fsbridge::fopen(m_impl->m_file_path, "a");
        // Buffering is still on at this point, so after a failed open the early lines are kept and
        // new ones go on being collected.
        if (!m_impl->m_fileout) return false;
        std::setvbuf(m_impl->m_fileout, nullptr, _IONBF, 0);
        std::fwrite("\n\n\n\n\n", 1, 5, m_impl->m_fileout);
    }

    // Has to precede the overflow notice: otherwise LogPrintStr_ would append the notice to the
    // buffer instead of writing it ahead of the surviving lines.
    m_impl->m_buffering = false;
    if (m_impl->m_early_lines_dropped != 0) {
        LogPrintStr_(textformat::format("Early logging buffer overflowed, %d log lines discarded.\n",
                                        m_impl->m_early_lines_dropped),
                     std::source_location::current(), ALL, Level::Info, /*should_ratelimit=*/false);
    }

    // Replays oldest first with the stored time and thread name. These lines bypass the rate
    // limiter.
    while (!m_impl->m_early_lines.empty()) {
        const BufferedLine& buffered{m_impl->m_early_lines.front()};
        std::string line{buffered.text};
        ComposeLogLine(line, buffered.category, buffered.level, buffered.source_location, buffered.thread_name,
                       buffered.now, buffered.mock_time);
        // Ends the life of the entry that buffered refers to; from here on only the copy in line
        // may be used.
        m_impl->m_early_lines.pop_front();
        if (m_to_file) std::fwrite(line.data(), 1, line.size(), m_impl->m_fileout);
        if (m_to_console) std::fwrite(line.data(), 1, line.size(), stdout);
        for (const auto& [id, callback] : m_impl->m_print_callbacks) callback(line);
    }
    m_impl->m_early_usage_bytes = 0;
    if (m_to_console) std::fflush(stdout);
    return true;
}

// Cuts an oversized log to its last SHRINK_KEEP_BYTES, so the kept text may begin in the middle of
// a line. Run it before StartLogging: the rename puts a new file at the path, and a handle opened
// earlier would keep writing to the old one. Failures leave the existing log in place.
void Logger::ShrinkDebugFile()
{
    assert(!m_impl->m_file_path.empty());

    std::error_code ec;
    const auto size{fs::file_size(m_impl->m_file_path, ec)};
    if (ec || size <= SHRINK_THRESHOLD_BYTES) return;

    std::FILE* file{fsbridge::fopen(m_impl->m_file_path, "r")};
    if (!file) return;
    std::vector<char> tail(SHRINK_KEEP_BYTES, 0);
    if (std::fseek(file, -static_cast<long>(SHRINK_KEEP_BYTES), SEEK_END) != 0) {
        LogWarning("Failed to shrink debug log file: fseek(...) failed");
        std::fclose(file);
        return;
    }
    // May be less than asked for; only the bytes actually read are written out.
    const size_t read{std::fread(tail.data(), 1, tail.size(), file)};
    std::fclose(file);

    // Never truncate the log in place: the kept tail goes to a temporary file that replaces the log
    // only once it is complete and on disk.
    fs::path tmp_path{m_impl->m_file_path};
    tmp_path += ".shrink.tmp";
    std::FILE* tmp{fsbridge::fopen(tmp_path, "w")};
    if (!tmp) return;
    const bool written{std::fwrite(tail.data(), 1, read, tmp) == read};
    const bool committed{written && FileCommit(tmp)};
    // Evaluated whatever happened before, so the handle is released even after a failed write.
    const bool closed{std::fclose(tmp) == 0};
    if (!committed || !closed || !RenameFileOver(tmp_path, m_impl->m_file_path)) {
        fs::remove(tmp_path, ec);
        return;
    }
    // Syncs the directory so that the rename itself survives a power loss, not just the file's
    // contents.
    CommitDirectory(m_impl->m_file_path.parent_path());
}

// Returns to the buffering state that StartLogging asserts. Unreplayed lines and all callbacks are
// discarded, while category levels and the rate limiter stay as they are.
void Logger::DetachDebugFile()
{
    std::lock_guard lock{m_impl->m_mutex};
    m_impl->m_buffering = true;
    if (m_impl->m_fileout) std::fclose(m_impl->m_fileout);
    m_impl->m_fileout = nullptr;
    m_impl->m_print_callbacks.clear();
    m_impl->m_early_limit_bytes = DEFAULT_EARLY_LIMIT_BYTES;
    m_impl->m_early_usage_bytes = 0;
    m_impl->m_early_lines_dropped = 0;
    m_impl->m_early_lines.clear();
}

// Ends buffering with no output selected: StartLogging then opens no file and simply empties the
// buffer. The lock is confined to the inner block because StartLogging takes the same mutex.
bool Logger::SwitchOffLogging()
{
    {
        std::lock_guard lock{m_impl->m_mutex};
        assert(m_impl->m_buffering);
        assert(m_impl->m_print_callbacks.empty());
    }
    m_to_console = false;
    m_to_file = false;
    return StartLogging();
}

// --- Front end ----------------------------------------------------------------------------------

namespace detail {
// A bad format string must not throw into the code that logs, so the error text and the raw format
// become the message instead.
std::string FormatLogMessage(const char* fmt, const textformat::detail::ArgBinding* args, int count)
{
    try {
        return textformat::detail::RenderToString(fmt, args, count);
    } catch (const textformat::format_error& e) {
        return std::string{"Error \""} + e.what() + "\" while formatting log message: " + fmt;
    }
}
} // namespace detail

} // namespace VNLog

VNLog::Logger& GetGlobalLogger()
{
    // Never destroyed: threads and static destructors may log until the very end of the process.
    static VNLog::Logger* const logger{new VNLog::Logger{}};
    return *logger;
}
