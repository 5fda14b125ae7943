// The node's table of its own addresses: admission and scores, removal signals, the choice of the address
// advertised to a peer, discovery over a substituted interface list, and the listening port from the options.

#include <connman/connman_test_util.h>

#include <common/netif.h>
#include <net.h>
#include <netbase.h>
#include <node/ui_signals.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <array>

using namespace connman_test;

namespace {

// Checks the process-wide table of own addresses by adding, marking and removing entries, then
// reading them back from the map or through the address chosen for a peer. The fixture empties the
// table around each of its tests and counts change signals in m_signals, so counts start from
// zero. The small builders give the same address for the same arguments, which lets a test rebuild
// an expected value instead of storing it. The last test needs neither table nor fixture: it
// parses command lines and compares the listening port they give.
CService IPv4(uint32_t host_order, uint16_t port = 8333) { return CService{CNetAddr{in_addr{htonl(host_order)}}, port}; }

// Gives 2a01::5, a global unicast address, so a refusal in a test comes from the network's
// reachability and not from the address range.
CService PublicIPv6(uint16_t port = 8333)
{
    in6_addr a{};
    a.s6_addr[0] = 0x2a;
    a.s6_addr[1] = 0x01;
    a.s6_addr[15] = 0x05;
    return CService{CNetAddr{a}, port};
}

CService Onion(uint8_t fill, uint16_t port = 8333)
{
    std::array<uint8_t, ADDR_TORV3_SIZE> key;
    key.fill(fill);
    CNetAddr addr;
    EXPECT_TRUE(addr.SetFromSpecialName(OnionAddressText(key)));
    return CService{addr, port};
}

// The 32 hash bytes become 52 base32 characters without padding, the form a .b32.i2p name takes.
// The port is fixed at 0.
CService I2P(uint8_t fill)
{
    std::array<uint8_t, 32> hash;
    hash.fill(fill);
    CNetAddr addr;
    EXPECT_TRUE(addr.SetFromSpecialName(EncodeBase32(hash, false) + ".b32.i2p"));
    return CService{addr, 0};
}

class LocalAddresses : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Cleared before the counter is connected, so nothing that happens here can reach
        // m_signals.
        ClearLocalAddresses();
        m_signal = g_node_ui_signals.ConnectNotifyLocalAddressesChanged([this] { ++m_signals; });
    }
    void TearDown() override
    {
        // The slot captures this fixture, so it must be gone before the fixture is destroyed;
        // otherwise a later signal would write to a dead counter.
        m_signal.disconnect();
        ClearLocalAddresses();
        // Tests change these globals and do not put them back themselves. Restoring them here also
        // covers a test that stops at a failed ASSERT.
        g_discover = true;
        g_listen = true;
        g_list_local_addresses = &ListLocalAddresses;
    }
    // Gives -1 for an address that is not in the table. The lookup uses the address alone, so a
    // CService passed here loses its port.
    static int32_t ScoreOf(const CNetAddr& addr)
    {
        const auto table{LocalAddressMap()};
        const auto it{table.find(addr)};
        return it == table.end() ? -1 : it->second.nScore;
    }
    std::unique_ptr<CNode> Peer(const CService& addr, ConnectionType type, bool inbound_onion = false)
    {
        return std::make_unique<CNode>(1, nullptr, CAddress{addr, NODE_NONE}, 0, 0, CService{}, "", type, inbound_onion,
                                       0, CNodeOptions{});
    }

    int m_signals{0};
    boost::signals2::connection m_signal;
};

TEST_F(LocalAddresses, PrivateRangeIsRefused)
{
    EXPECT_FALSE(AddLocal(IPv4(0x0A000001), LOCAL_MANUAL_SCORE));
    EXPECT_TRUE(LocalAddressMap().empty());
    EXPECT_EQ(m_signals, 0);
}

TEST_F(LocalAddresses, DiscoveryOffRefusesBelowTheManualScore)
{
    g_discover = false;
    EXPECT_FALSE(AddLocal(IPv4(0x08080808), LOCAL_MAPPED_SCORE));
    EXPECT_TRUE(AddLocal(IPv4(0x08080808), LOCAL_MANUAL_SCORE));
    EXPECT_EQ(ScoreOf(IPv4(0x08080808)), LOCAL_MANUAL_SCORE);
}

TEST_F(LocalAddresses, ScoresThreeTwoThreeLeaveThreeThenFour)
{
    EXPECT_TRUE(AddLocal(IPv4(0x08080808, 1000), 3));
    EXPECT_EQ(m_signals, 1);
    // True means the address was acceptable, not that the entry changed.
    EXPECT_TRUE(AddLocal(IPv4(0x08080808, 2000), 2)); // lower: kept, port unchanged
    EXPECT_EQ(ScoreOf(IPv4(0x08080808)), 3);
    EXPECT_EQ(LocalAddressMap().at(IPv4(0x08080808)).nPort, 1000);
    EXPECT_TRUE(AddLocal(IPv4(0x08080808, 3000), 3)); // equal: raised by one, new port
    EXPECT_EQ(ScoreOf(IPv4(0x08080808)), 4);
    EXPECT_EQ(LocalAddressMap().at(IPv4(0x08080808)).nPort, 3000);
    EXPECT_EQ(m_signals, 1); // only the new entry signalled
    // Port 1 differs from the stored 3000, yet the entry is found and its score goes from 4 to 5.
    EXPECT_TRUE(MarkLocalAddressSeen(IPv4(0x08080808, 1)));
    EXPECT_EQ(ScoreOf(IPv4(0x08080808)), 5);
    EXPECT_FALSE(MarkLocalAddressSeen(IPv4(0x09090909)));
    EXPECT_TRUE(IsLocalAddress(IPv4(0x08080808, 5)));
}

TEST_F(LocalAddresses, UnreachableNetworkRefusedExceptOnion)
{
    g_reachable_networks.Remove(NET_IPV6);
    g_reachable_networks.Remove(NET_ONION);
    EXPECT_FALSE(AddLocal(PublicIPv6(), LOCAL_MANUAL_SCORE));
    EXPECT_TRUE(AddLocal(Onion(1), LOCAL_MANUAL_SCORE));
    // TearDown does not restore the reachable networks, so this must run on every path. The checks
    // above are EXPECT for that reason to hold: a failing ASSERT would return before these lines.
    g_reachable_networks.Add(NET_IPV6);
    g_reachable_networks.Add(NET_ONION);
}

TEST_F(LocalAddresses, RemovingAnAbsentAddressStillSignals)
{
    RemoveLocal(IPv4(0x08080808));
    EXPECT_EQ(m_signals, 1);
    ASSERT_TRUE(AddLocal(IPv4(0x08080808), 4));
    RemoveLocal(IPv4(0x08080808, 1)); // any port
    // One signal for the absent address, one for the new entry and one for its removal.
    EXPECT_EQ(m_signals, 3);
    EXPECT_FALSE(IsLocalAddress(IPv4(0x08080808)));
}

TEST_F(LocalAddresses, OnionPeerNeverGetsClearnetAndIPv4PeerNeverPrivate)
{
    ASSERT_TRUE(AddLocal(IPv4(0x08080808), 4));
    ASSERT_TRUE(AddLocal(PublicIPv6(), 4));
    // The peer's address is plain loopback; only the inbound_onion flag marks it as an onion peer.
    const auto onion_peer{Peer(IPv4(0x7F000001, 5000), ConnectionType::INBOUND, /*inbound_onion=*/true)};
    EXPECT_FALSE(BestLocalAddressFor(*onion_peer).IsPubliclyRoutable());
    ASSERT_TRUE(AddLocal(Onion(2, 8334), 4));
    EXPECT_EQ(BestLocalAddressFor(*onion_peer), Onion(2, 8334));

    ClearLocalAddresses();
    ASSERT_TRUE(AddLocal(Onion(2), 4));
    ASSERT_TRUE(AddLocal(I2P(3), 4));
    const auto ipv4_peer{Peer(IPv4(0x01020304), ConnectionType::OUTBOUND_FULL_RELAY)};
    const CService best{BestLocalAddressFor(*ipv4_peer)};
    EXPECT_FALSE(best.IsTor() || best.IsI2P());
    // Score 1 is enough against the onion and I2P entries at 4: the peer's network counts before
    // the score.
    ASSERT_TRUE(AddLocal(IPv4(0x08080808, 9), 1));
    EXPECT_EQ(BestLocalAddressFor(*ipv4_peer), IPv4(0x08080808, 9));
}

TEST_F(LocalAddresses, EmptyTableGivesAnyWithTheListeningPort)
{
    const auto peer{Peer(IPv4(0x01020304), ConnectionType::INBOUND)};
    const CService best{BestLocalAddressFor(*peer)};
    EXPECT_TRUE(best.IsIPv6());
    EXPECT_TRUE(best.IsUnspecified());
    EXPECT_EQ(best.GetPort(), ListenPortFromArgs());
    EXPECT_FALSE(GetLocalAddrForPeer(*peer));

    // A usable report of the peer replaces the unroutable choice (inbound: address and port).
    peer->SetPeerSeenAddress(IPv4(0x08080808, 4444));
    const auto advertised{GetLocalAddrForPeer(*peer)};
    ASSERT_TRUE(advertised);
    EXPECT_EQ(*advertised, IPv4(0x08080808, 4444));

    // Outbound: only the address part; the port stays ours.
    const auto outbound{Peer(IPv4(0x01020304), ConnectionType::OUTBOUND_FULL_RELAY)};
    outbound->SetPeerSeenAddress(IPv4(0x08080808, 4444));
    const auto ours{GetLocalAddrForPeer(*outbound)};
    ASSERT_TRUE(ours);
    // The casts compare the address without the port, which is checked separately below.
    EXPECT_EQ(static_cast<const CNetAddr&>(*ours), static_cast<const CNetAddr&>(IPv4(0x08080808)));
    EXPECT_EQ(ours->GetPort(), ListenPortFromArgs());

    g_listen = false;
    ASSERT_TRUE(AddLocal(IPv4(0x09090909), 4));
    EXPECT_TRUE(BestLocalAddressFor(*peer).IsUnspecified());
}

TEST_F(LocalAddresses, DiscoverAddsInterfaceAddressesOnlyWithDiscovery)
{
    g_list_local_addresses = [] {
        return std::vector<CNetAddr>{IPv4(0x08080808), IPv4(0xC0A80001), IPv4(0x7F000001)};
    };
    g_discover = false;
    Discover();
    EXPECT_TRUE(LocalAddressMap().empty());
    g_discover = true;
    Discover();
    const auto table{LocalAddressMap()};
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table.begin()->second.nScore, LOCAL_INTERFACE_SCORE);
    EXPECT_EQ(table.begin()->second.nPort, ListenPortFromArgs());
}

TEST(ListenPort, BindThenWhitebindThenPort)
{
    struct Row {
        std::vector<std::string> binds, whitebinds;
        std::optional<int64_t> port;
        uint16_t expected;
    };
    const uint16_t chain_port{CurrentChainParams().DefaultPort()};
    const std::vector<Row> rows{
        {{}, {}, std::nullopt, chain_port},
        {{}, {}, 9999, 9999},
        {{"127.0.0.1", "127.0.0.1:7001"}, {}, 9999, 7001},
        {{"127.0.0.1"}, {"noban@127.0.0.1:7002", "relay@127.0.0.1:7003"}, 9999, 7003},
        {{}, {"noban@127.0.0.1:7002"}, 9999, 9999},
    };
    for (const Row& row : rows) {
        TempDataDir dir;
        // Stands in argv[0], the program name, which is not read as an option.
        std::vector<std::string> words{"orrindeld"};
        for (const std::string& b : row.binds) words.push_back("-bind=" + b);
        for (const std::string& w : row.whitebinds) words.push_back("-whitebind=" + w);
        if (row.port) words.push_back("-port=" + std::to_string(*row.port));
        std::vector<const char*> argv;
        // The pointers refer into the strings of words, so words must be complete first: growing
        // it later could leave them dangling.
        for (const std::string& w : words) argv.push_back(w.c_str());
        std::string error;
        ASSERT_TRUE(dir.m_args.ParseCommandLine(static_cast<int>(argv.size()), argv.data(), error)) << error;
        EXPECT_EQ(ListenPortFromArgs(dir.m_args), row.expected);
    }
}

} // namespace
