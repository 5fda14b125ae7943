// A connection manager for tests and benchmarks of the peer manager: never started, its node list holds the nodes
// the caller puts there (so that the manager's per-node walks and lookups find them). The caller owns the nodes and
// unlists them before the manager goes, which would otherwise delete them when it stops.

#ifndef ORRINDEL_TEST_PEERMAN_LISTING_CONNMAN_H
#define ORRINDEL_TEST_PEERMAN_LISTING_CONNMAN_H

#include <net.h>

#include <mutex>

namespace peerman_test {

class ListingConnman : public CConnman
{
public:
    using CConnman::CConnman;
    void List(CNode& node)
    {
        std::lock_guard<std::recursive_mutex> lock{m_nodes_mutex};
        m_nodes.push_back(&node);
    }
    void UnlistAll()
    {
        std::lock_guard<std::recursive_mutex> lock{m_nodes_mutex};
        m_nodes.clear();
    }
};

} // namespace peerman_test

#endif // ORRINDEL_TEST_PEERMAN_LISTING_CONNMAN_H
