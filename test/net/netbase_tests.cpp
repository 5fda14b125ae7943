/*
 * Checks how text becomes networks, hosts, services and subnets, and which networks count as
 * reachable. Look-ups go through the process-wide g_name_lookup, which the fixture replaces with a
 * scripted resolver, so a test can choose the answer and see exactly which questions were asked.
 * Tests on numeric text use SystemNameLookup instead, with queries turned off. Because the
 * resolver and the reachable set are global, the fixture puts both back after each test. The last
 * test sends malformed text through the parsers and expects neither an exception nor a silent
 * refusal.
 */
#include <net/net_test_util.h>

#include <logging.h>
#include <net_permissions.h>
#include <netbase.h>
#include <util/fs.h>
#include <util/strencodings.h>
#include <util/logging_test_util.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <string>
#include <vector>

using net_test::Cjdns;
using net_test::I2P_NAME;
using net_test::Named;
using net_test::ONION_NAME;
using net_test::V4;
using net_test::V6;

namespace {

/** A resolver that answers from a script and records what it was asked. */
class ScriptedLookup
{
public:
    // Returned for every question, whatever the host. It is read when the call happens, so a test
    // can change it after the resolver is installed.
    std::vector<CNetAddr> m_answer;
    // Host text and the flag that allows queries, in the order asked. An empty list proves that
    // the resolver was never reached.
    std::vector<std::pair<std::string, bool>> m_asked;

    NameLookupFunction Function()
    {
        // The lambda captures `this`, so the object has to outlive the installed function. The
        // fixture ensures this by resetting g_name_lookup in TearDown(), while m_lookup still
        // exists.
        return [this](const std::string& host, bool allow) {
            m_asked.emplace_back(host, allow);
            return m_answer;
        };
    }
};

/** Restores the process-wide resolver and reachable set after each test. */
class NetbaseTest : public ::testing::Test
{
protected:
    ScriptedLookup m_lookup;
    // Copied while the fixture is being constructed, which is before SetUp() overwrites the
    // global.
    NameLookupFunction m_saved{g_name_lookup};

    void SetUp() override { g_name_lookup = m_lookup.Function(); }
    void TearDown() override
    {
        g_name_lookup = m_saved;
        // The set is refilled with all seven networks instead of being restored from a copy, so a
        // test may remove any of them.
        for (const Network net : {NET_UNROUTABLE, NET_IPV4, NET_IPV6, NET_ONION, NET_I2P, NET_CJDNS, NET_INTERNAL}) {
            g_reachable_networks.Add(net);
        }
    }
};

} // namespace

class NetworkNames : public GlobalLogger
{
};

TEST_F(NetworkNames, ParseAndPrint)
{
    // Names match in any letter case. "internal" and "not_publicly_routable" are names that can be
    // printed, but they parse to NET_UNROUTABLE just as unknown text does. The last entry is five
    // characters long including its NUL, so it is not equal to "ipv4".
    const std::pair<std::string, Network> cases[]{
        {"ipv4", NET_IPV4},   {"IPv4", NET_IPV4},          {"ipv6", NET_IPV6},        {"ONION", NET_ONION},
        {"i2p", NET_I2P},     {"cjdns", NET_CJDNS},        {"internal", NET_UNROUTABLE},
        {"not_publicly_routable", NET_UNROUTABLE},         {"", NET_UNROUTABLE},      {"foo", NET_UNROUTABLE},
        {std::string("ipv4\0", 5), NET_UNROUTABLE},
    };
    for (const auto& [text, net] : cases) EXPECT_EQ(ParseNetwork(text), net) << text;
    // This has to come before "Tor" is parsed: it shows that none of the names above, "ONION"
    // included, triggers the warning.
    EXPECT_FALSE(Logged("deprecated"));
    EXPECT_EQ(ParseNetwork("Tor"), NET_ONION);
    EXPECT_TRUE(Logged("Net name 'tor' is deprecated and will be removed in the future. You should use 'onion' instead."));

    EXPECT_EQ(ListNetworkNames(), (std::vector<std::string>{"ipv4", "ipv6", "onion", "i2p", "cjdns"}));
    EXPECT_EQ(ListNetworkNames(true).back(), "not_publicly_routable");
    for (const std::string& name : ListNetworkNames()) EXPECT_EQ(NetworkToString(ParseNetwork(name)), name);
    EXPECT_EQ(NetworkToString(NET_INTERNAL), "internal");
    EXPECT_TRUE(IsIPNetwork(NET_IPV6));
    EXPECT_FALSE(IsIPNetwork(NET_CJDNS));
}

TEST(DisfavoredPorts, ListAndItsDocument)
{
    for (const uint16_t port : {22, 3306, 27017, 1, 10080}) EXPECT_TRUE(IsDisfavoredPort(port)) << port;
    for (const uint16_t port : {8333, 0, 65535, 2, 443}) EXPECT_FALSE(IsDisfavoredPort(port)) << port;

    // The document lists exactly the ports the code avoids.
    const char* root = std::getenv("ORRINDEL_TEST_DATA");
    ASSERT_NE(root, nullptr);
    // The variable names a directory two levels below the repository root, so two steps up lead to
    // the root.
    const fs::path repository = fs::PathFromString(root).parent_path().parent_path();
    std::ifstream doc{repository / "doc" / "p2p-bad-ports.md"};
    ASSERT_TRUE(doc.good());
    std::vector<uint16_t> listed;
    for (std::string line; std::getline(doc, line);) {
        // Table rows: "| <port> | <service> |".
        if (line.size() < 3 || line[0] != '|' || line[1] != ' ' || !IsDigit(line[2])) continue;
        // std::stoul stops at the first character that is not a digit, so "22 | ..." gives 22. The
        // check above has made sure that a digit comes first; without one it would throw.
        listed.push_back(static_cast<uint16_t>(std::stoul(line.substr(2))));
    }
    std::vector<uint16_t> expected;
    // The counter is wider than a port because a uint16_t would wrap from 65535 to 0 and the loop
    // would never end.
    for (uint32_t port = 0; port <= 0xffff; ++port) {
        if (IsDisfavoredPort(static_cast<uint16_t>(port))) expected.push_back(static_cast<uint16_t>(port));
    }
    // Pinning the count catches a port that is added to or dropped from code and document alike,
    // which the comparison below would accept.
    EXPECT_EQ(expected.size(), 85u);
    // Vectors compare in order, so the document has to list the ports ascending and without
    // duplicates.
    EXPECT_EQ(listed, expected);
}

TEST_F(NetbaseTest, ReachableNetworks)
{
    // A local set, so removals here do not affect the process-wide one. It starts with all seven
    // networks, and removing one twice is harmless.
    ReachableNetworks reachable;
    CNetAddr internal;
    ASSERT_TRUE(internal.SetInternalName("seed.example"));
    EXPECT_TRUE(reachable.Contains(NET_UNROUTABLE));
    EXPECT_TRUE(reachable.Contains(NET_INTERNAL));
    EXPECT_TRUE(reachable.Contains(V4("10.0.0.1"))); // as the unroutable network
    EXPECT_TRUE(reachable.Contains(internal));
    EXPECT_EQ(reachable.All().size(), 7u);

    reachable.Remove(NET_IPV4);
    reachable.Remove(NET_IPV4);
    EXPECT_FALSE(reachable.Contains(V4("8.8.8.8")));
    EXPECT_TRUE(reachable.Contains(V6("2001:470::1")));
    reachable.RemoveAll();
    for (const CNetAddr& addr : {V4("8.8.8.8"), V4("10.0.0.1"), internal, Named(ONION_NAME), CNetAddr{}}) {
        EXPECT_FALSE(reachable.Contains(addr));
    }
    reachable.Add(NET_ONION);
    EXPECT_TRUE(reachable.Contains(Named(ONION_NAME)));
    EXPECT_EQ(reachable.All(), (std::unordered_set<Network>{NET_ONION}));
}

TEST_F(NetbaseTest, ResolveHostsStripsBracketsAndSkipsInternalResults)
{
    m_lookup.m_answer = {V6("::1")};
    EXPECT_EQ(ResolveHosts("[::1]", 0, true, g_name_lookup), (std::vector<CNetAddr>{V6("::1")}));
    // Brackets are stripped as a pair only. Without the closing one the text goes to the resolver
    // unchanged, as the recorded question shows.
    ResolveHosts("[::1", 0, false, g_name_lookup);
    EXPECT_EQ(m_lookup.m_asked, (std::vector<std::pair<std::string, bool>>{{"::1", true}, {"[::1", false}}));

    // Onion and I2P names never reach the resolver, even when look-ups are not allowed.
    m_lookup.m_asked.clear();
    EXPECT_EQ(ResolveHosts(ONION_NAME, 0, false, g_name_lookup), (std::vector<CNetAddr>{Named(ONION_NAME)}));
    EXPECT_EQ(ResolveHost(I2P_NAME, false, g_name_lookup), Named(I2P_NAME));
    EXPECT_TRUE(m_lookup.m_asked.empty());

    CNetAddr internal;
    ASSERT_TRUE(internal.SetInternalName("seed.example"));
    m_lookup.m_answer = {internal, V4("1.1.1.1"), V4("2.2.2.2"), V4("3.3.3.3")};
    // Internal results are dropped before the limit is applied: of the four answers the first is
    // skipped and the next two fill the limit of 2. A limit of 0 means no limit and yields the
    // remaining three.
    EXPECT_EQ(ResolveHosts("seed", 2, true, g_name_lookup), (std::vector<CNetAddr>{V4("1.1.1.1"), V4("2.2.2.2")}));
    EXPECT_EQ(ResolveHosts("seed", 0, true, g_name_lookup).size(), 3u);
    EXPECT_EQ(ResolveHost("seed", true, g_name_lookup), V4("1.1.1.1"));
    m_lookup.m_answer = {internal};
    EXPECT_EQ(ResolveHost("seed", true, g_name_lookup), std::nullopt);

    m_lookup.m_asked.clear();
    // The explicit lengths keep the NUL in the text. Empty text and text with a NUL, also inside
    // brackets, must be refused before the resolver is asked.
    for (const std::string& text : {std::string{}, std::string("a\0b", 3), std::string("[\0]", 3)}) {
        EXPECT_TRUE(ResolveHosts(text, 0, true, g_name_lookup).empty());
        EXPECT_TRUE(ResolveServicesImpl(text, 1, true, 0, g_name_lookup).empty());
    }
    EXPECT_TRUE(m_lookup.m_asked.empty());
}

TEST_F(NetbaseTest, ServicesTakeThePortFromTheText)
{
    m_lookup.m_answer = {V4("9.9.9.9")};
    // With queries not allowed this resolver answers numeric text alone, so the table needs no
    // network.
    const NameLookupFunction numeric{SystemNameLookup};
    const struct {
        std::string text;
        CService expected;
    } cases[]{
        {"1.2.3.4:8333", CService{V4("1.2.3.4"), 8333}},
        {"[::1]:8333", CService{V6("::1"), 8333}},
        {"::1", CService{V6("::1"), 1}},
        {"1.2.3.4", CService{V4("1.2.3.4"), 1}},
        {"[2001:470::1]", CService{V6("2001:470::1"), 1}},
        {ONION_NAME + ":9050", CService{Named(ONION_NAME), 9050}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The 1 is the default port, used where the text has none. An unbracketed "::1" is taken
        // as a whole address and not split at its last colon, so it gets port 1.
        const auto found = ResolveServicesImpl(c.text, 1, false, 0, numeric);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0], c.expected);
        EXPECT_EQ(ResolveServices(c.text, 1, false, numeric), c.expected);
        EXPECT_EQ(ResolveService(c.text, 1, numeric), c.expected);
    }

    // "notaport" is no valid port, so the text is not split and the resolver is asked for all of
    // it. In the next call ":345" is split off and the question is just "somehost".
    ResolveServicesImpl("somehost:notaport", 1, true, 0, g_name_lookup);
    ResolveServicesImpl("somehost:345", 1, true, 0, g_name_lookup);
    EXPECT_EQ(m_lookup.m_asked,
              (std::vector<std::pair<std::string, bool>>{{"somehost:notaport", true}, {"somehost", true}}));

    // Without name look-up a host name resolves to nothing, and its port is lost with it.
    const CService none = ResolveService("somehost:345", 1, numeric);
    EXPECT_EQ(none, CService{});
    // Even the default port is not kept, so a failed look-up is a plain default service.
    EXPECT_EQ(none.GetPort(), 0);
    EXPECT_EQ(ResolveService("localhost:345", 1, numeric), CService{});
    EXPECT_EQ(ResolveService(std::string("1.2.3.4\0:5", 10), 1, numeric), CService{});
}

TEST_F(NetbaseTest, SystemLookupOfNumericTextsAndLocalhost)
{
    EXPECT_EQ(SystemNameLookup("1.2.3.4", false), (std::vector<CNetAddr>{V4("1.2.3.4")}));
    EXPECT_EQ(SystemNameLookup("::ffff:1.2.3.4", false), (std::vector<CNetAddr>{V4("1.2.3.4")}));
    EXPECT_TRUE(SystemNameLookup("localhost", false).empty()); // numeric only: no query
    // This asks the system's own resolver, so the machine running the test must be able to resolve
    // localhost. The order and number of answers may vary, hence the check on each one.
    const std::vector<CNetAddr> local = SystemNameLookup("localhost", true);
    ASSERT_FALSE(local.empty());
    for (const CNetAddr& addr : local) EXPECT_TRUE(addr.IsLocalHost()) << addr.AddressText();
    const std::vector<CNetAddr> scoped = SystemNameLookup("fe80::1%1", false);
    ASSERT_EQ(scoped.size(), 1u);
    EXPECT_EQ(scoped[0].AddressText(), "fe80::1%1");
}

TEST_F(NetbaseTest, SubnetTexts)
{
    g_name_lookup = SystemNameLookup; // numeric texts only; host names must stay unresolved
    const struct {
        std::string text;
        std::string parsed; // empty for invalid
    } cases[]{
        {"1.2.3.0/24", "1.2.3.0/24"},
        {"1.2.3.0/255.255.255.0", "1.2.3.0/24"},
        {"1.2.3.4", "1.2.3.4/32"},
        {"1.2.3.4/+8", "1.0.0.0/8"},
        {"1.2.3.4/0", "0.0.0.0/0"},
        {"[::1]/128", "::1/128"},
        {"2001:db8::/ffff:ffff::", "2001:db8::/32"},
        {"::ffff:1.2.3.4/ffff:ffff::", ""}, // an IPv4 address with an IPv6 mask
        {"1.2.3.0/", ""},
        {"1.2.3.0/33", ""},
        {"1.2.3.0/256", ""},
        {"1.2.3.0/-1", ""},
        {"1.2.3.0/255.0.255.0", ""},
        {"/24", ""},
        {"localhost", ""},
        {"localhost/8", ""},
        {"1.2.3.4/24/8", ""},
        {std::string("1.2.3.0/2\0", 10), ""},
        {ONION_NAME, ONION_NAME},
        {ONION_NAME + "/8", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const CSubNet subnet = ParseSubNet(c.text);
        EXPECT_EQ(subnet.IsValid(), !c.parsed.empty());
        if (subnet.IsValid()) {
            EXPECT_EQ(subnet.ToString(), c.parsed);
        }
    }
}

TEST_F(NetbaseTest, CjdnsReclassification)
{
    g_name_lookup = SystemNameLookup;
    const CService ipv6{V6("fc00::1"), 8333};
    // Whether fc00::/8 is read as CJDNS depends on NET_CJDNS being in g_reachable_networks, which
    // it still is at this point.
    const CService reclassified = ReclassifyCJDNS(ipv6);
    EXPECT_TRUE(reclassified.IsCJDNS());
    EXPECT_EQ(reclassified.GetPort(), 8333);
    EXPECT_EQ(ReclassifyCJDNS(CService{V6("fd00::1"), 1}), (CService{V6("fd00::1"), 1}));
    EXPECT_EQ(ParseSubNet("fc00::1").ToString(), "fc00::1"); // a single CJDNS address
    // With CJDNS removed the same text stays IPv6 and prints as fc00::1/128, where before it was a
    // CJDNS address without a prefix length. TearDown() adds the network again.
    g_reachable_networks.Remove(NET_CJDNS);
    EXPECT_TRUE(ReclassifyCJDNS(ipv6).IsIPv6());
    EXPECT_EQ(ParseSubNet("fc00::1").ToString(), "fc00::1/128");
}

TEST_F(NetbaseTest, HostileTextsNeitherThrowNorResolve)
{
    g_name_lookup = SystemNameLookup;
    std::mt19937 rng{20261217};
    std::vector<std::string> texts{
        "[", "]", "[]", "[[::1]]", ":", "::::::::::", "[::1]:", "[::1]:65536", "1.2.3.4:99999999999999999999",
        "1.2.3.4/99999999999999999999", "999.1.1.1", "1.2.3.4.5", std::string(10000, 'a'), std::string(10000, ':'),
        std::string(10000, '['), std::string(1, '\0'), std::string("\0\0\0", 3), "%", "fe80::1%", "fe80::1%abc",
        "!!!!.onion", std::string(56, '1') + ".onion", ",,,@", "@@@", "in,out@", "noban@[", "noban@]:1", std::string(52, '8') + ".b32.i2p", "@", "/", "//",
    };
    // Mostly characters that mean something to the parsers, so random strings get past the first
    // checks more often than arbitrary bytes would. \xff adds a byte outside ASCII.
    const std::string alphabet = "0123456789abcdef:.[]/%@+-,xyz\xff";
    for (int i = 0; i < 2000; ++i) {
        // Lengths run from 0 to 47, so the empty string is among the possible inputs.
        std::string text(rng() % 48, ' ');
        for (char& ch : text) ch = alphabet[rng() % alphabet.size()];
        texts.push_back(text);
    }
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.substr(0, 60));
        // Return values are mostly ignored, since what matters is that no call throws. Text that
        // happens to parse is also printed, which takes odd but accepted values through the output
        // code.
        EXPECT_NO_THROW({
            ResolveHosts(text, 0, false, g_name_lookup);
            ResolveService(text, 1, g_name_lookup);
            const CSubNet subnet = ParseSubNet(text);
            if (subnet.IsValid()) subnet.ToString();
            CNetAddr addr;
            if (addr.SetFromSpecialName(text)) addr.AddressText();
            ParseNetwork(text);
            WhitelistEntry white;
            WhitelistDirection direction;
            WhitebindEntry bind;
            bilingual_str error;
            // A refusal always says why.
            EXPECT_TRUE(ParseWhitelistEntry(text, white, direction, error) || !error.empty());
            EXPECT_TRUE(ParseWhitebindEntry("noban@" + text, bind, error) || !error.empty());
        });
    }
}
