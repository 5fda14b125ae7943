// A fresh argument manager over a temporary regtest data directory, parsed the way the daemon parses its command
// line, and a capture of the global logger's lines.

#ifndef ORRINDEL_TEST_NODE_INIT_NODE_INIT_FIXTURE_H
#define ORRINDEL_TEST_NODE_INIT_NODE_INIT_FIXTURE_H

#include <chainparams.h>
#include <common/args.h>
#include <common/init.h>
#include <init/report.h>
#include <logging.h>
#include <netbase.h>
#include <server_options.h>
#include <util/fs.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

namespace node_init_test {

class NodeInitTest : public ::testing::Test
{
protected:
    static constexpr const char* FIXTURE_DIR_VARIABLE{"ORRINDEL_TEST_FIXTURE_DIR"};
    fs::path m_dir;
    std::unique_ptr<ArgsManager> m_args;
    std::mutex m_mutex;
    std::vector<std::string> m_lines;   // guarded by m_mutex
    std::vector<std::string> m_reports; // guarded by m_mutex
    std::unordered_set<Network> m_saved_reachable;

    void SetUp() override
    {
        m_saved_reachable = g_reachable_networks.All();
        // A death test's child runs SetUp again in a process that never reaches TearDown: its directory goes inside
        // the parent's, which the parent's TearDown removes.
        const bool death_test_child{!GTEST_FLAG_GET(internal_run_death_test).empty()};
        const char* parent_dir{std::getenv(FIXTURE_DIR_VARIABLE)};
        const fs::path base{death_test_child && parent_dir ? fs::PathFromString(parent_dir) : fs::temp_directory_path()};
        m_dir = base / ("orrindel_node_init_" + std::to_string(std::random_device{}()));
        fs::create_directories(m_dir);
        if (!death_test_child) setenv(FIXTURE_DIR_VARIABLE, fs::PathToString(m_dir).c_str(), /*overwrite=*/1);
        VNLog::Logger& logger{GetGlobalLogger()};
        logger.DetachDebugFile();
        logger.m_to_console = false;
        logger.m_to_file = false;
        logger.PushBackCallback([this](const std::string& line) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_lines.push_back(line);
        });
        SetInitMessageHandler([this](const bilingual_str& message, bool) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_reports.push_back(message.untranslated);
        });
    }

    void TearDown() override
    {
        g_reachable_networks.RemoveAll();
        for (const Network net : m_saved_reachable) g_reachable_networks.Add(net);
        SetInitMessageHandler(nullptr);
        VNLog::Logger& logger{GetGlobalLogger()};
        logger.SetRateLimiting(nullptr);
        logger.DetachDebugFile();
        std::error_code ec;
        fs::remove_all(m_dir, ec);
        if (GTEST_FLAG_GET(internal_run_death_test).empty()) unsetenv(FIXTURE_DIR_VARIABLE);
    }

    //! Registers the daemon's options, parses `extra` after "-regtest -datadir=<dir>" and loads the configuration.
    ArgsManager& MakeArgs(const std::vector<std::string>& extra = {})
    {
        m_args = std::make_unique<ArgsManager>();
        RegisterServerOptions(*m_args);
        std::vector<std::string> words{"orrindeld", "-regtest", "-datadir=" + fs::PathToString(m_dir)};
        words.insert(words.end(), extra.begin(), extra.end());
        std::vector<const char*> argv;
        for (const auto& w : words) argv.push_back(w.c_str());
        std::string error;
        EXPECT_TRUE(m_args->ParseCommandLine(static_cast<int>(argv.size()), argv.data(), error)) << error;
        const auto config_error{common::InitConfig(*m_args, nullptr, [](NetworkType chain) { SelectChainParams(chain); })};
        EXPECT_FALSE(config_error.has_value());
        return *m_args;
    }

    fs::path NetDir() const { return m_dir / "regtest"; }

    std::vector<std::string> Lines()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }
    std::vector<std::string> Reports()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_reports;
    }
    //! Index of the first captured line containing text; -1 when none does.
    long LineIndex(const std::string& text)
    {
        const auto lines{Lines()};
        const auto it = std::find_if(lines.begin(), lines.end(),
                                     [&](const std::string& l) { return l.find(text) != std::string::npos; });
        return it == lines.end() ? -1 : static_cast<long>(it - lines.begin());
    }
};

} // namespace node_init_test

#endif // ORRINDEL_TEST_NODE_INIT_NODE_INIT_FIXTURE_H
