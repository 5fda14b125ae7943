// Address relay in the peer manager. A full "addr" message of 1,000 addresses taken through ProcessMessage, against
// the address book's own Add of the same 1,000 addresses (the part of the work the handler cannot avoid); and the
// forwarding choice of RelayAddressToPeers per address with 125 address-relay peers, against the same with one peer
// (the walk over the peers is the only part that grows).
//
// Release build on the shared host (load about 23 on 8 cores, CPU times, medians of 3): a 1,000-address "addr"
// 2.07 ms against 1.75 ms for the address book's Add of the same addresses (1.18: reading, shuffling, the known
// filter and the ban checks add under a fifth); RelayAddressToPeers 5.4 us per address with 125 relay peers against
// 0.23 us with one (about 42 ns per peer: one keyed hash each, no allocation).

#include "bench_chainstate.h"
#include "bench_signing_setup.h"

#include <addrman.h>
#include <banman.h>
#include <i2p.h>
#include <kernel/mempool_options.h>
#include <net.h>
#include <net_processing.h>
#include <net_processing_impl.h>
#include <netgroup.h>
#include <node/warnings.h>
#include <protocol.h>
#include <streams.h>
#include <txmempool.h>
#include <util/time.h>
#include <util/translation.h>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

/** Public IPv4 addresses from 11.0.0.0 on, spread over /16 groups, seen now. */
std::vector<CAddress> AddrRelayBenchAddresses(size_t count, uint32_t first)
{
    std::vector<CAddress> addrs;
    const int64_t now{GetTime<std::chrono::seconds>().count()};
    for (uint32_t n = first; n < first + count; ++n) {
        in_addr a{};
        a.s_addr = htonl((11u << 24) + ((n * 2654435761u) & 0xffffff));
        addrs.emplace_back(CService{CNetAddr{a}, 8333}, NODE_NETWORK | NODE_WITNESS, now);
    }
    return addrs;
}

/** A peer manager with `peers` inbound peers past their handshake with address relay on. */
class AddrRelayBench : public BenchChainstate
{
public:
    explicit AddrRelayBench(int peers) : BenchChainstate{"addr_relay_bench", 0, 1 << 20}
    {
        bench_setup::RegtestSigningSetUp();
        bilingual_str error;
        m_pool = std::make_unique<CTxMemPool>(kernel::MemPoolOptions{}, error);
        m_banman = std::make_unique<BanMan>(m_dir / "banlist", nullptr, 86400);
        m_connman = std::make_unique<CConnman>(1, 2, m_addrman, m_netgroupman, *m_params);
        PeerManager::Options opts;
        opts.deterministic_random = true;
        m_peerman = std::make_unique<PeerManagerImpl>(*m_connman, m_addrman, m_banman.get(), *m_chainman, *m_pool,
                                                      m_warnings, opts);
        for (int i = 0; i < peers; ++i) AddPeer(i);
    }
    ~AddrRelayBench()
    {
        for (auto& node : m_nodes) m_peerman->FinalizeNode(*node);
    }

    PeerManagerImpl& Peerman() { return *m_peerman; }
    CNode& Node(size_t i) { return *m_nodes[i]; }
    AddrMan& Addrman() { return m_addrman; }
    std::atomic<bool>& Interrupt() { return m_interrupt; }

private:
    void AddPeer(int i)
    {
        in_addr a{};
        a.s_addr = htonl(0x01020000 + i); // 1.2.0.0 and on: routable senders
        CNodeOptions options;
        options.permission_flags = NetPermissionFlags::Addr; // the figure is the handling, not the token bucket
        auto node{std::make_unique<CNode>(m_connman->NextNodeId(), nullptr,
                                          CAddress{CService{CNetAddr{a}, 8333}, NODE_NONE}, 0, 5000 + i, CService{},
                                          "", ConnectionType::INBOUND, /*inbound_onion=*/false, 0,
                                          std::move(options))};
        m_peerman->InitializeNode(*node, NODE_NETWORK | NODE_WITNESS | NODE_BLAKE2B);
        DataStream version;
        version << int32_t{70016} << uint64_t{NODE_NETWORK | NODE_WITNESS | NODE_BLAKE2B} << int64_t{0}
                << uint64_t{0} << std::array<uint8_t, 16>{} << uint16_t{0};
        DataStream empty;
        m_peerman->ProcessMessage(*node, NetMsgType::VERSION, version, std::chrono::microseconds{0}, m_interrupt);
        m_peerman->ProcessMessage(*node, NetMsgType::SENDADDRV2, empty, std::chrono::microseconds{0}, m_interrupt);
        m_peerman->ProcessMessage(*node, NetMsgType::VERACK, empty, std::chrono::microseconds{0}, m_interrupt);
        if (!node->m_handshake_done) throw std::runtime_error("handshake did not complete");
        if (!m_peerman->EnableAddressRelay(*node, *m_peerman->GetPeerRef(node->GetId()))) {
            throw std::runtime_error("no address relay");
        }
        m_nodes.push_back(std::move(node));
    }

    std::unique_ptr<CTxMemPool> m_pool;
    NetGroupManager m_netgroupman{std::vector<bool>{}};
    AddrMan m_addrman{m_netgroupman, /*deterministic=*/true, /*consistency_check_ratio=*/0};
    std::unique_ptr<BanMan> m_banman;
    std::unique_ptr<CConnman> m_connman;
    node::Warnings m_warnings;
    std::unique_ptr<PeerManagerImpl> m_peerman;
    std::vector<std::unique_ptr<CNode>> m_nodes;
    std::atomic<bool> m_interrupt{false};
};

/** Sixteen different full messages, taken in turn, so that the address book sees fresh addresses for a while. */
constexpr size_t ADDR_RELAY_BENCH_MESSAGES{16};

void BM_AddrMessage1000(benchmark::State& state)
{
    AddrRelayBench bench{1};
    std::vector<std::vector<unsigned char>> payloads;
    for (size_t m = 0; m < ADDR_RELAY_BENCH_MESSAGES; ++m) {
        DataStream s;
        s << CAddress::V1_NETWORK(AddrRelayBenchAddresses(1000, static_cast<uint32_t>(m * 1000)));
        payloads.emplace_back(reinterpret_cast<const unsigned char*>(s.data()),
                              reinterpret_cast<const unsigned char*>(s.data()) + s.size());
    }
    size_t next{0};
    for (auto _ : state) {
        DataStream payload{payloads[next++ % payloads.size()]};
        bench.Peerman().ProcessMessage(bench.Node(0), NetMsgType::ADDR, payload, std::chrono::microseconds{0},
                                       bench.Interrupt());
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.counters["book"] = static_cast<double>(bench.Addrman().CountAddresses());
}
BENCHMARK(BM_AddrMessage1000);

/** The reference: the address book adding the same messages' addresses from the same source. */
void BM_AddrManAdd1000(benchmark::State& state)
{
    AddrRelayBench bench{1};
    std::vector<std::vector<CAddress>> lists;
    for (size_t m = 0; m < ADDR_RELAY_BENCH_MESSAGES; ++m) {
        lists.push_back(AddrRelayBenchAddresses(1000, static_cast<uint32_t>(m * 1000)));
    }
    const CNetAddr source{bench.Node(0).m_addr};
    size_t next{0};
    for (auto _ : state) {
        bench.Addrman().Add(lists[next++ % lists.size()], source, std::chrono::seconds{7200});
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.counters["book"] = static_cast<double>(bench.Addrman().CountAddresses());
}
BENCHMARK(BM_AddrManAdd1000);

void BM_RelayAddressToPeers(benchmark::State& state)
{
    // One more peer than the relay peers: the originator, which is never chosen.
    const int relay_peers{static_cast<int>(state.range(0))};
    AddrRelayBench bench{relay_peers + 1};
    const std::vector<CAddress> addrs{AddrRelayBenchAddresses(4096, 0)};
    const NodeId originator{bench.Node(0).GetId()};
    size_t next{0};
    for (auto _ : state) {
        bench.Peerman().RelayAddressToPeers(originator, addrs[next++ % addrs.size()], /*reachable=*/true);
    }
    state.SetItemsProcessed(int64_t(state.iterations())); // addresses per second
}
BENCHMARK(BM_RelayAddressToPeers)->Arg(1)->Arg(125);

} // namespace
