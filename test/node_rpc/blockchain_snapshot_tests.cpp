// "getchainstates" while a UTXO snapshot is loaded: the fully validated chainstate first, the snapshot chainstate
// second with its base block, and a snapshot chainstate left alone counting as validated; "loadtxoutset" of a
// snapshot the network's assumeutxo entries know, on a node without a connection manager.

#include <rpc/blockchain.h>
#include <rpc/blockchain_utxo.h>

#include <addrman.h>
#include <common/args.h>
#include <kernel/cs_main.h>
#include <net.h>
#include <netgroup.h>
#include <node/context.h>
#include <protocol.h>
#include <rpc/request.h>
#include <validation.h>

#include <rpc/rpc_test_util.h>
#include <validation/snapshot_fixture.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

/** The snapshot chain's manager inside a node context, as the commands reach it. */
class SnapshotCommandTest : public SnapshotChainTest
{
protected:
    // Holds the chainstate manager just from the first Run until TearDown. Before that the manager
    // sits in m_chainman, so a test that touches m_node.chainman must have run a command first.
    node::NodeContext m_node;

    void SetUp() override
    {
        // The base comes first because the lines below already use its m_chainman.
        SnapshotChainTest::SetUp();
        // Turns on the check of answers against the documented result shape, so a member missing
        // from a command's description fails the test as well.
        g_args_manager.OverrideSetting("-rpcdoccheck", common::SettingsValue{true});
        WithLock([&] {
            m_chainman->m_total_coinstip_cache = 1 << 20;
            m_chainman->m_total_coinsdb_cache = 1 << 20;
            return true;
        });
    }

    void TearDown() override
    {
        // The manager goes back to the base fixture before the base is torn down. The condition
        // covers a test that never ran a command: m_node.chainman is then null, and moving it
        // would wipe out the manager still held in m_chainman.
        if (m_node.chainman) m_chainman = std::move(m_node.chainman);
        // g_args_manager outlives the test, so the forced value is erased here to keep it from
        // reaching later ones. The stored key has no leading dash, unlike the name given in SetUp.
        g_args_manager.LockSettings([](common::Settings& s) { s.forced_values.erase("rpcdoccheck"); });
        SnapshotChainTest::TearDown();
    }

    /** The command's answer for an unrestricted user; the manager moves into the node on first use. */
    JsonValue Run(const RPCHelpMan& command, const std::string& params = "[]")
    {
        // Moves once. On later calls m_chainman is already null, and moving it again would replace
        // the node's manager with nothing.
        if (!m_node.chainman) m_node.chainman = std::move(m_chainman);
        JSONRPCRequest request{rpc_test::Request(command.m_name, params)};
        request.context = &m_node;
        request.wallet_restriction.clear();
        return command.HandleRequest(request);
    }
};

class SnapshotChainstates : public SnapshotCommandTest
{
protected:
    void SetUp() override
    {
        SnapshotCommandTest::SetUp();
        // Activate answers with an error text, empty on success. A fatal failure in SetUp keeps
        // the test body from running on a node without the snapshot.
        ASSERT_EQ(Activate(m_base_hash), "");
    }

    JsonValue Chainstates() { return Run(getchainstates()); }
};

TEST_F(SnapshotChainstates, TheSnapshotChainstateComesSecondUnvalidated)
{
    const JsonValue answer{Chainstates()};
    // The header count belongs to the node as a whole: it stands at CHAIN_LENGTH while the two
    // chainstates are at 0 and BASE_HEIGHT.
    EXPECT_EQ(answer["headers"].WriteJson(), std::to_string(CHAIN_LENGTH));
    const JsonValue& list{answer["chainstates"]};
    ASSERT_EQ(list.Size(), 2u);
    // The validated chainstate has connected nothing beyond genesis yet. "validated" tells how its
    // blocks were checked, not how far it has come.
    EXPECT_EQ(list[0]["blocks"].WriteJson(), "0");
    EXPECT_EQ(list[0]["validated"].WriteJson(), "true");
    EXPECT_FALSE(list[0].HasKey("snapshot_blockhash"));
    EXPECT_EQ(list[1]["blocks"].WriteJson(), std::to_string(BASE_HEIGHT));
    EXPECT_EQ(list[1]["bestblockhash"].get_str(), m_base_hash.GetHex());
    EXPECT_EQ(list[1]["validated"].WriteJson(), "false");
    EXPECT_EQ(list[1]["snapshot_blockhash"].get_str(), m_base_hash.GetHex());
    // The snapshot's base hash comes after the cache sizes, before "validated".
    EXPECT_EQ(list[1].MemberKeys(),
              (std::vector<std::string>{"blocks", "bestblockhash", "bits", "target", "difficulty",
                                        "verificationprogress", "coins_db_cache_bytes", "coins_tip_cache_bytes",
                                        "snapshot_blockhash", "validated"}));
}

TEST_F(SnapshotChainstates, ALoneSnapshotChainstateIsValidated)
{
    // Run for its side effect: it moves the manager into m_node, which is dereferenced below.
    Chainstates();
    {
        std::lock_guard lock{cs_main};
        // A disabled chainstate drops out of the listing, which leaves the snapshot chainstate as
        // the sole entry. It then reports itself validated but keeps its snapshot_blockhash.
        m_node.chainman->m_ibd_chainstate->m_disabled = true;
    }
    // A copy rather than a reference, since the answer it is taken from is a temporary that ends
    // with this statement.
    const JsonValue list{Chainstates()["chainstates"]};
    ASSERT_EQ(list.Size(), 1u);
    EXPECT_EQ(list[0]["validated"].WriteJson(), "true");
    EXPECT_EQ(list[0]["snapshot_blockhash"].get_str(), m_base_hash.GetHex());
}

/** "loadtxoutset" on a node as start-up leaves it before a connection manager exists: no one to tell that the node
 *  serves fewer blocks now. */
class SnapshotLoadCommand : public SnapshotCommandTest
{
protected:
    void SetUp() override
    {
        SnapshotCommandTest::SetUp();
        m_node.args = &g_args_manager;
        // The file carries the network's own message start and the fixture's base hash and coins,
        // so the replies can be compared with m_base_hash and m_coins.
        snapshot_test::WriteSnapshotFile(SnapshotPath(), m_params->MessageStart(), m_base_hash, m_coins);
    }

    fs::path SnapshotPath() const { return m_dir.Path() / "utxo-base.dat"; }
    std::string LoadParams() const { return "[\"" + fs::PathToString(SnapshotPath()) + "\"]"; }
};

TEST_F(SnapshotLoadCommand, AKnownSnapshotLoadsIntoASecondChainstate)
{
    const JsonValue reply{Run(loadtxoutset(), LoadParams())};
    EXPECT_EQ(reply.MemberKeys(), (std::vector<std::string>{"coins_loaded", "tip_hash", "base_height", "path"}));
    EXPECT_EQ(reply["coins_loaded"].AsInt<uint64_t>(), m_coins.size());
    EXPECT_EQ(reply["tip_hash"].get_str(), m_base_hash.GetHex());
    EXPECT_EQ(reply["base_height"].AsInt<int>(), BASE_HEIGHT);
    EXPECT_EQ(reply["path"].get_str(), fs::PathToString(SnapshotPath()));

    // Asks a second command, to show that the load changed the node's state and did not merely
    // produce a good reply.
    const JsonValue chainstates{Run(getchainstates())["chainstates"]};
    ASSERT_EQ(chainstates.Size(), 2u);
    EXPECT_EQ(chainstates[0]["validated"].WriteJson(), "true");
    EXPECT_FALSE(chainstates[0].HasKey("snapshot_blockhash"));
    EXPECT_EQ(chainstates[1]["validated"].WriteJson(), "false");
    EXPECT_EQ(chainstates[1]["snapshot_blockhash"].get_str(), m_base_hash.GetHex());
    EXPECT_EQ(chainstates[1]["blocks"].AsInt<int>(), BASE_HEIGHT);

    // A second load is the chainstate manager's refusal, with the file named.
    EXPECT_EQ(rpc_test::ThrownCodeAndMessage([&] { Run(loadtxoutset(), LoadParams()); }),
              "-32603 Unable to load UTXO snapshot: Can't activate a snapshot-based chainstate more than once. (" +
                  fs::PathToString(SnapshotPath()) + ")");
}

TEST_F(SnapshotLoadCommand, ALoadedNodeAdvertisesItselfAsLimited)
{
    // Built in order of dependence: the address manager takes the group manager by reference, and
    // the connection manager takes both.
    m_node.netgroupman = std::make_unique<const NetGroupManager>(std::vector<bool>{});
    m_node.addrman = std::make_unique<AddrMan>(*m_node.netgroupman, /*deterministic=*/true, /*consistency_check_ratio=*/0);
    m_node.connman = std::make_unique<CConnman>(1, 2, *m_node.addrman, *m_node.netgroupman, *m_params,
                                                /*network_active=*/true, *m_node.args);
    // Starts as a full node with witness support. The load must take away NODE_NETWORK, add
    // NODE_NETWORK_LIMITED and leave NODE_WITNESS alone; the three checks below cover one bit
    // each.
    m_node.connman->AddLocalServices(NODE_NETWORK | NODE_WITNESS);
    Run(loadtxoutset(), LoadParams());
    const uint64_t services{m_node.connman->LocalServiceFlags()};
    EXPECT_EQ(services & NODE_NETWORK, 0u);
    EXPECT_EQ(services & NODE_NETWORK_LIMITED, uint64_t{NODE_NETWORK_LIMITED});
    EXPECT_EQ(services & NODE_WITNESS, uint64_t{NODE_WITNESS});
    // Released in the reverse order of construction, so that nothing outlives an object it refers
    // to.
    m_node.connman.reset();
    m_node.addrman.reset();
    m_node.netgroupman.reset();
}

TEST_F(SnapshotLoadCommand, RefusedFilesLeaveOneChainstate)
{
    const std::string missing{fs::PathToString(m_dir.Path() / "missing.dat")};
    EXPECT_EQ(rpc_test::ThrownCodeAndMessage([&] { Run(loadtxoutset(), "[\"" + missing + "\"]"); }),
              "-8 Couldn't open file " + missing + " for reading.");
    const fs::path shortfile{m_dir.Path() / "short.dat"};
    snapshot_test::WriteSnapshotFile(shortfile, m_params->MessageStart(), m_base_hash, {});
    // A complete file is written first and then cut to 20 bytes, so it opens normally and fails
    // while its metadata is being read. That is a different error code from the missing file: -22
    // instead of -8.
    std::filesystem::resize_file(shortfile, 20);
    const std::string error{rpc_test::ThrownCodeAndMessage(
        [&] { Run(loadtxoutset(), "[\"" + fs::PathToString(shortfile) + "\"]"); })};
    // Searching backwards from position 0 can match at the very start alone, which makes this a
    // prefix test. The rest of the message is left open and printed on failure.
    EXPECT_EQ(error.rfind("-22 Unable to parse metadata: ", 0), 0u) << error;
    // Neither refusal may leave a half-made second chainstate behind.
    EXPECT_EQ(Run(getchainstates())["chainstates"].Size(), 1u);
}

} // namespace
