// Helpers of the outbound-connection tests: a scripted resolver in place of g_name_lookup, a SOCKS5 proxy on
// 127.0.0.1 that records what it was asked to reach, a manager whose outbound connections are recorded instead of
// dialled (for the automatic-connection rules), and an acceptor that hands connections to a manager as inbound
// nodes. Nothing here reaches beyond 127.0.0.1.

#ifndef ORRINDEL_TEST_CONNMAN_OUTBOUND_TEST_UTIL_H
#define ORRINDEL_TEST_CONNMAN_OUTBOUND_TEST_UTIL_H

#include <connman/connman_test_util.h>
#include <net/loopback_server.h>

#include <netbase.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace outbound_test {

using connman_test::TestConnman;

/** Replaces g_name_lookup with a table of host texts for the life of the object; the name lookups (calls that
 *  allow one) are recorded. A host missing from the table resolves to nothing but its numeric form: no name server
 *  is ever asked. Proxies set by the test are removed at the end. */
class ScriptedResolver
{
public:
    explicit ScriptedResolver(std::map<std::string, std::vector<CNetAddr>> table = {}) : m_table{std::move(table)}
    {
        m_saved = g_name_lookup;
        g_name_lookup = [this](const std::string& host, bool allow_lookup) {
            std::lock_guard<std::mutex> lock{m_mutex};
            if (allow_lookup) m_queries.push_back(host);
            const auto it{m_table.find(host)};
            if (allow_lookup && it != m_table.end()) return it->second;
            // Numeric texts still resolve as the system would resolve them without a lookup.
            return SystemNameLookup(host, /*allow_lookup=*/false);
        };
    }
    ~ScriptedResolver()
    {
        g_name_lookup = m_saved;
        ClearProxies();
    }
    ScriptedResolver(const ScriptedResolver&) = delete;
    ScriptedResolver& operator=(const ScriptedResolver&) = delete;

    std::vector<std::string> Lookups()
    {
        std::lock_guard<std::mutex> lock{m_mutex};
        return m_queries;
    }

private:
    std::map<std::string, std::vector<CNetAddr>> m_table;
    NameLookupFunction m_saved;
    std::mutex m_mutex;
    std::vector<std::string> m_queries;
};

/** A SOCKS5 proxy without authentication on 127.0.0.1: records each CONNECT's host and port and answers with
 *  `reply_code` (0: success, the stream then stays open until the client closes it). */
class RecordingSocks5
{
public:
    explicit RecordingSocks5(uint8_t reply_code = 0) : m_reply_code{reply_code} {}

    Proxy AsProxy() const { return Proxy{m_server.Service()}; }
    std::vector<std::pair<std::string, uint16_t>> Requests()
    {
        std::lock_guard<std::mutex> lock{m_mutex};
        return m_requests;
    }

private:
    void Serve(const net_test::LoopbackConn& conn)
    {
        const auto greeting{conn.Read(2)};
        if (!greeting || (*greeting)[0] != 0x05) return;
        if (!conn.Read(static_cast<uint8_t>((*greeting)[1]))) return;
        conn.Write(std::string{"\x05\x00", 2});
        const auto head{conn.Read(5)};
        if (!head || (*head)[3] != 0x03) return;
        const auto host{conn.Read(static_cast<uint8_t>((*head)[4]))};
        const auto port{conn.Read(2)};
        if (!host || !port) return;
        {
            std::lock_guard<std::mutex> lock{m_mutex};
            m_requests.emplace_back(*host, static_cast<uint16_t>((uint8_t((*port)[0]) << 8) | uint8_t((*port)[1])));
        }
        conn.Write(std::string{"\x05", 1} + static_cast<char>(m_reply_code) + std::string{"\x00\x01\x7f\x00\x00\x01\x00\x01", 8});
        if (m_reply_code == 0) conn.WaitForClose();
    }

    const uint8_t m_reply_code;
    std::mutex m_mutex;
    std::vector<std::pair<std::string, uint16_t>> m_requests;
    net_test::LoopbackServer m_server{[this](const net_test::LoopbackConn& conn) { Serve(conn); }};
};

/** One OpenConnection call as the recording manager saw it. */
struct OpenedConnection {
    CAddress addr;
    std::string dest;
    ConnectionType type;
    bool count_failure;
    bool use_v2;
};

/**
 * A manager whose OpenConnection records the call and, for an address not yet connected, adds a node without a
 * socket as a successful connection would (the slot passes into it), so that the "opencon" rules see their own
 * connections. Destinations given as text and feelers are only recorded. The "opencon" thread is run by the test.
 */
class RecordingConnman : public TestConnman
{
public:
    using TestConnman::TestConnman;
    using CConnman::AddFixedSeeds;
    using CConnman::m_addr_fetches;
    using CConnman::m_addr_fetches_mutex;
    using CConnman::OpenNextAddrFetch;
    using CConnman::PickUnderservedNetwork;
    using CConnman::ReachableNetworksWithoutAddresses;
    using CConnman::ThreadDNSAddressSeed;
    using CConnman::ThreadOpenConnections;

    std::function<void(CNode&)> m_after_open; //!< runs with each new node once it is on the list; set before the thread

    void OpenConnection(const CAddress& addr, bool count_failure, SemaphoreGrant&& grant, const char* dest,
                        ConnectionType conn_type, bool use_v2) override
    {
        {
            std::lock_guard<std::mutex> lock{m_opened_mutex};
            m_opened.push_back({addr, dest ? dest : "", conn_type, count_failure, use_v2});
        }
        // A feeler ends as soon as it connected; its slot is free again at once.
        if (dest || conn_type == ConnectionType::FEELER || IsConnectedToAddress(addr)) return;
        CNode* node{connman_test::MakeSocketlessNode(*this, addr, conn_type, /*handshake_done=*/true)};
        node->m_outbound_grant = std::move(grant);
        AddTestNode(*node);
        if (m_after_open) m_after_open(*node);
    }

    std::vector<OpenedConnection> Opened()
    {
        std::lock_guard<std::mutex> lock{m_opened_mutex};
        return m_opened;
    }
    size_t OpenedCount()
    {
        std::lock_guard<std::mutex> lock{m_opened_mutex};
        return m_opened.size();
    }
    std::vector<std::string> AddrFetches()
    {
        std::lock_guard<std::mutex> lock{m_addr_fetches_mutex};
        return {m_addr_fetches.begin(), m_addr_fetches.end()};
    }
    /** Waits up to `timeout` until at least `count` calls were recorded. */
    bool WaitForOpened(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds{20})
    {
        const auto deadline{std::chrono::steady_clock::now() + timeout};
        while (OpenedCount() < count) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds{5});
        }
        return true;
    }

private:
    std::mutex m_opened_mutex;
    std::vector<OpenedConnection> m_opened;
};

/**
 * Accepts TCP connections on 127.0.0.1 (a free port) and adds each to `to` as an inbound node, as the listening
 * code does; for tests that need a manager to be reachable.
 */
class InboundAcceptor
{
public:
    explicit InboundAcceptor(TestConnman& to) : m_to{to}
    {
        m_listener = CreateSockOS(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(m_listener->Bind(reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
        EXPECT_EQ(m_listener->Listen(8), 0);
        m_service = connman_test::SockName(*m_listener);
        m_thread = std::thread{[this] { AcceptLoop(); }};
    }
    ~InboundAcceptor()
    {
        m_stop = true;
        m_thread.join();
    }
    InboundAcceptor(const InboundAcceptor&) = delete;
    InboundAcceptor& operator=(const InboundAcceptor&) = delete;

    const CService& Service() const { return m_service; }

private:
    void AcceptLoop()
    {
        while (!m_stop) {
            Sock::EventMask ready{0};
            if (!m_listener->Wait(std::chrono::milliseconds{50}, Sock::READABLE, &ready) || !(ready & Sock::READABLE)) continue;
            sockaddr_storage peer{};
            socklen_t len{sizeof(peer)};
            std::unique_ptr<Sock> sock{m_listener->Accept(reinterpret_cast<sockaddr*>(&peer), &len)};
            if (!sock) continue;
            CService peer_addr;
            peer_addr.FromSockAddr(reinterpret_cast<const sockaddr*>(&peer), len);
            FastRandomContext rng;
            CNodeOptions options;
            options.recv_flood_size = m_to.ReceiveFloodSize();
            auto* node{new CNode(m_to.NextNodeId(), std::shared_ptr<Sock>{std::move(sock)}, CAddress{peer_addr, NODE_NONE},
                                 rng.Next64(), rng.Next64(), m_service, "", ConnectionType::INBOUND,
                                 /*inbound_onion=*/false, rng.Next64(), std::move(options))};
            m_to.AddTestNode(*node);
        }
    }

    TestConnman& m_to;
    std::unique_ptr<Sock> m_listener;
    CService m_service;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

/** A routable IPv4 address in its own /16 group (never dialled: the tests record connections or use proxies). */
inline CService RoutableV4(uint8_t group, uint8_t host = 1, uint16_t port = 8333)
{
    in_addr addr{};
    addr.s_addr = htonl((uint32_t{23} << 24) | (uint32_t{group} << 16) | host);
    return CService{addr, port};
}

} // namespace outbound_test

#endif // ORRINDEL_TEST_CONNMAN_OUTBOUND_TEST_UTIL_H
