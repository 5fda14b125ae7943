// The "opencon" thread: with "-connect" it keeps trying those destinations; otherwise it keeps the automatic
// outbound connections filled (anchors, full-relay, block-relay-only, extra peers, feelers and network-specific
// peers), choosing addresses from the address book with network-group diversity and the services wanted.

#include <net.h>

#include <addrman.h>
#include <chainparams.h>
#include <logging.h>
#include <logging/options.h>
#include <netbase.h>
#include <netgroup.h>
#include <random.h>
#include <util/time.h>

#include <algorithm>
#include <array>
#include <set>

using namespace std::chrono_literals;

namespace {

/** Mean intervals of the timed connection kinds (exponential). */
constexpr std::chrono::microseconds FEELER_INTERVAL{120'000'000};
// Five minutes on average, against two minutes for feelers. The two extra kinds have equal means
// but separate timers in ThreadOpenConnections.
constexpr std::chrono::microseconds EXTRA_BLOCK_RELAY_ONLY_PEER_INTERVAL{300'000'000};
constexpr std::chrono::microseconds EXTRA_NETWORK_PEER_INTERVAL{300'000'000};
/** The pause at the top of every pass, and per "-connect" round. */
constexpr std::chrono::milliseconds OPENCON_PAUSE{500};
/** A seed node becomes an address fetch after this long with fewer than two full-relay peers. */
constexpr std::chrono::seconds SEED_NODE_DELAY{10};
/** The fixed seeds are added after this long while a reachable network has no address. */
constexpr std::chrono::seconds FIXED_SEEDS_DELAY{60};
/** Full-relay peers below which the seed nodes and the NODE_BLAKE2B preference apply. */
constexpr int FEW_FULL_RELAY_PEERS{2};
/** Draws from the address book per pass, and the draws during which the stricter rules apply. */
constexpr int MAX_ADDRESS_DRAWS{100};
// Draws count from 1 and are compared with <=, so draws 1 to 29 are strict and draw 30 is the
// first relaxed one.
constexpr int STRICT_DRAWS{29};
// By the same count, draw 50 is the first that may return an IPv4 or IPv6 address on a disfavored
// port.
constexpr int DISFAVORED_PORT_DRAWS{49};
/** An address tried this recently is skipped during the strict draws. */
constexpr std::chrono::seconds RECENT_TRY{600};

} // namespace

// Looks for a reachable network that has no counted connection although the address book knows an
// address on it. The output is written only when true is returned. The order is shuffled on each
// call, so no network has a standing priority when several qualify.
bool CConnman::PickUnderservedNetwork(std::optional<Network>& network)
{
    std::array<Network, 5> networks{NET_IPV4, NET_IPV6, NET_ONION, NET_I2P, NET_CJDNS};
    FastRandomContext rng;
    std::shuffle(networks.begin(), networks.end(), rng);
    // Guards m_network_conn_counts, which OpenConnection raises under the same mutex.
    std::lock_guard<std::recursive_mutex> lock{m_nodes_mutex};
    for (const Network net : networks) {
        if (g_reachable_networks.Contains(net) && m_network_conn_counts[net] == 0 && m_addrman.CountAddresses(net) != 0) {
            network = net;
            return true;
        }
    }
    return false;
}

// Returns one address that passed every test for this kind of connection, or nullopt on
// interruption, after 100 draws, or when an unusable or local address comes up. A rejected
// candidate only costs a draw. On nullopt the caller starts a new pass, with its pause.
std::optional<CAddress> CConnman::DrawOutboundAddress(const OutboundDraw& draw)
{
    const bool feeler{draw.type == ConnectionType::FEELER};
    // The one network of a network-specific peer, else every reachable one (not copied: this runs per connection).
    const std::unordered_set<Network> only_network{draw.network ? std::unordered_set<Network>{*draw.network}
                                                                : std::unordered_set<Network>{}};
    // Both arms are lvalues, so the reference binds to one of the sets without a copy. Building
    // the one-element set inside this expression would turn the result into a temporary and copy
    // draw.reachable.
    const std::unordered_set<Network>& wanted_networks{draw.network ? only_network : draw.reachable};
    int tries{0};
    while (!m_interrupt_net) {
        if (draw.anchor && !m_anchors.empty()) {
            const CAddress addr{m_anchors.back()};
            // Removed before it is checked, so a rejected anchor is not met again and the loop
            // must get to the end of the list. Anchors do not count as draws; once they run out,
            // the same call goes on with the address book.
            m_anchors.pop_back();
            if (!addr.HasUsableBytes() || IsLocalAddress(addr) || !g_reachable_networks.Contains(addr) ||
                !m_msgproc->HasAllDesirableServiceFlags(addr.nServices) || draw.used_groups.count(m_netgroupman.NetGroup(addr))) {
                continue;
            }
            LogDebug(VNLog::NET, "Trying to make an anchor connection to %s\n", addr.AddressPortText());
            return addr;
        }

        // The counter is raised first: draws 1 to 100 go on, and the 101st gives up.
        if (++tries >= MAX_ADDRESS_DRAWS + 1) return std::nullopt;

        CAddress addr;
        NodeSeconds last_try;
        if (feeler) {
            // A feeler first takes an address out of a pending tried-table collision, to find out
            // whether it still answers, and falls back to an address from the new table. If we are
            // already connected to the collision address, that answers the question: it is marked
            // good and another one is drawn.
            std::tie(addr, last_try) = m_addrman.PickTriedCollision();
            if (!addr.HasUsableBytes()) {
                std::tie(addr, last_try) = m_addrman.Select(/*new_only=*/true, draw.reachable);
            } else if (IsConnectedToAddress(addr)) {
                m_addrman.Good(addr, NodeSeconds{std::chrono::duration_cast<std::chrono::seconds>(draw.now)});
                std::tie(addr, last_try) = m_addrman.Select(/*new_only=*/true, draw.reachable);
            }
        } else {
            // Other kinds draw from both tables and skip network groups that already have an
            // outbound peer. Feelers are exempt from the group rule.
            std::tie(addr, last_try) = m_addrman.Select(/*new_only=*/false, wanted_networks);
            if (draw.used_groups.count(m_netgroupman.NetGroup(addr))) continue;
        }

        // Ends the whole draw instead of trying again, so an address book with nothing to offer
        // does not make this loop spin through all its draws.
        if (!addr.HasUsableBytes() || IsLocalAddress(addr)) return std::nullopt;
        if (!g_reachable_networks.Contains(addr)) continue;
        // An address tried 300 seconds ago is skipped up to draw 29 and accepted from draw 30, so
        // a small address book can still yield a peer.
        if (draw.now - last_try.time_since_epoch() < RECENT_TRY && tries <= STRICT_DRAWS) continue;
        if (!feeler && !m_msgproc->HasAllDesirableServiceFlags(addr.nServices)) continue;
        // A feeler settles for either of the two block-serving flags instead of the full set of
        // desirable services.
        if (feeler && !(addr.nServices & (NODE_NETWORK | NODE_NETWORK_LIMITED))) continue;
        // With zero or one full-relay peer, addresses lacking NODE_BLAKE2B are passed over for 29
        // draws. After that they are accepted, so the preference cannot keep the node without
        // peers.
        if (draw.type == ConnectionType::OUTBOUND_FULL_RELAY && draw.full_relay_peers < FEW_FULL_RELAY_PEERS &&
            !(addr.nServices & NODE_BLAKE2B) && tries <= STRICT_DRAWS) {
            continue;
        }
        if (tries <= DISFAVORED_PORT_DRAWS && (addr.IsIPv4() || addr.IsIPv6()) && IsDisfavoredPort(addr.GetPort())) {
            continue;
        }
        // Such an address is left to its manual connection, so that it does not take an automatic
        // slot. The address itself is logged only when logging of IP addresses is on.
        if (IsManualNodeAddress(addr)) {
            LogDebug(VNLog::NET,
                     "Not making automatic %s%s connection to %s peer selected for manual (addnode) connection%s\n",
                     draw.network ? "network-specific " : "", ConnectionTypeName(draw.type),
                     NetworkToString(addr.ReachableNetwork()),
                     VNLog::g_log_ip_addresses ? ": " + addr.AddressPortText() : std::string{});
            continue;
        }
        return addr;
    }
    return std::nullopt;
}

// Runs until m_interrupt_net is set. With a non-empty connect list it never leaves the first loop
// except to return, so the automatic logic below is not reached. Otherwise each pass takes an
// outbound slot, decides which kind of connection is due, draws an address and opens it.
// m_outbound_semaphore must exist before the automatic part starts.
void CConnman::ThreadOpenConnections(std::vector<std::string> connect, std::span<const std::string> seed_nodes)
{
    FastRandomContext rng;
    if (!connect.empty()) {
        // These connections take no outbound slot and always ask for the encrypted transport.
        for (int64_t loop = 0;; ++loop) {
            for (const std::string& dest : connect) {
                // OpenConnection returns at once if a node with this name exists, so the repeated
                // rounds only bring back destinations that are not connected.
                OpenConnection(CAddress{}, /*count_failure=*/false, SemaphoreGrant{}, dest.c_str(), ConnectionType::MANUAL,
                               /*use_v2=*/true);
                // The wait after each destination grows with the rounds: none in round 0, three
                // pauses (1.5 seconds) in round 3, and ten (5 seconds) from round 10 on.
                for (int64_t i = 0; i < std::min<int64_t>(10, loop); ++i) {
                    if (!m_interrupt_net.SleepFor(OPENCON_PAUSE)) return;
                }
            }
            if (!m_interrupt_net.SleepFor(OPENCON_PAUSE)) return;
        }
    }

    const auto start{GetTime<std::chrono::microseconds>()};
    // The first deadlines are random too, so none of the timed kinds is due right at the start.
    auto next_feeler{start + rng.ExponentialDuration(FEELER_INTERVAL)};
    auto next_extra_block_relay{start + rng.ExponentialDuration(EXTRA_BLOCK_RELAY_ONLY_PEER_INTERVAL)};
    auto next_extra_network_peer{start + rng.ExponentialDuration(EXTRA_NETWORK_PEER_INTERVAL)};
    const bool dnsseed{m_args.GetBoolOption("-dnsseed", DEFAULT_DNSSEED)};
    bool add_fixed_seeds{m_args.GetBoolOption("-fixedseeds", DEFAULT_FIXEDSEEDS)};
    const bool use_seednodes{!m_args.GetStringList("-seednode").empty()};

    auto seed_node_timer{GetTime<std::chrono::microseconds>()};
    size_t seeds_left{seed_nodes.size()};
    // An empty address book uses a seed node in the first pass; otherwise seeds wait for the timer
    // test further down.
    bool add_addr_fetch{seeds_left > 0 && m_addrman.CountAddresses() == 0};

    if (!add_fixed_seeds) LogInfo("Fixed seeds are disabled\n");

    while (!m_interrupt_net) {
        if (add_addr_fetch) {
            add_addr_fetch = false;
            // Seeds are used up from the back, each one once. Both places that set add_addr_fetch
            // require seeds_left > 0, which keeps this decrement from wrapping around.
            const std::string& seed{seed_nodes[--seeds_left]};
            QueueAddrFetch(seed);
            if (m_addrman.CountAddresses() == 0) {
                LogInfo("Empty addrman, adding seednode (%s) to addrfetch\n", seed);
            } else {
                LogInfo("Couldn't connect to peers from addrman after %d seconds. Adding seednode (%s) to addrfetch\n",
                        SEED_NODE_DELAY.count(), seed);
            }
        }

        OpenNextAddrFetch();
        if (!m_interrupt_net.SleepFor(OPENCON_PAUSE)) return;

        // Waits for a free outbound slot, and shutdown may begin meanwhile, hence the check that
        // follows. Each later continue destroys the grant and gives the slot back.
        SemaphoreGrant grant{*m_outbound_semaphore};
        if (m_interrupt_net) return;

        if (add_fixed_seeds) {
            const std::unordered_set<Network> missing{ReachableNetworksWithoutAddresses()};
            if (!missing.empty()) {
                const std::chrono::microseconds now_whole_seconds{GetTime<std::chrono::seconds>()};
                // The current time is cut to whole seconds but start is not: with start at 10.7
                // the limit is 70.7, so this turns true at 71.
                const bool after_timeout{now_whole_seconds > start + FIXED_SEEDS_DELAY};
                bool no_other_source{false};
                // With no DNS seeding, seed nodes or added nodes there is no other source of
                // addresses to wait for, so the fixed seeds go in at once.
                if (!after_timeout && !dnsseed && !use_seednodes) {
                    std::lock_guard<std::mutex> lock{m_added_nodes_mutex};
                    no_other_source = m_added_node_params.empty();
                }
                if (after_timeout || no_other_source) {
                    AddFixedSeeds(m_params.FixedSeeds(), missing, after_timeout);
                    add_fixed_seeds = false;
                }
            }
        }

        // The current connections: counts per kind and the network groups already used.
        int outbound_full_relay{0};
        int outbound_block_relay{0};
        int outbound_privacy{0};
        std::set<std::vector<unsigned char>> outbound_groups;
        {
            std::lock_guard<std::recursive_mutex> lock{m_nodes_mutex};
            for (const CNode* node : m_nodes) {
                // Stale peers are not counted, which lets a replacement be opened while they are
                // still connected.
                if (node->IsFullOutboundConn() && !node->m_is_stale_outbound) ++outbound_full_relay;
                if (node->IsBlockOnlyConn() && !node->m_is_stale_outbound) ++outbound_block_relay;
                if (node->IsFullOutboundConn() || node->IsManualConn() || node->IsBlockOnlyConn()) {
                    // Peers on these networks are only counted. Their groups are not recorded, so
                    // they never exclude a later draw, while manual peers do reserve their group.
                    if (node->m_addr.IsTor() || node->m_addr.IsI2P() || node->m_addr.IsCJDNS()) {
                        ++outbound_privacy;
                    } else {
                        outbound_groups.insert(m_netgroupman.NetGroup(node->m_addr));
                    }
                }
            }
        }

        const auto now{GetTime<std::chrono::microseconds>()};
        // Acted on at the top of the next pass. Resetting the timer spaces seed nodes more than
        // ten seconds apart.
        add_addr_fetch = seeds_left > 0 && outbound_full_relay < FEW_FULL_RELAY_PEERS && now > seed_node_timer + SEED_NODE_DELAY;
        if (add_addr_fetch) seed_node_timer = now;

        ConnectionType conn_type{ConnectionType::OUTBOUND_FULL_RELAY};
        bool anchor{false};
        std::optional<Network> preferred_net;
        // The order of the branches is the priority: anchors, missing full-relay peers, missing
        // block-relay peers, then the extra and timed kinds. A timed kind gets its turn only when
        // the regular slots are filled.
        if (!m_anchors.empty() && outbound_block_relay < m_max_outbound_block_relay) {
            conn_type = ConnectionType::BLOCK_RELAY;
            anchor = true;
        } else if (outbound_full_relay < m_max_outbound_full_relay) {
            // a full-relay connection
        } else if (outbound_block_relay < m_max_outbound_block_relay) {
            conn_type = ConnectionType::BLOCK_RELAY;
        } else if (m_try_another_outbound) {
            // an extra full-relay connection
        } else if (now > next_extra_block_relay && m_start_extra_block_relay) {
            conn_type = ConnectionType::BLOCK_RELAY;
            // The timer is renewed before an address is drawn, so an attempt that finds none also
            // waits for a new interval.
            next_extra_block_relay = now + rng.ExponentialDuration(EXTRA_BLOCK_RELAY_ONLY_PEER_INTERVAL);
        } else if (now > next_feeler) {
            conn_type = ConnectionType::FEELER;
            next_feeler = now + rng.ExponentialDuration(FEELER_INTERVAL);
        } else if (m_max_outbound_full_relay == MAX_OUTBOUND_FULL_RELAY_CONNECTIONS &&
                   outbound_full_relay == m_max_outbound_full_relay && now > next_extra_network_peer &&
                   PickUnderservedNetwork(preferred_net)) {
            next_extra_network_peer = now + rng.ExponentialDuration(EXTRA_NETWORK_PEER_INTERVAL);
        } else {
            continue;
        }
        // Done before the draw because a feeler draw asks for an address out of a collision that
        // is still pending.
        m_addrman.ResolveCollisions();
        OutboundDraw draw{conn_type, anchor, preferred_net, outbound_full_relay, outbound_groups, g_reachable_networks.All(),
                          GetTime<std::chrono::nanoseconds>()};
        const std::optional<CAddress> drawn{DrawOutboundAddress(draw)};
        if (!drawn) continue;
        const CAddress& chosen{*drawn};
        const bool feeler{conn_type == ConnectionType::FEELER};
        if (feeler) {
            // A random wait of less than one second, during which the slot stays taken.
            if (!m_interrupt_net.SleepFor(std::chrono::nanoseconds{rng.NextBelow<int64_t>(1'000'000'000)})) return;
            LogDebug(VNLog::NET, "Making feeler connection to %s\n", chosen.AddressPortText());
        }
        if (preferred_net) {
            LogDebug(VNLog::NET, "Making network specific connection to %s on %s.\n", chosen.AddressPortText(),
                     NetworkToString(*preferred_net));
        }
        // A failure is held against the address only when enough other peers show that our own
        // network works. With 11 automatic connections the threshold is min(10, 2) = 2, met by one
        // clearnet group plus one onion peer; two clearnet peers in the same group count once.
        const bool count_failure{static_cast<int>(outbound_groups.size()) + outbound_privacy >=
                                 std::min(m_max_automatic_connections - 1, 2)};
        const bool use_v2{(chosen.nServices & (NODE_P2P_V2 | NODE_P2P_V3)) != 0};
        // The grant moves into the node only if a connection is made; otherwise it is still held
        // here and released at the end of the pass.
        OpenConnection(chosen, count_failure, std::move(grant), /*dest=*/nullptr, conn_type, use_v2);
    }
}
