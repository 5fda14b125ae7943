#include <util/fs.h>
#include <util/fs_helpers.h>
#include <util/readwritefile.h>
#include <util/logging_test_util.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

/** A fresh directory under the system's temporary folder (empty path on failure). */
fs::path CreateTempDir()
{
    std::string templ = (fs::temp_directory_path() / "orrindel_fs_XXXXXX").Utf8String();
    if (::mkdtemp(templ.data()) == nullptr) return {};
    return fs::PathFromString(templ);
}

/** Drops this process's directory locks and removes the directory with everything in it. */
void RemoveTempDir(const fs::path& dir)
{
    ReleaseAllDirectoryLocks();
    std::error_code ec;
    fs::remove_all(dir, ec);
}

/** A test in a fresh temporary directory. */
class TempDirTest : public ::testing::Test
{
protected:
    fs::path m_dir;

    void SetUp() override { ASSERT_FALSE((m_dir = CreateTempDir()).empty()); }
    void TearDown() override { RemoveTempDir(m_dir); }

    void WriteFile(const fs::path& p, const std::string& content)
    {
        ASSERT_TRUE(WriteWholeFile(p, content));
    }
    std::string ReadFile(const fs::path& p)
    {
        auto [ok, content] = ReadWholeFile(p);
        EXPECT_TRUE(ok) << p;
        return content;
    }
};

uint64_t SizeOf(FILE* f)
{
    struct stat st;
    EXPECT_EQ(::fstat(::fileno(f), &st), 0);
    return static_cast<uint64_t>(st.st_size);
}

/** Runs `body` in a child process and returns its exit status (or -1 when it did not exit normally). */
template <typename F>
int InChildProcess(F body)
{
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

/**
 * LockDirectory's answer in a second process. The forked child starts by dropping the registry it
 * inherited, as a freshly started process has none; its copies of the descriptors do not release
 * the parent's locks.
 */
util::LockResult LockInChildProcess(const fs::path& dir, bool probe_only = false)
{
    return static_cast<util::LockResult>(InChildProcess([&] {
        ReleaseAllDirectoryLocks();
        return static_cast<int>(util::LockDirectory(dir, ".lock", probe_only));
    }));
}

} // namespace

TEST(FsPath, JoiningKeepsTheProgramsPathTypeAndTextIsUtf8)
{
    const fs::path base{"/data"};
    const fs::path joined = base / "blocks" / std::string{"blk00000.dat"};
    EXPECT_EQ(joined.Utf8String(), "/data/blocks/blk00000.dat");
    // A standard path on the left still yields the program's path type.
    EXPECT_EQ((std::filesystem::path{"/x"} / fs::path{"y"}).Utf8String(), "/x/y");
    // An absolute right-hand side replaces the left.
    EXPECT_EQ((base / fs::path{"/abs"}).Utf8String(), "/abs");
    const std::string utf8 = "d\xc3\xa9j\xc3\xa0/\xe2\x82\xbf";
    EXPECT_EQ(fs::PathToString(fs::PathFromString(utf8)), utf8);
    EXPECT_EQ(PathToUtf8String(fs::path{}), "");
}

TEST(JoinAbsolutePath, EmptySecondPathGivesTheBaseAndRelativeBaseStops)
{
    EXPECT_EQ(JoinAbsolutePath(fs::path{"/base"}, fs::path{}), fs::path{"/base"});
    EXPECT_EQ(JoinAbsolutePath(fs::path{"/base"}, fs::path{"sub/x"}), fs::path{"/base/sub/x"});
    EXPECT_EQ(JoinAbsolutePath(fs::path{"/base"}, fs::path{"/other"}), fs::path{"/other"});
    EXPECT_DEATH(JoinAbsolutePath(fs::path{"relative"}, fs::path{"x"}), "is_absolute");
}

TEST_F(TempDirTest, FopenExclusiveCreatesOnceAndNeverTouchesAnExistingFile)
{
    const fs::path p = m_dir / "xor.dat";
    FILE* f = fsbridge::fopen(p, "wbx");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite("first", 1, 5, f), 5u);
    EXPECT_EQ(std::fclose(f), 0);

    EXPECT_EQ(fsbridge::fopen(p, "wbx"), nullptr);
    EXPECT_EQ(ReadFile(p), "first");

    // Plain modes keep the usual stdio meaning.
    EXPECT_EQ(fsbridge::fopen(m_dir / "missing", "rb"), nullptr);
    FILE* w = fsbridge::fopen(p, "wb");
    ASSERT_NE(w, nullptr);
    std::fclose(w);
    EXPECT_EQ(ReadFile(p), "");
}

TEST_F(TempDirTest, FopenRejectsAnyOtherExclusiveMode)
{
    EXPECT_DEATH(fsbridge::fopen(m_dir / "f", "rbx"), "fopen: Assertion `!strcmp\\(mode, \"wbx\"\\)' failed");
    EXPECT_DEATH(fsbridge::fopen(m_dir / "f", "wx"), "Assertion");
}

TEST_F(TempDirTest, FileCommitFlushesBufferedDataToTheFile)
{
    const fs::path p = m_dir / "blk00000.dat";
    FILE* f = fsbridge::fopen(p, "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite("abcdef", 1, 6, f), 6u);
    EXPECT_TRUE(FileCommit(f));
    // Visible through another handle before the stream is closed: the buffer reached the file.
    EXPECT_EQ(ReadFile(p), "abcdef");
    std::fclose(f);
    CommitDirectory(m_dir);
}

TEST_F(TempDirTest, PreallocateExtendsToOffsetPlusLengthButNeverShrinks)
{
    struct Case {
        uint64_t initial, offset, length, expected;
    };
    const Case cases[] = {
        {0, 0, 4096, 4096},          // empty file
        {100, 0, 1 << 20, 1 << 20},  // grows to offset + length
        {100, 1000, 24, 1024},       // a range starting past the end
        {5000, 0, 4096, 5000},       // already longer: untouched
        {4096, 0, 4096, 4096},       // exactly as long: untouched
        {10, UINT64_MAX, 2, 10},     // offset + length wraps: no change
    };
    for (const Case& c : cases) {
        const fs::path p = m_dir / "rev00000.dat";
        FILE* f = fsbridge::fopen(p, "wb+");
        ASSERT_NE(f, nullptr);
        ASSERT_TRUE(TruncateOpenFile(f, c.initial));
        PreallocateFileRange(f, c.offset, c.length);
        EXPECT_EQ(SizeOf(f), c.expected) << c.initial << " " << c.offset << " " << c.length;
        if (c.expected > c.initial) {
            // The space is reserved on disk, not only a sparse length.
            struct stat st;
            ASSERT_EQ(::fstat(::fileno(f), &st), 0);
            EXPECT_GE(static_cast<uint64_t>(st.st_blocks) * 512, c.expected - c.initial);
        }
        std::fclose(f);
    }
}

TEST_F(TempDirTest, TruncateOpenFileSetsTheExactLength)
{
    FILE* f = fsbridge::fopen(m_dir / "f", "wb+");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite("0123456789", 1, 10, f), 10u);
    ASSERT_EQ(std::fflush(f), 0);
    EXPECT_TRUE(TruncateOpenFile(f, 4));
    EXPECT_EQ(SizeOf(f), 4u);
    EXPECT_TRUE(TruncateOpenFile(f, 64));
    EXPECT_EQ(SizeOf(f), 64u);
    EXPECT_FALSE(TruncateOpenFile(f, UINT64_MAX));
    std::fclose(f);
    EXPECT_EQ(ReadFile(m_dir / "f").substr(0, 5), std::string("0123\0", 5));
}

TEST_F(TempDirTest, RenameFileOverReplacesTheDestination)
{
    WriteFile(m_dir / "settings.json.tmp", "new");
    WriteFile(m_dir / "settings.json", "old");
    EXPECT_TRUE(RenameFileOver(m_dir / "settings.json.tmp", m_dir / "settings.json"));
    EXPECT_EQ(ReadFile(m_dir / "settings.json"), "new");
    EXPECT_FALSE(fs::exists(m_dir / "settings.json.tmp"));
    // A missing source is reported and leaves the destination alone.
    EXPECT_FALSE(RenameFileOver(m_dir / "settings.json.tmp", m_dir / "settings.json"));
    EXPECT_EQ(ReadFile(m_dir / "settings.json"), "new");
}

TEST_F(TempDirTest, AnOwnerOnlyCopyTakesOnlyARegularFileAndNeverWaitsForOne)
{
    WriteFile(m_dir / "source", "keys");
    ASSERT_EQ(::chmod((m_dir / "source").c_str(), 0644), 0);
    CopyToOwnerOnlyFile(m_dir / "source", m_dir / "copy");
    EXPECT_EQ(ReadFile(m_dir / "copy"), "keys");
    struct stat st;
    ASSERT_EQ(::stat((m_dir / "copy").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A FIFO without a writer would hold an open that waits; /dev/zero would never end.
    ASSERT_EQ(::mkfifo((m_dir / "fifo").c_str(), 0600), 0);
    for (const fs::path& source : {m_dir / "fifo", fs::path{"/dev/zero"}, m_dir}) {
        SCOPED_TRACE(fs::PathToString(source));
        EXPECT_THROW(CopyToOwnerOnlyFile(source, m_dir / "refused"), NotARegularFileError);
        EXPECT_FALSE(fs::exists(m_dir / "refused"));
    }
    // A missing source is a plain error, not this one.
    try {
        CopyToOwnerOnlyFile(m_dir / "none", m_dir / "refused");
        ADD_FAILURE() << "copied a missing file";
    } catch (const NotARegularFileError&) {
        ADD_FAILURE() << "a missing file is no file of another type";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    }
    EXPECT_FALSE(fs::exists(m_dir / "refused"));
}

TEST_F(TempDirTest, CreateDirectoriesIfMissing)
{
    EXPECT_TRUE(CreateDirectoriesIfMissing(m_dir / "a" / "b" / "c"));
    EXPECT_TRUE(fs::is_directory(m_dir / "a" / "b" / "c"));
    EXPECT_FALSE(CreateDirectoriesIfMissing(m_dir / "a" / "b"));
    // A symbolic link to a directory is taken as it is.
    fs::create_directory_symlink(m_dir / "a", m_dir / "link");
    EXPECT_FALSE(CreateDirectoriesIfMissing(m_dir / "link"));
    EXPECT_TRUE(IsReparsePoint(m_dir / "link"));
    EXPECT_FALSE(IsReparsePoint(m_dir / "a"));
    EXPECT_THROW(IsReparsePoint(m_dir / "missing"), fs::filesystem_error);
    // A file in the way is an error that reaches the caller.
    WriteFile(m_dir / "file", "x");
    EXPECT_THROW(CreateDirectoriesIfMissing(m_dir / "file" / "sub"), fs::filesystem_error);
}

// A directory that cannot be made is named, with the system's reason, in a line for the operator; it is still the
// filesystem error its callers catch.
TEST_F(TempDirTest, CreateDirectoriesIfMissingNamesTheDirectoryAndTheReason)
{
    WriteFile(m_dir / "file", "x");
    const fs::path wanted{m_dir / "file" / "indexes" / "txindex"};
    try {
        CreateDirectoriesIfMissing(wanted);
        FAIL() << "no error";
    } catch (const DirectoryCreationError& e) {
        EXPECT_EQ(std::string{e.what()}, "Cannot create directory \"" + fs::PathToString(wanted) + "\": " +
                                             std::make_error_code(std::errc::not_a_directory).message());
        EXPECT_TRUE(e.code() == std::errc::not_a_directory);
        EXPECT_EQ(e.path1(), wanted);
    }
}

// What is there and cannot be entered is named as such, not as a directory to create: the operator mends it, and
// nothing is made beside it. (A mode the process may not pass is the same case; root passes every mode.)
TEST_F(TempDirTest, CreateDirectoriesIfMissingNamesWhatCannotBeEntered)
{
    const fs::path loop{m_dir / "indexes"};
    fs::create_symlink(loop, loop);
    const std::string looping{std::make_error_code(std::errc::too_many_symbolic_link_levels).message()};
    for (const fs::path& wanted : {loop / "blockfilter", loop / "blockfilter" / "basic"}) {
        try {
            CreateDirectoriesIfMissing(wanted);
            ADD_FAILURE() << "no error for " << fs::PathToString(wanted);
        } catch (const DirectoryCreationError& e) {
            EXPECT_EQ(std::string{e.what()}, "Cannot open " + fs::PathToString(loop) + ": " + looping);
            EXPECT_TRUE(e.code() == std::errc::too_many_symbolic_link_levels);
        }
    }
    EXPECT_EQ(std::distance(fs::directory_iterator{m_dir}, fs::directory_iterator{}), 1);

    std::error_code ec;
    StatusOrQueryError(loop / "x", ec);
    EXPECT_TRUE(ec == std::errc::too_many_symbolic_link_levels);
    EXPECT_EQ(StatusFailureText(loop / "x", "as given"), "Cannot open as given: " + looping);
    // A missing path is no failure of its status.
    EXPECT_EQ(StatusOrQueryError(m_dir / "missing" / "x", ec).type(), fs::file_type::not_found);
    EXPECT_FALSE(ec);
    EXPECT_EQ(StatusFailureText(m_dir / "missing", "as given"), std::nullopt);
}

TEST_F(TempDirTest, WritabilityProbeLeavesNothingBehind)
{
    EXPECT_TRUE(IsDirectoryWritable(m_dir));
    EXPECT_TRUE(fs::is_empty(m_dir));

    WriteFile(m_dir / "file", "x");
    EXPECT_THROW(IsDirectoryWritable(m_dir / "file"), std::runtime_error);
    try {
        IsDirectoryWritable(m_dir / "missing");
        ADD_FAILURE() << "no exception for a missing path";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string{e.what()}, "Path " + fs::PathToString(m_dir / "missing") + " is not a directory");
    }

    if (::geteuid() != 0) { // root may write anywhere
        const fs::path ro = m_dir / "ro";
        fs::create_directory(ro);
        fs::permissions(ro, fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_FALSE(IsDirectoryWritable(ro));
        EXPECT_EQ(util::LockDirectory(ro, ".lock"), util::LockResult::WriteFailed);
        fs::permissions(ro, fs::perms::owner_all);
    }
}

TEST_F(TempDirTest, DirectoryLockIsExclusiveAcrossHandlesAndProcesses)
{
    using util::LockResult;
    ASSERT_EQ(util::LockDirectory(m_dir, ".lock"), LockResult::Acquired);
    EXPECT_TRUE(fs::exists(m_dir / ".lock"));
    // Re-entrant per path within this process: the registry answers, no second lock is taken.
    EXPECT_EQ(util::LockDirectory(m_dir, ".lock"), LockResult::Acquired);
    EXPECT_EQ(util::LockDirectory(m_dir, ".lock", /*probe_only=*/true), LockResult::Acquired);

    // A second handle in this same process is refused.
    fsbridge::ExclusiveFileLock other{m_dir / ".lock"};
    EXPECT_FALSE(other.TryAcquire());
    EXPECT_FALSE(other.FailureReason().empty());

    // And so is another process, in both modes.
    EXPECT_EQ(LockInChildProcess(m_dir), LockResult::LockFailed);
    EXPECT_EQ(LockInChildProcess(m_dir, /*probe_only=*/true), LockResult::LockFailed);

    // Once released, the other process gets it; the lock file itself stays.
    util::ReleaseDirectoryLock(m_dir, ".lock");
    EXPECT_EQ(LockInChildProcess(m_dir), LockResult::Acquired);
    EXPECT_TRUE(fs::exists(m_dir / ".lock"));
    EXPECT_TRUE(other.TryAcquire());
}

TEST_F(TempDirTest, DirectoryLockProbeLeavesNothingHeld)
{
    using util::LockResult;
    EXPECT_EQ(util::LockDirectory(m_dir, ".lock", /*probe_only=*/true), LockResult::Acquired);
    EXPECT_EQ(LockInChildProcess(m_dir), LockResult::Acquired);
}

TEST_F(TempDirTest, DirectoryLockWithoutAWritableDirectoryIsWriteFailed)
{
    EXPECT_EQ(util::LockDirectory(m_dir / "missing", ".lock"), util::LockResult::WriteFailed);
}

/** The file tests that check what reaches the log. */
class FsLogTest : public GlobalLogger
{
protected:
    fs::path m_dir;

    void SetUp() override
    {
        GlobalLogger::SetUp();
        ASSERT_FALSE((m_dir = CreateTempDir()).empty());
    }
    void TearDown() override
    {
        RemoveTempDir(m_dir);
        GlobalLogger::TearDown();
    }
};

TEST_F(FsLogTest, LockHeldElsewhereLogsOneErrorLineNamingTheDirectory)
{
    ASSERT_EQ(util::LockDirectory(m_dir, ".lock"), util::LockResult::Acquired);
    EXPECT_TRUE(m_lines.empty());
    // The child reports through its exit status whether it got LockFailed and exactly the line.
    const std::string expected_start = "[error] Error while attempting to lock directory " + fs::PathToString(m_dir) + ": ";
    const int status = InChildProcess([&] {
        ReleaseAllDirectoryLocks();
        m_lines.clear();
        if (util::LockDirectory(m_dir, ".lock") != util::LockResult::LockFailed) return 1;
        if (m_lines.size() != 1 || m_lines[0].rfind(expected_start, 0) != 0) return 2;
        if (m_lines[0].size() <= expected_start.size() + 1) return 3; // the reason follows
        return 0;
    });
    EXPECT_EQ(status, 0);
    // A missing directory is WriteFailed and logs nothing.
    EXPECT_EQ(util::LockDirectory(m_dir / "missing", ".lock"), util::LockResult::WriteFailed);
    EXPECT_TRUE(m_lines.empty());
}

TEST_F(FsLogTest, CommitFailsAndIsLoggedOnAStreamThatCannotBeSynced)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    FILE* f = ::fdopen(fds[1], "wb");
    ASSERT_NE(f, nullptr);
    EXPECT_FALSE(FileCommit(f));
    std::fclose(f);
    ::close(fds[0]);
    ASSERT_EQ(m_lines.size(), 1u);
    EXPECT_EQ(m_lines[0].rfind("[error] fdatasync failed: ", 0), 0u) << m_lines[0];
}

TEST(DiskSpace, KeepsFiftyMibInReserveWithoutWrapping)
{
    struct Case {
        uint64_t available, additional;
        bool enough;
    };
    const Case cases[] = {
        {52428799, 0, false},
        {52428800, 0, true},
        {52428800 + 1000, 1000, true},
        {52428800 + 999, 1000, false},
        {0, 0, false},
        // A request near the top of the range must not wrap into "enough".
        {UINT64_MAX, UINT64_MAX, false},
        {UINT64_MAX, UINT64_MAX - 52428800, true},
        {100 << 20, UINT64_MAX - 10, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(EnoughDiskSpace(c.available, c.additional), c.enough) << c.available << " " << c.additional;
    }
    EXPECT_TRUE(HasEnoughDiskSpace(fs::temp_directory_path(), 0));
    EXPECT_FALSE(HasEnoughDiskSpace(fs::temp_directory_path(), UINT64_MAX));
}

// File entries count only where the file system keeps a count of them; a directory that cannot be measured has room.
TEST(DiskSpace, FileEntriesCountWhereTheFileSystemCountsThem)
{
    const fs::path dir{fs::temp_directory_path()};
    EXPECT_TRUE(DirectoryHasRoom(dir, 0, 0));
    EXPECT_FALSE(DirectoryHasRoom(dir, UINT64_MAX, 0));
    const std::optional<uint64_t> entries{FreeFileEntries(dir)};
    EXPECT_EQ(DirectoryHasRoom(dir, 0, UINT64_MAX), !entries.has_value());
    if (entries) {
        EXPECT_GT(*entries, 0u);
        EXPECT_TRUE(DirectoryHasRoom(dir, 0, 1));
    }
    EXPECT_FALSE(FreeFileEntries(dir / "absent").has_value());
    EXPECT_TRUE(DirectoryHasRoom(dir / "absent", UINT64_MAX, UINT64_MAX));
    EXPECT_TRUE(DirectoryHasRoom({}, UINT64_MAX, UINT64_MAX));
}

TEST(Permissions, SymbolicTextAndSettings)
{
    const std::pair<unsigned, const char*> symbolic[] = {
        {04755, "rwsr-xr-x"}, {01777, "rwxrwxrwt"}, {01666, "rw-rw-rwT"}, {04644, "rwSr--r--"},
        {02750, "rwxr-s---"}, {02640, "rw-r-S---"}, {0, "---------"},   {0600, "rw-------"},
    };
    for (const auto& [bits, text] : symbolic) {
        EXPECT_EQ(FormatPermissionsSymbolic(fs::perms(bits)), text) << std::oct << bits;
    }
    const std::pair<const char*, std::optional<unsigned>> settings[] = {
        {"owner", 0600}, {"group", 0640}, {"all", 0644}, {"600", 0600}, {"0600", 0600}, {"1777", 01777},
        {"0609", std::nullopt}, {"60", std::nullopt}, {"06000", std::nullopt}, {"Owner", std::nullopt},
        {"", std::nullopt}, {"-600", std::nullopt}, {" 600", std::nullopt},
    };
    for (const auto& [text, bits] : settings) {
        const auto parsed = ParsePermissionsSetting(text);
        ASSERT_EQ(parsed.has_value(), bits.has_value()) << text;
        if (bits) {
            EXPECT_EQ(static_cast<unsigned>(*parsed), *bits) << text;
        }
    }
}

TEST_F(TempDirTest, WholeFileReadHonoursTheLimitAndReportsFailures)
{
    EXPECT_EQ(ReadWholeFile(m_dir / "missing"), (std::pair<bool, std::string>{false, ""}));
    WriteFile(m_dir / "empty", "");
    EXPECT_EQ(ReadWholeFile(m_dir / "empty"), (std::pair<bool, std::string>{true, ""}));

    // Sizes around the 128-byte read steps.
    for (const size_t size : {1u, 127u, 128u, 129u, 256u, 1000u}) {
        std::string content(size, '\0');
        for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 7);
        WriteFile(m_dir / "f", content);
        EXPECT_EQ(ReadWholeFile(m_dir / "f").second, content) << size;
        EXPECT_EQ(ReadWholeFile(m_dir / "f", 32).second, content.substr(0, 32)) << size;
        EXPECT_EQ(ReadWholeFile(m_dir / "f", 128).second, content.substr(0, 128)) << size;
        EXPECT_TRUE(ReadWholeFile(m_dir / "f", 0).first);
    }
    // A directory opens but cannot be read.
    EXPECT_FALSE(ReadWholeFile(m_dir).first);
    EXPECT_FALSE(WriteWholeFile(m_dir / "missing" / "f", "x"));
}

TEST(DataDirectory, DefaultIsOrrindelUnderTheUserDataFolder)
{
    struct SavedEnv {
        const char* name;
        std::optional<std::string> value;
        explicit SavedEnv(const char* n) : name(n)
        {
            if (const char* v = std::getenv(n)) value = v;
        }
        ~SavedEnv() { value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name); }
    } xdg{"XDG_DATA_HOME"}, home{"HOME"};

    ::setenv("HOME", "/home/tester", 1);
    ::setenv("XDG_DATA_HOME", "/srv/data", 1);
    EXPECT_EQ(GetDefaultDataDir(), fs::path{"/srv/data/Orrindel"});
    // A relative XDG_DATA_HOME is invalid and ignored, like an unset one.
    ::setenv("XDG_DATA_HOME", "relative/dir", 1);
    EXPECT_EQ(GetDefaultDataDir(), fs::path{"/home/tester/.local/share/Orrindel"});
    ::unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(GetDefaultDataDir(), fs::path{"/home/tester/.local/share/Orrindel"});
}

TEST(FileDescriptors, RaiseLimitReachesSmallMinimums)
{
    EXPECT_GE(RaiseFileDescriptorLimit(64), 64);
    EXPECT_GE(RaiseFileDescriptorLimit(0), 0);
    EXPECT_DEATH(RaiseFileDescriptorLimit(-1), "Assertion `nMinFD >= 0' failed");
}

TEST(FileDescriptors, WithEveryDescriptorTakenNoneIsFreeAndTheStartFigureStillCounts)
{
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    const int held{OpenFileDescriptorCount()};
    ASSERT_GT(held, 0);
    // The soft limit at what the process holds, with a few numbers more taken until none is left: the listing of
    // the open descriptors cannot be opened then. Nothing is checked while the limit holds: a failed check may need
    // a descriptor to report itself.
    rlimit low{old};
    low.rlim_cur = static_cast<rlim_t>(held + 8);
    ASSERT_LE(low.rlim_cur, old.rlim_max);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    const std::optional<int64_t> free_before{FreeFileDescriptorCount()};
    std::vector<int> taken;
    int error{0};
    while (true) {
        const int fd{::open("/dev/null", O_RDONLY)};
        if (fd < 0) {
            error = errno;
            break;
        }
        taken.push_back(fd);
    }
    const std::optional<int64_t> free_when_full{FreeFileDescriptorCount()};
    const int open_when_full{OpenFileDescriptorCount()};
    for (const int fd : taken) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);

    EXPECT_EQ(error, EMFILE);
    ASSERT_TRUE(free_before);
    EXPECT_GE(*free_before, 1);
    EXPECT_LE(*free_before, 8);
    EXPECT_EQ(free_when_full, std::optional<int64_t>{0});
    // The start's figure is still taken, by trying each number below the limit: every one is open.
    EXPECT_GE(open_when_full, static_cast<int>(low.rlim_cur));
    EXPECT_EQ(OpenFileDescriptorCount(), held);
}
