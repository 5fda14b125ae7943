// Transaction relay in the peer manager.
//
// TxReceiveThroughProcessMessage: the acceptance workload's 10,000 spends, each arriving as a "tx" message from a
// peer through ProcessMessage (read from the stream, the download manager's checks, submission, the relay queue),
// with the signature cache warmed as AcceptWarmSignatureCache warms it; the reference is AcceptWarmSignatureCache
// (bench_accept.cpp), the same transactions given to AcceptToMemoryPool directly. Target: a ratio (reference time
// over this time) of 0.8 or more.
//
// TxTrickle100kPass: one trickle pass of the send loop over 100,000 queued hashes of pool transactions (the heap
// by announcement order, 570 announced); the floor is TxTrickle100kHeapBuild, the queue copied out and one heap
// build over the same hashes (each looked up in the pool once). The pass should stay close to the floor: the heap
// orders only what is announced.
//
// Release build on the shared host under load (about 15 to 20 on 8 cores), single runs: TxReceiveThroughProcessMessage
// 1,398 ms of CPU for the 10,000 (about 7,200 per second) against AcceptWarmSignatureCache 900 ms (about 11,100 per
// second): ratio 0.64, short of the 0.8 aimed at. TxTrickle100kPass 291 ms against the floor TxTrickle100kHeapBuild
// 271 ms: 1.07 times the floor (both dominated by the mempool lookups of the comparison). Since the pass copies
// the queue and ranks it under the mempool lock alone (each entry looked up once), on a quieter host pinned to one
// core: TxTrickle100kPass 130 ms against the floor's 150 ms, 0.87 times the floor.

#include "bench_accept_workload.h"
#include "bench_one_peer.h"

#include <peerman/peerman_fixture.h>

#include <benchmark/benchmark.h>

#include <addrman.h>
#include <i2p.h>
#include <kernel/mempool_options.h>
#include <net.h>
#include <net_processing.h>
#include <net_processing_impl.h>
#include <netgroup.h>
#include <node/warnings.h>
#include <primitives/transaction.h>
#include <protocol.h>
#include <script/script.h>
#include <streams.h>
#include <txmempool.h>
#include <util/translation.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace {

using TxrelayBenchPeer = bench_peer::OnePeer;

void TxReceiveThroughProcessMessage(benchmark::State& state)
{
    const bench_accept::AcceptWorkload& work{bench_accept::Workload()};
    std::vector<std::vector<unsigned char>> payloads;
    for (const CTransactionRef& tx : work.spends) {
        payloads.emplace_back();
        VectorWriter{payloads.back(), 0, TX_PARAMS_WITNESS(*tx)};
    }
    for (auto _ : state) {
        state.PauseTiming();
        auto chain{std::make_unique<bench_accept::AcceptNode>(work)};
        if (chain->chainman->InInitialSync()) {
            state.SkipWithError("the workload's chain left the node in initial sync");
            break;
        }
        auto peer{std::make_unique<TxrelayBenchPeer>(*work.params, *chain->chainman, *chain->pool)};
        std::string failure;
        chain->AcceptAll(work, /*test_accept=*/true, failure);
        std::vector<DataStream> streams;
        streams.reserve(payloads.size());
        for (const auto& payload : payloads) streams.emplace_back(payload);
        const auto now{GetTime<std::chrono::microseconds>()};
        state.ResumeTiming();
        for (DataStream& stream : streams) {
            peer->peerman->ProcessMessage(*peer->node, NetMsgType::TX, stream, now, peer->stop);
        }
        state.PauseTiming();
        const size_t accepted{chain->pool->size()};
        peer.reset();
        chain.reset();
        if (accepted != bench_accept::TX_COUNT) {
            state.SkipWithError("a transaction was not accepted");
            break;
        }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(bench_accept::TX_COUNT));
}

constexpr size_t TXRELAY_QUEUED{100'000};

/** A pool of TXRELAY_QUEUED independent transactions with varied fees, and the peer manager over it. */
struct TrickleSetup {
    std::unique_ptr<bench_accept::AcceptNode> chain{std::make_unique<bench_accept::AcceptNode>(bench_accept::Workload())};
    std::set<uint256> hashes; // txids: the peer relays by txid
    std::unique_ptr<TxrelayBenchPeer> peer;

    TrickleSetup()
    {
        CTxMemPool& pool{*chain->pool};
        pool.SetSizeLimitBytes(int64_t{4} << 30);
        CScript script;
        script.AppendOpcode(OP_TRUE);
        std::lock_guard lock{pool.cs_mempool};
        for (size_t i = 0; i < TXRELAY_QUEUED; ++i) {
            CMutableTransaction mtx;
            uint256 coin;
            const uint64_t n{i + 1};
            std::memcpy(coin.data(), &n, sizeof(n));
            mtx.vin.emplace_back(COutPoint{Txid::FromUint256(coin), 0});
            mtx.vout.emplace_back(CAmount(100'000), script);
            const CTransactionRef tx{MakeTransactionRef(std::move(mtx))};
            auto changes{pool.BeginChanges()};
            changes->AddEntry(tx, CAmount(200 + (i * 7919) % 5000), int64_t(i), 100, pool.GetSequence(), {}, false, 0,
                              4, TxLockPoints{});
            changes->Commit();
            pool.TakeSequence();
            hashes.insert(tx->GetHash().ToUint256());
        }
    }

    void StartPeer()
    {
        peer = std::make_unique<TxrelayBenchPeer>(*bench_accept::Workload().params, *chain->chainman, *chain->pool,
                                                  NetPermissionFlags::NoBan, /*wtxid_relay=*/false); // noban: every pass trickles
    }

    /** A fresh relay record whose queue holds every hash. */
    TxAnnounceState& Refill()
    {
        Peer& p{*peer->peerman->GetPeerRef(peer->node->GetId())};
        TxAnnounceState& relay{*p.EnableTxRelay()};
        {
            std::lock_guard<std::recursive_mutex> lock(relay.m_filter_mutex);
            relay.m_tx_relay_wanted = true;
        }
        std::lock_guard<std::recursive_mutex> lock(relay.m_tx_announce_mutex);
        relay.m_next_tx_announce_time = std::chrono::microseconds::max();
        relay.m_tx_announce_queue = hashes;
        return relay;
    }
};

void TxTrickle100kPass(benchmark::State& state)
{
    TrickleSetup setup;
    setup.StartPeer();
    Peer& peer{*setup.peer->peerman->GetPeerRef(setup.peer->node->GetId())};
    size_t announced{0};
    for (auto _ : state) {
        state.PauseTiming();
        setup.Refill();
        setup.peer->ClearSent();
        std::vector<CInv> inv;
        const auto now{GetTime<std::chrono::microseconds>()};
        std::lock_guard<std::recursive_mutex> lock(cs_main);
        state.ResumeTiming();
        setup.peer->peerman->SendTxAnnouncements(*setup.peer->node, peer, now, inv);
        state.PauseTiming();
        announced = inv.size();
        state.ResumeTiming();
    }
    // 70 + 5 for every full 1,000 waiting: 570 of 100,000.
    if (announced != 570) state.SkipWithError("a pass did not announce 570 transactions");
    state.counters["announced"] = double(announced);
}

void TxTrickle100kHeapBuild(benchmark::State& state)
{
    TrickleSetup setup;
    const CTxMemPool& pool{*setup.chain->pool};
    for (auto _ : state) {
        // Ranking nothing: the lookups and the heap build alone.
        const std::vector<uint256> ids(setup.hashes.begin(), setup.hashes.end());
        const auto ranking{pool.RankForRelay(ids, /*wtxid=*/false, 0, [](const MempoolTxInfo&) { return true; })};
        benchmark::DoNotOptimize(ranking.sequence);
    }
}

BENCHMARK(TxReceiveThroughProcessMessage)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(TxTrickle100kPass)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(TxTrickle100kHeapBuild)->Unit(benchmark::kMillisecond)->Iterations(10);

} // namespace
