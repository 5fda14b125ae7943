#include <consensus/work/poseidon2.h>

#include <crypto/hex_base.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

/** The sponge run by hand over already padded words: one permutation per block of eight. */
std::array<uint8_t, 32> SpongeByHand(const std::vector<uint64_t>& words)
{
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
        words[i] = GOLDILOCKS_PRIME + i;
        counting[i] = i;
    }
    Poseidon2PermuteWords(words);
    Poseidon2Permute(counting);
    for (size_t i = 0; i < 12; ++i) {
        EXPECT_EQ(words[i], counting[i]) << i;
        EXPECT_LT(words[i], GOLDILOCKS_PRIME) << i;
    }
}

TEST(Poseidon2, SpongeVectors)
{
    EXPECT_EQ(EncodeHex(Poseidon2Hash32({})), "4d8d22af81f6c27a005a07028590ef4ee480f6c4b93f813daf9de47a07c8ae86");
    EXPECT_EQ(EncodeHex(Poseidon2Hash32(Bytes("abc"))),
              "e19603870d74cc9b940e0b82ef813843cced6156cae751607c287191fe4711e2");
    EXPECT_EQ(EncodeHex(Poseidon2Hash64(Bytes("abc"))),
              "e19603870d74cc9b940e0b82ef813843cced6156cae751607c287191fe4711e2"
              "71f654b730b3b6fbfda5352cd17a1e10a8b0c63796867132b66ff9717c71eb9d");
}

TEST(Poseidon2, PaddingFillsTheLastBlockOrStartsANewOne)
{
    // Messages of 24, 28 and 32 bytes: 6, 7 and 8 data words, then the padding word and the word 1.
    const struct {
        size_t length;
        size_t blocks;
    } cases[] = {{24, 1}, {28, 2}, {32, 2}, {0, 1}, {1, 1}, {3, 1}, {25, 1}, {29, 2}};
    std::mt19937 rng(4242);
    for (const auto& c : cases) {
        std::vector<uint8_t> message(c.length);
        for (auto& b : message) b = static_cast<uint8_t>(rng());
        std::vector<uint64_t> words;
        for (size_t i = 0; i + 4 <= c.length; i += 4) {
            words.push_back(uint64_t{message[i]} | uint64_t{message[i + 1]} << 8 | uint64_t{message[i + 2]} << 16 |
                            uint64_t{message[i + 3]} << 24);
        }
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
    std::vector<uint64_t> values = {0, 1, 2, p - 1, p - 2, uint64_t{1} << 32, (uint64_t{1} << 32) - 1,
                                    uint64_t{1} << 48, 0xFFFFFFFFULL << 32, p >> 1};
    const uint32_t seed = 977;
    std::mt19937_64 rng(seed);
    for (int i = 0; i < 300; ++i) values.push_back(rng() % p);
    for (uint64_t a : values) {
        for (uint64_t b : {values[(a * 7) % values.size()], values[(a * 13 + 5) % values.size()], a}) {
            ASSERT_EQ(GoldilocksMul(a, b), uint64_t((u128{a} * b) % p)) << a << " * " << b << " seed " << seed;
            ASSERT_EQ(GoldilocksAdd(a, b), uint64_t((u128{a} + b) % p)) << a << " + " << b << " seed " << seed;
        }
    }
    // Multiplication accepts any word, also those at or above p.
    for (uint64_t a : {p, p + 5, ~uint64_t{0}}) {
        EXPECT_EQ(GoldilocksMul(a, ~uint64_t{0}), uint64_t((u128{a} * ~uint64_t{0}) % p)) << a;
    }
}
