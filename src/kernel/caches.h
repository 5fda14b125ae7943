// The byte budgets of the databases and caches that chain state needs.

#ifndef ORRINDEL_KERNEL_CACHES_H
#define ORRINDEL_KERNEL_CACHES_H

#include <cstdint>

namespace kernel {

/** Budgets in bytes for one node's chain databases; the coins budgets are shared among the chainstates. */
struct CacheSizes {
    uint64_t block_tree_db{0}; // cache of the block tree database
    uint64_t coins_db{0};      // cache of the coins databases
    uint64_t coins{0};         // in-memory coins caches
};

} // namespace kernel

#endif // ORRINDEL_KERNEL_CACHES_H
