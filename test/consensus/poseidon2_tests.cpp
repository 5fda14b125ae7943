/*
 * Checks the Poseidon2 proof-of-work hash layer by layer: field arithmetic, permutation, sponge
 * with its padding, and the header digest built on them. A header reaches its digest in two steps:
 * a BLAKE2b pre-hash covers it with the mining fields zeroed, then the 64-byte Poseidon2 sponge
 * hashes that pre-hash followed by the mining-field record. Where possible the expected value is
 * recomputed here by simpler means; the rest are fixed vectors. The random generators have
 * constant seeds, so a failing input comes back on the next run.
 */
#include "header_bytes.h"

#include <consensus/work/poseidon2.h>
#include <crypto/blake2b.h>
#include <crypto/hex_base.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> TextBytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

/** The sponge run by hand over already padded words: one permutation per block of eight. */
std::array<uint8_t, 32> SpongeByHand(const std::vector<uint64_t>& words)
{
    // Block words are added into the first eight state words; the other four change only through
    // the permutation. The caller must pass a multiple of eight words, or words[block + j] would
    // read past the end.
    Poseidon2State state{};
    for (size_t block = 0; block < words.size(); block += 8) {
        for (size_t j = 0; j < 8; ++j) state[j] = GoldilocksAdd(state[j], words[block + j]);
        Poseidon2Permute(state);
    }
    std::array<uint8_t, 32> out;
    GoldilocksCanonical4(state, out);
    return out;
}

} // namespace

TEST(Poseidon2, PermutationVectors)
{
    Poseidon2State counting;
    for (size_t i = 0; i < 12; ++i) counting[i] = i;
    Poseidon2Permute(counting);
    const Poseidon2State expected_counting = {
        0x3c255c29c0029764, 0x3c48ad460707bcbb, 0xed87631c58a59fc8, 0x3b5922b5cf78a93e,
        0x0996bcad4c1b17dc, 0x4c69032fa5763dde, 0x2a22052ca28059ae, 0xaac048bf637d0e44,
        0xb6ac092db0a4726f, 0x27208f2c604c179f, 0x2275c76e2b994314, 0x9dd6a3e90b5b02d0};
    EXPECT_EQ(counting, expected_counting);

    Poseidon2State zero{};
    Poseidon2Permute(zero);
    const Poseidon2State expected_zero = {
        0xc9bc9432e1686884, 0x03ecbab0dcdd2189, 0x5e7ac885b3dc1215, 0x6ac07513801d191f,
        0xca5c593fb184dcfc, 0x414dec5f3e455287, 0x1a17df170127ae41, 0xe7e592bd0af9b0a5,
        0xc71a9b27edc66a4c, 0x2728671759ac43c2, 0xb9969c20f7f672f9, 0xc5140b586823b92f};
    EXPECT_EQ(zero, expected_zero);
}

TEST(Poseidon2, PermuteWordsReducesInputsAboveThePrime)
{
    // p, p + 1, ..., p + 11 are the residues 0..11; the result must equal the counting vector's.
    std::array<uint64_t, 12> words;
    Poseidon2State counting;
    for (size_t i = 0; i < 12; ++i) {
        // The sum cannot overflow: the prime is 2^64 - 2^32 + 1, which leaves room for p + 11 in
        // 64 bits.
        words[i] = GOLDILOCKS_PRIME + i;
        counting[i] = i;
    }
    Poseidon2PermuteWords(words);
    Poseidon2Permute(counting);
    for (size_t i = 0; i < 12; ++i) {
        EXPECT_EQ(words[i], counting[i]) << i;
        // Equality with the other result does not show that the output is fully reduced; this
        // bound does.
        EXPECT_LT(words[i], GOLDILOCKS_PRIME) << i;
    }
}

TEST(Poseidon2, SpongeVectors)
{
    // Empty input still costs a permutation, because padding turns it into the block 1, 1, 0, 0,
    // 0, 0, 0, 0.
    EXPECT_EQ(EncodeHex(Poseidon2Hash32({})), "4d8d22af81f6c27a005a07028590ef4ee480f6c4b93f813daf9de47a07c8ae86");
    EXPECT_EQ(EncodeHex(Poseidon2Hash32(TextBytes("abc"))),
              "e19603870d74cc9b940e0b82ef813843cced6156cae751607c287191fe4711e2");
    // The first 32 bytes equal the shorter digest of the same message, so the long form extends
    // the short one.
    EXPECT_EQ(EncodeHex(Poseidon2Hash64(TextBytes("abc"))),
              "e19603870d74cc9b940e0b82ef813843cced6156cae751607c287191fe4711e2"
              "71f654b730b3b6fbfda5352cd17a1e10a8b0c63796867132b66ff9717c71eb9d");
}

TEST(Poseidon2, PaddingFillsTheLastBlockOrStartsANewOne)
{
    // Messages of 24, 28 and 32 bytes: 6, 7 and 8 data words, then the padding word and the word 1.
    const struct {
        size_t length;
        // Expected count is (length / 4 + 2) / 8 rounded up, with length / 4 rounded down.
        // Leftover bytes share the padding word, so 25 bytes need 6 + 2 = 8 words and one block,
        // while 29 need 7 + 2 = 9 words and two.
        size_t blocks;
    } cases[] = {{24, 1}, {28, 2}, {32, 2}, {0, 1}, {1, 1}, {3, 1}, {25, 1}, {29, 2}};
    std::mt19937 rng(4242);
    for (const auto& c : cases) {
        std::vector<uint8_t> message(c.length);
        for (auto& b : message) b = static_cast<uint8_t>(rng());
        std::vector<uint64_t> words;
        for (size_t i = 0; i + 4 <= c.length; i += 4) {
            // Four bytes go little-endian into each word, which keeps data words below 2^32 and so
            // below the prime; no two messages can meet through reduction.
            words.push_back(uint64_t{message[i]} | uint64_t{message[i + 1]} << 8 | uint64_t{message[i + 2]} << 16 |
                            uint64_t{message[i + 3]} << 24);
        }
        // The padding word holds the leftover bytes in its low end and a 1 directly above them.
        // For the three bytes 61 62 63 it is 0x01636261; with nothing left over it is plain 1. The
        // marker keeps a message apart from the same one with zero bytes appended.
        uint64_t pad = 0;
        const size_t rest = c.length % 4;
        for (size_t i = 0; i < rest; ++i) pad |= uint64_t{message[c.length - rest + i]} << (8 * i);
        pad |= uint64_t{1} << (8 * rest);
        words.push_back(pad);
        words.push_back(1);
        while (words.size() % 8) words.push_back(0);
        EXPECT_EQ(words.size() / 8, c.blocks) << c.length;
        EXPECT_EQ(Poseidon2Hash32(message), SpongeByHand(words)) << c.length;
    }
}

TEST(Poseidon2, GoldilocksArithmeticMatchesWideModulo)
{
    using u128 = unsigned __int128;
    const uint64_t p = GOLDILOCKS_PRIME;
    // Values around the 32-bit halves and next to p exercise the carries and the final
    // subtraction. All entries are below p, as are the random ones added later.
    std::vector<uint64_t> values = {0, 1, 2, p - 1, p - 2, uint64_t{1} << 32, (uint64_t{1} << 32) - 1,
                                    uint64_t{1} << 48, 0xFFFFFFFFULL << 32, p >> 1};
    const uint32_t seed = 977;
    std::mt19937_64 rng(seed);
    for (int i = 0; i < 300; ++i) values.push_back(rng() % p);
    for (uint64_t a : values) {
        // Each value meets two others picked by index, plus itself for squaring. The index
        // products may wrap around 64 bits, which is harmless since the modulo keeps them in
        // range.
        for (uint64_t b : {values[(a * 7) % values.size()], values[(a * 13 + 5) % values.size()], a}) {
            ASSERT_EQ(GoldilocksMul(a, b), uint64_t((u128{a} * b) % p)) << a << " * " << b << " seed " << seed;
            ASSERT_EQ(GoldilocksAdd(a, b), uint64_t((u128{a} + b) % p)) << a << " + " << b << " seed " << seed;
        }
    }
    // Multiplication accepts any word, also those at or above p.
    for (uint64_t a : {p, p + 5, ~uint64_t{0}}) {
        // The second factor, 2^64 - 1, also lies above p; its residue is 2^32 - 2.
        EXPECT_EQ(GoldilocksMul(a, ~uint64_t{0}), uint64_t((u128{a} * ~uint64_t{0}) % p)) << a;
    }
}

TEST(Poseidon2, MiningFieldRecordLayout)
{
    std::vector<uint8_t> h(BLOCK_HEADER_V2_SERIALIZED_SIZE, 0);
    // Bytes that count up with their position let a field copied from a wrong or shifted offset
    // show itself.
    for (size_t i = 0; i < h.size(); ++i) h[i] = static_cast<uint8_t>(i);
    const auto record = Poseidon2MiningFields(h);
    using namespace header_offsets;
    // The fields lie end to end in the record: 4 + 4 + 4 + 16 + 4 = 32 bytes, then the 32 of
    // MM_RHS, 64 in total.
    const struct {
        size_t record_offset, wire_offset, size;
    } fields[] = {{0, NONCE, 4}, {4, NONCE2, 4}, {8, NONCE3, 4}, {12, EXTRANONCE, 16}, {28, TIME_OFFSET, 4}, {32, MM_RHS, 32}};
    for (const auto& f : fields) {
        for (size_t i = 0; i < f.size; ++i) EXPECT_EQ(record[f.record_offset + i], h[f.wire_offset + i]) << f.record_offset;
    }
}

TEST(Poseidon2, PrehashCoversExactlyTheFixedFields)
{
    using namespace header_offsets;
    std::mt19937 rng(31337);
    const auto header = RandomHeaderBytes(rng, 3);
    const uint256 pre = Poseidon2HeaderPrehash(header);

    // The pre-hash is BLAKE2b-256 of the tag and the header with the mining fields zeroed.
    std::vector<uint8_t> zeroed = header;
    // With header_flags bit 2 set, the pre-hash takes the sum of time and offset. It has to be
    // formed before the zeroing below, which wipes the offset.
    if (zeroed[FLAGS] & 0x04) {
        uint32_t t = 0, off = 0;
        std::memcpy(&t, &zeroed[TIME], 4);
        std::memcpy(&off, &zeroed[TIME_OFFSET], 4);
        PutLE32(zeroed, TIME, t + off);
    }
    // These 32 bytes are the three nonces, the extranonce and the time offset: 4 + 4 + 4 + 16 + 4.
    std::memset(&zeroed[NONCE], 0, 32);
    std::memset(&zeroed[MM_RHS], 0, 32);
    std::vector<uint8_t> msg = TextBytes("gvxr-poseidon2-pre-v");
    msg.insert(msg.end(), zeroed.begin(), zeroed.end());
    uint256 expected;
    ASSERT_EQ(blake2b_nokey(expected.begin(), 32, msg.data(), msg.size()), 0);
    EXPECT_EQ(pre, expected);

    // Each row flips one bit of one byte, often the last of a field to catch a range that ends
    // early. TIME_OFFSET has no row, since its effect on the pre-hash depends on header_flags bit
    // 2.
    const struct {
        size_t offset;
        bool changes_prehash;
    } edits[] = {{VERSION, true},     {PREV + 31, true},  {MERKLE, true},      {TIME + 3, true},   {BITS, true},
                 {NONCE, false},      {NONCE2 + 3, false}, {NONCE3, false},    {EXTRANONCE + 15, false},
                 {TXCOUNT, true},     {FLAGS, true},      {MASK_BITS, true},   {XOR_KEY + 15, true}, {HEIGHT + 3, true},
                 {MM_RHS, false},     {MM_RHS + 31, false}};
    for (const auto& e : edits) {
        std::vector<uint8_t> edited = header;
        edited[e.offset] ^= 0x10; // bit 4: leaves header_flags bit 2 as it was
        EXPECT_EQ(Poseidon2HeaderPrehash(edited) != pre, e.changes_prehash) << "offset " << e.offset;
        // The digest must change for every row: a mining field that the pre-hash ignores still
        // enters through the record.
        EXPECT_NE(Poseidon2Digest(edited), Poseidon2Digest(header)) << "offset " << e.offset;
    }
}

TEST(Poseidon2, PrehashSeesTheFullTimeWhenTheOffsetIsInUse)
{
    using namespace header_offsets;
    std::mt19937 rng(99);
    auto with_offset = RandomHeaderBytes(rng, 3);
    with_offset[FLAGS] = 0x04;
    const uint32_t n_time = 50; // smaller than the offset: the wire time wraps
    PutLE32(with_offset, TIME_OFFSET, 100);
    // The difference is taken modulo 2^32: 50 - 100 gives 4294967246, and adding the offset of 100
    // wraps back to 50.
    PutLE32(with_offset, TIME, n_time - 100u);
    auto without_offset = with_offset;
    PutLE32(without_offset, TIME_OFFSET, 0);
    PutLE32(without_offset, TIME, n_time);
    EXPECT_EQ(Poseidon2HeaderPrehash(with_offset), Poseidon2HeaderPrehash(without_offset));
    // The mining-field record carries the offset, so the digests still differ.
    EXPECT_NE(Poseidon2Digest(with_offset), Poseidon2Digest(without_offset));

    // Without flag bit 2 the time field is taken as it is.
    auto flag_clear = with_offset;
    flag_clear[FLAGS] = 0;
    auto flag_clear_plain = without_offset;
    flag_clear_plain[FLAGS] = 0;
    // Now the raw times 4294967246 and 50 are hashed, so the two pre-hashes part.
    EXPECT_NE(Poseidon2HeaderPrehash(flag_clear), Poseidon2HeaderPrehash(flag_clear_plain));
}

TEST(Poseidon2, DigestHashesPrehashThenMiningFields)
{
    std::mt19937 rng(5);
    const auto header = RandomHeaderBytes(rng, 3);
    const uint256 pre = Poseidon2HeaderPrehash(header);
    std::vector<uint8_t> message(pre.begin(), pre.end());
    const auto fields = Poseidon2MiningFields(header);
    message.insert(message.end(), fields.begin(), fields.end());
    // 32 bytes of pre-hash plus 64 of record. Trying another nonce changes only the record part,
    // so the pre-hash can be kept.
    ASSERT_EQ(message.size(), 96u);
    EXPECT_EQ(Poseidon2Digest(header), Poseidon2Hash64(message));
}
