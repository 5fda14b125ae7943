/*
 * Copies the peer manager settings given as arguments into the caller's options, and leaves a
 * field as it was when its option is not set. Integers are clamped while they are still signed
 * 64-bit values, before being narrowed or scaled. Each step writes straight into the caller's
 * struct, so an error from the size option returns with the two options after it not yet looked
 * at.
 */
#include <node/peerman_args.h>

#include <common/args.h>
#include <init/report.h>
#include <net.h>
#include <textformat.h>
#include <util/translation.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>

namespace node {

namespace {
/** An integer option clamped into the 32-bit field it fills. */
std::optional<uint32_t> PeermanUint32Option(const ArgsManager& args, const std::string& option)
{
    const std::optional<int64_t> value{args.GetOptionalInt(option)};
    if (!value) return std::nullopt;
    // The clamp has to come before the cast, which would wrap: -1 becomes 0 rather than
    // 4294967295, and 5000000000 becomes 4294967295.
    return static_cast<uint32_t>(std::clamp<int64_t>(*value, 0, std::numeric_limits<uint32_t>::max()));
}
} // namespace

util::Result<void> ApplyArgsManOptions(const ArgsManager& args, PeerManager::Options& options)
{
    if (const std::optional<int64_t> stale{args.GetOptionalInt("-maxstaleoutbound")}) {
        const int64_t limit{int64_t{MAX_STALE_OUTBOUND_CONNECTIONS}};
        options.max_stale_outbound = static_cast<uint32_t>(std::clamp<int64_t>(*stale, 0, limit));
        // Tested on the value as given, since the stored one is already clamped: 25 warns and
        // stores 10, while -3 becomes 0 without a warning.
        if (*stale > limit) {
            ReportInitWarning(textformat::FormatBilingual(
                _("Reducing -maxstaleoutbound from %d to %d, the maximum supported value."), *stale, limit));
        }
    }
    if (const std::optional<bool> reconcile{args.GetOptionalBool("-txreconciliation")}) {
        options.reconcile_txs = *reconcile;
    }
    if (const auto orphans{PeermanUint32Option(args, "-maxorphantx")}) options.max_orphan_txs = *orphans;
    if (const auto extra{PeermanUint32Option(args, "-blockreconstructionextratxn")}) options.max_extra_txs = *extra;
    try {
        // Ten-thousandths of a megabyte, so that the product in bytes still fits 64 bits.
        if (const std::optional<int64_t> size{args.GetFixedPointOption("-blockreconstructionextratxnsize", 4)}) {
            // The largest count of 100-byte units whose product still fits uint64_t. A size of 1.5
            // is read as 15000 units and stored as 1500000 bytes; a negative size is stored as 0.
            constexpr int64_t max_units{static_cast<int64_t>(std::numeric_limits<uint64_t>::max() / 100)};
            options.max_extra_txs_bytes = static_cast<uint64_t>(std::clamp<int64_t>(*size, 0, max_units)) * 100;
        }
    } catch (const std::runtime_error& e) {
        return util::ResultError{bilingual_str::FromPlainText(e.what())};
    }
    if (const std::optional<bool> capture{args.GetOptionalBool("-capturemessages")}) {
        options.capture_messages = *capture;
    }
    if (const std::optional<bool> blocks_only{args.GetOptionalBool("-blocksonly")}) {
        options.blocks_only = *blocks_only;
    }
    return {};
}

} // namespace node
