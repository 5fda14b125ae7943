#ifndef ORRINDEL_UTIL_CHECK_H
#define ORRINDEL_UTIL_CHECK_H

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

/**
 * The text of an internal bug: the message, where it happened, the version and where to report
 * it. Also used directly where an internal bug is returned or logged rather than thrown.
 */
std::string FormatInternalBugMessage(std::string_view msg, std::string_view file, int line, std::string_view func);

/**
 * A failed internal check that must fail the request being served, not the process. what()
 * is the whole internal-bug text, fixed at construction.
 */
class NonFatalCheckError : public std::runtime_error
{
public:
    NonFatalCheckError(std::string_view msg, std::string_view file, int line, std::string_view func);
};

/**
 * Returns the very object passed in when it tests true (a pointer that is not null, an optional
 * that holds a value, a true condition); otherwise throws NonFatalCheckError naming the
 * expression text and the check site. Use through CHECK_NONFATAL.
 */
// For an lvalue operand T is a reference and the very object comes back; a temporary operand is
// moved into the returned value, so that binding the result to a reference cannot dangle.
template <typename T>
T CheckNonFatal(T&& val, std::string_view file, int line, std::string_view func, std::string_view expr)
{
    if (!val) throw NonFatalCheckError(expr, file, line, func);
    return std::forward<T>(val);
}

/** Evaluates the condition once; yields it when true, else throws NonFatalCheckError. */
#define CHECK_NONFATAL(condition) CheckNonFatal(condition, __FILE__, __LINE__, __func__, #condition)

/**
 * Writes "file:line func: Assertion `expr' failed." to standard error in one write and aborts.
 * Nothing is logged or flushed first.
 */
[[noreturn]] void AssertionFail(std::string_view file, int line, std::string_view func, std::string_view assertion);

/** The fatal counterpart of CheckNonFatal; use through Assert. */
template <typename T>
T inline_assertion_check(T&& val, std::string_view file, int line, std::string_view func, std::string_view assertion)
{
    if (!val) AssertionFail(file, line, func, assertion);
    return std::forward<T>(val);
}

/** Yields its operand when it tests true; otherwise reports through AssertionFail and aborts. */
#define Assert(val) inline_assertion_check(val, __FILE__, __LINE__, __func__, #val)

#endif // ORRINDEL_UTIL_CHECK_H
