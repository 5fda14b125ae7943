/*
 * Maps each removal reason to its fixed text.
 */
#include <kernel/mempool_removal_reason.h>

#include <util/check.h>

std::string MemPoolRemovalReasonText(MemPoolRemovalReason reason)
{
    switch (reason) {
    case MemPoolRemovalReason::EXPIRY: return "expiry";
    case MemPoolRemovalReason::SIZELIMIT: return "sizelimit";
    case MemPoolRemovalReason::REORG: return "reorg";
    case MemPoolRemovalReason::BLOCK: return "block";
    case MemPoolRemovalReason::CONFLICT: return "conflict";
    case MemPoolRemovalReason::REPLACED: return "replaced";
    }
    // Reached only by a value outside the enumerators, such as a bad cast, since every case above
    // returns.
    Assert(false);
    return {};
}
