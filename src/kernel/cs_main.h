// The main lock of the node's chain state.

#ifndef ORRINDEL_KERNEL_CS_MAIN_H
#define ORRINDEL_KERNEL_CS_MAIN_H

#include <mutex>

/**
 * Guards the block index (its entries, the block manager's map and dirty sets, the prune locks) and, once
 * validation runs, the chain state. Recursive: code that holds it may call code that takes it again. Taken before
 * any lock of the block manager whenever both are held.
 */
extern std::recursive_mutex cs_main;

#endif // ORRINDEL_KERNEL_CS_MAIN_H
