/*
 * Checks the Bech32 and Bech32m encoder, decoder and error locator against published vector files
 * and hand-picked strings. The vector tests sort a file's text into valid and invalid strings,
 * then send each one through Bech32Decode and Bech32LocateErrors, which must agree on whether it
 * is good. The remaining tests pin down single rules, such as which separator counts, who sets the
 * length limit and which index an error is reported at. The tests share no state.
 */
#include "keys_test_util.h"

#include <bech32.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using bech32::Encoding;

/** The plain Bech32 / Bech32m strings of a BIP 173 or BIP 350 vector file, by whether the file calls them valid. */
struct VectorStrings {
    std::vector<std::string> valid;
    std::vector<std::string> invalid;
};

/** "* <tt>x</tt>", "* 0x20 + <tt>x</tt>" or "* <tt>x</tt> + 0xFF" items of the string sections (not the address
 *  sections, whose prefixes are another network's). */
VectorStrings ReadStringVectors(const std::string& file)
{
    VectorStrings out;
    std::istringstream in{keys_test::ReadTestData(file)};
    // Null until a heading names a list, so bullets ahead of the first heading or under a segwit
    // heading are dropped.
    std::vector<std::string>* target = nullptr;
    for (std::string line; std::getline(in, line);) {
        if (line.find("strings are valid") != std::string::npos) {
            target = &out.valid;
        } else if (line.find("string are not valid") != std::string::npos) {
            target = &out.invalid;
        } else if (line.find("segwit addresses") != std::string::npos) {
            target = nullptr;
        }
        if (target == nullptr || line.rfind("* ", 0) != 0) continue;
        const size_t open = line.find("<tt>");
        const size_t close = line.find("</tt>");
        if (open == std::string::npos || close == std::string::npos) continue;
        // The opening tag is 4 characters long: with open at 2 and close at 7, one character from
        // index 6 is taken.
        std::string text = line.substr(open + 4, close - open - 4);
        // A leading byte is given in hex. Its two digits sit at index 4, after the bullet and 0x,
        // and the byte goes in front of the text.
        if (line.compare(2, 2, "0x") == 0) {
            text.insert(text.begin(), static_cast<char>(std::stoi(line.substr(4, 2), nullptr, 16)));
        }
        const size_t plus = line.find(" + 0x", close);
        // The closing tag is 5 characters long, so a suffix counts only when it follows directly.
        // Without a suffix plus is npos and the comparison is false.
        if (plus == close + 5) text += static_cast<char>(std::stoi(line.substr(plus + 5, 2), nullptr, 16));
        target->push_back(text);
    }
    return out;
}

std::string Lower(std::string s)
{
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

void CheckVectorFile(const std::string& file, Encoding expected)
{
    const VectorStrings vectors = ReadStringVectors(file);
    // An empty list would let the loops below pass without checking a thing, so a reader that no
    // longer matches the file's wording stops here.
    ASSERT_GE(vectors.valid.size(), 7U) << file;
    ASSERT_GE(vectors.invalid.size(), 12U) << file;
    for (const std::string& text : vectors.valid) {
        const auto dec = bech32::Bech32Decode(text, bech32::CHARLIMIT);
        EXPECT_EQ(dec.encoding, expected) << text;
        EXPECT_EQ(bech32::Bech32Encode(expected, dec.hrp, dec.data), Lower(text)) << text;
        EXPECT_EQ(bech32::Bech32LocateErrors(text, bech32::CHARLIMIT).first, "") << text;
    }
    for (const std::string& text : vectors.invalid) {
        EXPECT_EQ(bech32::Bech32Decode(text, bech32::CHARLIMIT).encoding, Encoding::INVALID) << text;
        EXPECT_NE(bech32::Bech32LocateErrors(text, bech32::CHARLIMIT).first, "") << text;
    }
}

TEST(Bech32, Bip173Vectors) { CheckVectorFile("bip-0173-test-vectors.txt", Encoding::BECH32); }
TEST(Bech32, Bip350Vectors) { CheckVectorFile("bip-0350-test-vectors.txt", Encoding::BECH32M); }

TEST(Bech32, UpperCaseDecodesToLowerHrp)
{
    const auto dec = bech32::Bech32Decode("A12UEL5L", 90);
    EXPECT_EQ(dec.encoding, Encoding::BECH32);
    EXPECT_EQ(dec.hrp, "a");
    EXPECT_TRUE(dec.data.empty());
}

// The prefix itself holds a 1. That character isn't in the data alphabet, so the last one in the
// text must be the separator.
TEST(Bech32, SeparatorIsTheLastOne)
{
    const std::string text = bech32::Bech32Encode(Encoding::BECH32, "a1b", {1, 2, 3});
    const auto ok = bech32::Bech32Decode(text, 90);
    EXPECT_EQ(ok.encoding, Encoding::BECH32);
    EXPECT_EQ(ok.hrp, "a1b");
    EXPECT_EQ(ok.data, (std::vector<uint8_t>{1, 2, 3}));
}

TEST(Bech32, LengthLimitBelongsToTheCaller)
{
    // 4 prefix characters, the separator, 80 data symbols and 6 checksum symbols make 91, one over
    // the limit of 90.
    std::string text = bech32::Bech32Encode(Encoding::BECH32, "gvxr", std::vector<uint8_t>(80, 7));
    ASSERT_EQ(text.size(), 91U);
    EXPECT_EQ(bech32::Bech32Decode(text, 700).encoding, Encoding::BECH32);
    EXPECT_EQ(bech32::Bech32Decode(text, 90).encoding, Encoding::INVALID);
    const auto [message, positions] = bech32::Bech32LocateErrors(text, 90);
    EXPECT_EQ(message, "Bech32 string too long");
    EXPECT_EQ(positions, std::vector<int>{90});
}

struct LocateCase {
    const char* text;
    const char* message;
    std::vector<int> positions;
};

TEST(Bech32, LocateErrorsMessages)
{
    // Positions count from zero over the whole text, prefix included. In the sixth case the
    // separator at 4 has three characters after it, too few for a checksum.
    const LocateCase cases[]{
        {"gvxr1qw508d6qejxtdg4y5r3zarvAry0c5xw7k6dkra4", "Invalid character or mixed case", {28}},
        {"GVXR1QW508d6QEJXTDG4Y5R3ZARVARY0C5XW7K6DKRA4", "Invalid character or mixed case", {10}},
        {"gvxr1qw50 d6qejxtdg4y5r3zarvary0c5xw7k6dkra4", "Invalid character or mixed case", {9}},
        {"gvxrqw508d6qejxtdg4y5r3zarvary0c5xw7k6dkra4", "Missing separator", {}},
        {"1qw508d6qejxtdg4y5r3zarvary0c5xw7k6dkra4", "Invalid separator position", {0}},
        {"gvxr1qw5", "Invalid separator position", {4}},
        {"gvxr1qw508d6qejxtdg4y5r3zarvary0c5xw7k6dkrb4", "Invalid Base 32 character", {42}},
        {"gvxr1qw508d6qejxtdg4y5r3zarvary0c5xw7k6dkra4", "", {}},
    };
    for (const auto& c : cases) {
        const auto [message, positions] = bech32::Bech32LocateErrors(c.text, 90);
        EXPECT_EQ(message, c.message) << c.text;
        EXPECT_EQ(positions, c.positions) << c.text;
    }
}

TEST(Bech32, OneSubstitutionIsLocatedAtItsPosition)
{
    const std::string valid = "gvxr1qw508d6qejxtdg4y5r3zarvary0c5xw7k6dkra4";
    ASSERT_EQ(bech32::Bech32Decode(valid, 90).encoding, Encoding::BECH32);
    // Starts at 5, just past the separator, and runs through the checksum symbols as well. The
    // replacement stays in the alphabet and keeps the case, so only the checksum can object.
    for (size_t pos = 5; pos < valid.size(); ++pos) {
        std::string damaged = valid;
        damaged[pos] = damaged[pos] == 'q' ? 'p' : 'q';
        const auto [message, positions] = bech32::Bech32LocateErrors(damaged, 90);
        EXPECT_EQ(message, "Invalid Bech32 checksum") << pos;
        EXPECT_EQ(positions, std::vector<int>{static_cast<int>(pos)}) << pos;
    }
}

TEST(Bech32, TwoSubstitutionsAreLocated)
{
    const std::string valid = "gvxr1qw508d6qejxtdg4y5r3zarvary0c5xw7k6dkra4";
    std::string damaged = valid;
    damaged[10] = damaged[10] == 'q' ? 'p' : 'q';
    damaged[30] = damaged[30] == 'q' ? 'p' : 'q';
    const auto [message, positions] = bech32::Bech32LocateErrors(damaged, 90);
    EXPECT_EQ(message, "Invalid Bech32 checksum");
    EXPECT_EQ(positions, (std::vector<int>{10, 30}));
}

TEST(Bech32, SixCharactersAfterTheSeparatorSuffice)
{
    const std::string text = bech32::Bech32Encode(Encoding::BECH32M, "gvxr", {});
    ASSERT_EQ(text.size(), 11U);
    const auto dec = bech32::Bech32Decode(text, 90);
    EXPECT_EQ(dec.encoding, Encoding::BECH32M);
    EXPECT_TRUE(dec.data.empty());
    // Cutting the last character leaves five after the separator, less than a whole checksum.
    EXPECT_EQ(bech32::Bech32Decode(text.substr(0, 10), 90).encoding, Encoding::INVALID);
}

// Bech32ParseText splits without verifying: the six q symbols, each of value 0, come back as
// values. Five symbols are below the minimum of 6 passed in, and an empty prefix signals the
// refusal.
TEST(Bech32, ParseTextKeepsChecksumValues)
{
    const auto [hrp, values] = bech32::Bech32ParseText("AB1QQQQQQ", 90, 6);
    EXPECT_EQ(hrp, "ab");
    EXPECT_EQ(values, std::vector<uint8_t>(6, 0));
    EXPECT_TRUE(bech32::Bech32ParseText("a1qqqqq", 90, 6).first.empty());
}

} // namespace
