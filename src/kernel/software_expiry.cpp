/*
 * Holds the expiry time; a time equal to it has not passed.
 */
#include <kernel/software_expiry.h>

int64_t g_software_expiry{DEFAULT_SOFTWARE_EXPIRY};

bool SoftwareExpiryPassed(int64_t time)
{
    return g_software_expiry > 0 && g_software_expiry < time;
}
