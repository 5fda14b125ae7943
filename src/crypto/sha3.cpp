#include <crypto/sha3.h>

#include <crypto/common.h>
#include <crypto/sha3_kernels.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cassert>
#include <cstring>

namespace sha3 {

const uint64_t ROUND_CONSTANTS[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

} // namespace sha3

namespace {

using sha3::ROUND_CONSTANTS;

/** The permutation's body, inlined into each entry point so that every one is compiled for its
 *  own instruction set. */
[[gnu::always_inline]] inline void KeccakF1600Body(uint64_t (&st)[25])
{
    // Lanes are held in locals so the compiler keeps them in registers; the rho and pi steps
    // are written out with their fixed rotation offsets and destinations.
    uint64_t a00 = st[0], a01 = st[1], a02 = st[2], a03 = st[3], a04 = st[4];
    uint64_t a05 = st[5], a06 = st[6], a07 = st[7], a08 = st[8], a09 = st[9];
    uint64_t a10 = st[10], a11 = st[11], a12 = st[12], a13 = st[13], a14 = st[14];
    uint64_t a15 = st[15], a16 = st[16], a17 = st[17], a18 = st[18], a19 = st[19];
    uint64_t a20 = st[20], a21 = st[21], a22 = st[22], a23 = st[23], a24 = st[24];
    for (int round = 0; round < 24; ++round) {
        // theta
        const uint64_t c0 = a00 ^ a05 ^ a10 ^ a15 ^ a20;
        const uint64_t c1 = a01 ^ a06 ^ a11 ^ a16 ^ a21;
        const uint64_t c2 = a02 ^ a07 ^ a12 ^ a17 ^ a22;
        const uint64_t c3 = a03 ^ a08 ^ a13 ^ a18 ^ a23;
        const uint64_t c4 = a04 ^ a09 ^ a14 ^ a19 ^ a24;
        const uint64_t d0 = c4 ^ std::rotl(c1, 1);
        const uint64_t d1 = c0 ^ std::rotl(c2, 1);
        const uint64_t d2 = c1 ^ std::rotl(c3, 1);
        const uint64_t d3 = c2 ^ std::rotl(c4, 1);
        const uint64_t d4 = c3 ^ std::rotl(c0, 1);
        // rho and pi: lane (x, y) moves to (y, 2x + 3y) rotated by its offset.
        const uint64_t b00 = a00 ^ d0;
        const uint64_t b10 = std::rotl(a01 ^ d1, 1);
        const uint64_t b20 = std::rotl(a02 ^ d2, 62);
        const uint64_t b05 = std::rotl(a03 ^ d3, 28);
        const uint64_t b15 = std::rotl(a04 ^ d4, 27);
        const uint64_t b16 = std::rotl(a05 ^ d0, 36);
        const uint64_t b01 = std::rotl(a06 ^ d1, 44);
        const uint64_t b11 = std::rotl(a07 ^ d2, 6);
        const uint64_t b21 = std::rotl(a08 ^ d3, 55);
        const uint64_t b06 = std::rotl(a09 ^ d4, 20);
        const uint64_t b07 = std::rotl(a10 ^ d0, 3);
        const uint64_t b17 = std::rotl(a11 ^ d1, 10);
        const uint64_t b02 = std::rotl(a12 ^ d2, 43);
        const uint64_t b12 = std::rotl(a13 ^ d3, 25);
        const uint64_t b22 = std::rotl(a14 ^ d4, 39);
        const uint64_t b23 = std::rotl(a15 ^ d0, 41);
        const uint64_t b08 = std::rotl(a16 ^ d1, 45);
        const uint64_t b18 = std::rotl(a17 ^ d2, 15);
        const uint64_t b03 = std::rotl(a18 ^ d3, 21);
        const uint64_t b13 = std::rotl(a19 ^ d4, 8);
        const uint64_t b14 = std::rotl(a20 ^ d0, 18);
        const uint64_t b24 = std::rotl(a21 ^ d1, 2);
        const uint64_t b09 = std::rotl(a22 ^ d2, 61);
        const uint64_t b19 = std::rotl(a23 ^ d3, 56);
        const uint64_t b04 = std::rotl(a24 ^ d4, 14);
        // chi, then iota
        a00 = b00 ^ (~b01 & b02); a01 = b01 ^ (~b02 & b03); a02 = b02 ^ (~b03 & b04);
        a03 = b03 ^ (~b04 & b00); a04 = b04 ^ (~b00 & b01);
        a05 = b05 ^ (~b06 & b07); a06 = b06 ^ (~b07 & b08); a07 = b07 ^ (~b08 & b09);
        a08 = b08 ^ (~b09 & b05); a09 = b09 ^ (~b05 & b06);
        a10 = b10 ^ (~b11 & b12); a11 = b11 ^ (~b12 & b13); a12 = b12 ^ (~b13 & b14);
        a13 = b13 ^ (~b14 & b10); a14 = b14 ^ (~b10 & b11);
        a15 = b15 ^ (~b16 & b17); a16 = b16 ^ (~b17 & b18); a17 = b17 ^ (~b18 & b19);
        a18 = b18 ^ (~b19 & b15); a19 = b19 ^ (~b15 & b16);
        a20 = b20 ^ (~b21 & b22); a21 = b21 ^ (~b22 & b23); a22 = b22 ^ (~b23 & b24);
        a23 = b23 ^ (~b24 & b20); a24 = b24 ^ (~b20 & b21);
        a00 ^= ROUND_CONSTANTS[round];
    }
    st[0] = a00; st[1] = a01; st[2] = a02; st[3] = a03; st[4] = a04;
    st[5] = a05; st[6] = a06; st[7] = a07; st[8] = a08; st[9] = a09;
    st[10] = a10; st[11] = a11; st[12] = a12; st[13] = a13; st[14] = a14;
    st[15] = a15; st[16] = a16; st[17] = a17; st[18] = a18; st[19] = a19;
    st[20] = a20; st[21] = a21; st[22] = a22; st[23] = a23; st[24] = a24;
}

} // namespace

namespace sha3 {

void KeccakF1600Generic(uint64_t (&st)[25]) { KeccakF1600Body(st); }

#if defined(__x86_64__) && defined(__GNUC__)
// The same code with BMI1/BMI2: chi's and-not becomes one instruction and the rotations need no
// register copies.
[[gnu::target("bmi,bmi2")]] void KeccakF1600Bmi2(uint64_t (&st)[25]) { KeccakF1600Body(st); }

bool Bmi2Usable() { return __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2"); }
#endif

} // namespace sha3

namespace {

using KeccakFn = void (*)(uint64_t (&)[25]);

KeccakFn ChooseKeccak()
{
#if defined(__x86_64__) && defined(__GNUC__)
    if (sha3::Bmi2Usable()) return sha3::KeccakF1600Bmi2;
#endif
    return sha3::KeccakF1600Generic;
}

} // namespace

void KeccakF1600(uint64_t (&st)[25])
{
    static const KeccakFn chosen = ChooseKeccak();
    chosen(st);
}

void KeccakF1600x4Portable(uint64_t (&states)[25][4])
{
    for (int j = 0; j < 4; ++j) {
        uint64_t one[25];
        for (int k = 0; k < 25; ++k) one[k] = states[k][j];
        KeccakF1600(one);
        for (int k = 0; k < 25; ++k) states[k][j] = one[k];
    }
}

namespace {

using KeccakX4Fn = void (*)(uint64_t (&)[25][4]);

void KeccakX4SelectOnFirstUse(uint64_t (&states)[25][4]);

// The kernel in use; starts as a stub that makes the default choice and then runs it.
std::atomic<KeccakX4Fn> g_keccak_x4{KeccakX4SelectOnFirstUse};

void KeccakX4SelectOnFirstUse(uint64_t (&states)[25][4])
{
    SelectKeccakX4Implementation(KECCAK_X4_ALL);
    g_keccak_x4.load(std::memory_order_relaxed)(states);
}

} // namespace

const char* SelectKeccakX4Implementation(unsigned permitted)
{
#if defined(__x86_64__) && defined(__GNUC__)
    // The compiler's checks cover both the instruction sets and the operating system's saving of
    // the vector register state.
    if ((permitted & KECCAK_X4_AVX512VL) && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl")) {
        g_keccak_x4.store(sha3::KeccakF1600x4Avx512Vl, std::memory_order_relaxed);
        return "avx512vl";
    }
    if ((permitted & KECCAK_X4_AVX2) && __builtin_cpu_supports("avx2")) {
        g_keccak_x4.store(sha3::KeccakF1600x4Avx2, std::memory_order_relaxed);
        return "avx2";
    }
#else
    (void)permitted;
#endif
    g_keccak_x4.store(KeccakF1600x4Portable, std::memory_order_relaxed);
    return "portable";
}

void KeccakF1600x4(uint64_t (&states)[25][4]) { g_keccak_x4.load(std::memory_order_relaxed)(states); }

Sha3_256& Sha3_256::Write(std::span<const unsigned char> data)
{
    auto absorb_lane = [this](uint64_t lane) {
        m_state[m_pos++] ^= lane;
        if (m_pos == 17) { // 136-byte rate: 17 lanes
            KeccakF1600(m_state);
            m_pos = 0;
        }
    };
    if (m_bufsize && !data.empty()) {
        const size_t take = std::min<size_t>(8 - m_bufsize, data.size());
        std::memcpy(m_buffer + m_bufsize, data.data(), take);
        m_bufsize += take;
        data = data.subspan(take);
        if (m_bufsize < 8) return *this;
        absorb_lane(ReadLE64(m_buffer));
        m_bufsize = 0;
    }
    while (data.size() >= 8) {
        absorb_lane(ReadLE64(data.data()));
        data = data.subspan(8);
    }
    if (!data.empty()) {
        std::memcpy(m_buffer, data.data(), data.size());
        m_bufsize = data.size();
    }
    return *this;
}

void Sha3_256::Finalize(std::span<unsigned char> output)
{
    assert(output.size() == OUTPUT_SIZE);
    std::memset(m_buffer + m_bufsize, 0, 8 - m_bufsize);
    m_buffer[m_bufsize] ^= 0x06;
    m_state[m_pos] ^= ReadLE64(m_buffer);
    m_state[16] ^= 0x8000000000000000ULL;
    KeccakF1600(m_state);
    for (int i = 0; i < 4; ++i) WriteLE64(output.data() + 8 * i, m_state[i]);
}

Sha3_256& Sha3_256::Reset()
{
    std::memset(m_state, 0, sizeof(m_state));
    m_bufsize = 0;
    m_pos = 0;
    return *this;
}
