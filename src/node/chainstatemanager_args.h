// The chainstate manager's options from the command line and configuration.

#ifndef ORRINDEL_NODE_CHAINSTATEMANAGER_ARGS_H
#define ORRINDEL_NODE_CHAINSTATEMANAGER_ARGS_H

#include <kernel/chainstatemanager_opts.h>
#include <util/result.h>

#include <cstdint>

class ArgsManager;

namespace node {

/** The largest "-maxsigcachesize" in MiB: the byte count of the two caches together fits a signed 64-bit value. */
inline constexpr int64_t MAX_SIG_CACHE_MIB{INT64_MAX >> 20};
/** Script verification threads: the most "-par" may ask for, and the default (0: one per core). */
inline constexpr int MAX_SCRIPTCHECK_THREADS{15};
inline constexpr int DEFAULT_SCRIPTCHECK_THREADS{0};

/**
 * Fills opts from "-checkblockindex", "-checkpoints", "-minimumchainwork", "-assumevalid", "-maxtipage", the coins
 * database options, "-par" and "-maxsigcachesize", in that order. The first error (a malformed work or hash value,
 * a cache size out of range) is returned at once; fields set before it keep their new values.
 */
util::Result<void> ApplyArgsManOptions(const ArgsManager& args, kernel::ChainstateManagerOpts& opts);

} // namespace node

#endif // ORRINDEL_NODE_CHAINSTATEMANAGER_ARGS_H
