#ifndef ORRINDEL_UTIL_THREAD_H
#define ORRINDEL_UTIL_THREAD_H

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

namespace util {

/**
 * The entry of every named thread: names the calling thread (see util::SetThreadNameWithPrefix),
 * logs "<name> thread start", runs `thread_func` and logs "<name> thread exit" when it returns.
 * An exception escaping the body is reported with its thread name and rethrown, which ends the
 * process when this is the thread's top-level function; no exit line is logged then.
 */
void TraceThread(std::string_view thread_name, std::function<void()> thread_func);

/**
 * A joinable thread with a stack of a chosen size. std::thread always takes the platform default, which is too
 * small on some platforms for work with large stack frames (ML-DSA signing alone needs about 121 KB), so threads
 * that run such work start through this class and say how much they need.
 *
 * Owns the system thread: not copyable; moving transfers it. The owner must join a started thread before the
 * object is destroyed or overwritten (asserted), as with std::thread.
 */
class StackThread
{
public:
    StackThread() noexcept;
    /**
     * Starts `func` on a new thread whose stack holds at least `stack_bytes` (rounded up to the system's minimum
     * and page size). Throws std::system_error when the thread cannot be started.
     */
    StackThread(size_t stack_bytes, std::function<void()> func);
    ~StackThread();

    StackThread(StackThread&& other) noexcept;
    StackThread& operator=(StackThread&& other) noexcept;
    StackThread(const StackThread&) = delete;
    StackThread& operator=(const StackThread&) = delete;

    bool joinable() const { return m_started; }
    /** Waits for the thread to end. Throws std::system_error when not joinable. */
    void join();

private:
    unsigned long m_handle{0}; // the system thread handle while m_started
    bool m_started{false};
};

/** The stack size a running thread was given, in bytes; 0 when the system cannot tell. For checks and tests. */
size_t CurrentThreadStackSize();

} // namespace util

#endif // ORRINDEL_UTIL_THREAD_H
