/*
 * Tests the node's user interface signals and the start-up reports sent through them. Handlers
 * connect to a global signal object, run in the order of connection, and the last one gives the
 * answer. The report functions emit message boxes when a handler is connected and fall back to the
 * log when none is. Because the signals are shared by the whole process, the tests disconnect what
 * they connect.
 */
#include "../util/logging_test_util.h"

#include <init/report.h>
#include <node/ui_signals.h>

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

//! Records every message box it sees and answers with a fixed value; disconnects on destruction.
class RecordingMessageBox
{
public:
    // The handler keeps a pointer to this object. m_seen is declared before m_connection, so it
    // already exists when the handler is connected.
    explicit RecordingMessageBox(bool answer)
        : m_connection{g_node_ui_signals.ConnectThreadSafeMessageBox(
              [this, answer](const bilingual_str& message, const std::string& caption, unsigned int style) {
                  m_seen.emplace_back(message, caption, style);
                  return answer;
              })}
    {
    }
    ~RecordingMessageBox() { m_connection.disconnect(); }
    // A copy would share the connection while the handler kept writing to the original, and
    // destroying either one would disconnect both.
    RecordingMessageBox(const RecordingMessageBox&) = delete;
    RecordingMessageBox& operator=(const RecordingMessageBox&) = delete;

    std::vector<std::tuple<bilingual_str, std::string, unsigned int>> m_seen;

private:
    boost::signals2::connection m_connection;
};

TEST(UISignalsTest, WithoutHandlersTheAnswersAreNoAndNothingHappens)
{
    EXPECT_FALSE(g_node_ui_signals.ThreadSafeMessageBox(bilingual_str{"m", "m"}, "c", STYLE_ERROR));
    // The empty optional tells "nobody was asked" apart from a handler that answered no.
    EXPECT_FALSE(g_node_ui_signals.TryThreadSafeMessageBox(bilingual_str{"m", "m"}, "c", STYLE_ERROR).has_value());
    EXPECT_FALSE(g_node_ui_signals.ThreadSafeQuestion(bilingual_str{"q", "q"}, "q", "c", STYLE_ERROR));
    g_node_ui_signals.InitMessage("loading");
    g_node_ui_signals.NotifyBlockTip(SynchronizationState::POST_INIT, nullptr);
    g_node_ui_signals.BannedListChanged();
}

TEST(UISignalsTest, TheLastConnectedHandlerAnswersAndAllRunInOrder)
{
    std::vector<int> order;
    auto first{g_node_ui_signals.ConnectThreadSafeQuestion(
        [&](const bilingual_str&, const std::string&, const std::string&, unsigned int) {
            order.push_back(1);
            return true;
        })};
    auto second{g_node_ui_signals.ConnectThreadSafeQuestion(
        [&](const bilingual_str&, const std::string&, const std::string&, unsigned int) {
            order.push_back(2);
            return false;
        })};
    // Both handlers run, but the answer is that of the second. Once it is disconnected the first
    // one's true comes through, which gives the order 1, 2, 1.
    EXPECT_FALSE(g_node_ui_signals.ThreadSafeQuestion(bilingual_str{"q", "q"}, "q", "", 0));
    second.disconnect();
    EXPECT_TRUE(g_node_ui_signals.ThreadSafeQuestion(bilingual_str{"q", "q"}, "q", "", 0));
    first.disconnect();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 1}));
}

TEST(UISignalsTest, DroppingTheConnectionKeepsTheHandler)
{
    int calls{0};
    boost::signals2::connection kept;
    {
        // A plain boost connection does not disconnect when destroyed, unlike a scoped_connection.
        // The handler therefore survives this block and is removed through the copy.
        const auto dropped{g_node_ui_signals.ConnectShowProgress([&](const std::string&, int, bool) { ++calls; })};
        kept = dropped;
    }
    g_node_ui_signals.ShowProgress("Verifying blocks", 50, false);
    EXPECT_EQ(calls, 1);
    kept.disconnect();
    g_node_ui_signals.ShowProgress("Verifying blocks", 60, false);
    EXPECT_EQ(calls, 1);
}

using InitReportSignalTest = GlobalLogger;

TEST_F(InitReportSignalTest, ReportsUseAnEmptyCaptionAndTheInitStylesAndNeverLog)
{
    RecordingMessageBox box{/*answer=*/true};
    // The box answers true, yet the result is false: ReportInitError does not pass the handler's
    // answer on, so callers can return it directly as their failure.
    EXPECT_FALSE(ReportInitError(bilingual_str{"broken", "kaputt"}));
    ReportInitWarning(bilingual_str{"odd", "seltsam"});
    ASSERT_EQ(box.m_seen.size(), 2u);
    // The styles are written as numbers, so a changed value of a style constant shows up here.
    EXPECT_EQ(box.m_seen[0], std::make_tuple(bilingual_str{"broken", "kaputt"}, std::string{}, 0x10000402u));
    EXPECT_EQ(box.m_seen[1], std::make_tuple(bilingual_str{"odd", "seltsam"}, std::string{}, 0x10000401u));
    EXPECT_TRUE(m_lines.empty());
}

// Details are appended to both the original and the translated text in the same wording: a colon,
// then "- " and the detail on a line of its own. Without details the message stays as it is, with
// no colon.
TEST_F(InitReportSignalTest, ErrorWithDetailsAppendsAnUntranslatedList)
{
    struct Case {
        std::vector<std::string> details;
        bilingual_str expected;
    };
    const std::vector<Case> cases{
        {{}, bilingual_str{"Bad config", "Schlecht"}},
        {{"one"}, bilingual_str{"Bad config:\n- one", "Schlecht:\n- one"}},
        {{"line 3: x", "line 9: y"}, bilingual_str{"Bad config:\n- line 3: x\n- line 9: y", "Schlecht:\n- line 3: x\n- line 9: y"}},
    };
    for (const Case& c : cases) {
        // Created inside the loop, so its record starts empty and it is disconnected before the
        // next case connects its own.
        RecordingMessageBox box{/*answer=*/true};
        EXPECT_FALSE(ReportInitErrorWithDetails(bilingual_str{"Bad config", "Schlecht"}, c.details));
        ASSERT_EQ(box.m_seen.size(), 1u);
        EXPECT_EQ(std::get<0>(box.m_seen[0]), c.expected);
        EXPECT_EQ(std::get<2>(box.m_seen[0]), unsigned{STYLE_ERROR});
    }
}

TEST_F(InitReportSignalTest, WithoutAHandlerTheDetailedErrorIsLogged)
{
    EXPECT_FALSE(ReportInitErrorWithDetails(bilingual_str{"Bad config", "Schlecht"}, {"a"}));
    // The list stays within one log entry, with its line breaks inside.
    EXPECT_EQ(m_lines, (std::vector<std::string>{"[error] Bad config:\n- a\n"}));
}

// The message handler is one more listener beside the box. It sees two reports, a warning and an
// error, while the box sees all three, including the one sent after the handler was removed.
TEST_F(InitReportSignalTest, SetInitMessageHandlerRidesOnTheMessageBox)
{
    RecordingMessageBox box{/*answer=*/false};
    std::vector<bool> kinds;
    SetInitMessageHandler([&](const bilingual_str&, bool is_error) { kinds.push_back(is_error); });
    ReportInitWarning(bilingual_str{"odd", "odd"});
    EXPECT_FALSE(ReportInitError(bilingual_str{"broken", "broken"}));
    EXPECT_TRUE(SetInitMessageHandler(nullptr));
    ReportInitWarning(bilingual_str{"later", "later"});
    EXPECT_EQ(kinds, (std::vector<bool>{false, true}));
    EXPECT_EQ(box.m_seen.size(), 3u);
}

TEST_F(InitReportSignalTest, SetInitMessageHandlerSeesAStartupQuestionAsItsNonInteractiveText)
{
    // A waiting "-daemonwait" parent learns of a damaged wallet or block database only this way.
    std::vector<std::pair<std::string, bool>> seen;
    // Works for questions as well: the handler gets the non-interactive text, not "Rebuild?", and
    // the error flag follows the style, even with a decline button added.
    SetInitMessageHandler([&](const bilingual_str& message, bool is_error) {
        seen.emplace_back(message.untranslated, is_error);
    });
    EXPECT_FALSE(g_node_ui_signals.ThreadSafeQuestion(bilingual_str{"Rebuild?", "Rebuild?"},
                                                      "Error opening block database.\nPlease restart", "",
                                                      STYLE_ERROR | STYLE_DECLINE_BUTTON));
    EXPECT_FALSE(g_node_ui_signals.ThreadSafeQuestion(bilingual_str{"Go on?", "Go on?"}, "odd", "", STYLE_WARNING));
    SetInitMessageHandler(nullptr);
    // Sent after the removal, so it must not appear in `seen`.
    EXPECT_FALSE(g_node_ui_signals.ThreadSafeQuestion(bilingual_str{"later", "later"}, "later", "", STYLE_ERROR));
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{
                        {"Error opening block database.\nPlease restart", true}, {"odd", false}}));
}

} // namespace
