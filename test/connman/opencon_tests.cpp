// The "opencon" thread over a prepared address book: its connections are recorded instead of dialled, mock time
// drives the timed rules.

#include <connman/outbound_test_util.h>
#include <net/net_test_util.h>

#include <addrman.h>
#include <net.h>
#include <netbase.h>
#include <netgroup.h>
#include <scheduler.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <thread>

using namespace connman_test;
using namespace outbound_test;

namespace {

constexpr uint64_t FULL_SERVICES{NODE_NETWORK | NODE_WITNESS | NODE_BLAKE2B};
constexpr int64_t OPENCON_MOCK_START{1'800'000'000};

/** A peer manager that wants NODE_NETWORK of automatic peers, as the real one does; nothing else happens. */
class DesiringNetwork final : public NetEventsInterface
{
public:
    void InitializeNode(CNode&, uint64_t) override {}
    void FinalizeNode(CNode&) override {}
    bool HasAllDesirableServiceFlags(uint64_t services) const override { return services & NODE_NETWORK; }
    bool ProcessMessages(CNode&, std::atomic<bool>&) override { return false; }
    void SendMessages(CNode&) override {}
};

/** A recording manager with `max_connections`, automatic outbound on, and its "opencon" thread run by the test. */
class Opencon : public ThreadedLogCapture
{
protected:
    TempDataDir m_datadir;
    NetGroupManager m_netgroup{std::vector<bool>{}};
    AddrMan m_addrman{m_netgroup, /*deterministic=*/true, /*consistency_check_ratio=*/0};
    DesiringNetwork m_events;
    std::unique_ptr<RecordingConnman> m_connman;
    std::thread m_thread;

    void SetUp() override
    {
        ThreadedLogCapture::SetUp();
        SetMockTime(std::chrono::seconds{OPENCON_MOCK_START});
        Make(20);
    }
    void TearDown() override
    {
        Stop();
        m_connman.reset();
        SetMockTime(0);
        ClearLocalAddresses();
        ThreadedLogCapture::TearDown();
    }
    void Make(int max_connections)
    {
        Stop();
        m_connman = std::make_unique<RecordingConnman>(FastRandomContext{}.Next64(), FastRandomContext{}.Next64(), m_addrman,
                                                       m_netgroup, CurrentChainParams(), true, m_datadir.m_args);
        CConnman::Options options{TestOptions(m_events, max_connections)};
        options.m_use_addrman_outgoing = true;
        m_connman->ApplyOptions(options);
        m_connman->MakeOutboundSemaphore();
    }
    void Run(std::vector<std::string> connect = {}, std::vector<std::string> seeds = {})
    {
        m_seeds = std::move(seeds);
        m_thread = std::thread{[this, connect] { m_connman->ThreadOpenConnections(connect, m_seeds); }};
    }
    void Stop()
    {
        if (!m_connman) return;
        m_connman->InterruptThreads();
        if (m_thread.joinable()) m_thread.join();
        m_connman->StopNodes();
    }
    void AddAddress(const CService& service, uint64_t services = FULL_SERVICES)
    {
        ASSERT_TRUE(m_addrman.Add({CAddress{service, services, OPENCON_MOCK_START - 3600}}, net_test::V4("23.250.0.1")))
            << service.AddressPortText();
    }
    /** With the two addresses in the book, `preferred` is taken in the first pass and `other` in the second. */
    void ExpectPreferredFirst(const CAddress& preferred, const CAddress& other)
    {
        AddAddress(other, other.nServices);
        AddAddress(preferred, preferred.nServices);
        Run();
        ASSERT_TRUE(m_connman->WaitForOpened(2));
        const std::vector<OpenedConnection> opened{m_connman->Opened()};
        EXPECT_EQ(static_cast<const CService&>(opened[0].addr), static_cast<const CService&>(preferred));
        EXPECT_EQ(static_cast<const CService&>(opened[1].addr), static_cast<const CService&>(other));
        EXPECT_EQ(opened[0].type, ConnectionType::OUTBOUND_FULL_RELAY);
        EXPECT_EQ(opened[1].type, ConnectionType::OUTBOUND_FULL_RELAY);
    }
    std::vector<ConnectionType> OpenedTypes()
    {
        std::vector<ConnectionType> types;
        for (const OpenedConnection& c : m_connman->Opened()) types.push_back(c.type);
        return types;
    }

private:
    std::vector<std::string> m_seeds; // the thread's view
};

TEST_F(Opencon, ConnectListIsRetriedAsManualWithTheEncryptedTransport)
{
    Run({"a.test:1", "b.test:2"});
    ASSERT_TRUE(m_connman->WaitForOpened(4, std::chrono::seconds{5}));
    const std::vector<OpenedConnection> opened{m_connman->Opened()};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(opened[i].dest, i % 2 ? "b.test:2" : "a.test:1");
        EXPECT_EQ(opened[i].type, ConnectionType::MANUAL);
        EXPECT_TRUE(opened[i].use_v2);
        EXPECT_FALSE(opened[i].count_failure);
    }
    // Nothing automatic happens in this mode.
    EXPECT_EQ(CountLogged("Fixed seeds"), 0U);
}

TEST_F(Opencon, AnchorsAreTriedLastFirstAndUnfitOnesDropped)
{
    const CService kept_first{RoutableV4(40)}, kept_second{RoutableV4(41)}, used_group{RoutableV4(42, 7)};
    const CService local{RoutableV4(43)};
    ASSERT_TRUE(AddLocal(local, LOCAL_MANUAL_SCORE));
    CNode* existing{MakeSocketlessNode(*m_connman, RoutableV4(42, 1), ConnectionType::OUTBOUND_FULL_RELAY)};
    m_connman->AddTestNode(*existing);
    CAddress unreachable{CService{net_test::Named(net_test::ONION_NAME), 9999}, FULL_SERVICES};
    struct OnionUnreachable {
        OnionUnreachable() { g_reachable_networks.Remove(NET_ONION); }
        ~OnionUnreachable() { g_reachable_networks.Add(NET_ONION); }
    } onion_unreachable;
    m_connman->m_anchors = {CAddress{kept_second, FULL_SERVICES}, CAddress{RoutableV4(44), NODE_NONE},
                            CAddress{kept_first, FULL_SERVICES}, CAddress{local, FULL_SERVICES},
                            CAddress{used_group, FULL_SERVICES}, unreachable};
    Run();
    ASSERT_TRUE(m_connman->WaitForOpened(2));
    std::this_thread::sleep_for(std::chrono::milliseconds{700});
    const std::vector<OpenedConnection> opened{m_connman->Opened()};
    ASSERT_EQ(opened.size(), 2U);
    EXPECT_EQ(static_cast<const CService&>(opened[0].addr), kept_first);
    EXPECT_EQ(static_cast<const CService&>(opened[1].addr), kept_second);
    for (const OpenedConnection& c : opened) EXPECT_EQ(c.type, ConnectionType::BLOCK_RELAY);
    EXPECT_TRUE(WaitForLog("Trying to make an anchor connection to " + kept_first.AddressPortText()));
    EXPECT_TRUE(m_connman->m_anchors.empty());
}

// While fewer than two full-relay peers exist, the first 29 draws pass over addresses without NODE_BLAKE2B; the first
// 49 pass over disfavoured ports. With one better address the better one always comes first; the other is still
// taken by a later draw of the next pass.
TEST_F(Opencon, EarlyDrawsPreferBlake2b)
{
    ExpectPreferredFirst(CAddress{RoutableV4(50), FULL_SERVICES}, CAddress{RoutableV4(51), NODE_NETWORK | NODE_WITNESS});
}

TEST_F(Opencon, EarlyDrawsAvoidDisfavouredPorts)
{
    ExpectPreferredFirst(CAddress{RoutableV4(52), FULL_SERVICES}, CAddress{RoutableV4(53, 1, 22), FULL_SERVICES});
}

TEST_F(Opencon, AddedNodeAddressesAreLeftToTheAddedNodeThread)
{
    const CService peer{RoutableV4(60)};
    AddAddress(peer);
    ASSERT_TRUE(m_connman->AddManualNode({peer.AddressPortText(), true}));
    Run();
    EXPECT_TRUE(WaitForLog("Not making automatic outbound-full-relay connection to ipv4 peer selected for manual "
                           "(addnode) connection"));
    EXPECT_EQ(m_connman->OpenedCount(), 0U);
    // With 24 added nodes the list no longer keeps automatic connections away.
    for (uint8_t i = 100; i < 123; ++i) ASSERT_TRUE(m_connman->AddManualNode({RoutableV4(i).AddressPortText(), true}));
    ASSERT_TRUE(m_connman->WaitForOpened(1));
    EXPECT_EQ(static_cast<const CService&>(m_connman->Opened()[0].addr), peer);
}

TEST_F(Opencon, StaleSeventhPeerFreesItsSlotForAnother)
{
    for (uint8_t g = 70; g < 82; ++g) AddAddress(RoutableV4(g));
    int full_relay_seen{0};
    m_connman->m_after_open = [&](CNode& node) {
        if (node.IsFullOutboundConn() && ++full_relay_seen == 7) {
            EXPECT_TRUE(m_connman->DemoteToStaleOutbound(node, DEFAULT_MAX_STALE_OUTBOUND_CONNECTIONS));
        }
    };
    Run();
    ASSERT_TRUE(m_connman->WaitForOpened(11));
    std::this_thread::sleep_for(std::chrono::milliseconds{700});
    const std::vector<ConnectionType> types{OpenedTypes()};
    EXPECT_EQ(std::count(types.begin(), types.end(), ConnectionType::OUTBOUND_FULL_RELAY), 9);
    EXPECT_EQ(std::count(types.begin(), types.end(), ConnectionType::BLOCK_RELAY), 2);
    EXPECT_EQ(types.size(), 11U);
    EXPECT_EQ(m_connman->NetworkConnCount(NET_IPV4), 8);
}

TEST_F(Opencon, NetworkSpecificPeerOnlyWithTheFullRelayTargetOfEight)
{
    for (uint8_t g = 90; g < 101; ++g) AddAddress(RoutableV4(g));
    const CService v6{CService{net_test::V6("2a01:4f8::1"), 8333}};
    for (const int max_connections : {20, 8}) {
        SCOPED_TRACE(max_connections);
        const size_t specific_before{CountLogged("Making network specific connection")};
        Make(max_connections);
        Run();
        ASSERT_TRUE(m_connman->WaitForOpened(max_connections == 8 ? 8 : 10));
        // IPv6 becomes known only now, once the full-relay peers are all on IPv4; every timed rule is due.
        if (max_connections == 20) AddAddress(v6);
        SetMockTime(std::chrono::seconds{OPENCON_MOCK_START + 7200});
        if (max_connections == 8) {
            // All eight slots are taken by full-relay peers: no extra peer of any kind.
            std::this_thread::sleep_for(std::chrono::milliseconds{1500});
            EXPECT_EQ(m_connman->OpenedCount(), 8U);
            EXPECT_EQ(CountLogged("Making network specific connection"), specific_before);
        } else {
            EXPECT_TRUE(WaitForLog("Making network specific connection to " + v6.AddressPortText() + " on ipv6."));
            EXPECT_TRUE(WaitForLog("Making feeler connection to "));
        }
        Stop();
        SetMockTime(std::chrono::seconds{OPENCON_MOCK_START});
    }
}

TEST_F(Opencon, PickUnderservedNetwork)
{
    std::optional<Network> net;
    EXPECT_FALSE(m_connman->PickUnderservedNetwork(net));
    AddAddress(RoutableV4(110));
    ASSERT_TRUE(m_connman->PickUnderservedNetwork(net));
    EXPECT_EQ(net, NET_IPV4);
    // A manual connection on the network serves it.
    m_connman->AddTestNode(*MakeSocketlessNode(*m_connman, RoutableV4(111), ConnectionType::MANUAL));
    net.reset();
    EXPECT_FALSE(m_connman->PickUnderservedNetwork(net));
    EXPECT_FALSE(net.has_value());
}

TEST_F(Opencon, SeedNodesBecomeAddressFetchesAndFixedSeedsNeedNoOtherSource)
{
    Run({}, {"seed-a.test", "seed-b.test"});
    ASSERT_TRUE(m_connman->WaitForOpened(1));
    EXPECT_EQ(m_connman->Opened()[0].dest, "seed-b.test");
    EXPECT_EQ(m_connman->Opened()[0].type, ConnectionType::ADDR_FETCH);
    EXPECT_TRUE(WaitForLog("Empty addrman, adding seednode (seed-b.test) to addrfetch"));
    // Without DNS seeding, seed nodes in the options or added nodes, the fixed seeds come in the first pass.
    EXPECT_TRUE(WaitForLog("Adding fixed seeds as -dnsseed=0 (or IPv4/IPv6 connections are disabled via -onlynet) and "
                           "neither -addnode nor -seednode are provided"));
    EXPECT_TRUE(WaitForLog("Added 0 fixed seeds from reachable networks."));
    // The next seed node follows 10 seconds later while fewer than two full-relay peers exist.
    std::this_thread::sleep_for(std::chrono::milliseconds{700});
    EXPECT_EQ(m_connman->OpenedCount(), 1U);
    SetMockTime(std::chrono::seconds{OPENCON_MOCK_START + 11});
    ASSERT_TRUE(m_connman->WaitForOpened(2));
    EXPECT_EQ(m_connman->Opened()[1].dest, "seed-a.test");
}

} // namespace
