// Inbound eviction as the connection manager runs it: the keyed network group of a peer, and the copy of every live
// peer into the candidates from which SelectNodeToEvict picks one.

#include <net.h>

#include <logging.h>
#include <netgroup.h>
#include <node/eviction.h>

#include <vector>

// Hashes the peer's network group with a keyed randomizer: addresses of one group give the same
// number, so candidates can be compared by group without the group itself being passed on.
uint64_t CConnman::KeyedNetGroupOf(const CNetAddr& address) const
{
    const std::vector<unsigned char> group{m_netgroupman.NetGroup(address)};
    return DeterministicRandomizer(RANDOMIZER_ID_NETGROUP).Write(group).Finalize();
}

bool CConnman::AttemptToEvictConnection(bool force)
{
    // Candidates hold copied values and an id, not node pointers, so the selection can run without
    // m_nodes_mutex.
    std::vector<NodeEvictionCandidate> candidates;
    {
        std::lock_guard<std::recursive_mutex> lock{m_nodes_mutex};
        candidates.reserve(m_nodes.size());
        for (const CNode* node : m_nodes) {
            // A peer already marked is on its way out; choosing it again would free no further
            // slot.
            if (node->m_disconnect) continue;
            candidates.push_back(NodeEvictionCandidate{
                .id = node->GetId(),
                .connected = node->m_connected,
                .min_ping_time = node->m_min_ping_time,
                .last_block_time = node->m_last_block_time,
                .last_tx_time = node->m_last_tx_time,
                .relevant_services = node->m_has_desirable_services,
                .relay_txs = node->m_relays_txs,
                .bloom_filter = node->m_bloom_filter_loaded,
                .keyed_net_group = node->m_keyed_net_group,
                .prefer_evict = node->m_prefer_evict,
                .is_local = node->m_addr.IsLocalHost(),
                .network = node->ConnectedNetwork(),
                .noban = node->HasPermission(NetPermissionFlags::NoBan),
                .conn_type = node->m_conn_type,
            });
        }
    }
    const std::optional<int64_t> chosen{SelectNodeToEvict(std::move(candidates), force)};
    if (!chosen) return false;
    std::lock_guard<std::recursive_mutex> lock{m_nodes_mutex};
    // The lock was released during the selection, so the peer is looked up again by id.
    for (CNode* node : m_nodes) {
        if (node->GetId() != *chosen) continue;
        LogDebug(VNLog::NET, "selected %s connection for eviction, %s\n", ConnectionTypeName(node->m_conn_type),
                 node->DisconnectLogText());
        // Only marks the peer: on return it is still in m_nodes and its socket is not yet closed
        // here.
        node->m_disconnect = true;
        return true;
    }
    // The chosen peer left the list in between. Nothing was marked, and the accepting caller drops
    // the new connection.
    return false;
}
