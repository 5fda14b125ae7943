#include <node/chainstatemanager_args.h>

#include <common/args.h>
#include <common/system.h>
#include <consensus/work/retarget.h>
#include <textformat.h>
#include <util/translation.h>

#include <algorithm>
#include <limits>
#include <string>

namespace node {

namespace {
util::ResultError PlainError(const std::string& text) { return util::ResultError{bilingual_str::FromPlainText(text)}; }
} // namespace

util::Result<void> ApplyArgsManOptions(const ArgsManager& args, kernel::ChainstateManagerOpts& opts)
{
    if (const auto value{args.GetOptionalInt("-checkblockindex")}) {
        // Given bare, the option means "check every time".
        const auto text{args.GetOptionalString("-checkblockindex")};
        opts.check_block_index = text && text->empty() ? 1 : int32_t(*value);
    }

    if (const auto value{args.GetOptionalBool("-checkpoints")}) opts.use_checkpoints = *value;

    if (const auto text{args.GetOptionalString("-minimumchainwork")}) {
        const auto work{uint256::FromUserHex(*text)};
        if (!work) {
            return PlainError(textformat::format(
                "Invalid minimum work specified (%s), must be up to %d hex digits", *text, 64));
        }
        opts.minimum_chain_work = ArithFromUint256(*work);
    }

    if (const auto text{args.GetOptionalString("-assumevalid")}) {
        const auto hash{uint256::FromUserHex(*text)};
        if (!hash) {
            return PlainError(textformat::format(
                "Invalid assumevalid block hash specified (%s), must be up to %d hex digits (or 0 to disable)", *text,
                64));
        }
        opts.assumed_valid_block = *hash;
    }

    if (const auto value{args.GetOptionalInt("-maxtipage")}) opts.max_tip_age = std::chrono::seconds{*value};

    ReadDatabaseOptions(args, opts.coins_db_options);
    ReadCoinsDBOptions(args, opts.coins_view_options);

    // 0 means one thread per core, -k leaves k cores free; the calling thread takes part in the checks. A count
    // below that or beyond the field's range is held at the nearest meaningful value.
    int64_t threads{args.GetIntOption("-par", 0)};
    if (threads <= 0) threads += int64_t{GetNumCores()};
    opts.script_check_threads = int32_t(std::clamp<int64_t>(threads - 1, 0, std::numeric_limits<int32_t>::max()));

    if (const auto mib{args.GetOptionalInt("-maxsigcachesize")}) {
        if (*mib > MAX_SIG_CACHE_MIB) {
            return PlainError(textformat::format(
                "-maxsigcachesize of %d MiB is too large: the largest accepted value is %d MiB", *mib,
                MAX_SIG_CACHE_MIB));
        }
        // Half of the budget for each of the two caches.
        const uint64_t each{uint64_t(std::max<int64_t>(*mib, 0)) << 19};
        opts.signature_cache_bytes = each;
        opts.script_execution_cache_bytes = each;
    }
    return {};
}

} // namespace node
