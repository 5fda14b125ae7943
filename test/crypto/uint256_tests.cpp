/*
 * Checks the fixed-width values uint256 and uint160. Byte 0 is stored first but printed last, so
 * the text reads as a big-endian number while ordering goes by the stored bytes. Three ways of
 * reading text are kept apart: a lenient setter that takes what it can, a strict parser that wants
 * the exact digit count, and a user parser that pads short input. Most expected values are built
 * byte by byte, so they do not lean on the parsers under test.
 */
#include <uint256.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace {

// Positions index stored bytes and must lie in 0..31; bytes not named stay zero through the
// default constructor. {{0, 0x01}} gives the number 1.
uint256 WithBytes(std::initializer_list<std::pair<int, uint8_t>> bytes)
{
    uint256 v;
    for (auto [pos, b] : bytes) v.data()[pos] = b;
    return v;
}

const std::string kOneHex = std::string(63, '0') + "1";

TEST(Uint256, TextShowsBytesReversedAndRoundTrips)
{
    const uint256 one = WithBytes({{0, 0x01}});
    EXPECT_EQ(one.GetHex(), kOneHex);
    EXPECT_EQ(one.ToString(), kOneHex);
    EXPECT_EQ(one, uint256::ONE);

    uint256 back;
    back.SetHexLenient(kOneHex);
    EXPECT_EQ(back, one);

    // Bytes 31 and 30 print first as "ab12"; bytes 1 and 0 print last as "cdef".
    const uint256 mixed = WithBytes({{0, 0xef}, {1, 0xcd}, {30, 0x12}, {31, 0xab}});
    EXPECT_EQ(mixed.GetHex().substr(0, 4), "ab12");
    EXPECT_EQ(mixed.GetHex().substr(60), "cdef");
    EXPECT_EQ(uint256::FromHex(mixed.GetHex()), mixed);
}

TEST(Uint256, NullAndSetNull)
{
    uint256 v;
    EXPECT_TRUE(v.IsNull());
    v.data()[17] = 1;
    EXPECT_FALSE(v.IsNull());
    v.SetNull();
    EXPECT_TRUE(v.IsNull());
    EXPECT_EQ(v, uint256::ZERO);
}

struct LenientCase {
    std::string text;
    std::vector<uint8_t> expected_low_bytes; // bytes 0.. ; every later byte must be zero
};

TEST(Uint256, SetHexLenientTable)
{
    // Leading whitespace and a lower-case "0x" are skipped, then digits count up to the first
    // other character. They fill from the right, so "abc" gives 0xbc and 0x0a, while "0X12" stops
    // after its 0.
    const std::vector<LenientCase> cases{
        {"  12ab  ", {0xab, 0x12}},
        {"\t\n12ab\r\v\f", {0xab, 0x12}},
        {"0x1", {0x01}},
        {"abc", {0xbc, 0x0a}},
        {"ABC", {0xbc, 0x0a}},
        {"12zz34", {0x12}},
        {"12 34", {0x12}},
        {"0X12", {}},
        {"0x", {}},
        {"", {}},
        {"   ", {}},
        {"x12", {}},
        {"12\x80", {0x12}},
    };
    for (const auto& c : cases) {
        uint256 v = WithBytes({{5, 0x77}}); // stale content must be cleared
        v.SetHexLenient(c.text);
        for (int i = 0; i < 32; ++i) {
            const uint8_t want = size_t(i) < c.expected_low_bytes.size() ? c.expected_low_bytes[i] : 0;
            EXPECT_EQ(v.data()[i], want) << "text '" << c.text << "' byte " << i;
        }
    }
}

TEST(Uint256, SetHexLenientKeepsRightmostDigits)
{
    const std::string digits64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    uint256 v;
    // 70 digits go in and the six leftmost fall away.
    v.SetHexLenient("fedcba" + digits64);
    EXPECT_EQ(v.GetHex(), digits64);

    uint160 w;
    w.SetHexLenient(digits64);
    // uint160 holds 40 digits, so the first 64 - 40 = 24 are dropped.
    EXPECT_EQ(w.GetHex(), digits64.substr(24));
}

TEST(Uint256, OrdersByStoredBytesNotByText)
{
    // As text a is "ff...01" and b is "00...02", but byte 0 decides the order: 1 < 2.
    const uint256 a = WithBytes({{0, 0x01}, {31, 0xff}});
    const uint256 b = WithBytes({{0, 0x02}, {31, 0x00}});
    EXPECT_LT(a, b);
    EXPECT_GT(a.GetHex(), b.GetHex());
    EXPECT_NE(a, b);

    // 0x80 is larger than 0x7f: bytes compare unsigned.
    EXPECT_LT(WithBytes({{0, 0x7f}}), WithBytes({{0, 0x80}}));

    const std::set<uint256> ordered{b, a};
    EXPECT_EQ(*ordered.begin(), a);
}

TEST(Uint256, StrictParsers)
{
    EXPECT_EQ(uint256::FromHex(kOneHex), uint256::ONE);
    // The first two bad inputs still have 64 characters, so a length check alone would let them
    // through.
    EXPECT_FALSE(uint256::FromHex("0x" + kOneHex.substr(2)));
    EXPECT_FALSE(uint256::FromHex(" " + kOneHex.substr(1)));
    EXPECT_FALSE(uint256::FromHex(kOneHex.substr(1)));
    EXPECT_FALSE(uint256::FromHex(std::string(63, '0') + "g"));
    EXPECT_TRUE(uint160::FromHex(std::string(40, 'f')));
    EXPECT_FALSE(uint160::FromHex(std::string(64, 'f')));

    EXPECT_EQ(uint256::FromUserHex("1"), uint256::ONE);
    EXPECT_EQ(uint256::FromUserHex("0x1"), uint256::ONE);
    EXPECT_EQ(uint256::FromUserHex("0x" + kOneHex), uint256::ONE);
    EXPECT_EQ(uint256::FromUserHex("0"), uint256::ZERO);
    EXPECT_EQ(uint256::FromUserHex(""), uint256::ZERO);
    EXPECT_EQ(uint256::FromUserHex("0x"), uint256::ZERO);
    EXPECT_EQ(uint256::ParseUserHex("0x" + std::string(64, 'F'))->GetHex(), std::string(64, 'f'));
    EXPECT_FALSE(uint256::FromUserHex("0X1"));
    // 65 digits are refused even though the extra one is a leading zero.
    EXPECT_FALSE(uint256::FromUserHex("0" + kOneHex));
    EXPECT_FALSE(uint256::FromUserHex("12 "));
    EXPECT_FALSE(uint256::FromUserHex("0xg"));
}

TEST(Uint256, ConstantFromLiteralMatchesParser)
{
    constexpr uint256 lit{"00000000000000000000000000000000000000000000000000000000deadbeef"};
    EXPECT_EQ(lit.data()[0], 0xef);
    EXPECT_EQ(lit.data()[3], 0xde);
    EXPECT_EQ(uint256::FromHex(lit.GetHex()), lit);
}

TEST(Uint256, SpanConstructorAndWords)
{
    std::vector<uint8_t> bytes(32);
    for (int i = 0; i < 32; ++i) bytes[i] = uint8_t(i);
    const uint256 v{bytes};
    EXPECT_TRUE(std::equal(v.begin(), v.end(), bytes.begin()));
    // Words are little-endian: word 0 covers bytes 0..7 with byte 0 lowest, word 3 covers bytes
    // 24..31.
    EXPECT_EQ(v.GetUint64(0), 0x0706050403020100ULL);
    EXPECT_EQ(v.GetUint64(3), 0x1f1e1d1c1b1a1918ULL);
    EXPECT_EQ(uint256::size(), 32u);
    EXPECT_EQ(uint160::size(), 20u);
}

TEST(Uint256DeathTest, WrongLengthSpanAborts)
{
    std::vector<uint8_t> bytes(31);
    // The pattern is a regular expression matched against the assertion text, hence the escaped
    // parentheses.
    EXPECT_DEATH(uint256{bytes}, "vch.size\\(\\) == WIDTH");
}

} // namespace
