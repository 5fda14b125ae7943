#include <crypto/sha3.h>

#include <crypto/common.h>
#include <crypto/sha3_kernels.h>
#include <crypto/sha3_scalar_rounds.h>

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

/** The permutation's body, inlined into each entry point so that every one is compiled for its own
 *  instruction set. The lanes live in locals, two rounds per step (A into E and back), so the
 *  compiler holds as many as it can in registers and addresses every one by name. */
template <bool LC>
[[gnu::always_inline]] inline void KeccakF1600Body(uint64_t (&st)[25])
{
    if constexpr (LC) {
        for (const int i : COMPLEMENTED_LANES) st[i] = ~st[i];
    }
    KECCAK_SCALAR_LOAD(a, e, st);
    for (int round = 0; round < 24; round += 2) {
        KECCAK_ROUND(a, e, ROUND_CONSTANTS[round]);
        KECCAK_ROUND(e, a, ROUND_CONSTANTS[round + 1]);
    }
    KECCAK_SCALAR_STORE(a, st);
    if constexpr (LC) {
        for (const int i : COMPLEMENTED_LANES) st[i] = ~st[i];
    }
}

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
using KeccakX4PlusOneFn = void (*)(uint64_t (&)[25][4], uint64_t (&)[25]);

void KeccakX4SelectOnFirstUse(uint64_t (&states)[25][4]);
void ExtractX4SelectOnFirstUse(const uint64_t (&states)[25][4], uint8_t* const out[4], size_t lanes);
void KeccakX4PlusOneSelectOnFirstUse(uint64_t (&states)[25][4], uint64_t (&state)[25]);

// The kernels in use; each starts as a stub that makes the default choice and then runs it. The
// extraction and the combined permutation follow the four-way permutation's choice, so a test that
// selects the portable kernel gets the portable squeeze and the calls one after the other too.
std::atomic<KeccakX4Fn> g_keccak_x4{KeccakX4SelectOnFirstUse};
std::atomic<ExtractX4Fn> g_extract_x4{ExtractX4SelectOnFirstUse};
std::atomic<KeccakX4PlusOneFn> g_keccak_x4_plus_one{KeccakX4PlusOneSelectOnFirstUse};

/** The combined permutation where no kernel runs the two kinds side by side. */
void KeccakX4PlusOneInTurn(uint64_t (&states)[25][4], uint64_t (&state)[25])
{
    g_keccak_x4.load(std::memory_order_relaxed)(states);
    KeccakF1600(state);
}

void KeccakX4PlusOneSelectOnFirstUse(uint64_t (&states)[25][4], uint64_t (&state)[25])
{
    SelectKeccakX4Implementation(KECCAK_X4_ALL);
    g_keccak_x4_plus_one.load(std::memory_order_relaxed)(states, state);
}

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
        g_keccak_x4_plus_one.store(KeccakX4PlusOneInTurn, std::memory_order_relaxed);
        return "avx512vl";
    }
    if ((permitted & KECCAK_X4_AVX2) && __builtin_cpu_supports("avx2")) {
        g_keccak_x4.store(sha3::KeccakF1600x4Avx2, std::memory_order_relaxed);
        g_extract_x4.store(sha3::KeccakX4ExtractLanesAvx2, std::memory_order_relaxed);
        g_keccak_x4_plus_one.store(sha3::Bmi2Usable() ? sha3::KeccakF1600x4PlusOneAvx2Bmi2 : KeccakX4PlusOneInTurn, std::memory_order_relaxed);
        return "avx2";
    }
#else
    (void)permitted;
#endif
    g_keccak_x4.store(KeccakF1600x4Portable, std::memory_order_relaxed);
    g_extract_x4.store(KeccakX4ExtractLanesPortable, std::memory_order_relaxed);
    g_keccak_x4_plus_one.store(KeccakX4PlusOneInTurn, std::memory_order_relaxed);
    return "portable";
}

void KeccakF1600x4(uint64_t (&states)[25][4]) { g_keccak_x4.load(std::memory_order_relaxed)(states); }

void KeccakF1600x4PlusOne(uint64_t (&states)[25][4], uint64_t (&state)[25])
{
    g_keccak_x4_plus_one.load(std::memory_order_relaxed)(states, state);
}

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
