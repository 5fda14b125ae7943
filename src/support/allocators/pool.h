#ifndef ORRINDEL_SUPPORT_ALLOCATORS_POOL_H
#define ORRINDEL_SUPPORT_ALLOCATORS_POOL_H

#include <algorithm>
#include <array>
#include <cassert>
#include <cstddef>
#include <list>
#include <new>

/**
 * A pool of fixed-size chunks that serves many small blocks of the same few sizes (the nodes of a large hash map)
 * without a general-purpose allocation each. Requests of up to MAX_BLOCK_SIZE_BYTES bytes with at most ALIGN
 * alignment come, in ALIGN-byte size classes, from the class's free list or are carved from the current chunk;
 * larger requests go to the general allocator. Freed blocks return to their class's free list; chunks are given
 * back to the system only when the pool is destroyed. Not copyable; one thread at a time.
 */
class ChunkedNodePool
{
public:
    static constexpr size_t ALIGN{8};
    static constexpr size_t MAX_BLOCK_SIZE_BYTES{152};

    /** chunk_size must be a positive multiple of ALIGN; the first chunk is allocated at once. */
    explicit ChunkedNodePool(size_t chunk_size) : m_chunk_size{chunk_size}
    {
        assert(chunk_size >= MAX_BLOCK_SIZE_BYTES && chunk_size % ALIGN == 0);
        AllocateChunk();
    }
    ~ChunkedNodePool()
    {
        for (std::byte* chunk : m_chunks) ::operator delete(chunk, std::align_val_t{ALIGN});
    }
    ChunkedNodePool(const ChunkedNodePool&) = delete;
    ChunkedNodePool& operator=(const ChunkedNodePool&) = delete;

    void* Allocate(size_t bytes, size_t alignment)
    {
        if (!IsPoolable(bytes, alignment)) return ::operator new(bytes, std::align_val_t{alignment});
        const size_t cls{ClassOf(bytes)};
        if (FreeBlock* block{m_free_lists[cls]}) {
            m_free_lists[cls] = block->next;
            return block;
        }
        const size_t size{cls * ALIGN};
        if (size_t(m_chunk_end - m_chunk_next) < size) {
            // The rest of the chunk is always a whole number of ALIGN-byte units; keep it for its size class.
            while (m_chunk_next != m_chunk_end) {
                const size_t units{std::min(size_t(m_chunk_end - m_chunk_next) / ALIGN, MAX_BLOCK_SIZE_BYTES / ALIGN)};
                Push(m_chunk_next, units);
                m_chunk_next += units * ALIGN;
            }
            AllocateChunk();
        }
        void* result{m_chunk_next};
        m_chunk_next += size;
        return result;
    }

    void Deallocate(void* p, size_t bytes, size_t alignment) noexcept
    {
        if (!IsPoolable(bytes, alignment)) {
            ::operator delete(p, std::align_val_t{alignment});
            return;
        }
        Push(static_cast<std::byte*>(p), ClassOf(bytes));
    }

    size_t ChunkSize() const { return m_chunk_size; }
    size_t NumChunks() const { return m_chunks.size(); }

private:
    struct FreeBlock {
        FreeBlock* next;
    };

    static constexpr bool IsPoolable(size_t bytes, size_t alignment)
    {
        return bytes <= MAX_BLOCK_SIZE_BYTES && alignment <= ALIGN && bytes > 0;
    }
    static constexpr size_t ClassOf(size_t bytes) { return (bytes + ALIGN - 1) / ALIGN; }

    void Push(std::byte* p, size_t cls)
    {
        auto* block{::new (p) FreeBlock{m_free_lists[cls]}};
        m_free_lists[cls] = block;
    }

    void AllocateChunk()
    {
        m_chunk_next = static_cast<std::byte*>(::operator new(m_chunk_size, std::align_val_t{ALIGN}));
        m_chunk_end = m_chunk_next + m_chunk_size;
        m_chunks.push_back(m_chunk_next);
    }

    const size_t m_chunk_size;                                            // bytes per chunk
    std::array<FreeBlock*, MAX_BLOCK_SIZE_BYTES / ALIGN + 1> m_free_lists{}; // by size class (units of ALIGN bytes)
    std::list<std::byte*> m_chunks;                                       // every chunk taken, freed at destruction
    std::byte* m_chunk_next{nullptr};                                     // first unused byte of the current chunk
    std::byte* m_chunk_end{nullptr};
};

/** A standard allocator that draws from a ChunkedNodePool, which must outlive every container using it. */
template <typename T>
class PoolAllocator
{
public:
    using value_type = T;

    explicit PoolAllocator(ChunkedNodePool& pool) noexcept : m_pool{&pool} {}
    template <typename U>
    PoolAllocator(const PoolAllocator<U>& other) noexcept : m_pool{other.Pool()}
    {
    }

    T* allocate(size_t n) { return static_cast<T*>(m_pool->Allocate(n * sizeof(T), alignof(T))); }
    void deallocate(T* p, size_t n) noexcept { m_pool->Deallocate(p, n * sizeof(T), alignof(T)); }

    ChunkedNodePool* Pool() const noexcept { return m_pool; }

    template <typename U>
    friend bool operator==(const PoolAllocator& a, const PoolAllocator<U>& b) noexcept
    {
        return a.m_pool == b.Pool();
    }

private:
    ChunkedNodePool* m_pool;
};

#endif // ORRINDEL_SUPPORT_ALLOCATORS_POOL_H
