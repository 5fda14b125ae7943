/*
 * Computes the Poseidon2 digest of a version-2 header. Poseidon2Digest joins a BLAKE2b pre-hash of
 * the fixed fields with 64 bytes of mining fields and hands the 96 bytes to the sponge, which pads
 * them into field elements and runs the permutation once per block of eight. The permutation rests
 * on a modular add and multiply whose results lie below the prime; the add counts on such inputs,
 * so raw words are reduced on entry. Changing a constant, an offset or the order of steps changes
 * the digests.
 */
#include <consensus/work/poseidon2.h>

#include <crypto/blake2b.h>

#include <crypto/common.h>

#include <cassert>
#include <cstring>
#include <vector>

namespace {

// Also serves GoldilocksMul as the mask for the low 32 bits of a word.
constexpr uint64_t EPSILON = 0xFFFFFFFFULL; // 2^64 mod p = 2^32 - 1

// One subtraction is enough because every 64-bit value is below 2p: p becomes 0 and 2^64 - 1
// becomes 2^32 - 2.
constexpr uint64_t Reduce(uint64_t x) { return x >= GOLDILOCKS_PRIME ? x - GOLDILOCKS_PRIME : x; }

// One row per full round, one column per state element. Each constant is below the prime, as
// GoldilocksAdd expects.
constexpr uint64_t INITIAL_CONSTANTS[4][12] = {
    {0xc002e770975b1607, 0xbca51a8dfe14593a, 0x72938dfbe774f7f9, 0xe4f2fe29e03234ac, 0xd5e0ba2f541b6449,
     0xec33b868f3cc46c1, 0x486dcb55419d475a, 0x6c1cb2a358cc24f1, 0xe3f30d509a1436bb, 0xd9a64f068dca7c29,
     0xe59b3f57aabba1ae, 0x2a3dd4505b478fdc},
    {0xada1f8dc7676ed25, 0x2711aa8b5509d516, 0x4ae6acd0c9c92897, 0x56eb3d6b5256d67a, 0x1f7a9d55923bf51e,
     0x3600427d397a7f68, 0xe5076df75b72c3d0, 0xfcd59aa12c6090ad, 0xcd895e8c68b57a9e, 0x41df7ef9d730ae3e,
     0xee3e2b889abe977d, 0xd29bb7edbeb9c405},
    {0x7d5c08eef608e382, 0x89ae889caaf0802c, 0xb35a8e976d2af617, 0xdb14234eafaf5173, 0x78f04462d48b1c98,
     0x265293b0e47ce88a, 0x999a649b69b9d32f, 0x64b0a186698e01d3, 0xee0b22d0dfae8bb8, 0x4fd53e50ca04a7ee,
     0x5762bfe181f25047, 0xf51593e2beb5e3bd},
    {0x1e5e2b5760e32477, 0x622462a1f9aaaeed, 0xaa284b3ecdb222ae, 0x63c8e72f542bf3fc, 0x3ba588cacb43b5e0,
     0x23eda6f3c99150dd, 0xaad3bea4baac9a5a, 0xe9da8d699b94184a, 0xcdb13f4cd93e024c, 0x902cbd0956f655e3,
     0x5b4e40ffc759532f, 0xde795c20a2357af7},
};

constexpr uint64_t FINAL_CONSTANTS[4][12] = {
    {0x7b72c539e0ea4c6e, 0x144573dae2ce9976, 0x802028b68f35fc88, 0x6d36c5022c4fe7c2, 0xa205d0ffa9b9def3,
     0xf6e7e38b1ea6ba2f, 0x34f7909ae5258d64, 0xb0464d9d77b97fca, 0x64ddb9d5de7e00a6, 0x0ed0d75c27975d97,
     0x1cbb36f11127338b, 0x6673e505cfd0b6ba},
    {0x605f902830872e01, 0x3fd5eb927e95fe4f, 0xe81025b5a24c69cd, 0xf7d0ce75de23f74e, 0xf39942b6a8585089,
     0x6d808a08f7b71df6, 0xf8806b6588f49a8b, 0x57df2d8c2a32107a, 0x16e7c2074d654a2d, 0x213de241fcf33835,
     0xb0f2b8905a0976f6, 0xd8e3cf2bbd355417},
    {0xe498691679d9330f, 0x763b45d2a3821b28, 0x0908bf65eb0a1f0d, 0x7691eb2d194b24f4, 0x0e43551233ae13b2,
     0x93c393dbfc2fe76f, 0x98f607485d48cdea, 0xe3d95f30309819c0, 0x1ef581a93eaf6acf, 0x0b24c1b7a030fca4,
     0x624370be5670b327, 0x5f1e28615a11e486},
    {0xfe04051f909e042b, 0x7257e5b147fd3803, 0xe6ae134bb82f2e78, 0x5711fd5cf4784511, 0xf83a42660c08c0bc,
     0x2cd8c96d9a3ce855, 0x7d2ffb1bb0e17271, 0x85ae1528caea3811, 0x52a345d5c7adb0b8, 0x504c4c51f3faee94,
     0xbce34a649cfccaf9, 0xe0a3389266fb6dc9},
};

// One constant per partial round, added to element 0 alone.
constexpr uint64_t PARTIAL_CONSTANTS[22] = {
    0x97f7798a784ad863, 0xd1d2bf082f60d4f0, 0x69a377a79f9ad206, 0xa9d06906a3858e24, 0x295275001eede5b5,
    0x5874e441117bd746, 0x8a084bbba8ed86cc, 0x3defd7645cde6425, 0x3998cfe6871cc137, 0x3e52ef8bca48314a,
    0x964a209f85dc9ecc, 0x3fcc9ee82cc4577e, 0x8e79b4a5d0096d6d, 0x8492362ad2392556, 0xee72f470262574d6,
    0x1e0e18496da2444a, 0x0f3a74bf215eaac6, 0x1b061b76a1c0ded3, 0x192c42d86803d7a6, 0xf6d49ff997ae0260,
    0x3ec372e7a0fa3786, 0x5538cdf4f23445d3,
};

// The internal matrix is all ones plus this diagonal, so row i yields INTERNAL_DIAGONAL[i] * s[i]
// plus the sum of the state.
constexpr uint64_t INTERNAL_DIAGONAL[12] = {
    0xc3b6c08e23ba9300, 0xd84b5de94a324fb6, 0x0d0c371c5b35b84f, 0x7964f570e7188037,
    0x5daf18bbd996604b, 0x6743bc47b9595257, 0x5528b9362c59bb70, 0xac45e25b7127b68b,
    0xa2077d7dfbb606b5, 0xf3faac6faee378ae, 0x0c6388b51545e883, 0xd27dbb6944917b60,
};

// Raises x to the 7th power in four multiplications. The map is a bijection because 7 shares no
// factor with p - 1 = 2^32 * (2^32 - 1); 3 and 5 both divide it.
uint64_t Sbox(uint64_t x)
{
    const uint64_t x2 = GoldilocksMul(x, x);
    const uint64_t x4 = GoldilocksMul(x2, x2);
    const uint64_t x6 = GoldilocksMul(x4, x2);
    return GoldilocksMul(x6, x);
}

/** Multiplies each group of four by M4 = circ-like (2 3 1 1 / 1 2 3 1 / 1 1 2 3 / 3 1 1 2), then adds to
 *  every group the column sums of the three transformed groups: 2 M4 on the diagonal blocks, M4 elsewhere. */
void Poseidon2ExternalLayer(Poseidon2State& s)
{
    for (size_t g = 0; g < 12; g += 4) {
        // All four values are read first, since the writes below replace them while later rows
        // still need the old ones.
        const uint64_t a = s[g], b = s[g + 1], c = s[g + 2], d = s[g + 3];
        const uint64_t ab = GoldilocksAdd(a, b), cd = GoldilocksAdd(c, d);
        const uint64_t sum = GoldilocksAdd(ab, cd);
        // 2a + 3b + c + d = sum + a + 2b, and so on around the circle.
        s[g] = GoldilocksAdd(GoldilocksAdd(sum, a), GoldilocksAdd(b, b));
        s[g + 1] = GoldilocksAdd(GoldilocksAdd(sum, b), GoldilocksAdd(c, c));
        s[g + 2] = GoldilocksAdd(GoldilocksAdd(sum, c), GoldilocksAdd(d, d));
        s[g + 3] = GoldilocksAdd(GoldilocksAdd(sum, d), GoldilocksAdd(a, a));
    }
    // The column sum t is complete before any of its three elements changes. With a state of all
    // ones, each group becomes 7s, t is 21 and every element ends as 28.
    for (size_t j = 0; j < 4; ++j) {
        const uint64_t t = GoldilocksAdd(GoldilocksAdd(s[j], s[j + 4]), s[j + 8]);
        for (size_t g = 0; g < 12; g += 4) s[g + j] = GoldilocksAdd(s[g + j], t);
    }
}

void Poseidon2InternalLayer(Poseidon2State& s)
{
    uint64_t sum = 0;
    for (uint64_t x : s) sum = GoldilocksAdd(sum, x);
    // The sum was taken over the old state, so updating in place cannot disturb later elements.
    // This costs 12 multiplications where a general 12x12 matrix would take 144.
    for (size_t i = 0; i < 12; ++i) s[i] = GoldilocksAdd(GoldilocksMul(INTERNAL_DIAGONAL[i], s[i]), sum);
}

void Poseidon2FullRound(Poseidon2State& s, const uint64_t (&constants)[12])
{
    for (size_t i = 0; i < 12; ++i) s[i] = Sbox(GoldilocksAdd(s[i], constants[i]));
    Poseidon2ExternalLayer(s);
}

void Poseidon2PartialRound(Poseidon2State& s, uint64_t constant)
{
    // Only element 0 goes through the S-box; the internal layer then carries its change into the
    // whole state.
    s[0] = Sbox(GoldilocksAdd(s[0], constant));
    Poseidon2InternalLayer(s);
}

template <size_t N>
void Sponge(std::span<const uint8_t> message, std::array<uint8_t, N>& out)
{
    static_assert(N == 32 || N == 64);
    std::vector<uint64_t> words;
    // The padding adds at most 9 words (the padding word, the word 1 and up to seven zeros), so
    // the vector does not reallocate.
    words.reserve(message.size() / 4 + 10);
    const size_t whole = message.size() / 4;
    for (size_t i = 0; i < whole; ++i) {
        const uint8_t* p = &message[4 * i];
        // Four bytes per word keep each value below 2^32 and so below the prime: different words
        // stay different field elements. The bytes are widened before shifting so that a top byte
        // of 0x80 or more cannot turn into a sign.
        words.push_back(uint64_t{p[0]} | uint64_t{p[1]} << 8 | uint64_t{p[2]} << 16 | uint64_t{p[3]} << 24);
    }
    uint8_t pad[4] = {0, 0, 0, 0};
    const size_t rest = message.size() % 4;
    for (size_t i = 0; i < rest; ++i) pad[i] = message[4 * whole + i];
    // rest is at most 3, so the marker always fits. It separates messages that differ only in
    // trailing zero bytes: after a whole number of words, a lone byte x pads to x 01 00 00, while
    // x 00 pads to x 00 01 00.
    pad[rest] = 0x01;
    words.push_back(uint64_t{pad[0]} | uint64_t{pad[1]} << 8 | uint64_t{pad[2]} << 16 | uint64_t{pad[3]} << 24);
    words.push_back(1);
    while (words.size() % 8 != 0) words.push_back(0);

    Poseidon2State state{};
    // There is at least one block even for an empty message, which becomes the words 1, 1 and six
    // zeros.
    for (size_t block = 0; block < words.size(); block += 8) {
        // Input is added to elements 0..7 only; elements 8..11 change through the permutation
        // alone and are not written out by the squeezes below.
        for (size_t j = 0; j < 8; ++j) state[j] = GoldilocksAdd(state[j], words[block + j]);
        Poseidon2Permute(state);
    }
    GoldilocksCanonical4(state, std::span<uint8_t, 32>(out.data(), 32));
    // The second half needs another permutation, or it would repeat the first 32 bytes.
    if constexpr (N == 64) {
        Poseidon2Permute(state);
        GoldilocksCanonical4(state, std::span<uint8_t, 32>(out.data() + 32, 32));
    }
}

} // namespace

// Canonical inputs matter: two words near 2^64 could wrap a second time when EPSILON is added. For
// a = b = p - 1 the wrapped sum is 2^64 - 2^33, and adding EPSILON gives p - 2.
uint64_t GoldilocksAdd(uint64_t a, uint64_t b)
{
    // Carries and borrows are folded in with masks rather than branches: they are data-dependent and
    // frequent, and a mispredicted branch costs more than the arithmetic.
    uint64_t sum;
    const uint64_t carry = __builtin_add_overflow(a, b, &sum);
    // The true sum is sum + 2^64 = sum + EPSILON (mod p); it is below 2p, so this does not overflow again.
    sum += (0 - carry) & EPSILON;
    // Without a carry the sum may still lie between p and 2^64 - 1.
    return Reduce(sum);
}

uint64_t GoldilocksMul(uint64_t a, uint64_t b)
{
    const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
    const uint64_t lo = static_cast<uint64_t>(product);
    const uint64_t hi = static_cast<uint64_t>(product >> 64);
    // Bits 96..127 of the product are subtracted, while bits 64..95 are multiplied by EPSILON and
    // added.
    const uint64_t hi_hi = hi >> 32;
    const uint64_t hi_lo = hi & EPSILON;
    // product = lo + hi_lo * 2^64 + hi_hi * 2^96, with 2^64 = 2^32 - 1 and 2^96 = -1 (mod p).
    uint64_t t0;
    // A borrow added 2^64 = EPSILON (mod p); take it off again (t0 is then above EPSILON, so no underflow).
    const uint64_t borrow = __builtin_sub_overflow(lo, hi_hi, &t0);
    t0 -= (0 - borrow) & EPSILON;
    const uint64_t t1 = hi_lo * EPSILON;                       // below 2^64
    uint64_t t2;
    const uint64_t carry = __builtin_add_overflow(t0, t1, &t2);
    // t1 is at most 2^64 - 2^33 + 1, so after a carry t2 is at most 2^64 - 2^33 and this addition
    // cannot carry again.
    t2 += (0 - carry) & EPSILON;
    // For a = b = 2^48 the product is 2^96: lo is 0 and hi_hi is 1, the borrow leaves t0 = 2^64 -
    // 2^32, and the result is p - 1, that is -1.
    return Reduce(t2);
}

void Poseidon2Permute(Poseidon2State& state)
{
    // Callers may pass any 64-bit words, but the first layer adds them directly, so they must be
    // canonical before it runs.
    for (uint64_t& x : state) x = Reduce(x);
    // A linear layer comes before the first round constants, in addition to the one that ends each
    // full round.
    Poseidon2ExternalLayer(state);
    for (const auto& constants : INITIAL_CONSTANTS) Poseidon2FullRound(state, constants);
    for (uint64_t constant : PARTIAL_CONSTANTS) Poseidon2PartialRound(state, constant);
    for (const auto& constants : FINAL_CONSTANTS) Poseidon2FullRound(state, constants);
}

void Poseidon2PermuteWords(std::span<uint64_t, 12> words)
{
    Poseidon2State state;
    std::memcpy(state.data(), words.data(), sizeof(state));
    Poseidon2Permute(state);
    std::memcpy(words.data(), state.data(), sizeof(state));
}

void GoldilocksCanonical4(const Poseidon2State& state, std::span<uint8_t, 32> out)
{
    for (size_t i = 0; i < 4; ++i) {
        // Reducing here gives each residue a single encoding even for a state that did not come
        // straight from the permutation. The shifts below fix the byte order on any platform.
        const uint64_t v = Reduce(state[i]);
        for (size_t b = 0; b < 8; ++b) out[8 * i + b] = static_cast<uint8_t>(v >> (8 * b));
    }
}

std::array<uint8_t, 32> Poseidon2Hash32(std::span<const uint8_t> message)
{
    std::array<uint8_t, 32> out;
    Sponge(message, out);
    return out;
}

std::array<uint8_t, 64> Poseidon2Hash64(std::span<const uint8_t> message)
{
    // Sponge takes N from this array and fills all of it. The first 32 bytes equal Poseidon2Hash32
    // of the same message.
    std::array<uint8_t, 64> out;
    Sponge(message, out);
    return out;
}

namespace {

// Offsets in the wire form of a version-2 header.
constexpr size_t TIME_OFFSET = 68;
constexpr size_t NONCES_OFFSET = 76;      // nNonce, nonce2, nonce3, extranonce, time_offset: 32 bytes
constexpr size_t NONCES_SIZE = 32;
// Lies inside the zeroed range 76..107, as its last four bytes.
constexpr size_t TIME_OFFSET_FIELD = 104; // time_offset
constexpr size_t FLAGS_OFFSET = 112;      // header_flags
constexpr size_t MM_RHS_OFFSET = 134;     // mm_rhs, 32 bytes
constexpr size_t MM_RHS_SIZE = 32;
constexpr uint8_t FLAG_TIME_OFFSET = 0x04;

} // namespace

uint256 Poseidon2HeaderPrehash(std::span<const uint8_t> header_v2)
{
    std::vector<uint8_t> ss(header_v2.begin(), header_v2.end());
    assert(ss.size() == BLOCK_HEADER_V2_SERIALIZED_SIZE);
    // The header with its mining fields zeroed. With time_offset zero the time field is nTime as stored,
    // which the wire form held reduced by time_offset when flag bit 2 is set.
    if (ss[FLAGS_OFFSET] & FLAG_TIME_OFFSET) {
        // Must run before the memset below, which wipes time_offset. The 32-bit addition wraps; a
        // wire time of 1000 with an offset of 20 gives 1020.
        WriteLE32(&ss[TIME_OFFSET], ReadLE32(&ss[TIME_OFFSET]) + ReadLE32(&ss[TIME_OFFSET_FIELD]));
    }
    // These bytes are not lost to the digest: Poseidon2MiningFields takes them, and mm_rhs, from
    // the untouched header.
    std::memset(&ss[NONCES_OFFSET], 0, NONCES_SIZE);
    std::memset(&ss[MM_RHS_OFFSET], 0, MM_RHS_SIZE);

    static constexpr char TAG[] = "gvxr-poseidon2-pre-v"; // hashed without its terminator
    constexpr size_t tag_size = sizeof(TAG) - 1;
    std::vector<uint8_t> msg(tag_size + ss.size());
    std::memcpy(msg.data(), TAG, tag_size);
    std::memcpy(msg.data() + tag_size, ss.data(), ss.size());
    uint256 pre;
    assert(0 == blake2b_nokey(pre.begin(), 32, msg.data(), msg.size()));
    return pre;
}

std::array<uint8_t, 64> Poseidon2MiningFields(std::span<const uint8_t> header_v2)
{
    assert(header_v2.size() == BLOCK_HEADER_V2_SERIALIZED_SIZE);
    // In the wire form the nonces, the extranonce and time_offset already lie together in record order.
    std::array<uint8_t, 64> record;
    std::memcpy(record.data(), &header_v2[NONCES_OFFSET], NONCES_SIZE);
    std::memcpy(record.data() + NONCES_SIZE, &header_v2[MM_RHS_OFFSET], MM_RHS_SIZE);
    return record;
}

std::array<uint8_t, 64> Poseidon2Digest(std::span<const uint8_t> header_v2)
{
    // 32 bytes of pre-hash and 64 of mining fields. They make 24 words, padded to 32, so the
    // sponge permutes four times to absorb and once more for the second half.
    uint8_t message[96];
    // Stays the same while only the nonces, the extranonce or mm_rhs change, so the work of a new
    // attempt lies in the sponge.
    const uint256 pre = Poseidon2HeaderPrehash(header_v2);
    const std::array<uint8_t, 64> fields = Poseidon2MiningFields(header_v2);
    std::memcpy(message, pre.begin(), 32);
    std::memcpy(message + 32, fields.data(), fields.size());
    return Poseidon2Hash64(message);
}
