// The address manager and the ban manager: Select and PickTriedCollision probe random buckets, so their cost per call
// must stay flat from 1,000 to 60,000 entries; the peers.dat body is written and read at full tables against one
// SHA-256 pass over the same bytes; a ban lookup against 10,000 bans against the same number of bare subnet matches.
//
// Release build on the shared host (load about 11 on 8 cores): Select 256 ns at 1,000 entries and 779 ns at 60,000
// (3.0x: no scan, but at 60,000 the tables and entries no longer fit the caches); PickTriedCollision 2.7 us and
// 2.6 us (1.0x); writing a body of 65,536 new and 12,552 tried entries 227 MB/s against SHA-256's 340 MB/s over the
// same bytes (0.67); reading it 7.2 MB/s (0.02: every entry's buckets and slots are re-hashed while reading and again
// by the consistency check that ends every read); IsBannedAddress over 10,000 bans 103-164 us against 67-116 us for
// 10,000 bare matches (about 1.4-1.5x: the ordered map's walk against a vector's).

#include <addrman.h>
#include <banman.h>
#include <crypto/sha256.h>
#include <netbase.h>
#include <netgroup.h>
#include <random.h>
#include <streams.h>
#include <textformat.h>
#include <util/fs.h>
#include <util/time.h>

#include <benchmark/benchmark.h>

#include <cassert>
#include <memory>
#include <string>
#include <vector>

namespace {

CAddress BenchAddrManAddr(uint32_t n)
{
    // Public IPv4 space from 11.0.0.0 upwards: 2^24 distinct addresses, 256 per /24.
    const uint32_t ip{(11u << 24) + n};
    const std::string text{ToString(static_cast<long long>(ip >> 24)) + "." + ToString(static_cast<long long>((ip >> 16) & 0xff)) +
                           "." + ToString(static_cast<long long>((ip >> 8) & 0xff)) + "." +
                           ToString(static_cast<long long>(ip & 0xff))};
    const auto addr{ResolveHost(text, /*allow_lookup=*/false, SystemNameLookup)};
    assert(addr);
    return CAddress{CService{*addr, 8333}, 1, GetTimeSeconds()};
}

const NetGroupManager& BenchAddrManNetgroup()
{
    static const NetGroupManager netgroup{std::vector<bool>{}};
    return netgroup;
}

// Adds until `entries` addresses are held (or the candidates run out); every `tried_every`-th placed one is
// also moved to tried.
void BenchAddrManFill(AddrMan& addrman, size_t entries, uint32_t tried_every)
{
    for (uint32_t n = 0; addrman.CountAddresses() < entries && n < (1u << 22); ++n) {
        // Spread addresses over /16 groups and sources over many groups, as a well-connected node sees them.
        const CAddress addr{BenchAddrManAddr((n * 2654435761u) & 0xffffff)};
        const CAddress source{BenchAddrManAddr((n * 40503u + 7) & 0xffffff)};
        if (addrman.Add({addr}, source) && tried_every != 0 && n % tried_every == 0) addrman.Good(addr);
    }
}

void BM_AddrManSelect(benchmark::State& state)
{
    AddrMan addrman{BenchAddrManNetgroup(), true, 0};
    BenchAddrManFill(addrman, static_cast<size_t>(state.range(0)), 4);
    // An hour later no entry counts as just tried, so every size draws with the same chances and the figure shows
    // the probing alone.
    SetMockTime(GetTimeSeconds() + 3600);
    for (auto _ : state) benchmark::DoNotOptimize(addrman.Select());
    SetMockTime(0);
    state.counters["entries"] = static_cast<double>(addrman.CountAddresses());
}
BENCHMARK(BM_AddrManSelect)->Arg(1000)->Arg(60000);

void BM_AddrManPickTriedCollision(benchmark::State& state)
{
    AddrMan addrman{BenchAddrManNetgroup(), true, 0};
    BenchAddrManFill(addrman, static_cast<size_t>(state.range(0)), 1);
    for (auto _ : state) benchmark::DoNotOptimize(addrman.PickTriedCollision());
    state.counters["entries"] = static_cast<double>(addrman.CountAddresses());
}
BENCHMARK(BM_AddrManPickTriedCollision)->Arg(1000)->Arg(60000);

// As full as 4 million candidate addresses from many source groups make the tables.
const DataStream& BenchAddrManFullBody()
{
    static const DataStream body{[] {
        AddrMan addrman{BenchAddrManNetgroup(), true, 0};
        BenchAddrManFill(addrman, 65536 + 16384, 3);
        DataStream s;
        s << addrman;
        return s;
    }()};
    return body;
}

void BM_AddrManSerialize(benchmark::State& state)
{
    AddrMan addrman{BenchAddrManNetgroup(), true, 0};
    DataStream body{BenchAddrManFullBody()};
    body >> addrman;
    for (auto _ : state) {
        DataStream s;
        s.reserve(BenchAddrManFullBody().size());
        s << addrman;
        benchmark::DoNotOptimize(s.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * BenchAddrManFullBody().size()));
    state.counters["new"] = static_cast<double>(addrman.CountAddresses(std::nullopt, true));
    state.counters["tried"] = static_cast<double>(addrman.CountAddresses(std::nullopt, false));
}
BENCHMARK(BM_AddrManSerialize)->Unit(benchmark::kMillisecond);

void BM_AddrManUnserialize(benchmark::State& state)
{
    for (auto _ : state) {
        AddrMan addrman{BenchAddrManNetgroup(), true, 0};
        DataStream s{BenchAddrManFullBody()};
        s >> addrman;
        benchmark::DoNotOptimize(addrman.CountAddresses());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * BenchAddrManFullBody().size()));
}
BENCHMARK(BM_AddrManUnserialize)->Unit(benchmark::kMillisecond);

// The reference: one SHA-256 pass over the same body bytes.
void BM_AddrManBodySHA256(benchmark::State& state)
{
    const DataStream& body{BenchAddrManFullBody()};
    unsigned char out[CSHA256::OUTPUT_SIZE];
    for (auto _ : state) {
        CSHA256().Write(reinterpret_cast<const unsigned char*>(body.data()), body.size()).Finalize(out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_AddrManBodySHA256)->Unit(benchmark::kMillisecond);

std::vector<CSubNet> BenchBanSubnets()
{
    std::vector<CSubNet> subnets;
    for (uint32_t n = 0; n < 10000; ++n) subnets.emplace_back(BenchAddrManAddr(n * 256));
    return subnets;
}

void BM_BanManIsBannedAddress(benchmark::State& state)
{
    const fs::path dir{fs::temp_directory_path() / fs::PathFromString("bench_banman_" + ToString(static_cast<long long>(FastRandomContext{}.NextBelow<uint32_t>(1u << 30))))};
    fs::create_directories(dir);
    {
        // The list is written once and loaded, rather than rewritten after each of 10,000 bans.
        banmap_t bans;
        BanEntry entry{GetTimeSeconds()};
        entry.nBanUntil = GetTimeSeconds() + 86400;
        for (const CSubNet& subnet : BenchBanSubnets()) bans.emplace(subnet, entry);
        CBanDB{dir / "banlist"}.Write(bans);
        BanMan banman{dir / "banlist", nullptr, 86400};
        const CNetAddr probe{BenchAddrManAddr(1)}; // banned by no entry: the whole map is walked
        for (auto _ : state) benchmark::DoNotOptimize(banman.IsBannedAddress(probe));
    }
    fs::remove_all(dir);
}
BENCHMARK(BM_BanManIsBannedAddress)->Unit(benchmark::kMicrosecond);

// The reference: 10,000 bare subnet matches.
void BM_BanManBareSubnetContains(benchmark::State& state)
{
    const std::vector<CSubNet> subnets{BenchBanSubnets()};
    const CNetAddr probe{BenchAddrManAddr(1)};
    for (auto _ : state) {
        bool any{false};
        for (const CSubNet& subnet : subnets) any |= subnet.Contains(probe);
        benchmark::DoNotOptimize(any);
    }
}
BENCHMARK(BM_BanManBareSubnetContains)->Unit(benchmark::kMicrosecond);

} // namespace
