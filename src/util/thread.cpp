/*
 * Starts threads whose bodies are named and logged, and joinable pthreads with a chosen stack
 * size. A StackThread hands its function to the new thread through a heap object that
 * StackThreadEntry takes over and frees. From then on m_started marks who must join: moves carry
 * it across, join clears it, and the destructor asserts that it is clear.
 */
#include <util/thread.h>

#include <logging.h>
#include <util/exception.h>
#include <util/threadnames.h>

#include <algorithm>
#include <cassert>
#include <exception>
#include <memory>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

#include <limits.h>
#include <pthread.h>
#include <unistd.h>

namespace util {

void TraceThread(std::string_view thread_name, std::function<void()> thread_func)
{
    // Declared outside the try block because both handlers still need the name after the body has
    // thrown.
    const std::string name{thread_name};
    util::SetThreadNameWithPrefix(name);
    try {
        LogInfo("%s thread start\n", name);
        thread_func();
        LogInfo("%s thread exit\n", name);
    } catch (const std::exception& e) {
        PrintExceptionContinue(&e, name);
        throw;
    } catch (...) {
        PrintExceptionContinue(nullptr, name);
        throw;
    }
}

namespace {

static_assert(std::is_same_v<pthread_t, unsigned long>, "StackThread keeps the handle as unsigned long");

// C linkage matches the function pointer type pthread_create takes. The argument becomes owned
// here at once, so the function object is freed when the body returns.
extern "C" void* StackThreadEntry(void* arg)
{
    std::unique_ptr<std::function<void()>> func{static_cast<std::function<void()>*>(arg)};
    try {
        (*func)();
    } catch (...) {
        // As with std::thread: an exception leaving a thread's function ends the process.
        std::terminate();
    }
    return nullptr;
}

size_t RoundedStackSize(size_t stack_bytes)
{
    size_t size{std::max<size_t>(stack_bytes, PTHREAD_STACK_MIN)};
    const long page{::sysconf(_SC_PAGESIZE)};
    if (page > 0) {
        const size_t p{static_cast<size_t>(page)};
        // Rounds up to a whole page: with 4096-byte pages a request for 121000 gives 125095 / 4096
        // = 30 pages, so 122880 bytes.
        size = (size + p - 1) / p * p;
    }
    return size;
}

} // namespace

StackThread::StackThread() noexcept = default;

StackThread::StackThread(size_t stack_bytes, std::function<void()> func)
{
    pthread_attr_t attr;
    int err{::pthread_attr_init(&attr)};
    if (err != 0) throw std::system_error(err, std::generic_category(), "pthread_attr_init");
    err = ::pthread_attr_setstacksize(&attr, RoundedStackSize(stack_bytes));
    if (err == 0) {
        // On the heap because the new thread may first read it after this constructor has
        // returned. If pthread_create fails, ownership stays here and the function is freed.
        auto owned{std::make_unique<std::function<void()>>(std::move(func))};
        pthread_t handle;
        err = ::pthread_create(&handle, &attr, StackThreadEntry, owned.get());
        if (err == 0) {
            owned.release(); // the new thread owns it now
            m_handle = handle;
            m_started = true;
        }
    }
    ::pthread_attr_destroy(&attr);
    if (err != 0) throw std::system_error(err, std::generic_category(), "pthread_create");
}

StackThread::~StackThread()
{
    assert(!m_started); // a running thread must be joined first
}

// The source is left unstarted, so its destructor's assertion holds.
StackThread::StackThread(StackThread&& other) noexcept
    : m_handle{std::exchange(other.m_handle, 0)}, m_started{std::exchange(other.m_started, false)}
{
}

StackThread& StackThread::operator=(StackThread&& other) noexcept
{
    assert(!m_started);
    m_handle = std::exchange(other.m_handle, 0);
    m_started = std::exchange(other.m_started, false);
    return *this;
}

void StackThread::join()
{
    if (!m_started) throw std::system_error(std::make_error_code(std::errc::invalid_argument), "join");
    const int err{::pthread_join(m_handle, nullptr)};
    // A failed join throws before the state is cleared, so the object still counts as joinable.
    if (err != 0) throw std::system_error(err, std::generic_category(), "pthread_join");
    m_started = false;
    m_handle = 0;
}

size_t CurrentThreadStackSize()
{
    pthread_attr_t attr;
    if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return 0;
    size_t size{0};
    if (::pthread_attr_getstacksize(&attr, &size) != 0) size = 0;
    ::pthread_attr_destroy(&attr);
    return size;
}

} // namespace util
