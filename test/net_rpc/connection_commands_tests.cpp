// "disconnectnode" and "sendmsgtopeer" over a connection manager with socketless peers: how the peer is chosen,
// the checks that come before anything is marked or queued, and the message that reaches the send queue.

#include <net_rpc/net_rpc_test_util.h>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace {

using net_rpc_test::Ipv4Service;
using net_rpc_test::NetCommandsTest;

// Drives two commands that act on connected peers and observes the effect on the CNode objects
// directly: a disconnect shows as the m_disconnect flag, a sent message as an entry in
// m_send_queue. The peers have no sockets and the connection manager's threads are not started, so
// flags and queues stay as the command left them. Both tests first run the refused calls and
// confirm that no peer was touched, then run the accepted ones. The peers must be added after
// AddConnmanAndPeerman, since AddPeer registers them with that connection manager.
TEST_F(NetCommandsTest, DisconnectNodeByNameSubnetOrId)
{
    EXPECT_EQ(Refusal("disconnectnode", R"(["1.2.3.4"])"), "-31 Error: Peer-to-peer functionality missing or disabled");
    AddConnmanAndPeerman();
    CNode* a{AddPeer(Ipv4Service("10.0.0.1", 8333), ConnectionType::INBOUND)};
    CNode* b{AddPeer(Ipv4Service("10.0.0.1", 9000), ConnectionType::INBOUND)};
    CNode* c{AddPeer(Ipv4Service("10.0.1.1", 8333), ConnectionType::INBOUND)};
    CNode* d{AddPeer(Ipv4Service("10.0.2.1", 8333), ConnectionType::INBOUND)};

    // An empty address counts as not given, which is why "" with 999 gets as far as the peer
    // lookup, while a real address together with an id is refused as ambiguous.
    for (const auto& [params, error] : std::vector<std::pair<std::string, std::string>>{
             {"[]", "-32602 Only one of address and nodeid should be provided."},
             {R"(["10.0.0.1:8333", 1])", "-32602 Only one of address and nodeid should be provided."},
             {R"(["10.0.0.0/33"])", "-8 Invalid subnet"},
             {R"(["10.9.9.9:8333"])", "-29 Node not found in connected nodes"},
             {R"(["no-such-peer"])", "-29 Node not found in connected nodes"},
             {R"(["", 999])", "-29 Node not found in connected nodes"},
         }) {
        EXPECT_EQ(Refusal("disconnectnode", params), error) << params;
    }
    EXPECT_EQ(Refusal("disconnectnode", R"([null, "1"])").rfind("-3 Wrong type passed", 0), 0u);
    // None of the refusals above may have marked a peer; otherwise the checks below could pass for
    // the wrong reason.
    EXPECT_FALSE(a->m_disconnect || b->m_disconnect || c->m_disconnect || d->m_disconnect);

    // By connection name: only that port.
    EXPECT_TRUE(Run("disconnectnode", R"(["10.0.0.1:9000"])").IsNull());
    EXPECT_TRUE(b->m_disconnect);
    EXPECT_FALSE(a->m_disconnect);
    // A plain address is a single-host subnet: every port on it.
    EXPECT_TRUE(Run("disconnectnode", R"(["10.0.0.1"])").IsNull());
    EXPECT_TRUE(a->m_disconnect);
    EXPECT_TRUE(Run("disconnectnode", R"(["10.0.1.0/24"])").IsNull());
    EXPECT_TRUE(c->m_disconnect);
    // Selection by id needs the empty string as a placeholder for the address, because the
    // arguments are positional.
    EXPECT_TRUE(Run("disconnectnode", "[\"\", " + std::to_string(d->GetId()) + "]").IsNull());
    EXPECT_TRUE(d->m_disconnect);
}

TEST_F(NetCommandsTest, SendMsgToPeerChecksEverythingBeforeQueueing)
{
    // The argument checks come before the connection manager is asked for.
    for (const auto& [params, error] : std::vector<std::pair<std::string, std::string>>{
             {R"([0, "abcdefghijklm", ""])", "-8 Error: msg_type too long, max length is 12"},
             {R"([0, "ping", "0"])", "-8 Error parsing input for msg"},
             {R"([0, "ping", "0 0"])", "-8 Error parsing input for msg"},
             {R"([0, "ping", "zz"])", "-8 Error parsing input for msg"},
             {R"([0, "abcdefghijkl", ""])", "-31 Error: Peer-to-peer functionality missing or disabled"},
         }) {
        EXPECT_EQ(Refusal("sendmsgtopeer", params), error) << params;
    }
    AddConnmanAndPeerman();
    CNode* peer{AddPeer(Ipv4Service("10.0.0.1", 8333), ConnectionType::INBOUND)};
    CNode* handshaking{AddPeer(Ipv4Service("10.0.0.2", 8333), ConnectionType::INBOUND, /*handshake_done=*/false)};
    const std::string id{std::to_string(peer->GetId())};
    // "0000" is two bytes and cannot fit in a msg_size of 1; 64000001 is one above the largest
    // size accepted below. An unknown id and a peer still in its handshake give the same error.
    for (const auto& [params, error] : std::vector<std::pair<std::string, std::string>>{
             {"[" + id + R"(, "ping", "00", -1])", "-8 Error: msg_size out of range"},
             {"[" + id + R"(, "ping", "00", 64000001])", "-8 Error: msg_size out of range"},
             {"[" + id + R"(, "ping", "0000", 1])", "-8 Error: msg_size smaller than msg"},
             {R"([999, "ping", ""])", "-1 Error: Could not send message to peer"},
             {"[" + std::to_string(handshaking->GetId()) + R"(, "ping", ""])", "-1 Error: Could not send message to peer"},
         }) {
        EXPECT_EQ(Refusal("sendmsgtopeer", params), error) << params;
    }
    {
        // The inner block releases the lock before the commands below add to the same queue.
        std::lock_guard lock{peer->m_send_mutex};
        EXPECT_TRUE(peer->m_send_queue.empty());
    }

    // Spaces between whole bytes are accepted, and msg_size 8 extends the two given bytes with six
    // zero bytes.
    EXPECT_EQ(Run("sendmsgtopeer", "[" + id + R"(, "ping", "01 02", 8])").WriteJson(), "{}");
    EXPECT_EQ(Run("sendmsgtopeer", "[" + id + R"(, "", ""])").WriteJson(), "{}");
    EXPECT_EQ(Run("sendmsgtopeer", "[" + id + R"(, "unknownmsgty", "ff", 64000000])").WriteJson(), "{}");
    // Held until the test ends, which works because no further command runs after this point.
    std::lock_guard lock{peer->m_send_mutex};
    // Stops the test on a wrong count, so that the indexing below stays within the queue.
    ASSERT_EQ(peer->m_send_queue.size(), 3u);
    EXPECT_EQ(peer->m_send_queue[0].m_type, "ping");
    EXPECT_EQ(peer->m_send_queue[0].data, (std::vector<uint8_t>{1, 2, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(peer->m_send_queue[1].m_type, "");
    EXPECT_TRUE(peer->m_send_queue[1].data.empty());
    EXPECT_EQ(peer->m_send_queue[2].data.size(), 64'000'000u);
    EXPECT_EQ(peer->m_send_queue[2].data[0], 0xff);
}

} // namespace
