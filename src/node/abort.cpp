#include <node/abort.h>

#include <common/args.h>
#include <init/report.h>
#include <logging.h>
#include <node/warnings.h>
#include <textformat.h>
#include <util/fs.h>
#include <util/fs_helpers.h>

namespace node {

namespace {

void RequestStop(const std::function<bool()>& shutdown_request, std::atomic<int>& exit_status)
{
    exit_status.store(1);
    if (shutdown_request && !shutdown_request()) {
        LogError("Failed to send shutdown signal\n");
    }
}

} // namespace

void AbortNode(const std::function<bool()>& shutdown_request, std::atomic<int>& exit_status,
               const bilingual_str& message, Warnings* warnings)
{
    if (message.untranslated == DISK_SPACE_TOO_LOW) {
        StopNodeForOperator(shutdown_request, exit_status, message, warnings);
        return;
    }
    if (warnings) warnings->Set(WarningKind::INTERNAL_ERROR, message, /*update=*/false);
    ReportInitError(textformat::FormatBilingual(_("A fatal internal error occurred, see %s for details: %s"),
                                                fs::PathToString(GetGlobalLogger().FilePath()), message));
    RequestStop(shutdown_request, exit_status);
}

void StopNodeForOperator(const std::function<bool()>& shutdown_request, std::atomic<int>& exit_status,
                         const bilingual_str& message, Warnings* warnings)
{
    if (warnings) warnings->Set(WarningKind::INTERNAL_ERROR, message, /*update=*/false);
    // Not an internal fault but the operator's to mend: said as it is.
    ReportInitError(message);
    RequestStop(shutdown_request, exit_status);
}

bool StopIfLowOnDiskSpace(const ArgsManager& args, const std::function<bool()>& shutdown_request,
                          std::atomic<int>& exit_status)
{
    // The data directory too: the block index, the coins and the indexes are written there.
    bool enough{true};
    for (const fs::path& dir : {args.GetDataDirectory(/*network=*/true), args.GetBlocksDirectory()}) {
        if (!HasEnoughDiskSpace(dir, MIN_DISK_SPACE_RUNNING_MARGIN)) enough = false;
    }
    if (enough) return false;
    LogError("Shutting down due to lack of disk space!\n");
    // A stop the operator did not ask for: the exit status and the console say why.
    exit_status.store(1);
    ReportInitError(bilingual_str::FromLiteral(_("Disk space is too low!")));
    if (shutdown_request && !shutdown_request()) {
        LogError("Failed to send shutdown signal after disk space check\n");
    }
    return true;
}

} // namespace node
