// "getpeerinfo", "ping" and "getconnectioncount": the keys of one peer's object under their presence rules, the
// merge of the two managers' snapshots (a peer whose state is gone is left out), and the missing-component errors.

#include <net_rpc/net_rpc_test_util.h>

#include <util/time.h>

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace {

using net_rpc_test::Ipv4Service;
using net_rpc_test::NetCommandsTest;

// Checks how a peer's JSON object is put together, first by calling PeerInfoToJSON on hand-built
// snapshots and then through the commands. A NodeStats comes from the connection manager and a
// NodeStateStats from the peer manager; "getpeerinfo" joins the two by peer id. This list holds
// the 44 keys in reply order, and the plain tests measure against it: one expects the whole list,
// the other expects it less the optional keys. The fixture tests then remove a peer's state, a
// manager or the request's context to see what each command still answers.
const std::vector<std::string> ALL_PEER_KEYS{
    "id", "addr", "addrbind", "addrlocal", "network", "mapped_as", "services", "servicesnames", "relaytxes",
    "lastsend", "lastrecv", "last_transaction", "last_block", "last_block_announcement", "bytessent", "bytesrecv",
    "cpu_load", "conntime", "timeoffset", "pingtime", "minping", "pingwait", "version", "subver", "inbound",
    "bip152_hb_to", "bip152_hb_from", "startingheight", "presynced_headers", "synced_headers", "synced_blocks",
    "inflight", "addr_relay_enabled", "addr_processed", "addr_rate_limited", "permissions", "forced_inbound",
    "minfeefilter", "bytessent_per_msg", "bytesrecv_per_msg", "connection_type", "transport_protocol_type",
    "session_id", "misbehavior_score"};

// Sets the connection-side fields that the optional keys depend on, so that a caller can clear or
// change one of them and see its effect alone.
NodeStats FullStats()
{
    NodeStats stats;
    stats.nodeid = 7;
    stats.m_addr_name = "1.2.3.4:8333";
    stats.addrBind = Ipv4Service("127.0.0.1", 4000);
    stats.addrLocal = "5.6.7.8:8333";
    stats.m_network = NET_IPV4;
    stats.m_mapped_as = 64512;
    stats.m_connected = 1'000'000;
    // In nanoseconds, so this is 2 s; m_connected is in seconds and the ping times below are in
    // microseconds.
    stats.m_cpu_time = 2'000'000'000;
    stats.m_last_ping_time = 1'500'000;
    stats.m_min_ping_time = 250'000;
    stats.m_conn_type = ConnectionType::MANUAL;
    stats.m_transport_type = TransportKind::V3;
    stats.m_session_id = std::string(64, 'a');
    // The zero entries, "tx" here and "addr" in the next map, are there to be dropped from the
    // reply.
    stats.mapSendBytesPerMsgType = {{"ping", 32}, {"tx", 0}, {"version", 126}};
    stats.mapRecvBytesPerMsgType = {{"*other*", 40}, {"addr", 0}, {"verack", 24}};
    stats.m_permission_flags = NetPermissionFlags::NoBan;
    return stats;
}

TEST(PeerInfoToJSON, EveryKeyInOrderWhenEveryConditionHolds)
{
    NodeStateStats state;
    // 0x409 is 0x400 + 0x8 + 0x1, which gives the three service names expected below, listed from
    // the lowest bit up.
    state.their_services = 0x409;
    state.m_ping_wait = std::chrono::microseconds{3'000'000};
    state.vHeightInFlight = {5, 9};
    state.m_misbehavior_score = 100;
    state.m_fee_filter_received = 1000;
    const JsonValue peer{PeerInfoToJSON(FullStats(), state, /*now=*/1'001'000)};
    // Comparing the vectors checks the order of the keys as well as their presence.
    EXPECT_EQ(peer.MemberKeys(), ALL_PEER_KEYS);
    EXPECT_EQ(peer["services"].get_str(), "0000000000000409");
    EXPECT_EQ(peer["servicesnames"].WriteJson(), R"(["NETWORK","WITNESS","NETWORK_LIMITED"])");
    // 2 s of CPU time over a connection of 1000 s: 2 per mille.
    EXPECT_EQ(peer["cpu_load"].AsReal(), 2.0);
    EXPECT_EQ(peer["pingtime"].AsReal(), 1.5);
    EXPECT_EQ(peer["minping"].AsReal(), 0.25);
    EXPECT_EQ(peer["pingwait"].AsReal(), 3.0);
    EXPECT_EQ(peer["addrbind"].get_str(), "127.0.0.1:4000");
    EXPECT_EQ(peer["inflight"].WriteJson(), "[5,9]");
    // The filter is held in the smallest unit, and 1000 / 100,000,000 is written with eight
    // decimals.
    EXPECT_EQ(peer["minfeefilter"].WriteJson(), "0.00001000");
    // Message types without bytes are left out; unknown types are counted under "*other*".
    EXPECT_EQ(peer["bytessent_per_msg"].WriteJson(), R"({"ping":32,"version":126})");
    EXPECT_EQ(peer["bytesrecv_per_msg"].WriteJson(), R"({"*other*":40,"verack":24})");
    // Two names come from the single NoBan flag because its value also contains the download
    // permission bit.
    EXPECT_EQ(peer["permissions"].WriteJson(), R"(["noban","download"])");
    EXPECT_EQ(peer["connection_type"].get_str(), "manual");
    EXPECT_EQ(peer["transport_protocol_type"].get_str(), "v3");
    EXPECT_EQ(peer["misbehavior_score"].AsInt<int>(), 100);
}

TEST(PeerInfoToJSON, OptionalKeysFollowTheirPresenceRules)
{
    // A fresh connection: no usable bind address, no reported local address, no AS map, no pong yet, no ping
    // outstanding, no CPU time measured.
    NodeStats fresh;
    // The largest value means that no ping has been measured; shown as a number it would look like
    // an enormous minimum.
    fresh.m_min_ping_time = std::numeric_limits<int64_t>::max();
    const JsonValue peer{PeerInfoToJSON(fresh, NodeStateStats{}, /*now=*/100)};
    for (const char* key : {"addrbind", "addrlocal", "mapped_as", "cpu_load", "pingtime", "minping", "pingwait"}) {
        EXPECT_FALSE(peer.HasKey(key)) << key;
    }
    // 44 - 7 = 37 keys. Together with the loop above, this proves that no key other than those
    // seven is left out.
    EXPECT_EQ(peer.Size(), ALL_PEER_KEYS.size() - 7);
    EXPECT_EQ(peer["services"].get_str(), "0000000000000000");
    EXPECT_EQ(peer["bytessent_per_msg"].WriteJson(), "{}");
    EXPECT_EQ(peer["transport_protocol_type"].get_str(), "detecting");
    EXPECT_EQ(peer["session_id"].get_str(), "");
    // -1 marks a height that is not known, and the key stays in the object, unlike the optional
    // ones.
    EXPECT_EQ(peer["startingheight"].AsInt<int>(), -1);
    EXPECT_EQ(peer["presynced_headers"].AsInt<int>(), -1);

    // CPU time is shown only once the clock has moved past the connection second.
    NodeStats measured{FullStats()};
    // With now equal to m_connected the elapsed time is 0 and a load would mean dividing by zero;
    // five seconds earlier, as after a clock step back, it would be negative.
    EXPECT_FALSE(PeerInfoToJSON(measured, NodeStateStats{}, measured.m_connected).HasKey("cpu_load"));
    EXPECT_FALSE(PeerInfoToJSON(measured, NodeStateStats{}, measured.m_connected - 5).HasKey("cpu_load"));
    measured.m_cpu_time = 0;
    // Here ten seconds have passed, so the zero CPU time alone removes the key.
    EXPECT_FALSE(PeerInfoToJSON(measured, NodeStateStats{}, measured.m_connected + 10).HasKey("cpu_load"));
}

TEST_F(NetCommandsTest, PeerInfoLeavesOutPeersWhoseStateIsGone)
{
    AddConnmanAndPeerman();
    EXPECT_EQ(Run("getpeerinfo", "[]").WriteJson(), "[]");
    EXPECT_EQ(Run("getconnectioncount", "[]").AsInt<int>(), 0);

    const CNode* first{AddPeer(Ipv4Service("1.2.3.4", 8333), ConnectionType::OUTBOUND_FULL_RELAY)};
    const CNode* second{AddPeer(Ipv4Service("5.6.7.8", 8333), ConnectionType::INBOUND)};
    NodeStateStats state;
    state.their_services = NODE_NETWORK | NODE_WITNESS;
    state.m_starting_height = 12;
    m_peerman->SetState(second->GetId(), state);

    JsonValue peers{Run("getpeerinfo", "[]")};
    ASSERT_EQ(peers.Size(), 2u);
    EXPECT_EQ(peers[0]["id"].AsInt<int64_t>(), first->GetId());
    EXPECT_EQ(peers[0]["addr"].get_str(), "1.2.3.4:8333");
    EXPECT_EQ(peers[0]["connection_type"].get_str(), "outbound-full-relay");
    EXPECT_FALSE(peers[0]["inbound"].AsBool());
    // NODE_NETWORK is 1 and NODE_WITNESS is 8, together 9, printed as 16 hex digits.
    EXPECT_EQ(peers[1]["services"].get_str(), "0000000000000009");
    EXPECT_EQ(peers[1]["startingheight"].AsInt<int>(), 12);
    EXPECT_TRUE(peers[1]["inbound"].AsBool());

    // The first peer went away between the two snapshots: it is left out, and the command still succeeds.
    m_peerman->Forget(first->GetId());
    peers = Run("getpeerinfo", "[]");
    ASSERT_EQ(peers.Size(), 1u);
    EXPECT_EQ(peers[0]["id"].AsInt<int64_t>(), second->GetId());
    EXPECT_EQ(Run("getconnectioncount", "[]").AsInt<int>(), 2);

    EXPECT_TRUE(Run("ping", "[]").IsNull());
    // The command queues one request with the peer manager, however many peers are connected; here
    // there are two.
    EXPECT_EQ(m_peerman->m_pings_queued.load(), 1);
}

TEST_F(NetCommandsTest, PeerCommandsNeedTheirManagers)
{
    const std::string disabled{"-31 Error: Peer-to-peer functionality missing or disabled"};
    for (const char* method : {"getpeerinfo", "ping", "getconnectioncount"}) {
        EXPECT_EQ(Refusal(method, "[]"), disabled) << method;
    }
    // With a connection manager but no peer manager, only the connection count is served.
    AddConnmanAndPeerman();
    // Moving the pointer out leaves the context without a peer manager but keeps the object alive,
    // as the connection manager was set up with a reference to it.
    auto peerman{std::move(m_node.peerman)};
    EXPECT_EQ(Refusal("getpeerinfo", "[]"), disabled);
    EXPECT_EQ(Refusal("ping", "[]"), disabled);
    EXPECT_EQ(Run("getconnectioncount", "[]").AsInt<int>(), 0);
    // Must happen before the local peerman is destroyed at the end of the test, because the
    // connection manager hands its nodes back to it when it stops. Leaving this to TearDown would
    // be too late.
    m_node.connman.reset();

    // This request goes to the table directly instead of through Run and carries no node context,
    // so it fails before any manager is looked for.
    JSONRPCRequest bare{rpc_test::Request("getpeerinfo", "[]")};
    EXPECT_EQ(rpc_test::ThrownCodeAndMessage([&] { m_table.ExecuteRequest(bare); }), "-32603 Node context not found");
    // The commands take no arguments: an argument is answered with the help text.
    EXPECT_EQ(Refusal("getconnectioncount", "[1]"), HelpRefusal("getconnectioncount"));
}

TEST(NetCommandDocs, ConnectionTypesParseExactlyByName)
{
    // The same number as the names in the table below, so a type added to the docs makes this
    // check fail until the table is looked at again.
    EXPECT_EQ(g_connection_type_docs.size(), 6u);
    EXPECT_EQ(g_transport_type_docs,
              (std::vector<std::string>{"detecting (peer could be v1 or v2)", "v1 (plaintext transport protocol)",
                                        "v2 (BIP324 encrypted transport protocol)"}));
    for (const auto& [text, type] : std::vector<std::pair<std::string, ConnectionType>>{
             {"inbound", ConnectionType::INBOUND}, {"outbound-full-relay", ConnectionType::OUTBOUND_FULL_RELAY},
             {"manual", ConnectionType::MANUAL}, {"feeler", ConnectionType::FEELER},
             {"block-relay-only", ConnectionType::BLOCK_RELAY}, {"addr-fetch", ConnectionType::ADDR_FETCH}}) {
        EXPECT_EQ(ParseConnectionType(JsonValue{text}), type) << text;
    }
    // Letter case, a leading space, an empty string and a mere prefix of "block-relay-only" are
    // all refused. The error repeats the text unchanged, so for the empty string the message ends
    // in a space.
    for (const char* bad : {"Manual", " manual", "", "block-relay"}) {
        EXPECT_EQ(rpc_test::ThrownCodeAndMessage([&] { ParseConnectionType(JsonValue{bad}); }),
                  std::string{"-8 Unknown connection type "} + bad);
    }
}

} // namespace
