/*
 * Computes SHA-1 digests over input that arrives in pieces, buffering partial blocks through
 * AbsorbBytes and compressing whole ones with Sha1Transform. Words, length and digest are
 * big-endian. Finalize pads by calling Write, so the final block is compressed on the same path as
 * the data.
 */
#include <crypto/sha1.h>

#include <crypto/block_buffer.h>
#include <crypto/common.h>

#include <cstring>
#include <utility>

namespace {

constexpr uint32_t SHA1_IV[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};

/** Round I; a..e sit at rotating positions of s so that the unrolled rounds move nothing. */
template <size_t I>
CRYPTO_ALWAYS_INLINE void Round(uint32_t* s, uint32_t* w)
{
    // The sixteen words form a ring: before this line w[I & 15] still holds word I - 16. Round 16,
    // for example, combines w[13], w[8], w[2] and w[0] and overwrites w[0].
    if constexpr (I >= 16) w[I & 15] = RotL32(w[(I - 3) & 15] ^ w[(I - 8) & 15] ^ w[(I - 14) & 15] ^ w[I & 15], 1);
    uint32_t& a = s[(100 - I) % 5];
    uint32_t& b = s[(101 - I) % 5];
    const uint32_t c = s[(102 - I) % 5];
    const uint32_t d = s[(103 - I) % 5];
    uint32_t& e = s[(104 - I) % 5];
    uint32_t f, k;
    if constexpr (I < 20) {
        f = d ^ (b & (c ^ d));
        k = 0x5a827999;
    } else if constexpr (I < 40) {
        f = b ^ c ^ d;
        k = 0x6ed9eba1;
    } else if constexpr (I < 60) {
        f = (b & c) | (d & (b | c));
        k = 0x8f1bbcdc;
    } else {
        f = b ^ c ^ d;
        k = 0xca62c1d6;
    }
    // The sum lands in e because that position is the next round's a: s[4] in both round 0 and
    // round 1.
    e += RotL32(a, 5) + f + k + w[I & 15];
    b = RotL32(b, 30);
}

template <size_t... I>
CRYPTO_ALWAYS_INLINE void Rounds(uint32_t* s, uint32_t* w, std::index_sequence<I...>)
{
    (Round<I>(s, w), ...);
}

void Sha1Transform(uint32_t* state, const unsigned char* chunk)
{
    uint32_t w[16];
    for (int j = 0; j < 16; ++j) w[j] = ReadBE32(chunk + 4 * j);
    uint32_t s[5];
    std::memcpy(s, state, sizeof(s));
    Rounds(s, w, std::make_index_sequence<80>());
    // Eighty rounds are a multiple of five, so a..e are back at positions 0..4 and add up word by
    // word.
    for (int j = 0; j < 5; ++j) state[j] += s[j];
}

} // namespace

CSHA1::CSHA1() : m_bytes(0)
{
    std::memcpy(m_state, SHA1_IV, sizeof(m_state));
}

CSHA1& CSHA1::Write(const unsigned char* data, size_t len)
{
    AbsorbBytes<64>(m_buffer, m_bytes, data, len, [this](const unsigned char* blocks, size_t count) {
        for (; count > 0; --count, blocks += 64) Sha1Transform(m_state, blocks);
    });
    return *this;
}

void CSHA1::Finalize(unsigned char hash[OUTPUT_SIZE])
{
    static const unsigned char pad[64] = {0x80};
    unsigned char length[8];
    // Must precede the padding, because Write advances m_bytes.
    WriteBE64(length, m_bytes << 3);
    Write(pad, PaddingLength<64, 8>(m_bytes));
    Write(length, 8);
    for (int j = 0; j < 5; ++j) WriteBE32(hash + 4 * j, m_state[j]);
}

CSHA1& CSHA1::Reset()
{
    std::memcpy(m_state, SHA1_IV, sizeof(m_state));
    m_bytes = 0;
    return *this;
}
