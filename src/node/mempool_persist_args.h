// Whether and where the mempool is persisted, from the command line.

#ifndef ORRINDEL_NODE_MEMPOOL_PERSIST_ARGS_H
#define ORRINDEL_NODE_MEMPOOL_PERSIST_ARGS_H

#include <util/fs.h>

class ArgsManager;

namespace node {

/** Default of "-persistmempool". */
inline constexpr bool DEFAULT_PERSIST_MEMPOOL{true};

/** Whether the mempool is written at shutdown and read at start-up: "-persistmempool". */
bool ShouldSaveMempool(const ArgsManager& args);

/** "mempool.dat" in the network's data directory. */
fs::path MempoolFilePath(const ArgsManager& args);

} // namespace node

#endif // ORRINDEL_NODE_MEMPOOL_PERSIST_ARGS_H
