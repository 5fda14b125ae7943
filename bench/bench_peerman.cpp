// The peer manager's hot path: a "ping" from each peer taken through ProcessMessages and answered, the "pong"
// leaving through SendMessages, with real encrypted transports in memory on both ends. Run with 1 and with 125
// peers: the cost per message with 125 peers should stay within 1.5 times the single-peer cost (no global lock on
// the path, only the peer's own state).

#include "bench_chainstate.h"
#include "bench_signing_setup.h"

#include <addrman.h>
#include <i2p.h>
#include <kernel/mempool_options.h>
#include <net.h>
#include <net_processing.h>
#include <netgroup.h>
#include <node/warnings.h>
#include <protocol.h>
#include <streams.h>
#include <transport.h>
#include <txmempool.h>
#include <util/translation.h>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

/** Feeds every byte the remote transport has to send into our node, and hands completed messages over. */
void PeermanDeliverToNode(Transport& remote, CNode& node)
{
    const auto pending = remote.PendingSendBytes(false);
    const size_t total = pending.bytes.size();
    bool complete{false};
    if (total && !node.AbsorbReceivedBytes(pending.bytes, complete)) throw std::runtime_error("node refused bytes");
    remote.MarkBytesSent(total);
    if (complete) node.QueueReceivedForProcessing();
}

/** Moves what our node queued through its transport into the remote transport; returns the pongs received. */
size_t PeermanDeliverToRemote(CNode& node, Transport& remote)
{
    size_t received{0};
    std::lock_guard<std::mutex> lock(node.m_send_mutex);
    while (true) {
        while (!node.m_send_queue.empty()) {
            const size_t usage{MessageMemoryUsage(node.m_send_queue.front())}; // before the transport takes it
            if (!node.m_transport->QueueMessageToSend(node.m_send_queue.front())) break;
            node.m_send_memusage -= usage;
            node.m_send_queue.pop_front();
        }
        const auto pending = node.m_transport->PendingSendBytes(!node.m_send_queue.empty());
        if (pending.bytes.empty()) break;
        std::span<const uint8_t> bytes = pending.bytes;
        const size_t total = bytes.size();
        while (!bytes.empty()) {
            if (!remote.FeedReceivedBytes(bytes)) throw std::runtime_error("remote refused bytes");
            while (remote.HasCompleteMessage()) {
                if (remote.GetReceivedMessage(std::chrono::microseconds{0}).m_type == NetMsgType::PONG) ++received;
            }
        }
        node.m_transport->MarkBytesSent(total);
    }
    return received;
}

CSerializedNetMsg PeermanBenchMessage(const std::string& type, const DataStream& payload)
{
    CSerializedNetMsg msg;
    msg.m_type = type;
    msg.data.assign(reinterpret_cast<const unsigned char*>(payload.data()),
                    reinterpret_cast<const unsigned char*>(payload.data()) + payload.size());
    return msg;
}

/** One inbound peer: our node record and the remote end's transport. */
struct PeermanBenchLink {
    std::unique_ptr<CNode> node;
    std::unique_ptr<V2Transport> remote;
};

class PeermanBench : public BenchChainstate
{
public:
    explicit PeermanBench(int peers) : BenchChainstate{"peerman_bench", 0, 1 << 20}
    {
        bilingual_str error;
        m_pool = std::make_unique<CTxMemPool>(kernel::MemPoolOptions{}, error);
        m_connman = std::make_unique<CConnman>(1, 2, m_addrman, m_netgroupman, *m_params);
        CConnman::Options opts;
        opts.nSendBufferMaxSize = 100'000'000;
        opts.nReceiveFloodSize = 100'000'000;
        m_connman->ApplyOptions(opts);
        PeerManager::Options peer_opts;
        peer_opts.deterministic_random = true;
        m_peerman = PeerManager::Create(*m_connman, m_addrman, nullptr, *m_chainman, *m_pool, m_warnings,
                                        peer_opts);
        for (int i = 0; i < peers; ++i) AddLink(i);
    }
    ~PeermanBench()
    {
        for (PeermanBenchLink& link : m_links) m_peerman->FinalizeNode(*link.node);
    }

    /** One ping per peer, answered; returns the pongs the remote ends received. */
    size_t Round()
    {
        size_t pongs{0};
        std::lock_guard<std::mutex> lock(g_message_processing_mutex);
        for (PeermanBenchLink& link : m_links) {
            DataStream nonce;
            nonce << ++m_nonce;
            CSerializedNetMsg ping{PeermanBenchMessage(NetMsgType::PING, nonce)};
            if (!link.remote->QueueMessageToSend(ping)) throw std::runtime_error("ping not taken");
            PeermanDeliverToNode(*link.remote, *link.node);
            m_peerman->ProcessMessages(*link.node, m_interrupt);
            m_peerman->SendMessages(*link.node);
            pongs += PeermanDeliverToRemote(*link.node, *link.remote);
        }
        return pongs;
    }

private:
    void AddLink(int i)
    {
        in_addr a{};
        a.s_addr = htonl(0x0a000001 + i); // 10.0.0.1 and on
        const NodeId id{m_connman->NextNodeId()};
        PeermanBenchLink link;
        link.node = std::make_unique<CNode>(id, nullptr, CAddress{CService{CNetAddr{a}, 18444}, NODE_NONE}, 0,
                                            /*local_nonce=*/5000 + id, CService{}, "", ConnectionType::INBOUND,
                                            /*inbound_onion=*/false, /*endpoint_key=*/0);
        link.remote = std::make_unique<V2Transport>(100'000 + id, /*initiating=*/true);
        m_peerman->InitializeNode(*link.node, NODE_NETWORK | NODE_WITNESS | NODE_BLAKE2B);
        for (int round = 0; round < 3; ++round) {
            PeermanDeliverToNode(*link.remote, *link.node);
            PeermanDeliverToRemote(*link.node, *link.remote);
        }
        // The remote's version and verack complete the handshake; our answers are read and dropped.
        DataStream version;
        version << int32_t{70016} << uint64_t{NODE_NETWORK | NODE_WITNESS | NODE_BLAKE2B} << int64_t{0} << uint64_t{0}
                << std::array<uint8_t, 16>{} << uint16_t{0};
        std::lock_guard<std::mutex> lock(g_message_processing_mutex);
        for (const auto& [type, payload] : {std::pair{std::string{NetMsgType::VERSION}, &version},
                                            std::pair{std::string{NetMsgType::VERACK}, static_cast<DataStream*>(nullptr)}}) {
            CSerializedNetMsg msg{payload ? PeermanBenchMessage(type, *payload) : PeermanBenchMessage(type, {})};
            if (!link.remote->QueueMessageToSend(msg)) throw std::runtime_error("handshake message not taken");
            PeermanDeliverToNode(*link.remote, *link.node);
            m_peerman->ProcessMessages(*link.node, m_interrupt);
            m_peerman->SendMessages(*link.node);
            PeermanDeliverToRemote(*link.node, *link.remote);
        }
        if (!link.node->m_handshake_done) throw std::runtime_error("handshake did not complete");
        m_links.push_back(std::move(link));
    }

    std::unique_ptr<CTxMemPool> m_pool;
    NetGroupManager m_netgroupman{std::vector<bool>{}};
    AddrMan m_addrman{m_netgroupman, /*deterministic=*/true, /*consistency_check_ratio=*/0};
    std::unique_ptr<CConnman> m_connman;
    node::Warnings m_warnings;
    std::unique_ptr<PeerManager> m_peerman;
    std::vector<PeermanBenchLink> m_links;
    std::atomic<bool> m_interrupt{false};
    uint64_t m_nonce{0};
};

void BM_PeerManagerPingPong(benchmark::State& state)
{
    bench_setup::RegtestSigningSetUp(); // each connection's transport makes its own key pair
    PeermanBench bench{static_cast<int>(state.range(0))};
    size_t pongs{0};
    for (auto _ : state) pongs += bench.Round();
    if (pongs != size_t(state.iterations()) * size_t(state.range(0))) throw std::runtime_error("a pong is missing");
    state.SetItemsProcessed(int64_t(pongs)); // messages per second; compare the per-item time of 1 and 125
}
BENCHMARK(BM_PeerManagerPingPong)->Arg(1)->Arg(125);

} // namespace
