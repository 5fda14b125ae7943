#ifndef ORRINDEL_UTIL_EXCEPTION_H
#define ORRINDEL_UTIL_EXCEPTION_H

#include <exception>
#include <string>
#include <string_view>

/**
 * Describes an exception that reached the top of a thread or of start-up: its dynamic type,
 * its message, the executable's path and the thread name. `e` may be null for an exception that
 * is no std::exception. Every line ends in seven spaces.
 */
std::string DescribeException(const std::exception* e, std::string_view thread_name);

/**
 * Reports such an exception to the log and to standard error, then returns so that the caller
 * decides what follows. Safe on any thread.
 */
void PrintExceptionContinue(const std::exception* e, std::string_view thread_name);

#endif // ORRINDEL_UTIL_EXCEPTION_H
