/*
 * Checks how command-line words become network settings: reachable networks, the name lookup
 * switch, the asmap file, bind addresses and whitelists. The fixture supplies an argument manager,
 * a temporary data directory and a numeric-only resolver, and puts the process-wide resolver
 * settings back at the end. A test parses its words first, then hands the manager to a function in
 * node and compares the returned values or the exact untranslated error text. Cases that must not
 * see another case's options build a local ArgsManager and register just what they need.
 */
#include <net/asmap_test_util.h>

#include <chainparamsbase.h>
#include <common/args.h>
#include <common/args_test_util.h>
#include <netbase.h>
#include <netgroup.h>
#include <node/net_args.h>
#include <util/logging_test_util.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

/** An argument manager knowing the network options, over a fresh data directory, with the
 *  process-wide resolver settings restored afterwards. */
class NetArgsTest : public GlobalLogger
{
protected:
    ArgsManager m_args;
    fs::path m_dir;
    // Both saved values are taken when the fixture is constructed, which GoogleTest does before
    // SetUp, so they hold the settings from before the resolver is replaced.
    NameLookupFunction m_saved_lookup{g_name_lookup};
    bool m_saved_allow{g_allow_name_lookup};

    void SetUp() override
    {
        GlobalLogger::SetUp();
        std::string templ = (fs::temp_directory_path() / "orrindel_netargs_XXXXXX").Utf8String();
        // mkdtemp replaces the six X characters in place, so m_dir has to be taken from templ
        // after this call.
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        m_dir = fs::PathFromString(templ);
        for (const char* name : {"-onlynet=<net>", "-cjdnsreachable", "-dns", "-asmap=<file>", "-bind=<addr>",
                                 "-whitebind=<addr>", "-whitelist=<addr>", "-port=<port>", "-datadir=<dir>"}) {
            m_args.AddArg(name, "", ArgsManager::ANY_VALUE, ArgGroup::CONNECTION_OPTIONS);
        }
        // The resolvers see numeric texts only: nothing here may query a name server.
        g_name_lookup = [](const std::string& host, bool) { return SystemNameLookup(host, false); };
    }
    void TearDown() override
    {
        g_name_lookup = m_saved_lookup;
        g_allow_name_lookup = m_saved_allow;
        // The error_code overload reports a failed removal through ec instead of throwing, so the
        // base class teardown below still runs.
        std::error_code ec;
        fs::remove_all(m_dir, ec);
        GlobalLogger::TearDown();
    }
    std::string DataDirArg() const { return "-datadir=" + m_dir.Utf8String(); }
    // Returns void because ASSERT_TRUE leaves the function with a plain return. A failure is
    // recorded, but the caller carries on.
    static void WriteFile(const fs::path& path, const std::string& bytes)
    {
        std::ofstream out{path, std::ios::binary};
        out << bytes;
        ASSERT_TRUE(out.good());
    }
    // Adds the temporary data directory to the words, parses them into m_args and selects regtest,
    // so that network-specific paths lie below m_dir/regtest. The parse error goes back to the
    // caller to assert on; the chain is selected even if parsing failed.
    std::string ParseArgs(std::vector<std::string> words)
    {
        words.push_back(DataDirArg());
        const std::string error = Parse(m_args, words);
        SelectBaseChainParams(NetworkType::Regtest, m_args);
        return error;
    }
};

} // namespace

TEST_F(NetArgsTest, OnlynetAndCjdns)
{
    // Without -onlynet the networks of the first row are reachable, and CJDNS joins them once
    // -cjdnsreachable is given, even with the value 0. With -onlynet just the named networks
    // remain, so ipv4 plus onion gives two. "Tor" shows that upper case is accepted and that tor
    // means onion. In the rows with an error the last column is unused.
    const struct {
        std::vector<std::string> words;
        std::string error;
        std::vector<Network> reachable;
    } cases[]{
        {{}, "", {NET_UNROUTABLE, NET_IPV4, NET_IPV6, NET_ONION, NET_I2P, NET_INTERNAL}},
        {{"-cjdnsreachable=0"}, "", {NET_UNROUTABLE, NET_IPV4, NET_IPV6, NET_ONION, NET_I2P, NET_CJDNS, NET_INTERNAL}},
        {{"-onlynet=ipv4", "-onlynet=onion"}, "", {NET_IPV4, NET_ONION}},
        {{"-onlynet=Tor"}, "", {NET_ONION}},
        {{"-onlynet=cjdns", "-cjdnsreachable"}, "", {NET_CJDNS}},
        {{"-onlynet=cjdns"}, "Outbound connections restricted to CJDNS (-onlynet=cjdns) but -cjdnsreachable is not provided", {}},
        {{"-onlynet=ipv4", "-onlynet=foo"}, "Unknown network specified in -onlynet: 'foo'", {}},
        {{"-onlynet=internal"}, "Unknown network specified in -onlynet: 'internal'", {}},
    };
    for (const auto& c : cases) {
        // The first row has no words, and calling back() on an empty vector is undefined, hence
        // the check.
        SCOPED_TRACE(c.words.empty() ? "" : c.words.back());
        ArgsManager args;
        args.AddArg("-onlynet=<net>", "", ArgsManager::ANY_VALUE, ArgGroup::CONNECTION_OPTIONS);
        args.AddArg("-cjdnsreachable", "", ArgsManager::ANY_VALUE, ArgGroup::CONNECTION_OPTIONS);
        ASSERT_EQ(Parse(args, c.words), "");
        ReachableNetworks reachable;
        const util::Result<void> result = node::ApplyReachableNetworkOptions(args, reachable);
        // A successful result is expected to give an empty error text, so this one comparison
        // serves both kinds of row.
        EXPECT_EQ(util::ResultErrorText(result).untranslated, c.error);
        if (result) {
            EXPECT_EQ(reachable.All(), std::unordered_set<Network>(c.reachable.begin(), c.reachable.end()));
        }
    }
}

TEST_F(NetArgsTest, NameLookupOption)
{
    ASSERT_EQ(ParseArgs({"-dns=0"}), "");
    node::ApplyNameLookupOption(m_args);
    EXPECT_FALSE(g_allow_name_lookup);
    // A manager with no options stands for the default. It has to come second: the flag is already
    // false from -dns=0, so a true value can only have been set by the second call.
    ArgsManager defaults;
    node::ApplyNameLookupOption(defaults);
    EXPECT_TRUE(g_allow_name_lookup);
}

TEST_F(NetArgsTest, AsmapLoading)
{
    {
        // Turning the map off is not an error: the result holds a value, an empty map, and the log
        // reports the /16 fallback.
        ASSERT_EQ(ParseArgs({"-noasmap"}), "");
        const auto map = node::LoadAsmapOption(m_args);
        ASSERT_TRUE(map);
        EXPECT_TRUE(map->empty());
        EXPECT_TRUE(Logged("Using /16 prefix for IP bucketing"));
    }
    {
        ArgsManager args;
        args.AddArg("-asmap=<file>", "", ArgsManager::ANY_VALUE, ArgGroup::CONNECTION_OPTIONS);
        args.AddArg("-datadir=<dir>", "", ArgsManager::ANY_VALUE, ArgGroup::GENERAL_OPTIONS);
        // "-asmap" without a value asks for the default file name. No such file exists yet, so the
        // first load must fail and name the full path, whose regtest part comes from the chain
        // selected next.
        ASSERT_EQ(Parse(args, {"-asmap", DataDirArg()}), "");
        SelectBaseChainParams(NetworkType::Regtest, args);
        const auto missing = node::LoadAsmapOption(args);
        ASSERT_FALSE(missing);
        EXPECT_EQ(util::ResultErrorText(missing).untranslated,
                  "Could not find asmap file \"" + (m_dir / "regtest" / "ip_asn.map").Utf8String() + "\"");

        // The default name, relative to the network's data directory.
        asmap_test::Bits program;
        asmap_test::Return(program, 1);
        // An ofstream does not create parent directories, so regtest must exist before the map is
        // written.
        fs::create_directories(m_dir / "regtest");
        WriteFile(m_dir / "regtest" / "ip_asn.map", asmap_test::FileBytes(program));
        const auto loaded = node::LoadAsmapOption(args);
        ASSERT_TRUE(loaded) << util::ResultErrorText(loaded).untranslated;
        // The map is held as single bits, so 24 entries are three bytes of the file.
        EXPECT_EQ(loaded->size(), 24u);
        // The expected version is computed from the loaded bits, so the log line is tied to the
        // checksum of exactly this map.
        const std::string version = NetGroupManager{std::vector<bool>{*loaded}}.AsmapChecksum().GetHex();
        EXPECT_TRUE(Logged("Using asmap version " + version + " for IP bucketing"));
    }
    {
        ArgsManager args;
        args.AddArg("-asmap=<file>", "", ArgsManager::ANY_VALUE, ArgGroup::CONNECTION_OPTIONS);
        WriteFile(m_dir / "bad.map", std::string(3, '\xff'));
        fs::create_directories(m_dir / "dir.map");
        // Both paths exist, so the parse error is expected and not the "could not find" one: three
        // 0xff bytes do not form a valid map, and a directory has no map to read. The paths are
        // absolute, so this manager needs no -datadir.
        for (const char* name : {"bad.map", "dir.map"}) {
            const fs::path path = m_dir / name;
            ASSERT_EQ(Parse(args, {"-asmap=" + path.Utf8String()}), "");
            const auto bad = node::LoadAsmapOption(args);
            ASSERT_FALSE(bad);
            EXPECT_EQ(util::ResultErrorText(bad).untranslated, "Could not parse asmap file \"" + path.Utf8String() + "\"");
        }
    }
}

TEST_F(NetArgsTest, BindAndWhitebind)
{
    ASSERT_EQ(ParseArgs({"-bind=127.0.0.1", "-bind=[::1]:22", "-bind=127.0.0.1:9999=onion", "-bind=0.0.0.0=onion",
                         "-whitebind=noban@127.0.0.1:8335", "-whitebind=relay@[::1]:8336", "-port=22"}),
              "");
    const auto bind = node::ParseBindOptions(m_args, 18444, 18445);
    ASSERT_TRUE(bind) << util::ResultErrorText(bind).untranslated;
    ASSERT_EQ(bind->binds.size(), 2u);
    EXPECT_EQ(bind->binds[0].AddressPortText(), "127.0.0.1:18444");
    EXPECT_EQ(bind->binds[1].AddressPortText(), "[::1]:22");
    ASSERT_EQ(bind->onion_binds.size(), 2u);
    EXPECT_EQ(bind->onion_binds[0].AddressPortText(), "127.0.0.1:9999");
    EXPECT_EQ(bind->onion_binds[1].AddressPortText(), "0.0.0.0:18445");
    ASSERT_EQ(bind->whitebinds.size(), 2u);
    // The flags are the union over the -whitebind entries: noban from the first, relay from the
    // second.
    EXPECT_EQ(bind->flags, NetPermissionFlags::NoBan | NetPermissionFlags::Relay);
    EXPECT_FALSE(bind->bind_on_any);
    // "-port" is only checked when binding on any address.
    EXPECT_EQ(bind->disfavored_ports, (std::vector<std::pair<std::string, uint16_t>>{{"-bind", 22}}));

    // "=tor" is not taken as a suffix, so it stays in the text and the whole fails as an address.
    // localhost fails because the fixture's resolver accepts numeric texts only. A -whitebind
    // entry gets no default port, so leaving the port out is an error.
    for (const auto& [value, error] : std::vector<std::pair<std::string, std::string>>{
             {"-bind=127.0.0.1=tor", "Cannot resolve -bind address: '127.0.0.1=tor'"},
             {"-bind=localhost", "Cannot resolve -bind address: 'localhost'"},
             {"-whitebind=127.0.0.1", "Need to specify a port with -whitebind: '127.0.0.1'"},
         }) {
        ArgsManager args;
        args.AddArg("-bind=<addr>", "", ArgsManager::ANY_VALUE, ArgGroup::CONNECTION_OPTIONS);
        args.AddArg("-whitebind=<addr>", "", ArgsManager::ANY_VALUE, ArgGroup::CONNECTION_OPTIONS);
        ASSERT_EQ(Parse(args, {value}), "");
        EXPECT_EQ(util::ResultErrorText(node::ParseBindOptions(args, 1, 2)).untranslated, error);
    }

    // With no bind option at all the result asks for binding on any address, and now the port is
    // checked: 6667 is reported under the name "-port".
    ArgsManager any;
    any.AddArg("-port=<port>", "", ArgsManager::ANY_VALUE, ArgGroup::CONNECTION_OPTIONS);
    ASSERT_EQ(Parse(any, {"-port=6667"}), "");
    const auto on_any = node::ParseBindOptions(any, 6667, 6668);
    ASSERT_TRUE(on_any);
    EXPECT_TRUE(on_any->bind_on_any);
    EXPECT_EQ(on_any->disfavored_ports, (std::vector<std::pair<std::string, uint16_t>>{{"-port", 6667}}));
}

TEST_F(NetArgsTest, Whitelists)
{
    ASSERT_EQ(ParseArgs({"-whitelist=1.2.3.4", "-whitelist=out,blockfilters@10.0.0.0/8"}), "");
    const auto lists = node::ParseWhitelistOptions(m_args, /*loopback_bloom=*/true);
    ASSERT_TRUE(lists) << util::ResultErrorText(lists).untranslated;
    ASSERT_EQ(lists->incoming.size(), 3u);
    EXPECT_EQ(lists->incoming[0].subnet.ToString(), "1.2.3.4/32");
    EXPECT_EQ(lists->incoming[1].subnet.ToString(), "127.0.0.0/8");
    EXPECT_EQ(lists->incoming[2].subnet.ToString(), "::1/128");
    ASSERT_EQ(lists->outgoing.size(), 3u);
    EXPECT_EQ(lists->outgoing[0].subnet.ToString(), "10.0.0.0/8");
    // The flags combine all entries: the block filter bits come from the outgoing one, Implicit
    // from the one without permissions, and BloomFilter from the loopback ranges.
    EXPECT_TRUE(HasPermission(lists->flags, NetPermissionFlags::BlockFilters | NetPermissionFlags::BlockFiltersExplicit));
    EXPECT_TRUE(HasPermission(lists->flags, NetPermissionFlags::Implicit | NetPermissionFlags::BloomFilter));

    EXPECT_EQ(node::ParseWhitelistOptions(m_args, false)->incoming.size(), 1u);

    ArgsManager args;
    args.AddArg("-whitelist=<addr>", "", ArgsManager::ANY_VALUE, ArgGroup::CONNECTION_OPTIONS);
    // Permission names are case-sensitive, and the error quotes the bad name alone, not the whole
    // entry.
    ASSERT_EQ(Parse(args, {"-whitelist=NoBan@127.0.0.1"}), "");
    EXPECT_EQ(util::ResultErrorText(node::ParseWhitelistOptions(args, false)).untranslated,
              "Invalid P2P permission: 'NoBan'");
}
