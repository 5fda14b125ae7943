#include <json/failing_allocation.h>

#include <cstdlib>
#include <new>

namespace json_test {
namespace {
bool g_armed{false};
bool g_failed{false};
size_t g_allowed{0};
} // namespace

FailingAllocation::FailingAllocation(size_t allowed)
{
    g_allowed = allowed;
    g_failed = false;
    g_armed = true;
}

FailingAllocation::~FailingAllocation() { g_armed = false; }

bool FailingAllocation::Failed() const { return g_failed; }

namespace {
/** Whether this allocation is the one to fail. */
bool FailNow()
{
    if (!g_armed) return false;
    if (g_allowed > 0) {
        --g_allowed;
        return false;
    }
    g_armed = false;
    g_failed = true;
    return true;
}
} // namespace

} // namespace json_test

// The plain and nothrow forms; the aligned ones keep their own pairing. The compiler cannot see that
// these new and delete belong together.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size)
{
    if (json_test::FailNow()) throw std::bad_alloc{};
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc{};
}
void* operator new[](size_t size) { return operator new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept
{
    if (json_test::FailNow()) return nullptr;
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
