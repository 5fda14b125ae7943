// Opening outbound connections and added nodes: two managers over 127.0.0.1 (one reached through an acceptor that
// hands its connections over as inbound nodes), a scripted resolver, and SOCKS5 proxies on 127.0.0.1.

#include <connman/outbound_test_util.h>
#include <net/net_test_util.h>

#include <addrman.h>
#include <net.h>
#include <netbase.h>

#include <gtest/gtest.h>

#include <thread>

using namespace connman_test;
using namespace outbound_test;

namespace {

/** The first node of the manager that satisfies `pred`, or null; valid while the node stays connected. */
CNode* FirstNodeOf(TestConnman& connman, const std::function<bool(const CNode&)>& pred)
{
    const TestConnman::NodesSnapshot snap{connman, /*shuffle=*/false};
    for (CNode* node : snap.Nodes()) {
        if (pred(*node)) return node;
    }
    return nullptr;
}

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds{20})
{
    const auto deadline{std::chrono::steady_clock::now() + timeout};
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds{10});
    }
    return true;
}

class OutboundConnect : public ThreadedLogCapture
{
protected:
    ManagerSetup m_a;
    ManagerSetup m_b{/*private_processing_mutex=*/true};
};

TEST_F(OutboundConnect, AddedNodeConnectsAsManualOverV3AndStaysWhenRemoved)
{
    InboundAcceptor acceptor{m_b.m_connman};
    const std::string dest{acceptor.Service().AddressPortText()};
    CConnman::Options a_options{TestOptions(m_a.m_events)};
    a_options.m_added_nodes = {dest};
    ASSERT_TRUE(m_a.Start(a_options));
    ASSERT_TRUE(m_b.Start(TestOptions(m_b.m_events)));

    CNode* out{nullptr};
    CNode* in{nullptr};
    ASSERT_TRUE(WaitUntil([&] {
        out = FirstNodeOf(m_a.m_connman, [](const CNode& n) { return n.IsManualConn(); });
        in = FirstNodeOf(m_b.m_connman, [](const CNode& n) { return n.IsInboundConn(); });
        return out && in && out->m_transport->TransportInfo().kind == TransportKind::V3 &&
               in->m_transport->TransportInfo().kind == TransportKind::V3;
    }));
    EXPECT_EQ(out->m_addr_name, dest);
    EXPECT_TRUE(WaitForLog("trying v3 connection " + dest + " lastseen=0.0hrs"));

    const std::vector<AddedNodeStatus> a_info{m_a.m_connman.AddedNodesInfo(/*include_connected=*/true)};
    ASSERT_EQ(a_info.size(), 1U);
    EXPECT_TRUE(a_info[0].m_is_connected);
    EXPECT_FALSE(a_info[0].m_is_inbound);
    EXPECT_EQ(a_info[0].m_resolved, acceptor.Service());
    EXPECT_TRUE(m_a.m_connman.AddedNodesInfo(/*include_connected=*/false).empty());

    // On the accepting side the same peer, added by its address, shows as connected inbound.
    ASSERT_TRUE(m_b.m_connman.AddManualNode({in->m_addr.AddressPortText(), true}));
    const std::vector<AddedNodeStatus> b_info{m_b.m_connman.AddedNodesInfo(/*include_connected=*/true)};
    ASSERT_EQ(b_info.size(), 1U);
    EXPECT_TRUE(b_info[0].m_is_connected);
    EXPECT_TRUE(b_info[0].m_is_inbound);

    // Removing the entry leaves the connection open; a second removal finds nothing.
    EXPECT_TRUE(m_a.m_connman.RemoveManualNode(dest));
    EXPECT_FALSE(m_a.m_connman.RemoveManualNode(dest));
    std::this_thread::sleep_for(std::chrono::milliseconds{300});
    EXPECT_EQ(m_a.m_connman.CountNodes(CConnman::CONNECTIONS_OUT), 1U);
    // 127.0.0.1 is not publicly routable: the manual connection counts there.
    EXPECT_EQ(m_a.m_connman.NetworkConnCount(out->m_addr.ReachableNetwork()), 1);
}

TEST(AddedNodes, DuplicateRules)
{
    ManagerSetup setup;
    CConnman& connman{setup.m_connman};
    const std::string port{ToString(CurrentChainParams().DefaultPort())};
    struct Row {
        std::string dest;
        bool added;
    };
    const Row rows[]{
        {"1.2.3.4:" + port, true},
        {"1.2.3.4", false}, // the same service with the default port
        {"5.6.7.8:1000", true},
        {"5.6.7.8:2000", true},
        {"[fc00::1]:1000", true},
        {"[fc00::1]:2000", false}, // CJDNS has no ports: the same address
        {"node.example", true},
        {"node.example", false},
        {"NODE.example", true},    // texts compare byte for byte
    };
    for (const Row& row : rows) EXPECT_EQ(connman.AddManualNode({row.dest, true}), row.added) << row.dest;
    EXPECT_FALSE(connman.RemoveManualNode("Node.Example"));
    EXPECT_TRUE(connman.RemoveManualNode("node.example"));
    EXPECT_EQ(connman.AddedNodesInfo(/*include_connected=*/true).size(), 5U);
}

TEST(AddedNodes, AutomaticConnectionsAvoidThemUntilTwentyFourEntries)
{
    ManagerSetup setup;
    CConnman& connman{setup.m_connman};
    const CService peer{RoutableV4(1)};
    ASSERT_TRUE(connman.AddManualNode({peer.AddressText(), true}));
    EXPECT_TRUE(connman.IsManualNodeAddress(CAddress{peer, NODE_NONE}));
    EXPECT_FALSE(connman.IsManualNodeAddress(CAddress{RoutableV4(2), NODE_NONE}));
    for (uint8_t i = 10; i < 33; ++i) ASSERT_TRUE(connman.AddManualNode({RoutableV4(i).AddressPortText(), true}));
    EXPECT_FALSE(connman.IsManualNodeAddress(CAddress{peer, NODE_NONE}));
}

class ConnectNodeTest : public NetLogged
{
protected:
    ManagerSetup m_setup;
    TestConnman& m_connman{m_setup.m_connman};

    void SetUp() override
    {
        NetLogged::SetUp();
        // Stopping a manager (earlier tests) raises the process-wide proxy interrupt; these tests use proxies.
        g_proxy_interrupt.Reset();
        m_logger.EnableCategoryFlags(VNLog::PROXY);
    }

    CNode* Connect(const char* dest, bool use_v2 = true, ConnectionType type = ConnectionType::MANUAL)
    {
        return m_connman.ConnectNode(CAddress{}, dest, /*count_failure=*/false, type, use_v2);
    }
};

TEST_F(ConnectNodeTest, ResolverResultsAreCheckedBeforeAnyConnection)
{
    const CService taken{RoutableV4(3)};
    ScriptedResolver resolver{{{"bad.test", {net_test::V4("0.0.0.0")}}, {"taken.test", {taken}}}};
    EXPECT_EQ(Connect("bad.test"), nullptr);
    EXPECT_TRUE(Logged("Resolver returned invalid address 0.0.0.0:" + ToString(CurrentChainParams().DefaultPort()) +
                       " for bad.test"));

    CNode* existing{MakeSocketlessNode(m_connman, taken, ConnectionType::OUTBOUND_FULL_RELAY)};
    m_connman.AddTestNode(*existing);
    EXPECT_EQ(Connect("taken.test:8333"), nullptr);
    EXPECT_TRUE(Logged("Not opening a connection to taken.test:8333, already connected to " + taken.AddressPortText()));
    // Without a destination the address itself is checked.
    EXPECT_EQ(m_connman.ConnectNode(CAddress{taken, NODE_NONE}, nullptr, false, ConnectionType::MANUAL, true), nullptr);
    EXPECT_TRUE(Logged("Failed to open new connection, already connected"));
}

TEST_F(ConnectNodeTest, UnresolvedNameGoesThroughTheNameProxy)
{
    ScriptedResolver resolver;
    RecordingSocks5 socks;
    ASSERT_TRUE(SetNameProxyInfo(socks.AsProxy()));
    CNode* node{Connect("hidden.test:4321")};
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->m_addr_name, "hidden.test:4321");
    EXPECT_FALSE(node->m_addr.HasUsableBytes());
    const std::vector<std::pair<std::string, uint16_t>> expected{{"hidden.test", 4321}};
    EXPECT_EQ(socks.Requests(), expected);
    // With a name proxy no name is looked up here: the proxy resolves it.
    for (const std::string& query : resolver.Lookups()) EXPECT_NE(query, "hidden.test");
    delete node;

    // The port defaults to the network's when the text has none.
    CNode* second{Connect("other.test")};
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(socks.Requests().back(), std::make_pair(std::string{"other.test"}, CurrentChainParams().DefaultPort()));
    delete second;
}

TEST_F(ConnectNodeTest, V2OnlyClearnetSkipsPlainTargetsButNotOnion)
{
    CConnman::Options options{TestOptions(m_setup.m_events)};
    options.m_v2_only_clearnet = true;
    m_connman.ApplyOptions(options);
    ScriptedResolver resolver;
    RecordingSocks5 onion_proxy;
    ASSERT_TRUE(SetNetworkProxy(NET_ONION, onion_proxy.AsProxy()));
    // Were a clear-net target not skipped, it would meet a closed port on 127.0.0.1, never the address itself.
    const Proxy dead_end{CService{net_test::V4("127.0.0.1"), net_test::ClosedLoopbackPort()}};
    ASSERT_TRUE(SetNetworkProxy(NET_IPV4, dead_end));
    ASSERT_TRUE(SetNetworkProxy(NET_IPV6, dead_end));
    struct Row {
        std::string dest;
        std::string skipped_text; //!< the target in the skip line
    };
    const Row rows[]{
        {"23.1.0.1:8333", "23.1.0.1:8333"},
        {"[2a01:4f8::1]:8333", "[2a01:4f8::1]:8333"},
        {"[2002:1701:1::1]:8333", "[2002:1701:1::1]:8333"}, // 6to4: carries 23.1.0.1
        {"[::ffff:23.1.0.1]:8333", "23.1.0.1:8333"},
        {"unresolved.test:8333", "[::]:0"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(Connect(row.dest.c_str(), /*use_v2=*/false), nullptr) << row.dest;
        EXPECT_TRUE(Logged("skipping v1 connection to " + row.skipped_text + " (-v2onlyclearnet)")) << row.dest;
    }
    EXPECT_FALSE(Logged("Using proxy: " + dead_end.Text()));
    EXPECT_TRUE(onion_proxy.Requests().empty());

    const std::string onion{net_test::ONION_NAME + ":9999"};
    CNode* node{Connect(onion.c_str(), /*use_v2=*/false)};
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(onion_proxy.Requests().back(), std::make_pair(net_test::ONION_NAME, uint16_t{9999}));
    EXPECT_TRUE(node->m_addr.IsTor());
    delete node;

    // The rule itself: clear-net addresses and unresolved names only.
    EXPECT_FALSE(m_connman.RequiresEncryptedTransport(net_test::Named(net_test::ONION_NAME), "name.test"));
    EXPECT_TRUE(m_connman.RequiresEncryptedTransport(CNetAddr{}, "name.test"));
    EXPECT_FALSE(m_connman.RequiresEncryptedTransport(CNetAddr{}, ""));
}

TEST_F(ConnectNodeTest, AttemptsAreRecordedUnlessTheProxyFailed)
{
    ScriptedResolver resolver;
    const CService target{RoutableV4(4)};
    ASSERT_TRUE(m_setup.m_addrman.Add({CAddress{target, NODE_NETWORK}}, net_test::V4("23.99.0.1")));
    const auto last_try = [&] { return m_setup.m_addrman.Select().second; };
    ASSERT_EQ(last_try(), NodeSeconds{});

    // The proxy itself cannot be reached: no attempt is recorded.
    ASSERT_TRUE(SetNetworkProxy(NET_IPV4, Proxy{CService{net_test::V4("127.0.0.1"), net_test::ClosedLoopbackPort()}}));
    EXPECT_EQ(m_connman.ConnectNode(CAddress{target, NODE_NETWORK}, nullptr, true, ConnectionType::OUTBOUND_FULL_RELAY, true), nullptr);
    EXPECT_EQ(last_try(), NodeSeconds{});

    // The proxy is reached but cannot reach the target: an attempt.
    RecordingSocks5 refusing{/*reply_code=*/5};
    ASSERT_TRUE(SetNetworkProxy(NET_IPV4, refusing.AsProxy()));
    SetMockTime(std::chrono::seconds{1'800'000'000});
    EXPECT_EQ(m_connman.ConnectNode(CAddress{target, NODE_NETWORK}, nullptr, true, ConnectionType::OUTBOUND_FULL_RELAY, true), nullptr);
    EXPECT_EQ(refusing.Requests().size(), 1U);
    EXPECT_EQ(last_try(), NodeSeconds{std::chrono::seconds{1'800'000'000}});
}

TEST_F(ConnectNodeTest, OpenConnectionRefusalsAndRequestLimits)
{
    ScriptedResolver resolver;
    m_connman.MakeOutboundSemaphore();
    const int free_slots{m_connman.OutboundSemaphore()->FreeSlots()};
    const CService peer{RoutableV4(5)};
    CNode* existing{MakeSocketlessNode(m_connman, peer, ConnectionType::BLOCK_RELAY)};
    m_connman.AddTestNode(*existing);
    // Already connected, by address and by its address text as a name: nothing is attempted.
    m_connman.OpenConnection(CAddress{peer, NODE_NONE}, false, SemaphoreGrant{}, nullptr, ConnectionType::FEELER, true);
    m_connman.OpenConnection(CAddress{}, false, SemaphoreGrant{}, peer.AddressPortText().c_str(), ConnectionType::MANUAL, true);
    EXPECT_FALSE(Logged("trying v3 connection"));
    EXPECT_EQ(m_connman.CountNodes(CConnman::CONNECTIONS_ALL), 1U);

    EXPECT_FALSE(m_connman.RequestConnection("127.0.0.1:1", ConnectionType::MANUAL, true));
    EXPECT_FALSE(m_connman.RequestConnection("127.0.0.1:1", ConnectionType::INBOUND, true));
    // The block-relay-only target (2 here with 10 connections allowed: min(2, 10 - 8)) counts live peers only.
    CNode* second{MakeSocketlessNode(m_connman, RoutableV4(6), ConnectionType::BLOCK_RELAY)};
    m_connman.AddTestNode(*second);
    const std::string closed{"127.0.0.1:" + ToString(net_test::ClosedLoopbackPort())};
    EXPECT_FALSE(m_connman.RequestConnection(closed, ConnectionType::BLOCK_RELAY, true));
    second->m_is_stale_outbound = true;
    EXPECT_TRUE(m_connman.RequestConnection(closed, ConnectionType::BLOCK_RELAY, true));
    EXPECT_TRUE(Logged("trying v3 connection " + closed));
    // The failed attempt gave its slot back.
    EXPECT_EQ(m_connman.OutboundSemaphore()->FreeSlots(), free_slots);
}

TEST(ConnectNodeHelpers, DefaultPortAndRandomizerDomains)
{
    ManagerSetup setup;
    TestConnman& connman{setup.m_connman};
    EXPECT_EQ(connman.DefaultPortFor(net_test::I2P_NAME), 0);
    EXPECT_EQ(connman.DefaultPortFor(net_test::ONION_NAME), CurrentChainParams().DefaultPort());
    EXPECT_EQ(connman.DefaultPortFor("1.2.3.4"), CurrentChainParams().DefaultPort());
    // Different ids give unrelated streams; one id is stable.
    EXPECT_NE(connman.DeterministicRandomizer(1).Finalize(), connman.DeterministicRandomizer(2).Finalize());
    EXPECT_EQ(connman.DeterministicRandomizer(7).Finalize(), connman.DeterministicRandomizer(7).Finalize());
    // Addresses of one group share the keyed group; another group differs.
    EXPECT_EQ(connman.KeyedNetGroupOf(RoutableV4(9, 1)), connman.KeyedNetGroupOf(RoutableV4(9, 200)));
    EXPECT_NE(connman.KeyedNetGroupOf(RoutableV4(9, 1)), connman.KeyedNetGroupOf(RoutableV4(10, 1)));
}

} // namespace
