#ifndef ORRINDEL_CRYPTO_MLDSA_RANDOM_H
#define ORRINDEL_CRYPTO_MLDSA_RANDOM_H

#include <cstddef>
#include <cstdint>

/** The only source of randomness of the ML-DSA core: bytes handed out from a seed that the
 *  caller installs on the calling thread. Both the seed pointer and the remaining count are
 *  thread-local, so a seed installed on one thread never feeds ML-DSA work on another, and no
 *  locking is needed. With no seed installed every draw yields zero bytes, which makes signing
 *  the deterministic variant of FIPS 204.
 *
 *  The seed bytes stay owned by the caller: they are neither copied nor wiped here, and must stay
 *  alive until the seed is removed again with MlDsaSetSeed(nullptr, 0). Nothing removes a seed
 *  automatically; a seed left installed would feed the next key generation or signature on the
 *  thread, so an installer removes it right after the one operation it serves. */

/** Installs len seed bytes at seed on the calling thread; (nullptr, 0) removes the seed. */
void MlDsaSetSeed(const uint8_t* seed, size_t len);

/** Seed bytes installed on the calling thread and not yet handed out. */
size_t MlDsaSeedRemaining();

/** Copies the next len seed bytes to out and returns 0 when a seed is installed with at least len
 *  bytes left. Otherwise writes len zero bytes, consumes nothing and returns -1 (also for len 0
 *  without a seed). */
int MlDsaRandomBytes(uint8_t* out, size_t len);

#endif // ORRINDEL_CRYPTO_MLDSA_RANDOM_H
