// Outbound peers that lack NODE_BLAKE2B: the three refusals in their order, a retained peer giving back its slot
// and leaving the per-network counter, and the counts of surplus automatic peers.

#include <connman/connman_test_util.h>
#include <util/logging_test_util.h>

#include <net.h>
#include <util/check.h>

#include <gtest/gtest.h>

using namespace connman_test;

namespace {

// Builds peers without sockets and puts them into a manager directly, so each test sets the exact
// mix of types that a demotion or a surplus count will see.
class StalePeers : public NetLogged
{
protected:
    // Addr(1) is 5.0.0.1. All peers are thus IPv4 and share one per-network counter.
    CService Addr(uint32_t i) { return CService{CNetAddr{in_addr{htonl(0x05000000 + i)}}, 8333}; }
    /** Adds `n` nodes of a type. */
    void Add(ManagerSetup& setup, ConnectionType type, int n, bool stale = false)
    {
        for (int i = 0; i < n; ++i) {
            CNode* node{MakeSocketlessNode(setup.m_connman, Addr(m_next++), type)};
            // Sets the flag directly instead of through DemoteToStaleOutbound, so these peers skip
            // its refusals and its slot and counter changes.
            node->m_is_stale_outbound = stale;
            setup.m_connman.AddTestNode(*node);
        }
    }
    CNode* AddOne(ManagerSetup& setup, ConnectionType type, bool handshake_done = true)
    {
        CNode* node{MakeSocketlessNode(setup.m_connman, Addr(m_next++), type, handshake_done)};
        setup.m_connman.AddTestNode(*node);
        return node;
    }
    // Shared by Add and AddOne, so every peer they make within a test has its own address.
    uint32_t m_next{1};
};

TEST_F(StalePeers, LimitZeroRefusesWithTheLimitLine)
{
    ManagerSetup setup;
    setup.m_connman.ApplyOptions(TestOptions(setup.m_events, 125));
    CNode* node{AddOne(setup, ConnectionType::OUTBOUND_FULL_RELAY)};
    EXPECT_FALSE(setup.m_connman.DemoteToStaleOutbound(*node, 0));
    EXPECT_TRUE(node->m_disconnect);
    EXPECT_TRUE(Logged("peer lacks NODE_BLAKE2B and already have 0 stale outbound peers (limit 0), disconnecting peer=" +
                       std::to_string(node->GetId())));
    // A node on its way out is refused without a line.
    m_lines.clear();
    // The first refusal set m_disconnect. The limit is now 8, so the refusal can no longer come
    // from the limit.
    EXPECT_FALSE(setup.m_connman.DemoteToStaleOutbound(*node, 8));
    EXPECT_TRUE(m_lines.empty());
}

TEST_F(StalePeers, FullTargetRefusesWithTheTargetLine)
{
    ManagerSetup setup;
    setup.m_connman.ApplyOptions(TestOptions(setup.m_events, 125));
    Add(setup, ConnectionType::OUTBOUND_FULL_RELAY, 8);
    CNode* ninth{AddOne(setup, ConnectionType::OUTBOUND_FULL_RELAY)};
    // Nine full-relay peers are present but the line reports 8/8: the candidate is not counted
    // against the target it would leave.
    EXPECT_FALSE(setup.m_connman.DemoteToStaleOutbound(*ninth, 8));
    EXPECT_TRUE(Logged("peer lacks NODE_BLAKE2B and the outbound target is already full (8/8), disconnecting peer="));
}

TEST_F(StalePeers, NoInboundRoomRefusesWithTheRoomLine)
{
    ManagerSetup setup;
    setup.m_connman.ApplyOptions(TestOptions(setup.m_events, 9)); // no inbound slots
    // With no other peer connected, neither the stale limit nor the outbound target is reached, so
    // the check for room is the one that decides.
    CNode* node{AddOne(setup, ConnectionType::BLOCK_RELAY)};
    EXPECT_FALSE(setup.m_connman.DemoteToStaleOutbound(*node, 8));
    EXPECT_TRUE(Logged("peer lacks NODE_BLAKE2B and no room within -maxconnections, disconnecting peer="));
}

TEST_F(StalePeers, RetainedPeerFreesItsSlotAndLeavesTheCounter)
{
    ManagerSetup setup;
    setup.m_connman.ApplyOptions(TestOptions(setup.m_events, 125));
    setup.m_connman.MakeOutboundSemaphore();
    CountingSemaphore& sem{*setup.m_connman.OutboundSemaphore()};
    Add(setup, ConnectionType::OUTBOUND_FULL_RELAY, 6);
    // Addr(100) lies well beyond the six addresses handed out from m_next, so it cannot repeat
    // one.
    CNode* seventh{MakeSocketlessNode(setup.m_connman, Addr(100), ConnectionType::OUTBOUND_FULL_RELAY)};
    // Unlike the nodes from Add, this one holds a real slot, so its release can be observed.
    seventh->m_outbound_grant = SemaphoreGrant{sem};
    setup.m_connman.AddTestNode(*seventh);
    // Read after the grant was taken, so a demotion that gives the slot back shows as one more.
    const int free_before{sem.FreeSlots()};
    EXPECT_EQ(setup.m_connman.NetworkConnCount(NET_IPV4), 7);

    // Six other full-relay peers are below the target of 8, no stale peer exists yet and there is
    // inbound room, so none of the three refusals applies.
    EXPECT_TRUE(setup.m_connman.DemoteToStaleOutbound(*seventh, 8));
    EXPECT_TRUE(seventh->m_is_stale_outbound);
    EXPECT_FALSE(seventh->m_outbound_grant);
    EXPECT_EQ(sem.FreeSlots(), free_before + 1);
    EXPECT_EQ(setup.m_connman.NetworkConnCount(NET_IPV4), 6);
    EXPECT_TRUE(Logged("connected to stale outbound peer (1/8), outbound-full-relay"));

    // Demoting twice is an internal error with no effect.
    EXPECT_THROW(setup.m_connman.DemoteToStaleOutbound(*seventh, 8), NonFatalCheckError);

    // Its later disconnection leaves the counter alone.
    seventh->m_disconnect = true;
    // The demotion already took this peer out of the counter and freed its slot. Doing either
    // again here would give 5 connections or one free slot too many.
    setup.m_connman.DisconnectNodes();
    EXPECT_EQ(setup.m_connman.NetworkConnCount(NET_IPV4), 6);
    EXPECT_EQ(sem.FreeSlots(), free_before + 1);
}

TEST_F(StalePeers, StaleAndInboundPeersTakeInboundRoom)
{
    ManagerSetup setup;
    setup.m_connman.ApplyOptions(TestOptions(setup.m_events, 13)); // 2 inbound slots
    Add(setup, ConnectionType::INBOUND, 1);
    Add(setup, ConnectionType::BLOCK_RELAY, 1, /*stale=*/true);
    CNode* node{AddOne(setup, ConnectionType::OUTBOUND_FULL_RELAY)};
    // One inbound and one stale peer fill the 2 inbound slots, so there is no place left for a
    // second stale peer.
    EXPECT_FALSE(setup.m_connman.DemoteToStaleOutbound(*node, 8));
    EXPECT_TRUE(Logged("no room within -maxconnections"));
}

TEST_F(StalePeers, SurplusCountsSkipStaleAndUnfinishedPeers)
{
    ManagerSetup setup;
    setup.m_connman.ApplyOptions(TestOptions(setup.m_events, 125));
    Add(setup, ConnectionType::OUTBOUND_FULL_RELAY, 7);
    Add(setup, ConnectionType::OUTBOUND_FULL_RELAY, 1, /*stale=*/true);
    AddOne(setup, ConnectionType::OUTBOUND_FULL_RELAY, /*handshake_done=*/false);
    // Of the nine peers, the stale one and the one without a finished handshake are left out. That
    // leaves 7 against a target of 8, and the surplus is 0 rather than negative.
    EXPECT_EQ(setup.m_connman.ExtraFullOutboundCount(), 0);
    Add(setup, ConnectionType::OUTBOUND_FULL_RELAY, 3);
    // 7 + 3 = 10 counted peers, 2 above the target of 8.
    EXPECT_EQ(setup.m_connman.ExtraFullOutboundCount(), 2);
    Add(setup, ConnectionType::BLOCK_RELAY, 3);
    // Three block-relay peers against a target of 2 leave one surplus.
    EXPECT_EQ(setup.m_connman.ExtraBlockRelayCount(), 1);

    EXPECT_FALSE(setup.m_connman.TryNewOutboundPeerFlag());
    setup.m_connman.SetTryNewOutboundPeer(true);
    EXPECT_TRUE(setup.m_connman.TryNewOutboundPeerFlag());
    EXPECT_TRUE(Logged("setting try another outbound peer=true"));
    setup.m_connman.StartExtraBlockRelayPeers();
    EXPECT_TRUE(Logged("enabling extra block-relay-only peers"));
    EXPECT_TRUE(setup.m_connman.HasSeveralOutboundOnNetwork(NET_IPV4));
    // Every peer here has an IPv4 address, so the same question for IPv6 must be answered with no.
    EXPECT_FALSE(setup.m_connman.HasSeveralOutboundOnNetwork(NET_IPV6));
}

} // namespace
