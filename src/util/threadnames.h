#ifndef ORRINDEL_UTIL_THREADNAMES_H
#define ORRINDEL_UTIL_THREADNAMES_H

#include <string>

/**
 * Thread names. Each thread carries an internal name (at most 127 bytes) that the logger shows in
 * its lines; names are per thread, so no lock is involved.
 */
namespace util {

/**
 * Names the calling thread: stores `name` as its internal name and sets the operating-system
 * thread name to "v-" followed by the name, cut to the system's 15 characters.
 */
void SetThreadNameWithPrefix(const std::string& name);

} // namespace util

/** Stores `name` (its first 127 bytes) as the calling thread's internal name only. */
void SetCurrentThreadName(const std::string& name);

/** The calling thread's internal name; empty for a thread that was never named. */
std::string GetThreadInternalName();

#endif // ORRINDEL_UTIL_THREADNAMES_H
