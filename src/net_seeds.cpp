// First peers of a node that knows few addresses: the "dnsseed" thread that queries the network's DNS seeds, the
// fixed seeds of the chain parameters, and the queue of address-fetch destinations.

#include <net.h>

#include <addrman.h>
#include <chainparams.h>
#include <logging.h>
#include <netbase.h>
#include <random.h>
#include <streams.h>
#include <util/strencodings.h>
#include <util/time.h>

#include <algorithm>

namespace {

/** NODE_NETWORK, the witness service and NODE_BLAKE2B: the services every seed address is given, and those the
 *  known addresses must have to count as enough. */
constexpr uint64_t SEED_SERVICE_FLAGS{NODE_NETWORK | NODE_WITNESS | NODE_BLAKE2B};
// The value is printed into the host name asked of each seed, so a changed flag must fail the
// build rather than silently alter the query.
static_assert(SEED_SERVICE_FLAGS == 0x10000009);

constexpr std::chrono::seconds SEED_NODE_GRACE{30};
// How often the -seednode phase counts peers and notices an interrupt.
constexpr std::chrono::milliseconds SEED_NODE_CHECK{500};
// This many usable full outbound peers end the seeding or make it unnecessary.
constexpr int ENOUGH_FULL_RELAY_PEERS{2};
constexpr int DNS_SEEDS_PER_BATCH{3};
// Both the cap passed to the count of known addresses and the threshold for the long wait.
constexpr size_t USABLE_SEED_ADDRESSES_ENOUGH{1000};
constexpr std::chrono::seconds DNS_SEEDS_DELAY_MANY_PEERS{300};
constexpr std::chrono::seconds DNS_SEEDS_DELAY_FEW_PEERS{11};
// A wait is cut into pauses of at most this length, with a peer count after each: 300 seconds
// become 27 pauses of 11 and one of 3.
constexpr std::chrono::seconds DNS_SEEDS_LONGEST_PAUSE{11};
constexpr std::chrono::seconds NETWORK_INACTIVE_PAUSE{1};
constexpr unsigned MAX_DNS_SEED_RESULTS{32};
/** Ages given to seed addresses: a base and the range of a uniform addition, in seconds. */
constexpr int64_t DNS_SEED_AGE_BASE{259200};
// NextBelow excludes its bound, so ages run from 259,200 to 604,799 seconds: three days to just
// under seven.
constexpr int64_t DNS_SEED_AGE_RANGE{345600};
constexpr int64_t FIXED_SEED_AGE_BASE{604800};
// Seven to just under fourteen days, so fixed seeds look older than any address from a DNS seed.
constexpr int64_t FIXED_SEED_AGE_RANGE{604800};

int64_t NowSeconds() { return GetTime<std::chrono::seconds>().count(); }

} // namespace

// Reads addresses until the bytes run out, so the input must end exactly at the end of a record.
// Empty input gives an empty list.
std::vector<CAddress> ConvertSeeds(std::span<const uint8_t> seeds)
{
    FastRandomContext rng;
    DataStream reader{seeds};
    std::vector<CAddress> result;
    while (!reader.empty()) {
        CService service;
        reader >> CNetAddr::V2(service);
        const int64_t time{NowSeconds() - FIXED_SEED_AGE_BASE - rng.NextBelow(FIXED_SEED_AGE_RANGE)};
        CAddress addr{service, SEED_SERVICE_FLAGS, time};
        LogDebug(VNLog::NET, "Added hardcoded seed: %s\n", addr.AddressPortText());
        result.push_back(addr);
    }
    return result;
}

std::unordered_set<Network> CConnman::ReachableNetworksWithoutAddresses() const
{
    std::unordered_set<Network> networks;
    for (int n = 0; n < NET_MAX; ++n) {
        const Network net{static_cast<Network>(n)};
        // These two are classes of address rather than networks to connect to, so they never ask
        // for seeds.
        if (net == NET_UNROUTABLE || net == NET_INTERNAL) continue;
        if (g_reachable_networks.Contains(net) && m_addrman.CountAddresses(net) == 0) networks.insert(net);
    }
    return networks;
}

void CConnman::AddFixedSeeds(std::span<const uint8_t> seed_bytes, const std::unordered_set<Network>& networks,
                             bool after_timeout)
{
    if (after_timeout) {
        LogInfo("Adding fixed seeds as 60 seconds have passed and addrman is empty for at least one reachable network\n");
    } else {
        LogInfo("Adding fixed seeds as -dnsseed=0 (or IPv4/IPv6 connections are disabled via -onlynet) and neither "
                "-addnode nor -seednode are provided\n");
    }
    std::vector<CAddress> seeds{ConvertSeeds(seed_bytes)};
    // Seeds outside the given networks are dropped, so a network that already has addresses need
    // not receive fixed ones.
    seeds.erase(std::remove_if(seeds.begin(), seeds.end(),
                               [&](const CAddress& addr) { return !networks.contains(addr.ReachableNetwork()); }),
                seeds.end());
    CNetAddr source;
    source.SetInternalName("fixedseeds");
    m_addrman.Add(seeds, source);
    LogInfo("Added %d fixed seeds from reachable networks.\n", seeds.size());
}

int CConnman::ConnectedFullOutboundCount() const
{
    std::lock_guard<std::recursive_mutex> lock{m_nodes_mutex};
    return static_cast<int>(std::count_if(m_nodes.begin(), m_nodes.end(), [](const CNode* node) {
        // A connection still in its handshake or marked stale does not count: it has not shown
        // that the node is well connected.
        return node->m_handshake_done && node->IsFullOutboundConn() && !node->m_is_stale_outbound;
    }));
}

void CConnman::QueueAddrFetch(const std::string& dest)
{
    std::lock_guard<std::mutex> lock{m_addr_fetches_mutex};
    m_addr_fetches.push_back(dest);
}

void CConnman::OpenNextAddrFetch()
{
    std::string dest;
    {
        // The lock covers only the queue and is released before the connection is opened, so
        // QueueAddrFetch never waits for a connection attempt.
        std::lock_guard<std::mutex> lock{m_addr_fetches_mutex};
        if (m_addr_fetches.empty()) return;
        dest = m_addr_fetches.front();
        m_addr_fetches.pop_front();
    }
    // This does not block: with no outbound slot free the method returns, and the destination,
    // already taken off the queue, is not put back.
    SemaphoreGrant grant{*m_outbound_semaphore, /*try_only=*/true};
    if (!grant) return;
    // The peer is named by `dest`, so the address stays empty. The grant moves along with the
    // call, which passes on the slot.
    OpenConnection(CAddress{}, /*count_failure=*/false, std::move(grant), dest.c_str(), ConnectionType::ADDR_FETCH,
                   /*use_v2=*/true);
}

void CConnman::ThreadDNSAddressSeed()
{
    // Stays 0 without -seednode, so the early return before the seed loop can only follow the
    // -seednode phase.
    int enough{0};
    if (!m_args.GetStringList("-seednode").empty()) {
        const auto start{SteadyClock::now()};
        LogInfo("-seednode enabled. Trying the provided seeds for %d seconds before defaulting to the dnsseeds.\n",
                SEED_NODE_GRACE.count());
        while (!m_interrupt_net) {
            // SleepFor returns false when interrupted, which ends the thread here and in the waits
            // below.
            if (!m_interrupt_net.SleepFor(SEED_NODE_CHECK)) return;
            if (SteadyClock::now() - start > SEED_NODE_GRACE) {
                LogInfo("Couldn't connect to enough peers via seed nodes. Handing fetch logic to the DNS seeds.\n");
                break;
            }
            enough = ConnectedFullOutboundCount();
            if (enough >= ENOUGH_FULL_RELAY_PEERS) {
                LogInfo("P2P peers available. Finished fetching data from seed nodes.\n");
                break;
            }
        }
    }

    std::vector<std::string> seeds{m_params.SeedHosts()};
    FastRandomContext rng;
    // A random order spreads the queries, so that no seed is always asked first.
    std::shuffle(seeds.begin(), seeds.end(), rng);

    // How many seeds may still be asked before the next wait; zero makes the loop wait and start a
    // new batch.
    int pending{0};
    std::chrono::seconds wait{DNS_SEEDS_DELAY_FEW_PEERS};
    if (m_args.GetBoolOption("-forcednsseed", DEFAULT_FORCEDNSSEED)) {
        pending = static_cast<int>(seeds.size());
    } else {
        // With no usable address every seed is asked without waiting. From 1 to 999 the wait stays
        // at 11 seconds, and from 1,000 it is 300, since known addresses will probably suffice.
        const size_t usable{m_addrman.CountUsableWithServices(SEED_SERVICE_FLAGS, USABLE_SEED_ADDRESSES_ENOUGH)};
        if (usable == 0) {
            pending = static_cast<int>(seeds.size());
        } else if (usable >= USABLE_SEED_ADDRESSES_ENOUGH) {
            wait = DNS_SEEDS_DELAY_MANY_PEERS;
        }
    }

    if (enough >= ENOUGH_FULL_RELAY_PEERS && pending == 0) {
        LogInfo("Skipping DNS seeds. Enough peers have been found\n");
        return;
    }

    int found{0};
    for (const std::string& seed : seeds) {
        if (pending == 0) {
            // With an empty address manager there is nothing to connect to meanwhile, so waiting
            // would gain nothing.
            if (m_addrman.CountAddresses() > 0) {
                LogInfo("Waiting %d seconds before querying DNS seeds.\n", wait.count());
                std::chrono::seconds remaining{wait};
                while (remaining > std::chrono::seconds{0}) {
                    const std::chrono::seconds pause{std::min(DNS_SEEDS_LONGEST_PAUSE, remaining)};
                    if (!m_interrupt_net.SleepFor(pause)) return;
                    remaining -= pause;
                    if (ConnectedFullOutboundCount() >= ENOUGH_FULL_RELAY_PEERS) {
                        if (found > 0) {
                            LogInfo("%d addresses found from DNS seeds\n", found);
                            LogInfo("P2P peers available. Finished DNS seeding.\n");
                        } else {
                            LogInfo("P2P peers available. Skipped DNS seeding.\n");
                        }
                        return;
                    }
                }
            }
            // Allows three seeds before the next wait, so the fourth is asked only if peers are
            // still too few.
            pending = DNS_SEEDS_PER_BATCH;
        }
        if (m_interrupt_net) return;
        if (!m_network_active) {
            LogInfo("Waiting for network to be reactivated before querying DNS seeds.\n");
            do {
                if (!m_interrupt_net.SleepFor(NETWORK_INACTIVE_PAUSE)) return;
            } while (!m_network_active);
        }
        LogInfo("Loading addresses from DNS seed %s\n", seed);
        // A local lookup would bypass the proxy, so the seed itself is queued as a peer to fetch
        // addresses from, by name.
        if (NameProxyConfigured()) {
            QueueAddrFetch(seed);
            --pending;
            continue;
        }
        // Gives "x10000009." before the seed's name, which asks the seed for addresses offering
        // those services.
        const std::string query{textformat::format("x%x.%s", SEED_SERVICE_FLAGS, seed)};
        CNetAddr source;
        // A name that cannot serve as a source is skipped without using up a place in the batch.
        if (!source.SetInternalName(query)) continue;
        const std::vector<CNetAddr> results{ResolveHosts(query, MAX_DNS_SEED_RESULTS, /*allow_lookup=*/true, g_name_lookup)};
        // A seed that returns nothing for this query is tried as a peer instead.
        if (results.empty()) {
            QueueAddrFetch(seed);
        } else {
            std::vector<CAddress> addresses;
            addresses.reserve(results.size());
            const uint16_t port{m_params.DefaultPort()};
            for (const CNetAddr& ip : results) {
                // The lookup gives no last-seen time, so each address gets a random age, which
                // keeps it from looking freshly seen.
                const int64_t time{NowSeconds() - DNS_SEED_AGE_BASE - rng.NextBelow(DNS_SEED_AGE_RANGE)};
                addresses.emplace_back(CService{ip, port}, SEED_SERVICE_FLAGS, time);
                ++found;
            }
            m_addrman.Add(addresses, source);
        }
        --pending;
    }
    LogInfo("%d addresses found from DNS seeds\n", found);
}
