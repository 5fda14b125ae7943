/*
 * Checks the text conversions at their edges: hex, Base64 and Base32, bit regrouping, integer and
 * fixed-point parsing, byte sizes and host/port splitting. Most tests run a table of accepted
 * inputs and a list of rejected ones through one function. Where a result goes through an out
 * parameter, the variable is first set to a marker value, which shows whether a failed call wrote
 * to it.
 */
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

using OptBytes = std::optional<std::vector<uint8_t>>;

} // namespace

TEST(Hex, IsHexString)
{
    // Empty text is not a hex string here, although TryParseHexBytes below accepts it as zero
    // bytes.
    EXPECT_FALSE(IsHexString(""));
    EXPECT_FALSE(IsHexString("0"));
    EXPECT_TRUE(IsHexString("0a"));
    EXPECT_TRUE(IsHexString("0A"));
    EXPECT_TRUE(IsHexString("00ff7fAb"));
    EXPECT_FALSE(IsHexString("0x0a"));
    EXPECT_FALSE(IsHexString(" 0a"));
    EXPECT_FALSE(IsHexString("0g"));
}

TEST(Hex, TryParseHexBytes)
{
    // Whitespace may stand around and between bytes but not inside a pair, so " 0a 0B " parses and
    // "0 a" does not. An empty vector means valid text without bytes, which is different from
    // nullopt for bad text.
    const struct {
        const char* text;
        OptBytes expected;
    } cases[] = {
        {"", std::vector<uint8_t>{}},
        {" \t\n ", std::vector<uint8_t>{}},
        {" 0a 0B ", std::vector<uint8_t>{0x0a, 0x0b}},
        {"00ff\r\n10", std::vector<uint8_t>{0x00, 0xff, 0x10}},
        {"0 a", std::nullopt},
        {"abc", std::nullopt},
        {"0g", std::nullopt},
        {"0x00", std::nullopt},
        {"a", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(TryParseHexBytes(c.text), c.expected) << "'" << c.text << "'";
}

// RFC 4648 section 10.
TEST(Base64, Rfc4648Vectors)
{
    // One worked row: "f" is 01100110. Its first six bits are 25, "Z"; the last two with four zero
    // bits added are 32, "g"; two "=" fill the group of four.
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(EncodeBase64(Bytes(plain)), encoded);
        EXPECT_EQ(DecodeBase64(encoded), Bytes(plain)) << encoded;
    }
}

TEST(Base64, AllByteValuesRoundTrip)
{
    std::vector<uint8_t> all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
    // Lengths run 0, 37, 74 and on to 222. As 37 leaves 1 when divided by 3, they pass through all
    // three padding cases.
    for (size_t len = 0; len <= all.size(); len += 37) {
        const std::vector<uint8_t> part(all.begin(), all.begin() + len);
        EXPECT_EQ(DecodeBase64(EncodeBase64(part)), part);
    }
}

TEST(Base64, RejectsNonCanonicalText)
{
    // A byte sequence has just one accepted spelling. "Zh==" has a set bit among the four left
    // over after the first byte, "Zg=A" and "Zg==Zg==" go on after padding, "Zm9" lacks its
    // padding, and "-" and "_" belong to the URL alphabet. Whitespace is not skipped.
    for (const char* bad : {"Zg", "Zh==", "Zg=A", "Z===", "====", "Zm9v\n", "Zg==Zg==", "Zm-_", "Zm9 ", "Zm9"}) {
        EXPECT_EQ(DecodeBase64(bad), std::nullopt) << bad;
    }
}

TEST(Base32, Rfc4648VectorsInLowerCase)
{
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""}, {"f", "my======"}, {"fo", "mzxq===="}, {"foo", "mzxw6==="},
        {"foob", "mzxw6yq="}, {"fooba", "mzxw6ytb"}, {"foobar", "mzxw6ytboi======"},
    };
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(EncodeBase32(Bytes(plain)), encoded);
        // Without padding, find returns npos and substr then keeps the whole text, so full groups
        // and the empty string need no special case.
        const std::string unpadded = std::string{encoded}.substr(0, std::string{encoded}.find('='));
        EXPECT_EQ(EncodeBase32(Bytes(plain), false), unpadded);
        EXPECT_EQ(DecodeBase32(encoded), Bytes(plain)) << encoded;
    }
}

TEST(Base32, DecodingRules)
{
    // Encoding gives lower case, but decoding takes upper case as well.
    EXPECT_EQ(DecodeBase32("MY======"), Bytes("f"));
    EXPECT_EQ(DecodeBase32("MZXW6YTBOI======"), Bytes("foobar"));
    // "mz======" leaves the bits 01 after its one byte, and leftover bits must be zero. Groups
    // with 1, 3 or 6 data characters match no whole number of bytes, so they are refused even
    // though all their bits are zero. The digit 1 is not in the alphabet.
    for (const char* bad : {"my", "mz======", "aaaaaa==", "aaa=====", "a=======", "mzxw6ytb\n", "mzxw6yt1"}) {
        EXPECT_EQ(DecodeBase32(bad), std::nullopt) << bad;
    }
    // These are the four partial groups that can occur: 2, 4, 5 and 7 characters carry 1, 2, 3 and
    // 4 bytes. The letter "a" stands for five zero bits.
    EXPECT_EQ(DecodeBase32("aa======"), std::vector<uint8_t>(1, 0));
    EXPECT_EQ(DecodeBase32("aaaa===="), std::vector<uint8_t>(2, 0));
    EXPECT_EQ(DecodeBase32("aaaaa==="), std::vector<uint8_t>(3, 0));
    EXPECT_EQ(DecodeBase32("aaaaaaa="), std::vector<uint8_t>(4, 0));
}

TEST(RegroupBits, PadAndLeftoverRules)
{
    std::vector<uint32_t> out;
    const auto push = [&out](uint32_t v) { out.push_back(v); };
    // The converter turns each input item into its value; a negative result, as for -1 below,
    // makes the whole call fail.
    const auto identity = [](int v) { return v; };
    const std::vector<int> bytes{0xff};
    // The extra parentheses keep the commas of the template arguments from splitting the macro's
    // argument. 0xff gives 11111, then 111 padded with 00, hence 31 and 28.
    EXPECT_TRUE((RegroupBits<8, 5, true>(push, bytes.begin(), bytes.end(), identity)));
    EXPECT_EQ(out, (std::vector<uint32_t>{31, 28}));
    out.clear();
    const std::vector<int> fives{31, 28};
    EXPECT_TRUE((RegroupBits<5, 8, false>(push, fives.begin(), fives.end(), identity))) << "leftover bits are zero";
    EXPECT_EQ(out, (std::vector<uint32_t>{0xff}));
    // 31 and 29 are 11111 11101: eight ones make a byte and 01 is left. Without padding, leftover
    // bits must all be zero, so this fails where 31, 28 passed.
    const std::vector<int> set_leftover{31, 29};
    EXPECT_FALSE((RegroupBits<5, 8, false>(push, set_leftover.begin(), set_leftover.end(), identity))) << "a leftover bit is set";
    const std::vector<int> rejected{1, -1};
    EXPECT_FALSE((RegroupBits<5, 8, true>(push, rejected.begin(), rejected.end(), identity)));
}

TEST(ParseDecimal, StrictGrammarAndRange)
{
    EXPECT_EQ(ParseDecimal<uint8_t>("255"), 255);
    EXPECT_EQ(ParseDecimal<uint8_t>("256"), std::nullopt);
    // Leading zeros are allowed, so the range is judged by the value and not by the number of
    // digits, as the long 65535 at the end shows.
    EXPECT_EQ(ParseDecimal<uint8_t>("007"), 7);
    EXPECT_EQ(ParseDecimal<uint8_t>(""), std::nullopt);
    EXPECT_EQ(ParseDecimal<uint8_t>("+1"), std::nullopt);
    // For an unsigned type the minus sign itself is refused, even in front of zero.
    EXPECT_EQ(ParseDecimal<uint8_t>("-0"), std::nullopt);
    // The lowest value needs care: its magnitude 2147483648 does not fit as a positive int32_t, as
    // the next line confirms.
    EXPECT_EQ(ParseDecimal<int32_t>("-2147483648"), std::numeric_limits<int32_t>::min());
    EXPECT_EQ(ParseDecimal<int32_t>("2147483648"), std::nullopt);
    EXPECT_EQ(ParseDecimal<int32_t>("-"), std::nullopt);
    EXPECT_EQ(ParseDecimal<int32_t>(" 1"), std::nullopt);
    EXPECT_EQ(ParseDecimal<int32_t>("1 "), std::nullopt);
    EXPECT_EQ(ParseDecimal<int32_t>("--1"), std::nullopt);
    EXPECT_EQ(ParseDecimal<int32_t>("1.0"), std::nullopt);
    EXPECT_EQ(ParseDecimal<uint64_t>("18446744073709551615"), std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(ParseDecimal<uint64_t>("18446744073709551616"), std::nullopt);
    EXPECT_EQ(ParseDecimal<int64_t>("-9223372036854775808"), std::numeric_limits<int64_t>::min());
    EXPECT_EQ(ParseDecimal<uint16_t>("00000000000000000000000065535"), 65535);
}

TEST(ParseWithPlusSign, WrappersAcceptOnePlus)
{
    int32_t s32 = 99;
    EXPECT_TRUE(ParseSigned32("+5", &s32));
    EXPECT_EQ(s32, 5);
    EXPECT_TRUE(ParseSigned32("-5", &s32));
    EXPECT_EQ(s32, -5);
    // After a plus sign only digits may follow. "+-5" matters most, because dropping the plus and
    // parsing the rest would otherwise yield -5.
    for (const char* bad : {"+", "++5", "+-5", "5x", "", " 5"}) {
        s32 = 99;
        EXPECT_FALSE(ParseSigned32(bad, &s32)) << bad;
        EXPECT_EQ(s32, 99) << "untouched on failure";
    }
    uint16_t u16 = 7;
    EXPECT_FALSE(ParseUnsigned16("-5", &u16));
    EXPECT_FALSE(ParseUnsigned16("65536", &u16));
    EXPECT_EQ(u16, 7);
    EXPECT_TRUE(ParseUnsigned16("+65535", &u16));
    EXPECT_EQ(u16, 65535);
    // A null result pointer is allowed and turns the call into a pure validity check.
    EXPECT_TRUE(ParseUnsigned8("200", nullptr));
    EXPECT_TRUE(ParseSigned64("-9223372036854775808", nullptr));
    uint32_t u32 = 0;
    EXPECT_TRUE(ParseUnsigned32("4294967295", &u32));
    EXPECT_EQ(u32, 4294967295u);
    uint64_t u64 = 0;
    EXPECT_TRUE(ParseUnsigned64("+18446744073709551615", &u64));
    EXPECT_EQ(u64, std::numeric_limits<uint64_t>::max());
}

TEST(ParseTrimmedInteger, LenientAndSaturating)
{
    // Parsing trims whitespace, takes one sign and stops at the first character that is not a
    // digit: "12abc" gives 12 and "-0x10" gives 0. Text without leading digits gives 0, so the
    // caller cannot tell it from a real zero. Values out of range stop at the nearest limit.
    const std::pair<const char*, int32_t> cases32[] = {
        {" 12 ", 12}, {"12abc", 12}, {"1 2", 1}, {"abc", 0}, {"", 0}, {"+-5", 0}, {"+5", 5}, {"-", 0},
        {"\t-7\n", -7}, {"99999999999", 2147483647}, {"-99999999999", -2147483648}, {"++5", 0}, {"-0x10", 0},
    };
    for (const auto& [text, expected] : cases32) EXPECT_EQ(ParseTrimmedInteger<int32_t>(text), expected) << text;
    EXPECT_EQ(ParseTrimmedInteger<int64_t>("9223372036854775808"), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(ParseTrimmedInteger<int64_t>("-9223372036854775809"), std::numeric_limits<int64_t>::min());
}

TEST(ParseByteSize, UnitsAndOverflow)
{
    // M is the unit used when the text names none: 5 becomes 5 * 1048576 = 5242880. Lower-case
    // letters are powers of 1000 and upper-case ones powers of 1024.
    const auto parse = [](const char* text) { return ParseByteSize(text, SizeUnit::M); };
    EXPECT_EQ(parse("5"), 5242880u);
    EXPECT_EQ(parse("5k"), 5000u);
    EXPECT_EQ(parse("5K"), 5120u);
    EXPECT_EQ(parse("5m"), 5000000u);
    EXPECT_EQ(parse("5g"), 5000000000u);
    EXPECT_EQ(parse("5G"), 5368709120u);
    EXPECT_EQ(parse("5t"), 5000000000000u);
    EXPECT_EQ(parse("5T"), 5497558138880u);
    // The largest whole number of T that fits: (2^24 - 1) * 2^40 is 2^64 - 2^40. One more gives
    // exactly 2^64, which is refused below.
    EXPECT_EQ(parse("16777215T"), 18446742974197923840u);
    EXPECT_EQ(parse("0"), 0u);
    for (const char* bad : {"16777216T", "k", "5kb", "-5", "+5", " 5", "5 ", "", "5x"}) {
        EXPECT_EQ(parse(bad), std::nullopt) << bad;
    }
    EXPECT_EQ(ParseByteSize("18446744073709551615", SizeUnit::B), std::numeric_limits<uint64_t>::max());
}

TEST(SplitHostAndPort, Forms)
{
    // A port is split off only at a single colon or after a bracketed host, so "::1" and "a:b:c"
    // stay whole. When the port does not parse, the host receives the full input and the port is
    // left alone. Port 0 differs: the call returns false, yet both parts are written.
    const struct {
        const char* in;
        bool valid;
        const char* host;
        std::optional<uint16_t> port; // absent: left as it was
    } cases[] = {
        {"host:8333", true, "host", 8333},
        {"host", true, "host", std::nullopt},
        {"", true, "", std::nullopt},
        {"[::1]:8333", true, "::1", 8333},
        {"::1", true, "::1", std::nullopt},
        {"[::1]", true, "::1", std::nullopt},
        {"host:0", false, "host", 0},
        {"host:", false, "host:", std::nullopt},
        {"host:65536", false, "host:65536", std::nullopt},
        {"host:+80", true, "host", 80},
        {":8333", true, "", 8333},
        {"a:b:c", true, "a:b:c", std::nullopt},
        {"[host]:x", false, "[host]:x", std::nullopt},
    };
    for (const auto& c : cases) {
        // 1234 is in none of the inputs, so finding it afterwards proves that the port was not
        // written.
        uint16_t port = 1234;
        std::string host = "unset";
        EXPECT_EQ(SplitHostAndPort(c.in, port, host), c.valid) << c.in;
        EXPECT_EQ(host, c.host) << c.in;
        EXPECT_EQ(port, c.port.value_or(1234)) << c.in;
    }
}

TEST(ParseFixedPointNumber, EightDecimals)
{
    // Results count units of 10^-8, so "1e-8" is 1 and "-1.5" is -150000000. Extra zeros at the
    // end are harmless: "0.0000000100" is still 1. The last row has the largest accepted magnitude
    // in the table, 10^18 - 1.
    const std::pair<const char*, int64_t> ok[] = {
        {"0.00000001", 1}, {"1e-8", 1}, {"-1.5", -150000000}, {"21000000", 2100000000000000},
        {"1E2", 10000000000}, {"9999999999", 999999999900000000}, {"0.0000000100", 1},
        {"100000000e-8", 100000000}, {"-0", 0}, {"0", 0}, {"1.25E+1", 1250000000}, {"0.5e1", 500000000},
        {"-9999999999.99999999", -999999999999999999},
    };
    for (const auto& [text, expected] : ok) {
        int64_t value = 42;
        EXPECT_TRUE(ParseFixedPointNumber(text, 8, &value)) << text;
        EXPECT_EQ(value, expected) << text;
    }
    // "10000000000" would scale to 10^18, just past the range. "0.000000001" needs a ninth decimal
    // and is refused instead of rounded. A zero does not excuse a large exponent, so "0e10" fails
    // too. The rest break the grammar, which wants digits on both sides of the point and no
    // leading plus or extra zero.
    for (const char* bad : {"10000000000", "0.000000001", "1e20", "0e10", "1.", ".5", "01", "00", "+1", "1e",
                            "1e+", " 1", "1 ", "-", "", "1.2.3", "1e5x", "--1", "1e99999999999999999999"}) {
        int64_t value = 42;
        EXPECT_FALSE(ParseFixedPointNumber(bad, 8, &value)) << bad;
        EXPECT_EQ(value, 42) << "untouched on failure: " << bad;
    }
    EXPECT_TRUE(ParseFixedPointNumber("1", 8, nullptr));
}

TEST(ParseFixedPointNumber, ThreeDecimals)
{
    int64_t value = 0;
    EXPECT_TRUE(ParseFixedPointNumber("1.5", 3, &value));
    EXPECT_EQ(value, 1500);
    // With three decimals this is a tenth of a unit, so it has no exact result.
    EXPECT_FALSE(ParseFixedPointNumber("0.0001", 3, &value));
}
