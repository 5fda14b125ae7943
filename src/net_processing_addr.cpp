// Address relay in the peer manager: "addr" and "addrv2" received (rate-limited, filtered, stored, forwarded to a
// few peers), "getaddr" answered once per inbound connection, and each peer's queue of addresses sent from the
// send loop together with our own address now and then.

#include <net_processing.h>
#include <net_processing_impl.h>

#include <addrman.h>
#include <banman.h>
#include <crypto/siphash.h>
#include <logging.h>
#include <net.h>
#include <netaddress.h>
#include <netbase.h>
#include <protocol.h>
#include <random.h>
#include <serialize.h>
#include <streams.h>
#include <textformat.h>
#include <util/time.h>
#include <validation.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <utility>
#include <vector>

namespace {

/** Most addresses in one message, in a peer's send queue and in one "getaddr" answer. */
constexpr size_t MAX_ADDR_TO_SEND{1000};
/** Largest share of the address book in one "getaddr" answer, in percent. */
constexpr size_t MAX_PCT_ADDR_TO_SEND{23};
/** Tokens a peer earns per second, and the most it can hold. */
constexpr double MAX_ADDR_RATE_PER_SECOND{0.1};
constexpr double MAX_ADDR_PROCESSING_TOKEN_BUCKET{1000.0};
/** Address times at or below this are not believed. */
constexpr int64_t ADDR_TIME_FLOOR{100000000};
/** How far in the future an address time may lie. */
constexpr int64_t ADDR_TIME_FUTURE_TOLERANCE{600};
/** The age given to an address whose time is not believed. */
constexpr int64_t ADDR_UNBELIEVED_AGE{5 * 24 * 60 * 60};
/** Only addresses seen this recently are forwarded. */
constexpr int64_t ADDR_FORWARD_MAX_AGE{600};
/** Only messages of at most this many addresses are forwarded: larger ones answer somebody's "getaddr". */
constexpr size_t ADDR_FORWARD_MAX_COUNT{10};
/** The age the address book adds to announced times. */
constexpr std::chrono::seconds ADDR_TIME_PENALTY{2 * 60 * 60};
/** The forwarding choice changes once per this period. */
constexpr uint64_t ADDR_RELAY_PERIOD_SECONDS{24 * 60 * 60};
/** The connection manager's randomizer domain of the forwarding choice. */
constexpr uint64_t RANDOMIZER_ID_ADDRESS_RELAY{0x3cac0035b5866b90ULL};
/** Mean intervals of the self-announcement and of address sends. */
constexpr std::chrono::microseconds AVG_LOCAL_ADDRESS_BROADCAST_INTERVAL{std::chrono::hours{24}};
constexpr std::chrono::microseconds AVG_ADDRESS_BROADCAST_INTERVAL{std::chrono::seconds{30}};
/** A send queue whose capacity grew beyond this releases its memory after a send. */
constexpr size_t ADDR_QUEUE_KEPT_CAPACITY{40};

/** May the address's node hold a useful address book of its own? */
bool AddrServesAddressBook(uint64_t services) { return services & (NODE_NETWORK | NODE_NETWORK_LIMITED); }

/** The address's identity in the forwarding hash: SipHash with zero keys of network, port and bytes. */
uint64_t AddrRelayHash(const CAddress& addr)
{
    SipHasher24 hasher{0, 0};
    hasher.WriteUint64(static_cast<uint64_t>(addr.GetNetClass()));
    hasher.WriteUint64(addr.GetPort());
    hasher.Write(addr.Bytes());
    return hasher.Finalize();
}

} // namespace

void PeerManagerImpl::QueueAddress(Peer& peer, const CAddress& addr)
{
    assert(peer.m_addr_known);
    if (!addr.HasUsableBytes() || peer.m_addr_known->Contains(addr.KeyBytes())) return;
    if (!peer.m_addrv2_wanted && !addr.FitsLegacyFormat()) return;
    if (peer.m_addr_send_queue.size() >= MAX_ADDR_TO_SEND) {
        peer.m_addr_send_queue[m_random.NextBelow(MAX_ADDR_TO_SEND)] = addr;
    } else {
        peer.m_addr_send_queue.push_back(addr);
    }
}

void PeerManagerImpl::RelayAddressToPeers(NodeId originator, const CAddress& addr, bool reachable)
{
    if (!reachable) {
        const Network net{addr.GetNetClass()};
        if (net != NET_IPV4 && net != NET_IPV6 && net != NET_ONION && net != NET_I2P && net != NET_CJDNS) return;
    }
    const uint64_t hash_addr{AddrRelayHash(addr)};
    const uint64_t now{static_cast<uint64_t>(GetTime<std::chrono::seconds>().count())};
    const uint64_t period{(hash_addr + now) / ADDR_RELAY_PERIOD_SECONDS};
    SipHasher24 hasher{m_connman.DeterministicRandomizer(RANDOMIZER_ID_ADDRESS_RELAY)};
    hasher.WriteUint64(hash_addr).WriteUint64(period);
    const size_t count{reachable ? size_t{2} : size_t{1} + (hasher.Finalize() & 1)};

    std::array<std::pair<uint64_t, Peer*>, 2> best{{{0, nullptr}, {0, nullptr}}};
    std::lock_guard<std::mutex> lock(m_peers_mutex);
    for (const auto& [id, peer] : m_peers) {
        if (!peer->m_addr_relay_on || id == originator) continue;
        if (!peer->m_addrv2_wanted && !addr.FitsLegacyFormat()) continue;
        const uint64_t key{SipHasher24{hasher}.WriteUint64(static_cast<uint64_t>(id)).Finalize()};
        if (key > best[0].first) {
            if (count == 2) best[1] = best[0];
            best[0] = {key, peer.get()};
        } else if (count == 2 && key > best[1].first) {
            best[1] = {key, peer.get()};
        }
    }
    for (size_t i = 0; i < count && best[i].first != 0; ++i) QueueAddress(*best[i].second, addr);
}

void PeerManagerImpl::HandleAddr(CNode& pfrom, Peer& peer, const std::string& msg_type, DataStream& vRecv,
                                 const std::atomic<bool>& interrupt)
{
    std::vector<CAddress> addrs;
    if (msg_type == NetMsgType::ADDRV2) {
        vRecv >> CAddress::V2_NETWORK(addrs);
    } else {
        vRecv >> CAddress::V1_NETWORK(addrs);
    }
    if (!EnableAddressRelay(pfrom, peer)) {
        LogDebug(VNLog::NET, "ignoring %s message from %s peer=%d\n", msg_type, ConnectionTypeName(pfrom.m_conn_type),
                 pfrom.GetId());
        return;
    }
    if (addrs.size() > MAX_ADDR_TO_SEND) {
        Misbehaving(peer, textformat::format("%s message size = %u", msg_type, addrs.size()));
        return;
    }

    const int64_t now{GetTime<std::chrono::seconds>().count()};
    const auto now_us{GetTime<std::chrono::microseconds>()};
    if (peer.m_addr_tokens < MAX_ADDR_PROCESSING_TOKEN_BUCKET) {
        const auto elapsed{std::max(now_us - peer.m_addr_tokens_time, std::chrono::microseconds{0})};
        peer.m_addr_tokens = std::min(peer.m_addr_tokens + MAX_ADDR_RATE_PER_SECOND *
                                                                std::chrono::duration<double>(elapsed).count(),
                                      MAX_ADDR_PROCESSING_TOKEN_BUCKET);
    }
    peer.m_addr_tokens_time = now_us;
    const bool rate_limited{!pfrom.HasPermission(NetPermissionFlags::Addr)};

    for (size_t i = addrs.size(); i > 1; --i) std::swap(addrs[i - 1], addrs[m_random.NextBelow(i)]);

    std::vector<CAddress> to_store;
    uint64_t processed{0};
    uint64_t dropped{0};
    for (CAddress& addr : addrs) {
        if (interrupt) return;
        if (peer.m_addr_tokens < 1.0) {
            if (rate_limited) {
                ++dropped;
                continue;
            }
        } else {
            peer.m_addr_tokens -= 1.0;
        }
        if (!AddrServesAddressBook(addr.nServices) && !HasAllDesirableServiceFlags(addr.nServices)) continue;
        if (addr.nTime <= ADDR_TIME_FLOOR || addr.nTime > now + ADDR_TIME_FUTURE_TOLERANCE) {
            addr.nTime = now - ADDR_UNBELIEVED_AGE;
        }
        assert(peer.m_addr_known);
        peer.m_addr_known->Insert(addr.KeyBytes());
        if (m_banman && (m_banman->IsDiscouragedAddress(addr) || m_banman->IsBannedAddress(addr))) continue;
        ++processed;
        const bool reachable{g_reachable_networks.Contains(addr)};
        if (addr.nTime > now - ADDR_FORWARD_MAX_AGE && !peer.m_getaddr_requested &&
            addrs.size() <= ADDR_FORWARD_MAX_COUNT && addr.IsPubliclyRoutable()) {
            RelayAddressToPeers(peer.m_id, addr, reachable);
        }
        if (reachable) to_store.push_back(addr);
    }
    peer.m_addr_accepted_count += processed;
    peer.m_addr_dropped_count += dropped;
    LogDebug(VNLog::NET, "Received addr: %u addresses (%u processed, %u rate-limited) from peer=%d\n", addrs.size(),
             processed, dropped, peer.m_id);

    m_addrman.Add(to_store, pfrom.m_addr, ADDR_TIME_PENALTY);
    if (addrs.size() < MAX_ADDR_TO_SEND) peer.m_getaddr_requested = false;
    if (pfrom.IsAddrFetchConn() && addrs.size() > 1) {
        LogDebug(VNLog::NET, "addrfetch connection completed, %s\n", pfrom.DisconnectLogText());
        pfrom.m_disconnect = true;
    }
}

void PeerManagerImpl::HandleGetAddr(CNode& pfrom, Peer& peer)
{
    if (!pfrom.IsInboundConn()) {
        LogDebug(VNLog::NET, "Ignoring \"getaddr\" from %s connection. peer=%d\n",
                 ConnectionTypeName(pfrom.m_conn_type), pfrom.GetId());
        return;
    }
    EnableAddressRelay(pfrom, peer);
    if (peer.m_getaddr_answered) {
        LogDebug(VNLog::NET, "Ignoring repeated \"getaddr\". peer=%d\n", pfrom.GetId());
        return;
    }
    peer.m_getaddr_answered = true;
    peer.m_addr_send_queue.clear();
    const std::vector<CAddress> addrs{
        pfrom.HasPermission(NetPermissionFlags::Addr)
            ? m_connman.CollectAddresses(MAX_ADDR_TO_SEND, MAX_PCT_ADDR_TO_SEND, std::nullopt)
            : m_connman.CachedAddressesFor(pfrom, MAX_ADDR_TO_SEND, MAX_PCT_ADDR_TO_SEND)};
    for (const CAddress& addr : addrs) QueueAddress(peer, addr);
}

void PeerManagerImpl::MaybeSendAddr(CNode& node, Peer& peer, std::chrono::microseconds now)
{
    if (!peer.m_addr_relay_on) return;
    std::lock_guard<std::mutex> lock(peer.m_addr_timer_mutex);
    assert(peer.m_addr_known);

    if (g_listen && !m_chainman.InInitialSync() && peer.m_next_self_announce_time < now) {
        // A new day: the peer may have forgotten our address, so let it hear it again.
        if (peer.m_next_self_announce_time.count() != 0) peer.m_addr_known->Reset();
        if (const std::optional<CService> local{GetLocalAddrForPeer(node)}) {
            QueueAddress(peer, CAddress{*local, peer.m_local_services,
                                        std::chrono::duration_cast<std::chrono::seconds>(now).count()});
        }
        peer.m_next_self_announce_time = now + m_random.ExponentialDuration(AVG_LOCAL_ADDRESS_BROADCAST_INTERVAL);
    }

    if (now <= peer.m_next_addr_time) return;
    peer.m_next_addr_time = now + m_random.ExponentialDuration(AVG_ADDRESS_BROADCAST_INTERVAL);

    std::vector<CAddress>& queue{peer.m_addr_send_queue};
    if (queue.size() > MAX_ADDR_TO_SEND) queue.resize(MAX_ADDR_TO_SEND);
    // In order, so that of two equal entries the first one stays.
    size_t kept{0};
    for (size_t i = 0; i < queue.size(); ++i) {
        const std::vector<uint8_t> key{queue[i].KeyBytes()};
        if (peer.m_addr_known->Contains(key)) continue;
        peer.m_addr_known->Insert(key);
        if (kept != i) queue[kept] = std::move(queue[i]);
        ++kept;
    }
    queue.resize(kept);
    if (queue.empty()) return;

    CSerializedNetMsg msg;
    if (peer.m_addrv2_wanted) {
        msg.m_type = NetMsgType::ADDRV2;
        VectorWriter{msg.data, 0, CAddress::V2_NETWORK(queue)};
    } else {
        msg.m_type = NetMsgType::ADDR;
        VectorWriter{msg.data, 0, CAddress::V1_NETWORK(queue)};
    }
    m_connman.PushMessage(&node, std::move(msg));
    queue.clear();
    if (queue.capacity() > ADDR_QUEUE_KEPT_CAPACITY) queue.shrink_to_fit();
}
