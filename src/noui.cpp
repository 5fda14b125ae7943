#include <noui.h>

#include <init/report.h>
#include <logging.h>
#include <node/ui_signals.h>
#include <textformat.h>
#include <util/translation.h>

#include <boost/signals2/connection.hpp>

#include <cstdio>
#include <string>

namespace {

// Plain handles: replacing one does not disconnect its handler, only an explicit disconnect does.
boost::signals2::connection g_noui_message_box_connection;
boost::signals2::connection g_noui_question_connection;
boost::signals2::connection g_noui_init_message_connection;

void NoUIDisconnectAll()
{
    g_noui_message_box_connection.disconnect();
    g_noui_question_connection.disconnect();
    g_noui_init_message_connection.disconnect();
}

} // namespace

bool noui_ThreadSafeMessageBox(const bilingual_str& message, const std::string& caption, unsigned int style)
{
    const bool no_log{(style & STYLE_NO_LOG) != 0};
    style &= ~static_cast<unsigned int>(STYLE_NO_LOG);

    // Consoles and logs show the source text: the translation may be unreadable where it lands.
    std::string prefix;
    switch (style) {
    case STYLE_ERROR:
        prefix = "Error: ";
        if (!no_log) LogError("%s\n", message.untranslated);
        break;
    case STYLE_WARNING:
        prefix = "Warning: ";
        if (!no_log) LogWarning("%s\n", message.untranslated);
        break;
    case 0:
        prefix = "Information: ";
        if (!no_log) LogInfo("%s\n", message.untranslated);
        break;
    default:
        prefix = caption + ": ";
        if (!no_log) LogInfo("%s%s\n", prefix, message.untranslated);
        break;
    }
    const std::string line{textformat::format("%s%s\n", prefix, message.untranslated)};
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    return false;
}

bool noui_ThreadSafeQuestion(const bilingual_str& /*ignored_interactive_message*/, const std::string& message,
                             const std::string& caption, unsigned int style)
{
    // A console shows no buttons, and the question is answered no: it is the message of its style, so that a
    // question of error style (the rebuild after a failed load, a wallet that does not load) reads and is logged as
    // an error.
    style &= ~static_cast<unsigned int>(STYLE_DECLINE_BUTTON);
    return noui_ThreadSafeMessageBox(bilingual_str{message, message}, caption, style);
}

void noui_InitMessage(const std::string& message)
{
    LogInfo("init message: %s\n", message);
}

bool noui_ThreadSafeMessageBoxRedirect(const bilingual_str& message, const std::string& caption,
                                       unsigned int /*style*/)
{
    LogInfo("%s: %s\n", caption, message.untranslated);
    return false;
}

bool noui_ThreadSafeQuestionRedirect(const bilingual_str& /*ignored_interactive_message*/, const std::string& message,
                                     const std::string& caption, unsigned int /*style*/)
{
    LogInfo("%s: %s\n", caption, message);
    return false;
}

void noui_InitMessageRedirect(const std::string& message)
{
    LogInfo("init message: %s\n", message);
}

namespace {

// The errors the console has printed so far.
DistinctErrors g_noui_printed_errors;

/** noui_ThreadSafeMessageBox as the console's handler of message boxes, but an error that it printed already is only
 *  logged again: a stop may be met by several of the node's threads at once (each write that a full disk fails), and
 *  the console says it once. Questions are shown each time. */
bool PrintEachErrorOnce(const bilingual_str& message, const std::string& caption, unsigned int style)
{
    const bool error{(style & ~static_cast<unsigned int>(STYLE_NO_LOG)) == STYLE_ERROR};
    if (error && !g_noui_printed_errors.Add(message.untranslated)) {
        if (!(style & STYLE_NO_LOG)) LogError("%s\n", message.untranslated);
        return false;
    }
    return noui_ThreadSafeMessageBox(message, caption, style);
}

} // namespace

void ConnectNoUISignals()
{
    g_noui_message_box_connection = g_node_ui_signals.ConnectThreadSafeMessageBox(PrintEachErrorOnce);
    g_noui_question_connection = g_node_ui_signals.ConnectThreadSafeQuestion(noui_ThreadSafeQuestion);
    g_noui_init_message_connection = g_node_ui_signals.ConnectInitMessage(noui_InitMessage);
}

void RedirectNoUISignals()
{
    NoUIDisconnectAll();
    g_noui_message_box_connection = g_node_ui_signals.ConnectThreadSafeMessageBox(noui_ThreadSafeMessageBoxRedirect);
    g_noui_question_connection = g_node_ui_signals.ConnectThreadSafeQuestion(noui_ThreadSafeQuestionRedirect);
    g_noui_init_message_connection = g_node_ui_signals.ConnectInitMessage(noui_InitMessageRedirect);
}

void ReconnectNoUISignals()
{
    NoUIDisconnectAll();
    ConnectNoUISignals();
}
