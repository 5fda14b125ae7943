// Child processes: arguments without a shell, standard streams on /dev/null, no inherited descriptors, the
// non-blocking end check, termination with its SIGKILL fallback, and a destruction that leaves the child alone;
// children over three pipes: input and both outputs at once, a child that stops reading its input without
// SIGPIPE reaching this process, and pipes that stay right when this process runs without a standard stream.

#include <util/fs.h>
#include <util/procrun.h>
#include <util/readwritefile.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <chrono>
#include <csignal>
#include <string>
#include <string_view>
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

/** A child over pipes run to its end: what it wrote and its exit code. */
struct PipedRun {
    procrun::Communication exchange;
    int code;
};

PipedRun RunPiped(const std::vector<std::string>& args, std::string_view input)
{
    procrun::Popen child{args, procrun::ChildStreams::Pipes};
    procrun::Communication exchange{child.Communicate(input)};
    const int code{child.WaitForExit()};
    return {std::move(exchange), code};
}

TEST_F(ProcrunTest, PipesCarryInputAndBothOutputs)
{
    const PipedRun run{RunPiped({"sh", "-c", "cat; echo done >&2; exit 3"}, "line one\nline two")};
    EXPECT_EQ(run.exchange.output, "line one\nline two");
    EXPECT_EQ(run.exchange.error, "done\n");
    EXPECT_EQ(run.exchange.input_error, 0);
    EXPECT_EQ(run.code, 3);

    // Without input the child reads the end of its input at once.
    const PipedRun empty{RunPiped({"sh", "-c", "wc -c"}, "")};
    EXPECT_EQ(empty.exchange.output, "0\n");
    EXPECT_EQ(empty.code, 0);
}

TEST_F(ProcrunTest, LargeOutputsBeforeReadingDoNotStall)
{
    // 1 MiB on each output before the child reads 1 MiB of input: every pipe fills up unless all three move at once.
    const std::string input(1 << 20, 'i');
    const PipedRun run{RunPiped({"sh", "-c", "head -c 1048576 /dev/zero; head -c 1048576 /dev/zero >&2; wc -c"}, input)};
    EXPECT_EQ(run.exchange.output.size(), (1u << 20) + 8u);
    EXPECT_EQ(run.exchange.output.substr(1 << 20), "1048576\n");
    EXPECT_EQ(run.exchange.error.size(), 1u << 20);
    EXPECT_EQ(run.exchange.input_error, 0);
    EXPECT_EQ(run.code, 0);
}

TEST_F(ProcrunTest, AChildThatStopsReadingFailsTheWriteWithoutSigpipe)
{
    // This test process has SIGPIPE's default action, which ends it: surviving the write is the check.
    const auto previous{std::signal(SIGPIPE, SIG_DFL)};
    const std::string input(1 << 20, 'x');
    for (const char* script : {"exit 0", "exec 0<&-; sleep 0.2; echo late"}) {
        const PipedRun run{RunPiped({"sh", "-c", script}, input)};
        EXPECT_EQ(run.exchange.input_error, EPIPE) << script;
        EXPECT_EQ(run.code, 0) << script;
    }
    std::signal(SIGPIPE, previous);
    // No SIGPIPE is left pending for this thread either.
    sigset_t pending;
    sigemptyset(&pending);
    ASSERT_EQ(::sigpending(&pending), 0);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST_F(ProcrunTest, PipedChildSeesOnlyItsStandardStreams)
{
    const int leaked{::open(fs::PathToString(m_dir).c_str(), O_RDONLY)}; // no close-on-exec
    ASSERT_GE(leaked, 3);
    const PipedRun run{RunPiped({"sh", "-c", "cd /proc/$$/fd && echo *"}, "")};
    ::close(leaked);
    // 3 is the descriptor through which the shell reads the listing; an inherited one would show beside it.
    EXPECT_EQ(run.exchange.output, "0 1 2 3\n");
}

TEST_F(ProcrunTest, PipesStayRightWithAStandardStreamClosed)
{
    // With descriptor 0 free, a new pipe takes it; the child must still get its input pipe on 0 and its outputs
    // on 1 and 2.
    const int saved{::dup(0)};
    ASSERT_GE(saved, 0);
    ::close(0);
    std::optional<PipedRun> run;
    try {
        run.emplace(RunPiped({"sh", "-c", "cat; echo err >&2"}, "in"));
    } catch (...) {
    }
    ::dup2(saved, 0);
    ::close(saved);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->exchange.output, "in");
    EXPECT_EQ(run->exchange.error, "err\n");
    EXPECT_EQ(run->code, 0);
}

TEST_F(ProcrunTest, CommunicateNeedsPipesAndWaitReturnsTheExitCode)
{
    procrun::Popen quiet{{"sh", "-c", "exit 9"}};
    EXPECT_THROW(quiet.Communicate(""), std::logic_error);
    EXPECT_EQ(quiet.WaitForExit(), 9);
    EXPECT_EQ(quiet.WaitForExit(), 9); // reaped once, answered again
    EXPECT_TRUE(quiet.HasEnded());

    procrun::Popen killed{{"sh", "-c", "kill -9 $$"}, procrun::ChildStreams::Pipes};
    killed.Communicate("");
    EXPECT_THROW(killed.Communicate(""), std::logic_error);
    EXPECT_EQ(killed.WaitForExit(), 128 + SIGKILL);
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
