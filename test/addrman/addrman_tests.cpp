/*
 * Checks an address manager through its public calls: adding, promoting, selecting, counting,
 * sharing and resolving collisions. The fixture freezes the clock at ADDRMAN_TEST_NOW, so stored
 * times can be compared exactly, and small helpers turn a text or a number into an address. Add
 * files an address in the new table; Good then moves it to tried, or leaves it pending when its
 * slot is taken. The collision tests build on that order of calls. A long random mix of operations
 * closes the set, judged by the manager's own consistency check.
 */
#include <addrman.h>
#include <hash.h>
#include <netbase.h>
#include <netgroup.h>
#include <random.h>
#include <streams.h>
#include <util/time.h>
#include <util/logging_test_util.h>

#include <gtest/gtest.h>

#include <cassert>
#include <string>
#include <vector>

namespace {

// Serves both as the mock clock and as the default announcement time, so a default address is
// exactly zero seconds old.
constexpr int64_t ADDRMAN_TEST_NOW{1700000000};

// Lookup is off, so the text must be a numeric address; a host name would end in the assert.
CService AddrManTestService(const std::string& text, uint16_t port = 8333)
{
    const auto addr{ResolveHost(text, /*allow_lookup=*/false, SystemNameLookup)};
    assert(addr);
    return CService{*addr, port};
}

CAddress AddrManTestAddr(const std::string& text, uint16_t port = 8333, int64_t time = ADDRMAN_TEST_NOW)
{
    return CAddress{AddrManTestService(text, port), /*services=*/1, time};
}

// Distinct routable addresses: 250 per /16, spread over many /16 groups.
CAddress AddrManTestNth(int n)
{
    return AddrManTestAddr(ToString(static_cast<long long>(1 + n / 62500)) + "." +
                           ToString(static_cast<long long>((n / 250) % 250)) + "." +
                           ToString(static_cast<long long>(n % 250)) + ".1");
}

class AddrManTest : public GlobalLogger
{
protected:
    NetGroupManager m_netgroup{std::vector<bool>{}};

    // ADDRMAN logging has to be on for the collision test, which reads its result from log lines.
    void SetUp() override
    {
        GlobalLogger::SetUp();
        m_logger.EnableCategoryFlags(VNLog::ADDRMAN);
        SetMockTime(ADDRMAN_TEST_NOW);
    }
    void TearDown() override
    {
        // Zero hands time back to the real clock, so a test that moved it does not affect the next
        // one.
        SetMockTime(0);
        GlobalLogger::TearDown();
    }
    NodeSeconds Now() const { return NodeSeconds{std::chrono::seconds{GetTimeSeconds()}}; }
};

// An empty manager answers with a default pair instead of failing, so a caller has to test
// HasUsableBytes before using the result.
TEST_F(AddrManTest, EmptyManagerGivesTheDefaultPair)
{
    AddrMan addrman{m_netgroup, true, 1};
    for (const auto& [addr, last_try] : {addrman.Select(), addrman.Select(true), addrman.PickTriedCollision()}) {
        EXPECT_FALSE(addr.HasUsableBytes());
        EXPECT_EQ(addr.GetPort(), 0);
        EXPECT_EQ(addr.nTime, 100000000);
        EXPECT_EQ(addr.nServices, 0u);
        EXPECT_EQ(TicksSinceEpoch<std::chrono::seconds>(last_try), 0);
    }
    EXPECT_TRUE(addrman.GetAddr(0, 0, std::nullopt).empty());
    EXPECT_EQ(addrman.CountAddresses(), 0u);
}

// A fresh manager per case keeps the count at 0 or 1. The 7200 second penalty comes off the
// announced time, so 1700000000 is stored as 1699992800, unless an address announces itself.
TEST_F(AddrManTest, AddingAppliesPenaltyRoutabilityAndServiceMerging)
{
    struct Case {
        const char* name;
        const char* addr;
        const char* source;
        bool added;
        int64_t stored_time;
    };
    const Case cases[]{
        {"penalty applies", "8.8.8.8", "9.9.9.9", true, ADDRMAN_TEST_NOW - 7200},
        {"self-announcement takes no penalty", "8.8.4.4", "8.8.4.4", true, ADDRMAN_TEST_NOW},
        {"private address ignored", "192.168.1.1", "9.9.9.9", false, 0},
        {"loopback ignored", "127.0.0.1", "9.9.9.9", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AddrMan addrman{m_netgroup, true, 1};
        EXPECT_EQ(addrman.Add({AddrManTestAddr(c.addr)}, AddrManTestService(c.source), std::chrono::seconds{7200}), c.added);
        EXPECT_EQ(addrman.CountAddresses(), c.added ? 1u : 0u);
        if (c.added) {
            const auto entries{addrman.ListEntries(false)};
            ASSERT_EQ(entries.size(), 1u);
            EXPECT_EQ(entries[0].first.nTime, c.stored_time);
        }
    }

    AddrMan addrman{m_netgroup, true, 1};
    const CService source{AddrManTestService("9.9.9.9")};
    ASSERT_TRUE(addrman.Add({AddrManTestAddr("8.8.8.8")}, source));
    // The result of Add tells whether a reference was added, not whether the entry changed: an
    // equal time brings no reference, yet the service bits combine, 1 | 8 = 9.
    CAddress again{AddrManTestAddr("8.8.8.8")};
    again.nServices = 8;
    EXPECT_FALSE(addrman.Add({again}, source)) << "not newer: no new reference";
    EXPECT_EQ(addrman.ListEntries(false)[0].first.nServices, 9u) << "but the services merge";
}

// ListEntries gives a row per reference, which is why a single address shows up eight times there.
TEST_F(AddrManTest, ReferencesAreCappedAtEight)
{
    AddrMan addrman{m_netgroup, true, 0};
    const CAddress addr{AddrManTestAddr("8.8.8.8")};
    // Announcements from many source groups, each newer than the last.
    for (int i = 0; i < 4000; ++i) {
        CAddress fresh{addr};
        fresh.nTime = ADDRMAN_TEST_NOW - 100000 + i * 25;
        addrman.Add({fresh}, AddrManTestService(ToString(static_cast<long long>(1 + i % 200)) + "." +
                                                ToString(static_cast<long long>(i / 200)) + ".0.1"));
    }
    const auto location{addrman.LocateAddress(addr)};
    ASSERT_TRUE(location);
    EXPECT_EQ(location->reference_count, 8);
    EXPECT_EQ(addrman.ListEntries(false).size(), 8u);
    EXPECT_EQ(addrman.CheckAddrman(), 0);
}

// Fills the tried table until a Good meets an occupied slot; returns that address.
std::optional<CService> AddrManTestMakeCollision(AddrMan& addrman, int& next)
{
    const CService source{AddrManTestService("250.1.1.1")};
    // The counter belongs to the caller, so successive calls continue from the last number tried.
    // Running out at 20000 gives nullopt.
    for (; next < 20000; ++next) {
        const CAddress addr{AddrManTestNth(next)};
        if (!addrman.Add({addr}, source)) continue;
        if (!addrman.Good(addr)) {
            // A false from Good counts as a collision only if the address is not in tried. The
            // lookup can be dereferenced because Add has just stored the address.
            if (addrman.LocateAddress(addr)->in_tried) continue;
            // The return skips the loop's own increment, so the used number is stepped over here.
            ++next;
            return addr;
        }
    }
    return std::nullopt;
}

TEST_F(AddrManTest, OccupiedTriedSlotMakesAPendingCollisionAndTheEleventhIsOnlyLogged)
{
    AddrMan addrman{m_netgroup, true, 0};
    int next{0};
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(AddrManTestMakeCollision(addrman, next));
    // Lines from the first ten are dropped, so the matches below can only concern the eleventh,
    // whose message still reports ten pending.
    m_lines.clear();
    const auto eleventh{AddrManTestMakeCollision(addrman, next)};
    ASSERT_TRUE(eleventh);
    EXPECT_TRUE(Logged("to tried table. Collisions=10"));
    EXPECT_FALSE(Logged("Collisions=11"));
    EXPECT_TRUE(addrman.PickTriedCollision().first.HasUsableBytes());
    EXPECT_EQ(addrman.CheckAddrman(), 0);
}

TEST_F(AddrManTest, ResolveCollisionsHasThreeOutcomes)
{
    struct Case {
        const char* name;
        int64_t occupant_success_age; // seconds before now; -1 keeps the Good time
        int64_t occupant_attempt_age;
        bool pending_after;
        bool replaced;
    };
    const Case cases[]{
        {"occupant succeeded within 4 hours stays", 100, 100, false, false},
        {"occupant tried 61 s to 4 h ago is replaced", 5 * 3600, 120, false, true},
        {"occupant tried within 60 s keeps the id pending", 5 * 3600, 30, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case left the clock five hours ahead, so it goes back before addresses are
        // added.
        SetMockTime(ADDRMAN_TEST_NOW);
        AddrMan addrman{m_netgroup, true, 1};
        int next{0};
        const auto pending{AddrManTestMakeCollision(addrman, next)};
        ASSERT_TRUE(pending);
        // PickTriedCollision returns the address that holds the slot, not the one waiting for it.
        const CAddress occupant{addrman.PickTriedCollision().first};
        ASSERT_TRUE(occupant.HasUsableBytes());
        // The occupant's success is set by Good at a chosen time, its attempt by RecordAttempt.
        const int64_t later{ADDRMAN_TEST_NOW + 5 * 3600};
        SetMockTime(later);
        // An age of 5 * 3600 puts the success back at ADDRMAN_TEST_NOW, past the 4 hour limit, so
        // the attempt age decides; an age of 100 is within the limit and settles the case alone.
        addrman.Good(occupant, NodeSeconds{std::chrono::seconds{later - c.occupant_success_age}});
        addrman.RecordAttempt(occupant, false, NodeSeconds{std::chrono::seconds{later - c.occupant_attempt_age}});
        addrman.ResolveCollisions();
        EXPECT_EQ(addrman.PickTriedCollision().first.HasUsableBytes(), c.pending_after);
        EXPECT_EQ(addrman.LocateAddress(*pending)->in_tried, c.replaced);
        EXPECT_EQ(addrman.LocateAddress(occupant)->in_tried, !c.replaced);
        // A replaced occupant is not forgotten: it goes back to the new table with one reference.
        if (c.replaced) {
            EXPECT_EQ(addrman.LocateAddress(occupant)->reference_count, 1);
        }
        EXPECT_EQ(addrman.CheckAddrman(), 0);
    }
}

TEST_F(AddrManTest, GetAddrHonoursThePercentage)
{
    AddrMan addrman{m_netgroup, true, 0};
    for (int i = 0; i < 3000 && addrman.CountAddresses() < 1000; ++i) addrman.Add({AddrManTestNth(i * 250)}, AddrManTestNth(i * 250));
    ASSERT_EQ(addrman.CountAddresses(), 1000u);
    // The first argument is a maximum count, the second a percentage, and 0 lifts either limit: 23
    // percent of 1000 allows 230, while 150 percent is held to the 1000 there are.
    EXPECT_LE(addrman.GetAddr(0, 23, std::nullopt).size(), 230u);
    EXPECT_EQ(addrman.GetAddr(0, 150, std::nullopt).size(), 1000u);
    EXPECT_EQ(addrman.GetAddr(17, 0, std::nullopt).size(), 17u);
    EXPECT_EQ(addrman.GetAddr(0, 0, NET_IPV6).size(), 0u);
    // A limit of 0 means none here, unlike the zeros given to GetAddr.
    EXPECT_EQ(addrman.CountUsableWithServices(1, 0), 0u);
    EXPECT_EQ(addrman.CountUsableWithServices(1, 10), 10u);
    EXPECT_EQ(addrman.CheckAddrman(), 0);
}

TEST_F(AddrManTest, AttemptsCountOnceBetweenSuccessesAndMarkConnectedRefreshes)
{
    AddrMan addrman{m_netgroup, true, 1};
    const CAddress addr{AddrManTestAddr("8.8.8.8", 8333, ADDRMAN_TEST_NOW - 600)};
    ASSERT_TRUE(addrman.Add({addr}, AddrManTestService("9.9.9.9")));
    addrman.RecordAttempt(addr, true, Now());
    addrman.RecordAttempt(addr, true, Now());
    EXPECT_EQ(addrman.ListEntries(false)[0].first.m_failed_attempts, 1);
    // The stored time is 600 seconds old, under the 20 minute threshold, so it stays. The next
    // call comes 1600 seconds after it and moves it.
    addrman.MarkConnected(addr, Now());
    EXPECT_EQ(addrman.ListEntries(false)[0].first.nTime, ADDRMAN_TEST_NOW - 600) << "within 20 minutes";
    addrman.MarkConnected(addr, NodeSeconds{std::chrono::seconds{ADDRMAN_TEST_NOW + 1000}});
    EXPECT_EQ(addrman.ListEntries(false)[0].first.nTime, ADDRMAN_TEST_NOW + 1000);
    addrman.UpdateServices(addr, 77);
    EXPECT_EQ(addrman.ListEntries(false)[0].first.nServices, 77u);
}

TEST_F(AddrManTest, SelectRespectsTablesAndNetworks)
{
    AddrMan addrman{m_netgroup, true, 1};
    const CAddress addr{AddrManTestAddr("8.8.8.8")};
    ASSERT_TRUE(addrman.Add({addr}, AddrManTestService("9.9.9.9")));
    EXPECT_EQ(addrman.Select().first, addr);
    EXPECT_FALSE(addrman.Select(false, {NET_IPV6}).first.HasUsableBytes());
    EXPECT_EQ(addrman.Select(false, {NET_IPV4}).first, addr);
    // Good takes the address out of the new table, so a new-only Select finds nothing while a
    // plain one still returns it.
    ASSERT_TRUE(addrman.Good(addr));
    EXPECT_FALSE(addrman.Select(true).first.HasUsableBytes()) << "new only, but only tried has entries";
    EXPECT_EQ(addrman.Select().first, addr);
    EXPECT_EQ(addrman.CountAddresses(NET_IPV4, false), 1u);
    EXPECT_EQ(addrman.CountAddresses(NET_IPV6), 0u);
}

// Each public operation of a manager with ratio 1 checks before and after (an inconsistency
// aborts). The full check costs about a millisecond in the sanitizer build, so the first 5,000
// operations run checked at ratio 1 and the rest of the 100,000 are checked every 1,000 operations.
NodeSeconds AddrManTestNow() { return NodeSeconds{std::chrono::seconds{GetTimeSeconds()}}; }

void AddrManTestRandomOperations(AddrMan& addrman, FastRandomContext& rng, std::vector<CService>& known, int ops,
                                 int check_every)
{
    for (int op = 0; op < ops; ++op) {
        // Out of 100: 45 add, 15 Good, 15 attempts, 5 resolve, 5 select, 3 GetAddr, 5 connected
        // and 7 clock steps of 600 seconds. With no known address the draw is an add, since the
        // other branch indexes the list.
        const int kind{static_cast<int>(rng.NextBelow<uint32_t>(100))};
        if (kind < 45 || known.empty()) {
            // A small pool, spread over many groups, so entries meet again: references, collisions,
            // evictions from tried and deletions all happen.
            const CAddress addr{AddrManTestNth(static_cast<int>(rng.NextBelow<uint32_t>(150)) * 251)};
            const CService source{AddrManTestNth(static_cast<int>(rng.NextBelow<uint32_t>(300)) * 997)};
            CAddress announced{addr};
            announced.nTime = GetTimeSeconds() - static_cast<int64_t>(rng.NextBelow<uint32_t>(40 * 86400));
            if (addrman.Add({announced}, source, std::chrono::seconds{rng.NextBelow<uint32_t>(7200)})) known.push_back(addr);
        } else {
            const CService& addr{known[rng.NextBelow<size_t>(known.size())]};
            if (kind < 60) {
                addrman.Good(addr, AddrManTestNow());
            } else if (kind < 75) {
                addrman.RecordAttempt(addr, rng.NextBits(1), AddrManTestNow());
            } else if (kind < 80) {
                addrman.ResolveCollisions();
            } else if (kind < 85) {
                addrman.Select(rng.NextBits(1));
            } else if (kind < 88) {
                addrman.GetAddr(23, 0, std::nullopt);
            } else if (kind < 93) {
                addrman.MarkConnected(addr, AddrManTestNow());
            } else {
                SetMockTime(GetTimeSeconds() + 600);
            }
        }
        // Step 0 is checked but the last steps are not, so the caller checks again afterwards. A
        // failed ASSERT leaves only this helper, not the calling test.
        if (op % check_every == 0) {
            ASSERT_EQ(addrman.CheckAddrman(), 0);
        }
    }
}

TEST_F(AddrManTest, RandomOperationsKeepTheManagerConsistent)
{
    FastRandomContext rng{true};
    std::vector<CService> known;
    AddrMan checked{m_netgroup, true, 1};
    AddrManTestRandomOperations(checked, rng, known, 5000, 1000);
    EXPECT_EQ(checked.CheckAddrman(), 0);
    // The second manager starts empty, so addresses known to the first must not be drawn for it.
    // The clock and the random stream simply run on.
    known.clear();
    AddrMan addrman{m_netgroup, true, 0};
    AddrManTestRandomOperations(addrman, rng, known, 100000, 1000);
    EXPECT_EQ(addrman.CheckAddrman(), 0);
    // Guards against a run that stays consistent only because nothing ever reached the tried
    // table.
    EXPECT_GT(addrman.CountAddresses(std::nullopt, false), 0u);
}

} // namespace
