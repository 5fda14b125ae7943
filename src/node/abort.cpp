#include <node/abort.h>

#include <init/report.h>
#include <logging.h>
#include <node/warnings.h>
#include <textformat.h>
#include <util/fs.h>

namespace node {

void AbortNode(const std::function<bool()>& shutdown_request, std::atomic<int>& exit_status,
               const bilingual_str& message, Warnings* warnings)
{
    if (warnings) warnings->Set(WarningKind::INTERNAL_ERROR, message, /*update=*/false);
    if (message.untranslated == DISK_SPACE_TOO_LOW) {
        // Not an internal fault but the operator's to mend: said as it is.
        ReportInitError(message);
    } else {
        ReportInitError(textformat::FormatBilingual(_("A fatal internal error occurred, see %s for details: %s"),
                                                    fs::PathToString(GetGlobalLogger().FilePath()), message));
    }
    exit_status.store(1);
    if (shutdown_request && !shutdown_request()) {
        LogError("Failed to send shutdown signal\n");
    }
}

} // namespace node
