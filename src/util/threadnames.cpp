#include <util/threadnames.h>

#include <algorithm>
#include <cstring>

#include <pthread.h>

namespace {

constexpr size_t MAX_INTERNAL_NAME{127};
constexpr size_t MAX_OS_NAME{15}; // Linux keeps 16 bytes including the terminating zero

// A fixed buffer rather than a std::string: the logger may read the name while the thread's
// other thread-local objects are being destroyed at exit.
thread_local char threadInternalName[MAX_INTERNAL_NAME + 1]{};

void SetOsThreadName(const std::string& name)
{
    const std::string os_name = name.substr(0, MAX_OS_NAME);
    ::pthread_setname_np(::pthread_self(), os_name.c_str());
}

} // namespace

void SetCurrentThreadName(const std::string& name)
{
    const size_t n = std::min(name.size(), MAX_INTERNAL_NAME);
    std::memcpy(threadInternalName, name.data(), n);
    threadInternalName[n] = '\0';
}

std::string GetThreadInternalName() { return threadInternalName; }

namespace util {

void SetThreadNameWithPrefix(const std::string& name)
{
    SetOsThreadName("v-" + name);
    SetCurrentThreadName(name);
}

} // namespace util
