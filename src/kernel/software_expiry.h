#ifndef ORRINDEL_KERNEL_SOFTWARE_EXPIRY_H
#define ORRINDEL_KERNEL_SOFTWARE_EXPIRY_H

#include <cstdint>

/** The build's software expiry time, 2028-11-06 19:24:40 UTC, in Unix seconds. */
inline constexpr int64_t DEFAULT_SOFTWARE_EXPIRY = 1857151480;

/**
 * The time, in Unix seconds, after which this build no longer trusts itself to follow the network's rules; 0 (or
 * less) for never. Set once from "-softwareexpiry" during start-up, before any thread that validates headers
 * exists, and only read afterwards, without a lock.
 */
extern int64_t g_software_expiry;

/** True exactly when an expiry time is set (greater than 0) and it is earlier than time. */
bool SoftwareExpiryPassed(int64_t time);

#endif // ORRINDEL_KERNEL_SOFTWARE_EXPIRY_H
