#include <init/report.h>

#include <logging.h>

#include <mutex>
#include <utility>

namespace {

std::mutex g_handler_mutex;
InitMessageHandler g_handler; // guarded by g_handler_mutex

void Report(const bilingual_str& message, bool is_error)
{
    InitMessageHandler handler;
    {
        std::lock_guard<std::mutex> lock(g_handler_mutex);
        handler = g_handler;
    }
    if (handler) {
        handler(message, is_error);
    } else if (is_error) {
        LogError("%s\n", message.untranslated);
    } else {
        LogWarning("%s\n", message.untranslated);
    }
}

} // namespace

InitMessageHandler SetInitMessageHandler(InitMessageHandler handler)
{
    std::lock_guard<std::mutex> lock(g_handler_mutex);
    return std::exchange(g_handler, std::move(handler));
}

bool ReportInitError(const bilingual_str& message)
{
    Report(message, true);
    return false;
}

void ReportInitWarning(const bilingual_str& message)
{
    Report(message, false);
}
