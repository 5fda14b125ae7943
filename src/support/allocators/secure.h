#ifndef ORRINDEL_SUPPORT_ALLOCATORS_SECURE_H
#define ORRINDEL_SUPPORT_ALLOCATORS_SECURE_H

#include <crypto/cleanse.h>
#include <support/lockedpool.h>

#include <cstddef>
#include <memory>
#include <new>
#include <string>

/** Allocator for containers that hold secrets: memory comes from the global locked pool (kept out
 *  of swap and core dumps where the system allows) and is wiped before it is returned.
 *  A single allocation is limited to LockedPool::ARENA_SIZE bytes; larger requests, and requests
 *  the pool cannot serve, throw std::bad_alloc. Stateless: all instances are interchangeable and
 *  may be used from any thread. */
template <typename T>
struct secure_allocator {
    using value_type = T;

    secure_allocator() noexcept = default;
    template <typename U>
    secure_allocator(const secure_allocator<U>&) noexcept {}

    T* allocate(std::size_t n)
    {
        // n * sizeof(T) must not wrap around to a small request.
        if (n > std::size_t(-1) / sizeof(T)) throw std::bad_array_new_length();
        T* p = static_cast<T*>(GetGlobalLockedPool().Allocate(sizeof(T) * n));
        if (p == nullptr) throw std::bad_alloc();
        return p;
    }

    void deallocate(T* p, std::size_t n) noexcept
    {
        if (p == nullptr) return;
        CleanseMemory(p, sizeof(T) * n);
        // A foreign pointer here is a memory-safety bug; the pool throws and, being inside a
        // noexcept function, that ends the process rather than corrupting the arenas.
        GetGlobalLockedPool().Free(p);
    }

    template <typename U>
    friend bool operator==(const secure_allocator&, const secure_allocator<U>&) noexcept { return true; }
};

/** Text held in locked, wiped memory (passphrases). */
using SecureString = std::basic_string<char, std::char_traits<char>, secure_allocator<char>>;

/** Deleter of secure_unique_ptr: destroys the object, then wipes and frees its memory. */
template <typename T>
struct SecureUniqueDeleter {
    void operator()(T* t) noexcept
    {
        secure_allocator<T> alloc;
        std::allocator_traits<secure_allocator<T>>::destroy(alloc, t);
        alloc.deallocate(t, 1);
    }
};

/** A single object in locked memory, wiped when released. */
template <typename T>
using secure_unique_ptr = std::unique_ptr<T, SecureUniqueDeleter<T>>;

/** Constructs a T in locked memory; throws std::bad_alloc when the pool cannot serve it. */
template <typename T, typename... Args>
secure_unique_ptr<T> make_secure_unique(Args&&... args)
{
    secure_allocator<T> alloc;
    T* p = alloc.allocate(1);
    try {
        std::allocator_traits<secure_allocator<T>>::construct(alloc, p, std::forward<Args>(args)...);
    } catch (...) {
        alloc.deallocate(p, 1);
        throw;
    }
    return secure_unique_ptr<T>(p);
}

#endif // ORRINDEL_SUPPORT_ALLOCATORS_SECURE_H
