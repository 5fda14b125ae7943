/*
 * Turns the "-dbcache" option, or the system memory when it is unset, into one byte budget and
 * divides that among the optional indexes, the block tree database and the coins caches. The split
 * and the startup warning both take the budget from DbCacheBytes, so they judge the same figure.
 * Functions taking an optional memory size work on the caller's value, and their shorter overloads
 * pass in the queried one.
 */
#include <node/caches.h>

#include <common/args.h>
#include <common/system.h>
#include <init/report.h>
#include <logging.h>
#include <textformat.h>
#include <util/translation.h>

#include <algorithm>
#include <limits>

namespace {

constexpr uint64_t MIB{uint64_t{1} << 20};
constexpr uint64_t GIB{uint64_t{1} << 30};
/** Memory the system and the rest of the node keep before the databases get a share. */
constexpr uint64_t RESERVED_MEMORY{2 * GIB};
constexpr uint64_t MIN_AUTO_DB_CACHE{node::MIN_AUTO_DB_CACHE_BYTES};
constexpr uint64_t MAX_AUTO_DB_CACHE{node::MAX_AUTO_DB_CACHE_BYTES};
/** The largest "-dbcache" in MiB whose byte count fits 64 bits. */
constexpr int64_t MAX_DB_CACHE_MIB{(int64_t{1} << 44) - 1};

constexpr uint64_t MAX_TX_INDEX_CACHE{GIB};
constexpr uint64_t MAX_FILTER_INDEX_CACHE{GIB};
constexpr uint64_t MAX_BLOCK_TREE_DB_CACHE{2 * MIB};
constexpr uint64_t MAX_COINS_DB_CACHE{8 * MIB};

} // namespace

namespace node {

// A quarter of the memory above the reserve, held between the two automatic bounds. An empty
// argument triggers a query, so the fixed fallback applies only if that finds nothing too.
uint64_t AutoDbCacheBytes(std::optional<uint64_t> memory)
{
    if (!memory) memory = QueryTotalMemory();
    if (!memory) return FALLBACK_DB_CACHE_BYTES;
    // Must precede the subtraction, which would wrap around in unsigned arithmetic.
    if (*memory <= RESERVED_MEMORY) return MIN_AUTO_DB_CACHE;
    const uint64_t excess{*memory - RESERVED_MEMORY};
    if (excess > 4 * MAX_AUTO_DB_CACHE + 3) return MAX_AUTO_DB_CACHE;
    return std::max(excess / 4, MIN_AUTO_DB_CACHE);
}

uint64_t AutoDbCacheMemory(std::optional<uint64_t> detected_memory)
{
    return detected_memory.value_or(FALLBACK_MEMORY_BYTES);
}

uint64_t AutoDbCacheMemory() { return AutoDbCacheMemory(QueryTotalMemory()); }

bool DbCacheTooLarge(uint64_t dbcache, uint64_t memory)
{
    const uint64_t excess{memory < RESERVED_MEMORY ? 0 : memory - RESERVED_MEMORY};
    // Dividing before multiplying keeps the product within 64 bits. With 10 GiB of memory the
    // excess is 8 GiB, so the limit is at least 6 GiB. Taking the maximum means the automatic size
    // for this memory never counts as too large.
    const uint64_t limit{std::max(3 * (excess / 4), AutoDbCacheBytes(memory))};
    return dbcache > limit;
}

uint64_t DbCacheBytes(const ArgsManager& args)
{
    if (const auto mib{args.GetOptionalInt("-dbcache")}) {
        if (*mib <= 0) return MIN_DB_CACHE_BYTES;
        // Saturates, since the multiplication below would overflow.
        if (*mib > MAX_DB_CACHE_MIB) return std::numeric_limits<uint64_t>::max();
        return std::max(uint64_t(*mib) * MIB, MIN_DB_CACHE_BYTES);
    }
    return AutoDbCacheBytes(QueryTotalMemory());
}

CacheSizes SplitCacheSizes(const ArgsManager& args, size_t n_filter_indexes)
{
    uint64_t total{DbCacheBytes(args)};
    CacheSizes sizes;
    sizes.index.tx_index = args.GetBoolOption("-txindex", false) ? std::min(total / 8, MAX_TX_INDEX_CACHE) : 0;
    total -= sizes.index.tx_index;
    if (n_filter_indexes > 0) {
        sizes.index.filter_index = std::min(total / 8, MAX_FILTER_INDEX_CACHE) / n_filter_indexes;
        // Subtracts the rounded shares, so bytes lost in the division stay in the total.
        total -= sizes.index.filter_index * n_filter_indexes;
    }
    sizes.kernel.block_tree_db = std::min(total / 8, MAX_BLOCK_TREE_DB_CACHE);
    total -= sizes.kernel.block_tree_db;
    sizes.kernel.coins_db = std::min(total / 2, MAX_COINS_DB_CACHE);
    total -= sizes.kernel.coins_db;
    sizes.kernel.coins = total;
    return sizes;
}

void LogAutoDbCacheSettings(std::optional<uint64_t> detected_memory)
{
    const uint64_t memory{AutoDbCacheMemory(detected_memory)};
    LogInfo("Automatically selected -dbcache=%s MiB based on %s system memory of %s MiB.",
            AutoDbCacheBytes(memory) / MIB, detected_memory ? "detected" : "assumed", memory / MIB);
}

void LogAutoDbCacheSettings() { LogAutoDbCacheSettings(QueryTotalMemory()); }

} // namespace node

void CheckDbCacheAgainstMemory(const ArgsManager& args, std::optional<uint64_t> detected_memory)
{
    // Without a known memory size there is nothing to compare against.
    if (!detected_memory) return;
    const uint64_t dbcache{node::DbCacheBytes(args)};
    if (!node::DbCacheTooLarge(dbcache, *detected_memory)) return;
    ReportInitWarning(textformat::FormatBilingual(
        _("A %s MiB dbcache may be too large for a system with only %s MiB of memory."), ToString(dbcache / MIB),
        ToString(*detected_memory / MIB)));
}

void CheckDbCacheAgainstMemory(const ArgsManager& args) { CheckDbCacheAgainstMemory(args, QueryTotalMemory()); }
