// The wallets of start-up and shutdown over a real regtest node and SQLite files in a temporary "-walletdir": the
// wallet directory and start-up wallet checks, loading, the periodic jobs, the idle flush and unloading in reverse
// order; and the loader's mock-clock forwarding.

#include <wallet/load.h>

#include <common/args.h>
#include <interfaces/chain.h>
#include <interfaces/wallet.h>
#include <node/ui_signals.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <scheduler.h>
#include <util/time.h>
#include <wallet/context.h>
#include <wallet/db.h>
#include <wallet/loaded_wallets.h>
#include <wallet/wallet.h>
#include <wallet/wallet_by_name.h>

#include <node_init/node_interfaces_fixture.h>
#include <util/inert_peerman.h>
#include <wallet/wallet_object_test_util.h>

#include <gtest/gtest.h>

#include <boost/signals2/connection.hpp>

#include <any>
#include <chrono>
#include <functional>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace wallet;
using namespace std::chrono_literals;

namespace {

// Everything here shares m_context, whose chain pointer is borrowed from m_chain. Wallets in the
// context therefore have to be gone before TearDown resets m_chain.
class WalletLoadTest : public iface_test::NodeInterfacesTest
{
protected:
    std::vector<std::string> ExtraArgs() override { return {"-keypool=2"}; }

    void SetUp() override
    {
        NodeInterfacesTest::SetUp();
        MakeChainstate();
        m_node.peerman = std::make_unique<InertPeerManager>();
        m_chain = interfaces::MakeChain(m_node);
        m_walletdir = m_dir / "wallets";
        // The directory has to exist before any test verifies wallets: VerifyWallets refuses a
        // "-walletdir" that does not exist.
        fs::create_directories(m_walletdir);
        SetWalletDir(fs::PathToString(m_walletdir));
        // The context only borrows the chain, while m_chain keeps ownership, so the pointer is
        // valid until TearDown resets m_chain.
        m_context.chain = m_chain.get();
        m_context.args = m_node.args;
    }

    void TearDown() override
    {
        // Wallets go first, while the chain and the options they were loaded with are still in
        // place. A test that already stopped them loses nothing, as a second call finds an empty
        // list.
        StopAllWallets(m_context);
        // The wallet directory is read from the process's options, the rest from the node's. Only what the test
        // forced is reset: a null "-wallet" left in the process's options would be read as a wallet name by the
        // next test that lists the wallets there.
        g_args_manager.OverrideSetting("-walletdir", common::SettingsValue{});
        m_node.args->OverrideSetting("-walletdir", common::SettingsValue{});
        m_node.args->OverrideSetting("-wallet", common::SettingsValue{});
        // A mock time of 0 returns the process to the real clock, so a time set by one test does
        // not reach the next.
        SetMockTime(0);
        // The queue is drained through m_chain, so this has to come before the reset below.
        m_chain->flushValidationQueue();
        m_chain.reset();
        m_node.peerman.reset();
        NodeInterfacesTest::TearDown();
    }

    // Writes the text to both sets of options, because the directory is read from the process's
    // and its canonical form is looked up in the node's. Nothing is checked here, so a test can
    // pass a missing or relative path.
    void SetWalletDir(const std::string& text)
    {
        g_args_manager.OverrideOption("-walletdir", text);
        m_node.args->OverrideOption("-walletdir", text);
    }

    //! The "wallet" values as the command line would give them.
    void SetStartupWallets(const std::vector<std::string>& names)
    {
        // The list keeps order and repeats: {"w1", "gone", "w1"} becomes a three-element array,
        // which lets a test present duplicates to the start-up check.
        common::SettingsValue list{common::SettingsValue::Array};
        for (const std::string& name : names) list.AppendElement(common::SettingsValue{name});
        m_node.args->OverrideSetting("-wallet", list);
    }

    //! A new descriptor wallet, loaded into the context; null (a test failure) when that failed.
    static std::shared_ptr<CWallet> CreateIn(WalletContext& context, const std::string& name,
                                             std::optional<bool> load_on_start = std::nullopt)
    {
        wallet::DatabaseOptions options;
        // With must_create an existing wallet of the same name is an error and is not opened, so
        // each name can be created once per test directory.
        options.must_create = true;
        options.new_wallet_flags = WALLET_FLAG_DESCRIPTORS;
        DatabaseStatus status;
        bilingual_str error;
        std::vector<bilingual_str> warnings;
        auto wallet{CreateWallet(context, name, load_on_start, options, status, error, warnings)};
        // EXPECT and not ASSERT, since gtest's ASSERT macros return without a value and cannot be
        // used in a function that returns one. Callers check for null themselves.
        EXPECT_NE(wallet, nullptr) << error.untranslated;
        return wallet;
    }

    //! A new descriptor wallet on disk, unloaded again; with load_on_start it joins the "wallet" setting.
    void MakeWalletFile(const std::string& name, std::optional<bool> load_on_start = std::nullopt)
    {
        auto wallet{CreateIn(m_context, name, load_on_start)};
        ASSERT_NE(wallet, nullptr);
        // Passing nullopt leaves the "wallet" setting as it is, so an entry added through
        // load_on_start survives the unload.
        ASSERT_TRUE(UnregisterWallet(m_context, wallet, std::nullopt));
        // Our own reference is handed over, as keeping it would hold the wallet open. After the
        // wait the file is closed and can be loaded afresh.
        ReleaseWalletAndWait(std::move(wallet));
    }

    // The names come in load order, which the tests compare exactly.
    std::vector<std::string> LoadedNames()
    {
        std::vector<std::string> names;
        for (const auto& wallet : LoadedWallets(m_context)) names.push_back(wallet->GetName());
        return names;
    }

    fs::path m_walletdir;
    std::unique_ptr<interfaces::Chain> m_chain;
    // Used by the fixture's own wallets only. A loader made by MakeWalletLoaderImpl has a context
    // of its own, which StopAllWallets(m_context) does not touch.
    WalletContext m_context;
};

TEST_F(WalletLoadTest, AWalletDirectoryThatIsNotAnExistingAbsoluteDirectoryStopsStartup)
{
    fs::create_directories(m_dir / "rel");
    // The file exists, so it gets past the existence check and fails only for not being a
    // directory.
    std::ofstream{m_dir / "plain_file"} << "x";
    // The path leads from the current directory to a directory that really exists, so being
    // relative is the only ground for refusing it.
    const std::string relative{
        fs::PathToString(fs::path{std::filesystem::relative(m_dir / "rel", fs::current_path())})};
    ASSERT_FALSE(fs::path{relative}.is_absolute());
    const std::string missing{fs::PathToString(m_dir / "nowhere")};
    const std::string file{fs::PathToString(m_dir / "plain_file")};
    struct Case {
        std::string walletdir;
        std::string error;
    };
    for (const Case& c : std::vector<Case>{
             {missing, "Specified -walletdir \"" + missing + "\" does not exist"},
             {file, "Specified -walletdir \"" + file + "\" is not a directory"},
             {relative, "Specified -walletdir \"" + relative + "\" is a relative path"},
         }) {
        SetWalletDir(c.walletdir);
        {
            // Reports are collected under m_mutex. They are emptied for each case because the
            // comparison below is exact and would also see the previous case's error.
            std::lock_guard lock{m_mutex};
            m_reports.clear();
        }
        EXPECT_FALSE(VerifyWallets(m_context)) << c.walletdir;
        EXPECT_EQ(Reports(), std::vector<std::string>{c.error});
    }
}

TEST_F(WalletLoadTest, AWalletDirectoryGivenThroughALinkAndDotsIsReplacedByItsCanonicalForm)
{
    fs::create_directory_symlink(m_walletdir, m_dir / "link");
    // Resolved step by step: "link" leads to "wallets", "." stays there, ".." goes up to m_dir,
    // and the second "link" leads to "wallets" again.
    SetWalletDir(fs::PathToString(m_dir / "link" / "." / ".." / "link"));
    ASSERT_TRUE(VerifyWallets(m_context));
    // The expected path is made canonical too, since the temporary directory may itself be reached
    // through a link.
    EXPECT_EQ(m_node.args->GetPathOption("-walletdir"), fs::canonical(m_walletdir));
    EXPECT_TRUE(Reports().empty());
}

TEST_F(WalletLoadTest, MissingAndDuplicateStartupWalletsWarnAndStartupGoesOnLoadingEachOnce)
{
    // Created without load_on_start, so the only start-up list is the one forced on the next line.
    MakeWalletFile("w1");
    SetStartupWallets({"w1", "gone", "w1"});
    ASSERT_TRUE(VerifyWallets(m_context));
    const std::string gone{fs::PathToString(m_walletdir / "gone")};
    // One warning per bad entry, in list order: "gone" is second and the repeated "w1" third.
    // Neither makes VerifyWallets return false.
    EXPECT_EQ(Reports(), (std::vector<std::string>{
                             "Skipping -wallet path that doesn't exist. Failed to load database path '" + gone +
                                 "'. Path does not exist.",
                             "Ignoring duplicate -wallet w1.",
                         }));
    // Verification only checks the wallets and leaves the context empty. Loading is the separate
    // step below.
    EXPECT_TRUE(LoadedWallets(m_context).empty());

    {
        std::lock_guard lock{m_mutex};
        m_reports.clear();
    }
    ASSERT_TRUE(LoadStartupWallets(m_context));
    EXPECT_EQ(LoadedNames(), std::vector<std::string>{"w1"});
    // The reports were cleared after verification, so this shows that loading does not repeat the
    // warnings for the entries it passes over.
    EXPECT_TRUE(Reports().empty());
}

TEST_F(WalletLoadTest, ACorruptStartupWalletIsOfferedForDroppingAndKeptOnDisk)
{
    MakeWalletFile("good", /*load_on_start=*/true);
    fs::create_directories(m_walletdir / "bad");
    // An SQLite file starts with a fixed header text, so a file of nothing but 'j' cannot be taken
    // for one.
    const std::string junk(8192, 'j');
    std::ofstream{m_walletdir / "bad" / "wallet.dat", std::ios::binary} << junk;
    // Adds the name to the stored setting, which becomes ["good","bad"]. SetStartupWallets forces
    // a separate value and does not change the stored one.
    ASSERT_TRUE(AddWalletSetting(*m_chain, "bad"));
    SetStartupWallets({"good", "bad"});

    // Refusing has to come first: it leaves the setting whole for the second pass, whereas
    // accepting removes "bad" from it.
    for (const bool drop : {false, true}) {
        std::vector<std::string> questions;
        // The scoped connection ends with each pass. Otherwise the first pass's slot, which refers
        // to locals that are gone, would still be asked in the second.
        boost::signals2::scoped_connection answer{g_node_ui_signals.ConnectThreadSafeQuestion(
            [&](const bilingual_str& message, const std::string& noninteractive, const std::string& caption,
                unsigned int style) {
                questions.push_back(message.untranslated);
                EXPECT_EQ(message.untranslated, noninteractive + "\n\nContinue without this wallet?");
                EXPECT_EQ(caption, "Error");
                EXPECT_EQ(style, 0x10040402u);
                return drop;
            })};
        // The answer decides the outcome: refusing to go on without the wallet stops start-up,
        // accepting lets it continue.
        EXPECT_EQ(VerifyWallets(m_context), drop);
        ASSERT_EQ(questions.size(), 1u);
        EXPECT_NE(questions[0].find("Data is not in recognized format."), std::string::npos) << questions[0];
        EXPECT_EQ(m_chain->rwSettingValue("wallet").WriteJson(), drop ? R"(["good"])" : R"(["good","bad"])");
    }
    // Dropping a wallet changes only the setting. Its file keeps every byte, even after the second
    // pass.
    EXPECT_EQ(ReadFileText(m_walletdir / "bad" / "wallet.dat"), junk);
    EXPECT_TRUE(LoadedWallets(m_context).empty());
}

TEST_F(WalletLoadTest, AnUnnamedWalletInTheDirectoryIsLoadedWithoutTouchingTheSettingsFile)
{
    MakeWalletFile("");
    const fs::path settings{NetDir() / "settings.json"};
    // Read after the wallet was made, so the comparison at the end covers only what verifying and
    // loading do.
    const std::string before{ReadFileText(settings)};
    ASSERT_TRUE(VerifyWallets(m_context));
    ASSERT_TRUE(LoadStartupWallets(m_context));
    EXPECT_EQ(LoadedNames(), std::vector<std::string>{""});
    EXPECT_EQ(ReadFileText(settings), before);
}

TEST_F(WalletLoadTest, StoppingUnloadsTheLastLoadedFirstAndKeepsTheStartupSetting)
{
    for (const char* name : {"A", "B", "C"}) MakeWalletFile(name, /*load_on_start=*/true);
    SetStartupWallets({"A", "B", "C"});
    ASSERT_TRUE(VerifyWallets(m_context));
    ASSERT_TRUE(LoadStartupWallets(m_context));
    ASSERT_EQ(LoadedNames(), (std::vector<std::string>{"A", "B", "C"}));

    std::vector<std::string> unloaded;
    std::vector<std::weak_ptr<CWallet>> watched;
    for (const auto& wallet : LoadedWallets(m_context)) {
        // Weak pointers, because a shared one held here would keep the wallet alive beyond the
        // stop and expired() could not become true.
        watched.push_back(wallet);
        // The slot leaves on its own: a wallet must have none connected when it is destroyed.
        wallet->NotifyUnload.connect_extended(
            [&unloaded, name = wallet->GetName()](const boost::signals2::connection& self) {
                unloaded.push_back(name);
                self.disconnect();
            });
    }
    StopAllWallets(m_context);
    EXPECT_EQ(unloaded, (std::vector<std::string>{"C", "B", "A"}));
    for (const auto& wallet : watched) EXPECT_TRUE(wallet.expired());
    EXPECT_TRUE(LoadedWallets(m_context).empty());
    // Stopping is not the same as unloading for good: the stored list is unchanged, so the next
    // start would load the same three wallets.
    EXPECT_EQ(m_chain->rwSettingValue("wallet").WriteJson(), R"(["A","B","C"])");

    // With no wallets left a further stop signals nothing, which TearDown relies on when it stops
    // them again.
    StopAllWallets(m_context);
    EXPECT_EQ(unloaded.size(), 3u);
}

//! The jobs StartWallets leaves on a scheduler that nothing services: how many, and how far ahead the first and last.
struct ScheduledJobs {
    size_t count{0};
    std::chrono::milliseconds first{0};
    std::chrono::milliseconds last{0};
};

// Pass a time taken before the jobs were scheduled. The differences are then at least the full
// interval, and cutting them to whole milliseconds keeps that true: 500.9 ms becomes 500 ms, not
// less.
ScheduledJobs JobsOf(const CScheduler& scheduler, std::chrono::steady_clock::time_point since)
{
    std::chrono::steady_clock::time_point first, last;
    ScheduledJobs jobs;
    jobs.count = scheduler.GetQueueInfo(first, last);
    jobs.first = std::chrono::duration_cast<std::chrono::milliseconds>(first - since);
    jobs.last = std::chrono::duration_cast<std::chrono::milliseconds>(last - since);
    return jobs;
}

TEST_F(WalletLoadTest, StartingSchedulesTheIdleFlushOnlyWithFlushwalletAndAlwaysTheResubmission)
{
    MakeWalletFile("w1", /*load_on_start=*/true);
    SetStartupWallets({"w1"});
    ASSERT_TRUE(LoadStartupWallets(m_context));
    struct Case {
        std::optional<std::string> flushwallet;
        size_t jobs;
        std::chrono::milliseconds first;
    };
    // The start-up check (every 500 ms) and the resubmission (every 60 s) always; the idle flush (every 500 ms)
    // with -flushwallet.
    for (const Case& c : std::vector<Case>{{std::nullopt, 3, 500ms}, {"1", 3, 500ms}, {"0", 2, 500ms}}) {
        // An override lasts into later passes, so the unset case has to come first to see the
        // default.
        if (c.flushwallet) m_node.args->OverrideOption("-flushwallet", *c.flushwallet);
        // A new scheduler for each pass, so that jobs from the previous case are not counted
        // again.
        CScheduler scheduler;
        m_context.scheduler = &scheduler;
        const auto before{std::chrono::steady_clock::now()};
        StartWallets(m_context);
        const ScheduledJobs jobs{JobsOf(scheduler, before)};
        EXPECT_EQ(jobs.count, c.jobs) << c.flushwallet.value_or("unset");
        // Each job first runs one interval after it was scheduled (allowing for the time the call took).
        EXPECT_GE(jobs.first, c.first);
        // Ten seconds of slack allows for a slow machine, yet the bound of 10.5 s still tells a
        // 500 ms job from the 60 s one.
        EXPECT_LT(jobs.first, c.first + 10'000ms);
        EXPECT_GE(jobs.last, 60'000ms);
        scheduler.Stop();
        // The context holds a plain pointer to a scheduler that dies at the end of this pass, so
        // it is cleared first.
        m_context.scheduler = nullptr;
    }
    // TearDown does not reset this option, so the test does it itself.
    m_node.args->OverrideSetting("-flushwallet", common::SettingsValue{});
}

TEST_F(WalletLoadTest, TheLoaderLeavesTheSchedulerToMockschedulerWhichMovesItOnce)
{
    std::unique_ptr<interfaces::WalletLoader> loader{MakeWalletLoaderImpl(*m_chain, *m_node.args)};
    ASSERT_NE(loader->context(), nullptr);
    EXPECT_EQ(loader->context(), loader->context());
    std::any request_context;
    loader->setRequestContext(request_context);
    // any_cast throws unless the stored type matches exactly, so the request must hold a
    // WalletContext pointer and not a copy of the context.
    EXPECT_EQ(std::any_cast<WalletContext*>(request_context), loader->context());

    CScheduler scheduler;
    m_node.args->OverrideOption("-flushwallet", "0");
    const auto before{std::chrono::steady_clock::now()};
    loader->startWallets(scheduler);
    m_node.args->OverrideSetting("-flushwallet", common::SettingsValue{});
    // What "mockscheduler 30" does: the node's scheduler moves, then every chain client hears of it.
    scheduler.AdvanceMockTime(30s);
    loader->schedulerMockForward(30s);
    // The start-up check and the resubmission: the latter, due after 60 s, is due 30 s after the start.
    const ScheduledJobs jobs{JobsOf(scheduler, before)};
    ASSERT_EQ(jobs.count, 2u);
    EXPECT_GE(jobs.last, 30'000ms);
    // Both bounds matter. An unmoved job would be due after 60 s and break this one; a job moved
    // twice would be due at about 0 s and break the one above.
    EXPECT_LT(jobs.last, 40'000ms);
    scheduler.Stop();
}

TEST_F(WalletLoadTest, RegisteredCommandsRunWithTheLoadersContextUntilTheLoaderGoes)
{
    // Warm-up is state of the whole process and may already have been ended by an earlier test.
    // Ending it is only valid while it lasts, hence the check.
    if (QueryRPCWarmup()) EndRPCWarmup();
    const auto listwallets = [] {
        JSONRPCRequest request;
        request.params = JsonValue{JsonValue::Array};
        // Whatever the node's request carries, the command sees the loader's context.
        request.context = std::string{"not a wallet context"};
        return g_rpc_command_table.Execute("listwallets", request).WriteJson();
    };
    std::unique_ptr<interfaces::WalletLoader> loader{MakeWalletLoaderImpl(*m_chain, *m_node.args)};
    loader->registerRpcs();
    EXPECT_EQ(listwallets(), "[]");

    // The returned pointer is a temporary that is released at once, leaving no reference here to
    // delay the unload below.
    ASSERT_NE(CreateIn(*loader->context(), "w1"), nullptr);
    EXPECT_EQ(listwallets(), R"(["w1"])");

    // Destroying the loader unloads its wallets and takes every command it registered out of the node's table.
    const std::weak_ptr<CWallet> watched{LoadedWallets(*loader->context()).front()};
    loader.reset();
    EXPECT_TRUE(watched.expired());
    try {
        listwallets();
        ADD_FAILURE() << "listwallets still answers";
    } catch (const JsonValue& e) {
        // -32601 is JSON-RPC's "method not found": the command is gone from the table, as opposed
        // to failing inside.
        EXPECT_EQ(e["code"].AsInt<int>(), -32601);
    }
}

//! A database that counts the periodic flushes asked of it and reports each as done.
class FlushCountingDatabase : public ForwardingDatabase
{
public:
    using ForwardingDatabase::ForwardingDatabase;
    bool PeriodicFlush() override
    {
        // Counted before the hook runs, so a hook that reads m_flushes already sees the flush it
        // is called from.
        ++m_flushes;
        if (m_during_flush) m_during_flush();
        return true;
    }
    int m_flushes{0};
    std::function<void()> m_during_flush;
};

class IdleFlushTest : public WalletDbTest
{
protected:
    void SetUp() override
    {
        // The plain pointer is taken before ownership moves into the wallet. It is valid only as
        // long as m_wallet lives.
        auto owned{std::make_unique<FlushCountingDatabase>(wallet_object_test::OpenSQLiteWallet(Dir() / "w"))};
        m_db = owned.get();
        m_wallet = std::make_shared<CWallet>(nullptr, "w", std::move(owned));
        std::lock_guard lock{m_context.wallets_mutex};
        // The wallet is put straight into the list under its mutex, so no chain, settings or
        // loader take part in these tests.
        m_context.wallets.push_back(m_wallet);
    }
    void TearDown() override
    {
        {
            std::lock_guard lock{m_context.wallets_mutex};
            // The list's reference is dropped first, so that the reset below releases the
            // fixture's last one and destroys the wallet.
            m_context.wallets.clear();
        }
        m_wallet.reset();
        SetMockTime(0);
    }

    WalletContext m_context;
    std::shared_ptr<CWallet> m_wallet;
    FlushCountingDatabase* m_db{nullptr};
};

TEST_F(IdleFlushTest, ADatabaseIsFlushedOnceAfterTwoQuietSecondsAndNotWhileItChanges)
{
    SetMockTime(1'000'000);
    // Setting the counter by hand stands for a write. The first call sees a new value and only
    // notes it with the time.
    m_db->m_update_counter = 5;
    FlushWalletDatabasesIfIdle(m_context);
    EXPECT_EQ(m_db->m_flushes, 0);

    SetMockTime(1'000'001);
    FlushWalletDatabasesIfIdle(m_context);
    EXPECT_EQ(m_db->m_flushes, 0) << "changed one second ago";

    // Another write restarts the quiet period.
    m_db->m_update_counter = 6;
    SetMockTime(1'000'002);
    // Two seconds have passed since the first call, but the counter went from 5 to 6, so this call
    // starts the wait again at 1'000'002.
    FlushWalletDatabasesIfIdle(m_context);
    SetMockTime(1'000'003);
    FlushWalletDatabasesIfIdle(m_context);
    EXPECT_EQ(m_db->m_flushes, 0) << "changed one second ago";

    SetMockTime(1'000'004);
    // Two seconds after 6 was first seen, with no change since, the flush is due.
    FlushWalletDatabasesIfIdle(m_context);
    EXPECT_EQ(m_db->m_flushes, 1);
    EXPECT_EQ(m_db->m_last_flushed_counter, 6u);

    SetMockTime(1'000'100);
    // The flushed counter equals the current one, so even 96 seconds later there is nothing to do.
    FlushWalletDatabasesIfIdle(m_context);
    EXPECT_EQ(m_db->m_flushes, 1) << "nothing written since the flush";
}

TEST_F(IdleFlushTest, ACallWhileAnotherRunsReturnsAtOnce)
{
    SetMockTime(1'000'000);
    m_db->m_update_counter = 1;
    // Only notes counter 1. Ten seconds later the quiet period is well over, and the next call
    // will flush.
    FlushWalletDatabasesIfIdle(m_context);
    SetMockTime(1'000'010);
    // The first run's flush starts a second run; were it not turned away it would flush (and recurse) again.
    std::optional<int> flushes_during_second_call;
    bool inside{false};
    m_db->m_during_flush = [&] {
        // Ends the recursion should the second run flush after all, so that the test would fail
        // and not overflow the stack.
        if (inside) return;
        inside = true;
        const int before{m_db->m_flushes};
        FlushWalletDatabasesIfIdle(m_context);
        flushes_during_second_call = m_db->m_flushes - before;
    };
    FlushWalletDatabasesIfIdle(m_context);
    EXPECT_EQ(flushes_during_second_call, std::optional<int>{0});
    EXPECT_EQ(m_db->m_flushes, 1);

    // The flag is free again afterwards.
    m_db->m_during_flush = nullptr;
    m_db->m_update_counter = 2;
    FlushWalletDatabasesIfIdle(m_context);
    SetMockTime(1'000'020);
    // The call above noted counter 2 at 1'000'010 and this one flushes ten seconds later. Had the
    // first run kept the flag, both would return at once and the count would stay at 1.
    FlushWalletDatabasesIfIdle(m_context);
    EXPECT_EQ(m_db->m_flushes, 2);
}

} // namespace
