#include <connman/connman_test_util.h>
#include <net_rpc/stub_peerman.h>

#include "bench_transport_setup.h"

#include <addrman.h>
#include <chainparams.h>
#include <chainparamsbase.h>
#include <net.h>
#include <netbase.h>
#include <netgroup.h>
#include <node/context.h>
#include <rpc/net.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <util/time.h>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>

#include <cassert>
#include <memory>
#include <string>
#include <vector>

// The network commands that copy a whole component and turn it into JSON.
//
// BM_GetRawAddrMan: "getrawaddrman" through the command table on full address-manager tables (65,536 new and
// 16,384 tried slots), in entries per second. Reference: BM_AddrManListEntriesBoth, the two locked copies of the
// same tables alone (the command holds the address manager's lock only for those). Target: the JSON building may
// cost a few times the copy, never a lock held while it runs.
//
// BM_GetPeerInfo: "getpeerinfo" with 125 peers, in replies per second (and peers per second). Reference:
// BM_CollectNodeStats125, the connection manager's copy of the same statistics alone.
//
// Release build on the shared host (load about 18 on 8 cores), medians of three, CPU time: getrawaddrman 303 ms per
// reply over 65,536 new and 16,072 tried entries, 270k entries/s, against 46 ms (1.76M entries/s) for the two copies:
// ratio 0.15, the JSON of each entry costing about 5.5 times its copy (the key texts through the formatter had
// made it 0.08). getpeerinfo 1.55 ms per reply of 125 peers (80k peers/s) against 0.20 ms for the statistics copy:
// ratio 0.13, the reply's 44 keys per peer costing about 7 times their copy.

namespace {

/** The transport benchmarks' process state (the signing context new peers' transports need, the main network)
 *  and the end of the RPC warm-up, once; true. Runs before the members that read the network. */
bool NetRpcBenchSetUp()
{
    static const bool ready = [] {
        TransportBenchSetUp();
        if (QueryRPCWarmup()) EndRPCWarmup();
        return true;
    }();
    return ready;
}

CAddress NetRpcBenchAddr(uint32_t n)
{
    // Public IPv4 space from 11.0.0.0 upwards, the addresses spread over its /16 groups.
    in_addr a{};
    a.s_addr = htonl((11u << 24) + (n & 0xffffff));
    return CAddress{CService{CNetAddr{a}, 8333}, NODE_NETWORK | NODE_WITNESS, GetTimeSeconds()};
}

/** A node context whose address manager has both tables full, with a connection manager over it (no threads). */
struct FullTablesNode {
    const bool set_up{NetRpcBenchSetUp()};
    node::NodeContext node;
    RPCCommandTable table;

    FullTablesNode()
    {
        node.netgroupman = std::make_unique<NetGroupManager>(std::vector<bool>{});
        node.addrman = std::make_unique<AddrMan>(*node.netgroupman, /*deterministic=*/true, /*consistency_check_ratio=*/0);
        AddrMan& addrman{*node.addrman};
        // Every placed address is promoted at once, so its new slot is free again until the tried table is full;
        // after that the promotions collide and the addresses stay in the new table until it is full too.
        for (uint32_t n = 0; n < (1u << 23); ++n) {
            if (addrman.CountAddresses(std::nullopt, false) >= 16384 && addrman.CountAddresses(std::nullopt, true) >= 65536) {
                break;
            }
            const CAddress addr{NetRpcBenchAddr(n * 2654435761u)};
            const CAddress source{NetRpcBenchAddr(n * 40503u + 7)};
            if (addrman.Add({addr}, source)) addrman.Good(addr);
        }
        node.connman = std::make_unique<CConnman>(1, 2, addrman, *node.netgroupman, CurrentChainParams());
        AddNetRPCCommands(table);
    }
    size_t Slots() const
    {
        return node.addrman->ListEntries(false).size() + node.addrman->ListEntries(true).size();
    }
};

FullTablesNode& FullTables()
{
    static FullTablesNode full;
    return full;
}

JsonValue RunNetCommand(RPCCommandTable& table, node::NodeContext& node, const std::string& method)
{
    JSONRPCRequest request;
    request.method = method;
    request.params = JsonValue{JsonValue::Array};
    request.context = &node;
    return table.ExecuteRequest(request);
}

void BM_GetRawAddrMan(benchmark::State& state)
{
    FullTablesNode& full{FullTables()};
    const size_t slots{full.Slots()};
    for (auto _ : state) benchmark::DoNotOptimize(RunNetCommand(full.table, full.node, "getrawaddrman"));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * slots));
    state.counters["new"] = static_cast<double>(full.node.addrman->CountAddresses(std::nullopt, true));
    state.counters["tried"] = static_cast<double>(full.node.addrman->CountAddresses(std::nullopt, false));
}
BENCHMARK(BM_GetRawAddrMan)->Unit(benchmark::kMillisecond);

void BM_AddrManListEntriesBoth(benchmark::State& state)
{
    FullTablesNode& full{FullTables()};
    const size_t slots{full.Slots()};
    for (auto _ : state) {
        benchmark::DoNotOptimize(full.node.addrman->ListEntries(false));
        benchmark::DoNotOptimize(full.node.addrman->ListEntries(true));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * slots));
}
BENCHMARK(BM_AddrManListEntriesBoth)->Unit(benchmark::kMillisecond);

/** 125 socketless peers with their handshake done, each with a state in the stand-in peer manager. */
struct PeersNode {
    const bool set_up{NetRpcBenchSetUp()};
    node::NodeContext node;
    RPCCommandTable table;
    connman_test::TempDataDir datadir;
    net_rpc_test::StubPeerManager* peerman;
    connman_test::TestConnman* connman;

    PeersNode()
    {
        node.netgroupman = std::make_unique<NetGroupManager>(std::vector<bool>{});
        node.addrman = std::make_unique<AddrMan>(*node.netgroupman, true, 0);
        auto stub{std::make_unique<net_rpc_test::StubPeerManager>()};
        peerman = stub.get();
        node.peerman = std::move(stub);
        auto cm{std::make_unique<connman_test::TestConnman>(1, 2, *node.addrman, *node.netgroupman,
                                                             CurrentChainParams(), true, datadir.m_args)};
        cm->ApplyOptions(connman_test::TestOptions(*peerman, 200));
        connman = cm.get();
        node.connman = std::move(cm);
        for (uint32_t i = 0; i < 125; ++i) {
            CNode* peer{connman_test::MakeSocketlessNode(*connman, NetRpcBenchAddr(i * 65537u + 3),
                                                         i < 8 ? ConnectionType::OUTBOUND_FULL_RELAY : ConnectionType::INBOUND)};
            connman->AddTestNode(*peer);
            NodeStateStats stats;
            stats.their_services = NODE_NETWORK | NODE_WITNESS | NODE_P2P_V3;
            stats.vHeightInFlight = {100, 101, 102};
            peerman->SetState(peer->GetId(), stats);
        }
        AddNetRPCCommands(table);
    }
    ~PeersNode()
    {
        node.connman.reset();
        node.peerman.reset();
    }
};

void BM_GetPeerInfo(benchmark::State& state)
{
    PeersNode peers;
    for (auto _ : state) benchmark::DoNotOptimize(RunNetCommand(peers.table, peers.node, "getpeerinfo"));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 125));
}
BENCHMARK(BM_GetPeerInfo)->Unit(benchmark::kMicrosecond);

void BM_CollectNodeStats125(benchmark::State& state)
{
    PeersNode peers;
    std::vector<NodeStats> stats;
    for (auto _ : state) {
        peers.connman->CollectNodeStats(stats);
        benchmark::DoNotOptimize(stats.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 125));
}
BENCHMARK(BM_CollectNodeStats125)->Unit(benchmark::kMicrosecond);

} // namespace
