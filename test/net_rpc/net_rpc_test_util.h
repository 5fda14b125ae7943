// The network commands over a node context that a test fills with real components: an address manager, a ban
// manager in a temporary directory, a connection manager whose threads never start, and a peer manager stand-in
// whose protocol state per peer the test sets. Every result is checked against its documented shape
// ("-rpcdoccheck").

#ifndef ORRINDEL_TEST_NET_RPC_NET_RPC_TEST_UTIL_H
#define ORRINDEL_TEST_NET_RPC_NET_RPC_TEST_UTIL_H

#include <rpc/net.h>

#include <addrman.h>
#include <banman.h>
#include <chainparams.h>
#include <chainparamsbase.h>
#include <net.h>
#include <net_processing.h>
#include <netgroup.h>
#include <node/context.h>
#include <node/warnings.h>
#include <rpc/request.h>
#include <rpc/server.h>

#include <connman/connman_test_util.h>
#include <net_rpc/stub_peerman.h>
#include <rpc/rpc_table_test_util.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace net_rpc_test {

/**
 * A node context with the components a test asks for, and the network command table. The connection manager is a
 * connman_test::TestConnman over the context's address manager, its threads not started.
 */
class NetCommandsTest : public rpc_test::CommandTableTest
{
protected:
    connman_test::TempDataDir m_datadir;
    StubPeerManager* m_peerman{nullptr};
    connman_test::TestConnman* m_connman{nullptr};

    static void SetUpTestSuite()
    {
        SelectChainParams(NetworkType::Regtest);
        // The help command reads the process-wide table.
        static const bool registered{(AddNetRPCCommands(g_rpc_command_table), true)};
        (void)registered;
    }

    void SetUp() override
    {
        rpc_test::CommandTableTest::SetUp();
        SetDocCheck(true);
        if (QueryRPCWarmup()) EndRPCWarmup();
        AddNetRPCCommands(m_table);
        m_node.netgroupman = std::make_unique<NetGroupManager>(std::vector<bool>{});
        m_node.addrman = std::make_unique<AddrMan>(*m_node.netgroupman, /*deterministic=*/true,
                                                   /*consistency_check_ratio=*/0);
        m_node.warnings = std::make_unique<node::Warnings>();
    }

    void TearDown() override
    {
        // The connection manager hands its nodes back to the peer manager when it stops.
        m_node.connman.reset();
        m_node.peerman.reset();
        m_node.banman.reset();
        SetMockTime(0);
        rpc_test::CommandTableTest::TearDown();
    }

    void AddBanMan(int64_t default_ban_time = DEFAULT_MISBEHAVING_BANTIME)
    {
        m_node.banman = std::make_unique<BanMan>(m_datadir.NetDir() / "banlist", nullptr, default_ban_time);
    }

    void AddConnmanAndPeerman()
    {
        auto peerman{std::make_unique<StubPeerManager>()};
        m_peerman = peerman.get();
        m_node.peerman = std::move(peerman);
        auto connman{std::make_unique<connman_test::TestConnman>(1, 2, *m_node.addrman, *m_node.netgroupman,
                                                                  CurrentChainParams(), /*network_active=*/true,
                                                                  m_datadir.m_args)};
        CConnman::Options options{connman_test::TestOptions(*m_peerman)};
        // As at start-up: the connection manager leaves banned and discouraged addresses out of its lists.
        options.m_banman = m_node.banman.get();
        connman->ApplyOptions(options);
        m_connman = connman.get();
        m_node.connman = std::move(connman);
    }

    /** A socketless peer with its handshake done, registered with both managers. */
    CNode* AddPeer(const CService& addr, ConnectionType type, bool handshake_done = true)
    {
        CNode* node{connman_test::MakeSocketlessNode(*m_connman, addr, type, handshake_done)};
        m_connman->AddTestNode(*node);
        return node;
    }

    /** The refusal that carries a command's full help text. */
    std::string HelpRefusal(const std::string& method)
    {
        return "-1 " + g_rpc_command_table.HelpText(method, rpc_test::Request("help", "[]"));
    }
};

/** An IPv4 service from its text. */
inline CService Ipv4Service(const std::string& text, uint16_t port)
{
    const auto addr{ResolveHost(text, /*allow_lookup=*/false, g_name_lookup)};
    EXPECT_TRUE(addr) << text;
    return CService{addr.value_or(CNetAddr{}), port};
}

} // namespace net_rpc_test

#endif // ORRINDEL_TEST_NET_RPC_NET_RPC_TEST_UTIL_H
