/*
 * Drives the RPC cookie functions against real files in a per-test regtest directory, checking
 * returned values, file contents, mode bits and log lines. The fixture points the global argument
 * manager at a fresh folder before a test body and clears the forced settings afterwards, so tests
 * share that manager but not its state. Bodies typically override an option, call
 * GenerateAuthCookie, then compare the disk with the returned string. Reading and deletion are
 * checked against the file that generation left behind.
 */
#include <rpc/request.h>

#include <chainparamsbase.h>
#include <common/args.h>
#include <util/fs.h>

#include <util/logging_test_util.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <sys/stat.h>

namespace {

/** A regtest data directory in a fresh temporary folder, set through the global argument manager. */
class CookieTest : public GlobalLogger
{
protected:
    fs::path m_dir;
    fs::path m_net_dir;

    void SetUp() override
    {
        GlobalLogger::SetUp();
        std::string templ = (fs::temp_directory_path() / "orrindel_cookie_XXXXXX").Utf8String();
        // mkdtemp replaces the X characters in place, so it needs a writable buffer, and templ
        // holds the real folder name only after this call.
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        m_dir = fs::PathFromString(templ);
        ResetArgs();
        g_args_manager.OverrideOption("-datadir", m_dir.Utf8String());
        SelectBaseChainParams(NetworkType::Regtest, g_args_manager);
        m_net_dir = g_args_manager.GetDataDirectory(true);
        // A fatal failure here keeps the test body from running against some other directory.
        ASSERT_EQ(m_net_dir, m_dir / "regtest");
        fs::create_directories(m_net_dir);
    }
    void TearDown() override
    {
        // The manager outlives the fixture, so overrides and cached paths naming this folder are
        // dropped before it is removed.
        ResetArgs();
        std::error_code ec;
        // The error_code overload reports a filesystem failure through ec instead of throwing out
        // of teardown.
        fs::remove_all(m_dir, ec);
        GlobalLogger::TearDown();
    }
    static void ResetArgs()
    {
        g_args_manager.LockSettings([](common::Settings& s) { s.forced_values.clear(); });
        g_args_manager.ResetPathCache();
    }

    // Yields an empty string for a file that cannot be opened, just as for an empty one.
    static std::string ReadFile(const fs::path& p)
    {
        std::ifstream in(p, std::ios::binary);
        return std::string{std::istreambuf_iterator<char>{in}, {}};
    }
    static void WriteFile(const fs::path& p, const std::string& text)
    {
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out << text;
    }
    static mode_t ModeOf(const fs::path& p)
    {
        struct stat st {};
        // EXPECT is used because ASSERT cannot return from a non-void function; on failure the
        // zeroed st gives mode 0.
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p.Utf8String();
        // Drops the file type but keeps the setuid, setgid and sticky bits, so comparing with 0600
        // also requires those to be clear.
        return st.st_mode & 07777;
    }
};

bool IsCookieText(const std::string& cookie)
{
    // The prefix takes 11 characters, leaving 75 - 11 = 64 lowercase hex digits.
    if (cookie.size() != 75 || cookie.rfind("__cookie__:", 0) != 0) return false;
    return cookie.find_first_not_of("0123456789abcdef", 11) == std::string::npos;
}

TEST_F(CookieTest, DefaultCookieIsOwnerOnlyWhateverTheUmask)
{
    // A permissive umask must not leak the credential to other local users.
    const mode_t old_umask = ::umask(0);
    std::string cookie;
    // The result is stored rather than asserted at once, because a failing ASSERT would return
    // before the process-wide umask is restored.
    const bool ok = GenerateAuthCookie(&cookie, {std::nullopt, false});
    ::umask(old_umask);
    ASSERT_TRUE(ok);

    const fs::path file = m_net_dir / ".cookie";
    EXPECT_EQ(GetAuthCookieFile(false), file);
    EXPECT_EQ(GetAuthCookieFile(true), m_net_dir / ".cookie.tmp");
    EXPECT_TRUE(IsCookieText(cookie)) << cookie;
    EXPECT_EQ(ReadFile(file), cookie);
    EXPECT_EQ(ModeOf(file), 0600u);
    EXPECT_FALSE(fs::exists(m_net_dir / ".cookie.tmp"));
    EXPECT_TRUE(Logged("Generated RPC authentication cookie " + file.Utf8String()));
    EXPECT_TRUE(Logged("Permissions used for cookie: rw-------"));

    std::string read;
    ASSERT_TRUE(ReadAuthCookie(&read));
    EXPECT_EQ(read, cookie);

    // Two starts give different cookies.
    std::string second;
    ASSERT_TRUE(GenerateAuthCookie(&second, {std::nullopt, false}));
    EXPECT_NE(second, cookie);

    DeleteAuthCookie();
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(CookieTest, PermissionsFromTheOptionAreAppliedExactly)
{
    std::string cookie;
    ASSERT_TRUE(GenerateAuthCookie(&cookie, {fs::perms{0640}, true}));
    EXPECT_EQ(ModeOf(m_net_dir / ".cookie"), 0640u);
    EXPECT_TRUE(Logged("Permissions used for cookie (set by -rpccookieperms): rw-r-----"));

    // The 0640 file from the first call is still there, so this also shows that regeneration does
    // not keep the old mode.
    ASSERT_TRUE(GenerateAuthCookie(&cookie, {fs::perms{0644}, true}));
    EXPECT_EQ(ModeOf(m_net_dir / ".cookie"), 0644u);
    EXPECT_TRUE(Logged("Permissions used for cookie (set by -rpccookieperms): rw-r--r--"));
}

TEST_F(CookieTest, RelativeAndAbsolutePaths)
{
    g_args_manager.OverrideOption("-rpccookiefile", "sub/auth");
    // Generation needs the parent folder to exist already; the relative path is resolved against
    // the network directory, not m_dir.
    fs::create_directories(m_net_dir / "sub");
    EXPECT_EQ(GetAuthCookieFile(false), m_net_dir / "sub" / "auth");
    std::string cookie;
    ASSERT_TRUE(GenerateAuthCookie(&cookie, {std::nullopt, false}));
    EXPECT_EQ(ReadFile(m_net_dir / "sub" / "auth"), cookie);

    const fs::path absolute = m_dir / "elsewhere.cookie";
    g_args_manager.OverrideOption("-rpccookiefile", absolute.Utf8String());
    EXPECT_EQ(GetAuthCookieFile(false), absolute);
    // The suffix is appended to the whole name, so the existing extension stays.
    EXPECT_EQ(GetAuthCookieFile(true), m_dir / "elsewhere.cookie.tmp");
    ASSERT_TRUE(GenerateAuthCookie(&cookie, {std::nullopt, false}));
    EXPECT_EQ(ReadFile(absolute), cookie);
}

TEST_F(CookieTest, StaleSideFileAndLinksAreReplaced)
{
    const fs::path tmp = m_net_dir / ".cookie.tmp";
    // This text has 83 characters against 75 for a cookie, so overwriting without truncation would
    // leave 8 stale ones at the end.
    WriteFile(tmp, "stale contents that are longer than any cookie ever written here, to see truncation");
    // A link planted at the side file must not redirect the write.
    const fs::path victim = m_dir / "victim";
    WriteFile(victim, "keep");
    // The link stands at the final cookie name; writing through it would change victim, so the
    // link itself has to be replaced.
    fs::create_symlink(victim, m_net_dir / ".cookie");

    std::string cookie;
    ASSERT_TRUE(GenerateAuthCookie(&cookie, {std::nullopt, false}));
    EXPECT_EQ(ReadFile(m_net_dir / ".cookie"), cookie);
    EXPECT_FALSE(fs::is_symlink(m_net_dir / ".cookie"));
    EXPECT_EQ(ReadFile(victim), "keep");
    EXPECT_FALSE(fs::exists(tmp));
}

TEST_F(CookieTest, NegatedOptionWritesNothing)
{
    g_args_manager.OverrideSetting("-rpccookiefile", common::SettingsValue{false});
    EXPECT_TRUE(GetAuthCookieFile(false).empty());
    std::string cookie;
    // A disabled cookie counts as success, so callers must look at the string, not the result, to
    // learn whether one exists.
    ASSERT_TRUE(GenerateAuthCookie(&cookie, {std::nullopt, false}));
    EXPECT_TRUE(cookie.empty());
    std::string read{"untouched"};
    EXPECT_TRUE(ReadAuthCookie(&read));
    EXPECT_EQ(read, "untouched");
    DeleteAuthCookie();
    EXPECT_TRUE(fs::is_empty(m_net_dir));
}

TEST_F(CookieTest, AnEditedOrForeignCookieSurvivesShutdown)
{
    std::string cookie;
    ASSERT_TRUE(GenerateAuthCookie(&cookie, {std::nullopt, false}));
    const fs::path file = m_net_dir / ".cookie";
    // Deletion depends on the contents: this text no longer matches the generated cookie, so the
    // file must stay.
    WriteFile(file, "__cookie__:edited");
    DeleteAuthCookie();
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(ReadFile(file), "__cookie__:edited");

    // The first line is what counts: a cookie followed by more lines is still read as that cookie.
    WriteFile(file, cookie + "\nsecond line");
    std::string read;
    ASSERT_TRUE(ReadAuthCookie(&read));
    EXPECT_EQ(read, cookie);
}

TEST_F(CookieTest, UnwritableDirectoryFailsWithAWarning)
{
    // The parent folder is never created, so opening the side file fails, and the warning names
    // c.tmp rather than c.
    g_args_manager.OverrideOption("-rpccookiefile", (m_dir / "missing" / "c").Utf8String());
    std::string cookie{"untouched"};
    EXPECT_FALSE(GenerateAuthCookie(&cookie, {std::nullopt, false}));
    // On failure the output string keeps its earlier value.
    EXPECT_EQ(cookie, "untouched");
    EXPECT_TRUE(Logged("Unable to open cookie authentication file " + (m_dir / "missing" / "c.tmp").Utf8String() +
                       " for writing"));
    std::string read;
    EXPECT_FALSE(ReadAuthCookie(&read));
}

} // namespace
