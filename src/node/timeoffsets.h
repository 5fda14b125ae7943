// The clock offsets peers report in their version messages, and the warning when the local clock disagrees.

#ifndef ORRINDEL_NODE_TIMEOFFSETS_H
#define ORRINDEL_NODE_TIMEOFFSETS_H

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>

namespace node {

class Warnings;

/**
 * The last 50 peer clock offsets (peer time minus local time). Only informs the operator: no time used by
 * validation is adjusted. Thread safe; the warnings store must outlive the instance.
 */
class TimeOffsets
{
public:
    explicit TimeOffsets(Warnings& warnings) : m_warnings{warnings} {}
    TimeOffsets(const TimeOffsets&) = delete;
    TimeOffsets& operator=(const TimeOffsets&) = delete;

    /** Records one sample, dropping the oldest beyond 50. */
    void Add(std::chrono::seconds offset);
    /** The median sample (the upper middle one for an even count); zero while there are fewer than 5 samples. */
    std::chrono::seconds Median() const;
    /** True when the median is more than 10 minutes off: logs and sets the clock warning (an existing one
     *  stays); otherwise clears it. */
    bool WarnIfOutOfSync() const;

    static constexpr size_t MAX_SIZE{50};
    static constexpr size_t MIN_SAMPLES{5};
    static constexpr std::chrono::minutes WARN_THRESHOLD{10};

private:
    mutable std::mutex m_mutex;
    std::deque<std::chrono::seconds> m_offsets; // guarded by m_mutex
    Warnings& m_warnings;
};

} // namespace node

#endif // ORRINDEL_NODE_TIMEOFFSETS_H
