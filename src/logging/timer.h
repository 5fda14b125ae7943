// A scope guard that logs when a piece of work starts and how long it took.

#ifndef ORRINDEL_LOGGING_TIMER_H
#define ORRINDEL_LOGGING_TIMER_H

#include <logging.h>

#include <chrono>
#include <optional>
#include <string>

namespace VNLog {

//! Logs "<scope>: <activity> started" on construction and "<scope>: <activity> completed (<t><unit>)"
//! (or "<scope>: completed (...)") on destruction. TimeType is std::chrono::milliseconds or
//! std::chrono::seconds, the unit of the elapsed time. The elapsed time comes from the steady clock,
//! so neither wall-clock steps nor mock time disturb it, and excludes the writing of the start line.
//!
//! A timer of category ALL writes info lines; any other category writes debug lines, and nothing
//! when that category is not enabled for debug. Not thread-safe: one timer belongs to one scope.
template <typename TimeType>
class Timer
{
public:
    Timer(std::string scope_name, std::string activity, LogFlags category, bool name_on_completion);
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;
    ~Timer();

    //! Writes one line of this timer: "<scope>: <message>", with the elapsed time once started.
    void Log(const std::string& message);

private:
    std::optional<std::chrono::steady_clock::time_point> m_start_time; //!< empty until the start line is out
    std::string m_scope_name;
    std::string m_activity;
    LogFlags m_category;
    bool m_name_on_completion;
};

extern template class Timer<std::chrono::milliseconds>;
extern template class Timer<std::chrono::seconds>;

} // namespace VNLog

#endif // ORRINDEL_LOGGING_TIMER_H
