#include "../util/logging_test_util.h"

#include <node/ui_signals.h>
#include <noui.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using NoUITest = GlobalLogger;

//! A style and caption, and what reaches standard error and the log.
struct StyleCase {
    unsigned int style;
    std::string caption;
    std::string expected_stderr;
    std::vector<std::string> expected_log;
};

TEST_F(NoUITest, MessageBoxStyles)
{
    const std::vector<StyleCase> cases{
        {0x10000402, "Caption", "Error: msg\n", {"[error] msg\n"}},
        {0x10000401, "Caption", "Warning: msg\n", {"[warning] msg\n"}},
        {0, "Caption", "Information: msg\n", {"msg\n"}},
        {0x50000401, "Caption", "Warning: msg\n", {}},
        {0x40000000, "Caption", "Information: msg\n", {}},
        {0x10000400, "Caption", "Caption: msg\n", {"Caption: msg\n"}},
        {0x10000400, "", ": msg\n", {": msg\n"}},
        {0x402, "Heading", "Heading: msg\n", {"Heading: msg\n"}},
    };
    for (const StyleCase& c : cases) {
        m_lines.clear();
        testing::internal::CaptureStderr();
        // The translation never reaches the console or the log.
        EXPECT_FALSE(noui_ThreadSafeMessageBox(bilingual_str{"msg", "Nachricht"}, c.caption, c.style));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.expected_stderr) << std::hex << c.style;
        EXPECT_EQ(m_lines, c.expected_log) << std::hex << c.style;
    }
}

// A question shows its non-interactive text as the message of its style: its declining button means nothing to a
// console, so a question of error style reads and is logged as an error, whatever its caption.
TEST_F(NoUITest, QuestionShowsOnlyTheNonInteractiveText)
{
    const std::vector<StyleCase> cases{
        // The rebuild after a failed load, and a wallet that does not load.
        {STYLE_ERROR | STYLE_DECLINE_BUTTON, "", "Error: Rebuild the database.\n",
         {"[error] Rebuild the database.\n"}},
        {STYLE_ERROR | STYLE_DECLINE_BUTTON, "Error", "Error: Rebuild the database.\n",
         {"[error] Rebuild the database.\n"}},
        {STYLE_ERROR, "", "Error: Rebuild the database.\n", {"[error] Rebuild the database.\n"}},
        {STYLE_WARNING | STYLE_DECLINE_BUTTON, "", "Warning: Rebuild the database.\n",
         {"[warning] Rebuild the database.\n"}},
        // A style without an icon keeps its caption as the heading.
        {STYLE_MODAL | STYLE_DECLINE_BUTTON | STYLE_OK_BUTTON, "Port", "Port: Rebuild the database.\n",
         {"Port: Rebuild the database.\n"}},
    };
    for (const StyleCase& c : cases) {
        m_lines.clear();
        testing::internal::CaptureStderr();
        EXPECT_FALSE(noui_ThreadSafeQuestion(bilingual_str{"Rebuild now?", "Jetzt?"}, "Rebuild the database.",
                                             c.caption, c.style));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.expected_stderr) << std::hex << c.style;
        EXPECT_EQ(m_lines, c.expected_log) << std::hex << c.style;
    }
}

TEST_F(NoUITest, InitMessageIsLoggedOnly)
{
    testing::internal::CaptureStderr();
    noui_InitMessage("Loading block index…");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(m_lines, (std::vector<std::string>{"init message: Loading block index…\n"}));
}

//! Emits one message box and returns what reached standard error.
std::string NoUIStderrOf(const std::string& text, unsigned int style)
{
    testing::internal::CaptureStderr();
    g_node_ui_signals.ThreadSafeMessageBox(bilingual_str{text, text}, "Cap", style);
    return testing::internal::GetCapturedStderr();
}

//! The checks of a sequence run in a child process, which reports them through its exit: gtest's own checks do not
//! reach the parent.
struct SequenceCheck {
    bool ok{true};
    void operator()(const std::string& got, const std::string& want)
    {
        if (got != want) {
            std::fprintf(stdout, "got [%s] want [%s]\n", got.c_str(), want.c_str());
            ok = false;
        }
    }
    [[noreturn]] void Exit() const
    {
        std::fflush(stdout);
        std::fputs(ok ? "sequence ok\n" : "sequence failed\n", stderr);
        std::_Exit(ok ? 0 : 1);
    }
};

//! The switching sequence; leaves handlers connected for good, so it runs in a child process.
[[noreturn]] void NoUISwitchingSequence(std::vector<std::string>& log)
{
    SequenceCheck check;
    ConnectNoUISignals();
    check(NoUIStderrOf("one", STYLE_WARNING), "Warning: one\n");
    RedirectNoUISignals();
    log.clear();
    check(NoUIStderrOf("two", STYLE_WARNING), "");
    g_node_ui_signals.InitMessage("step");
    check(log.size() == 2 ? log[0] + log[1] : "?", "Cap: two\ninit message: step\n");
    ReconnectNoUISignals();
    check(NoUIStderrOf("three", STYLE_ERROR), "Error: three\n");
    // A second connect adds a second set: the handles held before are replaced, not disconnected. (A warning shows
    // it: the console prints an error it printed already no more.)
    ConnectNoUISignals();
    check(NoUIStderrOf("four", STYLE_WARNING), "Warning: four\nWarning: four\n");
    RedirectNoUISignals();
    check(NoUIStderrOf("five", STYLE_ERROR), "Error: five\n");
    check.Exit();
}

TEST_F(NoUITest, ConnectRedirectAndReconnect)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(NoUISwitchingSequence(m_lines), testing::ExitedWithCode(0), "sequence ok");
}

//! The connected console met by the same stop from several threads; in a child process, as it stays connected.
[[noreturn]] void NoUIErrorsOnceSequence(std::vector<std::string>& log)
{
    SequenceCheck check;
    ConnectNoUISignals();
    log.clear();
    check(NoUIStderrOf("Disk space is too low!", STYLE_ERROR), "Error: Disk space is too low!\n");
    check(NoUIStderrOf("Another stop", STYLE_ERROR), "Error: Another stop\n");
    check(NoUIStderrOf("Disk space is too low!", STYLE_ERROR), "");
    check(NoUIStderrOf("low", STYLE_WARNING), "Warning: low\n");
    check(NoUIStderrOf("low", STYLE_WARNING), "Warning: low\n");
    // A question is shown each time, also in the words of an error printed before.
    testing::internal::CaptureStderr();
    g_node_ui_signals.ThreadSafeQuestion(bilingual_str{"?", "?"}, "Disk space is too low!", "", STYLE_ERROR);
    check(testing::internal::GetCapturedStderr(), "Error: Disk space is too low!\n");
    std::string lines;
    for (const std::string& line : log) lines += line;
    // Every one of them is logged.
    check(lines, "[error] Disk space is too low!\n[error] Another stop\n[error] Disk space is too low!\n"
                 "[warning] low\n[warning] low\n[error] Disk space is too low!\n");
    check.Exit();
}

TEST_F(NoUITest, TheConsolePrintsAnErrorMetAgainOnceAndLogsItEachTime)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(NoUIErrorsOnceSequence(m_lines), testing::ExitedWithCode(0), "sequence ok");
}

} // namespace
