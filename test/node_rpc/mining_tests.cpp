#include <rpc/mining.h>

#include <consensus/validation.h>
#include <rpc/server.h>

#include <rpc/rpc_test_util.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

TEST(Bip22ResultTest, StatesMapToNullReasonOrError)
{
    EXPECT_TRUE(Bip22ResultFromState(BlockValidationState{}).IsNull());

    BlockValidationState high_hash;
    high_hash.Invalid(BlockValidationResult::BLOCK_INVALID_HEADER, "high-hash", "proof of work failed");
    EXPECT_EQ(Bip22ResultFromState(high_hash).get_str(), "high-hash");

    BlockValidationState no_reason;
    no_reason.Invalid(BlockValidationResult::BLOCK_CONSENSUS);
    EXPECT_EQ(Bip22ResultFromState(no_reason).get_str(), "rejected");

    BlockValidationState error;
    error.MarkError("disk full");
    const JsonValue thrown{rpc_test::ThrownError([&] { Bip22ResultFromState(error); })};
    EXPECT_EQ(thrown.MemberByKey("code").AsInt<int>(), -25);
    EXPECT_EQ(thrown.MemberByKey("message").get_str(), error.ToString());
}

TEST(MiningCommandTableTest, RegistersCommandsWithCategories)
{
    RPCCommandTable table;
    AddMiningRPCCommands(table);
    const std::vector<std::string> names{table.ListCommands()};
    for (const char* name : {"submitblock", "submitheader", "generatetoaddress", "generateblock", "generate"}) {
        EXPECT_EQ(std::count(names.begin(), names.end(), name), 1) << name;
    }
    JSONRPCRequest request;
    request.mode = JSONRPCRequest::HELP;
    const std::string overview{table.HelpText("", request)};
    EXPECT_NE(overview.find("submitblock"), std::string::npos);
    EXPECT_NE(overview.find("submitheader"), std::string::npos);
    EXPECT_EQ(overview.find("generate"), std::string::npos); // the generation commands are hidden
    EXPECT_NE(table.HelpText("generatetoaddress", request).find("work_kind"), std::string::npos);
}

} // namespace
