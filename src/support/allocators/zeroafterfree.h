#ifndef ORRINDEL_SUPPORT_ALLOCATORS_ZEROAFTERFREE_H
#define ORRINDEL_SUPPORT_ALLOCATORS_ZEROAFTERFREE_H

#include <crypto/cleanse.h>

#include <cstddef>
#include <memory>
#include <vector>

/** Heap allocator that wipes every block before releasing it: the old block when a container
 *  grows, the last one when it is destroyed. For buffers that may pass secrets through without
 *  needing locked memory (serialization streams). Stateless and thread-safe. */
template <typename T>
struct zero_after_free_allocator {
    using value_type = T;

    zero_after_free_allocator() noexcept = default;
    template <typename U>
    zero_after_free_allocator(const zero_after_free_allocator<U>&) noexcept {}

    T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }

    void deallocate(T* p, std::size_t n) noexcept
    {
        if (p != nullptr) CleanseMemory(p, sizeof(T) * n);
        std::allocator<T>{}.deallocate(p, n);
    }

    template <typename U>
    friend bool operator==(const zero_after_free_allocator&, const zero_after_free_allocator<U>&) noexcept
    {
        return true;
    }
};

/** Byte vector that wipes its memory on release. */
using SerializeData = std::vector<std::byte, zero_after_free_allocator<std::byte>>;

#endif // ORRINDEL_SUPPORT_ALLOCATORS_ZEROAFTERFREE_H
