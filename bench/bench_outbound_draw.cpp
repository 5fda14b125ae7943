// The address draw of the "opencon" thread over an address book of 65,536 entries: one full draw for a full-relay
// connection (diversity, services, back-off, port and added-node rules around each AddrMan::Select) against the same
// number of bare AddrMan::Select calls. Reference: BM_BareAddrManSelect; target: the rules cost little beside the
// selection itself (ratio near 1 per draw).
//
// Figures: see the report of the change that added this file.

#include <addrman.h>
#include <chainparams.h>
#include <net.h>
#include <netbase.h>
#include <netgroup.h>
#include <random.h>
#include <util/time.h>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>

#include <cassert>
#include <memory>
#include <set>
#include <vector>

namespace {

constexpr size_t DRAW_BOOK_ENTRIES{65536};

class DrawEvents final : public NetEventsInterface
{
public:
    void InitializeNode(CNode&, uint64_t) override {}
    void FinalizeNode(CNode&) override {}
    bool HasAllDesirableServiceFlags(uint64_t services) const override
    {
        return (services & (NODE_NETWORK | NODE_WITNESS)) == (NODE_NETWORK | NODE_WITNESS);
    }
    bool ProcessMessages(CNode&, std::atomic<bool>&) override { return false; }
    void SendMessages(CNode&) override {}
};

/** A manager that exposes the draw. */
class DrawConnman : public CConnman
{
public:
    using CConnman::CConnman;
    using CConnman::DrawOutboundAddress;
    using CConnman::OutboundDraw;
};

CService DrawBookAddress(uint32_t n)
{
    in_addr addr{};
    addr.s_addr = htonl((11u << 24) + (n & 0xffffff));
    return CService{addr, 8333};
}

/** An address book of 65,536 entries with the services of this network, added from many source groups; a tenth of
 *  them in the tried table. Built once. */
struct DrawBook {
    NetGroupManager netgroup{std::vector<bool>{}};
    AddrMan addrman{netgroup, /*deterministic=*/true, /*consistency_check_ratio=*/0};
    DrawEvents events;
    std::unique_ptr<const CChainParams> params{CChainParams::CreateMain()};
    DrawConnman connman{1, 2, addrman, netgroup, *params};

    DrawBook()
    {
        const int64_t now{GetTime<std::chrono::seconds>().count()};
        for (uint32_t n = 0; addrman.CountAddresses() < DRAW_BOOK_ENTRIES && n < (1u << 22); ++n) {
            const CAddress addr{DrawBookAddress(n * 2654435761u), NODE_NETWORK | NODE_WITNESS | NODE_BLAKE2B | NODE_P2P_V3,
                                now - 3600};
            const CService source{DrawBookAddress(n * 40503u + 7)};
            if (addrman.Add({addr}, source) && n % 10 == 0) addrman.Good(addr);
        }
        CConnman::Options options;
        options.m_msgproc = &events;
        options.m_max_automatic_connections = 125;
        connman.ApplyOptions(options);
    }
};

DrawBook& TheDrawBook()
{
    static DrawBook book;
    return book;
}

void BM_OutboundAddressDraw(benchmark::State& state)
{
    DrawBook& book{TheDrawBook()};
    // Eight peers in eight groups already, as after the first connections: their groups are skipped.
    std::set<std::vector<unsigned char>> used;
    for (uint32_t g = 0; g < 8; ++g) used.insert(book.netgroup.NetGroup(DrawBookAddress(g << 16)));
    const DrawConnman::OutboundDraw draw{ConnectionType::OUTBOUND_FULL_RELAY, false, std::nullopt, 3, used,
                                         g_reachable_networks.All(), GetTime<std::chrono::nanoseconds>()};
    for (auto _ : state) {
        auto addr{book.connman.DrawOutboundAddress(draw)};
        benchmark::DoNotOptimize(addr);
        assert(addr);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.counters["draws_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OutboundAddressDraw);

void BM_BareAddrManSelect(benchmark::State& state)
{
    DrawBook& book{TheDrawBook()};
    const std::unordered_set<Network> reachable{g_reachable_networks.All()};
    for (auto _ : state) {
        auto picked{book.addrman.Select(/*new_only=*/false, reachable)};
        benchmark::DoNotOptimize(picked);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.counters["draws_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BareAddrManSelect);

} // namespace
