#include <node/abort.h>

#include <common/args.h>
#include <dbwrapper.h>
#include <init/report.h>
#include <logging.h>
#include <node/warnings.h>
#include <textformat.h>
#include <util/fs.h>
#include <util/fs_helpers.h>

#include <limits>
#include <string>
#include <system_error>

namespace node {

std::vector<fs::path> NodeDiskDirectories(const ArgsManager& args)
{
    const fs::path data_dir{args.GetDataDirectory(/*network=*/true)};
    std::vector<fs::path> dirs{data_dir, args.GetBlocksDirectory()};
    std::error_code ec;
    // Beside the data directory's, the measure of the same filesystem changes nothing: the data directory is named.
    if (const fs::path indexes{data_dir / "indexes"}; fs::is_directory(indexes, ec)) dirs.push_back(indexes);
    return dirs;
}

std::optional<fs::path> DirectoryShortOfSpace(const ArgsManager& args, uint64_t additional, uint64_t file_entries)
{
    for (const fs::path& dir : NodeDiskDirectories(args)) {
        // One that cannot be measured stops nothing: its writes report their own failures.
        if (!DirectoryHasRoom(dir, additional, file_entries)) return dir;
    }
    return std::nullopt;
}

bilingual_str DiskSpaceTooLowIn(const fs::path& dir)
{
    bilingual_str message{bilingual_str::FromLiteral(_("Disk space is too low!"))};
    message += std::string{"\n"};
    message += textformat::FormatBilingual(_("No space left in %s"), fs::PathToString(dir));
    return message;
}

std::optional<bilingual_str> LackOfRoomFailure(const std::exception_ptr& error, const fs::path& dir)
{
    try {
        std::rethrow_exception(error);
    } catch (const fs::filesystem_error&) {
        return std::nullopt;
    } catch (const std::system_error& e) {
        if (IsLackOfSpace(e.code().value())) return DiskSpaceTooLowIn(dir);
    } catch (const dbwrapper_error&) {
    } catch (...) {
        return std::nullopt;
    }
    // Measured now: the failure itself does not say that the room ran out.
    if (!DirectoryHasRoom(dir, /*additional_bytes=*/0, MIN_FREE_FILE_ENTRIES)) return DiskSpaceTooLowIn(dir);
    return std::nullopt;
}

namespace {

//! The node's directory with the least room, for a refusal that did not say where.
std::optional<fs::path> FullestDirectory(const ArgsManager& args)
{
    std::optional<fs::path> fullest;
    uint64_t least{std::numeric_limits<uint64_t>::max()};
    for (const fs::path& dir : NodeDiskDirectories(args)) {
        std::error_code ec;
        const fs::space_info info{fs::space(dir, ec)};
        if (ec || uint64_t{info.available} >= least) continue;
        least = info.available;
        fullest = dir;
    }
    return fullest;
}

void RequestStop(const std::function<bool()>& shutdown_request, std::atomic<int>& exit_status)
{
    exit_status.store(1);
    if (shutdown_request && !shutdown_request()) {
        LogError("Failed to send shutdown signal\n");
    }
}

} // namespace

void AbortNode(const std::function<bool()>& shutdown_request, std::atomic<int>& exit_status,
               const bilingual_str& message, Warnings* warnings, const ArgsManager* args)
{
    std::optional<fs::path> short_dir{args ? DirectoryShortOfSpace(*args, 0) : std::nullopt};
    if (message.untranslated == DISK_SPACE_TOO_LOW && !short_dir && args) short_dir = FullestDirectory(*args);
    if (short_dir) {
        // Not an internal fault but the operator's to mend: said as it is, with the place to free.
        if (warnings) warnings->Set(WarningKind::INTERNAL_ERROR, message, /*update=*/false);
        ReportInitError(DiskSpaceTooLowIn(*short_dir));
        RequestStop(shutdown_request, exit_status);
        return;
    }
    if (message.untranslated == DISK_SPACE_TOO_LOW) {
        StopNodeForOperator(shutdown_request, exit_status, message, warnings);
        return;
    }
    const std::string& text{message.untranslated};
    const bool block_damaged{text.find(BLOCK_FILE_DAMAGED) != std::string::npos};
    const bool cannot_open{!block_damaged && text.find(BLOCK_FILE_CANNOT_OPEN_START) != std::string::npos};
    if (block_damaged || cannot_open || text.find(UNDO_DATA_DAMAGED) != std::string::npos) {
        const char* start{block_damaged ? "Block " : cannot_open ? BLOCK_FILE_CANNOT_OPEN_START
                                                                 : UNDO_DATA_DAMAGED_START};
        if (text.starts_with(start)) {
            StopNodeForOperator(shutdown_request, exit_status, message, warnings);
        } else {
            // The caller's own failure on top of the damaged block (the activation's, say): the stop and its way
            // out were shown and logged when the block was met, and are not said again.
            RequestStop(shutdown_request, exit_status);
        }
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
                          std::atomic<int>& exit_status, bool write_failed)
{
    // The data directory too: the block index, the coins and the indexes are written there. File entries count as
    // bytes do: every database makes new files as it writes, and one that cannot fails the write that needs it in
    // the middle of a flush, where a stop while a few are left still writes everything.
    const std::optional<fs::path> short_dir{
        DirectoryShortOfSpace(args, MIN_DISK_SPACE_RUNNING_MARGIN, FileEntryReserve(args))};
    if (!short_dir) return false;
    LogError("Shutting down due to lack of disk space!\n");
    // A stop the operator did not ask for: the exit status and the console say why.
    exit_status.store(1);
    ReportInitError(write_failed ? DiskSpaceTooLowIn(*short_dir)
                                 : bilingual_str::FromLiteral(_("Disk space is too low!")));
    if (shutdown_request && !shutdown_request()) {
        LogError("Failed to send shutdown signal after disk space check\n");
    }
    return true;
}

} // namespace node
