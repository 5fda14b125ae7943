/*
 * Fixes the exact text of command help: usage line, argument and result sections, and examples.
 * Most tests describe a command with RPCHelpMan, RPCArg and RPCResult and compare the laid-out
 * string, so blank lines and column widths count. In a laid-out section the right column starts
 * four characters after the widest left text. Tests of whole commands use a fixture that resets
 * the global options, because one of these switches on an additional documentation check; the
 * helpers for results and examples are tested without it.
 */
#include <rpc/util.h>

#include <rpc/rpc_test_util.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using rpc_test::Json;
using rpc_test::ThrownText;
using Type = RPCArg::Type;
using Optional = RPCArg::Optional;
using Kind = RPCResult::Kind;

// Fills the handler parameter of RPCHelpMan; the tests only lay out help and never execute the
// command.
JsonValue NoHandler(const RPCHelpMan&, const JSONRPCRequest&)
{
    return JsonValue{};
}

// The default result is Kind::None, which still prints a "Result:" section with "null". Pass an
// empty std::vector<RPCResult> to get help without that section.
RPCHelpMan Described(std::string name, std::vector<RPCArg> args, RPCResultList results = RPCResult{Kind::None, "", ""},
                     std::string description = "Text.", std::string examples = "")
{
    return RPCHelpMan{std::move(name), std::move(description), std::move(args), std::move(results), std::move(examples), NoHandler};
}

/** The lines of a laid-out result tree. */
std::string ResultLines(const RPCResult& result)
{
    // ToString comes last because the column width depends on the widest row of the whole tree.
    HelpSections sections;
    result.ToSections(sections);
    return sections.ToString();
}

// Inherits the reset before and after each test, so a documentation check switched on in one test
// does not reach the next.
class HelpTextTest : public rpc_test::GlobalArgsTest
{
};

TEST_F(HelpTextTest, GetblockhashWorkedExample)
{
    // Each section has its own column: "1. height" is 9 characters wide, so its text starts at 13,
    // while "hex" with its quotes is 5 wide and its text starts at 9. The newlines around the
    // description are trimmed.
    const RPCHelpMan help{
        "getblockhash",
        "\nReturns hash of block in best-block-chain at height provided.\n",
        {{"height", Type::NUM, Optional::NO, "The height index"}},
        RPCResult{Kind::StringHex, "", "The block hash"},
        RpcExampleCli("getblockhash", "1000") + RpcExampleCurl("getblockhash", "1000"),
        NoHandler};
    EXPECT_EQ(help.FormatHelp("default"),
              "getblockhash height\n"
              "\n"
              "Returns hash of block in best-block-chain at height provided.\n"
              "\n"
              "Arguments:\n"
              "1. height    (numeric, required) The height index\n"
              "\n"
              "Result:\n"
              "\"hex\"    (string) The block hash\n"
              "\n"
              "Examples:\n"
              "> vellnor-cli getblockhash 1000\n"
              "> curl --user myusername --data-binary '{\"jsonrpc\": \"2.0\", \"id\": \"curltest\", \"method\": \"getblockhash\", "
              "\"params\": [1000]}' -H 'content-type: application/json' http://127.0.0.1:53332/\n");
    EXPECT_EQ(help.FormatHelp("args_cli"), "height:numeric");
    // Format names are matched exactly, including case, and an unknown one throws instead of
    // falling back to the default.
    EXPECT_EQ(ThrownText<std::runtime_error>([&] { help.FormatHelp("Default"); }), "unrecogonized help format");
}

TEST_F(HelpTextTest, UsageLineBracketsRunsOfOptionalArguments)
{
    // Neighbouring optional arguments share one pair of parentheses and a required one closes it:
    // b and c are grouped, d stands alone, e opens a new pair. Default and DefaultHint make an
    // argument optional just as OMITTED does.
    const RPCHelpMan help = Described("name", {
                                                  {"a", Type::NUM, Optional::NO, ""},
                                                  {"b", Type::NUM, Optional::OMITTED, ""},
                                                  {"c", Type::NUM, RPCArg::Default{1}, ""},
                                                  {"d", Type::NUM, Optional::NO, ""},
                                                  {"e", Type::NUM, RPCArg::DefaultHint{"x"}, ""},
                                              });
    const std::string text = help.HelpText();
    // Only the first line is compared, since the usage line ends at the first newline.
    EXPECT_EQ(text.substr(0, text.find('\n')), "name a ( b c ) d ( e )");

    // Inside an object a member is written with its key, and a range becomes "n or [n,n]". Arrays
    // and objects with user-chosen keys end in "...", while a plain object lists just its members,
    // hence "{,...}" against "{}" when both are empty.
    const std::vector<std::pair<std::vector<RPCArg>, std::string>> forms{
        {{{"s", Type::STR, Optional::NO, ""}}, "name \"s\""},
        {{{"o", Type::OBJ, Optional::NO, "", {{"k", Type::STR, Optional::NO, ""}, {"n", Type::RANGE, Optional::NO, ""}}}},
         "name {\"k\":\"str\",\"n\":n or [n,n]}"},
        {{{"o", Type::OBJ_USER_KEYS, Optional::NO, "", std::vector<RPCArg>{}}}, "name {,...}"},
        {{{"o", Type::OBJ, Optional::NO, "", std::vector<RPCArg>{}}}, "name {}"},
        {{{"a", Type::ARR, Optional::OMITTED, "", {{"h", Type::STR_HEX, Optional::NO, ""}}}}, "name ( [\"h\",...] )"},
        {{{"a", Type::ARR, Optional::NO, "", {{"o", Type::OBJ, Optional::NO, "", {{"x", Type::ARR, Optional::NO, "", {{"y", Type::BOOL, Optional::NO, ""}}}}}}}},
         "name [{\"x\":[y,...]},...]"},
    };
    for (const auto& [args, usage] : forms) {
        const std::string t = Described("name", args).HelpText();
        EXPECT_EQ(t.substr(0, t.find('\n')), usage);
    }
}

TEST_F(HelpTextTest, CommandWithoutArgumentsGoesStraightToTheResult)
{
    // Without arguments the "Arguments:" heading is left out altogether, and the spaces and
    // newlines around the description are trimmed.
    const RPCHelpMan help = Described("getblockcount", {}, RPCResult{Kind::Number, "", "The count"}, "\n  text  \n");
    EXPECT_EQ(help.HelpText(), "getblockcount\n\ntext\n\nResult:\nn    (numeric) The count\n");
    EXPECT_EQ(help.ArgsCliText(), "");
}

TEST_F(HelpTextTest, HiddenArgumentHidesTheRestButNotFromArgsCli)
{
    // Hiding c also drops d from the usage line and the argument list, though d is not marked
    // hidden itself. Only arguments before the first hidden one are shown.
    RPCArgOptions hidden;
    hidden.hidden = true;
    const RPCHelpMan help = Described("cmd", {
                                                 {"a", Type::NUM, Optional::NO, ""},
                                                 {"b", Type::STR, Optional::OMITTED, "The profile name"},
                                                 {"c", Type::BOOL, Optional::OMITTED, "", hidden},
                                                 {"d|dd", Type::NUM, Optional::OMITTED, "Path of the File"},
                                             });
    EXPECT_EQ(help.HelpText(), "cmd a ( \"b\" )\n"
                               "\n"
                               "Text.\n"
                               "\n"
                               "Arguments:\n"
                               "1. a    (numeric, required)\n"
                               "2. b    (string, optional) The profile name\n"
                               "\n"
                               "Result:\n"
                               "null    (json null)\n");
    // All four arguments appear here, and d keeps its alias. b and d are listed as file although
    // declared string and numeric; what they share is a description containing "file" in either
    // case, even within "profile".
    EXPECT_EQ(help.ArgsCliText(), "a:numeric,b:file,c:boolean,d|dd:file");
}

TEST_F(HelpTextTest, ArgumentRightColumns)
{
    // type_str holds two texts: the first replaces the type's form on the left, the second the
    // type name in the right column, which is the one checked here.
    RPCArgOptions typed;
    typed.type_str = {"\"hex or height\"", "string or numeric"};
    // A Default is written as JSON, so an empty string shows as two quotes; a DefaultHint is
    // inserted as plain text. Options objects put a fixed sentence before their own description.
    const std::vector<std::pair<RPCArg, std::string>> cases{
        {{"x", Type::BOOL, RPCArg::Default{true}, "Flag"}, "(boolean, optional, default=true) Flag"},
        {{"x", Type::STR, RPCArg::Default{""}, ""}, "(string, optional, default=\"\")"},
        {{"x", Type::STR, RPCArg::DefaultHint{"set by -addresstype"}, ""}, "(string, optional, default=set by -addresstype)"},
        {{"x", Type::AMOUNT, Optional::NO, "Amt"}, "(numeric or string, required) Amt"},
        {{"x", Type::RANGE, Optional::OMITTED, ""}, "(numeric or array, optional)"},
        {{"x", Type::NUM, Optional::OMITTED, "", typed}, "(string or numeric, optional)"},
        {{"x", Type::OBJ_NAMED_PARAMS, Optional::OMITTED, "More", std::vector<RPCArg>{}},
         "(json object, optional) Options object that can be used to pass named arguments, listed below. More"},
    };
    for (const auto& [arg, expected] : cases) EXPECT_EQ(arg.DescribeOptionality(true), expected);
    // With false only the type remains; "optional" and any default are dropped.
    EXPECT_EQ(RPCArg("x", Type::NUM, Optional::OMITTED, "").DescribeOptionality(false), "(numeric)");

    RPCArgOptions short_type;
    // With a single element the lookup of the second text throws instead of falling back to the
    // type's usual name.
    short_type.type_str = {"one"};
    EXPECT_THROW(RPCArg("x", Type::NUM, Optional::OMITTED, "", short_type).DescribeOptionality(true), std::out_of_range);
}

TEST_F(HelpTextTest, NestedArgumentLayout)
{
    const RPCHelpMan help = Described(
        "send",
        {{"outputs", Type::ARR, Optional::NO, "The outputs",
          {{"", Type::OBJ, Optional::NO, "",
            {{"address", Type::STR, Optional::NO, "The address"}, {"amount", Type::AMOUNT, Optional::NO, "The amount"}}}}}},
        std::vector<RPCResult>{});
    const std::string pad(30, ' ');
    // Column 30 comes from the widest left text: nine spaces plus "address": "str", make 26, and
    // four more give 30. left must not be longer than 30, because the unsigned subtraction would
    // wrap.
    const auto line = [&](const std::string& left, const std::string& right) {
        return left + std::string(30 - left.size(), ' ') + right + "\n";
    };
    // Rows with an empty right text, such as the brackets and "...", get no trailing spaces. The
    // object in the array has no name, so its line is just the brace.
    EXPECT_EQ(help.HelpText(), "send [{\"address\":\"str\",\"amount\":amount},...]\n\nText.\n\nArguments:\n" +
                                   line("1. outputs", "(json array, required) The outputs") + "     [\n" +
                                   line("       {", "(json object, required)") +
                                   line("         \"address\": \"str\",", "(string, required) The address") +
                                   line("         \"amount\": amount,", "(numeric or string, required) The amount") +
                                   "       },\n       ...\n     ]\n");
}

TEST_F(HelpTextTest, NamedArgumentsBlock)
{
    // The first text is used both in the usage line and in the nested layout, the second in the
    // right column.
    RPCArgOptions typed;
    typed.type_str = {"\"txid\"", "string"};
    const RPCHelpMan help = Described(
        "cmd",
        {{"conf", Type::NUM, Optional::OMITTED, "Target"},
         {"options", Type::OBJ_NAMED_PARAMS, Optional::OMITTED, "",
          {{"fee_rate", Type::AMOUNT, RPCArg::DefaultHint{"not set"}, "Rate"},
           {"inputs", Type::ARR, Optional::OMITTED, "", {{"txid", Type::STR_HEX, Optional::NO, "", typed}}}}}},
        std::vector<RPCResult>{});
    // The named arguments form a section of their own with a separate width: "2. options" is 10
    // wide and gives column 14, while the indented "txid", is 14 wide and gives 18. In the usage
    // line the options object ends in "..." after its members.
    EXPECT_EQ(help.HelpText(),
              "cmd ( conf {\"fee_rate\":amount,\"inputs\":[\"txid\",...],...} )\n"
              "\n"
              "Text.\n"
              "\n"
              "Arguments:\n"
              "1. conf       (numeric, optional) Target\n"
              "2. options    (json object, optional) Options object that can be used to pass named arguments, listed below.\n"
              "\n"
              "Named Arguments:\n"
              "fee_rate          (numeric or string, optional, default=not set) Rate\n"
              "inputs            (json array, optional)\n"
              "     [\n"
              "       \"txid\",    (string, required)\n"
              "       ...\n"
              "     ]\n");

    // An object has no member form, so an options object cannot hold one in the usage line.
    const RPCHelpMan nested = Described(
        "cmd", {{"options", Type::OBJ_NAMED_PARAMS, Optional::OMITTED, "",
                 {{"keys", Type::OBJ_USER_KEYS, Optional::OMITTED, "", {{"key", Type::STR, Optional::OMITTED, ""}}}}}});
    // Only the function name is looked for, so the rest of the check's message may change without
    // breaking the test.
    EXPECT_NE(ThrownText<NonFatalCheckError>([&] { nested.HelpText(); }).find("(ToStringObj)"), std::string::npos);
}

TEST_F(HelpTextTest, OnelineDescriptionQuotingIsCheckedOnlyWithTheOption)
{
    RPCArgOptions quoted;
    quoted.oneline_description = "\"label\"";
    const RPCHelpMan help = Described("cmd", {{"n", Type::NUM, Optional::NO, "", quoted}});
    // The one-line description replaces the argument's usual form in the usage line; cmd "label"
    // with its newline is 12 characters.
    EXPECT_EQ(help.HelpText().substr(0, 12), "cmd \"label\"\n");
    // The option is set after the help object was built and already laid out once, which shows
    // that the check runs on each layout and not at construction. TearDown clears the option
    // again.
    SetDocCheck(true);
    const std::string text = ThrownText<std::runtime_error>([&] { help.HelpText(); });
    EXPECT_NE(text.find("non-string RPC arg \"n\" quotes oneline_description:\n\"label\""), std::string::npos) << text;
    EXPECT_NE(text.find("Internal bug detected"), std::string::npos) << text;
    // A string argument may quote its summary.
    EXPECT_NO_THROW(Described("cmd", {{"s", Type::STR, Optional::NO, "", quoted}}).HelpText());
}

TEST(HelpSectionsTest, RightColumnContinuationLines)
{
    // "left", "tail" and "only" are 4 wide, so the right column starts at 8. A continuation line
    // is padded to it and loses its own leading spaces. After a blank line the padding goes on the
    // blank line itself, and the b that follows starts at column 0.
    HelpSections sections;
    sections.Add({"left", "a\n   b"});
    sections.Add({"x", "a\n\nb"});
    sections.Add({"tail", "a\n"});
    sections.Add({"only", ""});
    const std::string pad(8, ' ');
    EXPECT_EQ(sections.ToString(), "left    a\n" + pad + "b\n" +
                                       "x       a\n" + pad + "\nb\n" +
                                       "tail    a\n" + pad + "\n" +
                                       "only\n");

    // Add accepts the row and ToString refuses it. The expected text quotes the checked
    // expression, so renaming m_left or the loop variable s changes the message and fails this
    // test.
    HelpSections broken;
    broken.Add({"two\nlines", "r"});
    EXPECT_NE(ThrownText<NonFatalCheckError>([&] { broken.ToString(); }).find("s.m_left.find('\\n') == std::string::npos"),
              std::string::npos);
}

TEST(ResultHelpTest, NestedResultPutsRightColumnsAt14)
{
    // Two spaces plus "a" : n, make 10 characters, and four more give 14. The array shows one
    // sample element followed by "...", and as the last member it closes without a comma.
    const RPCResult result{Kind::Object, "", "", {
        {Kind::Number, "a", "first"},
        {Kind::Array, "b", /*optional=*/true, "list", {{Kind::String, "", ""}}},
    }};
    EXPECT_EQ(ResultLines(result), "{             (json object)\n"
                                   "  \"a\" : n,    (numeric) first\n"
                                   "  \"b\" : [     (json array, optional) list\n"
                                   "    \"str\",    (string)\n"
                                   "    ...\n"
                                   "  ]\n"
                                   "}\n");
}

TEST(ResultHelpTest, ContainerEndingsAndMemberForms)
{
    // An explicit elision stands in for the automatic "...", so only one is printed, with its text
    // but no type. The column is 10 and not 9 because "..." is measured with a comma that is then
    // dropped.
    const RPCResult elided{Kind::Array, "", "", {{Kind::Number, "", ""}, {Kind::Elision, "", "more"}}};
    EXPECT_EQ(ResultLines(elided), "[         (json array)\n  n,      (numeric)\n  ...     more\n]\n");

    // A fixed array lists its elements and adds no "...", and the last one loses its comma.
    const RPCResult fixed{Kind::ArrayFixed, "", "", {{Kind::Bool, "", ""}, {Kind::NumberTime, "", "t"}}};
    EXPECT_EQ(ResultLines(fixed), "[                (json array)\n  true|false,    (boolean)\n  xxx            (numeric) t\n]\n");

    // A None member is printed as a bare null without its name, and an object without members
    // stays on one line. The nested "k" row is the widest at 16 characters, which puts the column
    // at 20 for the outer rows too.
    const RPCResult members{Kind::Object, "", "", {
        {Kind::None, "gone", ""},
        {Kind::Object, "empty", ""},
        {Kind::StringAmount, "fee", ""},
        {Kind::ObjectDynamic, "map", "", {{Kind::StringHex, "k", ""}}},
        {Kind::Object, "last", ""},
    }};
    // The widest left column is measured with its separator, before the last one drops it.
    EXPECT_EQ(ResultLines(members), "{                   (json object)\n"
                                    "  null,             (json null)\n"
                                    "  \"empty\" : {},     (empty JSON object)\n"
                                    "  \"fee\" : n,        (numeric)\n"
                                    "  \"map\" : {         (json object)\n"
                                    "    \"k\" : \"hex\",    (string)\n"
                                    "    ...\n"
                                    "  },\n"
                                    "  \"last\" : {}       (empty JSON object)\n"
                                    "}\n");

    // The elision is the only entry, and the dynamic object adds no second "..." after it.
    const RPCResult dyn_elided{Kind::ObjectDynamic, "", "", {{Kind::Elision, "", "same"}}};
    EXPECT_EQ(ResultLines(dyn_elided), "{         (json object)\n  ...     same\n}\n");

    // Kind::Any has no printed form and must not reach this layout; FormatResultSections leaves it
    // out beforehand, as the next test shows.
    const RPCResult any{Kind::Any, "", ""};
    EXPECT_NE(ThrownText<NonFatalCheckError>([&] { ResultLines(any); }).find("Unreachable code reached (non-fatal)"),
              std::string::npos);
}

TEST(ResultHelpTest, ResultBlocks)
{
    // A result of Kind::Any and an empty list both give an empty text, without a "Result:"
    // heading.
    EXPECT_EQ(FormatResultSections(RPCResult{Kind::Any, "", ""}), "");
    EXPECT_EQ(FormatResultSections(std::vector<RPCResult>{}), "");
    // The condition goes into the heading, and the Any entry in the middle leaves neither a
    // heading nor a blank line. The blocks are aligned separately, at columns 14 and 9.
    const RPCResultList conditional{
        RPCResult{"for verbose = true", Kind::Object, "", "", {{Kind::Number, "n", ""}}},
        RPCResult{Kind::Any, "", ""},
        RPCResult{"for verbose = false", Kind::StringHex, "", "Hex"},
    };
    EXPECT_EQ(FormatResultSections(conditional), "\nResult (for verbose = true):\n"
                                                 "{             (json object)\n"
                                                 "  \"n\" : n     (numeric)\n"
                                                 "}\n"
                                                 "\nResult (for verbose = false):\n"
                                                 "\"hex\"    (string) Hex\n");
}

TEST(ExamplesTest, CommandLineAndCurl)
{
    // The space after the command name is written even when there are no arguments.
    EXPECT_EQ(RpcExampleCli("getblockcount", ""), "> vellnor-cli getblockcount \n");
    EXPECT_EQ(RpcExampleCurl("getblockcount", ""),
              "> curl --user myusername --data-binary '{\"jsonrpc\": \"2.0\", \"id\": \"curltest\", \"method\": \"getblockcount\", "
              "\"params\": []}' -H 'content-type: application/json' http://127.0.0.1:53332/\n");
    EXPECT_EQ(RpcExampleCliNamed("getblockhash", {{"height", 1000}}), "> vellnor-cli -named getblockhash height=1000\n");

    // Strings are written without JSON quotes and wrapped in single quotes when they hold a space
    // or a quote; a tab alone does not cause this. An inner single quote closes the quoting, adds
    // an escaped quote and reopens it, so it's becomes 'it'\''s'. Arrays and objects are written
    // as compact JSON.
    const std::vector<std::pair<JsonValue, std::string>> values{
        {JsonValue{"bare"}, "bare"},
        {JsonValue{"two words"}, "'two words'"},
        {JsonValue{"it's"}, "'it'\\''s'"},
        {JsonValue{"say \"hi\""}, "'say \"hi\"'"},
        {JsonValue{"tab\there"}, "tab\there"},
        {Json(R"({"a": [1, "x y"]})"), R"('{"a":[1,"x y"]}')"},
        {JsonValue{true}, "true"},
    };
    for (const auto& [value, written] : values) {
        EXPECT_EQ(RpcExampleCliNamed("c", {{"v", value}}), "> vellnor-cli -named c v=" + written + "\n");
    }

    // Named parameters become a JSON object in which numbers and booleans keep their type, so 1000
    // and true appear unquoted.
    EXPECT_EQ(RpcExampleCurlNamed("getblockhash", {{"height", 1000}, {"verbose", true}}),
              "> curl --user myusername --data-binary '{\"jsonrpc\": \"2.0\", \"id\": \"curltest\", \"method\": \"getblockhash\", "
              "\"params\": {\"height\":1000,\"verbose\":true}}' -H 'content-type: application/json' http://127.0.0.1:53332/\n");
    // A repeated name keeps its first place and takes the later value.
    const std::string repeated = RpcExampleCurlNamed("c", {{"a", 1}, {"b", 2}, {"a", 3}});
    EXPECT_NE(repeated.find("\"params\": {\"a\":3,\"b\":2}}"), std::string::npos) << repeated;
}

} // namespace
