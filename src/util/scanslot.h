// The one slot of a long scan that a command lets run at a time, and the abort that other requests may ask of it.

#ifndef ORRINDEL_UTIL_SCANSLOT_H
#define ORRINDEL_UTIL_SCANSLOT_H

#include <atomic>
#include <mutex>

/**
 * Held by the scan that runs; free otherwise. A request that only looks ("status") or asks the running scan to stop
 * ("abort") reads the slot without taking it, so it never makes a start beside it fail as though a scan ran. Taking
 * the slot and asking for an abort are ordered by one mutex: an abort asked while a scan holds the slot is meant for
 * that scan, and a new scan starts with none asked. Every method may be called from any thread.
 */
class ScanSlot
{
public:
    ScanSlot() = default;
    ScanSlot(const ScanSlot&) = delete;
    ScanSlot& operator=(const ScanSlot&) = delete;

    /** Takes the free slot for a new scan, with no abort asked; false (nothing changed) while a scan holds it. */
    bool TryTake();
    /** Frees the slot its holder took. */
    void Free();
    /** Whether a scan holds the slot now (stale as soon as it is read). */
    bool Taken() const;
    /** Asks the scan that holds the slot to stop; false, and nothing asked, while the slot is free. */
    bool RequestAbort();
    /** What the running scan reads between its steps: an abort was asked of it. */
    const std::atomic<bool>& AbortRequested() const { return m_abort_requested; }

private:
    mutable std::mutex m_mutex;
    bool m_taken{false}; // guarded by m_mutex
    std::atomic<bool> m_abort_requested{false}; // written under m_mutex, read without it by the scan
};

#endif // ORRINDEL_UTIL_SCANSLOT_H
