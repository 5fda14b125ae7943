/*
 * Writes a timed scope's lines through Log, which the constructor and destructor both call.
 * Whether m_start_time is set decides if a line carries the elapsed time.
 */
#include <logging/timer.h>

#include <type_traits>

namespace VNLog {

template <typename TimeType>
Timer<TimeType>::Timer(std::string scope_name, std::string activity, LogFlags category, bool name_on_completion)
    : m_scope_name{std::move(scope_name)},
      m_activity{std::move(activity)},
      m_category{category},
      m_name_on_completion{name_on_completion}
{
    // Must come before the clock is set, or the start line would show a duration.
    Log(textformat::format("%s started", m_activity));
    m_start_time = std::chrono::steady_clock::now();
}

template <typename TimeType>
Timer<TimeType>::~Timer()
{
    Log(m_name_on_completion ? textformat::format("%s completed", m_activity) : std::string{"completed"});
}

template <typename TimeType>
void Timer<TimeType>::Log(const std::string& message)
{
    // Read first, so that formatting the text is not measured.
    const auto now{std::chrono::steady_clock::now()};
    std::string text;
    if (m_start_time) {
        const auto elapsed_ns{static_cast<double>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(now - *m_start_time).count())};
        // The division keeps fractions: 1234567 ns prints as 1.23ms.
        if constexpr (std::is_same_v<TimeType, std::chrono::milliseconds>) {
            text = textformat::format("%s: %s (%.2fms)", m_scope_name, message, elapsed_ns / 1e6);
        } else {
            static_assert(std::is_same_v<TimeType, std::chrono::seconds>, "milliseconds or seconds only");
            text = textformat::format("%s: %s (%.2fs)", m_scope_name, message, elapsed_ns / 1e9);
        }
    } else {
        text = textformat::format("%s: %s", m_scope_name, message);
    }

    if (m_category == ALL) {
        // The text is passed as a value, so a percent sign in it is not read as a conversion.
        LogInfo("%s\n", text);
    } else {
        LogDebug(m_category, "%s\n", text);
    }
}

template class Timer<std::chrono::milliseconds>;
template class Timer<std::chrono::seconds>;

} // namespace VNLog
