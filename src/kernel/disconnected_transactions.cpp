/*
 * Queues the transactions of disconnected blocks in a list, beside a txid map of iterators into it
 * and a running total of their heap usage; the three must change together. When blocks are added
 * from the tip down, the front holds the transactions latest in the chain, and these are evicted
 * first once the limit is exceeded. The queue must be empty again before destruction.
 */
#include <kernel/disconnected_transactions.h>

#include <core_memusage.h>
#include <memusage.h>

#include <cassert>

namespace {

/** Bookkeeping per queued transaction, beyond its own heap usage. */
constexpr size_t MAP_ENTRY_USAGE{64};
constexpr size_t LIST_ENTRY_USAGE{48};
constexpr size_t BUCKET_USAGE{8};

} // namespace

DisconnectedBlockTransactions::~DisconnectedBlockTransactions()
{
    assert(m_queued_tx.empty());
    assert(m_iters_by_txid.empty());
    assert(m_cached_inner_usage == 0);
}

size_t DisconnectedBlockTransactions::DynamicMemoryUsage() const
{
    return m_cached_inner_usage + MAP_ENTRY_USAGE * m_iters_by_txid.size() +
           memusage::MallocUsage(BUCKET_USAGE * m_iters_by_txid.bucket_count()) +
           LIST_ENTRY_USAGE * m_queued_tx.size();
}

std::vector<CTransactionRef> DisconnectedBlockTransactions::LimitMemoryUsage()
{
    std::vector<CTransactionRef> evicted;
    while (!m_queued_tx.empty() && DynamicMemoryUsage() > m_max_mem_usage) {
        CTransactionRef tx{m_queued_tx.front()};
        m_cached_inner_usage -= memusage::RecursiveDynamicUsage(*tx);
        m_iters_by_txid.erase(tx->GetHash());
        m_queued_tx.pop_front();
        evicted.push_back(std::move(tx));
    }
    return evicted;
}

std::vector<CTransactionRef> DisconnectedBlockTransactions::AddBlockTransactions(
    const std::vector<CTransactionRef>& vtx)
{
    // Back to front, so a spender is queued before its parent in the same block: A, B, C becomes
    // C, B, A.
    for (auto it = vtx.rbegin(); it != vtx.rend(); ++it) {
        const auto queued{m_queued_tx.insert(m_queued_tx.end(), *it)};
        const bool inserted{m_iters_by_txid.emplace((*it)->GetHash(), queued).second};
        // A txid queued twice would leave a list node that the map cannot reach.
        assert(inserted);
        m_cached_inner_usage += memusage::RecursiveDynamicUsage(**it);
    }
    return LimitMemoryUsage();
}

void DisconnectedBlockTransactions::RemoveConfirmed(const std::vector<CTransactionRef>& vtx)
{
    // Most blocks connect without a disconnection before them.
    if (m_queued_tx.empty()) return;
    for (const auto& tx : vtx) {
        const auto found{m_iters_by_txid.find(tx->GetHash())};
        if (found == m_iters_by_txid.end()) continue;
        // The usage is read while the list node still exists, and the node is erased before the
        // map entry that holds its iterator.
        m_cached_inner_usage -= memusage::RecursiveDynamicUsage(**found->second);
        m_queued_tx.erase(found->second);
        m_iters_by_txid.erase(found);
    }
}

std::list<CTransactionRef> DisconnectedBlockTransactions::TakeQueuedTransactions()
{
    std::list<CTransactionRef> taken{std::move(m_queued_tx)};
    // A moved-from list has no guaranteed content, and the destructor asserts that it is empty.
    m_queued_tx.clear();
    m_iters_by_txid.clear();
    m_cached_inner_usage = 0;
    return taken;
}
