/*
 * Checks that CreatePrivateDirectories makes each missing level of a path with mode 0700, keeps
 * the mode of a level that already exists, and throws when a regular file stands where a directory
 * is needed.
 */
#include <wallet/db.h>

#include <wallet/wallet_db_test_util.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace wallet;

namespace {

class PrivateDirectoriesTest : public WalletDbTest
{
};

TEST_F(PrivateDirectoriesTest, MissingDirectoriesAreMadeForTheOwnerOnlyAndExistingOnesLeftAlone)
{
    // With a umask of zero no mode bits are masked away, so 0700 can only come from the function
    // itself.
    const mode_t old_umask{::umask(0)};
    fs::create_directories(Dir() / "shared");
    fs::permissions(Dir() / "shared", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                    fs::perm_options::replace);
    CreatePrivateDirectories(Dir() / "shared" / "one" / "two");
    CreatePrivateDirectories(Dir() / "shared" / "one" / "two"); // a second time changes nothing
    ::umask(old_umask);
    EXPECT_EQ(ModeOf(Dir() / "shared"), 0750u);
    EXPECT_EQ(ModeOf(Dir() / "shared" / "one"), 0700u);
    EXPECT_EQ(ModeOf(Dir() / "shared" / "one" / "two"), 0700u);
}

TEST_F(PrivateDirectoriesTest, AFileInTheWayIsAnError)
{
    WriteFileBytes(Dir() / "file", B({1}));
    EXPECT_THROW(CreatePrivateDirectories(Dir() / "file" / "sub"), fs::filesystem_error);
}

} // namespace
