// The transactions of blocks taken off the chain during one reorganisation, held until they can be offered back to
// the mempool in chain order.
#ifndef ORRINDEL_KERNEL_DISCONNECTED_TRANSACTIONS_H
#define ORRINDEL_KERNEL_DISCONNECTED_TRANSACTIONS_H

#include <primitives/transaction.h>
#include <util/hasher.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <unordered_map>
#include <vector>

/**
 * A queue of disconnected transactions bounded in memory. Blocks are disconnected from the tip down and each
 * block's transactions are queued last to first, so the queue read from back to front is in chain order; when the
 * bound is passed, the front (the highest blocks' transactions, each block's last first) is evicted. Transactions
 * that the new branch confirms again are taken out as their blocks connect.
 *
 * Lives for one activation step or invalidation and must be drained (TakeQueuedTransactions) before it goes. No lock
 * of its own: it is used under cs_main and the mempool lock only. Not copyable.
 */
class DisconnectedBlockTransactions
{
public:
    explicit DisconnectedBlockTransactions(size_t max_mem_usage) : m_max_mem_usage{max_mem_usage} {}
    /** The queue must have been drained: destroying queued transactions would lose them silently. */
    ~DisconnectedBlockTransactions();
    DisconnectedBlockTransactions(const DisconnectedBlockTransactions&) = delete;
    DisconnectedBlockTransactions& operator=(const DisconnectedBlockTransactions&) = delete;

    /**
     * Queues a block's transactions (given in block order) last to first, then evicts from the front while the
     * usage exceeds the bound; answers the evicted transactions, which the caller removes from the mempool. A txid
     * already queued is a fatal internal error.
     */
    [[nodiscard]] std::vector<CTransactionRef> AddBlockTransactions(const std::vector<CTransactionRef>& vtx);

    /** A connected block's transactions leave the queue; nothing happens while the queue is empty. */
    void RemoveConfirmed(const std::vector<CTransactionRef>& vtx);

    /** Moves the whole queue out (front = first queued) and leaves this empty. */
    std::list<CTransactionRef> TakeQueuedTransactions();

    /** The transactions' heap usage plus the map's and the list's. */
    size_t DynamicMemoryUsage() const;
    size_t size() const { return m_queued_tx.size(); }

private:
    /** Evicts from the front while over the bound; the evicted transactions in eviction order. */
    std::vector<CTransactionRef> LimitMemoryUsage();

    const size_t m_max_mem_usage;
    uint64_t m_cached_inner_usage{0};
    std::list<CTransactionRef> m_queued_tx;
    std::unordered_map<Txid, std::list<CTransactionRef>::iterator, SaltedIdHasher<Txid>> m_iters_by_txid;
};

#endif // ORRINDEL_KERNEL_DISCONNECTED_TRANSACTIONS_H
