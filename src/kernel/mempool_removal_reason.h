#ifndef ORRINDEL_KERNEL_MEMPOOL_REMOVAL_REASON_H
#define ORRINDEL_KERNEL_MEMPOOL_REMOVAL_REASON_H

#include <cstdint>
#include <string>

/** Why a transaction left the mempool. The texts appear in log lines and notifications. */
enum class MemPoolRemovalReason : int32_t {
    EXPIRY = 0,    //!< older than the expiry age
    SIZELIMIT = 1, //!< trimmed to keep the pool within its size
    REORG = 2,     //!< made invalid by a reorganisation
    BLOCK = 3,     //!< confirmed in a connected block
    CONFLICT = 4,  //!< conflicts with a connected block
    REPLACED = 5,  //!< replaced by another transaction
};

/** "expiry", "sizelimit", "reorg", "block", "conflict" or "replaced"; any other value is a fatal assertion. */
std::string MemPoolRemovalReasonText(MemPoolRemovalReason reason);

#endif // ORRINDEL_KERNEL_MEMPOOL_REMOVAL_REASON_H
