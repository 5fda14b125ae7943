#ifndef ORRINDEL_UTIL_THREAD_H
#define ORRINDEL_UTIL_THREAD_H

#include <functional>
#include <string_view>

namespace util {

/**
 * The entry of every named thread: names the calling thread (see util::SetThreadNameWithPrefix),
 * logs "<name> thread start", runs `thread_func` and logs "<name> thread exit" when it returns.
 * An exception escaping the body is reported with its thread name and rethrown, which ends the
 * process when this is the thread's top-level function; no exit line is logged then.
 */
void TraceThread(std::string_view thread_name, std::function<void()> thread_func);

} // namespace util

#endif // ORRINDEL_UTIL_THREAD_H
