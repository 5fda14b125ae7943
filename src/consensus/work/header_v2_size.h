#ifndef ORRINDEL_CONSENSUS_WORK_HEADER_V2_SIZE_H
#define ORRINDEL_CONSENSUS_WORK_HEADER_V2_SIZE_H

#include <cstddef>

/** Bytes of a version-2 block header in its wire form (the 80-byte legacy part and the 86-byte extension).
 *  The work functions of the fp8gym and poseidon2 kinds take headers in this form. */
inline constexpr size_t BLOCK_HEADER_V2_SERIALIZED_SIZE = 166;

#endif // ORRINDEL_CONSENSUS_WORK_HEADER_V2_SIZE_H
