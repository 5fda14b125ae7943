#ifndef ORRINDEL_NODE_BLOCKMAP_ALLOCATOR_H
#define ORRINDEL_NODE_BLOCKMAP_ALLOCATOR_H

#include <cstddef>
#include <memory>
#include <new>
#include <vector>

namespace node {

/**
 * Single-object slots for the nodes of the block index map, carved from chunks that stay where they are until the
 * pool is destroyed: a header message adds thousands of entries, and taking each from the general heap cost more
 * than the rest of indexing it. A freed slot is kept for the next allocation of its size. Entries never move
 * (pointers to CBlockIndex are held everywhere), whatever the pool does.
 *
 * Not thread-safe: the map that uses it is guarded by cs_main, and so is the pool.
 */
class BlockMapNodePool
{
public:
    BlockMapNodePool() = default;
    BlockMapNodePool(const BlockMapNodePool&) = delete;
    BlockMapNodePool& operator=(const BlockMapNodePool&) = delete;
    ~BlockMapNodePool();

    /** A slot of at least `size` bytes aligned to `align` (at most alignof(std::max_align_t)); throws
     *  std::bad_alloc. */
    void* Allocate(size_t size, size_t align);
    /** Gives back a slot that Allocate returned for the same `size`. */
    void Deallocate(void* slot, size_t size) noexcept;

    /** Bytes taken from the heap for chunks so far. */
    size_t ReservedBytes() const { return m_reserved; }

private:
    struct FreeSlot {
        FreeSlot* next;
    };
    /** The slots of one rounded size. */
    struct SizeClass {
        size_t size{0};          // bytes per slot, a multiple of alignof(std::max_align_t)
        FreeSlot* free{nullptr}; // slots given back, reused first
        std::byte* next{nullptr}; // first untouched slot of the newest chunk
        std::byte* end{nullptr};  // end of the newest chunk
    };

    SizeClass& ClassOf(size_t rounded);

    std::vector<SizeClass> m_classes;
    std::vector<std::byte*> m_chunks;
    size_t m_reserved{0};
};

/**
 * The allocator of the block index map: single objects (the map's nodes) come from a shared BlockMapNodePool,
 * arrays (the bucket table) from the general heap. Copies, including those rebound to other types, share the pool,
 * which lives as long as the last of them.
 */
template <typename T>
class BlockMapAllocator
{
public:
    using value_type = T;
    using propagate_on_container_copy_assignment = std::true_type;
    using propagate_on_container_move_assignment = std::true_type;
    using propagate_on_container_swap = std::true_type;

    BlockMapAllocator() : m_pool{std::make_shared<BlockMapNodePool>()} {}
    template <typename U>
    BlockMapAllocator(const BlockMapAllocator<U>& other) noexcept : m_pool{other.m_pool}
    {
    }

    T* allocate(size_t n)
    {
        if (n == 1 && alignof(T) <= alignof(std::max_align_t)) {
            return static_cast<T*>(m_pool->Allocate(sizeof(T), alignof(T)));
        }
        return std::allocator<T>{}.allocate(n);
    }
    void deallocate(T* p, size_t n) noexcept
    {
        if (n == 1 && alignof(T) <= alignof(std::max_align_t)) {
            m_pool->Deallocate(p, sizeof(T));
            return;
        }
        std::allocator<T>{}.deallocate(p, n);
    }

    template <typename U>
    bool operator==(const BlockMapAllocator<U>& other) const noexcept
    {
        return m_pool == other.m_pool;
    }

    /** The pool behind this allocator (for tests and memory figures). */
    const BlockMapNodePool& Pool() const { return *m_pool; }

private:
    template <typename U>
    friend class BlockMapAllocator;
    std::shared_ptr<BlockMapNodePool> m_pool;
};

} // namespace node

#endif // ORRINDEL_NODE_BLOCKMAP_ALLOCATOR_H
