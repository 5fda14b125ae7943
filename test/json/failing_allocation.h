// Makes one chosen allocation of the test program fail, for tests of what a value keeps when adding to it throws.

#ifndef ORRINDEL_TEST_JSON_FAILING_ALLOCATION_H
#define ORRINDEL_TEST_JSON_FAILING_ALLOCATION_H

#include <cstddef>

namespace json_test {

/** While it lives, the replaceable operator new lets `allowed` more allocations succeed and throws std::bad_alloc
 *  for the one after (once); single-threaded use only. */
class FailingAllocation
{
public:
    explicit FailingAllocation(size_t allowed);
    ~FailingAllocation();
    FailingAllocation(const FailingAllocation&) = delete;
    FailingAllocation& operator=(const FailingAllocation&) = delete;

    /** Whether the chosen allocation has been asked for (and failed). */
    bool Failed() const;
};

} // namespace json_test

#endif // ORRINDEL_TEST_JSON_FAILING_ALLOCATION_H
