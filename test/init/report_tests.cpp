/*
 * Checks that start-up errors and warnings go to the log untranslated when no handler is
 * installed, and otherwise to the handler alone with both texts.
 */
#include "../util/logging_test_util.h"

#include <init/report.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using InitReportTest = GlobalLogger;

TEST_F(InitReportTest, WithoutAHandlerMessagesGoToTheLog)
{
    EXPECT_FALSE(ReportInitError(bilingual_str{"broken", "kaputt"}));
    ReportInitWarning(bilingual_str{"odd", "seltsam"});
    const std::vector<std::string> expected{"[error] broken\n", "[warning] odd\n"};
    EXPECT_EQ(m_lines, expected);
}

TEST_F(InitReportTest, AnInstalledHandlerReceivesBothTextsAndTheKind)
{
    std::vector<std::pair<bilingual_str, bool>> seen;
    // The result tells whether a handler was installed before: false here, true on removal below.
    // The lambda refers to `seen`, so it has to be removed before the test ends.
    EXPECT_FALSE(SetInitMessageHandler([&](const bilingual_str& m, bool is_error) { seen.emplace_back(m, is_error); }));
    EXPECT_FALSE(ReportInitError(bilingual_str{"broken", "kaputt"}));
    ReportInitWarning(bilingual_str{"odd", "seltsam"});
    EXPECT_TRUE(SetInitMessageHandler(nullptr));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].first, (bilingual_str{"broken", "kaputt"}));
    EXPECT_TRUE(seen[0].second);
    EXPECT_EQ(seen[1].first, (bilingual_str{"odd", "seltsam"}));
    EXPECT_FALSE(seen[1].second);
    EXPECT_TRUE(m_lines.empty());
}

} // namespace
