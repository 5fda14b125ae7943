// The blockchain commands over a hand-built block tree: registration, the chain status commands, the chain tips, the
// single-chainstate listing, prune locks, script threads and the validation-queue sync.

#include <rpc/blockchain.h>
#include <rpc/blockchain_control.h>
#include <rpc/blockchain_scan.h>
#include <rpc/blockchain_sweep.h>
#include <rpc/blockchain_utxo.h>
#include <rpc/blockchain_wait.h>
#include <rpc/blockstats.h>
#include <rpc/pruning.h>

#include <chain.h>
#include <common/args.h>
#include <kernel/cs_main.h>
#include <node/blockstorage.h>
#include <rpc/server.h>
#include <util/time.h>
#include <validation.h>

#include <node_rpc/block_tree_node.h>
#include <rpc/rpc_test_util.h>

#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using rpc_test::ThrownError;
using rpc_test::ThrownText;

// Pairs the name a command must be registered under with the function that builds its description.
// The tests build the description anew from the factory whenever they need it.
struct NamedFactory {
    const char* name;
    RPCDescriptionFactory factory;
};

// The tests below call each of these with no parameters and with one too many. A command that
// accepts an argument belongs in the second list, or "[5]" would not be refused with the help
// text.
const std::vector<NamedFactory> BLOCKCHAIN_COMMANDS{
    {"getblockchaininfo", &getblockchaininfo}, {"getbestblockhash", &getbestblockhash},
    {"getblockcount", &getblockcount},         {"getchaintips", &getchaintips},
    {"getdifficulty", &getdifficulty},         {"listprunelocks", &listprunelocks},
    {"scriptthreadsinfo", &scriptthreadsinfo}, {"getchainstates", &getchainstates},
    {"syncwithvalidationinterfacequeue", &syncwithvalidationinterfacequeue},
};

/** The commands that take arguments, registered with the others. */
const std::vector<NamedFactory> BLOCKCHAIN_COMMANDS_WITH_ARGUMENTS{
    {"getchaintxstats", &getchaintxstats}, {"getblock", &getblock},   {"getblockhash", &getblockhash},
    {"getblockheader", &getblockheader},   {"gettxout", &gettxout},   {"getblockfileinfo", &getblockfileinfo},
    {"getblocklocations", &getblocklocations},
    {"getblockstats", &getblockstats},     {"getdeploymentinfo", &getdeploymentinfo},
    {"pruneblockchain", &pruneblockchain}, {"setprunelock", &setprunelock},
    {"waitfornewblock", &waitfornewblock}, {"waitforblock", &waitforblock},
    {"waitforblockheight", &waitforblockheight},
    {"gettxoutsetinfo", &gettxoutsetinfo}, {"dumptxoutset", &dumptxoutset}, {"loadtxoutset", &loadtxoutset},
    {"invalidateblock", &invalidateblock}, {"reconsiderblock", &reconsiderblock}, {"preciousblock", &preciousblock},
    {"verifychain", &verifychain},         {"setscriptthreadsenabled", &setscriptthreadsenabled},
    {"getblockfrompeer", &getblockfrompeer}, {"scantxoutset", &scantxoutset},
    {"getdescriptoractivity", &getdescriptoractivity}, {"scanblocks", &scanblocks},
    {"getblockfilter", &getblockfilter},
};

/** The command's help text, as the help request gets it. */
std::string ChainHelpOf(RPCDescriptionFactory factory)
{
    // The request needs the command's name, so the description is built first and then handles the
    // request itself, without going through a command table.
    const RPCHelpMan command{factory()};
    JSONRPCRequest request{rpc_test::Request(command.m_name, "[]")};
    // In this mode the help text comes out as a thrown std::runtime_error and not as a return
    // value, which is why it is read from the exception.
    request.mode = JSONRPCRequest::HELP;
    return ThrownText<std::runtime_error>([&] { command.HandleRequest(request); });
}

using BlockchainCommandTable = BlockTreeNode;

TEST_F(BlockchainCommandTable, RegistersItsCommandsUnderTheirCategories)
{
    RPCCommandTable table;
    AddBlockchainRPCCommands(table);
    // Names go into a set, so the size comparison further down counts distinct names. Together
    // with the lookups it catches a command registered but missing from both lists: a new command
    // has to be added to one of them.
    std::set<std::string> names;
    for (const std::string& name : table.ListCommands()) names.insert(name);
    for (const NamedFactory& command : BLOCKCHAIN_COMMANDS) EXPECT_TRUE(names.contains(command.name)) << command.name;
    for (const NamedFactory& command : BLOCKCHAIN_COMMANDS_WITH_ARGUMENTS) {
        EXPECT_TRUE(names.contains(command.name)) << command.name;
    }
#ifdef ORRINDEL_ENABLE_WALLET
    // The sweep is the family's last row, shown with the wallet's commands.
    constexpr size_t WALLET_ROWS{1};
    EXPECT_TRUE(names.contains("sweepprivkeys"));
    const std::string wallet_group{table.HelpText("", Request())};
    // The header and the command are matched as one piece, so the sweep has to be the first line
    // of the wallet group.
    EXPECT_NE(wallet_group.find("== Wallet ==\nsweepprivkeys {\"privkeys\":"), std::string::npos) << wallet_group;
#else
    constexpr size_t WALLET_ROWS{0};
    EXPECT_FALSE(names.contains("sweepprivkeys"));
#endif
    // and the five control commands
    EXPECT_EQ(names.size(), BLOCKCHAIN_COMMANDS.size() + BLOCKCHAIN_COMMANDS_WITH_ARGUMENTS.size() + WALLET_ROWS + 5);

    // The hidden commands are left out of the listing, yet their own help is answered.
    const std::string listing{table.HelpText("", Request())};
    // The category's lines in alphabetical order, whichever command registered them.
    std::vector<std::string> lines{
        "dumptxoutset \"path\" ( \"type\" {\"format\":[\"txid\",\"vout\",\"value\",\"coinbase\",\"height\","
        "\"scriptPubKey\",...],\"rollback\":n,\"show_header\":bool,\"separator\":\"str\",...} )",
        "getbestblockhash", "getblock \"blockhash\" ( verbosity )", "getblockchaininfo", "getblockcount",
        "getblockhash height", "getblockheader \"blockhash\" ( verbose )", "getblockstats hash_or_height ( stats )",
        "getchainstates", "getchaintips", "getchaintxstats ( nblocks \"blockhash\" )",
        "getdeploymentinfo ( \"blockhash\" )", "getdifficulty", "gettxout \"txid\" n ( include_mempool )",
        "getblockfrompeer \"blockhash\" peer_id", "scantxoutset \"action\" ( [scanobjects,...] )",
        "getdescriptoractivity [\"blockhash\",...] [scanobjects,...] ( include_mempool )",
        "getblockfilter \"blockhash\" ( \"filtertype\" )",
        "scanblocks \"action\" ( [scanobjects,...] start_height stop_height \"filtertype\" options )",
        "gettxoutsetinfo ( \"hash_type\" hash_or_height use_index )", "listprunelocks", "loadtxoutset \"path\"",
        "preciousblock \"blockhash\"", "pruneblockchain height", "scriptthreadsinfo",
        "setprunelock \"id\" {\"desc\":\"str\",\"height\":n or [n,n],\"sync\":bool,\"temporary\":bool}",
        "setscriptthreadsenabled state", "verifychain ( checklevel nblocks )",
        "waitforblock \"blockhash\" ( timeout )", "waitforblockheight height ( timeout )",
        "waitfornewblock ( timeout \"current_tip\" )"};
    // Plain byte order over whole lines, arguments included. A space sorts before any letter, so
    // "getblock "blockhash"..." comes ahead of "getblockchaininfo", and the list above may be
    // written in whatever order is handy.
    std::sort(lines.begin(), lines.end());
    std::string expected{"== Blockchain ==\n"};
    for (const std::string& line : lines) expected += line + "\n";
    expected += "\n";
    // Header, lines and closing blank line are searched for as one block. A command that is
    // missing, added or out of order breaks the match, which separate searches for the lines would
    // not notice.
    EXPECT_NE(listing.find(expected),
              std::string::npos)
        << listing;
    for (const char* hidden : {"syncwithvalidationinterfacequeue", "getblockfileinfo", "getblocklocations",
                               "invalidateblock", "reconsiderblock"}) {
        EXPECT_EQ(listing.find(hidden), std::string::npos) << hidden;
    }
    EXPECT_EQ(table.HelpText("getblocklocations", Request()), ChainHelpOf(&getblocklocations));
    EXPECT_EQ(table.HelpText("syncwithvalidationinterfacequeue", Request()), ChainHelpOf(&syncwithvalidationinterfacequeue));
}

TEST_F(BlockchainCommandTable, EveryCommandRefusesAParameterWithItsHelp)
{
    for (const NamedFactory& command : BLOCKCHAIN_COMMANDS) {
        const std::string help{ChainHelpOf(command.factory)};
        // The usage line of a command without arguments is its bare name, so a line break follows
        // at once. An argument added to the description would show up here.
        EXPECT_EQ(help.rfind(std::string{command.name} + "\n", 0), 0u) << help;
        // One surplus parameter is answered with the full help text, compared here as a whole and
        // not by an error code.
        EXPECT_EQ(ThrownText<std::runtime_error>([&] { Run(command.factory, "[5]"); }), help) << command.name;
    }
}

TEST_F(BlockchainCommandTable, EveryCommandNeedsTheNodeContext)
{
    for (const NamedFactory& command : BLOCKCHAIN_COMMANDS) {
        const RPCHelpMan description{command.factory()};
        // Calls the description directly instead of through Run, because Run would supply the
        // fixture's context. This request has none.
        const JsonValue error{ThrownError([&] { description.HandleRequest(rpc_test::Request(command.name, "[]")); })};
        EXPECT_EQ(error.WriteJson(), R"({"code":-32603,"message":"Node context not found"})") << command.name;
    }
    // A context without a chainstate manager.
    m_node.chainman.reset();
    // Here the context is present and only the manager is gone, which has to give a message of its
    // own.
    const JsonValue error{ThrownError([&] { Run(&getblockcount); })};
    EXPECT_EQ(error.WriteJson(), R"({"code":-32603,"message":"Node chainman not found"})");
}

TEST_F(BlockchainCommandTable, TheSweepWithoutAWalletLoaderAnswersThatNoWalletIsLoaded)
{
    // What a node started with "-disablewallet" has: no loader. The wallet is missing, the node is not at fault.
    ASSERT_EQ(m_node.wallet_loader, nullptr);
    // An empty key list is enough to pass the argument check, so the call gets as far as looking
    // for the wallet.
    const JsonValue error{ThrownError([&] { Run(&sweepprivkeys, R"([{"privkeys": []}])"); })};
    EXPECT_EQ(error.WriteJson(), R"({"code":-18,"message":"Requested wallet does not exist or is not loaded"})");
    // The arguments are checked first, against the description the wallet's sweep shares.
    EXPECT_EQ(ThrownText<std::runtime_error>([&] { Run(&sweepprivkeys, "[]"); }), ChainHelpOf(&sweepprivkeys));
}

// ---- Chain status ----------------------------------------------------------------------------------------------

class BlockchainStatus : public BlockTreeNode
{
protected:
    void TearDown() override
    {
        // The mock clock is shared by the whole process. Zero returns it to real time; otherwise
        // later tests would run at the moment set here.
        SetMockTime(0);
        BlockTreeNode::TearDown();
    }

    JsonValue Info() { return Run(&getblockchaininfo); }
};

TEST_F(BlockchainStatus, AGenesisOnlyNode)
{
    {
        std::lock_guard lock{cs_main};
        // The fixture leaves the best header unset, and "headers" would then be -1 instead of 0.
        Chainman().m_best_header = m_genesis;
    }
    // With the clock at the tip's own time its age is zero, so no stall warning gets into the
    // "warnings" checked below.
    SetMockTime(m_genesis->nTime);
    EXPECT_EQ(Run(&getblockcount).WriteJson(), "0");
    EXPECT_EQ(Run(&getbestblockhash).get_str(), m_genesis->GetBlockHash().GetHex());
    // The tip's target measured against that of difficulty 1: bits 207fffff against 1d00ffff gives
    // 65535 / 8388607 / 2^24, about 4.6565e-10.
    EXPECT_EQ(Run(&getdifficulty).WriteJson(), "4.656542373906925e-10");

    const JsonValue info{Info()};
    // Comparing vectors fixes the order of the members too. The pruning details are absent because
    // this node does not prune.
    EXPECT_EQ(info.MemberKeys(),
              (std::vector<std::string>{"chain", "blocks", "flexcap", "headers", "bestblockhash", "bits", "target",
                                        "difficulty", "time", "mediantime", "verificationprogress",
                                        "initialblockdownload", "chainwork", "size_on_disk", "pruned", "warnings"}));
    EXPECT_EQ(info["chain"].get_str(), "regtest");
    EXPECT_EQ(info["blocks"].WriteJson(), "0");
    EXPECT_EQ(info["flexcap"].WriteJson(), "2400000");
    EXPECT_EQ(info["headers"].WriteJson(), "0");
    EXPECT_EQ(info["bestblockhash"].get_str(), m_genesis->GetBlockHash().GetHex());
    EXPECT_EQ(info["bits"].get_str(), "207fffff");
    // The bits written out: the first byte, 0x20, gives a length of 32 bytes, and 7fffff fills the
    // top three of them.
    EXPECT_EQ(info["target"].get_str(), "7fffff0000000000000000000000000000000000000000000000000000000000");
    EXPECT_EQ(info["time"].WriteJson(), std::to_string(m_genesis->nTime));
    // With a single block the median of the block times is that block's own time.
    EXPECT_EQ(info["mediantime"].WriteJson(), std::to_string(m_genesis->nTime));
    // Work is about 2^256 divided by the target plus one. With this target the quotient is just
    // above 2 and is cut to 2.
    EXPECT_EQ(info["chainwork"].get_str(), "0000000000000000000000000000000000000000000000000000000000000002");
    EXPECT_EQ(info["pruned"].WriteJson(), "false");
    EXPECT_EQ(info["warnings"].WriteJson(), "[]");
}

TEST_F(BlockchainStatus, HeadersAreMinusOneWithoutABestHeader)
{
    CBlockIndex* tip{Extend(m_genesis, 3)};
    Activate(tip);
    // Activating a tip by hand does not set the best header, so a chain of three blocks still
    // reports -1 here.
    EXPECT_EQ(Info()["headers"].WriteJson(), "-1");
    EXPECT_EQ(Run(&getchainstates)["headers"].WriteJson(), "-1");
    {
        std::lock_guard lock{cs_main};
        // Two headers without transactions on top of block 3 raise the header height to 5, while
        // the block count must stay at 3.
        Chainman().m_best_header = Extend(tip, 2, BLOCK_VALID_TREE, /*have_txs=*/false);
    }
    EXPECT_EQ(Info()["headers"].WriteJson(), "5");
    EXPECT_EQ(Info()["blocks"].WriteJson(), "3");
    EXPECT_EQ(Run(&getblockcount).WriteJson(), "3");
    EXPECT_EQ(Run(&getchainstates)["headers"].WriteJson(), "5");
}

TEST_F(BlockchainStatus, FlexCapIsANumberUpToTheSignedRangeAndTextBeyondIt)
{
    // The documented shape is checked on every answer here: a text cap must pass it too.
    const struct {
        // The step lies at 2^63: 9223372036854775807 is the largest signed 64-bit value and stays
        // a number, and one more turns into quoted text.
        uint64_t cap;
        const char* json;
    } cases[]{
        {2400000, "2400000"},
        {9223372036854775807ULL, "9223372036854775807"},
        {9223372036854775808ULL, R"("9223372036854775808")"},
        {std::numeric_limits<uint64_t>::max(), R"("18446744073709551615")"},
    };
    for (const auto& c : cases) {
        {
            std::lock_guard lock{cs_main};
            // Genesis is the active tip here, so changing its state in place is enough for the
            // next answer, and all the cases can share one manager.
            m_genesis->m_flex_state.cap = c.cap;
        }
        EXPECT_EQ(Info()["flexcap"].WriteJson(), c.json);
    }
    // The help still describes the member as a plain number, even though text is a permitted
    // answer.
    EXPECT_NE(ChainHelpOf(&getblockchaininfo).find(R"("flexcap" : n,)"), std::string::npos);
}

TEST_F(BlockchainStatus, TheStallWarningFollowsTheTipsAge)
{
    const struct {
        // Seconds between the tip's time and the mock clock. The limit is exclusive: 2160 seconds,
        // exactly 36 minutes, stays silent and 2161 warns. Minutes are cut to whole ones, so 2161
        // / 60 gives 36.
        int64_t age;
        const char* warnings;
    } cases[]{
        {2161, R"(["Orrindel node: tip has stood still for 36 minutes"])"},
        {2160, "[]"},
        {7200, R"(["Orrindel node: tip has stood still for 120 minutes"])"},
        {-600, "[]"}, // a tip time in the future
    };
    for (const auto& c : cases) {
        SetMockTime(std::chrono::seconds{m_genesis->nTime + c.age});
        EXPECT_EQ(Info()["warnings"].WriteJson(), c.warnings) << c.age;
    }
}

TEST_F(BlockchainStatus, DeprecatedWarningsAreOneString)
{
    // Set before the first call, because the setting changes both the answer and its documented
    // shape. Run builds the description from the factory on each call and so picks it up.
    g_args_manager.OverrideSetting("-deprecatedrpc", common::SettingsValue{"warnings"});
    SetMockTime(m_genesis->nTime);
    // Having nothing to report gives an empty string in this form, not an empty list.
    EXPECT_EQ(Info()["warnings"].WriteJson(), R"("")");
    SetMockTime(m_genesis->nTime + 3000);
    EXPECT_EQ(Info()["warnings"].WriteJson(), R"("Orrindel node: tip has stood still for 50 minutes")");
    EXPECT_NE(ChainHelpOf(&getblockchaininfo).find(R"("warnings" : "str" )"), std::string::npos);
}

TEST_F(BlockchainStatus, PruneMembersOnlyInPruneMode)
{
    const struct {
        // The largest value stands for pruning on request alone: the node still counts as pruned,
        // but automatic_pruning is false and there is no target size. The other case is 550 *
        // 1048576 = 576716800 bytes.
        uint64_t target;
        const char* members;
    } cases[]{
        {550ULL * 1024 * 1024, R"({"pruned":true,"pruneheight":0,"automatic_pruning":true,"prune_target_size":576716800})"},
        {std::numeric_limits<uint64_t>::max(), R"({"pruned":true,"pruneheight":0,"automatic_pruning":false})"},
    };
    for (const auto& c : cases) {
        // The prune target is given when the manager is made, so each case makes a new one and
        // builds its five blocks again.
        MakeManager({.prune_target = c.target});
        Activate(Extend(m_genesis, 5));
        const JsonValue info{Info()};
        JsonValue members{JsonValue::Object};
        for (const char* key : {"pruned", "pruneheight", "automatic_pruning", "prune_target_size"}) {
            // Members the answer lacks are skipped, so the comparison below proves absence as well
            // as values. Their order comes from this loop, not from the answer.
            if (info.HasKey(key)) members.AppendMember(key, info[key]);
        }
        EXPECT_EQ(members.WriteJson(), c.members);
    }
    // Pruned up to block 2: the first unpruned block is 3.
    {
        std::lock_guard lock{cs_main};
        // Only block 2 loses its data flags; blocks 0 and 1 keep theirs. The answer 3 therefore
        // means the unbroken run of stored blocks that ends at the tip, not the lowest block that
        // still has data.
        Chainman().ActiveChain()[2]->nStatus &= ~uint32_t{BLOCK_HAVE_MASK};
    }
    EXPECT_EQ(Info()["pruneheight"].WriteJson(), "3");
}

TEST_F(BlockchainStatus, DifficultyOfTheTip)
{
    CBlockIndex* tip{Extend(m_genesis, 1)};
    {
        std::lock_guard lock{cs_main};
        // The compact form of the difficulty 1 target, so the ratio is exactly 1 and is written
        // without decimals. It is set before the block becomes the tip.
        tip->nBits = 0x1d00ffff;
    }
    Activate(tip);
    EXPECT_EQ(Run(&getdifficulty).WriteJson(), "1");
    EXPECT_EQ(Info()["difficulty"].WriteJson(), "1");
    EXPECT_EQ(Info()["bits"].get_str(), "1d00ffff");
}

// ---- Chain tips --------------------------------------------------------------------------------------------------

using BlockchainTips = BlockTreeNode;

/** The tips as "height:branchlen:status" in answer order. */
std::vector<std::string> TipsSummary(const JsonValue& tips)
{
    // Keeps the order of the answer, which the tests rely on when they pick tips by position.
    std::vector<std::string> out;
    for (const JsonValue& tip : tips.MemberValues()) {
        out.push_back(tip["height"].WriteJson() + ":" + tip["branchlen"].WriteJson() + ":" + tip["status"].get_str());
    }
    return out;
}

TEST_F(BlockchainTips, WithoutBranchesOnlyTheActiveTip)
{
    CBlockIndex* tip{Extend(m_genesis, 4)};
    Activate(tip);
    // The active chain counts as a tip with a branch length of 0, and its inner blocks are not
    // listed.
    EXPECT_EQ(Run(&getchaintips).WriteJson(),
              R"([{"height":4,"hash":")" + tip->GetBlockHash().GetHex() + R"(","branchlen":0,"status":"active"}])");
}

TEST_F(BlockchainTips, EachBranchByItsLastBlockAndItsStatus)
{
    CBlockIndex* tip{Extend(m_genesis, 5)};
    Activate(tip);
    CBlockIndex* at3{Chainman().ActiveChain()[3]};
    // Three headers whose blocks never came, forking two blocks below the tip.
    const CBlockIndex* headers_only{Extend(at3, 3, BLOCK_VALID_TREE, /*have_txs=*/false)};
    // All blocks there, one of them failed: the failure is tested first.
    Extend(Add(at3, BLOCK_VALID_TREE | BLOCK_HAVE_DATA | BLOCK_FAILED_VALID), 1,
           BLOCK_VALID_TREE | BLOCK_HAVE_DATA | BLOCK_FAILED_ANCESTOR);
    // Fully validated side branch, and blocks there but validated only to levels 3 and 4, or 0 and 1.
    Add(Chainman().ActiveChain()[4], CONNECTED_STATUS);
    // Two blocks on top of block 1, with data but never connected. Levels 3 and 4 both lead to
    // "valid-headers", at height 2 with a branch length of 1.
    Add(Chainman().ActiveChain()[1], BLOCK_VALID_TRANSACTIONS | BLOCK_HAVE_DATA);
    Add(Chainman().ActiveChain()[1], BLOCK_VALID_CHAIN | BLOCK_HAVE_DATA);
    // Levels below that of a checked header, though the data is there. None of the other statuses
    // fits, so both are reported as "unknown".
    Add(Chainman().ActiveChain()[0], BLOCK_VALID_RESERVED | BLOCK_HAVE_DATA);
    Add(Chainman().ActiveChain()[0], BLOCK_VALID_UNKNOWN | BLOCK_HAVE_DATA);

    const JsonValue tips{Run(&getchaintips)};
    const std::vector<std::string> summary{TipsSummary(tips)};
    // Seven side tips and the active one. This has to be a fatal check, since the ranges below
    // index into the summary by fixed positions.
    ASSERT_EQ(summary.size(), 8u);
    // The greatest height comes first, even ahead of the active tip. Forking at block 3 with three
    // headers gives height 6 and branch length 3.
    EXPECT_EQ(summary[0], "6:3:headers-only");
    EXPECT_EQ(tips[0]["hash"].get_str(), headers_only->GetBlockHash().GetHex());
    // Height 5: the active tip, the invalid branch's tip and the valid fork, by entry identity among themselves.
    EXPECT_EQ((std::multiset<std::string>{summary.begin() + 1, summary.begin() + 4}),
              (std::multiset<std::string>{"5:0:active", "5:2:invalid", "5:1:valid-fork"}));
    // A multiset because the two entries read the same; a plain set would merge them and could not
    // tell two from one.
    EXPECT_EQ((std::multiset<std::string>{summary.begin() + 4, summary.begin() + 6}),
              (std::multiset<std::string>{"2:1:valid-headers", "2:1:valid-headers"}));
    EXPECT_EQ((std::multiset<std::string>{summary.begin() + 6, summary.end()}),
              (std::multiset<std::string>{"1:1:unknown", "1:1:unknown"}));
    // Equal heights come in the order of their entries' addresses.
    for (size_t i = 1; i + 1 < summary.size(); ++i) {
        // Only neighbours of equal height are compared. The loop can start at index 1 because the
        // tip at index 0 is alone at height 6.
        if (tips[i]["height"].WriteJson() != tips[i + 1]["height"].WriteJson()) continue;
        std::lock_guard lock{cs_main};
        // The answer has no addresses, so each hash is turned back into its block index entry to
        // compare the pointers.
        const CBlockIndex* a{Chainman().m_blockman.LookupBlockIndex(*uint256::FromHex(tips[i]["hash"].get_str()))};
        const CBlockIndex* b{Chainman().m_blockman.LookupBlockIndex(*uint256::FromHex(tips[i + 1]["hash"].get_str()))};
        // std::less gives a total order over pointers even to unrelated objects, where the
        // built-in comparison promises none.
        EXPECT_TRUE(std::less<const CBlockIndex*>{}(a, b)) << i;
    }
}

// ---- Chainstates (one) ------------------------------------------------------------------------------------------

using BlockchainChainstates = BlockTreeNode;

TEST_F(BlockchainChainstates, OneValidatedChainstate)
{
    CBlockIndex* tip{Extend(m_genesis, 2)};
    Activate(tip);
    const JsonValue answer{Run(&getchainstates)};
    ASSERT_EQ(answer["chainstates"].Size(), 1u);
    const JsonValue& chainstate{answer["chainstates"][0]};
    // An ordinary chainstate has no "snapshot_blockhash" member at all, not an empty one.
    EXPECT_EQ(chainstate.MemberKeys(),
              (std::vector<std::string>{"blocks", "bestblockhash", "bits", "target", "difficulty",
                                        "verificationprogress", "coins_db_cache_bytes", "coins_tip_cache_bytes",
                                        "validated"}));
    EXPECT_EQ(chainstate["blocks"].WriteJson(), "2");
    EXPECT_EQ(chainstate["bestblockhash"].get_str(), tip->GetBlockHash().GetHex());
    EXPECT_EQ(chainstate["coins_db_cache_bytes"].WriteJson(), std::to_string(1 << 20));
    EXPECT_EQ(chainstate["coins_tip_cache_bytes"].WriteJson(), std::to_string(1 << 20));
    EXPECT_EQ(chainstate["validated"].WriteJson(), "true");
}

TEST_F(BlockchainChainstates, AnEmptyChainIsAnEmptyObject)
{
    // The schema knows only chainstates with a tip (a serving node always has one), so the check is off here.
    SetDocCheck(false);
    {
        std::lock_guard lock{cs_main};
        // Removes the tip but not the chainstate, so the listing still has one entry, with no
        // members in it.
        Chainman().CurrentChainstate().m_chain.Clear();
    }
    EXPECT_EQ(Run(&getchainstates).WriteJson(), R"({"headers":-1,"chainstates":[{}]})");
}

// ---- Prune locks, script threads, queue sync --------------------------------------------------------------------

using BlockchainNodeInternals = BlockTreeNode;

TEST_F(BlockchainNodeInternals, PruneLocksWithTheirRanges)
{
    EXPECT_EQ(Run(&listprunelocks).WriteJson(), R"({"prune_locks":[]})");
    {
        std::lock_guard lock{cs_main};
        auto& locks{Chainman().m_blockman.m_prune_locks};
        // A lock whose last height is the largest value has no upper end, and its range is listed
        // with the start alone: [5]. The finite range of the second lock is listed as [100,200].
        locks["index"] = node::PruneLockInfo{.desc = "txindex", .height_first = 5,
                                             .height_last = std::numeric_limits<uint64_t>::max(), .temporary = true};
        locks["backup"] = node::PruneLockInfo{.desc = "keep for the backup", .height_first = 100, .height_last = 200,
                                              .temporary = false};
    }
    const JsonValue answer{Run(&listprunelocks)};
    // Collected into a set, so the test does not depend on the order in which the locks are
    // listed.
    std::set<std::string> listed;
    for (const JsonValue& lock : answer["prune_locks"].MemberValues()) listed.insert(lock.WriteJson());
    EXPECT_EQ(listed, (std::set<std::string>{
                          R"({"id":"index","desc":"txindex","height":[5],"temporary":true})",
                          R"({"id":"backup","desc":"keep for the backup","height":[100,200],"temporary":false})",
                      }));
}

TEST_F(BlockchainNodeInternals, ScriptThreadsCountTheWorkersWhenEnabled)
{
    const struct {
        // The answer counts the thread that does the validating as well: 4 workers give 5. Without
        // workers, or with them switched off, that thread remains and the count is 1. The enabled
        // flag alone is not enough: with 0 workers the answer is still false.
        int32_t workers;
        bool enabled;
        const char* answer;
    } cases[]{
        {0, true, R"({"enabled":false,"num_script_check_threads":1})"},
        {4, true, R"({"enabled":true,"num_script_check_threads":5})"},
        {4, false, R"({"enabled":false,"num_script_check_threads":1})"},
    };
    for (const auto& c : cases) {
        MakeManager({.script_check_threads = c.workers});
        // Set after MakeManager, because the flag belongs to the manager that call has just made.
        Chainman().m_script_threads_enabled = c.enabled;
        EXPECT_EQ(Run(&scriptthreadsinfo).WriteJson(), c.answer) << c.workers << c.enabled;
    }
}

TEST_F(BlockchainNodeInternals, QueueSyncWaitsForTheCallbacksQueuedBefore)
{
    // Atomic because the callback writes it on another thread. The callback holds it by reference,
    // so the wait must also be over before this function returns.
    std::atomic<bool> ran{false};
    m_node.validation_signals->RunOnQueue([&] {
        // The delay makes the test telling: a command that returned without waiting would find the
        // flag still false.
        std::this_thread::sleep_for(std::chrono::milliseconds{100});
        ran = true;
    });
    EXPECT_EQ(Run(&syncwithvalidationinterfacequeue).WriteJson(), "null");
    EXPECT_TRUE(ran);
    EXPECT_EQ(Run(&syncwithvalidationinterfacequeue).WriteJson(), "null"); // nothing queued: at once

    // Without signals in the context (kept alive here: the scheduler thread may still be in their runner).
    std::unique_ptr<ValidationSignals> kept{std::move(m_node.validation_signals)};
    const std::string text{ThrownText<std::runtime_error>([&] { Run(&syncwithvalidationinterfacequeue); })};
    // The error names the expression that was found empty. Only that part is checked, and the full
    // text is printed if it is missing.
    EXPECT_NE(text.find("node.validation_signals"), std::string::npos) << text;
    // Puts the signals back, so the fixture is torn down with its context complete.
    m_node.validation_signals = std::move(kept);
}

} // namespace
