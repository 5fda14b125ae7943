// DNS seeding with a scripted resolver on a network whose seed hosts the test names, the fixed-seed format with
// bytes built here, and the address-fetch queue.

#include <connman/outbound_test_util.h>
#include <net/net_test_util.h>

#include <addrman.h>
#include <chainparams.h>
#include <net.h>
#include <netbase.h>
#include <netgroup.h>
#include <streams.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <set>
#include <thread>

using namespace connman_test;
using namespace outbound_test;

namespace {

// Bits 0, 3 and 28. The expected DNS queries carry the same value in hex as their "x10000009."
// prefix, so the literal and those strings must change together.
constexpr uint64_t SEED_FLAGS{0x10000009};
// Every age the tests check is measured from this mocked time, so the bounds do not drift with the
// real clock.
constexpr int64_t SEEDS_MOCK_NOW{1'800'000'000};
const std::vector<std::string> SEED_HOSTS{"one.seed.test", "two.seed.test", "three.seed.test", "four.seed.test",
                                          "five.seed.test"};

// Passes the host list through the signet options, so the test knows exactly which names the
// seeding thread can ask for.
std::unique_ptr<const CChainParams> SeededSignet()
{
    CChainParams::SigNetOptions options;
    options.seeds = SEED_HOSTS;
    return CChainParams::CreateSignet(options);
}

/** A manager on a network with five seed hosts; its "dnsseed" thread is run by the test. */
class DnsSeeds : public ThreadedLogCapture
{
protected:
    // Declared before the manager, which is built from *m_params, m_netgroup and m_addrman.
    // Members are destroyed in reverse order, so these three outlive m_connman.
    std::unique_ptr<const CChainParams> m_params{SeededSignet()};
    TempDataDir m_datadir;
    NetGroupManager m_netgroup{std::vector<bool>{}};
    AddrMan m_addrman{m_netgroup, /*deterministic=*/true, /*consistency_check_ratio=*/0};
    RecordingEvents m_events;
    // The two 64-bit seeds are drawn anew in each run, so no expectation may depend on them.
    RecordingConnman m_connman{FastRandomContext{}.Next64(), FastRandomContext{}.Next64(), m_addrman, m_netgroup,
                               *m_params, /*network_active=*/true, m_datadir.m_args};
    // Must be joined before it is destroyed, since destroying a joinable std::thread ends the
    // process. TearDown does that.
    std::thread m_thread;

    void SetUp() override
    {
        ThreadedLogCapture::SetUp();
        SetMockTime(std::chrono::seconds{SEEDS_MOCK_NOW});
        m_connman.ApplyOptions(TestOptions(m_events));
    }
    // Interrupting comes before joining, or a thread still waiting between seeds would hold up the
    // join. The clock and the log capture are restored last, when the thread can no longer use
    // them.
    void TearDown() override
    {
        m_connman.InterruptThreads();
        if (m_thread.joinable()) m_thread.join();
        SetMockTime(0);
        ThreadedLogCapture::TearDown();
    }
    // Returns at once, so tests follow the thread through its log lines. Call it once per test:
    // assigning to a thread that is still joinable ends the process.
    void Run()
    {
        m_thread = std::thread{[this] { m_connman.ThreadDNSAddressSeed(); }};
    }
    /** `count` usable addresses with the seed services, each from its own source group. */
    void FillAddressBook(size_t count)
    {
        // Adding an address need not raise the count, as addrman may refuse one whose table
        // position is taken. The loop therefore runs on the count reached and not on i.
        for (uint32_t i = 0; m_addrman.CountUsableWithServices(SEED_FLAGS, count) < count; ++i) {
            // Bounds the loop to 20 attempts per wanted address. A failure here leaves this helper
            // but not the test that called it.
            ASSERT_LT(i, 20 * count);
            in_addr a{}, source{};
            a.s_addr = htonl((uint32_t{24} << 24) | i);
            source.s_addr = htonl((uint32_t{25} << 24) | (i << 8));
            m_addrman.Add({CAddress{CService{a, 8333}, SEED_FLAGS, SEEDS_MOCK_NOW - 3600}}, CNetAddr{source});
        }
    }
    /** The resolver's answers: each host's query gives one address of its own, except `silent`. */
    static std::map<std::string, std::vector<CNetAddr>> Answers(const std::string& silent = "")
    {
        std::map<std::string, std::vector<CNetAddr>> table;
        for (size_t i = 0; i < SEED_HOSTS.size(); ++i) {
            // A silent host gets no table entry. The default empty name equals no host, so then
            // all five answer.
            if (SEED_HOSTS[i] == silent) continue;
            table["x10000009." + SEED_HOSTS[i]] = {net_test::V4("26.0.0." + ToString(i + 1)),
                                                   net_test::V4("26.1.0." + ToString(i + 1))};
        }
        return table;
    }
};

TEST_F(DnsSeeds, EmptyAddressBookQueriesEverySeedAtOnce)
{
    ScriptedResolver resolver{Answers(/*silent=*/"four.seed.test")};
    Run();
    // Four of the five hosts answer with two addresses each, which makes 8. The line also marks
    // the point from which the lookups can be compared.
    ASSERT_TRUE(WaitForLog("8 addresses found from DNS seeds"));
    // Sets make the comparison independent of the order in which the hosts were asked.
    std::set<std::string> queried;
    for (const std::string& q : resolver.Lookups()) queried.insert(q);
    std::set<std::string> expected;
    for (const std::string& host : SEED_HOSTS) expected.insert("x10000009." + host);
    EXPECT_EQ(queried, expected);
    EXPECT_EQ(CountLogged("Waiting"), 0U);
    // The seed without answers is left to an address fetch.
    EXPECT_EQ(m_connman.AddrFetches(), std::vector<std::string>{"four.seed.test"});

    const std::vector<CAddress> learned{m_addrman.GetAddr(0, 0, std::nullopt, /*filtered=*/false)};
    ASSERT_EQ(learned.size(), 8U);
    for (const CAddress& addr : learned) {
        EXPECT_EQ(addr.nServices, SEED_FLAGS);
        EXPECT_EQ(addr.GetPort(), m_params->DefaultPort());
        // The seeds' addresses are dated between three and seven days back, not at the current
        // time.
        EXPECT_LE(addr.nTime, SEEDS_MOCK_NOW - 3 * 86400);
        EXPECT_GT(addr.nTime, SEEDS_MOCK_NOW - 7 * 86400);
    }
}

TEST_F(DnsSeeds, NameProxyTurnsEverySeedIntoAnAddressFetch)
{
    ScriptedResolver resolver{Answers()};
    RecordingSocks5 socks;
    ASSERT_TRUE(SetNameProxyInfo(socks.AsProxy()));
    Run();
    ASSERT_TRUE(WaitForLog("0 addresses found from DNS seeds"));
    // Looks for the seed prefix instead of requiring an empty list, so a lookup of some other name
    // would not fail the test.
    for (const std::string& q : resolver.Lookups()) EXPECT_FALSE(q.starts_with("x10000009.")) << q;
    const std::vector<std::string> fetches{m_connman.AddrFetches()};
    // Compared as sets because the order of the fetches is not part of the expectation.
    EXPECT_EQ(std::set<std::string>(fetches.begin(), fetches.end()),
              std::set<std::string>(SEED_HOSTS.begin(), SEED_HOSTS.end()));
}

TEST_F(DnsSeeds, SomeUsableAddressesMeanBatchesOfThreeElevenSecondsApart)
{
    ScriptedResolver resolver{Answers()};
    FillAddressBook(500);
    Run();
    ASSERT_TRUE(WaitForLog("Waiting 11 seconds before querying DNS seeds."));
    EXPECT_TRUE(resolver.Lookups().empty());
    // The second waiting line appears after the first batch, so at that point three of the five
    // hosts have been asked. The 30-second allowance has to exceed the 11-second pause.
    ASSERT_TRUE(WaitUntilLogged("Waiting 11 seconds before querying DNS seeds.", 2, std::chrono::seconds{30}));
    EXPECT_EQ(resolver.Lookups().size(), 3U);
    EXPECT_EQ(CountLogged("Loading addresses from DNS seed"), 3U);
}

TEST_F(DnsSeeds, ManyUsableAddressesWaitLongAndStopOnceTwoPeersConnect)
{
    ScriptedResolver resolver{Answers()};
    FillAddressBook(1000);
    Run();
    ASSERT_TRUE(WaitForLog("Waiting 300 seconds before querying DNS seeds."));
    for (uint8_t g = 1; g <= 2; ++g) {
        m_connman.AddTestNode(*MakeSocketlessNode(m_connman, RoutableV4(g), ConnectionType::OUTBOUND_FULL_RELAY));
    }
    // The allowance is 30 seconds against an announced wait of 300, so the thread has to notice
    // the two peers during the wait and not at its end.
    ASSERT_TRUE(WaitForLog("P2P peers available. Skipped DNS seeding.", std::chrono::seconds{30}));
    EXPECT_TRUE(resolver.Lookups().empty());
}

/** Fixed-seed bytes: BIP155 services one after the other. */
std::vector<uint8_t> FixedSeedBytes(const std::vector<CService>& services)
{
    // No count precedes the records, so a reader has to go on until the bytes run out. The V2
    // address form is needed for the onion service, which does not fit the older 16-byte form.
    DataStream stream;
    for (const CService& service : services) stream << CNetAddr::V2(service);
    const auto* begin{reinterpret_cast<const uint8_t*>(stream.data())};
    return {begin, begin + stream.size()};
}

TEST(FixedSeeds, ConvertedInOrderWithSeedServicesAndAges)
{
    SetMockTime(std::chrono::seconds{SEEDS_MOCK_NOW});
    const std::vector<CService> services{CService{net_test::V4("27.1.2.3"), 8333},
                                         CService{net_test::V6("2a02:1::5"), 18333},
                                         CService{net_test::Named(net_test::ONION_NAME), 9999}};
    const std::vector<CAddress> seeds{ConvertSeeds(FixedSeedBytes(services))};
    ASSERT_EQ(seeds.size(), services.size());
    for (size_t i = 0; i < seeds.size(); ++i) {
        EXPECT_EQ(static_cast<const CService&>(seeds[i]), services[i]);
        EXPECT_EQ(seeds[i].nServices, SEED_FLAGS);
        // Fixed seeds are dated 7 to 14 days back, so they look older than the addresses learned
        // from DNS seeds.
        EXPECT_LE(seeds[i].nTime, SEEDS_MOCK_NOW - 7 * 86400);
        EXPECT_GT(seeds[i].nTime, SEEDS_MOCK_NOW - 14 * 86400);
    }
    EXPECT_TRUE(ConvertSeeds({}).empty());
    // A truncated record is the stream's failure.
    std::vector<uint8_t> truncated{FixedSeedBytes({services[0]})};
    // Removes half of the two-byte port that ends the record.
    truncated.pop_back();
    EXPECT_THROW(ConvertSeeds(truncated), std::ios_base::failure);
    // This test has no fixture to restore the clock.
    SetMockTime(0);
}

TEST_F(DnsSeeds, FixedSeedsOnlyForNetworksWithoutAddresses)
{
    FillAddressBook(1); // IPv4 has an address now
    const std::unordered_set<Network> missing{m_connman.ReachableNetworksWithoutAddresses()};
    EXPECT_FALSE(missing.contains(NET_IPV4));
    EXPECT_TRUE(missing.contains(NET_IPV6));
    EXPECT_TRUE(missing.contains(NET_ONION));
    EXPECT_FALSE(missing.contains(NET_INTERNAL));
    const std::vector<CService> services{CService{net_test::V4("27.1.2.3"), 8333},
                                         CService{net_test::V6("2a02:1::5"), 8333},
                                         CService{net_test::V6("2a03:1::5"), 8333}};
    // The IPv4 service is in the bytes but not in the missing set, so two of the three seeds are
    // added.
    m_connman.AddFixedSeeds(FixedSeedBytes(services), missing, /*after_timeout=*/true);
    EXPECT_TRUE(WaitForLog("Adding fixed seeds as 60 seconds have passed and addrman is empty for at least one "
                           "reachable network"));
    EXPECT_TRUE(WaitForLog("Added 2 fixed seeds from reachable networks."));
    EXPECT_EQ(m_addrman.CountAddresses(NET_IPV6), 2U);
    EXPECT_EQ(m_addrman.CountAddresses(NET_IPV4), 1U);
}

TEST_F(DnsSeeds, AddressFetchWithoutAFreeSlotIsDropped)
{
    m_connman.MakeOutboundSemaphore();
    // Each grant holds one slot for as long as it stays in this vector.
    std::vector<SemaphoreGrant> all;
    while (m_connman.OutboundSemaphore()->FreeSlots() > 0) all.emplace_back(*m_connman.OutboundSemaphore(), true);
    m_connman.QueueAddrFetch("first.test");
    m_connman.QueueAddrFetch("second.test");
    // Takes "first.test" off the queue before finding no free slot and does not put it back, so
    // "second.test" alone remains.
    m_connman.OpenNextAddrFetch();
    EXPECT_EQ(m_connman.OpenedCount(), 0U);
    EXPECT_EQ(m_connman.AddrFetches(), std::vector<std::string>{"second.test"});
    // Destroying one grant frees one slot, enough for the next fetch.
    all.pop_back();
    m_connman.OpenNextAddrFetch();
    ASSERT_EQ(m_connman.OpenedCount(), 1U);
    EXPECT_EQ(m_connman.Opened()[0].dest, "second.test");
    EXPECT_EQ(m_connman.Opened()[0].type, ConnectionType::ADDR_FETCH);
    EXPECT_TRUE(m_connman.Opened()[0].use_v2);
}

} // namespace
