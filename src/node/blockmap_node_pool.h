#ifndef ORRINDEL_NODE_BLOCKMAP_NODE_POOL_H
#define ORRINDEL_NODE_BLOCKMAP_NODE_POOL_H

#include <cstddef>
#include <new>
#include <span>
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
    /** Slots for out.size() objects of `size` bytes, as Allocate gives them one by one, written to `out`. Throws
     *  std::bad_alloc, leaving nothing allocated. */
    void Allocate(size_t size, size_t align, std::span<void*> out);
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

} // namespace node

#endif // ORRINDEL_NODE_BLOCKMAP_NODE_POOL_H
