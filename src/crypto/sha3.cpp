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

/** Rotation offsets of rho by source lane x + 5y. */
constexpr int RHO_OFFSETS[25] = {0, 1, 62, 28, 27, 36, 44, 6, 55, 20, 3, 10, 43, 25, 39, 41, 45, 15, 21, 8, 18, 2, 61, 56, 14};

/** Output plane y of one round: rho and pi bring lane (x + 3y mod 5, x) to position x of the plane,
 *  chi combines the five. Computing a plane at a time keeps only five rotated lanes alive, so the
 *  compiler needs few spills beside the two state arrays. */
template <int Y>
[[gnu::always_inline]] inline void KeccakPlane(const uint64_t* a, uint64_t* e, const uint64_t* d)
{
    uint64_t b[5];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) {
        const int sx = (x + 3 * Y) % 5, src = sx + 5 * x;
        b[x] = std::rotl(a[src] ^ d[sx], RHO_OFFSETS[src]);
    }
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) e[5 * Y + x] = b[x] ^ (~b[(x + 1) % 5] & b[(x + 2) % 5]);
}

/** One round from state a into state e (theta, rho, pi, chi, iota). */
[[gnu::always_inline]] inline void KeccakRound(const uint64_t* a, uint64_t* e, uint64_t rc)
{
    uint64_t c[5], d[5];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) d[x] = c[(x + 4) % 5] ^ std::rotl(c[(x + 1) % 5], 1);
    KeccakPlane<0>(a, e, d);
    KeccakPlane<1>(a, e, d);
    KeccakPlane<2>(a, e, d);
    KeccakPlane<3>(a, e, d);
    KeccakPlane<4>(a, e, d);
    e[0] ^= rc;
}

/** The permutation's body, inlined into each entry point so that every one is compiled for its
 *  own instruction set. Rounds alternate between the state and a second array, two per step; this
 *  measured about an eighth faster than holding all 25 lanes in locals, which spills more. */
[[gnu::always_inline]] inline void KeccakF1600Body(uint64_t (&st)[25])
{
    uint64_t e[25];
    for (int round = 0; round < 24; round += 2) {
        KeccakRound(st, e, ROUND_CONSTANTS[round]);
        KeccakRound(e, st, ROUND_CONSTANTS[round + 1]);
    }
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
