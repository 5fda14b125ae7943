// Inventory and block serving: "inv" limits, "getdata" served in request order, witness and compact block
// answers, "getblocks" with its continuation, and block announcements by headers or inv.

#include <peerman/peerman_blocks_fixture.h>

#include <blockencodings.h>
#include <chain.h>
#include <net_processing_impl.h>
#include <protocol.h>
#include <streams.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using peerman_test::PeermanBlocksFixture;

// Plays a remote peer against the peer manager and checks both what it sends back and what it
// leaves queued. A typical test connects blocks, adds a node, completes its handshake and passes a
// message in through Receive. Sent then returns the message types written since the last call and
// empties that record, so payloads are read before it. Queues and sync state inside the manager
// are read under their own locks, the peer's mutexes or cs_main.
class PeermanInventoryTest : public PeermanBlocksFixture
{
protected:
    // The chain vector starts at height 1, so Hash(3) reads index 2. Height 0 would become a huge
    // index and fail in at().
    uint256 Hash(int height) const { return GetBlockIdentity(*m_chain.at(size_t(height - 1))); }

    // Returns a copy, so the lock is released before the caller compares anything.
    std::vector<uint256> BlockInvQueue(CNode& node)
    {
        PeerRef peer{m_peerman->GetPeerRef(node.GetId())};
        std::lock_guard<std::mutex> lock(peer->m_block_announce_mutex);
        return peer->m_block_inv_queue;
    }
};

TEST_F(PeermanInventoryTest, AnInvOfMoreThan50000EntriesIsMisbehaviourAndNothingOfItIsTaken)
{
    CNode& node{AddNode(ConnectionType::INBOUND)};
    Handshake(node);
    // 50,000 entries is the largest inv still accepted. No block has this hash, so it ends up as
    // the peer's last unknown block.
    std::vector<CInv> invs(50'000, CInv{INV_BLOCK, uint256::ONE});
    Receive(node, NetMsgType::INV, invs);
    EXPECT_FALSE(Logged("Misbehaving"));
    {
        std::lock_guard<std::recursive_mutex> lock(cs_main);
        EXPECT_EQ(m_peerman->State(node.GetId())->m_last_unknown_block, uint256::ONE);
    }
    // The extra entry carries a different hash: if the oversized message were processed, the
    // recorded hash would no longer be ONE.
    invs.push_back(CInv{INV_BLOCK, uint256::ZERO});
    Receive(node, NetMsgType::INV, invs);
    EXPECT_TRUE(Logged("Misbehaving: peer=" + std::to_string(node.GetId()) + ": inv message size = 50001\n"));
    std::lock_guard<std::recursive_mutex> lock(cs_main);
    EXPECT_EQ(m_peerman->State(node.GetId())->m_last_unknown_block, uint256::ONE);
}

TEST_F(PeermanInventoryTest, AWitnessBlockIsServedAsStoredAndCompactOnlyNearARecentTip)
{
    ConnectBlocks(8);
    CNode& node{AddNode(ConnectionType::INBOUND)};
    Handshake(node);

    Receive(node, NetMsgType::GETDATA, std::vector<CInv>{CInv{INV_WITNESS_BLOCK, Hash(3)}});
    DataStream expected;
    // Serialised with witness data, because the reply must match it byte for byte.
    expected << TX_PARAMS_WITNESS(*m_chain[2]);
    const std::vector<unsigned char> served{LastPayload(node, NetMsgType::BLOCK)};
    ASSERT_EQ(served.size(), expected.size());
    EXPECT_TRUE(std::equal(served.begin(), served.end(), reinterpret_cast<const unsigned char*>(expected.data())));
    Sent(node);

    struct Case {
        int height;
        const char* answer;
    };
    // With the tip at 8, height 3 is five blocks deep and still gets a compact block; height 2 is
    // six deep and gets the full one.
    for (const Case& c : {Case{3, NetMsgType::CMPCTBLOCK}, Case{2, NetMsgType::BLOCK}}) {
        SCOPED_TRACE(c.height);
        Receive(node, NetMsgType::GETDATA, std::vector<CInv>{CInv{INV_CMPCT_BLOCK, Hash(c.height)}});
        EXPECT_EQ(Sent(node), std::vector<std::string>{c.answer});
    }
    // With an old tip every compact request gets the full block.
    SetMockTime(GetTime<std::chrono::seconds>() + std::chrono::hours{24});
    // This asks for the tip itself, so depth cannot be the cause of the full block, just the age.
    Receive(node, NetMsgType::GETDATA, std::vector<CInv>{CInv{INV_CMPCT_BLOCK, Hash(8)}});
    EXPECT_EQ(Sent(node), std::vector<std::string>{NetMsgType::BLOCK});
}

TEST_F(PeermanInventoryTest, GetdataServesOneBlockPerCallAndAnswersUnknownTransactionsAfterIt)
{
    ConnectBlocks(2);
    CNode& node{AddNode(ConnectionType::INBOUND)};
    Handshake(node);
    Receive(node, NetMsgType::GETDATA,
            std::vector<CInv>{CInv{INV_WTX, uint256::ONE}, CInv{INV_WITNESS_BLOCK, Hash(1)},
                              CInv{INV_WITNESS_BLOCK, Hash(2)}, CInv{0x77, uint256::ONE}});
    EXPECT_EQ(Sent(node), (std::vector<std::string>{NetMsgType::BLOCK, NetMsgType::NOTFOUND}));
    PeerRef peer{m_peerman->GetPeerRef(node.GetId())};
    std::lock_guard<std::mutex> lock(peer->m_getdata_mutex);
    // The first pass took the transaction and block 1, then stopped; block 2 and the unknown type
    // remain.
    ASSERT_EQ(peer->m_getdata_queue.size(), 2u);
    // The caller holds m_getdata_mutex here, and a std::mutex cannot be locked twice by one
    // thread, so the method must not take it itself.
    m_peerman->ProcessGetDataQueue(node, *peer, m_stop);
    EXPECT_EQ(Sent(node), std::vector<std::string>{NetMsgType::BLOCK});
    m_peerman->ProcessGetDataQueue(node, *peer, m_stop); // the entry of an unknown type is dropped
    EXPECT_TRUE(peer->m_getdata_queue.empty());
    EXPECT_TRUE(Sent(node).empty());
}

TEST_F(PeermanInventoryTest, GetblocksQueuesAtMost500AndTheLastOneContinuesTheAnswer)
{
    // 503 blocks leave two beyond the limit: the answer covers heights 2 to 501.
    ConnectBlocks(503, /*kind=*/0);
    CNode& node{AddNode(ConnectionType::INBOUND)};
    Handshake(node);
    Receive(node, NetMsgType::GETBLOCKS, CBlockLocator{{Hash(1)}}, uint256{});
    std::vector<uint256> queued{BlockInvQueue(node)};
    ASSERT_EQ(queued.size(), 500u);
    EXPECT_EQ(queued.front(), Hash(2));
    {
        PeerRef peer{m_peerman->GetPeerRef(node.GetId())};
        std::lock_guard<std::mutex> lock(peer->m_block_announce_mutex);
        EXPECT_EQ(peer->m_inv_continuation_block, Hash(501));
        // Emptied so that the second getblocks below is counted alone.
        peer->m_block_inv_queue.clear();
    }
    // Asking for the continuation block brings an inv of the tip after it.
    Receive(node, NetMsgType::GETDATA, std::vector<CInv>{CInv{INV_WITNESS_BLOCK, Hash(501)}});
    EXPECT_EQ(LastInvs(node, NetMsgType::INV), std::vector<CInv>{CInv(INV_BLOCK, Hash(503))});
    EXPECT_EQ(Sent(node), (std::vector<std::string>{NetMsgType::BLOCK, NetMsgType::INV}));

    // The stop hash itself is not queued: heights 2 to 10 make nine entries.
    Receive(node, NetMsgType::GETBLOCKS, CBlockLocator{{Hash(1)}}, Hash(11));
    EXPECT_EQ(BlockInvQueue(node).size(), 9u);
}

TEST_F(PeermanInventoryTest, QueuedBlocksAreAnnouncedByHeadersUpToEightElseByOneInv)
{
    ConnectBlocks(10);
    struct Case {
        size_t queued;
        std::vector<std::string> sent;
    };
    // Eight is the last count sent as headers; nine falls back to a single inv.
    for (const Case& c : {Case{8, {NetMsgType::HEADERS}}, Case{9, {NetMsgType::INV}}}) {
        SCOPED_TRACE(c.queued);
        CNode& node{AddNode(ConnectionType::INBOUND)};
        Handshake(node);
        Receive(node, NetMsgType::SENDHEADERS);
        PeerRef peer{m_peerman->GetPeerRef(node.GetId())};
        {
            std::lock_guard<std::recursive_mutex> lock(cs_main);
            // The peer knows the chain up to height 10 - queued.
            m_peerman->State(node.GetId())->m_best_known_block = m_chainman->ActiveChain()[int(10 - c.queued)];
        }
        {
            std::lock_guard<std::mutex> lock(peer->m_block_announce_mutex);
            // Oldest first, so each header connects to the one before it: 8 queues heights 3 to
            // 10, 9 queues 2 to 10.
            for (size_t h = 11 - c.queued; h <= 10; ++h) peer->m_block_header_queue.push_back(Hash(int(h)));
        }
        // Marked as already sent, to keep our own sendheaders out of the compared list.
        peer->m_sendheaders_sent = true;
        peer->m_ping_nonce = 1; // no ping in the way
        peer->m_ping_sent_time = GetTime<std::chrono::microseconds>();
        ASSERT_TRUE(m_peerman->SendMessagesPass(node));
        std::vector<std::string> sent{Sent(node)};
        // The pass may also start headers sync, which is not under test here.
        std::erase(sent, NetMsgType::GETHEADERS);
        EXPECT_EQ(sent, c.sent);
        Finalize(node);
    }
}

} // namespace
