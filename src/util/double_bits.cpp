/*
 * Converts doubles to and from their 64-bit patterns with frexp and ldexp, settling NaN,
 * infinities and zero before the general arithmetic.
 */
#include <util/double_bits.h>

#include <cmath>
#include <limits>

uint64_t DoubleToBits(double f)
{
    if (std::isnan(f)) return 0x7ff8000000000000ULL;
    const uint64_t sign = std::copysign(1.0, f) == -1.0 ? 0x8000000000000000ULL : 0;
    if (std::fabs(f) > std::numeric_limits<double>::max()) return sign | 0x7ff0000000000000ULL;
    if (f == 0.0) return sign;
    int exp;
    const double m = std::frexp(std::fabs(f), &exp); // m in [0.5, 1)
    const uint64_t man = uint64_t(m * 9007199254740992.0);
    if (exp < -1021) {
        if (exp < -1084) return sign; // below the smallest subnormal
        // A subnormal has no implicit bit: for 2^-1074, exp is -1073, so man = 2^52 shifts right
        // by 52 and leaves 1.
        return sign | (man >> (-1021 - exp));
    }
    if (exp > 1024) return sign | 0x7ff0000000000000ULL;
    // 1.0 splits into m = 0.5 and exp = 1, giving exponent field 1023; the mask drops the implicit
    // leading bit.
    return sign | (uint64_t(1022 + exp) << 52) | (man & 0xfffffffffffffULL);
}

double DoubleFromBits(uint64_t v)
{
    const bool negative = v & 0x8000000000000000ULL;
    v &= ~0x8000000000000000ULL;
    if (v == 0) return negative ? -0.0 : 0.0;
    if (v == 0x7ff0000000000000ULL) return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    const int exp = int(v >> 52);
    const uint64_t man = v & 0xfffffffffffffULL;
    if (exp == 2047) return std::numeric_limits<double>::quiet_NaN();
    double result;
    if (exp == 0) {
        result = std::ldexp(double(man), -1074);
    } else {
        // Puts the implicit bit back: field 1023 with man 0 gives 2^52 * 2^-52 = 1.0.
        result = std::ldexp(double(man + 0x10000000000000ULL), exp - 1075);
    }
    return negative ? -result : result;
}
