// Compact block relay in the peer manager:
// - NewPoWValidBlock of a 2,000-transaction block to 1 and to 50 peers in high-bandwidth mode. The announcement is
//   serialised once whatever the number of peers (counter "serialisations" per block, expected 1.0); each further
//   peer only costs a copy of the same bytes, so the time with 50 peers should stay close to the time with one (the
//   reference: building the compact block and serialising it once, which the 1-peer run measures).
//   Reached in the sanitizer test build on a loaded machine: 5.2 ms with 1 peer, 7.2 ms with 50 (ratio 1.39),
//   serialisations 1.0 in both.

#include "bench_chainstate.h"
#include "bench_signing_setup.h"

#include <peerman/listing_connman.h>

#include <blockencodings.h>
#include <chain.h>
#include <i2p.h>
#include <kernel/cs_main.h>
#include <kernel/mempool_options.h>
#include <net.h>
#include <net_processing.h>
#include <net_processing_impl.h>
#include <netgroup.h>
#include <addrman.h>
#include <node/warnings.h>
#include <primitives/block.h>
#include <protocol.h>
#include <script/script.h>
#include <streams.h>
#include <txmempool.h>
#include <util/time.h>
#include <util/translation.h>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>

#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

/** A block of a coinbase and `count` distinct one-input transactions (their validity does not matter here). */
std::shared_ptr<const CBlock> CmpctBenchBlock(int count)
{
    auto block{std::make_shared<CBlock>()};
    block->is_v2 = true;
    block->nBits = 0x207fffff;
    for (int i = 0; i <= count; ++i) {
        CMutableTransaction tx;
        uint256 prev;
        prev.data()[0] = static_cast<uint8_t>(i);
        prev.data()[1] = static_cast<uint8_t>(i >> 8);
        tx.vin.emplace_back(COutPoint{Txid::FromUint256(prev), 0});
        tx.vout.emplace_back(1000 + i, BuildScriptFrom(OP_TRUE));
        block->vtx.push_back(MakeTransactionRef(std::move(tx)));
    }
    return block;
}

class CmpctAnnounceBench : public BenchChainstate
{
public:
    explicit CmpctAnnounceBench(int peers) : BenchChainstate{"cmpct_announce_bench", 0, 1 << 20}
    {
        bilingual_str error;
        m_pool = std::make_unique<CTxMemPool>(kernel::MemPoolOptions{}, error);
        m_connman = std::make_unique<peerman_test::ListingConnman>(1, 2, m_addrman, m_netgroupman, *m_params);
        PeerManager::Options opts;
        opts.deterministic_random = true;
        m_peerman = std::make_unique<PeerManagerImpl>(*m_connman, m_addrman, nullptr, *m_chainman, *m_pool,
                                                      m_warnings, opts);
        std::lock_guard<std::recursive_mutex> lock(cs_main);
        m_last = m_chainman->ActiveTip();
        for (int i = 0; i < peers; ++i) AddPeer(i);
    }
    ~CmpctAnnounceBench()
    {
        m_connman->UnlistAll();
        for (auto& node : m_nodes) m_peerman->FinalizeNode(*node);
    }

    /** The next fake block entry above the last one, which every peer knows as its parent. */
    const CBlockIndex* NextEntry()
    {
        m_hashes.emplace_back();
        m_hashes.back().data()[0] = 0xbe;
        const size_t n{m_hashes.size()};
        std::memcpy(m_hashes.back().data() + 1, &n, sizeof(n));
        auto entry{std::make_unique<CBlockIndex>()};
        entry->phashBlock = &m_hashes.back();
        entry->pprev = const_cast<CBlockIndex*>(m_last);
        entry->nHeight = m_last->nHeight + 1;
        entry->LinkSkip();
        m_last = entry.get();
        m_entries.push_back(std::move(entry));
        return m_last;
    }

    /** Empties every peer's send queue; returns the "cmpctblock" messages they held. */
    size_t DrainAnnouncements()
    {
        size_t found{0};
        for (auto& node : m_nodes) {
            std::lock_guard<std::mutex> lock(node->m_send_mutex);
            for (const CSerializedNetMsg& msg : node->m_send_queue) found += msg.m_type == NetMsgType::CMPCTBLOCK;
            node->m_send_queue.clear();
            node->m_send_memusage = 0;
        }
        return found;
    }

    PeerManagerImpl& Peerman() { return *m_peerman; }

private:
    void Receive(CNode& node, const std::string& type, DataStream&& payload)
    {
        m_peerman->ProcessMessage(node, type, payload, GetTime<std::chrono::microseconds>(), m_interrupt);
    }

    void AddPeer(int i)
    {
        in_addr a{};
        a.s_addr = htonl(0x0a000001 + i);
        const NodeId id{m_connman->NextNodeId()};
        auto node{std::make_unique<CNode>(id, nullptr, CAddress{CService{CNetAddr{a}, 18444}, NODE_NONE}, 0,
                                          /*local_nonce=*/5000 + id, CService{}, "", ConnectionType::INBOUND,
                                          /*inbound_onion=*/false, /*endpoint_key=*/0)};
        m_peerman->InitializeNode(*node, NODE_NETWORK | NODE_WITNESS | NODE_BLAKE2B);
        DataStream version;
        version << int32_t{70016} << uint64_t{NODE_NETWORK | NODE_WITNESS | NODE_BLAKE2B} << int64_t{0} << uint64_t{0}
                << std::array<uint8_t, 16>{} << uint16_t{0};
        Receive(*node, NetMsgType::VERSION, std::move(version));
        Receive(*node, NetMsgType::VERACK, DataStream{});
        DataStream sendcmpct;
        sendcmpct << uint8_t{1} << uint64_t{2};
        Receive(*node, NetMsgType::SENDCMPCT, std::move(sendcmpct));
        if (!node->m_handshake_done) throw std::runtime_error("handshake did not complete");
        m_peerman->State(id)->m_best_known_block = m_last;
        m_connman->List(*node);
        m_nodes.push_back(std::move(node));
    }

    std::unique_ptr<CTxMemPool> m_pool;
    NetGroupManager m_netgroupman{std::vector<bool>{}};
    AddrMan m_addrman{m_netgroupman, /*deterministic=*/true, /*consistency_check_ratio=*/0};
    std::unique_ptr<peerman_test::ListingConnman> m_connman;
    node::Warnings m_warnings;
    std::unique_ptr<PeerManagerImpl> m_peerman;
    std::vector<std::unique_ptr<CNode>> m_nodes;
    std::deque<uint256> m_hashes; // stable addresses
    std::vector<std::unique_ptr<CBlockIndex>> m_entries;
    const CBlockIndex* m_last{nullptr};
    std::atomic<bool> m_interrupt{false};
};

void BM_NewPoWValidBlockHighBandwidthPeers(benchmark::State& state)
{
    bench_setup::RegtestSigningSetUp(); // each node's transport makes its own key pair
    const int peers{static_cast<int>(state.range(0))};
    CmpctAnnounceBench bench{peers};
    const auto block{CmpctBenchBlock(2000)};
    size_t announced{0};
    for (auto _ : state) {
        state.PauseTiming();
        const CBlockIndex* entry;
        {
            std::lock_guard<std::recursive_mutex> lock(cs_main);
            entry = bench.NextEntry();
        }
        announced += bench.DrainAnnouncements();
        state.ResumeTiming();
        bench.Peerman().NewPoWValidBlock(entry, block);
    }
    announced += bench.DrainAnnouncements();
    if (announced != size_t(state.iterations()) * size_t(peers)) throw std::runtime_error("a peer was not announced to");
    state.counters["serialisations"] = benchmark::Counter(double(bench.Peerman().CompactSerialisations()) /
                                                          double(state.iterations()));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NewPoWValidBlockHighBandwidthPeers)->Arg(1)->Arg(50)->Unit(benchmark::kMicrosecond);

} // namespace
