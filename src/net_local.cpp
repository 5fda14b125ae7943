// The node's table of the addresses under which it believes it can be reached, with a score per address, and the
// choice of the address advertised to each peer.

#include <net.h>

#include <chainparams.h>
#include <common/netif.h>
#include <logging.h>
#include <netbase.h>
#include <node/ui_signals.h>
#include <random.h>
#include <util/translation.h>

#include <limits>

#include <netinet/in.h>

std::atomic<bool> g_listen{true};
std::atomic<bool> g_discover{true};
std::function<std::vector<CNetAddr>()> g_list_local_addresses{&ListLocalAddresses};

namespace {

std::mutex g_local_addresses_mutex;
// The key is an address without its port, so an address has one entry and one advertised port,
// whichever service it was added with.
std::map<CNetAddr, LocalAddressInfo> g_local_addresses; // guarded by g_local_addresses_mutex

/** One more, never past the largest score. */
int32_t SaturatingIncrement(int32_t score)
{
    return score == std::numeric_limits<int32_t>::max() ? score : score + 1;
}

} // namespace

// Returns true when the address passes the filters, even if the table already held it with a
// higher score and nothing changed.
bool AddLocal(const CService& addr_in, int32_t score)
{
    const CService addr{addr_in};
    if (!addr.IsPubliclyRoutable()) return false;
    // With discovery off, only scores of at least LOCAL_MANUAL_SCORE get in, which keeps out
    // addresses found automatically.
    if (!g_discover && score < LOCAL_MANUAL_SCORE) return false;
    // Tor addresses are exempt: they may be advertised although the node itself cannot reach that
    // network.
    if (!g_reachable_networks.Contains(addr.ReachableNetwork()) && !addr.IsTor()) return false;

    LogInfo("AddLocal(%s,%i)\n", addr.AddressPortText(), score);

    bool is_new{false};
    {
        std::lock_guard<std::mutex> lock{g_local_addresses_mutex};
        const auto [it, inserted]{g_local_addresses.try_emplace(addr, LocalAddressInfo{})};
        LocalAddressInfo& info{it->second};
        is_new = inserted;
        // A repeated report of at least equal score raises the entry by one and takes over the
        // port. An entry at 5 reported again with 5 becomes 6; a further report with 5 then
        // changes neither score nor port.
        if (inserted) {
            info.nScore = score;
            info.nPort = addr.GetPort();
        } else if (info.nScore <= score) {
            info.nScore = SaturatingIncrement(score);
            info.nPort = addr.GetPort();
        }
    }
    // Signalled after the mutex is released, so a handler that reads the table does not deadlock
    // on this non-recursive mutex.
    if (is_new) g_node_ui_signals.NotifyLocalAddressesChanged();
    return true;
}

bool AddLocalAddressOnListenPort(const CNetAddr& addr, int32_t score)
{
    return AddLocal(CService{addr, ListenPortFromArgs()}, score);
}

void RemoveLocal(const CService& addr)
{
    {
        std::lock_guard<std::mutex> lock{g_local_addresses_mutex};
        LogInfo("RemoveLocal(%s)\n", addr.AddressPortText());
        g_local_addresses.erase(addr);
    }
    g_node_ui_signals.NotifyLocalAddressesChanged();
}

// Compares the address only; a different port still matches.
bool IsLocalAddress(const CService& addr)
{
    std::lock_guard<std::mutex> lock{g_local_addresses_mutex};
    return g_local_addresses.contains(addr);
}

// Raises the score by one, so an address that is confirmed more often wins ties in
// BestLocalAddressFor.
bool MarkLocalAddressSeen(const CService& addr)
{
    std::lock_guard<std::mutex> lock{g_local_addresses_mutex};
    const auto it{g_local_addresses.find(addr)};
    if (it == g_local_addresses.end()) return false;
    it->second.nScore = SaturatingIncrement(it->second.nScore);
    return true;
}

void Discover()
{
    if (!g_discover) return;
    for (const CNetAddr& addr : g_list_local_addresses()) {
        if (AddLocalAddressOnListenPort(addr, LOCAL_INTERFACE_SCORE)) {
            LogInfo("%s: %s\n", "Discover", addr.AddressText());
        }
    }
}

// The first usable source wins: a -bind with an explicit port, then a -whitebind, then -port or
// the chain's default.
uint16_t ListenPortFromArgs(const ArgsManager& args)
{
    for (const std::string& bind : args.GetStringList("-bind")) {
        // Default port 0 marks an entry given without a port; such an entry is passed over.
        const std::optional<CService> service{ResolveServices(bind, /*default_port=*/0, /*allow_lookup=*/false, g_name_lookup)};
        if (service && service->GetPort() != 0) return service->GetPort();
    }
    for (const std::string& whitebind : args.GetStringList("-whitebind")) {
        WhitebindEntry entry;
        bilingual_str error;
        // Binds with NoBan are skipped here, just as BindAndAdvertise does not advertise them.
        if (ParseWhitebindEntry(whitebind, entry, error) && !HasPermission(entry.flags, NetPermissionFlags::NoBan)) {
            return entry.service.GetPort();
        }
    }
    return static_cast<uint16_t>(args.GetIntOption("-port", CurrentChainParams().DefaultPort()));
}

CService BestLocalAddressFor(const CNode& peer)
{
    const Network peer_net{peer.ConnectedNetwork()};
    const bool peer_private{peer.m_addr.IsTor() || peer.m_addr.IsI2P()};
    std::optional<CService> best;
    if (g_listen) {
        int best_reachability{-1};
        int best_score{-1};
        std::lock_guard<std::mutex> lock{g_local_addresses_mutex};
        for (const auto& [addr, info] : g_local_addresses) {
            const bool addr_private{addr.IsTor() || addr.IsI2P()};
            // A Tor or I2P address is offered only to peers on that same network, and peers there,
            // including inbound onion peers, get no address of another network. This keeps the
            // node's clearnet and private identities from being linked.
            const bool eligible{addr.ReachableNetwork() == peer_net ||
                                (!addr_private && !peer_private && !peer.m_inbound_onion)};
            if (!eligible) continue;
            const int reachability{addr.ReachabilityScoreFrom(peer.m_addr)};
            // Reachability from this peer decides first and the score only breaks ties. With
            // reachability 4 and score 1 an address beats one with 3 and 100. On a full tie the
            // earlier map entry stays.
            if (reachability > best_reachability || (reachability == best_reachability && info.nScore > best_score)) {
                best = CService{addr, info.nPort};
                best_reachability = reachability;
                best_score = info.nScore;
            }
        }
    }
    if (best) return *best;
    // The unspecified address is not routable, so GetLocalAddrForPeer can still replace it or
    // return nothing.
    return CService{in6addr_any, ListenPortFromArgs()};
}

// Starts from our best table entry and sometimes substitutes the address under which the peer says
// it sees us.
std::optional<CService> GetLocalAddrForPeer(CNode& peer)
{
    CService addr{BestLocalAddressFor(peer)};
    const CService seen{peer.PeerSeenAddress()};
    const bool usable{g_discover && peer.m_addr.IsPubliclyRoutable() && seen.IsPubliclyRoutable() &&
                      g_reachable_networks.Contains(seen.ReachableNetwork())};
    if (usable) {
        bool replace{true};
        if (addr.IsPubliclyRoutable()) {
            int32_t score{0};
            {
                std::lock_guard<std::mutex> lock{g_local_addresses_mutex};
                const auto it{g_local_addresses.find(addr)};
                if (it != g_local_addresses.end()) score = it->second.nScore;
            }
            FastRandomContext rng;
            // A routable table entry is replaced with a chance of 1 in 2, or 1 in 8 (three zero
            // bits) once its score exceeds LOCAL_MANUAL_SCORE. Without a routable entry the peer's
            // view is always taken.
            replace = rng.NextBits(score > LOCAL_MANUAL_SCORE ? 3 : 1) == 0;
        }
        if (replace) {
            // An inbound peer dialled us, so the port it saw is one we can be reached at. On an
            // outbound connection it saw our temporary source port, so only the address is taken
            // over.
            if (peer.IsInboundConn()) {
                addr = seen;
            } else {
                addr.CopyAddressFrom(seen);
            }
        }
    }
    if (!addr.IsPubliclyRoutable()) return std::nullopt;
    LogDebug(VNLog::NET, "Advertising address %s to peer=%d\n", addr.AddressPortText(), peer.GetId());
    return addr;
}

std::map<CNetAddr, LocalAddressInfo> LocalAddressMap()
{
    std::lock_guard<std::mutex> lock{g_local_addresses_mutex};
    return g_local_addresses;
}

void ClearLocalAddresses()
{
    std::lock_guard<std::mutex> lock{g_local_addresses_mutex};
    g_local_addresses.clear();
}
