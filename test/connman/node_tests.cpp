// The peer connection record: receiving into the two queues with the flood bound, the per-type counters, names,
// ping times, the reported local address and a fresh node's statistics. The peer's side is a second transport in
// memory.

#include <connman/connman_test_util.h>
#include <transport/transport_test_util.h>

#include <net.h>
#include <protocol.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <limits>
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

    /** Runs the handshake between the peer and the node through the node's receive path. */
    void Handshake(CNode& node)
    {
        std::vector<CNetMessage> at_peer;
        for (int i = 0; i < 10; ++i) {
            const auto to_node{TakePending(m_peer)};
            bool complete{false};
            ASSERT_TRUE(node.AbsorbReceivedBytes(to_node, complete));
            EXPECT_FALSE(complete);
            const auto to_peer{TakePending(*node.m_transport)};
            ASSERT_TRUE(FeedAll(m_peer, to_peer, at_peer));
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

    V2Transport m_peer{/*nodeid=*/100, /*initiating=*/true};
};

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
