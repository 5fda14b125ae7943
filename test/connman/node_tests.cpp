// The peer connection record: receiving into the two queues with the flood bound, the per-type counters, names,
// ping times, the reported local address and a fresh node's statistics. The peer's side is a second transport in
// memory.

#include <connman/connman_test_util.h>
#include <transport/transport_test_util.h>

#include <core_memusage.h>
#include <net.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <protocol.h>
#include <script/script.h>
#include <streams.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <vector>

using namespace connman_test;
using transport_test::FeedAll;
using transport_test::TakePending;

namespace {

/** An inbound node without a socket and the initiating transport of its peer, handshake completed in memory. */
class NodeRecord : public ::testing::Test
{
protected:
    std::unique_ptr<CNode> MakeInbound(size_t flood_size, const std::string& name = "")
    {
        return std::make_unique<CNode>(/*id=*/7, nullptr, CAddress{CService{CNetAddr{in_addr{htonl(0x01020304)}}, 8333}, NODE_NONE},
                                       /*keyed_net_group=*/0, /*local_nonce=*/0, CService{}, name,
                                       ConnectionType::INBOUND, /*inbound_onion=*/false, /*endpoint_key=*/0,
                                       FloodOptions(flood_size));
    }

    /** Runs the handshake between the peer (null: m_peer) and the node through the node's receive path. */
    void Handshake(CNode& node, V2Transport* other = nullptr)
    {
        V2Transport& peer{other ? *other : m_peer};
        std::vector<CNetMessage> at_peer;
        for (int i = 0; i < 10; ++i) {
            const auto to_node{TakePending(peer)};
            bool complete{false};
            ASSERT_TRUE(node.AbsorbReceivedBytes(to_node, complete));
            EXPECT_FALSE(complete);
            const auto to_peer{TakePending(*node.m_transport)};
            ASSERT_TRUE(FeedAll(peer, to_peer, at_peer));
            if (to_node.empty() && to_peer.empty()) break;
        }
        ASSERT_EQ(node.m_transport->TransportInfo().kind, TransportKind::V3);
    }

    std::vector<uint8_t> PeerBytes(const std::string& type, size_t size)
    {
        CSerializedNetMsg msg{PatternMessage(type, size)};
        EXPECT_TRUE(m_peer.QueueMessageToSend(msg));
        return TakePending(m_peer);
    }

    /** The bytes of the peer (null: m_peer) for a message of `type` with exactly `payload`. */
    std::vector<uint8_t> PeerPayloadBytes(const std::string& type, std::span<const std::byte> payload,
                                          V2Transport* other = nullptr)
    {
        CSerializedNetMsg msg;
        msg.m_type = type;
        msg.data.resize(payload.size());
        if (!payload.empty()) std::memcpy(msg.data.data(), payload.data(), payload.size());
        V2Transport& peer{other ? *other : m_peer};
        EXPECT_TRUE(peer.QueueMessageToSend(msg));
        return TakePending(peer);
    }

    /** The one message the node makes of `bytes`, taken from its processing queue. */
    CNetMessage ReceiveOne(CNode& node, const std::vector<uint8_t>& bytes)
    {
        bool complete{false};
        EXPECT_TRUE(node.AbsorbReceivedBytes(bytes, complete));
        EXPECT_TRUE(complete);
        node.QueueReceivedForProcessing();
        auto msg{node.PopProcessMessage()};
        EXPECT_TRUE(msg);
        EXPECT_FALSE(msg->second);
        return std::move(msg->first);
    }

    V2Transport m_peer{/*nodeid=*/100, /*initiating=*/true};
};

/** A block of a coinbase and a spend whose witness is two items of `witness_size` bytes (not a valid block: the
 *  network side only reads it). */
CBlock WitnessBlock(size_t witness_size)
{
    CBlock block;
    block.nVersion = 4;
    block.nTime = 1'700'000'000;
    block.hashPrevBlock = uint256::ONE;
    CMutableTransaction coinbase;
    coinbase.vin.resize(1);
    coinbase.vin[0].scriptSig.PushInteger(5);
    coinbase.vout.emplace_back(50'000, CScript{}.PushInteger(1));
    CMutableTransaction spend;
    spend.vin.resize(1);
    spend.vin[0].prevout = COutPoint{Txid::FromUint256(uint256::ONE), 3};
    spend.vin[0].scriptWitness.stack.assign(2, std::vector<unsigned char>(witness_size, 0x5a));
    spend.vout.emplace_back(40'000, CScript{}.PushInteger(0));
    block.vtx = {MakeTransactionRef(std::move(coinbase)), MakeTransactionRef(std::move(spend))};
    return block;
}

DataStream WitnessSerialization(const CBlock& block)
{
    DataStream ser;
    ser << TX_PARAMS_WITNESS(block);
    return ser;
}

TEST_F(NodeRecord, TwoMessagesAndAPartThirdQueueTwoAndKeepTheRest)
{
    auto node{MakeInbound(DEFAULT_MAXRECEIVEBUFFER * 1000)};
    Handshake(*node);
    std::vector<uint8_t> bytes{PeerBytes("ping", 8)};
    const auto second{PeerBytes("pong", 8)};
    bytes.insert(bytes.end(), second.begin(), second.end());
    const auto third{PeerBytes("inv", 37)};
    bytes.insert(bytes.end(), third.begin(), third.begin() + 10);

    bool complete{false};
    ASSERT_TRUE(node->AbsorbReceivedBytes(bytes, complete));
    EXPECT_TRUE(complete);
    node->QueueReceivedForProcessing();
    auto first{node->PopProcessMessage()};
    ASSERT_TRUE(first);
    EXPECT_EQ(first->first.m_type, "ping");
    EXPECT_TRUE(first->second);
    auto next{node->PopProcessMessage()};
    ASSERT_TRUE(next);
    EXPECT_EQ(next->first.m_type, "pong");
    EXPECT_FALSE(next->second);
    EXPECT_FALSE(node->PopProcessMessage());

    // The rest of the third message completes it.
    ASSERT_TRUE(node->AbsorbReceivedBytes(std::span(third).subspan(10), complete));
    EXPECT_TRUE(complete);
    node->QueueReceivedForProcessing();
    auto last{node->PopProcessMessage()};
    ASSERT_TRUE(last);
    EXPECT_EQ(last->first.m_type, "inv");
    EXPECT_EQ(last->first.m_recv.size(), 37u);
}

TEST_F(NodeRecord, UnknownTypeIsQueuedAndCountedAsOther)
{
    auto node{MakeInbound(DEFAULT_MAXRECEIVEBUFFER * 1000)};
    Handshake(*node);
    const auto bytes{PeerBytes("madeup", 5)};
    bool complete{false};
    ASSERT_TRUE(node->AbsorbReceivedBytes(bytes, complete));
    ASSERT_TRUE(complete);
    node->QueueReceivedForProcessing();
    const auto msg{node->PopProcessMessage()};
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->first.m_type, "madeup");

    NodeStats stats;
    node->FillStats(stats);
    EXPECT_EQ(stats.mapRecvBytesPerMsgType.size(), 36u);
    EXPECT_EQ(stats.mapRecvBytesPerMsgType.count("madeup"), 0u);
    EXPECT_EQ(stats.mapRecvBytesPerMsgType.at("*other*"), msg->first.m_raw_message_size);
    EXPECT_GT(stats.nRecvBytes, bytes.size()); // the handshake's bytes and the message's
}

TEST_F(NodeRecord, FloodSizeZeroPausesAtTheFirstMessageAndTakingItResumes)
{
    auto node{MakeInbound(/*flood_size=*/0)};
    Handshake(*node);
    bool complete{false};
    ASSERT_TRUE(node->AbsorbReceivedBytes(PeerBytes("ping", 8), complete));
    EXPECT_FALSE(node->m_pause_recv);
    node->QueueReceivedForProcessing();
    EXPECT_TRUE(node->m_pause_recv);
    const size_t queued{node->ProcessQueueSize()};
    const auto msg{node->PopProcessMessage()};
    ASSERT_TRUE(msg);
    EXPECT_EQ(queued, MessageMemoryUsage(msg->first));
    EXPECT_FALSE(node->m_pause_recv);
    EXPECT_EQ(node->ProcessQueueSize(), 0u);
}

// The socket thread leaves a paused node out of its wait: the pop that lifts the pause is what asks for the wake-up
// (once), however the pause began; pops that leave it paused, or find it not paused, ask for none.
TEST_F(NodeRecord, ThePopThatLiftsThePauseAsksOnceForAWakeUp)
{
    auto node{MakeInbound(/*flood_size=*/0)};
    Handshake(*node);
    std::vector<uint8_t> bytes{PeerBytes("ping", 8)};
    const auto second{PeerBytes("pong", 8)};
    bytes.insert(bytes.end(), second.begin(), second.end());
    bool complete{false};
    ASSERT_TRUE(node->AbsorbReceivedBytes(bytes, complete));
    node->QueueReceivedForProcessing();
    ASSERT_TRUE(node->m_pause_recv);
    EXPECT_FALSE(node->m_recv_resumed);
    ASSERT_TRUE(node->PopProcessMessage());
    EXPECT_TRUE(node->m_pause_recv); // one message left, still over a bound of zero
    EXPECT_FALSE(node->m_recv_resumed);
    ASSERT_TRUE(node->PopProcessMessage());
    EXPECT_FALSE(node->m_pause_recv);
    EXPECT_TRUE(node->m_recv_resumed.exchange(false));
    EXPECT_FALSE(node->PopProcessMessage());
    EXPECT_FALSE(node->m_recv_resumed);

    // A bound the queue stays under never pauses, so no pop asks.
    auto roomy{MakeInbound(DEFAULT_MAXRECEIVEBUFFER * 1000)};
    V2Transport other{/*nodeid=*/102, /*initiating=*/true};
    Handshake(*roomy, &other);
    ASSERT_TRUE(roomy->AbsorbReceivedBytes(PeerPayloadBytes("ping", std::vector<std::byte>(8), &other), complete));
    roomy->QueueReceivedForProcessing();
    ASSERT_TRUE(roomy->PopProcessMessage());
    EXPECT_FALSE(roomy->m_recv_resumed);
}

TEST_F(NodeRecord, ProtocolErrorKeepsMessagesCompletedBefore)
{
    auto node{MakeInbound(DEFAULT_MAXRECEIVEBUFFER * 1000)};
    Handshake(*node);
    std::vector<uint8_t> bytes{PeerBytes("ping", 8)};
    std::vector<uint8_t> garbage(64, 0xAB);
    bytes.insert(bytes.end(), garbage.begin(), garbage.end());
    bool complete{false};
    EXPECT_FALSE(node->AbsorbReceivedBytes(bytes, complete));
    node->QueueReceivedForProcessing();
    const auto msg{node->PopProcessMessage()};
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->first.m_type, "ping");
}

// A "block" message is read on the way to the processing queue: the same block, with its witnesses, and the bytes
// it took, which leave out anything the payload carries after the block.
TEST_F(NodeRecord, ABlockMessageIsReadAheadWithTheBytesItTook)
{
    auto node{MakeInbound(DEFAULT_MAXRECEIVEBUFFER * 1000)};
    Handshake(*node);
    const CBlock block{WitnessBlock(300)};
    const DataStream ser{WitnessSerialization(block)};
    for (const std::vector<uint8_t>& trailer : std::vector<std::vector<uint8_t>>{{}, {0x00}, {0xde, 0xad, 0xbe, 0xef}}) {
        SCOPED_TRACE(trailer.size());
        DataStream payload{std::span<const std::byte>{ser.data(), ser.size()}};
        payload.write(std::as_bytes(std::span{trailer}));
        const CNetMessage msg{
            ReceiveOne(*node, PeerPayloadBytes("block", std::span<const std::byte>{payload.data(), payload.size()}))};
        ASSERT_TRUE(msg.m_block);
        EXPECT_EQ(msg.m_block_bytes, ser.size());
        EXPECT_EQ(msg.m_recv.size(), payload.size()); // the payload stays whole for the handler
        EXPECT_EQ(GetBlockIdentity(*msg.m_block), GetBlockIdentity(block));
        ASSERT_EQ(msg.m_block->vtx.size(), 2u);
        EXPECT_EQ(msg.m_block->vtx[1]->GetWtxid(), block.vtx[1]->GetWtxid());
        const DataStream again{WitnessSerialization(*msg.m_block)};
        EXPECT_EQ(again.str(), ser.str());
    }
}

// Payloads that do not read as a block leave nothing read: the message thread reads them and fails as before. Other
// types are never read, even when their payload is a block.
TEST_F(NodeRecord, OnlyAWellFormedBlockMessageIsReadAhead)
{
    auto node{MakeInbound(DEFAULT_MAXRECEIVEBUFFER * 1000)};
    Handshake(*node);
    const DataStream ser{WitnessSerialization(WitnessBlock(50))};
    const std::span<const std::byte> whole{ser.data(), ser.size()};
    // The block's header followed by a transaction count of 2^64 - 1.
    std::vector<std::byte> forged_count{whole.begin(), whole.begin() + BLOCK_HEADER_LEGACY_SERIALIZED_SIZE};
    forged_count.insert(forged_count.end(), 9, std::byte{0xff});
    const struct {
        std::string name;
        std::string type;
        std::span<const std::byte> payload;
        bool read;
    } rows[]{
        {"a block", "block", whole, true},
        {"one byte short", "block", whole.first(whole.size() - 1), false},
        {"the header only", "block", whole.first(BLOCK_HEADER_LEGACY_SERIALIZED_SIZE), false},
        {"empty", "block", {}, false},
        {"a forged transaction count", "block", forged_count, false},
        {"a block as \"blocktxn\"", "blocktxn", whole, false},
        {"a block as \"cmpctblock\"", "cmpctblock", whole, false},
        {"a block as \"tx\"", "tx", whole, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const CNetMessage msg{ReceiveOne(*node, PeerPayloadBytes(row.type, row.payload))};
        EXPECT_EQ(msg.m_type, row.type);
        EXPECT_EQ(bool(msg.m_block), row.read);
        EXPECT_EQ(msg.m_block_bytes, row.read ? whole.size() : 0u);
        EXPECT_EQ(msg.m_recv.size(), row.payload.size());
    }
}

// A block read ahead costs memory beside its payload: the flood bound counts both, so a queue the payload alone
// would leave under the bound pauses receiving.
TEST_F(NodeRecord, ABlockReadAheadCountsTowardsTheFloodBound)
{
    const DataStream ser{WitnessSerialization(WitnessBlock(2000))};
    const std::span<const std::byte> payload{ser.data(), ser.size()};
    // The same payload under another type gives the message's cost without a block.
    size_t payload_only;
    {
        auto probe{MakeInbound(DEFAULT_MAXRECEIVEBUFFER * 1000)};
        V2Transport probe_peer{/*nodeid=*/101, /*initiating=*/true};
        Handshake(*probe, &probe_peer);
        const CNetMessage msg{ReceiveOne(*probe, PeerPayloadBytes("blocktxn", payload, &probe_peer))};
        payload_only = MessageMemoryUsage(msg);
    }
    auto node{MakeInbound(/*flood_size=*/payload_only)};
    Handshake(*node);
    bool complete{false};
    ASSERT_TRUE(node->AbsorbReceivedBytes(PeerPayloadBytes("block", payload), complete));
    node->QueueReceivedForProcessing();
    EXPECT_TRUE(node->m_pause_recv);
    const size_t queued{node->ProcessQueueSize()};
    const auto msg{node->PopProcessMessage()};
    ASSERT_TRUE(msg);
    ASSERT_TRUE(msg->first.m_block);
    EXPECT_EQ(queued, MessageMemoryUsage(msg->first));
    // Two witness items of 2,000 bytes at least: the block's own copy is counted.
    EXPECT_EQ(queued, payload_only + memusage::RecursiveDynamicUsage(*msg->first.m_block));
    EXPECT_GT(memusage::RecursiveDynamicUsage(*msg->first.m_block), 4000u);
    EXPECT_EQ(node->ProcessQueueSize(), 0u);
    EXPECT_FALSE(node->m_pause_recv);
}

TEST_F(NodeRecord, NamesOfNamedAndUnnamedNodes)
{
    const auto unnamed{MakeInbound(0)};
    EXPECT_EQ(unnamed->m_addr_name, "1.2.3.4:8333");
    EXPECT_EQ(unnamed->m_dest, "");
    const auto named{MakeInbound(0, "seed.example:8333")};
    EXPECT_EQ(named->m_addr_name, "seed.example:8333");
    EXPECT_EQ(named->m_dest, "seed.example:8333");
    EXPECT_EQ(unnamed->DisconnectLogText(false), "disconnecting peer=7");
    EXPECT_EQ(unnamed->DisconnectLogText(true), "disconnecting peer=7 peeraddr=1.2.3.4:8333");
}

TEST_F(NodeRecord, FreshNodeStatistics)
{
    auto node{MakeInbound(0)};
    NodeStats stats;
    node->FillStats(stats);
    EXPECT_EQ(stats.nVersion, 0);
    EXPECT_EQ(stats.cleanSubVer, "");
    EXPECT_EQ(stats.m_min_ping_time, std::numeric_limits<int64_t>::max());
    EXPECT_EQ(stats.m_transport_type, TransportKind::DETECTING);
    EXPECT_EQ(stats.m_session_id, "");
    EXPECT_EQ(stats.addrLocal, "");
    EXPECT_TRUE(stats.fInbound);
    EXPECT_EQ(stats.mapRecvBytesPerMsgType.size(), 36u);
    EXPECT_TRUE(stats.mapSendBytesPerMsgType.empty());
    EXPECT_EQ(node->GetCommonVersion(), 209);
}

TEST_F(NodeRecord, PongKeepsTheLastAndTheLowestPing)
{
    auto node{MakeInbound(0)};
    node->PongReceived(std::chrono::microseconds{500});
    node->PongReceived(std::chrono::microseconds{900});
    EXPECT_EQ(node->m_last_ping_time, 900);
    EXPECT_EQ(node->m_min_ping_time, 500);
    node->PongReceived(std::chrono::microseconds{100});
    EXPECT_EQ(node->m_min_ping_time, 100);
}

TEST_F(NodeRecord, SecondReportOfOurAddressIsIgnored)
{
    auto node{MakeInbound(0)};
    const CService first{CNetAddr{in_addr{htonl(0x08080808)}}, 1234};
    const CService second{CNetAddr{in_addr{htonl(0x09090909)}}, 4321};
    node->SetPeerSeenAddress(first);
    node->SetPeerSeenAddress(second);
    EXPECT_EQ(node->PeerSeenAddress(), first);
    NodeStats stats;
    node->FillStats(stats);
    EXPECT_EQ(stats.addrLocal, "8.8.8.8:1234");
}

TEST_F(NodeRecord, CloseTwiceLogsOnceAndStillMarks)
{
    auto node{MakeInbound(0)};
    node->CloseSocketDisconnect();
    EXPECT_TRUE(node->m_disconnect);
    node->CloseSocketDisconnect();
    EXPECT_TRUE(node->m_disconnect);
    EXPECT_EQ(node->m_sock, nullptr);
}

TEST(ConnectionTypes, NamesAndOutboundCounting)
{
    const std::vector<std::tuple<ConnectionType, std::string, bool>> rows{
        {ConnectionType::INBOUND, "inbound", false},
        {ConnectionType::OUTBOUND_FULL_RELAY, "outbound-full-relay", true},
        {ConnectionType::MANUAL, "manual", true},
        {ConnectionType::FEELER, "feeler", false},
        {ConnectionType::BLOCK_RELAY, "block-relay-only", false},
        {ConnectionType::ADDR_FETCH, "addr-fetch", false},
    };
    for (const auto& [type, name, counted] : rows) {
        EXPECT_EQ(ConnectionTypeName(type), name);
        EXPECT_EQ(IsManualOrFullOutboundConn(type), counted) << name;
    }
    EXPECT_EQ(TransportTypeDescription(TransportKind::DETECTING), "detecting (peer could be v1 or v2)");
}

TEST(MessageMemory, SerializedMessageCountsRecordTypeAndPayloadBlock)
{
    CSerializedNetMsg msg{PatternMessage("tx", 100)};
    msg.data.shrink_to_fit();
    // "tx" lives inside its own text object; 100 payload bytes take one heap block of 128.
    EXPECT_EQ(MessageMemoryUsage(msg), sizeof(CSerializedNetMsg) + 128u);
    CSerializedNetMsg empty;
    EXPECT_EQ(MessageMemoryUsage(empty), sizeof(CSerializedNetMsg));
}

} // namespace
