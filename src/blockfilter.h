// Compact block filters: the filter types, as the option table names them.

#ifndef ORRINDEL_BLOCKFILTER_H
#define ORRINDEL_BLOCKFILTER_H

#include <array>

/** The names of the known filter types, in type order. */
inline constexpr std::array<const char*, 1> BLOCK_FILTER_TYPE_NAMES{"basic"};

#endif // ORRINDEL_BLOCKFILTER_H
