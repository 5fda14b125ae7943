// Records of mempool entries that leave the pool's own code: what acceptance announces for a new entry and what
// the clean-up after a connected block announces for each confirmed one.

#ifndef ORRINDEL_KERNEL_MEMPOOL_ENTRY_H
#define ORRINDEL_KERNEL_MEMPOOL_ENTRY_H

#include <consensus/amount.h>
#include <primitives/transaction.h>

#include <cstdint>
#include <string>
#include <unordered_set>

/** The reject reasons (and limit switches) a caller asks mempool acceptance to pass over. */
using IgnoreRejects = std::unordered_set<std::string>;

/** A transaction just accepted into the mempool, as announced to the validation-signal subscribers. */
struct NewMempoolTransactionInfo {
    CTransactionRef m_tx;
    CAmount m_fee{0};            //!< base fee, without priority deltas
    int64_t m_virtual_size{0};   //!< virtual size in bytes
    uint32_t m_height{0};        //!< chain height when the entry was made
    IgnoreRejects m_ignore_rejects; //!< the caller's ignore set, copied
    bool m_submitted_in_package{false};
    bool m_chainstate_is_current{false};
    bool m_has_no_mempool_parents{false};
};

/** One entry removed because a connected block confirmed it. */
struct RemovedMempoolTransactionInfo {
    CTransactionRef m_tx;
    CAmount m_fee{0};          //!< base fee
    int64_t m_virtual_size{0}; //!< virtual size in bytes
    uint32_t m_height{0};      //!< chain height when the entry was made
};

#endif // ORRINDEL_KERNEL_MEMPOOL_ENTRY_H
