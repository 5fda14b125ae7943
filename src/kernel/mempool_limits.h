// The ancestor and descendant chain limits of the mempool.

#ifndef ORRINDEL_KERNEL_MEMPOOL_LIMITS_H
#define ORRINDEL_KERNEL_MEMPOOL_LIMITS_H

#include <cstdint>
#include <limits>

namespace kernel {

/** Default of "-limitancestorcount": transactions, the new one included. */
inline constexpr int64_t DEFAULT_ANCESTOR_LIMIT{25};
/** Default of "-limitancestorsize", in kvB. */
inline constexpr int64_t DEFAULT_ANCESTOR_SIZE_LIMIT_KVB{598};
/** Default of "-limitdescendantcount": transactions, the ancestor itself included. */
inline constexpr int64_t DEFAULT_DESCENDANT_LIMIT{25};
/** Default of "-limitdescendantsize", in kvB. */
inline constexpr int64_t DEFAULT_DESCENDANT_SIZE_LIMIT_KVB{598};

/**
 * The four chain limits a transaction must keep to join the pool. Counts include the transaction itself and are
 * compared as unsigned values; sizes are virtual bytes. A plain value.
 */
struct MemPoolLimitValues {
    int64_t ancestor_count{DEFAULT_ANCESTOR_LIMIT};                    //!< in-pool ancestors, itself included
    int64_t ancestor_vsize{DEFAULT_ANCESTOR_SIZE_LIMIT_KVB * 1'000};    //!< size of itself and its ancestors
    int64_t descendant_count{DEFAULT_DESCENDANT_LIMIT};                //!< descendants of any ancestor, it included
    int64_t descendant_vsize{DEFAULT_DESCENDANT_SIZE_LIMIT_KVB * 1'000}; //!< size of any ancestor and its descendants

    /** Limits no transaction can break, for the pool's own bookkeeping. */
    static constexpr MemPoolLimitValues NoLimits()
    {
        constexpr int64_t max{std::numeric_limits<int64_t>::max()};
        return MemPoolLimitValues{max, max, max, max};
    }
};

} // namespace kernel

#endif // ORRINDEL_KERNEL_MEMPOOL_LIMITS_H
