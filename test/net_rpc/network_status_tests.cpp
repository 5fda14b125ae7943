// "getnetworkinfo", "getnettotals" and "setnetworkactive": the fields each component contributes, the advertised
// services, the five networks, and the commands that need a connection manager.

#include <net_rpc/net_rpc_test_util.h>

#include <clientversion.h>
#include <netbase.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using net_rpc_test::NetCommandsTest;

TEST_F(NetCommandsTest, NetworkInfoWithoutComponentsLeavesTheirFieldsOut)
{
    // The help documents every field as present, as a node with all its components shows them.
    SetDocCheck(false);
    const JsonValue info{Run("getnetworkinfo", "[]")};
    EXPECT_EQ(info.MemberKeys(), (std::vector<std::string>{"version", "subversion", "protocolversion", "networks",
                                                           "localaddresses", "warnings"}));
    EXPECT_EQ(info["version"].AsInt<int>(), 290601);
    EXPECT_EQ(info["protocolversion"].AsInt<int>(), 70016);
    const JsonValue& networks{info["networks"]};
    ASSERT_EQ(networks.Size(), 5u);
    std::vector<std::string> names;
    for (const JsonValue& net : networks.MemberValues()) {
        names.push_back(net["name"].get_str());
        EXPECT_EQ(net["proxy"].get_str(), "");
        EXPECT_FALSE(net["proxy_randomize_credentials"].AsBool());
        EXPECT_NE(net["limited"].AsBool(), net["reachable"].AsBool());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"ipv4", "ipv6", "onion", "i2p", "cjdns"}));
    EXPECT_EQ(info["warnings"].WriteJson(), "[]");

    // Without the warnings component the reply cannot be built.
    m_node.warnings.reset();
    EXPECT_EQ(Refusal("getnetworkinfo", "[]").rfind("-1 Internal bug detected: node.warnings", 0), 0u);
}

TEST_F(NetCommandsTest, NetworkInfoAdvertisesTheMultiFrameTransportBit)
{
    SetDocCheck(false); // no mempool: no fee rates
    AddConnmanAndPeerman();
    m_peerman->m_info.ignores_incoming_txs = true;
    m_peerman->m_info.median_outbound_time_offset = std::chrono::seconds{-7};
    // Configured with P2P_V2: advertised with P2P_V3 in its place.
    m_connman->RemoveLocalServices(~uint64_t{0});
    m_connman->AddLocalServices(NODE_NETWORK | NODE_WITNESS | NODE_P2P_V2);
    m_node.warnings->Set(node::WarningKind::CLOCK_SKEW, bilingual_str::FromPlainText("first"), false);
    m_node.warnings->Set(node::WarningKind::TIP_STALLED, bilingual_str::FromPlainText("second"), false);
    AddPeer(net_rpc_test::Ipv4Service("1.2.3.4", 8333), ConnectionType::INBOUND);
    AddPeer(net_rpc_test::Ipv4Service("1.2.3.5", 8333), ConnectionType::MANUAL);
    AddPeer(net_rpc_test::Ipv4Service("1.2.3.6", 8333), ConnectionType::FEELER);

    const JsonValue info{Run("getnetworkinfo", "[]")};
    EXPECT_EQ(info.MemberKeys(),
              (std::vector<std::string>{"version", "subversion", "protocolversion", "localservices",
                                        "localservicesnames", "localrelay", "timeoffset", "networkactive",
                                        "connections", "connections_in", "connections_out", "networks",
                                        "localaddresses", "warnings"}));
    EXPECT_EQ(info["localservices"].get_str(), "0000000000004009");
    EXPECT_EQ(info["localservicesnames"].WriteJson(), R"(["NETWORK","WITNESS","P2P_V3"])");
    EXPECT_FALSE(info["localrelay"].AsBool());
    EXPECT_EQ(info["timeoffset"].AsInt<int>(), -7);
    EXPECT_EQ(info["connections"].AsInt<int>(), 3);
    EXPECT_EQ(info["connections_in"].AsInt<int>(), 1);
    EXPECT_EQ(info["connections_out"].AsInt<int>(), 2);
    EXPECT_EQ(info["warnings"].WriteJson(), R"(["first","second"])");

    g_args_manager.OverrideSetting("-deprecatedrpc", common::SettingsValue{"warnings"});
    EXPECT_EQ(Run("getnetworkinfo", "[]")["warnings"].get_str(), "first\nsecond");
}

TEST_F(NetCommandsTest, NetTotalsWithoutUploadTargetAndTheNetworkSwitch)
{
    EXPECT_EQ(Refusal("getnettotals", "[]"), "-31 Error: Peer-to-peer functionality missing or disabled");
    EXPECT_EQ(Refusal("setnetworkactive", "[false]"), "-31 Error: Peer-to-peer functionality missing or disabled");
    AddConnmanAndPeerman();
    const JsonValue totals{Run("getnettotals", "[]")};
    EXPECT_EQ(totals["totalbytesrecv"].AsInt<uint64_t>(), 0u);
    EXPECT_EQ(totals["uploadtarget"].WriteJson(),
              R"({"timeframe":86400,"target":0,"target_reached":false,"serve_historical_blocks":true,)"
              R"("bytes_left_in_cycle":0,"time_left_in_cycle":0})");
    const int64_t wall{std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count()};
    EXPECT_LE(std::abs(totals["timemillis"].AsInt<int64_t>() - wall), 60'000);

    // With a target but no cycle started yet: the whole day is left, and the reserve for a day of blocks is above
    // a small target, so historical blocks are not served.
    CConnman::Options options{connman_test::TestOptions(*m_peerman)};
    options.nMaxOutboundLimit = 5'000'000;
    m_connman->ApplyOptions(options);
    EXPECT_EQ(Run("getnettotals", "[]")["uploadtarget"].WriteJson(),
              R"({"timeframe":86400,"target":5000000,"target_reached":false,"serve_historical_blocks":false,)"
              R"("bytes_left_in_cycle":5000000,"time_left_in_cycle":86400})");

    CNode* peer{AddPeer(net_rpc_test::Ipv4Service("1.2.3.4", 8333), ConnectionType::INBOUND)};
    EXPECT_FALSE(Run("setnetworkactive", "[false]").AsBool());
    EXPECT_FALSE(m_connman->GetNetworkActive());
    EXPECT_FALSE(Run("setnetworkactive", "[false]").AsBool());
    EXPECT_TRUE(Run("setnetworkactive", "[true]").AsBool());
    EXPECT_FALSE(peer->m_disconnect); // the "net" thread, not the command, drops peers while inactive
    EXPECT_EQ(Refusal("setnetworkactive", R"(["false"])").rfind("-3 Wrong type passed", 0), 0u);
}

} // namespace
