#include <util/scanslot.h>

bool ScanSlot::TryTake()
{
    std::lock_guard lock{m_mutex};
    if (m_taken) return false;
    m_taken = true;
    m_abort_requested = false;
    return true;
}

void ScanSlot::Free()
{
    std::lock_guard lock{m_mutex};
    m_taken = false;
}

bool ScanSlot::Taken() const
{
    std::lock_guard lock{m_mutex};
    return m_taken;
}

bool ScanSlot::RequestAbort()
{
    std::lock_guard lock{m_mutex};
    if (!m_taken) return false;
    m_abort_requested = true;
    return true;
}
