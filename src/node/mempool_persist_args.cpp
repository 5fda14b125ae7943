/*
 * Turns the parsed options into the mempool's persistence switch and dump path, caching neither
 * between calls.
 */
#include <node/mempool_persist_args.h>

#include <common/args.h>

namespace node {

bool ShouldSaveMempool(const ArgsManager& args)
{
    return args.GetBoolOption("-persistmempool", DEFAULT_PERSIST_MEMPOOL);
}

fs::path MempoolFilePath(const ArgsManager& args)
{
    return args.GetDataDirectory(/*network=*/true) / "mempool.dat";
}

} // namespace node
