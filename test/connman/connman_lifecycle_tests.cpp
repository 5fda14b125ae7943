// The connection manager's options, advertised services, start and stop with the peer and anchor files, the network
// switch, the traffic totals with the upload target, and the inactivity rules under mock time.

#include <connman/connman_test_util.h>
#include <util/logging_test_util.h>

#include <addrdb.h>
#include <net.h>
#include <protocol.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

using namespace connman_test;

namespace {

using ConnmanLifecycle = NetLogged;

// The rows follow from a few bounds. For 125: 8 + 2 + 1 = 11 automatic, 125 - 11 = 114 inbound.
// For 9: one slot is left for block relay, automatic is 8 + 1 + 1 = 10, and inbound stops at 0
// instead of going to -1. The semaphore gets the smaller of the automatic count and the maximum,
// so 9 and not 10.
TEST_F(ConnmanLifecycle, ConnectionLimitsFollowMaxConnections)
{
    // -maxconnections: full relay, block relay, automatic outbound, inbound, outbound semaphore slots.
    const std::vector<std::tuple<int, int, int, int, int, int>> rows{
        {125, 8, 2, 11, 114, 11},
        {9, 8, 1, 10, 0, 9},
        {0, 0, 0, 1, 0, 0},
    };
    for (const auto& [max, full, block, automatic, inbound, slots] : rows) {
        ManagerSetup setup;
        setup.m_connman.ApplyOptions(TestOptions(setup.m_events, max));
        EXPECT_EQ(setup.m_connman.m_max_outbound_full_relay, full) << max;
        EXPECT_EQ(setup.m_connman.m_max_outbound_block_relay, block) << max;
        EXPECT_EQ(setup.m_connman.m_max_automatic_outbound, automatic) << max;
        EXPECT_EQ(setup.m_connman.m_max_inbound, inbound) << max;
        // Comes after ApplyOptions because the number of slots depends on the limits set there.
        setup.m_connman.MakeOutboundSemaphore();
        EXPECT_EQ(setup.m_connman.OutboundSemaphore()->FreeSlots(), slots) << max;
    }
}

TEST_F(ConnmanLifecycle, AdvertisedFlagsNeverHaveBit11AndAlwaysBit14)
{
    for (const uint64_t configured : {uint64_t{0}, uint64_t{NODE_NETWORK | NODE_P2P_V2}, uint64_t{NODE_P2P_V3},
                                      ~uint64_t{0}, uint64_t{NODE_NETWORK | NODE_BLAKE2B}}) {
        // The configured values cover no flags, each of the two special bits given by hand, and
        // all 64 bits set, where bit 11 has to be taken out.
        ManagerSetup setup;
        CConnman::Options options{TestOptions(setup.m_events)};
        options.m_local_services = configured;
        setup.m_connman.ApplyOptions(options);
        const uint64_t flags{setup.m_connman.LocalServiceFlags()};
        EXPECT_EQ(flags & NODE_P2P_V2, 0u) << configured;
        EXPECT_EQ(flags & NODE_P2P_V3, uint64_t{NODE_P2P_V3}) << configured;
        // Apart from those two bits, the configured flags pass through unchanged.
        EXPECT_EQ(flags & ~uint64_t{NODE_P2P_V2 | NODE_P2P_V3}, configured & ~uint64_t{NODE_P2P_V2 | NODE_P2P_V3});
    }
}

TEST_F(ConnmanLifecycle, StopWritesPeersAndAnchorsOnceAndTheNextStartTakesTwoAnchors)
{
    ManagerSetup setup;
    const fs::path anchors_path{setup.m_datadir.NetDir() / "anchors.dat"};
    const fs::path peers_path{setup.m_datadir.NetDir() / "peers.dat"};
    std::vector<CAddress> five;
    for (uint32_t i = 1; i <= 5; ++i) five.emplace_back(CService{CNetAddr{in_addr{htonl(0x05000000 + i)}}, 8333}, NODE_NETWORK);
    DumpAnchors(anchors_path, five);

    CConnman::Options options{TestOptions(setup.m_events)};
    options.m_use_addrman_outgoing = true;
    ASSERT_TRUE(setup.Start(options));
    EXPECT_EQ(setup.m_connman.m_anchors.size(), 2u);
    EXPECT_TRUE(Logged("2 block-relay-only anchors will be tried for connections."));
    EXPECT_FALSE(fs::exists(anchors_path)); // anchors serve one start only

    // Three block-relay-only peers, one of them stale: the first two live ones become the anchors.
    std::vector<CService> addrs;
    for (uint32_t i = 1; i <= 4; ++i) addrs.emplace_back(CNetAddr{in_addr{htonl(0x06000000 + i)}}, 8333);
    CNode* stale{MakeSocketlessNode(setup.m_connman, addrs[0], ConnectionType::BLOCK_RELAY)};
    stale->m_is_stale_outbound = true;
    setup.m_connman.AddTestNode(*stale);
    for (size_t i = 1; i < addrs.size(); ++i) {
        setup.m_connman.AddTestNode(*MakeSocketlessNode(setup.m_connman, addrs[i], ConnectionType::BLOCK_RELAY));
    }
    // The threads are stopped before the nodes, since they could otherwise still be working on a
    // node that is being deleted.
    setup.m_connman.InterruptThreads();
    setup.m_connman.JoinThreads();
    setup.m_connman.StopNodes();
    // The files wait until the shutdown has written the chain state.
    EXPECT_FALSE(Logged("Flushed 0 addresses to peers.dat  "));
    EXPECT_FALSE(fs::exists(anchors_path));
    setup.m_connman.WritePeerFiles();
    EXPECT_TRUE(Logged("Flushed 0 addresses to peers.dat  "));
    EXPECT_TRUE(fs::exists(peers_path));
    // Reading the anchors also removes the file. The last check of the test therefore sees a file
    // only if the second stop wrote one.
    const std::vector<CAddress> anchors{ReadAnchors(anchors_path)};
    ASSERT_EQ(anchors.size(), 2u);
    EXPECT_EQ(static_cast<const CService&>(anchors[0]), addrs[1]);
    EXPECT_EQ(static_cast<const CService&>(anchors[1]), addrs[2]);
    // Stopping finalizes the stale node and the one not chosen as an anchor too, one call for each
    // of the four.
    EXPECT_EQ(setup.m_events.m_finalized.size(), 4u);

    // Stopping again (the destructor does) writes no second anchor file.
    setup.m_connman.StopNodes();
    setup.m_connman.WritePeerFiles();
    EXPECT_FALSE(fs::exists(anchors_path));
}

TEST_F(ConnmanLifecycle, StopWithoutStartWritesNoFiles)
{
    ManagerSetup setup;
    // Without a start nothing was loaded, so writing here would put an empty address book in place
    // of whatever is on disk.
    setup.m_connman.StopNodes();
    setup.m_connman.WritePeerFiles();
    EXPECT_FALSE(fs::exists(setup.m_datadir.NetDir() / "peers.dat"));
    EXPECT_FALSE(fs::exists(setup.m_datadir.NetDir() / "anchors.dat"));
}

TEST_F(ConnmanLifecycle, SpecifiedOutgoingWithAddrmanFailsStart)
{
    ManagerSetup setup;
    CConnman::Options options{TestOptions(setup.m_events)};
    // A fixed list of peers to connect to and automatic choice from the address book exclude each
    // other; the start reports this by returning false.
    options.m_use_addrman_outgoing = true;
    options.m_specified_outgoing = {"127.0.0.1:1"};
    EXPECT_FALSE(setup.Start(options));
}

TEST_F(ConnmanLifecycle, NetworkSwitchLogsAlwaysAndDisconnectsEveryPeer)
{
    ManagerSetup setup;
    // Drops what the construction logged, so that the line below must come from this call,
    // although the network is already active.
    m_lines.clear();
    setup.m_connman.SetNetworkActive(true);
    EXPECT_TRUE(Logged("SetNetworkActive: true"));
    CNode* a{MakeSocketlessNode(setup.m_connman, CService{CNetAddr{in_addr{htonl(0x07000001)}}, 1}, ConnectionType::INBOUND)};
    CNode* b{MakeSocketlessNode(setup.m_connman, CService{CNetAddr{in_addr{htonl(0x07000002)}}, 1}, ConnectionType::INBOUND)};
    setup.m_connman.AddTestNode(*a);
    setup.m_connman.AddTestNode(*b);
    // Flagged beforehand, so the pass below logs the network reason for `a` alone, which gives one
    // line for two disconnected peers.
    b->m_disconnect = true;
    // The ids are copied because DisconnectNodes deletes both nodes; the pointers must not be used
    // after it.
    const NodeId a_id{a->GetId()}, b_id{b->GetId()};
    setup.m_connman.SetNetworkActive(false);
    m_lines.clear();
    setup.m_connman.DisconnectNodes();
    EXPECT_EQ(std::count_if(m_lines.begin(), m_lines.end(),
                            [](const std::string& l) { return l.find("Network not active, ") != std::string::npos; }),
              1);
    EXPECT_EQ(setup.m_connman.CountNodes(CConnman::CONNECTIONS_ALL), 0u);
    EXPECT_EQ(setup.m_events.Finalized(a_id) + setup.m_events.Finalized(b_id), 2);
}

TEST_F(ConnmanLifecycle, CountsByDirection)
{
    ManagerSetup setup;
    // All five nodes share one address: the counts go by node, not by distinct peer.
    const CService addr{CNetAddr{in_addr{htonl(0x07000001)}}, 1};
    for (const ConnectionType type : {ConnectionType::INBOUND, ConnectionType::INBOUND, ConnectionType::FEELER,
                                      ConnectionType::BLOCK_RELAY, ConnectionType::MANUAL}) {
        setup.m_connman.AddTestNode(*MakeSocketlessNode(setup.m_connman, addr, type));
    }
    EXPECT_EQ(setup.m_connman.CountNodes(CConnman::CONNECTIONS_IN), 2u);
    // Feeler, block relay and manual connections all count as outbound.
    EXPECT_EQ(setup.m_connman.CountNodes(CConnman::CONNECTIONS_OUT), 3u);
    EXPECT_EQ(setup.m_connman.CountNodes(CConnman::CONNECTIONS_ALL), 5u);
}

TEST_F(ConnmanLifecycle, WithNodeAndNonceIsForeign)
{
    ManagerSetup setup;
    const CService addr{CNetAddr{in_addr{htonl(0x07000001)}}, 1};
    CNode* pending{MakeSocketlessNode(setup.m_connman, addr, ConnectionType::OUTBOUND_FULL_RELAY, /*handshake_done=*/false)};
    CNode* done{MakeSocketlessNode(setup.m_connman, addr, ConnectionType::OUTBOUND_FULL_RELAY, /*handshake_done=*/true)};
    CNode* inbound{MakeSocketlessNode(setup.m_connman, addr, ConnectionType::INBOUND, /*handshake_done=*/false)};
    CNode* flagged{MakeSocketlessNode(setup.m_connman, addr, ConnectionType::INBOUND, /*handshake_done=*/true)};
    flagged->m_disconnect = true;
    for (CNode* node : {pending, done, inbound, flagged}) setup.m_connman.AddTestNode(*node);

    // Meeting the nonce of an outbound node whose handshake is still open means that we have
    // connected to ourselves. Once the handshake is done, or for an inbound node, the nonce no
    // longer counts as a match.
    EXPECT_FALSE(setup.m_connman.NonceIsForeign(pending->GetLocalNonce()));
    EXPECT_TRUE(setup.m_connman.NonceIsForeign(done->GetLocalNonce()));
    EXPECT_TRUE(setup.m_connman.NonceIsForeign(inbound->GetLocalNonce()));

    int calls{0};
    // Returns true whenever it is called, so a false from WithNode goes together with a call count
    // that stays at 0.
    const auto count{[&](CNode*) { return ++calls > 0; }};
    // Three reasons for not being called: the handshake is not done, the node is flagged for
    // disconnection, or the id is unknown.
    EXPECT_FALSE(setup.m_connman.WithNode(pending->GetId(), count));
    EXPECT_FALSE(setup.m_connman.WithNode(flagged->GetId(), count));
    EXPECT_FALSE(setup.m_connman.WithNode(12345, count));
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(setup.m_connman.WithNode(done->GetId(), count));
    EXPECT_EQ(calls, 1);
    std::vector<NodeId> visited;
    setup.m_connman.ForEachFullyConnectedNode([&](CNode* node) { visited.push_back(node->GetId()); });
    // Of the four nodes just one has finished its handshake and is not flagged.
    EXPECT_EQ(visited, std::vector<NodeId>{done->GetId()});
}

TEST_F(ConnmanLifecycle, DisconnectByIdNameAndSubnet)
{
    ManagerSetup setup;
    CNode* a{MakeSocketlessNode(setup.m_connman, CService{CNetAddr{in_addr{htonl(0x0A000001)}}, 1}, ConnectionType::INBOUND)};
    CNode* b{MakeSocketlessNode(setup.m_connman, CService{CNetAddr{in_addr{htonl(0x0A000002)}}, 1}, ConnectionType::INBOUND)};
    CNode* c{MakeSocketlessNode(setup.m_connman, CService{CNetAddr{in_addr{htonl(0x0B000001)}}, 1}, ConnectionType::INBOUND)};
    for (CNode* node : {a, b, c}) setup.m_connman.AddTestNode(*node);
    EXPECT_FALSE(setup.m_connman.DisconnectNode(NodeId{999}));
    EXPECT_FALSE(setup.m_connman.DisconnectNode(std::string{"9.9.9.9:1"}));
    EXPECT_FALSE(setup.m_connman.DisconnectNode(CSubNet{CNetAddr{in_addr{htonl(0x0C000000)}}, 8}));
    EXPECT_FALSE(a->m_disconnect || b->m_disconnect || c->m_disconnect);

    m_lines.clear();
    EXPECT_TRUE(setup.m_connman.DisconnectNode(CSubNet{CNetAddr{in_addr{htonl(0x0A000000)}}, 8}));
    EXPECT_TRUE(a->m_disconnect && b->m_disconnect);
    EXPECT_FALSE(c->m_disconnect);
    EXPECT_EQ(std::count_if(m_lines.begin(), m_lines.end(),
                            [](const std::string& l) { return l.find("disconnect by subnet match, ") != std::string::npos; }),
              2);
    // The name is matched with its port, so the text has to carry the ":1".
    EXPECT_TRUE(setup.m_connman.DisconnectNode(std::string{"11.0.0.1:1"}));
    EXPECT_TRUE(c->m_disconnect);
    EXPECT_TRUE(Logged("disconnect by address match, disconnecting peer="));
}

TEST_F(ConnmanLifecycle, UploadTargetRows)
{
    SetMockTime(1'700'000'000);
    {
        ManagerSetup setup; // no target: every query answers as without a limit
        EXPECT_FALSE(setup.m_connman.OutboundTargetReached(false));
        EXPECT_FALSE(setup.m_connman.OutboundTargetReached(true));
        // Zero here does not mean that the budget is used up: without a target
        // OutboundTargetReached stays false.
        EXPECT_EQ(setup.m_connman.UploadBytesLeft(), 0u);
        EXPECT_EQ(setup.m_connman.UploadCycleTimeLeft(), std::chrono::seconds{0});
    }
    ManagerSetup setup;
    CConnman::Options options{TestOptions(setup.m_events)};
    options.nMaxOutboundLimit = 10'000'000;
    setup.m_connman.ApplyOptions(options);
    // No byte has been sent yet, so the whole day is still left.
    EXPECT_EQ(setup.m_connman.UploadCycleTimeLeft(), std::chrono::seconds{86400});
    // 86400 / 720 = 120 blocks of 2,400,000 bytes is more than the target: historical serving stops at once.
    ASSERT_EQ(CurrentChainParams().GetConsensus().nTargetSpacing, 720);
    // The reserve for new blocks is 120 * 2,400,000 = 288,000,000 bytes, far above the 10,000,000
    // allowed. Historical serving counts as over the target although nothing was sent.
    EXPECT_TRUE(setup.m_connman.OutboundTargetReached(true));
    EXPECT_FALSE(setup.m_connman.OutboundTargetReached(false));
    EXPECT_EQ(setup.m_connman.UploadBytesLeft(), 10'000'000u);

    setup.m_connman.AddSentBytes(4'000'000);
    EXPECT_EQ(setup.m_connman.UploadBytesLeft(), 6'000'000u);
    // Exactly 86400 seconds after the first send is still inside the cycle; it ends one second
    // later.
    SetMockTime(1'700'000'000 + 86400);
    setup.m_connman.AddSentBytes(7'000'000); // still the same cycle
    EXPECT_TRUE(setup.m_connman.OutboundTargetReached(false));
    // 4,000,000 + 7,000,000 exceeds the target by 1,000,000; the unsigned remainder stops at 0
    // instead of wrapping around.
    EXPECT_EQ(setup.m_connman.UploadBytesLeft(), 0u);
    EXPECT_EQ(setup.m_connman.UploadCycleTimeLeft(), std::chrono::seconds{0});
    SetMockTime(1'700'000'000 + 86401);
    setup.m_connman.AddSentBytes(1000); // a new cycle starts with this send
    EXPECT_EQ(setup.m_connman.UploadBytesLeft(), 10'000'000u - 1000);
    // The total runs across cycles: 4,000,000 + 7,000,000 + 1,000. Only the budget starts afresh.
    EXPECT_EQ(setup.m_connman.SentByteTotal(), 11'001'000u);
    EXPECT_EQ(setup.m_connman.UploadCycleTimeLeft(), std::chrono::seconds{86400});
}

TEST_F(ConnmanLifecycle, InactivityRules)
{
    constexpr int64_t start{1'700'000'000};
    SetMockTime(start);
    ManagerSetup setup;
    const CService addr{CNetAddr{in_addr{htonl(0x07000001)}}, 1};
    // Not handed to the manager, so the test owns the node and can set its fields without a thread
    // touching them.
    std::unique_ptr<CNode> node{MakeSocketlessNode(setup.m_connman, addr, ConnectionType::OUTBOUND_FULL_RELAY, false)};
    const auto at{[](int64_t seconds) { return std::chrono::microseconds{seconds * 1'000'000}; }};
    const std::string tail{"disconnecting peer=" + std::to_string(node->GetId())};

    // The grace period of 60 seconds after connecting is exclusive: at exactly 60 seconds there is
    // no check yet, one microsecond later there is.
    EXPECT_FALSE(setup.m_connman.ShouldCheckInactivity(*node, at(start + 60)));
    EXPECT_TRUE(setup.m_connman.ShouldCheckInactivity(*node, at(start + 60) + std::chrono::microseconds{1}));
    EXPECT_FALSE(setup.m_connman.InactivityCheck(*node, at(start + 60)));

    // Neither time is set yet, so the message names both directions as never used. The steps below
    // remove one reason at a time to reach the next rule.
    EXPECT_TRUE(setup.m_connman.InactivityCheck(*node, at(start + 61)));
    EXPECT_TRUE(Logged("socket no message in first 60 seconds, never received from peer, never sent to peer, " + tail));
    node->m_last_send = start + 1;
    EXPECT_TRUE(setup.m_connman.InactivityCheck(*node, at(start + 61)));
    EXPECT_TRUE(Logged("socket no message in first 60 seconds, never received from peer, " + tail));

    // With traffic seen in both directions, the unfinished handshake is the reason that remains
    // after 60 seconds.
    node->m_last_recv = start + 1;
    EXPECT_TRUE(setup.m_connman.InactivityCheck(*node, at(start + 61)));
    EXPECT_TRUE(Logged("V2 handshake timeout, " + tail));

    // Last send and last receive are both 1202 - 1 = 1201 seconds old, past the limit. The log
    // shows that the sending side is reported first and that both come before the handshake
    // timeout.
    EXPECT_TRUE(setup.m_connman.InactivityCheck(*node, at(start + 1202)));
    EXPECT_TRUE(Logged("socket sending timeout: 1201s, " + tail));
    // A send 2 seconds ago clears the sending rule and uncovers the receive rule.
    node->m_last_send = start + 1200;
    EXPECT_TRUE(setup.m_connman.InactivityCheck(*node, at(start + 1202)));
    EXPECT_TRUE(Logged("socket receive timeout: 1201s, " + tail));

    node->m_last_recv = start + 1200;
    node->m_handshake_done = true;
    // Recent traffic both ways and a finished handshake: no rule applies, which makes this the
    // baseline for the last case.
    EXPECT_FALSE(setup.m_connman.InactivityCheck(*node, at(start + 1202)));
    node->m_pause_send = true;
    // Kept in microseconds, unlike the send and receive times above, which are in seconds. The
    // full buffer counts against the peer after 1201 seconds even though the last send was 2
    // seconds ago.
    node->m_send_full_since = at(start + 1).count();
    EXPECT_TRUE(setup.m_connman.InactivityCheck(*node, at(start + 1202)));
    EXPECT_TRUE(Logged("send buffer full for 1201s, " + tail));
}

} // namespace
