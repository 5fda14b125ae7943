// Two full stacks in one process (connection manager with its threads, peer manager, regtest chainstate and
// mempool) joined over TCP on 127.0.0.1, and a bare connection manager with a recording events interface playing a
// raw peer that sends what it likes: the handshake, pings across intervals, the dispatcher's gates, a cut "version",
// an obsolete one, a late "wtxidrelay" and a connection to ourselves.

#include <connman/connman_test_util.h>
#include <peerman/peerman_fixture.h>
#include <util/regtest_chain.h>

#include <banman.h>
#include <net.h>
#include <net_processing.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using connman_test::ConnectManagers;
using connman_test::NodePair;
using connman_test::RecordingEvents;
using connman_test::TempDataDir;
using connman_test::TestConnman;
using connman_test::TestOptions;

/** The data directory of a stack, built before the parts that live in it. */
struct PeermanStackDir {
    TempDataDir m_datadir;
};

/** One node in the process: its chain, pool, books, connection manager and peer manager. */
struct PeermanStack : PeermanStackDir, peerman_test::PeermanNodeParts {
    CScheduler m_scheduler; // never started
    std::unique_ptr<TestConnman> m_connman;
    std::unique_ptr<PeerManager> m_peerman;

    PeermanStack() : PeermanNodeParts{m_datadir.NetDir()}
    {
        m_connman = std::make_unique<TestConnman>(FastRandomContext{}.Next64(), FastRandomContext{}.Next64(),
                                                  m_addrman, m_netgroupman, *m_params, /*network_active=*/true,
                                                  m_datadir.m_args);
        m_peerman = PeerManager::Create(*m_connman, m_addrman, m_banman.get(), *m_chainman, *m_pool, m_warnings, {});
        {
            // As start-up does once the chain is loaded.
            std::lock_guard<std::recursive_mutex> lock(cs_main);
            const CBlockIndex* tip{m_chainman->ActiveTip()};
            m_peerman->SetBestBlock(tip->nHeight, std::chrono::seconds{tip->BlockTime()});
        }
        m_connman->UsePrivateProcessingMutex(); // several managers run in this process
        CConnman::Options options{TestOptions(*m_peerman)};
        options.m_local_services = NODE_NETWORK | NODE_WITNESS | NODE_BLAKE2B;
        options.m_banman = m_banman.get();
        EXPECT_TRUE(m_connman->Start(m_scheduler, options));
    }
    ~PeermanStack()
    {
        m_connman->InterruptThreads();
        m_connman->JoinThreads();
        m_connman->StopNodes();
        m_connman.reset();
        m_peerman.reset();
    }
};

/** The raw peer: a bare manager whose events interface only records. */
struct RawPeer {
    TempDataDir m_datadir;
    NetGroupManager m_netgroupman{std::vector<bool>{}};
    AddrMan m_addrman{m_netgroupman, /*deterministic=*/true, /*consistency_check_ratio=*/0};
    RecordingEvents m_events;
    CScheduler m_scheduler;
    TestConnman m_connman{FastRandomContext{}.Next64(), FastRandomContext{}.Next64(), m_addrman, m_netgroupman,
                          CurrentChainParams(), /*network_active=*/true, m_datadir.m_args};

    RawPeer()
    {
        m_connman.UsePrivateProcessingMutex();
        EXPECT_TRUE(m_connman.Start(m_scheduler, TestOptions(m_events)));
    }
    ~RawPeer()
    {
        m_connman.InterruptThreads();
        m_connman.JoinThreads();
        for (CNode* node : m_held) node->Release();
        m_connman.StopNodes();
    }
    /** An outbound connection to `to` whose node stays alive until this peer stops: the test sends on it from its
     *  own thread, while this side's "net" thread would destroy it as soon as the other side hangs up (as it
     *  does after each rule the test breaks), so a send racing that hang-up would write to a freed node. */
    NodePair Connect(TestConnman& to)
    {
        const NodePair pair{ConnectManagers(m_connman, to, ConnectionType::OUTBOUND_FULL_RELAY)};
        m_held.push_back(pair.outbound->AddRef());
        return pair;
    }
    void Send(CNode* node, const std::string& type, const DataStream& payload = {})
    {
        CSerializedNetMsg msg;
        msg.m_type = type;
        const auto* begin{reinterpret_cast<const unsigned char*>(payload.data())};
        msg.data.assign(begin, begin + payload.size());
        m_connman.PushMessage(node, std::move(msg));
    }
    bool Got(NodeId id, const std::string& type)
    {
        for (const connman_test::ReceivedMessage& m : m_events.Received()) {
            if (m.node == id && m.type == type) return true;
        }
        return false;
    }

private:
    std::vector<CNode*> m_held;
};

class PeermanTwoStacksTest : public connman_test::ThreadedLogCapture
{
protected:
    void TearDown() override
    {
        SetMockTime(0);
        ThreadedLogCapture::TearDown();
    }
    static DataStream Version(int32_t version, uint64_t nonce = 0x1234)
    {
        return peerman_test::VersionPayload(version, NODE_NETWORK | NODE_WITNESS | NODE_BLAKE2B, nonce);
    }
};

TEST_F(PeermanTwoStacksTest, AManualPeerCompletesTheHandshakeAndKeepsPinging)
{
    PeermanStack a, b;
    const NodePair pair{ConnectManagers(*a.m_connman, *b.m_connman, ConnectionType::MANUAL)};
    ASSERT_TRUE(WaitForLog("New manual v3 peer connected: version: 70016, blocks=0, peer=0"));
    for (int i = 0; i < 600 && !(pair.outbound->m_handshake_done && pair.inbound->m_handshake_done); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds{10});
    }
    ASSERT_TRUE(pair.inbound->m_handshake_done);

    // Three ping intervals on the mock clock: each side pings and gets its pong, and nobody drops the link.
    const auto wait_for_pongs = [&](size_t count) {
        for (int i = 0; i < 2000 && CountLogged("received: pong (8 bytes) peer=0") < count; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds{10});
        }
        return CountLogged("received: pong (8 bytes) peer=0") >= count;
    };
    ASSERT_TRUE(wait_for_pongs(2)); // the first pings go out as the handshake completes
    int64_t now{GetTime<std::chrono::seconds>().count()};
    for (size_t round = 1; round <= 3; ++round) {
        now += 121;
        SetMockTime(std::chrono::seconds{now});
        b.m_connman->SignalMessageHandler();
        a.m_connman->SignalMessageHandler();
        ASSERT_TRUE(wait_for_pongs(2 + 2 * round)) << round;
    }
    // Finished pings were recorded (on the mock clock they take no time).
    EXPECT_EQ(pair.outbound->m_min_ping_time.load(), 0);
    EXPECT_EQ(pair.inbound->m_min_ping_time.load(), 0);
    EXPECT_FALSE(pair.outbound->m_disconnect);
    EXPECT_FALSE(pair.inbound->m_disconnect);
    NodeStateStats stats;
    EXPECT_TRUE(a.m_peerman->CopyNodeStateStats(pair.outbound->GetId(), stats));
    EXPECT_EQ(stats.m_starting_height, 0);
}

TEST_F(PeermanTwoStacksTest, ARawPeerMeetsTheGatesAndTheHonestStackStaysConnected)
{
    PeermanStack honest, target;
    RawPeer raw;
    const NodePair link{ConnectManagers(*honest.m_connman, *target.m_connman)};
    ASSERT_TRUE(WaitForLog("New outbound-full-relay v3 peer connected: version: 70016"));

    // "ping" before "version": dropped with its line, no "pong".
    // Nodes the target drops are destroyed by its "net" thread: what the checks need is read beforehand.
    const NodePair early{raw.Connect(*target.m_connman)};
    const std::string early_id{std::to_string(early.inbound->GetId())};
    DataStream nonce;
    nonce << uint64_t{99};
    raw.Send(early.outbound, NetMsgType::PING, nonce);
    ASSERT_TRUE(WaitForLog("non-version message before version handshake. Message \"ping\" from peer=" + early_id));

    // A cut "version": the loop logs the stream's failure and the connection stays.
    DataStream cut;
    cut << int32_t{70016} << uint32_t{1};
    raw.Send(early.outbound, NetMsgType::VERSION, cut);
    ASSERT_TRUE(WaitForLog("ProcessMessages(version, 8 bytes): Exception 'DataStream::read(): end of data"));
    EXPECT_FALSE(early.inbound->m_disconnect);
    EXPECT_FALSE(raw.Got(early.outbound->GetId(), NetMsgType::PONG));

    // The same connection can still introduce itself; then a late "wtxidrelay" drops it.
    raw.Send(early.outbound, NetMsgType::VERSION, Version(70016));
    raw.Send(early.outbound, NetMsgType::VERACK);
    raw.Send(early.outbound, NetMsgType::PING, nonce);
    ASSERT_TRUE(raw.m_events.WaitFor([&] {
        for (const auto& m : raw.m_events.m_received) {
            if (m.node == early.outbound->GetId() && m.type == NetMsgType::PONG) return true;
        }
        return false;
    }));
    raw.Send(early.outbound, NetMsgType::WTXIDRELAY);
    ASSERT_TRUE(WaitForLog("wtxidrelay received after verack, disconnecting peer=" + early_id));

    // An obsolete version.
    const NodePair old{raw.Connect(*target.m_connman)};
    const std::string old_id{std::to_string(old.inbound->GetId())};
    raw.Send(old.outbound, NetMsgType::VERSION, Version(31799));
    ASSERT_TRUE(WaitForLog("peer using obsolete version 31799, disconnecting peer=" + old_id));

    // Our own nonce: the target's outbound connection to the raw peer waits for its answer, and a "version" that
    // carries that connection's nonce arrives on an inbound one.
    const NodePair pending{ConnectManagers(*target.m_connman, raw.m_connman, ConnectionType::OUTBOUND_FULL_RELAY)};
    ASSERT_TRUE(WaitForLog("send version message: version 70016, blocks=0, txrelay=1, peer=" +
                           std::to_string(pending.outbound->GetId())));
    const NodePair self{raw.Connect(*target.m_connman)};
    raw.Send(self.outbound, NetMsgType::VERSION, Version(70016, pending.outbound->GetLocalNonce()));
    ASSERT_TRUE(WaitForLog("connected to self at "));

    // Misbehaviour from a local peer only disconnects it.
    const NodePair bad{raw.Connect(*target.m_connman)};
    const NodeId bad_id{bad.inbound->GetId()};
    const CAddress bad_addr{bad.inbound->m_addr};
    raw.Send(bad.outbound, NetMsgType::VERSION, Version(70016));
    raw.Send(bad.outbound, NetMsgType::VERACK);
    ASSERT_TRUE(WaitForLog("receive version message: /test:1.0/: version 70016, blocks=0"));
    for (int i = 0; i < 500 && !bad.inbound->m_handshake_done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds{10});
    target.m_peerman->UnitTestMisbehaving(bad_id);
    target.m_connman->SignalMessageHandler();
    ASSERT_TRUE(WaitForLog("Warning: disconnecting but not discouraging local peer " + std::to_string(bad_id)));
    EXPECT_FALSE(target.m_banman->IsDiscouragedAddress(bad_addr));

    std::this_thread::sleep_for(std::chrono::milliseconds{200});
    EXPECT_FALSE(link.outbound->m_disconnect);
    EXPECT_FALSE(link.inbound->m_disconnect);
    EXPECT_TRUE(link.inbound->m_handshake_done);
}

} // namespace

TEST_F(PeermanTwoStacksTest, AStackSyncsTheOtherOnesChainOverHeadersAndBlocks)
{
    PeermanStack a, b;
    regtest_chain::ChainBuilder builder{*a.m_params};
    const auto blocks{builder.Extend(builder.GenesisHash(), 40)};
    for (const auto& block : blocks) {
        bool new_block{false};
        ASSERT_TRUE(a.m_chainman->ProcessNewBlock(block, /*force_processing=*/true, /*min_pow_checked=*/true,
                                                  &new_block));
    }
    const uint256 tip{GetBlockIdentity(*blocks.back())};
    const NodePair pair{ConnectManagers(*b.m_connman, *a.m_connman, ConnectionType::MANUAL)};
    const auto synced{[&] {
        std::lock_guard<std::recursive_mutex> lock(cs_main);
        return b.m_chainman->ActiveTip()->GetBlockHash() == tip;
    }};
    for (int i = 0; i < 6000 && !synced(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds{10});
    ASSERT_TRUE(synced());
    EXPECT_FALSE(pair.outbound->m_disconnect);
    EXPECT_FALSE(pair.inbound->m_disconnect);
}
