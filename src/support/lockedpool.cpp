#include <support/lockedpool.h>

#include <crypto/cleanse.h>
#include <logging.h>

#include <atomic>
#include <cassert>
#include <limits>
#include <stdexcept>

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

size_t AlignUp(size_t x, size_t align) { return (x + align - 1) & ~(align - 1); }

} // namespace

// ---------------------------------------------------------------------------------------------
// PosixLockedPageAllocator

PosixLockedPageAllocator::PosixLockedPageAllocator()
{
    const long page_size = sysconf(_SC_PAGESIZE);
    // A page size that is not a power of two would break the rounding below; no POSIX system
    // has one, but fall back to the common size rather than trusting a bogus answer.
    m_page_size = (page_size > 0 && (page_size & (page_size - 1)) == 0) ? size_t(page_size) : 4096;
}

void* PosixLockedPageAllocator::AllocateLocked(size_t len, bool* locking_success)
{
    len = AlignUp(len, m_page_size);
    void* addr = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (addr == MAP_FAILED) return nullptr;
    *locking_success = mlock(addr, len) == 0;
#ifdef MADV_DONTDUMP
    // Keep secrets out of core dumps as well as out of swap. Failure only loses that extra.
    madvise(addr, len, MADV_DONTDUMP);
#endif
    return addr;
}

void PosixLockedPageAllocator::FreeLocked(void* addr, size_t len)
{
    len = AlignUp(len, m_page_size);
    CleanseMemory(addr, len);
    munlock(addr, len);
    munmap(addr, len);
}

size_t PosixLockedPageAllocator::GetLockLimit()
{
    struct rlimit rlim;
    if (getrlimit(RLIMIT_MEMLOCK, &rlim) == 0 && rlim.rlim_cur != RLIM_INFINITY) {
        if (rlim.rlim_cur < std::numeric_limits<size_t>::max()) return size_t(rlim.rlim_cur);
    }
    return std::numeric_limits<size_t>::max();
}

// ---------------------------------------------------------------------------------------------
// Arena

Arena::Arena(void* base, size_t size, size_t alignment)
    : m_base(static_cast<char*>(base)), m_end(static_cast<char*>(base) + size), m_alignment(alignment)
{
    assert(alignment != 0 && (alignment & (alignment - 1)) == 0);
    const auto it = m_size_to_free_chunk.emplace(size, m_base);
    m_free_chunks.emplace(m_base, it);
    m_free_chunk_ends.emplace(m_end, it);
}

void* Arena::Allocate(size_t size)
{
    // Rounding a size near the top of size_t would wrap to a small number.
    if (size > std::numeric_limits<size_t>::max() - m_alignment) return nullptr;
    size = AlignUp(size, m_alignment);
    if (size == 0) return nullptr;

    // Best fit: the smallest free chunk that holds size bytes, the oldest among equal sizes.
    const auto size_it = m_size_to_free_chunk.lower_bound(size);
    if (size_it == m_size_to_free_chunk.end()) return nullptr;

    const size_t chunk_size = size_it->first;
    char* const chunk = size_it->second;
    // Taking the allocation from the end leaves the free chunk's start (and start entry) alone.
    char* const allocated = chunk + chunk_size - size;
    m_used_chunks.emplace(allocated, size);

    m_free_chunk_ends.erase(chunk + chunk_size);
    if (chunk_size == size) {
        m_free_chunks.erase(chunk);
    } else {
        const auto rest = m_size_to_free_chunk.emplace(chunk_size - size, chunk);
        m_free_chunks[chunk] = rest;
        m_free_chunk_ends.emplace(allocated, rest);
    }
    m_size_to_free_chunk.erase(size_it);
    return allocated;
}

void Arena::Free(void* ptr)
{
    if (ptr == nullptr) return;

    const auto used = m_used_chunks.find(static_cast<char*>(ptr));
    if (used == m_used_chunks.end()) throw std::runtime_error("Arena: invalid or double free");
    char* start = used->first;
    size_t size = used->second;
    m_used_chunks.erase(used);

    // Merge with a free chunk that ends where this one starts.
    const auto prev = m_free_chunk_ends.find(start);
    if (prev != m_free_chunk_ends.end()) {
        const auto prev_entry = prev->second;
        start -= prev_entry->first;
        size += prev_entry->first;
        m_size_to_free_chunk.erase(prev_entry);
        m_free_chunk_ends.erase(prev);
    }

    // Merge with a free chunk that starts where this one (grown) ends.
    const auto next = m_free_chunks.find(start + size);
    if (next != m_free_chunks.end()) {
        const auto next_entry = next->second;
        size += next_entry->first;
        m_free_chunk_ends.erase(start + size);
        m_size_to_free_chunk.erase(next_entry);
        m_free_chunks.erase(next);
    }

    const auto merged = m_size_to_free_chunk.emplace(size, start);
    m_free_chunks[start] = merged;
    m_free_chunk_ends[start + size] = merged;
}

Arena::Stats Arena::GetStats() const
{
    Stats r{0, 0, 0, m_used_chunks.size(), m_free_chunks.size()};
    for (const auto& [start, size] : m_used_chunks) r.used += size;
    for (const auto& [start, entry] : m_free_chunks) r.free += entry->first;
    r.total = r.used + r.free;
    return r;
}

// ---------------------------------------------------------------------------------------------
// LockedPool

LockedPool::LockedPageArena::LockedPageArena(LockedPageAllocator* allocator, void* base, size_t size,
                                             size_t align)
    : Arena(base, size, align), m_base(base), m_size(size), m_allocator(allocator)
{
}

LockedPool::LockedPageArena::~LockedPageArena() { m_allocator->FreeLocked(m_base, m_size); }

LockedPool::LockedPool(std::unique_ptr<LockedPageAllocator> allocator, LockingFailed_Callback lf_cb)
    : m_allocator(std::move(allocator)), m_lf_cb(std::move(lf_cb))
{
}

LockedPool::~LockedPool() = default;

void* LockedPool::Allocate(size_t size)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (size == 0 || size > ARENA_SIZE) return nullptr;

    for (auto& arena : m_arenas) {
        if (void* addr = arena.Allocate(size)) return addr;
    }
    if (!new_arena(ARENA_SIZE, ARENA_ALIGN)) return nullptr;
    return m_arenas.back().Allocate(size);
}

void LockedPool::Free(void* ptr)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& arena : m_arenas) {
        if (arena.AddressInArena(ptr)) {
            arena.Free(ptr);
            return;
        }
    }
    throw std::runtime_error("LockedPool: invalid address not pointing to any arena");
}

LockedPool::Stats LockedPool::GetStats() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Stats r{0, 0, 0, m_cumulative_bytes_locked, 0, 0};
    for (const auto& arena : m_arenas) {
        const Arena::Stats s = arena.GetStats();
        r.used += s.used;
        r.free += s.free;
        r.total += s.total;
        r.chunks_used += s.chunks_used;
        r.chunks_free += s.chunks_free;
    }
    return r;
}

bool LockedPool::new_arena(size_t size, size_t align)
{
    // Keep the first arena within what the process may lock, so that at least the first secrets
    // end up in locked memory. The cap is rounded down to the alignment: an arena of odd size
    // would hand out misaligned chunks, since chunks are taken from its end. A limit too small
    // to hold one aligned chunk is treated like no limit.
    if (m_arenas.empty()) {
        const size_t limit = m_allocator->GetLockLimit() & ~(align - 1);
        if (limit != 0 && limit < size) size = limit;
    }

    bool locked = false;
    void* addr = m_allocator->AllocateLocked(size, &locked);
    if (addr == nullptr) return false;

    if (locked) {
        m_cumulative_bytes_locked += size;
    } else if (m_lf_cb && !m_lf_cb()) {
        m_allocator->FreeLocked(addr, size);
        return false;
    }
    m_arenas.emplace_back(m_allocator.get(), addr, size, align);
    return true;
}

// ---------------------------------------------------------------------------------------------
// The global pool

namespace {

/** Unlocked memory is still better than no memory for the process's secrets: keep it, and tell
 *  the operator once so a swap-exposure risk is not silent. */
bool OnLockingFailed()
{
    static std::atomic<bool> s_reported{false};
    if (!s_reported.exchange(true)) {
        LogWarning("Cannot lock memory for key material: the system refused to lock pages (the "
                   "locked-memory limit may be too low). Keys and other secrets may be swapped to disk "
                   "unencrypted. Raise the limit (for example with 'ulimit -l') to avoid this.\n");
    }
    return true;
}

} // namespace

LockedPool& GetGlobalLockedPool()
{
    // A function-local static: constructed once under the language's thread-safe guard, and
    // destroyed (arenas wiped and unlocked) at process exit.
    static LockedPool s_pool(std::make_unique<PosixLockedPageAllocator>(), OnLockingFailed);
    return s_pool;
}
