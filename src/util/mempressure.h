#ifndef ORRINDEL_UTIL_MEMPRESSURE_H
#define ORRINDEL_UTIL_MEMPRESSURE_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

/**
 * Memory pressure: whether the machine is so short of memory that caches should be written out
 * early. Off (always "no") while the threshold is 0, the default.
 */

/** The "-lowmem" threshold in bytes; 0 turns the check off. Set once at start-up, read afterwards. */
extern std::atomic<uint64_t> g_lowmem_threshold_bytes;

/** What the system reports about memory. */
struct MemoryStatus {
    uint32_t load_percent{0};   //!< physical memory in use, percent (0..100)
    uint64_t avail_phys{0};     //!< bytes of physical memory available for new allocations
    uint64_t avail_virtual{0};  //!< bytes of address space this process may still map
};

/**
 * The "-lowmem" value in MiB as a byte threshold: negative values count as 0, and values too large
 * to express in bytes are clamped to the largest whole number of MiB a 64-bit count holds, so the
 * threshold can never wrap around to a small number.
 */
uint64_t LowMemoryThresholdFromMiB(int64_t mib);

/**
 * Start-up: when the option was given, sets g_lowmem_threshold_bytes from its value (MiB) and, if
 * the result is non-zero, logs the threshold. When it was not given, the threshold is unchanged.
 */
void InitLowMemoryThreshold(std::optional<int64_t> lowmem_mib);

/** The decision for a given status: load above 98 percent, or either amount below the threshold; always false for threshold 0. */
bool MemoryNeedsRelease(const MemoryStatus& status, uint64_t threshold_bytes);

/**
 * Reads load and available physical memory from /proc/meminfo text ("Key:  <n> kB" lines;
 * MemAvailable, or MemFree + Buffers + Cached on kernels without it). avail_virtual is left at 0
 * for the caller. No value when MemTotal is missing or zero.
 */
std::optional<MemoryStatus> ParseMeminfo(std::string_view meminfo);

/** The current status from /proc/meminfo and the address-space limit; no value when it cannot be read. */
std::optional<MemoryStatus> ReadMemoryStatus();

/**
 * True when the threshold is set and memory is short (see MemoryNeedsRelease); then logs the status.
 * With the threshold 0 it returns false without asking the system. A status that cannot be read
 * gives false. Allocates nothing unless the answer is yes. Safe from any thread.
 */
bool SystemNeedsMemoryReleased();

/**
 * Gives the allocator's free memory back to the system: with glibc, the free pages of every arena (malloc_trim);
 * elsewhere nothing. For after a large answer, whose many small allocations, made and freed by several threads,
 * would otherwise stay with their threads' arenas. Takes each arena's lock in turn; safe from any thread.
 */
void ReleaseFreeHeapMemory();

/**
 * Asks for the allocator's free memory to be given back soon, after the caller freed much at once (a wallet's
 * unload): through the requester set with SetHeapReleaseRequester (the HTTP server's delayed release, which a burst
 * of requests and large replies runs once), or without one, by ReleaseFreeHeapMemory on a thread of its own, one at
 * a time. Never releases on the caller's thread and never waits for a release; safe from any thread.
 */
void RequestHeapRelease();

/**
 * Sets the function RequestHeapRelease calls (an empty one clears it). It must not block: it is called with the
 * setting's lock held, and a later call here waits for a call in progress, so that what it uses may be freed once
 * it has been cleared.
 */
void SetHeapReleaseRequester(std::function<void()> requester);

#endif // ORRINDEL_UTIL_MEMPRESSURE_H
