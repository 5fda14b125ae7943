#include <validationinterface.h>

#include <chain.h>
#include <consensus/validation.h>
#include <kernel/mempool_entry.h>
#include <logging.h>
#include <primitives/block.h>
#include <scheduler.h>
#include <util/check.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <variant>
#include <utility>

/**
 * The subscriber list. Entries keep their place for their whole life; an entry's use count is 1 while it is
 * registered plus 1 for each walk delivering to it, and the entry leaves the list when the count falls to 0.
 *
 * Handles are released only after m_mutex is unlocked: releasing a shared registration may destroy the subscriber,
 * and its destructor may call back into the hub.
 */
class ValidationSignalsImpl
{
private:
    struct SubscriberEntry {
        std::shared_ptr<CValidationInterface> subscriber;
        int use_count{1};
        //! False once unregistered: no walk starts a delivery to it any more.
        bool listed{true};
        //! Registered by a caller that keeps owning it: its removal waits for deliveries on other threads.
        bool caller_owned{false};
        //! The threads delivering to it right now, one element per delivery.
        std::vector<std::thread::id> delivering;
    };
    using Handles = std::vector<std::shared_ptr<CValidationInterface>>;

    std::mutex m_mutex;
    //! Signalled when a delivery to an unlisted entry ends.
    std::condition_variable m_delivery_done;
    std::list<SubscriberEntry> m_subscribers;                                                        // guarded by m_mutex
    std::unordered_map<const CValidationInterface*, std::list<SubscriberEntry>::iterator> m_positions; // guarded by m_mutex

    /** Drops one use of the entry; unlinks it at 0, moving its handle to `released`. Caller holds m_mutex.
     *  Answers the entry that followed it. */
    std::list<SubscriberEntry>::iterator Release(std::list<SubscriberEntry>::iterator it, Handles& released)
    {
        if (--it->use_count > 0) return std::next(it);
        released.push_back(std::move(it->subscriber));
        return m_subscribers.erase(it);
    }

    /** Waits (releasing `lock`, which holds m_mutex) until no other thread delivers to the unlisted entry. The
     *  calling thread's own deliveries are not waited for: a subscriber may unregister from its callback. The
     *  registration's use keeps the entry alive meanwhile. */
    void WaitForOtherDeliveries(std::list<SubscriberEntry>::iterator it, std::unique_lock<std::mutex>& lock)
    {
        const std::thread::id self{std::this_thread::get_id()};
        m_delivery_done.wait(lock, [&] {
            return std::all_of(it->delivering.begin(), it->delivering.end(),
                               [&](const std::thread::id& id) { return id == self; });
        });
    }

    /** Ends the calling thread's delivery to the entry and drops its use. Caller holds m_mutex. */
    std::list<SubscriberEntry>::iterator EndDelivery(std::list<SubscriberEntry>::iterator it, Handles& released)
    {
        it->delivering.erase(std::find(it->delivering.begin(), it->delivering.end(), std::this_thread::get_id()));
        if (!it->listed) m_delivery_done.notify_all();
        return Release(it, released);
    }

public:
    const std::unique_ptr<util::TaskRunnerInterface> m_task_runner;

    /** A run of mempool events sharing one queued callback: it grows while it is the newest thing queued and until
     *  its callback starts. */
    struct MempoolEventRun {
        std::vector<MempoolEvent> events;
    };
    /** Held while the open run changes and while anything is appended to the queue, so that the queue's order is
     *  the order in which events were published. A leaf apart from the runner's own mutex: the runner never calls
     *  out under its mutex and never runs a callback inside insert. */
    std::mutex m_queue_order_mutex;
    std::shared_ptr<MempoolEventRun> m_open_run; // guarded by m_queue_order_mutex

    explicit ValidationSignalsImpl(std::unique_ptr<util::TaskRunnerInterface> task_runner)
        : m_task_runner{std::move(Assert(task_runner))}
    {
    }

    void AddSubscriber(std::shared_ptr<CValidationInterface> subscriber, bool caller_owned)
    {
        std::shared_ptr<CValidationInterface> replaced;
        std::lock_guard<std::mutex> lock{m_mutex};
        auto [pos, inserted] = m_positions.emplace(subscriber.get(), m_subscribers.end());
        if (inserted) pos->second = m_subscribers.emplace(m_subscribers.end());
        replaced = std::exchange(pos->second->subscriber, std::move(subscriber));
        pos->second->caller_owned = caller_owned;
        // `lock` is released before `replaced`, which was declared first.
    }

    /** Removes the subscriber; one its caller owns only once no other thread delivers to it. */
    void RemoveSubscriber(const CValidationInterface* subscriber)
    {
        Handles released;
        std::unique_lock<std::mutex> lock{m_mutex};
        const auto pos{m_positions.find(subscriber)};
        if (pos == m_positions.end()) return;
        const auto it{pos->second};
        m_positions.erase(pos);
        it->listed = false;
        if (it->caller_owned) WaitForOtherDeliveries(it, lock);
        Release(it, released);
        lock.unlock();
    }

    void RemoveAllSubscribers()
    {
        Handles released;
        std::unique_lock<std::mutex> lock{m_mutex};
        std::vector<std::list<SubscriberEntry>::iterator> removed;
        for (const auto& [address, it] : m_positions) removed.push_back(it);
        m_positions.clear();
        for (const auto& it : removed) it->listed = false;
        for (const auto& it : removed) {
            if (it->caller_owned) WaitForOtherDeliveries(it, lock);
        }
        for (const auto& it : removed) Release(it, released);
        lock.unlock();
    }

    /** Calls `func` on each listed subscriber in order, without the mutex held; the entry being delivered to is
     *  pinned by its use count. */
    template <typename F>
    void ForEachSubscriber(F func)
    {
        Handles released;
        std::unique_lock<std::mutex> lock{m_mutex};
        for (auto it = m_subscribers.begin(); it != m_subscribers.end();) {
            if (!it->listed) {
                ++it;
                continue;
            }
            ++it->use_count;
            it->delivering.push_back(std::this_thread::get_id());
            CValidationInterface& subscriber{*it->subscriber};
            lock.unlock();
            try {
                func(subscriber);
            } catch (...) {
                // Keep the counts consistent for whoever catches this.
                lock.lock();
                EndDelivery(it, released);
                lock.unlock();
                throw;
            }
            lock.lock();
            it = EndDelivery(it, released);
        }
        lock.unlock();
    }
};

ValidationSignals::ValidationSignals(std::unique_ptr<util::TaskRunnerInterface> task_runner)
    : m_internals{std::make_unique<ValidationSignalsImpl>(std::move(task_runner))}
{
}

ValidationSignals::~ValidationSignals() = default;

void ValidationSignals::RegisterValidationInterface(CValidationInterface* callbacks)
{
    // The caller keeps ownership: the handle's deleter does nothing.
    m_internals->AddSubscriber(std::shared_ptr<CValidationInterface>{callbacks, [](CValidationInterface*) {}},
                               /*caller_owned=*/true);
}

void ValidationSignals::RegisterSharedInterface(std::shared_ptr<CValidationInterface> callbacks)
{
    m_internals->AddSubscriber(std::move(callbacks), /*caller_owned=*/false);
}

void ValidationSignals::UnregisterInterface(CValidationInterface* callbacks)
{
    callbacks->Unregistering();
    m_internals->RemoveSubscriber(callbacks);
}

void ValidationSignals::UnregisterSharedInterface(const std::shared_ptr<CValidationInterface>& callbacks)
{
    UnregisterInterface(callbacks.get());
}

void ValidationSignals::UnregisterAllInterfaces()
{
    m_internals->ForEachSubscriber([](CValidationInterface& callbacks) { callbacks.Unregistering(); });
    m_internals->RemoveAllSubscribers();
}

void ValidationSignals::RunOnQueue(std::function<void()> func)
{
    // Queued behind the open run of mempool events, which takes no more events after it.
    std::lock_guard lock{m_internals->m_queue_order_mutex};
    m_internals->m_open_run.reset();
    m_internals->m_task_runner->insert(std::move(func));
}

void ValidationSignals::SyncWithValidationInterfaceQueue()
{
    std::promise<void> promise;
    RunOnQueue([&promise] { promise.set_value(); });
    promise.get_future().wait();
}

void ValidationSignals::FlushQueuedCallbacks()
{
    m_internals->m_task_runner->DrainQueue();
}

size_t ValidationSignals::QueuedCallbackCount()
{
    return m_internals->m_task_runner->size();
}

// Queues `event` behind a "validation" debug line. The line is formatted at publication, prefixed "Enqueuing ",
// and again at delivery, from the copies the closure holds; neither is built unless the category is enabled.
#define ENQUEUE_AND_LOG_EVENT(event, fmt, ...)                                                    \
    do {                                                                                          \
        const char* const vs_event_name{__func__};                                                \
        LogDebug(VNLog::VALIDATION, "Enqueuing " fmt, vs_event_name, __VA_ARGS__);              \
        RunOnQueue([=, vs_event = (event)] {                                                     \
            LogDebug(VNLog::VALIDATION, fmt, vs_event_name, __VA_ARGS__);                         \
            vs_event();                                                                           \
        });                                                                                       \
    } while (0)

#define LOG_EVENT(fmt, ...) LogDebug(VNLog::VALIDATION, fmt, __func__ __VA_OPT__(, ) __VA_ARGS__)

namespace {
const char* BoolText(bool value) { return value ? "true" : "false"; }
} // namespace

void ValidationSignals::UpdatedBlockTip(const CBlockIndex* new_tip, const CBlockIndex* fork, bool initial_download)
{
    auto event{[new_tip, fork, initial_download, this] {
        m_internals->ForEachSubscriber([&](CValidationInterface& callbacks) {
            callbacks.UpdatedBlockTip(new_tip, fork, initial_download);
        });
    }};
    ENQUEUE_AND_LOG_EVENT(std::move(event), "%s: new block hash=%s fork block hash=%s (in IBD=%s)\n",
                          new_tip->GetBlockHash().ToString(),
                          fork ? fork->GetBlockHash().ToString() : std::string{"null"}, BoolText(initial_download));
}

void ValidationSignals::ActiveTipChange(const CBlockIndex& new_tip, bool initial_download)
{
    LOG_EVENT("%s: new block hash=%s block height=%d\n", new_tip.GetBlockHash().ToString(), new_tip.nHeight);
    m_internals->ForEachSubscriber(
        [&](CValidationInterface& callbacks) { callbacks.ActiveTipChange(new_tip, initial_download); });
}

namespace {
void LogMempoolEvent(const char* prefix, const MempoolEvent& event)
{
    if (const auto* added{std::get_if<MempoolAddition>(&event)}) {
        const CTransactionRef& tx{added->tx.m_tx};
        LogDebug(VNLog::VALIDATION, "%s%s: txid=%s wtxid=%s\n", prefix, "TransactionAddedToMempool",
                 tx->GetHash().ToString(), tx->GetWtxid().ToString());
    } else {
        const auto& removed{std::get<MempoolRemoval>(event)};
        LogDebug(VNLog::VALIDATION, "%s%s: txid=%s wtxid=%s reason=%s\n", prefix, "TransactionRemovedFromMempool",
                 removed.tx->GetHash().ToString(), removed.tx->GetWtxid().ToString(),
                 MemPoolRemovalReasonText(removed.reason));
    }
}
} // namespace

void CValidationInterface::MempoolEventsQueued(std::span<const MempoolEvent> events)
{
    for (const MempoolEvent& event : events) {
        if (const auto* added{std::get_if<MempoolAddition>(&event)}) {
            TransactionAddedToMempool(added->tx, added->mempool_sequence);
        } else {
            const auto& removed{std::get<MempoolRemoval>(event)};
            TransactionRemovedFromMempool(removed.tx, removed.reason, removed.mempool_sequence);
        }
    }
}

void ValidationSignals::EnqueueMempoolEvent(MempoolEvent event)
{
    LogMempoolEvent("Enqueuing ", event);
    std::lock_guard lock{m_internals->m_queue_order_mutex};
    auto& open{m_internals->m_open_run};
    if (open && open->events.size() < MAX_MEMPOOL_EVENTS_DELIVERED_TOGETHER) {
        open->events.push_back(std::move(event));
        return;
    }
    open = std::make_shared<ValidationSignalsImpl::MempoolEventRun>();
    open->events.push_back(std::move(event));
    m_internals->m_task_runner->insert([run = open, this] {
        {
            // From here on the run is closed: what is published next queues behind this callback.
            std::lock_guard lock{m_internals->m_queue_order_mutex};
            if (m_internals->m_open_run == run) m_internals->m_open_run.reset();
        }
        for (const MempoolEvent& event : run->events) LogMempoolEvent("", event);
        m_internals->ForEachSubscriber(
            [&](CValidationInterface& callbacks) { callbacks.MempoolEventsQueued(run->events); });
    });
}

void ValidationSignals::TransactionAddedToMempool(const NewMempoolTransactionInfo& tx, uint64_t mempool_sequence)
{
    EnqueueMempoolEvent(MempoolAddition{tx, mempool_sequence});
}

void ValidationSignals::TransactionRemovedFromMempool(const CTransactionRef& tx, MemPoolRemovalReason reason,
                                                      uint64_t mempool_sequence)
{
    EnqueueMempoolEvent(MempoolRemoval{tx, reason, mempool_sequence});
}

void ValidationSignals::MempoolTransactionsRemovedForBlock(
    const std::vector<RemovedMempoolTransactionInfo>& txs_removed, unsigned int block_height)
{
    auto event{[txs_removed, block_height, this] {
        m_internals->ForEachSubscriber([&](CValidationInterface& callbacks) {
            callbacks.MempoolTransactionsRemovedForBlock(txs_removed, block_height);
        });
    }};
    const size_t removed_count{txs_removed.size()};
    ENQUEUE_AND_LOG_EVENT(std::move(event), "%s: block height=%s txs removed=%s\n", block_height, removed_count);
}

void ValidationSignals::BlockConnected(ChainstateRole role, const std::shared_ptr<const CBlock>& block,
                                       const CBlockIndex* index)
{
    auto event{[role, block, index, this] {
        m_internals->ForEachSubscriber(
            [&](CValidationInterface& callbacks) { callbacks.BlockConnected(role, block, index); });
    }};
    ENQUEUE_AND_LOG_EVENT(std::move(event), "%s: block hash=%s block height=%d\n", block->GetHash().ToString(),
                          index->nHeight);
}

void ValidationSignals::BlockDisconnected(const std::shared_ptr<const CBlock>& block, const CBlockIndex* index)
{
    auto event{[block, index, this] {
        m_internals->ForEachSubscriber(
            [&](CValidationInterface& callbacks) { callbacks.BlockDisconnected(block, index); });
    }};
    ENQUEUE_AND_LOG_EVENT(std::move(event), "%s: block hash=%s block height=%d\n", block->GetHash().ToString(),
                          index->nHeight);
}

void ValidationSignals::BlocksInvalidated(const CBlockIndex& new_tip)
{
    const CBlockIndex* const tip{&new_tip};
    auto event{[tip, this] {
        m_internals->ForEachSubscriber([&](CValidationInterface& callbacks) { callbacks.BlocksInvalidated(*tip); });
    }};
    ENQUEUE_AND_LOG_EVENT(std::move(event), "%s: new tip hash=%s height=%d\n", tip->GetBlockHash().ToString(),
                          tip->nHeight);
}

void ValidationSignals::ChainStateFlushed(ChainstateRole role, const CBlockLocator& locator)
{
    auto event{[role, locator, this] {
        m_internals->ForEachSubscriber(
            [&](CValidationInterface& callbacks) { callbacks.ChainStateFlushed(role, locator); });
    }};
    const std::vector<uint256>& have{locator.vHave};
    ENQUEUE_AND_LOG_EVENT(std::move(event), "%s: block hash=%s\n",
                          have.empty() ? std::string{"null"} : have.front().ToString());
}

void ValidationSignals::BlockChecked(const CBlock& block, const BlockValidationState& state)
{
    LOG_EVENT("%s: block hash=%s state=%s\n", block.GetHash().ToString(), state.ToString());
    m_internals->ForEachSubscriber([&](CValidationInterface& callbacks) { callbacks.BlockChecked(block, state); });
}

void ValidationSignals::NewPoWValidBlock(const CBlockIndex* index, const std::shared_ptr<const CBlock>& block)
{
    LOG_EVENT("%s: block hash=%s\n", block->GetHash().ToString());
    m_internals->ForEachSubscriber([&](CValidationInterface& callbacks) { callbacks.NewPoWValidBlock(index, block); });
}

void ValidationSignals::BlockDataForgotten(const CBlockIndex& block)
{
    LOG_EVENT("%s: block hash=%s\n", block.GetBlockHash().ToString());
    m_internals->ForEachSubscriber([&](CValidationInterface& callbacks) { callbacks.BlockDataForgotten(block); });
}

void ValidationSignals::NewBlockTemplate(const std::shared_ptr<node::CBlockTemplate>& block_template)
{
    LOG_EVENT("%s\n");
    m_internals->ForEachSubscriber(
        [&](CValidationInterface& callbacks) { callbacks.NewBlockTemplate(block_template); });
}
