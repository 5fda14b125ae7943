// The 45-second job: the choice of the extra outbound peer to drop and the stale-tip detection, over a connection
// manager whose node list holds socketless nodes.

#include <connman/connman_test_util.h>
#include <peerman/peerman_fixture.h>

#include <util/time.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

namespace {

using connman_test::MakeSocketlessNode;
using connman_test::TempDataDir;
using connman_test::TestConnman;
using peerman_test::PeermanTestService;

// A base rather than a member, since bases are built in order and before members: the directory
// exists before PeermanNodeParts opens its chainstate and ban list in it, and is removed after
// them.
struct PeermanEvictionDir {
    TempDataDir m_datadir;
};

class PeermanEvictionTest : public GlobalLogger, protected PeermanEvictionDir, protected peerman_test::PeermanNodeParts
{
protected:
    // SetUp stops the clock here and the tests add their nodes before moving it, so an offset from
    // T0 in a later SetMockTime is also the age of the connections.
    static constexpr int64_t T0{1'700'000'000};
    std::unique_ptr<PeerManagerImpl> m_peerman;
    std::unique_ptr<TestConnman> m_connman;

    PeermanEvictionTest() : PeermanNodeParts{m_datadir.NetDir()} {}

    void SetUp() override
    {
        GlobalLogger::SetUp();
        m_logger.EnableCategoryFlags(VNLog::NET);
        SetMockTime(std::chrono::seconds{T0});
        m_connman = std::make_unique<TestConnman>(1, 2, m_addrman, m_netgroupman, *m_params, true, m_datadir.m_args);
        PeerManager::Options opts;
        opts.deterministic_random = true;
        m_peerman = std::make_unique<PeerManagerImpl>(*m_connman, m_addrman, m_banman.get(), *m_chainman, *m_pool,
                                                      m_warnings, opts);
        // The two managers refer to each other: the peer manager takes the connection manager in
        // its constructor, so the way back can be set through the options only once both exist.
        CConnman::Options options{connman_test::TestOptions(*m_peerman, 125)};
        options.m_use_addrman_outgoing = true;
        m_connman->ApplyOptions(options);
        // Every outbound connection of the tests counts as extra.
        m_connman->m_max_outbound_block_relay = 0;
        m_connman->m_max_outbound_full_relay = 0;
    }
    void TearDown() override
    {
        m_connman->StopNodes(); // finalizes every node in the peer manager
        // Both resets wait until StopNodes is done, because finalizing the nodes still needs a
        // live peer manager.
        m_connman.reset();
        m_peerman.reset();
        SetMockTime(0);
        GlobalLogger::TearDown();
    }
    // The node belongs to the connection manager's list from here on, so the reference must not be
    // used once DisconnectNodes or StopNodes has removed it.
    CNode& Add(ConnectionType type, const std::string& ip)
    {
        CNode* node{MakeSocketlessNode(*m_connman, PeermanTestService(ip, 8333), type)};
        m_connman->AddTestNode(*node);
        return *node;
    }
};

TEST_F(PeermanEvictionTest, TheSecondYoungestBlockRelayPeerGoesWhenTheYoungestGaveABlockLater)
{
    CNode& older{Add(ConnectionType::BLOCK_RELAY, "8.8.8.1")};
    CNode& younger{Add(ConnectionType::BLOCK_RELAY, "8.8.8.2")};
    // Ids grow in the order of adding, so `younger` is the first candidate. Its block at T0 - 10
    // is later than the one at T0 - 100, which moves the choice to `older`.
    older.m_last_block_time = T0 - 100;
    younger.m_last_block_time = T0 - 10;
    // Exactly 30 s of connection is already enough for eviction; the next test stops one second
    // short.
    SetMockTime(std::chrono::seconds{T0 + 30});
    m_peerman->CheckForStaleTipAndEvictPeers();
    EXPECT_TRUE(older.m_disconnect);
    EXPECT_FALSE(younger.m_disconnect);
    EXPECT_TRUE(Logged(textformat::format("disconnecting extra block-relay-only peer=%d (last block received at time %d)",
                                          older.GetId(), T0 - 100)));
}

TEST_F(PeermanEvictionTest, AYoungBlockRelayPeerIsKept)
{
    CNode& only{Add(ConnectionType::BLOCK_RELAY, "8.8.8.1")};
    SetMockTime(std::chrono::seconds{T0 + 29});
    m_peerman->CheckForStaleTipAndEvictPeers();
    EXPECT_FALSE(only.m_disconnect);
    // The log line shows that the peer was chosen and then spared for its age of 29 s, not merely
    // overlooked.
    EXPECT_TRUE(Logged(textformat::format("keeping block-relay-only peer=%d chosen for eviction", only.GetId())));
}

TEST_F(PeermanEvictionTest, OfTwoEqualFullRelayPeersTheHigherIdGoesButNeverTheOnlyOneOnItsNetwork)
{
    // Neither peer has delivered a block or a header, so nothing but the id separates them.
    CNode& first{Add(ConnectionType::OUTBOUND_FULL_RELAY, "8.8.8.1")};
    CNode& second{Add(ConnectionType::OUTBOUND_FULL_RELAY, "8.8.8.2")};
    SetMockTime(std::chrono::seconds{T0 + 31});
    // Raised by hand so that the false read after the check shows a change.
    m_connman->SetTryNewOutboundPeer(true);
    m_peerman->CheckForStaleTipAndEvictPeers();
    EXPECT_FALSE(first.m_disconnect);
    EXPECT_TRUE(second.m_disconnect);
    EXPECT_TRUE(Logged(textformat::format("disconnecting extra outbound peer=%d", second.GetId())));
    EXPECT_FALSE(m_connman->TryNewOutboundPeerFlag()); // a successful eviction clears it

    // Once the second has left the node list the first is the only one on IPv4: it is never chosen.
    m_connman->DisconnectNodes();
    m_lines.clear();
    // At 100 s the remaining peer is well past the minimum age, and with a limit of 0 it still
    // counts as extra, so neither of these is what spares it.
    SetMockTime(std::chrono::seconds{T0 + 100});
    m_peerman->CheckForStaleTipAndEvictPeers();
    EXPECT_FALSE(first.m_disconnect);
}

TEST_F(PeermanEvictionTest, AStaleTipAsksForOneMoreOutboundPeer)
{
    m_peerman->SetTipUpdateTime(std::chrono::seconds{T0});
    const int64_t spacing{m_params->GetConsensus().nTargetSpacing};
    // One second past three block spacings: with a spacing of 600 s, for example, the tip would be
    // 1801 s old.
    SetMockTime(std::chrono::seconds{T0 + 3 * spacing + 1});
    m_peerman->CheckForStaleTipAndEvictPeers();
    EXPECT_TRUE(Logged(textformat::format(
        "Potential stale tip detected, will try using extra outbound peer (last tip update: %d seconds ago)",
        3 * spacing + 1)));
    EXPECT_TRUE(m_connman->TryNewOutboundPeerFlag());

    // The next check only comes 600 s later; a fresh tip then clears the flag.
    m_lines.clear();
    m_peerman->SetTipUpdateTime(std::chrono::seconds{T0 + 3 * spacing + 500});
    // This is 549 s after the first check, so the flag stays up although the tip is now just 50 s
    // old.
    SetMockTime(std::chrono::seconds{T0 + 3 * spacing + 550});
    m_peerman->CheckForStaleTipAndEvictPeers();
    EXPECT_TRUE(m_connman->TryNewOutboundPeerFlag());
    // Now 601 s have passed since the first check, so the tip is looked at again; at 102 s old it
    // is fresh.
    SetMockTime(std::chrono::seconds{T0 + 3 * spacing + 602});
    m_peerman->CheckForStaleTipAndEvictPeers();
    EXPECT_FALSE(m_connman->TryNewOutboundPeerFlag());
    EXPECT_FALSE(Logged("Potential stale tip detected"));
}

} // namespace
