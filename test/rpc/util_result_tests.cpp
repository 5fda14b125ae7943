/*
 * Checks how a documented result shape is compared with a JSON value and which shapes can be
 * declared at all. Shape parses the value, runs the comparison and turns the answer into text:
 * true for a fit, a string for a mismatch of the value itself, or an object whose keys say where a
 * finding lies. The tests move from scalars through arrays and objects to nesting, then cover the
 * constructor checks and the ready-made script documentation.
 */
#include <rpc/util.h>

#include <rpc/rpc_test_util.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using rpc_test::Json;
using rpc_test::ThrownText;
using Kind = RPCResult::Kind;

/** "true" or the findings as compact JSON. */
std::string Shape(const RPCResult& doc, const std::string& value)
{
    const JsonValue answer = doc.CheckResultShape(Json(value));
    return answer.IsTrue() ? "true" : answer.WriteJson();
}

TEST(ResultShapeTest, ScalarKinds)
{
    // Only the JSON kind counts, not the content: StringAmount and NumberTime are compared as
    // numbers, and StringHex accepts text that isn't hex.
    const std::vector<std::tuple<Kind, std::string, std::string>> cases{
        {Kind::Number, R"("5")", R"("returned type is string, but declared as number in doc")"},
        {Kind::Number, "5", "true"},
        {Kind::StringAmount, "0.1", "true"},
        {Kind::StringAmount, R"("0.1")", R"("returned type is string, but declared as number in doc")"},
        {Kind::NumberTime, "true", R"("returned type is bool, but declared as number in doc")"},
        {Kind::StringHex, R"("not hex")", "true"},
        {Kind::String, "null", R"("returned type is null, but declared as string in doc")"},
        {Kind::None, "null", "true"},
        {Kind::None, "{}", R"("returned type is object, but declared as null in doc")"},
        {Kind::Bool, "false", "true"},
        {Kind::Any, "[1]", "true"},
        {Kind::Elision, "3", "true"},
    };
    for (const auto& [kind, value, expected] : cases) {
        EXPECT_EQ(Shape(RPCResult{kind, "", ""}, value), expected) << value;
    }
    // The flag beats the declared kind: an object passes for a Number.
    const RPCResult skipped{Kind::Number, "", "", {}, /*skip_shape_check=*/true};
    EXPECT_EQ(Shape(skipped, R"({"x": "anything"})"), "true");
}

TEST(ResultShapeTest, Arrays)
{
    const RPCResult numbers{Kind::Array, "", "", {{Kind::Number, "", ""}}};
    EXPECT_EQ(Shape(numbers, "[]"), "true");
    EXPECT_EQ(Shape(numbers, "[1]"), "true");
    EXPECT_EQ(Shape(numbers, "[1, 2, 3]"), "true");
    // Findings are keyed by zero-based index, so the fitting element 0 is left out and only 1 is
    // listed.
    EXPECT_EQ(Shape(numbers, R"([1, "x"])"), R"({"1":"returned type is string, but declared as number in doc"})");
    EXPECT_EQ(Shape(numbers, "{}"), R"("returned type is object, but declared as array in doc")");

    // Entries go with elements by position, and the last one covers whatever follows: index 2 is
    // compared with the Number entry. The length itself isn't compared, so an empty array passes
    // as well.
    const RPCResult fixed{Kind::ArrayFixed, "", "", {{Kind::String, "", ""}, {Kind::Number, "", ""}}};
    EXPECT_EQ(Shape(fixed, R"(["a", 1, 2])"), "true");
    EXPECT_EQ(Shape(fixed, R"(["a", 1, "b"])"), R"({"2":"returned type is string, but declared as number in doc"})");
    EXPECT_EQ(Shape(fixed, "[]"), "true");
}

TEST(ResultShapeTest, Objects)
{
    const RPCResult doc{Kind::Object, "", "", {{Kind::Number, "a", ""}, {Kind::String, "b", /*optional=*/true, ""}}};
    EXPECT_EQ(Shape(doc, R"({"a": 1})"), "true");
    EXPECT_EQ(Shape(doc, R"({"a": 1, "b": "x"})"), "true");
    EXPECT_EQ(Shape(doc, R"({"a": 1, "c": 2})"), R"({"c":"key returned that was not in doc"})");
    EXPECT_EQ(Shape(doc, "{}"), R"({"a":"key missing, despite not being optional in doc"})");
    // Undocumented keys are reported ahead of the declared entries, so z comes before the missing
    // a, and both appear in one answer.
    EXPECT_EQ(Shape(doc, R"({"z": 1})"), R"({"z":"key returned that was not in doc","a":"key missing, despite not being optional in doc"})");
    // Unknown keys come in byte order, before the declared entries.
    EXPECT_EQ(Shape(doc, R"({"y": 1, "a": "s", "x": 2})"),
              R"({"x":"key returned that was not in doc","y":"key returned that was not in doc","a":"returned type is string, but declared as number in doc"})");
    // A repeated key: the later value is the one compared.
    EXPECT_EQ(Shape(doc, R"({"a": "s", "a": 1})"), "true");

    // An Elision entry stands for members described elsewhere, so the members aren't compared at
    // all: n is missing here without a finding. The value must still be an object.
    const RPCResult elided{Kind::Object, "", "", {{Kind::Elision, "", "Same output as verbosity = 1"}, {Kind::Number, "n", ""}}};
    EXPECT_EQ(Shape(elided, R"({"anything": [1]})"), "true");
    EXPECT_EQ(Shape(elided, "[]"), R"("returned type is array, but declared as object in doc")");

    const RPCResult empty{Kind::Object, "", ""};
    EXPECT_EQ(Shape(empty, "{}"), "true");
    EXPECT_EQ(Shape(empty, R"({"k": 1})"), R"({"k":"key returned that was not in doc"})");

    // The keys are free and the one inner entry applies to every value, so only the value of y is
    // reported.
    const RPCResult dynamic{Kind::ObjectDynamic, "", "", {{Kind::Bool, "", ""}}};
    EXPECT_EQ(Shape(dynamic, "{}"), "true");
    EXPECT_EQ(Shape(dynamic, R"({"x": true})"), "true");
    EXPECT_EQ(Shape(dynamic, R"({"x": true, "y": 0})"), R"({"y":"returned type is number, but declared as bool in doc"})");
}

TEST(ResultShapeTest, FindingsNest)
{
    const RPCResult doc{Kind::Object, "", "", {
        {Kind::Array, "member", "", {{Kind::Object, "", "", {{Kind::String, "key", ""}}}}},
    }};
    // The path reads from the outside in: member, element 0 of its array, then the absent key.
    // Levels that fit add nothing.
    EXPECT_EQ(Shape(doc, R"({"member": [{}]})"), R"({"member":{"0":{"key":"key missing, despite not being optional in doc"}}})");
    EXPECT_EQ(Shape(doc, R"({"member": [{"key": "v"}, {"key": "w"}]})"), "true");
}

TEST(ResultDocTest, InnerResultRules)
{
    // Array, ArrayFixed and ObjectDynamic need inner entries and String must have none. Object is
    // exempt, as an object without documented members is valid.
    const std::string rule = "inner_needed != m_inner.empty()";
    EXPECT_NE(ThrownText<NonFatalCheckError>([] { RPCResult(Kind::Array, "", ""); }).find(rule), std::string::npos);
    EXPECT_NE(ThrownText<NonFatalCheckError>([] { RPCResult(Kind::ObjectDynamic, "", ""); }).find(rule), std::string::npos);
    EXPECT_NE(ThrownText<NonFatalCheckError>([] { RPCResult(Kind::ArrayFixed, "", ""); }).find(rule), std::string::npos);
    const std::string text = ThrownText<NonFatalCheckError>([] { RPCResult(Kind::String, "", "", {{Kind::Number, "", ""}}); });
    EXPECT_NE(text.find(rule), std::string::npos);
    EXPECT_NE(text.find("(CheckInnerDoc)"), std::string::npos) << text;
    EXPECT_NO_THROW(RPCResult(Kind::Object, "", ""));
    EXPECT_NO_THROW(RPCResult(Kind::Object, "", "", {{Kind::Number, "n", ""}}));
    EXPECT_NE(ThrownText<NonFatalCheckError>([] { RPCResult("", Kind::Number, "", ""); }).find("!m_cond.empty()"), std::string::npos);
}

TEST(ResultDocTest, ScriptPubKeyDocAndTypeNames)
{
    // The order of the names is part of the expectation, and the same text returns in the type
    // description below.
    const std::string names = AllOutputScriptTypeNames();
    EXPECT_EQ(names, "nonstandard, anchor, pubkey, pubkeyhash, scripthash, multisig, nulldata, witness_v0_scripthash, "
                     "witness_v0_keyhash, witness_v1_taproot, witness_unknown, checkmodernsig, checkmodernpolicy");

    const std::vector<RPCResult> doc = ScriptPubKeyResultDoc();
    // ASSERT ends the test on a wrong count, since the loop or doc[4] could otherwise read past
    // the end.
    ASSERT_EQ(doc.size(), 5u);
    const std::vector<std::tuple<Kind, std::string, bool>> expected{
        {Kind::String, "asm", false}, {Kind::String, "desc", false}, {Kind::StringHex, "hex", false},
        {Kind::String, "address", true}, {Kind::String, "type", false},
    };
    for (size_t i = 0; i < doc.size(); ++i) {
        EXPECT_EQ(doc[i].m_kind, std::get<0>(expected[i]));
        EXPECT_EQ(doc[i].m_key, std::get<1>(expected[i]));
        EXPECT_EQ(doc[i].m_is_optional, std::get<2>(expected[i]));
        EXPECT_TRUE(doc[i].m_cond.empty());
        EXPECT_FALSE(doc[i].m_skip_shape_check);
    }
    EXPECT_EQ(doc[4].m_description, "The type (one of: " + names + ")");
    EXPECT_EQ(doc[3].m_description, "The Vellnor address (only if a well-defined address exists)");

    const RPCResult spk{Kind::Object, "scriptPubKey", "", ScriptPubKeyResultDoc()};
    // address is optional and left out. The j delimiter is needed because raw() followed by a
    // quote would end a plain raw string early.
    EXPECT_EQ(spk.CheckResultShape(Json(R"j({"asm":"","desc":"raw()","hex":"","type":"nonstandard"})j")).WriteJson(), "true");
}

} // namespace
