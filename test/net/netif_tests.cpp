// The default-gateway readers on fixed route tables, and the host's own addresses.

#include <net/net_test_util.h>

#include <common/netif.h>
#include <netbase.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

unsigned NetifTestIndex(const char* name) { return std::strcmp(name, "eth1") == 0 ? 12 : 3; }

const std::string NETIF_TEST_ROUTE_HEADER{
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"};

} // namespace

TEST(DefaultGateway, IPv4RouteTable)
{
    struct Row {
        std::string table;
        std::string expected; // empty: nothing
    };
    const std::vector<Row> rows{
        // The gateway is stored in host byte order: 0101A8C0 is 192.168.1.1.
        {"eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
         "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n",
         "192.168.1.1"},
        // The lower metric wins; a route that is not up does not count.
        {"eth0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
         "wlan0\t00000000\t0100000A\t0003\t0\t0\t50\t00000000\t0\t0\t0\n"
         "eth1\t00000000\t0200000A\t0002\t0\t0\t1\t00000000\t0\t0\t0\n",
         "10.0.0.1"},
        {"tun0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n", ""}, // next hop 0: no gateway
        {"eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n", ""}, // no default route
        {"garbage line\n\tx\n", ""},
        {"", ""},
    };
    for (const Row& row : rows) {
        const auto got{ParseIPv4DefaultGateway(NETIF_TEST_ROUTE_HEADER + row.table)};
        if (row.expected.empty()) {
            EXPECT_FALSE(got.has_value()) << row.table;
        } else {
            ASSERT_TRUE(got.has_value()) << row.table;
            EXPECT_EQ(*got, net_test::V4(row.expected));
        }
    }
}

TEST(DefaultGateway, IPv6RouteTable)
{
    const std::string zero(32, '0');
    const std::string fe80_1{"fe800000000000000000000000000001"};
    const std::string table{
        // A prefix route, the gateway route on eth1, and the kernel's unreachable default on lo.
        "20010db8000000000000000000000000 40 " + zero + " 00 " + zero + " 00000100 00000001 00000000 00000001 eth0\n" +
        zero + " 00 " + zero + " 00 " + fe80_1 + " 00000400 00000001 00000000 00000003 eth1\n" + zero + " 00 " + zero +
        " 00 " + zero + " ffffffff 00000001 00000000 00200200 lo\n"};
    const auto got{ParseIPv6DefaultGateway(table, NetifTestIndex)};
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->AddressText(), "fe80::1%12"); // the interface's scope

    // A default route with no next hop (a point-to-point link) gives nothing.
    const std::string direct{zero + " 00 " + zero + " 00 " + zero + " 00000400 00000001 00000000 00000001 ppp0\n"};
    EXPECT_FALSE(ParseIPv6DefaultGateway(direct, NetifTestIndex).has_value());
    EXPECT_FALSE(ParseIPv6DefaultGateway("short line\n", NetifTestIndex).has_value());
}

TEST(DefaultGateway, OtherNetworksReadNothing)
{
    for (const Network net : {NET_ONION, NET_I2P, NET_CJDNS, NET_UNROUTABLE, NET_INTERNAL}) {
        EXPECT_FALSE(QueryDefaultGateway(net).has_value());
    }
    // The real tables are read without error whatever the host's routes are.
    (void)QueryDefaultGateway(NET_IPV4);
    (void)QueryDefaultGateway(NET_IPV6);
}

TEST(LocalAddresses, FromTheHostName)
{
    const NameLookupFunction saved{g_name_lookup};
    std::string asked;
    g_name_lookup = [&](const std::string& host, bool) {
        asked = host;
        return std::vector<CNetAddr>{net_test::V4("127.0.0.1"), net_test::V6("::1")};
    };
    const std::vector<CNetAddr> addrs{ListLocalAddresses()};
    g_name_lookup = [](const std::string&, bool) { return std::vector<CNetAddr>{}; };
    const std::vector<CNetAddr> none{ListLocalAddresses()};
    g_name_lookup = saved;
    EXPECT_FALSE(asked.empty());
    EXPECT_EQ(addrs, (std::vector<CNetAddr>{net_test::V4("127.0.0.1"), net_test::V6("::1")}));
    EXPECT_TRUE(none.empty());
}
