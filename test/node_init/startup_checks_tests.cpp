// Option interaction and checks, expiry scheduling, "-alertnotify" through a real shell, the warnings' alert
// signal and the peer time offsets.

#include <init.h>

#include <blockfilter.h>

#include <kernel/caches.h>
#include <kernel/software_expiry.h>
#include <node/context.h>
#include <txmempool.h>
#include <util/signalinterrupt.h>
#include <validation.h>
#include <net.h>
#include <node/kernel_notifications.h>
#include <node/timeoffsets.h>
#include <node/ui_signals.h>
#include <node/warnings.h>
#include <policy/settings.h>
#include <protocol.h>
#include <util/time.h>

#include <node_init/node_init_fixture.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using node_init_test::NodeInitTest;

class ParameterInteractionTest : public NodeInitTest
{
};

TEST_F(ParameterInteractionTest, DerivedDefaultsNeverOverrideTheUser)
{
    // The option is read back with a default of true, so an expected true means that the
    // interaction did not turn the option off, whether it stored a value or left the option alone.
    struct Case {
        std::vector<std::string> args;
        const char* option;
        bool expected;
    };
    // Some rows pair up to show precedence. -maxconnections=0 alone turns -listen off, but with
    // -bind beside it -listen stays on. -listen=0 turns -listenonion off unless the user gives
    // -listenonion=1. -proxy=0 counts as no proxy, and adding -onlynet=ipv4 to -onlynet=onion
    // keeps -dnsseed on.
    const Case cases[] = {
        {{"-bind=127.0.0.1", "-maxconnections=0"}, "-listen", true},
        {{"-connect=127.0.0.1"}, "-dnsseed", false},
        {{"-maxconnections=0"}, "-listen", false},
        {{"-proxy=127.0.0.1:9050"}, "-discover", false},
        {{"-proxy=0"}, "-discover", true},
        {{"-listen=0"}, "-listenonion", false},
        {{"-listen=0", "-listenonion=1"}, "-listenonion", true},
        {{"-onlynet=onion"}, "-dnsseed", false},
        {{"-onlynet=onion", "-onlynet=ipv4"}, "-dnsseed", true},
        {{"-blocksonly", "-whitelistrelay=1"}, "-whitelistrelay", true},
    };
    for (const Case& c : cases) {
        ArgsManager& args{MakeArgs(c.args)};
        InitParameterInteraction(args);
        // Every option here defaults to true, so a false result was stored.
        EXPECT_EQ(args.GetBoolOption(c.option, true), c.expected) << c.args[0] << " " << c.option;
    }
}

TEST_F(ParameterInteractionTest, ListenOffForcesPortMappingOffAndLogsIt)
{
    ArgsManager& args{MakeArgs({"-listen=0"})};
    GetGlobalLogger().m_to_file = false;
    ASSERT_TRUE(GetGlobalLogger().StartLogging());
    InitParameterInteraction(args);
    // The default passed here is true, so a false result can come only from a value that the
    // interaction stored.
    EXPECT_FALSE(args.GetBoolOption("-natpmp", true));
    EXPECT_GE(LineIndex("parameter interaction: -listen=0 -> setting -natpmp=0"), 0);
    // LineIndex gives a negative number when no such line was logged, so this check demands that
    // -upnp is not mentioned at all.
    EXPECT_LT(LineIndex("parameter interaction: -listen=0 -> setting -upnp=0"), 0);
}

class ParameterValidationTest : public NodeInitTest
{
protected:
    // The mock clock and the expiry are process-wide and outlive the ArgsManager of a case. gtest
    // runs this even after a failed ASSERT has left the test body early, so the next test still
    // starts with the real clock and the default expiry.
    void TearDown() override
    {
        SetMockTime(0);
        g_software_expiry = DEFAULT_SOFTWARE_EXPIRY;
        NodeInitTest::TearDown();
    }
};

TEST_F(ParameterValidationTest, ErrorsNameTheFirstBadValue)
{
    struct Case {
        std::vector<std::string> args;
        const char* report; //!< nullptr: passes
    };
    // Limits are tried one step outside: 2147483648 is one more than the largest 32-bit int, and
    // 4294967296 one more than the largest unsigned one. -blockmaxweight=-1 is shown as
    // 18446744073709551615 because it is held as an unsigned 64-bit number. With -prune=-1 and
    // -txindex together, the conflict is what gets reported. Filter names are case-sensitive, and
    // v0 alone does not satisfy -peerblockfilters. An expiry of 2000 passes at clock 1000 and
    // fails at 3000, while a negative expiry passes.
    const Case cases[] = {
        {{}, nullptr},
        {{"-maxconnections=-1"}, "-maxconnections must be greater or equal than zero"},
        {{"-maxconnections=2147483648"}, "Invalid value for -maxconnections: 2147483648 is out of range (0 to 2147483647)"},
        {{"-timeout=4294967296"}, "Invalid value for -timeout: 4294967296 is out of range (-2147483648 to 2147483647)"},
        {{"-maxscriptsize=4294967296"}, "Invalid value for -maxscriptsize: 4294967296 is out of range (0 to 4294967295)"},
        {{"-bytespersigopstrict=-1"}, "Invalid value for -bytespersigopstrict: -1 is out of range (0 to 4294967295)"},
        {{"-mocktime=-1"}, "-mocktime cannot be negative: -1"},
        {{"-prune=-1", "-txindex"}, "Prune mode is incompatible with -txindex."},
        {{"-blockmaxweight=87841638446235"}, nullptr},
        {{"-blockmaxweight=-1"}, "Specified -blockmaxweight (18446744073709551615) exceeds consensus maximum block weight"},
        {{"-blockreservedweight=1999"}, "Specified -blockreservedweight (1999) is lower than minimum safety value of (2000)"},
        {{"-blockreservedweight=-1"}, "Specified -blockreservedweight (-1) exceeds the flex cap ceiling"},
        {{"-blockfilterindex=foo"}, "Unknown -blockfilterindex value foo."},
        {{"-peerblockfilters"}, "Cannot set -peerblockfilters without -blockfilterindex."},
        {{"-blockfilterindex=v0", "-peerblockfilters"}, "Cannot set -peerblockfilters without -blockfilterindex."},
        {{"-blockfilterindex=Basic"}, "Unknown -blockfilterindex value Basic."},
        {{"-softwareexpiry=2000", "-mocktime=1000"}, nullptr},
        {{"-softwareexpiry=2000", "-mocktime=3000"}, "This software is expired"},
        {{"-softwareexpiry=-5"}, nullptr},
        {{"-peertimeout=0"}, "peertimeout must be a positive integer."},
        {{"-listen=0", "-bind=127.0.0.1"}, "Cannot set -bind or -whitebind together with -listen=0"},
    };
    for (const Case& c : cases) {
        ArgsManager& args{MakeArgs(c.args)};
        // Reports pile up over the rows, so the count taken before the call is what proves that
        // the last report belongs to this row.
        const size_t before{Reports().size()};
        const bool ok{AppInitParameterInteraction(args)};
        const std::string label{c.args.empty() ? "(none)" : c.args[0]};
        if (!c.report) {
            EXPECT_TRUE(ok) << label;
        } else {
            EXPECT_FALSE(ok) << label;
            ASSERT_GT(Reports().size(), before) << label;
            // rfind with position 0 tests for a prefix, so a row may hold just the start of a long
            // message.
            EXPECT_EQ(Reports().back().rfind(c.report, 0), 0u) << label << ": " << Reports().back();
        }
        // A row with -mocktime leaves the clock set, for example at 3000, and the rows after it
        // would run at that time.
        SetMockTime(0);
    }
}

TEST_F(ParameterValidationTest, BlockFilterIndexEnablesTheNamedTypes)
{
    struct Case {
        std::vector<std::string> args;
        std::set<BlockFilterType> types;
    };
    // The row without options comes right after rows that enable both types, so it passes only if
    // the global set is rebuilt by each call and not merely added to. A bare option and the value
    // 1 both mean Basic alone; V0 has to be named.
    const std::vector<Case> cases{
        {{"-blockfilterindex=basic", "-blockfilterindex=v0"}, {BlockFilterType::Basic, BlockFilterType::V0}},
        {{"-blockfilterindex=1", "-blockfilterindex=v0"}, {BlockFilterType::Basic, BlockFilterType::V0}},
        {{}, {}},
        {{"-blockfilterindex"}, {BlockFilterType::Basic}},
        {{"-blockfilterindex=1"}, {BlockFilterType::Basic}},
        {{"-blockfilterindex=v0"}, {BlockFilterType::V0}},
        {{"-blockfilterindex=0"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.back());
        ASSERT_TRUE(AppInitParameterInteraction(MakeArgs(c.args)));
        EXPECT_EQ(g_enabled_filter_types, c.types);
    }
}

TEST_F(ParameterValidationTest, ConnectionLimitAndServiceBits)
{
    ArgsManager& args{MakeArgs({"-maxconnections=2000", "-peerbloomfilters"})};
    // The service flags are global, so the value from before the call is kept and put back at the
    // end for the tests that follow.
    const uint64_t before{g_local_service_flags};
    ASSERT_TRUE(AppInitParameterInteraction(args));
    // Ten file descriptors are held back from the connections: with 1024 available the limit is
    // 1014, and with 5000 it is the 2000 asked for.
    EXPECT_EQ(g_max_automatic_connections, std::min(2000, g_available_fds - 10));
    // This bit is expected although no option here asks for it; the bloom bit answers
    // -peerbloomfilters.
    EXPECT_TRUE(g_local_service_flags & NODE_P2P_V3);
    EXPECT_TRUE(g_local_service_flags & NODE_BLOOM);
    g_local_service_flags = before;
}

TEST_F(ParameterValidationTest, DataCarrierCostRoundsUpToWeightUnits)
{
    const uint32_t saved{g_datacarrier_cost_weight};
    // One unit of cost is four weight units, and a fraction is rounded up: 0.25 gives 1, 1 gives
    // 4, and 1.01 gives 4.04 and so 5. Rounding down would charge less than the configured cost.
    for (const auto& [text, weight] : std::vector<std::pair<std::string, uint32_t>>{
             {"0.25", 1}, {"1", 4}, {"1.01", 5}}) {
        ArgsManager& args{MakeArgs({"-datacarriercost=" + text})};
        ASSERT_TRUE(AppInitParameterInteraction(args));
        EXPECT_EQ(g_datacarrier_cost_weight, weight) << text;
    }
    g_datacarrier_cost_weight = saved;
}

TEST_F(ParameterValidationTest, ConsensusRuleNamesAndBadPortWarning)
{
    // The check reads the process-wide manager; each parse replaces its command-line values.
    RegisterServerOptions(g_args_manager);
    // Rule names are case-sensitive, one bad entry fails the check even when another entry is
    // good, and giving no rule at all passes.
    for (const auto& [rules, ok] : std::vector<std::pair<std::vector<std::string>, bool>>{
             {{"-consensusrules=rdts"}, true}, {{"-consensusrules=RDTS"}, false},
             {{"-consensusrules=rdts", "-consensusrules=rdts,foo"}, false}, {{}, true}}) {
        // The first word stands for the program name, which the parser skips. The other pointers
        // borrow from the strings of the row, which live until the round ends.
        std::vector<const char*> argv{"orrindeld"};
        for (const std::string& r : rules) argv.push_back(r.c_str());
        std::string error;
        ASSERT_TRUE(g_args_manager.ParseCommandLine(int(argv.size()), argv.data(), error)) << error;
        EXPECT_EQ(CheckConsensusRuleNames(), ok);
    }
    EXPECT_EQ(DisfavoredPortWarning("-port", 22).untranslated,
              "-port request to listen on port 22. This port is considered \"bad\" and thus it is unlikely that any "
              "peer will connect to it. See doc/p2p-bad-ports.md for details and a full list.");
}

TEST(SoftwareExpiryTest, JobDelays)
{
    using Delays = std::optional<std::pair<int64_t, int64_t>>;
    // The results are pairs of delays in seconds counted from this moment: first the notice that
    // the expiry is near, then the expiry itself. An empty result means that nothing is to be
    // scheduled.
    constexpr int64_t now{1'800'000'000};
    EXPECT_EQ(SoftwareExpiryJobDelays(0, now), Delays{});
    // A negative expiry never passes, so it must not produce an "expires soon" dated 1969 and an "expired".
    EXPECT_EQ(SoftwareExpiryJobDelays(-1, now), Delays{});
    // Ten days ahead is already inside the notice period, so the notice is due after one second.
    EXPECT_EQ(SoftwareExpiryJobDelays(now + 10 * 86400, now), (Delays{{1, 10 * 86400}}));
    // The notice comes 28 days before the expiry: 40 - 28 = 12 days from now.
    EXPECT_EQ(SoftwareExpiryJobDelays(now + 40 * 86400, now), (Delays{{12 * 86400, 40 * 86400}}));
    // For an expiry that has passed, the delays become 1 and 2 rather than negative numbers, which
    // keeps the notice ahead of the expiry.
    EXPECT_EQ(SoftwareExpiryJobDelays(now - 5, now), (Delays{{1, 2}}));
}

TEST(AlertNotifyTest, TextReachesTheShellAsOneQuotedArgument)
{
    // The process id keeps test processes that run at the same time from writing to the same file.
    const fs::path out{fs::temp_directory_path() / ("orrindel_alert_" + std::to_string(::getpid()))};
    const std::string message{"Warning: $(touch /tmp/pwned) `id` \"quote\" & ; 50% done %s"};
    const auto lines{node::AlertNotifyCommandLines({"echo %s > " + fs::PathToString(out)}, message)};
    ASSERT_EQ(lines.size(), 1u);
    ASSERT_EQ(std::system(lines[0].c_str()), 0) << lines[0];
    std::ifstream in{out};
    std::stringstream text;
    text << in.rdbuf();
    fs::remove(out);
    // The dollar sign, backticks, double quotes, ampersand and percent signs are gone, while the
    // parentheses and the semicolon survive and reach echo as plain text. The two spaces left
    // around the removed ampersand show that the text arrived as one argument, since echo would
    // join separate words with one space. The newline is echo's own.
    EXPECT_EQ(text.str(), "Warning: (touch /tmp/pwned) id quote  ; 50 done s\n");
    EXPECT_FALSE(fs::exists("/tmp/pwned"));
}

TEST(WarningsTest, AlertSignalOnlyOnChangeAndNeverUnderTheLock)
{
    node::Warnings warnings;
    int alerts{0};
    size_t seen{0};
    // The handler reads the store again while the signal is being sent, so it also records what a
    // listener sees at that moment. It refers to locals of this test and therefore has to be
    // disconnected before they go out of scope.
    auto connection{g_node_ui_signals.ConnectNotifyAlertChanged([&] {
        ++alerts;
        seen = warnings.GetMessages().size(); // would deadlock if emitted under the store's mutex
    })};
    const bilingual_str first{"a", "a"};
    EXPECT_TRUE(warnings.Set(node::WarningKind::CLOCK_SKEW, first, false));
    // With false as the last argument, a text already stored for the kind stays as it is. The next
    // call relies on that: it finds "a" still there, and since only the translation differs, it
    // does not count as a change.
    EXPECT_FALSE(warnings.Set(node::WarningKind::CLOCK_SKEW, bilingual_str{"b", "b"}, false));
    EXPECT_FALSE(warnings.Set(node::WarningKind::CLOCK_SKEW, bilingual_str{"a", "other"}, true));
    EXPECT_TRUE(warnings.Set(node::WarningKind::CLOCK_SKEW, bilingual_str{"b", "b"}, true));
    EXPECT_EQ(seen, 1u);
    EXPECT_TRUE(warnings.Unset(node::WarningKind::CLOCK_SKEW));
    EXPECT_FALSE(warnings.Unset(node::WarningKind::CLOCK_SKEW));
    // The three alerts are the first Set, the Set that replaced "a" with "b", and the first Unset.
    // The calls that returned false sent none.
    EXPECT_EQ(alerts, 3);
    connection.disconnect();
}

TEST(TimeOffsetsTest, MedianNeedsFiveSamplesAndWarnsBeyondTenMinutes)
{
    node::Warnings warnings;
    node::TimeOffsets offsets{warnings};
    for (int i = 0; i < 4; ++i) offsets.Add(std::chrono::seconds{1000});
    // Below five samples the median reads as zero, however large the offsets are, so four peers at
    // 1000 seconds raise no warning.
    EXPECT_EQ(offsets.Median(), std::chrono::seconds{0});
    EXPECT_FALSE(offsets.WarnIfOutOfSync());
    offsets.Add(std::chrono::seconds{-3});
    // Sorted, the samples are -3 and four times 1000; the middle one is 1000, which is beyond the
    // 600 seconds allowed.
    EXPECT_EQ(offsets.Median(), std::chrono::seconds{1000});
    EXPECT_TRUE(offsets.WarnIfOutOfSync());
    ASSERT_EQ(warnings.GetMessages().size(), 1u);
    EXPECT_EQ(warnings.GetMessages()[0].untranslated.rfind("Your computer's date and time appear to be more than 10 "
                                                           "minutes out of sync with the network",
                                                           0),
              0u);
    // Even count: the upper middle one. 50 samples at most: old ones fall out.
    for (int i = 0; i < 50; ++i) offsets.Add(std::chrono::seconds{i < 25 ? 600 : -600});
    // The samples are now 25 of -600 and 25 of 600. Sorted, the places 0 to 24 hold -600, and
    // place 25, which is 50 / 2, holds 600.
    EXPECT_EQ(offsets.Median(), std::chrono::seconds{600});
    // Exactly ten minutes is still within bounds, and this call also withdraws the warning raised
    // earlier.
    EXPECT_FALSE(offsets.WarnIfOutOfSync());
    EXPECT_TRUE(warnings.GetMessages().empty());
}

} // namespace

namespace {

class ChainstateLoadTest : public node_init_test::NodeInitTest
{
};

TEST_F(ChainstateLoadTest, SecondAttemptReplacesTheFirst)
{
    ArgsManager& args{MakeArgs()};
    util::SignalInterrupt signal;
    node::NodeContext node;
    node.args = &args;
    node.shutdown_signal = &signal;
    // The callback holds a reference to node and looks up the notifications when it is called, so
    // after a second load it uses the new object and not the one that was replaced.
    node.shutdown_request = [&node] { return node::RequestShutdown(*node.shutdown_signal, node.notifications.get()); };
    node.warnings = std::make_unique<node::Warnings>();
    const kernel::CacheSizes caches{.block_tree_db = 1 << 20, .coins_db = 1 << 20, .coins = 4 << 20};

    const auto first{InitAndLoadChainstate(node, false, false, caches, args)};
    ASSERT_EQ(first.first, node::ChainstateLoadStatus::SUCCESS) << first.second.untranslated;
    ASSERT_TRUE(node.mempool && node.chainman && node.notifications);
    // The second attempt (a rebuild) must drop the first manager before it opens the same databases: while the
    // first held them, the open would fail.
    const auto second{InitAndLoadChainstate(node, /*do_reindex=*/true, false, caches, args)};
    EXPECT_EQ(second.first, node::ChainstateLoadStatus::SUCCESS) << second.second.untranslated;
    ASSERT_TRUE(node.mempool && node.chainman && node.notifications);
    // The second load makes a new pool as well, and the active chain state has to point to that
    // one, not to the pool of the first load.
    EXPECT_EQ(node.chainman->CurrentChainstate().GetMempool(), node.mempool.get());
    // The chain manager goes first because its chain state holds a plain pointer to the pool.
    node.chainman.reset();
    node.mempool.reset();
    node.notifications.reset();
}

TEST_F(ChainstateLoadTest, InterruptedBeforeLoading)
{
    ArgsManager& args{MakeArgs()};
    util::SignalInterrupt signal;
    node::NodeContext node;
    node.args = &args;
    node.shutdown_signal = &signal;
    node.shutdown_request = [&node] { return node::RequestShutdown(*node.shutdown_signal, node.notifications.get()); };
    node.warnings = std::make_unique<node::Warnings>();
    // The signal is raised before the load starts, so the load has to report an interruption and
    // not a failure or a success.
    ASSERT_TRUE(signal.Trigger());
    const kernel::CacheSizes caches{.block_tree_db = 1 << 20, .coins_db = 1 << 20, .coins = 4 << 20};
    EXPECT_EQ(InitAndLoadChainstate(node, false, false, caches, args).first, node::ChainstateLoadStatus::INTERRUPTED);
    // Resetting an empty smart pointer does nothing, so this works however far the load got.
    node.chainman.reset();
    node.mempool.reset();
    node.notifications.reset();
}

} // namespace
