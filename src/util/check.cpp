/*
 * Builds the report text for failed internal checks and ends them in one of two ways: an exception
 * that a caller can catch, or an abort of the process.
 */
#include <util/check.h>

#include <clientversion.h>
#include <textformat.h>

#include <cstdio>
#include <cstdlib>

std::string FormatInternalBugMessage(std::string_view msg, std::string_view file, int line, std::string_view func)
{
    return textformat::format("Internal bug detected: %s\n%s:%d (%s)\n%s %s\nPlease report this issue here: %s\n",
                              msg, file, line, func, PACKAGE_NAME, FullVersionString(), PACKAGE_BUGREPORT);
}

NonFatalCheckError::NonFatalCheckError(std::string_view msg, std::string_view file, int line, std::string_view func)
    : std::runtime_error{FormatInternalBugMessage(msg, file, line, func)}
{
}

void AssertionFail(std::string_view file, int line, std::string_view func, std::string_view assertion)
{
    const std::string report = textformat::format("%s:%s %s: Assertion `%s' failed.\n", file, line, func, assertion);
    // One write, so that the line is not torn by output of other threads; a failure is moot.
    (void)std::fwrite(report.data(), 1, report.size(), stderr);
    // Runs no destructors or atexit handlers. Not returning is what lets inline_assertion_check
    // forward its value without testing it again.
    std::abort();
}
