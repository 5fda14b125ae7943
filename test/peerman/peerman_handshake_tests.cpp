// The version handshake, the feature messages, pings and pongs, and the dispatcher's gates.

#include <peerman/peerman_fixture.h>

#include <consensus/amount.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using peerman_test::PeermanFixture;
using peerman_test::PeermanTestService;

// Feeds a peer manager messages from test peers and judges it by what it sends, logs and records
// on the node and its peer state. A test adds a node, then passes messages through
// ReceiveVersion(), Receive() or Handshake(), or hands a payload it built itself to
// ProcessMessage(). Sent() returns the message types sent since its last call, so a bare Sent()
// discards earlier traffic, and LastPayload() has to be read before it. Outbound, manual and
// feeler nodes get SendMessages() first, so that our version goes out before theirs comes in.
// Tests that measure elapsed time freeze the clock with SetMockTime().
class PeermanHandshakeTest : public PeermanFixture
{
};

TEST_F(PeermanHandshakeTest, TheAnnouncedVersionDecidesTheFeatureMessages)
{
    struct Case {
        int32_t version;
        std::vector<std::string> after_version;
        std::vector<std::string> after_verack;
    };
    // Neighbouring rows bracket a threshold: only 70016 gets wtxidrelay and sendaddrv2, 70015
    // still gets sendcmpct where 70013 does not, and 70012 gets the alert that 70013 is spared. No
    // row exceeds PROTOCOL_VERSION, so the std::min() below yields the peer's own version each
    // time.
    const std::vector<Case> cases{
        {70016, {"version", "wtxidrelay", "sendaddrv2", "verack"}, {"sendcmpct"}},
        {70015, {"version", "verack"}, {"sendcmpct"}},
        {70013, {"version", "verack"}, {}},
        {70012, {"version", "verack", "alert"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        CNode& node{AddNode(ConnectionType::INBOUND)};
        ReceiveVersion(node, c.version);
        if (c.version == 70012) {
            EXPECT_EQ(LastPayload(node, "alert"), FinalAlertPayload());
        }
        EXPECT_EQ(Sent(node), c.after_version);
        EXPECT_EQ(node.m_version, c.version);
        EXPECT_EQ(node.GetCommonVersion(), std::min(c.version, PROTOCOL_VERSION));
        Receive(node, NetMsgType::VERACK);
        EXPECT_TRUE(node.m_handshake_done);
        EXPECT_EQ(Sent(node), c.after_verack);
    }
    // The alert: 96-byte body with its status text, 70-byte signature field starting with 0x30.
    const std::vector<unsigned char>& alert{FinalAlertPayload()};
    // One length byte + 96 + one length byte + 70 = 168, so the second length sits at index 1 + 96
    // = 97 and the signature starts at 98.
    ASSERT_EQ(alert.size(), 168u);
    EXPECT_EQ(alert[0], 96);
    EXPECT_EQ(alert[97], 70);
    EXPECT_EQ(alert[98], 0x30);
    const std::string text{"URGENT: Alert key compromised, upgrade required"};
    EXPECT_NE(std::string(alert.begin(), alert.end()).find(text), std::string::npos);
}

TEST_F(PeermanHandshakeTest, AnOldPeerIgnoresWtxidRelayAndARedundantVersionIsIgnored)
{
    CNode& node{AddNode(ConnectionType::INBOUND)};
    ReceiveVersion(node, 70015);
    Receive(node, NetMsgType::WTXIDRELAY);
    EXPECT_TRUE(Logged("ignoring wtxidrelay due to old common version=70015 from peer="));
    EXPECT_EQ(m_peerman->WtxidRelayPeers(), 0);
    // The first version stands: a second one must not lift m_version from 70015 to 70016, or
    // features could change after they were negotiated.
    ReceiveVersion(node, 70016);
    EXPECT_TRUE(Logged("redundant version message from peer="));
    EXPECT_EQ(node.m_version, 70015);

    CNode& modern{AddNode(ConnectionType::INBOUND, PeermanTestService("1.2.3.5", 8333))};
    ReceiveVersion(modern, 70016);
    Receive(modern, NetMsgType::WTXIDRELAY);
    // Before verack a repeat is only logged and must not count the peer twice. The same message
    // after verack, below, costs the connection.
    Receive(modern, NetMsgType::WTXIDRELAY);
    EXPECT_TRUE(Logged("ignoring duplicate wtxidrelay from peer="));
    EXPECT_EQ(m_peerman->WtxidRelayPeers(), 1);
    Receive(modern, NetMsgType::VERACK);
    EXPECT_FALSE(modern.m_disconnect);
    Receive(modern, NetMsgType::WTXIDRELAY);
    EXPECT_TRUE(modern.m_disconnect);
    EXPECT_TRUE(Logged("wtxidrelay received after verack, disconnecting peer="));
}

TEST_F(PeermanHandshakeTest, TheVersionChecksDisconnectTheirPeers)
{
    CNode& obsolete{AddNode(ConnectionType::INBOUND)};
    ReceiveVersion(obsolete, 31799);
    EXPECT_TRUE(obsolete.m_disconnect);
    EXPECT_TRUE(Logged("peer using obsolete version 31799, disconnecting peer="));
    EXPECT_TRUE(Sent(obsolete).empty()); // our version never went out

    CNode& lacking{AddNode(ConnectionType::OUTBOUND_FULL_RELAY, PeermanTestService("1.2.3.5", 8333))};
    m_peerman->SendMessages(lacking);
    // The peer offers 0x1 where 0x9 (0x1 | 0x8) is expected; the one missing bit is enough to drop
    // a full-relay outbound peer.
    ReceiveVersion(lacking, PROTOCOL_VERSION, NODE_NETWORK);
    EXPECT_TRUE(lacking.m_disconnect);
    EXPECT_TRUE(Logged("peer does not offer the expected services (00000001 offered, 00000009 expected)"));

    // A manual peer needs neither the desirable services nor NODE_BLAKE2B.
    CNode& manual{AddNode(ConnectionType::MANUAL, PeermanTestService("1.2.3.6", 8333))};
    m_peerman->SendMessages(manual);
    ReceiveVersion(manual, PROTOCOL_VERSION, NODE_NETWORK);
    EXPECT_FALSE(manual.m_disconnect);

    CNode& feeler{AddNode(ConnectionType::FEELER, PeermanTestService("1.2.3.7", 8333))};
    m_peerman->SendMessages(feeler);
    // A feeler has done its job once the peer's version arrives, so it is dropped without waiting
    // for a verack; here the disconnect means success.
    ReceiveVersion(feeler, PROTOCOL_VERSION);
    EXPECT_TRUE(feeler.m_disconnect);
    EXPECT_TRUE(Logged("feeler connection completed, disconnecting peer="));
}

TEST_F(PeermanHandshakeTest, AMandatoryOnlyVersionTakesTheDefaults)
{
    CNode& node{AddNode(ConnectionType::INBOUND)};
    DataStream payload;
    // The explicit types fix the field widths: 4 + 8 + 8 + 8 + 16 + 2 = 46 bytes. The payload
    // stops after the receiver's address, so start height, relay flag and user agent fall back to
    // -1, true and empty.
    payload << int32_t{70016} << uint64_t{NODE_NETWORK} << int64_t{0} << uint64_t{0} << std::array<uint8_t, 16>{}
            << uint16_t{0};
    ASSERT_EQ(payload.size(), 46u);
    m_peerman->ProcessMessage(node, NetMsgType::VERSION, payload, std::chrono::microseconds{0}, m_stop);
    EXPECT_EQ(Sent(node), (std::vector<std::string>{"version", "wtxidrelay", "sendaddrv2", "verack"}));
    PeerRef peer{m_peerman->GetPeerRef(node.GetId())};
    EXPECT_EQ(peer->m_start_height, -1);
    EXPECT_TRUE(node.m_relays_txs);
    std::lock_guard<std::mutex> lock(node.m_subver_mutex);
    EXPECT_EQ(node.m_clean_subver, "");
}

TEST_F(PeermanHandshakeTest, TheDispatcherGatesByHandshakeState)
{
    CNode& node{AddNode(ConnectionType::INBOUND)};
    Receive(node, NetMsgType::PING, uint64_t{5});
    EXPECT_TRUE(Logged("non-version message before version handshake. Message \"ping\" from peer="));
    // A verack ahead of any version must not complete the handshake, since no common version
    // exists yet.
    Receive(node, NetMsgType::VERACK);
    EXPECT_FALSE(node.m_handshake_done);
    EXPECT_TRUE(Sent(node).empty());

    ReceiveVersion(node, PROTOCOL_VERSION);
    Sent(node);
    Receive(node, NetMsgType::PING, uint64_t{5});
    EXPECT_TRUE(Logged("Unsupported message \"ping\" prior to verack from peer="));
    // Between version and verack, sendheaders already takes effect although ping is still refused.
    Receive(node, NetMsgType::SENDHEADERS);
    EXPECT_TRUE(m_peerman->GetPeerRef(node.GetId())->m_wants_headers);
    Receive(node, NetMsgType::VERACK);
    Sent(node);

    Receive(node, NetMsgType::PING, uint64_t{5});
    EXPECT_EQ(Sent(node), std::vector<std::string>{"pong"});
    // The first four are real protocol message names that this dispatcher treats as unknown;
    // "pingx" shows that a name is matched whole, not by its prefix.
    for (const char* type : {"merkleblock", "cfilter", "cfheaders", "cfcheckpt", "pingx"}) {
        Receive(node, type);
        EXPECT_TRUE(Logged(std::string{"Unknown command \""} + type + "\" from peer=")) << type;
    }
    // The newline makes this a different type from "ping", hence unknown; the log shows the name
    // without it, so a peer cannot break up a log line.
    Receive(node, std::string{"pi\nng"});
    EXPECT_TRUE(Logged("Unknown command \"ping\" from peer="));
    Receive(node, NetMsgType::SENDADDRV2);
    EXPECT_TRUE(node.m_disconnect);
    EXPECT_TRUE(Logged("sendaddrv2 received after verack, disconnecting peer="));
}

TEST_F(PeermanHandshakeTest, PongsFinishPingsOrSayWhyNot)
{
    SetMockTime(std::chrono::seconds{1'700'000'000});
    CNode& node{AddNode(ConnectionType::INBOUND)};
    Handshake(node);
    PeerRef peer{m_peerman->GetPeerRef(node.GetId())};
    struct Case {
        const char* name;
        uint64_t outstanding;
        std::vector<uint8_t> payload;
        std::string problem; // empty: finished silently
        // Whether the pong ends the outstanding ping, setting its nonce to 0. Short and zero-nonce
        // pongs end it despite their problem; a mismatch leaves it waiting.
        bool finished;
    };
    // Lowest byte first, as the nonce is serialized: le(42) is 2a followed by seven zero bytes.
    const auto le = [](uint64_t v) {
        std::vector<uint8_t> b(8);
        for (int i = 0; i < 8; ++i) b[i] = uint8_t(v >> (8 * i));
        return b;
    };
    const std::vector<Case> cases{
        {"matching", 42, le(42), "", true},
        {"short", 42, {1, 2, 3, 4, 5, 6, 7}, "Short payload", true},
        {"unsolicited", 0, le(42), "Unsolicited pong without ping", false},
        {"mismatch", 42, le(43), "Nonce mismatch", false},
        {"zero", 42, le(0), "Nonce zero", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, a line logged for an earlier row could satisfy or spoil the checks of this
        // one.
        m_lines.clear();
        peer->m_ping_nonce = c.outstanding;
        peer->m_ping_sent_time = GetTime<std::chrono::microseconds>();
        DataStream payload{std::as_bytes(std::span{c.payload})};
        m_peerman->ProcessMessage(node, NetMsgType::PONG, payload,
                                  GetTime<std::chrono::microseconds>() + std::chrono::milliseconds{3}, m_stop);
        // The unsolicited row finishes nothing, yet its nonce was 0 from the start, hence the
        // second condition.
        EXPECT_EQ(peer->m_ping_nonce == 0, c.finished || c.outstanding == 0);
        if (c.problem.empty()) {
            EXPECT_FALSE(Logged("pong peer="));
        } else {
            EXPECT_TRUE(Logged("pong peer=" + std::to_string(node.GetId()) + ": " + c.problem)) << c.problem;
        }
    }
    // Only the last row's lines are left here, so "zero" must stay last. The nonces are printed in
    // hex: 42 is 2a.
    EXPECT_TRUE(Logged("2a expected, 0 received, 8 bytes"));
    // The matching pong was handed in 3 ms after the frozen send time, which is 3,000
    // microseconds.
    EXPECT_EQ(node.m_last_ping_time, 3000);
}

TEST_F(PeermanHandshakeTest, AFeeFilterOutsideTheMoneyRangeIsIgnored)
{
    CNode& node{AddNode(ConnectionType::INBOUND)};
    Handshake(node);
    TxAnnounceState* relay{m_peerman->GetPeerRef(node.GetId())->TxRelayState()};
    ASSERT_NE(relay, nullptr);
    struct Case {
        CAmount value;
        CAmount stored;
    };
    // The order of the rows matters: 5000 is stored first so that -1 and MAX_MONEY + 1 can be seen
    // to leave it alone. Both ends of the range, 0 and MAX_MONEY, are accepted.
    for (const Case& c : std::vector<Case>{{5000, 5000}, {-1, 5000}, {MAX_MONEY + 1, 5000}, {0, 0}, {MAX_MONEY, MAX_MONEY}}) {
        Receive(node, NetMsgType::FEEFILTER, c.value);
        EXPECT_EQ(relay->m_peer_feefilter, c.stored) << c.value;
    }
    EXPECT_TRUE(Logged("received: feefilter of 0.00005000 COIN/kvB from peer="));
}

TEST_F(PeermanHandshakeTest, AnOutboundPeerSendsVersionFirstAndWaitsForIt)
{
    SetMockTime(std::chrono::seconds{1'700'000'000});
    CNode& out{AddNode(ConnectionType::OUTBOUND_FULL_RELAY, PeermanTestService("8.8.8.8", 8333))};
    std::atomic<bool> interrupt{false};
    EXPECT_FALSE(m_peerman->ProcessMessages(out, interrupt)); // our version has not gone out
    m_peerman->SendMessages(out);
    const std::vector<unsigned char> version{LastPayload(out, NetMsgType::VERSION)};
    EXPECT_EQ(Sent(out), std::vector<std::string>{"version"});
    // Version, services, time, receiver services and the routable receiver address with its big-endian port.
    ASSERT_GE(version.size(), 46u);
    // Little-endian: 70016 is 0x011180, so the bytes are 80 11 01 and the fourth is zero.
    EXPECT_EQ(version[0] | (version[1] << 8) | (version[2] << 16), 70016);
    // The 16-byte address starts at 4 + 8 + 8 + 8 = 28. An IPv4 address is mapped into it, with ff
    // ff at 38 and 39 and its four bytes at 40 to 43; the port follows at 44.
    EXPECT_EQ(version[38], 0xff);
    EXPECT_EQ(version[40], 8);
    EXPECT_EQ(version[43], 8);
    EXPECT_EQ(version[44], 8333 >> 8);
    EXPECT_EQ(version[45], 8333 & 0xff);
    EXPECT_TRUE(Logged("send version message: version 70016, blocks=-1, txrelay=1, peer="));

    ReceiveVersion(out, PROTOCOL_VERSION);
    EXPECT_EQ(Sent(out), (std::vector<std::string>{"wtxidrelay", "sendaddrv2", "verack", "getaddr"}));
    Receive(out, NetMsgType::VERACK);
    EXPECT_TRUE(Logged("New outbound-full-relay detecting peer connected: version: 70016, blocks=0, peer="));
    Sent(out);

    // Pings: one at once (none was ever sent), the next after 120 s, a timeout after 1,200 s unanswered. The first
    // pass also starts headers sync and tells the peer our fee filter.
    m_peerman->SendMessages(out);
    EXPECT_EQ(Sent(out), (std::vector<std::string>{"ping", "getheaders", "feefilter"}));
    // No pong ever came, so the first ping is now 1,201 s old, one second past the limit.
    SetMockTime(std::chrono::seconds{1'700'000'000 + 1'201});
    m_peerman->SendMessages(out);
    EXPECT_TRUE(out.m_disconnect);
    EXPECT_TRUE(Logged("ping timeout: 1201.000000s, disconnecting peer="));
}

} // namespace
