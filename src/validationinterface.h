// The event hub through which validation and the mempool tell the rest of the node what happens to the chain
// and to the pool.

#ifndef ORRINDEL_VALIDATIONINTERFACE_H
#define ORRINDEL_VALIDATIONINTERFACE_H

#include <kernel/chain.h>
#include <kernel/mempool_entry.h>
#include <kernel/mempool_removal_reason.h>
#include <primitives/transaction.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <variant>
#include <vector>

class BlockValidationState;
class CBlock;
class CBlockIndex;
struct CBlockLocator;
namespace node {
struct CBlockTemplate;
} // namespace node
namespace util {
class TaskRunnerInterface;
} // namespace util

/** A transaction that entered the mempool, as its queued event tells it. */
struct MempoolAddition {
    NewMempoolTransactionInfo tx;
    uint64_t mempool_sequence;
};
/** A transaction that left the mempool for another reason than a connected block. */
struct MempoolRemoval {
    CTransactionRef tx;
    MemPoolRemovalReason reason;
    uint64_t mempool_sequence;
};
using MempoolEvent = std::variant<MempoolAddition, MempoolRemoval>;

/** The most mempool events the hub delivers in one MempoolEventsQueued call. */
inline constexpr size_t MAX_MEMPOOL_EVENTS_DELIVERED_TOGETHER{1000};

/**
 * A subscriber of ValidationSignals. Every operation has an empty default, so a subscriber overrides only what it
 * needs. The operations marked queued run later on the scheduler thread, one at a time and in publication order;
 * the others run in the publishing thread, under whatever locks the publisher holds (often cs_main). A subscriber
 * may thus be called from two threads at once and must be safe for that.
 *
 * Nothing destroys a subscriber through this interface (a shared registration destroys its object through the type
 * it was created with), so the destructor is protected and not virtual; a subscriber type that needs a virtual
 * destructor declares one itself.
 */
class CValidationInterface
{
public:
    /** Queued. The active tip moved to `new_tip`; `fork` is the last block both chains share (may be null). */
    virtual void UpdatedBlockTip(const CBlockIndex* new_tip, const CBlockIndex* fork, bool initial_download) {}
    /** Synchronous. The active tip changed (connection, disconnection or invalidation). */
    virtual void ActiveTipChange(const CBlockIndex& new_tip, bool initial_download) {}
    /** Queued. A transaction entered the mempool. */
    virtual void TransactionAddedToMempool(const NewMempoolTransactionInfo& tx, uint64_t mempool_sequence) {}
    /** Queued. A transaction left the mempool for another reason than a connected block. */
    virtual void TransactionRemovedFromMempool(const CTransactionRef& tx, MemPoolRemovalReason reason,
                                               uint64_t mempool_sequence) {}
    /** Queued. Mempool additions and removals that were published one after another, with no other queued event
     *  between them, in their order (at most MAX_MEMPOOL_EVENTS_DELIVERED_TOGETHER): a subscriber that stores what
     *  they change can store it at once. The default hands each to TransactionAddedToMempool or
     *  TransactionRemovedFromMempool; each subscriber receives the whole run before the next subscriber does. */
    virtual void MempoolEventsQueued(std::span<const MempoolEvent> events);
    /** Queued. The entries a connected block at `block_height` confirmed. */
    virtual void MempoolTransactionsRemovedForBlock(const std::vector<RemovedMempoolTransactionInfo>& txs_removed,
                                                    unsigned int block_height) {}
    /** Queued. A block was connected to a chainstate. */
    virtual void BlockConnected(ChainstateRole role, const std::shared_ptr<const CBlock>& block,
                                const CBlockIndex* index) {}
    /** Queued. The tip block was disconnected. */
    virtual void BlockDisconnected(const std::shared_ptr<const CBlock>& block, const CBlockIndex* index) {}
    /** Queued. An invalidation disconnected blocks down to `new_tip` and updated the mempool for it; its events
     *  came before. It brings no UpdatedBlockTip, so peers and publishers hear of nothing new: a subscriber that
     *  acts on the chain's end (a wallet sending what the blocks' departure left unsent) acts here. */
    virtual void BlocksInvalidated(const CBlockIndex& new_tip) {}
    /** Queued. A chainstate reached disk at the position the locator describes. */
    virtual void ChainStateFlushed(ChainstateRole role, const CBlockLocator& locator) {}
    /** Synchronous. A block was checked; the state tells the outcome. */
    virtual void BlockChecked(const CBlock& block, const BlockValidationState& state) {}
    /** Synchronous. A block with valid proof of work extends the best header chain. */
    virtual void NewPoWValidBlock(const CBlockIndex* index, const std::shared_ptr<const CBlock>& block) {}
    /** Synchronous, under cs_main. The stored copy of the block turned out damaged while it was being connected
     *  and was forgotten: the block lacks its data again and is to be fetched again. */
    virtual void BlockDataForgotten(const CBlockIndex& block) {}
    /** Synchronous. A new block template passed its validity test. */
    virtual void NewBlockTemplate(const std::shared_ptr<node::CBlockTemplate>& block_template) {}
    /** Synchronous, in the unregistering thread, before the subscriber is removed. */
    virtual void Unregistering() {}

protected:
    ~CValidationInterface() = default;
};

class ValidationSignalsImpl;

/**
 * The hub. Publishers call the operations named after the events; queued events copy their arguments into a
 * closure (blocks and transactions by shared pointer, never by value) and return at once.
 *
 * Thread safety: every operation may be called from any thread. The hub's mutex is a leaf lock held only while its
 * subscriber list changes or is read, never while a subscriber runs, so subscribers may register, unregister (even
 * themselves) and publish synchronous events from inside a callback. A walk pins the entry it delivers to with a use
 * count, so an entry unregistered during its own callback stays valid until the walk moves on; walks skip entries
 * already unregistered.
 */
class ValidationSignals
{
public:
    /** `task_runner` serialises the queued events (in the node a SerialTaskRunner on the scheduler); must not be
     *  null (asserted). */
    explicit ValidationSignals(std::unique_ptr<util::TaskRunnerInterface> task_runner);
    /** Drops callbacks still pending, unrun, then releases every subscriber handle. */
    ~ValidationSignals();

    ValidationSignals(const ValidationSignals&) = delete;
    ValidationSignals& operator=(const ValidationSignals&) = delete;

    /** Registers a subscriber the caller keeps owning. It must stay alive until UnregisterInterface returns.
     *  Registering again keeps its place. */
    void RegisterValidationInterface(CValidationInterface* callbacks);
    /** Registers a subscriber whose lifetime the hub shares. */
    void RegisterSharedInterface(std::shared_ptr<CValidationInterface> callbacks);
    /** Gives the subscriber its Unregistering notice (registered or not), then removes it: no delivery to it starts
     *  any more. For a subscriber its caller owns, the call returns only once no delivery to it runs on another
     *  thread, so the caller may then destroy it; a delivery on the calling thread (a subscriber unregistering from
     *  its own callback) is not waited for, and the caller must not hold a lock the subscriber's callbacks take. A
     *  shared one is not waited for: a delivery still running holds the hub's handle. */
    void UnregisterInterface(CValidationInterface* callbacks);
    void UnregisterSharedInterface(const std::shared_ptr<CValidationInterface>& callbacks);
    /** Gives every listed subscriber its notice, then removes all of them, waiting as UnregisterInterface does. For
     *  shutdown. */
    void UnregisterAllInterfaces();

    /** Appends a callback to the queue of the queued events, in order with them. Mempool events published one
     *  after another share one callback (see CValidationInterface::MempoolEventsQueued). */
    void RunOnQueue(std::function<void()> func);
    /** Returns once every callback queued before the call has run. Never call it from a queued callback (it would
     *  wait for itself) or once the scheduler thread has stopped. */
    void SyncWithValidationInterfaceQueue();
    /** Runs all pending callbacks in the calling thread; only once no scheduler thread services the queue. */
    void FlushQueuedCallbacks();
    /** The number of callbacks pending, not counting one that is running; a run of mempool events counts once. */
    size_t QueuedCallbackCount();

    void UpdatedBlockTip(const CBlockIndex* new_tip, const CBlockIndex* fork, bool initial_download);
    void ActiveTipChange(const CBlockIndex& new_tip, bool initial_download);
    void TransactionAddedToMempool(const NewMempoolTransactionInfo& tx, uint64_t mempool_sequence);
    void TransactionRemovedFromMempool(const CTransactionRef& tx, MemPoolRemovalReason reason,
                                       uint64_t mempool_sequence);
    void MempoolTransactionsRemovedForBlock(const std::vector<RemovedMempoolTransactionInfo>& txs_removed,
                                            unsigned int block_height);
    void BlockConnected(ChainstateRole role, const std::shared_ptr<const CBlock>& block, const CBlockIndex* index);
    void BlockDisconnected(const std::shared_ptr<const CBlock>& block, const CBlockIndex* index);
    void BlocksInvalidated(const CBlockIndex& new_tip);
    void ChainStateFlushed(ChainstateRole role, const CBlockLocator& locator);
    void BlockChecked(const CBlock& block, const BlockValidationState& state);
    void NewPoWValidBlock(const CBlockIndex* index, const std::shared_ptr<const CBlock>& block);
    void BlockDataForgotten(const CBlockIndex& block);
    void NewBlockTemplate(const std::shared_ptr<node::CBlockTemplate>& block_template);

private:
    /** Adds the event to the open run of mempool events, or opens a run with a callback of its own. */
    void EnqueueMempoolEvent(MempoolEvent event);

    const std::unique_ptr<ValidationSignalsImpl> m_internals;
};

#endif // ORRINDEL_VALIDATIONINTERFACE_H
