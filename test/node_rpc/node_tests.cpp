// The node command table: the regression-test clock controls over a node context with a running scheduler and
// chain clients, the logging switches, the index status objects, locked-memory statistics, the internal-bug echo
// and the help listing. Every result is checked against its documented shape ("-rpcdoccheck").

#include <rpc/node.h>

#include <chainparams.h>
#include <chainparamsbase.h>
#include <interfaces/chain.h>
#include <logging.h>
#include <node/context.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <scheduler.h>
#include <support/lockedpool.h>
#include <util/time.h>
#include <validationinterface.h>

#include <rpc/rpc_table_test_util.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

/** A chain client that records what the clock commands told it. */
class RecordingChainClient : public interfaces::ChainClient
{
public:
    // The vectors belong to the fixture and are shared by its clients, so they must outlive every
    // client. With two clients, one accepted command adds two entries.
    std::vector<int64_t>& m_mock_times;
    std::vector<std::chrono::seconds>& m_shifts;
    RecordingChainClient(std::vector<int64_t>& mock_times, std::vector<std::chrono::seconds>& shifts)
        : m_mock_times{mock_times}, m_shifts{shifts} {}
    void registerRpcs() override {}
    bool verifyWallets() override { return true; }
    bool loadStartupWallets() override { return true; }
    void startWallets(CScheduler&) override {}
    void flushWallets() override {}
    void stopWallets() override {}
    void applyMockTime(int64_t mock_time) override { m_mock_times.push_back(mock_time); }
    void schedulerMockForward(std::chrono::seconds delta) override { m_shifts.push_back(delta); }
};

// Runs the node commands against a context with a live scheduler thread, validation signals and
// two recording clients. The tests change process-wide state (mock clock, chain parameters, log
// mask), which TearDown puts back.
class NodeCommandsTest : public rpc_test::CommandTableTest
{
protected:
    std::thread m_scheduler_thread;
    std::vector<int64_t> m_mock_times;
    std::vector<std::chrono::seconds> m_shifts;
    uint64_t m_saved_log_mask{0};

    static void SetUpTestSuite() { SelectChainParams(NetworkType::Regtest); }

    void SetUp() override
    {
        rpc_test::CommandTableTest::SetUp();
        SetDocCheck(true);
        // Warmup is process-wide and is over once the first test has ended it, so later tests must
        // skip this call.
        if (QueryRPCWarmup()) EndRPCWarmup();
        AddNodeRPCCommands(m_table);
        m_node.scheduler = std::make_unique<CScheduler>();
        // The thread reads m_node.scheduler, so the scheduler has to exist before it starts and
        // must not be replaced until the thread has been joined.
        m_scheduler_thread = std::thread{[this] { m_node.scheduler->ServiceQueue(); }};
        // The task runner keeps using this scheduler, which is why TearDown destroys the signals
        // before the scheduler.
        m_node.validation_signals =
            std::make_unique<ValidationSignals>(std::make_unique<SerialTaskRunner>(*m_node.scheduler));
        // Two clients show that a command reaches the whole list and not just its first entry.
        m_node.chain_client_list.push_back(std::make_unique<RecordingChainClient>(m_mock_times, m_shifts));
        m_node.chain_client_list.push_back(std::make_unique<RecordingChainClient>(m_mock_times, m_shifts));
        m_saved_log_mask = GetGlobalLogger().GetCategoryMask();
    }

    void TearDown() override
    {
        SetMockTime(0);
        SelectChainParams(NetworkType::Regtest);
        // Enabling only adds bits to the mask, so all categories are cleared first and the saved
        // ones are then switched back on.
        GetGlobalLogger().DisableCategoryFlags(VNLog::ALL);
        GetGlobalLogger().EnableCategoryFlags(static_cast<VNLog::LogFlags>(m_saved_log_mask));
        m_node.chain_client_list.clear();
        // Stop() makes ServiceQueue return. Without it the join below would wait forever.
        m_node.scheduler->Stop();
        m_scheduler_thread.join();
        m_node.validation_signals.reset();
        m_node.scheduler.reset();
        rpc_test::CommandTableTest::TearDown();
    }
};

TEST_F(NodeCommandsTest, SetMockTimeSetsTheClockAndTellsEveryChainClient)
{
    EXPECT_TRUE(Run("setmocktime", "[1700000000]").IsNull());
    EXPECT_EQ(GetTimeSeconds(), 1700000000);
    // This is the largest number of whole seconds whose nanosecond count fits in a signed 64-bit
    // integer: 9223372036854775807 / 10^9 is about 9223372036.85. One second more is refused
    // below.
    EXPECT_TRUE(Run("setmocktime", "[9223372036]").IsNull());
    EXPECT_EQ(ReadMockTime(), std::chrono::seconds{9223372036});
    // Zero switches the mock clock off, and the clients are told about it like any other value.
    EXPECT_TRUE(Run("setmocktime", "[0]").IsNull());
    EXPECT_EQ(ReadMockTime(), 0s);
    EXPECT_EQ(m_mock_times, (std::vector<int64_t>{1700000000, 1700000000, 9223372036, 9223372036, 0, 0}));

    for (const char* bad : {"-1", "9223372037", "-9223372036854775808"}) {
        EXPECT_EQ(Refusal("setmocktime", std::string{"["} + bad + "]"),
                  std::string{"-8 Mocktime must be in the range [0, 9223372036], not "} + bad + ".");
    }
    // A fraction already fails in the conversion to an integer, so it gets the general code -1 and
    // not the -8 of the range check.
    EXPECT_EQ(Refusal("setmocktime", "[1.5]"), "-1 JSON integer out of range");
    EXPECT_EQ(m_mock_times.size(), 6u); // refused values reach no client
    EXPECT_EQ(ReadMockTime(), 0s);
}

TEST_F(NodeCommandsTest, MockSchedulerMovesQueuedTasksAndWaitsForTheCallbacks)
{
    // Atomic because the scheduler thread sets it while the test thread polls it.
    std::atomic<bool> soon_ran{false};
    const auto queued{std::chrono::steady_clock::now()};
    m_node.scheduler->ScheduleAt([&] { soon_ran = true; }, queued + 30min);
    m_node.scheduler->ScheduleAt([] {}, queued + 2h);

    // Moving the queue forward by 3600 s brings each task one hour closer. The 30-minute task
    // becomes due at queued - 30min and runs, while the two-hour task now waits for queued + 1h.
    EXPECT_TRUE(Run("mockscheduler", "[3600]").IsNull());
    // The task runs on the scheduler thread, so the test allows it up to 200 x 10 ms = 2 s.
    for (int i = 0; i < 200 && !soon_ran; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(soon_ran);
    std::chrono::steady_clock::time_point first, last;
    ASSERT_EQ(m_node.scheduler->GetQueueInfo(first, last), 1u);
    EXPECT_EQ(first, queued + 1h);
    EXPECT_EQ(m_shifts, (std::vector<std::chrono::seconds>{3600s, 3600s}));
    // Shifts add up: one more second takes the remaining task from queued + 1h to queued + 1h -
    // 1s.
    EXPECT_TRUE(Run("mockscheduler", "[1]").IsNull());
    m_node.scheduler->GetQueueInfo(first, last);
    EXPECT_EQ(first, queued + 1h - 1s);
    EXPECT_EQ(ReadMockTime(), 0s); // the clock itself does not move

    for (const char* bad : {"0", "-1", "3601", "-9223372036854775808"}) {
        EXPECT_EQ(Refusal("mockscheduler", std::string{"["} + bad + "]"),
                  "-1 delta_time must be between 1 and 3600 seconds (1 hr)");
    }
    // Two accepted commands times two clients give 4 entries, so none of the refused values
    // reached a client.
    EXPECT_EQ(m_shifts.size(), 4u);
}

TEST_F(NodeCommandsTest, MockSchedulerNamesTheMissingComponent)
{
    node::NodeContext bare;
    // The bare context replaces the fixture's for this call. rfind(text, 0) == 0 tests for a
    // prefix, which leaves the rest of the message, after the failed expression, unchecked.
    EXPECT_EQ(Refusal("mockscheduler", "[5]", &bare).rfind("-1 Internal bug detected: node_context.scheduler\n", 0), 0u);
    // With a scheduler but no validation signals the scheduler has moved, the clients have not been told.
    bare.scheduler = std::make_unique<CScheduler>();
    const auto queued{std::chrono::steady_clock::now()};
    // No thread services this scheduler, so the task stays queued and its shifted time can be read
    // back afterwards.
    bare.scheduler->ScheduleAt([] {}, queued + 1h);
    EXPECT_EQ(Refusal("mockscheduler", "[5]", &bare).rfind("-1 Internal bug detected: node_context.validation_signals\n", 0),
              0u);
    std::chrono::steady_clock::time_point first, last;
    bare.scheduler->GetQueueInfo(first, last);
    EXPECT_EQ(first, queued + 1h - 5s);
}

TEST_F(NodeCommandsTest, ClockCommandsAreRefusedOffRegtest)
{
    SelectChainParams(NetworkType::Testnet4);
    // -1 is out of range for both commands and 100 is valid for both. The same refusal for each
    // value shows that the network is checked before the argument.
    for (const char* value : {"[-1]", "[100]"}) {
        EXPECT_EQ(Refusal("setmocktime", value), "-1 setmocktime is for regression testing (-regtest mode) only");
        EXPECT_EQ(Refusal("mockscheduler", value), "-1 mockscheduler is for regression testing (-regtest mode) only");
    }
    EXPECT_TRUE(m_mock_times.empty());
    EXPECT_TRUE(m_shifts.empty());
}

TEST_F(NodeCommandsTest, LoggingSwitchesCategoriesInListOrder)
{
    // The first list switches categories on and the second switches them off. This call starts the
    // test from an empty mask, whatever was enabled before.
    Run("logging", R"([[], ["all"]])");
    EXPECT_EQ(GetGlobalLogger().GetCategoryMask(), 0u);
    const JsonValue states{Run("logging", "[]")};
    // An assertion that stops the test, so that front() and back() are not called on an empty
    // list.
    ASSERT_EQ(states.Size(), 28u);
    EXPECT_EQ(states.MemberKeys().front(), "addrman");
    EXPECT_EQ(states.MemberKeys().back(), "zmq");

    // Names are applied one by one and nothing is rolled back: net is on by the time "nope" is
    // refused, and http is never reached.
    EXPECT_EQ(Refusal("logging", R"([["net", "nope", "http"]])"), "-8 unknown logging category nope");
    EXPECT_TRUE(GetGlobalLogger().IsCategoryEnabled(VNLog::NET));
    EXPECT_FALSE(GetGlobalLogger().IsCategoryEnabled(VNLog::HTTP)); // after the unknown name: not applied
    // A wrong type halfway through behaves the same way, so http stays enabled although the
    // command fails.
    EXPECT_EQ(Refusal("logging", R"([["http", 5]])"), "-3 JSON value of type number is not of expected type string");
    EXPECT_TRUE(GetGlobalLogger().IsCategoryEnabled(VNLog::HTTP));

    // The include list is applied before the exclude list, so a category named in both, such as
    // net, ends up off.
    const JsonValue both{Run("logging", R"([["net", "rpc"], ["net"]])")};
    EXPECT_FALSE(both["net"].AsBool());
    EXPECT_TRUE(both["rpc"].AsBool());
    // A null include list is skipped, and "1" in the exclude list stands for all categories.
    const JsonValue none_left{Run("logging", R"([null, ["1"]])")};
    EXPECT_EQ(none_left.WriteJson(), Run("logging", "[]").WriteJson());
    EXPECT_EQ(GetGlobalLogger().GetCategoryMask(), 0u);

    // Called directly, with true meaning switch on. This leaves every category enabled until
    // TearDown restores the saved mask.
    ApplyLogCategoryList(rpc_test::Json(R"(["libevent", ""])"), true);
    EXPECT_EQ(GetGlobalLogger().GetCategoryMask(), uint64_t{VNLog::ALL});
    // The helper accepts only an array. An object is a type error and its values are not read as
    // names.
    EXPECT_THROW(ApplyLogCategoryList(rpc_test::Json(R"({"a": "net"})"), false), JsonValue::type_error);
}

TEST_F(NodeCommandsTest, IndexSummariesFilteredByName)
{
    // The fields are name, synced flag and best height, followed by a fourth that does not appear
    // in the resulting object. The name becomes the key, and a filter must match it exactly,
    // including case.
    const IndexSummary summary{"coinstatsindex", true, 12, {}};
    const struct {
        const char* filter;
        const char* object;
    } cases[]{
        {"", R"({"coinstatsindex":{"synced":true,"best_block_height":12}})"},
        {"coinstatsindex", R"({"coinstatsindex":{"synced":true,"best_block_height":12}})"},
        {"txindex", "{}"},
        {"CoinStatsIndex", "{}"},
    };
    for (const auto& c : cases) EXPECT_EQ(IndexSummaryObject(summary, c.filter).WriteJson(), c.object) << c.filter;

    // Merged in order, the filter keeping only its own index.
    JsonValue merged{JsonValue::Object};
    for (const IndexSummary& s : {IndexSummary{"txindex", false, 0, {}}, summary}) {
        // A summary that the filter rejects yields an empty object, so merging it adds nothing and
        // the caller needs no special case.
        merged.MergeMembers(IndexSummaryObject(s, "coinstatsindex"));
    }
    EXPECT_EQ(merged.WriteJson(), R"({"coinstatsindex":{"synced":true,"best_block_height":12}})");

    // Without optional indexes the node reports none, filtered or not.
    EXPECT_EQ(Run("getindexinfo", "[]").WriteJson(), "{}");
    // Asking for an index that is not running gives an empty object, not an error.
    EXPECT_EQ(Run("getindexinfo", R"(["txindex"])").WriteJson(), "{}");
}

TEST_F(NodeCommandsTest, MemoryInfoCountsLockedAllocations)
{
    // Held until the statistics have been read, so that at least these 64 bytes and one chunk are
    // in use. The pool is global and may hold other allocations, hence the lower bounds instead of
    // exact values.
    void* secret{GetGlobalLockedPool().Allocate(64)};
    ASSERT_NE(secret, nullptr);
    const JsonValue stats{Run("getmemoryinfo", "[]")};
    // "stats" is the default mode. The texts match only if the pool does not change between the
    // two calls.
    EXPECT_EQ(stats.WriteJson(), Run("getmemoryinfo", R"(["stats"])").WriteJson());
    const JsonValue& locked{stats["locked"]};
    EXPECT_GE(locked["used"].AsInt<uint64_t>(), 64u);
    EXPECT_GE(locked["chunks_used"].AsInt<uint64_t>(), 1u);
    EXPECT_EQ(locked["used"].AsInt<uint64_t>() + locked["free"].AsInt<uint64_t>(), locked["total"].AsInt<uint64_t>());
    GetGlobalLockedPool().Free(secret);
    // Mode names are case-sensitive.
    EXPECT_EQ(Refusal("getmemoryinfo", R"(["STATS"])"), "-8 unknown mode STATS");
    EXPECT_EQ(Refusal("getmemoryinfo", R"(["mallocinfo"])"), "-8 mallocinfo mode not available");
}

TEST_F(NodeCommandsTest, EchoReportsTheInternalBugOnlyForTheTenthString)
{
    // Nine nulls fill positions 0 to 8, so the next argument lands at params[9], the position that
    // the check reads.
    const std::string nine_nulls{"null, null, null, null, null, null, null, null, null"};
    const std::string refusal{Refusal("echojson", "[" + nine_nulls + R"(, "trigger_internal_bug"])")};
    // The match ends after the file name and colon, so the test does not depend on where in that
    // file the check stands.
    EXPECT_EQ(refusal.rfind("-1 Internal bug detected: request.params[9].get_str() != \"trigger_internal_bug\"\n"
                            "./rpc/node.cpp:",
                            0),
              0u)
        << refusal;
    // A tenth argument that is not a string is echoed unchanged, and so is the trigger text in any
    // other position, as the next check shows for the first.
    EXPECT_EQ(Run("echo", "[" + nine_nulls + ", 7]").WriteJson(), "[" + std::string{"null,null,null,null,null,null,null,null,null"} + ",7]");
    EXPECT_EQ(Run("echo", R"(["trigger_internal_bug", {"a": [1]}])").WriteJson(), R"(["trigger_internal_bug",{"a":[1]}])");
    // Eleven arguments are one too many, and the refusal is the command's usage text. Its first 12
    // characters are enough to recognise it.
    EXPECT_EQ(Refusal("echo", "[0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10]").substr(0, 12), "-1 echo ( \"a");
}

TEST_F(NodeCommandsTest, HelpListsTheVisibleCommandsByCategory)
{
    const std::string listing{m_table.HelpText("", rpc_test::Request("help", "[]"))};
    // The line breaks in the expected text also pin the order: the category heading comes first,
    // with its commands directly below it.
    for (const char* part : {"== Control ==\ngetgeneralinfo\ngetmemoryinfo", "logging ( [\"include_category\",...]",
                             "== Util ==\ngetindexinfo ( \"index_name\" )"}) {
        EXPECT_NE(listing.find(part), std::string::npos) << part << "\n" << listing;
    }
    for (const char* hidden : {"setmocktime", "mockscheduler", "format", "echo", "echojson", "echoipc"}) {
        // The newline and the space tie the match to a whole command name at the start of a line,
        // so "echo" is not mistaken for part of "echojson" or for a word in another entry.
        EXPECT_EQ(listing.find(std::string{"\n"} + hidden + " "), std::string::npos) << hidden;
        EXPECT_NE(m_table.HelpText(hidden, rpc_test::Request("help", "[]")).find(hidden), std::string::npos);
    }
}

} // namespace
