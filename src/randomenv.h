#ifndef ORRINDEL_RANDOMENV_H
#define ORRINDEL_RANDOMENV_H

#include <crypto/sha512.h>

#include <cstddef>
#include <cstdint>
#include <vector>

/* Facts about the running machine and process, fed to the random generator as extra entropy.
 * Neither gatherer fails or takes a lock; each only writes bytes into the hasher it is given and
 * returns how many it wrote.
 * Multi-byte numbers are written in native (little-endian) order. */

/** Data that changes from moment to moment: four clock readings and a stack and a heap address.
 *  Always exactly 48 bytes. */
size_t AddDynamicEnvironment(CSHA512& hasher);

/** Data fixed for the life of the process: the build, the processor identification, code and
 *  data addresses, the host's identity, the environment variables and the process and thread
 *  ids. Used once, when the pool is first seeded. */
size_t AddStaticEnvironment(CSHA512& hasher);

/** One processor identification query and its answer. */
struct CpuIdRecord {
    uint32_t leaf, subleaf;
    uint32_t eax, ebx, ecx, edx;
};

/** Answers one processor identification query. */
using CpuIdQuery = void (*)(uint32_t leaf, uint32_t subleaf, CpuIdRecord& out);

/** The records of the processor identification walk, in order: leaf 0, the standard leaves up to
 *  the reported maximum (capped at 255) with the sub-leaves each leaf defines, then 0x80000000 and
 *  the extended leaves up to its maximum (capped at 0x800000FF). The query is a parameter so that
 *  the walk can be checked against any processor's answers. */
std::vector<CpuIdRecord> WalkCpuIdLeaves(CpuIdQuery query);

#endif // ORRINDEL_RANDOMENV_H
