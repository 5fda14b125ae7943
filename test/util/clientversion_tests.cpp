#include <clientversion.h>
#include <util/strencodings.h>
#include <util/string.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(ClientVersionTest, FullVersionStringIsACopy)
{
    std::string copy{FullVersionString()};
    EXPECT_EQ(copy, "v29.6.1.orrindel20261104");
    copy += "x";
    EXPECT_EQ(FullVersionString(), "v29.6.1.orrindel20261104");
}

TEST(ClientVersionTest, FormatUserAgent)
{
    struct Case {
        int version;
        std::vector<std::string> comments;
        std::string expected;
    };
    const std::vector<Case> cases{
        {NODE_VERSION_NUMBER, {}, "/Tavik:29.6.1/"},
        {NODE_VERSION_NUMBER, {"x"}, "/Tavik:29.6.1(x)/"},
        {NODE_VERSION_NUMBER, {"a", "b c"}, "/Tavik:29.6.1(a; b c)/"},
        {10203, {}, "/Tavik:1.2.3/"},
        {0, {}, "/Tavik:0.0.0/"},
        {NODE_VERSION_NUMBER, {""}, "/Tavik:29.6.1()/"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FormatUserAgent(g_client_name, c.version, c.comments), c.expected);
    }
}

TEST(ClientVersionTest, LicenceTextEndsEachLineAndWrapsWithinTheWidth)
{
    const std::string text{LicenceText()};
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    EXPECT_NE(text.find("This is experimental software.\n"), std::string::npos);
    // Without a translation the holder line lacks the client's developers, so they get a line of their own.
    EXPECT_NE(text.find("The Orrindel developers\n"), std::string::npos);
    EXPECT_NE(text.find("The Tavik developers\n"), std::string::npos);

    // "-version" shows it wrapped at 79 columns: no word is lost and no line is longer.
    const std::string wrapped{WrapParagraph(text, 79, 0)};
    std::vector<std::string> words_before;
    std::vector<std::string> words_after;
    for (const auto& word : util::SplitString(text, " \n")) {
        if (!word.empty()) words_before.push_back(word);
    }
    for (const auto& line : util::SplitString(wrapped, "\n")) {
        EXPECT_LE(line.size(), 79u) << line;
        for (const auto& word : util::SplitString(line, " ")) {
            if (!word.empty()) words_after.push_back(word);
        }
    }
    EXPECT_EQ(words_before, words_after);
    // The text has lines longer than the width, so the wrap did some work.
    EXPECT_NE(wrapped, text);
}

TEST(ClientVersionTest, HolderLinesPrefixEveryLine)
{
    EXPECT_EQ(HolderLines("(c) "), "(c) The Orrindel developers\n(c) The Tavik developers");
}

} // namespace
