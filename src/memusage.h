#ifndef ORRINDEL_MEMUSAGE_H
#define ORRINDEL_MEMUSAGE_H

#include <cstddef>

namespace memusage {

/** The estimated cost of one heap allocation of n bytes: 0 for 0, else n plus the allocator's header, rounded to
 *  its 16-byte granularity ((n + 31) with the low four bits cleared). */
constexpr size_t MallocUsage(size_t alloc)
{
    return alloc == 0 ? 0 : ((alloc + 31) >> 4) << 4;
}

} // namespace memusage

#endif // ORRINDEL_MEMUSAGE_H
