#ifndef ORRINDEL_SUPPORT_ALLOCATORS_DEFAULT_INIT_H
#define ORRINDEL_SUPPORT_ALLOCATORS_DEFAULT_INIT_H

#include <memory>
#include <new>
#include <type_traits>
#include <utility>

/** An allocator (the standard one unless another stateless allocator template is named) except that elements a
 *  container adds without a value (resize) are default-initialised, which leaves bytes as they are instead of
 *  clearing them. For buffers that are always written over whole right after they grow. */
template <typename T, template <typename> class Base = std::allocator>
struct DefaultInitAllocator : Base<T> {
    using value_type = T;

    template <typename U>
    struct rebind {
        using other = DefaultInitAllocator<U, Base>;
    };

    DefaultInitAllocator() noexcept = default;
    template <typename U>
    DefaultInitAllocator(const DefaultInitAllocator<U, Base>&) noexcept
    {
    }

    template <typename U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>)
    {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args)
    {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

#endif // ORRINDEL_SUPPORT_ALLOCATORS_DEFAULT_INIT_H
