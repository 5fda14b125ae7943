/*
 * Computes Poly1305 message tags with a kernel chosen at run time. SelectPoly1305Implementation
 * points a global at one table of init, blocks and finish functions, and each Poly1305 object
 * takes that pointer when constructed. Init splits the key into r and s, Update feeds whole
 * 16-byte blocks to the kernel and buffers the remainder, and Finalize pads the last partial block
 * and adds s. The word layout of the state belongs to the kernel, so all three calls on one object
 * must go through the same table.
 */
#include <crypto/poly1305.h>

#include <crypto/cleanse.h>
#include <crypto/common.h>
#include <crypto/poly1305_kernels.h>

#include <algorithm>
#include <cassert>
#include <cstring>

namespace {

constexpr uint32_t MASK26 = 0x3ffffff;

// The portable kernel's state: r in words 0..4, the accumulator h in 5..9, s in 10..13, each a 26-bit
// limb (or, for s, a 32-bit word) held in a 64-bit word.

void GenericInit(uint64_t* st, const unsigned char* k)
{
    // r with the clamp of RFC 8439 applied limb by limb.
    st[0] = ReadLE32(k) & 0x3ffffff;
    // Limb i starts at bit 26 * i, so limb 1 is read from byte 3 (bit 24) and shifted by 2 more.
    // Its mask drops limb bits 2 to 7, which are bits 28 to 33 of r.
    st[1] = (ReadLE32(k + 3) >> 2) & 0x3ffff03;
    st[2] = (ReadLE32(k + 6) >> 4) & 0x3ffc0ff;
    st[3] = (ReadLE32(k + 9) >> 6) & 0x3f03fff;
    st[4] = (ReadLE32(k + 12) >> 8) & 0x00fffff;
    for (int i = 5; i < 10; ++i) st[i] = 0;
    for (int i = 0; i < 4; ++i) st[10 + i] = ReadLE32(k + 16 + 4 * i);
}

// Sets h = (h + block) * r mod 2^130 - 5 for each block. Bytes beyond the last multiple of 16 are
// ignored, so callers pass whole blocks.
void GenericBlocks(uint64_t* st, const unsigned char* m, size_t len, bool final)
{
    // A full block has an implied 1 at 2^128, which is bit 24 of limb 4 (104 + 24). The padded
    // last block already holds its 1 byte inside the buffer, so nothing is added for it.
    const uint32_t hibit = final ? 0 : (1u << 24);
    const uint32_t r0 = static_cast<uint32_t>(st[0]), r1 = static_cast<uint32_t>(st[1]), r2 = static_cast<uint32_t>(st[2]);
    const uint32_t r3 = static_cast<uint32_t>(st[3]), r4 = static_cast<uint32_t>(st[4]);
    // Products of weight 2^130 and above wrap round multiplied by 5, since 2^130 = 5 mod p.
    // Clamped limbs are below 2^26, so the fivefold values still fit 32 bits.
    const uint32_t s1 = r1 * 5, s2 = r2 * 5, s3 = r3 * 5, s4 = r4 * 5;
    uint32_t h0 = static_cast<uint32_t>(st[5]), h1 = static_cast<uint32_t>(st[6]), h2 = static_cast<uint32_t>(st[7]);
    uint32_t h3 = static_cast<uint32_t>(st[8]), h4 = static_cast<uint32_t>(st[9]);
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
        // The carry out of limb 4 weighs 2^130 and returns to limb 0 times 5. One further carry
        // into h1 is enough: h1 may end slightly above 26 bits, which the 64-bit products of the
        // next block absorb.
        h0 += static_cast<uint32_t>(d4 >> 26) * 5;
        h1 += h0 >> 26;
        h0 &= MASK26;
    }
    st[5] = h0;
    st[6] = h1;
    st[7] = h2;
    st[8] = h3;
    st[9] = h4;
}

void GenericFinish(uint64_t* st, unsigned char* o)
{
    // Full carry, then h - p computed alongside; keep it when it does not borrow (h >= p).
    uint32_t h0 = static_cast<uint32_t>(st[5]), h1 = static_cast<uint32_t>(st[6]), h2 = static_cast<uint32_t>(st[7]);
    uint32_t h3 = static_cast<uint32_t>(st[8]), h4 = static_cast<uint32_t>(st[9]);
    // Starts at h1 because the block loop leaves only that limb possibly wider than 26 bits.
    h2 += h1 >> 26; h1 &= MASK26;
    h3 += h2 >> 26; h2 &= MASK26;
    h4 += h3 >> 26; h3 &= MASK26;
    h0 += (h4 >> 26) * 5; h4 &= MASK26;
    h1 += h0 >> 26; h0 &= MASK26;

    uint32_t g0 = h0 + 5;
    uint32_t g1 = h1 + (g0 >> 26); g0 &= MASK26;
    uint32_t g2 = h2 + (g1 >> 26); g1 &= MASK26;
    uint32_t g3 = h3 + (g2 >> 26); g2 &= MASK26;
    // With h4 = 0x3ffffff and a carry of 1, g4 becomes 0 and h is replaced; without the carry it
    // wraps to 0xffffffff, whose top bit marks h < p.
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
    // The shift pushes bits 24 and 25 of h4 out of the word, which is the reduction modulo 2^128.
    const uint32_t w3 = (h3 >> 18) | (h4 << 8);
    uint64_t f = uint64_t{w0} + st[10];
    WriteLE32(o, static_cast<uint32_t>(f));
    f = uint64_t{w1} + st[11] + (f >> 32);
    WriteLE32(o + 4, static_cast<uint32_t>(f));
    f = uint64_t{w2} + st[12] + (f >> 32);
    WriteLE32(o + 8, static_cast<uint32_t>(f));
    // The carry out of this last word is dropped, as the tag is (h + s) mod 2^128.
    f = uint64_t{w3} + st[13] + (f >> 32);
    WriteLE32(o + 12, static_cast<uint32_t>(f));
}

#if defined(__SIZEOF_INT128__)
__extension__ typedef unsigned __int128 Poly1305U128;

// The radix-2^64 kernel's state: r as two words (0, 1), h as three (2, 3, 4; the top one holds the bits
// from 2^128 up, a few at most), s as two (5, 6).

void Radix64Init(uint64_t* st, const unsigned char* k)
{
    st[0] = ReadLE64(k) & 0x0ffffffc0fffffffULL;
    st[1] = ReadLE64(k + 8) & 0x0ffffffc0ffffffcULL;
    st[2] = st[3] = st[4] = 0;
    st[5] = ReadLE64(k + 16);
    st[6] = ReadLE64(k + 24);
}

void Radix64Blocks(uint64_t* st, const unsigned char* m, size_t len, bool final)
{
    poly1305::Radix64BlocksInline(st, m, len, final);
}

void Radix64Finish(uint64_t* st, unsigned char* o)
{
    uint64_t h0 = st[2], h1 = st[3];
    const uint64_t h2 = st[4];
    // h is below 2p, so one subtraction of p suffices: take h + 5 - 2^130 when h + 5 reaches 2^130.
    Poly1305U128 t = Poly1305U128{h0} + 5;
    const uint64_t g0 = static_cast<uint64_t>(t);
    t = Poly1305U128{h1} + static_cast<uint64_t>(t >> 64);
    const uint64_t g1 = static_cast<uint64_t>(t);
    const uint64_t g2 = h2 + static_cast<uint64_t>(t >> 64);
    // As h + 5 is below 2^131, g2 >> 2 is 0 or 1: g2 = 4 gives an all-ones mask, g2 = 3 gives
    // zero. Selecting by mask avoids a branch on h.
    const uint64_t mask = uint64_t{0} - (g2 >> 2);
    h0 = (h0 & ~mask) | (g0 & mask);
    h1 = (h1 & ~mask) | (g1 & mask);
    t = Poly1305U128{h0} + st[5];
    WriteLE64(o, static_cast<uint64_t>(t));
    WriteLE64(o + 8, h1 + st[6] + static_cast<uint64_t>(t >> 64));
}
#endif

} // namespace

const poly1305::Kernel poly1305::KERNEL_GENERIC{GenericInit, GenericBlocks, GenericFinish};
#if defined(__SIZEOF_INT128__)
const poly1305::Kernel poly1305::KERNEL_RADIX64{Radix64Init, Radix64Blocks, Radix64Finish};
#endif

// Starts at the portable kernel, so objects built before any selection work too.
const poly1305::Kernel* g_poly1305_kernel = &poly1305::KERNEL_GENERIC;

// Tries the permitted kernels from widest to narrowest and returns the name of the one installed.
// The global is written without synchronisation, so selection must not overlap with construction
// on other threads.
std::string SelectPoly1305Implementation(unsigned permitted)
{
    g_poly1305_kernel = &poly1305::KERNEL_GENERIC;
#if defined(__x86_64__) && defined(__GNUC__) && defined(__SIZEOF_INT128__)
    if ((permitted & POLY1305_ACCEL_AVX2) && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2")) {
        // Nested under the AVX2 test: permitting AVX512 alone does not select this kernel.
        if ((permitted & POLY1305_ACCEL_AVX512) && __builtin_cpu_supports("avx512f")) {
            g_poly1305_kernel = &poly1305::KERNEL_AVX512;
            return "avx512(16way);avx2(8way)";
        }
        g_poly1305_kernel = &poly1305::KERNEL_AVX2;
        return "avx2(8way)";
    }
#endif
#if defined(__SIZEOF_INT128__)
    if (permitted & POLY1305_ACCEL_RADIX64) {
        g_poly1305_kernel = &poly1305::KERNEL_RADIX64;
        return "radix64";
    }
#else
    (void)permitted;
#endif
    return "standard";
}

// Keeping the pointer in the object means a later selection cannot switch kernels under a state
// laid out for another one.
Poly1305::Poly1305(std::span<const std::byte> key) noexcept : m_kernel{g_poly1305_kernel}
{
    assert(key.size() == KEYLEN);
    m_kernel->init(m_state, reinterpret_cast<const unsigned char*>(key.data()));
}

Poly1305::~Poly1305()
{
    CleanseMemory(m_state, sizeof(m_state));
    CleanseMemory(m_buffer, sizeof(m_buffer));
}

// Splitting a message over several calls does not change the tag. After 10 bytes, a call with 30
// uses 6 to complete the buffered block, passes 16 straight to the kernel and buffers 8.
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
        m_kernel->blocks(m_state, m_buffer, 16, false);
        m_leftover = 0;
    }
    if (len >= 16) {
        const size_t whole = len & ~size_t{15};
        m_kernel->blocks(m_state, m, whole, false);
        m += whole;
        len -= whole;
    }
    if (len) {
        std::memcpy(m_buffer, m, len);
        m_leftover = len;
    }
    return *this;
}

// Three leftover bytes become those bytes, a 1 and twelve zeros; a message of whole blocks gets no
// padding block. The state with r and s is wiped at the end, so an object yields one tag.
void Poly1305::Finalize(std::span<std::byte> out) noexcept
{
    assert(out.size() == TAGLEN);
    if (m_leftover) {
        m_buffer[m_leftover] = 1;
        std::memset(m_buffer + m_leftover + 1, 0, 16 - m_leftover - 1);
        m_kernel->blocks(m_state, m_buffer, 16, true);
    }
    m_kernel->finish(m_state, reinterpret_cast<unsigned char*>(out.data()));
    CleanseMemory(m_state, sizeof(m_state));
}
