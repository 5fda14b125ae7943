/*
 * Pins down how a JSON value behaves as a container, as a number holder and as pre-rendered text.
 * Number tests compare stored text as well as converted values, since a number is kept as its
 * spelling. Container tests build values member by member and check order, repeated keys and the
 * state after a failed or moved-from operation. The pre-rendered tests build a tree and a text
 * form of it side by side, apply the same reads and changes to both, and expect the same output.
 * For these, the order of calls matters, because reading a text form turns it into its tree while
 * writing does not.
 */
#include <json/json_value.h>

#include <json/failing_allocation.h>
#include <json/json_text.h>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <string>

namespace {

// Runs f and returns the message of what it threw, or the marker "<no error>" when it returned
// normally. The integer table compares against that exact marker, so the two must change together.
// Something thrown that is not a std::exception passes through to the test.
template <typename F>
std::string ErrorOf(F&& f)
{
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no error>";
}

// Builds a number from raw text without a grammar check. The integer table relies on this: it
// makes values from "" and "-" outside ErrorOf, where an exception would end the test.
// SetNumberText, by contrast, refuses such text.
JsonValue Num(const std::string& text) { return JsonValue(JsonValue::Number, text); }

} // namespace

TEST(JsonValue, DefaultIsNullAndLookupsGiveSharedNull)
{
    JsonValue v;
    EXPECT_TRUE(v.IsNull());
    EXPECT_EQ(v.Size(), 0u);
    // Addresses are compared, not values: a failed lookup must return a reference to the one
    // shared null, so the result stays valid and needs no allocation of its own.
    EXPECT_EQ(&v.ElementAt(0), &g_null_json_value);

    for (JsonValue other : {JsonValue(JsonValue::Array), JsonValue("text"), JsonValue()}) {
        // Lookup by key on an array, a string or a null does not throw; it gives the same shared
        // null as a missing member.
        EXPECT_EQ(&other.LookupKey("a"), &g_null_json_value);
        EXPECT_EQ(&other.MemberByKey("a"), &g_null_json_value);
        EXPECT_FALSE(other.HasKey("a"));
    }
}

TEST(JsonValue, BoolTextAndTruth)
{
    // A bool is held as text too, "1" for true and the empty text for false, which is why Text()
    // on false gives nothing and not "false".
    JsonValue f(false);
    EXPECT_TRUE(f.IsBool());
    EXPECT_EQ(f.Text(), "");
    EXPECT_FALSE(f.AsBool());
    EXPECT_FALSE(f.IsTrue());
    JsonValue t(true);
    EXPECT_EQ(t.Text(), "1");
    EXPECT_TRUE(t.IsTrue());
    // Any text other than "1" reads as false, and is written as false.
    JsonValue odd(JsonValue::Bool, "yes");
    EXPECT_FALSE(odd.AsBool());
    EXPECT_EQ(odd.WriteJson(), "false");
}

TEST(JsonValue, ObjectMembersKeepOrderAndFirstKeyWins)
{
    JsonValue obj(JsonValue::Object);
    // PutMember looks for the key and replaces the first match, so the size stays 2 and "a" keeps
    // its place. AppendMember does not look, so the later append makes the members a=3, b=2, a=4.
    obj.AppendMember("a", 1);
    obj.AppendMember("b", 2);
    obj.PutMember("a", 3); // replaced in place
    EXPECT_EQ(obj.MemberKeys(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(obj["a"].AsInt<int>(), 3);
    obj.AppendMember("a", 4); // a second member with the same key
    EXPECT_EQ(obj.Size(), 3u);
    EXPECT_EQ(obj["a"].AsInt<int>(), 3);
    EXPECT_EQ(obj.ElementAt(2).AsInt<int>(), 4);

    // The target map is emptied before it is filled: "stale" is gone and only a and b remain. A
    // value that is not an object leaves the map as it was.
    std::map<std::string, JsonValue> map{{"stale", JsonValue(1)}};
    obj.MembersToMap(map);
    EXPECT_EQ(map.size(), 2u);
    EXPECT_EQ(map["a"].AsInt<int>(), 4); // the last repeated key wins in the map
    std::map<std::string, JsonValue> untouched{{"keep", JsonValue(1)}};
    JsonValue(JsonValue::Array).MembersToMap(untouched);
    EXPECT_EQ(untouched.size(), 1u);

    JsonValue other(JsonValue::Object);
    other.AppendMember("b", "x");
    other.AppendMember("c", true);
    // Merging adds the other object's members at the end without joining equal keys. The merged-in
    // "b" comes second, so a lookup still finds the number 2 and not "x".
    obj.MergeMembers(std::move(other));
    EXPECT_EQ(obj.MemberKeys(), (std::vector<std::string>{"a", "b", "a", "b", "c"}));
    EXPECT_EQ(obj["b"].AsInt<int>(), 2);

    // The check looks at the first member of each key. A missing key fails even when the wanted
    // kind is null, so absent and null differ here. An empty list of wishes passes for an object,
    // but an array fails before the list matters.
    EXPECT_TRUE(obj.CheckObjectKinds({{"a", JsonValue::Number}, {"c", JsonValue::Bool}}));
    EXPECT_FALSE(obj.CheckObjectKinds({{"b", JsonValue::String}})); // first "b" is a number
    EXPECT_FALSE(obj.CheckObjectKinds({{"zz", JsonValue::Null}}));
    EXPECT_TRUE(obj.CheckObjectKinds({}));
    EXPECT_FALSE(JsonValue(JsonValue::Array).CheckObjectKinds({}));
}

TEST(JsonValue, KindErrorsCarryExactMessages)
{
    // The whole message is compared, including the names of both kinds, so a change of wording
    // breaks these tests.
    EXPECT_EQ(ErrorOf([] { JsonValue().get_str(); }), "JSON value of type null is not of expected type string");
    EXPECT_EQ(ErrorOf([] { JsonValue(5).get_str(); }), "JSON value of type number is not of expected type string");
    EXPECT_EQ(ErrorOf([] { JsonValue(JsonValue::Array).AppendMember("k", 1); }),
              "JSON value of type array is not of expected type object");
    EXPECT_EQ(ErrorOf([] { JsonValue("s").MemberValues(); }), "JSON value is not an object or array as expected");
    EXPECT_THROW(JsonValue().AppendElement(1), JsonValue::type_error);

    JsonValue arr(JsonValue::Array);
    arr.AppendElement(1);
    EXPECT_THROW(arr.AppendMember("k", 2), JsonValue::type_error);
    EXPECT_EQ(arr.Size(), 1u); // a failed check changes nothing
}

TEST(JsonValue, IntegerGettersRange)
{
    struct Case {
        const char* text;
        bool int_ok, i64_ok, u16_ok, u64_ok;
    };
    // The rows sit on both sides of the limits of the types, such as 65535 and 65536 for uint16_t.
    // The unsigned getters refuse a minus sign even on "-0", while the signed ones read it as 0.
    // Fractions and exponents are refused even if the value is whole, as in "1.0" and "1e3".
    // Leading zeros pass, because the getter does not apply the JSON number grammar.
    const Case cases[] = {
        {"0", true, true, true, true},
        {"2147483647", true, true, false, true},
        {"2147483648", false, true, false, true},
        {"-2147483648", true, true, false, false},
        {"-2147483649", false, true, false, false},
        {"65535", true, true, true, true},
        {"65536", true, true, false, true},
        {"9223372036854775807", false, true, false, true},
        {"-9223372036854775808", false, true, false, false},
        {"9223372036854775808", false, false, false, true},
        {"18446744073709551615", false, false, false, true},
        {"18446744073709551616", false, false, false, false},
        {"-0", true, true, false, false},
        {"1e3", false, false, false, false},
        {"1.0", false, false, false, false},
        {"-", false, false, false, false},
        {"", false, false, false, false},
        {"+1", false, false, false, false},
        {"007", true, true, true, true},
    };
    for (const auto& c : cases) {
        const JsonValue v = Num(c.text);
        EXPECT_EQ(ErrorOf([&] { v.AsInt<int>(); }) == "<no error>", c.int_ok) << c.text;
        EXPECT_EQ(ErrorOf([&] { v.AsInt<int64_t>(); }) == "<no error>", c.i64_ok) << c.text;
        EXPECT_EQ(ErrorOf([&] { v.AsInt<uint16_t>(); }) == "<no error>", c.u16_ok) << c.text;
        EXPECT_EQ(ErrorOf([&] { v.AsInt<uint64_t>(); }) == "<no error>", c.u64_ok) << c.text;
    }
    // Written as a subtraction because 2147483648 does not fit an int, so the literal with a minus
    // sign in front would have a wider type.
    EXPECT_EQ(Num("-2147483648").AsInt<int>(), -2147483647 - 1);
    EXPECT_EQ(Num("-9223372036854775808").AsInt<int64_t>(), INT64_MIN);
    EXPECT_EQ(Num("18446744073709551615").AsInt<uint64_t>(), UINT64_MAX);
    EXPECT_EQ(Num("-0").AsInt<int>(), 0);
    EXPECT_EQ(ErrorOf([] { Num("2147483648").AsInt<int>(); }), "JSON integer out of range");
}

TEST(JsonValue, RealGetterAndSetter)
{
    struct Case {
        double value;
        const char* text;
    };
    // The texts are those of 16 significant digits in the style of printf's %.16g.
    // 123456789.123456789 keeps nine digits before the point and seven after it. 1e15 needs 16
    // digits and is written out, while 1e16 would need 17 and gets an exponent.
    const Case cases[] = {
        {0.1, "0.1"}, {1.0, "1"}, {1e16, "1e+16"}, {1e-5, "1e-05"}, {123456789.123456789, "123456789.1234568"},
        {1e21, "1e+21"}, {-2.5, "-2.5"}, {0.0, "0"}, {1e15, "1000000000000000"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(JsonValue(c.value).Text(), c.text);
    }
    // The message quotes "nan", so the value is turned into text first and then refused as a
    // number. Infinity is refused as well, since JSON has no spelling for either.
    EXPECT_EQ(ErrorOf([] { JsonValue(std::nan("")); }), "The string 'nan' is not a valid JSON number");
    EXPECT_THROW(JsonValue{HUGE_VAL}, std::runtime_error);

    EXPECT_EQ(Num("0.1").AsReal(), 0.1);
    // 1e400 is valid as number text but exceeds the largest double, about 1.8e308, so the failure
    // shows up on reading and not on construction.
    EXPECT_EQ(ErrorOf([] { Num("1e400").AsReal(); }), "JSON double out of range");

    // Left without a value on purpose of the calls below: it is read only after the one call that
    // succeeds.
    double out;
    EXPECT_FALSE(ParseJsonDouble("", out));
    EXPECT_FALSE(ParseJsonDouble(" 1", out));
    EXPECT_FALSE(ParseJsonDouble("1\n", out));
    // The explicit length keeps the NUL in the string; the parser must take the whole text or
    // fail, not stop at the NUL after a good "1".
    EXPECT_FALSE(ParseJsonDouble(std::string("1\0", 2), out));
    EXPECT_FALSE(ParseJsonDouble("0x10", out));
    EXPECT_FALSE(ParseJsonDouble("1.5abc", out));
    EXPECT_TRUE(ParseJsonDouble("-1.5e3", out));
    EXPECT_EQ(out, -1500.0);
}

TEST(JsonValue, NumberTextValidation)
{
    for (const char* bad : {"", "-", "01", "1.", ".5", "+1", "12abc", " 12", "12 ", "1e", "--1", "0x1"}) {
        // Starting from 7 shows that the text is checked before anything is stored: after the
        // refusal the value still reads "7".
        JsonValue v(7);
        EXPECT_EQ(ErrorOf([&] { v.SetNumberText(bad); }), std::string("The string '") + bad + "' is not a valid JSON number")
            << bad;
        EXPECT_EQ(v.Text(), "7"); // unchanged
    }
    for (const char* good : {"0", "-0", "1.5e-7", "1E+2", "12"}) {
        JsonValue v;
        v.SetNumberText(good);
        EXPECT_TRUE(v.IsNumber());
        EXPECT_EQ(v.Text(), good);
    }
}

TEST(JsonValue, IntegerConstructorsWriteDecimal)
{
    EXPECT_EQ(JsonValue(int64_t{-42}).Text(), "-42");
    // This value does not fit int64_t, so unsigned input needs a path of its own. INT64_MIN below
    // has no positive counterpart in its type, so negating it before writing the digits would
    // overflow.
    EXPECT_EQ(JsonValue(uint64_t{18446744073709551615ULL}).Text(), "18446744073709551615");
    EXPECT_EQ(JsonValue(INT64_MIN).Text(), "-9223372036854775808");
    // uint8_t is a character type, so it must be written as the number 200 and not as one byte.
    EXPECT_EQ(JsonValue(uint8_t{200}).Text(), "200");
    EXPECT_EQ(JsonValue(0).Text(), "0");
    EXPECT_TRUE(JsonValue(uint32_t{7}).IsNumber());
    JsonValue replaced{"text"};
    replaced.SetInt64(-1);
    EXPECT_TRUE(replaced.IsNumber());
    EXPECT_EQ(replaced.WriteJson(), "-1");
}

TEST(JsonValue, MoveLeavesKindWithEmptyContent)
{
    JsonValue s("payload");
    JsonValue t(std::move(s));
    EXPECT_EQ(t.get_str(), "payload");
    EXPECT_TRUE(s.IsString()); // NOLINT(bugprone-use-after-move): the moved-from state is specified
    EXPECT_EQ(s.Text(), "");

    JsonValue arr(JsonValue::Array);
    arr.AppendElement("x");
    // The copy is taken before the move and must stand on its own: it still has one element once
    // arr has been emptied.
    JsonValue copy = arr;
    JsonValue moved = std::move(arr);
    EXPECT_TRUE(arr.IsArray()); // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(arr.Size(), 0u);
    EXPECT_EQ(copy.Size(), 1u);
    EXPECT_EQ(moved[0].get_str(), "x");
}

TEST(JsonValue, AMemberWhoseValueCannotBeAddedTakesItsKeyBackOut)
{
    JsonValue obj(JsonValue::Object);
    obj.AppendMember("a", 1);
    // The key and the value are made before the counter is armed, so their own allocations are not
    // counted. They are then moved into the call so that copying them does not use up the one
    // allowed allocation.
    std::string key{"b"};
    JsonValue value{2};
    // The call's first allocation grows the keys, its second the values: that one fails.
    bool failed{false};
    try {
        // The guard lives only inside the try block. Unwinding destroys it before the handler
        // runs, so allocations made by the checks below are not affected.
        const json_test::FailingAllocation failing{/*allowed=*/1};
        obj.AppendMember(std::move(key), std::move(value));
    } catch (const std::bad_alloc&) {
        failed = true;
    }
    ASSERT_TRUE(failed);
    // Keys and values must stay equally many. If "b" stayed behind, the keys would be a, b, c
    // against the values 1, 3, and a lookup of "c" would point past the values.
    EXPECT_EQ(obj.MemberKeys().size(), obj.Size());
    EXPECT_EQ(obj.WriteJson(), R"({"a":1})");
    obj.AppendMember("c", 3);
    EXPECT_EQ(obj["c"].AsInt<int>(), 3);
    EXPECT_EQ(obj.WriteJson(), R"({"a":1,"c":3})");
}

namespace {

/** A tree with every kind of member, and its compact text. */
JsonValue SampleTree()
{
    // Other tests rely on the layout: "s" stands at index 0 and again at 6, so first-key lookup
    // can be told from last, and the array "a" is at index 4, which one reader opens by number.
    // "-1.50" keeps its last zero only if the number's text is carried through unchanged, and the
    // strings hold a quote, a backslash, a newline and UTF-8 that the writer has to treat
    // correctly.
    JsonValue inner(JsonValue::Array);
    inner.AppendElement("d\"e\\f");
    inner.AppendElement(JsonValue(JsonValue::Object));
    JsonValue tree(JsonValue::Object);
    tree.AppendMember("s", "caf\xc3\xa9\n");
    tree.AppendMember("n", Num("-1.50"));
    tree.AppendMember("t", true);
    tree.AppendMember("z", JsonValue{});
    tree.AppendMember("a", std::move(inner));
    tree.AppendMember("e", JsonValue(JsonValue::Array));
    tree.AppendMember("s", "again");
    return tree;
}

} // namespace

TEST(JsonValue, APreRenderedValueWritesItsTextAndReadsAsItsTree)
{
    const JsonValue tree{SampleTree()};
    const std::string text{tree.WriteJson()};
    const JsonValue held{JsonValue::PreRendered(JsonValue::Object, text)};
    // Asking for the kind does not read the text back, so the next check still finds the text
    // form.
    EXPECT_TRUE(held.IsObject());
    EXPECT_TRUE(held.IsPreRendered());
    EXPECT_EQ(held.WriteJson(), text);
    // Indented, inside a container, and copied, it writes what the tree writes, and stays text.
    EXPECT_EQ(held.WriteJson(4), tree.WriteJson(4));
    JsonValue outer(JsonValue::Array);
    outer.AppendElement(held);
    outer.AppendElement(JsonValue::PreRendered(JsonValue::Array, "[]"));
    JsonValue outer_tree(JsonValue::Array);
    outer_tree.AppendElement(tree);
    outer_tree.AppendElement(JsonValue(JsonValue::Array));
    // The outer array is compared with one built from trees, compact and indented, so nested text
    // must be laid out at its depth in the container and not as if it stood alone.
    EXPECT_EQ(outer.WriteJson(), outer_tree.WriteJson());
    EXPECT_EQ(outer.WriteJson(2), outer_tree.WriteJson(2));
    EXPECT_TRUE(held.IsPreRendered());

    // Each reader sees the tree: the first one reads the text back (a const value too).
    const std::vector<std::function<void(const JsonValue&, const JsonValue&)>> readers{
        [](const JsonValue& v, const JsonValue& t) { EXPECT_EQ(v.Size(), t.Size()); },
        [](const JsonValue& v, const JsonValue& t) { EXPECT_EQ(v["s"].get_str(), t["s"].get_str()); },
        [](const JsonValue& v, const JsonValue& t) { EXPECT_EQ(v.MemberKeys(), t.MemberKeys()); },
        [](const JsonValue& v, const JsonValue& t) { EXPECT_EQ(v[4].Size(), t[4].Size()); },
        [](const JsonValue& v, const JsonValue&) { EXPECT_TRUE(v.HasKey("z")); },
        [](const JsonValue& v, const JsonValue&) { EXPECT_EQ(v.Text(), ""); },
        [](const JsonValue& v, const JsonValue&) { EXPECT_TRUE(v.CheckObjectKinds({{"t", JsonValue::Bool}})); },
        [](const JsonValue& v, const JsonValue& t) {
            std::map<std::string, JsonValue> a, b;
            v.MembersToMap(a);
            t.MembersToMap(b);
            EXPECT_EQ(a.size(), b.size());
        },
    };
    for (size_t i = 0; i < readers.size(); ++i) {
        // A fresh copy for each reader, since the first read turns a value into its tree, even
        // through a const reference. With one shared value, only the first reader would meet the
        // text form.
        const JsonValue copy{held};
        readers[i](copy, tree);
        EXPECT_FALSE(copy.IsPreRendered()) << i;
        EXPECT_EQ(copy.WriteJson(), text) << i;
        // Output must not change with the form: the tree that was read back writes the same
        // compact and indented text as before.
        EXPECT_EQ(copy.WriteJson(4), tree.WriteJson(4)) << i;
    }

    // Writers read back first and then change the tree.
    JsonValue appended{held};
    appended.AppendMember("x", 1);
    JsonValue put{held};
    put.PutMember("s", 2);
    JsonValue merged(JsonValue::Object);
    // The source of this merge is pre-rendered and the target is empty, so the result must write
    // exactly the source's text.
    merged.MergeMembers(held);
    JsonValue tree_appended{tree};
    tree_appended.AppendMember("x", 1);
    JsonValue tree_put{tree};
    tree_put.PutMember("s", 2);
    EXPECT_EQ(appended.WriteJson(), tree_appended.WriteJson());
    EXPECT_EQ(put.WriteJson(), tree_put.WriteJson());
    EXPECT_EQ(merged.WriteJson(), text);
    JsonValue elements{JsonValue::PreRendered(JsonValue::Array, "[1,\"x\"]")};
    elements.AppendElement(true);
    EXPECT_EQ(elements.WriteJson(), "[1,\"x\",true]");

    // Moved, it leaves an empty value of its kind; replaced, it is no text any more.
    JsonValue source{held};
    const JsonValue moved{std::move(source)};
    EXPECT_TRUE(moved.IsPreRendered());
    EXPECT_FALSE(source.IsPreRendered()); // NOLINT(bugprone-use-after-move): the moved-from state is specified
    EXPECT_EQ(source.WriteJson(), "{}");
    JsonValue replaced{held};
    // Setting a number has to drop the held text along with the kind, or the old object would
    // still be written.
    replaced.SetInt64(5);
    EXPECT_FALSE(replaced.IsPreRendered());
    EXPECT_EQ(replaced.WriteJson(), "5");
}

TEST(JsonValue, CompactedValuesAndTheirAppendsWriteWhatTheTreeWrites)
{
    JsonValue nested{JsonValue::Array};
    nested.AppendElement(SampleTree());
    nested.AppendElement("caf\xc3\xa9");
    JsonValue not_utf8{JsonValue::Object};
    // Byte FF does not occur in UTF-8, and C0 AF below is an overlong form of the slash. One
    // stands in a value and the other in a key, so both places are covered.
    not_utf8.AppendMember("label", "\xff");
    JsonValue bad_key{JsonValue::Object};
    bad_key.AppendMember("\xc0\xaf", 1);
    struct Row {
        JsonValue value;
        bool as_text;
    };
    // as_text says whether Compacted gives the text form. It does so for containers whose strings
    // would read back unchanged, empty ones included. Containers with a bad string, and scalars,
    // keep their ordinary form, but their output must be the same either way.
    const std::vector<Row> rows{
        {SampleTree(), true},        {nested, true},          {JsonValue{JsonValue::Object}, true},
        {JsonValue{JsonValue::Array}, true}, {not_utf8, false}, {bad_key, false},
        {JsonValue{"scalar"}, false}, {JsonValue{5}, false},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        const JsonValue& tree{rows[i].value};
        const JsonValue compact{JsonValue::Compacted(tree)};
        EXPECT_EQ(compact.IsPreRendered(), rows[i].as_text) << i;
        EXPECT_EQ(compact.WriteJson(), tree.WriteJson()) << i;
        EXPECT_EQ(compact.WriteJson(2), tree.WriteJson(2)) << i;
        if (!tree.IsObject()) continue;

        // Appended members, a key the object holds already among them, follow as the tree's would; the text form
        // stays text where the member reads back, and a lookup still sees the first of equal keys.
        const std::vector<std::pair<std::string, JsonValue>> members{
            {"n", JsonValue{-7}},   {"s", JsonValue{"again \"\\\x01"}}, {"o", SampleTree()},
            {"p", JsonValue::PreRendered(JsonValue::Array, "[1,2]")}, {"null", JsonValue{}},
        };
        // Works on a copy, so compact keeps its form for the merges further down.
        JsonValue appended{compact};
        JsonValue tree_appended{tree};
        for (const auto& [key, value] : members) {
            appended.AppendMember(key, value);
            tree_appended.AppendMember(key, value);
            // Checked after each append, not just at the end, so a member that ends the text form
            // too early is named by its key. The two rows with bad strings start as trees and stay
            // trees.
            EXPECT_EQ(appended.IsPreRendered(), rows[i].as_text) << i << key;
            EXPECT_EQ(appended.WriteJson(), tree_appended.WriteJson()) << i << key;
        }
        // With the sample tree this finds its own first "s", not the appended one. In the other
        // object rows "s" comes only from the appended members.
        EXPECT_EQ(appended["s"].WriteJson(), tree_appended["s"].WriteJson()) << i;
        // A member that would not read back turns the value into its tree first.
        appended.AppendMember("bad", "\xff");
        tree_appended.AppendMember("bad", "\xff");
        EXPECT_FALSE(appended.IsPreRendered()) << i;
        EXPECT_EQ(appended.WriteJson(), tree_appended.WriteJson()) << i;

        // Merged after a value's members, a pre-rendered object is spliced in as text.
        for (const JsonValue& head : {JsonValue{JsonValue::Object}, SampleTree(), not_utf8}) {
            JsonValue merged{head};
            merged.MergeMembers(compact);
            JsonValue tree_merged{head};
            tree_merged.MergeMembers(tree);
            // The written form is compared before the size, because Size reads a text form back
            // into its tree and would hide what the merge itself produced.
            EXPECT_EQ(merged.WriteJson(), tree_merged.WriteJson()) << i;
            EXPECT_EQ(merged.Size(), tree_merged.Size()) << i;
        }
    }
}

// The kind is checked at once, so a scalar kind throws on creation. The content is not: a cut-off
// object, an array given as an object and a string with a bad byte are all accepted, written out
// as they stand, and refused only when a reader needs the tree.
TEST(JsonValue, PreRenderedTakesOnlyContainersThatReadBack)
{
    EXPECT_THROW(JsonValue::PreRendered(JsonValue::String, "\"x\""), std::invalid_argument);
    EXPECT_THROW(JsonValue::PreRendered(JsonValue::Number, "1"), std::invalid_argument);
    for (const auto& [kind, text] : std::vector<std::pair<JsonValue::Kind, std::string>>{
             {JsonValue::Object, "{\"a\":"}, {JsonValue::Object, "[1]"}, {JsonValue::Array, "[\"\xff\"]"}}) {
        const JsonValue broken{JsonValue::PreRendered(kind, text)};
        EXPECT_EQ(broken.WriteJson(), text);
        EXPECT_THROW(broken.Size(), std::logic_error) << text;
        // A failed read-back changes nothing.
        EXPECT_TRUE(broken.IsPreRendered());
    }
}

TEST(JsonText, StringsThatReadBackUnchanged)
{
    // The NUL is added as a character because a literal converted to std::string would end at it.
    // ED A0 80 would encode D800, a surrogate, which UTF-8 does not allow.
    const std::vector<std::pair<std::string, bool>> rows{
        {"", true},
        {"plain ascii", true},
        {std::string{"controls \x01\t\n\x7f and nul "} + '\0', true},
        {"quote \" backslash \\ slash /", true},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", true},
        {"stray continuation \x80", false},
        {"bad lead \xff", false},
        {"cut short \xe2\x82", false},
        {"overlong slash \xc0\xaf", false},
        {"encoded surrogate \xed\xa0\x80", false},
        {"lead then ascii \xc3z", false},
    };
    for (const auto& [text, reads_back] : rows) {
        EXPECT_EQ(JsonStringReadsBack(text), reads_back) << JsonEscape(text);
        // The answer is what the writer and the reader do.
        std::string written;
        // Appends the quoted and escaped string to what the buffer holds, so the buffer starts
        // empty for each row.
        JsonAppendString(text, written);
        EXPECT_EQ(written, "\"" + JsonEscape(text) + "\"");
        JsonValue read;
        const bool parsed{read.ParseJson("[" + written + "]")};
        // A string fails to read back in two ways: the parser refuses it, or it accepts it and
        // returns different bytes. The parse result comes first so that the element is looked up
        // only after success.
        EXPECT_EQ(parsed && read[0].get_str() == text, reads_back) << JsonEscape(text);
    }
}
