/*
 * Checks how changed settings get into the read-write configuration file without disturbing the
 * layout a user gave it. The stream rewriter is tested first on strings, then the ArgsManager
 * methods that apply it to the file on disk and update the values in memory. Text that would not
 * read back as the same name and value is refused with an exception. After such a refusal both the
 * file and the values in memory must be as before.
 */
#include "args_test_util.h"

#include <chainparamsbase.h>
#include <common/args.h>

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

namespace {

std::string Rewrite(const std::string& input, const std::map<std::string, std::string>& changes)
{
    std::istringstream in(input);
    std::stringstream out;
    RewriteRWConfigStream(in, out, changes);
    return out.str();
}

} // namespace

TEST(RWConfigRewrite, KeepsLayout)
{
    struct Case {
        std::string input;
        std::map<std::string, std::string> changes;
        std::string output;
    };
    // A changed line keeps its spacing, but one with a trailing comment is replaced and its old
    // text kept below as a comment. Of two prune lines the first is changed. New names go before
    // the first section header, in the map's sorted order, so dbcache precedes prune, and a
    // missing final line end is supplied first. If a line cannot be parsed, the changes are
    // written at the top, followed by [INVALID], the error and the whole old text commented out.
    const Case cases[] = {
        {"", {{"prune", "550"}, {"dbcache", "300"}}, "dbcache=300\nprune=550\n"},
        {"prune = 5\n", {{"prune", "7"}}, "prune = 7\n"},
        {"  prune\t=  5  \n", {{"prune", "7"}}, "  prune\t=  7  \n"},
        {"prune=\n", {{"prune", "7"}}, "prune=7\n"},
        {"prune=5 # small\n", {{"prune", "7"}}, "prune=7\n#prune=5 # small\n"},
        {"prune=5\nprune=6\n", {{"prune", "7"}}, "prune=7\nprune=6\n"},
        {"dbcache=4\n[test]\nprune=5\n", {{"prune", "7"}}, "dbcache=4\nprune=7\n[test]\nprune=5\n"},
        {"dbcache=4", {{"prune", "7"}}, "dbcache=4\nprune=7\n"},
        {"# c\n\n  \ndbcache=4\n", {{"prune", "7"}}, "# c\n\n  \ndbcache=4\nprune=7\n"},
        {"dbcache=4\njunk\nprune=5\n", {{"prune", "7"}},
         "prune=7\n[INVALID]\n# Error parsing line 2: junk\n#dbcache=4\n#junk\n#prune=5\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(Rewrite(c.input, c.changes), c.output) << c.input;
}

TEST(RWConfigRewrite, RefusesTextTheReaderCannotReadBack)
{
    // Each text would be misread later: "#" starts a comment, "a=b" with value 1 would read as "a"
    // with value "b=1", and brackets would look like a section header. The value " 7\r" breaks two
    // rules and reports the line end, so that check comes before the one for blanks.
    const std::pair<std::map<std::string, std::string>, std::string> cases[] = {
        {{{"prune", " 7"}}, "Config name/value has leading/trailing whitespace"},
        {{{"prune", "7\t"}}, "Config name/value has leading/trailing whitespace"},
        {{{"prune", "7\n8"}}, "New-line in config name/value"},
        {{{"prune", " 7\r"}}, "New-line in config name/value"},
        {{{"rpcpassword", "a#b"}}, "Config name/value contains '#'"},
        {{{"a#b", "1"}}, "Config name/value contains '#'"},
        {{{"a=b", "1"}}, "Config name contains '=', '[' or a leading '-'"},
        {{{"[test]", "1"}}, "Config name contains '=', '[' or a leading '-'"},
        {{{"-prune", "1"}}, "Config name contains '=', '[' or a leading '-'"},
    };
    for (const auto& [changes, error] : cases) {
        // Empty input makes the rewriter add a line, while "prune=5" gives it one to replace; the
        // refusal must hold on both paths.
        for (const char* input : {"", "prune=5\n"}) {
            try {
                Rewrite(input, changes);
                ADD_FAILURE() << changes.begin()->first;
            } catch (const std::invalid_argument& e) {
                EXPECT_EQ(std::string(e.what()), error);
            }
        }
    }
}

namespace {

class RWConfigFileTest : public DataDirTest
{
protected:
    ArgsManager m_args;
    // With no network option given, the read-write file lies directly in the data directory.
    fs::path m_rw;

    void SetUp() override
    {
        DataDirTest::SetUp();
        for (const char* name : {"-datadir", "-prune", "-dbcache", "-settings", "-confrw"}) {
            m_args.AddArg(name, "", ArgsManager::ANY_VALUE, ArgGroup::GENERAL_OPTIONS);
        }
        m_rw = m_dir / "orrindel_rw.conf";
    }
    // Parses and reads the files, which has to happen before a change so that the values in memory
    // match the file. It returns void because the ASSERT macros require that.
    void Start(const std::vector<std::string>& extra = {})
    {
        std::vector<std::string> words{DataDirArg()};
        words.insert(words.end(), extra.begin(), extra.end());
        ASSERT_EQ(Parse(m_args, words), "");
        std::string error;
        ASSERT_TRUE(m_args.ReadConfigFiles(error, true)) << error;
    }
};

} // namespace

TEST_F(RWConfigFileTest, ChangeRewritesFileAndStores)
{
    WriteFile(m_rw, "# mine\nprune=5\n[test]\ndbcache=4\n");
    Start();
    EXPECT_TRUE(m_args.RWConfigSetsPrune());
    // prune is replaced where it stands. dbcache exists only under [test], so it counts as new and
    // is inserted above that header.
    m_args.ChangeRWConfigSettings({{"prune", "7"}, {"dbcache", "9"}}, /*also_settings_file=*/true);
    EXPECT_EQ(ReadFile(m_rw), "# mine\nprune=7\ndbcache=9\n[test]\ndbcache=4\n");
    // The new text goes through a file with the suffix ".new", which must not be left behind.
    EXPECT_FALSE(fs::exists(m_dir / "orrindel_rw.conf.new"));
    EXPECT_EQ(m_args.GetIntOption("-prune", 0), 7);
    EXPECT_EQ(m_args.GetIntOption("-dbcache", 0), 9);
    EXPECT_NE(ReadFile(m_dir / "settings.json").find("\"prune\": \"7\""), std::string::npos);

    // The next start reads the change back.
    ArgsManager again;
    // A second manager holds none of the first one's values, so the 7 must come from disk.
    for (const char* name : {"-datadir", "-prune", "-dbcache"}) again.AddArg(name, "", 0, ArgGroup::GENERAL_OPTIONS);
    ASSERT_EQ(Parse(again, {DataDirArg()}), "");
    std::string error;
    ASSERT_TRUE(again.ReadConfigFiles(error, true));
    EXPECT_EQ(again.GetIntOption("-prune", 0), 7);
}

TEST_F(RWConfigFileTest, RefusedChangeLeavesEverythingAsItWas)
{
    WriteFile(m_rw, "prune=5\n");
    Start({"-nosettings"});
    // The first value contains "#" and the second begins with a blank; either would come back
    // altered from the file.
    EXPECT_THROW(m_args.ChangeRWConfigSetting("prune", "5 # comment", false), std::invalid_argument);
    EXPECT_THROW(m_args.ChangeRWConfigSetting("prune", " 6", false), std::invalid_argument);
    EXPECT_EQ(ReadFile(m_rw), "prune=5\n");
    EXPECT_FALSE(fs::exists(m_dir / "orrindel_rw.conf.new"));
    EXPECT_EQ(m_args.GetIntOption("-prune", 0), 5);

    // With -nosettings only the read-write file changes.
    m_args.ChangeRWConfigSetting("dbcache", "3", /*also_settings_file=*/true);
    EXPECT_EQ(ReadFile(m_rw), "prune=5\ndbcache=3\n");
    EXPECT_FALSE(fs::exists(m_dir / "settings.json"));
}

TEST_F(RWConfigFileTest, NewFileAndReset)
{
    Start();
    EXPECT_FALSE(m_args.RWConfigSetsPrune());
    // No read-write file exists yet, so the change creates it.
    m_args.ChangeRWConfigSetting("prune", "550", false);
    EXPECT_EQ(ReadFile(m_rw), "prune=550\n");
    EXPECT_TRUE(m_args.RWConfigSetsPrune());
    // The reset does not discard the old content: it stays available under the suffix ".reset".
    m_args.ResetRWConfigFile();
    EXPECT_FALSE(fs::exists(m_rw));
    EXPECT_EQ(ReadFile(m_dir / "orrindel_rw.conf.reset"), "prune=550\n");
}
