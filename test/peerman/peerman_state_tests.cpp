// The peer manager's state: services offered and desired, blocks in flight, the counters FinalizeNode checks, the
// announcements queued after a tip change and the stalling timeout's decay.

#include <peerman/peerman_fixture.h>

#include <consensus/validation.h>
#include <primitives/block.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>
#include <chrono>
#include <string>
#include <vector>

namespace {

using peerman_test::FakeBranch;
using peerman_test::PeermanFixture;
using peerman_test::PeermanTestService;

// Checks the records the peer manager keeps about its peers and that they stay consistent as peers
// come and go. Requested blocks are tracked per peer and block, and tip changes fill each peer's
// announcement queue. Handshakes and requests raise shared counters, which finalizing the peers
// must bring back to zero. Fake branches supply block indexes that the manager keeps pointers to,
// so peers with requests are finalized before their branch goes away. Mock time makes download
// starts and tip ages exact.
class PeermanStateTest : public PeermanFixture
{
};

TEST_F(PeermanStateTest, DesirableServicesFollowTheTipAge)
{
    const int64_t spacing{m_params->GetConsensus().nTargetSpacing};
    const int64_t now{1'700'000'000};
    SetMockTime(std::chrono::seconds{now});
    struct Case {
        int64_t spacings_old;
        uint64_t services;
        uint64_t desired;
    };
    // A limited node is enough while the tip is at most 143 block spacings old; at 144 a full one
    // is wanted. 0x408 is the mask spelled out in the first row and 0x9 is NODE_NETWORK with
    // NODE_WITNESS. A peer that offers neither network flag is measured against 0x9 even at a
    // fresh tip.
    const std::vector<Case> cases{
        {0, NODE_NETWORK_LIMITED, NODE_NETWORK_LIMITED | NODE_WITNESS},
        {143, NODE_NETWORK_LIMITED, 0x408},
        {144, NODE_NETWORK_LIMITED, 0x9},
        {143, NODE_NETWORK | NODE_NETWORK_LIMITED, 0x408},
        {0, NODE_NETWORK, 0x9},
        {0, NODE_NONE, 0x9},
        {10'000, NODE_WITNESS, 0x9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.spacings_old << " spacings, services " << c.services);
        // Sets the tip's time back from the mocked clock, so the age is an exact number of
        // spacings.
        m_peerman->SetBestBlock(1, std::chrono::seconds{now - c.spacings_old * spacing});
        EXPECT_EQ(m_peerman->DesirableServiceFlagsFor(c.services), c.desired);
        // Witness is added to the offer so that the result turns on the network flags. In the 144
        // row the offer is 0x408 and 0x9 is wanted, so NODE_NETWORK is missing and the answer is
        // false.
        EXPECT_EQ(m_peerman->HasAllDesirableServiceFlags(c.services | NODE_WITNESS),
                  (c.desired & ~(c.services | NODE_WITNESS)) == 0);
    }
}

TEST_F(PeermanStateTest, PermissionsAddBloomAndFilterServices)
{
    CNode& plain{AddNode(ConnectionType::INBOUND)};
    CNode& both{AddNode(ConnectionType::INBOUND, PeermanTestService("1.2.3.5", 8333),
                        NetPermissionFlags::BloomFilter | NetPermissionFlags::BlockFilters)};
    const uint64_t base{NODE_NETWORK | NODE_WITNESS | NODE_BLAKE2B};
    EXPECT_EQ(m_peerman->GetPeerRef(plain.GetId())->m_local_services, base);
    EXPECT_EQ(m_peerman->GetPeerRef(both.GetId())->m_local_services, base | NODE_BLOOM | NODE_COMPACT_FILTERS);
    EXPECT_TRUE(m_peerman->GetPeerRef(plain.GetId())->m_inbound);
    NodeStateStats stats;
    ASSERT_TRUE(m_peerman->CopyNodeStateStats(plain.GetId(), stats));
    // -1 stands for a height not known yet, as no headers have been exchanged.
    EXPECT_EQ(stats.nSyncHeight, -1);
    EXPECT_EQ(stats.nCommonHeight, -1);
    EXPECT_EQ(stats.m_misbehavior_score, 0);
    EXPECT_FALSE(m_peerman->CopyNodeStateStats(9999, stats));
}

TEST_F(PeermanStateTest, BlocksInFlightAreKeptOncePerPeer)
{
    SetMockTime(std::chrono::seconds{1'700'000'000});
    CNode& a{AddNode(ConnectionType::OUTBOUND_FULL_RELAY)};
    CNode& b{AddNode(ConnectionType::OUTBOUND_FULL_RELAY, PeermanTestService("1.2.3.5", 8333))};
    FakeBranch branch{m_chainman->ActiveTip(), 3, 0xa1};
    std::lock_guard<std::recursive_mutex> lock(cs_main);
    EXPECT_TRUE(m_peerman->MarkBlockRequested(a.GetId(), *branch[0]));
    // Asking the same peer for the same block again is refused and adds no entry.
    EXPECT_FALSE(m_peerman->MarkBlockRequested(a.GetId(), *branch[0]));
    EXPECT_EQ(m_peerman->BlocksInFlight(), 1u);
    EXPECT_EQ(m_peerman->CountPeersDownloadingFrom(), 1);
    EXPECT_TRUE(m_peerman->MarkBlockRequested(b.GetId(), *branch[0]));
    // The count is of entries, not of distinct blocks: one block asked of two peers counts twice.
    EXPECT_EQ(m_peerman->BlocksInFlight(), 2u);
    EXPECT_EQ(m_peerman->CountPeersDownloadingFrom(), 2);
    EXPECT_TRUE(m_peerman->BlockRequestedFromOutbound(branch[0]->GetBlockHash()));

    // Peer a now has two blocks in its list, with branch[0] at the front, and there are three
    // entries in all.
    EXPECT_TRUE(m_peerman->MarkBlockRequested(a.GetId(), *branch[1]));
    NodeSyncState& state_a{*m_peerman->State(a.GetId())};
    // A made-up stall mark, there to show that removing a block clears it.
    state_a.m_stall_start = std::chrono::microseconds{5};
    // Copied by value, since state_a is a live reference and its start time changes below.
    const auto started{state_a.m_download_start};
    // Moving the clock by 100 seconds makes the restarted download distinguishable from the first
    // one.
    SetMockTime(std::chrono::seconds{1'700'000'100});

    // Only peer a's entry goes; the next block of its list starts downloading now.
    m_peerman->RemoveBlockRequest(branch[0]->GetBlockHash(), a.GetId());
    // Three entries less one: b still has branch[0] and a has branch[1].
    EXPECT_EQ(m_peerman->BlocksInFlight(), 2u);
    EXPECT_EQ(state_a.m_stall_start.count(), 0);
    EXPECT_EQ(state_a.m_download_start, std::chrono::seconds{1'700'000'100});
    EXPECT_GT(state_a.m_download_start, started);
    ASSERT_EQ(state_a.m_blocks_in_flight.size(), 1u);
    EXPECT_EQ(state_a.m_blocks_in_flight.front().m_block, branch[1]);

    // Without a peer every entry of the hash goes, and b stops downloading.
    m_peerman->RemoveBlockRequest(branch[0]->GetBlockHash(), std::nullopt);
    EXPECT_EQ(m_peerman->BlocksInFlight(), 1u);
    EXPECT_EQ(m_peerman->CountPeersDownloadingFrom(), 1);
    // Peer a is outbound and still downloading, but the question is about this hash, which nobody
    // is fetching any more.
    EXPECT_FALSE(m_peerman->BlockRequestedFromOutbound(branch[0]->GetBlockHash()));

    NodeStateStats stats;
    EXPECT_TRUE(m_peerman->CopyNodeStateStats(a.GetId(), stats));
    EXPECT_EQ(stats.vHeightInFlight, std::vector<int32_t>{branch[1]->nHeight});
    FinalizeAll(); // while the branch still exists
}

TEST_F(PeermanStateTest, EveryCounterIsZeroAfterTheLastPeerIsFinalized)
{
    SetMockTime(std::chrono::seconds{1'700'000'000});
    CNode& out{AddNode(ConnectionType::OUTBOUND_FULL_RELAY)};
    CNode& in{AddNode(ConnectionType::INBOUND, PeermanTestService("1.2.3.5", 8333))};
    CNode& noban{AddNode(ConnectionType::INBOUND, PeermanTestService("1.2.3.6", 8333), NetPermissionFlags::NoBan)};
    for (CNode* node : {&out, &in, &noban}) {
        m_peerman->SendMessages(*node); // the outbound one sends its version first
        ReceiveVersion(*node, PROTOCOL_VERSION);
        // Has to arrive before verack, as wtxid relay is agreed during the handshake; each of the
        // three peers then counts in WtxidRelayPeers.
        Receive(*node, NetMsgType::WTXIDRELAY);
        Receive(*node, NetMsgType::VERACK);
        ASSERT_TRUE(node->m_handshake_done);
    }
    FakeBranch branch{m_chainman->ActiveTip(), 2, 0xb2};
    {
        std::lock_guard<std::recursive_mutex> lock(cs_main);
        EXPECT_TRUE(m_peerman->MarkBlockRequested(out.GetId(), *branch[0]));
        EXPECT_TRUE(m_peerman->MarkBlockRequested(in.GetId(), *branch[0]));
        // Gives three entries spread over two peers: one for the outbound peer and two for the
        // inbound one.
        EXPECT_TRUE(m_peerman->MarkBlockRequested(in.GetId(), *branch[1]));
    }
    {
        std::lock_guard<std::recursive_mutex> lock(cs_main);
        // The outbound peer and the noban inbound one are preferred download sources; the plain inbound is not.
        EXPECT_TRUE(m_peerman->State(out.GetId())->m_preferred_download);
        EXPECT_FALSE(m_peerman->State(in.GetId())->m_preferred_download);
        EXPECT_TRUE(m_peerman->State(noban.GetId())->m_preferred_download);
    }
    EXPECT_EQ(m_peerman->PreferredDownloadPeers(), 2);
    EXPECT_EQ(m_peerman->WtxidRelayPeers(), 3);
    EXPECT_EQ(m_peerman->CountPeersDownloadingFrom(), 2);
    // What FinalizeNode checks when the last peer goes; it aborts on any inconsistency.
    Finalize(in);
    // The leaving peer takes its two entries with it, so the outbound peer's request for the
    // shared block survives.
    EXPECT_EQ(m_peerman->BlocksInFlight(), 1u);
    EXPECT_EQ(m_peerman->CountPeersDownloadingFrom(), 1);
    FinalizeAll();
    EXPECT_EQ(m_peerman->BlocksInFlight(), 0u);
    EXPECT_EQ(m_peerman->PreferredDownloadPeers(), 0);
    EXPECT_EQ(m_peerman->CountPeersDownloadingFrom(), 0);
    EXPECT_EQ(m_peerman->ProtectedOutboundPeers(), 0);
    EXPECT_EQ(m_peerman->WtxidRelayPeers(), 0);
    EXPECT_TRUE(Logged("Cleared nodestate for peer="));
}

TEST_F(PeermanStateTest, ATipChangeQueuesAtMostEightHashesOldestFirst)
{
    CNode& peer{AddNode(ConnectionType::INBOUND)};
    CBlockIndex* genesis{m_chainman->ActiveTip()};
    FakeBranch branch{genesis, 20, 0xc3};
    // Returns the queue and empties it, so each check sees what the latest tip change added.
    const auto queue = [&] {
        PeerRef p{m_peerman->GetPeerRef(peer.GetId())};
        std::lock_guard<std::mutex> lock(p->m_block_announce_mutex);
        std::vector<uint256> q{p->m_block_header_queue};
        p->m_block_header_queue.clear();
        return q;
    };

    m_peerman->UpdatedBlockTip(branch.Tip(), genesis, /*initial_download=*/false);
    std::vector<uint256> expected;
    // Twenty new blocks arrive at once, but just the newest eight are queued, indexes 12 to 19,
    // which are heights 13 to 20.
    for (size_t i = 12; i < 20; ++i) expected.push_back(branch[i]->GetBlockHash());
    EXPECT_EQ(queue(), expected);

    // The fork point is the direct parent, so a single block is new.
    m_peerman->UpdatedBlockTip(branch[19], branch[18], /*initial_download=*/false);
    EXPECT_EQ(queue(), std::vector<uint256>{branch[19]->GetBlockHash()});

    // During the initial download only the recorded tip moves.
    m_peerman->UpdatedBlockTip(branch[4], genesis, /*initial_download=*/true);
    EXPECT_TRUE(queue().empty());
    NodeStateStats stats;
    ASSERT_TRUE(m_peerman->CopyNodeStateStats(peer.GetId(), stats));
    // The recorded tip height is read indirectly: a new outbound peer makes the manager send a
    // version message, which carries it.
    AddNode(ConnectionType::OUTBOUND_FULL_RELAY, PeermanTestService("1.2.3.9", 8333));
    m_peerman->SendMessages(*m_nodes.back());
    const std::vector<unsigned char> version{LastPayload(*m_nodes.back(), NetMsgType::VERSION)};
    ASSERT_GE(version.size(), 4u);
    int32_t start_height;
    // The payload ends with the four-byte start height and a one-byte relay flag, so the height
    // begins five bytes from the end.
    std::memcpy(&start_height, version.data() + version.size() - 5, 4);
    EXPECT_EQ(start_height, 5);
}

TEST_F(PeermanStateTest, TheStallingTimeoutDecaysToItsFloor)
{
    m_peerman->SetStallTimeout(std::chrono::seconds{16});
    auto block{std::make_shared<const CBlock>()};
    std::vector<int64_t> seen;
    for (int i = 0; i < 9; ++i) {
        // Blocks connected by the background chainstate shorten the timeout too, and here neither
        // the block's content nor its index is needed.
        m_peerman->BlockConnected(ChainstateRole::BACKGROUND, block, nullptr);
        seen.push_back(m_peerman->StallTimeout().count());
    }
    // The values fit a factor of 0.85 cut to whole seconds: 16 gives 13.6 and so 13, then 11.05
    // gives 11. From 2 the next would be 1.7, which the floor raises back to 2.
    EXPECT_EQ(seen, (std::vector<int64_t>{13, 11, 9, 7, 5, 4, 3, 2, 2}));
    EXPECT_TRUE(Logged("Decreased stalling timeout to 2 seconds"));
    m_lines.clear();
    m_peerman->BlockConnected(ChainstateRole::NORMAL, block, nullptr);
    EXPECT_EQ(m_peerman->StallTimeout().count(), 2);
    // At the floor nothing changes, so nothing is logged; the earlier lines were cleared to make
    // that visible.
    EXPECT_FALSE(Logged("Decreased stalling timeout"));
}

TEST_F(PeermanStateTest, QueuedPingsAndOrphanLimitReachEveryPeer)
{
    CNode& a{AddNode(ConnectionType::INBOUND)};
    Handshake(a);
    // This just sets a flag on the peer. The next send pass turns it into a ping and clears it.
    m_peerman->QueuePings();
    EXPECT_TRUE(m_peerman->GetPeerRef(a.GetId())->m_ping_requested);
    m_peerman->SendMessages(a);
    // The first pass also starts headers sync with the peer and tells it our fee filter.
    EXPECT_EQ(Sent(a), (std::vector<std::string>{NetMsgType::PING, NetMsgType::GETHEADERS, NetMsgType::FEEFILTER}));
    EXPECT_FALSE(m_peerman->GetPeerRef(a.GetId())->m_ping_requested);
    // The message handler holds the processing mutex for its whole life; the run-time limit must not wait for it.
    std::promise<void> held, release;
    std::thread handler{[&] {
        std::lock_guard<std::mutex> lock(g_message_processing_mutex);
        held.set_value();
        release.get_future().wait();
    }};
    held.get_future().wait();
    // Runs on another thread, so that a blocked call shows up as a timeout after ten seconds
    // instead of hanging the test.
    auto set{std::async(std::launch::async, [&] { m_peerman->SetOrphanLimit(3); })};
    const bool returned{set.wait_for(std::chrono::seconds{10}) == std::future_status::ready};
    // The mutex is released and the thread joined before the result is checked. If SetOrphanLimit
    // had been waiting for it, this lets the call finish, and a thread still joinable at
    // destruction would end the program.
    release.set_value();
    handler.join();
    set.wait();
    EXPECT_TRUE(returned);
    EXPECT_TRUE(m_peerman->ListOrphanTransactions().empty());
    EXPECT_FALSE(m_peerman->GetPeerManagerInfo().ignores_incoming_txs);
    EXPECT_FALSE(m_peerman->FetchBlock(a.GetId(), m_chainman->ActiveTip()->GetBlockHash(), m_chainman->ActiveTip()));
}

} // namespace
