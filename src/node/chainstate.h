// Bringing the chain state up from disk at start-up: the block index, the coins databases and caches of every
// chainstate, the chain tip, and a short re-verification of the most recent blocks.

#ifndef ORRINDEL_NODE_CHAINSTATE_H
#define ORRINDEL_NODE_CHAINSTATE_H

#include <util/translation.h>

#include <cstdint>
#include <functional>
#include <utility>

class ChainstateManager;
class CTxMemPool;

namespace kernel {
struct CacheSizes;
} // namespace kernel

namespace node {

/** What the caller decides about loading; a plain value. */
struct ChainstateLoadOptions {
    CTxMemPool* mempool{nullptr};          //!< handed to the chainstates; may be null
    bool coins_db_in_memory{false};        //!< open the coins databases in memory only
    bool wipe_coins_db{false};             //!< erase the coins and rebuild them from genesis ("-reindex", "-reindex-chainstate")
    bool prune{false};                     //!< the node runs in prune mode
    bool require_full_verification{true};  //!< fail when the verification had to skip its coins checks for lack of cache
    int64_t check_blocks{6};               //!< recent blocks to re-verify ("-checkblocks")
    int64_t check_level{3};                //!< thoroughness of that verification ("-checklevel")
    std::function<void()> coins_read_error_callback{}; //!< called when a read from a coins database fails
    std::function<void()> before_wipe{};   //!< called before the coins are wiped; what it throws stops the load
};

/** Fixed numeric values: start-up reads them. */
enum class ChainstateLoadStatus : int32_t {
    SUCCESS = 0,
    FAILURE = 1,              //!< rebuilding the databases (reindex) may fix it
    FATAL = 2,                //!< a rebuild will not help
    INCOMPATIBLE_DB = 3,      //!< the databases belong to another network or an old format
    INSUFFICIENT_DBCACHE = 4, //!< full verification was required but the cache was too small for it
    INTERRUPTED = 5,          //!< a shutdown was requested during loading
    //! a reindex mends it, and the message names that way out itself: no hint is added, and "-reindex=auto" runs it
    REINDEX_NAMED = 6,
};

/** The status and the message for the user (empty for SUCCESS and for an interruption before verification). */
using ChainstateLoadResult = std::pair<ChainstateLoadStatus, bilingual_str>;

/**
 * Loads the block index, opens each chainstate's coins database and cache, replays an interrupted coins write and
 * sets the chain tips; completes a validated snapshot's clean-up. Takes cs_main for the whole load (after its first
 * log lines). What it changed before a failure stays in the manager; the caller discards the manager.
 */
ChainstateLoadResult LoadChainstate(ChainstateManager& chainman, const kernel::CacheSizes& cache_sizes,
                                    const ChainstateLoadOptions& options);

/** The second half of LoadChainstate; only LoadChainstate calls it, with cs_main held. */
ChainstateLoadResult CompleteChainstateInitialization(ChainstateManager& chainman, const ChainstateLoadOptions& options);

/**
 * Re-verifies the most recent blocks of every chainstate whose coins are not empty, after a successful
 * LoadChainstate; refuses a tip more than two hours in the future. Takes cs_main.
 */
ChainstateLoadResult CheckLoadedChainstate(ChainstateManager& chainman, const ChainstateLoadOptions& options);

} // namespace node

#endif // ORRINDEL_NODE_CHAINSTATE_H
