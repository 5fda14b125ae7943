#include <rpc/mining.h>

#include <chain.h>
#include <consensus/validation.h>
#include <kernel/chainparams.h>
#include <rpc/server.h>

#include <rpc/rpc_test_util.h>
#include <util/regtest_chain.h>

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

namespace {

TEST(NextEmptyBlockTest, BitsFollowTheTipsWorkKindAndLegacyTipsGiveKindZero)
{
    const auto params{CChainParams::CreateRegtest({})};
    regtest_chain::ChainBuilder builder{*params};
    const Consensus::Params& consensus{params->GetConsensus()};
    const uint256 genesis{builder.GenesisHash()};
    const struct {
        uint256 tip;
        uint8_t expected_kind;
    } rows[]{
        {GetBlockIdentity(*builder.Build(genesis, {.kind = 2})), 2},
        {GetBlockIdentity(*builder.Build(genesis, {.kind = 3})), 3},
    };
    for (const auto& row : rows) {
        const CBlockIndex& tip{*builder.Lookup(row.tip)};
        CBlockIndex next;
        NextEmptyBlockFromTip(tip, consensus, next);
        EXPECT_EQ(next.pprev, &tip);
        EXPECT_EQ(next.nHeight, tip.nHeight + 1);
        EXPECT_EQ(next.nNonce, 0u);
        EXPECT_GE(int64_t{next.nTime}, tip.GetMedianPastTime() + 1);
        // A block of that kind built on the tip is given the same bits.
        EXPECT_EQ(next.nBits, builder.Build(row.tip, {.kind = row.expected_kind, .time = next.nTime})->nBits)
            << int(row.expected_kind);
    }

    // A tip with a legacy header: the next block is a version-2 header of kind 0.
    const CBlockIndex& genesis_entry{*builder.Lookup(genesis)};
    CBlockHeader legacy_header{genesis_entry.RebuildHeader()};
    legacy_header.is_v2 = false;
    legacy_header.nVersion = 4;
    CBlockIndex legacy{legacy_header};
    legacy.phashBlock = &genesis;
    legacy.nChainWork = genesis_entry.nChainWork;
    CBlockIndex next;
    NextEmptyBlockFromTip(legacy, consensus, next);
    EXPECT_EQ(next.nHeight, 1);
    EXPECT_EQ(next.nBits, builder.Build(genesis, {.kind = 0, .time = next.nTime})->nBits);
}

} // namespace
