#ifndef ORRINDEL_UTIL_FS_H
#define ORRINDEL_UTIL_FS_H

#include <concepts>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

/**
 * The program's path type and the file-system names it uses.
 *
 * On this platform a path's native form is a byte string, and the program treats it as UTF-8:
 * conversion to and from text is the identity. The accessors still go through one place
 * (fs::path::Utf8String, fs::PathToString, fs::PathFromString) so that every caller shows a path
 * to users the same way.
 */
namespace fs {

class path : public std::filesystem::path
{
public:
    using std::filesystem::path::path;

    path() = default;
    path(const std::filesystem::path& p) : std::filesystem::path(p) {}
    path(std::filesystem::path&& p) noexcept : std::filesystem::path(std::move(p)) {}

    using std::filesystem::path::operator=;
    using std::filesystem::path::operator/=;

    /** The path as UTF-8 text (an empty path gives an empty text). */
    std::string Utf8String() const { return std::filesystem::path::string(); }
};

/**
 * Joins two paths; an absolute right-hand side replaces the left one. The result is an fs::path
 * whenever either side is one. (Templates, so that overload resolution never finds these and the
 * standard operator equally good.)
 */
template <typename L, typename R>
    requires std::same_as<std::remove_cvref_t<L>, path> && std::constructible_from<std::filesystem::path, const R&>
path operator/(L&& lhs, const R& rhs)
{
    path p{std::forward<L>(lhs)};
    p /= rhs;
    return p;
}
template <typename R>
    requires std::same_as<R, path>
path operator/(const std::filesystem::path& lhs, const R& rhs)
{
    path p{lhs};
    p /= rhs;
    return p;
}

/** A path's text for messages and settings: UTF-8, no quotes added. */
inline std::string PathToString(const path& p) { return p.Utf8String(); }

/** The path named by UTF-8 text. */
inline path PathFromString(std::string_view text) { return path(std::string{text}); }

/** Equivalent of fs::path::u8path for code that builds a path from UTF-8 text. */
inline path u8path(std::string_view text) { return PathFromString(text); }

using std::filesystem::copy_file;
using std::filesystem::create_directory_symlink;
using std::filesystem::create_symlink;
using std::filesystem::copy_options;
using std::filesystem::create_directories;
using std::filesystem::create_directory;
using std::filesystem::directory_entry;
using std::filesystem::directory_iterator;
using std::filesystem::equivalent;
using std::filesystem::exists;
using std::filesystem::file_size;
using std::filesystem::file_status;
using std::filesystem::file_time_type;
using std::filesystem::file_type;
using std::filesystem::filesystem_error;
using std::filesystem::is_directory;
using std::filesystem::is_empty;
using std::filesystem::is_regular_file;
using std::filesystem::is_symlink;
using std::filesystem::last_write_time;
using std::filesystem::perm_options;
using std::filesystem::permissions;
using std::filesystem::perms;
using std::filesystem::recursive_directory_iterator;
using std::filesystem::remove;
using std::filesystem::remove_all;
using std::filesystem::rename;
using std::filesystem::resize_file;
using std::filesystem::space;
using std::filesystem::space_info;
using std::filesystem::status;
using std::filesystem::symlink_status;


// The library functions that return a path, returning the program's path type.
inline path absolute(const path& p) { return std::filesystem::absolute(p); }
inline path current_path() { return std::filesystem::current_path(); }
inline path temp_directory_path() { return std::filesystem::temp_directory_path(); }
inline path weakly_canonical(const path& p) { return std::filesystem::weakly_canonical(p); }
inline path canonical(const path& p) { return std::filesystem::canonical(p); }

} // namespace fs

/** The same text as fs::PathToString, under the name the logger uses. */
inline std::string PathToUtf8String(const fs::path& p) { return p.Utf8String(); }

namespace fsbridge {

/**
 * Opens a file with a stdio mode. Returns null when the file cannot be opened.
 *
 * The mode "wbx" creates the file exclusively (O_CREAT|O_EXCL): it fails, returning null and
 * leaving the file untouched, when the file already exists. Any other mode containing 'x' is a
 * programming error and stops the process. Thread safe.
 */
FILE* fopen(const fs::path& p, const char* mode);

/** Type of an opener with the signature of fsbridge::fopen, for callers that take one. */
using FopenFn = FILE* (*)(const fs::path&, const char*);

/**
 * Takes an exclusive advisory lock (flock) on the open file without waiting. It belongs to the open file
 * description: the system drops it when the last descriptor of that description closes, also when the process is
 * killed. False, with errno set, when it is held through another open of the file (EWOULDBLOCK) or cannot be taken.
 */
bool TryLockExclusive(int fd);

/**
 * An exclusive, non-blocking, whole-file advisory lock on an existing file.
 *
 * The lock belongs to this object's own open file description: a second ExclusiveFileLock on the
 * same file, in this process or another, fails to acquire while this one holds it. Destruction
 * closes the file and so releases the lock. Not copyable; one thread at a time.
 */
class ExclusiveFileLock
{
public:
    /** Opens the file for reading and writing; a failure is kept and reported by TryAcquire. */
    explicit ExclusiveFileLock(const fs::path& file);
    ~ExclusiveFileLock();

    ExclusiveFileLock(const ExclusiveFileLock&) = delete;
    ExclusiveFileLock& operator=(const ExclusiveFileLock&) = delete;

    /** Takes the lock without waiting. False when the file is not open or the lock is held elsewhere. */
    bool TryAcquire();

    /** The system's text for the last failure; empty while nothing failed. */
    std::string FailureReason() const { return m_reason; }

private:
    std::string m_reason; // text of the last failure
    int m_fd{-1};         // open descriptor, -1 when the open failed
};

} // namespace fsbridge

#endif // ORRINDEL_UTIL_FS_H
