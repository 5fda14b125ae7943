// Two connection managers in one process over real TCP connections on 127.0.0.1, each with its "net" and
// "msghand" threads and a recording peer manager: the encrypted handshake, messages both ways, disconnection while
// the message handler holds the node, the send bound, oversized messages, and peers that misbehave on the wire.

#include <connman/connman_test_util.h>

#include <net.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <future>
#include <thread>

using namespace connman_test;

namespace {

class TwoManagers : public ThreadedLogCapture
{
protected:
    ManagerSetup m_a;
    ManagerSetup m_b{/*private_processing_mutex=*/true};

    void StartBoth()
    {
        ASSERT_TRUE(m_a.Start(TestOptions(m_a.m_events)));
        ASSERT_TRUE(m_b.Start(TestOptions(m_b.m_events)));
    }

    /** Waits until both transports of the pair run V3. */
    static bool WaitForV3(CNode& a, CNode& b)
    {
        for (int i = 0; i < 2000; ++i) {
            if (a.m_transport->TransportInfo().kind == TransportKind::V3 &&
                b.m_transport->TransportInfo().kind == TransportKind::V3) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds{10});
        }
        return false;
    }

    /** A pair over V3 after which A's threads stop, so that the test thread alone sends on A and sees every
     *  wake-up A gets; B keeps reading. */
    NodePair ConnectThenStopA()
    {
        StartBoth();
        const NodePair pair{ConnectManagers(m_a.m_connman, m_b.m_connman)};
        EXPECT_TRUE(WaitForV3(*pair.outbound, *pair.inbound));
        m_a.m_connman.InterruptThreads();
        m_a.m_connman.JoinThreads();
        return pair;
    }

    static NodeStats StatsOf(TestConnman& connman, NodeId id)
    {
        std::vector<NodeStats> all;
        connman.CollectNodeStats(all);
        for (const NodeStats& s : all) {
            if (s.nodeid == id) return s;
        }
        ADD_FAILURE() << "no node " << id;
        return {};
    }

    static size_t ReceivedFrom(RecordingEvents& events, NodeId id)
    {
        size_t n{0};
        for (const ReceivedMessage& m : events.m_received) n += m.node == id;
        return n;
    }
};

TEST_F(TwoManagers, HandshakeMessagesInOrderAndByteCounts)
{
    StartBoth();
    const NodePair pair{ConnectManagers(m_a.m_connman, m_b.m_connman)};
    const NodeId a_id{pair.outbound->GetId()}, b_id{pair.inbound->GetId()};
    EXPECT_EQ(m_a.m_events.Initialized(a_id), 1);
    EXPECT_EQ(m_b.m_events.m_services & NODE_P2P_V3, uint64_t{NODE_P2P_V3});

    // Queued before the handshake finished: they wait in the send queue and go out in order afterwards.
    const std::vector<std::pair<std::string, size_t>> a_to_b{{"ping", 8}, {"inv", 37}, {"tx", 300}, {"ping", 8}, {"headers", 81}};
    for (size_t i = 0; i < a_to_b.size(); ++i) {
        m_a.m_connman.PushMessage(pair.outbound, PatternMessage(a_to_b[i].first, a_to_b[i].second, uint8_t(i)));
    }
    ASSERT_TRUE(WaitForV3(*pair.outbound, *pair.inbound));
    for (size_t i = 0; i < 3; ++i) m_b.m_connman.PushMessage(pair.inbound, PatternMessage("pong", 8, uint8_t(i)));

    ASSERT_TRUE(m_b.m_events.WaitFor([&] { return ReceivedFrom(m_b.m_events, b_id) == a_to_b.size(); }));
    ASSERT_TRUE(m_a.m_events.WaitFor([&] { return ReceivedFrom(m_a.m_events, a_id) == 3; }));
    const auto at_b{m_b.m_events.Received()};
    for (size_t i = 0; i < a_to_b.size(); ++i) {
        EXPECT_EQ(at_b[i].type, a_to_b[i].first);
        EXPECT_EQ(at_b[i].payload, PatternMessage(a_to_b[i].first, a_to_b[i].second, uint8_t(i)).data);
    }
    const auto at_a{m_a.m_events.Received()};
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(at_a[i].payload, PatternMessage("pong", 8, uint8_t(i)).data);

    const NodeStats sa{StatsOf(m_a.m_connman, a_id)}, sb{StatsOf(m_b.m_connman, b_id)};
    EXPECT_EQ(sa.m_transport_type, TransportKind::V3);
    EXPECT_EQ(sb.m_transport_type, TransportKind::V3);
    EXPECT_EQ(sa.m_session_id.size(), 64u);
    EXPECT_EQ(sa.m_session_id, sb.m_session_id);
    EXPECT_FALSE(sa.fInbound);
    EXPECT_TRUE(sb.fInbound);
    // The sender counts the bytes it wrote (a short-id prefix of 9 bytes, the payload, 25 bytes of one frame); the
    // receiver counts each message as its payload plus 25.
    std::map<std::string, uint64_t> written, accounted;
    for (const auto& [type, size] : a_to_b) {
        written[type] += size + 9 + 25;
        accounted[type] += size + 25;
    }
    for (const auto& [type, bytes] : written) {
        EXPECT_EQ(sa.mapSendBytesPerMsgType.at(type), bytes) << type;
        EXPECT_EQ(sb.mapRecvBytesPerMsgType.at(type), accounted.at(type)) << type;
    }
    EXPECT_EQ(sb.mapSendBytesPerMsgType.at("pong"), 3u * (8 + 9 + 25));
    EXPECT_EQ(sa.mapRecvBytesPerMsgType.at("pong"), 3u * (8 + 25));
    EXPECT_EQ(sa.nSendBytes, sb.nRecvBytes);
    EXPECT_GE(m_a.m_connman.SentByteTotal(), sa.nSendBytes);
    EXPECT_GE(m_b.m_connman.ReceivedByteTotal(), sb.nRecvBytes);
}

TEST_F(TwoManagers, DisconnectWhileTheMessageHandlerHoldsTheNode)
{
    std::promise<void> entered, release;
    std::shared_future<void> released{release.get_future().share()};
    std::atomic<bool> hold{false};
    m_b.m_events.m_process_hook = [&](CNode&) {
        if (hold.exchange(false)) {
            entered.set_value();
            released.wait();
        }
    };
    StartBoth();
    const NodePair pair{ConnectManagers(m_a.m_connman, m_b.m_connman)};
    const NodeId a_id{pair.outbound->GetId()}, b_id{pair.inbound->GetId()};
    ASSERT_TRUE(WaitForV3(*pair.outbound, *pair.inbound));

    hold = true;
    entered.get_future().wait(); // the "msghand" snapshot holds a reference to B's node now
    EXPECT_TRUE(m_b.m_connman.DisconnectNode(b_id));
    for (int i = 0; i < 1000 && m_b.m_connman.ParkedCount() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds{5});
    EXPECT_EQ(m_b.m_connman.ParkedCount(), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds{200}); // several passes of the "net" thread
    EXPECT_EQ(m_b.m_events.Finalized(b_id), 0);
    release.set_value();
    EXPECT_TRUE(m_b.m_events.WaitFor([&] { return m_b.m_events.m_finalized[b_id] == 1; }));
    // The other side sees the connection close and lets its node go too.
    EXPECT_TRUE(m_a.m_events.WaitFor([&] { return m_a.m_events.m_finalized[a_id] == 1; }));
    EXPECT_TRUE(WaitForLog("socket closed, disconnecting peer=" + std::to_string(a_id)));
    m_a.m_connman.InterruptThreads();
    m_a.m_connman.JoinThreads();
    m_a.m_connman.StopNodes();
    m_b.m_connman.InterruptThreads();
    m_b.m_connman.JoinThreads();
    m_b.m_connman.StopNodes();
    EXPECT_EQ(m_a.m_events.Finalized(a_id), 1);
    EXPECT_EQ(m_b.m_events.Finalized(b_id), 1);
    EXPECT_EQ(m_a.m_events.Initialized(a_id), 1);
}

TEST_F(TwoManagers, OversizedTxIsDroppedAndTheConnectionStays)
{
    StartBoth();
    const NodePair pair{ConnectManagers(m_a.m_connman, m_b.m_connman)};
    ASSERT_TRUE(WaitForV3(*pair.outbound, *pair.inbound));
    m_a.m_connman.PushMessage(pair.outbound, PatternMessage("tx", 4'000'001));
    m_a.m_connman.PushMessage(pair.outbound, PatternMessage("ping", 8));
    EXPECT_TRUE(WaitForLog(textformat::format("dropping oversized tx (4000001 bytes) for peer=%d\n", pair.outbound->GetId())));
    ASSERT_TRUE(m_b.m_events.WaitFor([&] { return !m_b.m_events.m_received.empty(); }));
    const auto received{m_b.m_events.Received()};
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].type, "ping");
    EXPECT_FALSE(pair.outbound->m_disconnect);
    EXPECT_FALSE(pair.inbound->m_disconnect);
}

TEST_F(TwoManagers, SendBoundPausesOnceAndKeepsTheTime)
{
    // No threads: the handshake never runs, so every message stays queued.
    CConnman::Options options{TestOptions(m_a.m_events)};
    options.nSendBufferMaxSize = 1'000'000;
    m_a.m_connman.ApplyOptions(options);
    const NodePair pair{ConnectManagers(m_a.m_connman, m_b.m_connman)};
    SetMockTime(1'700'000'000);
    m_a.m_connman.PushMessage(pair.outbound, PatternMessage("block", 600'000));
    EXPECT_FALSE(pair.outbound->m_pause_send);
    m_a.m_connman.PushMessage(pair.outbound, PatternMessage("block", 600'000));
    EXPECT_TRUE(pair.outbound->m_pause_send);
    EXPECT_EQ(pair.outbound->m_send_full_since, int64_t{1'700'000'000} * 1'000'000);
    SetMockTime(1'700'000'005);
    m_a.m_connman.PushMessage(pair.outbound, PatternMessage("block", 600'000));
    EXPECT_TRUE(pair.outbound->m_pause_send);
    EXPECT_EQ(pair.outbound->m_send_full_since, int64_t{1'700'000'000} * 1'000'000);
    {
        std::lock_guard<std::mutex> lock{pair.outbound->m_send_mutex};
        EXPECT_EQ(pair.outbound->m_send_queue.size(), 3u);
    }
    SetMockTime(0);
}

/** Caps the kernel's send buffer of the node's socket, so that a large message is written in parts whatever the
 *  loopback would take at once. */
void CapSocketSendBuffer(CNode& node)
{
    const int bytes{64 * 1024};
    std::lock_guard<std::mutex> lock{node.m_sock_mutex};
    ASSERT_EQ(node.m_sock->SetSockOpt(SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes)), 0);
}

TEST_F(TwoManagers, DrainingAFullSendBufferWakesTheMessageHandler)
{
    // While the buffer is full the handler reads no requests of the peer; once it drains, the handler must hear of
    // it rather than sleep on.
    const NodePair pair{ConnectThenStopA()};
    CConnman::Options options{TestOptions(m_a.m_events)};
    options.nSendBufferMaxSize = 1'000'000;
    m_a.m_connman.ApplyOptions(options);
    CapSocketSendBuffer(*pair.outbound);
    // Over the bound and more than the socket takes at once.
    m_a.m_connman.PushMessage(pair.outbound, PatternMessage("block", 3'500'000));
    ASSERT_TRUE(pair.outbound->m_pause_send);
    (void)m_a.m_connman.TakeMessageHandlerWake();

    bool drained{false};
    for (int i = 0; i < 2000 && !drained; ++i) {
        {
            std::lock_guard<std::mutex> lock{pair.outbound->m_send_mutex};
            m_a.m_connman.SocketSendData(*pair.outbound);
            drained = !pair.outbound->m_pause_send;
        }
        // A pass that leaves the buffer full is no news for the handler.
        if (!drained) {
            EXPECT_FALSE(m_a.m_connman.TakeMessageHandlerWake());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{5});
    }
    ASSERT_TRUE(drained);
    EXPECT_TRUE(m_a.m_connman.TakeMessageHandlerWake());
}

TEST_F(TwoManagers, SendThatLeavesBytesOverWakesTheSocketThread)
{
    // The socket thread began its wait before the message was queued, so it does not watch the socket for writing:
    // the rest of a partly written message would wait for the wait's timeout unless the sender wakes it.
    const NodePair pair{ConnectThenStopA()};
    (void)m_a.m_connman.TakeSocketHandlerWake();
    CapSocketSendBuffer(*pair.outbound);

    m_a.m_connman.PushMessage(pair.outbound, PatternMessage("ping", 8));
    EXPECT_FALSE(m_a.m_connman.TakeSocketHandlerWake()); // written whole at once: nothing for the thread
    m_a.m_connman.PushMessage(pair.outbound, PatternMessage("block", 3'500'000));
    {
        std::lock_guard<std::mutex> lock{pair.outbound->m_send_mutex};
        ASSERT_FALSE(pair.outbound->m_transport->PendingSendBytes(false).bytes.empty()); // more than a socket takes
    }
    EXPECT_TRUE(m_a.m_connman.TakeSocketHandlerWake());
}

/** A peer on a raw socket with its own transport, driven by the test thread. */
class RawPeer
{
public:
    explicit RawPeer(std::unique_ptr<Sock> sock) : m_sock{std::move(sock)} {}

    /** Sends everything the transport has, then reads what arrives within `wait`. False on a refused stream. */
    bool Pump(std::chrono::milliseconds wait = std::chrono::milliseconds{20})
    {
        SendAll();
        Sock::EventMask ready{0};
        if (!m_sock->Wait(wait, Sock::READABLE, &ready) || !(ready & Sock::READABLE)) return true;
        uint8_t buf[65536];
        const ssize_t n{m_sock->Recv(buf, sizeof(buf), 0)};
        if (n <= 0) return n == 0 ? false : true;
        std::span<const uint8_t> bytes{buf, size_t(n)};
        while (!bytes.empty()) {
            if (!m_transport.FeedReceivedBytes(bytes)) return false;
            if (m_transport.HasCompleteMessage()) m_transport.GetReceivedMessage(std::chrono::microseconds{0});
        }
        return true;
    }
    bool HandshakeDone() const { return m_transport.TransportInfo().kind == TransportKind::V3; }
    /** The bytes of one message, not sent. */
    std::vector<uint8_t> MessageBytes(CSerializedNetMsg msg)
    {
        SendAll();
        EXPECT_TRUE(m_transport.QueueMessageToSend(msg));
        const PendingBytes pending{m_transport.PendingSendBytes(false)};
        std::vector<uint8_t> bytes(pending.bytes.begin(), pending.bytes.end());
        m_transport.MarkBytesSent(bytes.size());
        return bytes;
    }
    void SendRaw(std::span<const uint8_t> bytes)
    {
        size_t off{0};
        while (off < bytes.size()) {
            Sock::EventMask ready{0};
            ASSERT_TRUE(m_sock->Wait(std::chrono::seconds{5}, Sock::WRITABLE, &ready));
            const ssize_t n{m_sock->Send(bytes.data() + off, bytes.size() - off, 0)};
            if (n > 0) off += size_t(n);
        }
    }
    /** Closes with a reset instead of an orderly shutdown. */
    void Reset()
    {
        const linger lin{1, 0};
        EXPECT_EQ(m_sock->SetSockOpt(SOL_SOCKET, SO_LINGER, &lin, sizeof(lin)), 0);
        m_sock.reset();
    }

private:
    void SendAll()
    {
        const PendingBytes pending{m_transport.PendingSendBytes(false)};
        std::vector<uint8_t> bytes(pending.bytes.begin(), pending.bytes.end());
        m_transport.MarkBytesSent(bytes.size());
        SendRaw(bytes);
    }

    std::unique_ptr<Sock> m_sock;
    V2Transport m_transport{/*nodeid=*/999, /*initiating=*/true};
};

/** Adds the accepting end of a new loopback connection to `connman` as an inbound node; the other end is returned. */
std::unique_ptr<Sock> AddRawInbound(TestConnman& connman, NodeId& id)
{
    LoopbackPair pair{MakeLoopbackPair()};
    FastRandomContext rng;
    id = connman.NextNodeId();
    auto* node{new CNode(id, std::shared_ptr<Sock>(std::move(pair.accepted)), CAddress{pair.connecting_addr, NODE_NONE},
                         0, rng.Next64(), pair.accepted_addr, "", ConnectionType::INBOUND, false, 0,
                         FloodOptions(connman.ReceiveFloodSize()))};
    connman.AddTestNode(*node);
    return std::move(pair.connecting);
}

TEST_F(TwoManagers, RandomBytesAndAResetMidMessageDisconnectOnlyThatPeer)
{
    StartBoth();
    const NodePair good{ConnectManagers(m_a.m_connman, m_b.m_connman)};
    ASSERT_TRUE(WaitForV3(*good.outbound, *good.inbound));

    // Random bytes: no garbage terminator within the allowed garbage length.
    NodeId noise_id;
    RawPeer noise{AddRawInbound(m_b.m_connman, noise_id)};
    std::vector<uint8_t> random(6000);
    FastRandomContext{}.FillBytes(random);
    noise.SendRaw(random);
    EXPECT_TRUE(WaitForLog("receiving message bytes failed, disconnecting peer=" + std::to_string(noise_id)));
    EXPECT_TRUE(m_b.m_events.WaitFor([&] { return m_b.m_events.m_finalized[noise_id] == 1; }));

    // A peer that completes the handshake, sends half a message and resets the connection.
    NodeId reset_id;
    RawPeer resetter{AddRawInbound(m_b.m_connman, reset_id)};
    for (int i = 0; i < 500 && !resetter.HandshakeDone(); ++i) ASSERT_TRUE(resetter.Pump());
    ASSERT_TRUE(resetter.HandshakeDone());
    const auto bytes{resetter.MessageBytes(PatternMessage("tx", 5000))};
    resetter.SendRaw(std::span(bytes).first(bytes.size() / 2));
    std::this_thread::sleep_for(std::chrono::milliseconds{100});
    resetter.Reset();
    EXPECT_TRUE(WaitForLog("socket recv error, disconnecting peer=" + std::to_string(reset_id) + ": "));
    EXPECT_TRUE(m_b.m_events.WaitFor([&] { return m_b.m_events.m_finalized[reset_id] == 1; }));

    // The good connection still carries messages.
    m_a.m_connman.PushMessage(good.outbound, PatternMessage("ping", 8));
    EXPECT_TRUE(m_b.m_events.WaitFor([&] {
        for (const ReceivedMessage& m : m_b.m_events.m_received) {
            if (m.node == good.inbound->GetId() && m.type == "ping") return true;
        }
        return false;
    }));
    EXPECT_FALSE(good.inbound->m_disconnect);
}

} // namespace
