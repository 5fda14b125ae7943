#include <util/semaphore.h>

#include <utility>

void CountingSemaphore::Wait()
{
    std::unique_lock<std::mutex> lock{m_mutex};
    m_cond.wait(lock, [this] { return m_count >= 1; });
    --m_count;
}

bool CountingSemaphore::TryWait()
{
    std::lock_guard<std::mutex> lock{m_mutex};
    if (m_count <= 0) return false;
    --m_count;
    return true;
}

void CountingSemaphore::Post()
{
    {
        std::lock_guard<std::mutex> lock{m_mutex};
        ++m_count;
    }
    m_cond.notify_one();
}

int CountingSemaphore::FreeSlots() const
{
    std::lock_guard<std::mutex> lock{m_mutex};
    return m_count;
}

SemaphoreGrant::SemaphoreGrant(CountingSemaphore& sem, bool try_only) : m_sem{&sem}
{
    if (try_only) {
        TryAcquire();
    } else {
        Acquire();
    }
}

SemaphoreGrant::SemaphoreGrant(SemaphoreGrant&& other) noexcept
    : m_sem{other.m_sem}, m_have_grant{std::exchange(other.m_have_grant, false)}
{
}

SemaphoreGrant& SemaphoreGrant::operator=(SemaphoreGrant&& other) noexcept
{
    if (this == &other) return *this;
    Release();
    m_sem = other.m_sem;
    m_have_grant = std::exchange(other.m_have_grant, false);
    return *this;
}

void SemaphoreGrant::Acquire()
{
    if (m_have_grant || !m_sem) return;
    m_sem->Wait();
    m_have_grant = true;
}

bool SemaphoreGrant::TryAcquire()
{
    if (!m_have_grant && m_sem && m_sem->TryWait()) m_have_grant = true;
    return m_have_grant;
}

void SemaphoreGrant::Release()
{
    if (!m_have_grant) return;
    m_sem->Post();
    m_have_grant = false;
}
