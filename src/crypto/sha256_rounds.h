#ifndef ORRINDEL_CRYPTO_SHA256_ROUNDS_H
#define ORRINDEL_CRYPTO_SHA256_ROUNDS_H

// The SHA-256 rounds written once for any "word" type V: uint32_t for the portable kernels, or a
// GCC vector of 32-bit lanes (one independent message per lane) for the multi-way kernels.
//
// Each kernel unit includes this header after its `#pragma GCC target`, so the code is generated
// for that unit's instruction set. Everything here is in an anonymous namespace on purpose: every
// unit gets its own copy, so the linker can never substitute a copy built for a wider instruction
// set into a unit that must run on any x86-64. Include every other header before the pragma.

#include <cstddef>
#include <cstdint>
#include <utility>

namespace sha256 {
namespace {

constexpr uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr uint32_t IV[8] = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

template <typename V> inline V Splat(uint32_t x) { return V{} + x; }
template <typename V> inline V Rotr(V x, int n) { return (x >> n) | (x << (32 - n)); }
template <typename V> inline V BigSigma0(V x) { return Rotr(x, 2) ^ Rotr(x, 13) ^ Rotr(x, 22); }
template <typename V> inline V BigSigma1(V x) { return Rotr(x, 6) ^ Rotr(x, 11) ^ Rotr(x, 25); }
template <typename V> inline V SmallSigma0(V x) { return Rotr(x, 7) ^ Rotr(x, 18) ^ (x >> 3); }
template <typename V> inline V SmallSigma1(V x) { return Rotr(x, 17) ^ Rotr(x, 19) ^ (x >> 10); }
template <typename V> inline V Ch(V e, V f, V g) { return g ^ (e & (f ^ g)); }
template <typename V> inline V Maj(V a, V b, V c) { return (a & b) | (c & (a | b)); }

/** Round I with wk = W[I] + K[I]. Instead of moving the eight words each round, round I sees a..h at
 *  rotating positions of s, so the fully unrolled code needs no moves at all. */
template <size_t I, typename V>
__attribute__((always_inline)) inline void Round(V* s, V wk)
{
    V& a = s[(8 - I) & 7];
    V& b = s[(9 - I) & 7];
    V& c = s[(10 - I) & 7];
    V& d = s[(11 - I) & 7];
    V& e = s[(12 - I) & 7];
    V& f = s[(13 - I) & 7];
    V& g = s[(14 - I) & 7];
    V& h = s[(15 - I) & 7];
    const V t1 = h + BigSigma1(e) + Ch(e, f, g) + wk;
    const V t2 = BigSigma0(a) + Maj(a, b, c);
    d += t1;
    h = t1 + t2;
}

/** Round I extending the 16-word rolling schedule w as it goes. */
template <size_t I, typename V>
__attribute__((always_inline)) inline void ScheduleRound(V* s, V* w)
{
    if constexpr (I >= 16) {
        w[I & 15] += SmallSigma1(w[(I - 2) & 15]) + w[(I - 7) & 15] + SmallSigma0(w[(I - 15) & 15]);
    }
    Round<I>(s, w[I & 15] + Splat<V>(K[I]));
}

template <typename V, size_t... I>
__attribute__((always_inline)) inline void Rounds64(V* s, V* w, std::index_sequence<I...>)
{
    (ScheduleRound<I>(s, w), ...);
}

/** The 64 rounds of one compression of the message words w (clobbered); does not add the input state. */
template <typename V>
__attribute__((always_inline)) inline void Compress(V* s, V* w)
{
    Rounds64(s, w, std::make_index_sequence<64>());
}

struct WordTable {
    uint32_t v[64];
};

/** W[i] + K[i] of the padding block of a 64-byte message: it depends on nothing but the length. */
constexpr WordTable MakePaddingSchedule()
{
    WordTable t{};
    uint32_t w[64] = {0x80000000};
    w[15] = 512;
    auto rotr = [](uint32_t x, int n) { return (x >> n) | (x << (32 - n)); };
    for (int i = 16; i < 64; ++i) {
        const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    for (int i = 0; i < 64; ++i) t.v[i] = w[i] + K[i];
    return t;
}

constexpr WordTable PADDING_WK = MakePaddingSchedule();

template <typename V, size_t... I>
__attribute__((always_inline)) inline void PaddingRounds(V* s, std::index_sequence<I...>)
{
    (Round<I>(s, Splat<V>(PADDING_WK.v[I])), ...);
}

/** Double SHA-256 of one 64-byte message per lane of V. load(j) returns word j (big-endian) of
 *  every lane's message; store(j, v) writes digest word j of every lane. All loads happen before
 *  the first store. Every part that does not depend on the message (the known initial state, the
 *  padding block's schedule, the fixed tail of the second block) is left to constant folding. */
template <typename V, typename Load, typename Store>
__attribute__((always_inline)) inline void DoubleHash64Lanes(Load load, Store store)
{
    V w[16];
    V s[8];
    _Pragma("GCC unroll 16")
    for (int j = 0; j < 16; ++j) w[j] = load(j);
    _Pragma("GCC unroll 16")
    for (int j = 0; j < 8; ++j) s[j] = Splat<V>(IV[j]);
    Compress(s, w);
    _Pragma("GCC unroll 16")
    for (int j = 0; j < 8; ++j) s[j] += IV[j];

    V mid[8];
    _Pragma("GCC unroll 16")
    for (int j = 0; j < 8; ++j) mid[j] = s[j];
    PaddingRounds(s, std::make_index_sequence<64>());
    _Pragma("GCC unroll 16")
    for (int j = 0; j < 8; ++j) w[j] = s[j] + mid[j];

    w[8] = Splat<V>(0x80000000);
    _Pragma("GCC unroll 16")
    for (int j = 9; j < 15; ++j) w[j] = Splat<V>(0);
    w[15] = Splat<V>(256);
    _Pragma("GCC unroll 16")
    for (int j = 0; j < 8; ++j) s[j] = Splat<V>(IV[j]);
    Compress(s, w);
    _Pragma("GCC unroll 16")
    for (int j = 0; j < 8; ++j) store(j, s[j] + IV[j]);
}

} // namespace
} // namespace sha256

#endif // ORRINDEL_CRYPTO_SHA256_ROUNDS_H
