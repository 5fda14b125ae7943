// The mempool and relay options read from the command line and the configuration files.

#ifndef ORRINDEL_NODE_MEMPOOL_ARGS_H
#define ORRINDEL_NODE_MEMPOOL_ARGS_H

#include <common/settings.h>
#include <util/result.h>

#include <cstdint>
#include <string>
#include <utility>

class ArgsManager;
class CChainParams;
namespace kernel {
struct MemPoolOptions;
} // namespace kernel

/**
 * Overwrites the fields of `mempool_opts` from the options, in a fixed order, and stops at the first bad value with
 * its message: an amount that does not parse, a "-dustdynamic" value outside its grammar, or a size or time whose
 * value is negative or too large for its unit ("-maxmempool", "-mempoolexpiry", "-limitancestorsize",
 * "-limitdescendantsize"). Fields applied before an error keep their new values; callers discard the record then.
 * The chain parameters are not consulted. Reads the fee estimator the record points to, when set.
 */
util::Result<void> ApplyArgsManOptions(const ArgsManager& args, const CChainParams& chainparams,
                                       kernel::MemPoolOptions& mempool_opts);

/**
 * Parses a "-dustdynamic" value: "off" or "0", or an optional multiplier and "*" before "target:<blocks>" or
 * "mempool:<kvB>". Gives (dust_relay_target, dust_relay_multiplier): target 0 for off, minus the block count for a
 * confirmation target, the depth in kvB for a mempool position; the multiplier in thousandths (3000 without one).
 * `max_target` bounds the block count (0: unbounded).
 */
util::Result<std::pair<int32_t, int32_t>> ParseDustDynamicOption(const std::string& text, uint32_t max_target);

/**
 * Sets ephemeral_anchor, ephemeral_send and ephemeral_dust from a "-permitephemeral" setting: a boolean, or a list
 * of the words anchor, send, dust and reject (each may be negated with "-") separated by "," or "+". Never fails.
 */
void ParsePermitEphemeralOption(const common::SettingsValue& value, kernel::MemPoolOptions& mempool_opts);

#endif // ORRINDEL_NODE_MEMPOOL_ARGS_H
