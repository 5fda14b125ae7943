// The node interface: absent-component answers, peer statistics and local addresses from the connection and peer
// managers, chain queries on an empty and a short chain, warnings, settings, in-process RPC and the tip
// subscriptions.

#include <interfaces/node.h>

#include <node_init/node_interfaces_fixture.h>

#include <addrman.h>
#include <coins.h>
#include <common/args.h>
#include <interfaces/handler.h>
#include <key.h>
#include <net.h>
#include <net_processing.h>
#include <netaddress.h>
#include <netbase.h>
#include <netgroup.h>
#include <node/ui_signals.h>
#include <policy/feerate.h>
#include <rpc/server.h>

#include <peerman/listing_connman.h>

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <iterator>
#include <string>

namespace {

using iface_test::NodeInterfacesTest;

// Checks the node interface against a node whose components the tests install and remove
// themselves. The fixture makes one interface over m_node, and the tests then compare its answers
// with the state of the managers, the chain or the settings file behind it. Managers hold
// references to one another, so the tests that create them build from the bottom up and tear down
// in reverse. The settings tests read the file from disk, which separates what was written from
// what is only in memory.
class NodeInterfaceTest : public NodeInterfacesTest
{
protected:
    void SetUp() override
    {
        NodeInterfacesTest::SetUp();
        m_iface = interfaces::MakeNode(m_node);
    }

    // A file that cannot be opened gives an empty string rather than an error, so callers first
    // make sure of some expected content or parse the result.
    std::string ReadFile(const fs::path& path)
    {
        std::ifstream file{path};
        return std::string{std::istreambuf_iterator<char>{file}, {}};
    }

    // With backup set, this names the copy that resetSettingsKeepingRules leaves behind; otherwise
    // it names the live file. A refused lookup fails the test, but the path is still returned.
    fs::path SettingsPath(bool backup)
    {
        fs::path path;
        EXPECT_TRUE(m_node.args->SettingsFilePath(&path, /*temp=*/false, backup));
        return path;
    }

    //! The setting names in the settings file (without the file's own "_warning_" note).
    std::vector<std::string> FileSettingNames()
    {
        JsonValue file;
        EXPECT_TRUE(file.ParseJson(ReadFile(SettingsPath(false))));
        std::vector<std::string> names;
        for (const std::string& key : file.MemberKeys()) {
            if (key != "_warning_") names.push_back(key);
        }
        return names;
    }

    std::unique_ptr<interfaces::Node> m_iface;
};

TEST_F(NodeInterfaceTest, WithoutManagersTheNetworkSlotsAnswerTheirDefaults)
{
    in_addr ipv4{};
    ipv4.s_addr = htonl(0x01020304);
    const CNetAddr address{ipv4};
    banmap_t bans;
    // The map gets an entry beforehand to show that a failing copyBanned leaves the caller's map
    // alone.
    bans[CSubNet{address, 32}] = BanEntry{};
    EXPECT_EQ(m_iface->countNodes(3), 0u);
    EXPECT_FALSE(m_iface->copyBanned(bans));
    EXPECT_EQ(bans.size(), 1u);
    EXPECT_FALSE(m_iface->banAddress(address, 60));
    EXPECT_FALSE(m_iface->unbanSubnet(CSubNet{address, 32}));
    EXPECT_FALSE(m_iface->disconnectAddress(address));
    EXPECT_FALSE(m_iface->disconnectNodeId(1));
    EXPECT_EQ(m_iface->bytesReceivedTotal(), 0);
    EXPECT_EQ(m_iface->bytesSentTotal(), 0);
    // Starts with two entries because, unlike copyBanned, collectNodesStats empties its output
    // even when it answers false.
    interfaces::Node::NodesStats stats(2);
    EXPECT_FALSE(m_iface->collectNodesStats(stats));
    EXPECT_TRUE(stats.empty());
    // The process's table has an entry, but a node without connection manager shows none.
    ASSERT_TRUE(AddLocal(CService{address, 25444}, 4));
    EXPECT_TRUE(m_iface->localAddresses().empty());
    // The local address table belongs to the process, so the entry has to go before another test
    // looks at it.
    ClearLocalAddresses();
    m_iface->setNetworkEnabled(true);
    EXPECT_FALSE(m_iface->isNetworkEnabled());
    EXPECT_TRUE(m_iface->enumerateExternalSigners().empty());
    Proxy proxy, configured;
    // The proxy table is process-wide and needs no manager. Comparing with a direct lookup keeps
    // the check valid whether or not a proxy is set.
    EXPECT_EQ(m_iface->lookupProxy(NET_IPV4, proxy), GetNetworkProxy(NET_IPV4, configured));
    // Subscribing to ban changes works without a ban manager too.
    EXPECT_NE(m_iface->handleBannedListChanged([] {}), nullptr);

    // No chainstate was made here, so there is no mempool either. The sizes are then zero, but the
    // dust relay rate falls back to a non-zero value.
    EXPECT_EQ(m_iface->mempoolSize(), 0u);
    EXPECT_EQ(m_iface->mempoolDynamicUsage(), 0u);
    EXPECT_EQ(m_iface->mempoolMaxUsage(), 0u);
    EXPECT_EQ(m_iface->dustRelayFeeRate(), CFeeRate{250});
    EXPECT_EQ(m_iface->context(), &m_node);
}

TEST_F(NodeInterfaceTest, ExternalSignersComeFromTheSignerProgram)
{
    const fs::path program{m_dir / "signer"};
    {
        // The inner scope closes the stream before the script is run: its text must have reached
        // the disk, and Linux refuses to execute a file that is still open for writing.
        std::ofstream file{program};
        // Stands in for a signing device. Any command but enumerate exits with 5; a file named
        // like the script plus ".fail" makes it report an error and exit with 2; otherwise it
        // lists two devices, the second without a model, which is why its name is expected to be
        // empty.
        file << "#!/bin/sh\n"
                "[ \"$1\" = enumerate ] || exit 5\n"
                "[ -e \"$0.fail\" ] && { echo 'device locked' >&2; exit 2; }\n"
                "echo '[{\"fingerprint\":\"00000001\",\"model\":\"m\"},{\"fingerprint\":\"00000002\"}]'\n";
    }
    fs::permissions(program, fs::perms::owner_all);
    m_node.args->OverrideSetting("-signer", common::SettingsValue{fs::PathToString(program)});
    const auto signers{m_iface->enumerateExternalSigners()};
    ASSERT_EQ(signers.size(), 2u);
    EXPECT_EQ(signers[0]->getName(), "m");
    EXPECT_EQ(signers[1]->getName(), "");

    // The temporary stream creates an empty file and closes it at the end of the statement. Its
    // mere existence switches the script to its failing branch.
    std::ofstream{fs::PathFromString(fs::PathToString(program) + ".fail")};
    try {
        m_iface->enumerateExternalSigners();
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        // The message carries the command, the exit status and the script's error output,
        // including the newline that echo adds.
        EXPECT_EQ(std::string{e.what()},
                  "RunCommandParseJSON error: process(" + fs::PathToString(program) + " enumerate) returned 2: device locked\n");
    }
}

TEST_F(NodeInterfaceTest, WithAConnectionManagerTheNetworkSlotsReachIt)
{
    // The address manager takes a reference to the group manager, and the connection manager takes
    // references to both, so they are created in this order and reset in the opposite one.
    m_node.netgroupman = std::make_unique<const NetGroupManager>(std::vector<bool>{});
    m_node.addrman = std::make_unique<AddrMan>(*m_node.netgroupman, /*deterministic=*/true, /*consistency_check_ratio=*/0);
    m_node.connman = std::make_unique<CConnman>(1, 2, *m_node.addrman, *m_node.netgroupman, *m_params,
                                                /*network_active=*/true, *m_node.args);
    EXPECT_TRUE(m_iface->isNetworkEnabled());
    m_iface->setNetworkEnabled(false);
    EXPECT_FALSE(m_iface->isNetworkEnabled());
    // Asks the manager directly, so the check does not rest on the interface's own getter alone.
    EXPECT_FALSE(m_node.connman->GetNetworkActive());
    EXPECT_EQ(m_iface->countNodes(3), 0u);
    EXPECT_FALSE(m_iface->disconnectNodeId(1)); // no such peer
    EXPECT_EQ(m_iface->bytesSentTotal(), 0);
    m_node.connman->AddSentBytes(500);
    EXPECT_EQ(m_iface->bytesSentTotal(), 500);
    m_node.connman.reset();
    m_node.addrman.reset();
    m_node.netgroupman.reset();
}

TEST_F(NodeInterfaceTest, PeerStatisticsAndLocalAddressesComeFromTheManagers)
{
    MakeChainstate();
    m_node.ecc = std::make_unique<EccSigningContext>(); // the peer manager signs with a key of its own
    m_node.netgroupman = std::make_unique<const NetGroupManager>(std::vector<bool>{});
    m_node.addrman = std::make_unique<AddrMan>(*m_node.netgroupman, /*deterministic=*/true, /*consistency_check_ratio=*/0);
    auto owned_connman{std::make_unique<peerman_test::ListingConnman>(1, 2, *m_node.addrman, *m_node.netgroupman,
                                                                      *m_params, /*network_active=*/true, *m_node.args)};
    // List and UnlistAll are called on the test's own connection manager type, while
    // m_node.connman holds it as a CConnman. The reference is taken before ownership moves; the
    // object stays where it is, so the reference holds until connman is reset.
    peerman_test::ListingConnman& connman{*owned_connman};
    m_node.connman = std::move(owned_connman);
    m_node.peerman = PeerManager::Create(connman, *m_node.addrman, nullptr, *m_node.chainman, *m_node.mempool,
                                         *m_node.warnings, PeerManager::Options{});
    // Two peers; the peer manager knows only the first, as it knows a peer from its handshake on.
    std::vector<std::unique_ptr<CNode>> peers;
    for (const uint32_t ip : {0x0a000001u, 0x0a000002u}) {
        in_addr v4{};
        v4.s_addr = htonl(ip);
        peers.push_back(std::make_unique<CNode>(NodeId(peers.size() + 7), nullptr, CAddress{CService{CNetAddr{v4}, 25444}, NODE_NONE},
                                                0, 0, CService{}, "", ConnectionType::INBOUND,
                                                /*inbound_onion=*/false, 0));
    }
    m_node.peerman->InitializeNode(*peers[0], NODE_NONE);
    // Both peers are listed with the connection manager, which gets references only; the vector
    // keeps ownership, so the list has to be cleared while the peers are still alive.
    for (const auto& peer : peers) connman.List(*peer);

    interfaces::Node::NodesStats stats;
    ASSERT_TRUE(m_iface->collectNodesStats(stats));
    ASSERT_EQ(stats.size(), 2u);
    EXPECT_EQ(std::get<0>(stats[0]).nodeid, 7);
    EXPECT_EQ(std::get<0>(stats[1]).nodeid, 8);
    EXPECT_EQ(std::get<0>(stats[1]).m_addr_name, "10.0.0.2:25444");
    // The middle element tells whether the state statistics in the third were filled in. It is
    // true for peer 7, which the peer manager was told about, and false for peer 8, whose entry
    // still appears with its connection data.
    EXPECT_TRUE(std::get<1>(stats[0]));
    EXPECT_FALSE(std::get<1>(stats[1]));
    EXPECT_EQ(std::get<2>(stats[1]).nSyncHeight, -1); // left as constructed

    // While another thread holds cs_main the entries still come, without state statistics.
    {
        // Two promises fix the order: held is set once the other thread owns cs_main, and done
        // lets it go only after the statistics were collected. A collectNodesStats that blocked on
        // the lock would never return here, so it may only try to take it.
        std::promise<void> held, done;
        auto holder{std::async(std::launch::async, [&] {
            std::lock_guard lock{cs_main};
            held.set_value();
            done.get_future().wait();
        })};
        held.get_future().wait();
        ASSERT_TRUE(m_iface->collectNodesStats(stats));
        done.set_value();
        holder.get();
    }
    // The vector still held two entries from the first call, so a size of two shows that it is
    // refilled and not appended to.
    ASSERT_EQ(stats.size(), 2u);
    EXPECT_FALSE(std::get<1>(stats[0]));
    EXPECT_FALSE(std::get<1>(stats[1]));

    in_addr mine{};
    mine.s_addr = htonl(0x01020304);
    ASSERT_TRUE(AddLocal(CService{CNetAddr{mine}, 25444}, 4));
    const auto local{m_iface->localAddresses()};
    ASSERT_EQ(local.size(), 1u);
    EXPECT_EQ(local.begin()->first, CNetAddr{mine});
    EXPECT_EQ(local.begin()->second.nScore, 4);
    EXPECT_EQ(local.begin()->second.nPort, 25444);
    ClearLocalAddresses();

    // The teardown order matters. The peer manager first drops the one peer it was given, then the
    // list lets go of the peers. The peer manager goes before the connection and address managers
    // it refers to, and the signing context goes last because the peer manager signs with a key.
    m_node.peerman->FinalizeNode(*peers[0]);
    connman.UnlistAll();
    m_node.peerman.reset();
    m_node.connman.reset();
    m_node.addrman.reset();
    m_node.netgroupman.reset();
    m_node.ecc.reset();
}

TEST_F(NodeInterfaceTest, AnEmptyChainCountsMinusOneAndNamesGenesis)
{
    MakeChainstate(/*with_mempool=*/true, /*activate=*/false);
    // Genesis would count as height 0, so -1 stands for no active block at all. The hash and time
    // below still fall back to the genesis block of the chain parameters.
    EXPECT_EQ(m_iface->blockCount(), -1);
    EXPECT_EQ(m_iface->bestBlockHash(), m_params->GetConsensus().hashGenesisBlock);
    EXPECT_EQ(m_iface->lastBlockTime(), m_params->GenesisBlock().GetBlockTime());
    // -5 is neither a real height nor the -1 used for an empty chain, so any write to the outputs
    // by the failing call would show.
    int height{-5};
    int64_t time{-5};
    EXPECT_FALSE(m_iface->headerTipInfo(height, time));
    EXPECT_EQ(height, -5);
    EXPECT_EQ(time, -5);
    EXPECT_EQ(m_iface->mempoolMaxUsage(), size_t(m_node.mempool->GetOptions().size_limit_bytes));
}

TEST_F(NodeInterfaceTest, AShortChainGivesItsTipAndCoins)
{
    MakeChainstate();
    // Mine returns the blocks in chain order, so blocks[0] is at height 1 and blocks[1] is the tip
    // at height 2.
    const auto blocks{Mine(2)};
    EXPECT_EQ(m_iface->blockCount(), 2);
    EXPECT_EQ(m_iface->bestBlockHash(), GetBlockIdentity(*blocks[1]));
    EXPECT_EQ(m_iface->lastBlockTime(), int64_t{blocks[1]->nTime});
    int height{-1};
    int64_t time{0};
    ASSERT_TRUE(m_iface->headerTipInfo(height, time));
    EXPECT_EQ(height, 2);
    EXPECT_EQ(time, int64_t{blocks[1]->nTime});
    EXPECT_GT(m_iface->verificationProgress(), 0.0);
    EXPECT_FALSE(m_iface->isImportingBlocks());

    const COutPoint coinbase_output{blocks[0]->vtx[0]->GetHash(), 0};
    const std::optional<Coin> coin{m_iface->findUnspentOutput(coinbase_output)};
    ASSERT_TRUE(coin.has_value());
    EXPECT_EQ(coin->out, blocks[0]->vtx[0]->vout[0]);
    // The transaction exists but has no output 7, so the lookup has to go by the whole outpoint
    // and not by the transaction hash alone.
    EXPECT_FALSE(m_iface->findUnspentOutput(COutPoint{blocks[0]->vtx[0]->GetHash(), 7}).has_value());
}

TEST_F(NodeInterfaceTest, WarningsAreJoinedWithARule)
{
    EXPECT_EQ(m_iface->getWarnings().untranslated, "");
    m_node.warnings->Set(node::WarningKind::CLOCK_SKEW, bilingual_str::FromPlainText("clock"), false);
    EXPECT_EQ(m_iface->getWarnings().untranslated, "clock");
    m_node.warnings->Set(node::WarningKind::TIP_STALLED, bilingual_str::FromPlainText("stalled"), false);
    const bilingual_str joined{m_iface->getWarnings()};
    // The separator stands only between messages: a single warning comes back bare, and none gives
    // an empty string.
    EXPECT_EQ(joined.untranslated, "clock<hr />stalled");
    EXPECT_EQ(joined.translated, "clock<hr />stalled");
}

TEST_F(NodeInterfaceTest, ResettingSettingsKeepsOnlyTheConsensusRulesAndBacksUpTheRest)
{
    JsonValue rules, wallet;
    rules.SetString("rdts");
    wallet.SetString("w1");
    ASSERT_TRUE(m_iface->writeRwSetting("consensusrules", rules));
    ASSERT_TRUE(m_iface->writeRwSetting("wallet", wallet));
    // The whole text is kept so that the backup can be compared byte for byte with the file as it
    // was before the reset.
    const std::string before{ReadFile(SettingsPath(false))};
    ASSERT_NE(before.find("w1"), std::string::npos);

    ASSERT_TRUE(m_iface->resetSettingsKeepingRules());
    EXPECT_EQ(ReadFile(SettingsPath(true)), before);
    JsonValue after;
    ASSERT_TRUE(after.ParseJson(ReadFile(SettingsPath(false))));
    EXPECT_EQ(FileSettingNames(), std::vector<std::string>{"consensusrules"});
    EXPECT_EQ(after["consensusrules"].get_str(), "rdts");

    // A null value removes the entry from the file.
    ASSERT_TRUE(m_iface->writeRwSetting("consensusrules", {}));
    EXPECT_TRUE(FileSettingNames().empty());
}

class NodeCommandLineTest : public NodeInterfaceTest
{
protected:
    // Both options count as given on the command line, and the negated form -nolisten has to be
    // recognised under the plain name "listen".
    std::vector<std::string> ExtraArgs() override { return {"-nolisten", "-maxmempool=10"}; }
};

TEST_F(NodeCommandLineTest, CommandLineNamesAreIgnoredSettingsAndForcedValuesWinInMemoryOnly)
{
    JsonValue value;
    value.SetString("5");
    // dbcache is absent from the command line, so the stored 5 takes effect and can serve as the
    // value to return to.
    ASSERT_TRUE(m_iface->writeRwSetting("dbcache", value));
    EXPECT_TRUE(m_iface->isSettingIgnored("listen"));
    EXPECT_TRUE(m_iface->isSettingIgnored("maxmempool"));
    EXPECT_FALSE(m_iface->isSettingIgnored("dbcache"));
    EXPECT_EQ(m_iface->persistentSetting("dbcache").get_str(), "5");

    const std::string file{ReadFile(SettingsPath(false))};
    JsonValue forced;
    forced.SetString("7");
    // The forced 7 hides the stored 5 for readers of the option. Forcing a null value lifts the
    // override and 5 shows again, while the file keeps the text captured just before.
    m_iface->forceSettingValue("dbcache", forced);
    EXPECT_EQ(m_node.args->GetIntOption("-dbcache", 0), 7);
    m_iface->forceSettingValue("dbcache", {});
    EXPECT_EQ(m_node.args->GetIntOption("-dbcache", 0), 5);
    EXPECT_EQ(ReadFile(SettingsPath(false)), file);
}

class NodeNoSettingsTest : public NodeInterfaceTest
{
protected:
    std::vector<std::string> ExtraArgs() override { return {"-nosettings"}; }
};

TEST_F(NodeNoSettingsTest, WritesAnswerFalseWithoutASettingsFile)
{
    JsonValue value;
    value.SetString("w");
    // Without a settings file there is nowhere to store the value, and the refusal comes back as
    // false instead of an exception.
    EXPECT_FALSE(m_iface->writeRwSetting("wallet", value));
    EXPECT_FALSE(m_iface->resetSettingsKeepingRules());
}

TEST_F(NodeInterfaceTest, RpcRunsInProcessAndErrorsReachTheCaller)
{
    const auto names{m_iface->listRpcNames()};
    EXPECT_NE(std::find(names.begin(), names.end(), "uptime"), names.end());
    // The warmup state belongs to the process, so an earlier test may already have ended it; it is
    // ended here only if it is still on.
    if (QueryRPCWarmup()) EndRPCWarmup();
    EXPECT_TRUE(m_iface->runRpc("uptime", JsonValue{JsonValue::Array}, "/").IsNumber());
    try {
        m_iface->runRpc("ifacetest_no_such_method", JsonValue{JsonValue::Array}, "/");
        ADD_FAILURE() << "an unknown method ran";
    } catch (const JsonValue& error) {
        EXPECT_EQ(error["code"].AsInt<int>(), -32601);
    }
}

TEST_F(NodeInterfaceTest, TipSubscriptionsConvertTheSignals)
{
    MakeChainstate();
    Mine(1);
    std::vector<interfaces::BlockTip> tips;
    std::vector<double> progress;
    std::vector<bool> presyncs;
    auto block_handler{m_iface->handleNotifyBlockTip(
        [&](SynchronizationState, interfaces::BlockTip tip, double verification) {
            tips.push_back(tip);
            progress.push_back(verification);
        })};
    auto header_handler{m_iface->handleNotifyHeaderTip([&](SynchronizationState, interfaces::BlockTip tip, bool presync) {
        tips.push_back(tip);
        presyncs.push_back(presync);
    })};
    const CBlockIndex* tip;
    {
        // cs_main is held only while the tip pointer is read and is released before the signals
        // are sent.
        std::lock_guard lock{cs_main};
        tip = m_node.chainman->ActiveTip();
    }
    g_node_ui_signals.NotifyBlockTip(SynchronizationState::POST_INIT, tip);
    g_node_ui_signals.NotifyHeaderTip(SynchronizationState::POST_INIT, 7, 1234, true);
    block_handler.reset();
    header_handler.reset();
    // Sent after both handlers were reset, so it must reach nobody. The count of two below would
    // be three if dropping a handler did not end its subscription.
    g_node_ui_signals.NotifyBlockTip(SynchronizationState::POST_INIT, tip);

    ASSERT_EQ(tips.size(), 2u);
    EXPECT_EQ(tips[0].block_height, 1);
    EXPECT_EQ(tips[0].block_time, tip->BlockTime());
    EXPECT_EQ(tips[0].block_hash, tip->GetBlockHash());
    EXPECT_EQ(progress, std::vector<double>{m_node.chainman->GuessVerificationProgress(tip)});
    EXPECT_EQ(tips[1].block_height, 7);
    EXPECT_EQ(tips[1].block_time, 1234);
    // The header signal passes a height, a time and the presync flag but no hash, so the converted
    // tip has a null one.
    EXPECT_TRUE(tips[1].block_hash.IsNull());
    EXPECT_EQ(presyncs, std::vector<bool>{true});
}

TEST_F(NodeInterfaceTest, StartShutdownRaisesTheSignal)
{
    EXPECT_FALSE(m_iface->shutdownRequested());
    m_iface->startShutdown();
    EXPECT_TRUE(m_iface->shutdownRequested());
    // A requested shutdown is not a failure, so the exit status stays 0.
    EXPECT_EQ(m_iface->getExitStatus(), 0);
}

} // namespace
