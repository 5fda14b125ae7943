// The re-broadcast of unbroadcast transactions and the relay queue it feeds, on a regtest chain with mature coins.

#include <net_processing.h>
#include <net_processing_impl.h>

#include <validation/mempool_accept_fixture.h>

#include <addrman.h>
#include <i2p.h>
#include <net.h>
#include <netgroup.h>
#include <node/warnings.h>
#include <scheduler.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <memory>
#include <mutex>

namespace {

// Checks how transactions not yet seen to spread are put back into the announcement queues of
// peers, against a real mempool and chain. RelayPeer registers a hand-built node and hands out its
// announcement state, the re-broadcast or a direct relay call fills that state's queue, and Queue
// reads it back under the lock. No message is sent or received, so the tests set by hand what a
// handshake and send pass would have done. FinalizeAll has to take the peers out of the manager
// before their nodes are destroyed.
class PeermanRebroadcastTest : public mempool_accept::MempoolAcceptTest
{
protected:
    // The order of these members matters: the address manager, connection manager and peer manager
    // each take references to ones declared above, and destruction runs in reverse.
    NetGroupManager m_netgroupman{std::vector<bool>{}};
    AddrMan m_addrman{m_netgroupman, /*deterministic=*/true, /*consistency_check_ratio=*/0};
    std::unique_ptr<CConnman> m_connman{std::make_unique<CConnman>(1, 2, m_addrman, m_netgroupman, *m_params)};
    node::Warnings m_warnings;
    std::unique_ptr<PeerManagerImpl> m_peerman;
    std::vector<std::unique_ptr<CNode>> m_nodes;

    PeermanRebroadcastTest()
    {
        // The null argument is the ban manager, so this peer manager runs without one.
        PeerManager::Options opts;
        opts.deterministic_random = true;
        m_peerman = std::make_unique<PeerManagerImpl>(*m_connman, m_addrman, nullptr, *m_chainman, *m_pool,
                                                      m_warnings, opts);
    }
    // Runs while the members still exist. A test that already called FinalizeAll leaves an empty
    // list, so the repeat does nothing.
    ~PeermanRebroadcastTest() override { FinalizeAll(); }

    void FinalizeAll()
    {
        for (auto& node : m_nodes) {
            // The flag was set by hand, not through "wtxidrelay", so the manager's count does not include it.
            m_peerman->GetPeerRef(node->GetId())->m_wtxid_announce = false;
            m_peerman->FinalizeNode(*node);
        }
        m_nodes.clear();
    }

    /** A peer whose transaction relay is set up and whose handshake is over, by wtxid or by txid. */
    TxAnnounceState& RelayPeer(bool wtxid)
    {
        in_addr a{};
        a.s_addr = htonl(0x01020300 + uint32_t(m_nodes.size()));
        const NodeId id{m_connman->NextNodeId()};
        m_nodes.push_back(std::make_unique<CNode>(id, nullptr, CAddress{CService{CNetAddr{a}, 8333}, NODE_NONE}, 0, id,
                                                  CService{}, "", ConnectionType::INBOUND, false, 0));
        m_peerman->InitializeNode(*m_nodes.back(), NODE_NETWORK);
        PeerRef peer{m_peerman->GetPeerRef(id)};
        peer->m_wtxid_announce = wtxid;
        TxAnnounceState* relay{peer->EnableTxRelay()};
        std::lock_guard<std::recursive_mutex> lock(relay->m_tx_announce_mutex);
        relay->m_next_tx_announce_time = std::chrono::microseconds{1}; // as the send loop sets it after the handshake
        return *relay;
    }
    static std::set<uint256> Queue(TxAnnounceState& relay)
    {
        std::lock_guard<std::recursive_mutex> lock(relay.m_tx_announce_mutex);
        return relay.m_tx_announce_queue;
    }
};

TEST_F(PeermanRebroadcastTest, UnbroadcastTransactionsAreAnnouncedAgainAndTheJobReArms)
{
    TxAnnounceState& by_wtxid{RelayPeer(true)};
    TxAnnounceState& by_txid{RelayPeer(false)};
    const CMutableTransaction mtx{Pay(Mature(1), 20'000, m_other)};
    const CTransaction tx{mtx};
    ASSERT_EQ(Submit(mtx).m_result_type, MempoolAcceptResult::ResultType::ACCEPTED);
    // Acceptance alone is not relied on to mark the transaction, so it is added to the unbroadcast
    // set explicitly.
    m_pool->MarkUnbroadcast(tx.GetHash());

    CScheduler scheduler; // not running: the next run only waits in its queue
    m_peerman->ReattemptInitialBroadcast(scheduler);
    // Each queue holds the kind of id its peer announces by, so one transaction appears as a wtxid
    // here and as a txid below.
    EXPECT_EQ(Queue(by_wtxid), std::set<uint256>{tx.GetWtxid().ToUint256()});
    EXPECT_EQ(Queue(by_txid), std::set<uint256>{tx.GetHash().ToUint256()});
    // Queueing does not prove that a peer received it, so the transaction stays in the set for the
    // next run.
    EXPECT_TRUE(m_pool->IsInUnbroadcastSet(tx.GetHash()));

    std::chrono::steady_clock::time_point first, last;
    const auto before{std::chrono::steady_clock::now()};
    EXPECT_EQ(scheduler.GetQueueInfo(first, last), 1u);
    // The clock was read after the job was scheduled, so a ten-minute delay can look slightly
    // shorter; one second of slack covers that. The upper bound needs none.
    EXPECT_GE(first, before + std::chrono::minutes{10} - std::chrono::seconds{1});
    EXPECT_LE(first, before + std::chrono::minutes{15});

    // A peer known to have it is not queued again.
    m_peerman->MarkTxKnown(*m_peerman->GetPeerRef(m_nodes[1]->GetId()), tx.GetHash().ToUint256());
    {
        std::lock_guard<std::recursive_mutex> lock(by_txid.m_tx_announce_mutex);
        // The txid queued by the first run is still here and would hide whether the next call adds
        // it again.
        by_txid.m_tx_announce_queue.clear();
    }
    m_peerman->RelayTransactionInv(tx.GetHash(), tx.GetWtxid());
    EXPECT_TRUE(Queue(by_txid).empty());
    FinalizeAll();
}

TEST_F(PeermanRebroadcastTest, APeerTakesAnnouncementsOnceItsFirstPassRanAndItAskedForTransactions)
{
    EXPECT_FALSE(m_peerman->HasTxAnnouncePeer()) << "no peer";
    TxAnnounceState& relay{RelayPeer(true)};
    const auto set{[&](std::chrono::microseconds next, bool wanted) {
        std::lock_guard<std::recursive_mutex> lock(relay.m_tx_announce_mutex);
        relay.m_next_tx_announce_time = next;
        // Both locks are held together, the announcement mutex first and the filter mutex second.
        std::lock_guard<std::recursive_mutex> filter_lock(relay.m_filter_mutex);
        relay.m_tx_relay_wanted = wanted;
    }};
    struct Row {
        std::chrono::microseconds next;
        bool wanted;
        bool takes;
    };
    // A next time of 0 stands for a first pass that has not run. Each of the first two rows lacks
    // one condition; the third meets both.
    for (const Row& row : {Row{std::chrono::microseconds{0}, true, false}, Row{std::chrono::microseconds{1}, false, false},
                           Row{std::chrono::microseconds{1}, true, true}}) {
        set(row.next, row.wanted);
        EXPECT_EQ(m_peerman->HasTxAnnouncePeer(), row.takes) << row.next.count() << " " << row.wanted;
    }
    FinalizeAll();
    EXPECT_FALSE(m_peerman->HasTxAnnouncePeer()) << "the peer left";
}

} // namespace
