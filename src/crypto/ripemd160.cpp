/*
 * Computes RIPEMD-160 digests over input that arrives in pieces. Write passes the bytes to
 * AbsorbBytes, which calls back with whole 64-byte blocks, and Transform folds these into m_state
 * one by one. Transform runs two independent lines of 80 steps over the same sixteen message
 * words, then mixes both results into the chaining value. Finalize sends its padding through
 * Write, so it takes the same path as the data.
 */
#include <crypto/ripemd160.h>

#include <crypto/block_buffer.h>
#include <crypto/common.h>

#include <cstring>
#include <utility>

namespace {

constexpr uint32_t RIPEMD160_IV[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};

// Message word order and rotation amounts of each step, left line then right line.
constexpr uint8_t R_LEFT[80] = {
    0, 1, 2,  3,  4,  5,  6,  7,  8, 9, 10, 11, 12, 13, 14, 15, 7,  4,  13, 1,  10, 6,  15, 3,  12, 0, 9,
    5, 2, 14, 11, 8,  3,  10, 14, 4, 9, 15, 8,  1,  2,  7,  0,  6,  13, 11, 5,  12, 1,  9,  11, 10, 0, 8,
    12, 4, 13, 3, 7, 15, 14, 5,  6, 2, 4,  0,  5,  9,  7,  12, 2,  10, 14, 1,  3,  8,  11, 6,  15, 13};
constexpr uint8_t R_RIGHT[80] = {
    5,  14, 7,  0, 9, 2,  11, 4,  13, 6,  15, 8,  1,  10, 3,  12, 6,  11, 3, 7, 0,  13, 5,  10, 14, 15, 8,
    12, 4,  9,  1, 2, 15, 5,  1,  3,  7,  14, 6,  9,  11, 8,  12, 2,  10, 0, 4, 13, 8,  6,  4,  1,  3,  11,
    15, 0,  5,  12, 2, 13, 9,  7,  10, 14, 12, 15, 10, 4,  1,  5,  8,  7,  6,  2, 13, 14, 0,  3,  9,  11};
constexpr uint8_t S_LEFT[80] = {
    11, 14, 15, 12, 5,  8,  7,  9,  11, 13, 14, 15, 6,  7,  9,  8,  7,  6,  8,  13, 11, 9,  7,  15, 7,  12, 15,
    9,  11, 7,  13, 12, 11, 13, 6,  7,  14, 9,  13, 15, 14, 8,  13, 6,  5,  12, 7,  5,  11, 12, 14, 15, 14, 15,
    9,  8,  9,  14, 5,  6,  8,  6,  5,  12, 9,  15, 5,  11, 6,  8,  13, 12, 5,  12, 13, 14, 11, 8,  5,  6};
constexpr uint8_t S_RIGHT[80] = {
    8,  9,  9,  11, 13, 15, 15, 5,  7,  7,  8,  11, 14, 14, 12, 6,  9,  13, 15, 7,  12, 8,  9,  11, 7,  7,  12,
    7,  6,  15, 13, 11, 9,  7,  15, 11, 8,  6,  6,  14, 12, 13, 5,  14, 13, 13, 7,  5,  15, 5,  8,  11, 14, 14,
    6,  14, 6,  9,  12, 9,  12, 5,  15, 8,  8,  5,  12, 9,  12, 5,  14, 6,  8,  13, 6,  5,  15, 13, 11, 11};
constexpr uint32_t K_LEFT[5] = {0x00000000, 0x5a827999, 0x6ed9eba1, 0x8f1bbcdc, 0xa953fd4e};
constexpr uint32_t K_RIGHT[5] = {0x50a28be6, 0x5c4dd124, 0x6d703ef3, 0x7a6d76e9, 0x00000000};

/** The five Boolean functions; the left line uses them in the order 0..4, the right line 4..0. */
template <int F>
CRYPTO_ALWAYS_INLINE uint32_t Boolean(uint32_t x, uint32_t y, uint32_t z)
{
    if constexpr (F == 0) return x ^ y ^ z;
    // A bitwise choice: where x has a 1 the result takes y's bit, elsewhere z's. Function 3 makes
    // the same choice with z selecting between x and y.
    if constexpr (F == 1) return (x & y) | (~x & z);
    if constexpr (F == 2) return (x | ~y) ^ z;
    if constexpr (F == 3) return (x & z) | (y & ~z);
    if constexpr (F == 4) return x ^ (y | ~z);
}

/** Step J of one line; A..E sit at rotating positions of s so that the unrolled steps move nothing. */
template <size_t J, bool RIGHT>
CRYPTO_ALWAYS_INLINE void Step(uint32_t* s, const uint32_t* x)
{
    constexpr int group = J / 16;
    // Starting from 100 keeps the index from going below zero for J up to 79. Step 0 has a at
    // s[0]; step 1 has a at s[4] and b at s[0], so the value just stored in a is read as the next
    // step's b.
    uint32_t& a = s[(100 - J) % 5];
    const uint32_t b = s[(101 - J) % 5];
    uint32_t& c = s[(102 - J) % 5];
    const uint32_t d = s[(103 - J) % 5];
    const uint32_t e = s[(104 - J) % 5];
    if constexpr (RIGHT) {
        a = RotL32(a + Boolean<4 - group>(b, c, d) + x[R_RIGHT[J]] + K_RIGHT[group], S_RIGHT[J]) + e;
    } else {
        a = RotL32(a + Boolean<group>(b, c, d) + x[R_LEFT[J]] + K_LEFT[group], S_LEFT[J]) + e;
    }
    // This must follow the update of a, which needs c unrotated.
    c = RotL32(c, 10);
}

// The comma fold runs J upwards from 0, an order the rotating positions depend on. The two lines
// share only the read-only x, so interleaving them changes no result.
template <size_t... J>
CRYPTO_ALWAYS_INLINE void Steps(uint32_t* left, uint32_t* right, const uint32_t* x, std::index_sequence<J...>)
{
    ((Step<J, false>(left, x), Step<J, true>(right, x)), ...);
}

void Transform(uint32_t* state, const unsigned char* chunk)
{
    uint32_t x[16];
    for (int j = 0; j < 16; ++j) x[j] = ReadLE32(chunk + 4 * j);
    uint32_t left[5], right[5];
    std::memcpy(left, state, sizeof(left));
    std::memcpy(right, state, sizeof(right));
    Steps(left, right, x, std::make_index_sequence<80>());
    // After 80 steps (a multiple of five) A..E are back at positions 0..4.
    const uint32_t t = state[1] + left[2] + right[3];
    state[1] = state[2] + left[3] + right[4];
    state[2] = state[3] + left[4] + right[0];
    state[3] = state[4] + left[0] + right[1];
    state[4] = state[0] + left[1] + right[2];
    // Stored last because state[4] above still needs the old state[0]; t was computed first
    // because it needs the old state[1].
    state[0] = t;
}

} // namespace

CRIPEMD160::CRIPEMD160() : m_bytes(0)
{
    std::memcpy(m_state, RIPEMD160_IV, sizeof(m_state));
}

CRIPEMD160& CRIPEMD160::Write(const unsigned char* data, size_t len)
{
    AbsorbBytes<64>(m_buffer, m_bytes, data, len, [this](const unsigned char* blocks, size_t count) {
        for (; count > 0; --count, blocks += 64) Transform(m_state, blocks);
    });
    return *this;
}

void CRIPEMD160::Finalize(unsigned char hash[OUTPUT_SIZE])
{
    static const unsigned char pad[64] = {0x80};
    unsigned char length[8];
    // The bit length is taken before padding, since the Write calls below advance m_bytes. For 3
    // message bytes it is 24, followed by 53 padding bytes: 3 + 53 + 8 = 64, one full block.
    WriteLE64(length, m_bytes << 3);
    Write(pad, PaddingLength<64, 8>(m_bytes));
    Write(length, 8);
    for (int j = 0; j < 5; ++j) WriteLE32(hash + 4 * j, m_state[j]);
}

CRIPEMD160& CRIPEMD160::Reset()
{
    // m_buffer can keep its old bytes, because m_bytes = 0 marks none of them as pending.
    std::memcpy(m_state, RIPEMD160_IV, sizeof(m_state));
    m_bytes = 0;
    return *this;
}
