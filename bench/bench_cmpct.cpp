// Compact block relay in the peer manager.
//
// BM_NewPoWValidBlockHighBandwidthPeers: NewPoWValidBlock of a 2,000-transaction block to 1 and to 50 peers in
// high-bandwidth mode. The announcement is serialised once whatever the number of peers (counter "serialisations"
// per block, expected 1.0); each further peer only costs a copy of the same bytes. References: the 1-peer run, and
// BM_CompactBlockSerialiseOnce, one serialisation of that block's compact block, the floor of any announcement.
//
// BM_ReceiveBlockWithTransactionsInPool: a block of 2,000 spends, all in the pool, arrives from a peer through
// ProcessMessage until it is connected, as "cmpctblock" (rebuilt from the pool, nothing requested) and, the
// reference, as "block". Each iteration starts from a fresh node (chain up to the parent, the 2,000 spends accepted
// into the pool, a peer manager that never heard of the block), built outside the timing. Goal: the compact path
// no slower, with about 6 bytes per transaction beyond the 166-byte header. Counters: the message's bytes and its
// bytes per transaction of the block (coinbase included) beyond the header.
//
// Release build, one core, on the shared host under a load average of 8 to 10 from other sessions, medians of 5
// (random interleaving): NewPoWValidBlock 675 us with 1 peer and 683 us with 50 (ratio 1.01), serialisations 1.0;
// the floor 39.9 us, so a call costs 17 times one serialisation: the short ids and the block's txid/wtxid table
// (now built before cs_main in a reserved hash table; with the ordered map it was 1,171 and 1,293 us) are the rest.
// Receiving: "cmpctblock" 23.2 ms against "block" 30.4 ms (ratio 0.76; an earlier run 25.7 against 35.8, 0.72);
// "cmpctblock" 12,351 bytes, 6.09 per transaction beyond the 166-byte header, against 383,386 bytes for "block".

#include "bench_accept_workload.h"
#include "bench_chainstate.h"
#include "bench_one_peer.h"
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
#include <primitives/transaction.h>
#include <protocol.h>
#include <serialize.h>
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

/** The floor of an announcement: one serialisation of the compact block of the same 2,000-transaction block into a
 *  network message, as the deferred message of NewPoWValidBlock does it. */
void BM_CompactBlockSerialiseOnce(benchmark::State& state)
{
    const CBlockHeaderAndShortTxIDs compact{*CmpctBenchBlock(2000), 7};
    for (auto _ : state) {
        CSerializedNetMsg msg;
        msg.m_type = NetMsgType::CMPCTBLOCK;
        VectorWriter{msg.data, 0, compact};
        benchmark::DoNotOptimize(msg.data.data());
    }
}
BENCHMARK(BM_CompactBlockSerialiseOnce)->Unit(benchmark::kMicrosecond);

/** How many spends the received block confirms. */
constexpr size_t CMPCT_RECEIVE_TXS{2000};

/** The acceptance workload's chain with 2,000 spends, a block above it that confirms every one of them, and that
 *  block's "cmpctblock" and "block" payloads. Built once: signing the spends is the slow part. */
struct CmpctReceiveWorkload {
    bench_accept::AcceptWorkload work{CMPCT_RECEIVE_TXS};
    std::shared_ptr<const CBlock> block;
    std::vector<unsigned char> cmpct_payload;
    std::vector<unsigned char> block_payload;

    CmpctReceiveWorkload()
    {
        regtest_chain::BlockSpec spec;
        for (const CTransactionRef& tx : work.spends) spec.txs.emplace_back(*tx);
        spec.fees = bench_accept::AcceptWorkload::SPEND_FEE * CAmount(work.spends.size());
        block = work.builder.Build(GetBlockIdentity(*work.blocks.back()), spec);
        VectorWriter{cmpct_payload, 0, CBlockHeaderAndShortTxIDs{*block, /*nonce=*/0x5eed}};
        VectorWriter{block_payload, 0, TX_PARAMS_WITNESS(*block)};
    }
};

const CmpctReceiveWorkload& CmpctReceive()
{
    bench_setup::RegtestSigningSetUp(); // the spends are signed
    static const CmpctReceiveWorkload workload;
    return workload;
}

/** The state before the block arrives: the chain up to its parent, the 2,000 spends in the pool, and a peer
 *  manager that has never heard of the block, with one peer. Everything is new, nothing is shared between two. */
struct CmpctReceiveNode {
    bench_accept::AcceptNode chain;
    std::unique_ptr<bench_peer::OnePeer> peer;

    explicit CmpctReceiveNode(const CmpctReceiveWorkload& w) : chain{w.work}
    {
        std::string failure;
        if (chain.AcceptAll(w.work, /*test_accept=*/false, failure) != w.work.spends.size()) {
            throw std::runtime_error("a spend was not accepted: " + failure);
        }
        peer = std::make_unique<bench_peer::OnePeer>(*w.work.params, *chain.chainman, *chain.pool);
    }
    ~CmpctReceiveNode() { peer.reset(); } // before the chainstate it refers to

    /** The block is the tip, its spends have left the pool, and the peer was asked for nothing. */
    bool Connected(const uint256& hash)
    {
        {
            std::lock_guard<std::recursive_mutex> lock(cs_main);
            if (chain.chainman->ActiveTip()->GetBlockHash() != hash) return false;
        }
        std::lock_guard<std::mutex> lock(peer->node->m_send_mutex);
        for (const CSerializedNetMsg& msg : peer->node->m_send_queue) {
            if (msg.m_type == NetMsgType::GETBLOCKTXN || msg.m_type == NetMsgType::GETDATA) return false;
        }
        return chain.pool->size() == 0;
    }
};

/** The block arrives from the peer as "cmpctblock" (rebuilt from the pool) or as "block", through ProcessMessage,
 *  until it is connected. */
void BM_ReceiveBlockWithTransactionsInPool(benchmark::State& state, bool compact)
{
    const CmpctReceiveWorkload& w{CmpctReceive()};
    const uint256 hash{GetBlockIdentity(*w.block)};
    const std::vector<unsigned char>& payload{compact ? w.cmpct_payload : w.block_payload};
    for (auto _ : state) {
        state.PauseTiming();
        auto node{std::make_unique<CmpctReceiveNode>(w)};
        if (node->chain.chainman->InInitialSync()) {
            state.SkipWithError("the workload's chain left the node in initial sync");
            break;
        }
        DataStream stream{payload};
        state.ResumeTiming();
        node->peer->Process(compact ? NetMsgType::CMPCTBLOCK : NetMsgType::BLOCK, stream);
        state.PauseTiming();
        const bool connected{node->Connected(hash)};
        node.reset();
        if (!connected) {
            state.SkipWithError("the block was not connected from the message alone");
            break;
        }
        state.ResumeTiming();
    }
    const size_t header_bytes{GetSerializedSize(w.block->GetBlockHeader())};
    state.counters["message_bytes"] = double(payload.size());
    state.counters["header_bytes"] = double(header_bytes);
    // Beyond the header, per transaction of the block (coinbase included).
    state.counters["bytes_per_tx"] = double(payload.size() - header_bytes) / double(w.block->vtx.size());
}
BENCHMARK_CAPTURE(BM_ReceiveBlockWithTransactionsInPool, cmpctblock, true)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(BM_ReceiveBlockWithTransactionsInPool, block, false)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace
