// The chainstate manager's options that start-up reads from the command line.

#ifndef ORRINDEL_KERNEL_CHAINSTATEMANAGER_OPTS_H
#define ORRINDEL_KERNEL_CHAINSTATEMANAGER_OPTS_H

#include <arith_uint256.h>
#include <dbwrapper.h>
#include <uint256.h>
#include <util/fs.h>

#include <chrono>
#include <cstdint>
#include <optional>

class CChainParams;
class ValidationSignals;

namespace kernel {
class Notifications;

/** Default of "-maxtipage": a tip older than this keeps the node in initial block download. */
inline constexpr std::chrono::seconds DEFAULT_MAX_TIP_AGE{24 * 60 * 60};
/** Default budget of each of the two signature-related caches, in bytes. */
inline constexpr uint64_t DEFAULT_SIGNATURE_CACHE_BYTES{uint64_t{16} << 20};
inline constexpr uint64_t DEFAULT_SCRIPT_EXECUTION_CACHE_BYTES{uint64_t{16} << 20};

/**
 * The chainstate manager's options record (`ChainstateManager::Options`). The command line sets the fields from
 * check_block_index on; the caller sets the chain parameters, the data directory, the notifications and the
 * validation signals, which must outlive the manager (chain_params and notifications are required). Plain value:
 * the manager completes the three optional fields once when it is built and never changes the record afterwards.
 */
struct ChainstateManagerOpts {
    const CChainParams* chain_params{nullptr};
    fs::path datadir{};
    kernel::Notifications* notifications{nullptr};
    ValidationSignals* signals{nullptr};             // may stay null: no events are published
    std::optional<int32_t> check_block_index{};      // "-checkblockindex": check the index every n-th time
    bool use_checkpoints{true};                      // "-checkpoints"
    std::optional<arith_uint256> minimum_chain_work; // unset: the network's value
    std::optional<uint256> assumed_valid_block;      // unset: the network's value; null hash: assume nothing
    std::chrono::seconds max_tip_age{DEFAULT_MAX_TIP_AGE};
    DatabaseOptions coins_db_options{};
    CoinsDBOptions coins_view_options{};
    int32_t script_check_threads{0};                 // worker threads besides the calling one
    uint64_t script_execution_cache_bytes{DEFAULT_SCRIPT_EXECUTION_CACHE_BYTES};
    uint64_t signature_cache_bytes{DEFAULT_SIGNATURE_CACHE_BYTES};
};

} // namespace kernel

#endif // ORRINDEL_KERNEL_CHAINSTATEMANAGER_OPTS_H
