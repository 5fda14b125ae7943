/*
 * Checks string splitting, lenient hex parsing, big-endian writing, map lookup, regex replacement
 * and the hashing of strings. The splitting functions share one table, so that the owning, view,
 * span and single-character forms are held to the same pieces. Other tests compare addresses, to
 * show that a result points into the caller's data.
 */
#include <util/string.h>

#include <hash.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The input and separators can be views because the table fills them from string literals, which
// live as long as the program.
struct SplitCase {
    std::string_view input;
    std::string_view separators;
    std::vector<std::string> pieces;
};

// Each separator character found ends a piece, so n of them give n + 1 pieces, some perhaps empty.
// Empty input thus gives one empty piece, and an empty separator set gives the input whole.
const SplitCase SPLIT_CASES[]{
    {"", "/", {""}},
    {"a", "/", {"a"}},
    {"a/", "/", {"a", ""}},
    {"/a", "/", {"", "a"}},
    {"a//b", "/", {"a", "", "b"}},
    {"a/b", "", {"a/b"}},
    {"a,b;c", ",;", {"a", "b", "c"}},
    {"a,b;c", ";;,", {"a", "b", "c"}}, // a set: order and repeats do not matter
    {"OP_DUP\tOP_HASH160 x\ny", " \t\n", {"OP_DUP", "OP_HASH160", "x", "y"}},
    {" a ", " ", {"", "a", ""}}, // nothing trimmed
};

} // namespace

TEST(SplitString, EveryInstanceYieldsThePiecesOfTheTable)
{
    for (const SplitCase& c : SPLIT_CASES) {
        SCOPED_TRACE(std::string{c.input} + " on '" + std::string{c.separators} + "'");
        EXPECT_EQ(util::SplitString(c.input, c.separators), c.pieces);

        std::vector<std::string> from_views;
        for (std::string_view piece : util::SplitStringView(c.input, c.separators)) from_views.emplace_back(piece);
        EXPECT_EQ(from_views, c.pieces);

        std::vector<std::string> from_spans;
        for (std::span<const char> piece : util::SplitStringView<std::span<const char>>(c.input, c.separators)) {
            from_spans.emplace_back(piece.begin(), piece.end());
        }
        EXPECT_EQ(from_spans, c.pieces);

        // SplitOnCharacter takes one character, so rows with no separator or several do not apply
        // to it.
        if (c.separators.size() == 1) {
            EXPECT_EQ(util::SplitOnCharacter(c.input, c.separators[0]), c.pieces);
        }
    }
}

TEST(SplitString, ViewPiecesPointIntoTheInput)
{
    // The text is a named string because the pieces hold no characters of their own and need it
    // alive. "0h" starts at offset 4 and "1" at offset 7.
    const std::string text{"key/0h/1"};
    const auto views = util::SplitStringView(text, "/");
    ASSERT_EQ(views.size(), 3u);
    EXPECT_EQ(views[0].data(), text.data());
    EXPECT_EQ(views[2].data(), text.data() + 7);
    const auto spans = util::SplitStringView<std::span<const char>>(text, "/");
    EXPECT_EQ(spans[1].data(), text.data() + 4);
    EXPECT_EQ(spans[1].size(), 2u);
}

// The result alone cannot tell valid empty text from bad text; TryParseHexBytes keeps the two
// apart.
TEST(ParseHexBytes, EmptyAndInvalidTextBothGiveNoBytes)
{
    EXPECT_EQ(ParseHexBytes("00ff10"), (std::vector<uint8_t>{0x00, 0xff, 0x10}));
    EXPECT_TRUE(ParseHexBytes("").empty());
    EXPECT_TRUE(ParseHexBytes("0g").empty());
    EXPECT_TRUE(ParseHexBytes("abc").empty());
}

TEST(WriteBigEndian16, HighByteFirst)
{
    // The third byte is a guard: it must still be 0xee, which shows that just two bytes are
    // written.
    uint8_t buf[3]{0xee, 0xee, 0xee};
    WriteBigEndian16(buf, 0x1234);
    EXPECT_EQ(buf[0], 0x12);
    EXPECT_EQ(buf[1], 0x34);
    EXPECT_EQ(buf[2], 0xee);
}

TEST(FindMapValue, ExactKeysOnly)
{
    const std::map<std::string, int> settings{{"includeconf", 1}, {"include", 2}, {"includeconfx", 3}};
    const int* found = util::FindMapValue(settings, "includeconf");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(*found, 1);
    // The pointer leads to the value stored in the map, not to a copy, so it is good only while
    // that entry exists.
    EXPECT_EQ(found, &settings.at("includeconf"));
    EXPECT_EQ(util::FindMapValue(settings, "includec"), nullptr); // a prefix of a present key
    EXPECT_EQ(util::FindMapValue(settings, "absent"), nullptr);
    EXPECT_EQ(util::FindMapValue(std::map<std::string, int>{}, ""), nullptr);
}

TEST(ReplaceAllRegexLiteral, OutsideValuesAreInsertedUnchanged)
{
    // A notify command with a placeholder; the value stands for text that came from outside.
    for (const std::string value : {"$&", "$1", "$$", "$`", "$'", "a$&b$0$99", "plain"}) {
        SCOPED_TRACE(value);
        std::string cmd{"echo %s > /tmp/x %s"};
        // In a regex format string "$&" means the match and "$1" a group. Here such text must
        // arrive as it stands, at both placeholders.
        ReplaceAllRegexLiteral(cmd, "%s", value);
        EXPECT_EQ(cmd, "echo " + value + " > /tmp/x " + value);
    }
    // The format form expands the same values: "$`" pulls in the text before the match.
    std::string expanded{"rm -rf / ; %s"};
    ReplaceAllRegex(expanded, "%s", "$`");
    // The text before the match is "rm -rf / ; ", so expanding the value repeats it where "%s"
    // stood.
    EXPECT_EQ(expanded, "rm -rf / ; rm -rf / ; ");

    std::string unchanged{"a%sb"};
    // An empty pattern would match at every position, so an empty search text has to leave the
    // string unchanged.
    ReplaceAllRegexLiteral(unchanged, "", "x");
    EXPECT_EQ(unchanged, "a%sb");
}

TEST(HashWriter, StringIsLengthPrefixed)
{
    // Message signing hashes the prefix and then the message as CompactSize length plus bytes.
    const std::string message{"hello"};
    HashWriter with_string;
    with_string << message;
    HashWriter by_hand;
    // Lengths below 253 take a single byte in CompactSize, so the prefix for "hello" is just 5.
    // The raw write adds no length of its own.
    const uint8_t framed[]{5, 'h', 'e', 'l', 'l', 'o'};
    by_hand.write(std::as_bytes(std::span{framed}));
    EXPECT_EQ(with_string.GetHash(), by_hand.GetHash());
}
