/*
 * Pins down the compact stored forms of amounts, scripts and whole coin records, byte by byte and
 * in both directions. StoredScript and ReadScript push a script through ScriptCompression and
 * back, so a test can check the stored size and first byte as well as the round trip. Other tests
 * feed hand-built bytes to the reader to see which input it rejects and which it replaces.
 */
#include <coins.h>
#include <compressor.h>
#include <streams.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <ios>
#include <vector>

namespace {

// Reads two digits per byte; the loop bound leaves out a single digit at the end.
std::vector<uint8_t> Hex(std::string_view hex)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoul(std::string{hex.substr(i, 2)}, nullptr, 16)));
    return out;
}

CScript Script(const std::vector<uint8_t>& bytes) { return CScript{std::span{bytes}}; }

// The generator point G of the curve, uncompressed.
const std::vector<uint8_t> G_UNCOMPRESSED{Hex("0479be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"
                                              "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8")};

std::vector<uint8_t> StoredScript(const CScript& script)
{
    DataStream ss;
    ss << Using<ScriptCompression>(script);
    return std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(ss.data()),
                                reinterpret_cast<const uint8_t*>(ss.data()) + ss.size());
}

// The stream must be empty afterwards: a reader that took too few bytes would leave the next field
// of a record misaligned.
CScript ReadScript(const std::vector<uint8_t>& stored)
{
    DataStream ss{std::span{stored}};
    CScript script;
    ss >> Using<ScriptCompression>(script);
    EXPECT_TRUE(ss.empty());
    return script;
}

TEST(Compressor, PackAmountWorkedValues)
{
    // Trailing zeros are what makes an amount short. 5000000000 is 5 with nine zeros and packs to
    // 1 + (5 - 1) * 10 + 9 = 50. 11 has none and packs to 1 + (1 * 9 + 1 - 1) * 10 = 91, more than
    // the amount itself.
    const std::vector<std::pair<uint64_t, uint64_t>> table{
        {0, 0}, {1, 1}, {2, 11}, {9, 81}, {10, 2}, {11, 91}, {100, 3}, {1000000000, 10}, {5000000000, 50},
        {2100000000000000, 21000000}};
    for (const auto& [amount, packed] : table) {
        EXPECT_EQ(PackAmount(amount), packed) << amount;
        EXPECT_EQ(UnpackAmount(packed), amount) << packed;
    }
    // Runs the other way round: each packed value in this range must come back from its amount, so
    // no two of them share one.
    for (uint64_t x = 0; x < 100000; ++x) EXPECT_EQ(PackAmount(UnpackAmount(x)), x) << x;
}

TEST(Compressor, SpecialScriptsStoreAsKindAndPayload)
{
    std::vector<uint8_t> hash20(20, 0x11), key33(33, 0x22);
    key33[0] = 0x03;
    std::vector<uint8_t> p2pkh{0x76, 0xa9, 0x14};
    p2pkh.insert(p2pkh.end(), hash20.begin(), hash20.end());
    p2pkh.insert(p2pkh.end(), {0x88, 0xac});
    std::vector<uint8_t> p2sh{0xa9, 0x14};
    p2sh.insert(p2sh.end(), hash20.begin(), hash20.end());
    p2sh.push_back(0x87);
    std::vector<uint8_t> p2pk{0x21};
    p2pk.insert(p2pk.end(), key33.begin(), key33.end());
    p2pk.push_back(0xac);
    std::vector<uint8_t> p2pk_full{0x41};
    p2pk_full.insert(p2pk_full.end(), G_UNCOMPRESSED.begin(), G_UNCOMPRESSED.end());
    p2pk_full.push_back(0xac);

    struct Case {
        std::vector<uint8_t> script;
        size_t stored_size;
        uint8_t first_byte;
    };
    // Known forms keep a kind byte and the 20-byte hash or 32-byte X. A compressed key's own first
    // byte serves as its kind; an uncompressed key gets 4 or 5 by the parity of Y. Other scripts
    // are stored whole behind their length plus 6, as kinds 0 to 5 are taken: the empty one gives
    // 0x06, six bytes give 0x0c.
    const std::vector<Case> table{
        {p2pkh, 21, 0x00},
        {p2sh, 21, 0x01},
        {p2pk, 33, 0x03},
        {p2pk_full, 33, 0x04}, // G's Y is even
        {{}, 1, 0x06},
        {{1, 2, 3, 4, 5, 6}, 7, 0x0c},
    };
    for (const Case& c : table) {
        const auto stored{StoredScript(Script(c.script))};
        ASSERT_EQ(stored.size(), c.stored_size);
        EXPECT_EQ(stored[0], c.first_byte);
        EXPECT_EQ(ReadScript(stored), Script(c.script));
    }
}

TEST(Compressor, UncompressedKeyOffTheCurveIsStoredRaw)
{
    std::vector<uint8_t> script{0x41, 0x04};
    // Two bytes are there already, so this adds the 64 bytes of X and Y. With the final opcode the
    // script has 67 bytes, and 67 + 6 is the 0x49 expected below.
    script.resize(66, 0x00); // X = 0 and Y = 0 is not a curve point
    script.push_back(0xac);
    const auto stored{StoredScript(Script(script))};
    ASSERT_EQ(stored.size(), 68u);
    EXPECT_EQ(stored[0], 0x49);
    EXPECT_EQ(ReadScript(stored), Script(script));
}

// A stored kind 4 or 5 whose X has no point on the curve cannot be turned back into its script; reading it as an empty
// script would silently change the coin, so the read fails instead.
TEST(Compressor, CompressedKeyKindOffTheCurveFailsTheRead)
{
    for (const uint8_t kind : {uint8_t{4}, uint8_t{5}}) {
        std::vector<uint8_t> stored{kind};
        stored.resize(33, 0x00);
        stored[32] = 0x05; // x = 5: x^3 + 7 = 132 is not a square modulo p
        DataStream ss{std::span{stored}};
        CScript script;
        EXPECT_THROW(ss >> Using<ScriptCompression>(script), std::ios_base::failure);
    }
}

TEST(Compressor, OverlongScriptReadsAsOpReturnAndSkipsItsBytes)
{
    DataStream ss;
    // The length is one above the 10000-byte script limit, plus the 6 reserved kinds.
    WriteVarInt<VarIntMode::DEFAULT>(ss, uint32_t{10001 + 6});
    ss.write(std::vector<std::byte>(10001, std::byte{0x51}));
    ss << uint8_t{0x77};
    CScript script;
    ss >> Using<ScriptCompression>(script);
    EXPECT_EQ(script, Script({0x6a}));
    uint8_t next{0};
    ss >> next;
    // The marker behind the script shows that exactly 10001 bytes were skipped.
    EXPECT_EQ(next, 0x77);

    DataStream truncated;
    WriteVarInt<VarIntMode::DEFAULT>(truncated, uint32_t{10001 + 6});
    // The bytes announced are not there, so skipping them has to fail as reading them would.
    EXPECT_THROW(truncated >> Using<ScriptCompression>(script), std::ios_base::failure);
}

TEST(Compressor, CoinRecordBytes)
{
    // Height 1, not coinbase, 5 * 10^9 units, empty script: code 2, amount 50, script 06.
    const Coin coin{CTxOut{5000000000, CScript{}}, 1, false};
    DataStream ss;
    ss << coin;
    ASSERT_EQ(ss.size(), 3u);
    EXPECT_EQ(ss[0], std::byte{0x02});
    EXPECT_EQ(ss[1], std::byte{0x32});
    EXPECT_EQ(ss[2], std::byte{0x06});

    const Coin zero{CTxOut{0, CScript{}}, 0, true};
    DataStream zs;
    zs << zero;
    ASSERT_EQ(zs.size(), 3u);
    // The code is height * 2 + coinbase, so height 0 with the flag gives 1; the zero amount packs
    // to 0.
    EXPECT_EQ(zs[0], std::byte{0x01});
    EXPECT_EQ(zs[1], std::byte{0x00});

    Coin read;
    zs >> read;
    EXPECT_EQ(read.nHeight, 0u);
    EXPECT_TRUE(read.IsCoinBase());
    // Reads into the object that just held a coinbase coin, so the flag and height must be
    // overwritten, not kept.
    ss >> read;
    EXPECT_EQ(read, coin);
    EXPECT_FALSE(read.IsCoinBase());
}

} // namespace
