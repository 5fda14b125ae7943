#include <util/fs_helpers.h>

#include <crypto/cleanse.h>
#include <logging.h>
#include <random.h>
#include <util/check.h>
#include <util/fs.h>
#include <util/syserror.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

// This unit is the program's one place for the platform's file calls (fsync, fdatasync,
// ftruncate, posix_fallocate, getrlimit, flock through fsbridge::ExclusiveFileLock).

bool FileCommit(FILE* file)
{
    // errno stays the failure's for the caller: the log line must not change it.
    if (std::fflush(file) != 0) {
        const int error{errno};
        LogError("fflush failed: %s", SystemErrorString(error));
        errno = error;
        return false;
    }
    const int fd = ::fileno(file);
    int rc;
    do {
        // fdatasync writes the data and the metadata needed to read it back (such as a grown
        // size), which is what durability of the contents requires.
        rc = ::fdatasync(fd);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0 && errno == EINVAL) {
        // Some special files refuse fdatasync but accept fsync.
        rc = ::fsync(fd);
    }
    if (rc != 0) {
        const int error{errno};
        LogError("fdatasync failed: %s", SystemErrorString(error));
        errno = error;
        return false;
    }
    return true;
}

void CommitDirectory(const fs::path& dirname)
{
    // A rename or a new file is durable only once its directory entry is: the directory itself
    // must be synced.
    const int fd = ::open(dirname.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

bool TruncateOpenFile(FILE* file, uint64_t length)
{
    if (length > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return false;
    return ::ftruncate(::fileno(file), static_cast<off_t>(length)) == 0;
}

void PreallocateFileRange(FILE* file, uint64_t offset, uint64_t length)
{
    const int fd = ::fileno(file);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0) return;
    const uint64_t max_off = static_cast<uint64_t>(std::numeric_limits<off_t>::max());
    if (offset > max_off || length > max_off - offset) return;
    const uint64_t end = offset + length;
    if (static_cast<uint64_t>(st.st_size) >= end) return; // never shorten
    // Reserve the blocks from the current end on, so later writes cannot fail for lack of space.
    const off_t start = st.st_size;
    const int err = ::posix_fallocate(fd, start, static_cast<off_t>(end) - start);
    if (err == EINVAL || err == EOPNOTSUPP) {
        // The file system cannot reserve space: still give the file its length.
        [[maybe_unused]] const int rc = ::ftruncate(fd, static_cast<off_t>(end));
    }
}

bool SetFileIoPriorityHint(FILE* file)
{
    return false;
}

int RaiseFileDescriptorLimit(int nMinFD)
{
    Assert(nMinFD >= 0);
    const int min_fd = nMinFD;
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return min_fd;
    if (limit.rlim_cur < static_cast<rlim_t>(min_fd)) {
        limit.rlim_cur = static_cast<rlim_t>(min_fd);
        if (limit.rlim_cur > limit.rlim_max) limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > static_cast<rlim_t>(INT_MAX)) return INT_MAX;
    return static_cast<int>(limit.rlim_cur);
}

int FileDescriptorHardLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return INT_MAX;
    if (limit.rlim_max == RLIM_INFINITY || limit.rlim_max > static_cast<rlim_t>(INT_MAX)) return INT_MAX;
    return static_cast<int>(limit.rlim_max);
}

namespace {

/** The descriptors /proc lists as open, not counting the listing's own; nothing, with errno set, without a listing. */
std::optional<int> ListedDescriptorCount()
{
    DIR* dir{::opendir("/proc/self/fd")};
    if (!dir) return std::nullopt;
    const int own{::dirfd(dir)};
    int count{0};
    while (const dirent* entry{::readdir(dir)}) {
        if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != own) ++count;
    }
    ::closedir(dir);
    return count;
}

/** Whether an open failed for want of a descriptor: the process's own (EMFILE) or the system's table (ENFILE). */
bool NoDescriptorLeft(int error) { return error == EMFILE || error == ENFILE; }

} // namespace

int OpenFileDescriptorCount()
{
    if (const std::optional<int> listed{ListedDescriptorCount()}) return *listed;
    // Without the listing (no /proc, or no descriptor to open it with): every number below the soft limit that
    // names a descriptor, at most 2^20 of them. A start-up figure, looked up once; counts of what is free every so
    // often do not walk (FreeFileDescriptorCount).
    rlimit limit{};
    const rlim_t below{::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                           ? std::min<rlim_t>(limit.rlim_cur, 1 << 20)
                           : rlim_t{1 << 20}};
    int count{0};
    for (rlim_t fd = 0; fd < below; ++fd) count += ::fcntl(static_cast<int>(fd), F_GETFD) != -1;
    return count;
}

std::optional<int64_t> FreeFileDescriptorCount()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
    const std::optional<int> listed{ListedDescriptorCount()};
    // The listing could not be opened for want of a descriptor: none is free, whatever else could be counted. With
    // a full system table the process may hold few, and a count of its own would call that room.
    if (!listed && NoDescriptorLeft(errno)) return 0;
    int64_t free{std::numeric_limits<int64_t>::max()};
    if (limit.rlim_cur != RLIM_INFINITY) {
        free = static_cast<int64_t>(std::min<rlim_t>(limit.rlim_cur, rlim_t{1} << 40)) -
               (listed ? *listed : OpenFileDescriptorCount());
    }
    // "allocated unused maximum": a process below its own limit may still find the system's table full.
    if (FILE* file{std::fopen("/proc/sys/fs/file-nr", "r")}) {
        unsigned long long allocated{0}, unused{0}, maximum{0};
        if (std::fscanf(file, "%llu %llu %llu", &allocated, &unused, &maximum) == 3 && maximum >= allocated) {
            free = std::min<int64_t>(free, static_cast<int64_t>(std::min<unsigned long long>(maximum - allocated, 1ULL << 40)));
        }
        std::fclose(file);
    } else if (NoDescriptorLeft(errno)) {
        return 0;
    }
    return std::max<int64_t>(free, 0);
}

FILE* PrepareFileForImport(FILE* file)
{
    // The import reads each file once from start to end.
    if (file != nullptr) ::posix_fadvise(::fileno(file), 0, 0, POSIX_FADV_SEQUENTIAL);
    return file;
}

int CloseImportFile(FILE* file)
{
    if (file != nullptr) ::posix_fadvise(::fileno(file), 0, 0, POSIX_FADV_DONTNEED);
    return std::fclose(file);
}

fs::path JoinAbsolutePath(const fs::path& base, const fs::path& path)
{
    assert(base.is_absolute());
    return path.empty() ? base : base / path;
}

std::string FilesystemErrorMessage(const fs::filesystem_error& e)
{
    return e.code().message();
}

bool RenameFileOver(const fs::path& src, const fs::path& dest)
{
    // rename(2) replaces an existing destination atomically.
    std::error_code ec;
    fs::rename(src, dest, ec);
    // Callers name the system's reason from errno, as for the other file steps.
    if (ec) errno = ec.value();
    return !ec;
}

int OpenRegularFileForReading(const fs::path& path)
{
    const int fd{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    if (fd < 0) return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        const int err{errno};
        ::close(fd);
        errno = err;
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        throw NotARegularFileError("not a regular file", path, std::make_error_code(std::errc::invalid_argument));
    }
    // Reads of a regular file never wait anyway; the flag is dropped so the descriptor behaves like any other.
    const int flags{::fcntl(fd, F_GETFL)};
    if (flags != -1) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

std::function<void(const fs::path& dst)> g_owner_only_copy_block_hook;

void CopyToOwnerOnlyFile(const fs::path& src, const fs::path& dst)
{
    const auto fail{[](const char* what, const fs::path& path, int err) {
        throw fs::filesystem_error(what, path, std::error_code{err, std::generic_category()});
    }};
    const int in{OpenRegularFileForReading(src)};
    if (in < 0) fail("cannot open the source file", src, errno);
    const int out{::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR)};
    if (out < 0) {
        const int err{errno};
        ::close(in);
        fail("cannot create the copy", dst, err);
    }
    const auto abandon{[&](const char* what, const fs::path& path, int err) {
        ::close(in);
        ::close(out);
        std::error_code ec;
        fs::remove(dst, ec);
        fail(what, path, err);
    }};
    // The umask can only have taken bits away; set the mode exactly.
    if (::fchmod(out, S_IRUSR | S_IWUSR) != 0) abandon("cannot set the copy's mode", dst, errno);
    // The bytes are often a wallet's keys: the buffer is wiped whichever way this ends.
    struct WipedBuffer {
        std::vector<char> bytes = std::vector<char>(1 << 16);
        ~WipedBuffer() { CleanseMemory(bytes.data(), bytes.size()); }
    } buffer;
    while (true) {
        const ssize_t got{::read(in, buffer.bytes.data(), buffer.bytes.size())};
        if (got < 0) {
            if (errno == EINTR) continue;
            abandon("cannot read the source file", src, errno);
        }
        if (got == 0) break;
        for (ssize_t done{0}; done < got;) {
            const ssize_t put{::write(out, buffer.bytes.data() + done, static_cast<size_t>(got - done))};
            if (put < 0) {
                if (errno == EINTR) continue;
                abandon("cannot write the copy", dst, errno);
            }
            done += put;
        }
        if (g_owner_only_copy_block_hook) {
            try {
                g_owner_only_copy_block_hook(dst);
            } catch (const std::exception&) {
                abandon("cannot write the copy", dst, EIO);
            }
        }
    }
    // Reported done only once the bytes are on disk.
    if (::fsync(out) != 0) abandon("cannot write the copy", dst, errno);
    ::close(in);
    if (::close(out) != 0) {
        const int err{errno};
        std::error_code ec;
        fs::remove(dst, ec);
        fail("cannot write the copy", dst, err);
    }
}

fs::file_status StatusOrQueryError(const fs::path& path, std::error_code& error)
{
    const fs::file_status status{fs::status(path, error)};
    if (status.type() == fs::file_type::not_found) error.clear();
    return status;
}

std::optional<std::string> StatusFailureText(const fs::path& path, const std::string& shown)
{
    std::error_code ec;
    StatusOrQueryError(path, ec);
    if (!ec) return std::nullopt;
    return "Cannot open " + shown + ": " + ec.message();
}

DirectoryCreationError::DirectoryCreationError(const fs::path& dir, std::error_code ec, std::string message)
    : fs::filesystem_error{"cannot create directory", dir, ec}, m_message{std::move(message)}
{
}

DirectoryCreationError::DirectoryCreationError(const fs::path& dir, std::error_code ec)
    : DirectoryCreationError{dir, ec, "Cannot create directory \"" + fs::PathToString(dir) + "\": " + ec.message()}
{
}

DirectoryCreationError DirectoryCreationError::CannotEnter(const fs::path& dir, std::error_code ec)
{
    return {dir, ec, "Cannot open " + fs::PathToString(dir) + ": " + ec.message()};
}

namespace {

/** What is there on the way to p and cannot be passed, with the system's reason: the deepest existing directory
 *  whose entry on the way cannot be looked up (one that may not be searched), or an entry that is there itself and
 *  cannot be followed (a link that leads nowhere it can reach); nothing when every step up to a missing one could be
 *  read. */
std::optional<std::pair<fs::path, std::error_code>> UnenterableDirectoryAbove(const fs::path& p)
{
    std::error_code below;
    for (fs::path at{p}; !at.empty();) {
        const fs::path parent{at.parent_path()};
        if (parent == at) break;
        std::error_code ec;
        const fs::file_status status{StatusOrQueryError(at, ec)};
        if (!ec && fs::exists(status)) {
            if (below && fs::is_directory(status)) return std::pair{at, below};
            return std::nullopt;
        }
        if (std::error_code own; ec && fs::exists(fs::symlink_status(at, own))) return std::pair{at, ec};
        below = ec;
        at = parent;
    }
    return std::nullopt;
}

} // namespace

bool CreateDirectoriesIfMissing(const fs::path& p)
{
    try {
        std::error_code ec;
        if (fs::is_symlink(fs::symlink_status(p, ec)) && fs::is_directory(p, ec)) return false;
        return fs::create_directories(p);
    } catch (const fs::filesystem_error& e) {
        std::error_code ec;
        if (!fs::is_directory(p, ec)) {
            if (const auto unenterable{UnenterableDirectoryAbove(p)}) {
                throw DirectoryCreationError::CannotEnter(unenterable->first, unenterable->second);
            }
            throw DirectoryCreationError{p, e.code()};
        }
    }
    return false;
}

bool IsDirectoryWritable(const fs::path& directory, int* error)
{
    if (!fs::is_directory(directory)) {
        throw std::runtime_error("Path " + fs::PathToString(directory) + " is not a directory");
    }
    // A random name, so that concurrent probes (and a leftover from a crash) cannot collide.
    FastRandomContext rng;
    const fs::path tmpFile = directory / (".tmp_" + std::to_string(rng.Next64()));
    FILE* file = fsbridge::fopen(tmpFile, "wbx");
    if (file == nullptr) {
        if (error) *error = errno;
        return false;
    }
    std::fclose(file);
    std::error_code ec;
    fs::remove(tmpFile, ec);
    return true;
}

bool IsLackOfSpace(int error)
{
    return error == ENOSPC || error == EDQUOT;
}

std::string FileErrorReason(int error)
{
    std::string reason{std::system_category().message(error)};
    if (IsLackOfSpace(error)) reason += " (is the disk full?)";
    return reason;
}

bool IsReparsePoint(const fs::path& p)
{
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) {
        throw fs::filesystem_error("Unable to get file attributes", p, std::make_error_code(std::errc::invalid_argument));
    }
    return S_ISLNK(st.st_mode);
}

bool EnoughDiskSpace(uint64_t available_bytes, uint64_t additional_bytes)
{
    // Written without the sum additional + reserve, which could wrap for a huge request.
    return available_bytes >= MIN_DISK_SPACE_RESERVE && available_bytes - MIN_DISK_SPACE_RESERVE >= additional_bytes;
}

bool HasEnoughDiskSpace(const fs::path& dir, uint64_t additional_bytes)
{
    return EnoughDiskSpace(fs::space(dir).available, additional_bytes);
}

std::optional<uint64_t> FreeFileEntries(const fs::path& dir)
{
    struct statvfs info;
    if (dir.empty() || ::statvfs(dir.c_str(), &info) != 0 || info.f_files == 0) return std::nullopt;
    return uint64_t{info.f_favail};
}

bool DirectoryHasRoom(const fs::path& dir, uint64_t additional_bytes, uint64_t file_entries)
{
    if (dir.empty()) return true;
    std::error_code ec;
    const fs::space_info space{fs::space(dir, ec)};
    if (!ec && !EnoughDiskSpace(space.available, additional_bytes)) return false;
    const std::optional<uint64_t> entries{FreeFileEntries(dir)};
    return !entries || *entries >= file_entries;
}

uint64_t MeasureFileSize(const char* path, uint64_t max)
{
    std::ifstream file{path, std::ios::binary};
    if (!file.is_open()) return 0;
    const auto limit = static_cast<std::streamsize>(std::min<uint64_t>(max, std::numeric_limits<std::streamsize>::max()));
    file.ignore(limit);
    return static_cast<uint64_t>(file.gcount());
}

std::string FormatPermissionsSymbolic(fs::perms p)
{
    const auto has = [p](fs::perms bit) { return (p & bit) != fs::perms::none; };
    const auto exec = [&](fs::perms x, fs::perms special, char both, char special_only) {
        if (has(x)) return has(special) ? both : 'x';
        return has(special) ? special_only : '-';
    };
    std::string s(9, '-');
    if (has(fs::perms::owner_read)) s[0] = 'r';
    if (has(fs::perms::owner_write)) s[1] = 'w';
    s[2] = exec(fs::perms::owner_exec, fs::perms::set_uid, 's', 'S');
    if (has(fs::perms::group_read)) s[3] = 'r';
    if (has(fs::perms::group_write)) s[4] = 'w';
    s[5] = exec(fs::perms::group_exec, fs::perms::set_gid, 's', 'S');
    if (has(fs::perms::others_read)) s[6] = 'r';
    if (has(fs::perms::others_write)) s[7] = 'w';
    s[8] = exec(fs::perms::others_exec, fs::perms::sticky_bit, 't', 'T');
    return s;
}

std::optional<fs::perms> ParsePermissionsSetting(const std::string& text)
{
    if (text == "owner") return fs::perms(0600);
    if (text == "group") return fs::perms(0640);
    if (text == "all") return fs::perms(0644);
    if (text.size() != 3 && text.size() != 4) return std::nullopt;
    unsigned value{0};
    for (const char c : text) {
        if (c < '0' || c > '7') return std::nullopt;
        value = value * 8 + static_cast<unsigned>(c - '0');
    }
    return fs::perms(value);
}

fs::path GetUserDataFolder()
{
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr) {
        // Relative values are invalid by the base-directory convention and are ignored.
        fs::path p{xdg};
        if (p.is_absolute()) return p;
    }
    fs::path home;
    if (const char* env = std::getenv("HOME"); env != nullptr && env[0] != '\0') {
        home = env;
    } else {
        struct passwd pwd;
        struct passwd* result{nullptr};
        char buf[4096];
        if (::getpwuid_r(::getuid(), &pwd, buf, sizeof(buf), &result) == 0 && result != nullptr && result->pw_dir != nullptr) {
            home = result->pw_dir;
        }
    }
    if (home.empty()) return {};
    return home / ".local" / "share";
}

fs::path GetDefaultDataDir()
{
    fs::path base = GetUserDataFolder();
    if (base.empty()) return {};
    return base / "Orrindel";
}

namespace {

/** Locks held by this process, by the UTF-8 text of the lock file's full path. */
std::mutex cs_held_directory_locks;
std::map<std::string, std::unique_ptr<fsbridge::ExclusiveFileLock>> dir_locks;

} // namespace

namespace util {

LockResult LockDirectory(const fs::path& directory, const fs::path& lockfile_name, bool probe_only)
{
    std::lock_guard<std::mutex> lock(cs_held_directory_locks);
    const fs::path pathLockFile = directory / lockfile_name;
    const std::string key = fs::PathToString(pathLockFile);

    // A lock this process already holds is never taken a second time.
    if (dir_locks.count(key)) return LockResult::Acquired;

    // Create the lock file if it does not exist yet.
    FILE* file = fsbridge::fopen(pathLockFile, "a");
    if (file == nullptr) return LockResult::WriteFailed;
    std::fclose(file);

    auto lock_file = std::make_unique<fsbridge::ExclusiveFileLock>(pathLockFile);
    if (!lock_file->TryAcquire()) {
        LogError("Error while attempting to lock directory %s: %s\n", fs::PathToString(directory), lock_file->FailureReason());
        return LockResult::LockFailed;
    }
    if (!probe_only) dir_locks.emplace(key, std::move(lock_file));
    return LockResult::Acquired;
}

void ReleaseDirectoryLock(const fs::path& directory, const fs::path& lockfile_name)
{
    std::lock_guard<std::mutex> lock(cs_held_directory_locks);
    dir_locks.erase(fs::PathToString(directory / lockfile_name));
}

} // namespace util

void ReleaseAllDirectoryLocks()
{
    std::lock_guard<std::mutex> lock(cs_held_directory_locks);
    dir_locks.clear();
}
