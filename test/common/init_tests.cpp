/*
 * Runs common::InitConfig from a parsed command line through the data directory, configuration
 * file, network choice and settings file, then checks the returned error and what is left on disk.
 * An empty optional means success; otherwise the error carries a kind, a message and details. Two
 * optional callbacks let a test observe the selected network or decide whether to go on after an
 * unreadable settings file. Tests change files and call Init again on the same ArgsManager, so
 * later steps build on the directory left by earlier ones.
 */
#include "args_test_util.h"

#include <chainparamsbase.h>
#include <common/args.h>
#include <common/init.h>

#include <gtest/gtest.h>

namespace {

// Unlike a plain data directory test, this fixture leaves -datadir to the caller, so that the
// default directory and a "datadir=" line can be tested too.
class InitConfigTest : public DataDirTest
{
protected:
    ArgsManager m_args;

    void SetUp() override
    {
        DataDirTest::SetUp();
        AddChainSelectionOptions(m_args);
        for (const char* name : {"-datadir", "-conf", "-settings", "-allowignoredconf", "-includeconf", "-foo"}) {
            m_args.AddArg(name, "", ArgsManager::ANY_VALUE, ArgGroup::GENERAL_OPTIONS);
        }
    }
    void TearDown() override
    {
        // InitConfig selects a network for the whole process; going back to main keeps that from
        // reaching the next test.
        SelectBaseChainParams(NetworkType::Main, m_args);
        DataDirTest::TearDown();
    }
    // Without an abort callback an unreadable settings file is returned as FAILED. With one, the
    // callback's answer decides: true gives ABORTED, false lets the start go on.
    std::optional<common::ConfigError> Init(const std::vector<std::string>& words, common::SettingsAbortFn abort = nullptr,
                                            common::SelectChainFn select = nullptr)
    {
        EXPECT_EQ(Parse(m_args, words), "");
        return common::InitConfig(m_args, std::move(abort), std::move(select));
    }
    // Success gives an empty string, so comparing with a non-empty text also fails when an
    // expected error did not occur.
    static std::string Message(const std::optional<common::ConfigError>& error)
    {
        return error ? error->message.untranslated : "";
    }
};

} // namespace

TEST_F(InitConfigTest, FreshDefaultDataDirectoryUnderXdgGetsWallets)
{
    // Starts out empty, so a callback that is never called cannot pass for one that was given a
    // network.
    std::optional<NetworkType> selected;
    const auto error = Init({"-testnet4"}, nullptr, [&](NetworkType chain) { selected = chain; });
    ASSERT_FALSE(error) << Message(error);
    EXPECT_EQ(selected, NetworkType::Testnet4);
    const fs::path base = m_dir / "xdg" / "Orrindel";
    // Both the base directory and the network directory below it are new here, and each gets its
    // own "wallets".
    EXPECT_TRUE(fs::is_directory(base / "wallets"));
    EXPECT_TRUE(fs::is_directory(base / "testnet4" / "wallets"));
    // The settings file is written at every start.
    EXPECT_NE(ReadFile(base / "testnet4" / "settings.json").find("\"_warning_\""), std::string::npos);
}

TEST_F(InitConfigTest, ExistingDirectoryIsLeftAlone)
{
    // The test directory exists before the start, so no "wallets" is added to it.
    const auto error = Init({DataDirArg()});
    ASSERT_FALSE(error) << Message(error);
    EXPECT_FALSE(fs::exists(m_dir / "wallets"));
}

TEST_F(InitConfigTest, DataDirectoryErrors)
{
    const std::string missing = (m_dir / "missing").Utf8String();
    // A bad directory from the command line is reported without a prefix; the cases below come
    // from the configuration file and carry "Error reading configuration file: ".
    auto error = Init({"-datadir=" + missing});
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, common::ConfigErrorKind::FAILED);
    EXPECT_EQ(Message(error), "Specified data directory \"" + missing + "\" does not exist.");

    WriteFile(m_dir / "other.conf", "datadir=" + missing + "\n");
    // -datadir is left out on purpose, since a "datadir=" line counts only without it.
    error = Init({"-conf=" + (m_dir / "other.conf").Utf8String()});
    EXPECT_EQ(Message(error), "Error reading configuration file: specified data directory \"" + missing + "\" does not exist.");

    WriteFile(m_dir / "orrindel.conf", "chain=nonet\n");
    error = Init({DataDirArg()});
    EXPECT_EQ(Message(error), "Error reading configuration file: Unknown chain nonet.");
}

TEST_F(InitConfigTest, IgnoredConfigurationFile)
{
    WriteFile(m_dir / "orrindel.conf", "foo=1\n");
    WriteFile(m_dir / "other.conf", "foo=2\n");
    const std::string d = m_dir.Utf8String();
    // The relative name is resolved against the data directory, which is why the message shows the
    // full path first and the argument as typed after it.
    auto error = Init({DataDirArg(), "-conf=other.conf"});
    ASSERT_TRUE(error);
    EXPECT_EQ(Message(error),
              "Data directory \"" + d + "\" contains a \"orrindel.conf\" file which is ignored, because a different "
              "configuration file \"" + d + "/other.conf\" from command line argument \"-conf=other.conf\" is being used "
              "instead. Possible ways to address this would be to:\n- Delete or rename the \"orrindel.conf\" file in data "
              "directory \"" + d + "\".\n- Change datadir= or conf= options to specify one configuration file, not two, "
              "and use includeconf= to include any other configuration files.\n- Set allowignoredconf=1 option to treat "
              "this condition as a warning, not an error.");
    EXPECT_FALSE(Init({DataDirArg(), "-conf=other.conf", "-allowignoredconf"}));
    EXPECT_FALSE(Init({DataDirArg(), "-conf=./sub/../orrindel.conf"})); // the same file by another path
    // With -noconf the orrindel.conf in the directory goes unread too, but that is not reported as
    // an error.
    EXPECT_FALSE(Init({DataDirArg(), "-noconf"}));
}

TEST_F(InitConfigTest, QuotedPaths)
{
    // "&" is the escape character: a quote inside the path becomes &" and an ampersand is doubled,
    // so the closing quote stays unambiguous.
    EXPECT_EQ(common::QuotePath("a\"b&c"), "\"a&\"b&&c\"");
}

TEST_F(InitConfigTest, UnreadableSettingsFile)
{
    // A lone brace is incomplete JSON, so loading fails although the file can be opened.
    WriteFile(m_dir / "settings.json", "{");
    auto error = Init({DataDirArg()});
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, common::ConfigErrorKind::FAILED);
    EXPECT_EQ(Message(error), "Settings file could not be read");
    ASSERT_EQ(error->details.size(), 1u);
    EXPECT_NE(error->details[0].find("does not contain valid JSON"), std::string::npos);
    EXPECT_EQ(ReadFile(m_dir / "settings.json"), "{"); // nothing written

    std::vector<std::string> seen;
    // Returning true asks for the abort; the callback is handed the same kind of detail list that
    // the error carries.
    error = Init({DataDirArg()}, [&](const bilingual_str&, const std::vector<std::string>& details) {
        seen = details;
        return true;
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, common::ConfigErrorKind::ABORTED);
    EXPECT_EQ(seen.size(), 1u);

    // Going on replaces the unreadable file by a fresh one.
    error = Init({DataDirArg()}, [](const bilingual_str&, const std::vector<std::string>&) { return false; });
    EXPECT_FALSE(error) << Message(error);
    std::map<std::string, JsonValue> values;
    std::vector<std::string> errors;
    // Loading succeeds only if the lone brace was replaced by valid JSON.
    EXPECT_TRUE(common::LoadSettingsJson(m_dir / "settings.json", values, errors));

    // -nosettings reads and writes nothing.
    WriteFile(m_dir / "settings.json", "{");
    EXPECT_FALSE(Init({DataDirArg(), "-nosettings"}));
    EXPECT_EQ(ReadFile(m_dir / "settings.json"), "{");
}

TEST_F(InitConfigTest, UnwritableSettingsFile)
{
    // A directory occupies the temporary name used for writing, which makes the write fail while
    // reading is unaffected.
    fs::create_directories(m_dir / "settings.json.tmp");
    const auto error = Init({DataDirArg()});
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, common::ConfigErrorKind::WRITE_FAILED);
    EXPECT_EQ(Message(error), "Settings file could not be written");
    EXPECT_EQ(error->details.size(), 1u);
}

TEST_F(InitConfigTest, ChainSelectionFailureIsReported)
{
    // The exception thrown by the callback does not leave InitConfig; its text becomes the message
    // of the returned error.
    const auto error = Init({DataDirArg(), "-regtest"}, nullptr,
                            [](NetworkType) { throw std::runtime_error("Invalid name (x) for -testactivationheight=name@height."); });
    EXPECT_EQ(Message(error), "Invalid name (x) for -testactivationheight=name@height.");
}
