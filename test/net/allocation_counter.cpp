#include <net/allocation_counter.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace net_test {
namespace {
std::atomic<size_t> g_allocation_count{0};
} // namespace

size_t AllocationCount() { return g_allocation_count.load(); }

namespace {
// A store to a volatile object is observable behaviour, so the allocation whose address it holds must happen.
int* volatile g_probe{nullptr};
} // namespace

void AllocateOnce()
{
    g_probe = new int{1};
    delete g_probe;
    g_probe = nullptr;
}

} // namespace net_test

// The plain and nothrow forms; the aligned ones keep their own pairing. The compiler cannot see that
// these new and delete belong together.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size)
{
    ++net_test::g_allocation_count;
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc{};
}
void* operator new[](size_t size) { return operator new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept
{
    ++net_test::g_allocation_count;
    return std::malloc(size ? size : 1);
}
void* operator new[](size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
