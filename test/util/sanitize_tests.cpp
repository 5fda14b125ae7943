/*
 * Checks the string helpers that filter, wrap, trim, change case and replace, along with the texts
 * made from system error codes. Most tests compare one call with a literal result. The set
 * membership test instead works out its expectation for all 256 byte values, so an extra or lost
 * character in any set shows up.
 */
#include <util/strencodings.h>
#include <util/string.h>
#include <util/syserror.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

TEST(FilterSafeChars, DropsWhatIsNotInTheSet)
{
    EXPECT_EQ(FilterSafeChars("getdata"), "getdata");
    EXPECT_EQ(FilterSafeChars("a<b>c"), "abc");
    EXPECT_EQ(FilterSafeChars("tab\tx"), "tabx");
    // The filter works on bytes, so both bytes of the UTF-8 letter are dropped.
    EXPECT_EQ(FilterSafeChars("caf\xC3\xA9"), "caf");
    EXPECT_EQ(FilterSafeChars(""), "");
    // The explicit length keeps the zero byte in the input; without it the string would end after
    // "a".
    EXPECT_EQ(FilterSafeChars(std::string("a\0b", 3)), "ab");
}

TEST(FilterSafeChars, EscapesWhenAsked)
{
    EXPECT_EQ(FilterSafeChars("a!b", SafeSet::Default, true), "a%21b");
    EXPECT_EQ(FilterSafeChars("50%", SafeSet::Default, true), "50%");
    EXPECT_EQ(FilterSafeChars("x\"y", SafeSet::Default, true), "x%22y");
    // Where char is signed this byte is negative, so two clean hex digits require it to be treated
    // as unsigned.
    EXPECT_EQ(FilterSafeChars("\xE9", SafeSet::Default, true), "%E9");
    EXPECT_EQ(FilterSafeChars(std::string(1, '\0'), SafeSet::Default, true), "%00");
}

// Each set is the letters and digits plus exactly its extra characters.
TEST(FilterSafeChars, SetMembershipOverAllBytes)
{
    const std::string base = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string printable;
    // 0x20 to 0x7e are the printable ASCII characters, from space to tilde.
    for (int c = 0x20; c <= 0x7e; ++c) printable += static_cast<char>(c);
    const std::pair<SafeSet, std::string> sets[] = {
        {SafeSet::Default, base + " .,;-_/:?@()"},
        {SafeSet::UserAgentComment, base + " .,;-_?@"},
        {SafeSet::Narrow, base + ".-_"},
        {SafeSet::Uri, base + "!*'();:@&=+$,/?#[]-_.~%"},
        {SafeSet::Printable, printable},
    };
    std::string all;
    // The counter is an int because a char could never reach 256 and the loop would not end.
    for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
    for (const auto& [set, members] : sets) {
        // Built by walking the input in order, so the order in which a set's members are written
        // above does not matter.
        std::string expected;
        for (const char c : all) {
            if (members.find(c) != std::string::npos) expected += c;
        }
        EXPECT_EQ(FilterSafeChars(all, set), expected) << static_cast<int>(set);
    }
    EXPECT_EQ(FilterSafeChars("<script>\n", SafeSet::Printable), "<script>");
    EXPECT_EQ(FilterSafeChars("a/b(c", SafeSet::UserAgentComment), "abc");
    EXPECT_EQ(FilterSafeChars("%2F[::1]", SafeSet::Uri), "%2F[::1]");
}

TEST(WrapParagraph, Cases)
{
    // A line may fill the width exactly: "aaa bbb" takes 7 of 7. The indent counts towards the
    // width, so "  ccc" is 5 and adding " ddd" would make 9, which forces another break. A word
    // longer than the width stays whole. A newline already in the input starts a fresh line
    // without indent.
    const struct {
        const char* in;
        size_t width;
        size_t indent;
        const char* out;
    } cases[] = {
        {"aaa bbb ccc ddd", 7, 2, "aaa bbb\n  ccc\n  ddd"},
        {"aaa bbb ccc ddd", 8, 0, "aaa bbb\nccc ddd"},
        {"abcdefghij klm", 5, 2, "abcdefghij\n  klm"},
        {"one\ntwo three four", 9, 3, "one\ntwo three\n   four"},
        {"", 10, 2, ""},
        {"short\n", 10, 2, "short\n"},
        {"abcdefghij", 4, 0, "abcdefghij"},
    };
    for (const auto& c : cases) EXPECT_EQ(WrapParagraph(c.in, c.width, c.indent), c.out) << c.in;
}

TEST(WrapParagraphDeathTest, WidthBelowIndentStops)
{
    EXPECT_DEATH(WrapParagraph("x", 2, 3), "width >= indent");
}

TEST(CaseConversion, AsciiOnly)
{
    EXPECT_EQ(ToLowerAscii("AbC-\xC3\x84"), "abc-\xC3\x84");
    EXPECT_EQ(ToUpperAscii("x1y"), "X1Y");
    // These four characters sit directly beside the ranges A-Z and a-z in ASCII, so a range check
    // that is off by one would change them.
    EXPECT_EQ(ToUpperAscii("@[`{"), "@[`{");
    EXPECT_EQ(CapitalizeFirst("blockchain"), "Blockchain");
    EXPECT_EQ(CapitalizeFirst("1abc"), "1abc");
    EXPECT_EQ(CapitalizeFirst("Abc"), "Abc");
    EXPECT_EQ(CapitalizeFirst(""), "");
}

TEST(ReplaceAllRegex, Placeholders)
{
    std::string cmd = "cmd %s %s";
    ReplaceAllRegex(cmd, "%s", "ab");
    EXPECT_EQ(cmd, "cmd ab ab");
    std::string unchanged = "a%sb";
    // An empty search string must leave the text alone, although an empty pattern would match at
    // every position.
    ReplaceAllRegex(unchanged, "", "x");
    EXPECT_EQ(unchanged, "a%sb");
    std::string doubled = "x-y";
    // The replacement is a format, not literal text: $& stands for the match, so one dash becomes
    // two.
    ReplaceAllRegex(doubled, "-", "$&$&");
    EXPECT_EQ(doubled, "x--y");
    std::string quoted = "pa\"ss";
    ReplaceAllRegex(quoted, "\"", "\\\"");
    EXPECT_EQ(quoted, "pa\\\"ss");
}

TEST(ClearAndRelease, FreesTheStorage)
{
    std::vector<uint8_t> buffer;
    // Reserving far more than is used makes the capacity check meaningful, since clear() alone
    // would keep the storage.
    buffer.reserve(4096);
    buffer.resize(10);
    ClearAndRelease(buffer);
    EXPECT_EQ(buffer.size(), 0u);
    EXPECT_EQ(buffer.capacity(), 0u);
}

TEST(TrimStringView, Whitespace)
{
    // Only the ends are trimmed; the space inside "b c" stays.
    EXPECT_EQ(TrimStringView(" \t\r\n\v\fab c \n"), "ab c");
    EXPECT_EQ(TrimStringView("   "), "");
}

TEST(SystemErrorString, KnownAndUnknownCodes)
{
    const std::string no_file = SystemErrorString(ENOENT);
    EXPECT_EQ(no_file, "No such file or directory (2)");
    EXPECT_EQ(SystemErrorString(-12345), "Unknown error (-12345)");
    EXPECT_EQ(SocketErrorString(99999), "Unknown error (99999)");
    // On POSIX systems socket errors are ordinary errno values, so both functions must agree.
    EXPECT_EQ(SocketErrorString(ECONNREFUSED), SystemErrorString(ECONNREFUSED));
}
