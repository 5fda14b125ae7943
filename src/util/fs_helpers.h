#ifndef ORRINDEL_UTIL_FS_HELPERS_H
#define ORRINDEL_UTIL_FS_HELPERS_H

#include <util/fs.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

/**
 * File and directory services over the operating system: durability, sizes, renames, directory
 * locks, the writability probe, free space, permissions and the default data folder.
 *
 * Every function is safe to call from any thread. The only shared state is the directory-lock
 * registry, guarded by its own mutex.
 */

/**
 * Flushes the stream's buffer and then asks the system to write the file's data to the storage
 * device (fdatasync). Returns false, after logging an error line, when either step fails; errno then holds the
 * failed step's error.
 */
bool FileCommit(FILE* file);

/**
 * Makes the directory's entries durable (fsync of the directory). A file created or renamed into
 * a directory survives a crash only after this; errors are ignored.
 */
void CommitDirectory(const fs::path& dirname);

/** Sets the open file's length to exactly `length` bytes. True on success. */
bool TruncateOpenFile(FILE* file, uint64_t length);

/**
 * Makes the open file at least offset + length bytes long, reserving the space on disk where the
 * file system supports it. A file already at least that long is left as it is: never shortened.
 * Failures are not reported.
 */
void PreallocateFileRange(FILE* file, uint64_t offset, uint64_t length);

/**
 * Asks for low-priority reads on the stream. This platform has no per-file I/O priority, so the
 * hint is never applied and the result is false; callers treat it as advice only.
 */
bool SetFileIoPriorityHint(FILE* file);

/**
 * Raises the soft limit on open descriptors to at least `nMinFD` where the hard limit allows.
 * Returns the limit now in force (nMinFD when the limit cannot be read). nMinFD must not be negative.
 */
int RaiseFileDescriptorLimit(int nMinFD);

/** The most descriptors RaiseFileDescriptorLimit can give: the hard limit (INT_MAX for none, or when unreadable). */
int FileDescriptorHardLimit();

/**
 * The descriptors this process holds open now (not counting one this call opens to find out). Where the system's
 * listing cannot be opened, every number below the soft limit (at most 2^20) is tried: meant for a figure taken once,
 * not for a count repeated while descriptors lack.
 */
int OpenFileDescriptorCount();

/**
 * How many more descriptors this process may open now: what its limit leaves, and no more than the system's table
 * of open files leaves where the system tells. 0 at once, trying no range of numbers, when the count itself finds
 * no descriptor to open (EMFILE or ENFILE). Nothing when the limit cannot be read.
 */
std::optional<int64_t> FreeFileDescriptorCount();

/** The stream handed to the block-file import; returned unchanged. */
FILE* PrepareFileForImport(FILE* file);

/** Closes a stream opened for the block-file import; returns fclose's result. */
int CloseImportFile(FILE* file);

/** base / path, or base itself when path is empty. base must be absolute (asserted). */
fs::path JoinAbsolutePath(const fs::path& base, const fs::path& path);

/** The system's text for the error code of a file-system error (not its full description). */
std::string FilesystemErrorMessage(const fs::filesystem_error& e);

/**
 * The status of path, links followed. `error` holds why it could not be read when that is anything but the path's
 * absence (a directory on the way that may not be searched, say), and is clear for a path that is there or missing:
 * such a path is neither, and must not be taken for a missing one that may be created.
 */
fs::file_status StatusOrQueryError(const fs::path& path, std::error_code& error);

/** "Cannot open <shown>: <the system's reason>" when the status of path could not be read for anything but its
 *  absence (StatusOrQueryError); nothing otherwise. `shown`: the path as the user gave it, for an option's value. */
std::optional<std::string> StatusFailureText(const fs::path& path, const std::string& shown);

/**
 * Renames src to dest, atomically replacing an existing dest file. True on success; on failure errno holds the
 * system's error. The new name is durable only after CommitDirectory on dest's directory.
 */
bool RenameFileOver(const fs::path& src, const fs::path& dest);

//! The source of a copy is not a regular file: a FIFO, a device, a directory or a socket.
class NotARegularFileError : public fs::filesystem_error
{
public:
    using fs::filesystem_error::filesystem_error;
};

/**
 * Opens path for reading and keeps it open only when the opened file is a regular one; the descriptor (close-on-exec,
 * blocking again) or -1 with errno set. The open does not wait: a FIFO without a writer would hold the caller, and
 * with it shutdown, until something writes to it, and a device such as /dev/zero has no end to copy up to. Checked
 * on the descriptor, not the name, so nothing can swap the file in between. Throws NotARegularFileError for an
 * opened file of another type.
 */
int OpenRegularFileForReading(const fs::path& path);

/**
 * Copies src, which must be a regular file (NotARegularFileError otherwise, before dst is made), to dst, which must
 * not exist, as a file readable and writable by its owner only from its creation on (a copy taking the source's mode
 * could hand a world-readable file's secrets to every local user) and synced before it returns. Throws
 * fs::filesystem_error; a partly written dst is removed first.
 */
void CopyToOwnerOnlyFile(const fs::path& src, const fs::path& dst);

/** Test-only: called with dst after each block CopyToOwnerOnlyFile wrote, so that a test can look at the copy while
 *  it is made; an exception it throws fails the copy as a failed write. Empty in the daemon. */
extern std::function<void(const fs::path& dst)> g_owner_only_copy_block_hook;

/**
 * A directory that could not be created: what() is "Cannot create directory \"<path>\": <the system's reason>", a
 * line for the operator (a full disk, a file in the way) rather than the library's text. Where an existing directory
 * on the way cannot be entered, what() is "Cannot open <that directory>: <the system's reason>" instead: that
 * directory, not the missing one, is what the operator must mend.
 */
class DirectoryCreationError : public fs::filesystem_error
{
public:
    DirectoryCreationError(const fs::path& dir, std::error_code ec);
    static DirectoryCreationError CannotEnter(const fs::path& dir, std::error_code ec);
    const char* what() const noexcept override { return m_message.c_str(); }

private:
    DirectoryCreationError(const fs::path& dir, std::error_code ec, std::string message);
    std::string m_message;
};

/**
 * Creates the directory and its missing parents; true only when something was created. A symbolic
 * link to a directory is left alone (false). A file-system error is swallowed when the path is a
 * directory afterwards and raised otherwise, as a DirectoryCreationError naming `p`, or naming the existing
 * directory on the way to it that cannot be entered.
 */
bool CreateDirectoriesIfMissing(const fs::path& p);

/**
 * Probes whether files can be created in the directory: creates and removes a file named ".tmp_"
 * and a random 64-bit decimal number. Throws std::runtime_error "Path %s is not a directory" when
 * the path is not a directory (or does not exist). When it is not writable, `error` (if given)
 * receives the system's error number of the failed creation.
 */
bool IsDirectoryWritable(const fs::path& directory, int* error = nullptr);

/** Whether the system's error number says that the filesystem has no room (no space or no file entry left, or the
 *  user's quota reached). */
bool IsLackOfSpace(int error);

/** The system's reason for a failed file operation, as a message ends with it: the error's text ("No space left on
 *  device"), followed by " (is the disk full?)" when the error says the filesystem has no room (IsLackOfSpace). */
std::string FileErrorReason(int error);

/**
 * True when the path itself is a symbolic link. Throws fs::filesystem_error "Unable to get file
 * attributes" when the path's own status cannot be read (for instance when it does not exist).
 */
bool IsReparsePoint(const fs::path& p);

/** True when the file system of `dir` has at least additional_bytes + 50 MiB available to us. */
bool HasEnoughDiskSpace(const fs::path& dir, uint64_t additional_bytes = 0);

/** Smallest free space, in bytes, that HasEnoughDiskSpace always keeps in reserve. */
inline constexpr uint64_t MIN_DISK_SPACE_RESERVE{52428800};
/** What a running node keeps free beyond the reserve: it does not start, and stops, with less (100 MiB in all). */
inline constexpr uint64_t MIN_DISK_SPACE_RUNNING_MARGIN{52428800};
/** Below this much free space (200 MiB) the node warns that disk space is low. */
inline constexpr uint64_t DISK_SPACE_WARNING_BYTES{4 * MIN_DISK_SPACE_RESERVE};

/** The decision of HasEnoughDiskSpace for a known amount of available space. */
bool EnoughDiskSpace(uint64_t available_bytes, uint64_t additional_bytes);

/** Fewer free file entries than this, and a directory lacks room as it does below the byte reserve: each new file
 *  (a database's table or log, a block file, a file written through a temporary one) takes one. */
inline constexpr uint64_t MIN_FREE_FILE_ENTRIES{100};

/** The file entries (inodes) that the file system of `dir` has free for us, or nothing when it keeps no count (it
 *  reports none in all, as file systems that make them on demand do) or cannot be asked. */
std::optional<uint64_t> FreeFileEntries(const fs::path& dir);

/**
 * Whether the file system of `dir` has additional_bytes beyond the byte reserve available to us and, where it counts
 * file entries, at least `file_entries` of them free. A directory that cannot be measured (none given, or not there)
 * has room: its writes report their own failures.
 */
bool DirectoryHasRoom(const fs::path& dir, uint64_t additional_bytes, uint64_t file_entries);

/** Bytes of the file, counted up to `max`; 0 when it cannot be opened. */
uint64_t MeasureFileSize(const char* path, uint64_t max);

/** Permission bits as nine characters, "rwxr-xr-x" style, with s/S and t/T for the special bits. */
std::string FormatPermissionsSymbolic(fs::perms p);

/** "owner" (0600), "group" (0640), "all" (0644), or 3 or 4 octal digits; anything else: nothing. */
std::optional<fs::perms> ParsePermissionsSetting(const std::string& text);

/**
 * The user's data folder: $XDG_DATA_HOME when it is an absolute path, else ~/.local/share (the home
 * directory from $HOME, else from the password database). Empty when no home can be found.
 */
fs::path GetUserDataFolder();

/** The default data directory: "Orrindel" under GetUserDataFolder(); empty when that is empty. */
fs::path GetDefaultDataDir();

namespace util {

enum class LockResult {
    Acquired = 0,    //!< held by this process (or, for a probe, could be taken)
    WriteFailed = 1, //!< the lock file could not be created or opened
    LockFailed = 2,  //!< the lock file exists but its lock is held elsewhere
};

/**
 * Takes the exclusive lock on directory / lockfile_name, creating the file if missing, and keeps
 * it until released or the process ends. Re-entrant per path within this process: a second call
 * for a path already held returns Acquired without opening the file again. With probe_only the
 * lock is taken and released at once. A lock held by another process (or another handle of this
 * process that is not in the registry) gives LockFailed and logs one error line.
 */
LockResult LockDirectory(const fs::path& directory, const fs::path& lockfile_name, bool probe_only = false);

/** Releases a lock taken by LockDirectory; nothing happens when it is not held. */
void ReleaseDirectoryLock(const fs::path& directory, const fs::path& lockfile_name);

} // namespace util

/** Releases every lock taken by util::LockDirectory. */
void ReleaseAllDirectoryLocks();

#endif // ORRINDEL_UTIL_FS_HELPERS_H
