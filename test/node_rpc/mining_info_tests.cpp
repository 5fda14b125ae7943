// The mining information and prioritisation commands: the hash-rate window over hand-built chains, the
// getmininginfo object, and the prioritisation deltas over a node whose pool holds signed spends.

#include <rpc/mining.h>

#include <addrman.h>
#include <chain.h>
#include <chainparams.h>
#include <interfaces/mining.h>
#include <kernel/software_expiry.h>
#include <key.h>
#include <net.h>
#include <netgroup.h>
#include <node/kernel_notifications.h>
#include <node/miner.h>
#include <node/warnings.h>
#include <validation.h>
#include <policy/policy.h>
#include <rpc/server.h>
#include <txmempool.h>
#include <util/time.h>
#include <util/translation.h>

#include <connman/connman_test_util.h>
#include <node_rpc/block_tree_node.h>
#include <rpc/rpc_test_util.h>
#include <validation/mempool_accept_fixture.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

/** Runs a command of the mining table with the method and positional parameters. */
JsonValue RunMiningCommand(node::NodeContext& node, const std::string& method, const std::string& params)
{
    if (QueryRPCWarmup()) EndRPCWarmup();
    RPCCommandTable table;
    AddMiningRPCCommands(table);
    JSONRPCRequest request{rpc_test::Request(method, params)};
    request.context = &node;
    return table.ExecuteRequest(request);
}

class NetworkHashRateTest : public BlockTreeNode
{
protected:
    /** A chain of count blocks on genesis whose times are 600 s apart except where times says otherwise. */
    CBlockIndex* Chain(int count, const std::vector<uint32_t>& times = {})
    {
        CBlockIndex* tip{m_genesis};
        for (int i = 0; i < count; ++i) {
            tip = Add(tip);
            if (size_t(i) < times.size()) tip->nTime = times[size_t(i)];
        }
        Activate(tip);
        return tip;
    }

    double Rate(int nblocks, int height)
    {
        std::lock_guard lock{cs_main};
        const JsonValue v{NetworkHashesPerSecond(Chainman().ActiveChain(), Chainman().GetConsensus(), nblocks, height)};
        return v.AsReal();
    }
};

TEST_F(NetworkHashRateTest, WindowWorkOverTimeSpan)
{
    Chain(10); // 2 work units per block, 600 s apart
    EXPECT_DOUBLE_EQ(Rate(120, -1), 2.0 / 600.0);  // window cut to the genesis block
    EXPECT_DOUBLE_EQ(Rate(3, -1), 6.0 / 1800.0);
    EXPECT_DOUBLE_EQ(Rate(3, 5), 6.0 / 1800.0);
    EXPECT_EQ(Rate(3, 0), 0.0);                     // at genesis
}

TEST_F(NetworkHashRateTest, SpanIsLargestMinusSmallestTimeAndZeroSpanGivesZero)
{
    Chain(3, {1700000600, 1700000000, 1700000300}); // times go back inside the window
    EXPECT_DOUBLE_EQ(Rate(3, -1), 6.0 / 600.0);
    MakeManager();
    Chain(2, {1700000000, 1700000000}); // all times equal the genesis entry's
    EXPECT_EQ(Rate(2, -1), 0.0);
}

TEST_F(NetworkHashRateTest, GenesisOnlyIsZeroAndBadArgumentsFail)
{
    EXPECT_EQ(Rate(120, -1), 0.0);
    Chain(4);
    const struct {
        const char* params;
        const char* expected;
    } rows[]{
        {"[0]", "-8 Invalid nblocks. Must be a positive number or -1."},
        {"[-2]", "-8 Invalid nblocks. Must be a positive number or -1."},
        {"[0, 9]", "-8 Invalid nblocks. Must be a positive number or -1."}, // nblocks is tested first
        {"[1, 5]", "-8 Block does not exist at specified height"},
        {"[1, -2]", "-8 Block does not exist at specified height"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(rpc_test::ThrownCodeAndMessage([&] { RunMiningCommand(m_node, "getnetworkhashps", row.params); }),
                  row.expected)
            << row.params;
    }
    EXPECT_DOUBLE_EQ(RunMiningCommand(m_node, "getnetworkhashps", "[-1]").AsReal(), 2.0 / 600.0 * 1);
}

/** The template command on the main network: a genesis-only chain (so in initial download) and a connection
 *  manager whose peers the test chooses. */
class MainNetworkTemplateTest : public BlockTreeNode
{
protected:
    MainNetworkTemplateTest() { m_params = CChainParams::CreateMain(); }
    // The peer's transport reads the selected network's magic.
    static void SetUpTestSuite() { SelectChainParams(NetworkType::Main); }

    void SetUp() override
    {
        BlockTreeNode::SetUp();
        m_connman = std::make_unique<connman_test::TestConnman>(1, 2, m_addrman, m_netgroup, *m_params,
                                                                /*network_active=*/true, g_args_manager);
        m_connman->ApplyOptions(connman_test::TestOptions(m_events));
        m_node.args = &g_args_manager;
        m_node.connman.reset(m_connman.get());
        m_node.mining_interface = interfaces::MakeMining(m_node);
        ResetBlockTemplateCache();
    }
    void TearDown() override
    {
        ResetBlockTemplateCache();
        m_node.mining_interface.reset();
        (void)m_node.connman.release();
        m_connman.reset();
        BlockTreeNode::TearDown();
    }

    EccSigningContext m_ecc; // the peer's transport makes its key
    NetGroupManager m_netgroup{std::vector<bool>{}};
    AddrMan m_addrman{m_netgroup, /*deterministic=*/true, /*consistency_check_ratio=*/0};
    connman_test::RecordingEvents m_events;
    std::unique_ptr<connman_test::TestConnman> m_connman;
};

TEST_F(MainNetworkTemplateTest, RefusedWithoutPeersThenDuringInitialDownload)
{
    ASSERT_FALSE(m_node.mining_interface->isTestChain());
    ASSERT_TRUE(m_node.mining_interface->inInitialBlockDownload());
    const auto refusal = [&] {
        return rpc_test::ThrownCodeAndMessage(
            [&] { RunMiningCommand(m_node, "getblocktemplate", R"([{"rules": ["segwit", "blake2b"]}])"); });
    };
    EXPECT_EQ(refusal(), "-9 Orrindel is not connected!");

    // One outbound peer: the node hears the network, but its chain is still far behind.
    CNode* peer{connman_test::MakeSocketlessNode(*m_connman, CService{CNetAddr{}, 8333},
                                                 ConnectionType::OUTBOUND_FULL_RELAY)};
    m_connman->AddTestNode(*peer);
    ASSERT_EQ(m_node.connman->CountNodes(CConnman::CONNECTIONS_ALL), 1u);
    EXPECT_EQ(refusal(), "-10 Orrindel is in initial sync and waiting for blocks...");
}

class MiningInfoTest : public BlockTreeNode
{
protected:
    void SetUp() override
    {
        BlockTreeNode::SetUp();
        bilingual_str error;
        m_node.mempool = std::make_unique<CTxMemPool>(kernel::MemPoolOptions{}, error);
        Activate(Extend(m_genesis, 5));
        node::BlockAssembler::m_last_assembled_size.reset();
        node::BlockAssembler::m_last_assembled_weight.reset();
        node::BlockAssembler::m_last_assembled_tx_count.reset();
    }
    void TearDown() override
    {
        m_node.mempool.reset();
        BlockTreeNode::TearDown();
    }
};

TEST_F(MiningInfoTest, MembersInOrderAndAssemblyFiguresOnlyOnceSet)
{
    const JsonValue info{RunMiningCommand(m_node, "getmininginfo", "[]")};
    const std::vector<std::string> keys{"blocks",  "bits",  "difficulty", "target",  "networkhashps",
                                        "pooledtx", "chain", "next",       "warnings"};
    EXPECT_EQ(info.MemberKeys(), keys);
    EXPECT_EQ(info["blocks"].AsInt<int>(), 5);
    EXPECT_EQ(info["bits"].get_str(), "207fffff");
    EXPECT_EQ(info["chain"].get_str(), "regtest");
    EXPECT_EQ(info["pooledtx"].AsInt<int>(), 0);
    EXPECT_TRUE(info["warnings"].IsArray());
    const JsonValue& next{info["next"]};
    EXPECT_EQ(next.MemberKeys(), (std::vector<std::string>{"height", "bits", "difficulty", "target"}));
    EXPECT_EQ(next["height"].AsInt<int>(), 6);

    node::BlockAssembler::m_last_assembled_weight = 4000;
    node::BlockAssembler::m_last_assembled_tx_count = 2;
    const JsonValue after{RunMiningCommand(m_node, "getmininginfo", "[]")};
    EXPECT_FALSE(after["currentblocksize"].IsObject() || after.MemberKeys()[1] == "currentblocksize");
    EXPECT_EQ(after.MemberKeys()[1], "currentblockweight");
    EXPECT_EQ(after["currentblockweight"].AsInt<int>(), 4000);
    EXPECT_EQ(after["currentblocktx"].AsInt<int>(), 2);
    node::BlockAssembler::m_last_assembled_weight.reset();
    node::BlockAssembler::m_last_assembled_tx_count.reset();
}

TEST_F(MiningInfoTest, DeprecatedWarningsAreOneStringAndNoMempoolIsRefused)
{
    g_args_manager.OverrideSetting("-deprecatedrpc", common::SettingsValue{"warnings"});
    EXPECT_TRUE(RunMiningCommand(m_node, "getmininginfo", "[]")["warnings"].IsString());
    m_node.mempool.reset();
    EXPECT_EQ(rpc_test::ThrownCodeAndMessage([&] { RunMiningCommand(m_node, "getmininginfo", "[]"); }),
              "-33 Mempool disabled or instance not found");
}

/** A node context over the fixture's pool and chainstate manager, which keep owning them. */
class PrioritiseTest : public mempool_accept::MempoolAcceptTest
{
protected:
    explicit PrioritiseTest(kernel::MemPoolOptions opts = DefaultOptions()) : MempoolAcceptTest{opts}
    {
        m_node.mempool.reset(m_pool.get());
        m_node.chainman.reset(m_chainman.get());
    }
    ~PrioritiseTest() override
    {
        (void)m_node.mempool.release();
        (void)m_node.chainman.release();
    }

    JsonValue Run(const std::string& method, const std::string& params)
    {
        return RunMiningCommand(m_node, method, params);
    }

    node::NodeContext m_node;
};

TEST_F(PrioritiseTest, DeltasAccumulateShowInListingAndCancelledDeltasVanish)
{
    const CMutableTransaction spend{Pay(Mature(1), 10'000, m_other)};
    ASSERT_EQ(Submit(spend).m_result_type, MempoolAcceptResult::ResultType::ACCEPTED);
    const std::string in_pool{CTransaction{spend}.GetHash().GetHex()};
    const std::string absent(64, 'a');

    EXPECT_TRUE(Run("prioritisetransaction", "[\"" + absent + "\"]").AsBool()); // no deltas: no entry
    EXPECT_TRUE(Run("getprioritisedtransactions", "[]").MemberKeys().empty());

    EXPECT_TRUE(Run("prioritisetransaction", "[\"" + in_pool + "\", 0, 5000]").AsBool());
    EXPECT_TRUE(Run("prioritisetransaction", "[\"" + in_pool + "\", 1.5, 2000]").AsBool());
    EXPECT_TRUE(Run("prioritisetransaction", "[\"" + absent + "\", 0, -300]").AsBool());
    const JsonValue listing{Run("getprioritisedtransactions", "[]")};
    ASSERT_EQ(listing.MemberKeys().size(), 2u);
    const JsonValue& entry{listing[in_pool]};
    EXPECT_EQ(entry.MemberKeys(),
              (std::vector<std::string>{"fee_delta", "in_mempool", "modified_fee", "priority_delta"}));
    EXPECT_EQ(entry["fee_delta"].AsInt<int64_t>(), 7000);
    EXPECT_TRUE(entry["in_mempool"].AsBool());
    EXPECT_EQ(entry["modified_fee"].AsInt<int64_t>(), 17'000);
    EXPECT_DOUBLE_EQ(entry["priority_delta"].AsReal(), 1.5);
    const JsonValue& outside{listing[absent]};
    EXPECT_EQ(outside.MemberKeys(), (std::vector<std::string>{"fee_delta", "in_mempool", "priority_delta"}));
    EXPECT_FALSE(outside["in_mempool"].AsBool());
    EXPECT_EQ(outside["priority_delta"].AsReal(), 0.0); // present also for a fee delta alone

    EXPECT_TRUE(Run("prioritisetransaction", "[\"" + absent + "\", null, 300]").AsBool());
    EXPECT_TRUE(Run("getprioritisedtransactions", "[]")[absent].IsNull());
}

TEST_F(PrioritiseTest, BadArgumentsFailBeforeAnyChange)
{
    const std::string txid(64, 'b');
    for (const char* fee : {"1.5", "1e3", "9223372036854775808"}) {
        EXPECT_EQ(rpc_test::ThrownCodeAndMessage(
                      [&] { Run("prioritisetransaction", "[\"" + txid + "\", 0, " + fee + "]"); }),
                  "-1 JSON integer out of range")
            << fee;
    }
    const std::string short_id(63, 'c');
    EXPECT_EQ(rpc_test::ThrownCodeAndMessage([&] { Run("prioritisetransaction", "[\"" + short_id + "\", 0, 1]"); }),
              "-8 txid must be of length 64 (not 63, for '" + short_id + "')");
    EXPECT_TRUE(Run("getprioritisedtransactions", "[]").MemberKeys().empty());
}

/** The pool takes transactions with a dust output. */
class DustPrioritiseTest : public PrioritiseTest
{
protected:
    DustPrioritiseTest() : PrioritiseTest{EphemeralOptions()} {}
    static kernel::MemPoolOptions EphemeralOptions()
    {
        kernel::MemPoolOptions opts{DefaultOptions()};
        opts.ephemeral_send = true;
        opts.subdust_fee_penalty = false;
        return opts;
    }
};

TEST_F(DustPrioritiseTest, PoolTransactionWithDustOutputRefusesEveryDelta)
{
    // Every transaction pays the consensus minimum fee here, so a dust output only enters the pool past the
    // zero-fee rule of ephemeral dust.
    const CMutableTransaction parent{regtest_chain::SignedSpend(
        {Mature(2)}, {CTxOut{Mature(2).output.nValue - 20'000, m_key.Script()}, CTxOut{0, m_other.Script()}})};
    const MempoolAcceptResult result{Submit(parent, IgnoreRejects{"dust"})};
    ASSERT_TRUE(InPool(parent)) << Reason(result);
    const std::string txid{CTransaction{parent}.GetHash().GetHex()};
    for (const char* deltas : {"", ", 0, 0", ", 0, 1000", ", 2.5"}) {
        EXPECT_EQ(rpc_test::ThrownCodeAndMessage(
                      [&] { Run("prioritisetransaction", "[\"" + txid + "\"" + deltas + "]"); }),
                  "-8 Priority is not supported for transactions with dust outputs.")
            << deltas;
    }
    EXPECT_TRUE(Run("getprioritisedtransactions", "[]").MemberKeys().empty());
}

} // namespace

namespace {

/** Templates of the block assembler over the fixture's pool, as the template command renders them. */
class TemplateJsonTest : public PrioritiseTest
{
protected:
    std::unique_ptr<interfaces::BlockTemplate> Build()
    {
        node::BlockAssemblySettings settings;
        settings.coinbase_script = m_key.Script();
        node::BlockAssembler assembler{Active(), m_pool.get(), settings, m_node};
        return interfaces::MakeBlockTemplate(assembler.CreateNewBlock(), m_node);
    }

    JsonValue Render(interfaces::BlockTemplate& tmpl, const std::set<std::string>& rules, uint32_t updates = 7)
    {
        std::lock_guard lock{cs_main};
        return TemplateToJSON(*m_params, *m_chainman, &tmpl, Active().m_chain.Tip(), rules, updates);
    }
};

TEST_F(TemplateJsonTest, MembersRulesLimitsAndDependencies)
{
    const auto [parent, child] = ParentAndChild(Mature(3), 20'000, 30'000);
    ASSERT_EQ(Submit(parent).m_result_type, MempoolAcceptResult::ResultType::ACCEPTED);
    ASSERT_EQ(Submit(child).m_result_type, MempoolAcceptResult::ResultType::ACCEPTED);
    const auto tmpl{Build()};
    const JsonValue gbt{Render(*tmpl, {"segwit", "blake2b"}, 4294967295U)};
    const std::vector<std::string> keys{
        "capabilities", "version",    "rules",      "vbavailable", "vbrequired", "previousblockhash",
        "work_kind",    "transactions", "coinbaseaux", "coinbasevalue", "longpollid", "target",
        "mintime",      "mutable",    "noncerange", "sigoplimit",  "sizelimit",  "weightlimit",
        "curtime",      "bits",       "height",     "default_witness_commitment"};
    EXPECT_EQ(gbt.MemberKeys(), keys);
    const std::vector<JsonValue>& rules{gbt["rules"].MemberValues()};
    ASSERT_GE(rules.size(), 7u);
    const char* leading[]{"csv", "!segwit", "!blake2b", "!sha256d", "!fp8gym", "!poseidon2"};
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(rules[i].get_str(), leading[i]);
    EXPECT_EQ(rules.back().get_str(), "reduced_data");
    EXPECT_GE(gbt["version"].AsInt<uint64_t>(), 2147483648U);
    EXPECT_EQ(gbt["sigoplimit"].AsInt<int64_t>(), 48000);
    EXPECT_EQ(gbt["sizelimit"].AsInt<int64_t>(), 2400000);
    EXPECT_EQ(gbt["weightlimit"].AsInt<int64_t>(), 2400000);
    EXPECT_EQ(gbt["noncerange"].get_str(), "00000000ffffffff");
    EXPECT_TRUE(gbt["coinbaseaux"].MemberKeys().empty());
    EXPECT_EQ(gbt["work_kind"].get_str(), "blake2b");
    EXPECT_EQ(gbt["height"].AsInt<int>(), HEIGHT + 1);
    EXPECT_EQ(gbt["longpollid"].get_str(), gbt["previousblockhash"].get_str() + "4294967295");
    const std::vector<JsonValue>& txs{gbt["transactions"].MemberValues()};
    ASSERT_EQ(txs.size(), 2u);
    EXPECT_EQ(txs[0]["txid"].get_str(), CTransaction{parent}.GetHash().GetHex());
    EXPECT_TRUE(txs[0]["depends"].MemberValues().empty());
    ASSERT_EQ(txs[1]["depends"].MemberValues().size(), 1u);
    EXPECT_EQ(txs[1]["depends"][0].AsInt<int>(), 1);
    EXPECT_TRUE(txs[1]["priority"].IsNull()); // no priorities recorded
    EXPECT_EQ(gbt["coinbasevalue"].AsInt<int64_t>(),
              BlockSubsidyForHeight(HEIGHT + 1, m_params->GetConsensus()) + txs[0]["fee"].AsInt<int64_t>() +
                  txs[1]["fee"].AsInt<int64_t>());
}

TEST_F(TemplateJsonTest, ClientWithoutBlake2bRuleIsRefused)
{
    const auto tmpl{Build()};
    EXPECT_EQ(rpc_test::ThrownCodeAndMessage([&] { Render(*tmpl, {"segwit"}); }),
              "-8 Support for 'blake2b' rule requires explicit client support");
}

TEST_F(TemplateJsonTest, ExpiredSoftwareRefusesToServeTemplates)
{
    const auto tmpl{Build()};
    const int64_t configured{g_software_expiry};
    g_software_expiry = 1; // long before any template's time
    const std::string refusal{rpc_test::ThrownCodeAndMessage([&] { Render(*tmpl, {"segwit", "blake2b"}); })};
    g_software_expiry = 0; // never
    const JsonValue served{Render(*tmpl, {"segwit", "blake2b"})};
    g_software_expiry = configured;
    EXPECT_EQ(refusal, "-9 node software has expired");
    EXPECT_EQ(served["height"].AsInt<int>(), HEIGHT + 1);
}

} // namespace

namespace {

/** The template command over the fixture's node with a mining interface. */
class BlockTemplateCommandTest : public PrioritiseTest
{
protected:
    BlockTemplateCommandTest()
    {
        m_node.args = &g_args_manager;
        m_node.warnings = std::make_unique<node::Warnings>();
        m_node.notifications =
            std::make_unique<node::KernelNotifications>([] { return true; }, m_node.exit_status, *m_node.warnings);
        {
            std::lock_guard lock{cs_main};
            // The fixture's chain reports elsewhere: record its tip where the mining interface waits for one.
            (void)m_node.notifications->blockTip(SynchronizationState::POST_INIT, *Active().m_chain.Tip());
        }
        m_node.mining_interface = interfaces::MakeMining(m_node);
        ResetBlockTemplateCache();
    }
    ~BlockTemplateCommandTest() override
    {
        ResetBlockTemplateCache();
        m_node.mining_interface.reset();
        m_node.notifications.reset();
    }

    std::string Error(const std::string& request)
    {
        return rpc_test::ThrownCodeAndMessage([&] { Run("getblocktemplate", "[" + request + "]"); });
    }
};

TEST_F(BlockTemplateCommandTest, RequestErrorsAreInvalidParameterWithTheirMessages)
{
    const struct {
        const char* request;
        const char* expected;
    } rows[]{
        {R"({"rules": ["segwit"]})", "-8 Support for 'blake2b' rule requires explicit client support"},
        {R"({"rules": ["blake2b"]})",
         "-8 getblocktemplate must be called with the segwit rule set (call with {\"rules\": [\"segwit\"]})"},
        {R"({"rules": ["segwit", "blake2b"], "work_kind": "BLAKE2B"})",
         "-8 work_kind must be blake2b, sha256d, fp8gym, or poseidon2"},
        {R"({"rules": ["segwit", "blake2b"], "blockmaxweight": 87841638446236})",
         "-8 Specified blockmaxweight (87841638446236) exceeds consensus maximum block weight"},
        {R"({"rules": ["segwit", "blake2b"], "blockmaxsize": 87841638446236})",
         "-8 Specified blockmaxsize (87841638446236) exceeds consensus maximum block size"},
        {R"({"rules": ["segwit", "blake2b"], "blockreservedsize": 87841638446236})",
         "-8 Specified blockreservedsize (87841638446236) exceeds consensus maximum block size"},
        {R"({"rules": ["segwit", "blake2b"], "blockreservedweight": 1999})",
         "-8 Specified blockreservedweight (1999) is lower than minimum safety value of (2000)"},
        {R"({"rules": ["segwit", "blake2b"], "blockreservedweight": 87841638446236})",
         "-8 Specified blockreservedweight (87841638446236) exceeds consensus maximum block weight"},
        {R"({"rules": ["segwit", "blake2b"], "blockreservedsigops": 1756832768925})",
         "-8 Specified blockreservedsigops (1756832768925) exceeds consensus maximum block sigops"},
        {R"({"rules": ["segwit", "blake2b"], "mode": "x"})", "-8 Invalid mode"},
        {R"({"rules": ["segwit", "blake2b"], "mode": 5})", "-8 Invalid mode"},
        {R"({"mode": "x", "work_kind": "X"})", "-8 work_kind must be blake2b, sha256d, fp8gym, or poseidon2"},
        {R"({"rules": ["segwit", "blake2b"], "longpollid": "g123456789012345678901234567890123456789012345678901234567890123"})",
         "-8 longpollid must be hexadecimal string (not 'g123456789012345678901234567890123456789012345678901234567890123')"},
        {R"({"mode": "proposal"})", "-3 Missing data String key for proposal"},
        {R"({"mode": "proposal", "data": "00"})", "-22 Block decode failed"},
    };
    for (const auto& row : rows) EXPECT_EQ(Error(row.request), row.expected) << row.request;
    const std::string short_id(63, 'a');
    EXPECT_EQ(Error(R"({"rules": ["segwit", "blake2b"], "longpollid": ")" + short_id + "\"}"),
              "-8 longpollid must be of length 64 (not 63, for '" + short_id + "')");
}

TEST_F(BlockTemplateCommandTest, CachedTemplateServesForFiveSecondsOfMempoolChanges)
{
    g_args_manager.OverrideSetting("-rpcdoccheck", common::SettingsValue{true});
    const auto restore = [] {
        SetMockTime(0);
        g_args_manager.OverrideSetting("-rpcdoccheck", common::SettingsValue{false});
    };
    const std::chrono::seconds start{GetTime<std::chrono::seconds>()};
    SetMockTime(start);
    const std::string request{R"([{"rules": ["segwit", "blake2b"]}])"};
    const JsonValue first{Run("getblocktemplate", request)};
    EXPECT_TRUE(first["transactions"].MemberValues().empty());

    ASSERT_EQ(Submit(Pay(Mature(1), 10'000, m_other)).m_result_type, MempoolAcceptResult::ResultType::ACCEPTED);
    SetMockTime(start + std::chrono::seconds{5});
    const JsonValue cached{Run("getblocktemplate", request)};
    EXPECT_EQ(cached["longpollid"].get_str(), first["longpollid"].get_str());
    EXPECT_TRUE(cached["transactions"].MemberValues().empty());
    // A request of its own settings is answered from a template of its own, the cache left as it is.
    const JsonValue own{Run("getblocktemplate", R"([{"rules": ["segwit", "blake2b"], "work_kind": "sha256d"}])")};
    EXPECT_EQ(own["transactions"].MemberValues().size(), 1u);

    SetMockTime(start + std::chrono::seconds{6});
    const JsonValue rebuilt{Run("getblocktemplate", request)};
    EXPECT_NE(rebuilt["longpollid"].get_str(), first["longpollid"].get_str());
    EXPECT_EQ(rebuilt["transactions"].MemberValues().size(), 1u);
    // No mempool change: the cache stays fresh however old it gets.
    SetMockTime(start + std::chrono::seconds{600});
    EXPECT_EQ(Run("getblocktemplate", request)["longpollid"].get_str(), rebuilt["longpollid"].get_str());
    restore();
}

TEST_F(BlockTemplateCommandTest, LongPollOutsideARunningServerIsShuttingDown)
{
    const JsonValue first{Run("getblocktemplate", R"([{"rules": ["segwit", "blake2b"]}])")};
    EXPECT_EQ(Error(R"({"rules": ["segwit", "blake2b"], "longpollid": ")" + first["longpollid"].get_str() + "\"}"),
              "-9 Shutting down");
}

/** The node's mining interface with every tip wait timing out at once: the wait's timeout passes on the mockable
 *  clock, the tip stays, and after_wait runs with the number of waits so far. */
class TimedOutWaitMining : public interfaces::Mining
{
public:
    TimedOutWaitMining(interfaces::Mining& real, std::function<void(size_t)> after_wait)
        : m_real{real}, m_after_wait{std::move(after_wait)}
    {
    }
    bool isTestChain() override { return m_real.isTestChain(); }
    bool inInitialBlockDownload() override { return m_real.inInitialBlockDownload(); }
    std::optional<interfaces::BlockRef> getTip() override { return m_real.getTip(); }
    std::optional<interfaces::BlockRef> waitForTipChange(const uint256&, double timeout_ms,
                                                         util::Cancellation*) override
    {
        m_timeouts.push_back(timeout_ms);
        SetMockTime(GetTime<std::chrono::seconds>() + std::chrono::seconds{int64_t(timeout_ms / 1000)});
        m_after_wait(m_timeouts.size());
        if (m_shutting_down) return std::nullopt;
        return m_real.getTip();
    }
    bool waitForStartImport(util::Cancellation* cancel) override { return m_real.waitForStartImport(cancel); }
    std::unique_ptr<interfaces::BlockTemplate> createNewBlock(const node::BlockAssemblySettings& settings) override
    {
        return m_real.createNewBlock(settings);
    }
    std::unique_ptr<interfaces::BlockTemplate> makeBlockTemplate(const node::BlockAssemblySettings& settings) override
    {
        return m_real.makeBlockTemplate(settings);
    }

    std::vector<double> m_timeouts;
    bool m_shutting_down{false};

private:
    interfaces::Mining& m_real;
    std::function<void(size_t)> m_after_wait;
};

TEST_F(BlockTemplateCommandTest, LongPollWaitsAMinuteThenTenSecondsAtATimeUntilTheMempoolChanges)
{
    SetMockTime(GetTime<std::chrono::seconds>());
    const uint256 tip{m_node.mining_interface->getTip()->hash};
    const uint32_t count{m_pool->GetTransactionsUpdatedCount()};
    const auto running = [] { return true; };

    TimedOutWaitMining mining{*m_node.mining_interface, [&](size_t waits) {
                                  if (waits == 3) m_pool->BumpTransactionsUpdated(1);
                              }};
    const int64_t before{GetTimeSeconds()};
    EXPECT_EQ(WaitForTemplateChange(mining, *m_pool, tip, count, tip, running), tip);
    EXPECT_EQ(mining.m_timeouts, (std::vector<double>{60000, 10000, 10000}));
    EXPECT_EQ(GetTimeSeconds() - before, 80);

    // A count that is already stale ends the first wait; an old tip or a stopped server waits not at all.
    TimedOutWaitMining once{*m_node.mining_interface, [](size_t) {}};
    WaitForTemplateChange(once, *m_pool, tip, count, tip, running);
    EXPECT_EQ(once.m_timeouts, (std::vector<double>{60000}));
    TimedOutWaitMining never{*m_node.mining_interface, [](size_t) {}};
    WaitForTemplateChange(never, *m_pool, uint256::ONE, count, tip, running);
    WaitForTemplateChange(never, *m_pool, tip, count + 1, tip, [] { return false; });
    EXPECT_TRUE(never.m_timeouts.empty());

    // A shutdown during the wait ends it.
    TimedOutWaitMining stopping{*m_node.mining_interface, [](size_t) {}};
    stopping.m_shutting_down = true;
    WaitForTemplateChange(stopping, *m_pool, tip, count + 1, tip, running);
    EXPECT_EQ(stopping.m_timeouts.size(), 1u);
    SetMockTime(0);
}

TEST_F(BlockTemplateCommandTest, BoundaryReservesAndKindsGiveOneOffTemplates)
{
    const JsonValue sha{Run("getblocktemplate", R"([{"rules": ["segwit", "blake2b"], "work_kind": "sha256d",
                                                     "blockreservedweight": 2000, "blockreservedsigops": 1756832768924}])")};
    EXPECT_EQ(sha["work_kind"].get_str(), "sha256d");
    EXPECT_EQ(sha["height"].AsInt<int>(), HEIGHT + 1);
}

} // namespace
