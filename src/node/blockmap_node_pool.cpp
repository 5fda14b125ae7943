#include <node/blockmap_node_pool.h>

#include <algorithm>
#include <cassert>

namespace node {

namespace {
/** Bytes per chunk: below the heap's threshold for mapping fresh pages, so chunks given back (a block manager that
 *  is destroyed and made again) are reused by the next pool instead of being faulted in anew, page by page. */
constexpr size_t CHUNK_BYTES{64 * 1024};
constexpr size_t SLOT_ALIGN{alignof(std::max_align_t)};

/** The slot size that serves `size` bytes at any alignment up to SLOT_ALIGN. */
size_t RoundedSlot(size_t size) { return std::max<size_t>((size + SLOT_ALIGN - 1) / SLOT_ALIGN * SLOT_ALIGN, SLOT_ALIGN); }
} // namespace

BlockMapNodePool::~BlockMapNodePool()
{
    for (std::byte* chunk : m_chunks) ::operator delete(chunk, std::align_val_t{SLOT_ALIGN});
}

BlockMapNodePool::SizeClass& BlockMapNodePool::ClassOf(size_t rounded)
{
    // A map allocates one or two node sizes: a linear search is the fastest there is.
    for (SizeClass& c : m_classes) {
        if (c.size == rounded) return c;
    }
    SizeClass& added{m_classes.emplace_back()};
    added.size = rounded;
    return added;
}

void* BlockMapNodePool::Allocate(size_t size, size_t align)
{
    assert(align <= SLOT_ALIGN);
    const size_t rounded{RoundedSlot(size)};
    SizeClass& c{ClassOf(rounded)};
    if (c.free) {
        FreeSlot* slot{c.free};
        c.free = slot->next;
        return slot;
    }
    if (c.next == c.end) {
        const size_t slots{std::max<size_t>(CHUNK_BYTES / rounded, 1)};
        m_chunks.reserve(m_chunks.size() + 1); // a failure here leaves nothing allocated
        auto* chunk{static_cast<std::byte*>(::operator new(slots * rounded, std::align_val_t{SLOT_ALIGN}))};
        m_chunks.push_back(chunk);
        m_reserved += slots * rounded;
        c.next = chunk;
        c.end = chunk + slots * rounded;
    }
    void* slot{c.next};
    c.next += rounded;
    return slot;
}

void BlockMapNodePool::Allocate(size_t size, size_t align, std::span<void*> out)
{
    size_t taken{0};
    try {
        for (; taken < out.size(); ++taken) out[taken] = Allocate(size, align);
    } catch (...) {
        while (taken > 0) Deallocate(out[--taken], size);
        throw;
    }
}

void BlockMapNodePool::Deallocate(void* slot, size_t size) noexcept
{
    if (slot == nullptr) return;
    SizeClass& c{ClassOf(RoundedSlot(size))}; // exists: the slot came from it
    auto* freed{static_cast<FreeSlot*>(slot)};
    freed->next = c.free;
    c.free = freed;
}

} // namespace node
