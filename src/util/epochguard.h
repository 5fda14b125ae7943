// Traversal epochs: marking graph nodes as visited without building a visited set.

#ifndef ORRINDEL_UTIL_EPOCHGUARD_H
#define ORRINDEL_UTIL_EPOCHGUARD_H

#include <util/check.h>

#include <cstdint>

/**
 * The mark a graph node carries for epoch traversals: the last epoch that visited it. Starts at 0, which no
 * open epoch ever equals. Owned by the node; written only through Epoch::IsVisited.
 */
class EpochMark
{
    uint64_t m_marker{0};
    friend class Epoch;
};

/**
 * A traversal epoch over a graph whose nodes carry an EpochMark. A traversal opens an Epoch::Guard, asks
 * IsVisited for every node it reaches (the first question marks the node, later ones answer true), and closes
 * the guard. Because the counter advances when a traversal opens and again when it closes, the marks left by one
 * traversal never count as visits of the next, and no mark ever needs clearing. Traversals never nest: opening
 * a second guard, or asking outside one, is a fatal internal error.
 *
 * Not thread-safe: the owner's lock (the mempool's) covers the epoch and every mark.
 */
class Epoch
{
    uint64_t m_raw_epoch{0};
    bool m_guarded{false};

public:
    Epoch() = default;
    Epoch(const Epoch&) = delete;
    Epoch& operator=(const Epoch&) = delete;

    bool guarded() const { return m_guarded; }

    /** One traversal: opens the epoch for its lifetime. */
    class Guard
    {
        Epoch& m_epoch;

    public:
        explicit Guard(Epoch& epoch) : m_epoch{epoch}
        {
            Assert(!m_epoch.m_guarded);
            ++m_epoch.m_raw_epoch;
            m_epoch.m_guarded = true;
        }
        ~Guard()
        {
            Assert(m_epoch.m_guarded);
            ++m_epoch.m_raw_epoch; // so that marks of this traversal stay below the next one
            m_epoch.m_guarded = false;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
    };

    /** True when this traversal already reached the node; otherwise marks it and returns false. Only while a
     *  Guard is open. */
    bool IsVisited(EpochMark& mark) const
    {
        Assert(m_guarded);
        if (mark.m_marker >= m_raw_epoch) return true;
        mark.m_marker = m_raw_epoch;
        return false;
    }
};

#endif // ORRINDEL_UTIL_EPOCHGUARD_H
