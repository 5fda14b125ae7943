/*
 * Checks the two forms in which node warnings reach an RPC caller, and the warning that follows
 * the age of the tip. Both tests fill a fresh node::Warnings and read it back. The stall test also
 * counts the matching log lines, so it sees a repeated log entry as well as a wrong text.
 */
#include <node/warnings.h>

#include <util/logging_test_util.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

TEST(NodeWarningsRpc, ArrayOrDeprecatedJoinedString)
{
    node::Warnings warnings;
    EXPECT_TRUE(warnings.GetMessagesForRpc(false).IsArray());
    EXPECT_EQ(warnings.GetMessagesForRpc(false).Size(), 0U);
    EXPECT_EQ(warnings.GetMessagesForRpc(true).get_str(), "");

    // Set in the reverse of the expected order, so that insertion order cannot pass for identifier
    // order.
    warnings.Set(node::WarningKind::CLOCK_SKEW, bilingual_str{"clock", "Uhr"}, false);
    warnings.Set(KernelWarningKind::UNKNOWN_RULES_ACTIVE, bilingual_str{"rules", "Regeln"}, false);
    const JsonValue array{warnings.GetMessagesForRpc(false)};
    ASSERT_EQ(array.Size(), 2U);
    EXPECT_EQ(array[0].get_str(), "rules"); // identifier order, untranslated
    EXPECT_EQ(array[1].get_str(), "clock");
    EXPECT_EQ(warnings.GetMessagesForRpc(true).get_str(), "rules\nclock");
}

class StallWarningTest : public GlobalLogger
{
protected:
    // m_lines keeps growing during a test, so an unchanged count means that the last step logged
    // nothing.
    size_t StallLines() const
    {
        return size_t(std::count_if(m_lines.begin(), m_lines.end(), [](const std::string& line) {
            return line.find("tip has stood still") != std::string::npos;
        }));
    }
};

TEST_F(StallWarningTest, FollowsTheTipAgeInWholeMinutes)
{
    node::Warnings warnings;
    struct Step {
        int64_t age;
        std::vector<std::string> expected; // the warnings afterwards
        size_t lines;                      // stall lines logged so far
    };
    const std::string at36{"Orrindel node: tip has stood still for 36 minutes"};
    const std::string at37{"Orrindel node: tip has stood still for 37 minutes"};
    // The steps share one warnings object, so their order matters. The age is in seconds: 2160 is
    // exactly 36 minutes and still gives no warning, 2161 does, and 2219 / 60 rounds down to 36.
    for (const Step& step : std::vector<Step>{
             {2160, {}, 0},
             {2161, {at36}, 1},
             {2219, {at36}, 1}, // still 36 minutes: nothing changes, nothing logged
             {2220, {at37}, 2},
             {100, {}, 2},
         }) {
        node::UpdateStallWarning(warnings, step.age);
        std::vector<std::string> texts;
        for (const bilingual_str& m : warnings.GetMessages()) texts.push_back(m.translated);
        EXPECT_EQ(texts, step.expected) << step.age;
        EXPECT_EQ(StallLines(), step.lines) << step.age;
    }
}

} // namespace
