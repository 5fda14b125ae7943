// The peer manager's options read from the command line and the configuration files.

#ifndef ORRINDEL_NODE_PEERMAN_ARGS_H
#define ORRINDEL_NODE_PEERMAN_ARGS_H

#include <net_processing.h>
#include <util/result.h>

class ArgsManager;

namespace node {

/**
 * Overwrites each field of `options` whose option is set, in this order: "-maxstaleoutbound" (clamped to 0..10;
 * above 10 an init warning), "-txreconciliation", "-maxorphantx" and "-blockreconstructionextratxn" (clamped to
 * 32 bits), "-blockreconstructionextratxnsize" (megabytes with up to 4 decimals, into bytes), "-capturemessages",
 * "-blocksonly". A size that is not a number stops with "Parse error ('<text>')"; the fields read before keep
 * their new values.
 */
util::Result<void> ApplyArgsManOptions(const ArgsManager& args, PeerManager::Options& options);

} // namespace node

#endif // ORRINDEL_NODE_PEERMAN_ARGS_H
