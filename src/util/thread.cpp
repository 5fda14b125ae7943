#include <util/thread.h>

#include <logging.h>
#include <util/exception.h>
#include <util/threadnames.h>

#include <exception>
#include <string>

namespace util {

void TraceThread(std::string_view thread_name, std::function<void()> thread_func)
{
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

} // namespace util
