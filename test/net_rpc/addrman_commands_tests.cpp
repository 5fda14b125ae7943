// "addpeeraddress", "getaddrmaninfo", "getrawaddrman" and "getnodeaddresses" over a real address manager: what
// reaches which table, the counts per network, the table positions, the network filter and the ban filter.

#include <net_rpc/net_rpc_test_util.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using net_rpc_test::NetCommandsTest;

// Feeds addresses through "addpeeraddress" into the fixture's address manager, then reads them
// back both through the listing commands and through direct calls such as ListEntries and
// CountAddresses, so that a reply can be checked against the component itself. The first test
// needs the address manager alone. The other two add a connection manager, because "getrawaddrman"
// and "getnodeaddresses" are refused without one. The fixture builds a new address manager for
// each test, so the expected counts depend only on the calls made inside that test, in their
// order.
TEST_F(NetCommandsTest, AddPeerAddressReportsWhichTableTookIt)
{
    struct Case {
        std::string params;
        std::string reply;
    };
    const std::vector<Case> cases{
        {R"(["1.2.3.4", 8333])", R"({"success":true})"},
        {R"(["127.0.0.1", 8333])", R"({"error":"failed-adding-to-new","success":false})"}, // not routable
        {R"(["seed.example.org", 8333])", R"({"success":false})"}, // names are never looked up
        {R"(["5.6.7.8", 8333, true])", R"({"success":true})"},
        {R"(["5.6.7.8", 8333, true])", R"({"error":"failed-adding-to-new","success":false})"}, // already tried
        {R"(["9.9.9.9", 18444, false, 1])", R"({"success":true})"},
    };
    for (const Case& c : cases) EXPECT_EQ(Run("addpeeraddress", c.params).WriteJson(), c.reply) << c.params;
    // 65536 is one above the largest 16-bit port, so the argument conversion itself fails and the
    // caller gets an error instead of a "success":false reply.
    EXPECT_EQ(Refusal("addpeeraddress", R"(["1.2.3.4", 65536])"), "-1 JSON integer out of range");

    const JsonValue info{Run("getaddrmaninfo", "[]")};
    EXPECT_EQ(info.MemberKeys(),
              (std::vector<std::string>{"ipv4", "ipv6", "onion", "i2p", "cjdns", "all_networks"}));
    EXPECT_EQ(info["ipv4"].WriteJson(), R"({"new":2,"tried":1,"total":3})");
    EXPECT_EQ(info["all_networks"].WriteJson(), R"({"new":2,"tried":1,"total":3})");
    EXPECT_EQ(info["onion"].WriteJson(), R"({"new":0,"tried":0,"total":0})");

    // Without "services" the network, witness and BLAKE2B bits are stored.
    const auto entries{m_node.addrman->ListEntries(/*from_tried=*/false)};
    ASSERT_EQ(entries.size(), 2u);
    for (const auto& [entry, location] : entries) {
        EXPECT_EQ(entry.nServices, entry.GetPort() == 18444 ? 1u : 0x10000009u) << entry.AddressText();
    }
}

TEST_F(NetCommandsTest, RawAddrmanListsBothTablesByPosition)
{
    AddConnmanAndPeerman();
    EXPECT_EQ(Run("getrawaddrman", "[]").WriteJson(), R"({"new":{},"tried":{}})");
    for (int i = 1; i <= 40; ++i) {
        Run("addpeeraddress", "[\"" + std::to_string(i) + ".1.2.3\", 8333, " + (i % 4 == 0 ? "true" : "false") + "]");
    }
    const JsonValue raw{Run("getrawaddrman", "[]")};
    size_t count{0};
    for (const char* table : {"new", "tried"}) {
        // Keys have the form "bucket/position" and count from zero: 1024 buckets for new, 256 for
        // tried, with 64 positions in each bucket.
        const int max_bucket{std::string{table} == "new" ? 1023 : 255};
        for (size_t i = 0; i < raw[table].Size(); ++i) {
            const std::string& key{raw[table].MemberKeys()[i]};
            const size_t slash{key.find('/')};
            ASSERT_NE(slash, std::string::npos) << key;
            EXPECT_LE(std::stoi(key.substr(0, slash)), max_bucket) << key;
            EXPECT_LE(std::stoi(key.substr(slash + 1)), 63) << key;
            const JsonValue& entry{raw[table].MemberValues()[i]};
            EXPECT_EQ(entry.MemberKeys(), (std::vector<std::string>{"address", "port", "services", "time", "network",
                                                                    "source", "source_network"}));
            EXPECT_EQ(entry["network"].get_str(), "ipv4");
            EXPECT_EQ(entry["source"].get_str(), entry["address"].get_str()); // added as its own source
            ++count;
        }
    }
    EXPECT_EQ(raw["tried"].Size(), m_node.addrman->CountAddresses(std::nullopt, false));
    // This holds only while each address fills a single position, as an entry listed at two
    // positions would be counted twice above.
    EXPECT_EQ(count, m_node.addrman->CountAddresses());

    // The address manager is asked for before the connection manager.
    m_node.connman.reset();
    // The address manager is still present here, so the missing connection manager is what gets
    // reported. It also has to go first because it was built over that address manager.
    EXPECT_EQ(Refusal("getrawaddrman", "[]"), "-31 Error: Peer-to-peer functionality missing or disabled");
    m_node.addrman.reset();
    for (const char* method : {"getrawaddrman", "getaddrmaninfo"}) {
        EXPECT_EQ(Refusal(method, "[]"), "-31 Error: Address manager functionality missing or disabled") << method;
    }
    EXPECT_EQ(Refusal("addpeeraddress", R"(["1.2.3.4", 1])"),
              "-31 Error: Address manager functionality missing or disabled");
}

TEST_F(NetCommandsTest, NodeAddressesFilterByNetworkAndBans)
{
    EXPECT_EQ(Refusal("getnodeaddresses", "[]"), "-31 Error: Peer-to-peer functionality missing or disabled");
    // The ban manager must exist before AddConnmanAndPeerman, which copies its pointer into the
    // connection manager's options; in the other order the pointer would be null and the ban
    // checks below would fail.
    AddBanMan();
    AddConnmanAndPeerman();
    for (const char* addr : {"1.2.3.4", "5.6.7.8", "2001:db8:1::1", "2a00:1450::1"}) {
        Run("addpeeraddress", std::string{"[\""} + addr + "\", 8333]");
    }
    // Without a count one address is returned, while a count of 0 asks for all of them.
    EXPECT_EQ(Run("getnodeaddresses", "[]").Size(), 1u);
    EXPECT_EQ(Run("getnodeaddresses", "[0]").Size(), 3u); // 2001:db8::/32 is documentation space, never added
    const JsonValue ipv6{Run("getnodeaddresses", R"([0, "IPv6"])")};
    ASSERT_EQ(ipv6.Size(), 1u);
    EXPECT_EQ(ipv6[0].MemberKeys(), (std::vector<std::string>{"time", "services", "address", "port", "network"}));
    EXPECT_EQ(ipv6[0]["address"].get_str(), "2a00:1450::1");
    EXPECT_EQ(ipv6[0]["network"].get_str(), "ipv6");
    EXPECT_EQ(ipv6[0]["services"].AsInt<uint64_t>(), 0x10000009u);
    // "tor" is a recognized network name, so having no such address gives an empty list and not an
    // error.
    EXPECT_EQ(Run("getnodeaddresses", R"([0, "tor"])").WriteJson(), "[]");

    Run("setban", R"(["1.2.3.0/24", "add"])");
    // One IPv4 address is covered by a manual subnet ban and the other is only discouraged. The
    // empty list below therefore needs both kinds to be filtered.
    m_node.banman->DiscourageAddress(*ResolveHost("5.6.7.8", false, g_name_lookup));
    const JsonValue left{Run("getnodeaddresses", R"([0, "ipv4"])")};
    EXPECT_EQ(left.WriteJson(), "[]");

    // 2147483648 is 2^31, one more than a 32-bit signed integer holds, so it fails in conversion
    // with -1, whereas -1 converts and is then refused by the range check with -8.
    for (const auto& [params, error] : std::vector<std::pair<std::string, std::string>>{
             {"[-1]", "-8 Address count out of range"},
             {R"([1, "internal"])", "-8 Network not recognized: internal"},
             {R"([1, "not_publicly_routable"])", "-8 Network not recognized: not_publicly_routable"},
             {"[2147483648]", "-1 JSON integer out of range"}}) {
        EXPECT_EQ(Refusal("getnodeaddresses", params), error) << params;
    }
}

} // namespace
