#include <node/file_failure.h>

#include <dbwrapper.h>
#include <node/blockstorage.h>
#include <util/fs_helpers.h>
#include <util/open_error.h>
#include <util/syserror.h>

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <system_error>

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

bilingual_str CannotOpenMessage(const ReadBackResult& read)
{
    assert(read.GetKind() == ReadBackResult::Kind::CANNOT_OPEN);
    std::string text{read.Detail()}; // "cannot open <file>: <the system's reason>"
    text[0] = 'C';
    return bilingual_str::FromPlainText(std::move(text));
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

std::optional<std::string> DatabaseOpenFailure(const fs::path& dir)
{
    bool holds_entries;
    if (auto failure{ListingFailure(dir, holds_entries)}) return failure;
    // Not there, or empty: nothing in it to lose, and an open would write a new database.
    if (!holds_entries) return std::nullopt;
    try {
        const CDBWrapper db{DBParams{.path = dir, .cache_size = size_t{1} << 20}};
    } catch (const std::exception&) {
        return CannotOpenFailureText(std::current_exception());
    }
    return std::nullopt;
}

std::optional<std::string> BlockFilesOpenFailure(const fs::path& blocks_dir)
{
    bool holds_entries;
    if (auto failure{ListingFailure(blocks_dir, holds_entries)}) return failure;
    if (!holds_entries) return std::nullopt;
    std::error_code ec;
    fs::directory_iterator it{blocks_dir, ec};
    for (; !ec && it != fs::directory_iterator{}; it.increment(ec)) {
        if (!IsBlockOrUndoFileName(fs::PathToString(it->path().filename()))) continue;
        errno = 0;
        std::FILE* file{fsbridge::fopen(it->path(), "rb")};
        if (!file) {
            const int error{errno != 0 ? errno : EIO};
            if (FailureOfOpen(error) == FileFailure::DAMAGE) continue; // gone meanwhile: the rebuild does without
            return CannotOpenText(it->path(), error);
        }
        (void)std::fclose(file); // opened for reading only: nothing to lose
    }
    if (ec && FailureOfOpen(ec.value()) == FileFailure::CANNOT_OPEN) return CannotOpenText(blocks_dir, ec.value());
    return std::nullopt;
}

} // namespace node
