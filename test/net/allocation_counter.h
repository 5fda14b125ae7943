// Counts the allocations of the whole test program, for tests that show a path makes none.

#ifndef ORRINDEL_TEST_NET_ALLOCATION_COUNTER_H
#define ORRINDEL_TEST_NET_ALLOCATION_COUNTER_H

#include <cstddef>

namespace net_test {

/** Calls of the replaceable operator new (all threads) so far. */
size_t AllocationCount();

/** Makes one allocation that the optimiser cannot remove (the pointer is stored where the program can observe it),
 *  to show that AllocationCount sees allocations in every build type. */
void AllocateOnce();

} // namespace net_test

#endif // ORRINDEL_TEST_NET_ALLOCATION_COUNTER_H
