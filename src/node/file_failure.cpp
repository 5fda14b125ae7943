#include <node/file_failure.h>

#include <dbwrapper.h>
#include <node/blockstorage.h>
#include <util/fs_helpers.h>
#include <util/open_error.h>
#include <util/syserror.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <system_error>
#include <vector>

namespace node {

FileFailure FailureOfOpen(int error)
{
    return IsMissingFileError(error) ? FileFailure::DAMAGE : FileFailure::CANNOT_OPEN;
}

FileFailure FailureOfRead(const ReadBackResult& read)
{
    return read.GetKind() == ReadBackResult::Kind::CANNOT_OPEN ? FileFailure::CANNOT_OPEN : FileFailure::DAMAGE;
}

FileFailure FailureOfDatabase(const dbwrapper_error& error)
{
    return error.GetKind() == dbwrapper_error::Kind::IO_ERROR ? FileFailure::CANNOT_OPEN : FileFailure::DAMAGE;
}

std::string CannotOpenText(std::string_view path_and_reason)
{
    return "Cannot open " + std::string{path_and_reason};
}

std::string CannotOpenText(const fs::path& path, int error)
{
    return CannotOpenText(fs::PathToString(path) + ": " + SystemErrorString(error));
}

bilingual_str CannotOpenMessage(std::string detail)
{
    assert(detail.starts_with("cannot open "));
    detail[0] = 'C';
    return bilingual_str::FromPlainText(std::move(detail));
}

bilingual_str CannotOpenMessage(const ReadBackResult& read)
{
    assert(read.GetKind() == ReadBackResult::Kind::CANNOT_OPEN);
    return CannotOpenMessage(read.Detail());
}

std::optional<std::string> CannotOpenFailureText(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const FileOpenError& e) {
        return e.what();
    } catch (const dbwrapper_error& e) {
        if (FailureOfDatabase(e) == FileFailure::CANNOT_OPEN) return CannotOpenText(e.Detail());
    } catch (...) {
    }
    return std::nullopt;
}

std::optional<std::string> ListingFailure(const fs::path& dir, bool& holds_entries)
{
    holds_entries = false;
    std::error_code ec;
    const fs::directory_iterator entries{dir, ec};
    if (ec) {
        if (FailureOfOpen(ec.value()) == FileFailure::DAMAGE) return std::nullopt; // not there
        return CannotOpenText(dir, ec.value());
    }
    holds_entries = entries != fs::directory_iterator{};
    return std::nullopt;
}

namespace {

/** Opens, for reading and one at a time, the files of `dir` that `wanted` names, by name: CannotOpenText of the
 *  first that is there and cannot be opened, or of the directory when it cannot be listed. */
std::optional<std::string> OpenFilesIn(const fs::path& dir, const std::function<bool(const std::string&)>& wanted)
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
        std::FILE* file{fsbridge::fopen(path, "rb")};
        if (!file) {
            const int error{errno != 0 ? errno : EIO};
            if (FailureOfOpen(error) == FileFailure::DAMAGE) continue; // gone meanwhile: the rebuild does without
            return CannotOpenText(path, error);
        }
        (void)std::fclose(file); // opened for reading only: nothing to lose
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> StoredFilesOpenFailure(std::span<const fs::path> databases, const fs::path& blocks_dir)
{
    // The blocks directory first: the block index may lie in it, and is then out of reach for its sake.
    bool holds_entries;
    if (auto failure{ListingFailure(blocks_dir, holds_entries)}) return failure;
    for (const fs::path& dir : databases) {
        // Every file of the database, opened as its files are read, and none written: a database that is damaged
        // is the rebuild's to wipe, and one that a kill left mid-wipe opens no more.
        if (auto failure{OpenFilesIn(dir, [](const std::string&) { return true; })}) return failure;
    }
    return OpenFilesIn(blocks_dir, IsBlockOrUndoFileName);
}

} // namespace node
