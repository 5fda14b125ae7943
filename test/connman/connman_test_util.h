// In-process connection managers for tests: a manager whose inner steps tests may drive, a recording peer manager,
// real TCP connections over 127.0.0.1 between two managers (or between a manager and a raw socket), and a
// temporary data directory for the peer and anchor files. Header only, so that any test suite that links the
// connection manager can use it.

#ifndef ORRINDEL_TEST_CONNMAN_CONNMAN_TEST_UTIL_H
#define ORRINDEL_TEST_CONNMAN_CONNMAN_TEST_UTIL_H

#include <addrman.h>
#include <chainparams.h>
#include <common/args.h>
#include <net.h>
#include <netaddress.h>
#include <netgroup.h>
#include <random.h>
#include <scheduler.h>
#include <util/fs.h>
#include <util/sock.h>
#include <util/strencodings.h>

#include <logging.h>
#include <util/logging_test_util.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace connman_test {

/** GlobalLogger with the net category on, for single-threaded tests; mock time is switched off afterwards. */
class NetLogged : public GlobalLogger
{
protected:
    void SetUp() override
    {
        GlobalLogger::SetUp();
        m_logger.EnableCategoryFlags(VNLog::NET);
    }
    void TearDown() override
    {
        SetMockTime(0);
        GlobalLogger::TearDown();
    }
};

/**
 * The global logger with the net category on and a capture callback safe for lines from the network threads; the
 * logger's outputs are restored afterwards.
 */
class ThreadedLogCapture : public ::testing::Test
{
protected:
    VNLog::Logger& m_logger{GetGlobalLogger()};

    void SetUp() override
    {
        m_logger.DetachDebugFile();
        m_logger.m_to_console = false;
        m_logger.m_to_file = false;
        m_logger.m_timestamps = false;
        m_callback = m_logger.PushBackCallback([this](const std::string& line) {
            std::lock_guard<std::mutex> lock{m_lines_mutex};
            m_lines.push_back(line);
            m_lines_cond.notify_all();
        });
        ASSERT_TRUE(m_logger.StartLogging());
        m_logger.EnableCategoryFlags(VNLog::NET);
    }
    void TearDown() override
    {
        m_logger.DeleteCallback(m_callback);
        if (HasFailure()) {
            std::lock_guard<std::mutex> lock{m_lines_mutex};
            for (const std::string& line : m_lines) std::cerr << "log: " << line;
        }
        m_logger.DisableCategoryFlags(VNLog::ALL);
        m_logger.m_timestamps = true;
    }
    /** Waits up to `timeout` for a line that contains `text`. */
    bool WaitForLog(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds{20})
    {
        std::unique_lock<std::mutex> lock{m_lines_mutex};
        return m_lines_cond.wait_for(lock, timeout, [&] {
            for (const std::string& line : m_lines) {
                if (line.find(text) != std::string::npos) return true;
            }
            return false;
        });
    }
    /** Waits up to `timeout` until `count` lines contain `text`. */
    bool WaitUntilLogged(const std::string& text, size_t count, std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock{m_lines_mutex};
        return m_lines_cond.wait_for(lock, timeout, [&] {
            return static_cast<size_t>(std::count_if(m_lines.begin(), m_lines.end(), [&](const std::string& line) {
                       return line.find(text) != std::string::npos;
                   })) >= count;
        });
    }
    size_t CountLogged(const std::string& text)
    {
        std::lock_guard<std::mutex> lock{m_lines_mutex};
        return static_cast<size_t>(std::count_if(m_lines.begin(), m_lines.end(), [&](const std::string& line) {
            return line.find(text) != std::string::npos;
        }));
    }

private:
    VNLog::Logger::CallbackId m_callback{0};
    std::mutex m_lines_mutex;
    std::condition_variable m_lines_cond;
    std::vector<std::string> m_lines;
};

/** A received message as the peer manager saw it. */
struct ReceivedMessage {
    NodeId node;
    std::string type;
    std::vector<uint8_t> payload;
};

/**
 * A peer manager that records every call: node initialisations and finalisations per id, and every message taken
 * by ProcessMessages (one per call, as the real one does). Optional hooks run at the start of ProcessMessages and
 * SendMessages ("msghand" thread). All methods take the recorder's mutex.
 */
class RecordingEvents final : public NetEventsInterface
{
public:
    std::function<void(CNode&)> m_process_hook; //!< set before the threads start
    std::function<void(CNode&)> m_send_hook;    //!< set before the threads start

    void InitializeNode(CNode& node, uint64_t our_services) override
    {
        std::lock_guard<std::mutex> lock{m_mutex};
        ++m_initialized[node.GetId()];
        m_services = our_services;
        m_cond.notify_all();
    }
    void FinalizeNode(CNode& node) override
    {
        std::lock_guard<std::mutex> lock{m_mutex};
        ++m_finalized[node.GetId()];
        m_cond.notify_all();
    }
    bool HasAllDesirableServiceFlags(uint64_t) const override { return true; }
    bool ProcessMessages(CNode& node, std::atomic<bool>& interrupt) override
    {
        if (m_process_hook) m_process_hook(node);
        if (interrupt) return false;
        auto popped{node.PopProcessMessage()};
        if (!popped) return false;
        std::lock_guard<std::mutex> lock{m_mutex};
        CNetMessage& msg{popped->first};
        const auto* begin{reinterpret_cast<const uint8_t*>(msg.m_recv.data())};
        m_received.push_back({node.GetId(), msg.m_type, std::vector<uint8_t>(begin, begin + msg.m_recv.size())});
        m_cond.notify_all();
        return popped->second;
    }
    void SendMessages(CNode& node) override
    {
        if (m_send_hook) m_send_hook(node);
    }

    /** Waits up to `timeout` until `pred` (called with the recorder's mutex held) is true. */
    bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds{20})
    {
        std::unique_lock<std::mutex> lock{m_mutex};
        return m_cond.wait_for(lock, timeout, pred);
    }
    int Initialized(NodeId id)
    {
        std::lock_guard<std::mutex> lock{m_mutex};
        return m_initialized[id];
    }
    int Finalized(NodeId id)
    {
        std::lock_guard<std::mutex> lock{m_mutex};
        return m_finalized[id];
    }
    std::vector<ReceivedMessage> Received()
    {
        std::lock_guard<std::mutex> lock{m_mutex};
        return m_received;
    }
    /** Callers of WaitFor may read these inside their predicate. */
    std::map<NodeId, int> m_initialized;
    std::map<NodeId, int> m_finalized;
    std::vector<ReceivedMessage> m_received;
    uint64_t m_services{0};

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
};

/** A connection manager whose inner steps and limits tests may reach. */
class TestConnman : public CConnman
{
public:
    using CConnman::CConnman;
    using CConnman::BlockRelayOnlyAddresses;
    using CConnman::CollectWaitSockets;
    using CConnman::ConnectNode;
    using CConnman::DisconnectNodes;
    using CConnman::InactivityCheck;
    using CConnman::m_anchors;
    using CConnman::m_max_automatic_outbound;
    using CConnman::m_max_inbound;
    using CConnman::m_max_outbound_block_relay;
    using CConnman::m_max_outbound_full_relay;
    using CConnman::NodesSnapshot;
    using CConnman::ServiceSockets;
    using CConnman::SocketHandlerConnected;
    using CConnman::SocketSendData;
    using CConnman::AcceptConnection;
    using CConnman::AcceptPaused;
    using CConnman::AcceptReadyListeners;
    using CConnman::BindAndAdvertise;
    using CConnman::BindListenPort;
    using CConnman::m_listen_sockets;

    /** Adds a node as the outbound and listening code do: the peer manager first, then the node list with one
     *  reference, counting full-relay and manual nodes per network. */
    void AddTestNode(CNode& node)
    {
        m_msgproc->InitializeNode(node, LocalServiceFlags());
        std::lock_guard<std::recursive_mutex> lock{m_nodes_mutex};
        node.AddRef();
        m_nodes.push_back(&node);
        if (node.IsManualOrFullOutboundConn()) ++m_network_conn_counts[node.m_addr.ReachableNetwork()];
    }
    /** Lets this manager's "msghand" thread run beside another manager's in the same process (the process-wide
     *  processing mutex would hold it back); its peer manager then runs without g_message_processing_mutex. */
    void UsePrivateProcessingMutex() { m_processing_mutex = &m_private_processing_mutex; }
    /** Whether a wake-up of the "net" thread's wait is pending; drains it, as a pass of the thread would. */
    bool TakeSocketHandlerWake()
    {
        if (!m_wake_watched) return false;
        Sock::EventMask ready{0};
        if (!m_wake_watched->Wait(std::chrono::milliseconds{0}, Sock::READABLE, &ready) || !(ready & Sock::READABLE)) {
            return false;
        }
        m_wake_pending = false;
        uint8_t drain[64];
        while (m_wake_watched->Recv(drain, sizeof(drain), 0) > 0) {
        }
        return true;
    }
    /** Whether a wake-up of the message handler is pending; clears it, as a pass of the thread would. */
    bool TakeMessageHandlerWake()
    {
        std::lock_guard<std::mutex> lock{m_msgproc_mutex};
        return std::exchange(m_msgproc_wake, false);
    }
    /** Adds a socket to the listening set as binding would (it takes part in every wait). */
    void AddListenSocket(std::shared_ptr<Sock> sock) { m_listen_sockets.emplace_back(std::move(sock), NetPermissionFlags::None); }
    CountingSemaphore* OutboundSemaphore() { return m_outbound_semaphore.get(); }
    /** Creates the outbound semaphore as Start does. */
    void MakeOutboundSemaphore()
    {
        m_outbound_semaphore = std::make_unique<CountingSemaphore>(std::min(m_max_automatic_outbound, m_max_automatic_connections));
    }
    int NetworkConnCount(Network net)
    {
        std::lock_guard<std::recursive_mutex> lock{m_nodes_mutex};
        return m_network_conn_counts[net];
    }
    size_t ParkedCount()
    {
        std::lock_guard<std::recursive_mutex> lock{m_nodes_mutex};
        return m_nodes_disconnected.size();
    }
    /** Gives the manager a persistent I2P session on the bridge before Start, which then runs the "i2paccept"
     *  thread on it; the session stops with the manager's threads. */
    void MakeI2PSession(const fs::path& key_file, const Proxy& bridge)
    {
        m_i2p_sam_session = std::make_unique<i2p::sam::Session>(key_file, bridge, &m_interrupt_net);
    }
    /** The node list as it is now. */
    std::vector<CNode*> NodeList()
    {
        std::lock_guard<std::recursive_mutex> lock{m_nodes_mutex};
        return m_nodes;
    }
    /** The node added last, or null. */
    CNode* NewestNode()
    {
        std::lock_guard<std::recursive_mutex> lock{m_nodes_mutex};
        return m_nodes.empty() ? nullptr : m_nodes.back();
    }
    CNode* FindNode(NodeId id)
    {
        std::lock_guard<std::recursive_mutex> lock{m_nodes_mutex};
        for (CNode* node : m_nodes) {
            if (node->GetId() == id) return node;
        }
        return nullptr;
    }

private:
    std::mutex m_private_processing_mutex;
};

/** Options for a test manager: the given peer manager, ten automatic connections, no outbound automation. */
inline CConnman::Options TestOptions(NetEventsInterface& events, int max_connections = 10)
{
    CConnman::Options options;
    options.m_msgproc = &events;
    options.m_max_automatic_connections = max_connections;
    options.m_use_addrman_outgoing = false;
    options.nSendBufferMaxSize = DEFAULT_MAXSENDBUFFER * 1000;
    options.nReceiveFloodSize = DEFAULT_MAXRECEIVEBUFFER * 1000;
    options.m_local_services = NODE_NETWORK;
    return options;
}

/** A temporary data directory with an argument manager pointing at it; removed when destroyed. */
class TempDataDir
{
public:
    ArgsManager m_args;
    fs::path m_dir;

    TempDataDir()
    {
        m_args.AddArg("-datadir=<dir>", "", ArgsManager::ANY_VALUE, ArgGroup::GENERAL_OPTIONS);
        m_args.AddArg("-port=<port>", "", ArgsManager::ANY_VALUE, ArgGroup::CONNECTION_OPTIONS);
        m_args.AddArg("-bind=<addr>", "", ArgsManager::ANY_VALUE, ArgGroup::CONNECTION_OPTIONS);
        m_args.AddArg("-whitebind=<addr>", "", ArgsManager::ANY_VALUE, ArgGroup::CONNECTION_OPTIONS);
        m_args.AddArg("-dnsseed", "", ArgsManager::ANY_VALUE, ArgGroup::CONNECTION_OPTIONS);
        m_args.AddArg("-fixedseeds", "", ArgsManager::ANY_VALUE, ArgGroup::CONNECTION_OPTIONS);
        m_args.AddArg("-forcednsseed", "", ArgsManager::ANY_VALUE, ArgGroup::CONNECTION_OPTIONS);
        m_args.AddArg("-seednode=<ip>", "", ArgsManager::ANY_VALUE, ArgGroup::CONNECTION_OPTIONS);
        m_dir = fs::temp_directory_path() /
                fs::PathFromString("connman_test_" + ToString(static_cast<long long>(FastRandomContext{}.NextBelow<uint32_t>(1u << 30))));
        fs::create_directories(m_dir);
        m_args.OverrideOption("-datadir", fs::PathToString(m_dir));
        // Test managers never query the network's DNS seeds; a test that wants seeding turns it on with a
        // scripted resolver.
        m_args.OverrideOption("-dnsseed", "0");
        fs::create_directories(m_args.GetDataDirectory(/*network=*/true));
    }
    ~TempDataDir()
    {
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }
    fs::path NetDir() const { return m_args.GetDataDirectory(/*network=*/true); }
};

/** The components a manager is built from, and the manager; the threads are not started. */
struct ManagerSetup {
    TempDataDir m_datadir;
    NetGroupManager m_netgroup{std::vector<bool>{}};
    AddrMan m_addrman{m_netgroup, /*deterministic=*/true, /*consistency_check_ratio=*/0};
    RecordingEvents m_events;
    CScheduler m_scheduler; // never started: the periodic jobs Start arms do not run
    TestConnman m_connman{FastRandomContext{}.Next64(), FastRandomContext{}.Next64(), m_addrman, m_netgroup,
                          CurrentChainParams(), /*network_active=*/true, m_datadir.m_args};

    /** `private_processing_mutex`: for the second of two managers whose threads run at once. */
    explicit ManagerSetup(bool private_processing_mutex = false)
    {
        m_connman.ApplyOptions(TestOptions(m_events));
        if (private_processing_mutex) m_connman.UsePrivateProcessingMutex();
    }
    ~ManagerSetup()
    {
        m_connman.InterruptThreads();
        m_connman.JoinThreads();
        m_connman.StopNodes();
    }
    bool Start(const CConnman::Options& options) { return m_connman.Start(m_scheduler, options); }
};

/** Two ends of one TCP connection over 127.0.0.1, both non-blocking, and the addresses of each end. */
struct LoopbackPair {
    std::unique_ptr<Sock> connecting;
    std::unique_ptr<Sock> accepted;
    CService connecting_addr; //!< the connecting end's own address
    CService accepted_addr;   //!< the listening end's address
};

inline CService SockName(const Sock& sock)
{
    sockaddr_storage storage{};
    socklen_t len{sizeof(storage)};
    if (sock.GetSockName(reinterpret_cast<sockaddr*>(&storage), &len) != 0) throw std::runtime_error("getsockname");
    CService service;
    if (!service.FromSockAddr(reinterpret_cast<const sockaddr*>(&storage), len)) throw std::runtime_error("sockaddr");
    return service;
}

inline LoopbackPair MakeLoopbackPair()
{
    const auto listener{CreateSockOS(AF_INET, SOCK_STREAM, IPPROTO_TCP)};
    if (!listener) throw std::runtime_error("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (listener->Bind(reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) throw std::runtime_error("bind");
    if (listener->Listen(1) != 0) throw std::runtime_error("listen");
    const CService listen_addr{SockName(*listener)};
    sockaddr_storage target{};
    socklen_t target_len{sizeof(target)};
    listen_addr.ToSockAddr(reinterpret_cast<sockaddr*>(&target), &target_len);

    LoopbackPair pair;
    pair.connecting = CreateSockOS(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (!pair.connecting) throw std::runtime_error("socket");
    if (pair.connecting->Connect(reinterpret_cast<const sockaddr*>(&target), target_len) != 0 && errno != EINPROGRESS) {
        throw std::runtime_error("connect");
    }
    Sock::EventMask ready{0};
    if (!listener->Wait(std::chrono::seconds{10}, Sock::READABLE, &ready) || !(ready & Sock::READABLE)) {
        throw std::runtime_error("accept wait");
    }
    pair.accepted = listener->Accept(nullptr, nullptr);
    if (!pair.accepted) throw std::runtime_error("accept");
    if (!pair.connecting->Wait(std::chrono::seconds{10}, Sock::WRITABLE, &ready)) throw std::runtime_error("connect wait");
    pair.connecting_addr = SockName(*pair.connecting);
    pair.accepted_addr = listen_addr;
    return pair;
}

/** The two nodes of one connection between two managers. */
struct NodePair {
    CNode* outbound; //!< in the connecting manager
    CNode* inbound;  //!< in the accepting manager
};

/**
 * Connects `from` to `to` over 127.0.0.1 and adds a node to each: of `type` in `from`, inbound in `to`. Neither
 * manager needs to listen; both must have a peer manager.
 */
inline NodePair ConnectManagers(TestConnman& from, TestConnman& to,
                                ConnectionType type = ConnectionType::OUTBOUND_FULL_RELAY, CNodeOptions out_opts = {},
                                CNodeOptions in_opts = {})
{
    LoopbackPair pair{MakeLoopbackPair()};
    FastRandomContext rng;
    out_opts.recv_flood_size = from.ReceiveFloodSize();
    in_opts.recv_flood_size = to.ReceiveFloodSize();
    auto* out{new CNode(from.NextNodeId(), std::shared_ptr<Sock>(std::move(pair.connecting)),
                        CAddress{pair.accepted_addr, NODE_NONE}, rng.Next64(), rng.Next64(), pair.connecting_addr, "",
                        type, /*inbound_onion=*/false, rng.Next64(), std::move(out_opts))};
    auto* in{new CNode(to.NextNodeId(), std::shared_ptr<Sock>(std::move(pair.accepted)),
                       CAddress{pair.connecting_addr, NODE_NONE}, rng.Next64(), rng.Next64(), pair.accepted_addr, "",
                       ConnectionType::INBOUND, /*inbound_onion=*/false, rng.Next64(), std::move(in_opts))};
    from.AddTestNode(*out);
    to.AddTestNode(*in);
    return {out, in};
}

/** Node options with only the receive flood size set. */
inline CNodeOptions FloodOptions(size_t flood_size)
{
    CNodeOptions options;
    options.recv_flood_size = flood_size;
    return options;
}

/** A node without a socket (for the bookkeeping tests): the given address, type and handshake state. */
inline CNode* MakeSocketlessNode(TestConnman& connman, const CService& addr, ConnectionType type,
                                 bool handshake_done = true)
{
    FastRandomContext rng;
    auto* node{new CNode(connman.NextNodeId(), nullptr, CAddress{addr, NODE_NONE}, rng.Next64(), rng.Next64(),
                         CService{}, "", type, /*inbound_onion=*/false, rng.Next64(),
                         FloodOptions(connman.ReceiveFloodSize()))};
    node->m_handshake_done = handshake_done;
    return node;
}

/** A message of `type` with `size` bytes of a repeating pattern. */
inline CSerializedNetMsg PatternMessage(std::string type, size_t size, uint8_t seed = 0)
{
    CSerializedNetMsg msg;
    msg.m_type = std::move(type);
    msg.data.resize(size);
    for (size_t i = 0; i < size; ++i) msg.data[i] = static_cast<uint8_t>(seed + i * 7);
    return msg;
}

} // namespace connman_test

#endif // ORRINDEL_TEST_CONNMAN_CONNMAN_TEST_UTIL_H
