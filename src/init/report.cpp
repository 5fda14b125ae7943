#include <init/report.h>

#include <logging.h>
#include <node/ui_signals.h>
#include <textformat.h>

#include <mutex>
#include <utility>

namespace {

std::mutex g_report_handler_mutex;
InitMessageHandler g_report_handler;                  // guarded by g_report_handler_mutex
boost::signals2::connection g_report_handler_connection; // guarded by g_report_handler_mutex
boost::signals2::connection g_report_question_connection; // guarded by g_report_handler_mutex

void ReportThroughMessageBox(const bilingual_str& message, unsigned int style)
{
    if (g_node_ui_signals.TryThreadSafeMessageBox(message, /*caption=*/"", style)) return;
    // Nobody shows messages yet (too early in start-up, or a tool without a user interface): the
    // log is the one place left, and an init error must not vanish.
    if (style & STYLE_NO_LOG) return;
    if (style & STYLE_ERROR_ICON) {
        LogError("%s\n", message.untranslated);
    } else {
        LogWarning("%s\n", message.untranslated);
    }
}

} // namespace

bool DistinctErrors::Add(const std::string& text)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_seen.insert(text).second) return false;
    m_texts.push_back(text);
    return true;
}

std::vector<std::string> DistinctErrors::Texts() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_texts;
}

InitMessageHandler SetInitMessageHandler(InitMessageHandler handler)
{
    std::lock_guard<std::mutex> lock(g_report_handler_mutex);
    g_report_handler_connection.disconnect();
    g_report_question_connection.disconnect();
    if (handler) {
        g_report_handler_connection = g_node_ui_signals.ConnectThreadSafeMessageBox(
            [handler](const bilingual_str& message, const std::string&, unsigned int style) {
                handler(message, (style & STYLE_ERROR_ICON) != 0);
                return false;
            });
        // A start-up question (continue without a damaged wallet? rebuild the block database?) that nobody can
        // answer is an error that ends the start: its handler must see it like any other.
        g_report_question_connection = g_node_ui_signals.ConnectThreadSafeQuestion(
            [handler](const bilingual_str&, const std::string& noninteractive_message, const std::string&,
                      unsigned int style) {
                handler(bilingual_str::FromPlainText(noninteractive_message), (style & STYLE_ERROR_ICON) != 0);
                return false;
            });
    }
    return std::exchange(g_report_handler, std::move(handler));
}

bool ReportInitError(const bilingual_str& message)
{
    ReportThroughMessageBox(message, STYLE_ERROR);
    return false;
}

void ReportInitWarning(const bilingual_str& message)
{
    ReportThroughMessageBox(message, STYLE_WARNING);
}

bool ReportInitErrorWithDetails(const bilingual_str& message, const std::vector<std::string>& details)
{
    if (details.empty()) return ReportInitError(message);
    std::string list;
    for (const std::string& detail : details) {
        if (!list.empty()) list += "\n";
        list += "- " + detail;
    }
    const std::string suffix{textformat::format(":\n%s", list)};
    return ReportInitError(bilingual_str{message.untranslated + suffix, message.translated + suffix});
}
