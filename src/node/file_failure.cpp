/*
 * Sorts failures of the node's files into damage and refused opens, and builds the matching texts.
 * Error numbers, read results and database errors each have their own classifier, and the
 * exception and directory checks below reuse these, so a cause gets the same verdict on either
 * path.
 */
#include <node/file_failure.h>

#include <dbwrapper.h>
#include <node/blockstorage.h>
#include <util/fs_helpers.h>
#include <util/open_error.h>
#include <util/syserror.h>

#include <cassert>
#include <cerrno>
#include <system_error>

namespace node {

FileFailure FailureOfOpen(int error)
{
    return IsMissingFileError(error) ? FileFailure::DAMAGE : FileFailure::CANNOT_OPEN;
}

FileFailure FailureOfRead(const ReadBackResult& read)
{
    // Every kind but CANNOT_OPEN gives DAMAGE, even OK, so call this only for a read that failed.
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

std::string CannotWriteInText(const fs::path& dir, int error)
{
    return "Cannot write in " + fs::PathToString(dir) + ": " + SystemErrorString(error);
}

DirectoryWriteError::DirectoryWriteError(const fs::path& dir, int error) : FileOpenError{CannotWriteInText(dir, error)} {}

bilingual_str CannotOpenMessage(std::string detail)
{
    // Only the first letter changes: "cannot open X: reason" becomes "Cannot open X: reason".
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
        // Rethrowing is how the stored exception's type is recovered; the pointer must not be
        // null.
        std::rethrow_exception(error);
    } catch (const FileOpenError& e) {
        // Also catches DirectoryWriteError, whose own text is kept.
        return e.what();
    } catch (const dbwrapper_error& e) {
        // A corrupt database falls through to the empty result.
        if (FailureOfDatabase(e) == FileFailure::CANNOT_OPEN) return CannotOpenText(e.Detail());
    } catch (...) {
    }
    return std::nullopt;
}

std::optional<std::string> ListingFailure(const fs::path& dir, bool& holds_entries)
{
    holds_entries = false;
    std::error_code ec;
    // With the error code passed, a failed open of the directory is reported in `ec` instead of
    // thrown.
    const fs::directory_iterator entries{dir, ec};
    if (ec) {
        if (FailureOfOpen(ec.value()) == FileFailure::DAMAGE) return std::nullopt; // not there
        return CannotOpenText(dir, ec.value());
    }
    // An iterator equal to the end one right after opening means an empty directory; no further
    // entry is read.
    holds_entries = entries != fs::directory_iterator{};
    return std::nullopt;
}

} // namespace node
