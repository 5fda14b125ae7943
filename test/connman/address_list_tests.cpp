// The connection manager's address lists: the "getaddr" answer cached per local endpoint, the ban and
// discouragement filter of every list, and the AS map's coverage check at start.

#include <connman/connman_test_util.h>
#include <net/asmap_test_util.h>
#include <util/logging_test_util.h>

#include <addrman.h>
#include <banman.h>
#include <net.h>
#include <netgroup.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace connman_test;

namespace {

// Fixed clock of the cache tests: addresses are stamped relative to it, and the expiry steps add
// hours to it.
constexpr int64_t ADDR_LIST_NOW{1'700'000'000};

// Tries the text as IPv4 first and falls back to IPv6. Text that is neither records a test failure
// but still returns an address built from the zeroed buffer, so the caller goes on.
CService AddrListService(const std::string& text)
{
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return CService{CNetAddr{v4}, 8333};
    in6_addr v6{};
    EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), &v6), 1) << text;
    return CService{CNetAddr{v6}, 8333};
}

/** `count` routable IPv4 addresses, each in a /16 of its own, seen an hour ago. */
std::vector<CAddress> AddrListBook(size_t count)
{
    std::vector<CAddress> addrs;
    for (size_t i = 0; i < count; ++i) {
        addrs.emplace_back(AddrListService(std::to_string(20 + i / 250) + "." + std::to_string(i % 250) + ".7.1"),
                           NODE_NETWORK, ADDR_LIST_NOW - 3600);
    }
    return addrs;
}

// Compares lists by address and port alone: order, services and times are dropped.
std::set<CService> AddrListSet(const std::vector<CAddress>& addrs) { return {addrs.begin(), addrs.end()}; }

/** A manager over an address book and a ban list, with an optional AS map; its threads run only after Start. */
struct AddrListSetup {
    // The declaration order matters: the address book and the manager are built from the members
    // above them. Destruction runs in reverse, so the nodes go first and the data directory last.
    TempDataDir m_datadir;
    NetGroupManager m_netgroup;
    AddrMan m_addrman{m_netgroup, /*deterministic=*/true, /*consistency_check_ratio=*/0};
    BanMan m_banman{m_datadir.NetDir() / "banlist", nullptr, 86400};
    RecordingEvents m_events;
    CScheduler m_scheduler;
    TestConnman m_connman{1, 2, m_addrman, m_netgroup, CurrentChainParams(), /*network_active=*/true,
                          m_datadir.m_args};
    std::vector<std::unique_ptr<CNode>> m_nodes;

    explicit AddrListSetup(std::vector<bool> asmap = {}, bool with_banman = true) : m_netgroup{std::move(asmap)}
    {
        m_connman.ApplyOptions(Options(with_banman));
    }
    ~AddrListSetup()
    {
        // The threads are told to stop before they are joined, and nodes are stopped once no
        // thread can use them. All of this happens while the members the manager refers to are
        // still alive.
        m_connman.InterruptThreads();
        m_connman.JoinThreads();
        m_connman.StopNodes();
    }
    CConnman::Options Options(bool with_banman = true)
    {
        CConnman::Options options{TestOptions(m_events)};
        // The ban list exists in either case; this pointer decides whether the manager consults
        // it.
        if (with_banman) options.m_banman = &m_banman;
        return options;
    }
    /** An inbound node that reached us through the local endpoint `endpoint_key`. */
    CNode& Inbound(uint64_t endpoint_key)
    {
        // The node has no socket and is not added to the manager; m_nodes owns it. Every node made
        // here has the same remote address, so the endpoint key is what tells two peers apart.
        m_nodes.push_back(std::make_unique<CNode>(m_connman.NextNodeId(), nullptr,
                                                  CAddress{AddrListService("1.2.3.4"), NODE_NONE}, 0, 0, CService{},
                                                  "", ConnectionType::INBOUND, /*inbound_onion=*/false,
                                                  endpoint_key));
        return *m_nodes.back();
    }
};

using AddressLists = NetLogged;

TEST_F(AddressLists, PeersThroughOneEndpointShareAListUntilItExpires)
{
    SetMockTime(ADDR_LIST_NOW);
    AddrListSetup setup;
    setup.m_addrman.Add(AddrListBook(200), AddrListService("9.9.9.9"));
    const size_t book{setup.m_addrman.CountAddresses()}; // a few share a slot of the book
    ASSERT_GT(book, 150u);
    CNode& first{setup.Inbound(1)};
    CNode& second{setup.Inbound(1)};
    CNode& elsewhere{setup.Inbound(2)};

    const std::vector<CAddress> cached{setup.m_connman.CachedAddressesFor(first, 1000, 23)};
    // The 23 percent is rounded down: a book of 190 gives 4370 / 100 = 43 addresses.
    EXPECT_EQ(cached.size(), book * 23 / 100);
    EXPECT_EQ(setup.m_connman.CachedAddressesFor(second, 1000, 23), cached);
    // The limits only shape a list that is built.
    EXPECT_EQ(setup.m_connman.CachedAddressesFor(second, 5, 1), cached);
    const std::vector<CAddress> other{setup.m_connman.CachedAddressesFor(elsewhere, 1000, 23)};
    EXPECT_EQ(other.size(), cached.size());
    // The sets are compared, so a list with the same addresses in another order would fail here.
    EXPECT_NE(AddrListSet(other), AddrListSet(cached));

    // A ban after the list was built leaves the list as it is until it expires.
    setup.m_banman.Ban(cached[0]);
    // The lifetime is pinned from both sides: one second short of 21 hours the list must still be
    // the old one, and one second past 27 hours it must have been replaced.
    SetMockTime(ADDR_LIST_NOW + 21 * 3600 - 1);
    EXPECT_EQ(setup.m_connman.CachedAddressesFor(first, 1000, 23), cached);
    SetMockTime(ADDR_LIST_NOW + 27 * 3600 + 1);
    const std::vector<CAddress> rebuilt{setup.m_connman.CachedAddressesFor(first, 1000, 23)};
    // The percentage is taken of one address fewer, the banned one. With 190 in the book that is
    // 189 * 23 / 100 = 43.
    EXPECT_EQ(rebuilt.size(), (book - 1) * 23 / 100);
    EXPECT_NE(AddrListSet(rebuilt), AddrListSet(cached));
    EXPECT_FALSE(AddrListSet(rebuilt).contains(cached[0]));
    EXPECT_EQ(setup.m_connman.CachedAddressesFor(second, 1000, 23), rebuilt);
}

TEST_F(AddressLists, BannedAndDiscouragedAddressesAreLeftOut)
{
    struct Case {
        const char* name;
        bool with_banman;
        size_t expected;
    };
    for (const Case& c : std::vector<Case>{{"with a ban list", true, 8}, {"without one", false, 10}}) {
        SCOPED_TRACE(c.name);
        SetMockTime(ADDR_LIST_NOW);
        AddrListSetup setup{{}, c.with_banman};
        const std::vector<CAddress> book{AddrListBook(10)};
        setup.m_addrman.Add(book, AddrListService("9.9.9.9"));
        ASSERT_EQ(setup.m_addrman.CountAddresses(), book.size());
        // Both entries are made even in the case without a ban list, where all 10 addresses must
        // still be listed.
        setup.m_banman.Ban(book[3]);
        setup.m_banman.DiscourageAddress(book[7]);
        // Zero for both limits means no limit, as the 10 of 10 in the second case shows.
        const std::set<CService> listed{AddrListSet(setup.m_connman.CollectAddresses(0, 0, std::nullopt))};
        EXPECT_EQ(listed.size(), c.expected);
        EXPECT_EQ(listed.contains(book[3]), !c.with_banman);
        EXPECT_EQ(listed.contains(book[7]), !c.with_banman);
        EXPECT_EQ(AddrListSet(setup.m_connman.CachedAddressesFor(setup.Inbound(1), 0, 0)), listed);
    }
}

TEST_F(AddressLists, StartChecksTheAsMapOverTheClearnetAddressesOfTheBook)
{
    const uint8_t ipv4_20[16]{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 20};
    const uint8_t ipv6_2a01[16]{0x2a, 0x01};
    const std::vector<bool> asmap{asmap_test::BuildAsmap({{asmap_test::PrefixOf(ipv4_20, 104), 64512},
                                                          {asmap_test::PrefixOf(ipv6_2a01, 16), 64513}})};
    AddrListSetup setup{asmap};
    std::vector<CAddress> book;
    for (const char* text : {"20.1.0.1", "20.2.0.1", "21.1.0.1", "2a01:4f8::1", "2a01:4f9::1", "20.3.0.1"}) {
        book.emplace_back(AddrListService(text), NODE_NETWORK, GetTime<std::chrono::seconds>().count() - 3600);
    }
    CNetAddr onion;
    ASSERT_TRUE(onion.SetFromSpecialName("pg6mmjiyjmcrsslvykfwnntlaru7p5svn6y2ymmju6nubxndf4pscryd.onion"));
    book.emplace_back(CService{onion, 8333}, NODE_NETWORK, GetTime<std::chrono::seconds>().count() - 3600);
    setup.m_addrman.Add(book, AddrListService("9.9.9.9"));
    ASSERT_EQ(setup.m_addrman.CountAddresses(), book.size());
    setup.m_banman.Ban(book[5]);

    ASSERT_TRUE(setup.m_connman.Start(setup.m_scheduler, setup.Options()));
    EXPECT_TRUE(Logged("ASMap Health Check: 5 clearnet peers are mapped to 2 ASNs with 1 peers being unmapped"));
}

TEST_F(AddressLists, StartWithoutAnAsMapChecksNothing)
{
    AddrListSetup setup;
    ASSERT_TRUE(setup.m_connman.Start(setup.m_scheduler, setup.Options()));
    EXPECT_FALSE(Logged("ASMap Health Check"));
}

} // namespace
