// Network groups and AS numbers of the addresses the address manager buckets: 100,000 random
// public IPv4 and IPv6 addresses, without a map and with synthetic maps of 1,000 and 100,000
// prefixes, against a SipHash of each address's bytes as the reference cost. Each iteration
// handles one address, so the time per iteration is the time per address.

#include <net/asmap_test_util.h>

#include <crypto/siphash.h>
#include <netaddress.h>
#include <netgroup.h>
#include <util/asmap.h>

#include <benchmark/benchmark.h>

#include <cassert>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include <netinet/in.h>

namespace bench_netgroup {
namespace {

// Measures lookup cost per address by walking one shared address list in a circle and passing each
// address to a hash or to a group manager. The list and the managers are function-local statics,
// built on first use and then shared by later runs. Each benchmark fetches them before its timed
// loop, so building them is not counted. The benchmark argument reaches Manager as a prefix count
// and selects the map.
constexpr size_t ADDRESS_COUNT{100'000};

/** Public addresses, alternately IPv4 and IPv6 (in 2000::/3), from a fixed seed. */
const std::vector<CNetAddr>& Addresses()
{
    static const std::vector<CNetAddr> addresses = [] {
        std::mt19937_64 rng{0x6e6574};
        std::vector<CNetAddr> out;
        while (out.size() < ADDRESS_COUNT) {
            CNetAddr addr;
            if (out.size() % 2 == 0) {
                in_addr v4;
                const uint32_t value = static_cast<uint32_t>(rng());
                std::memcpy(&v4, &value, sizeof(v4));
                addr = CNetAddr{v4};
            } else {
                in6_addr v6;
                for (size_t i = 0; i < sizeof(v6); i += 8) {
                    const uint64_t value = rng();
                    std::memcpy(reinterpret_cast<unsigned char*>(&v6) + i, &value, 8);
                }
                // Forces the top three bits to 001: the first byte falls in 0x20 to 0x3f, which is
                // 2000::/3.
                reinterpret_cast<unsigned char*>(&v6)[0] = static_cast<unsigned char>(0x20 | (rng() & 0x1f));
                addr = CNetAddr{v6};
            }
            // A rejected address leaves the size unchanged, so the next pass draws the same family
            // again and the alternation holds.
            if (addr.IsPubliclyRoutable()) out.push_back(addr);
        }
        return out;
    }();
    return addresses;
}

/** A map of `count` disjoint prefixes: three in five IPv4 (/16 to /24), the rest IPv6 (/24 to /48). */
std::vector<bool> SyntheticMap(size_t count)
{
    // Seeded by the count, so each size gives a repeatable map. It lives outside the loop so that
    // a top-up round draws new prefixes instead of repeating the first ones.
    std::mt19937_64 rng{count};
    std::vector<asmap_test::Prefix> prefixes;
    while (true) {
        // Draws a surplus, since removing overlaps can shrink the list: for 1,000 prefixes it
        // fills up to 1,266 candidates. If fewer than `count` survive, the next round refills from
        // what is left.
        for (size_t i = prefixes.size(); i < count * 5 / 4 + 16; ++i) {
            uint8_t bytes[16]{};
            size_t length;
            if (rng() % 5 < 3) {
                // Ten zero bytes and then ff ff form the IPv4-mapped prefix ::ffff:0:0/96, so an
                // IPv4 length is offset by 96: /16 becomes 112 and /24 becomes 120.
                bytes[10] = bytes[11] = 0xff;
                for (size_t b = 12; b < 16; ++b) bytes[b] = static_cast<uint8_t>(rng());
                length = 96 + 16 + rng() % 9;
            } else {
                for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
                bytes[0] = static_cast<uint8_t>(0x20 | (bytes[0] & 0x1f));
                length = 24 + rng() % 25;
            }
            // AS numbers start at 1 because MappedASOf counts 0 as unmapped.
            prefixes.push_back({asmap_test::PrefixOf(bytes, length), static_cast<uint32_t>(1 + rng() % 400'000)});
        }
        prefixes = asmap_test::DisjointPrefixes(std::move(prefixes));
        if (prefixes.size() >= count) break;
    }
    prefixes.resize(count);
    std::vector<bool> program = asmap_test::BuildAsmap(std::move(prefixes));
    assert(ValidateAsmap(program, 128));
    return program;
}

// The first call builds all three managers, whichever is asked for. Any count other than 0 or
// 1,000 gets the large map, so a new size needs its own branch here.
const NetGroupManager& Manager(size_t prefixes)
{
    static const NetGroupManager none{{}};
    static const NetGroupManager small{SyntheticMap(1'000)};
    static const NetGroupManager large{SyntheticMap(100'000)};
    return prefixes == 0 ? none : prefixes == 1'000 ? small : large;
}

void SipHashOfAddressBytes(benchmark::State& state)
{
    const std::vector<CNetAddr>& addresses = Addresses();
    size_t i = 0;
    for (auto _ : state) {
        const CNetAddr& addr = addresses[i];
        if (++i == addresses.size()) i = 0;
        benchmark::DoNotOptimize(SipHasher24(0x0706050403020100ULL, 0x0F0E0D0C0B0A0908ULL).Write(addr.Bytes()).Finalize());
    }
}

void NetGroupOf(benchmark::State& state)
{
    const NetGroupManager& groups = Manager(static_cast<size_t>(state.range(0)));
    const std::vector<CNetAddr>& addresses = Addresses();
    size_t i = 0;
    for (auto _ : state) {
        const CNetAddr& addr = addresses[i];
        if (++i == addresses.size()) i = 0;
        benchmark::DoNotOptimize(groups.NetGroup(addr));
    }
}

void MappedASOf(benchmark::State& state)
{
    const NetGroupManager& groups = Manager(static_cast<size_t>(state.range(0)));
    const std::vector<CNetAddr>& addresses = Addresses();
    size_t i = 0, mapped = 0;
    for (auto _ : state) {
        const CNetAddr& addr = addresses[i];
        if (++i == addresses.size()) i = 0;
        const uint32_t asn = groups.MappedAS(addr);
        mapped += asn != 0;
        benchmark::DoNotOptimize(asn);
    }
    // Share of lookups, not of distinct addresses, that returned a nonzero AS number.
    state.counters["mapped_share"] = static_cast<double>(mapped) / static_cast<double>(state.iterations());
}

} // namespace
} // namespace bench_netgroup

BENCHMARK(bench_netgroup::SipHashOfAddressBytes);
BENCHMARK(bench_netgroup::NetGroupOf)->ArgName("prefixes")->Arg(0)->Arg(1'000)->Arg(100'000);
BENCHMARK(bench_netgroup::MappedASOf)->ArgName("prefixes")->Arg(1'000)->Arg(100'000);
