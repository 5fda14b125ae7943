/*
 * Lets a key's line through when its window has passed and otherwise counts it, working on one
 * mutex-guarded map that holds each key's last line time.
 */
#include <logging/linelimiter.h>

#include <algorithm>

namespace VNLog {

LineLimiter::LineLimiter(std::chrono::seconds window, size_t max_keys) : m_window{window}, m_max_keys{max_keys} {}

std::optional<uint64_t> LineLimiter::Admit(const std::string& key, Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it{m_entries.find(key)};
    if (it == m_entries.end()) {
        if (m_entries.size() >= m_max_keys) {
            // Scans the whole map, so it runs just when a new key meets a full one.
            std::erase_if(m_entries, [&](const auto& entry) { return now - entry.second.last_line >= m_window; });
            if (m_entries.size() >= m_max_keys) return std::nullopt;
        }
        m_entries.emplace(key, Entry{now, 0});
        return 0;
    }
    Entry& entry{it->second};
    if (now - entry.last_line < m_window) {
        ++entry.held_back;
        return std::nullopt;
    }
    const uint64_t held_back{entry.held_back};
    entry = Entry{now, 0};
    return held_back;
}

} // namespace VNLog
