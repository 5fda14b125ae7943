/*
 * Runs the port mapping thread against scripted gateways and checks what it asks for, announces
 * and logs, and how long it then waits. The fixture replaces the network, discovery and sleep
 * hooks; a PcpResponder plays the PCP or NAT-PMP router and FakeUpnpGateway the UPnP one. Tests
 * set the fields, call StartPortMapping with the UPnP and PCP switches, wait for a number of
 * sleeps as the sign of progress, and mostly stop the thread before reading results. Requested
 * waits are recorded, so intervals of minutes can be checked without sitting through them.
 */
#include <mapport.h>

#include <clientversion.h>
#include <net/net_test_util.h>
#include <net/pcp_responder.h>
#include <util/logging_test_util.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

using namespace std::chrono_literals;
using namespace pcp_test;

namespace {

constexpr uint16_t MAPPORT_TEST_PORT{18555};

/** What the scripted UPnP gateway was asked. */
struct FakeUpnpLog {
    // The mapping thread writes this log while a test may read it, so both sides take the lock
    // unless the thread has been joined. The log is shared because a gateway object lives only as
    // long as its holder keeps it, and the entries are read afterwards.
    std::mutex mutex;
    int external_queries{0};
    std::vector<std::vector<std::string>> adds;
    std::vector<std::string> deletes;
};

class FakeUpnpGateway final : public UpnpGateway
{
public:
    FakeUpnpGateway(std::shared_ptr<FakeUpnpLog> log, int add_result) : m_log{std::move(log)}, m_add_result{add_result} {}
    std::string LanAddress() const override { return "192.168.1.5"; }
    int GetExternalIPAddress(std::string& address) override
    {
        std::lock_guard lock{m_log->mutex};
        ++m_log->external_queries;
        address = "203.0.113.9";
        return 0;
    }
    int AddPortMapping(const std::string& ext, const std::string& in, const std::string& client,
                       const std::string& desc) override
    {
        std::lock_guard lock{m_log->mutex};
        m_log->adds.push_back({ext, in, client, desc});
        return m_add_result;
    }
    int DeletePortMapping(const std::string& ext) override
    {
        std::lock_guard lock{m_log->mutex};
        m_log->deletes.push_back(ext);
        return 0;
    }
    std::string ErrorText(int code) const override { return code == 718 ? "ConflictInMappingEntry" : "?"; }

private:
    std::shared_ptr<FakeUpnpLog> m_log;
    int m_add_result;
};

class MapportTest : public GlobalLogger
{
protected:
    // Guards the fields that the hooks touch on the mapping thread. Tests may set them without it
    // only while no mapping thread runs.
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<std::chrono::milliseconds> m_sleeps;
    // Number of coming sleeps that return at once. With 0 the thread halts in its first sleep,
    // which leaves a single pass to inspect.
    int m_sleeps_to_pass{0};
    std::vector<CService> m_found;
    bool m_discover{true};
    std::optional<CNetAddr> m_gateway4;
    bool m_upnp_present{true};
    int m_upnp_add_result{0};
    std::shared_ptr<FakeUpnpLog> m_upnp{std::make_shared<FakeUpnpLog>()};

    void SetUp() override
    {
        GlobalLogger::SetUp();
        m_logger.EnableCategoryFlags(VNLog::NET);
        PortMappingHooks hooks;
        hooks.listen_port = [] { return MAPPORT_TEST_PORT; };
        hooks.discover = [this] {
            std::lock_guard lock{m_mutex};
            return m_discover;
        };
        hooks.address_found = [this](const CService& s) {
            std::lock_guard lock{m_mutex};
            m_found.push_back(s);
        };
        hooks.default_gateway = [this](Network net) -> std::optional<CNetAddr> {
            std::lock_guard lock{m_mutex};
            return net == NET_IPV4 ? m_gateway4 : std::nullopt;
        };
        hooks.local_addresses = [] { return std::vector<CNetAddr>{}; };
        hooks.find_upnp_gateway = [this]() -> std::unique_ptr<UpnpGateway> {
            std::lock_guard lock{m_mutex};
            if (!m_upnp_present) return nullptr;
            return std::make_unique<FakeUpnpGateway>(m_upnp, m_upnp_add_result);
        };
        // Every wait is recorded; the first few pass at once, later ones last until the interrupt.
        hooks.sleep = [this](std::chrono::milliseconds d) {
            {
                // The lock must be gone before the real wait below, otherwise WaitForSleeps and
                // the other hooks would stand still until it ended. The uncapped duration is
                // recorded, so a test sees 20 minutes though the wait stops at 30 seconds.
                std::lock_guard lock{m_mutex};
                m_sleeps.push_back(d);
                m_cv.notify_all();
                if (m_sleeps_to_pass > 0) {
                    --m_sleeps_to_pass;
                    return true;
                }
            }
            return PortMappingInterruptibleSleep(std::min<std::chrono::milliseconds>(d, 30s));
        };
        SetPortMappingHooks(std::move(hooks));
    }
    void TearDown() override
    {
        // The hooks hold this fixture's address, so the thread has to be interrupted and joined
        // before they are replaced and the fixture goes away. Tests that called Finish already
        // come through here again, so stopping twice must work.
        InterruptPortMapping();
        StopPortMapping();
        SetPortMappingHooks({});
        GlobalLogger::TearDown();
    }

    /** Waits until the thread has begun `n` sleeps; false after 20 seconds. */
    bool WaitForSleeps(size_t n)
    {
        std::unique_lock lock{m_mutex};
        return m_cv.wait_for(lock, 20s, [&] { return m_sleeps.size() >= n; });
    }
    void Finish()
    {
        // Interrupt first, since the join would otherwise sit out the current sleep. Once both
        // calls are done, m_sleeps and the UPnP log can be read without a lock.
        InterruptPortMapping();
        StopPortMapping();
    }
    std::vector<CService> Found()
    {
        std::lock_guard lock{m_mutex};
        return m_found;
    }
    size_t UpnpAdds()
    {
        std::lock_guard lock{m_upnp->mutex};
        return m_upnp->adds.size();
    }
};

} // namespace

TEST_F(MapportTest, PcpRenewsBetweenHalfAndFiveEighthsOfTheLifetime)
{
    PcpResponder gw{[](const Bytes& req) { return PcpGateway(req, 0, 2400); }};
    m_gateway4 = gw.Address();
    // Three waits pass and the fourth holds the thread, so there are four requests: the first
    // mapping and three renewals.
    m_sleeps_to_pass = 3;
    StartPortMapping(false, true);
    ASSERT_TRUE(WaitForSleeps(4));
    EXPECT_TRUE(IsPortMappingEnabled(PortMapProtocol::Pcp));
    EXPECT_FALSE(IsPortMappingEnabled(PortMapProtocol::Upnp));
    Finish();

    ASSERT_EQ(m_sleeps.size(), 4u);
    for (const auto d : m_sleeps) {
        // A lifetime of 2400 s gives the window: half is 1200 and five eighths is 1500, the upper
        // end excluded.
        EXPECT_GE(d, 1200s);
        EXPECT_LT(d, 1500s);
    }
    EXPECT_NE(m_sleeps[0], m_sleeps[1]); // drawn afresh each time
    const std::vector<Bytes> reqs{gw.Requests()};
    ASSERT_EQ(reqs.size(), 4u);
    for (const Bytes& r : reqs) {
        // The offsets follow the PCP layout: lifetime at 4 in the 24-byte header, then the MAP
        // data with its 12-byte nonce at 24 and the internal port at 40. A renewal must repeat the
        // nonce, or the gateway would not take it as the same mapping.
        EXPECT_EQ(GetBE32(r, 4), 2400u);
        EXPECT_TRUE(std::equal(r.begin() + 24, r.begin() + 36, reqs[0].begin() + 24)); // one nonce per pass
        EXPECT_EQ(GetBE16(r, 40), MAPPORT_TEST_PORT);
    }
    const std::vector<CService> found{Found()};
    ASSERT_EQ(found.size(), 4u);
    EXPECT_EQ(found[0].AddressPortText(), "203.0.113.7:18555");
    EXPECT_TRUE(Logged("portmap: gateway [IPv4]: " + gw.Address().AddressText()));
    EXPECT_TRUE(Logged("portmap: Added mapping pcp:203.0.113.7:18555 -> "));
    EXPECT_TRUE(Logged("portmap: Could not determine IPv6 default gateway"));
}

TEST_F(MapportTest, ImpossiblyShortLifetimeEndsThePass)
{
    // The gateway reports success, and it is the 20 s lifetime alone that turns the pass into a
    // failure.
    PcpResponder gw{[](const Bytes& req) { return PcpGateway(req, 0, 20); }};
    m_gateway4 = gw.Address();
    m_discover = false;
    StartPortMapping(false, true);
    ASSERT_TRUE(WaitForSleeps(1));
    Finish();
    EXPECT_TRUE(Logged("[net:warning] portmap: Got impossibly short mapping lifetime of 20 seconds"));
    EXPECT_EQ(m_sleeps[0], std::chrono::milliseconds{5min}); // a failed pass: retry later
    EXPECT_EQ(gw.Requests().size(), 1u);
    // The mapping was granted, but without discovery its address is not announced.
    EXPECT_TRUE(Logged("portmap: Added mapping pcp:203.0.113.7:18555"));
    EXPECT_TRUE(Found().empty());
}

TEST_F(MapportTest, NatpmpOnlyRouterIsMappedThroughNatpmp)
{
    PcpResponder gw{[](const Bytes& req) { return NatpmpGateway(req); }};
    m_gateway4 = gw.Address();
    StartPortMapping(false, true);
    ASSERT_TRUE(WaitForSleeps(1));
    Finish();
    EXPECT_TRUE(Logged("portmap: Got unsupported PCP version response, falling back to NAT-PMP"));
    EXPECT_TRUE(Logged("portmap: Added mapping natpmp:203.0.113.7:18555 -> "));
    EXPECT_GE(m_sleeps[0], 1200s);
    EXPECT_LT(m_sleeps[0], 1500s);
    const std::vector<CService> found{Found()};
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].AddressPortText(), "203.0.113.7:18555");
}

TEST_F(MapportTest, NoGatewaySendsNothingAndRetriesLater)
{
    StartPortMapping(false, true);
    ASSERT_TRUE(WaitForSleeps(1));
    Finish();
    EXPECT_TRUE(Logged("portmap: Could not determine IPv4 default gateway"));
    EXPECT_TRUE(Logged("portmap: Could not determine IPv6 default gateway"));
    EXPECT_EQ(m_sleeps[0], std::chrono::milliseconds{5min});
}

TEST_F(MapportTest, NoResourcesIsExplained)
{
    PcpResponder gw{[](const Bytes& req) { return PcpGateway(req, 8); }};
    m_gateway4 = gw.Address();
    StartPortMapping(false, true);
    ASSERT_TRUE(WaitForSleeps(1));
    Finish();
    EXPECT_TRUE(Logged("[net:warning] portmap: At least one mapping failed because of a NO_RESOURCES error."));
    EXPECT_EQ(m_sleeps[0], std::chrono::milliseconds{5min});
    EXPECT_TRUE(Found().empty());
}

TEST_F(MapportTest, UpnpMapsAnnouncesRenewsAndDeletes)
{
    StartPortMapping(true, false);
    ASSERT_TRUE(WaitForSleeps(1));
    Finish();
    EXPECT_EQ(m_sleeps[0], std::chrono::milliseconds{20min});
    const std::vector<CService> found{Found()};
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].AddressPortText(), "203.0.113.9:18555");
    EXPECT_TRUE(Logged("UPnP: ExternalIPAddress = 203.0.113.9"));
    ASSERT_EQ(m_upnp->adds.size(), 1u);
    EXPECT_EQ(m_upnp->adds[0], (std::vector<std::string>{"18555", "18555", "192.168.1.5", "Orrindel " + FullVersionString()}));
    EXPECT_TRUE(Logged("UPnP Port Mapping successful."));
    EXPECT_EQ(m_upnp->deletes, std::vector<std::string>{"18555"});
    EXPECT_TRUE(Logged("UPNP_DeletePortMapping() returned: 0"));
}

TEST_F(MapportTest, UpnpWithoutDiscoveryStillMaps)
{
    m_discover = false;
    StartPortMapping(true, false);
    ASSERT_TRUE(WaitForSleeps(1));
    Finish();
    // The external address is only wanted for announcing, so without discovery it is not asked
    // for, while the mapping itself goes ahead.
    EXPECT_EQ(m_upnp->external_queries, 0);
    EXPECT_TRUE(Found().empty());
    EXPECT_EQ(m_upnp->adds.size(), 1u);
}

TEST_F(MapportTest, UpnpFailuresRetryLater)
{
    m_upnp_add_result = 718;
    StartPortMapping(true, false);
    ASSERT_TRUE(WaitForSleeps(1));
    Finish();
    EXPECT_TRUE(Logged("AddPortMapping(18555, 18555, 192.168.1.5) failed with code 718 (ConflictInMappingEntry)"));
    EXPECT_EQ(m_sleeps[0], std::chrono::milliseconds{5min});
    EXPECT_EQ(m_upnp->deletes.size(), 1u);

    // Without clearing, WaitForSleeps(1) would return at once on the first run's entry and the
    // checks would read its old lines. The thread is joined, so no lock is needed.
    m_lines.clear();
    m_sleeps.clear();
    m_upnp_present = false;
    StartPortMapping(true, false);
    ASSERT_TRUE(WaitForSleeps(1));
    Finish();
    EXPECT_TRUE(Logged("No valid UPnP IGDs found"));
    EXPECT_EQ(m_sleeps[0], std::chrono::milliseconds{5min});
}

TEST_F(MapportTest, SwitchingProtocols)
{
    // Nothing enabled and nothing running: no thread.
    StartPortMapping(false, false);
    EXPECT_FALSE(IsPortMappingEnabled(PortMapProtocol::Pcp));
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(m_sleeps.empty());

    PcpResponder gw{[](const Bytes& req) { return PcpGateway(req); }};
    m_gateway4 = gw.Address();
    StartPortMapping(false, true);
    ASSERT_TRUE(WaitForSleeps(1));

    // Enabling UPnP as well leaves the running PCP pass alone.
    StartPortMapping(true, true);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(UpnpAdds(), 0u);
    {
        std::lock_guard lock{m_mutex};
        EXPECT_EQ(m_sleeps.size(), 1u);
    }

    // Switching PCP off ends its pass; UPnP maps once, finds its sleep cut short by the same
    // interrupt, deletes, and then runs normally.
    StartPortMapping(true, false);
    // The count is cumulative: one sleep by PCP, then two by UPnP, of which the first was cut
    // short. Hence two adds but one delete so far, the second mapping being still in place.
    ASSERT_TRUE(WaitForSleeps(3));
    EXPECT_EQ(UpnpAdds(), 2u);
    {
        std::lock_guard lock{m_upnp->mutex};
        EXPECT_EQ(m_upnp->deletes.size(), 1u);
    }
    EXPECT_EQ(gw.Requests().size(), 1u);

    // Nothing enabled while UPnP runs: interrupted and joined within the call.
    StartPortMapping(false, false);
    {
        std::lock_guard lock{m_upnp->mutex};
        // No wait is needed before this check, because the call returns after the join and the
        // delete comes before the thread ends.
        EXPECT_EQ(m_upnp->deletes.size(), 2u);
    }
    // So a new start runs a new thread.
    StartPortMapping(false, true);
    ASSERT_TRUE(WaitForSleeps(4));
    EXPECT_EQ(gw.Requests().size(), 2u);
}
