#ifndef ORRINDEL_CRYPTO_CLEANSE_H
#define ORRINDEL_CRYPTO_CLEANSE_H

#include <cstddef>

/** Overwrites len bytes at data with zeros in a way the optimiser cannot remove, even when the
 *  memory is released or leaves scope right afterwards. Used for everything that held a secret. */
void CleanseMemory(void* data, size_t len);

#endif // ORRINDEL_CRYPTO_CLEANSE_H
