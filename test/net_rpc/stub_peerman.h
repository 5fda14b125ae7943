// A peer manager stand-in for the network commands' tests and benchmarks: it answers the state queries from a
// table the caller fills and counts the ping requests. Needs only the node's headers, not the test framework.

#ifndef ORRINDEL_TEST_NET_RPC_STUB_PEERMAN_H
#define ORRINDEL_TEST_NET_RPC_STUB_PEERMAN_H

#include <net.h>
#include <net_processing.h>

#include <util/inert_peerman.h>

#include <atomic>
#include <map>
#include <mutex>

namespace net_rpc_test {

/** Every node it is told of starts with the default state; the test may replace or forget a node's state. */
class StubPeerManager final : public InertPeerManager
{
public:
    mutable std::mutex m_mutex;
    std::map<NodeId, NodeStateStats> m_states; // guarded by m_mutex; a node missing here has no state
    std::atomic<int> m_pings_queued{0};
    PeerManagerInfo m_info; // set before the commands run

    void InitializeNode(CNode& node, uint64_t) override
    {
        std::lock_guard lock{m_mutex};
        m_states.emplace(node.GetId(), NodeStateStats{});
    }
    bool CopyNodeStateStats(NodeId nodeid, NodeStateStats& stats) const override
    {
        std::lock_guard lock{m_mutex};
        const auto it{m_states.find(nodeid)};
        if (it == m_states.end()) return false;
        stats = it->second;
        return true;
    }
    PeerManagerInfo GetPeerManagerInfo() const override { return m_info; }
    void QueuePings() override { ++m_pings_queued; }

    void SetState(NodeId id, const NodeStateStats& state)
    {
        std::lock_guard lock{m_mutex};
        m_states[id] = state;
    }
    void Forget(NodeId id)
    {
        std::lock_guard lock{m_mutex};
        m_states.erase(id);
    }
};

} // namespace net_rpc_test

#endif // ORRINDEL_TEST_NET_RPC_STUB_PEERMAN_H
