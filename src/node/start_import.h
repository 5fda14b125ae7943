// Whether the start's block import (a reindex, the take-in, the "-loadblock" files) and its first activation of the
// best chain are still under way. A block mined before they end is built on a tip they are about to move, and may
// wait behind the held block writes until it is stale: mining waits for their end instead.

#ifndef ORRINDEL_NODE_START_IMPORT_H
#define ORRINDEL_NODE_START_IMPORT_H

#include <util/cancellation.h>
#include <util/signalinterrupt.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace node {

class StartImport
{
public:
    /** The import is under way: called before the thread that runs it starts, so that no caller comes first. */
    void Begin()
    {
        std::lock_guard lock{m_mutex};
        m_pending = true;
    }

    /** The import has ended: run to its end, or ended early by a stop or a failure. Wakes every wait. */
    void End()
    {
        {
            std::lock_guard lock{m_mutex};
            m_pending = false;
        }
        m_cv.notify_all();
    }

    /**
     * Waits until the import has ended; false when a stop is requested or `cancel` (when given) is cancelled
     * first: nothing is to be mined then. Call it holding no lock: the import takes cs_main.
     */
    bool Await(const util::SignalInterrupt& interrupt, util::Cancellation* cancel) const
    {
        {
            std::lock_guard lock{m_mutex};
            if (!m_pending) return true;
        }
        const auto ended{[&] { return bool(interrupt) || (cancel && cancel->IsCancelled()); }};
        // Made before the lock is taken: cancelling takes the lock to wake this wait.
        const util::Cancellation::Wait woken{cancel, [this] {
            std::lock_guard wake_lock{m_mutex};
            m_cv.notify_all();
        }};
        std::unique_lock lock{m_mutex};
        // The interrupt has no signal of its own here: it is looked at now and then.
        while (m_pending && !ended()) m_cv.wait_for(lock, std::chrono::milliseconds{100});
        return !ended();
    }

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;
    bool m_pending{false}; // guarded by m_mutex
};

} // namespace node

#endif // ORRINDEL_NODE_START_IMPORT_H
