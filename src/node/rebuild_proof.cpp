#include <node/rebuild_proof.h>

#include <dbwrapper.h>
#include <node/blockstorage.h>
#include <node/file_failure.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace node {

bool RebuildScope::Wipes(const fs::path& database) const
{
    return std::find(wiped_databases.begin(), wiped_databases.end(), database) != wiped_databases.end();
}

RebuildProofAccess SystemRebuildProofAccess(fsbridge::FopenFn open_block_file)
{
    return RebuildProofAccess{
        .open_block_file = open_block_file,
        .lock_database = [](const fs::path& database) -> std::optional<std::string> {
            // A database without its lock file (a kill inside its wipe) has none to take, and the proof creates
            // nothing: its directory's check covers the lock the rebuild will make.
            std::error_code ec;
            if (fs::symlink_status(database / "LOCK", ec).type() == fs::file_type::not_found) return std::nullopt;
            try {
                CheckWipeable(database);
            } catch (const dbwrapper_error& e) {
                if (auto text{CannotOpenFailureText(std::current_exception())}) return text;
                return e.what();
            }
            return std::nullopt;
        },
        .write_in_refusal = [](const fs::path& dir) -> std::optional<int> {
            // The effective identity, which the rebuild's creations and removals run under.
            if (faccessat(AT_FDCWD, fs::PathToString(dir).c_str(), W_OK | X_OK, AT_EACCESS) == 0) return std::nullopt;
            return errno != 0 ? errno : EACCES;
        },
    };
}

namespace {

/** Whether `dir` is there as a directory (a status that cannot be read counts as there: its listing says why). */
bool DirectoryThere(const fs::path& dir)
{
    std::error_code ec;
    const fs::file_status status{fs::status(dir, ec)};
    if (ec) return !IsMissingFileError(ec.value());
    return fs::is_directory(status);
}

/** Opens, one at a time and by name, the files of `dir` that `wanted` names, in `mode` (never one that creates or
 *  cuts a file): CannotOpenText of the first that is there and cannot be opened, or of the directory when it cannot
 *  be listed. */
std::optional<std::string> OpenFilesIn(const fs::path& dir, const std::function<bool(const std::string&)>& wanted,
                                       const char* mode, fsbridge::FopenFn open)
{
    bool holds_entries;
    if (auto failure{ListingFailure(dir, holds_entries)}) return failure;
    if (!holds_entries) return std::nullopt;
    // By name, so that the file named is the same at every start: the lowest block file, then the undo files.
    std::vector<fs::path> files;
    std::error_code ec;
    for (fs::directory_iterator it{dir, ec}; !ec && it != fs::directory_iterator{}; it.increment(ec)) {
        if (wanted(fs::PathToString(it->path().filename()))) files.push_back(it->path());
    }
    if (ec && FailureOfOpen(ec.value()) == FileFailure::CANNOT_OPEN) return CannotOpenText(dir, ec.value());
    std::sort(files.begin(), files.end());
    for (const fs::path& path : files) {
        errno = 0;
        std::FILE* file{open(path, mode)};
        if (!file) {
            const int error{errno != 0 ? errno : EIO};
            if (FailureOfOpen(error) == FileFailure::DAMAGE) continue; // gone meanwhile: the rebuild does without
            return CannotOpenText(path, error);
        }
        (void)std::fclose(file); // nothing was written: nothing to lose
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> RebuildProofFailure(const RebuildScope& scope, const RebuildProofAccess& access)
{
    if (!scope.Rebuilds()) return std::nullopt;
    const auto write_in_failure{[&](const fs::path& dir) -> std::optional<std::string> {
        if (!DirectoryThere(dir)) return std::nullopt;
        if (const std::optional<int> error{access.write_in_refusal(dir)}) return CannotWriteInText(dir, *error);
        return std::nullopt;
    }};
    // The blocks directory first: the block index may lie in it, and is then out of reach for its sake.
    bool holds_entries;
    if (auto failure{ListingFailure(scope.blocks_dir, holds_entries)}) return failure;
    if (auto failure{write_in_failure(scope.blocks_dir)}) return failure;

    const auto database_failure{[&](const fs::path& dir, bool wiped) -> std::optional<std::string> {
        if (!DirectoryThere(dir)) return std::nullopt;
        // Every file of the database, opened as its files are read, and none written: a database that is damaged
        // is the rebuild's to wipe, and one that a kill left mid-wipe opens no more.
        if (auto failure{OpenFilesIn(dir, [](const std::string&) { return true; }, "rb", fsbridge::fopen)}) {
            return failure;
        }
        // A wipe removes the directory itself from the one that holds it.
        if (wiped) {
            if (auto failure{write_in_failure(dir.parent_path())}) return failure;
        }
        if (auto failure{write_in_failure(dir)}) return failure;
        return access.lock_database(dir);
    }};
    for (const fs::path& dir : scope.wiped_databases) {
        if (auto failure{database_failure(dir, /*wiped=*/true)}) return failure;
    }
    for (const fs::path& dir : scope.kept_databases) {
        if (auto failure{database_failure(dir, /*wiped=*/false)}) return failure;
    }

    // Files written on where they are: opened for reading and writing, never created or cut.
    for (const RebuildScope::FlatFiles& files : scope.flat_files) {
        const auto is_flat_file{[&](const std::string& name) {
            return name.size() == files.prefix.size() + 9 && name.starts_with(files.prefix) && name.ends_with(".dat");
        }};
        if (auto failure{OpenFilesIn(files.dir, is_flat_file, "rb+", access.open_block_file)}) return failure;
        if (auto failure{write_in_failure(files.dir)}) return failure;
    }
    return OpenFilesIn(scope.blocks_dir, IsBlockOrUndoFileName, "rb+", access.open_block_file);
}

} // namespace node
