/*
 * Checks the validation event hub: which subscribers hear an event, in what order, on which
 * thread, and how long subscribers and event data stay alive. Recording subscribers append to a
 * shared journal that each test compares with the exact expected sequence. The fixture-based tests
 * start no scheduler thread, so queued events sit until FlushQueuedCallbacks delivers them on the
 * test's own thread, while synchronous ones land in the journal at once. The threaded tests run a
 * real scheduler thread and synchronise through SyncWithValidationInterfaceQueue, promises and
 * futures. The last groups cover a null task runner and the exact log lines written at publication
 * and at delivery.
 */
#include <validationinterface.h>

#include <chain.h>
#include <consensus/validation.h>
#include <kernel/mempool_entry.h>
#include <primitives/block.h>
#include <scheduler.h>
#include <util/logging_test_util.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace {

/** Records every event it receives as "<name>:<label>", in one journal shared by several subscribers. */
class Recorder : public CValidationInterface
{
public:
    // The journal is kept by reference, so it must outlive the recorder. Sharing one vector is
    // what makes the relative order of several subscribers visible.
    Recorder(std::string label, std::vector<std::string>& journal) : m_label{std::move(label)}, m_journal{journal} {}
    virtual ~Recorder() = default;

    void UpdatedBlockTip(const CBlockIndex*, const CBlockIndex*, bool) override { Note("UpdatedBlockTip"); }
    void ActiveTipChange(const CBlockIndex&, bool) override { Note("ActiveTipChange"); }
    // MempoolEventsQueued is not overridden here, so a run of mempool events reaches this class as
    // separate TxAdded and TxRemoved notes.
    void TransactionAddedToMempool(const NewMempoolTransactionInfo&, uint64_t) override { Note("TxAdded"); }
    void TransactionRemovedFromMempool(const CTransactionRef&, MemPoolRemovalReason, uint64_t) override
    {
        Note("TxRemoved");
    }
    void MempoolTransactionsRemovedForBlock(const std::vector<RemovedMempoolTransactionInfo>&, unsigned int) override
    {
        Note("RemovedForBlock");
    }
    void BlockConnected(ChainstateRole, const std::shared_ptr<const CBlock>&, const CBlockIndex*) override
    {
        Note("BlockConnected");
    }
    void BlockDisconnected(const std::shared_ptr<const CBlock>&, const CBlockIndex*) override
    {
        Note("BlockDisconnected");
    }
    void ChainStateFlushed(ChainstateRole, const CBlockLocator&) override { Note("ChainStateFlushed"); }
    void BlockChecked(const CBlock&, const BlockValidationState&) override { Note("BlockChecked"); }
    void NewPoWValidBlock(const CBlockIndex*, const std::shared_ptr<const CBlock>&) override
    {
        Note("NewPoWValidBlock");
    }
    void NewBlockTemplate(const std::shared_ptr<node::CBlockTemplate>&) override { Note("NewBlockTemplate"); }
    // Noted like an ordinary event, so the journal also shows where the removal notice falls among
    // deliveries.
    void Unregistering() override { Note("Unregistering"); }

protected:
    // Note("BlockChecked") on a recorder labelled "A" appends "BlockChecked:A". There is no lock,
    // so a recorder suits only tests that publish and deliver on a single thread.
    void Note(const std::string& event) { m_journal.push_back(event + ":" + m_label); }

    std::string m_label;
    std::vector<std::string>& m_journal;
};

/**
 * A hub whose queued events wait until the test flushes them in its own thread: there is no scheduler thread, so
 * what is delivered when is deterministic.
 */
class SignalsTest : public ::testing::Test
{
protected:
    // Declared before m_signals because the task runner is built on a reference to it; members are
    // destroyed in reverse order, so the hub goes first.
    CScheduler m_scheduler;
    ValidationSignals m_signals{std::make_unique<SerialTaskRunner>(m_scheduler)};
    // Subscribers in these tests are mostly locals of the test body and die before the fixture's
    // hub does, so a test must unregister them before it returns.
    std::vector<std::string> m_journal;

    uint256 m_hash{uint256::FromHex("00000000000000000000000000000000000000000000000000000000000000aa").value()};
    CBlockIndex m_index;

    SignalsTest()
    {
        // The index stores a pointer, not a copy, which is why the hash is a fixture member with
        // the same lifetime.
        m_index.phashBlock = &m_hash;
        m_index.nHeight = 7;
    }
};

TEST_F(SignalsTest, SubscribersHearEveryEventInRegistrationOrder)
{
    Recorder a{"A", m_journal};
    Recorder b{"B", m_journal};
    m_signals.RegisterValidationInterface(&a);
    m_signals.RegisterValidationInterface(&b);

    const auto block{std::make_shared<const CBlock>()};
    m_signals.UpdatedBlockTip(&m_index, nullptr, false);
    m_signals.BlockConnected(ChainstateRole::NORMAL, block, &m_index);
    m_signals.BlockDisconnected(block, &m_index);
    m_signals.ChainStateFlushed(ChainstateRole::NORMAL, CBlockLocator{});
    m_signals.MempoolTransactionsRemovedForBlock({}, 7);
    EXPECT_TRUE(m_journal.empty()); // queued, not delivered yet
    // A queued event costs one callback however many subscribers there are: five events are five
    // callbacks here, yet they yield ten journal entries for two recorders.
    EXPECT_EQ(m_signals.QueuedCallbackCount(), 5u);

    m_signals.FlushQueuedCallbacks();
    EXPECT_EQ(m_signals.QueuedCallbackCount(), 0u);
    // The event is the outer order and registration the inner one: both recorders hear an event
    // before either hears the next.
    const std::vector<std::string> expected{
        "UpdatedBlockTip:A", "UpdatedBlockTip:B", "BlockConnected:A", "BlockConnected:B",
        "BlockDisconnected:A", "BlockDisconnected:B", "ChainStateFlushed:A", "ChainStateFlushed:B",
        "RemovedForBlock:A", "RemovedForBlock:B"};
    EXPECT_EQ(m_journal, expected);
    m_signals.UnregisterAllInterfaces();
}

// UpdatedBlockTip is published first but is the only queued event of the five, so the other four
// enter the journal ahead of it.
TEST_F(SignalsTest, SynchronousEventsRunAtOnceQueuedOnesLater)
{
    Recorder a{"A", m_journal};
    m_signals.RegisterValidationInterface(&a);

    const auto block{std::make_shared<const CBlock>()};
    m_signals.UpdatedBlockTip(&m_index, &m_index, true);
    m_signals.ActiveTipChange(m_index, true);
    m_signals.BlockChecked(*block, BlockValidationState{});
    m_signals.NewPoWValidBlock(&m_index, block);
    m_signals.NewBlockTemplate(nullptr);
    EXPECT_EQ(m_journal, (std::vector<std::string>{"ActiveTipChange:A", "BlockChecked:A", "NewPoWValidBlock:A",
                                                   "NewBlockTemplate:A"}));
    m_signals.FlushQueuedCallbacks();
    EXPECT_EQ(m_journal.back(), "UpdatedBlockTip:A");
    m_signals.UnregisterInterface(&a);
}

// The subscriber list is consulted when the callback runs, not when the event is published. Only
// "early" is registered at publication, yet only "late" hears the event.
TEST_F(SignalsTest, QueuedDeliveryReachesSubscribersAsRegisteredAtDeliveryTime)
{
    Recorder early{"early", m_journal};
    Recorder late{"late", m_journal};
    m_signals.RegisterValidationInterface(&early);
    m_signals.UpdatedBlockTip(&m_index, nullptr, false);
    m_signals.RegisterValidationInterface(&late);
    m_signals.UnregisterInterface(&early);
    m_signals.FlushQueuedCallbacks();
    EXPECT_EQ(m_journal, (std::vector<std::string>{"Unregistering:early", "UpdatedBlockTip:late"}));
    m_signals.UnregisterInterface(&late);
}

TEST_F(SignalsTest, RegisteringTwiceKeepsOneEntry)
{
    Recorder a{"A", m_journal};
    Recorder b{"B", m_journal};
    m_signals.RegisterValidationInterface(&a);
    m_signals.RegisterValidationInterface(&b);
    m_signals.RegisterValidationInterface(&a); // keeps its place before B
    // ActiveTipChange is delivered synchronously, so the journal can be checked without a flush.
    m_signals.ActiveTipChange(m_index, false);
    EXPECT_EQ(m_journal, (std::vector<std::string>{"ActiveTipChange:A", "ActiveTipChange:B"}));

    m_journal.clear();
    // A single call removes the subscriber entirely, which shows that the second registration
    // neither added an entry nor raised a count that would need a matching removal.
    m_signals.UnregisterInterface(&a);
    m_signals.ActiveTipChange(m_index, false);
    EXPECT_EQ(m_journal, (std::vector<std::string>{"Unregistering:A", "ActiveTipChange:B"}));
    m_signals.UnregisterInterface(&b);
}

// The notice goes to the object passed in, whether or not the hub has an entry for it. A
// subscriber's Unregistering handler therefore cannot assume that it was registered.
TEST_F(SignalsTest, UnregisteringAnUnknownSubscriberStillGivesTheNotice)
{
    Recorder stranger{"S", m_journal};
    m_signals.UnregisterInterface(&stranger);
    EXPECT_EQ(m_journal, (std::vector<std::string>{"Unregistering:S"}));
}

TEST_F(SignalsTest, UnregisterAllNotifiesEveryoneAndRemovesThem)
{
    Recorder a{"A", m_journal};
    auto shared{std::make_shared<Recorder>("S", m_journal)};
    std::weak_ptr<Recorder> weak{shared};
    m_signals.RegisterValidationInterface(&a);
    // Moving the pointer gives up the test's own reference. The expiry check below depends on
    // this, since a copy left here would keep the object alive.
    m_signals.RegisterSharedInterface(std::move(shared));
    m_signals.UnregisterAllInterfaces();
    EXPECT_EQ(m_journal, (std::vector<std::string>{"Unregistering:A", "Unregistering:S"}));
    EXPECT_TRUE(weak.expired()); // the hub held the last reference
    m_journal.clear();
    m_signals.ActiveTipChange(m_index, false);
    EXPECT_TRUE(m_journal.empty());
}

/** Unregisters itself (or another subscriber) from inside a callback, then keeps using its own members. */
class SelfRemover : public Recorder
{
public:
    SelfRemover(std::string label, std::vector<std::string>& journal, ValidationSignals& signals)
        : Recorder{std::move(label), journal}, m_signals{signals}
    {
    }
    // Points at the object itself unless a test redirects it to another subscriber.
    CValidationInterface* m_victim{this};

    void ActiveTipChange(const CBlockIndex&, bool) override
    {
        Note("ActiveTipChange");
        // Runs inside the hub's own delivery, so unregistering must return here and not wait for
        // the current callback to end. The note that follows reads m_label and m_journal, which
        // requires the object to be still alive even when the hub owned it.
        m_signals.UnregisterInterface(m_victim);
        // Still running inside the callback: the hub must not have destroyed this object.
        Note("after-unregister");
    }

private:
    ValidationSignals& m_signals;
};

// Once the test's pointer has been moved into the hub, nothing else owns the remover. The hub must
// drop it from the list at once but keep it alive until its callback returns, and then carry on to
// the next subscriber.
TEST_F(SignalsTest, SharedSubscriberUnregisteringItselfSurvivesItsOwnCallback)
{
    auto remover{std::make_shared<SelfRemover>("R", m_journal, m_signals)};
    std::weak_ptr<SelfRemover> weak{remover};
    Recorder after{"B", m_journal};
    m_signals.RegisterSharedInterface(std::move(remover));
    m_signals.RegisterValidationInterface(&after);

    m_signals.ActiveTipChange(m_index, false);
    // The removal notice is delivered from within UnregisterInterface, so it lands between the two
    // notes written by the callback.
    EXPECT_EQ(m_journal, (std::vector<std::string>{"ActiveTipChange:R", "Unregistering:R", "after-unregister:R",
                                                   "ActiveTipChange:B"}));
    EXPECT_TRUE(weak.expired()); // released once the walk moved on

    m_journal.clear();
    m_signals.ActiveTipChange(m_index, false);
    EXPECT_EQ(m_journal, (std::vector<std::string>{"ActiveTipChange:B"}));
    m_signals.UnregisterInterface(&after);
}

// The walk is on the first subscriber when the second is removed. The second gets its removal
// notice but not the event, so a walk must look at the current list and not at a snapshot taken
// when it began.
TEST_F(SignalsTest, SubscriberUnregisteredByAnEarlierOneIsSkipped)
{
    SelfRemover first{"A", m_journal, m_signals};
    Recorder second{"B", m_journal};
    first.m_victim = &second;
    m_signals.RegisterValidationInterface(&first);
    m_signals.RegisterValidationInterface(&second);
    m_signals.ActiveTipChange(m_index, false);
    EXPECT_EQ(m_journal, (std::vector<std::string>{"ActiveTipChange:A", "Unregistering:B", "after-unregister:A"}));
    m_signals.UnregisterInterface(&first);
}

// The counterpart of removal during a walk: a newcomer is appended at the end of the list, which
// the walk has not reached yet, so it hears the event that was in progress when it was added.
TEST_F(SignalsTest, SubscriberAddedDuringAWalkIsReachedByIt)
{
    class Adder : public Recorder
    {
    public:
        Adder(std::vector<std::string>& journal, ValidationSignals& signals, CValidationInterface& newcomer)
            : Recorder{"A", journal}, m_signals{signals}, m_newcomer{newcomer}
        {
        }
        void ActiveTipChange(const CBlockIndex&, bool) override
        {
            Note("ActiveTipChange");
            // Called from inside a delivery, so registration has to be able to complete on the
            // thread that is walking the list.
            m_signals.RegisterValidationInterface(&m_newcomer);
        }

    private:
        ValidationSignals& m_signals;
        CValidationInterface& m_newcomer;
    };
    Recorder newcomer{"N", m_journal};
    Adder adder{m_journal, m_signals, newcomer};
    m_signals.RegisterValidationInterface(&adder);
    m_signals.ActiveTipChange(m_index, false);
    EXPECT_EQ(m_journal, (std::vector<std::string>{"ActiveTipChange:A", "ActiveTipChange:N"}));
    m_signals.UnregisterAllInterfaces();
}

TEST_F(SignalsTest, QueuedBlockStaysAliveUntilDelivered)
{
    class BlockKeeper : public CValidationInterface
    {
    public:
        // Holds text made during the callback and not block pointers, so the keeper itself never
        // prolongs a block's life.
        std::vector<std::string> seen;
        void BlockConnected(ChainstateRole role, const std::shared_ptr<const CBlock>& block,
                            const CBlockIndex*) override
        {
            seen.push_back("connected " + std::to_string(block->nTime));
        }
        void BlockDisconnected(const std::shared_ptr<const CBlock>& block, const CBlockIndex*) override
        {
            seen.push_back("disconnected " + std::to_string(block->nTime));
        }
    } keeper;
    m_signals.RegisterValidationInterface(&keeper);
    {
        auto block{std::make_shared<CBlock>()};
        block->nTime = 1234;
        // Shares ownership with the mutable pointer. Both end with this scope, which leaves the
        // queued callbacks' own references as the only ones; without those, reading nTime during
        // the flush would touch a destroyed block.
        std::shared_ptr<const CBlock> published{block};
        m_signals.BlockConnected(ChainstateRole::NORMAL, published, &m_index);
        m_signals.BlockDisconnected(published, &m_index);
    } // the publisher's references are gone
    m_signals.FlushQueuedCallbacks();
    EXPECT_EQ(keeper.seen, (std::vector<std::string>{"connected 1234", "disconnected 1234"}));
    m_signals.UnregisterInterface(&keeper);
}

/** Notes each run of mempool events it receives as "Run(<sequences>):<label>"; "+" marks an addition. */
class RunRecorder : public Recorder
{
public:
    using Recorder::Recorder;
    // Overriding this takes over mempool additions and removals as whole runs, so the inherited
    // TxAdded and TxRemoved notes do not appear for this class. Other events still go through the
    // inherited handlers.
    void MempoolEventsQueued(std::span<const MempoolEvent> events) override
    {
        std::string note{"Run("};
        for (const MempoolEvent& event : events) {
            // A comma goes before every entry but the first, which is recognised by the opening
            // bracket still being the last character. Additions 1 and 2 followed by removal 3 give
            // "Run(+1,+2,3)".
            if (note.back() != '(') note += ",";
            if (const auto* added{std::get_if<MempoolAddition>(&event)}) {
                note += "+" + std::to_string(added->mempool_sequence);
            } else {
                // An event that is not an addition must be a removal; std::get would throw for any
                // other alternative.
                note += std::to_string(std::get<MempoolRemoval>(event).mempool_sequence);
            }
        }
        Note(note + ")");
    }
};

// Supplies a real, though empty, transaction because tests also pass info.m_tx to the removal
// event. The sequence number is not part of it: callers give that separately, so one info can
// serve many events.
NewMempoolTransactionInfo AddedInfo()
{
    NewMempoolTransactionInfo info;
    info.m_tx = MakeTransactionRef(CMutableTransaction{});
    return info;
}

// Consecutive mempool events are gathered into one queued callback, and anything else that is
// queued closes the run. The two subscribers show the same runs taken one event at a time and
// taken whole.
TEST_F(SignalsTest, MempoolEventsPublishedInARowShareOneCallbackAndKeepTheirPlace)
{
    Recorder one_by_one{"A", m_journal};
    RunRecorder together{"B", m_journal};
    m_signals.RegisterValidationInterface(&one_by_one);
    m_signals.RegisterValidationInterface(&together);
    const NewMempoolTransactionInfo info{AddedInfo()};
    const auto block{std::make_shared<const CBlock>()};

    m_signals.TransactionAddedToMempool(info, 1);
    m_signals.TransactionAddedToMempool(info, 2);
    m_signals.TransactionRemovedFromMempool(info.m_tx, MemPoolRemovalReason::EXPIRY, 3);
    m_signals.BlockConnected(ChainstateRole::NORMAL, block, &m_index);
    m_signals.TransactionAddedToMempool(info, 4);
    // A plain function on the queue also ends a run. Without it, events 4, 5 and 6 would follow
    // one another and share a callback.
    m_signals.RunOnQueue([&] { m_journal.push_back("mark"); });
    m_signals.TransactionRemovedFromMempool(info.m_tx, MemPoolRemovalReason::REPLACED, 5);
    m_signals.TransactionAddedToMempool(info, 6);
    // The five callbacks are the run 1 to 3, the block, the run holding only 4, the mark, and the
    // run 5 to 6.
    EXPECT_EQ(m_signals.QueuedCallbackCount(), 5u);

    m_signals.FlushQueuedCallbacks();
    // A subscriber without a handler for runs hears each event as before; every subscriber hears a whole run before
    // the next one does, and nothing moves across the events queued between runs.
    const std::vector<std::string> expected{
        "TxAdded:A", "TxAdded:A", "TxRemoved:A", "Run(+1,+2,3):B",
        "BlockConnected:A", "BlockConnected:B",
        "TxAdded:A", "Run(+4):B",
        "mark",
        "TxRemoved:A", "TxAdded:A", "Run(5,+6):B"};
    EXPECT_EQ(m_journal, expected);
    m_signals.UnregisterAllInterfaces();
}

TEST_F(SignalsTest, ARunOfMempoolEventsEndsAtItsSize)
{
    RunRecorder together{"B", m_journal};
    m_signals.RegisterValidationInterface(&together);
    const NewMempoolTransactionInfo info{AddedInfo()};
    // Sequences run from 0 up to and including the limit, one event more than a run may hold. The
    // first callback takes 0 to limit minus 1, and the second is left with the single event
    // numbered with the limit.
    for (size_t i = 0; i < MAX_MEMPOOL_EVENTS_DELIVERED_TOGETHER + 1; ++i) m_signals.TransactionAddedToMempool(info, i);
    EXPECT_EQ(m_signals.QueuedCallbackCount(), 2u);
    m_signals.FlushQueuedCallbacks();
    // Asserted, not just expected, because the next line indexes the second entry.
    ASSERT_EQ(m_journal.size(), 2u);
    EXPECT_EQ(m_journal[1], "Run(+" + std::to_string(MAX_MEMPOOL_EVENTS_DELIVERED_TOGETHER) + "):B");
    m_signals.UnregisterAllInterfaces();
}

TEST(ValidationSignalsThreaded, MempoolEventsArriveOnceEachInOrderWhileTheQueueRuns)
{
    // Runs close while publishers add to them: every event must be delivered once, in publication order.
    class Sequences : public CValidationInterface
    {
    public:
        std::vector<uint64_t> seen; // written on the scheduler thread, read after the sync
        void MempoolEventsQueued(std::span<const MempoolEvent> events) override
        {
            for (const MempoolEvent& event : events) {
                // Works on either kind of event because both carry mempool_sequence. The order
                // within a run is kept, so the vector ends up as the overall delivery order.
                seen.push_back(std::visit([](const auto& e) { return e.mempool_sequence; }, event));
            }
        }
    } sequences;
    CScheduler scheduler;
    // The thread is stored in the scheduler, so Stop() is what ends it. It has to run before any
    // sync, which otherwise would wait on a queue that nobody serves.
    scheduler.serviceThread = std::thread([&] { scheduler.ServiceQueue(); });
    {
        ValidationSignals signals{std::make_unique<SerialTaskRunner>(scheduler)};
        signals.RegisterValidationInterface(&sequences);
        const NewMempoolTransactionInfo info{AddedInfo()};
        // The lock covers both taking the number and publishing it. If only the counter were
        // protected, a thread could take 10, be overtaken by the publisher of 11, and make correct
        // delivery look out of order.
        std::mutex publication; // events are published under cs_main in the node
        uint64_t next{0};
        auto publish = [&] {
            for (int i = 0; i < 3000; ++i) {
                std::lock_guard lock{publication};
                // Each third event is a removal, so runs mix both kinds. A publisher sends 2000
                // additions and 1000 removals.
                if (i % 3 == 2) {
                    signals.TransactionRemovedFromMempool(info.m_tx, MemPoolRemovalReason::EXPIRY, next++);
                } else {
                    signals.TransactionAddedToMempool(info, next++);
                }
            }
        };
        std::thread other{publish};
        publish();
        // Joined before the sync, because the sync covers only what was queued before it.
        other.join();
        signals.SyncWithValidationInterfaceQueue();
        // Two publishers of 3000 events each. With the size right and every position holding its
        // own number, no event can be lost, repeated or swapped.
        ASSERT_EQ(sequences.seen.size(), 6000u);
        for (uint64_t i = 0; i < 6000; ++i) ASSERT_EQ(sequences.seen[i], i);
        signals.UnregisterAllInterfaces();
        scheduler.Stop();
    }
}

// The sync must return only after all earlier work has run, and the single queue must keep that
// work in publication order even though it runs on another thread.
TEST(ValidationSignalsThreaded, SyncWaitsForEverythingQueuedBefore)
{
    CScheduler scheduler;
    scheduler.serviceThread = std::thread([&] { scheduler.ServiceQueue(); });
    {
        ValidationSignals signals{std::make_unique<SerialTaskRunner>(scheduler)};
        std::vector<int> ran; // written on the scheduler thread, read after the sync
        // The index is captured by value, since the loop variable is gone by the time the callback
        // runs; the vector is captured by reference and must outlive the sync.
        for (int i = 0; i < 100; ++i) signals.RunOnQueue([&ran, i] { ran.push_back(i); });
        // Queued events with no subscriber still take their turn.
        CBlockIndex index;
        uint256 hash;
        index.phashBlock = &hash;
        signals.UpdatedBlockTip(&index, nullptr, false);
        signals.SyncWithValidationInterfaceQueue();
        ASSERT_EQ(ran.size(), 100u);
        for (int i = 0; i < 100; ++i) EXPECT_EQ(ran[size_t(i)], i);
        // The tip event had nobody to hear it, but it was still queued and taken off again, so the
        // count is back to zero.
        EXPECT_EQ(signals.QueuedCallbackCount(), 0u);
        // As at shutdown: the scheduler thread stops before the hub and its runner go away.
        scheduler.Stop();
    }
}

/** Its queued callback, once running on the scheduler thread, blocks until the test's thread starts unregistering
 *  it, then gives that thread time to return and notes whether it did while the callback was still running. */
class SlowFlushSubscriber : public CValidationInterface
{
public:
    // Set by the callback to tell the test's thread that a delivery is under way. A promise can be
    // set only once, so a second delivery to the same object would throw.
    std::promise<void> entered;
    std::promise<void> unregistering;
    // Must be assigned by the test before the first event is published; it becomes ready once the
    // unregister call has returned.
    std::shared_future<void> unregister_returned;
    // Atomic, like the counter below, because the scheduler thread writes it and the test's thread
    // reads it.
    std::atomic<bool> overlapped{false};
    std::atomic<int> flushes{0};

    void ChainStateFlushed(ChainstateRole, const CBlockLocator&) override
    {
        ++flushes;
        entered.set_value();
        // Waits for the removal notice, so the hub has to send that notice before it waits for
        // running deliveries. In the opposite order the two threads would block each other for
        // good.
        m_unregistering.wait();
        // Without the hub's wait the unregistering thread returns at once, while this callback still runs.
        if (unregister_returned.wait_for(std::chrono::milliseconds{500}) == std::future_status::ready) overlapped = true;
    }
    void Unregistering() override { unregistering.set_value(); }

    // Declared after the promise it is taken from, since members are initialised in declaration
    // order. It is obtained once up front because get_future may be called only once per promise.
    std::shared_future<void> m_unregistering{unregistering.get_future().share()};
};

// For a subscriber registered by raw pointer, the return of UnregisterInterface is the owner's
// signal that the object may be destroyed, so it must not come while another thread is still
// inside a callback.
TEST(ValidationSignalsThreaded, UnregisterReturnsOnlyAfterADeliveryOnAnotherThreadEnds)
{
    CScheduler scheduler;
    scheduler.serviceThread = std::thread([&] { scheduler.ServiceQueue(); });
    {
        ValidationSignals signals{std::make_unique<SerialTaskRunner>(scheduler)};
        auto subscriber{std::make_unique<SlowFlushSubscriber>()};
        std::promise<void> returned;
        subscriber->unregister_returned = returned.get_future().share();
        signals.RegisterValidationInterface(subscriber.get());
        signals.ChainStateFlushed(ChainstateRole::NORMAL, CBlockLocator{});
        signals.ChainStateFlushed(ChainstateRole::NORMAL, CBlockLocator{}); // queued behind: must not reach it
        // Makes sure the delivery has begun. Unregistering earlier could remove the subscriber
        // before any callback ran, and there would be nothing to wait for.
        subscriber->entered.get_future().wait();

        signals.UnregisterInterface(subscriber.get());
        returned.set_value();
        EXPECT_FALSE(subscriber->overlapped) << "UnregisterInterface returned while a delivery still ran";
        subscriber.reset(); // the caller may destroy it now
        // Lets the second flush event run after the object is destroyed, which works only if the
        // hub no longer refers to it.
        signals.SyncWithValidationInterfaceQueue();
        scheduler.Stop();
    }
}

// With shared ownership the hub need not wait: its own reference protects the object, so
// unregistering returns while the callback runs and overlapped is expected to be true, the reverse
// of the raw-pointer case.
TEST(ValidationSignalsThreaded, SharedUnregisterDoesNotWaitAndKeepsTheSubscriberAlive)
{
    CScheduler scheduler;
    scheduler.serviceThread = std::thread([&] { scheduler.ServiceQueue(); });
    {
        ValidationSignals signals{std::make_unique<SerialTaskRunner>(scheduler)};
        auto subscriber{std::make_shared<SlowFlushSubscriber>()};
        std::weak_ptr<SlowFlushSubscriber> weak{subscriber};
        std::promise<void> returned;
        subscriber->unregister_returned = returned.get_future().share();
        // Passes the pointer without moving it, because the test still needs its own reference to
        // unregister by.
        signals.RegisterSharedInterface(subscriber);
        signals.ChainStateFlushed(ChainstateRole::NORMAL, CBlockLocator{});
        subscriber->entered.get_future().wait();

        // The hub's handle keeps it alive while the callback runs; the caller's may go at once.
        signals.UnregisterSharedInterface(subscriber);
        // Signals while the callback is still inside its 500 ms wait, which is how it comes to see
        // the overlap.
        returned.set_value();
        // Taken while the test's own reference still exists, so the lock succeeds. It keeps the
        // results readable after the hub has let go.
        std::shared_ptr<SlowFlushSubscriber> observer{weak.lock()};
        subscriber.reset();
        signals.SyncWithValidationInterfaceQueue();
        EXPECT_TRUE(observer->overlapped);
        EXPECT_EQ(observer->flushes, 1);
        // The sync has already let the callback finish, so this must be the last reference; an
        // object still alive afterwards would mean that the hub kept a handle.
        observer.reset();
        EXPECT_TRUE(weak.expired());
        scheduler.Stop();
    }
}

TEST(ValidationSignalsDeath, NullTaskRunnerIsAProgrammingError)
{
    // In this style GoogleTest runs the child as a fresh execution of the test binary, which
    // avoids forking a process that may have other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The pattern is matched against the child's error output, so the abort message must name both
    // the constructor's class and the null parameter, in that order.
    EXPECT_DEATH(ValidationSignals{nullptr}, "ValidationSignalsImpl.*task_runner");
}

class SignalsLogTest : public GlobalLogger
{
protected:
    CScheduler m_scheduler;
    ValidationSignals m_signals{std::make_unique<SerialTaskRunner>(m_scheduler)};

    void SetUp() override
    {
        // GoogleTest calls only the overriding SetUp, so the base version has to be called
        // explicitly, here before the category is switched on.
        GlobalLogger::SetUp();
        m_logger.EnableCategoryFlags(VNLog::VALIDATION);
    }
};

// A queued event logs twice, once with "Enqueuing" when published and once without it when
// delivered, whereas a synchronous event logs a single line. No subscriber is registered, so the
// lines do not depend on having one. The result is five enqueue lines, three synchronous lines,
// then five delivery lines.
TEST_F(SignalsLogTest, EventLinesAtPublicationAndDelivery)
{
    const uint256 tip_hash{uint256::FromHex("00000000000000000000000000000000000000000000000000000000000000aa").value()};
    const uint256 fork_hash{uint256::FromHex("00000000000000000000000000000000000000000000000000000000000000bb").value()};
    CBlockIndex tip;
    tip.phashBlock = &tip_hash;
    tip.nHeight = 12;
    CBlockIndex fork;
    fork.phashBlock = &fork_hash;

    m_signals.UpdatedBlockTip(&tip, nullptr, true);
    m_signals.UpdatedBlockTip(&tip, &fork, false);
    m_signals.ChainStateFlushed(ChainstateRole::NORMAL, CBlockLocator{});
    // With several hashes in the locator, the first one is logged, here fork_hash; the empty
    // locator above is logged as null.
    m_signals.ChainStateFlushed(ChainstateRole::BACKGROUND, CBlockLocator{std::vector<uint256>{fork_hash, tip_hash}});
    m_signals.MempoolTransactionsRemovedForBlock(std::vector<RemovedMempoolTransactionInfo>(3), 812);
    m_signals.ActiveTipChange(tip, false);
    BlockValidationState state;
    // The log shows the reject reason and the debug message joined by a comma and a space.
    state.MarkInvalid(BlockValidationResult::BLOCK_MUTATED, "bad-txnmrklroot", "hashMerkleRoot mismatch");
    const CBlock block;
    m_signals.BlockChecked(block, state);
    m_signals.NewBlockTemplate(nullptr);
    m_signals.FlushQueuedCallbacks();

    const std::string tip_hex{tip_hash.ToString()};
    const std::string fork_hex{fork_hash.ToString()};
    const std::string block_hex{block.GetHash().ToString()};
    const std::vector<std::string> expected{
        "[validation] Enqueuing UpdatedBlockTip: new block hash=" + tip_hex + " fork block hash=null (in IBD=true)\n",
        "[validation] Enqueuing UpdatedBlockTip: new block hash=" + tip_hex + " fork block hash=" + fork_hex +
            " (in IBD=false)\n",
        "[validation] Enqueuing ChainStateFlushed: block hash=null\n",
        "[validation] Enqueuing ChainStateFlushed: block hash=" + fork_hex + "\n",
        "[validation] Enqueuing MempoolTransactionsRemovedForBlock: block height=812 txs removed=3\n",
        "[validation] ActiveTipChange: new block hash=" + tip_hex + " block height=12\n",
        "[validation] BlockChecked: block hash=" + block_hex + " state=bad-txnmrklroot, hashMerkleRoot mismatch\n",
        "[validation] NewBlockTemplate\n",
        "[validation] UpdatedBlockTip: new block hash=" + tip_hex + " fork block hash=null (in IBD=true)\n",
        "[validation] UpdatedBlockTip: new block hash=" + tip_hex + " fork block hash=" + fork_hex +
            " (in IBD=false)\n",
        "[validation] ChainStateFlushed: block hash=null\n",
        "[validation] ChainStateFlushed: block hash=" + fork_hex + "\n",
        "[validation] MempoolTransactionsRemovedForBlock: block height=812 txs removed=3\n",
    };
    EXPECT_EQ(m_lines, expected);
}

// The two events are published in a row and so may share a callback, yet delivery still writes one
// line for each. The sequence numbers 1 and 2 do not appear in the lines; the removal reason does.
TEST_F(SignalsLogTest, MempoolEventLines)
{
    CMutableTransaction mtx;
    mtx.vin.emplace_back();
    mtx.vout.emplace_back(5, CScript{});
    const CTransactionRef tx{MakeTransactionRef(std::move(mtx))};
    NewMempoolTransactionInfo info;
    info.m_tx = tx;
    m_signals.TransactionAddedToMempool(info, 1);
    m_signals.TransactionRemovedFromMempool(tx, MemPoolRemovalReason::REPLACED, 2);
    m_signals.FlushQueuedCallbacks();
    const std::string ids{"txid=" + tx->GetHash().ToString() + " wtxid=" + tx->GetWtxid().ToString()};
    const std::vector<std::string> expected{
        "[validation] Enqueuing TransactionAddedToMempool: " + ids + "\n",
        "[validation] Enqueuing TransactionRemovedFromMempool: " + ids + " reason=replaced\n",
        "[validation] TransactionAddedToMempool: " + ids + "\n",
        "[validation] TransactionRemovedFromMempool: " + ids + " reason=replaced\n",
    };
    EXPECT_EQ(m_lines, expected);
}

TEST_F(SignalsLogTest, NothingIsLoggedWithTheCategoryOff)
{
    // Undoes the category enabled in SetUp. The queued and the synchronous event below then cover
    // all three places a line could come from: publication, delivery and immediate dispatch.
    m_logger.DisableCategoryFlags(VNLog::ALL);
    CBlockIndex tip;
    uint256 hash;
    tip.phashBlock = &hash;
    m_signals.UpdatedBlockTip(&tip, nullptr, false);
    m_signals.ActiveTipChange(tip, false);
    m_signals.FlushQueuedCallbacks();
    EXPECT_TRUE(m_lines.empty());
}

} // namespace
