// The curl examples of every command's help, node and wallet tables alike, send a JSON body that parses: a user
// copies them as they stand.

#include <chainparams.h>
#include <init.h>
#include <json/json_value.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <wallet/rpc/wallet.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

//! The JSON bodies of the "> curl ... --data-binary '<body>' -H 'content-type: ..." lines of a help text.
std::vector<std::string> CurlExampleBodies(const std::string& help)
{
    constexpr std::string_view START{"--data-binary '"};
    constexpr std::string_view END{"' -H 'content-type: application/json'"};
    std::vector<std::string> bodies;
    size_t line_start{0};
    while (line_start < help.size()) {
        size_t line_end{help.find('\n', line_start)};
        if (line_end == std::string::npos) line_end = help.size();
        const std::string_view line{std::string_view{help}.substr(line_start, line_end - line_start)};
        if (line.starts_with("> curl ")) {
            const size_t start{line.find(START)};
            const size_t end{line.rfind(END)};
            EXPECT_TRUE(start != std::string_view::npos && end != std::string_view::npos && end > start) << line;
            if (start != std::string_view::npos && end != std::string_view::npos && end > start) {
                bodies.emplace_back(line.substr(start + START.size(), end - start - START.size()));
            }
        }
        line_start = line_end + 1;
    }
    return bodies;
}

//! Whether a string of the value holds a control character: an escape such as "\\b" in "home\\backups" parses, but
//! not as the text the example shows.
bool HoldsControlCharacter(const JsonValue& value)
{
    if (value.IsString()) {
        for (const char c : value.get_str()) {
            if (static_cast<unsigned char>(c) < 0x20) return true;
        }
        return false;
    }
    if (value.IsObject()) {
        for (const std::string& key : value.MemberKeys()) {
            if (HoldsControlCharacter(JsonValue{key})) return true;
        }
    }
    if (value.IsArray() || value.IsObject()) {
        for (const JsonValue& member : value.MemberValues()) {
            if (HoldsControlCharacter(member)) return true;
        }
    }
    return false;
}

TEST(HelpExamples, EveryCurlBodyOfEveryCommandParses)
{
    for (const NetworkType network : {NetworkType::Main, NetworkType::Regtest}) {
        SelectChainParams(network);
        RPCCommandTable table;
        AddNodeRPCCommandTables(table);
        for (const CRPCCommand& command : wallet::WalletRpcCommandTable()) table.appendCommand(command.name, &command);

        size_t examples{0};
        const std::vector<std::string> names{table.ListCommands()};
        for (const std::string& name : names) {
            JSONRPCRequest request;
            request.method = "help";
            const std::string help{table.HelpText(name, request)};
            ASSERT_NE(help.rfind("help: unknown command:", 0), 0u) << name;
            for (const std::string& body : CurlExampleBodies(help)) {
                ++examples;
                JsonValue parsed;
                EXPECT_TRUE(parsed.ParseJson(body) && parsed.IsObject()) << name << ": " << body;
                if (!parsed.IsObject()) continue;
                // The body calls the command whose help shows it, with positional or named parameters.
                EXPECT_TRUE(parsed["method"].IsString() && parsed["method"].get_str() == name) << name << ": " << body;
                EXPECT_TRUE(parsed["params"].IsArray() || parsed["params"].IsObject()) << name << ": " << body;
                EXPECT_FALSE(HoldsControlCharacter(parsed)) << name << ": " << body;
            }
        }
        // Most commands show a curl example: the walk reached the help texts.
        EXPECT_GT(examples, names.size() / 2) << "examples found: " << examples;
    }
    SelectChainParams(NetworkType::Regtest);
}

} // namespace
