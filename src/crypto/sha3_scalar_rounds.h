#ifndef ORRINDEL_CRYPTO_SHA3_SCALAR_ROUNDS_H
#define ORRINDEL_CRYPTO_SHA3_SCALAR_ROUNDS_H

// The single Keccak-f[1600] round on 25 lanes held in named locals, written once for the scalar
// kernels and for the kernel that runs one scalar permutation in the same instruction stream as
// four vector ones. Macros rather than functions: the lanes are locals of the caller, addressed by
// name, which is what lets the compiler keep as many as it can in registers. A unit compiled for a
// wider instruction set includes <bit> before its target pragma.

#include <crypto/sha3_kernels.h>

#include <bit>
#include <cstdint>

// One round from the 25 lanes A00 .. A24 (lane x + 5y is A followed by x + 5y in two digits) into E00 .. E24,
// one output plane at a time so that only five rotated lanes are alive. c0 .. c4 hold theta's
// column parities of A on entry and of E on exit: they are summed as the outputs are produced, so
// the next round's theta reads no lane that may have been spilled. With LC, a constexpr bool of the
// caller, the lanes are held in the generic kernel's complemented form (six lanes inverted, so that
// chi needs one NOT a row), else plainly (chi's and-not is one instruction with BMI1).
// Chi of one plane from the five rotated lanes b0 .. b4, lanes held plainly.
#define KECCAK_CHI_PLAIN(O0, O1, O2, O3, O4) \
    do { \
        O0 = b0 ^ (~b1 & b2); \
        O1 = b1 ^ (~b2 & b3); \
        O2 = b2 ^ (~b3 & b4); \
        O3 = b3 ^ (~b4 & b0); \
        O4 = b4 ^ (~b0 & b1); \
    } while (0)

// A round in pieces, for a caller that puts other work between them: theta's column sums d0 .. d4
// (from c0 .. c4) and the rotated lanes b0 .. b4 declared in the caller's scope, then the five
// output planes in order (plane 0 takes the round constant and restarts the parities).
#define KECCAK_ROUND_THETA() \
    const uint64_t d0 = c4 ^ std::rotl(c1, 1), d1 = c0 ^ std::rotl(c2, 1), d2 = c1 ^ std::rotl(c3, 1); \
    const uint64_t d3 = c2 ^ std::rotl(c4, 1), d4 = c3 ^ std::rotl(c0, 1); \
    uint64_t b0, b1, b2, b3, b4

#define KECCAK_ROUND_PLANE0(A, E, RC) \
    do { \
        b0 = A##00 ^ d0; b1 = std::rotl(A##06 ^ d1, 44); b2 = std::rotl(A##12 ^ d2, 43); b3 = std::rotl(A##18 ^ d3, 21); b4 = std::rotl(A##24 ^ d4, 14); \
        if constexpr (LC) { \
            E##00 = b0 ^ (b1 | b2); \
            E##01 = b1 ^ (~b2 | b3); \
            E##02 = b2 ^ (b3 & b4); \
            E##03 = b3 ^ (b4 | b0); \
            E##04 = b4 ^ (b0 & b1); \
        } else { \
            KECCAK_CHI_PLAIN(E##00, E##01, E##02, E##03, E##04); \
        } \
        E##00 ^= (RC); \
        c0 = E##00; c1 = E##01; c2 = E##02; c3 = E##03; c4 = E##04; \
    } while (0)

#define KECCAK_ROUND_PLANE1(A, E) \
    do { \
        b0 = std::rotl(A##03 ^ d3, 28); b1 = std::rotl(A##09 ^ d4, 20); b2 = std::rotl(A##10 ^ d0, 3); b3 = std::rotl(A##16 ^ d1, 45); b4 = std::rotl(A##22 ^ d2, 61); \
        if constexpr (LC) { \
            E##05 = b0 ^ (b1 | b2); \
            E##06 = b1 ^ (b2 & b3); \
            E##07 = b2 ^ (b3 | ~b4); \
            E##08 = b3 ^ (b4 | b0); \
            E##09 = b4 ^ (b0 & b1); \
        } else { \
            KECCAK_CHI_PLAIN(E##05, E##06, E##07, E##08, E##09); \
        } \
        c0 ^= E##05; c1 ^= E##06; c2 ^= E##07; c3 ^= E##08; c4 ^= E##09; \
    } while (0)

#define KECCAK_ROUND_PLANE2(A, E) \
    do { \
        b0 = std::rotl(A##01 ^ d1, 1); b1 = std::rotl(A##07 ^ d2, 6); b2 = std::rotl(A##13 ^ d3, 25); b3 = std::rotl(A##19 ^ d4, 8); b4 = std::rotl(A##20 ^ d0, 18); \
        if constexpr (LC) { \
            E##10 = b0 ^ (b1 | b2); \
            E##11 = b1 ^ (b2 & b3); \
            E##12 = b2 ^ (~b3 & b4); \
            E##13 = ~b3 ^ (b4 | b0); \
            E##14 = b4 ^ (b0 & b1); \
        } else { \
            KECCAK_CHI_PLAIN(E##10, E##11, E##12, E##13, E##14); \
        } \
        c0 ^= E##10; c1 ^= E##11; c2 ^= E##12; c3 ^= E##13; c4 ^= E##14; \
    } while (0)

#define KECCAK_ROUND_PLANE3(A, E) \
    do { \
        b0 = std::rotl(A##04 ^ d4, 27); b1 = std::rotl(A##05 ^ d0, 36); b2 = std::rotl(A##11 ^ d1, 10); b3 = std::rotl(A##17 ^ d2, 15); b4 = std::rotl(A##23 ^ d3, 56); \
        if constexpr (LC) { \
            E##15 = b0 ^ (b1 & b2); \
            E##16 = b1 ^ (b2 | b3); \
            E##17 = b2 ^ (~b3 | b4); \
            E##18 = ~b3 ^ (b4 & b0); \
            E##19 = b4 ^ (b0 | b1); \
        } else { \
            KECCAK_CHI_PLAIN(E##15, E##16, E##17, E##18, E##19); \
        } \
        c0 ^= E##15; c1 ^= E##16; c2 ^= E##17; c3 ^= E##18; c4 ^= E##19; \
    } while (0)

#define KECCAK_ROUND_PLANE4(A, E) \
    do { \
        b0 = std::rotl(A##02 ^ d2, 62); b1 = std::rotl(A##08 ^ d3, 55); b2 = std::rotl(A##14 ^ d4, 39); b3 = std::rotl(A##15 ^ d0, 41); b4 = std::rotl(A##21 ^ d1, 2); \
        if constexpr (LC) { \
            E##20 = b0 ^ (~b1 & b2); \
            E##21 = ~b1 ^ (b2 | b3); \
            E##22 = b2 ^ (b3 & b4); \
            E##23 = b3 ^ (b4 | b0); \
            E##24 = b4 ^ (b0 & b1); \
        } else { \
            KECCAK_CHI_PLAIN(E##20, E##21, E##22, E##23, E##24); \
        } \
        c0 ^= E##20; c1 ^= E##21; c2 ^= E##22; c3 ^= E##23; c4 ^= E##24; \
    } while (0)

#define KECCAK_ROUND(A, E, RC) \
    do { \
        KECCAK_ROUND_THETA(); \
        KECCAK_ROUND_PLANE0(A, E, RC); \
        KECCAK_ROUND_PLANE1(A, E); \
        KECCAK_ROUND_PLANE2(A, E); \
        KECCAK_ROUND_PLANE3(A, E); \
        KECCAK_ROUND_PLANE4(A, E); \
    } while (0)

#define KECCAK_LANES(A) \
    A##00, A##01, A##02, A##03, A##04, A##05, A##06, A##07, A##08, A##09, A##10, A##11, A##12, \
        A##13, A##14, A##15, A##16, A##17, A##18, A##19, A##20, A##21, A##22, A##23, A##24

/** Declares the lanes A00 .. A24 and E00 .. E24 and the parities c0 .. c4, and loads A from the
 *  array ST (25 lanes). */
#define KECCAK_SCALAR_LOAD(A, E, ST) \
    uint64_t KECCAK_LANES(A), KECCAK_LANES(E); \
    A##00 = ST[0], A##01 = ST[1], A##02 = ST[2], A##03 = ST[3], A##04 = ST[4]; \
    A##05 = ST[5], A##06 = ST[6], A##07 = ST[7], A##08 = ST[8], A##09 = ST[9]; \
    A##10 = ST[10], A##11 = ST[11], A##12 = ST[12], A##13 = ST[13], A##14 = ST[14]; \
    A##15 = ST[15], A##16 = ST[16], A##17 = ST[17], A##18 = ST[18], A##19 = ST[19]; \
    A##20 = ST[20], A##21 = ST[21], A##22 = ST[22], A##23 = ST[23], A##24 = ST[24]; \
    uint64_t c0 = A##00 ^ A##05 ^ A##10 ^ A##15 ^ A##20, c1 = A##01 ^ A##06 ^ A##11 ^ A##16 ^ A##21; \
    uint64_t c2 = A##02 ^ A##07 ^ A##12 ^ A##17 ^ A##22, c3 = A##03 ^ A##08 ^ A##13 ^ A##18 ^ A##23; \
    uint64_t c4 = A##04 ^ A##09 ^ A##14 ^ A##19 ^ A##24

/** Stores the lanes A00 .. A24 to the array ST. */
#define KECCAK_SCALAR_STORE(A, ST) \
    ST[0] = A##00, ST[1] = A##01, ST[2] = A##02, ST[3] = A##03, ST[4] = A##04; \
    ST[5] = A##05, ST[6] = A##06, ST[7] = A##07, ST[8] = A##08, ST[9] = A##09; \
    ST[10] = A##10, ST[11] = A##11, ST[12] = A##12, ST[13] = A##13, ST[14] = A##14; \
    ST[15] = A##15, ST[16] = A##16, ST[17] = A##17, ST[18] = A##18, ST[19] = A##19; \
    ST[20] = A##20, ST[21] = A##21, ST[22] = A##22, ST[23] = A##23, ST[24] = A##24

#endif // ORRINDEL_CRYPTO_SHA3_SCALAR_ROUNDS_H
