// Block download: the window walk with its staller and the limited-peer depth, headers followed by requests and
// blocks, a block refused for lack of disk space, mutated blocks, FetchBlock, and the stall timeouts of the send loop.

#include <peerman/peerman_blocks_fixture.h>

#include <chain.h>
#include <consensus/merkle.h>
#include <net.h>
#include <net_processing_impl.h>
#include <protocol.h>
#include <textformat.h>
#include <util/fs_helpers.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ios>
#include <span>
#include <string>
#include <vector>

namespace {

using peerman_test::FakeBranch;
using peerman_test::PeermanBlocksFixture;
using peerman_test::PeermanTestService;

class PeermanDownloadTest : public PeermanBlocksFixture
{
protected:
    /** A header tree branch above the tip that the walk may choose from. */
    static void MarkTreeValid(FakeBranch& branch)
    {
        for (size_t i = 0; i < branch.size(); ++i) branch[i]->nStatus = BLOCK_VALID_TREE;
    }

    CNode& ConnectedPeer(ConnectionType type, const std::string& ip, uint64_t services)
    {
        CNode& node{AddNode(type, PeermanTestService(ip, 8333))};
        ReceiveVersion(node, PROTOCOL_VERSION, services);
        Receive(node, NetMsgType::VERACK);
        Sent(node);
        return node;
    }
};

TEST_F(PeermanDownloadTest, TheWalkNamesTheStallerAndSparesALimitedPeersDeepBlocks)
{
    CBlockIndex* tip;
    {
        std::lock_guard<std::recursive_mutex> lock(cs_main);
        tip = m_chainman->ActiveTip();
    }
    FakeBranch branch{tip, 1100, 0x42};
    MarkTreeValid(branch);
    CNode& a{ConnectedPeer(ConnectionType::INBOUND, "1.1.1.1", NODE_NETWORK | NODE_WITNESS | NODE_BLAKE2B)};
    CNode& b{ConnectedPeer(ConnectionType::INBOUND, "2.2.2.2", NODE_NETWORK | NODE_WITNESS | NODE_BLAKE2B)};
    CNode& limited{ConnectedPeer(ConnectionType::INBOUND, "3.3.3.3",
                                 NODE_NETWORK_LIMITED | NODE_WITNESS | NODE_BLAKE2B)};

    std::lock_guard<std::recursive_mutex> lock(cs_main);
    for (NodeId id : {a.GetId(), b.GetId()}) m_peerman->State(id)->m_best_known_block = branch[1099];
    // Every block of b's window is in flight from a.
    for (size_t i = 0; i < 1024; ++i) m_peerman->MarkBlockRequested(a.GetId(), *branch[i]);
    std::vector<const CBlockIndex*> chosen;
    NodeId staller{-1};
    m_peerman->FindNextBlocksToDownload(*m_peerman->GetPeerRef(b.GetId()), 16, chosen, staller);
    EXPECT_TRUE(chosen.empty());
    EXPECT_EQ(staller, a.GetId());
    // a itself is never its own staller.
    staller = -1;
    m_peerman->FindNextBlocksToDownload(*m_peerman->GetPeerRef(a.GetId()), 16, chosen, staller);
    EXPECT_EQ(staller, -1);

    for (size_t i = 0; i < 1024; ++i) m_peerman->RemoveBlockRequest(branch[i]->GetBlockHash(), a.GetId());

    // A pruned peer whose best block lies 1100 above our tip is asked only for blocks within 285 of its best.
    m_peerman->State(limited.GetId())->m_best_known_block = branch[1099];
    chosen.clear();
    m_peerman->FindNextBlocksToDownload(*m_peerman->GetPeerRef(limited.GetId()), 16, chosen, staller);
    ASSERT_EQ(chosen.size(), 16u);
    EXPECT_EQ(chosen.front()->nHeight, 1100 - 285);
}

TEST_F(PeermanDownloadTest, HeadersFromAPeerAreFollowedByRequestsAndItsBlocksConnect)
{
    regtest_chain::ChainBuilder remote{*m_params};
    const auto blocks{remote.Extend(remote.GenesisHash(), 20)};
    SetMockTime(blocks.back()->GetBlockTime() + 60);
    CNode& node{ConnectedPeer(ConnectionType::OUTBOUND_FULL_RELAY, "4.4.4.4",
                              NODE_NETWORK | NODE_WITNESS | NODE_BLAKE2B)};
    std::vector<CBlockHeader> headers;
    for (const auto& block : blocks) headers.push_back(*block);
    ReceiveHeaders(node, headers);
    ASSERT_TRUE(m_peerman->SendMessagesPass(node));
    // The first 16 are requested (witness blocks), the rest once some arrive.
    std::vector<CInv> requested{LastInvs(node, NetMsgType::GETDATA)};
    ASSERT_EQ(requested.size(), 16u);
    EXPECT_EQ(requested.front(), CInv(INV_WITNESS_BLOCK, GetBlockIdentity(*blocks[0])));
    Sent(node);
    for (int i = 0; i < 16; ++i) ReceiveBlock(node, *blocks[i]);
    ASSERT_TRUE(m_peerman->SendMessagesPass(node));
    requested = LastInvs(node, NetMsgType::GETDATA);
    ASSERT_EQ(requested.size(), 4u);
    for (int i = 16; i < 20; ++i) ReceiveBlock(node, *blocks[i]);
    std::lock_guard<std::recursive_mutex> lock(cs_main);
    EXPECT_EQ(m_chainman->ActiveTip()->GetBlockHash(), GetBlockIdentity(*blocks.back()));
    EXPECT_EQ(m_peerman->BlocksInFlight(), 0u);
}

// A block the disk has no room for is not stored, and neither it nor its sender is held to blame: its header stays
// valid, the peer keeps a score of 0 and its connection, nothing is asked for while the disk stays full, and the
// block is asked for again and connected once space returns.
TEST_F(PeermanDownloadTest, ABlockRefusedForDiskSpaceStaysValidAndIsFetchedAgainOnceSpaceReturns)
{
    std::atomic<uint64_t> free_bytes{MIN_DISK_SPACE_RESERVE + node::UNDO_FILE_CHUNK_BYTES};
    m_chainman->m_disk_space_for_test = [&free_bytes](const fs::path&) { return free_bytes.load(); };
    regtest_chain::ChainBuilder remote{*m_params};
    const auto blocks{remote.Extend(remote.GenesisHash(), 2)};
    SetMockTime(blocks.back()->GetBlockTime() + 60);
    CNode& node{ConnectedPeer(ConnectionType::OUTBOUND_FULL_RELAY, "6.6.6.6",
                              NODE_NETWORK | NODE_WITNESS | NODE_BLAKE2B)};
    ReceiveHeaders(node, {*blocks[0], *blocks[1]});
    ASSERT_TRUE(m_peerman->SendMessagesPass(node));
    ASSERT_EQ(LastInvs(node, NetMsgType::GETDATA).size(), 2u);
    Sent(node);

    ReceiveBlock(node, *blocks[0]);
    EXPECT_TRUE(Logged("AcceptBlock FAILED (disk-space-low)"));
    {
        std::lock_guard<std::recursive_mutex> lock(cs_main);
        const CBlockIndex* entry{m_chainman->m_blockman.LookupBlockIndex(GetBlockIdentity(*blocks[0]))};
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->nStatus & (BLOCK_HAVE_DATA | BLOCK_FAILED_MASK), 0u);
        EXPECT_TRUE(entry->HasValidity(BLOCK_VALID_TREE));
        EXPECT_EQ(m_chainman->ActiveHeight(), 0);
    }
    NodeStateStats stats;
    ASSERT_TRUE(m_peerman->CopyNodeStateStats(node.GetId(), stats));
    EXPECT_EQ(stats.m_misbehavior_score, 0);
    EXPECT_FALSE(m_peerman->MaybeDiscourageAndDisconnect(node, *m_peerman->GetPeerRef(node.GetId())));
    EXPECT_FALSE(node.m_disconnect.load());

    ASSERT_TRUE(m_peerman->SendMessagesPass(node));
    EXPECT_EQ(CountQueued(node, NetMsgType::GETDATA), 0u);

    // Room beyond the reserve for the block and its undo chunk.
    free_bytes = MIN_DISK_SPACE_RESERVE + node::UNDO_FILE_CHUNK_BYTES + 1000000;
    ASSERT_TRUE(m_peerman->SendMessagesPass(node));
    EXPECT_EQ(LastInvs(node, NetMsgType::GETDATA),
              std::vector<CInv>{CInv(INV_WITNESS_BLOCK, GetBlockIdentity(*blocks[0]))});
    for (const auto& block : blocks) ReceiveBlock(node, *block);
    std::lock_guard<std::recursive_mutex> lock(cs_main);
    EXPECT_EQ(m_chainman->ActiveTip()->GetBlockHash(), GetBlockIdentity(*blocks.back()));
}

TEST_F(PeermanDownloadTest, AMutatedBlockIsMisbehaviourAndIsNotStored)
{
    ConnectBlocks(1);
    CNode& node{ConnectedPeer(ConnectionType::INBOUND, "5.5.5.5", NODE_NETWORK | NODE_WITNESS | NODE_BLAKE2B)};
    auto block{std::make_shared<CBlock>(*m_builder.Build(GetBlockIdentity(*m_chain.back())))};
    block->vtx.push_back(block->vtx.front()); // a second coinbase breaks the merkle commitment
    ReceiveBlock(node, *block);
    EXPECT_TRUE(Logged("Misbehaving: peer=" + std::to_string(node.GetId()) + ": mutated block\n"));
    std::lock_guard<std::recursive_mutex> lock(cs_main);
    EXPECT_EQ(m_chainman->ActiveHeight(), 1);
}

// A peer that answers with a mutated copy of a block asked of it is not asked for that block again before the
// block download timeout; another peer is, at once. However often it repeats the copy, its misbehaviour and the
// sparing of a manual peer are logged once for the block, while its score stays as before. A mutated copy a peer
// was not asked for is not remembered.
TEST_F(PeermanDownloadTest, AMutatedCopyKeepsItsPeerFromBeingAskedAgainUntilTheDownloadTimeout)
{
    const uint64_t services{NODE_NETWORK | NODE_WITNESS | NODE_BLAKE2B};
    ConnectBlocks(1);
    const auto block{m_builder.Build(GetBlockIdentity(*m_chain.back()))};
    const auto mutated_copy{[](const CBlock& whole) {
        CBlock copy{whole};
        copy.vtx.push_back(copy.vtx.front()); // a second coinbase breaks the merkle commitment, not the header
        return copy;
    }};
    const CBlock mutated{mutated_copy(*block)};
    CNode& a{ConnectedPeer(ConnectionType::MANUAL, "1.1.1.1", services)};
    CNode& b{ConnectedPeer(ConnectionType::MANUAL, "2.2.2.2", services)};
    const auto asked{[&](CNode& node) {
        EXPECT_TRUE(m_peerman->SendMessagesPass(node));
        const std::vector<CInv> invs{LastInvs(node, NetMsgType::GETDATA)};
        Sent(node);
        return invs == std::vector<CInv>{CInv{INV_WITNESS_BLOCK, GetBlockIdentity(*block)}};
    }};
    const auto lines{[&](NodeId id) {
        std::vector<size_t> counts;
        for (const std::string& text : {textformat::format("Received mutated block from peer=%d\n", id),
                                        textformat::format("Misbehaving: peer=%d: mutated block\n", id),
                                        textformat::format("Not punishing manually connected peer %d!", id)}) {
            counts.push_back(size_t(std::count_if(m_lines.begin(), m_lines.end(), [&](const std::string& line) {
                return line.find(text) != std::string::npos;
            })));
        }
        return counts;
    }};
    const std::vector<size_t> once{1, 1, 1};

    // The headers from a lead to the request of a, directly or from its send pass; b waits while it is in flight.
    ReceiveHeaders(a, {*block});
    EXPECT_TRUE(asked(a));
    ReceiveHeaders(b, {*block});
    EXPECT_FALSE(asked(b));

    ReceiveBlock(a, mutated);
    EXPECT_FALSE(asked(a));
    EXPECT_TRUE(asked(b));
    ReceiveBlock(b, mutated);
    EXPECT_FALSE(asked(b));
    EXPECT_EQ(lines(a.GetId()), once);
    EXPECT_EQ(lines(b.GetId()), once);

    const auto received{GetTime<std::chrono::seconds>()};
    const std::chrono::seconds timeout{m_params->GetConsensus().nTargetSpacing};
    SetMockTime(received + timeout - std::chrono::seconds{1});
    EXPECT_FALSE(asked(a));
    EXPECT_FALSE(asked(b));
    SetMockTime(received + timeout);
    EXPECT_TRUE(asked(a));
    ReceiveBlock(a, mutated);
    NodeStateStats stats;
    ASSERT_TRUE(m_peerman->CopyNodeStateStats(a.GetId(), stats));
    EXPECT_EQ(stats.m_misbehavior_score, INVALID_BLOCK_DOS_SCORE);
    EXPECT_FALSE(asked(a));
    EXPECT_EQ(lines(a.GetId()), once);
    EXPECT_FALSE(a.m_disconnect);

    ReceiveBlock(b, *block);
    {
        std::lock_guard<std::recursive_mutex> lock(cs_main);
        EXPECT_EQ(m_chainman->ActiveTip()->GetBlockHash(), GetBlockIdentity(*block));
    }

    // A copy nobody asked for: the sender is flagged, nothing is kept of the block.
    m_chain.push_back(block);
    const auto next{m_builder.Build(GetBlockIdentity(*block))};
    CNode& c{ConnectedPeer(ConnectionType::INBOUND, "3.3.3.3", services)};
    ReceiveBlock(c, mutated_copy(*next));
    EXPECT_TRUE(Logged(textformat::format("Misbehaving: peer=%d: mutated block\n", c.GetId())));
    std::lock_guard<std::recursive_mutex> lock(cs_main);
    EXPECT_TRUE(m_peerman->State(c.GetId())->m_mutated_copies.empty());
}

// A block whose stored copy was forgotten is walked over and asked for again by a peer whose last common block lay
// at or above it; a peer whose last common block lies below it, or on another branch, keeps its own.
TEST_F(PeermanDownloadTest, AForgottenBlockIsAskedForAgainOfAPeerWhoseLastCommonBlockPassedIt)
{
    CBlockIndex* tip;
    {
        std::lock_guard<std::recursive_mutex> lock(cs_main);
        tip = m_chainman->ActiveTip();
    }
    FakeBranch branch{tip, 10, 0x44};
    FakeBranch other{tip, 10, 0x45};
    MarkTreeValid(branch);
    MarkTreeValid(other);
    const uint64_t services{NODE_NETWORK | NODE_WITNESS | NODE_BLAKE2B};
    struct Row {
        CNode& node;
        FakeBranch& chain;
        size_t common;          // the peer's last common block on its chain
        size_t common_after;    // the same once branch[4] is forgotten
    };
    std::vector<Row> rows{
        {ConnectedPeer(ConnectionType::INBOUND, "1.1.1.1", services), branch, 9, 3},
        {ConnectedPeer(ConnectionType::INBOUND, "2.2.2.2", services), branch, 4, 3},
        {ConnectedPeer(ConnectionType::INBOUND, "3.3.3.3", services), branch, 2, 2},
        {ConnectedPeer(ConnectionType::INBOUND, "4.4.4.4", services), other, 7, 7},
    };
    std::lock_guard<std::recursive_mutex> lock(cs_main);
    for (Row& row : rows) {
        m_peerman->State(row.node.GetId())->m_best_known_block = row.chain.Tip();
        m_peerman->State(row.node.GetId())->m_last_common_block = row.chain[row.common];
    }
    m_peerman->BlockDataForgotten(*branch[4]);
    for (Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "last common block " << row.common);
        EXPECT_EQ(m_peerman->State(row.node.GetId())->m_last_common_block, row.chain[row.common_after]);
        std::vector<const CBlockIndex*> chosen;
        NodeId staller{-1};
        m_peerman->FindNextBlocksToDownload(*m_peerman->GetPeerRef(row.node.GetId()), 1, chosen, staller);
        ASSERT_EQ(chosen.size(), 1u);
        EXPECT_EQ(chosen.front(), row.chain[row.common_after + 1]);
    }
}

// A "block" message's payload may run past the block: the block is connected and stored as its own serialisation,
// without the bytes after it, and reads back with its witness; so too when the network thread read it ahead.
TEST_F(PeermanDownloadTest, AReceivedBlockIsStoredAsItsSerialisationWithoutTrailingBytes)
{
    const std::vector<std::vector<uint8_t>> trailers{{}, {0x00}, {0xde, 0xad, 0xbe, 0xef}};
    CNode& node{ConnectedPeer(ConnectionType::INBOUND, "6.6.6.6", NODE_NETWORK | NODE_WITNESS | NODE_BLAKE2B)};
    ConnectBlocks(1);
    for (const bool read_ahead : {false, true}) {
        for (const auto& trailer : trailers) {
            SCOPED_TRACE(testing::Message() << "trailer " << trailer.size() << (read_ahead ? ", read ahead" : ""));
            const auto block{m_builder.Build(GetBlockIdentity(*m_chain.back()))};
            SetMockTime(block->GetBlockTime() + 60);
            DataStream ser;
            ser << TX_PARAMS_WITNESS(*block);
            ASSERT_TRUE(block->vtx[0]->HasAnyWitness());
            DataStream payload{std::span<const std::byte>{ser.data(), ser.size()}};
            payload.write(std::as_bytes(std::span{trailer}));
            if (read_ahead) {
                CNetMessage msg{std::move(payload)};
                msg.m_type = NetMsgType::BLOCK;
                ReadBlockAhead(msg);
                ASSERT_TRUE(msg.m_block);
                m_peerman->ProcessMessage(node, msg.m_type, msg.m_recv, GetTime<std::chrono::microseconds>(), m_stop,
                                          msg.m_block, msg.m_block_bytes);
            } else {
                m_peerman->ProcessMessage(node, NetMsgType::BLOCK, payload, GetTime<std::chrono::microseconds>(), m_stop);
            }

            std::lock_guard<std::recursive_mutex> lock(cs_main);
            const CBlockIndex* tip{m_chainman->ActiveTip()};
            ASSERT_EQ(tip->GetBlockHash(), GetBlockIdentity(*block));
            std::vector<std::byte> stored;
            ASSERT_TRUE(m_chainman->m_blockman.ReadRawBlockUnchecked(stored, tip->DataPosition()));
            ASSERT_EQ(stored.size(), ser.size());
            EXPECT_EQ(0, std::memcmp(stored.data(), ser.data(), ser.size()));
            CBlock back;
            ASSERT_EQ(m_chainman->m_blockman.ReadBlockAtIndex(back, *tip), node::ReadBackResult{});
            EXPECT_EQ(ComputeWitnessMerkleRoot(back), ComputeWitnessMerkleRoot(*block));
            m_chain.push_back(block);
        }
    }
}

// A block message cut short fails in the stream layer as any short message does, and nothing is stored; the
// network thread's read ahead leaves it to that same failure.
TEST_F(PeermanDownloadTest, AShortBlockMessageFailsAsAShortPayload)
{
    ConnectBlocks(1);
    CNode& node{ConnectedPeer(ConnectionType::INBOUND, "7.7.7.7", NODE_NETWORK | NODE_WITNESS | NODE_BLAKE2B)};
    const auto block{m_builder.Build(GetBlockIdentity(*m_chain.back()))};
    DataStream ser;
    ser << TX_PARAMS_WITNESS(*block);
    for (const bool read_ahead : {false, true}) {
        SCOPED_TRACE(read_ahead ? "read ahead" : "read by the handler");
        CNetMessage msg{DataStream{std::span<const std::byte>{ser.data(), ser.size() - 1}}};
        msg.m_type = NetMsgType::BLOCK;
        if (read_ahead) {
            ReadBlockAhead(msg);
            EXPECT_FALSE(msg.m_block);
        }
        std::string error;
        try {
            if (read_ahead) {
                m_peerman->ProcessMessage(node, msg.m_type, msg.m_recv, GetTime<std::chrono::microseconds>(), m_stop,
                                          msg.m_block, msg.m_block_bytes);
            } else {
                m_peerman->ProcessMessage(node, msg.m_type, msg.m_recv, GetTime<std::chrono::microseconds>(), m_stop);
            }
        } catch (const std::ios_base::failure& e) {
            error = e.what();
        }
        EXPECT_NE(error.find("DataStream::read(): end of data"), std::string::npos) << error;
        std::lock_guard<std::recursive_mutex> lock(cs_main);
        EXPECT_EQ(m_chainman->ActiveHeight(), 1);
        EXPECT_EQ(m_chainman->m_blockman.LookupBlockIndex(GetBlockIdentity(*block)), nullptr);
    }
}

TEST_F(PeermanDownloadTest, FetchBlockMovesTheRequestAndRefusesARepeat)
{
    CBlockIndex* tip;
    {
        std::lock_guard<std::recursive_mutex> lock(cs_main);
        tip = m_chainman->ActiveTip();
    }
    FakeBranch branch{tip, 1, 0x43};
    CNode& a{ConnectedPeer(ConnectionType::INBOUND, "1.1.1.1", NODE_NETWORK | NODE_WITNESS | NODE_BLAKE2B)};
    CNode& old{ConnectedPeer(ConnectionType::INBOUND, "2.2.2.2", NODE_NETWORK | NODE_BLAKE2B)};
    {
        std::lock_guard<std::recursive_mutex> lock(cs_main);
        m_peerman->MarkBlockRequested(old.GetId(), *branch[0]);
    }
    const auto fetch{[&](NodeId peer) {
        return util::ResultErrorText(m_peerman->FetchBlock(peer, branch[0]->GetBlockHash(), branch[0])).untranslated;
    }};
    EXPECT_EQ(fetch(old.GetId()), "Pre-SegWit peer");
    EXPECT_EQ(fetch(999), "Peer does not exist");
    // The fixture's connections are not in the connection manager's list: the request moves, the send fails.
    EXPECT_EQ(fetch(a.GetId()), "Peer not fully connected");
    EXPECT_EQ(fetch(a.GetId()), "Already requested from this peer");
    // A block whose header is unknown is asked for without a record, so asking again is no repeat.
    const uint256 unknown{uint256::ONE};
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(util::ResultErrorText(m_peerman->FetchBlock(a.GetId(), unknown, nullptr)).untranslated,
                  "Peer not fully connected");
    }
    std::lock_guard<std::recursive_mutex> lock(cs_main);
    EXPECT_EQ(m_peerman->State(old.GetId())->m_blocks_in_flight.size(), 0u);
    EXPECT_EQ(m_peerman->State(a.GetId())->m_blocks_in_flight.size(), 1u);
    m_peerman->RemoveBlockRequest(branch[0]->GetBlockHash(), std::nullopt);
}

TEST_F(PeermanDownloadTest, EachStallDisconnectsAndDoublesTheTimeoutUpTo64Seconds)
{
    const std::vector<int64_t> expected{4, 8, 16, 32, 64, 64};
    for (int64_t seconds : expected) {
        CNode& node{ConnectedPeer(ConnectionType::INBOUND, "6.6.6.6", NODE_NETWORK | NODE_WITNESS | NODE_BLAKE2B)};
        const auto timeout{m_peerman->StallTimeout()};
        {
            std::lock_guard<std::recursive_mutex> lock(cs_main);
            m_peerman->State(node.GetId())->m_stall_start =
                GetTime<std::chrono::microseconds>() - timeout - std::chrono::microseconds{1};
        }
        ASSERT_TRUE(m_peerman->SendMessagesPass(node));
        EXPECT_TRUE(node.m_disconnect);
        EXPECT_EQ(m_peerman->StallTimeout().count(), seconds);
        Finalize(node);
    }
    EXPECT_TRUE(Logged("Peer is stalling block download, disconnecting peer="));
}

} // namespace
