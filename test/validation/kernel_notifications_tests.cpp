/*
 * Checks how kernel events reach the node: the default notification bodies, the state left behind
 * by a fatal error, the ordering of stored warnings, and the abort path that shows a message, sets
 * the exit status and asks for shutdown. The fixture's tests call node::AbortNode directly or go
 * through node::KernelNotifications, which is handed the fixture's shutdown callback, exit status
 * and warnings, so the effects of a call are read back from the fixture's fields. Those fields
 * accumulate within one test, so checks on a later call either reset a field first or compare with
 * a count taken before it.
 */
#include <kernel/chain.h>
#include <kernel/notifications_interface.h>
#include <node/abort.h>
#include <node/kernel_notifications.h>
#include <node/warnings.h>

#include <chain.h>
#include <common/args.h>
#include <dbwrapper.h>
#include <init/report.h>
#include <util/fs.h>
#include <util/logging_test_util.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

/** A Notifications that keeps every default body. */
class Silent : public kernel::Notifications
{
};

/** Remembers the fatal errors it is given. */
class FatalRecorder : public kernel::Notifications
{
public:
    // Original texts in call order, so that comparing the whole vector catches a missing, doubled
    // or translated report.
    std::vector<std::string> fatal;
    void ReportFatalError(const bilingual_str& message) override { fatal.push_back(message.untranslated); }
};

TEST(KernelNotifications, DefaultBodiesDoNothingAndNeverInterrupt)
{
    Silent silent;
    // Calls go through the base type, so they use the interface's own signatures and virtual
    // dispatch.
    kernel::Notifications& notifications{silent};
    CBlockIndex index;
    EXPECT_FALSE(kernel::IsInterrupted(notifications.blockTip(SynchronizationState::POST_INIT, index)));
    // The remaining calls give no result to compare; the test holds if each one simply returns.
    notifications.HeaderTipChanged(SynchronizationState::INIT_DOWNLOAD, 5, 6, true);
    notifications.ReportProgress(bilingual_str::FromPlainText("Verifying blocks"), 50, false);
    notifications.SetWarning(KernelWarningKind::INVALID_CHAIN_AHEAD, bilingual_str::FromPlainText("w"), false);
    notifications.ClearWarning(KernelWarningKind::INVALID_CHAIN_AHEAD);
    notifications.ReportFlushError(bilingual_str::FromPlainText("flush"));
    notifications.ReportFatalError(bilingual_str::FromPlainText("fatal"));
}

TEST(KernelNotifications, SynchronizationStateFromItsTwoInputs)
{
    // The first input decides alone when it is false: both values of the second give POST_INIT.
    // The second only chooses between the two initial states when the first is true.
    EXPECT_EQ(GetSynchronizationState(false, false), SynchronizationState::POST_INIT);
    EXPECT_EQ(GetSynchronizationState(false, true), SynchronizationState::POST_INIT);
    EXPECT_EQ(GetSynchronizationState(true, true), SynchronizationState::INIT_DOWNLOAD);
    EXPECT_EQ(GetSynchronizationState(true, false), SynchronizationState::INIT_REINDEX);
}

TEST(ReportFatalAndFail, NotifiesAndPutsTheStateInErrorMode)
{
    FatalRecorder recorder;
    BlockValidationState fresh;
    // The two texts differ on purpose: the reject reason must come from the original text, not the
    // translation. The result is false although the report itself went through.
    EXPECT_FALSE(ReportFatalAndFail(recorder, fresh, bilingual_str{"Failed to write block", "translated"}));
    EXPECT_TRUE(fresh.IsError());
    EXPECT_EQ(fresh.GetRejectReason(), "Failed to write block");

    // An earlier rejection keeps its reason.
    BlockValidationState rejected;
    // The state is already invalid before the fatal error arrives. The call moves it to error mode
    // but leaves both reason and result alone, so "Disk full" does not show up in the state.
    rejected.MarkInvalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-blk-sigops");
    EXPECT_FALSE(ReportFatalAndFail(recorder, rejected, bilingual_str::FromPlainText("Disk full")));
    EXPECT_TRUE(rejected.IsError());
    EXPECT_EQ(rejected.GetRejectReason(), "bad-blk-sigops");
    EXPECT_EQ(rejected.GetResult(), BlockValidationResult::BLOCK_CONSENSUS);

    // The recorder gets both messages, including the one whose text the rejected state did not
    // take over.
    EXPECT_EQ(recorder.fatal, (std::vector<std::string>{"Failed to write block", "Disk full"}));
}

TEST(ChainstateRoleText, NamesTheThreeRolesAndFailsOnOthers)
{
    const std::pair<ChainstateRole, const char*> cases[]{{ChainstateRole::NORMAL, "normal"},
                                                         {ChainstateRole::BACKGROUND, "background"},
                                                         {ChainstateRole::ASSUMEDVALID, "assumedvalid"}};
    for (const auto& [role, text] : cases) {
        // A new stream for each role, since text from an earlier role would otherwise pile up in
        // the comparison.
        std::ostringstream os;
        os << role;
        EXPECT_TRUE(os.good());
        EXPECT_EQ(os.str(), text);
    }
    std::ostringstream os;
    // The cast makes a value that matches none of the three roles. Nothing is written for it, and
    // the stream's fail state is how the caller learns of it.
    ChainstateRoleText(os, static_cast<ChainstateRole>(3));
    EXPECT_TRUE(os.fail());
    EXPECT_EQ(os.str(), "");
}

TEST(NodeWarnings, SetUnsetAndListingOrder)
{
    node::Warnings warnings;
    // Set tells whether the stored warnings changed. A kind that is not yet present is added
    // whatever the update flag says, so all four calls give true. They are made out of listing
    // order, so the order checked below cannot come from insertion.
    EXPECT_TRUE(warnings.Set(node::WarningKind::TIP_STALLED, bilingual_str::FromPlainText("stalled"), true));
    EXPECT_TRUE(warnings.Set(KernelWarningKind::UNKNOWN_BLOCK_VERSION, bilingual_str::FromPlainText("versions"), true));
    EXPECT_TRUE(warnings.Set(node::WarningKind::CLOCK_SKEW, bilingual_str::FromPlainText("clock"), false));
    EXPECT_TRUE(warnings.Set(KernelWarningKind::UNKNOWN_RULES_ACTIVE, bilingual_str::FromPlainText("rules"), false));

    // Without update the first message stays; with update an equal original text changes nothing.
    EXPECT_FALSE(warnings.Set(node::WarningKind::CLOCK_SKEW, bilingual_str::FromPlainText("other"), false));
    // Equality is judged on the original text only: "anders" is a new translation of the same
    // "stalled", so this counts as no change.
    EXPECT_FALSE(warnings.Set(node::WarningKind::TIP_STALLED, bilingual_str{"stalled", "anders"}, true));
    EXPECT_TRUE(warnings.Set(node::WarningKind::TIP_STALLED, bilingual_str::FromPlainText("stalled 2"), true));

    std::vector<std::string> texts;
    for (const bilingual_str& m : warnings.GetMessages()) texts.push_back(m.translated);
    // Kernel warnings first, each group by value.
    EXPECT_EQ(texts, (std::vector<std::string>{"rules", "versions", "clock", "stalled 2"}));

    // Unset also tells whether anything changed: the second removal of the same kind finds
    // nothing. Of four warnings, three remain.
    EXPECT_TRUE(warnings.Unset(KernelWarningKind::UNKNOWN_RULES_ACTIVE));
    EXPECT_FALSE(warnings.Unset(KernelWarningKind::UNKNOWN_RULES_ACTIVE));
    EXPECT_EQ(warnings.GetMessages().size(), 3u);
}

/** Captures the init messages and the log lines; restores the default handler afterwards. */
class AbortTest : public GlobalLogger
{
protected:
    std::vector<std::pair<std::string, bool>> m_shown; // untranslated text, is error
    // Tests put this back to 0 between calls, so that a 1 read afterwards proves the later call
    // wrote it.
    std::atomic<int> m_exit_status{0};
    int m_shutdown_requests{0};
    // When false, the callback still counts the request but refuses it, which leads AbortNode into
    // its logging branch.
    bool m_shutdown_succeeds{true};
    // Captures the fixture and changes a plain int, so it must run on the test's own thread and
    // not outlive the fixture.
    std::function<bool()> m_shutdown_request{[this] {
        ++m_shutdown_requests;
        return m_shutdown_succeeds;
    }};
    node::Warnings m_warnings;

    void SetUp() override
    {
        GlobalLogger::SetUp();
        // The path appears word for word in the fatal error text that the first abort test
        // expects.
        m_logger.SetFilePath(fs::PathFromString("/data/orrindel/debug.log"));
        SetInitMessageHandler([this](const bilingual_str& message, bool is_error) {
            m_shown.emplace_back(message.untranslated, is_error);
        });
    }
    void TearDown() override
    {
        // The installed handler captures this fixture, so it has to go before the fixture is
        // destroyed; a later message would otherwise write to a dead object.
        SetInitMessageHandler({});
        GlobalLogger::TearDown();
    }

    // Plain substring search over the captured lines. Lines keep their trailing newline, so a
    // needle ending in one also pins the end of the message.
    bool Logged(const std::string& needle) const
    {
        for (const std::string& line : m_lines) {
            if (line.find(needle) != std::string::npos) return true;
        }
        return false;
    }
};

TEST_F(AbortTest, AbortNodeWarnsShowsTheErrorSetsTheExitStatusAndRequestsShutdown)
{
    const bilingual_str message{bilingual_str::FromPlainText("Failed to write undo data")};
    node::AbortNode(m_shutdown_request, m_exit_status, message, &m_warnings);
    EXPECT_EQ(m_exit_status.load(), 1);
    EXPECT_EQ(m_shutdown_requests, 1);
    ASSERT_EQ(m_shown.size(), 1u);
    // Only the shown text gets the prefix that points to the log; the stored warning below keeps
    // the bare message.
    EXPECT_EQ(m_shown[0].first,
              "A fatal internal error occurred, see /data/orrindel/debug.log for details: Failed to write undo data");
    EXPECT_TRUE(m_shown[0].second);
    ASSERT_EQ(m_warnings.GetMessages().size(), 1u);
    EXPECT_EQ(m_warnings.GetMessages()[0].untranslated, "Failed to write undo data");
    EXPECT_FALSE(Logged("Failed to send shutdown signal"));

    // A second abort keeps the first warning and sets the status again.
    m_exit_status = 0;
    node::AbortNode(m_shutdown_request, m_exit_status, bilingual_str::FromPlainText("second"), &m_warnings);
    EXPECT_EQ(m_exit_status.load(), 1);
    ASSERT_EQ(m_warnings.GetMessages().size(), 1u);
    EXPECT_EQ(m_warnings.GetMessages()[0].untranslated, "Failed to write undo data");
}

// A write the disk had no room for is the operator's to mend, not an internal fault: the console says just that.
TEST_F(AbortTest, AbortNodeShowsAFullDiskAsItIs)
{
    // This text is shown without the "fatal internal error" prefix, yet still flagged as an error,
    // and the exit status and shutdown request are the same as for other aborts.
    node::AbortNode(m_shutdown_request, m_exit_status, bilingual_str::FromPlainText("Disk space is too low!"),
                    &m_warnings);
    EXPECT_EQ(m_exit_status.load(), 1);
    EXPECT_EQ(m_shutdown_requests, 1);
    ASSERT_EQ(m_shown.size(), 1u);
    EXPECT_EQ(m_shown[0], std::make_pair(std::string{"Disk space is too low!"}, true));
}

// A block of the chain, or its undo data, that no longer reads back (or whose file cannot be opened) stops the node
// with its text, shown and logged where it was met; a failure reported on top of it, which quotes it (the
// activation's), only stops the node: the text is not said twice.
TEST_F(AbortTest, AbortNodeSaysADamagedBlockOnce)
{
    const std::vector<std::string> texts{
        "Block 00ab at height 50 could not be read from /data/blk00000.dat: the block file is damaged or was changed. "
        "Restart with -reindex to rebuild the block index from the block files; the blocks from there on are "
        "downloaded again from peers.",
        "The undo data of block 00ab at height 50 in /data/rev00000.dat is damaged. Restart with -reindex to rebuild "
        "it from the block files.",
        "The undo data of block 00ab at height 50 in /data/rev00000.dat is damaged. Restart with -reindex to download "
        "the chain again.",
        // Not damage, and no rebuild: the operator's to mend all the same.
        "Cannot open /data/blk00000.dat: Too many open files (24)",
    };
    for (const std::string& damaged : texts) {
        SCOPED_TRACE(damaged);
        // Only the shown messages and the exit status start afresh in each round. Shutdown
        // requests and log lines keep growing, so they are compared with counts taken after the
        // first abort.
        m_shown.clear();
        m_exit_status = 0;
        node::AbortNode(m_shutdown_request, m_exit_status, bilingual_str::FromPlainText(damaged), &m_warnings);
        EXPECT_EQ(m_exit_status.load(), 1);
        ASSERT_EQ(m_shown.size(), 1u);
        EXPECT_EQ(m_shown[0], std::make_pair(damaged, true));
        const size_t lines{m_lines.size()};
        const int requests{m_shutdown_requests};

        m_exit_status = 0;
        // The follow-up message wraps the first text in parentheses. Only display and logging are
        // held back for it: the exit status goes from 0 to 1 again and one more shutdown request
        // is made.
        node::AbortNode(m_shutdown_request, m_exit_status,
                        bilingual_str::FromPlainText("Failed to connect best block (" + damaged + ")."), &m_warnings);
        EXPECT_EQ(m_exit_status.load(), 1);
        EXPECT_EQ(m_shutdown_requests, requests + 1);
        EXPECT_EQ(m_shown.size(), 1u);
        EXPECT_EQ(m_lines.size(), lines) << m_lines.back();
    }
}

// Which failures of a write are a lack of room: one the system says so of, or a database's (which says no reason)
// in a directory without room now; a failure that names its path itself is told by its own text.
TEST(LackOfRoomFailure, TellsAFullDiskFromOtherFailures)
{
    const fs::path dir{fs::temp_directory_path()};
    // The parameter keeps the concrete type of each error, so the exception pointer holds the full
    // object; a base-class parameter would slice it and hide what the classification depends on.
    const auto told{[&](auto error) { return node::LackOfRoomFailure(std::make_exception_ptr(error), dir); }};
    const auto full{told(std::system_error{ENOSPC, std::generic_category(), "Cannot write x"})};
    ASSERT_TRUE(full);
    EXPECT_EQ(full->untranslated, "Disk space is too low!\nNo space left in " + fs::PathToString(dir));
    EXPECT_TRUE(told(std::system_error{EDQUOT, std::generic_category(), "Cannot write x"}));
    // With room in the directory: another reason.
    EXPECT_FALSE(told(std::system_error{EACCES, std::generic_category(), "Cannot write x"}));
    // This answer depends on the temp directory having room while the test runs, because a
    // database error carries no reason of its own.
    EXPECT_FALSE(told(dbwrapper_error{"Fatal LevelDB error: Corruption: bad block"}));
    EXPECT_FALSE(told(std::runtime_error{"something else"}));
    // A filesystem_error is also a system_error, and this one even carries the no-space code. It
    // must still be told apart from the ENOSPC case above, which gives a message.
    EXPECT_FALSE(told(fs::filesystem_error{"Cannot create directory", dir,
                                           std::make_error_code(std::errc::no_space_on_device)}));
}

TEST_F(AbortTest, AbortNodeWithoutShutdownRequestOrWarnings)
{
    // Both the callback and the warnings are optional. Calling an empty std::function would throw,
    // so it must be tested first; and with no request made, there is no failed request to log.
    node::AbortNode({}, m_exit_status, bilingual_str::FromPlainText("x"), nullptr);
    EXPECT_EQ(m_exit_status.load(), 1);
    EXPECT_EQ(m_shown.size(), 1u);
    EXPECT_FALSE(Logged("Failed to send shutdown signal"));
}

TEST_F(AbortTest, AbortNodeLogsARefusedShutdownRequest)
{
    m_shutdown_succeeds = false;
    node::AbortNode(m_shutdown_request, m_exit_status, bilingual_str::FromPlainText("x"), nullptr);
    EXPECT_EQ(m_shutdown_requests, 1);
    EXPECT_TRUE(Logged("[error] Failed to send shutdown signal\n"));
}

TEST_F(AbortTest, FlushErrorAlwaysRequestsShutdownFatalErrorOnlyWhenEnabled)
{
    node::KernelNotifications notifications{m_shutdown_request, m_exit_status, m_warnings};
    notifications.ReportFlushError(bilingual_str::FromPlainText("flush failed"));
    EXPECT_EQ(m_shutdown_requests, 1);
    EXPECT_EQ(m_exit_status.load(), 1);

    notifications.ReportFatalError(bilingual_str::FromPlainText("fatal"));
    EXPECT_EQ(m_shutdown_requests, 2);

    // Switching the flag off suppresses only the shutdown request, which stays at 2. The exit
    // status is still set and the message still shown, making three shown messages for three
    // reports.
    notifications.m_shutdown_on_fatal_error = false;
    m_exit_status = 0;
    notifications.ReportFatalError(bilingual_str::FromPlainText("fatal again"));
    EXPECT_EQ(m_shutdown_requests, 2);
    EXPECT_EQ(m_exit_status.load(), 1);
    EXPECT_EQ(m_shown.size(), 3u);
}

TEST_F(AbortTest, StopHeightInterruptsAtAndAfterIt)
{
    node::KernelNotifications notifications{m_shutdown_request, m_exit_status, m_warnings};
    uint256 hash;
    CBlockIndex index;
    // The entry only points to its hash, so the hash must outlive it and be set before blockTip,
    // which passes the hash on to waiters.
    index.phashBlock = &hash;

    // No stop height has been set yet, and its value 0 means none: even height 0 goes on, where a
    // bare "at or above" comparison would stop it.
    for (int height : {0, 100, 1000000}) {
        index.nHeight = height;
        EXPECT_FALSE(kernel::IsInterrupted(notifications.blockTip(SynchronizationState::POST_INIT, index)));
    }
    EXPECT_EQ(m_shutdown_requests, 0);

    notifications.m_stop_at_height = 100;
    struct Case {
        int height;
        bool interrupted;
    };
    for (const Case& c : {Case{99, false}, Case{100, true}, Case{101, true}}) {
        index.nHeight = c.height;
        EXPECT_EQ(kernel::IsInterrupted(notifications.blockTip(SynchronizationState::POST_INIT, index)),
                  c.interrupted)
            << c.height;
    }
    // Heights 100 and 101 each made a request, so a later tip asks again instead of relying on the
    // first request.
    EXPECT_EQ(m_shutdown_requests, 2);
    EXPECT_FALSE(Logged("after reaching stop height"));

    // A refused request is logged; the answer is still interrupted.
    m_shutdown_succeeds = false;
    index.nHeight = 102;
    EXPECT_TRUE(kernel::IsInterrupted(notifications.blockTip(SynchronizationState::POST_INIT, index)));
    EXPECT_TRUE(Logged("[error] Failed to send shutdown signal after reaching stop height\n"));
}

TEST_F(AbortTest, TipWaiterIsWokenWithTheNewHash)
{
    node::KernelNotifications notifications{m_shutdown_request, m_exit_status, m_warnings};
    const uint256 hash{uint256::FromHex("00000000000000000000000000000000000000000000000000000000000000cc").value()};
    CBlockIndex index;
    index.phashBlock = &hash;

    std::optional<uint256> seen;
    std::mutex started_mutex;
    std::condition_variable started_cv;
    bool started{false};
    std::thread waiter([&] {
        // The mutex is held from before the start signal until wait_for releases it. As long as
        // blockTip changes the hash under the same mutex, the new tip cannot slip in between the
        // check for no hash and the wait.
        std::unique_lock<std::mutex> lock{notifications.m_tip_block_mutex};
        EXPECT_FALSE(notifications.tipBlockHash().has_value());
        {
            std::lock_guard<std::mutex> s{started_mutex};
            started = true;
        }
        started_cv.notify_one();
        // The predicate covers spurious wake-ups, and the time limit turns a missing notification
        // into a failed comparison instead of a test that hangs.
        notifications.m_tip_block_cv.wait_for(lock, std::chrono::seconds{30},
                                              [&] { return notifications.tipBlockHash().has_value(); });
        seen = notifications.tipBlockHash();
    });
    {
        std::unique_lock<std::mutex> s{started_mutex};
        // Waits on a flag, not on the bare signal, because the waiter may have signalled before
        // this thread gets here.
        started_cv.wait(s, [&] { return started; });
    }
    notifications.blockTip(SynchronizationState::INIT_DOWNLOAD, index);
    // Joining first makes it sound to read seen without a lock, since the other thread wrote it.
    waiter.join();
    EXPECT_EQ(seen, hash);
}

TEST_F(AbortTest, KernelWarningsGoToTheNodeWarnings)
{
    node::KernelNotifications notifications{m_shutdown_request, m_exit_status, m_warnings};
    notifications.SetWarning(KernelWarningKind::UNKNOWN_RULES_SIGNALLED, bilingual_str::FromPlainText("bit 5"), true);
    notifications.SetWarning(KernelWarningKind::UNKNOWN_RULES_SIGNALLED, bilingual_str::FromPlainText("bit 6"), true);
    notifications.SetWarning(KernelWarningKind::INVALID_CHAIN_AHEAD, bilingual_str::FromPlainText("fork"), false);
    notifications.SetWarning(KernelWarningKind::INVALID_CHAIN_AHEAD, bilingual_str::FromPlainText("fork 2"), false);
    std::vector<std::string> texts;
    for (const bilingual_str& m : m_warnings.GetMessages()) texts.push_back(m.untranslated);
    // With update true, "bit 6" replaced "bit 5"; with update false, "fork" stayed and "fork 2"
    // was dropped. "fork" is listed first although it was set later, as the order follows the
    // kind.
    EXPECT_EQ(texts, (std::vector<std::string>{"fork", "bit 6"}));

    notifications.ClearWarning(KernelWarningKind::INVALID_CHAIN_AHEAD);
    EXPECT_EQ(m_warnings.GetMessages().size(), 1u);
}

TEST_F(AbortTest, StopHeightOption)
{
    node::KernelNotifications notifications{m_shutdown_request, m_exit_status, m_warnings};
    ArgsManager none;
    // With the option not given, the stop height stays 0 and no height stops the node.
    node::ReadKernelNotificationOptions(none, notifications);
    EXPECT_EQ(notifications.m_stop_at_height, 0);

    ArgsManager args;
    // The option has to be registered before parsing, or the parser would reject it as unknown.
    // The first argv entry is the program name and is not read as an option.
    args.AddArg("-stopatheight", "", ArgsManager::ANY_VALUE, ArgGroup::DEBUG_OPTIONS);
    std::vector<const char*> argv{"orrindeld", "-stopatheight=250"};
    std::string error;
    ASSERT_TRUE(args.ParseCommandLine(int(argv.size()), argv.data(), error)) << error;
    node::ReadKernelNotificationOptions(args, notifications);
    EXPECT_EQ(notifications.m_stop_at_height, 250);
}

} // namespace
