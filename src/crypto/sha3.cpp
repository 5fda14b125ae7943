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

using sha3::RHO_OFFSETS;
using sha3::ROUND_CONSTANTS;

/** The lanes that the complemented form keeps inverted, (1,0) (2,0) (3,1) (2,2) (2,3) (0,4): with
 *  these six inverted on entry to a round, theta, rho and pi carry the inversions to places where
 *  chi needs one NOT a row instead of five (and/or chosen per lane), and its outputs are again
 *  inverted in exactly these six lanes. */
constexpr int COMPLEMENTED_LANES[6] = {1, 2, 8, 12, 17, 20};

// One round from the 25 lanes A00 .. A24 (lane x + 5y is A followed by x + 5y in two digits) into E00 .. E24,
// one output plane at a time so that only five rotated lanes are alive. c0 .. c4 hold theta's
// column parities of A on entry and of E on exit: they are summed as the outputs are produced, so
// the next round's theta reads no lane that may have been spilled. With LC the lanes are held in
// the complemented form above, else plainly (chi's and-not is one instruction with BMI1).
// Chi of one plane from the five rotated lanes b0 .. b4, lanes held plainly.
#define KECCAK_CHI_PLAIN(O0, O1, O2, O3, O4) \
    do { \
        O0 = b0 ^ (~b1 & b2); \
        O1 = b1 ^ (~b2 & b3); \
        O2 = b2 ^ (~b3 & b4); \
        O3 = b3 ^ (~b4 & b0); \
        O4 = b4 ^ (~b0 & b1); \
    } while (0)

#define KECCAK_ROUND(A, E, RC) \
    do { \
        const uint64_t d0 = c4 ^ std::rotl(c1, 1), d1 = c0 ^ std::rotl(c2, 1), d2 = c1 ^ std::rotl(c3, 1); \
        const uint64_t d3 = c2 ^ std::rotl(c4, 1), d4 = c3 ^ std::rotl(c0, 1); \
        uint64_t b0, b1, b2, b3, b4; \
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

#define KECCAK_LANES(A) \
    A##00, A##01, A##02, A##03, A##04, A##05, A##06, A##07, A##08, A##09, A##10, A##11, A##12, \
        A##13, A##14, A##15, A##16, A##17, A##18, A##19, A##20, A##21, A##22, A##23, A##24

/** The permutation's body, inlined into each entry point so that every one is compiled for its own
 *  instruction set. The lanes live in locals, two rounds per step (A into E and back), so the
 *  compiler holds as many as it can in registers and addresses every one by name. */
template <bool LC>
[[gnu::always_inline]] inline void KeccakF1600Body(uint64_t (&st)[25])
{
    if constexpr (LC) {
        for (const int i : COMPLEMENTED_LANES) st[i] = ~st[i];
    }
    uint64_t KECCAK_LANES(a), KECCAK_LANES(e);
    a00 = st[0], a01 = st[1], a02 = st[2], a03 = st[3], a04 = st[4];
    a05 = st[5], a06 = st[6], a07 = st[7], a08 = st[8], a09 = st[9];
    a10 = st[10], a11 = st[11], a12 = st[12], a13 = st[13], a14 = st[14];
    a15 = st[15], a16 = st[16], a17 = st[17], a18 = st[18], a19 = st[19];
    a20 = st[20], a21 = st[21], a22 = st[22], a23 = st[23], a24 = st[24];
    uint64_t c0 = a00 ^ a05 ^ a10 ^ a15 ^ a20, c1 = a01 ^ a06 ^ a11 ^ a16 ^ a21;
    uint64_t c2 = a02 ^ a07 ^ a12 ^ a17 ^ a22, c3 = a03 ^ a08 ^ a13 ^ a18 ^ a23;
    uint64_t c4 = a04 ^ a09 ^ a14 ^ a19 ^ a24;
    for (int round = 0; round < 24; round += 2) {
        KECCAK_ROUND(a, e, ROUND_CONSTANTS[round]);
        KECCAK_ROUND(e, a, ROUND_CONSTANTS[round + 1]);
    }
    st[0] = a00, st[1] = a01, st[2] = a02, st[3] = a03, st[4] = a04;
    st[5] = a05, st[6] = a06, st[7] = a07, st[8] = a08, st[9] = a09;
    st[10] = a10, st[11] = a11, st[12] = a12, st[13] = a13, st[14] = a14;
    st[15] = a15, st[16] = a16, st[17] = a17, st[18] = a18, st[19] = a19;
    st[20] = a20, st[21] = a21, st[22] = a22, st[23] = a23, st[24] = a24;
    if constexpr (LC) {
        for (const int i : COMPLEMENTED_LANES) st[i] = ~st[i];
    }
}

#undef KECCAK_LANES
#undef KECCAK_ROUND
#undef KECCAK_CHI_PLAIN

} // namespace

namespace sha3 {

void KeccakF1600Generic(uint64_t (&st)[25]) { KeccakF1600Body<true>(st); }

void KeccakF1600Reference(uint64_t (&st)[25])
{
    // The step mappings of the standard one after another, on a copy of the state where needed.
    for (int round = 0; round < 24; ++round) {
        uint64_t c[5], b[25];
        for (int x = 0; x < 5; ++x) c[x] = st[x] ^ st[x + 5] ^ st[x + 10] ^ st[x + 15] ^ st[x + 20];
        for (int x = 0; x < 5; ++x) {
            const uint64_t d = c[(x + 4) % 5] ^ std::rotl(c[(x + 1) % 5], 1);
            for (int y = 0; y < 5; ++y) st[x + 5 * y] ^= d;
        }
        // rho, then pi: lane (x, y) moves to (y, 2x + 3y).
        for (int x = 0; x < 5; ++x)
            for (int y = 0; y < 5; ++y) b[y + 5 * ((2 * x + 3 * y) % 5)] = std::rotl(st[x + 5 * y], RHO_OFFSETS[x + 5 * y]);
        for (int x = 0; x < 5; ++x)
            for (int y = 0; y < 5; ++y) st[x + 5 * y] = b[x + 5 * y] ^ (~b[(x + 1) % 5 + 5 * y] & b[(x + 2) % 5 + 5 * y]);
        st[0] ^= ROUND_CONSTANTS[round];
    }
}

#if defined(__x86_64__) && defined(__GNUC__)
// The same code with BMI1/BMI2: chi's and-not becomes one instruction and the rotations need no
// register copies.
[[gnu::target("bmi,bmi2")]] void KeccakF1600Bmi2(uint64_t (&st)[25]) { KeccakF1600Body<false>(st); }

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

void KeccakX4ExtractLanesPortable(const uint64_t (&states)[25][4], uint8_t* const out[4], size_t lanes)
{
    for (int j = 0; j < 4; ++j) {
        uint8_t* o = out[j];
        for (size_t k = 0; k < lanes; ++k) WriteLE64(o + 8 * k, states[k][j]);
    }
}

using KeccakX4Fn = void (*)(uint64_t (&)[25][4]);
using ExtractX4Fn = void (*)(const uint64_t (&)[25][4], uint8_t* const[4], size_t);

void KeccakX4SelectOnFirstUse(uint64_t (&states)[25][4]);
void ExtractX4SelectOnFirstUse(const uint64_t (&states)[25][4], uint8_t* const out[4], size_t lanes);

// The kernels in use; each starts as a stub that makes the default choice and then runs it. The
// extraction follows the permutation's choice, so a test that selects the portable kernel gets
// the portable squeeze too.
std::atomic<KeccakX4Fn> g_keccak_x4{KeccakX4SelectOnFirstUse};
std::atomic<ExtractX4Fn> g_extract_x4{ExtractX4SelectOnFirstUse};

void KeccakX4SelectOnFirstUse(uint64_t (&states)[25][4])
{
    SelectKeccakX4Implementation(KECCAK_X4_ALL);
    g_keccak_x4.load(std::memory_order_relaxed)(states);
}

void ExtractX4SelectOnFirstUse(const uint64_t (&states)[25][4], uint8_t* const out[4], size_t lanes)
{
    SelectKeccakX4Implementation(KECCAK_X4_ALL);
    g_extract_x4.load(std::memory_order_relaxed)(states, out, lanes);
}

} // namespace

const char* SelectKeccakX4Implementation(unsigned permitted)
{
#if defined(__x86_64__) && defined(__GNUC__)
    // The compiler's checks cover both the instruction sets and the operating system's saving of
    // the vector register state.
    // AVX-512VL implies AVX2, so both vector kernels share the AVX2 extraction.
    if ((permitted & KECCAK_X4_AVX512VL) && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl")) {
        g_keccak_x4.store(sha3::KeccakF1600x4Avx512Vl, std::memory_order_relaxed);
        g_extract_x4.store(sha3::KeccakX4ExtractLanesAvx2, std::memory_order_relaxed);
        return "avx512vl";
    }
    if ((permitted & KECCAK_X4_AVX2) && __builtin_cpu_supports("avx2")) {
        g_keccak_x4.store(sha3::KeccakF1600x4Avx2, std::memory_order_relaxed);
        g_extract_x4.store(sha3::KeccakX4ExtractLanesAvx2, std::memory_order_relaxed);
        return "avx2";
    }
#else
    (void)permitted;
#endif
    g_keccak_x4.store(KeccakF1600x4Portable, std::memory_order_relaxed);
    g_extract_x4.store(KeccakX4ExtractLanesPortable, std::memory_order_relaxed);
    return "portable";
}

void KeccakF1600x4(uint64_t (&states)[25][4]) { g_keccak_x4.load(std::memory_order_relaxed)(states); }

void KeccakX4ExtractLanes(const uint64_t (&states)[25][4], uint8_t* const out[4], size_t lanes)
{
    g_extract_x4.load(std::memory_order_relaxed)(states, out, lanes);
}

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
