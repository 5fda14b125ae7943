/*
 * Checks base-58 encoding and decoding, with and without a checksum, against a fixed table and by
 * round trips. The plain decoder and the checksum decoder treat their output differently on
 * failure: the first leaves it alone, the second empties it. The tests therefore put known bytes
 * in the output before calls that should fail. Size limits are given in decoded bytes, not
 * characters.
 */
#include "keys_test_util.h"

#include <base58.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using keys_test::Hex;

// hex holds the raw bytes and text their base-58 form. Hex 61 is 97 = 1 * 58 + 39, and the digits
// 1 and 39 are written '2' and 'g'.
struct Base58Case {
    const char* hex;
    const char* text;
};

// Leading zero bytes map to leading '1's; the rest is a big-endian base-58 number.
const Base58Case BASE58_CASES[]{
    {"", ""},
    {"00", "1"},
    {"00000001", "1112"},
    {"61", "2g"},
    {"626262", "a3gV"},
    {"636363", "aPEr"},
    {"73696d706c792061206c6f6e6720737472696e67", "2cFupjhnEsSn59qHXstmK2ffpLv2"},
    {"00eb15231dfceb60925886b67d065299925915aeb172c06647", "1NS17iag9jJgTHD1VXjvLCEnZuQ3rJDE9L"},
    {"ffffffff", "7YXq9G"},
};

TEST(Base58, EncodesAndDecodesTable)
{
    for (const auto& c : BASE58_CASES) {
        const auto bytes = Hex(c.hex);
        EXPECT_EQ(Base58Encode(bytes), c.text) << c.hex;
        // Starts with a stray byte so that success must replace the content, which the empty row
        // would not show otherwise.
        std::vector<unsigned char> out{0xaa};
        ASSERT_TRUE(Base58Decode(c.text, out, 256)) << c.text;
        EXPECT_EQ(out, bytes) << c.text;
    }
}

TEST(Base58, WhitespaceOnlyAroundTheNumber)
{
    std::vector<unsigned char> out;
    EXPECT_TRUE(Base58Decode(" \t\n2g \r\n", out, 10));
    EXPECT_EQ(out, Hex("61"));
    EXPECT_FALSE(Base58Decode("2g 2g", out, 10));
}

TEST(Base58, RefusesCharactersOutsideTheAlphabet)
{
    // The last text starts with two valid digits, so the output must stay untouched even when the
    // failure comes late.
    for (const char* text : {"0", "O", "I", "l", "+", "2g\x80"}) {
        std::vector<unsigned char> out{1, 2};
        EXPECT_FALSE(Base58Decode(text, out, 10)) << text;
        EXPECT_EQ(out, (std::vector<unsigned char>{1, 2})) << "a failure leaves the output alone";
    }
}

TEST(Base58, MaximumCountsLeadingZeroBytes)
{
    std::vector<unsigned char> out;
    // Three '1's stand for three zero bytes, one over the limit. "7YXq9G" decodes to four bytes,
    // so 3 fails and 4 passes.
    EXPECT_FALSE(Base58Decode("111", out, 2));
    EXPECT_TRUE(Base58Decode("11", out, 2));
    EXPECT_FALSE(Base58Decode("7YXq9G", out, 3));
    EXPECT_TRUE(Base58Decode("7YXq9G", out, 4));
}

TEST(Base58, EmbeddedNulFails)
{
    std::vector<unsigned char> out;
    // The length of 5 keeps the NUL and what follows; without it the text would be just "2g",
    // which is valid.
    const std::string text{"2g\0" "2g", 5};
    EXPECT_FALSE(Base58DecodeString(text, out, 10));
    const std::string check = Base58CheckEncode(Hex("0102")) + std::string(1, '\0');
    EXPECT_FALSE(Base58CheckDecode(check, out, 10));
}

TEST(Base58Check, RoundTripAndRejections)
{
    const auto payload = Hex("00751e76e8199196d454941c45d1b3a323f1433bd6");
    const std::string text = Base58CheckEncode(payload);
    std::vector<unsigned char> out;
    ASSERT_TRUE(Base58CheckDecode(text, out, 21));
    EXPECT_EQ(out, payload);
    // The payload maximum excludes the 4 checksum bytes.
    EXPECT_FALSE(Base58CheckDecode(text, out, 20));
    // The output held the payload from the call before, so being empty shows that the failure
    // cleared it.
    EXPECT_TRUE(out.empty());

    std::string damaged = text;
    // Picks a character that surely differs from the last one, even if that is already 'z'.
    damaged.back() = damaged.back() == 'z' ? 'y' : 'z';
    out = {1};
    EXPECT_FALSE(Base58CheckDecode(damaged, out, 21));
    EXPECT_TRUE(out.empty());

    // Three decoded bytes cannot hold a checksum.
    out = {1};
    EXPECT_FALSE(Base58CheckDecode(Base58Encode(Hex("010203")), out, 100));
    EXPECT_TRUE(out.empty());

    // The largest maximum does not overflow when the checksum length is added.
    EXPECT_TRUE(Base58CheckDecode(text, out, 0x7fffffff));
    EXPECT_EQ(out, payload);
}

TEST(Base58, OverlongTextStopsAtTheMaximum)
{
    // Decoded in full this would take over 7000 bytes, far above the limit of 21.
    const std::string text(10000, 'z');
    std::vector<unsigned char> out;
    EXPECT_FALSE(Base58DecodeString(text, out, 21));
    EXPECT_FALSE(Base58CheckDecode(text, out, 21));
}

} // namespace
