// The "i2paccept" thread against the scripted SAM bridge: an inbound I2P node with our I2P address as its bind
// address, and the linear back-off with the withdrawn address while listening fails.

#include <connman/connman_test_util.h>
#include <net/i2p_test_bridge.h>

#include <i2p.h>
#include <net.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

using namespace connman_test;

namespace {

class I2PAccept : public ThreadedLogCapture
{
protected:
    net_test::I2pTestBridge m_bridge;
    ManagerSetup m_setup;

    void TearDown() override
    {
        m_setup.m_connman.InterruptThreads();
        m_setup.m_connman.JoinThreads();
        ClearLocalAddresses();
        ThreadedLogCapture::TearDown();
    }
    void StartWithSession()
    {
        m_setup.m_connman.MakeI2PSession(m_setup.m_datadir.NetDir() / "i2p_private_key", m_bridge.Bridge());
        // Room for inbound peers: 11 automatic outbound slots come first.
        ASSERT_TRUE(m_setup.Start(TestOptions(m_setup.m_events, /*max_connections=*/20)));
    }
    /** Our I2P address as the local-address table has it, or nothing. */
    std::optional<std::pair<CNetAddr, LocalAddressInfo>> AdvertisedI2P()
    {
        for (const auto& entry : LocalAddressMap()) {
            if (entry.first.IsI2P()) return entry;
        }
        return std::nullopt;
    }
};

TEST_F(I2PAccept, AnAcceptedStreamBecomesAnInboundI2PNode)
{
    StartWithSession();
    ASSERT_TRUE(WaitForLog("accepted"));
    const CNode* node{m_setup.m_connman.NodeList().at(0)};
    EXPECT_TRUE(node->IsInboundConn());
    EXPECT_EQ(CNetAddr{node->m_addr},
              i2p::I2PAddressFromDestination(i2p::DestinationFromKeyBlob(m_bridge.m_peer_blob)));
    EXPECT_TRUE(node->m_addr_bind.IsI2P());
    EXPECT_EQ(node->m_addr_bind.GetPort(), 0);
    EXPECT_FALSE(node->m_inbound_onion);
    // Our address is advertised at the manual score once the session listens.
    const auto advertised{AdvertisedI2P()};
    ASSERT_TRUE(advertised.has_value());
    EXPECT_EQ(advertised->first, CNetAddr{node->m_addr_bind});
    EXPECT_EQ(advertised->second.nScore, LOCAL_MANUAL_SCORE);
}

TEST_F(I2PAccept, ListenFailuresBackOffAndWithdrawTheAddress)
{
    // The first stream is accepted; every later one is refused by the bridge, so listening fails from then on.
    std::mutex times_mutex;
    std::vector<std::chrono::steady_clock::time_point> refusals;
    std::atomic<int> accepts{0};
    m_bridge.m_override_reply = [&](const std::string& request) -> std::string {
        if (!request.starts_with("STREAM ACCEPT") || accepts++ == 0) return "";
        std::lock_guard<std::mutex> lock{times_mutex};
        refusals.push_back(std::chrono::steady_clock::now());
        return "STREAM STATUS RESULT=I2P_ERROR";
    };
    StartWithSession();
    ASSERT_TRUE(m_setup.m_events.WaitFor([&] { return !m_setup.m_events.m_initialized.empty(); }));
    ASSERT_TRUE(WaitForLog("Couldn't listen"));
    // Withdrawn while listening fails.
    for (int i = 0; i < 100 && AdvertisedI2P(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds{20});
    EXPECT_FALSE(AdvertisedI2P().has_value());

    // The waits between attempts grow by a second each: 1 s, then 2 s.
    const auto deadline{std::chrono::steady_clock::now() + std::chrono::seconds{15}};
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard<std::mutex> lock{times_mutex};
            if (refusals.size() >= 3) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{50});
    }
    std::lock_guard<std::mutex> lock{times_mutex};
    ASSERT_GE(refusals.size(), 3u);
    const auto gap = [&](size_t i) { return std::chrono::duration<double>(refusals[i + 1] - refusals[i]).count(); };
    EXPECT_GE(gap(0), 0.95);
    EXPECT_LT(gap(0), 1.8);
    EXPECT_GE(gap(1), 1.95);
    EXPECT_LT(gap(1), 2.8);
}

} // namespace
