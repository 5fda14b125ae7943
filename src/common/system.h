#ifndef ORRINDEL_COMMON_SYSTEM_H
#define ORRINDEL_COMMON_SYSTEM_H

#include <cstdint>
#include <optional>

// Process utilities. Every function may be called from any thread.

/** The console already speaks UTF-8 on this platform: nothing to set up. */
void SetupConsoleUtf8();

/** This platform's sockets need no start-up call; always true. */
bool StartWinsock();

/** The cores this process may run on (its CPU affinity, which a container or taskset narrows), else the hardware
 *  threads the standard library reports; 0 when neither can tell. */
uint32_t GetNumCores();

/** Steady-clock nanoseconds since the program's static initialisation; never decreases. */
int64_t TimeSinceStartup();

/**
 * Total physical memory in bytes (sysconf, else "MemTotal" of /proc/meminfo), queried once; the
 * first caller queries while others wait. Nothing when neither source answers.
 */
std::optional<uint64_t> QueryTotalMemory();

/** Always true; read by the script-signing code. */
bool SigningFeatureFlag();

/** The signature-hash mode transaction signing uses for the selected network: true (the unified digest) on every
 *  network. A network must have been selected (asserted). */
bool GetChainSigningFlag();

#endif // ORRINDEL_COMMON_SYSTEM_H
