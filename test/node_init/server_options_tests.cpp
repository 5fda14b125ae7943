/*
 * Checks the option table that RegisterServerOptions fills in an ArgsManager: what the command
 * line parser accepts, which flags an option carries, and how the help text reads. Each test
 * starts from a freshly registered manager, feeds it an argument vector, then inspects the parse
 * result, the flags or the one long help string. The help is searched as plain text, so the checks
 * depend on its layout: two blanks before an option, seven before its help, and a blank line after
 * each entry. Where the debug help is needed, a second manager is registered and parsed with
 * "-help-debug", which keeps that setting out of the fixture's own manager.
 */
#include <common/args.h>
#include <server_options.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// GoogleTest builds a new fixture object for each test, so arguments parsed into m_args in one
// test are not seen by the next.
class ServerOptionsTest : public ::testing::Test
{
protected:
    // Registered with the default parameters, hence without "-ipcbind"; a test that needs other
    // registration parameters or the debug help makes a manager of its own and must register it
    // itself.
    ArgsManager m_args;
    void SetUp() override { RegisterServerOptions(m_args); }

    //! The help text of one option as listed, with the help printer's line wrapping undone.
    static std::string HelpOf(const std::string& option, const std::string& help_text)
    {
        // The two blanks tie the match to the start of a name: "-port=" is not found inside "
        // -rpcport=<port>". The end is left open, so a caller may pass just the beginning of the
        // option line, and the first match in the help wins.
        const size_t at{help_text.find("  " + option)};
        // An option that is not listed gives an empty text, which differs from any non-empty
        // expectation, so the comparison in the caller fails.
        if (at == std::string::npos) return {};
        // The rest of the option's own line, such as "=<n>", is skipped: the help begins after the
        // next newline.
        const size_t start{help_text.find("\n", at) + 1};
        // The entry ends at the blank line after it. If there is none, npos - start is still
        // larger than what remains, and substr stops at the end of the string.
        std::string text{help_text.substr(start, help_text.find("\n\n", start) - start)};
        // Every help line is indented by seven blanks.
        text.erase(0, 7);
        // A wrap is a newline and seven blanks, eight characters, and becomes one blank: "fees\n
        // (default: 1)" turns into "fees (default: 1)". Each pass removes a newline and adds none,
        // so the loop ends.
        for (size_t pos; (pos = text.find("\n       ")) != std::string::npos;) text.replace(pos, 8, " ");
        return text;
    }

    // Parses into the fixture's m_args and returns the parser's verdict; on a refusal the reason
    // is left to the parser to put in error.
    bool Parses(const std::vector<std::string>& arguments, std::string& error)
    {
        // The first entry is the program name, as main receives it, so {"-proxy"} becomes an argc
        // of 2. The pointers are borrowed from arguments, which outlives the call, and no null
        // pointer follows the last one: argc alone marks the end.
        std::vector<const char*> argv{"orrindeld"};
        for (const std::string& argument : arguments) argv.push_back(argument.c_str());
        return m_args.ParseCommandLine(int(argv.size()), argv.data(), error);
    }
};

//! The help as "-help" prints it (without "-help-debug") and with it.
std::string ServerOptionsHelp(ArgsManager& args, bool debug)
{
    // A fatal ASSERT cannot be used here, since GoogleTest allows it only in functions returning
    // void; a failed parse is recorded and the help is built regardless.
    std::string error;
    std::vector<const char*> argv{"orrindeld"};
    // BuildHelpText takes no parameter for the debug options, so the choice has to reach the
    // manager through a parse that comes before it.
    if (debug) argv.push_back("-help-debug");
    EXPECT_TRUE(args.ParseCommandLine(int(argv.size()), argv.data(), error)) << error;
    return args.BuildHelpText();
}

// Looks at both sides of the split: ordinary options are present in the plain help, debug options
// are absent from it, and a sample of the latter appears once "-help-debug" is parsed.
TEST_F(ServerOptionsTest, DebugOnlyOptionsNeedHelpDebug)
{
    const std::string help{ServerOptionsHelp(m_args, false)};
    // These strings are whole option lines, placeholder included. With the blanks before and the
    // newline after, a changed placeholder or a longer name does not match.
    for (const char* listed : {"-help-debug", "-blockmaxsize=<n>", "-blockmaxweight=<n>", "-blockreservedweight=<n>",
                               "-blockmintxfee=<amt>", "-blockprioritysize=<n>", "-rest", "-rpcthreads=<n>",
                               "-port=<port>", "-statsenable", "-consensusrules=<rules>", "-dustrelayfee=<amt>",
                               "-signer=<cmd>"}) {
        EXPECT_NE(help.find(std::string{"  "} + listed + "\n"), std::string::npos) << listed;
    }
    // Here the name is given without placeholder or newline, which makes the absence check wider:
    // "  -checkblocks" would also be found in "  -checkblocks=<n>", the form the debug help
    // prints.
    for (const char* debug_only : {"-checkblocks", "-checklevel", "-feefilter", "-v2onlyclearnet", "-txreconciliation",
                                   "-peertimeout", "-uaspoof", "-incrementalrelayfee", "-datacarrierfullcount",
                                   "-acceptstalefeeestimates", "-dbbatchsize", "-fastprune", "-softwareexpiry",
                                   "-rpcworkqueue", "-blockversion", "-minimumchainwork"}) {
        EXPECT_EQ(help.find(std::string{"  "} + debug_only), std::string::npos) << debug_only;
    }
    // The category's heading has to be missing too, not just the options under it.
    EXPECT_EQ(help.find("Wallet debugging/testing options:"), std::string::npos);

    ArgsManager debug_args;
    RegisterServerOptions(debug_args);
    // The debug help is the positive half of the check: without it, an option that was never
    // registered would pass the absence loop above.
    const std::string debug_help{ServerOptionsHelp(debug_args, true)};
    EXPECT_NE(debug_help.find("  -checkblocks=<n>\n"), std::string::npos);
    EXPECT_NE(debug_help.find("  -uaspoof=<ua>\n"), std::string::npos);
    EXPECT_NE(debug_help.find("  -acceptstalefeeestimates\n"), std::string::npos);
}

TEST_F(ServerOptionsTest, HiddenNamesAreAcceptedButNeverListed)
{
    // Names the parser must know although no help mentions them. An entry moved into the visible
    // help has to leave this list.
    const std::vector<std::string> hidden{"-h", "-?", "-dbcrashratio", "-forcecompactdb", "-choosedatadir", "-lang",
                                          "-min", "-resetguisettings", "-splash", "-uiplatform"};
    std::string error;
    EXPECT_TRUE(Parses(hidden, error)) << error;
    ArgsManager debug_args;
    RegisterServerOptions(debug_args);
    // The debug help is the wider listing, so a name missing here is hidden from the plain help as
    // well.
    const std::string help{ServerOptionsHelp(debug_args, true)};
    for (const std::string& name : hidden) {
        // A listed option's name is followed by a newline or by "=", and both endings are tried.
        // The bare prefix would not do: "  -h" is also the start of "  -help-debug", and "  -min"
        // of "  -minrelaytxfee=<amt>".
        EXPECT_EQ(help.find("  " + name + "\n"), std::string::npos) << name;
        EXPECT_EQ(help.find("  " + name + "="), std::string::npos) << name;
    }
}

TEST_F(ServerOptionsTest, FlagsOfSelectedOptions)
{
    std::string error;
    // Refused because the fixture registers without IPC listening; the end of this test registers
    // with it and finds the option.
    EXPECT_FALSE(Parses({"-ipcbind=unix"}, error));
    // Neither option can be negated with the "no" prefix, whereas "-proxy" below is the opposite
    // case: it may be negated but not given without a value.
    EXPECT_FALSE(Parses({"-nodatadir"}, error));
    EXPECT_FALSE(Parses({"-nohelp"}, error));
    EXPECT_FALSE(Parses({"-proxy"}, error));
    EXPECT_TRUE(Parses({"-noproxy"}, error)) << error;

    struct Case {
        const char* name;
        uint32_t flags;
    };
    // The flag words are written as literals and compared whole, so one bit more or less on an
    // option fails its row.
    for (const Case& c : std::vector<Case>{{"-help", 0x020},
                                           {"-datadir", 0x021},
                                           {"-proxy", 0x041},
                                           {"-addnode", 0x201},
                                           {"-bind", 0x201},
                                           {"-connect", 0x201},
                                           {"-port", 0x201},
                                           {"-rpcbind", 0x201},
                                           {"-rpcport", 0x201},
                                           {"-torpassword", 0x401},
                                           {"-rpcauth", 0x401},
                                           {"-rpcpassword", 0x401},
                                           {"-rpcuser", 0x401},
                                           {"-checkblocks", 0x101},
                                           {"-daemon", 0x001},
                                           {"-version", 0x001}}) {
        // The expected value is wrapped in an optional, so an empty result for an unknown name
        // counts as a mismatch instead of being read as some number.
        EXPECT_EQ(m_args.OptionFlags(c.name), std::optional<uint32_t>{c.flags}) << c.name;
    }

    ArgsManager ipc_args;
    RegisterServerOptions(ipc_args, /*can_listen_ipc=*/true);
    EXPECT_EQ(ipc_args.OptionFlags("-ipcbind"), std::optional<uint32_t>{0x001});
}

TEST_F(ServerOptionsTest, HelpTextsWithTheirDefaults)
{
    // The table below mixes ordinary and debug options, "-incrementalrelayfee" and
    // "-acceptstalefeeestimates" among the latter, so the help has to be the debug one.
    ArgsManager debug_args;
    RegisterServerOptions(debug_args);
    const std::string help{ServerOptionsHelp(debug_args, true)};
    // The option is the search text for HelpOf and may be cut short, as in "-rpcport="; expected
    // is the help on a single line, so a different wrap width does not disturb it.
    struct Case {
        const char* option;
        std::string expected;
    };
    // Defaults are spelled out, so changing one in the option table means changing its row here.
    // Some rows move together: the onion port in "-bind=" is the listening port plus one (53333
    // and 53334, on regtest 25444 and 25445), and the port in "-rpcport=" is one below it (53332,
    // 25443).
    const std::vector<Case> cases{
        {"-port=<port>", "Listen for connections on <port> (default: 53333, testnet3: 35333, testnet4: 45333, signet: "
                         "26333, regtest: 25444). Not relevant for I2P (see doc/i2p.md). If set to a value x, the "
                         "default onion listening port will be set to x+1."},
        {"-lowmem=<n>", "If system available memory falls below <n> MiB, flush caches (0 to disable, default: 0)"},
        {"-checkpoints", "Enable rejection of any forks from the known historical chain until block 0 (default: 1)"},
        {"-dustrelayfee=<amt>", "Fee rate (in COIN/kvB) used to define dust, the value of an output such that it will "
                                "cost more than its value in fees at this fee rate to spend it. (default: 0.0000025)"},
        {"-minrelaytxfee=<amt>", "Fees (in COIN/kvB) smaller than this are considered zero fee for relaying, mining "
                                 "and transaction creation (default: 0.00)"},
        {"-incrementalrelayfee=<amt>", "Fee rate (in COIN/kvB) used to define cost of relay, used for mempool "
                                       "limiting and replacement policy. (default: 0.00001)"},
        {"-rejecttokens", "Refuse to relay or mine overlay token/asset protocols, not native COIN tokens (default: 1)"},
        {"-acceptstalefeeestimates", "Read fee estimates even if they are stale (regtest only; default: 0) fee "
                                     "estimates are considered stale if they are 60 hours old"},
        {"-dustdynamic=", "Automatically raise dustrelayfee based on either the expected fee to be mined within "
                          "<blocks> blocks, or to be within the best <kvB> kvB of this node's mempool. If unspecified, "
                          "multiplier is 3. (default: off)"},
        {"-blockmaxsize=<n>", "Set maximum block size in bytes (default: 87841638446235)"},
        {"-torcontrol=", "Tor control host and port to use if onion listening enabled (default: 127.0.0.1:9051). If "
                         "no port is specified, the default port of 9051 will be used."},
        {"-alertnotify=", "Execute command when an alert is raised (%s in cmd is replaced by message)"},
        {"-rpcport=", "Listen for JSON-RPC connections on <port> (default: 53332, testnet3: 35332, testnet4: 45332, "
                      "signet: 26332, regtest: 25443)"},
        {"-datacarriercost", "Treat extra data in transactions as at least N vbytes per actual byte (default: 1)"},
        {"-mocktime=", "Replace actual time with UNIX epoch time (default: 0)"},
        {"-blocksxor", "Whether an XOR-key applies to blocksdir *.dat files. The created XOR-key will be zeros for an "
                       "existing blocksdir or when `-blocksxor=0` is set, and random for a freshly initialized "
                       "blocksdir. (default: 1)"},
        {"-dbcache=<n>", "Maximum database cache size <n> MiB (minimum 4, default is platform dependent, between 100 "
                         "and 2048). Make sure you have enough RAM. In addition, unused memory allocated to the "
                         "mempool is shared with this cache (see -maxmempool)."},
        {"-checkblockindex", "Do a consistency check for the block tree, chainstate, and other validation data "
                             "structures every <n> operations. Use 0 to disable. (default: 0, regtest: 1)"},
        {"-maxsigcachesize=<n>", "Limit sum of signature cache and script execution cache sizes to <n> MiB "
                                 "(default: 32)"},
        {"-onlynet=<net>", "Make automatic outbound connections only to network <net> (ipv4, ipv6, onion, i2p, "
                           "cjdns). Inbound and manual connections are not affected by this option. It can be "
                           "specified multiple times to allow multiple networks."},
        {"-bind=", "Bind to given address and always listen on it (default: 0.0.0.0). Use [host]:port notation for "
                   "IPv6. Append =onion to tag any incoming connections to that address and port as incoming Tor "
                   "connections (default: 127.0.0.1:53334=onion, testnet3: 127.0.0.1:35334=onion, testnet4: "
                   "127.0.0.1:45334=onion, signet: 127.0.0.1:26334=onion, regtest: 127.0.0.1:25445=onion)"},
        {"-proxy=<ip>[:<port>][=<network>]", "Connect through SOCKS5 proxy, set -noproxy to disable. Could end in "
                                             "=network to set the proxy only for that network. The network can be any "
                                             "of ipv4, ipv6, tor or cjdns. (default: disabled)"},
        {"-blockfilterindex=<type>", "Maintain an index of compact filters by block (default: 0, values: basic, v0). If "
                                     "<type> is not supplied or if <type> = 1, certain indexes are enabled (currently "
                                     "just basic)."},
        {"-par=<n>", "Set the number of script verification threads (0 = auto, up to 15, <0 = leave that many cores "
                     "free, default: 0)"},
        {"-statsmaxmemorytarget=<n>", "Set the memory limit target for statistics in bytes (default: 10485760)"},
        {"-whitebind=", "Bind to the given address and add permission flags to the peers connecting to it. Use "
                        "[host]:port notation for IPv6. Allowed permissions: bloomfilter (allow requesting BIP37 "
                        "filtered blocks and transactions), blockfilters (serve compact block filters to peers per "
                        "BIP157), noban (do not ban for misbehavior; implies download), forcerelay (relay transactions "
                        "that are already in the mempool; implies relay), relay (relay even in -blocksonly mode, and "
                        "unlimited transaction announcements), mempool (allow requesting BIP35 mempool contents), "
                        "download (allow getheaders during IBD, no disconnect after maxuploadtarget limit), addr "
                        "(responses to GETADDR avoid hitting the cache and contain random records with the most "
                        "up-to-date info), forceinbound (when connections are full, attempt to evict a random "
                        "unprotected inbound peer to open a slot; implies noban). Specify multiple permissions "
                        "separated by commas (default: download,noban,mempool,relay). Can be specified multiple "
                        "times."},
        {"-dns", "Allow DNS lookups for -addnode, -seednode and -connect (default: 1)"},
    };
    // A mismatch does not stop the loop, so one run reports each text that differs, under its
    // option.
    for (const Case& c : cases) {
        EXPECT_EQ(HelpOf(c.option, help), c.expected) << c.option;
    }
}

TEST_F(ServerOptionsTest, CategoriesAreListedInOrderAndSortedByName)
{
    const std::string help{ServerOptionsHelp(m_args, false)};
    // Position of the previous heading; it moves forward as the headings are found in the expected
    // order.
    size_t last{0};
    for (const char* heading : {"Options:", "Connection options:", "ZeroMQ notification options:",
                                "Debugging/Testing options:", "Chain selection options:", "Node relay options:",
                                "Block creation options:", "RPC server options:", "Statistic options:"}) {
        // The search is case-sensitive, which keeps "Options:" from matching inside "Connection
        // options:".
        const size_t at{help.find(std::string{heading} + "\n")};
        // Fatal, because npos is the largest size_t: stored in last, it would make the order check
        // fail for the headings that follow.
        ASSERT_NE(at, std::string::npos) << heading;
        // Equality is allowed for the first heading, which may stand at position 0, the starting
        // value of last.
        EXPECT_GE(at, last) << heading;
        last = at;
    }
    // "-help-debug" is registered before the logging options, yet listed by name among them.
    ASSERT_NE(help.find("  -debug=<category>"), std::string::npos);
    EXPECT_LT(help.find("  -debug=<category>"), help.find("  -help-debug"));
    // With the next check this gives the order "-addnode", "-uaappend", "-uacomment"; the last two
    // differ first at "a" against "c".
    EXPECT_LT(help.find("  -uaappend="), help.find("  -uacomment="));
    EXPECT_LT(help.find("  -addnode="), help.find("  -uaappend="));
}

} // namespace
