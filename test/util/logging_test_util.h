// A test fixture around the global logger, which log statements, the front end and the rate
// limiter's reset always reach.

#ifndef ORRINDEL_TEST_UTIL_LOGGING_TEST_UTIL_H
#define ORRINDEL_TEST_UTIL_LOGGING_TEST_UTIL_H

#include <logging.h>
#include <logging/ratelimit.h>

#include <util/fs.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

//! The global logger, started with a capture callback and no other output. Restored afterwards,
//! because log statements, the front end and the limiter's reset always reach the global logger.
class GlobalLogger : public ::testing::Test
{
protected:
    VNLog::Logger& m_logger{GetGlobalLogger()};
    std::vector<std::string> m_lines;

    void SetUp() override
    {
        m_logger.DetachDebugFile();
        m_logger.m_to_console = false;
        m_logger.m_to_file = false;
        m_logger.m_timestamps = false;
        m_logger.PushBackCallback([this](const std::string& line) { m_lines.push_back(line); });
        ASSERT_TRUE(m_logger.StartLogging());
    }

    //! A captured line contains the text.
    bool Logged(const std::string& text) const
    {
        return std::any_of(m_lines.begin(), m_lines.end(),
                           [&](const std::string& line) { return line.find(text) != std::string::npos; });
    }

    void TearDown() override
    {
        m_logger.SetRateLimiting(nullptr);
        m_logger.DetachDebugFile();
        m_logger.DisableCategoryFlags(VNLog::ALL);
        m_logger.SetDefaultLevelByName("debug");
        m_logger.m_to_file = false;
        m_logger.m_timestamps = true;
        m_logger.SetFilePath({});
    }
};

#endif // ORRINDEL_TEST_UTIL_LOGGING_TEST_UTIL_H
