// A keyed limiter of repeated log lines: one line per key per window, with the count of those held back.

#ifndef ORRINDEL_LOGGING_LINELIMITER_H
#define ORRINDEL_LOGGING_LINELIMITER_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace VNLog {

/**
 * Lets a line through once per key (a client address, an error) per window and counts what it held back, so that a
 * cause repeating itself thousands of times a second cannot fill the log. Keeps at most `max_keys` keys: when full,
 * keys whose window has passed are dropped, and a new key beyond that is held back, uncounted. Thread-safe.
 */
class LineLimiter
{
public:
    using Clock = std::chrono::steady_clock;
    explicit LineLimiter(std::chrono::seconds window, size_t max_keys = 4096);

    /** Nothing: leave the line out. Otherwise the number of lines of this key left out since its last line. */
    std::optional<uint64_t> Admit(const std::string& key, Clock::time_point now = Clock::now());

private:
    struct Entry {
        Clock::time_point last_line;
        uint64_t held_back{0};
    };
    const std::chrono::seconds m_window;
    const size_t m_max_keys;
    std::mutex m_mutex;
    std::unordered_map<std::string, Entry> m_entries; // guarded by m_mutex
};

} // namespace VNLog

#endif // ORRINDEL_LOGGING_LINELIMITER_H
