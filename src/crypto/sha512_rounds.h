#ifndef ORRINDEL_CRYPTO_SHA512_ROUNDS_H
#define ORRINDEL_CRYPTO_SHA512_ROUNDS_H

// The SHA-512 round function and constants. The portable kernel's rounds are built from it; the
// assembly kernel is handed the constants from here by its C++ entry (sha512_avx2.cpp). A kernel
// unit that switches the instruction set includes this header after its `#pragma GCC target`, so
// the code is generated for that unit's instruction set; everything is in an anonymous namespace so
// that every unit keeps its own copy and the linker can never put a copy built for a wider
// instruction set into a unit that must run on any x86-64. Include every other header before the
// pragma.

#include <crypto/common.h>

#include <cstddef>
#include <cstdint>

namespace sha512 {
namespace {

alignas(16) constexpr uint64_t K[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc, 0x3956c25bf348b538,
    0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118, 0xd807aa98a3030242, 0x12835b0145706fbe,
    0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2, 0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235,
    0xc19bf174cf692694, 0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5, 0x983e5152ee66dfab,
    0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4, 0xc6e00bf33da88fc2, 0xd5a79147930aa725,
    0x06ca6351e003826f, 0x142929670a0e6e70, 0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed,
    0x53380d139d95b3df, 0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30, 0xd192e819d6ef5218,
    0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8, 0x19a4c116b8d2d0c8, 0x1e376c085141ab53,
    0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8, 0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373,
    0x682e6ff3d6b2b8a3, 0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b, 0xca273eceea26619c,
    0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178, 0x06f067aa72176fba, 0x0a637dc5a2c898a6,
    0x113f9804bef90dae, 0x1b710b35131c471b, 0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc,
    0x431d67c49c100d4c, 0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817,
};

/** Round I given W[I] + K[I]. a..h sit at rotating positions of s, so the unrolled rounds move
 *  nothing: only d and h are written. */
template <size_t I>
CRYPTO_ALWAYS_INLINE void Round(uint64_t* s, uint64_t wk)
{
    const uint64_t a = s[(8 - I) & 7], b = s[(9 - I) & 7], c = s[(10 - I) & 7];
    uint64_t& d = s[(11 - I) & 7];
    const uint64_t e = s[(12 - I) & 7], f = s[(13 - I) & 7], g = s[(14 - I) & 7];
    uint64_t& h = s[(15 - I) & 7];
    const uint64_t t1 = h + (RotR64(e, 14) ^ RotR64(e, 18) ^ RotR64(e, 41)) + (g ^ (e & (f ^ g))) + wk;
    // Maj(a, b, c) = b ^ ((a ^ b) & (b ^ c)); b ^ c is the previous round's a ^ b, which the
    // compiler keeps in a register.
    const uint64_t t2 = (RotR64(a, 28) ^ RotR64(a, 34) ^ RotR64(a, 39)) + (b ^ ((a ^ b) & (b ^ c)));
    d += t1;
    h = t1 + t2;
}

inline constexpr uint64_t SmallSigma0(uint64_t x) { return RotR64(x, 1) ^ RotR64(x, 8) ^ (x >> 7); }
inline constexpr uint64_t SmallSigma1(uint64_t x) { return RotR64(x, 19) ^ RotR64(x, 61) ^ (x >> 6); }

} // namespace
} // namespace sha512

#endif // ORRINDEL_CRYPTO_SHA512_ROUNDS_H
