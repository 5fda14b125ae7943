/*
 * Feeds literal JSON texts to the reader, the tokenizer and the writer and compares the outcome
 * with fixed expectations. Acceptance tables go through Parses, which drops the parsed value,
 * while tests that look at content go through MustParse, which hands it back. The writer tests
 * build values in code and compare exact bytes, and the last test joins both directions by
 * parsing, writing and parsing again. The tests share no state, so their order does not matter.
 */
#include <json/json_text.h>
#include <json/json_value.h>

#include <gtest/gtest.h>

#include <string>

using namespace std::string_literals;

namespace {

bool Parses(const std::string& text)
{
    JsonValue v;
    return v.ParseJson(text);
}

// A refused text marks the test as failed but does not stop it: EXPECT_TRUE carries on, so the
// caller still gets v and its later expectations run on it.
JsonValue MustParse(const std::string& text)
{
    JsonValue v;
    EXPECT_TRUE(v.ParseJson(text)) << text;
    return v;
}

// Depth 2 gives "[[]]"; depth 0 gives an empty text, which is no document.
std::string Nested(int depth)
{
    return std::string(depth, '[') + std::string(depth, ']');
}

} // namespace

TEST(JsonRead, DocumentAcceptance)
{
    struct Case {
        std::string text;
        bool ok;
    };
    // The s suffix on "1\0" keeps the NUL in the string. Without it the text would end at the NUL
    // and become "1", which is a valid document. In the last UTF-8 row the lead byte C3 is
    // followed by 41, an ASCII letter instead of a continuation byte.
    const Case cases[] = {
        // Whole documents, scalars included.
        {"5", true}, {"-0", true}, {"true", true}, {"null", true}, {"\"s\"", true}, {" {} ", true}, {"[]\n\t\r ", true},
        // Nothing, or not whitespace as JSON defines it.
        {"", false}, {"   ", false}, {"\f1", false}, {"\v1", false},
        // Something after the value.
        {"1 2", false}, {"1,", false}, {"{} []", false}, {"1\0"s, false},
        // Structure.
        {"[1,]", false}, {"{\"a\":1,}", false}, {"[,1]", false}, {"[1,,2]", false}, {"{\"a\" 1}", false},
        {"[1:2]", false}, {"{1:2}", false}, {"[}", false}, {"{]", false}, {"]", false}, {"{\"a\":}", false},
        {"{\"a\"}", false}, {"[1 2]", false}, {"{\"a\":1 \"b\":2}", false}, {":", false},
        {"{\"a\":[1,{\"b\":null}],\"c\":\"d\"}", true},
        // Numbers.
        {"01", false}, {"-01", false}, {"-", false}, {"1.", false}, {".5", false}, {"+1", false}, {"1e", false},
        {"1e+", false}, {"0", true}, {"0.5", true}, {"1e5", true}, {"1E+5", true}, {"1e-05", true}, {"-0.0e0", true},
        // Keywords.
        {"nulls", false}, {"nul", false}, {"tru", false}, {"True", false}, {"[true,false,null]", true},
        // Strings.
        {"\"a\tb\"", false}, {"\"a\nb\"", false}, {"\"\\a\"", false}, {"\"abc", false}, {"\"\\u12\"", false},
        {"\"\\u12G4\"", false}, {"\"\\ud800\"", false}, {"\"\\udc00\"", false}, {"\"\\ud800\\ud800\\udc00\"", false},
        {"\"\\ud800\\u0041\"", false}, {"\"\x7f\"", true},
        // UTF-8.
        {"\"\x80\"", false}, {"\"\xf8\x80\x80\x80\x80\"", false}, {"\"\xff\"", false}, {"\"\xc3\"", false},
        {"\"\xe2\x82\"", false}, {"\"\xc3\xa9\"", true}, {"\"\xc3\x41\"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Parses(c.text), c.ok) << "text: " << c.text;
    }
}

TEST(JsonRead, NestingLimitIs512Containers)
{
    EXPECT_TRUE(Parses(Nested(512)));
    EXPECT_FALSE(Parses(Nested(513)));
    // This text is well formed apart from its depth, with 513 openings, a 1 and 513 closings, so
    // only the limit can refuse it. It shows that objects count towards the limit as arrays do.
    std::string objects;
    for (int i = 0; i < 513; ++i) objects += "{\"k\":";
    objects += "1" + std::string(513, '}');
    EXPECT_FALSE(Parses(objects));
}

TEST(JsonRead, ValuesKeepTextOrderAndDuplicates)
{
    const JsonValue v = MustParse("{\"n\":1E+5,\"k\":1,\"k\":[true,\"x\"],\"e\":{}}");
    // Positions are n=0, k=1, k=2, e=3. Lookup by key stops at the first "k", so the second one
    // can be reached only by its index. The number keeps its spelling, capital E and plus sign
    // included.
    EXPECT_EQ(v["n"].Text(), "1E+5");
    EXPECT_EQ(v.MemberKeys(), (std::vector<std::string>{"n", "k", "k", "e"}));
    EXPECT_EQ(v["k"].AsInt<int>(), 1);
    EXPECT_TRUE(v.ElementAt(2)[0].IsTrue());
    EXPECT_EQ(v.ElementAt(2)[1].get_str(), "x");
    EXPECT_TRUE(v["e"].IsObject());

    JsonValue reused = MustParse("[1]");
    EXPECT_TRUE(reused.ParseJson("\"s\""));
    EXPECT_TRUE(reused.IsString()); // reading replaces the old content
}

TEST(JsonRead, StringEscapesAndUtf8)
{
    struct Case {
        std::string text, value;
    };
    // A surrogate pair joins into one code point: D83D and DE00 give 10000 + (3D << 10) + 200 =
    // 1F600 in hex, which is four bytes in UTF-8.
    const Case cases[] = {
        {"\"\\u00e9\"", "\xc3\xa9"},
        {"\"\\ud83d\\ude00\"", "\xf0\x9f\x98\x80"},
        {"\"\\ud840\\udc00\"", "\xf0\xa0\x80\x80"}, // U+20000
        {"\"\\ud800x\\udc00\"", "x\xf0\x90\x80\x80"},
        {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\/\b\f\n\r\t"},
        {"\"\xc0\x80\"", "\0"s},           // overlong NUL stored in shortest form
        {"\"\\u0000\"", "\0"s},
        {"\"\xf0\x9f\x98\x80\"", "\xf0\x9f\x98\x80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MustParse(c.text).get_str(), c.value) << c.text;
    }
}

TEST(JsonRead, TokenizerReportsKindTextAndConsumed)
{
    std::string text;
    uint32_t consumed;
    // The consumed count includes leading blanks: two spaces and two digits make 4. The number
    // ends at the first letter without an error, and "abc" is left unread.
    const std::string in = "  12abc";
    EXPECT_EQ(JsonNextToken(text, consumed, in.data(), in.data() + in.size()), JsonTokenKind::Number);
    EXPECT_EQ(text, "12");
    EXPECT_EQ(consumed, 4u);
    const std::string ws = " \t";
    EXPECT_EQ(JsonNextToken(text, consumed, ws.data(), ws.data() + ws.size()), JsonTokenKind::None);
    EXPECT_EQ(consumed, 0u);
    const std::string bad = "@";
    EXPECT_EQ(JsonNextToken(text, consumed, bad.data(), bad.data() + bad.size()), JsonTokenKind::Error);
    EXPECT_EQ(consumed, 0u);
}

TEST(JsonWrite, CompactAndIndented)
{
    JsonValue obj(JsonValue::Object);
    obj.AppendMember("a", 1);
    obj.AppendMember("b", JsonValue(JsonValue::Array));
    EXPECT_EQ(obj.WriteJson(), "{\"a\":1,\"b\":[]}");

    JsonValue inner(JsonValue::Array);
    inner.AppendElement(1);
    JsonValue doc(JsonValue::Object);
    doc.AppendMember("a", inner);
    // Indentation is the step times the depth: "a" stands at 2 spaces, the array's element at 4.
    EXPECT_EQ(doc.WriteJson(2), "{\n  \"a\": [\n    1\n  ]\n}");
    EXPECT_EQ(JsonValue(JsonValue::Object).WriteJson(4), "{\n}");
    // The second argument is the level at which the members stand; the closing bracket goes one
    // level less. Here that is (2 - 1) * 4 = 4 spaces, and below, with step 1 and level 3, the
    // member gets 3 spaces and the brace 2.
    EXPECT_EQ(JsonValue(JsonValue::Array).WriteJson(4, 2), "[\n    ]");

    JsonValue one(JsonValue::Object);
    one.AppendMember("k", 1);
    EXPECT_EQ(one.WriteJson(1, 3), "{\n   \"k\": 1\n  }");
    EXPECT_EQ(JsonValue().WriteJson(), "null");
    EXPECT_EQ(JsonValue(false).WriteJson(), "false");
}

TEST(JsonWrite, EscapesControlBytesOnly)
{
    // Byte 7F is escaped although the reader takes it raw; the slash and the UTF-8 bytes pass
    // through as they are.
    EXPECT_EQ(JsonEscape("q\"b\\t\tc\x01/\xc3\xa9\x7f\x0b\x08\x0c\n\r"),
              "q\\\"b\\\\t\\tc\\u0001/\xc3\xa9\\u007f\\u000b\\b\\f\\n\\r");
    EXPECT_EQ(JsonValue("a\"b").WriteJson(), "\"a\\\"b\"");
}

TEST(JsonWrite, RoundTripsThroughReader)
{
    // The text must already be in the writer's own form, with no blanks and the same escapes, or
    // the first comparison would fail. Numbers may have any valid spelling because it is kept.
    const std::string text = "{\"a\":[1,-0.5,1e+21,\"x\\u0001\\n\",{\"b\":null,\"c\":true}],\"d\":\"\xc3\xa9\"}";
    const JsonValue v = MustParse(text);
    EXPECT_EQ(v.WriteJson(), text);
    EXPECT_EQ(MustParse(v.WriteJson(4)).WriteJson(), text);
}
