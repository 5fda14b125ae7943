/*
 * Keeps a sliding window of peer clock offsets and turns its median into an operator warning.
 * Adding a sample leaves the warning as it was: it changes only when WarnIfOutOfSync is called,
 * which takes a fresh median and sets or clears it.
 */
#include <node/timeoffsets.h>

#include <logging.h>
#include <node/warnings.h>
#include <textformat.h>
#include <util/translation.h>

#include <algorithm>
#include <limits>
#include <vector>

namespace node {

void TimeOffsets::Add(std::chrono::seconds offset)
{
    std::lock_guard<std::mutex> lock{m_mutex};
    if (m_offsets.size() >= MAX_SIZE) m_offsets.pop_front();
    m_offsets.push_back(offset);
    LogDebug(VNLog::NET, "Added time offset %+ds, total samples %d\n", int64_t(offset.count()), m_offsets.size());
}

std::chrono::seconds TimeOffsets::Median() const
{
    std::vector<std::chrono::seconds> sorted;
    {
        std::lock_guard<std::mutex> lock{m_mutex};
        if (m_offsets.size() < MIN_SAMPLES) return std::chrono::seconds{0};
        // Sorted as a copy: the deque must keep arrival order, since Add drops from its front.
        sorted.assign(m_offsets.begin(), m_offsets.end());
    }
    std::sort(sorted.begin(), sorted.end());
    // Six samples give index 3, the fourth smallest.
    return sorted[sorted.size() / 2];
}

bool TimeOffsets::WarnIfOutOfSync() const
{
    // Median locks m_mutex itself, and the mutex is not recursive: do not hold it here.
    const std::chrono::seconds median{Median()};
    // The most negative count has no absolute value; it is as far out of sync as a clock can be.
    const bool out_of_sync{median.count() == std::numeric_limits<std::chrono::seconds::rep>::min() ||
                           std::chrono::abs(median) > WARN_THRESHOLD};
    // The bound is strict: a median of 600 seconds either way clears the warning, 601 sets it.
    if (!out_of_sync) {
        m_warnings.Unset(WarningKind::CLOCK_SKEW);
        return false;
    }
    const bilingual_str message{textformat::FormatBilingual(
        _("Your computer's date and time appear to be more than %d minutes out of sync with the network, this may "
          "lead to consensus failure. After you've confirmed your computer's clock, this message should no longer "
          "appear when you restart your node. Without a restart, it should stop showing automatically after you've "
          "connected to a sufficient number of new outbound peers, which may take some time. You can inspect the "
          "`timeoffset` field of the `getpeerinfo` and `getnetworkinfo` RPC methods to get more info."),
        int64_t(WARN_THRESHOLD.count()))};
    // Logged on each call that finds the clock out, even when the warning already stands.
    LogWarning("%s\n", message.untranslated);
    m_warnings.Set(WarningKind::CLOCK_SKEW, message, /*update=*/false);
    return true;
}

} // namespace node
