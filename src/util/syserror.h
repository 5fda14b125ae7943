#ifndef ORRINDEL_UTIL_SYSERROR_H
#define ORRINDEL_UTIL_SYSERROR_H

#include <string>

/**
 * The one-line text of a C runtime error number: "<message> (<code>)", or
 * "Unknown error (<code>)" when the system has no message for it. Thread-safe.
 */
std::string SystemErrorString(int err);

/** The text of a socket error code, in the same two forms. Socket errors are errno values here. */
std::string SocketErrorString(int err);

#endif // ORRINDEL_UTIL_SYSERROR_H
