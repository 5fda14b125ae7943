// "setban", "listbanned" and "clearbanned" over a real ban manager: single addresses and subnets, the checks that
// come before any change, ban ends beyond the expiry clock, and the peers a new ban disconnects.

#include <net_rpc/net_rpc_test_util.h>

#include <util/time.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using net_rpc_test::Ipv4Service;
using net_rpc_test::NetCommandsTest;

constexpr int64_t NOW{1'700'000'000};

class BanCommandsTest : public NetCommandsTest
{
protected:
    void SetUp() override
    {
        NetCommandsTest::SetUp();
        SetMockTime(NOW);
        AddBanMan();
    }
    std::vector<std::string> BannedAddresses()
    {
        std::vector<std::string> out;
        const JsonValue bans{Run("listbanned", "[]")};
        for (const JsonValue& ban : bans.MemberValues()) out.push_back(ban["address"].get_str());
        return out;
    }
};

TEST_F(BanCommandsTest, AddressesAndSubnetsAsOneTable)
{
    EXPECT_TRUE(Run("setban", R"(["192.168.0.6", "add"])").IsNull());
    const JsonValue bans{Run("listbanned", "[]")};
    ASSERT_EQ(bans.Size(), 1u);
    EXPECT_EQ(bans[0].WriteJson(), R"({"address":"192.168.0.6/32","ban_created":1700000000,)"
                                   R"("banned_until":1700086400,"ban_duration":86400,"time_remaining":86400})");

    struct Step {
        std::string params;
        std::string error; // empty: succeeds
    };
    const std::vector<Step> steps{
        {R"(["192.168.0.6", "add"])", "-23 Error: IP/Subnet already banned"},
        {R"(["192.168.0.0/24", "add", 3600])", ""},
        {R"(["192.168.0.7", "add"])", "-23 Error: IP/Subnet already banned"}, // inside the banned /24
        {R"(["192.168.0.7/32", "add"])", ""},                              // the subnet form tests identity only
        {R"(["192.168.0.9", "remove"])",
         "-30 Error: Unban failed. Requested address/subnet was not previously manually banned."},
        {R"(["192.168.0.6/32", "remove"])", ""}, // the same single-host entry as the plain address
        {R"(["nonsense.example", "add"])", "-30 Error: Invalid IP/Subnet"}, // names are never looked up
        {R"(["10.0.0.0/33", "add"])", "-30 Error: Invalid IP/Subnet"},
        {R"(["10.0.0.1", "add", 3600, true])", "-8 Error: Absolute timestamp is in the past"},
        {R"(["10.0.0.1", "add", 0, true])", "-8 Error: Absolute timestamp is in the past"},
        {R"(["10.0.0.1", "add", 1.5])", "-1 JSON integer out of range"},
    };
    for (const Step& step : steps) {
        if (step.error.empty()) {
            EXPECT_TRUE(Run("setban", step.params).IsNull()) << step.params;
        } else {
            EXPECT_EQ(Refusal("setban", step.params), step.error) << step.params;
        }
    }
    EXPECT_EQ(BannedAddresses(), (std::vector<std::string>{"192.168.0.0/24", "192.168.0.7/32"}));
    const JsonValue hour{Run("listbanned", "[]")[0]};
    EXPECT_EQ(hour["ban_duration"].AsInt<int64_t>(), 3600);

    // A negative time bans for the default duration; an absolute time at this very second is accepted (and ends
    // at once).
    Run("setban", R"(["10.0.0.1", "add", -5])");
    EXPECT_TRUE(Run("setban", "[\"10.0.0.2\", \"add\", " + std::to_string(NOW) + ", true]").IsNull());
    const JsonValue all{Run("listbanned", "[]")};
    ASSERT_EQ(all.Size(), 3u);
    EXPECT_EQ(all[0]["address"].get_str(), "10.0.0.1/32");
    EXPECT_EQ(all[0]["ban_duration"].AsInt<int64_t>(), 86400);

    EXPECT_TRUE(Run("clearbanned", "[]").IsNull());
    EXPECT_EQ(Run("listbanned", "[]").WriteJson(), "[]");
    EXPECT_TRUE(Run("clearbanned", "[]").IsNull());
}

TEST_F(BanCommandsTest, BanEndsBeyondTheExpiryClockAreRefused)
{
    Run("setban", R"(["10.1.1.1", "add"])");
    const std::string before{Run("listbanned", "[]").WriteJson()};
    // A relative time this large used to overflow "now + bantime"; an end past 9223372036 s cannot be waited for.
    for (const std::string& params : std::vector<std::string>{R"(["10.2.2.2", "add", 9223372036854775807])",
                                     R"(["10.2.2.2", "add", 9223372036854775807, true])",
                                     R"(["10.2.2.2", "add", 9223372037, true])",
                                     "[\"10.2.2.2\", \"add\", " + std::to_string(9223372036 - NOW + 1) + "]"}) {
        EXPECT_EQ(Refusal("setban", params), "-8 Error: Ban time out of range") << params;
    }
    EXPECT_EQ(Run("listbanned", "[]").WriteJson(), before);

    // The latest end that fits is taken.
    EXPECT_TRUE(Run("setban", R"(["10.2.2.2", "add", 9223372036, true])").IsNull());
    EXPECT_TRUE(Run("setban", "[\"10.3.3.3\", \"add\", " + std::to_string(9223372036 - NOW) + "]").IsNull());
    const JsonValue bans{Run("listbanned", "[]")};
    ASSERT_EQ(bans.Size(), 3u);
    EXPECT_EQ(bans[1]["banned_until"].AsInt<int64_t>(), 9223372036);
    EXPECT_EQ(bans[2]["banned_until"].AsInt<int64_t>(), 9223372036);
}

TEST_F(BanCommandsTest, CommandIsCheckedFirstAndComponentsAfter)
{
    // The command word is case-sensitive and is checked before the address and before the ban manager.
    for (const char* params : {R"(["nonsense", "ADD"])", R"(["192.168.0.6", "delete"])"}) {
        EXPECT_EQ(Refusal("setban", params), HelpRefusal("setban"));
    }
    m_node.banman.reset();
    for (const auto& [method, params] : std::vector<std::pair<std::string, std::string>>{
             {"setban", R"(["192.168.0.6", "add"])"}, {"listbanned", "[]"}, {"clearbanned", "[]"}}) {
        EXPECT_EQ(Refusal(method, params), "-20 Error: Ban database not loaded") << method;
    }
}

TEST_F(BanCommandsTest, NewBanDisconnectsTheCoveredPeers)
{
    AddConnmanAndPeerman();
    CNode* inside{AddPeer(Ipv4Service("192.168.5.1", 8333), ConnectionType::INBOUND)};
    CNode* outside{AddPeer(Ipv4Service("192.168.6.1", 8333), ConnectionType::INBOUND)};
    Run("setban", R"(["192.168.5.0/24", "add"])");
    EXPECT_TRUE(inside->m_disconnect);
    EXPECT_FALSE(outside->m_disconnect);
    // Removing a ban reconnects nobody, and an unban touches no peer.
    Run("setban", R"(["192.168.5.0/24", "remove"])");
    EXPECT_FALSE(outside->m_disconnect);
}

} // namespace
