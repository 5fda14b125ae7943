// How much memory the node's databases may use: the automatic "-dbcache" and its split.

#ifndef ORRINDEL_NODE_CACHES_H
#define ORRINDEL_NODE_CACHES_H

#include <kernel/caches.h>

#include <cstddef>
#include <cstdint>
#include <optional>

class ArgsManager;

namespace node {

/** The smallest total database cache, and the one a "-dbcache" of 0 or less gives. */
inline constexpr uint64_t MIN_DB_CACHE_BYTES{uint64_t{4} << 20};
/** The automatic cache when the memory size cannot be queried. */
inline constexpr uint64_t FALLBACK_DB_CACHE_BYTES{uint64_t{512} << 20};
/** The memory assumed when it cannot be detected. */
inline constexpr uint64_t FALLBACK_MEMORY_BYTES{uint64_t{4} << 30};
/** The automatic cache (derived from the memory size) stays within these bounds. */
inline constexpr uint64_t MIN_AUTO_DB_CACHE_BYTES{uint64_t{100} << 20};
inline constexpr uint64_t MAX_AUTO_DB_CACHE_BYTES{uint64_t{2} << 30};

/** Caches of the optional indexes, in bytes; every enabled filter index gets filter_index. */
struct IndexCacheSizes {
    uint64_t tx_index{0};
    uint64_t filter_index{0};
};

/** The whole split of the total database cache. */
struct CacheSizes {
    IndexCacheSizes index;
    kernel::CacheSizes kernel;
};

/**
 * The automatic database cache for a memory size (queried when not given; FALLBACK_DB_CACHE_BYTES when the query
 * fails): a quarter of the memory above 2 GiB, held between 100 MiB and 2 GiB.
 */
uint64_t AutoDbCacheBytes(std::optional<uint64_t> memory = std::nullopt);
/** The detected memory, or FALLBACK_MEMORY_BYTES for nothing. */
uint64_t AutoDbCacheMemory(std::optional<uint64_t> detected_memory);
/** The same for the queried memory. */
uint64_t AutoDbCacheMemory();
/** Whether a database cache of dbcache bytes exceeds what is safe on a machine with memory bytes. */
bool DbCacheTooLarge(uint64_t dbcache, uint64_t memory);
/** The total database cache: "-dbcache" (MiB, at least 4 MiB, saturating) or the automatic size. */
uint64_t DbCacheBytes(const ArgsManager& args);
/** Splits the total among the transaction index ("-txindex"), n_filter_indexes filter indexes, the block tree
 *  database, the coins databases and the coins caches. */
CacheSizes SplitCacheSizes(const ArgsManager& args, size_t n_filter_indexes);
/** Logs the automatic choice for the detected memory (nothing: undetected). */
void LogAutoDbCacheSettings(std::optional<uint64_t> detected_memory);
/** The same for the queried memory. */
void LogAutoDbCacheSettings();

} // namespace node

/** Reports an initialisation warning when "-dbcache" is too large for the detected memory; nothing when the memory
 *  is not known. */
void CheckDbCacheAgainstMemory(const ArgsManager& args, std::optional<uint64_t> detected_memory);
/** The same for the queried memory. */
void CheckDbCacheAgainstMemory(const ArgsManager& args);

#endif // ORRINDEL_NODE_CACHES_H
