#ifndef ORRINDEL_SUPPORT_LOCKEDPOOL_H
#define ORRINDEL_SUPPORT_LOCKEDPOOL_H

#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

/** Maps, locks, wipes and unlocks whole pages for the locked pool. One implementation per
 *  platform; tests substitute their own to simulate refused locking or tight limits.
 *  Implementations must be safe to call from any thread (the pool serialises its own calls). */
class LockedPageAllocator
{
public:
    virtual ~LockedPageAllocator() = default;

    /** Maps len bytes (rounded up to whole pages) of read-write memory and tries to lock them
     *  against paging. Returns the address, or null when no memory could be mapped (then
     *  *locking_success is left untouched); otherwise *locking_success tells whether the
     *  pages are locked. */
    virtual void* AllocateLocked(size_t len, bool* locking_success) = 0;

    /** Wipes the pages of a region returned by AllocateLocked with the same len, unlocks them
     *  and gives them back. The region must not be used afterwards. */
    virtual void FreeLocked(void* addr, size_t len) = 0;

    /** The number of bytes the process may lock, or the largest size_t when it is unknown or
     *  unlimited. */
    virtual size_t GetLockLimit() = 0;
};

/** The POSIX page allocator: anonymous private mappings, locked with mlock, kept out of core
 *  dumps, and the lock limit from RLIMIT_MEMLOCK. Stateless apart from the page size. */
class PosixLockedPageAllocator final : public LockedPageAllocator
{
public:
    PosixLockedPageAllocator();
    void* AllocateLocked(size_t len, bool* locking_success) override;
    void FreeLocked(void* addr, size_t len) override;
    size_t GetLockLimit() override;

private:
    size_t m_page_size; // system page size in bytes, read once
};

/** One contiguous region carved into chunks with a best-fit allocator that merges neighbouring
 *  free chunks. The arena does not own the region. No internal locking: the owner serialises
 *  every call. */
class Arena
{
public:
    /** The whole region [base, base + size) becomes one free chunk. alignment must be a power of
     *  two; base and size should be multiples of it, or the chunks handed out will not be
     *  aligned. */
    Arena(void* base, size_t size, size_t alignment);
    virtual ~Arena() = default;

    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;

    struct Stats {
        size_t used;        // bytes in used chunks
        size_t free;        // bytes in free chunks
        size_t total;       // used + free
        size_t chunks_used; // number of used chunks
        size_t chunks_free; // number of free chunks
    };

    /** Returns a chunk of at least size bytes (rounded up to the alignment), or null when size
     *  is 0 or no free chunk is large enough. The chunk is taken from the end of the smallest
     *  free chunk that fits. */
    void* Allocate(size_t size);

    /** Returns a chunk to the arena and merges it with its free neighbours. A null pointer does
     *  nothing; a pointer that is not the start of a used chunk throws std::runtime_error
     *  "Arena: invalid or double free". */
    void Free(void* ptr);

    Stats GetStats() const;

    /** True when ptr lies inside this arena's region. */
    bool AddressInArena(void* ptr) const { return ptr >= m_base && ptr < m_end; }

private:
    using SizeToChunkSortedMap = std::multimap<size_t, char*>;
    using ChunkToSizeMap = std::unordered_map<char*, SizeToChunkSortedMap::const_iterator>;

    SizeToChunkSortedMap m_size_to_free_chunk; // every free chunk, by size, equal sizes in insertion order
    ChunkToSizeMap m_free_chunks;              // free chunk start -> its entry in m_size_to_free_chunk
    ChunkToSizeMap m_free_chunk_ends;          // free chunk end (start + size) -> its entry
    std::unordered_map<char*, size_t> m_used_chunks; // used chunk start -> size

    char* m_base;
    char* m_end;
    size_t m_alignment;
};

/** A pool of locked memory for secrets: page-locked arenas of ARENA_SIZE bytes, added as they are
 *  needed and kept until the pool is destroyed, which wipes and unlocks them.
 *  Thread safety: every public method takes m_mutex; any thread may use the pool. */
class LockedPool
{
public:
    /** Size of one arena; also the largest single allocation the pool serves. */
    static constexpr size_t ARENA_SIZE = 256 * 1024;
    /** Alignment of every chunk the pool hands out. */
    static constexpr size_t ARENA_ALIGN = 16;

    /** Called, with m_mutex held, when a new arena could not be locked. Returning true keeps the
     *  unlocked arena in use; false gives it back and fails the allocation. */
    using LockingFailed_Callback = std::function<bool()>;

    struct Stats {
        size_t used;
        size_t free;
        size_t total;
        size_t locked; // bytes of arenas whose locking succeeded
        size_t chunks_used;
        size_t chunks_free;
    };

    /** Takes ownership of allocator. Without a callback, unlocked memory is used silently. */
    explicit LockedPool(std::unique_ptr<LockedPageAllocator> allocator,
                        LockingFailed_Callback lf_cb = nullptr);
    ~LockedPool();

    LockedPool(const LockedPool&) = delete;
    LockedPool& operator=(const LockedPool&) = delete;

    /** Returns size bytes aligned to ARENA_ALIGN, or null when size is 0, above ARENA_SIZE, or no
     *  memory can be mapped. */
    void* Allocate(size_t size);

    /** Returns memory from Allocate. Throws std::runtime_error "LockedPool: invalid address not
     *  pointing to any arena" for an address outside every arena (null included), and
     *  "Arena: invalid or double free" for one inside an arena that is not a used chunk. The
     *  memory is not wiped here; callers that held secrets wipe before freeing. */
    void Free(void* ptr);

    Stats GetStats() const;

private:
    /** An arena over pages from the page allocator, handed back (wiped, unlocked) on destruction. */
    class LockedPageArena final : public Arena
    {
    public:
        LockedPageArena(LockedPageAllocator* allocator, void* base, size_t size, size_t align);
        ~LockedPageArena() override;

    private:
        void* m_base;
        size_t m_size;
        LockedPageAllocator* m_allocator; // not owned; outlived by the pool's allocator
    };

    /** Adds an arena of about size bytes; false when none could be mapped (or the callback
     *  refused unlocked memory). Requires m_mutex. */
    bool new_arena(size_t size, size_t align);

    std::unique_ptr<LockedPageAllocator> m_allocator; // guarded by m_mutex
    std::list<LockedPageArena> m_arenas;               // guarded by m_mutex; creation order, never shrinks
    LockingFailed_Callback m_lf_cb;                    // guarded by m_mutex
    size_t m_cumulative_bytes_locked{0};               // guarded by m_mutex; only grows
    mutable std::mutex m_mutex;
};

/** The process-wide pool behind secure_allocator, created on first use and destroyed at process
 *  exit. When the system refuses to lock its memory the pool keeps working with unlocked memory
 *  and says so once in the log. Safe to call from any thread. */
LockedPool& GetGlobalLockedPool();

#endif // ORRINDEL_SUPPORT_LOCKEDPOOL_H
