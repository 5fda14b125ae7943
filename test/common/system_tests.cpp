/*
 * Covers small helpers that depend on the operating system: percent decoding, memory and core
 * counts, uptime, shell commands, handler objects and the chain signing flag. Most cases stand
 * alone, but some act on the process itself. The affinity test saves the core mask and puts it
 * back, and the descriptor test closes what it opened. The last test depends on no network being
 * selected yet, which it gets by running that check in a fresh process.
 */
#include "args_test_util.h"

#include <chainparams.h>
#include <chainparamsbase.h>
#include <common/run_command.h>
#include <common/system.h>
#include <common/url.h>
#include <interfaces/echo.h>
#include <interfaces/handler.h>

#include <boost/signals2/signal.hpp>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>
#include <gtest/gtest.h>

TEST(CommonSystem, PercentDecode)
{
    // An escape without two hex digits is kept as text. In "%%41" the first percent sign is
    // followed by "%4", so it stays, and "%41" then becomes "A". A plus sign is not turned into a
    // blank.
    const std::pair<std::string, std::string> cases[] = {
        {"a%20b", "a b"}, {"%4a%4A", "JJ"}, {"%zz", "%zz"}, {"ab%4", "ab%4"}, {"ab%", "ab%"},
        {"%%41", "%A"},   {"a+b", "a+b"},   {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(PercentDecode(in), out) << in;
    // The expected string is built with an explicit length, since a literal would end at the zero
    // byte and compare as empty.
    EXPECT_EQ(PercentDecode("%00"), std::string(1, '\0'));
}

TEST(CommonSystem, MemoryCoresAndUptime)
{
    const auto memory = QueryTotalMemory();
    ASSERT_TRUE(memory);
    EXPECT_GT(*memory, uint64_t{1} << 20);
    // Total memory, unlike free memory, gives the same answer when asked twice.
    EXPECT_EQ(QueryTotalMemory(), memory);
    EXPECT_GE(GetNumCores(), 1u);
    const int64_t t1 = TimeSinceStartup();
    const int64_t t2 = TimeSinceStartup();
    EXPECT_GE(t1, 0);
    EXPECT_GE(t2, t1);
}

// A process a container or taskset limits to some cores counts those, not the machine's.
TEST(CommonSystem, CoresAreThoseTheProcessMayRunOn)
{
    // Keeps the original mask, which the last step restores so that later tests get all their
    // cores back.
    cpu_set_t before;
    ASSERT_EQ(sched_getaffinity(0, sizeof(before), &before), 0);
    int first{-1};
    for (int cpu = 0; cpu < CPU_SETSIZE && first < 0; ++cpu) {
        // Picks a core from the current mask, because core 0 need not be among the allowed ones.
        if (CPU_ISSET(cpu, &before)) first = cpu;
    }
    ASSERT_GE(first, 0);
    EXPECT_EQ(GetNumCores(), uint32_t(CPU_COUNT(&before)));
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    EXPECT_EQ(GetNumCores(), 1u);
    ASSERT_EQ(sched_setaffinity(0, sizeof(before), &before), 0);
}

class RunCommandTest : public DataDirTest
{
};

TEST_F(RunCommandTest, RunsThroughTheShellAndQuotesOutsideValues)
{
    const fs::path out = m_dir / "out";
    runCommand("printf '%s' hi > " + ShellQuote(out.Utf8String()));
    EXPECT_EQ(ReadFile(out), "hi");
    // A hostile value placed into the command stays one word.
    const std::string hostile = "x'; touch " + (m_dir / "pwned").Utf8String() + "; echo '";
    // The value contains a single quote, which would end simple quoting and let the touch command
    // run. The file must hold the value unchanged, and "pwned" must not appear.
    runCommand("printf '%s' " + ShellQuote(hostile) + " > " + ShellQuote(out.Utf8String()));
    EXPECT_EQ(ReadFile(out), hostile);
    EXPECT_FALSE(fs::exists(m_dir / "pwned"));
    runCommand("");                                        // nothing happens
    runCommand("exit 3");                                  // logged, no failure
    runCommand("touch " + (m_dir / "bad").Utf8String() + "\xff"); // not UTF-8: not run
    EXPECT_FALSE(fs::exists(m_dir / "bad\xff"));
}

TEST_F(RunCommandTest, TheShellInheritsOnlyTheStandardStreams)
{
    const fs::path out = m_dir / "out";
    // 3 is the descriptor the shell reads the listing through; an inherited one would show beside it.
    const int leaked{::open(m_dir.Utf8String().c_str(), O_RDONLY)}; // no close-on-exec
    // Descriptors 0 to 2 are the standard streams, so the one opened here must be 3 or above.
    ASSERT_GE(leaked, 3);
    // The glob is expanded by the shell whose process number is $$, so it lists that shell's own
    // descriptors.
    runCommand("cd /proc/$$/fd && echo * > " + ShellQuote(out.Utf8String()));
    ::close(leaked);
    EXPECT_EQ(ReadFile(out), "0 1 2 3\n");
}

TEST(CommonInterfaces, HandlersRunTheirCleanupOnce)
{
    int runs = 0;
    {
        auto handler = interfaces::WrapCleanup([&] { ++runs; });
        // The cleanup runs at the first disconnect; the second call and the destructor add
        // nothing, so the count stays at 1.
        handler->disconnect();
        handler->disconnect();
    }
    EXPECT_EQ(runs, 1);
    { auto handler = interfaces::WrapCleanup([&] { ++runs; }); }
    // Leaving the scope without a disconnect ran the cleanup. The empty function wrapped next must
    // be tolerated at destruction.
    EXPECT_EQ(runs, 2);
    { auto handler = interfaces::WrapCleanup(nullptr); }

    boost::signals2::signal<void()> signal;
    int calls = 0;
    auto handler = interfaces::WrapSignalConnection(signal.connect([&] { ++calls; }));
    signal();
    handler->disconnect();
    handler->disconnect();
    signal();
    EXPECT_EQ(calls, 1);
    { auto scoped = interfaces::WrapSignalConnection(signal.connect([&] { ++calls; })); }
    signal();
    // The scoped handler ended its connection when destroyed, so the last signal reaches neither
    // slot.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(interfaces::CreateEcho()->echo("ping"), "ping");
}

TEST(CommonSystem, ChainSigningFlag)
{
    // Asking before any network is selected is a programming error; the re-executed child selects none.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A child that was merely forked would inherit a network selected by an earlier test, and the
    // expected failure would not occur.
    EXPECT_DEATH(GetChainSigningFlag(), "globalChainParams");
    for (const NetworkType network : {NetworkType::Main, NetworkType::Test, NetworkType::Signet, NetworkType::Regtest,
                                      NetworkType::Testnet4}) {
        SelectChainParams(network);
        EXPECT_TRUE(GetChainSigningFlag());
    }
}
