// Listening and inbound admission in process: binding a listening socket and its errors, the accept path with a
// non-blocking socket, and every refusal and eviction rule of the admission routine, over real sockets on 127.0.0.1.

#include <connman/connman_test_util.h>

#include <banman.h>
#include <net.h>
#include <net_permissions.h>
#include <netaddress.h>
#include <netbase.h>
#include <util/translation.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <sys/socket.h>

using namespace connman_test;

namespace {

CService ListenTestService(const std::string& ip, uint16_t port)
{
    in_addr a{};
    if (inet_pton(AF_INET, ip.c_str(), &a) != 1) throw std::runtime_error("address");
    return CService{a, port};
}

/** A manager with a ban manager, and a way to hand it accepted connections from any address we like. */
class Admission : public NetLogged
{
protected:
    std::unique_ptr<ManagerSetup> m_setup;
    std::unique_ptr<BanMan> m_banman;
    std::vector<std::unique_ptr<Sock>> m_clients; // the connecting ends, kept open
    const CService m_bind{ListenTestService("127.0.0.1", 18444)};

    void SetUp() override
    {
        NetLogged::SetUp();
        Reset(/*inbound_slots=*/4);
    }
    void TearDown() override
    {
        m_setup.reset();
        m_banman.reset();
        NetLogged::TearDown();
    }
    TestConnman& Connman() { return m_setup->m_connman; }

    /** Options with `inbound_slots` inbound slots (11 automatic outbound slots come first). */
    CConnman::Options Options(int inbound_slots)
    {
        CConnman::Options options{TestOptions(m_setup->m_events, inbound_slots + 11)};
        options.m_banman = m_banman.get();
        return options;
    }
    /** A fresh manager and ban list. */
    void Reset(int inbound_slots)
    {
        m_setup.reset();
        m_banman.reset();
        m_clients.clear();
        m_lines.clear();
        m_setup = std::make_unique<ManagerSetup>();
        m_banman = std::make_unique<BanMan>(m_setup->m_datadir.NetDir() / "banlist", nullptr, 86400);
        Connman().ApplyOptions(Options(inbound_slots));
        ASSERT_EQ(Connman().m_max_inbound, inbound_slots);
    }

    /** Hands a fresh accepted connection to the admission routine as coming from `peer` to `bind`; the new
     *  node, or null when it was refused. */
    CNode* Admit(const CService& peer, NetPermissionFlags permissions = NetPermissionFlags::None,
                 std::optional<CService> bind = std::nullopt)
    {
        LoopbackPair pair{MakeLoopbackPair()};
        m_clients.push_back(std::move(pair.connecting));
        const size_t before{Connman().CountNodes(CConnman::CONNECTIONS_ALL)};
        Connman().CreateNodeFromAcceptedSocket(std::move(pair.accepted), permissions, bind.value_or(m_bind), peer);
        if (Connman().CountNodes(CConnman::CONNECTIONS_ALL) == before) return nullptr;
        return Connman().NewestNode();
    }
    /** `n` inbound peers from distinct hosts 10.0.<i>.1. */
    void FillInbound(int n)
    {
        for (int i = 0; i < n; ++i) {
            ASSERT_NE(Admit(ListenTestService("10.0." + std::to_string(i) + ".1", 40000)), nullptr) << i;
        }
    }
    size_t MarkedForDisconnect()
    {
        size_t marked{0};
        for (const CNode* node : Connman().NodeList()) marked += node->m_disconnect;
        return marked;
    }
};

const CService NEWCOMER{ListenTestService("192.0.2.9", 40000)};

TEST_F(Admission, FullSlotsEvictOrRefuse)
{
    struct Row {
        int inbound_slots;
        NetPermissionFlags permissions;
        bool accepted;
        const char* what;
    };
    const Row rows[]{
        // Few peers are all protected: nothing to evict.
        {4, NetPermissionFlags::None, false, "all protected"},
        // forceinbound falls back to a random inbound peer.
        {4, NetPermissionFlags::ForceInbound, true, "forced"},
        // Enough peers that the protections leave some: the eviction makes room.
        {25, NetPermissionFlags::None, true, "room made"},
    };
    for (const Row& row : rows) {
        Reset(row.inbound_slots);
        FillInbound(row.inbound_slots);
        const CNode* node{Admit(NEWCOMER, row.permissions)};
        EXPECT_EQ(node != nullptr, row.accepted) << row.what;
        if (node) {
            EXPECT_TRUE(node->m_forced_inbound) << row.what;
            EXPECT_EQ(MarkedForDisconnect(), 1u) << row.what;
            EXPECT_TRUE(Logged("selected inbound connection for eviction, disconnecting peer=")) << row.what;
            EXPECT_TRUE(Logged("connection from 192.0.2.9:40000 accepted")) << row.what;
        } else {
            EXPECT_EQ(MarkedForDisconnect(), 0u) << row.what;
            EXPECT_TRUE(Logged("failed to find an eviction candidate - connection dropped (full)")) << row.what;
        }
    }
}

TEST_F(Admission, AStaleOutboundPeerTakesAnInboundSlot)
{
    FillInbound(3);
    CNode* stale{MakeSocketlessNode(Connman(), ListenTestService("198.51.100.1", 8333), ConnectionType::OUTBOUND_FULL_RELAY)};
    stale->m_is_stale_outbound = true;
    Connman().AddTestNode(*stale);
    EXPECT_EQ(Admit(NEWCOMER), nullptr);
    EXPECT_TRUE(Logged("failed to find an eviction candidate - connection dropped (full)"));
    // Below the limit a new peer needs no eviction and is not marked forced.
    Reset(4);
    FillInbound(3);
    const CNode* node{Admit(NEWCOMER)};
    ASSERT_NE(node, nullptr);
    EXPECT_FALSE(node->m_forced_inbound);
}

TEST_F(Admission, BannedPeersAreDroppedUnlessNoban)
{
    m_banman->Ban(NEWCOMER);
    EXPECT_EQ(Admit(NEWCOMER), nullptr);
    EXPECT_TRUE(Logged("connection from 192.0.2.9:40000 dropped (banned)"));
    // The whitebind's noban, or a whitelist entry's.
    EXPECT_NE(Admit(NEWCOMER, NetPermissionFlags::NoBan), nullptr);
    CConnman::Options options{Options(4)};
    options.vWhitelistedRangeIncoming.push_back({NetPermissionFlags::Implicit, CSubNet{NEWCOMER}});
    Connman().ApplyOptions(options);
    const CNode* node{Admit(NEWCOMER)};
    ASSERT_NE(node, nullptr);
    EXPECT_TRUE(node->HasPermission(NetPermissionFlags::NoBan));
}

TEST_F(Admission, DiscouragedPeersAreAcceptedAsPreferEvictUntilTheLastSlot)
{
    m_banman->DiscourageAddress(NEWCOMER);
    // 2 of 4 slots taken: 2 + 1 < 4.
    FillInbound(2);
    const CNode* node{Admit(NEWCOMER)};
    ASSERT_NE(node, nullptr);
    EXPECT_TRUE(node->m_prefer_evict);
    // Now 3 taken: 3 + 1 reaches the limit.
    EXPECT_EQ(Admit(NEWCOMER), nullptr);
    EXPECT_TRUE(Logged("connection from 192.0.2.9:40000 dropped (discouraged)"));
    // With noban it is accepted anyway, still preferred for eviction.
    const CNode* noban{Admit(NEWCOMER, NetPermissionFlags::NoBan)};
    ASSERT_NE(noban, nullptr);
    EXPECT_TRUE(noban->m_prefer_evict);
}

TEST_F(Admission, NetworkOffRefusesEveryone)
{
    Connman().SetNetworkActive(false);
    EXPECT_EQ(Admit(NEWCOMER, NetPermissionFlags::ForceInbound), nullptr);
    EXPECT_TRUE(Logged("connection from 192.0.2.9:40000 dropped: not accepting new connections"));
    Connman().SetNetworkActive(true);
    EXPECT_NE(Admit(NEWCOMER), nullptr);
}

TEST_F(Admission, OnionPeersThroughTheFirstBindGetNoWhitelistPermissions)
{
    const CService any{ListenTestService("0.0.0.0", 18444)};
    const CService loopback_peer{ListenTestService("127.0.0.1", 50000)};
    const CService other_host{ListenTestService("192.0.2.5", 50000)};
    struct Row {
        std::vector<CService> binds;
        std::vector<CService> onion_binds;
        bool listen_onion;
        CService bind; // what the accepted socket reports
        CService peer;
        bool onion;
        const char* what;
    };
    const Row rows[]{
        // The first bind is the any-address: only connections from this host came through Tor. The accepted socket
        // reports the concrete address the connection arrived at.
        {{any}, {}, true, m_bind, loopback_peer, true, "any bind, from localhost"},
        {{any}, {}, true, any, loopback_peer, true, "any bind reported as such"},
        {{any}, {}, true, m_bind, other_host, false, "any bind, from another host"},
        {{any}, {}, true, ListenTestService("127.0.0.1", 18555), loopback_peer, false, "any bind, another port"},
        {{any}, {}, false, m_bind, loopback_peer, false, "onion listening off"},
        // A specific first bind: everything arriving there came through Tor.
        {{m_bind}, {}, true, m_bind, other_host, true, "specific first bind"},
        // With onion binds only they count.
        {{m_bind}, {ListenTestService("127.0.0.1", 18445)}, true, m_bind, loopback_peer, false, "not the onion bind"},
        {{m_bind}, {ListenTestService("127.0.0.1", 18445)}, false, ListenTestService("127.0.0.1", 18445), other_host,
         true, "the onion bind"},
    };
    for (const Row& row : rows) {
        Reset(4);
        CConnman::Options options{Options(4)};
        options.vBinds = row.binds;
        options.onion_binds = row.onion_binds;
        options.m_listen_onion = row.listen_onion;
        options.vWhitelistedRangeIncoming.push_back({NetPermissionFlags::Implicit, ParseSubNet("0.0.0.0/0")});
        Connman().ApplyOptions(options);
        const CNode* node{Admit(row.peer, NetPermissionFlags::None, row.bind)};
        ASSERT_NE(node, nullptr) << row.what;
        EXPECT_EQ(node->m_inbound_onion, row.onion) << row.what;
        if (row.onion) {
            EXPECT_EQ(node->ConnectedNetwork(), NET_ONION) << row.what;
        }
        // An onion peer's address is our own Tor proxy's: it never matches a whitelist.
        EXPECT_EQ(node->HasPermission(NetPermissionFlags::NoBan), !row.onion) << row.what;
    }
}

TEST_F(Admission, WhitelistDefaultsFollowTheRelayOptions)
{
    using P = NetPermissionFlags;
    struct Row {
        bool relay, forcerelay;
        P expected;
    };
    const P base{P::NoBan | P::Download | P::Mempool | P::Addr};
    const Row rows[]{
        {true, false, base | P::Relay},
        {false, false, base},
        {true, true, base | P::ForceRelay | P::Relay},
        {false, true, base | P::ForceRelay},
    };
    for (const Row& row : rows) {
        CConnman::Options options{Options(4)};
        options.whitelist_relay = row.relay;
        options.whitelist_forcerelay = row.forcerelay;
        Connman().ApplyOptions(options);
        P flags{P::Implicit};
        Connman().ApplyWhitelistPermissions(flags, std::nullopt, {});
        EXPECT_EQ(flags, row.expected) << row.relay << row.forcerelay;
    }
    // Entries add their own flags for the addresses they hold; explicit flags stay as they are.
    const std::vector<WhitelistEntry> ranges{{P::BloomFilter, ParseSubNet("192.0.2.0/24")},
                                             {P::Mempool, ParseSubNet("198.51.100.0/24")}};
    P flags{P::Addr};
    Connman().ApplyWhitelistPermissions(flags, CNetAddr{NEWCOMER}, ranges);
    EXPECT_EQ(flags, P::Addr | P::BloomFilter);
    P no_address{P::None};
    Connman().ApplyWhitelistPermissions(no_address, std::nullopt, ranges);
    EXPECT_EQ(no_address, P::None);
}

TEST_F(Admission, IdsAreConsumedOnlyByAdmittedPeers)
{
    m_banman->Ban(NEWCOMER);
    const NodeId next{Connman().NextNodeId() + 1};
    EXPECT_EQ(Admit(NEWCOMER), nullptr);
    const CNode* node{Admit(ListenTestService("1.2.3.4", 1))};
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->GetId(), next);
    EXPECT_EQ(m_setup->m_events.Initialized(next), 1);
    EXPECT_TRUE(node->IsInboundConn());
    EXPECT_EQ(node->m_addr_bind, m_bind);
    EXPECT_EQ(node->GetLocalNonce(), Connman().LocalNonceFor(next));
    EXPECT_EQ(node->m_keyed_net_group, Connman().KeyedNetGroupOf(ListenTestService("1.2.3.4", 1)));
    // Same network group (the /16), same keyed group; another group, another key.
    EXPECT_EQ(Connman().KeyedNetGroupOf(ListenTestService("1.2.77.7", 2)), node->m_keyed_net_group);
    EXPECT_NE(Connman().KeyedNetGroupOf(ListenTestService("1.3.3.4", 1)), node->m_keyed_net_group);
}

// ---------------------------------------------------------------------------------------------------------------
// Binding and the accept path

using Listening = NetLogged;

TEST_F(Listening, AcceptedSocketsAreNonBlocking)
{
    ManagerSetup setup;
    setup.m_connman.ApplyOptions(TestOptions(setup.m_events, /*max_connections=*/20));
    bilingual_str error;
    ASSERT_TRUE(setup.m_connman.BindListenPort(ListenTestService("127.0.0.1", 0), error, NetPermissionFlags::Mempool));
    ASSERT_EQ(setup.m_connman.m_listen_sockets.size(), 1u);
    const CService listening{SockName(*setup.m_connman.m_listen_sockets[0].first)};
    EXPECT_TRUE(Logged("Bound to 127.0.0.1:0"));

    const auto client{CreateSockOS(AF_INET, SOCK_STREAM, IPPROTO_TCP)};
    sockaddr_storage target{};
    socklen_t len{sizeof(target)};
    ASSERT_TRUE(listening.ToSockAddr(reinterpret_cast<sockaddr*>(&target), &len));
    (void)client->Connect(reinterpret_cast<const sockaddr*>(&target), len);
    ASSERT_TRUE(setup.m_connman.m_listen_sockets[0].first->Wait(std::chrono::seconds{10}, Sock::READABLE));
    setup.m_connman.AcceptConnection(setup.m_connman.m_listen_sockets[0]);

    CNode* node{setup.m_connman.NewestNode()};
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(CService{node->m_addr}, SockName(*client));
    EXPECT_EQ(node->m_addr_bind, listening);
    EXPECT_TRUE(node->HasPermission(NetPermissionFlags::Mempool)); // the listener's permissions
    // Nothing to read: a non-blocking socket answers at once, where a blocking one would wait out the timeout.
    const timeval two_seconds{2, 0};
    ASSERT_EQ(node->m_sock->SetSockOpt(SOL_SOCKET, SO_RCVTIMEO, &two_seconds, sizeof(two_seconds)), 0);
    const auto start{std::chrono::steady_clock::now()};
    char byte;
    EXPECT_EQ(node->m_sock->Recv(&byte, 1, 0), -1);
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds{1});

    // A second accept with nothing waiting is no error worth a line.
    setup.m_connman.AcceptConnection(setup.m_connman.m_listen_sockets[0]);
    EXPECT_FALSE(Logged("socket error accept failed"));
}

/** A listening socket whose every accept fails with one error, counting the accepts tried. */
size_t CountLines(const std::vector<std::string>& lines, const std::string& text)
{
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(),
                                             [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

class FailingListener : public Sock
{
public:
    explicit FailingListener(int error) : Sock{INVALID_SOCKET}, m_error{error} {}
    std::unique_ptr<Sock> Accept(sockaddr*, socklen_t*) const override
    {
        ++m_accepts;
        errno = m_error;
        return nullptr;
    }
    mutable int m_accepts{0};

private:
    const int m_error;
};

TEST_F(Listening, AcceptsThatLackDescriptorsOrMemoryPauseAcceptingAndAreLoggedOnceAMinute)
{
    struct Row {
        int error;
        bool pauses;
    };
    for (const Row& row : {Row{EMFILE, true}, Row{ENFILE, true}, Row{ENOBUFS, true}, Row{ENOMEM, true},
                           Row{ECONNABORTED, false}}) {
        SCOPED_TRACE(SocketErrorText(row.error));
        ManagerSetup setup;
        setup.m_connman.ApplyOptions(TestOptions(setup.m_events, /*max_connections=*/20));
        m_lines.clear();
        auto failing{std::make_shared<FailingListener>(row.error)};
        setup.m_connman.m_listen_sockets.emplace_back(failing, NetPermissionFlags::None);
        const auto& listener{setup.m_connman.m_listen_sockets.back()};
        const std::string line{"socket error accept failed: " + SocketErrorText(row.error)};
        // The pass of a flood: the listener is readable again at once, each time.
        Sock::EventsPerSock readable;
        readable.emplace(failing, Sock::EventRequest{Sock::READABLE}).first->second.ready = Sock::READABLE;
        for (int i = 0; i < 50; ++i) {
            setup.m_connman.AcceptReadyListeners(readable);
            setup.m_connman.AcceptConnection(listener);
        }
        const bool listener_waited{setup.m_connman.CollectWaitSockets({}).contains(failing)};
        if (!row.pauses) {
            // One connection that failed: the next is tried at once, and each is logged as before.
            EXPECT_EQ(failing->m_accepts, 100);
            EXPECT_EQ(CountLines(m_lines, line), 100u);
            EXPECT_FALSE(setup.m_connman.AcceptPaused());
            EXPECT_TRUE(listener_waited);
            continue;
        }
        // After the first failure only the direct calls reached the socket: the listener is neither waited on nor
        // accepted from meanwhile.
        EXPECT_EQ(failing->m_accepts, 51);
        EXPECT_EQ(CountLines(m_lines, line), 1u);
        EXPECT_TRUE(setup.m_connman.AcceptPaused());
        EXPECT_FALSE(listener_waited);
        std::this_thread::sleep_for(P2P_ACCEPT_PAUSE + std::chrono::milliseconds{20});
        EXPECT_FALSE(setup.m_connman.AcceptPaused());
        EXPECT_TRUE(setup.m_connman.CollectWaitSockets({}).contains(failing));
        setup.m_connman.AcceptReadyListeners(readable);
        EXPECT_EQ(failing->m_accepts, 52);
        // Within the minute, still one line.
        EXPECT_EQ(CountLines(m_lines, line), 1u);
    }
}

TEST_F(Listening, BindErrorsSayWhy)
{
    ManagerSetup setup;
    bilingual_str error;
    ASSERT_TRUE(setup.m_connman.BindListenPort(ListenTestService("127.0.0.1", 0), error, NetPermissionFlags::None));
    const CService taken{SockName(*setup.m_connman.m_listen_sockets[0].first)};

    ManagerSetup second{/*private_processing_mutex=*/true};
    EXPECT_FALSE(second.m_connman.BindListenPort(taken, error, NetPermissionFlags::None));
    EXPECT_EQ(error.untranslated, "Unable to bind to " + taken.AddressPortText() +
                                      " on this computer. Orrindel is probably already running.");
    EXPECT_TRUE(Logged(error.untranslated));
    // An address no socket can have.
    CNetAddr onion_addr;
    ASSERT_TRUE(onion_addr.SetFromSpecialName("pg6mmjiyjmcrsslvykfwnntlaru7p5svn6y2ymmju6nubxndf4pscryd.onion"));
    const CService onion{onion_addr, 8333};
    EXPECT_FALSE(second.m_connman.BindListenPort(onion, error, NetPermissionFlags::None));
    EXPECT_EQ(error.untranslated, "Bind address family for " + onion.AddressPortText() + " not supported");
    // 192.0.2.1 is on no interface of this host.
    EXPECT_FALSE(second.m_connman.BindListenPort(ListenTestService("192.0.2.1", 0), error, NetPermissionFlags::None));
    EXPECT_TRUE(error.untranslated.starts_with("Unable to bind to 192.0.2.1:0 on this computer (bind returned error "))
        << error.untranslated;
    EXPECT_TRUE(second.m_connman.m_listen_sockets.empty());
}

TEST_F(Listening, StartFailsWhenABindFails)
{
    ManagerSetup holder;
    bilingual_str error;
    ASSERT_TRUE(holder.m_connman.BindListenPort(ListenTestService("127.0.0.1", 0), error, NetPermissionFlags::None));
    const CService taken{SockName(*holder.m_connman.m_listen_sockets[0].first)};

    ManagerSetup setup{/*private_processing_mutex=*/true};
    CConnman::Options options{TestOptions(setup.m_events)};
    options.vBinds = {ListenTestService("127.0.0.1", 0)};
    options.vWhiteBinds = {WhitebindEntry{NetPermissionFlags::NoBan, taken}};
    const bool listen_before{g_listen};
    g_listen = true;
    EXPECT_FALSE(setup.Start(options));
    g_listen = listen_before;
    EXPECT_TRUE(Logged("Unable to bind to " + taken.AddressPortText() + " on this computer."));
    // The plain bind before it was made.
    EXPECT_EQ(setup.m_connman.m_listen_sockets.size(), 1u);
}

} // namespace
