// The block manager's options from the command line and configuration.

#ifndef ORRINDEL_NODE_BLOCKMANAGER_ARGS_H
#define ORRINDEL_NODE_BLOCKMANAGER_ARGS_H

#include <node/blockstorage.h>
#include <util/result.h>

#include <cstdint>
#include <string>

class ArgsManager;

namespace node {

/** The largest prune size in MiB whose byte count fits 64 bits. */
inline constexpr int64_t PRUNE_MAX_MIB{int64_t{1} << 44};

/**
 * The byte target of a prune size in MiB: 0 off, 1 manual pruning only (all bits set), 550 and above that many MiB.
 * Negative values, 2 to 549 and values of 2^44 MiB or more (whose byte count does not fit 64 bits) are errors
 * whose message begins with the label.
 */
util::Result<uint64_t> ParsePruneSize(int64_t prune_mib, const std::string& label);

/**
 * Fills the storage fields of opts from "-blocksxor", "-prune", "-pruneduringinit", "-fastprune" and the database
 * options of the block tree database, in that order; the first error is returned and the later options are not
 * read.
 */
util::Result<void> ApplyArgsManOptions(const ArgsManager& args, BlockManager::Options& opts);

} // namespace node

#endif // ORRINDEL_NODE_BLOCKMANAGER_ARGS_H
