// The options record that configures the mempool and the relay policy.

#ifndef ORRINDEL_KERNEL_MEMPOOL_OPTIONS_H
#define ORRINDEL_KERNEL_MEMPOOL_OPTIONS_H

#include <kernel/mempool_limits.h>
#include <policy/feerate.h>

#include <cstdint>
#include <optional>
#include <string_view>

class CBlockPolicyEstimator;
class CScheduler;
class ValidationSignals;

namespace kernel {

/** Default of "-maxmempool", in megabytes. */
inline constexpr int64_t DEFAULT_MAX_MEMPOOL_SIZE_MB{300};
/** Default of "-mempoolexpiry", in hours. */
inline constexpr int64_t DEFAULT_MEMPOOL_EXPIRY_HOURS{336};
/** Default of "-incrementalrelayfee", base units per 1000 virtual bytes. */
inline constexpr CAmount DEFAULT_INCREMENTAL_RELAY_FEE{1000};
/** Default of "-minrelaytxfee", base units per 1000 virtual bytes. */
inline constexpr CAmount DEFAULT_MIN_RELAY_TX_FEE{0};
/** Default of "-dustrelayfee", base units per 1000 virtual bytes. */
inline constexpr CAmount DEFAULT_DUST_RELAY_FEE{250};
/** Default multiplier of "-dustdynamic", in thousandths. */
inline constexpr int32_t DEFAULT_DUST_RELAY_MULTIPLIER{3000};
/** Default of "-maxtxlegacysigops". */
inline constexpr uint32_t DEFAULT_MAX_LEGACY_SIGOPS{2500};
/** Default of "-datacarriersize", and its ceiling. */
inline constexpr uint32_t DEFAULT_DATACARRIER_MAX_BYTES{38};

/** When a conflicting transaction may replace pool entries. */
enum class RbfPolicy : int32_t {
    Never = 0,  //!< no replacement
    OptIn = 1,  //!< only of transactions that signal replaceability
    Always = 2, //!< regardless of signalling
};

/** How version 3 transactions are treated. */
enum class TrucPolicy : int32_t {
    Reject = 0,  //!< not standard
    Accept = 1,  //!< like any other transaction
    Enforce = 2, //!< held to the TRUC topology and size rules
};

/** "never", "optin" or "always": the name the mempool information command shows. */
constexpr std::string_view RbfPolicyName(RbfPolicy policy)
{
    switch (policy) {
    case RbfPolicy::Never: return "never";
    case RbfPolicy::OptIn: return "optin";
    case RbfPolicy::Always: return "always";
    }
    return "";
}

/** "reject", "accept" or "enforce". */
constexpr std::string_view TrucPolicyName(TrucPolicy policy)
{
    switch (policy) {
    case TrucPolicy::Reject: return "reject";
    case TrucPolicy::Accept: return "accept";
    case TrucPolicy::Enforce: return "enforce";
    }
    return "";
}

/**
 * What configures the mempool and the relay policy. The defaults below are those before any option is applied;
 * start-up overwrites them from the options and supplies the pointers, which are borrowed from the node context
 * (never owned here) and stay null in a record built for validation only. A plain value: the mempool keeps its own
 * copy.
 */
struct MemPoolOptions {
    CBlockPolicyEstimator* fee_estimator{nullptr}; //!< bounds "-dustdynamic" and feeds the dynamic dust rate
    CScheduler* scheduler{nullptr};                //!< runs the dynamic dust update
    int32_t consistency_check_ratio{0};            //!< run the consistency check once in this many calls; 0 never
    int64_t size_limit_bytes{DEFAULT_MAX_MEMPOOL_SIZE_MB * 1'000'000}; //!< memory the pool may use
    int64_t expiry_seconds{DEFAULT_MEMPOOL_EXPIRY_HOURS * 60 * 60};    //!< age at which an entry expires
    int64_t min_coin_blocks{0};                    //!< least coin-blocks a relayed transaction must spend
    int32_t min_input_maturity{0};                 //!< least depth of every spent input, in blocks; 0 off
    CFeeRate incremental_feerate{DEFAULT_INCREMENTAL_RELAY_FEE}; //!< relay bandwidth price (replacement, limiting)
    CFeeRate relay_min_feerate{DEFAULT_MIN_RELAY_TX_FEE};        //!< below it a fee counts as none for relay
    CFeeRate dust_feerate{DEFAULT_DUST_RELAY_FEE};               //!< fee rate that defines dust
    CFeeRate dust_feerate_floor{DEFAULT_DUST_RELAY_FEE};         //!< the configured dust rate (floor of the dynamic)
    int32_t dust_relay_target{0};                  //!< 0 off; < 0 minus a confirmation target; > 0 a depth in kvB
    int32_t dust_relay_multiplier{DEFAULT_DUST_RELAY_MULTIPLIER}; //!< thousandths applied to the dynamic rate
    uint32_t max_legacy_sigops{DEFAULT_MAX_LEGACY_SIGOPS};        //!< legacy sigops of a transaction's inputs
    std::optional<uint32_t> datacarrier_max_bytes{DEFAULT_DATACARRIER_MAX_BYTES}; //!< absent: no null-data output
    bool datacarrier_count_all{true};
    bool allow_bare_datacarrier{false};
    bool allow_bare_anchor{true};
    bool allow_bare_pubkey{false};   //!< stored only; bare public-key outputs are never standard
    bool allow_bare_multisig{false}; //!< stored only; bare multisig outputs are never standard
    bool reject_parasites{true};
    bool reject_tokens{true};
    bool subdust_fee_penalty{true};
    bool accept_nonstd_datacarrier{false};
    bool standard_only{true}; //!< apply the standardness rules at all
    bool accept_unknown_witness{true};
    RbfPolicy rbf_policy{RbfPolicy::Always};
    TrucPolicy truc_policy{TrucPolicy::Accept};
    bool ephemeral_anchor{true};
    bool ephemeral_send{false};
    bool ephemeral_dust{false};
    bool persist_legacy_format{false}; //!< write "mempool.dat" in format version 1
    MemPoolLimitValues limits{};
    ValidationSignals* signals{nullptr}; //!< where mempool events are announced
};

} // namespace kernel

#endif // ORRINDEL_KERNEL_MEMPOOL_OPTIONS_H
