// The backup of an SQLite wallet database to a file: the copy is made beside the destination under a name of its
// own and renamed over it once it is whole and on disk, so that a process killed at any moment leaves under the
// destination's name what was there before or the complete backup.

#include <wallet/sqlite.h>

#include <logging.h>
#include <random.h>
#include <textformat.h>
#include <util/fs.h>
#include <wallet/file_reservation.h>

#include <algorithm>
#include <filesystem>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wallet {

namespace {

//! Appended to the destination's path, with "." and 16 random hex digits of the call's own, for a copy in progress:
//! calls to one destination at once, in one process or in several, each write their own. A copy a kill left there
//! (its lock gone with the process) is removed by the next backup to the same destination.
constexpr std::string_view IN_PROGRESS_SUFFIX{".backup-in-progress"};
constexpr std::string_view JOURNAL_SUFFIX{"-journal"};
//! Names tried for the call's own copy before it gives up (each is new unless another call drew the same digits).
constexpr int MAX_NAME_TRIES{16};

//! Links followed at most from the destination to the file it leads to, as the system does.
constexpr int MAX_LINKS{40};

std::string SystemMessage(int error)
{
    return std::system_category().message(error);
}

//! Writes all of data to fd.
bool WriteAll(int fd, const unsigned char* data, size_t size)
{
    while (size > 0) {
        const ssize_t written{::write(fd, data, size)};
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

/** The main database keeps a rollback journal: with a write-ahead log, commits may not have reached the file yet. */
bool JournalIsRollback(sqlite3* db)
{
    sqlite3_stmt* stmt{nullptr};
    bool rollback{false};
    if (sqlite3_prepare_v2(db, "PRAGMA main.journal_mode", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
        const unsigned char* mode{sqlite3_column_text(stmt, 0)};
        rollback = mode && std::string_view{reinterpret_cast<const char*>(mode)} != "wal";
    }
    sqlite3_finalize(stmt);
    return rollback;
}

/** Connection mutex held, no transaction open. Copies the database file's bytes to fd through the connection's own
 *  file handle: opening and closing another descriptor of the file would drop the process's locks on it, the
 *  exclusive lock among them. 1 = copied, 0 = the file cannot be copied this way, -1 = failed. */
int CopyDatabaseFile(sqlite3* db, int fd)
{
    sqlite3_file* file{nullptr};
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file ||
        !file->pMethods) {
        return 0;
    }
    sqlite3_int64 size{0};
    if (file->pMethods->xFileSize(file, &size) != SQLITE_OK || size <= 0) return 0;
    std::vector<unsigned char> buffer(1 << 20);
    for (sqlite3_int64 offset{0}; offset < size;) {
        const int amount{static_cast<int>(std::min<sqlite3_int64>(size - offset, buffer.size()))};
        if (file->pMethods->xRead(file, buffer.data(), amount, offset) != SQLITE_OK) {
            errno = EIO;
            return -1;
        }
        if (!WriteAll(fd, buffer.data(), amount)) return -1;
        offset += amount;
    }
    return 1;
}

/** The file the destination leads to: the destination itself, or the end of the chain of links it starts (which
 *  need not exist yet). Nothing, with a warning, for a chain that does not end or cannot be read: `failed` then
 *  names the path the system could not look at and its reason. */
std::optional<fs::path> FollowLinks(const std::string& dest, BackupFailure& failed)
{
    fs::path path{fs::PathFromString(dest)};
    const auto fail{[&](int error, const fs::path& where) -> std::optional<fs::path> {
        LogWarning("Unable to back up into %s: %s", dest, SystemMessage(error));
        // A destination in a directory that does not exist is refused, as the copy's creation refuses it.
        if (error != ENOTDIR) {
            failed.error = error;
            failed.destination = fs::PathToString(where);
        }
        return std::nullopt;
    }};
    for (int links{0}; links <= MAX_LINKS; ++links) {
        std::error_code ec;
        const fs::file_status status{fs::symlink_status(path, ec)};
        if (ec && ec != std::errc::no_such_file_or_directory) return fail(ec.value(), path);
        if (!fs::is_symlink(status)) return path;
        const fs::path target{std::filesystem::read_symlink(path, ec)};
        if (ec) return fail(ec.value(), path);
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
    // What the system answers for such a chain itself.
    return fail(ELOOP, fs::PathFromString(dest));
}

/** Whether a backup may take the place of what is at target (no link): nothing, an empty regular file, or an
 *  SQLite database, whole or cut short (an older backup, or one a kill interrupted). The file or journal of a
 *  database this process has open or is opening is refused by the reservation before. Refusals are logged; one for
 *  a target that could not be opened or examined sets the system's error number in `failed`, the others leave it
 *  0. */
bool MayReplace(const fs::path& target, BackupFailure& failed)
{
    const std::string text{fs::PathToString(target)};
    const int fd{::open(target.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC)};
    if (fd < 0) {
        if (errno == ENOENT) return true;
        failed.error = errno;
        LogWarning("Unable to back up into %s: %s", text, SystemMessage(failed.error));
        return false;
    }
    struct stat st{};
    bool ok{::fstat(fd, &st) == 0};
    if (!ok) {
        failed.error = errno;
        LogWarning("Unable to back up into %s: %s", text, SystemMessage(failed.error));
    } else if (!S_ISREG(st.st_mode)) {
        LogWarning("Unable to back up into %s: not a regular file", text);
        ok = false;
    } else if (st.st_size > 0) {
        constexpr std::string_view MAGIC{"SQLite format 3\0", 16};
        char header[MAGIC.size()];
        const ssize_t got{::pread(fd, header, sizeof(header), 0)};
        // A file shorter than the header is a database cut short when it holds the header's first bytes.
        ok = got > 0 && MAGIC.starts_with(std::string_view{header, static_cast<size_t>(got)});
        if (got < 0) {
            failed.error = errno;
            LogWarning("Unable to back up into %s: %s", text, SystemMessage(failed.error));
        } else if (!ok) {
            LogWarning("Unable to back up into %s: it holds something other than a wallet database", text);
        }
    }
    ::close(fd);
    return ok;
}

//! Removes the file at path when there is one; false, with a warning and errno set, when it stays.
bool RemoveIfThere(const fs::path& path)
{
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
    const int error{errno};
    LogWarning("Unable to remove %s: %s", fs::PathToString(path), SystemMessage(error));
    errno = error;
    return false;
}

/** Whether name (an entry of the destination's directory) is a temporary copy of a backup to the destination whose
 *  file name is base: base and the suffix, with "." and the hex digits of its call or (as a copy of an older
 *  version was named) alone. */
bool IsTemporaryOf(std::string_view name, std::string_view base)
{
    if (!name.starts_with(base)) return false;
    name.remove_prefix(base.size());
    if (!name.starts_with(IN_PROGRESS_SUFFIX)) return false;
    name.remove_prefix(IN_PROGRESS_SUFFIX.size());
    if (name.empty()) return true;
    if (name.size() != 17 || name[0] != '.') return false;
    return std::all_of(name.begin() + 1, name.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

//! Whether the open descriptor is the file at path (not a link), so that removing path removes that file.
bool IsFileAt(int fd, const fs::path& path)
{
    struct stat open_st{};
    struct stat path_st{};
    return ::fstat(fd, &open_st) == 0 && ::lstat(path.c_str(), &path_st) == 0 && open_st.st_dev == path_st.st_dev &&
           open_st.st_ino == path_st.st_ino;
}

/** Removes the temporary copies beside target (and their journals) that no running backup holds: a call keeps the
 *  lock on its copy until it has renamed or removed it, and the system drops a killed process's lock. What cannot
 *  be removed is logged and left; it takes no name a later call uses. */
void RemoveLeftTemporaries(const fs::path& target)
{
    const fs::path dir{target.has_parent_path() ? target.parent_path() : fs::path{"."}};
    const std::string base{fs::PathToString(target.filename())};
    std::error_code ec;
    std::vector<fs::path> copies;
    std::vector<fs::path> journals;
    for (fs::directory_iterator it{dir, ec}, end; !ec && it != end; it.increment(ec)) {
        std::string name{fs::PathToString(it->path().filename())};
        if (IsTemporaryOf(name, base)) {
            copies.push_back(it->path());
        } else if (name.ends_with(JOURNAL_SUFFIX) &&
                   IsTemporaryOf(std::string_view{name}.substr(0, name.size() - JOURNAL_SUFFIX.size()), base)) {
            journals.push_back(it->path());
        }
    }
    for (const fs::path& copy : copies) {
        const int fd{::open(copy.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC)};
        if (fd < 0) {
            if (errno != ENOENT) LogWarning("Unable to remove %s: %s", fs::PathToString(copy), SystemMessage(errno));
            continue;
        }
        // Held: a backup is writing it. The name is checked once the lock is taken, as its call may have renamed it
        // over the destination and let go meanwhile.
        if (fsbridge::TryLockExclusive(fd) && IsFileAt(fd, copy)) {
            RemoveIfThere(copy);
            RemoveIfThere(fs::PathFromString(fs::PathToString(copy) + std::string{JOURNAL_SUFFIX}));
        }
        ::close(fd);
    }
    // A journal stays only while its copy is there: one alone is what a kill between the two removals left.
    for (const fs::path& journal : journals) {
        const std::string text{fs::PathToString(journal)};
        struct stat st{};
        if (::lstat(text.substr(0, text.size() - JOURNAL_SUFFIX.size()).c_str(), &st) != 0 && errno == ENOENT) {
            RemoveIfThere(journal);
        }
    }
}

/** Creates this call's own temporary copy beside target, locked: its descriptor, with temp set to its path; -1 with
 *  errno set when none can be made. */
int CreateOwnTemporary(const fs::path& target, fs::path& temp)
{
    FastRandomContext rng;
    for (int tries{0}; tries < MAX_NAME_TRIES; ++tries) {
        temp = fs::PathFromString(fs::PathToString(target) + std::string{IN_PROGRESS_SUFFIX} + "." +
                                  textformat::format("%016x", rng.Next64()));
        const int fd{::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR)};
        if (fd < 0) {
            if (errno == EEXIST) continue;
            const int error{errno};
            LogWarning("Unable to create the backup file %s: %s", fs::PathToString(temp), SystemMessage(error));
            errno = error;
            return -1;
        }
        // Another call's clean-up may have locked the new file first, between its creation and this lock: it then
        // removes it, and this call takes another name. On a filesystem without advisory locks the copy goes
        // unlocked; no clean-up can lock it there either, so none removes it.
        const bool locked{fsbridge::TryLockExclusive(fd)};
        if ((locked || errno != EWOULDBLOCK) && IsFileAt(fd, temp)) return fd;
        ::close(fd);
    }
    LogWarning("Unable to create a backup file beside %s", fs::PathToString(target));
    errno = EEXIST;
    return -1;
}

bool SyncFile(const fs::path& path, int flags)
{
    const int fd{::open(path.c_str(), flags | O_CLOEXEC)};
    const bool synced{fd >= 0 && ::fsync(fd) == 0};
    const int error{errno};
    if (fd >= 0) ::close(fd);
    if (!synced) {
        LogWarning("Unable to sync %s: %s", fs::PathToString(path), SystemMessage(error));
        errno = error;
    }
    return synced;
}

} // namespace

bool SQLiteDatabase::Backup(const std::string& dest, BackupFailure* failure) const
{
    BackupFailure ignored;
    BackupFailure& failed{failure ? *failure : ignored};
    failed = BackupFailure{};
    if (!m_db) return false;
    const std::optional<fs::path> target{FollowLinks(dest, failed)};
    if (!target) return false;
    failed.destination = fs::PathToString(*target);
    // Held from the check to the rename: a load or creation of the destination waits meanwhile, and one under way
    // (its file open or about to be) makes the backup give up.
    std::string holder;
    const std::optional<BackupDestinationReservation> reservation{
        BackupDestinationReservation::TryReserve(*target, holder)};
    if (!reservation) {
        LogWarning("Unable to back up into %s: it is a file of the wallet database %s, loaded or being loaded",
                   failed.destination, holder);
        return false;
    }
    if (!MayReplace(*target, failed)) return false;
    RemoveLeftTemporaries(*target);
    fs::path temp;
    const int fd{CreateOwnTemporary(*target, temp)};
    if (fd < 0) {
        // A destination in a directory that does not exist is refused, as a destination that may not be replaced.
        if (errno != ENOENT && errno != ENOTDIR) failed.error = errno;
        return false;
    }
    const fs::path temp_journal{fs::PathFromString(fs::PathToString(temp) + std::string{JOURNAL_SUFFIX})};
    // The descriptor, and the lock with it, is closed only once the file is renamed or removed: until then the next
    // backup to the destination leaves it alone.
    const auto fail{[&](int error) {
        failed.error = error;
        RemoveIfThere(temp);
        RemoveIfThere(temp_journal);
        ::close(fd);
        return false;
    }};

    // The database's bytes are copied as they lie on disk while the connection's mutex keeps every other thread
    // from writing: with no transaction open and a rollback journal, each commit has reached the file, so it is a
    // whole, consistent database. Copying pages through the library cost about three times as much.
    int copied{0};
    {
        sqlite3_mutex* mutex{sqlite3_db_mutex(m_db)};
        sqlite3_mutex_enter(mutex);
        if (!m_in_memory && sqlite3_get_autocommit(m_db) != 0 && JournalIsRollback(m_db)) {
            copied = CopyDatabaseFile(m_db, fd);
        }
        sqlite3_mutex_leave(mutex);
    }
    if (copied < 0) {
        const int error{errno};
        LogWarning("Unable to continue sqlite backup: %s", SystemMessage(error));
        return fail(error);
    }
    if (copied > 0) {
        if (::fsync(fd) != 0) {
            const int error{errno};
            LogWarning("Unable to sync the backup file %s: %s", fs::PathToString(temp), SystemMessage(error));
            return fail(error);
        }
    } else {
        sqlite3* db_copy{nullptr};
        // Why the library failed on the copy's connection, as the system's error number.
        const auto copy_error{[&](int res) {
            if ((res & 0xff) == SQLITE_FULL) return ENOSPC;
            const int error{db_copy ? sqlite3_system_errno(db_copy) : 0};
            return error != 0 ? error : EIO;
        }};
        int res{sqlite3_open(temp.c_str(), &db_copy)};
        if (res != SQLITE_OK) {
            const int error{copy_error(res)};
            sqlite3_close(db_copy);
            return fail(error);
        }
        // Nothing to lose to a half-done copy under its own name: one sync of the finished file replaces the
        // library's syncs along the way.
        sqlite3_exec(db_copy, "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
        sqlite3_backup* backup{sqlite3_backup_init(db_copy, "main", m_db, "main")};
        if (!backup) {
            // The library reports a failed start on the destination's connection.
            LogWarning("Unable to begin sqlite backup: %s", std::string{sqlite3_errmsg(db_copy)});
            const int error{copy_error(sqlite3_errcode(db_copy))};
            sqlite3_close(db_copy);
            return fail(error);
        }
        res = sqlite3_backup_step(backup, -1);
        if (res != SQLITE_DONE) {
            LogWarning("Unable to continue sqlite backup: %s", sqlite3_errstr(res));
            const int error{copy_error(res)};
            sqlite3_backup_finish(backup);
            sqlite3_close(db_copy);
            return fail(error);
        }
        res = sqlite3_backup_finish(backup);
        const int error{res != SQLITE_OK ? copy_error(res) : 0};
        if (sqlite3_close(db_copy) != SQLITE_OK || res != SQLITE_OK) return fail(error != 0 ? error : EIO);
        if (::fsync(fd) != 0) {
            const int sync_error{errno};
            LogWarning("Unable to sync the backup file %s: %s", fs::PathToString(temp), SystemMessage(sync_error));
            return fail(sync_error);
        }
    }

    // A journal that an interrupted copy of another kind left beside the destination would be played back into the
    // new file when it is next opened.
    if (!RemoveIfThere(fs::PathFromString(fs::PathToString(*target) + std::string{JOURNAL_SUFFIX}))) {
        return fail(errno);
    }
    if (::rename(temp.c_str(), target->c_str()) != 0) {
        const int error{errno};
        LogWarning("Unable to put the backup in place at %s: %s", fs::PathToString(*target), SystemMessage(error));
        return fail(error);
    }
    ::close(fd);
    // The backup is reported done only once its name, too, is on disk.
    const fs::path dir{target->has_parent_path() ? target->parent_path() : fs::path{"."}};
    if (!SyncFile(dir, O_RDONLY | O_DIRECTORY)) {
        failed.error = errno;
        return false;
    }
    return true;
}

} // namespace wallet
