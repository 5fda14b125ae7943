// The connection manager's lists of known addresses: what a "getaddr" is answered with (one cached list per local
// endpoint, so that a peer cannot map the whole address book by reconnecting), the selections for RPC, and the
// AS map's daily coverage check. Every list leaves out banned and discouraged addresses.

#include <net.h>

#include <addrman.h>
#include <banman.h>
#include <netgroup.h>
#include <random.h>
#include <util/time.h>

#include <vector>

namespace {

/** A cached "getaddr" answer lives this long plus a random part below ADDR_CACHE_LIFETIME_JITTER. */
constexpr std::chrono::microseconds ADDR_CACHE_LIFETIME_BASE{std::chrono::hours{21}};
constexpr std::chrono::microseconds ADDR_CACHE_LIFETIME_JITTER{std::chrono::hours{6}};

} // namespace

std::vector<CAddress> CConnman::CollectAddresses(size_t max_addresses, size_t max_pct, std::optional<Network> network,
                                                 bool filtered) const
{
    std::vector<CAddress> addresses{m_addrman.GetAddr(max_addresses, max_pct, network, filtered)};
    if (m_banman) {
        std::erase_if(addresses, [this](const CAddress& addr) {
            return m_banman->IsDiscouragedAddress(addr) || m_banman->IsBannedAddress(addr);
        });
    }
    return addresses;
}

std::vector<CAddress> CConnman::CachedAddressesFor(CNode& requestor, size_t max_addresses, size_t max_pct)
{
    const auto now{GetTime<std::chrono::microseconds>()};
    AddrResponseCacheEntry& entry{m_addr_response_caches[requestor.m_endpoint_key]};
    if (entry.m_expiry < now) {
        entry.m_addrs = CollectAddresses(max_addresses, max_pct, std::nullopt, /*filtered=*/true);
        FastRandomContext rng;
        entry.m_expiry = now + ADDR_CACHE_LIFETIME_BASE +
                         std::chrono::microseconds{rng.NextBelow<int64_t>(ADDR_CACHE_LIFETIME_JITTER.count())};
    }
    return entry.m_addrs;
}

void CConnman::RunAsmapHealthCheck()
{
    std::vector<CNetAddr> clearnet;
    for (const Network net : {NET_IPV4, NET_IPV6}) {
        for (const CAddress& addr : CollectAddresses(0, 0, net, /*filtered=*/false)) clearnet.push_back(addr);
    }
    m_netgroupman.ASMapHealthCheck(clearnet);
}
