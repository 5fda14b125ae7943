// A fresh argument manager over a temporary regtest data directory, parsed the way the daemon parses its command
// line, and a capture of the global logger's lines.

#ifndef ORRINDEL_TEST_NODE_INIT_NODE_INIT_FIXTURE_H
#define ORRINDEL_TEST_NODE_INIT_NODE_INIT_FIXTURE_H

#include <chainparams.h>
#include <common/args.h>
#include <common/init.h>
#include <init/report.h>
#include <logging.h>
#include <server_options.h>
#include <util/fs.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace node_init_test {

class NodeInitTest : public ::testing::Test
{
protected:
    fs::path m_dir;
    std::unique_ptr<ArgsManager> m_args;
    std::mutex m_mutex;
    std::vector<std::string> m_lines;   // guarded by m_mutex
    std::vector<std::string> m_reports; // guarded by m_mutex

    void SetUp() override
    {
        m_dir = fs::temp_directory_path() / ("orrindel_node_init_" + std::to_string(std::random_device{}()));
        fs::create_directories(m_dir);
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
        SetInitMessageHandler(nullptr);
        VNLog::Logger& logger{GetGlobalLogger()};
        logger.SetRateLimiting(nullptr);
        logger.DetachDebugFile();
        std::error_code ec;
        fs::remove_all(m_dir, ec);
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
