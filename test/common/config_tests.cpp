/*
 * Exercises the reading of configuration text at three depths: the line parser alone, the stream
 * reader that also checks option names, and the full read of main, included and read-write files.
 * The first two take strings in memory. For the third, a fixture writes real files into a test
 * directory, parses a command line that points there, and reads them into one ArgsManager, often
 * several times within a test. Selecting a network is process-wide state that outlives that
 * manager, so the fixture goes back to the main network after each test.
 */
#include "args_test_util.h"

#include <chainparamsbase.h>
#include <common/args.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

// Bundles the parser's return value with its output arguments. The options are a vector of pairs,
// not a map, so tests can compare file order and would notice repeated names.
struct ParseResult {
    bool ok;
    std::string error;
    std::vector<std::pair<std::string, std::string>> options;
    std::vector<ConfigSectionRef> sections;
};

ParseResult ParseLines(const std::string& text)
{
    std::istringstream in(text);
    ParseResult r;
    // "f.conf" is only a label here and is not opened; it comes back in m_file of the sections.
    r.ok = ParseConfigLines(in, "f.conf", r.error, r.options, r.sections);
    return r;
}

void Register(ArgsManager& args)
{
    AddChainSelectionOptions(args);
    // "unknown" must stay out of this list: the stream tests below use it as the name that gets
    // rejected.
    for (const char* name : {"-datadir", "-conf", "-includeconf", "-confrw", "-port", "-dbcache", "-prune", "-rpcpassword",
                             "-reindex", "-server", "-connect", "-foo", "-settings", "-allowignoredconf"}) {
        args.AddArg(name, "", ArgsManager::ANY_VALUE, ArgGroup::GENERAL_OPTIONS);
    }
}

class ConfigFilesTest : public DataDirTest
{
protected:
    ArgsManager m_args;
    std::string m_error;

    void SetUp() override
    {
        DataDirTest::SetUp();
        Register(m_args);
    }
    void TearDown() override
    {
        // A read with -regtest leaves regtest as the current base parameters; without this call
        // the next test in the process would start from them.
        SelectBaseChainParams(NetworkType::Main, m_args);
        DataDirTest::TearDown();
    }
    // Parses the given words behind the test's -datadir and then reads the files. It may be called
    // repeatedly on the same m_args, with files rewritten in between. Because -datadir is on the
    // command line, a "datadir=" line has no effect through this helper.
    bool Read(const std::vector<std::string>& words)
    {
        std::vector<std::string> all{DataDirArg()};
        all.insert(all.end(), words.begin(), words.end());
        EXPECT_EQ(Parse(m_args, all), "");
        // Drops the message of an earlier failed read, so that a check of m_error sees the text of
        // this one.
        m_error.clear();
        return m_args.ReadConfigFiles(m_error, /*ignore_invalid_keys=*/true);
    }
};

} // namespace

TEST(ConfigLines, NamesValuesAndSections)
{
    // Blanks around name and value go, and the first "=" splits, so "a=b=c" gives "a" and "b=c". A
    // section name is put before its options with a dot. Blanks inside the brackets stay, which
    // turns "x" into " test .x", and empty brackets give ".y". The carriage return after "[test]"
    // does not spoil the header.
    const ParseResult r = ParseLines("  port = 8333  \n"
                                     "empty=\n"
                                     "a=b=c\n"
                                     "# comment rpcpassword=x\n"
                                     "\n"
                                     "other=v # cut here\n"
                                     "main.port=1\n"
                                     "[test]\r\n"
                                     "rpcport=1\n"
                                     "[ test ]\n"
                                     "x=1\n"
                                     "[]\n"
                                     "y=2\n"
                                     "rpcpassword=secret\n");
    ASSERT_TRUE(r.ok) << r.error;
    const std::vector<std::pair<std::string, std::string>> expected{
        {"port", "8333"},       {"empty", ""},     {"a", "b=c"},       {"other", "v"},
        {"main.port", "1"},     {"test.rpcport", "1"}, {" test .x", "1"}, {".y", "2"},
        {".rpcpassword", "secret"},
    };
    EXPECT_EQ(r.options, expected);
    ASSERT_EQ(r.sections.size(), 4u);
    EXPECT_EQ(r.sections[0].m_name, "main"); // a dotted name outside any section
    EXPECT_EQ(r.sections[0].m_line, 7);
    EXPECT_EQ(r.sections[1].m_name, "test");
    EXPECT_EQ(r.sections[1].m_line, 8);
    EXPECT_EQ(r.sections[1].m_file, "f.conf");
    EXPECT_EQ(r.sections[2].m_name, " test ");
    EXPECT_EQ(r.sections[3].m_name, "");
}

TEST(ConfigLines, ParseErrors)
{
    // A bare word starting with "no" gets the hint about negation, but "n" is too short for it and
    // gets the plain message. The password check also catches a prefixed name such as
    // "my.rpcpassword", and a blank before "#" does not help. A line that is a comment from its
    // start may mention rpcpassword, as the test above shows.
    const std::pair<std::string, std::string> cases[] = {
        {"a=1\n\nnoconnect\n", "parse error on line 3: noconnect, if you intended to specify a negated option, use noconnect=1 instead"},
        {"-server=1\n", "parse error on line 1: -server=1, options in configuration file must be specified without leading -"},
        {"[main\n", "parse error on line 1: [main"},
        {"n\n", "parse error on line 1: n"},
        {"rpcpassword=abc#def\n", "parse error on line 1, using # in rpcpassword can be ambiguous and should be avoided"},
        {"x=1\r\n# c\r\n\r\nmy.rpcpassword=a # b\r\n", "parse error on line 4, using # in rpcpassword can be ambiguous and should be avoided"},
        // A lone carriage return does not end a line.
        {"a=1\rjunk\njunk2\n", "parse error on line 2: junk2"},
        // A byte-order mark is kept as part of the first line.
        {"\xEF\xBB\xBFjunk\n", "parse error on line 1: \xEF\xBB\xBFjunk"},
    };
    for (const auto& [text, error] : cases) {
        const ParseResult r = ParseLines(text);
        EXPECT_FALSE(r.ok) << text;
        EXPECT_EQ(r.error, error);
    }
}

TEST(ConfigStream, ValueChecks)
{
    ArgsManager args;
    Register(args);
    // "conf" is refused inside a section as well as outside. For an unknown name the message
    // carries the section prefix, as in "test.unknown".
    const std::pair<std::string, std::string> cases[] = {
        {"conf=x\n", "conf cannot be set in the configuration file; use includeconf= if you want to include additional config files"},
        {"[test]\nconf=x\n", "conf cannot be set in the configuration file; use includeconf= if you want to include additional config files"},
        {"conf=x\n\n\n\n\n\n\n\nbad\n", "parse error on line 9: bad"}, // the whole file parses first
        {"unknown=1\n", "Invalid configuration value unknown"},
        {"[test]\nunknown=1\n", "Invalid configuration value test.unknown"},
    };
    for (const auto& [text, error] : cases) {
        std::istringstream in(text);
        std::string got;
        EXPECT_FALSE(args.ReadConfigStream(in, "f", got, /*ignore_invalid_keys=*/false)) << text;
        EXPECT_EQ(got, error);
    }
    // The same unknown name passes once invalid keys are ignored, and the known options under
    // [test] are accepted.
    std::istringstream in("unknown=1\n[test]\nfoo=2\nreindex=1\n");
    std::string error;
    EXPECT_TRUE(args.ReadConfigStream(in, "f", error, /*ignore_invalid_keys=*/true)) << error;
}

TEST_F(ConfigFilesTest, IncludesOneLevelNetworkSectionFirst)
{
    // The second include stands under [regtest], so it applies because the test selects that
    // network. a.conf is named first but read second, and its own include of b.conf must not be
    // followed.
    WriteFile(m_dir / "orrindel.conf", "includeconf=a.conf\n[regtest]\nincludeconf=r.conf\n");
    WriteFile(m_dir / "a.conf", "foo=from_a\nincludeconf=b.conf\n");
    WriteFile(m_dir / "r.conf", "foo=from_r\n");
    WriteFile(m_dir / "b.conf", "foo=from_b\n");
    // Capturing has to begin before the read, since the warning about the nested include goes to
    // standard error during it.
    testing::internal::CaptureStderr();
    ASSERT_TRUE(Read({"-regtest"})) << m_error;
    const std::string stderr_text = testing::internal::GetCapturedStderr();
    EXPECT_NE(stderr_text.find("warning: -includeconf cannot be used from included files; ignoring -includeconf=b.conf\n"),
              std::string::npos);
    // r.conf was read first; both land in the section "" (they have no sections of their own).
    EXPECT_EQ(m_args.GetStringList("-foo"), (std::vector<std::string>{"from_r", "from_a"}));
    // Passing true asks for the network's own directory below the data directory.
    EXPECT_EQ(m_args.GetDataDirectory(true), m_dir / "regtest");
    EXPECT_EQ(CurrentBaseChainParams().data_dir, "regtest");
}

TEST_F(ConfigFilesTest, IncludeNegationAndFailures)
{
    // The negation discards the includes named before it and keeps those after it. x.conf is never
    // created, so the read would fail if that include were still followed.
    WriteFile(m_dir / "orrindel.conf", "includeconf=x.conf\nnoincludeconf=1\nincludeconf=y.conf\n");
    WriteFile(m_dir / "y.conf", "foo=y\n");
    ASSERT_TRUE(Read({})) << m_error;
    EXPECT_EQ(m_args.GetStringOption("-foo", ""), "y");

    WriteFile(m_dir / "orrindel.conf", "includeconf=missing.conf\n");
    // A missing include is an error, unlike a missing default main file.
    EXPECT_FALSE(Read({}));
    EXPECT_EQ(m_error, "Failed to include configuration file missing.conf");

    fs::create_directories(m_dir / "sub");
    WriteFile(m_dir / "orrindel.conf", "includeconf=sub\n");
    EXPECT_FALSE(Read({}));
    EXPECT_EQ(m_error, "Included config file \"" + (m_dir / "sub").Utf8String() + "\" is a directory.");

    // "-noincludeconf" on the command line stops every include.
    WriteFile(m_dir / "orrindel.conf", "includeconf=missing.conf\n");
    // missing.conf still does not exist, so success shows that the include was not attempted.
    EXPECT_TRUE(Read({"-noincludeconf"})) << m_error;
}

TEST_F(ConfigFilesTest, MainFileErrorsAndNoconf)
{
    EXPECT_TRUE(Read({})) << m_error; // a missing default file is no error
    // Naming the file explicitly makes its absence an error, and the relative name is resolved
    // against the data directory.
    EXPECT_FALSE(Read({"-conf=missing.conf"}));
    EXPECT_EQ(m_error, "specified config file \"" + (m_dir / "missing.conf").Utf8String() + "\" could not be opened.");
    fs::create_directories(m_dir / "dir.conf");
    EXPECT_FALSE(Read({"-conf=dir.conf"}));
    EXPECT_EQ(m_error, "Config file \"" + (m_dir / "dir.conf").Utf8String() + "\" is a directory.");

    WriteFile(m_dir / "orrindel.conf", "foo=1\n");
    WriteFile(m_dir / "orrindel_rw.conf", "dbcache=7\n");
    // -noconf skips orrindel.conf, so foo stays unset and the path of the configuration file is
    // empty.
    ASSERT_TRUE(Read({"-noconf"})) << m_error;
    EXPECT_FALSE(m_args.IsOptionGiven("-foo"));
    EXPECT_EQ(m_args.GetIntOption("-dbcache", 0), 7); // the read-write file is still read
    EXPECT_TRUE(m_args.GetConfigFilePath().empty());
}

TEST_F(ConfigFilesTest, DatadirLineAndChainChoice)
{
    // A "datadir=" line counts only when the command line gives none.
    WriteFile(m_dir / "orrindel.conf", "datadir=" + (m_dir / "nowhere").Utf8String() + "\n");
    // Parse is called directly because Read would add -datadir and thereby hide the "datadir="
    // line under test.
    ASSERT_EQ(Parse(m_args, {"-conf=" + (m_dir / "orrindel.conf").Utf8String()}), "");
    EXPECT_FALSE(m_args.ReadConfigFiles(m_error, true));
    EXPECT_EQ(m_error, "specified data directory \"" + (m_dir / "nowhere").Utf8String() + "\" does not exist.");
    fs::create_directories(m_dir / "nowhere");
    // Nothing is parsed again: the same arguments succeed as soon as the directory exists.
    EXPECT_TRUE(m_args.ReadConfigFiles(m_error, true)) << m_error;
    EXPECT_EQ(m_args.GetDataDirectory(false), m_dir / "nowhere");

    // Network choices made in the file are checked for conflicts like those on the command line,
    // so two of them fail the read.
    WriteFile(m_dir / "orrindel.conf", "regtest=1\ntestnet=1\n");
    EXPECT_FALSE(Read({}));
    EXPECT_EQ(m_error, "Invalid combination of -regtest, -signet, -testnet, -testnet4 and -chain. Can use at most one.");
}

TEST_F(ConfigFilesTest, ReadWriteFileDropsSectionsAndNotesPrune)
{
    fs::create_directories(m_dir / "testnet3");
    // The section is called "test" while the network's directory is "testnet3", and the read-write
    // file is looked up in that directory.
    WriteFile(m_dir / "testnet3" / "orrindel_rw.conf", "[test]\ndbcache=100\nnoprune=1\n");
    WriteFile(m_dir / "orrindel.conf", "[test]\ndbcache=5\n");
    ASSERT_TRUE(Read({"-testnet"})) << m_error;
    EXPECT_EQ(m_args.GetRWConfigFilePath(), m_dir / "testnet3" / "orrindel_rw.conf");
    EXPECT_EQ(m_args.GetIntOption("-dbcache", 0), 100); // above the configuration file
    // "noprune=1" counts as setting prune, even though it negates the option and stands below a
    // section header.
    EXPECT_TRUE(m_args.RWConfigSetsPrune());
    EXPECT_TRUE(m_args.IsOptionNegated("-prune"));
}

TEST_F(ConfigFilesTest, BlocksDirectory)
{
    ASSERT_TRUE(Read({"-regtest"})) << m_error;
    EXPECT_EQ(m_args.GetBlocksDirectory(), m_dir / "regtest" / "blocks");
    // The test creates neither directory itself; they exist once the blocks path has been asked
    // for.
    EXPECT_TRUE(fs::is_directory(m_dir / "regtest" / "blocks"));
    // The last argument picks the network directory or the base directory for a relative value. An
    // absolute path comes back unchanged either way.
    EXPECT_EQ(AbsolutePathForConfigValue(m_args, "x.log", true), m_dir / "regtest" / "x.log");
    EXPECT_EQ(AbsolutePathForConfigValue(m_args, "x.log", false), m_dir / "x.log");
    EXPECT_EQ(AbsolutePathForConfigValue(m_args, "/abs/x.log", true), fs::path("/abs/x.log"));
}
