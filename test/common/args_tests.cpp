#include "args_test_util.h"
#include "util/logging_test_util.h"

#include <chainparamsbase.h>
#include <common/args.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

void RegisterCommon(ArgsManager& args)
{
    AddHelpOptions(args);
    AddChainSelectionOptions(args);
    args.AddArg("-foo=<n>", "Foo help", ArgsManager::ANY_VALUE, ArgGroup::GENERAL_OPTIONS);
    args.AddArg("-bar", "Bar help", ArgsManager::ANY_VALUE, ArgGroup::GENERAL_OPTIONS);
    args.AddArg("-datadir=<dir>", "Data directory", ArgsManager::ANY_VALUE, ArgGroup::GENERAL_OPTIONS);
    args.AddArg("-includeconf=<file>", "Include", ArgsManager::ANY_VALUE, ArgGroup::GENERAL_OPTIONS);
    args.AddArg("-req", "Required", ArgsManager::ANY_VALUE | ArgsManager::VALUE_REQUIRED, ArgGroup::GENERAL_OPTIONS);
    args.AddArg("-rpcpassword=<pw>", "Password", ArgsManager::ANY_VALUE | ArgsManager::MASK_IN_LOG, ArgGroup::RPC_OPTIONS);
    args.AddArg("-listen", "Listen", ArgsManager::ANY_VALUE, ArgGroup::CONNECTION_OPTIONS);
    args.AddArg("-port=<port>", "Port", ArgsManager::ANY_VALUE | ArgsManager::PER_NETWORK, ArgGroup::CONNECTION_OPTIONS);
    args.AddArg("-rpcport=<port>", "RPC port", ArgsManager::ANY_VALUE | ArgsManager::PER_NETWORK, ArgGroup::RPC_OPTIONS);
    args.AddArg("-test=<option>", "Test", ArgsManager::ANY_VALUE | ArgsManager::DEBUG_HELP_ONLY, ArgGroup::DEBUG_OPTIONS);
    args.AddArg("-help-debug", "Debug help", ArgsManager::ANY_VALUE, ArgGroup::DEBUG_OPTIONS);
    args.AddArg("-settings=<file>", "Settings", ArgsManager::ANY_VALUE, ArgGroup::GENERAL_OPTIONS);
}

class ArgsTest : public ::testing::Test
{
protected:
    ArgsManager m_args;
    void SetUp() override { RegisterCommon(m_args); }

    /** Stores a configuration text as the configuration-file store (no file needed). */
    void ReadConfig(const std::string& text)
    {
        std::istringstream stream(text);
        std::string error;
        ASSERT_TRUE(m_args.ReadConfigStream(stream, "test.conf", error, /*ignore_invalid_keys=*/false)) << error;
    }
};

} // namespace

TEST(ArgsRegistry, ValueHintsAndFlags)
{
    ArgsManager args;
    args.AddArg("-foo=<n>", "f", ArgsManager::ANY_VALUE, ArgGroup::GENERAL_OPTIONS);
    args.AddArg("-a=b=c", "a", ArgsManager::ANY_VALUE, ArgGroup::GENERAL_OPTIONS);
    args.AddArg("-bar", "b", 0x101, ArgGroup::GENERAL_OPTIONS);
    // Same key in a second group is accepted; the lower group's flags are reported.
    args.AddArg("-foo", "again", ArgsManager::NO_NEGATION, ArgGroup::DEBUG_OPTIONS);
    EXPECT_EQ(args.OptionFlags("-foo"), ArgsManager::ANY_VALUE);
    EXPECT_EQ(args.OptionFlags("-a"), ArgsManager::ANY_VALUE);
    EXPECT_EQ(args.OptionFlags("-bar"), 0x101u);
    EXPECT_EQ(args.OptionFlags("-baz"), std::nullopt);
    const std::string help = args.BuildHelpText();
    EXPECT_NE(help.find("  -foo=<n>\n"), std::string::npos);
    EXPECT_NE(help.find("  -a=b=c\n"), std::string::npos);
    EXPECT_NE(help.find("Debugging/Testing options:\n\n  -foo\n       again\n\n"), std::string::npos);
    EXPECT_EQ(help.find("-bar"), std::string::npos); // debug-only without -help-debug
}

TEST(ArgsRegistryDeathTest, ProgrammingErrorsStopTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ArgsManager args;
    args.AddArg("-foo", "", 0, ArgGroup::GENERAL_OPTIONS);
    EXPECT_DEATH(args.AddArg("-foo", "", 0, ArgGroup::GENERAL_OPTIONS), "ret.second");
    EXPECT_DEATH(args.AddArg("-x", "", 0x801, ArgGroup::GENERAL_OPTIONS), "COMMAND");
    EXPECT_DEATH(args.AddCommand("a=b", ""), "cmd.find");
    EXPECT_DEATH(args.AddCommand("-x", ""), "cmd.at\\(0\\)");
}

TEST(ArgsHelp, ExactLayoutAndWrapping)
{
    ArgsManager args;
    AddHelpOptions(args);
    const std::string exact72(72, 'x');
    const std::string long73 = std::string(60, 'a') + " " + std::string(12, 'b');
    args.AddArg("-w72", exact72, 0, ArgGroup::CONNECTION_OPTIONS);
    args.AddArg("-w73", long73, 0, ArgGroup::CONNECTION_OPTIONS);
    args.AddArg("-nl", "one\ntwo", 0, ArgGroup::CONNECTION_OPTIONS);
    args.AddArg("-walletdbg", "wallet debug", ArgsManager::DEBUG_HELP_ONLY, ArgGroup::WALLET_DEBUG_OPTIONS);
    const std::string expected = "Options:\n\n"
                                 "  -help\n       Print this help message and exit (also -h or -?)\n\n"
                                 "Connection options:\n\n"
                                 "  -nl\n       one\ntwo\n\n"
                                 "  -w72\n       " + exact72 + "\n\n"
                                 "  -w73\n       " + std::string(60, 'a') + "\n       " + std::string(12, 'b') + "\n\n";
    EXPECT_EQ(args.BuildHelpText(), expected);

    // -help-debug brings the wallet debugging heading; hidden options never appear.
    ASSERT_EQ(Parse(args, {}), "");
    args.AddArg("-help-debug", "", 0, ArgGroup::DEBUG_OPTIONS);
    ASSERT_EQ(Parse(args, {"-help-debug"}), "");
    const std::string debug_help = args.BuildHelpText();
    EXPECT_NE(debug_help.find("Wallet debugging/testing options:\n\n  -walletdbg\n"), std::string::npos);
    EXPECT_EQ(debug_help.find("  -h\n"), std::string::npos);
    EXPECT_EQ(debug_help.find("  -?\n"), std::string::npos);
    for (const char* off : {"-help-debug=0", "-nohelp-debug"}) {
        ASSERT_EQ(Parse(args, {off}), "");
        EXPECT_EQ(args.BuildHelpText().find("Wallet debugging"), std::string::npos) << off;
        EXPECT_TRUE(IsHelpRequested(args)) << off;
    }
    ASSERT_EQ(Parse(args, {}), "");
    EXPECT_FALSE(IsHelpRequested(args));
}

TEST_F(ArgsTest, CommandLineKeysAndValues)
{
    struct Case {
        std::vector<std::string> words;
        std::string name;
        common::SettingsValue value; // the last value stored under name
    };
    const Case cases[] = {
        {{"-Foo=C:\\Foo"}, "foo", "C:\\Foo"},     // only the key is lower-cased
        {{"/foo=x"}, "foo", "x"},
        {{"--foo=x"}, "foo", "x"},
        {{"-foo"}, "foo", ""},
        {{"-foo="}, "foo", ""},
        {{"-req="}, "req", ""},
        {{"-nofoo"}, "foo", false},
        {{"-nofoo=1"}, "foo", false},
        {{"-nofoo="}, "foo", false},
        {{"-nofoo=0"}, "foo", true}, // double negative
        {{"-nofoo=abc"}, "foo", true},
        {{"-foo=1", "-foo=2"}, "foo", "2"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(Parse(m_args, c.words), "") << c.words[0];
        const auto all = m_args.LookUpSettingList("-" + c.name);
        const common::SettingsValue value = m_args.LookUpSetting("-" + c.name);
        EXPECT_EQ(value.WriteJson(), c.value.WriteJson()) << c.words[0];
    }
}

TEST_F(ArgsTest, CommandLineErrors)
{
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"-unknown"}, "Invalid parameter -unknown"},
        {{"-test.rpcport=1"}, "Invalid parameter -test.rpcport=1"},
        {{"-nodes=1"}, "Invalid parameter -nodes=1"}, // read as "des" negated
        {{"-noh"}, "Negating of -h is meaningless and therefore forbidden"},
        {{"-no?"}, "Negating of -? is meaningless and therefore forbidden"},
        {{"-nohelp"}, "Negating of -help is meaningless and therefore forbidden"},
        {{"-req"}, "Can not set -req with no value. Please specify value with -req=value."},
        {{"-noincludeconf", "-includeconf=a.conf"}, "-includeconf cannot be used from commandline; -includeconf=\"a.conf\""},
        {{"-foo=\xC3\x28"}, "Command line argument 1 is not valid UTF-8"},
        {{"-foo=a", "-foo=\xED\xA0\x80"}, "Command line argument 2 is not valid UTF-8"}, // a surrogate half
        {{"-foo=\xC0\xAF"}, "Command line argument 1 is not valid UTF-8"},               // an overlong form
    };
    for (const auto& [words, error] : cases) EXPECT_EQ(Parse(m_args, words), error) << words.back();

    // "-des" registered makes "-nodes" its negation.
    m_args.AddArg("-des", "", 0, ArgGroup::GENERAL_OPTIONS);
    ASSERT_EQ(Parse(m_args, {"-nodes=1"}), "");
    EXPECT_TRUE(m_args.IsOptionNegated("-des"));
    EXPECT_EQ(Parse(m_args, {"-includeconf=a.conf", "-noincludeconf"}), "");
    // Valid multi-byte text passes unchanged.
    ASSERT_EQ(Parse(m_args, {"-foo=gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80"}), "");
    EXPECT_EQ(m_args.GetStringOption("-foo", ""), "gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80");
}

TEST_F(ArgsTest, CommandWordsAndEndOfOptions)
{
    ASSERT_EQ(Parse(m_args, {"-foo=1", "-", "-bogus"}), "");
    EXPECT_EQ(m_args.GetStringOption("-foo", ""), "1");
    EXPECT_EQ(m_args.GetCommandLineCommand(), std::nullopt);

    ASSERT_EQ(Parse(m_args, {"Foo=bar", "-x", "Y"}), "");
    auto cmd = m_args.GetCommandLineCommand();
    ASSERT_TRUE(cmd);
    EXPECT_EQ(cmd->m_word, "");
    EXPECT_EQ(cmd->m_args, (std::vector<std::string>{"foo", "-x", "Y"}));

    ArgsManager args;
    args.AddCommand("send", "Send");
    EXPECT_EQ(Parse(args, {"other"}), "Invalid command 'other'");
    ASSERT_EQ(Parse(args, {"send", "a"}), "");
    cmd = args.GetCommandLineCommand();
    ASSERT_TRUE(cmd);
    EXPECT_EQ(cmd->m_word, "send");
    EXPECT_EQ(cmd->m_args, (std::vector<std::string>{"a"}));
}

TEST_F(ArgsTest, NetworkChoice)
{
    struct Case {
        std::vector<std::string> words;
        std::string conf;
        std::string name; // "" with error: the exception text
        std::string error;
    };
    const Case cases[] = {
        {{}, "", "main", ""},
        {{"-regtest"}, "", "regtest", ""},
        {{"-testnet"}, "", "test", ""},
        {{"-testnet4"}, "", "testnet4", ""},
        {{"-signet"}, "", "signet", ""},
        {{"-chain=testnet4"}, "", "testnet4", ""},
        {{"-regtest=0", "-testnet"}, "", "test", ""},
        {{"-noregtest"}, "regtest=1\n", "regtest", ""}, // a negation passes over to the next source
        {{"-chain=Main"}, "", "Main", "Unknown chain Main."},
        {{"-chain="}, "", "", "Unknown chain ."},
        {{"-nochain"}, "", "0", "Unknown chain 0."},
    };
    for (const Case& c : cases) {
        ArgsManager args;
        RegisterCommon(args);
        ASSERT_EQ(Parse(args, c.words), "");
        std::istringstream conf(c.conf);
        std::string error;
        ASSERT_TRUE(args.ReadConfigStream(conf, "c", error, false));
        EXPECT_EQ(args.SelectedNetworkName(), c.name);
        if (c.error.empty()) {
            EXPECT_EQ(ChainTypeName(args.SelectedNetwork()), c.name);
        } else {
            try {
                args.SelectedNetwork();
                ADD_FAILURE() << c.error;
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()), c.error);
            }
        }
    }
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"-regtest", "-testnet"}, std::vector<std::string>{"-regtest", "-chain=main"}}) {
        ArgsManager args;
        RegisterCommon(args);
        ASSERT_EQ(Parse(args, words), "");
        EXPECT_THROW(
            {
                try {
                    args.SelectedNetworkChoice();
                } catch (const std::runtime_error& e) {
                    EXPECT_STREQ(e.what(), "Invalid combination of -regtest, -signet, -testnet, -testnet4 and -chain. Can use at most one.");
                    throw;
                }
            },
            std::runtime_error);
    }
}

TEST_F(ArgsTest, PrecedenceAmongSources)
{
    // One option, given in every source: each removal uncovers the next source down.
    ReadConfig("foo=default\n[test]\nfoo=section\n");
    m_args.SetNetworkSection("test");
    EXPECT_EQ(m_args.GetStringOption("-foo", ""), "section");
    m_args.LockSettings([](common::Settings& s) { s.settings_file_values["foo"] = "settings"; });
    EXPECT_EQ(m_args.GetStringOption("-foo", ""), "settings");
    m_args.LockSettings([](common::Settings& s) { s.rw_config_values["foo"] = {"rw1", "rw2"}; });
    EXPECT_EQ(m_args.GetStringOption("-foo", ""), "rw1"); // first value wins in a file
    ASSERT_EQ(Parse(m_args, {"-foo=cl1", "-foo=cl2"}), "");
    EXPECT_EQ(m_args.GetStringOption("-foo", ""), "cl2"); // last value wins on the command line
    m_args.OverrideOption("-foo", "forced");
    EXPECT_EQ(m_args.GetStringOption("-foo", ""), "forced");
    EXPECT_EQ(m_args.LookUpPersistentSetting("foo").get_str(), "rw1");
    EXPECT_EQ(m_args.GetStringList("-foo"), (std::vector<std::string>{"forced", "rw1", "rw2", "section", "default"}));
}

TEST_F(ArgsTest, FirstAndLastValueWins)
{
    ReadConfig("foo=1\nfoo=2\n");
    EXPECT_EQ(m_args.GetStringOption("-foo", ""), "1");
    ASSERT_EQ(Parse(m_args, {"-foo=1", "-foo=2"}), "");
    EXPECT_EQ(m_args.GetStringOption("-foo", ""), "2");
}

TEST_F(ArgsTest, NegationAcrossSources)
{
    struct Case {
        std::vector<std::string> words;
        std::string value;
        std::vector<std::string> list;
    };
    ReadConfig("foo=1\n");
    const Case cases[] = {
        {{"-nofoo"}, "false", {}},
        {{"-nofoo", "-foo=b"}, "\"b\"", {"b", "1"}},
        {{"-foo=a"}, "\"a\"", {"a", "1"}},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(Parse(m_args, c.words), "");
        EXPECT_EQ(m_args.LookUpSetting("-foo").WriteJson(), c.value) << c.words.back();
        EXPECT_EQ(m_args.GetStringList("-foo"), c.list) << c.words.back();
    }
    ASSERT_EQ(Parse(m_args, {"-nofoo"}), "");
    EXPECT_FALSE(m_args.GetBoolOption("-foo", true));
    EXPECT_TRUE(m_args.IsOptionNegated("-foo"));

    ArgsManager alone;
    RegisterCommon(alone);
    ASSERT_EQ(Parse(alone, {"-foo=a", "-nofoo"}), "");
    EXPECT_TRUE(alone.IsOptionNegated("-foo"));
    EXPECT_TRUE(alone.GetStringList("-foo").empty());

    // A command-line "" beats a file's "0".
    ASSERT_EQ(Parse(m_args, {"-foo"}), "");
    EXPECT_TRUE(m_args.GetBoolOption("-foo", false));
}

TEST_F(ArgsTest, PerNetworkOptionsAndSections)
{
    ReadConfig("port=1\nnorpcport=1\n[test]\nfoo=t\n[testnet]\n[foo]\n");
    m_args.SetNetworkSection("test");
    EXPECT_FALSE(m_args.IsOptionGiven("-port"));
    EXPECT_EQ(m_args.IgnoredDefaultSectionOptions(), (std::set<std::string>{"-port"}));
    EXPECT_TRUE(m_args.IsOptionNegated("-rpcport")); // a negation in section "" applies everywhere
    EXPECT_EQ(m_args.GetStringOption("-foo", ""), "t");
    const auto unknown = m_args.UnknownConfigSections();
    ASSERT_EQ(unknown.size(), 2u);
    EXPECT_EQ(unknown[0].m_name, "testnet");
    EXPECT_EQ(unknown[0].m_line, 5);
    EXPECT_EQ(unknown[1].m_name, "foo");

    m_args.SetNetworkSection("main");
    EXPECT_EQ(m_args.GetIntOption("-port", 0), 1);
    EXPECT_TRUE(m_args.IgnoredDefaultSectionOptions().empty());
    EXPECT_EQ(m_args.GetStringOption("-foo", "none"), "none"); // [test] is not main's section
}

TEST(SettingConversions, TypedValues)
{
    struct Case {
        common::SettingsValue value;
        std::optional<bool> as_bool;
        std::optional<int64_t> as_int;
    };
    common::SettingsValue five(common::SettingsValue::Number, "5");
    const Case cases[] = {
        {common::SettingsValue{}, std::nullopt, std::nullopt},
        {"", true, 0},
        {"true", false, 0},
        {"yes", false, 0},
        {"on", false, 0},
        {" 1 ", true, 1},
        {"-1", true, -1},
        {"5x", true, 5},
        {"+7", true, 7},
        {"99999999999999999999", true, INT64_MAX},
        {true, true, 1},
        {false, false, 0},
        {five, true, 5},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SettingAsBool(c.value), c.as_bool) << c.value.WriteJson();
        EXPECT_EQ(SettingAsInt(c.value), c.as_int) << c.value.WriteJson();
    }
    EXPECT_EQ(SettingAsString(five), "5");
    EXPECT_EQ(SettingAsString(common::SettingsValue{false}), "0");
    const common::SettingsValue half(common::SettingsValue::Number, "5.5");
    EXPECT_THROW(
        {
            try {
                SettingAsInt(half);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "JSON integer out of range");
                throw;
            }
        },
        std::runtime_error);
    EXPECT_EQ(SettingAsFixedPoint(common::SettingsValue{"1.5"}, 2), 150);
    EXPECT_EQ(SettingAsFixedPoint(half, 1), 55);
    EXPECT_EQ(SettingAsFixedPoint(common::SettingsValue{true}, 8), 1);
    try {
        SettingAsFixedPoint(common::SettingsValue{"abc"}, 8);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Parse error ('abc')");
    }
    common::SettingsValue array(common::SettingsValue::Array);
    EXPECT_THROW(SettingAsBool(array), JsonValue::type_error);
    EXPECT_THROW(SettingAsString(array), JsonValue::type_error);
}

TEST_F(ArgsTest, SettingsFileNumbersThroughGetters)
{
    m_args.LockSettings([](common::Settings& s) { s.settings_file_values["foo"] = JsonValue(JsonValue::Number, "5"); });
    EXPECT_EQ(m_args.GetIntOption("-foo", 0), 5);
    EXPECT_THROW(m_args.GetStringList("-foo"), JsonValue::type_error);
}

TEST_F(ArgsTest, PathOptions)
{
    const std::pair<std::string, std::string> cases[] = {
        {"-foo=/data/a/", "/data/a"},
        {"-foo=/data/./b/../c", "/data/c"},
        {"-foo=rel/", "rel"},
        {"-nofoo", ""},
        {"-foo=", "/default"},
    };
    for (const auto& [word, path] : cases) {
        ASSERT_EQ(Parse(m_args, {word}), "");
        EXPECT_EQ(m_args.GetPathOption("-foo", "/default").Utf8String(), path) << word;
    }
    // Text that is not UTF-8 can only come from a file; it is refused as a path.
    ReadConfig("bar=\xff\xfe\n");
    EXPECT_THROW(m_args.GetPathOption("-bar"), fs::filesystem_error);
}

TEST_F(ArgsTest, SetIfUnsetAndTestOptions)
{
    ASSERT_EQ(Parse(m_args, {"-nolisten", "-test=addrman", "-test=bip94"}), "");
    EXPECT_FALSE(m_args.SetBoolIfUnset("-listen", false));
    EXPECT_TRUE(m_args.IsOptionNegated("-listen"));
    EXPECT_TRUE(m_args.SetBoolIfUnset("-bar", false));
    m_args.LockSettings([](common::Settings& s) { s.settings_file_values["bar"] = "1"; });
    EXPECT_FALSE(m_args.GetBoolOption("-bar", true)); // the forced "0" stays on top
    EXPECT_TRUE(m_args.IsTestOptionGiven("addrman"));
    EXPECT_TRUE(m_args.IsTestOptionGiven("bip94"));
    EXPECT_FALSE(m_args.IsTestOptionGiven("bip9"));
}

TEST_F(ArgsTest, TestOptionTakesANumberAfterItsName)
{
    ASSERT_EQ(Parse(m_args, {"-test=pause_takein=x", "-test=pause_takein=", "-test=pause_takeinn=4",
                             "-test=pause_takein=3", "-test=pause_takein=5"}),
              "");
    EXPECT_EQ(m_args.TestOptionNumber("pause_takein"), 3u); // the first value with a number
    EXPECT_EQ(m_args.TestOptionNumber("pause_take"), std::nullopt);
    EXPECT_FALSE(m_args.IsTestOptionGiven("pause_takein"));

    const std::vector<std::pair<std::string, bool>> known{
        {"pause_takein=1", true},   {"pause_takein=007", true}, {"pause_takein", false},
        {"pause_takein=", false},   {"pause_takein=-1", false}, {"pause_takein=1x", false},
        {"pause_takein=<n>", false}, {"addrman", true},         {"addrman=1", false},
    };
    for (const auto& [value, is_known] : known) EXPECT_EQ(IsKnownTestOption(value), is_known) << value;
}

TEST_F(ArgsTest, CheckSingleCliCommand)
{
    m_args.AddArg("-getinfo", "", 0, ArgGroup::CLI_COMMAND_LIST);
    m_args.AddArg("-netinfo", "", 0, ArgGroup::CLI_COMMAND_LIST);
    ASSERT_EQ(Parse(m_args, {"-getinfo"}), "");
    EXPECT_NO_THROW(m_args.CheckSingleCliCommand());
    ASSERT_EQ(Parse(m_args, {"-netinfo", "-getinfo"}), "");
    try {
        m_args.CheckSingleCliCommand();
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Only one of -getinfo, -netinfo may be specified.");
    }
}

TEST_F(ArgsTest, LogLinesMaskSecretsFromEverySource)
{
    ReadConfig("rpcpassword=conf-secret\n[test]\nrpcport=5000\nrpcpassword=section-secret\n");
    m_args.LockSettings([](common::Settings& s) {
        s.settings_file_values["rpcpassword"] = "settings-secret";
        s.settings_file_values["test.rpcpassword"] = "dotted-secret";
        s.settings_file_values["bar"] = true;
        s.rw_config_values["rpcpassword"] = {"rw-secret"};
    });
    ASSERT_EQ(Parse(m_args, {"-rpcpassword=cl-secret", "-nolisten"}), "");
    const std::vector<std::string> expected{
        "Config file arg: rpcpassword=****\n",
        "Config file arg: [test] rpcpassword=****\n",
        "Config file arg: [test] rpcport=\"5000\"\n",
        "Setting file arg: bar = true\n",
        "Setting file arg: rpcpassword = ****\n",
        "Setting file arg: test.rpcpassword = ****\n",
        "R/W config file arg: rpcpassword=****\n",
        "Command-line arg: listen=false\n",
        "Command-line arg: rpcpassword=****\n",
    };
    EXPECT_EQ(m_args.ArgsLogLines(), expected);
}

TEST_F(ArgsTest, DataDirectorySelection)
{
    ASSERT_EQ(Parse(m_args, {}), "");
    SelectBaseChainParams(NetworkType::Main, m_args);
    ::setenv("XDG_DATA_HOME", "/xdg/data", 1);
    EXPECT_EQ(DefaultDataDirectory().Utf8String(), "/xdg/data/Orrindel");
    EXPECT_EQ(m_args.GetDataDirectory(false).Utf8String(), "/xdg/data/Orrindel");
    EXPECT_EQ(m_args.GetDataDirectory(true).Utf8String(), "/xdg/data/Orrindel"); // main: no subdirectory
    m_args.ResetPathCache();
    SelectBaseChainParams(NetworkType::Test, m_args);
    EXPECT_EQ(m_args.GetDataDirectory(true).Utf8String(), "/xdg/data/Orrindel/testnet3");

    // Without XDG_DATA_HOME (or with a relative one) the home's ~/.local/share is used.
    const char* home = std::getenv("HOME");
    for (const char* xdg : {static_cast<const char*>(nullptr), "relative/dir"}) {
        if (xdg) {
            ::setenv("XDG_DATA_HOME", xdg, 1);
        } else {
            ::unsetenv("XDG_DATA_HOME");
        }
        if (home) {
            EXPECT_EQ(DefaultDataDirectory(), fs::PathFromString(home) / ".local/share/Orrindel");
        }
    }
    ::unsetenv("XDG_DATA_HOME");
    SelectBaseChainParams(NetworkType::Main, m_args);
}

TEST(ChainTypes, NamesAndBaseParameters)
{
    EXPECT_EQ(ChainTypeFromName("test"), NetworkType::Test);
    EXPECT_EQ(ChainTypeFromName("Main"), std::nullopt);
    EXPECT_EQ(ChainTypeFromName("testnet3"), std::nullopt);
    EXPECT_EQ(ChainTypeFromName(" main"), std::nullopt);
    const std::tuple<NetworkType, std::string, uint16_t, std::string> table[] = {
        {NetworkType::Main, "main", 53332, ""},
        {NetworkType::Test, "test", 35332, "testnet3"},
        {NetworkType::Testnet4, "testnet4", 45332, "testnet4"},
        {NetworkType::Signet, "signet", 26332, "signet"},
        {NetworkType::Regtest, "regtest", 25443, "regtest"},
    };
    for (const auto& [type, name, port, dir] : table) {
        EXPECT_EQ(ChainTypeName(type), name);
        EXPECT_EQ(ChainTypeFromName(name), type);
        const auto params = MakeBaseChainParams(type);
        EXPECT_EQ(params->rpc_port, port);
        EXPECT_EQ(params->data_dir, dir);
    }
    ArgsManager args;
    SelectBaseChainParams(NetworkType::Regtest, args);
    EXPECT_EQ(CurrentBaseChainParams().rpc_port, 25443);
    SelectBaseChainParams(NetworkType::Main, args);
}

TEST(ChainTypes, SelectionOptionsRegistered)
{
    ArgsManager args;
    AddChainSelectionOptions(args);
    EXPECT_EQ(args.OptionFlags("-chain"), 0x001u);
    EXPECT_EQ(args.OptionFlags("-regtest"), 0x101u);
    EXPECT_EQ(args.OptionFlags("-testactivationheight"), 0x101u);
    EXPECT_EQ(args.OptionFlags("-con_noretarg"), 0x101u);
    EXPECT_EQ(args.OptionFlags("-vbparams"), 0x101u);
    EXPECT_EQ(args.OptionFlags("-signetchallenge"), 0x021u);
    EXPECT_EQ(args.OptionFlags("-signetseednode"), 0x021u);
    const std::string help = args.BuildHelpText();
    EXPECT_NE(help.find("Chain selection options:\n\n  -chain=<chain>\n       Use the chain <chain> (default: main)."),
              std::string::npos);
    EXPECT_EQ(help.find("-vbparams"), std::string::npos); // debug-only
}

namespace {

class ArgsLogTest : public GlobalLogger
{
};

} // namespace

TEST_F(ArgsLogTest, LogArgsWritesMaskedLinesAndWarnings)
{
    ArgsManager args;
    RegisterCommon(args);
    args.LockSettings([](common::Settings& s) { s.settings_file_values["rpcpassword"] = "settings-secret"; });
    ASSERT_EQ(Parse(args, {"-rpcpassword=cl-secret", "-nofoo=0"}), "");
    args.LogArgs();
    std::string all;
    for (const std::string& line : m_lines) all += line;
    EXPECT_EQ(all.find("secret"), std::string::npos) << all;
    EXPECT_NE(all.find("Setting file arg: rpcpassword = ****\n"), std::string::npos) << all;
    EXPECT_NE(all.find("Command-line arg: rpcpassword=****\n"), std::string::npos) << all;
    EXPECT_NE(all.find("Parsed potentially confusing double-negative -foo=0"), std::string::npos) << all;
}
