/*
 * Builds command descriptions, feeds them requests made from a method name and JSON parameter
 * text, and compares the answer or the text of the exception. HandleRequest is the common path:
 * help, format and bad-count cases end in a thrown text, a parameter map is returned without
 * running the handler, and otherwise kinds are checked, the handler runs, and its result may be
 * compared with the documentation. Accessors used in a handler read the request of the running
 * call. The last tests cover single arguments, wallet restriction and object keys directly.
 */
#include <rpc/util.h>

#include <rpc/rpc_test_util.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using rpc_test::Json;
using rpc_test::Request;
using rpc_test::ThrownError;
using rpc_test::ThrownText;
using Type = RPCArg::Type;
using Optional = RPCArg::Optional;

// Turns off the kind check of one argument, so a value of the wrong kind gets as far as the
// accessor.
RPCArgOptions SkipTypeCheck()
{
    RPCArgOptions opts;
    opts.skip_type_check = true;
    return opts;
}

// Lets an options field share its name with a top-level argument. ConstructionRules shows the
// limit: the same field in two options objects still fails.
RPCArgOptions AlsoPositional()
{
    RPCArgOptions opts;
    opts.also_positional = true;
    return opts;
}

// Kind::Any fits every value, so a handler behind this result can't fail the result check.
const RPCResult ANY_RESULT{RPCResult::Kind::Any, "", ""};

/** A description whose handler returns the result of fn. */
RPCHelpMan Command(std::vector<RPCArg> args, RPCHelpMan::RPCMethodImpl fun = nullptr, RPCResultList results = ANY_RESULT)
{
    // A test that gets "ok" back knows that the request passed the count and kind checks and
    // reached the handler.
    if (!fun) fun = [](const RPCHelpMan&, const JSONRPCRequest&) { return JsonValue{"ok"}; };
    return RPCHelpMan{"cmd", "Does things.", std::move(args), std::move(results), "", std::move(fun)};
}

class HandleRequestTest : public rpc_test::GlobalArgsTest
{
};

// The lower bound is the position of the last required argument, the upper bound the number of
// declared ones. Here c is required at position 3 of 3, so only a count of 3 is accepted although
// b may be omitted.
TEST_F(HandleRequestTest, ParameterCountIsBoundedByTheLastRequiredArgument)
{
    const RPCHelpMan help = Command({
        {"a", Type::NUM, Optional::NO, ""},
        {"b", Type::NUM, Optional::OMITTED, ""},
        {"c", Type::NUM, Optional::NO, ""},
    });
    EXPECT_FALSE(help.AcceptsArgCount(2));
    EXPECT_TRUE(help.AcceptsArgCount(3));
    EXPECT_FALSE(help.AcceptsArgCount(4));
    // An argument in the middle can't be left out by count, so null stands for the omitted b; it
    // passes because b is optional.
    EXPECT_EQ(help.HandleRequest(Request("cmd", "[1, null, 3]")).get_str(), "ok");
    // Refused with the help text as a plain runtime error (answered with -1 by the command table).
    EXPECT_EQ(ThrownText<std::runtime_error>([&] { help.HandleRequest(Request("cmd", "[1, 2]")); }), help.HelpText());

    const RPCHelpMan optional_only = Command({{"x", Type::NUM, Optional::OMITTED, ""}, {"y", Type::NUM, RPCArg::Default{1}, ""}});
    EXPECT_TRUE(optional_only.AcceptsArgCount(0));
    EXPECT_TRUE(optional_only.AcceptsArgCount(2));
    EXPECT_FALSE(optional_only.AcceptsArgCount(3));
}

TEST_F(HandleRequestTest, HelpModeAndTheFormatCommand)
{
    const RPCHelpMan help = Command({{"file", Type::STR, Optional::NO, "A file"}});
    JSONRPCRequest req = Request("cmd", "[]");
    req.mode = JSONRPCRequest::HELP;
    EXPECT_EQ(ThrownText<std::runtime_error>([&] { help.HandleRequest(req); }), help.HelpText());

    // The "format" command forwards with the wanted format as second parameter.
    req = Request("format", R"(["cmd", "args_cli"])");
    req.mode = JSONRPCRequest::HELP;
    // The arguments come from the description that handles the request, here cmd with its single
    // file argument; the request only chooses the form.
    EXPECT_EQ(ThrownText<std::runtime_error>([&] { help.HandleRequest(req); }), "file:file");
    req = Request("format", R"(["cmd", "Default"])");
    req.mode = JSONRPCRequest::HELP;
    EXPECT_EQ(ThrownText<std::runtime_error>([&] { help.HandleRequest(req); }), "unrecogonized help format");

    // Without a string second parameter (its own help, a bad count) the default help, never a type error.
    for (const char* params : {"null", "[]", R"(["cmd"])", R"(["cmd", 5])", R"(["a", {}, 3])"}) {
        // The list covers parameters that are no array at all, too few, a second one of the wrong
        // kind, and too many with a non-string second.
        req = Request("format", params);
        req.mode = JSONRPCRequest::HELP;
        EXPECT_EQ(ThrownText<std::runtime_error>([&] { help.HandleRequest(req); }), help.HelpText()) << params;
    }
    // "format" itself with a bad count: its second parameter is the format, a missing or non-string one the
    // type error of a string.
    req = Request("format", R"(["x", "args_cli", 2])");
    // HELP isn't set here. Three parameters fail the count check of a command with one argument,
    // and that path picks the format from the second parameter as help mode does.
    EXPECT_EQ(ThrownText<std::runtime_error>([&] { help.HandleRequest(req); }), "file:file");
    for (const char* params : {R"(["x", 1, 2])", R"(["x", null, 2])"}) {
        req = Request("format", params);
        EXPECT_THROW(help.HandleRequest(req), JsonValue::type_error) << params;
    }
    // A second parameter that isn't there reads as null, hence the type null in the message.
    req = Request("format", "[]");
    EXPECT_EQ(ThrownText<JsonValue::type_error>([&] { help.HandleRequest(req); }),
              "JSON value of type null is not of expected type string");
}

TEST_F(HandleRequestTest, ArgMapModeAnswersTheRows)
{
    // The names options|lbl are paired with one type each, so options is an object while lbl is a
    // string. The handler throws, which makes the test fail if the map mode ever runs it.
    const RPCHelpMan help{"cmd", "", {
        {"label", Type::STR, Optional::NO, ""},
        {"options|lbl", {Type::OBJ_NAMED_PARAMS, Type::STR}, Optional::OMITTED, "", {
            {"fee_rate", Type::AMOUNT, Optional::OMITTED, ""},
            {"lock|l", Type::STR_HEX, Optional::OMITTED, ""},
        }},
    }, ANY_RESULT, "", [](const RPCHelpMan&, const JSONRPCRequest&) -> JsonValue { throw std::logic_error("not run"); }};
    JSONRPCRequest req = Request("cmd", "[]");
    req.mode = JSONRPCRequest::ARG_MAP;
    // A row holds the method, the position, a name and whether that name takes a string. Fields of
    // the options object carry its position 1 and stand between its first name and its alias:
    // options, fee_rate, lock, l, lbl. lbl is true because the second type is STR; fee_rate is
    // false because AMOUNT doesn't count as a string.
    EXPECT_EQ(help.HandleRequest(req).WriteJson(),
              R"([["cmd",0,"label",true],["cmd",1,"options",false],["cmd",1,"fee_rate",false],["cmd",1,"lock",true],)"
              R"(["cmd",1,"l",true],["cmd",1,"lbl",true]])");

    // Unlike in the rows above, aliases stay joined and the fields come before the object holding
    // them. The flag is true for a field of an options object and false for a top-level argument.
    const std::vector<std::pair<std::string, bool>> names{{"label", false}, {"fee_rate", true}, {"lock|l", true}, {"options|lbl", false}};
    EXPECT_EQ(help.ArgNames(), names);
}

TEST_F(HandleRequestTest, EveryKindMismatchIsCollectedInOneError)
{
    bool ran = false;
    const RPCHelpMan help = Command({{"a", Type::NUM, Optional::NO, ""}, {"b", Type::NUM, Optional::NO, ""}},
                                    [&](const RPCHelpMan&, const JSONRPCRequest&) {
                                        ran = true;
                                        return JsonValue{};
                                    });
    // Both parameters are wrong on purpose: the check mustn't stop at the first mismatch.
    // Positions in the text count from 1.
    const JsonValue error = ThrownError([&] { help.HandleRequest(Request("cmd", R"([true, "x"])")); });
    EXPECT_FALSE(ran);
    EXPECT_EQ(error["code"].AsInt<int>(), -3);
    EXPECT_EQ(error["message"].get_str(), "Wrong type passed:\n"
                                          "{\n"
                                          "    \"Position 1 (a)\": \"JSON value of type bool is not of expected type number\",\n"
                                          "    \"Position 2 (b)\": \"JSON value of type string is not of expected type number\"\n"
                                          "}");
}

TEST_F(HandleRequestTest, NullForARequiredAmountPassesTheKindCheckButNotArgValue)
{
    // The kind check lets null through for these two types even when the argument is required, so
    // the accessor is the first to notice that a value is absent.
    for (const Type type : {Type::AMOUNT, Type::RANGE}) {
        const RPCHelpMan help = Command({{"amount", type, Optional::NO, ""}}, [](const RPCHelpMan& self, const JSONRPCRequest&) {
            return self.ArgValue<const JsonValue&>("amount");
        });
        const std::string text = ThrownText<NonFatalCheckError>([&] { help.HandleRequest(Request("cmd", "[null]")); });
        EXPECT_NE(text.find("maybe_arg"), std::string::npos) << text;
        EXPECT_NE(text.find("ArgValue<const JsonValue&>"), std::string::npos) << text;
    }
}

TEST_F(HandleRequestTest, AccessorsReturnValuesDefaultsOrNothing)
{
    const RPCHelpMan help = Command(
        {
            {"n", Type::NUM, Optional::NO, ""},
            {"verbose", Type::BOOL, RPCArg::Default{true}, ""},
            {"label", Type::STR, RPCArg::Default{"dflt"}, ""},
            {"maybe", Type::STR, Optional::OMITTED, ""},
            {"rate", Type::AMOUNT, RPCArg::DefaultHint{"set by -x"}, ""},
        },
        [](const RPCHelpMan& self, const JSONRPCRequest&) {
            JsonValue out{JsonValue::Object};
            out.AppendMember("n", self.ArgValue<int>("n"));
            out.AppendMember("n64", self.ArgValue<uint64_t>(0));
            out.AppendMember("verbose", self.ArgValue<bool>("verbose"));
            // Dereferencing without a test works only because a default is declared: OptionalArg
            // then gives the default when the parameter is absent. The same holds for label below.
            out.AppendMember("opt_verbose", *self.OptionalArg<std::optional<bool>>("verbose"));
            out.AppendMember("label", self.ArgValue<const std::string&>("label"));
            out.AppendMember("opt_label", *self.OptionalArg<const std::string*>(2));
            out.AppendMember("maybe", self.OptionalArg<const std::string*>("maybe") ? "given" : "absent");
            // A DefaultHint describes a default in words but holds no value, so the accessor
            // returns nothing and the handler has to cope with that itself.
            const std::optional<double> rate = self.OptionalArg<std::optional<double>>("rate");
            out.AppendMember("rate", rate ? JsonValue{*rate} : JsonValue{});
            out.AppendMember("raw_rate", self.OptionalArg<const JsonValue*>("rate") ? "given" : "absent");
            return out;
        });
    EXPECT_EQ(help.HandleRequest(Request("cmd", "[7]")).WriteJson(),
              R"({"n":7,"n64":7,"verbose":true,"opt_verbose":true,"label":"dflt","opt_label":"dflt","maybe":"absent","rate":null,"raw_rate":"absent"})");
    EXPECT_EQ(help.HandleRequest(Request("cmd", R"([8, false, "x", "m", 0.5])")).WriteJson(),
              R"({"n":8,"n64":8,"verbose":false,"opt_verbose":false,"label":"x","opt_label":"x","maybe":"given","rate":0.5,"raw_rate":"given"})");
}

TEST_F(HandleRequestTest, AccessorMisuseFailsItsCheck)
{
    // check is a piece of the failed condition's source text, so renaming variables in that
    // condition breaks these expectations.
    struct Case {
        RPCHelpMan::RPCMethodImpl fun;
        std::string params;
        std::string check;
    };
    // The first case fails although a value is sent: ArgValue judges the declaration, and maybe is
    // neither required nor given a default. The others ask for an undeclared name and for index 5
    // of two arguments.
    const std::vector<Case> cases{
        {[](const RPCHelpMan& s, const JSONRPCRequest&) { return JsonValue{s.ArgValue<const std::string&>("maybe")}; }, R"([1, "x"])",
         "required || std::holds_alternative<RPCArg::Default>(param.m_fallback)"},
        {[](const RPCHelpMan& s, const JSONRPCRequest&) { return JsonValue{s.ArgValue<int>("nope")}; }, "[1]", "it != m_args.end()"},
        {[](const RPCHelpMan& s, const JSONRPCRequest&) { return JsonValue{s.ArgValue<int>(size_t{5})}; }, "[1]", "i < params.size()"},
    };
    for (const Case& c : cases) {
        const RPCHelpMan help = Command({{"n", Type::NUM, Optional::NO, ""}, {"maybe", Type::STR, Optional::OMITTED, ""}}, c.fun);
        const std::string text = ThrownText<NonFatalCheckError>([&] { help.HandleRequest(Request("cmd", c.params)); });
        EXPECT_NE(text.find(c.check), std::string::npos) << text;
    }
    // Outside the handler no request is there to read.
    const RPCHelpMan idle = Command({{"n", Type::NUM, Optional::NO, ""}});
    // The accessors read the request HandleRequest is working on, so a direct call fails even
    // though index 0 is declared.
    EXPECT_NE(ThrownText<NonFatalCheckError>([&] { idle.ArgValue<int>(size_t{0}); }).find("req"), std::string::npos);

    // Conversions fail with the JSON value's own errors.
    const RPCHelpMan conv = Command({{"n", Type::NUM, Optional::NO, ""}},
                                    [](const RPCHelpMan& s, const JSONRPCRequest&) { return JsonValue{s.ArgValue<int>("n")}; });
    EXPECT_EQ(ThrownText<std::runtime_error>([&] { conv.HandleRequest(Request("cmd", "[1e20]")); }), "JSON integer out of range");
    // Without the option the kind check would refuse the string first, and the accessor's own type
    // error would never be reached.
    const RPCHelpMan conv_str = Command({{"n", Type::NUM, Optional::NO, "", SkipTypeCheck()}},
                                        [](const RPCHelpMan& s, const JSONRPCRequest&) { return JsonValue{s.ArgValue<int>("n")}; });
    EXPECT_THROW(conv_str.HandleRequest(Request("cmd", R"(["1"])")), JsonValue::type_error);
}

TEST_F(HandleRequestTest, TheRequestWindowClosesAfterTheHandlerEvenWhenItThrows)
{
    const RPCHelpMan help = Command({{"n", Type::NUM, Optional::NO, ""}}, [](const RPCHelpMan& self, const JSONRPCRequest&) -> JsonValue {
        self.ArgValue<int>("n");
        throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter, "bad");
    });
    EXPECT_EQ(ThrownError([&] { help.HandleRequest(Request("cmd", "[1]")); })["message"].get_str(), "bad");
    // The repeat on the same object is the point: if the throw left state from the first request
    // behind, this call could end in something other than the handler's own error.
    EXPECT_EQ(ThrownError([&] { help.HandleRequest(Request("cmd", "[1]")); })["message"].get_str(), "bad");
}

TEST_F(HandleRequestTest, ConstructionRules)
{
    const auto build = [](std::vector<RPCArg> args) { Command(std::move(args)); };
    struct Case {
        std::function<std::vector<RPCArg>()> args;
        std::string check; //!< "" when the description is valid
    };
    const RPCArgOptions also = AlsoPositional();
    // The name checks depend on what was declared before, so order decides which one fails, and an
    // alias counts as a name: b|a collides with a. The later cases pair a default with its type: a
    // number fits NUM, AMOUNT or RANGE, a string fits STR, STR_HEX or AMOUNT, and a null default
    // passes even for BOOL.
    const std::vector<Case> cases{
        {[] { return std::vector<RPCArg>{{"a", Type::NUM, Optional::NO, ""}, {"b|a", Type::NUM, Optional::NO, ""}}; },
         "!(param_type & POSITIONAL)"},
        {[] {
             return std::vector<RPCArg>{{"opts", Type::OBJ_NAMED_PARAMS, Optional::OMITTED, "", {{"x", Type::NUM, Optional::OMITTED, ""}}},
                                        {"x", Type::NUM, Optional::OMITTED, ""}};
         },
         "!(param_type & NAMED_ONLY)"},
        {[] {
             // The clash of the previous case in reverse: x is already positional when the field
             // arrives, and only also_positional on the field would let it through.
             return std::vector<RPCArg>{{"x", Type::NUM, Optional::OMITTED, ""},
                                        {"opts", Type::OBJ_NAMED_PARAMS, Optional::OMITTED, "", {{"x", Type::NUM, Optional::OMITTED, ""}}}};
         },
         "!(param_type & POSITIONAL) || inner.m_opts.also_positional"},
        {[also] {
             return std::vector<RPCArg>{{"x", Type::NUM, Optional::OMITTED, ""},
                                        {"opts", Type::OBJ_NAMED_PARAMS, Optional::OMITTED, "", {{"x", Type::NUM, Optional::OMITTED, "", also}}}};
         },
         ""},
        {[also] {
             // Sharing with a position can be permitted, sharing between two options objects
             // can't: a named x would have two places to go.
             return std::vector<RPCArg>{{"o1", Type::OBJ_NAMED_PARAMS, Optional::OMITTED, "", {{"x", Type::NUM, Optional::OMITTED, "", also}}},
                                        {"o2", Type::OBJ_NAMED_PARAMS, Optional::OMITTED, "", {{"x", Type::NUM, Optional::OMITTED, "", also}}}};
         },
         "!(param_type & NAMED)"},
        {[] { return std::vector<RPCArg>{{"a", Type::STR, RPCArg::Default{5}, ""}}; },
         "type == RPCArg::Type::NUM || type == RPCArg::Type::AMOUNT || type == RPCArg::Type::RANGE"},
        {[] { return std::vector<RPCArg>{{"a", Type::NUM, RPCArg::Default{"5"}, ""}}; },
         "type == RPCArg::Type::STR || type == RPCArg::Type::STR_HEX || type == RPCArg::Type::AMOUNT"},
        {[] { return std::vector<RPCArg>{{"a", Type::NUM, RPCArg::Default{false}, ""}}; }, "type == RPCArg::Type::BOOL"},
        {[] { return std::vector<RPCArg>{{"a", Type::ARR, RPCArg::Default{JsonValue{JsonValue::Object}}, "", std::vector<RPCArg>{}}}; },
         "type == RPCArg::Type::OBJ"},
        {[] { return std::vector<RPCArg>{{"a", Type::OBJ, RPCArg::Default{JsonValue{JsonValue::Array}}, "", std::vector<RPCArg>{}}}; },
         "type == RPCArg::Type::ARR"},
        {[] { return std::vector<RPCArg>{{"a", Type::BOOL, RPCArg::Default{JsonValue{}}, ""}, {"b", Type::AMOUNT, RPCArg::Default{"1"}, ""}}; },
         ""},
        // Defaults of inner arguments are exempt.
        {[] {
             return std::vector<RPCArg>{{"o", Type::OBJ, Optional::OMITTED, "", {{"x", Type::NUM, RPCArg::Default{"not a number"}, ""}}}};
         },
         ""},
    };
    for (const Case& c : cases) {
        if (c.check.empty()) {
            EXPECT_NO_THROW(build(c.args()));
        } else {
            const std::string text = ThrownText<NonFatalCheckError>([&] { build(c.args()); });
            EXPECT_NE(text.find(c.check), std::string::npos) << text;
            // The constructor's name in the text shows that the description refused the list, not
            // one of the RPCArg constructors run just before it.
            EXPECT_NE(text.find("RPCHelpMan"), std::string::npos) << text;
        }
    }

    // A field sharing a top-level name is listed twice: before its options object and as the argument.
    const RPCHelpMan shared = Command({{"opts", Type::OBJ_NAMED_PARAMS, Optional::OMITTED, "", {{"x", Type::NUM, Optional::OMITTED, "", also}}},
                                       {"x", Type::NUM, Optional::OMITTED, ""}});
    const std::vector<std::pair<std::string, bool>> names{{"x", true}, {"opts", false}, {"x", false}};
    EXPECT_EQ(shared.ArgNames(), names);
}

TEST_F(HandleRequestTest, ResultCheckOnlyWithTheOption)
{
    const RPCResultList results{RPCResult{RPCResult::Kind::Number, "", ""}};
    const RPCHelpMan help = Command({}, [](const RPCHelpMan&, const JSONRPCRequest&) { return JsonValue{"text"}; }, results);
    EXPECT_EQ(help.HandleRequest(Request("cmd", "[]")).get_str(), "text");

    // The description that just passed with a string is used again, so the option is read at the
    // call and not stored at construction.
    SetDocCheck(true);
    const std::string text = ThrownText<std::runtime_error>([&] { help.HandleRequest(Request("cmd", "[]")); });
    EXPECT_EQ(text.find("Internal bug detected: RPC call \"cmd\" returned incorrect type:\n"
                        "\"returned type is string, but declared as number in doc\"\nOrrindel "),
              0u)
        << text;
    EXPECT_NE(text.find("Please report this issue here: https://"), std::string::npos);

    // An empty result list is accepted by the constructor and fails only when a result is
    // compared: with nothing documented, no value can fit.
    const RPCHelpMan none = RPCHelpMan{"cmd", "", {}, std::vector<RPCResult>{}, "", [](const RPCHelpMan&, const JSONRPCRequest&) {
                                           return JsonValue{1};
                                       }};
    EXPECT_NE(ThrownText<std::runtime_error>([&] { none.HandleRequest(Request("cmd", "[]")); }).find("no possible results defined"),
              std::string::npos);

    // Several alternatives: the first that fits wins; when none does, every answer is listed.
    const RPCResultList two{RPCResult{"for a", RPCResult::Kind::Number, "", ""}, RPCResult{"for b", RPCResult::Kind::Bool, "", ""}};
    // The handler parses its own string parameter as JSON, so each request chooses the kind of its
    // result. true misses the Number entry and fits the Bool one; a quoted s fits neither.
    const RPCHelpMan alt = Command({{"v", Type::STR, Optional::NO, ""}}, [](const RPCHelpMan& s, const JSONRPCRequest&) {
        return Json(s.ArgValue<const std::string&>("v"));
    }, two);
    EXPECT_EQ(alt.HandleRequest(Request("cmd", R"(["true"])")).WriteJson(), "true");
    const std::string both = ThrownText<std::runtime_error>([&] { alt.HandleRequest(Request("cmd", R"(["\"s\""])")); });
    EXPECT_NE(both.find("[\n    \"returned type is string, but declared as number in doc\",\n"
                        "    \"returned type is string, but declared as bool in doc\"\n]"),
              std::string::npos)
        << both;
}

TEST(RPCArgTest, ConstructorRulesAndNames)
{
    EXPECT_NE(ThrownText<NonFatalCheckError>([] { RPCArg("a", Type::OBJ, Optional::NO, ""); })
                  .find("type != Type::ARR && type != Type::OBJ && type != Type::OBJ_NAMED_PARAMS && type != Type::OBJ_USER_KEYS"),
              std::string::npos);
    EXPECT_NE(ThrownText<NonFatalCheckError>([] { RPCArg("a", Type::NUM, Optional::NO, "", std::vector<RPCArg>{}); })
                  .find("type == Type::ARR || type == Type::OBJ || type == Type::OBJ_NAMED_PARAMS || type == Type::OBJ_USER_KEYS"),
              std::string::npos);
    // a|b has one separator and so 1 + 1 = 2 names, which three types don't match.
    EXPECT_NE(ThrownText<NonFatalCheckError>([] { RPCArg("a|b", {Type::NUM, Type::STR, Type::BOOL}, Optional::NO, "", {}); })
                  .find("m_type_per_name.size() == size_t(std::count(m_names.begin(), m_names.end(), '|')) + 1"),
              std::string::npos);
    // An empty type list ends in std::out_of_range, not in the failed count check above.
    EXPECT_THROW(RPCArg("a|b", std::vector<Type>{}, Optional::NO, "", {}), std::out_of_range);

    const RPCArg multi{"options|label", {Type::OBJ_NAMED_PARAMS, Type::STR}, Optional::NO, "", {}};
    EXPECT_EQ(multi.FirstName(), "options");
    EXPECT_NE(ThrownText<NonFatalCheckError>([&] { multi.GetName(); }).find("std::string::npos == m_names.find('|')"), std::string::npos);
    EXPECT_EQ(RPCArg("solo", Type::NUM, Optional::NO, "").GetName(), "solo");
    EXPECT_FALSE(multi.IsOptional());
    EXPECT_TRUE(RPCArg("x", Type::NUM, RPCArg::DefaultHint{"h"}, "").IsOptional());
}

TEST(RPCArgTest, CheckValueKind)
{
    const RPCArg multi{"options|label", {Type::OBJ_NAMED_PARAMS, Type::STR}, Optional::NO, "", {}};
    const RPCArg amount{"amount", Type::AMOUNT, Optional::NO, ""};
    const RPCArg str{"s", Type::STR, Optional::NO, ""};
    const RPCArg opt_bool{"b", Type::BOOL, Optional::OMITTED, ""};
    const RPCArg skip{"s", Type::STR, Optional::NO, "", SkipTypeCheck()};
    struct Case {
        const RPCArg& arg;
        std::string value;
        std::string expected; //!< "true" or the mismatch text
    };
    // With several types one match is enough, but the mismatch text names just the first, object
    // for options|label. AMOUNT accepts even an array. null is refused for a required string and
    // accepted for an optional bool.
    const std::vector<Case> cases{
        {multi, "{}", "true"},
        {multi, R"("x")", "true"},
        {multi, "5", "JSON value of type number is not of expected type object"},
        {amount, "null", "true"},
        {amount, "[]", "true"},
        {str, "null", "JSON value of type null is not of expected type string"},
        {opt_bool, "null", "true"},
        {opt_bool, R"("x")", "JSON value of type string is not of expected type bool"},
        {skip, "null", "true"},
        {skip, "[1]", "true"},
    };
    for (const Case& c : cases) {
        // The answer is either the JSON value true or a string with the mismatch, so IsTrue has to
        // be asked before get_str.
        const JsonValue answer = c.arg.CheckValueKind(Json(c.value));
        EXPECT_EQ(answer.IsTrue() ? std::string{"true"} : answer.get_str(), c.expected) << c.value;
    }
}

TEST(RequestChecksTest, WalletRestriction)
{
    JSONRPCRequest req;
    std::string out{"before"};
    // A fresh request is restricted to "no wallet" until the handler sets the user's restriction.
    EXPECT_TRUE(GetRestrictedWalletName(req, out));
    // The previous content is overwritten: "-" is the restriction that stands for no wallet at
    // all.
    EXPECT_EQ(out, "-");
    const JsonValue error = ThrownError([&] { EnsureNotWalletRestricted(req); });
    EXPECT_EQ(error.WriteJson(), R"({"code":-32601,"message":"Method not available for wallet-restricted RPC users"})");

    // With this value the function returns false and leaves out as it was, so callers must look at
    // the returned bool before using the name.
    req.wallet_restriction = "";
    out = "before";
    EXPECT_FALSE(GetRestrictedWalletName(req, out));
    EXPECT_EQ(out, "before");
    EXPECT_NO_THROW(EnsureNotWalletRestricted(req));
}

TEST(RequestChecksTest, CheckObjectKeys)
{
    // The bool makes a member accept every kind: b takes an array below, while a must be a number.
    const std::map<std::string, ExpectedKind> table{
        {"a", {false, JsonValue::Number}},
        {"b", {true, JsonValue::Null}},
    };
    const auto message = [&](const std::string& object, bool allow_null, bool strict) {
        try {
            CheckObjectKeys(Json(object), table, allow_null, strict);
        } catch (const JsonValue& error) {
            EXPECT_EQ(error["code"].AsInt<int>(), -3);
            return error["message"].get_str();
        }
        return std::string{"ok"};
    };
    // z is unknown too, but the table is walked before strict looks at the object's own keys, so
    // the missing member is what gets reported.
    EXPECT_EQ(message(R"({"z":1,"b":2})", false, true), "Missing a");
    // Accepting every kind doesn't make b optional; only allow_null does that.
    EXPECT_EQ(message(R"({"a":1,"z":1})", false, true), "Missing b");
    EXPECT_EQ(message(R"({"a":1,"b":[],"z":1})", false, true), "Unexpected key z");
    EXPECT_EQ(message(R"({"a":1,"b":[],"z":1})", false, false), "ok");
    EXPECT_EQ(message(R"({"a":"1","b":0})", false, true), "JSON value of type string for field a is not of expected type number");
    EXPECT_EQ(message(R"({})", true, true), "ok");
    EXPECT_EQ(message(R"({"a":null})", true, true), "ok");
    // A non-object reads as all members null.
    EXPECT_EQ(message("[]", false, false), "Missing a");
    EXPECT_EQ(message("[]", true, false), "ok");
    // With strict the value must be an object after all: its key list raises the type error.
    EXPECT_THROW(CheckObjectKeys(Json("[]"), table, true, true), JsonValue::type_error);
}

} // namespace
