#ifndef ORRINDEL_UTIL_DOUBLE_BITS_H
#define ORRINDEL_UTIL_DOUBLE_BITS_H

#include <cstdint>

/**
 * The IEEE-754 binary64 bit pattern of v, computed by arithmetic so stored files do not depend on the host's
 * floating-point layout. Every NaN gives 0x7ff8000000000000; never fails.
 */
uint64_t DoubleToBits(double v);

/** The double of an IEEE-754 binary64 bit pattern (any NaN pattern gives a quiet NaN); never fails. */
double DoubleFromBits(uint64_t v);

#endif // ORRINDEL_UTIL_DOUBLE_BITS_H
