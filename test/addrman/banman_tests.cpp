/*
 * Exercises ban storage at two levels: CBanDB, which turns a ban map into a JSON file and back,
 * and BanMan, which holds bans in memory and keeps them across restarts through such a file. The
 * fixture supplies a temporary directory and a frozen clock, so contents and end times can be
 * checked exactly. Database tests place a file by hand or through Write, then Read it. Manager
 * tests add bans, move the clock and look at lookups, the copied map, the log and the file. The
 * last two run a scheduler thread, whose time must move together with the mock clock.
 */
#include <addrdb.h>
#include <banman.h>
#include <net_types.h>
#include <netbase.h>
#include <node/ui_signals.h>
#include <random.h>
#include <scheduler.h>
#include <util/fs.h>
#include <util/syserror.h>
#include <util/time.h>
#include <util/logging_test_util.h>

#include <gtest/gtest.h>

#include <cassert>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

namespace {

// A missing file reads as an empty string. Binary mode keeps the bytes as they are, which the
// exact comparisons need.
std::string BanTestReadFile(const fs::path& path)
{
    std::ifstream in{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
}

void BanTestWriteFile(const fs::path& path, const std::string& text)
{
    std::ofstream out{path, std::ios::binary | std::ios::trunc};
    out << text;
}

// The text must be a numeric address, as lookup is off and a failed parse ends in the assert.
CNetAddr BanTestAddr(const std::string& text)
{
    const auto addr{ResolveHost(text, /*allow_lookup=*/false, SystemNameLookup)};
    assert(addr);
    return *addr;
}

constexpr int64_t BAN_TEST_NOW{1700000000};

// CBanDB and BanMan are given m_base, without an extension; m_json is the file they make of it,
// which the tests read and write directly.
class BanListTest : public GlobalLogger
{
protected:
    fs::path m_dir;
    fs::path m_base;
    fs::path m_json;

    void SetUp() override
    {
        GlobalLogger::SetUp();
        m_logger.EnableCategoryFlags(VNLog::NET);
        // The random suffix keeps runs that overlap in time from sharing a directory.
        m_dir = fs::temp_directory_path() / fs::PathFromString("banman_test_" + ToString(static_cast<long long>(FastRandomContext{}.NextBelow<uint32_t>(1u << 30))));
        fs::create_directories(m_dir);
        m_base = m_dir / "banlist";
        m_json = m_dir / "banlist.json";
        SetMockTime(BAN_TEST_NOW);
    }
    void TearDown() override
    {
        SetMockTime(0);
        // Objects local to the test body are gone by now, so a BanMan that writes its list on
        // destruction cannot bring files back after the removal.
        fs::remove_all(m_dir);
        GlobalLogger::TearDown();
    }
};

TEST_F(BanListTest, RoundTripKeepsEverySubnetAndTime)
{
    banmap_t bans;
    // These end times lie far before the mock clock, yet both entries must come back: the database
    // stores and loads without judging expiry, which is left to BanMan.
    BanEntry single{100};
    single.nBanUntil = 200;
    bans[CSubNet{ParseSubNet("1.2.3.4")}] = single;
    BanEntry net{300};
    net.nBanUntil = 400;
    bans[ParseSubNet("2001:db8::/32")] = net;

    CBanDB db{m_base};
    ASSERT_TRUE(db.Write(bans));
    const std::string text{BanTestReadFile(m_json)};
    EXPECT_NE(text.find("\"_warning_\""), std::string::npos);
    // The warning has to come first, where someone opening the file by hand meets it before the
    // entries.
    EXPECT_LT(text.find("\"_warning_\""), text.find("\"banned_nets\""));
    EXPECT_NE(text.find("\"address\": \"1.2.3.4/32\""), std::string::npos);
    EXPECT_EQ(text.back(), '\n');
    // Writing goes through a side file, which must not remain once the list is in place.
    EXPECT_FALSE(fs::exists(m_dir / "banlist.json.new"));

    banmap_t read;
    ASSERT_TRUE(db.Read(read));
    ASSERT_EQ(read.size(), 2u);
    for (const auto& [subnet, entry] : bans) {
        ASSERT_EQ(read.count(subnet), 1u) << subnet.ToString();
        EXPECT_EQ(read[subnet].nCreateTime, entry.nCreateTime);
        EXPECT_EQ(read[subnet].nBanUntil, entry.nBanUntil);
        EXPECT_EQ(read[subnet].nVersion, 1);
    }

    ASSERT_TRUE(db.Write({}));
    // Cleared first, so that the empty result does not depend on whether Read empties the map it
    // is given.
    read.clear();
    EXPECT_TRUE(db.Read(read));
    EXPECT_TRUE(read.empty());
    EXPECT_EQ(BanTestReadFile(m_json).find("1.2.3.4"), std::string::npos) << BanTestReadFile(m_json);
}

TEST_F(BanListTest, HostileContentsFailCleanly)
{
    // A null logged means that the case makes no demand on the log; entries is compared only when
    // ok is true.
    struct Case {
        const char* name;
        std::string contents;
        bool ok;
        size_t entries;
        const char* logged;
    };
    const Case cases[]{
        {"later entry wins",
         R"({"banned_nets": [{"version": 1, "ban_created": 1, "banned_until": 10, "address": "1.2.3.4/32"},
                             {"version": 1, "ban_created": 2, "banned_until": 20, "address": "1.2.3.4"}]})",
         true, 1, nullptr},
        {"version 2 dropped",
         R"({"banned_nets": [{"version": 2, "ban_created": 1, "banned_until": 10, "address": "1.2.3.4"},
                             {"version": 1, "ban_created": 1, "banned_until": 10, "address": "5.6.7.8"}]})",
         true, 1, "Dropping entry with unknown version (2) from ban list"},
        {"bad address dropped",
         R"({"banned_nets": [{"version": 1, "ban_created": 1, "banned_until": 10, "address": "nonsense"}]})", true, 0,
         "Dropping entry with unparseable address or subnet (nonsense) from ban list"},
        {"only the warning", R"({"_warning_": "x"})", false, 0,
         "JSON value is not an object or array as expected"},
        {"not an array", R"({"banned_nets": 5})", false, 0, "JSON value is not an object or array as expected"},
        {"missing time", R"({"banned_nets": [{"version": 1, "address": "1.2.3.4", "ban_created": 1}]})", false, 0,
         "Cannot parse banlist"},
        {"address not a string", R"({"banned_nets": [{"version": 1, "address": 7}]})", false, 0, "Cannot parse banlist"},
        {"version not a number", R"({"banned_nets": [{"version": "1"}]})", false, 0, "Cannot parse banlist"},
        {"not JSON", std::string{"\x01\xff\x00garbage", 10}, false, 0, "Cannot load banlist"},
        {"truncated", R"({"banned_nets": [{"version": 1, "ban_cr)", false, 0, "Cannot load banlist"},
        {"top level array", R"([1, 2])", false, 0, "Cannot load banlist"},
        {"huge version", R"({"banned_nets": [{"version": 99999999999999999999}]})", false, 0, "Cannot parse banlist"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this a message from an earlier case could satisfy the check of a later one.
        m_lines.clear();
        BanTestWriteFile(m_json, c.contents);
        banmap_t bans;
        EXPECT_EQ(CBanDB{m_base}.Read(bans), c.ok);
        if (c.ok) {
            EXPECT_EQ(bans.size(), c.entries);
        }
        if (c.logged) {
            EXPECT_TRUE(Logged(c.logged));
        }
        EXPECT_EQ(BanTestReadFile(m_json), c.contents) << "reading never changes the file";
    }
    // The loop left the last case on disk, so the duplicate entry is written again to see which
    // end time survived: 20, from the second one.
    BanTestWriteFile(m_json, cases[0].contents);
    banmap_t bans;
    ASSERT_TRUE(CBanDB{m_base}.Read(bans));
    EXPECT_EQ(bans.begin()->second.nBanUntil, 20);
}

// Pins the full message with the file's path, where the table above looks for fragments.
TEST_F(BanListTest, OnlyWarningGivesTheExactParseMessage)
{
    BanTestWriteFile(m_json, R"({"_warning_": "x"})");
    banmap_t bans;
    EXPECT_FALSE(CBanDB{m_base}.Read(bans));
    EXPECT_TRUE(Logged("Cannot parse banlist " + fs::PathToString(m_json) +
                       ": JSON value is not an object or array as expected"));
}

TEST_F(BanListTest, MissingFileIsFalseWithoutALogLineAndOldDatIsReported)
{
    banmap_t bans;
    EXPECT_FALSE(CBanDB{m_base}.Read(bans));
    // Must come before the old file is created, since its log line contains the same word.
    EXPECT_FALSE(Logged("banlist"));

    BanTestWriteFile(m_dir / "banlist.dat", "old");
    // The old format is not converted: it is mentioned in the log, and the single ban read comes
    // from the JSON list.
    ASSERT_TRUE(CBanDB{m_base}.Write({{ParseSubNet("1.2.3.4"), BanEntry{1}}}));
    EXPECT_TRUE(CBanDB{m_base}.Read(bans));
    EXPECT_EQ(bans.size(), 1u);
    EXPECT_TRUE(Logged("banlist.dat ignored because it can only be read by older versions of Orrindel."));
}

TEST_F(BanListTest, WriteFailingBeforePlacingLeavesTheListWhole)
{
    CBanDB db{m_base};
    ASSERT_TRUE(db.Write({{ParseSubNet("1.2.3.4"), BanEntry{1}}}));
    const std::string before{BanTestReadFile(m_json)};
    // A directory under the side file's name: the side file cannot be opened for writing.
    fs::create_directories(m_dir / "banlist.json.new");
    // The failure comes before the real list is touched, so the earlier ban is still there byte
    // for byte.
    EXPECT_FALSE(db.Write({}));
    EXPECT_EQ(BanTestReadFile(m_json), before);
    banmap_t bans;
    EXPECT_TRUE(db.Read(bans));
    EXPECT_EQ(bans.size(), 1u);
}

// Adds nothing to the fixture; it gives the BanMan tests a suite name of their own.
class BanManTest : public BanListTest
{
};

TEST_F(BanManTest, BanTimesAndLookups)
{
    BanMan banman{m_base, nullptr, 86400};
    // Ending this very second: no longer in force.
    banman.Ban(ParseSubNet("1.2.3.0/24"), BAN_TEST_NOW + 100, true);
    EXPECT_TRUE(banman.IsBannedAddress(BanTestAddr("1.2.3.77")));
    EXPECT_FALSE(banman.IsBannedSubnet(ParseSubNet("1.2.3.77")));
    EXPECT_TRUE(banman.IsBannedSubnet(ParseSubNet("1.2.3.0/24")));
    EXPECT_FALSE(banman.IsBannedAddress(BanTestAddr("1.2.4.1")));

    SetMockTime(BAN_TEST_NOW + 100);
    EXPECT_FALSE(banman.IsBannedAddress(BanTestAddr("1.2.3.77")));
    EXPECT_FALSE(banman.IsBannedSubnet(ParseSubNet("1.2.3.0/24")));
    banmap_t bans;
    banman.CopyBanMap(bans);
    EXPECT_TRUE(bans.empty()) << "the sweep removes a ban at the second it names";
}

TEST_F(BanManTest, OffsetsAndLongerBansStay)
{
    BanMan banman{m_base, nullptr, 86400};
    const CSubNet subnet{ParseSubNet("5.6.7.8")};
    banman.Ban(subnet, 0, true); // since_epoch ignored: the default duration from now
    banmap_t bans;
    banman.CopyBanMap(bans);
    ASSERT_EQ(bans.size(), 1u);
    EXPECT_EQ(bans[subnet].nBanUntil, BAN_TEST_NOW + 86400);

    SetMockTime(BAN_TEST_NOW + 5);
    // This would end at now + 15 counted from the first ban, well before its 86400, so neither the
    // end nor the creation time moves.
    banman.Ban(subnet, 10); // shorter: kept as it was
    banman.CopyBanMap(bans);
    EXPECT_EQ(bans[subnet].nBanUntil, BAN_TEST_NOW + 86400);
    EXPECT_EQ(bans[subnet].nCreateTime, BAN_TEST_NOW);

    // Ends 100005 seconds after the first ban was made, later than 86400, so it wins.
    banman.Ban(subnet, 100000); // longer: replaces the entry and its creation time
    banman.CopyBanMap(bans);
    EXPECT_EQ(bans[subnet].nBanUntil, BAN_TEST_NOW + 5 + 100000);
    EXPECT_EQ(bans[subnet].nCreateTime, BAN_TEST_NOW + 5);

    EXPECT_FALSE(banman.RemoveBan(ParseSubNet("9.9.9.9")));
    // An address removes the ban stored for its single-host subnet; a subnet without a ban gave
    // false above.
    EXPECT_TRUE(banman.RemoveBan(BanTestAddr("5.6.7.8")));
    EXPECT_FALSE(banman.IsBannedAddress(BanTestAddr("5.6.7.8")));
}

TEST_F(BanManTest, BansSurviveARestartAndUnreadableListIsRecreated)
{
    {
        BanMan banman{m_base, nullptr, 86400};
        banman.Ban(ParseSubNet("1.2.3.4"), 1000);
    }
    {
        BanMan banman{m_base, nullptr, 86400};
        EXPECT_TRUE(banman.IsBannedAddress(BanTestAddr("1.2.3.4")));
        EXPECT_TRUE(Logged("Loaded 1 banned node addresses/subnets"));
        banman.ClearAllBans();
    }
    m_lines.clear();
    // Cut off in the middle of a value, so it cannot be loaded as JSON and the manager starts over
    // with an empty list.
    BanTestWriteFile(m_json, "{\"banned_nets\": [tr");
    {
        BanMan banman{m_base, nullptr, 86400};
        EXPECT_TRUE(Logged("Recreating the banlist database"));
    }
    banmap_t bans;
    EXPECT_TRUE(CBanDB{m_base}.Read(bans)) << "the recreated list is written at once";
    EXPECT_TRUE(bans.empty());
}

TEST_F(BanManTest, AListThatCannotBeOpenedIsNeitherRecreatedNorWrittenOver)
{
    // A link to itself opens with ELOOP: a list that is there and that the system will not open, as a mode or an
    // owner would make it for an unprivileged node.
    fs::create_symlink(m_json.filename(), m_json);
    {
        BanMan banman{m_base, nullptr, 86400};
        EXPECT_EQ(banman.OpenFailure(), "Cannot open " + fs::PathToString(m_json) + ": " + SystemErrorString(ELOOP));
        EXPECT_FALSE(Logged("Recreating the banlist database"));
        banmap_t bans;
        banman.CopyBanMap(bans);
        EXPECT_TRUE(bans.empty());
    }
    // Checked after the block so that the destructor has run as well. Neither this call nor
    // read_symlink follows the link, which could not be opened.
    EXPECT_TRUE(fs::is_symlink(m_json)) << "neither the load nor the destruction writes a list over it";
    EXPECT_EQ(std::filesystem::read_symlink(m_json), m_json.filename());

    // A list that reads, or none, is no failure.
    fs::remove(m_json);
    BanMan banman{m_base, nullptr, 86400};
    EXPECT_EQ(banman.OpenFailure(), std::nullopt);
}

TEST_F(BanManTest, DiscouragementKeysOnAddressBytes)
{
    BanMan banman{m_base, nullptr, 86400};
    const CNetAddr addr{BanTestAddr("1.2.3.4")};
    EXPECT_FALSE(banman.IsDiscouragedAddress(addr));
    banman.DiscourageAddress(addr);
    EXPECT_TRUE(banman.IsDiscouragedAddress(addr));
    for (int i = 0; i < 1000; ++i) banman.DiscourageAddress(BanTestAddr("9.9." + ToString(i / 250) + "." + ToString(i % 250)));
    EXPECT_TRUE(banman.IsDiscouragedAddress(addr));
    EXPECT_FALSE(banman.IsDiscouragedAddress(BanTestAddr("1.2.3.5")));
    EXPECT_FALSE(banman.IsBannedAddress(addr)) << "discouragement is no ban";
}

TEST_F(BanManTest, TimedSweepSignalsOnceAndAHandlerMayReadTheBans)
{
    CScheduler scheduler;
    scheduler.serviceThread = std::thread{[&] { scheduler.ServiceQueue(); }};
    BanMan banman{m_base, &g_node_ui_signals, 86400};
    // The handler runs on this thread for Ban and on the scheduler's thread for the sweep, hence
    // the atomics. Starting at 999 keeps a handler that never ran from looking like an empty map.
    std::atomic<int> signals{0};
    std::atomic<size_t> seen{999};
    auto conn = g_node_ui_signals.ConnectBannedListChanged([&] {
        banmap_t bans;
        banman.CopyBanMap(bans); // must not deadlock, whichever path signals
        // Stored before the counter goes up, so whoever sees the new count also sees the size that
        // belongs to it.
        seen = bans.size();
        ++signals;
    });
    banman.SetScheduler(scheduler);
    banman.StartSweeping();
    banman.Ban(ParseSubNet("1.2.3.4"), 60);
    // No waiting is needed here, as Ban signals before it returns.
    EXPECT_EQ(signals.load(), 1);
    EXPECT_EQ(seen.load(), 1u);

    // The mock clock moves first: advancing the scheduler can start the sweep at once, and it must
    // already find the ban ended.
    SetMockTime(BAN_TEST_NOW + 60);
    scheduler.AdvanceMockTime(std::chrono::seconds{60});
    // Waits up to 5 seconds (500 * 10 ms) but leaves as soon as the signal arrives.
    for (int i = 0; i < 500 && signals.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds{10});
    EXPECT_EQ(signals.load(), 2) << "one signal for the sweep";
    EXPECT_EQ(seen.load(), 0u);
    EXPECT_FALSE(banman.IsBannedAddress(BanTestAddr("1.2.3.4")));
    // Leaves time for an unwanted further signal to show itself.
    std::this_thread::sleep_for(std::chrono::milliseconds{50});
    EXPECT_EQ(signals.load(), 2);
    // The signal object is global and the handler refers to locals, so it is detached before they
    // go. The scheduler stops while the BanMan its tasks work on still exists.
    conn.disconnect();
    scheduler.Stop();
}

TEST_F(BanManTest, ASupersededSweepTaskDoesNothing)
{
    CScheduler scheduler;
    scheduler.serviceThread = std::thread{[&] { scheduler.ServiceQueue(); }};
    BanMan banman{m_base, &g_node_ui_signals, 86400};
    banman.SetScheduler(scheduler);
    banman.StartSweeping();
    banman.Ban(ParseSubNet("1.1.1.1"), 120);
    // Ends before the first ban, so a new task is queued for second 60. The task for second 120 is
    // superseded but stays in the queue, making two.
    banman.Ban(ParseSubNet("2.2.2.2"), 60);
    std::chrono::steady_clock::time_point first, last;
    EXPECT_EQ(scheduler.GetQueueInfo(first, last), 2u);

    std::atomic<int> sweeps{0};
    // Connected after both bans, so their own signals are not counted and only sweeps are.
    auto conn = g_node_ui_signals.ConnectBannedListChanged([&] { ++sweeps; });
    SetMockTime(BAN_TEST_NOW + 60);
    scheduler.AdvanceMockTime(std::chrono::seconds{60});
    for (int i = 0; i < 500 && sweeps.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds{10});
    EXPECT_EQ(sweeps.load(), 1);
    banmap_t bans;
    CBanDB{m_base}.Read(bans);
    EXPECT_EQ(bans.size(), 2u) << "a timed sweep changes memory; the file follows at the next dump";
    EXPECT_TRUE(banman.IsBannedSubnet(ParseSubNet("1.1.1.1")));
    // The task of the first ban is still queued (it will find itself superseded) next to the new
    // task for the first ban's end.
    EXPECT_EQ(scheduler.GetQueueInfo(first, last), 2u);

    // Two tasks now fall due together, the superseded one and its replacement. Just one may
    // signal, so the total goes from 1 to 2, not 3.
    SetMockTime(BAN_TEST_NOW + 120);
    scheduler.AdvanceMockTime(std::chrono::seconds{60});
    for (int i = 0; i < 500 && sweeps.load() == 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds{10});
    // The loop can end while the other task has yet to run; the pause lets it finish before the
    // counts are compared.
    std::this_thread::sleep_for(std::chrono::milliseconds{50});
    EXPECT_EQ(sweeps.load(), 2) << "the superseded task sweeps nothing and signals nothing";
    EXPECT_EQ(scheduler.GetQueueInfo(first, last), 0u) << "an empty map schedules no task";
    conn.disconnect();
    scheduler.Stop();
}

} // namespace
