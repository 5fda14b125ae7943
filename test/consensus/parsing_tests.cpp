/*
 * Feeds tables of short texts to the script parsing helpers. Const, Func and Expr take a span by
 * reference and move it past what they accept, so a row checks both the returned value and the
 * text still in the span. FindNextChar only reports an index, or -1 when the search ends without a
 * match.
 */
#include <script/parsing.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

std::span<const char> ParsingView(std::string_view s) { return {s.data(), s.size()}; }
std::string ParsingText(std::span<const char> sp) { return std::string(sp.begin(), sp.end()); }

} // namespace

TEST(ParsingConst, ConsumesExactPrefixOnly)
{
    // On a mismatch rest equals the whole text: a failed Const must leave the span as it was, also
    // when the prefix is longer than the text.
    struct Case {
        std::string_view prefix, text;
        bool ok;
        std::string_view rest;
    };
    const Case cases[] = {
        {"pk", "pk(A)", true, "(A)"},
        {"", "abc", true, "abc"},
        {"", "", true, ""},
        {"abcd", "abc", false, "abc"},
        {"pkh", "pk(A)", false, "pk(A)"},
        {"abc", "abc", true, ""},
    };
    for (const auto& c : cases) {
        auto sp = ParsingView(c.text);
        EXPECT_EQ(script::Const(c.prefix, sp), c.ok) << c.prefix << " / " << c.text;
        EXPECT_EQ(ParsingText(sp), c.rest) << c.prefix << " / " << c.text;
    }
}

TEST(ParsingFunc, NarrowsToArgumentsTestingOnlyTheEnds)
{
    // The closing bracket is not paired with the opening one: "a(b)(c)" loses "a(" and the last
    // ")" and leaves "b)(c".
    struct Case {
        std::string_view name, text;
        bool ok;
        std::string_view rest;
    };
    const Case cases[] = {
        {"a", "a(b)(c)", true, "b)(c"},
        {"pk", "pk()", true, ""},
        {"pk", "pk(", false, "pk("},
        {"pk", "pkh(A)", false, "pkh(A)"},
        {"wsh", "wsh(A)x", false, "wsh(A)x"},
        {"wsh", "wsh(pk(A))", true, "pk(A)"},
        {"sh", "wsh(A)", false, "wsh(A)"},
        {"", "(A)", true, "A"},
    };
    for (const auto& c : cases) {
        auto sp = ParsingView(c.text);
        EXPECT_EQ(script::Func(c.name, sp), c.ok) << c.name << " / " << c.text;
        EXPECT_EQ(ParsingText(sp), c.rest) << c.name << " / " << c.text;
    }
}

TEST(ParsingExpr, SplitsAtDepthZeroSeparators)
{
    struct Case {
        std::string_view text, expr, rest;
    };
    // Both bracket kinds share one depth count: in "a(b}c),d" the brace brings the depth back to
    // 0, so the ")" after it ends the expression at "a(b}c".
    const Case cases[] = {
        {"a(b,c),d", "a(b,c)", ",d"},
        {"{A,B},C", "{A,B}", ",C"},
        {")", "", ")"},
        {"", "", ""},
        {"a(b", "a(b", ""},
        {"pk(A)}", "pk(A)", "}"},
        {"a(b}c),d", "a(b}c", "),d"},
        {"x,y", "x", ",y"},
    };
    for (const auto& c : cases) {
        auto sp = ParsingView(c.text);
        EXPECT_EQ(ParsingText(script::Expr(sp)), c.expr) << c.text;
        EXPECT_EQ(ParsingText(sp), c.rest) << c.text;
    }
}

TEST(ParsingFindNextChar, StaysInsideTheCurrentGroup)
{
    EXPECT_EQ(script::FindNextChar(ParsingView("1,pk(A),pk(B))"), ','), 1);
    EXPECT_EQ(script::FindNextChar(ParsingView("x)y"), 'y'), -1);
    // The wanted character is compared before an unmatched ")" ends the search, so looking for ")"
    // itself finds index 2.
    EXPECT_EQ(script::FindNextChar(ParsingView("ab)c"), ')'), 2);
    EXPECT_EQ(script::FindNextChar(ParsingView(""), ','), -1);
    EXPECT_EQ(script::FindNextChar(ParsingView("abc"), ','), -1);
    EXPECT_EQ(script::FindNextChar(ParsingView("abc"), 'c'), 2);
}

TEST(ParsingFindNextChar, ViewTooLongForA32BitIndexGivesMinusOne)
{
    // The length alone decides; the bytes are never read, so a view over a small buffer is enough to show that
    // 2^31 and 2^32 + 1 characters (which would wrap to a small count) give no position.
    static const char buf[4] = {',', ',', ',', ','};
    EXPECT_EQ(script::FindNextChar(std::span<const char>(buf, size_t{1} << 31), ','), -1);
    EXPECT_EQ(script::FindNextChar(std::span<const char>(buf, (size_t{1} << 32) + 1), ','), -1);
    // The same buffer at its true length finds the comma at 0, so the length alone caused the -1
    // results above.
    EXPECT_EQ(script::FindNextChar(std::span<const char>(buf, 4), ','), 0);
}
