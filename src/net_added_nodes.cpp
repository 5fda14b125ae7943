// Added nodes: the list of peers the user asked to stay connected to, its duplicate rules, the status report, the
// "addcon" thread that keeps them connected in their own eight slots, and the test that keeps automatic
// connections away from them.

#include <net.h>

#include <netbase.h>

#include <map>

namespace {

/** Pause after each attempt of the "addcon" thread, and between its passes. */
constexpr std::chrono::milliseconds ADDED_NODE_ATTEMPT_PAUSE{500};
constexpr std::chrono::seconds ADDED_NODES_PASS_AFTER_ATTEMPT{60};
constexpr std::chrono::seconds ADDED_NODES_PASS_IDLE{2};

} // namespace

namespace {
/** An entry text as a service: numeric forms only, so a host name gives the default (unusable) service. */
CService ResolveAddedNode(const CConnman& connman, const std::string& text)
{
    return ReclassifyCJDNS(ResolveService(text, connman.DefaultPortFor(text), g_name_lookup));
}
} // namespace

bool CConnman::AddManualNode(const AddedNodeEntry& entry)
{
    const CService resolved{ResolveAddedNode(*this, entry.m_destination)};
    const bool usable{resolved.HasUsableBytes()};
    std::lock_guard<std::mutex> lock{m_added_nodes_mutex};
    for (const AddedNodeEntry& existing : m_added_node_params) {
        if (existing.m_destination == entry.m_destination) return false;
        if (!usable) continue;
        const CService other{ResolveAddedNode(*this, existing.m_destination)};
        if (resolved == other) return false;
        if (resolved.IsCJDNS() && static_cast<const CNetAddr&>(resolved) == static_cast<const CNetAddr&>(other)) {
            return false;
        }
    }
    m_added_node_params.push_back(entry);
    return true;
}

bool CConnman::RemoveManualNode(const std::string& dest)
{
    std::lock_guard<std::mutex> lock{m_added_nodes_mutex};
    for (auto it = m_added_node_params.begin(); it != m_added_node_params.end(); ++it) {
        if (it->m_destination == dest) {
            m_added_node_params.erase(it);
            return true;
        }
    }
    return false;
}

std::vector<AddedNodeStatus> CConnman::AddedNodesInfo(bool include_connected) const
{
    std::vector<AddedNodeEntry> entries;
    {
        std::lock_guard<std::mutex> lock{m_added_nodes_mutex};
        entries = m_added_node_params;
    }
    std::map<CService, bool> inbound_by_service;
    std::map<std::string, std::pair<bool, CService>> by_name;
    {
        std::lock_guard<std::recursive_mutex> lock{m_nodes_mutex};
        for (const CNode* node : m_nodes) {
            if (node->m_addr.HasUsableBytes()) inbound_by_service[node->m_addr] = node->IsInboundConn();
            if (!node->m_addr_name.empty()) by_name[node->m_addr_name] = {node->IsInboundConn(), node->m_addr};
        }
    }
    std::vector<AddedNodeStatus> result;
    for (const AddedNodeEntry& entry : entries) {
        const CService resolved{ResolveAddedNode(*this, entry.m_destination)};
        AddedNodeStatus status{entry, CService{}, false, false};
        if (resolved.HasUsableBytes()) {
            const auto it{inbound_by_service.find(resolved)};
            if (it != inbound_by_service.end()) {
                if (!include_connected) continue;
                status.m_resolved = resolved;
                status.m_is_connected = true;
                status.m_is_inbound = it->second;
            }
        } else {
            const auto it{by_name.find(entry.m_destination)};
            if (it != by_name.end()) {
                if (!include_connected) continue;
                status.m_resolved = it->second.second;
                status.m_is_connected = true;
                status.m_is_inbound = it->second.first;
            }
        }
        result.push_back(std::move(status));
    }
    return result;
}

bool CConnman::IsManualNodeAddress(const CAddress& addr) const
{
    std::lock_guard<std::mutex> lock{m_added_nodes_mutex};
    // Every automatic draw asks: the texts are made only when there is a list to compare them with.
    if (m_added_node_params.empty() || m_added_node_params.size() >= MAX_ADDED_NODES_AVOIDED) return false;
    const std::string address{addr.AddressText()};
    const std::string address_port{addr.AddressPortText()};
    for (const AddedNodeEntry& entry : m_added_node_params) {
        if (entry.m_destination == address || entry.m_destination == address_port) return true;
    }
    return false;
}

void CConnman::ThreadAddedConnections()
{
    while (!m_interrupt_net) {
        SemaphoreGrant grant{*m_addnode_semaphore};
        if (m_interrupt_net) return;
        const std::vector<AddedNodeStatus> statuses{AddedNodesInfo(/*include_connected=*/false)};
        std::chrono::milliseconds wait{ADDED_NODES_PASS_IDLE};
        if (!statuses.empty()) {
            for (const AddedNodeStatus& status : statuses) {
                if (!grant) break;
                OpenConnection(CAddress{}, /*count_failure=*/false, std::move(grant), status.m_entry.m_destination.c_str(),
                               ConnectionType::MANUAL, status.m_entry.m_use_v2);
                if (!m_interrupt_net.SleepFor(ADDED_NODE_ATTEMPT_PAUSE)) return;
                grant = SemaphoreGrant{*m_addnode_semaphore, /*try_only=*/true};
            }
            wait = ADDED_NODES_PASS_AFTER_ATTEMPT;
        }
        if (!m_interrupt_net.SleepFor(wait)) return;
    }
}
