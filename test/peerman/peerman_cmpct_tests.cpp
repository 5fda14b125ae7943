// Compact block relay: the "sendcmpct" negotiation, the three high-bandwidth peers we ask for announcements, the
// announcement of a new block to the peers that asked us, and the "getblocktxn" answers from memory and disk.

#include <peerman/peerman_cmpct_fixture.h>

#include <blockencodings.h>
#include <chain.h>
#include <consensus/validation.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <protocol.h>
#include <streams.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using peerman_test::PeermanCmpctFixture;

// These tests drive a peer manager on a mined regtest chain, either with messages passed through
// Receive or by calling it directly. They then check what was queued for the peers, the log lines
// and the state kept per peer. The helpers that return sent messages also empty what they read, so
// an empty result means nothing new since the last look, and a bare call to one discards earlier
// traffic. Tests that need a block kept in memory must hand it to NewPoWValidBlock themselves,
// because mining alone does not do that here.
class PeermanCmpctTest : public PeermanCmpctFixture
{
};

TEST_F(PeermanCmpctTest, SendCmpctVersionTwoOnly)
{
    // One message and the state expected once it is handled. An ignored version repeats the row
    // before it: {1, 3} still expects true, true because {7, 2} left it so.
    struct Step {
        uint8_t flag;
        uint64_t version;
        bool serves, wants;
    };
    // Each row follows the ones before it on the same peer.
    const std::vector<Step> steps{
        {1, 1, false, false}, // version 1 changes nothing
        {0, 2, true, false},  // serves compact blocks, no announcements
        {7, 2, true, true},   // any non-zero flag asks for announcements
        {1, 3, true, true},   // an unknown version changes nothing either
        {0, 2, true, false},  // and a later flag 0 ends them
    };
    CNode& node{ListedPeer(ConnectionType::INBOUND)};
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        Receive(node, NetMsgType::SENDCMPCT, steps[i].flag, steps[i].version);
        EXPECT_EQ(SyncState(node).m_serves_compact, steps[i].serves);
        EXPECT_EQ(SyncState(node).m_wants_hb_compact, steps[i].wants);
        // The connection object carries its own copy of the wish for announcements, which must
        // stay in step with the manager's state.
        EXPECT_EQ(node.m_bip152_hb_from.load(), steps[i].wants);
    }
    // None of the five messages, accepted or ignored, draws a reply.
    EXPECT_TRUE(Sent(node).empty());
}

TEST_F(PeermanCmpctTest, AFourthHighBandwidthPeerReplacesTheOldest)
{
    // The list runs from oldest to newest and holds three. Selecting 0, 1, 2 gives {0, 1, 2},
    // selecting 0 again gives {1, 2, 0}, and selecting 3 drops 1, which leaves {2, 0, 3}.
    std::vector<CNode*> peers;
    for (int i = 0; i < 4; ++i) {
        peers.push_back(&ListedPeer(ConnectionType::OUTBOUND_FULL_RELAY, "1.2.3." + std::to_string(10 + i)));
        // Flag false still marks the peer as one that serves compact blocks, without which it
        // would not be selected. Whether the peer wants announcements from us is a separate
        // matter.
        SendCmpct(*peers.back(), false);
    }
    // Held to the end of the test, across the selections and the reads of the list. The mutex is
    // recursive, so code called on this thread may lock it again.
    std::lock_guard<std::recursive_mutex> lock(cs_main);
    for (int i = 0; i < 3; ++i) {
        m_peerman->MaybeSetPeerAsAnnouncingHeaderAndIDs(peers[i]->GetId());
        EXPECT_EQ(SentCmpct(*peers[i]), (std::vector<std::pair<bool, uint64_t>>{{true, 2}}));
        EXPECT_TRUE(peers[i]->m_bip152_hb_to);
    }
    // Selecting a listed peer again only makes it the newest.
    m_peerman->MaybeSetPeerAsAnnouncingHeaderAndIDs(peers[0]->GetId());
    // No second request goes out, since the peer was already told to announce; just its place in
    // the list changes.
    EXPECT_TRUE(SentCmpct(*peers[0]).empty());
    // The fourth pushes out the oldest, which is now peers[1].
    m_peerman->MaybeSetPeerAsAnnouncingHeaderAndIDs(peers[3]->GetId());
    EXPECT_EQ(SentCmpct(*peers[1]), (std::vector<std::pair<bool, uint64_t>>{{false, 2}}));
    EXPECT_FALSE(peers[1]->m_bip152_hb_to);
    EXPECT_EQ(SentCmpct(*peers[3]), (std::vector<std::pair<bool, uint64_t>>{{true, 2}}));
    EXPECT_TRUE(SentCmpct(*peers[0]).empty());
    EXPECT_TRUE(SentCmpct(*peers[2]).empty());
    EXPECT_EQ(m_peerman->HighBandwidthPeers(),
              (std::list<NodeId>{peers[2]->GetId(), peers[0]->GetId(), peers[3]->GetId()}));
}

TEST_F(PeermanCmpctTest, AnInboundNewcomerKeepsTheOnlyOutboundPeer)
{
    // The outbound peer is selected first, so by age alone it would be the one to go when d
    // arrives.
    CNode& a{ListedPeer(ConnectionType::OUTBOUND_FULL_RELAY, "1.2.3.10")};
    CNode& b{ListedPeer(ConnectionType::INBOUND, "1.2.3.11")};
    CNode& c{ListedPeer(ConnectionType::INBOUND, "1.2.3.12")};
    CNode& d{ListedPeer(ConnectionType::INBOUND, "1.2.3.13")};
    for (CNode* n : {&a, &b, &c, &d}) SendCmpct(*n, false);
    std::lock_guard<std::recursive_mutex> lock(cs_main);
    for (CNode* n : {&a, &b, &c}) m_peerman->MaybeSetPeerAsAnnouncingHeaderAndIDs(n->GetId());
    // Discards the requests from the first three selections, so that the checks below see just
    // what selecting d causes.
    for (CNode* n : {&a, &b, &c}) SentCmpct(*n);
    m_peerman->MaybeSetPeerAsAnnouncingHeaderAndIDs(d.GetId());
    EXPECT_TRUE(SentCmpct(a).empty());
    // The list is {a, b, c} with a the oldest. As a is the sole outbound peer, b is dropped in its
    // place, giving {a, c, d}.
    EXPECT_EQ(SentCmpct(b), (std::vector<std::pair<bool, uint64_t>>{{false, 2}}));
    EXPECT_EQ(m_peerman->HighBandwidthPeers(), (std::list<NodeId>{a.GetId(), c.GetId(), d.GetId()}));
}

TEST_F(PeermanCmpctTest, PeersThatDoNotServeCompactBlocksOrBlocksOnlyAreNotAsked)
{
    // This peer has not sent "sendcmpct", so the manager has no sign that it serves compact
    // blocks.
    CNode& silent{ListedPeer(ConnectionType::OUTBOUND_FULL_RELAY)};
    {
        std::lock_guard<std::recursive_mutex> lock(cs_main);
        m_peerman->MaybeSetPeerAsAnnouncingHeaderAndIDs(silent.GetId());
        m_peerman->MaybeSetPeerAsAnnouncingHeaderAndIDs(9999); // unknown
    }
    EXPECT_TRUE(SentCmpct(silent).empty());

    // The peers are finalised and unlisted before the manager is made again with other options, so
    // the second half starts with an empty list.
    FinalizeAll();
    m_listing->UnlistAll();
    PeerManager::Options opts;
    opts.blocks_only = true;
    MakePeerManager(opts);
    CNode& serving{ListedPeer(ConnectionType::OUTBOUND_FULL_RELAY)};
    // This peer does serve compact blocks, which leaves the blocks_only option as the reason it is
    // not asked.
    SendCmpct(serving, false);
    {
        std::lock_guard<std::recursive_mutex> lock(cs_main);
        m_peerman->MaybeSetPeerAsAnnouncingHeaderAndIDs(serving.GetId());
    }
    EXPECT_TRUE(SentCmpct(serving).empty());
    EXPECT_TRUE(m_peerman->HighBandwidthPeers().empty());
}

TEST_F(PeermanCmpctTest, NewBlockIsSerialisedOnceForAllHighBandwidthPeers)
{
    const auto blocks{Mine(1)};
    const CBlockIndex* index{IndexOf(*blocks[0])};
    // The loop below dereferences index, so a failed lookup has to end the test here.
    ASSERT_NE(index, nullptr);
    std::vector<CNode*> wanting;
    for (int i = 0; i < 50; ++i) {
        CNode& node{ListedPeer(ConnectionType::INBOUND, "1.2.4." + std::to_string(i))};
        SendCmpct(node, true);
        std::lock_guard<std::recursive_mutex> lock(cs_main);
        // The peer knows the parent but not the block itself, the state in which a compact
        // announcement is of use to it.
        m_peerman->State(node.GetId())->m_best_known_block = index->pprev;
        wanting.push_back(&node);
    }
    // Not asked for announcements, knows the block already, does not know its parent: none of them gets one.
    CNode& low_bandwidth{ListedPeer(ConnectionType::INBOUND, "1.2.5.1")};
    SendCmpct(low_bandwidth, false);
    CNode& knows{ListedPeer(ConnectionType::INBOUND, "1.2.5.2")};
    SendCmpct(knows, true);
    CNode& no_parent{ListedPeer(ConnectionType::INBOUND, "1.2.5.3")};
    // Its best known block is deliberately not set below, so nothing tells the manager that this
    // peer has the parent.
    SendCmpct(no_parent, true);
    {
        std::lock_guard<std::recursive_mutex> lock(cs_main);
        m_peerman->State(low_bandwidth.GetId())->m_best_known_block = index->pprev;
        m_peerman->State(knows.GetId())->m_best_known_block = index;
    }

    m_peerman->NewPoWValidBlock(index, blocks[0]);
    // One serialisation serves all 50 peers; building the message per peer would raise this count.
    EXPECT_EQ(m_peerman->CompactSerialisations(), 1u);
    std::vector<unsigned char> first;
    for (CNode* node : wanting) {
        const auto payloads{Payloads(*node, NetMsgType::CMPCTBLOCK)};
        ASSERT_EQ(payloads.size(), 1u);
        // The first peer's bytes become the reference for the others. Equal bytes also mean the
        // same nonce and short ids, as expected of one shared message.
        if (first.empty()) first = payloads[0];
        EXPECT_EQ(payloads[0], first);
        // Sending the compact block counts as sending its header, so the record of the best header
        // sent moves to this block.
        EXPECT_EQ(SyncState(*node).m_best_header_sent, index);
    }
    CBlockHeaderAndShortTxIDs compact;
    DataStream{first} >> compact;
    EXPECT_EQ(GetBlockIdentity(compact.header), GetBlockIdentity(*blocks[0]));
    EXPECT_EQ(compact.TxCount(), blocks[0]->vtx.size());
    for (CNode* node : {&low_bandwidth, &knows, &no_parent}) {
        EXPECT_TRUE(Payloads(*node, NetMsgType::CMPCTBLOCK).empty());
    }
    EXPECT_TRUE(Logged("PeerManager::NewPoWValidBlock sending header-and-ids " + index->GetBlockHash().ToString() +
                       " to peer=" + std::to_string(wanting[0]->GetId())));

    // The same height again is not announced.
    m_peerman->NewPoWValidBlock(index, blocks[0]);
    // The count stays at 1, so the repeat is stopped before any serialisation and not merely
    // before sending.
    EXPECT_EQ(m_peerman->CompactSerialisations(), 1u);
    EXPECT_TRUE(Payloads(*wanting[1], NetMsgType::CMPCTBLOCK).empty());
}

TEST_F(PeermanCmpctTest, GetdataServesTheNewestBlocksTransactionsByTxidAndWtxid)
{
    const auto blocks{Mine(2)};
    CNode& node{ListedPeer(ConnectionType::INBOUND)};
    const CTransaction& newest{*blocks[1]->vtx[0]};
    const CTransaction& older{*blocks[0]->vtx[0]};
    // The two ids differ because the coinbase carries a witness. Were they equal, the first two
    // requests would not tell a lookup by txid from one by wtxid.
    ASSERT_NE(newest.GetHash().ToUint256(), newest.GetWtxid().ToUint256());
    const std::vector<CInv> request{CInv{INV_TX, newest.GetHash().ToUint256()},
                                    CInv{INV_WTX, newest.GetWtxid().ToUint256()},
                                    CInv{INV_TX, older.GetHash().ToUint256()}};

    // Nothing kept yet: all three are not found.
    Receive(node, NetMsgType::GETDATA, request);
    std::vector<CInv> not_found;
    DataStream{LastPayload(node, NetMsgType::NOTFOUND)} >> not_found;
    // The comparison covers order as well: the refusals come back in the order of the request.
    EXPECT_EQ(not_found, request);
    Sent(node);

    m_peerman->NewPoWValidBlock(IndexOf(*blocks[1]), blocks[1]);
    // Clears whatever handing over the block may have queued, so that the next reads concern the
    // "getdata" alone.
    Sent(node);
    Receive(node, NetMsgType::GETDATA, request);
    // Reading into the vector replaces its old contents. LastPayload leaves the queue as it is, so
    // the "tx" messages of the same answer can still be read below.
    DataStream{LastPayload(node, NetMsgType::NOTFOUND)} >> not_found;
    EXPECT_EQ(not_found, std::vector<CInv>{request[2]}); // only the newest block is kept
    const auto served{Payloads(node, NetMsgType::TX)};
    ASSERT_EQ(served.size(), 2u);
    std::vector<unsigned char> without, with;
    // The form follows the kind of request: INV_TX is answered without the witness, INV_WTX with
    // it. The answers keep the request's order, hence served[0] and served[1].
    VectorWriter{without, 0, TX_PARAMS_NO_WITNESS(newest)};
    VectorWriter{with, 0, TX_PARAMS_WITNESS(newest)};
    EXPECT_EQ(served[0], without);
    EXPECT_EQ(served[1], with);
    EXPECT_FALSE(node.m_disconnect);
}

/** Reads a "blocktxn" answer. */
BlockTransactions CmpctReadBlockTxn(const std::vector<unsigned char>& payload)
{
    BlockTransactions txn;
    // A payload that ends too early throws from this read and so fails the calling test.
    DataStream{payload} >> txn;
    return txn;
}

TEST_F(PeermanCmpctTest, GetBlockTxnFromMemoryFromDiskOrAsAFullBlock)
{
    const auto blocks{Mine(12)}; // heights 1 to 12; the tip is at 12
    // Keeps just the tip in memory, so the request for height 2 has to go to the disk.
    m_peerman->NewPoWValidBlock(IndexOf(*blocks.back()), blocks.back());
    CNode& node{ListedPeer(ConnectionType::INBOUND)};
    const auto peer{m_peerman->GetPeerRef(node.GetId())};

    struct Case {
        int height;
        bool answered;
        bool queued_full_block;
    };
    // 12 is the recent block in memory; 2 is 10 below the tip, read from disk; 1 is 11 below: full block queued.
    for (const Case& c : std::vector<Case>{{12, true, false}, {2, true, false}, {1, false, true}}) {
        SCOPED_TRACE(c.height);
        // Heights start at 1 and the vector at 0, so height 12 is blocks[11].
        const CBlock& block{*blocks[c.height - 1]};
        BlockTxnRequest req{GetBlockIdentity(block), {0}};
        Receive(node, NetMsgType::GETBLOCKTXN, req);
        const auto answers{Payloads(node, NetMsgType::BLOCKTXN)};
        // The limit is inclusive: 12 - 2 = 10 is still answered, while 12 - 1 = 11 gets no
        // "blocktxn" and is queued as a full block instead.
        ASSERT_EQ(answers.size(), c.answered ? 1u : 0u);
        if (c.answered) {
            const BlockTransactions txn{CmpctReadBlockTxn(answers[0])};
            EXPECT_EQ(txn.block_hash, req.block_hash);
            ASSERT_EQ(txn.txn.size(), 1u);
            EXPECT_EQ(txn.txn[0]->GetHash(), block.vtx[0]->GetHash());
        }
        // Taken after Receive has returned, because this mutex is not recursive and the handler
        // fills the same queue on this thread.
        std::lock_guard<std::mutex> lock(peer->m_getdata_mutex);
        EXPECT_EQ(peer->m_getdata_queue.size(), c.queued_full_block ? 1u : 0u);
        if (c.queued_full_block) {
            EXPECT_EQ(peer->m_getdata_queue.front(), CInv(INV_WITNESS_BLOCK, req.block_hash));
            EXPECT_TRUE(Logged("Peer " + std::to_string(node.GetId()) + " sent us a getblocktxn for a block > 10 deep"));
        }
        // Emptied so that the size check in a later row cannot count an entry from an earlier one.
        peer->m_getdata_queue.clear();
    }
    EXPECT_FALSE(node.m_disconnect);

    uint256 unknown;
    unknown.data()[0] = 0x42;
    Receive(node, NetMsgType::GETBLOCKTXN, BlockTxnRequest{unknown, {0}});
    EXPECT_TRUE(Logged("Peer " + std::to_string(node.GetId()) + " sent us a getblocktxn for a block we don't have"));
    // A hash that matches no block is logged and gets no answer of any kind.
    EXPECT_TRUE(Sent(node).empty());
}

TEST_F(PeermanCmpctTest, GetBlockTxnIndexAtTheTransactionCountIsPunished)
{
    const auto blocks{Mine(2)};
    // Covers both sources of the answer: blocks[1] is kept in memory, while blocks[0], one below
    // the tip, is read from disk. The bounds check must hold on both paths.
    for (bool recent : {true, false}) {
        SCOPED_TRACE(recent);
        CNode& node{ListedPeer(ConnectionType::INBOUND, recent ? "1.2.3.4" : "1.2.3.5")};
        const CBlock& block{*blocks[recent ? 1 : 0]};
        if (recent) m_peerman->NewPoWValidBlock(IndexOf(block), blocks[1]);
        // The blocks hold one transaction: index 1 is one past the end.
        Receive(node, NetMsgType::GETBLOCKTXN, BlockTxnRequest{GetBlockIdentity(block), {0, 1}});
        // Index 0 is valid, yet no partial answer is sent: one bad index refuses the whole
        // request.
        EXPECT_TRUE(Payloads(node, NetMsgType::BLOCKTXN).empty());
        EXPECT_TRUE(Logged("Misbehaving: peer=" + std::to_string(node.GetId()) +
                           ": getblocktxn with out-of-bounds tx indices"));
    }
}

TEST_F(PeermanCmpctTest, GetBlockTxnWithUnreadableBlockDataDisconnects)
{
    const auto blocks{Mine(3)};
    CNode& node{ListedPeer(ConnectionType::INBOUND)};
    {
        // The entry claims data at a position where no block lies.
        std::lock_guard<std::recursive_mutex> lock(cs_main);
        CBlockIndex* index{m_chainman->m_blockman.LookupBlockIndex(GetBlockIdentity(*blocks[1]))};
        // Shifts the position in the index entry alone; the block file stays unchanged. The block
        // is one below the tip and was not handed to NewPoWValidBlock, so the request must read it
        // from disk and meets the wrong position.
        index->nBlockDataPos += 7;
    }
    Receive(node, NetMsgType::GETBLOCKTXN, BlockTxnRequest{GetBlockIdentity(*blocks[1]), {0}});
    // The peer gets no answer to wait for; the connection is dropped instead, although the failure
    // is on our side.
    EXPECT_TRUE(node.m_disconnect);
    EXPECT_TRUE(Logged("Cannot load block from disk, disconnecting peer=" + std::to_string(node.GetId())));
    EXPECT_TRUE(Payloads(node, NetMsgType::BLOCKTXN).empty());
}

} // namespace
