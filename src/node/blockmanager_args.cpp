/*
 * Turns the prune, xor and database settings into the block manager's option fields.
 * ParsePruneSize does the range checks and the conversion to bytes for both prune options, and
 * ApplyArgsManOptions passes its error text on. An absent prune, xor or fast-prune option leaves
 * its field as the caller set it. Fields written before an error keep their new values.
 */
#include <node/blockmanager_args.h>

#include <common/args.h>
#include <dbwrapper.h>
#include <textformat.h>
#include <util/translation.h>

#include <limits>

namespace node {

util::Result<uint64_t> ParsePruneSize(int64_t prune_mib, const std::string& label)
{
    if (prune_mib < 0) {
        return util::ResultError{
            textformat::FormatBilingual(_("%s cannot be configured with a negative value."), label)};
    }
    if (prune_mib == 0) return uint64_t{0};
    // Has to come before the minimum check, which would refuse 1 MiB as too small.
    if (prune_mib == 1) return PRUNE_MANUAL_ONLY;
    // 2^44 MiB is 2^64 bytes: larger sizes would wrap around to a small target.
    if (prune_mib >= PRUNE_MAX_MIB) {
        return util::ResultError{textformat::FormatBilingual(
            _("%s configured above the maximum of %d MiB.  Please use a lower number."), label, PRUNE_MAX_MIB - 1)};
    }
    // Widened to unsigned before multiplying, since from 2^43 MiB on the byte count exceeds a
    // signed 64-bit integer. 550 gives 576716800.
    const uint64_t target{uint64_t(prune_mib) * 1024 * 1024};
    if (target < PRUNE_MIN_BYTES) {
        return util::ResultError{textformat::FormatBilingual(
            _("%s configured below the minimum of %d MiB.  Please use a higher number."), label, PRUNE_MIN_MIB)};
    }
    return target;
}

util::Result<void> ApplyArgsManOptions(const ArgsManager& args, BlockManager::Options& opts)
{
    if (const auto value{args.GetOptionalBool("-blocksxor")}) opts.blocks_xor = *value;
    opts.blocks_dir_given = args.IsOptionGiven("-blocksdir");

    if (const auto prune{args.GetOptionalInt("-prune")}) {
        const auto target{ParsePruneSize(*prune, "Prune")};
        if (!target) return util::ResultError{util::ResultErrorText(target)};
        opts.prune_target = *target;
    }

    if (const auto during_init{args.GetOptionalInt("-pruneduringinit")}) {
        // Taken out first because ParsePruneSize refuses negative values; -2 still ends in its
        // error.
        if (*during_init == -1) {
            opts.prune_during_init = -1;
        } else {
            const auto target{ParsePruneSize(*during_init, "-pruneduringinit")};
            if (!target) return util::ResultError{util::ResultErrorText(target)};
            // Tested ahead of the signed limit below, which the all-ones target would fail. 2^43
            // MiB, or 2^63 bytes, passes ParsePruneSize but is refused there.
            if (*target == 0 || *target == PRUNE_MANUAL_ONLY) {
                // 0 and 1 mean the same as "-prune" (the all-ones target reads as -1 when signed).
                opts.prune_during_init = -1;
            } else if (*target > uint64_t(std::numeric_limits<int64_t>::max())) {
                // The field is signed: such a target would turn negative, which means "as -prune".
                return util::ResultError{textformat::FormatBilingual(
                    _("%s configured above the maximum of %d MiB.  Please use a lower number."),
                    std::string{"-pruneduringinit"}, std::numeric_limits<int64_t>::max() >> 20)};
            } else {
                opts.prune_during_init = int64_t(*target);
            }
        }
    }

    if (const auto value{args.GetOptionalBool("-fastprune")}) opts.fast_prune = *value;

    ReadDatabaseOptions(args, opts.index_db_params.options);
    return {};
}

} // namespace node
