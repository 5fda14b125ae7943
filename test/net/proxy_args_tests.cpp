// The start-up steps of "-timeout", "-proxy", "-onion" and "-i2psam".

#include <common/args.h>
#include <common/args_test_util.h>
#include <netbase.h>
#include <node/net_args.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The options are registered before the words are parsed. A parse error is a non-fatal failure, so
// the calling test still goes on to its own checks.
void ProxyArgsParse(ArgsManager& args, const std::vector<std::string>& words)
{
    for (const char* name : {"-proxy=<ip:port>", "-onion=<ip:port>", "-proxyrandomize", "-listenonion", "-onlynet=<net>",
                             "-i2psam=<ip:port>", "-timeout=<n>"}) {
        args.AddArg(name, "", ArgsManager::ANY_VALUE, ArgGroup::CONNECTION_OPTIONS);
    }
    EXPECT_EQ(Parse(args, words), "");
}

/** The table entry of a network as "address:port", empty when none is usable. */
std::string ProxyArgsEntry(Network net)
{
    Proxy proxy;
    return GetNetworkProxy(net, proxy) ? proxy.Text() : std::string{};
}

// Returns the untranslated error, empty on success. The ArgsManager is new in each call, but the
// results land in the caller's reachable set and in the process-wide proxy table, where they
// outlast the call.
std::string ProxyArgsApply(const std::vector<std::string>& words, ReachableNetworks& reachable)
{
    ArgsManager args;
    ProxyArgsParse(args, words);
    return util::ResultErrorText(node::ApplyProxyOptions(args, reachable)).untranslated;
}

} // namespace

TEST(ProxyArgs, ConnectTimeout)
{
    // Zero and negative values fall back to the default of 5000, while 1 is kept, so there is no
    // larger minimum. 99999999999 does not fit in an int and also yields 5000 instead of a
    // truncated number.
    const struct {
        std::vector<std::string> words;
        int expected;
    } cases[]{{{}, 5000}, {{"-timeout=0"}, 5000}, {{"-timeout=-7"}, 5000}, {{"-timeout=1"}, 1}, {{"-timeout=12345"}, 12345},
              {{"-timeout=99999999999"}, 5000}};
    for (const auto& c : cases) {
        // A value that no row expects: if the apply step left the global untouched, the rows that
        // expect the default would fail instead of passing by accident.
        g_connect_timeout = 42;
        ArgsManager args;
        ProxyArgsParse(args, c.words);
        node::ApplyConnectTimeoutOption(args);
        EXPECT_EQ(g_connect_timeout, c.expected);
    }
    g_connect_timeout = DEFAULT_CONNECT_TIMEOUT;
}

TEST(ProxyArgs, ProxyErrors)
{
    const struct {
        std::vector<std::string> words;
        std::string error;
    } cases[]{
        {{"-proxy=127.0.0.1:9050=foo"}, "Unrecognized network in -proxy='127.0.0.1:9050=foo': 'foo'"},
        {{"-proxy=x="}, "Invalid -proxy address or hostname, ends with '=': 'x='"},
        {{"-proxy=0.0.0.0"}, "Invalid -proxy address or hostname: '0.0.0.0'"},
        {{"-proxy=1.2.3.4:notaport"}, "Invalid -proxy address or hostname: '1.2.3.4:notaport'"},
        {{"-onion=0.0.0.0:1"}, "Invalid -onion address or hostname: '0.0.0.0:1'"},
        {{"-onlynet=onion", "-onion=0"},
         "Outbound connections restricted to Tor (-onlynet=onion) but the proxy for reaching the Tor network is "
         "explicitly forbidden: -onion=0"},
        {{"-onlynet=onion", "-listenonion=0"},
         "Outbound connections restricted to Tor (-onlynet=onion) but the proxy for reaching the Tor network is not "
         "provided: none of -proxy, -onion or -listenonion is given"},
    };
    // The flag is process-wide, so its old value is put back at the end for the tests that run
    // afterwards.
    const bool saved_lookup{g_allow_name_lookup};
    g_allow_name_lookup = false; // nothing here may query a name server
    for (const auto& c : cases) {
        ReachableNetworks reachable;
        // ApplyProxyOptions() receives a set that is already narrowed, so the test does the
        // narrowing itself. The first word selects these rows, so "-onlynet=onion" has to stay in
        // front. Each row needs at least one word, because front() on an empty vector is
        // undefined.
        if (c.words.front() == "-onlynet=onion") {
            reachable.RemoveAll();
            reachable.Add(NET_ONION);
        }
        EXPECT_EQ(ProxyArgsApply(c.words, reachable), c.error);
    }
    g_allow_name_lookup = saved_lookup;
}

TEST(ProxyArgs, ProxiesPerNetwork)
{
    const bool saved_lookup{g_allow_name_lookup};
    g_allow_name_lookup = false;
    {
        // A network name in upper case is accepted; a later "0" for the same network clears it again.
        ReachableNetworks reachable;
        EXPECT_EQ(ProxyArgsApply({"-proxy=127.0.0.2:1001=IPV4", "-proxy=0=ipv4", "-proxy=127.0.0.2:1002=ipv6"}, reachable), "");
        // Only rules out the cleared proxy and does not ask for an empty entry, since the table is
        // shared by the process and may hold an IPv4 entry from elsewhere.
        EXPECT_NE(ProxyArgsEntry(NET_IPV4), "127.0.0.2:1001");
        EXPECT_EQ(ProxyArgsEntry(NET_IPV6), "127.0.0.2:1002");
        Proxy name;
        ASSERT_TRUE(NameProxyInfo(name));
        // Host names go through the IPv6 proxy here, the only one left after "0" cleared the IPv4
        // one.
        EXPECT_EQ(name.Text(), "127.0.0.2:1002");
        EXPECT_FALSE(reachable.Contains(NET_ONION)); // nothing reaches it
    }
    {
        // One value for all, the default port 9050 and credential randomisation on; "-onion" replaces only onion.
        ReachableNetworks reachable;
        EXPECT_EQ(ProxyArgsApply({"-proxy=127.0.0.3", "-onion=127.0.0.4:1004"}, reachable), "");
        EXPECT_EQ(ProxyArgsEntry(NET_IPV4), "127.0.0.3:9050");
        EXPECT_EQ(ProxyArgsEntry(NET_IPV6), "127.0.0.3:9050");
        EXPECT_EQ(ProxyArgsEntry(NET_CJDNS), "127.0.0.3:9050");
        EXPECT_EQ(ProxyArgsEntry(NET_ONION), "127.0.0.4:1004");
        Proxy onion;
        ASSERT_TRUE(GetNetworkProxy(NET_ONION, onion));
        EXPECT_TRUE(onion.randomize_credentials);
        EXPECT_TRUE(reachable.Contains(NET_ONION));
    }
    {
        ReachableNetworks reachable;
        // The "=onion" suffix limits the proxy to that network, and its port 1005 is kept instead
        // of the default.
        EXPECT_EQ(ProxyArgsApply({"-proxy=127.0.0.5:1005=onion", "-proxyrandomize=0"}, reachable), "");
        Proxy onion;
        ASSERT_TRUE(GetNetworkProxy(NET_ONION, onion));
        EXPECT_EQ(onion.Text(), "127.0.0.5:1005");
        EXPECT_FALSE(onion.randomize_credentials);
        // The same reachable set goes through a second call, so "-onion=0" has to leave onion out
        // of it even though the call before had configured a proxy.
        EXPECT_EQ(ProxyArgsApply({"-onion=0"}, reachable), "");
        EXPECT_FALSE(reachable.Contains(NET_ONION));
    }
    g_allow_name_lookup = saved_lookup;
}

TEST(ProxyArgs, I2PSamBridge)
{
    const bool saved_lookup{g_allow_name_lookup};
    g_allow_name_lookup = false;
    {
        ReachableNetworks reachable;
        ArgsManager args;
        ProxyArgsParse(args, {"-i2psam=127.0.0.6"});
        EXPECT_TRUE(node::ApplyI2PSamOption(args, reachable));
        Proxy bridge;
        ASSERT_TRUE(GetNetworkProxy(NET_I2P, bridge));
        // The option gives no port, so 7656 is filled in, not the 9050 used for "-proxy".
        EXPECT_EQ(bridge.Text(), "127.0.0.6:7656");
        // Random credentials are a SOCKS5 matter, and the SAM bridge does not speak SOCKS5.
        EXPECT_FALSE(bridge.randomize_credentials);
        EXPECT_TRUE(reachable.Contains(NET_I2P));
    }
    // The last row has no words at all: leaving out "-i2psam" is an error only when "-onlynet=i2p"
    // asks for that network. Otherwise the step succeeds and I2P is just not reachable.
    const struct {
        std::vector<std::string> words;
        std::string error;
    } cases[]{
        {{"-i2psam=0.0.0.0"}, "Invalid -i2psam address or hostname: '0.0.0.0'"},
        {{"-onlynet=i2p"}, "Outbound connections restricted to i2p (-onlynet=i2p) but -i2psam is not provided"},
        {{}, ""},
    };
    for (const auto& c : cases) {
        ReachableNetworks reachable;
        // The emptiness test must come first, because the last row has no front() element.
        if (!c.words.empty() && c.words.front() == "-onlynet=i2p") {
            reachable.RemoveAll();
            reachable.Add(NET_I2P);
        }
        ArgsManager args;
        ProxyArgsParse(args, c.words);
        EXPECT_EQ(util::ResultErrorText(node::ApplyI2PSamOption(args, reachable)).untranslated, c.error);
        if (c.words.empty()) {
            EXPECT_FALSE(reachable.Contains(NET_I2P));
        }
    }
    g_allow_name_lookup = saved_lookup;
}
