// Child processes: arguments without a shell, standard streams on /dev/null, no inherited descriptors, the
// non-blocking end check, termination with its SIGKILL fallback, and a destruction that leaves the child alone.

#include <util/fs.h>
#include <util/procrun.h>
#include <util/readwritefile.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace procrun_tests {
namespace {

using namespace std::chrono_literals;

class ProcrunTest : public ::testing::Test
{
protected:
    fs::path m_dir;

    void SetUp() override
    {
        std::string templ = (fs::temp_directory_path() / "orrindel_procrun_XXXXXX").Utf8String();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        m_dir = fs::PathFromString(templ);
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }
    std::string Out() const { return fs::PathToString(m_dir / "out"); }
    std::string ReadOut() const { return ReadWholeFile(m_dir / "out").second; }
    static void WaitEnded(procrun::Popen& child)
    {
        for (int i = 0; i < 500 && !child.HasEnded(); ++i) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(child.HasEnded());
    }
};

TEST_F(ProcrunTest, ArgumentsReachTheProgramUnchanged)
{
    procrun::Popen child{{"sh", "-c", "printf '[%s]' \"$0\" \"$@\" > \"$1\"", "name", Out(), "", "a b", "$HOME;*"}};
    WaitEnded(child);
    EXPECT_EQ(child.ExitCode(), 0);
    EXPECT_EQ(ReadOut(), "[name][" + Out() + "][][a b][$HOME;*]");
}

TEST_F(ProcrunTest, StreamsAreDevNullAndNoOtherDescriptorIsInherited)
{
    const int leaked{::open(fs::PathToString(m_dir).c_str(), O_RDONLY)}; // no close-on-exec
    ASSERT_GE(leaked, 3);
    procrun::Popen child{{"sh", "-c",
                          "a=$(readlink /proc/$$/fd/0); b=$(readlink /proc/$$/fd/1); c=$(readlink /proc/$$/fd/2); "
                          "printf '%s\\n' \"$a\" \"$b\" \"$c\" > \"$0\"; "
                          "for f in /proc/$$/fd/*; do echo \"open $(readlink $f)\"; done >> \"$0\"",
                          Out()}};
    WaitEnded(child);
    ::close(leaked);
    const std::string out{ReadOut()};
    EXPECT_EQ(out.substr(0, 30), "/dev/null\n/dev/null\n/dev/null\n");
    EXPECT_NE(out.find("open /dev/null\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("open " + fs::PathToString(m_dir) + "\n"), std::string::npos) << out;
}

TEST_F(ProcrunTest, HasEndedDoesNotWaitAndReapsOnce)
{
    procrun::Popen child{{"sh", "-c", "sleep 0.3; exit 7"}};
    const auto started{std::chrono::steady_clock::now()};
    EXPECT_FALSE(child.HasEnded());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 200ms);
    EXPECT_FALSE(child.ExitCode());
    WaitEnded(child);
    EXPECT_EQ(child.ExitCode(), 7);
    EXPECT_TRUE(child.HasEnded());
    // Reaped: the process id no longer exists.
    EXPECT_EQ(::waitpid(child.Pid(), nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST_F(ProcrunTest, TerminateSendsSigterm)
{
    procrun::Popen child{{"sleep", "600"}};
    const auto started{std::chrono::steady_clock::now()};
    child.Terminate();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_EQ(child.ExitCode(), 128 + SIGTERM);
    child.Terminate(); // nothing left to end
    EXPECT_EQ(child.ExitCode(), 128 + SIGTERM);
}

TEST_F(ProcrunTest, TerminateKillsAChildThatIgnoresSigterm)
{
    // The child ignores SIGTERM and says so before the test sends it.
    procrun::Popen child{{"sh", "-c", "trap '' TERM; echo ready > \"$0\"; while :; do sleep 0.1; done", Out()}};
    for (int i = 0; i < 500 && ReadOut().empty(); ++i) std::this_thread::sleep_for(10ms);
    const auto started{std::chrono::steady_clock::now()};
    child.Terminate(300ms);
    const auto took{std::chrono::steady_clock::now() - started};
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 3s);
    EXPECT_EQ(child.ExitCode(), 128 + SIGKILL);
}

TEST_F(ProcrunTest, DestructionLeavesTheChildRunning)
{
    pid_t pid;
    {
        procrun::Popen child{{"sleep", "600"}};
        pid = child.Pid();
    }
    EXPECT_EQ(::kill(pid, 0), 0);
    ::kill(pid, SIGKILL);
    EXPECT_EQ(::waitpid(pid, nullptr, 0), pid);
}

TEST_F(ProcrunTest, StartFailuresThrow)
{
    try {
        procrun::Popen child{{fs::PathToString(m_dir / "nosuch")}};
        ADD_FAILURE() << "started";
    } catch (const procrun::OSError& e) {
        EXPECT_EQ(e.ErrorNumber(), ENOENT);
        EXPECT_EQ(std::string{e.what()}.rfind("posix_spawnp: ", 0), 0u) << e.what();
    }
    EXPECT_THROW(procrun::Popen{std::vector<std::string>{}}, std::invalid_argument);
    EXPECT_THROW((procrun::Popen{{"sh", std::string{"a\0b", 3}}}), std::invalid_argument);
}

} // namespace
} // namespace procrun_tests
