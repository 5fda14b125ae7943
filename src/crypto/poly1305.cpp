#include <crypto/poly1305.h>

#include <crypto/cleanse.h>
#include <crypto/common.h>

#include <algorithm>
#include <cassert>
#include <cstring>

namespace {

constexpr uint32_t MASK26 = 0x3ffffff;

/** Absorbs `len` bytes (a multiple of 16) as blocks; `final` marks the padded last block, which gets no 2^128 bit. */
void Blocks(uint32_t* h, const uint32_t* r, const unsigned char* m, size_t len, bool final)
{
    const uint32_t hibit = final ? 0 : (1u << 24);
    const uint32_t r0 = r[0], r1 = r[1], r2 = r[2], r3 = r[3], r4 = r[4];
    const uint32_t s1 = r1 * 5, s2 = r2 * 5, s3 = r3 * 5, s4 = r4 * 5;
    uint32_t h0 = h[0], h1 = h[1], h2 = h[2], h3 = h[3], h4 = h[4];
    for (; len >= 16; len -= 16, m += 16) {
        h0 += ReadLE32(m) & MASK26;
        h1 += (ReadLE32(m + 3) >> 2) & MASK26;
        h2 += (ReadLE32(m + 6) >> 4) & MASK26;
        h3 += (ReadLE32(m + 9) >> 6) & MASK26;
        h4 += (ReadLE32(m + 12) >> 8) | hibit;

        const uint64_t d0 = uint64_t{h0} * r0 + uint64_t{h1} * s4 + uint64_t{h2} * s3 + uint64_t{h3} * s2 + uint64_t{h4} * s1;
        uint64_t d1 = uint64_t{h0} * r1 + uint64_t{h1} * r0 + uint64_t{h2} * s4 + uint64_t{h3} * s3 + uint64_t{h4} * s2;
        uint64_t d2 = uint64_t{h0} * r2 + uint64_t{h1} * r1 + uint64_t{h2} * r0 + uint64_t{h3} * s4 + uint64_t{h4} * s3;
        uint64_t d3 = uint64_t{h0} * r3 + uint64_t{h1} * r2 + uint64_t{h2} * r1 + uint64_t{h3} * r0 + uint64_t{h4} * s4;
        uint64_t d4 = uint64_t{h0} * r4 + uint64_t{h1} * r3 + uint64_t{h2} * r2 + uint64_t{h3} * r1 + uint64_t{h4} * r0;

        h0 = static_cast<uint32_t>(d0) & MASK26;
        d1 += d0 >> 26;
        h1 = static_cast<uint32_t>(d1) & MASK26;
        d2 += d1 >> 26;
        h2 = static_cast<uint32_t>(d2) & MASK26;
        d3 += d2 >> 26;
        h3 = static_cast<uint32_t>(d3) & MASK26;
        d4 += d3 >> 26;
        h4 = static_cast<uint32_t>(d4) & MASK26;
        h0 += static_cast<uint32_t>(d4 >> 26) * 5;
        h1 += h0 >> 26;
        h0 &= MASK26;
    }
    h[0] = h0;
    h[1] = h1;
    h[2] = h2;
    h[3] = h3;
    h[4] = h4;
}

} // namespace

Poly1305::Poly1305(std::span<const std::byte> key) noexcept
{
    assert(key.size() == KEYLEN);
    const unsigned char* k = reinterpret_cast<const unsigned char*>(key.data());
    // r with the clamp of RFC 8439 applied limb by limb.
    m_r[0] = ReadLE32(k) & 0x3ffffff;
    m_r[1] = (ReadLE32(k + 3) >> 2) & 0x3ffff03;
    m_r[2] = (ReadLE32(k + 6) >> 4) & 0x3ffc0ff;
    m_r[3] = (ReadLE32(k + 9) >> 6) & 0x3f03fff;
    m_r[4] = (ReadLE32(k + 12) >> 8) & 0x00fffff;
    for (int i = 0; i < 5; ++i) m_h[i] = 0;
    for (int i = 0; i < 4; ++i) m_pad[i] = ReadLE32(k + 16 + 4 * i);
}

Poly1305::~Poly1305()
{
    CleanseMemory(m_r, sizeof(m_r));
    CleanseMemory(m_h, sizeof(m_h));
    CleanseMemory(m_pad, sizeof(m_pad));
    CleanseMemory(m_buffer, sizeof(m_buffer));
}

Poly1305& Poly1305::Update(std::span<const std::byte> msg) noexcept
{
    const unsigned char* m = reinterpret_cast<const unsigned char*>(msg.data());
    size_t len = msg.size();
    if (m_leftover) {
        const size_t want = std::min<size_t>(16 - m_leftover, len);
        std::memcpy(m_buffer + m_leftover, m, want);
        m_leftover += want;
        m += want;
        len -= want;
        if (m_leftover < 16) return *this;
        Blocks(m_h, m_r, m_buffer, 16, false);
        m_leftover = 0;
    }
    if (len >= 16) {
        const size_t whole = len & ~size_t{15};
        Blocks(m_h, m_r, m, whole, false);
        m += whole;
        len -= whole;
    }
    if (len) {
        std::memcpy(m_buffer, m, len);
        m_leftover = len;
    }
    return *this;
}

void Poly1305::Finalize(std::span<std::byte> out) noexcept
{
    assert(out.size() == TAGLEN);
    if (m_leftover) {
        m_buffer[m_leftover] = 1;
        std::memset(m_buffer + m_leftover + 1, 0, 16 - m_leftover - 1);
        Blocks(m_h, m_r, m_buffer, 16, true);
    }

    // Full carry, then h - p computed alongside; keep it when it does not borrow (h >= p).
    uint32_t h0 = m_h[0], h1 = m_h[1], h2 = m_h[2], h3 = m_h[3], h4 = m_h[4];
    h2 += h1 >> 26; h1 &= MASK26;
    h3 += h2 >> 26; h2 &= MASK26;
    h4 += h3 >> 26; h3 &= MASK26;
    h0 += (h4 >> 26) * 5; h4 &= MASK26;
    h1 += h0 >> 26; h0 &= MASK26;

    uint32_t g0 = h0 + 5;
    uint32_t g1 = h1 + (g0 >> 26); g0 &= MASK26;
    uint32_t g2 = h2 + (g1 >> 26); g1 &= MASK26;
    uint32_t g3 = h3 + (g2 >> 26); g2 &= MASK26;
    uint32_t g4 = h4 + (g3 >> 26) - (1u << 26); g3 &= MASK26;

    uint32_t mask = (g4 >> 31) - 1; // all ones when h >= p
    g0 &= mask; g1 &= mask; g2 &= mask; g3 &= mask; g4 &= mask;
    mask = ~mask;
    h0 = (h0 & mask) | g0;
    h1 = (h1 & mask) | g1;
    h2 = (h2 & mask) | g2;
    h3 = (h3 & mask) | g3;
    h4 = (h4 & mask) | g4;

    // h mod 2^128 as four 32-bit words, plus s.
    const uint32_t w0 = h0 | (h1 << 26);
    const uint32_t w1 = (h1 >> 6) | (h2 << 20);
    const uint32_t w2 = (h2 >> 12) | (h3 << 14);
    const uint32_t w3 = (h3 >> 18) | (h4 << 8);
    unsigned char* o = reinterpret_cast<unsigned char*>(out.data());
    uint64_t f = uint64_t{w0} + m_pad[0];
    WriteLE32(o, static_cast<uint32_t>(f));
    f = uint64_t{w1} + m_pad[1] + (f >> 32);
    WriteLE32(o + 4, static_cast<uint32_t>(f));
    f = uint64_t{w2} + m_pad[2] + (f >> 32);
    WriteLE32(o + 8, static_cast<uint32_t>(f));
    f = uint64_t{w3} + m_pad[3] + (f >> 32);
    WriteLE32(o + 12, static_cast<uint32_t>(f));

    CleanseMemory(m_r, sizeof(m_r));
    CleanseMemory(m_h, sizeof(m_h));
    CleanseMemory(m_pad, sizeof(m_pad));
}
