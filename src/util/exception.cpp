/*
 * Builds one text for an escaped exception and writes that same text to the log, then to standard
 * error.
 */
#include <util/exception.h>

#include <logging.h>
#include <textformat.h>

#include <iostream>
#include <typeinfo>

#include <limits.h>
#include <unistd.h>

namespace {

std::string ExecutablePath()
{
    char path[PATH_MAX + 1] = {};
    // readlink adds no terminator, so the returned length bounds the string; a failure gives an
    // empty path.
    const ssize_t len = readlink("/proc/self/exe", path, PATH_MAX);
    return len > 0 ? std::string(path, static_cast<size_t>(len)) : std::string{};
}

} // namespace

std::string DescribeException(const std::exception* e, std::string_view thread_name)
{
    const std::string exe = ExecutablePath();
    // Must precede typeid, which throws std::bad_typeid on a dereferenced null pointer.
    if (e == nullptr) return textformat::format("UNKNOWN EXCEPTION       \n%s in %s       \n", exe, thread_name);
    std::string_view type_name = typeid(*e).name();
    if (!type_name.empty() && type_name.front() == '*') type_name.remove_prefix(1);
    return textformat::format("EXCEPTION: %s       \n%s       \n%s in %s       \n", type_name, e->what(), exe, thread_name);
}

void PrintExceptionContinue(const std::exception* e, std::string_view thread_name)
{
    const std::string message = DescribeException(e, thread_name);
    // Passed as an argument, so that a percent sign in what() is not read as a format specifier.
    LogWarning("\n\n************************\n%s", message);
    textformat::format(std::cerr, "\n\n************************\n%s\n", message);
}
