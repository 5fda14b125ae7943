/*
 * Drives the download manager's implementation class directly: the tests connect peers, feed it
 * announcements, received transactions and made-up validation results, then check its answers and
 * look into its request tracker and orphanage. No transaction is really validated and the mempool
 * stays empty, so what counts as known comes from the manager's own records and its orphanage.
 * Times are passed in explicitly and start at the mocked clock. The last test replaces the fixed
 * scenarios with random call sequences and checks that nothing is left once the peers are gone.
 */
#include <node/txdownloadman.h>
#include <node/txdownloadman_impl.h>

#include <consensus/validation.h>
#include <kernel/mempool_options.h>
#include <primitives/block.h>
#include <random.h>
#include <txmempool.h>
#include <util/time.h>
#include <util/translation.h>

#include <p2p/txdownload_test_util.h>
#include <util/logging_test_util.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>

using namespace std::chrono_literals;
using node::PackageToValidate;
using node::RejectedTxTodo;
using node::TxDownloadManager;
using node::TxDownloadManagerImpl;
using node::TxDownloadPeerFlags;
using node::TxDownloadSettings;
using txdownload_test::RandomHash;
using txdownload_test::RandomOrphan;
using txdownload_test::SeedOf;
using txdownload_test::SpendingTx;

namespace {

// Both the mocked clock and m_now start here. They have to agree, because the manager reads the
// clock itself when it requests the parents of an orphan, while the tests pass m_now.
constexpr int64_t TXDL_TEST_TIME{1'700'000'000};

// Builds a rejection that differs from others only in its class; the reason text is the same for
// each of them.
TxValidationState StateOf(TxValidationResult result)
{
    TxValidationState state;
    state.Invalid(result, "test-reason");
    return state;
}

std::unique_ptr<CTxMemPool> EmptyMempool()
{
    bilingual_str error;
    return std::make_unique<CTxMemPool>(kernel::MemPoolOptions{}, error);
}

/** A download manager over an empty mempool, with the node clock mocked. */
class TxDownloadManagerTest : public GlobalLogger
{
protected:
    void SetUp() override
    {
        GlobalLogger::SetUp();
        // The tests look for debug messages with Logged(), and those are written only while their
        // category is enabled.
        m_logger.EnableCategoryFlags(VNLog::TXPACKAGES);
        m_logger.EnableCategoryFlags(VNLog::NET);
        m_logger.EnableCategoryFlags(VNLog::MEMPOOL);
        SetMockTime(TXDL_TEST_TIME);
    }
    // The consistency checks run after each test, so a test fails if it leaves the tracker or the
    // orphanage damaged even though its own expectations held.
    void TearDown() override
    {
        SetMockTime(0);
        m_txdl->m_txrequest.CheckConsistency();
        m_txdl->m_orphanage.SanityCheck();
        GlobalLogger::TearDown();
    }

    // Starts over with a manager that knows no peers and no rejections. The random generator is
    // not reset, so later cases draw new hashes.
    void Reset() { m_txdl = std::make_unique<TxDownloadManagerImpl>(Settings()); }
    TxDownloadSettings Settings() { return {*m_pool, m_rng, 100, /*deterministic=*/true}; }

    /** Whether the id is among the requests to the peer at that time (which marks them requested). */
    bool Requested(NodeId peer, const GenTxid& gtxid, std::chrono::microseconds at)
    {
        // Asking has side effects even if the result is false: whatever else is due for the peer
        // by then is marked as requested too. Calls therefore have to go forward in time and
        // cannot be added freely.
        const auto requests{m_txdl->GetRequestsToSend(peer, at)};
        return std::find(requests.begin(), requests.end(), gtxid) != requests.end();
    }

    const std::chrono::microseconds m_now{std::chrono::seconds{TXDL_TEST_TIME}};
    FastRandomContext m_rng{/*deterministic=*/true};
    std::unique_ptr<CTxMemPool> m_pool{EmptyMempool()};
    // Settings() uses m_pool and m_rng, so this member has to stay declared after them. It is also
    // destroyed before them.
    std::unique_ptr<TxDownloadManagerImpl> m_txdl{std::make_unique<TxDownloadManagerImpl>(Settings())};
};

TEST_F(TxDownloadManagerTest, RequestDelayAddsUpPerCondition)
{
    struct Case {
        const char* name;
        bool preferred;
        bool relay_permission;
        bool by_wtxid;
        bool wtxid_peer_connected;
        bool overloaded;
        std::chrono::microseconds delay;
    };
    // Each condition adds 2 s: a non-preferred peer, a request by txid while a wtxid peer is
    // connected, and an overloaded peer without the relay permission. The first row has all three,
    // 2 + 2 + 2 = 6 s; in the last one the permission lifts the only condition that would apply.
    const std::vector<Case> cases{
        {"non-preferred overloaded peer by txid, a wtxid peer connected", false, false, false, true, true, 6s},
        {"preferred peer by wtxid", true, false, true, true, false, 0s},
        {"preferred peer by txid, a wtxid peer connected", true, false, false, true, false, 2s},
        {"preferred peer by txid, no wtxid peer", true, false, false, false, false, 0s},
        {"non-preferred peer by wtxid", false, false, true, false, false, 2s},
        {"preferred overloaded peer by wtxid", true, false, true, false, true, 2s},
        {"overloaded peer with relay permission", true, true, true, false, true, 0s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        // Peer 1 relays by wtxid only in the rows that announce by wtxid, so in the row without a
        // wtxid peer there really is none connected.
        m_txdl->PeerConnected(1, {c.preferred, c.relay_permission, /*wtxid_relay=*/c.by_wtxid});
        if (c.wtxid_peer_connected) m_txdl->PeerConnected(2, {true, false, true});
        std::chrono::microseconds at{m_now};
        if (c.overloaded) {
            for (size_t i = 0; i < node::MAX_PEER_IN_FLIGHT; ++i) {
                m_txdl->OnTxAnnouncement(1, GenTxid::Wtxid(RandomHash(m_rng)), m_now);
            }
            // Ten seconds is longer than the largest delay in the table, so one call returns the
            // whole batch. From here on, the peer is at its in-flight limit, and the announcement
            // under test is timed from this later moment.
            at += 10s;
            ASSERT_EQ(m_txdl->GetRequestsToSend(1, at).size(), node::MAX_PEER_IN_FLIGHT);
            ASSERT_EQ(m_txdl->m_txrequest.CountRequested(1), node::MAX_PEER_IN_FLIGHT);
        }
        const uint256 hash{RandomHash(m_rng)};
        const GenTxid gtxid{c.by_wtxid ? GenTxid::Wtxid(hash) : GenTxid::Txid(hash)};
        EXPECT_FALSE(m_txdl->OnTxAnnouncement(1, gtxid, at));
        // Without a delay there is no earlier moment to test, as the transaction is announced at
        // that very time.
        if (c.delay > 0s) {
            EXPECT_FALSE(Requested(1, gtxid, at + c.delay - 1us));
        }
        EXPECT_TRUE(Requested(1, gtxid, at + c.delay));
        m_txdl->m_txrequest.CheckConsistency();
    }
    EXPECT_TRUE(Logged("Requesting wtx "));
    EXPECT_TRUE(Logged("Requesting tx "));
}

TEST_F(TxDownloadManagerTest, AnnouncementCapAppliesWithoutRelayPermission)
{
    m_txdl->PeerConnected(1, {false, false, true});
    m_txdl->PeerConnected(2, {false, /*relay_permission=*/true, true});
    // Stops one short of the cap, so that the next announcement is the last that fits: 4999 in the
    // loop, the 5000th accepted, the 5001st dropped.
    for (size_t i = 0; i + 1 < node::MAX_PEER_ANNOUNCEMENTS; ++i) {
        m_txdl->OnTxAnnouncement(1, GenTxid::Wtxid(RandomHash(m_rng)), m_now);
        m_txdl->OnTxAnnouncement(2, GenTxid::Wtxid(RandomHash(m_rng)), m_now);
    }
    ASSERT_EQ(m_txdl->m_txrequest.Count(1), 4999u);
    EXPECT_FALSE(m_txdl->OnTxAnnouncement(1, GenTxid::Wtxid(RandomHash(m_rng)), m_now));
    EXPECT_EQ(m_txdl->m_txrequest.Count(1), 5000u);
    // The return value only says whether the transaction is known. It is false for the dropped
    // announcement as well, so the unchanged count is what shows the drop.
    EXPECT_FALSE(m_txdl->OnTxAnnouncement(1, GenTxid::Wtxid(RandomHash(m_rng)), m_now));
    EXPECT_EQ(m_txdl->m_txrequest.Count(1), 5000u);
    // The "relay" permission lifts the cap.
    m_txdl->OnTxAnnouncement(2, GenTxid::Wtxid(RandomHash(m_rng)), m_now);
    m_txdl->OnTxAnnouncement(2, GenTxid::Wtxid(RandomHash(m_rng)), m_now);
    // 4999 from the loop and two more, one past the cap.
    EXPECT_EQ(m_txdl->m_txrequest.Count(2), 5001u);
}

TEST_F(TxDownloadManagerTest, OrphanParentsDecideWhetherItIsKept)
{
    m_txdl->PeerConnected(1, {true, false, true});
    const CTransactionRef reconsiderable_a{RandomOrphan(m_rng)};
    const CTransactionRef reconsiderable_b{RandomOrphan(m_rng)};
    const CTransactionRef rejected{RandomOrphan(m_rng)};
    m_txdl->MempoolRejectedTx(reconsiderable_a, StateOf(TxValidationResult::TX_RECONSIDERABLE), 1, true);
    m_txdl->MempoolRejectedTx(reconsiderable_b, StateOf(TxValidationResult::TX_RECONSIDERABLE), 1, true);
    // A consensus rejection records only the wtxid. This transaction has no witness, so its txid
    // is the same value, and a child that names it by txid still finds the rejection.
    m_txdl->MempoolRejectedTx(rejected, StateOf(TxValidationResult::TX_CONSENSUS), 1, true);
    const CTransactionRef unknown_parent{RandomOrphan(m_rng)};

    struct Case {
        const char* name;
        std::vector<CTransactionRef> parents;
        bool kept;
    };
    // One reconsiderable parent is tolerated because the child may still be tried together with
    // it. A package is one parent and one child, so with two such parents that way is closed; a
    // parent rejected outright rules the child out in any case.
    const std::vector<Case> cases{
        {"one reconsiderable parent", {reconsiderable_a, unknown_parent}, true},
        {"two reconsiderable parents", {reconsiderable_a, reconsiderable_b}, false},
        {"one rejected parent", {unknown_parent, rejected}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<COutPoint> prevouts;
        for (const auto& parent : c.parents) prevouts.emplace_back(parent->GetHash(), 0);
        const CTransactionRef orphan{SpendingTx(prevouts, 1, /*witness_bytes=*/8)};
        const RejectedTxTodo todo{
            m_txdl->MempoolRejectedTx(orphan, StateOf(TxValidationResult::TX_MISSING_INPUTS), 1, true)};
        EXPECT_EQ(m_txdl->m_orphanage.Contains(orphan->GetWtxid()), c.kept);
        // The hint for the extra pool does not depend on whether the orphan is kept.
        EXPECT_EQ(todo.m_add_to_extra_pool, true);
        EXPECT_FALSE(todo.m_package);
        if (c.kept) {
            // The parents not known yet are asked for by txid from the sender.
            EXPECT_EQ(todo.m_parent_txids.size(), 2u);
            // Both parents are asked for, including the reconsiderable one: having failed alone
            // does not stop its download as a parent.
            EXPECT_EQ(m_txdl->m_txrequest.Count(1), 2u);
            // The orphan is stored, but it has a witness, so a query by txid does not find it in
            // the orphanage. The answer therefore shows that its txid was not recorded as
            // rejected.
            EXPECT_FALSE(m_txdl->IsTxKnown(GenTxid::Txid(orphan->GetHash()), false));
        } else {
            EXPECT_TRUE(todo.m_parent_txids.empty());
            // Both ids are recorded. The parents are fixed by the txid, so the same transaction
            // with another witness would have the same rejected parent.
            EXPECT_TRUE(m_txdl->IsTxKnown(GenTxid::Txid(orphan->GetHash()), false));
            EXPECT_TRUE(m_txdl->IsTxKnown(GenTxid::Wtxid(orphan->GetWtxid()), false));
            EXPECT_TRUE(Logged("not keeping orphan with rejected parents " + orphan->GetHash().ToString()));
        }
        // Reconnecting drops the peer's requests and orphans, so that the count of 2 holds for a
        // case by itself. The rejections of the three parents survive it, and the later cases rely
        // on that.
        m_txdl->PeerDisconnected(1);
        m_txdl->PeerConnected(1, {true, false, true});
    }
}

TEST_F(TxDownloadManagerTest, RejectionClassDecidesWhichIdsAreRemembered)
{
    struct Case {
        const char* name;
        TxValidationResult result;
        bool txid_known;
        bool wtxid_known;
        bool extra_pool;
    };
    // The txid is remembered only for non-standard inputs, where the verdict rests on the outputs
    // spent and not on the witness. For a consensus failure or a mutated witness, another witness
    // could still make the transaction acceptable, so the wtxid alone is recorded.
    const std::vector<Case> cases{
        {"witness stripped", TxValidationResult::TX_WITNESS_STRIPPED, false, false, false},
        {"non-standard inputs", TxValidationResult::TX_INPUTS_NOT_STANDARD, true, true, true},
        {"consensus", TxValidationResult::TX_CONSENSUS, false, true, true},
        {"witness mutated", TxValidationResult::TX_WITNESS_MUTATED, false, true, true},
        {"reconsiderable", TxValidationResult::TX_RECONSIDERABLE, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        m_txdl->PeerConnected(1, {true, false, true});
        m_txdl->PeerConnected(2, {true, false, true});
        const CTransactionRef tx{RandomOrphan(m_rng, 1, /*witness_bytes=*/16)};
        // The table expects different answers for the two ids, which is impossible if they are
        // equal; the witness item above makes them differ.
        ASSERT_NE(tx->GetHash().ToUint256(), tx->GetWtxid().ToUint256());
        m_txdl->OnTxAnnouncement(1, GenTxid::Wtxid(tx->GetWtxid()), m_now);
        ASSERT_TRUE(Requested(1, GenTxid::Wtxid(tx->GetWtxid()), m_now));
        // Receiving the transaction ends the request to peer 1. Were it still in flight, the
        // tracker would not ask peer 2 for the same transaction below, whatever the rejection
        // recorded.
        EXPECT_TRUE(m_txdl->ReceivedTx(1, tx).first);
        const RejectedTxTodo todo{m_txdl->MempoolRejectedTx(tx, StateOf(c.result), 1, true)};
        EXPECT_EQ(todo.m_add_to_extra_pool, c.extra_pool);
        EXPECT_EQ(m_txdl->IsTxKnown(GenTxid::Txid(tx->GetHash()), false), c.txid_known);
        EXPECT_EQ(m_txdl->IsTxKnown(GenTxid::Wtxid(tx->GetWtxid()), false), c.wtxid_known);
        // Whatever is not remembered can be fetched from another peer at once.
        const bool refetch{!m_txdl->OnTxAnnouncement(2, GenTxid::Wtxid(tx->GetWtxid()), m_now)};
        // A reconsiderable transaction was unknown to both queries above, which passed false, yet
        // its announcement is still turned down, because announcements also consult the
        // reconsiderable rejections. That leaves the stripped witness as the one class that is
        // fetched again.
        EXPECT_EQ(refetch, c.result == TxValidationResult::TX_WITNESS_STRIPPED);
        EXPECT_EQ(Requested(2, GenTxid::Wtxid(tx->GetWtxid()), m_now), refetch);
    }
}

TEST_F(TxDownloadManagerTest, TipChangeAndDisconnectedBlockResetTheirFilters)
{
    m_txdl->PeerConnected(1, {true, false, true});
    const CTransactionRef rejected{RandomOrphan(m_rng)};
    m_txdl->MempoolRejectedTx(rejected, StateOf(TxValidationResult::TX_CONSENSUS), 1, true);
    const CTransactionRef reconsiderable{RandomOrphan(m_rng)};
    m_txdl->MempoolRejectedTx(reconsiderable, StateOf(TxValidationResult::TX_RECONSIDERABLE), 1, true);
    const CTransactionRef confirmed{RandomOrphan(m_rng, 1, /*witness_bytes=*/4)};
    // Spends the same outpoint as the confirmed transaction but has two outputs, which gives it an
    // id of its own. Connecting the block has to evict it, since its input is then gone.
    const CTransactionRef orphan_conflict{SpendingTx({confirmed->vin[0].prevout}, 2)};
    m_txdl->MempoolRejectedTx(orphan_conflict, StateOf(TxValidationResult::TX_MISSING_INPUTS), 1, true);
    ASSERT_TRUE(m_txdl->m_orphanage.Contains(orphan_conflict->GetWtxid()));
    // Puts a request for the confirmed transaction in the tracker, so that the empty candidate
    // list after the block shows a removal and not just an absence.
    m_txdl->OnTxAnnouncement(1, GenTxid::Txid(confirmed->GetHash()), m_now);
    CBlock block;
    block.vtx = {confirmed};
    m_txdl->OnBlockConnected(block);
    EXPECT_TRUE(m_txdl->IsTxKnown(GenTxid::Txid(confirmed->GetHash()), false));
    EXPECT_TRUE(m_txdl->IsTxKnown(GenTxid::Wtxid(confirmed->GetWtxid()), false));
    EXPECT_FALSE(m_txdl->m_orphanage.Contains(orphan_conflict->GetWtxid())) << "the block spends its input";
    std::vector<NodeId> candidates;
    m_txdl->m_txrequest.ListCandidatePeers(confirmed->GetHash().ToUint256(), candidates);
    EXPECT_TRUE(candidates.empty()) << "the confirmed transaction is no longer requested";
    const size_t tracked{m_txdl->m_txrequest.Count(1)}; // the orphan's missing parent

    EXPECT_TRUE(m_txdl->IsTxKnown(GenTxid::Wtxid(rejected->GetWtxid()), false));
    // The second argument includes the reconsiderable rejections, which are kept apart from the
    // others; with false this would not be found.
    EXPECT_TRUE(m_txdl->IsTxKnown(GenTxid::Wtxid(reconsiderable->GetWtxid()), true));
    // A rejection was judged against the old tip and may no longer hold, so both sets of
    // rejections are dropped together.
    m_txdl->OnTipChanged();
    EXPECT_FALSE(m_txdl->IsTxKnown(GenTxid::Wtxid(rejected->GetWtxid()), false));
    EXPECT_FALSE(m_txdl->IsTxKnown(GenTxid::Wtxid(reconsiderable->GetWtxid()), true));
    EXPECT_TRUE(m_txdl->IsTxKnown(GenTxid::Txid(confirmed->GetHash()), false)) << "a tip change keeps the confirmed";
    // Transactions of the disconnected block may be needed again, so the record of confirmed ones
    // must not suppress their download any longer.
    m_txdl->OnBlockDisconnected();
    EXPECT_FALSE(m_txdl->IsTxKnown(GenTxid::Txid(confirmed->GetHash()), false));
    EXPECT_FALSE(m_txdl->IsTxKnown(GenTxid::Wtxid(confirmed->GetWtxid()), false));
    // Downloadable again.
    EXPECT_FALSE(m_txdl->OnTxAnnouncement(1, GenTxid::Wtxid(rejected->GetWtxid()), m_now));
    // The forgotten rejection adds one request to those that remained after the block.
    EXPECT_EQ(m_txdl->m_txrequest.Count(1), tracked + 1);
}

TEST_F(TxDownloadManagerTest, TxidQueryFindsOnlyAnOrphanWithoutWitness)
{
    m_txdl->PeerConnected(1, {true, false, true});
    const CTransactionRef plain{RandomOrphan(m_rng)};
    const CTransactionRef witness{RandomOrphan(m_rng, 1, 8)};
    for (const auto& tx : {plain, witness}) {
        m_txdl->MempoolRejectedTx(tx, StateOf(TxValidationResult::TX_MISSING_INPUTS), 1, true);
        ASSERT_TRUE(m_txdl->m_orphanage.Contains(tx->GetWtxid()));
    }
    // Without a witness the txid and the wtxid are the same value, so the lookup finds the orphan.
    // For the one with a witness, a match by txid would not tell whether the stored witness is the
    // one announced, and the answer stays false.
    EXPECT_TRUE(m_txdl->IsTxKnown(GenTxid::Txid(plain->GetHash()), false));
    EXPECT_FALSE(m_txdl->IsTxKnown(GenTxid::Txid(witness->GetHash()), false));
    EXPECT_TRUE(m_txdl->IsTxKnown(GenTxid::Wtxid(witness->GetWtxid()), false));
}

TEST_F(TxDownloadManagerTest, AnnouncedOrphanMakesTheAnnouncerAResolutionCandidate)
{
    m_txdl->PeerConnected(1, {true, false, true});
    m_txdl->PeerConnected(2, {true, false, true});
    const CTransactionRef parent{RandomOrphan(m_rng)};
    const CTransactionRef orphan{SpendingTx({COutPoint{parent->GetHash(), 0}}, 1, 8)};
    const RejectedTxTodo todo{
        m_txdl->MempoolRejectedTx(orphan, StateOf(TxValidationResult::TX_MISSING_INPUTS), 1, true)};
    ASSERT_EQ(todo.m_parent_txids, std::vector<Txid>{parent->GetHash()});
    EXPECT_TRUE(Logged("added peer=1 as a candidate for resolving orphan " + orphan->GetWtxid().ToString()));

    // Another peer announces the orphan: it is asked for the parent, by txid, after the wtxid-peer delay.
    EXPECT_TRUE(m_txdl->OnTxAnnouncement(2, GenTxid::Wtxid(orphan->GetWtxid()), m_now));
    EXPECT_TRUE(m_txdl->m_orphanage.HasAnnouncer(orphan->GetWtxid(), 2));
    // Peer 2 is preferred and not overloaded, so only the 2 s for a txid request apply; one
    // microsecond earlier nothing is due yet.
    EXPECT_FALSE(Requested(2, GenTxid::Txid(parent->GetHash()), m_now + 2s - 1us));
    EXPECT_TRUE(m_txdl->OnTxAnnouncement(2, GenTxid::Wtxid(orphan->GetWtxid()), m_now)) << "already an announcer";

    // Once the parent is known, an announcement leaves the orphan as it is.
    m_txdl->MempoolRejectedTx(parent, StateOf(TxValidationResult::TX_CONSENSUS), 1, true);
    m_txdl->PeerConnected(3, {true, false, true});
    EXPECT_TRUE(m_txdl->OnTxAnnouncement(3, GenTxid::Wtxid(orphan->GetWtxid()), m_now));
    // The parent has no witness, so its consensus rejection, recorded by wtxid, also answers the
    // lookup by the txid named in the orphan. With no parent left to ask for, peer 3 is not added
    // as an announcer and gets no request.
    EXPECT_FALSE(m_txdl->m_orphanage.HasAnnouncer(orphan->GetWtxid(), 3));
    EXPECT_EQ(m_txdl->m_txrequest.Count(3), 0u);

    // A retried orphan that still misses inputs changes nothing.
    const size_t tracked{m_txdl->m_txrequest.Size()};
    const RejectedTxTodo again{
        m_txdl->MempoolRejectedTx(orphan, StateOf(TxValidationResult::TX_MISSING_INPUTS), 1, false)};
    // The last argument was false, marking a retry. The parent is rejected by now, which would
    // keep a new orphan out, but one that is already stored stays and no parents are requested
    // again.
    EXPECT_FALSE(again.m_add_to_extra_pool);
    EXPECT_TRUE(again.m_parent_txids.empty());
    EXPECT_TRUE(m_txdl->m_orphanage.Contains(orphan->GetWtxid()));
    EXPECT_EQ(m_txdl->m_txrequest.Size(), tracked);
}

TEST_F(TxDownloadManagerTest, KnownAnnouncementsAreNotRequestedAndExpiriesAreLogged)
{
    m_txdl->PeerConnected(1, {true, false, true});
    const CTransactionRef tx{RandomOrphan(m_rng)};
    const CTransactionRef slow{RandomOrphan(m_rng)};
    m_txdl->OnTxAnnouncement(1, GenTxid::Wtxid(tx->GetWtxid()), m_now);
    m_txdl->OnTxAnnouncement(1, GenTxid::Wtxid(slow->GetWtxid()), m_now);
    // The rejection is credited to peer 2, which is not even connected, yet it ends the
    // announcement of peer 1: the tracker forgets the transaction for whoever announced it.
    m_txdl->MempoolRejectedTx(tx, StateOf(TxValidationResult::TX_CONSENSUS), 2, true);
    EXPECT_EQ(m_txdl->GetRequestsToSend(1, m_now), std::vector{GenTxid::Wtxid(slow->GetWtxid())});
    EXPECT_EQ(m_txdl->m_txrequest.Size(), 1u);
    // A request has expired exactly at the end of its lifetime, not just after it. No other peer
    // announced the transaction, so it disappears from the tracker altogether.
    EXPECT_TRUE(m_txdl->GetRequestsToSend(1, m_now + node::TX_REQUEST_EXPIRY).empty());
    EXPECT_TRUE(Logged("timeout of inflight wtx " + slow->GetWtxid().ToString() + " from peer=1"));
    EXPECT_EQ(m_txdl->m_txrequest.Size(), 0u);
}

TEST_F(TxDownloadManagerTest, UnknownPeersChangeNothing)
{
    const GenTxid gtxid{GenTxid::Wtxid(RandomHash(m_rng))};
    // False means not known yet, which would be a reason to download, but for an unknown peer
    // nothing is tracked.
    EXPECT_FALSE(m_txdl->OnTxAnnouncement(7, gtxid, m_now));
    EXPECT_EQ(m_txdl->m_txrequest.Size(), 0u);
    // An hour is far beyond the delays, so a stored announcement would be due by now.
    EXPECT_TRUE(m_txdl->GetRequestsToSend(7, m_now + 1h).empty());
    m_txdl->OnNotFound(7, {gtxid.GetHash()});
    EXPECT_FALSE(m_txdl->HasOrphanWork(7));
    EXPECT_EQ(m_txdl->NextOrphanToReconsider(7), nullptr);
    // An orphan from a peer without flags has no resolution candidate and is not stored.
    const RejectedTxTodo todo{
        m_txdl->MempoolRejectedTx(RandomOrphan(m_rng), StateOf(TxValidationResult::TX_MISSING_INPUTS), 7, true)};
    EXPECT_EQ(m_txdl->m_orphanage.Size(), 0u);
    EXPECT_TRUE(todo.m_add_to_extra_pool);
    // Disconnecting a peer that never connected has to be harmless; the fatal assertions that
    // follow would stop the test if it left something behind.
    m_txdl->PeerDisconnected(7);
    m_txdl->AssertPeerEmpty(7);
    m_txdl->AssertEmpty();
    // A second connection of a known peer keeps its first flags.
    m_txdl->PeerConnected(8, {true, false, true});
    m_txdl->PeerConnected(8, {true, false, false});
    // One disconnect has to undo what connecting the peer set up, although there were two calls
    // with different flags.
    m_txdl->PeerDisconnected(8);
    m_txdl->AssertEmpty();
}

TEST_F(TxDownloadManagerTest, OrphanLimitAppliesAtOnce)
{
    m_txdl->PeerConnected(1, {true, false, true});
    for (int i = 0; i < 10; ++i) {
        m_txdl->MempoolRejectedTx(RandomOrphan(m_rng), StateOf(TxValidationResult::TX_MISSING_INPUTS), 1, true);
    }
    EXPECT_EQ(m_txdl->ListOrphans().size(), 10u);
    // The lower limit evicts seven of the ten orphans within this call and does not wait for the
    // next one to be added.
    m_txdl->SetOrphanLimit(3);
    EXPECT_EQ(m_txdl->m_orphanage.Size(), 3u);
    m_txdl->MempoolRejectedTx(RandomOrphan(m_rng), StateOf(TxValidationResult::TX_MISSING_INPUTS), 1, true);
    // The newcomer may enter only at the price of an eviction, so the size stays at the limit.
    EXPECT_EQ(m_txdl->m_orphanage.Size(), 3u);
}

TEST_F(TxDownloadManagerTest, ReconsiderableParentFindsItsChildFromTheSamePeer)
{
    m_txdl->PeerConnected(1, {true, false, true});
    m_txdl->PeerConnected(2, {true, false, true});
    const CTransactionRef parent{RandomOrphan(m_rng)};
    const CTransactionRef child{SpendingTx({COutPoint{parent->GetHash(), 0}}, 1, 8)};
    m_txdl->MempoolRejectedTx(child, StateOf(TxValidationResult::TX_MISSING_INPUTS), 1, true);
    ASSERT_TRUE(m_txdl->m_orphanage.Contains(child->GetWtxid()));

    // From another peer the parent forms no package.
    const RejectedTxTodo other{
        m_txdl->MempoolRejectedTx(parent, StateOf(TxValidationResult::TX_RECONSIDERABLE), 2, true)};
    EXPECT_FALSE(other.m_package);
    EXPECT_TRUE(Logged("failed but reconsiderable, looking for child in orphanage"));
    // The same parent from the child's sender: received again, it is offered as a package.
    const auto [validate, package]{m_txdl->ReceivedTx(1, parent)};
    // The parent has already failed alone, so it is not to be validated by itself again; the
    // package takes the place of a single validation.
    EXPECT_FALSE(validate);
    ASSERT_TRUE(package);
    EXPECT_EQ(package->m_txs, (std::vector{parent, child}));
    EXPECT_EQ(package->m_senders, (std::vector<NodeId>{1, 1}));
    EXPECT_EQ(package->ToString(), "parent " + parent->GetHash().ToString() + " (wtxid=" +
                                       parent->GetWtxid().ToString() + ", sender=1) + child " +
                                       child->GetHash().ToString() + " (wtxid=" + child->GetWtxid().ToString() +
                                       ", sender=1)");
    EXPECT_TRUE(Logged("in reconsiderable rejects, looking for child in orphanage"));
    // A rejected package is not offered again.
    m_txdl->MempoolRejectedPackage(package->m_txs);
    // The package is remembered as a whole. The parent is still reconsiderable, so without that
    // record the same pair would be offered on each arrival.
    EXPECT_FALSE(m_txdl->ReceivedTx(1, parent).second);
    const RejectedTxTodo again{
        m_txdl->MempoolRejectedTx(parent, StateOf(TxValidationResult::TX_RECONSIDERABLE), 1, true)};
    // A failed validation looks for a child just as a repeated arrival does, so it has to respect
    // the rejected package too.
    EXPECT_FALSE(again.m_package);
}

/** Random sequences of the public calls, ending with every peer gone: the manager's fatal assertions about empty
 *  peers and an empty manager hold after any sequence, and the orphanage's and tracker's own checks after every
 *  call. */
TEST_F(TxDownloadManagerTest, RandomCallSequencesLeaveNothingBehind)
{
    // The ten runs of 600 calls need no log checks, and their messages would only pile up.
    m_logger.DisableCategoryFlags(VNLog::ALL);
    // Missing inputs are listed twice, so that two of seven rejections try to make an orphan.
    const std::vector<TxValidationResult> results{
        TxValidationResult::TX_MISSING_INPUTS,      TxValidationResult::TX_MISSING_INPUTS,
        TxValidationResult::TX_RECONSIDERABLE,      TxValidationResult::TX_CONSENSUS,
        TxValidationResult::TX_WITNESS_STRIPPED,    TxValidationResult::TX_INPUTS_NOT_STANDARD,
        TxValidationResult::TX_MEMPOOL_POLICY,
    };
    for (uint64_t seed = 0; seed < 10; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        FastRandomContext rng{SeedOf(seed)};
        // The manager gets a generator of its own, so the sequence of calls does not depend on how
        // many numbers the manager draws. Seeds 1000 to 1009 do not overlap with 0 to 9.
        FastRandomContext manager_rng{SeedOf(seed + 1000)};
        // Even seeds run the manager in its deterministic mode, odd ones do not.
        TxDownloadManagerImpl txdl{TxDownloadSettings{*m_pool, manager_rng, 20, seed % 2 == 0}};
        std::vector<CTransactionRef> txs;
        std::set<NodeId> connected;
        NodeId next_peer{0};
        std::chrono::microseconds now{m_now};
        for (int step = 0; step < 600; ++step) {
            // With nobody connected the calls still go out, for the id -1 that never connects. The
            // manager has to ignore them, which is asserted at the end of the run.
            const NodeId peer{connected.empty() ? NodeId{-1} : *std::next(connected.begin(),
                                                                           rng.NextBelow(connected.size()))};
            const CTransactionRef some_tx{txs.empty() ? nullptr : txs[rng.NextBelow(txs.size())]};
            switch (rng.NextBelow(12)) {
            case 0:
                // Ids are handed out once and never reused, so the manager must not hold anything
                // for this one yet.
                txdl.AssertPeerEmpty(next_peer);
                txdl.PeerConnected(next_peer, {rng.NextBelow(2) == 1, rng.NextBelow(4) == 0, rng.NextBelow(2) == 1});
                connected.insert(next_peer++);
                break;
            case 1:
                txdl.PeerDisconnected(peer);
                txdl.AssertPeerEmpty(peer);
                // The manager has dropped the peer, and the set must follow, or later steps would
                // treat it as connected. For -1 this erases nothing.
                connected.erase(peer);
                break;
            case 2: {
                // A new transaction, spending an earlier one or an unknown coin.
                std::vector<COutPoint> prevouts{COutPoint{Txid::FromUint256(RandomHash(rng)), 0}};
                // Spending an earlier transaction gives children whose parents may be rejected,
                // accepted or orphans themselves. Output 0 exists, because each transaction has
                // one or two outputs.
                if (some_tx && rng.NextBelow(2)) prevouts.emplace_back(some_tx->GetHash(), 0);
                txs.push_back(SpendingTx(prevouts, 1 + rng.NextBelow(2), rng.NextBelow(2) * 8));
                txdl.OnTxAnnouncement(peer, rng.NextBelow(2) ? GenTxid::Wtxid(txs.back()->GetWtxid())
                                                             : GenTxid::Txid(txs.back()->GetHash()), now);
                break;
            }
            case 3:
                if (some_tx) txdl.OnTxAnnouncement(peer, GenTxid::Wtxid(some_tx->GetWtxid()), now);
                break;
            case 4:
                // Time only moves forward, by less than 20 s a step. The mocked clock follows in
                // whole seconds, so it can lag up to a second behind the time passed in.
                now += std::chrono::microseconds{rng.NextBelow(20'000'000)};
                SetMockTime(std::chrono::duration_cast<std::chrono::seconds>(now));
                txdl.GetRequestsToSend(peer, now);
                break;
            case 5:
                if (some_tx) txdl.OnNotFound(peer, {some_tx->GetHash().ToUint256(), some_tx->GetWtxid().ToUint256()});
                break;
            case 6:
                if (some_tx) txdl.ReceivedTx(peer, some_tx);
                break;
            case 7:
                if (some_tx) txdl.MempoolAcceptedTx(some_tx);
                break;
            case 8:
                if (some_tx) {
                    const RejectedTxTodo todo{txdl.MempoolRejectedTx(
                        some_tx, StateOf(results[rng.NextBelow(results.size())]), peer, rng.NextBelow(4) != 0)};
                    // Treats an offered package as failed at once, so that later steps meet
                    // rejected packages as well.
                    if (todo.m_package) txdl.MempoolRejectedPackage(todo.m_package->m_txs);
                }
                break;
            case 9:
                if (const CTransactionRef orphan{txdl.NextOrphanToReconsider(peer)}) {
                    // Passes false as a retry does: the orphan came out of the orphanage's work
                    // and is not new.
                    txdl.MempoolRejectedTx(orphan, StateOf(TxValidationResult::TX_MISSING_INPUTS), peer, false);
                }
                break;
            case 10: {
                CBlock block;
                // The block may be empty, which has to be handled like any other.
                if (some_tx) block.vtx.push_back(some_tx);
                txdl.OnBlockConnected(block);
                if (rng.NextBelow(3) == 0) txdl.OnBlockDisconnected();
                break;
            }
            case 11:
                if (rng.NextBelow(2)) {
                    txdl.OnTipChanged();
                } else {
                    // Draws 0 to 29, so a limit that allows no orphans at all is covered too.
                    txdl.SetOrphanLimit(static_cast<uint32_t>(rng.NextBelow(30)));
                }
                break;
            }
            // No limit set during the run exceeds 29, so a larger orphanage would mean that a
            // limit was not enforced.
            EXPECT_LE(txdl.ListOrphans().size(), 30u);
            txdl.m_txrequest.CheckConsistency();
            txdl.m_orphanage.SanityCheck();
        }
        for (const NodeId peer : connected) {
            // Changes only the manager and not the set being walked, so the loop stays valid.
            txdl.PeerDisconnected(peer);
            txdl.AssertPeerEmpty(peer);
        }
        txdl.AssertPeerEmpty(-1); // calls made while nobody was connected store nothing
        // Holds only after the last peer has been disconnected, so it has to come after the loop.
        txdl.AssertEmpty();
        EXPECT_TRUE(txdl.ListOrphans().empty());
    }
}

} // namespace
