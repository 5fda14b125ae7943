// Transaction relay in the peer manager: "tx" receipt with its refusals, the force-relay branch, packages and
// orphans; the queueing of announcements, the extra-transaction ring; the trickle, the fee filter, and the
// "mempool" and bloom filter requests. Over a regtest chain with mature coins, out of initial sync.

#include <peerman/peerman_fixture.h>

#include <bloom.h>
#include <consensus/amount.h>
#include <core_memusage.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <util/regtest_chain.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace peerman_test;
using regtest_chain::OutputOf;
using regtest_chain::SignedSpend;
using regtest_chain::SpendKey;
using regtest_chain::Utxo;

/** 110 old regtest blocks paying to one key, built once for every test (building them is most of the cost). */
struct TxrelaySharedChain {
    // Members are initialised in declaration order: the builder needs the parameters and the key's
    // script, and the blocks come from the builder. Moving one of these lines above what it uses
    // would read an unbuilt member.
    std::unique_ptr<const CChainParams> params{CChainParams::CreateRegtest({})};
    SpendKey key{SpendKey::Ecdsa(7)};
    regtest_chain::ChainBuilder builder{*params, key.Script()};
    std::vector<std::shared_ptr<const CBlock>> blocks{builder.Extend(builder.GenesisHash(), 110)};

    // The chain is built on the first call and kept until the process ends, so the tests share one
    // copy. They only read `blocks` and replay it into their own chain state; a test that altered
    // it would change what later tests see.
    static TxrelaySharedChain& Get()
    {
        static TxrelaySharedChain chain;
        return chain;
    }
};

/** A peer manager over the shared chain of 110 blocks, still in initial sync; LeaveInitialSync adds a fresh block.
 *  The coinbases of the first ten blocks are mature and pay to m_key. */
class TxRelayTest : public PeermanFixture
{
protected:
    TxrelaySharedChain& m_chain{TxrelaySharedChain::Get()};
    SpendKey m_key{m_chain.key};
    SpendKey m_other{SpendKey::Ecdsa(8)};
    // Output 0 of the coinbase of each connected block, in the order of connection: the entry for
    // height h sits at index h - 1. Connect(block) keeps it in step with the chain.
    std::vector<Utxo> m_coinbases;
    // Hash of the block connected last, on which LeaveInitialSync builds the next one.
    uint256 m_tip;

    void SetUp() override
    {
        PeermanFixture::SetUp();
        // Most tests check log lines of these categories, which have to be on before the first
        // message is handled.
        for (const auto category : {VNLog::MEMPOOL, VNLog::MEMPOOLREJ, VNLog::TXPACKAGES}) {
            m_logger.EnableCategoryFlags(category);
        }
        for (const auto& block : m_chain.blocks) Connect(block);
        // The shared blocks carry old times, so even with all 110 connected the node counts as
        // syncing. A test that needs transactions accepted has to call LeaveInitialSync first.
        ASSERT_TRUE(m_chainman->InInitialSync());
    }

    // Feeds one block through full processing and records its coinbase and hash. The overload that
    // takes a connection type is unrelated: it makes a peer. A failed ASSERT leaves only this
    // helper, and the caller goes on.
    void Connect(const std::shared_ptr<const CBlock>& block)
    {
        bool new_block{false};
        ASSERT_TRUE(m_chainman->ProcessNewBlock(block, true, true, &new_block));
        m_coinbases.push_back(OutputOf(*block->vtx[0], 0, m_key));
        m_tip = GetBlockIdentity(*block);
    }
    /** Connects a block timed now, which ends initial sync. */
    void LeaveInitialSync()
    {
        regtest_chain::BlockSpec spec;
        spec.time = uint32_t(GetTime<std::chrono::seconds>().count());
        // Building on m_tip places the block on whatever this test connected last. Its coinbase
        // joins m_coinbases too, but is far too young to spend.
        Connect(m_chain.builder.Build(m_tip, spec));
        ASSERT_FALSE(m_chainman->InInitialSync());
    }

    // Heights count from 1: Mature(1) is m_coinbases[0]. Height 0 wraps to a huge index and makes
    // at() throw. Maturity itself is not checked, so callers must stay within the first ten
    // heights.
    const Utxo& Mature(int height) const { return m_coinbases.at(height - 1); }

    // Spends one coin into equal outputs and gives the rounding remainder to the last, so the fee
    // is exact. With a value of 1,000, a fee of 10 and 4 outputs, each gets 990 / 4 = 247 and the
    // last 247 + 2 = 249. `outputs` must be at least 1, as it is a divisor.
    static CMutableTransaction Pay(const Utxo& in, CAmount fee, const SpendKey& to, size_t outputs = 1)
    {
        std::vector<CTxOut> outs;
        const CAmount each{(in.output.nValue - fee) / CAmount(outputs)};
        for (size_t i = 0; i < outputs; ++i) outs.emplace_back(each, to.Script());
        outs.back().nValue += in.output.nValue - fee - each * CAmount(outputs);
        return SignedSpend({in}, outs);
    }

    /** An inbound peer that finished its handshake (by wtxid or by txid) and got its first send pass. */
    CNode& RelayPeer(bool wtxid = true, NetPermissionFlags perms = NetPermissionFlags::None,
                     ConnectionType type = ConnectionType::INBOUND)
    {
        // The last octet follows the number of nodes held, so peers added one after another in a
        // test get different addresses.
        CNode& node{AddNode(type, PeermanTestService("1.2.3." + std::to_string(m_nodes.size() + 1), 8333), perms)};
        // Announcing by wtxid takes protocol version 70016 and a "wtxidrelay" sent between
        // "version" and "verack". A peer at 70015 that sends none is served by txid.
        ReceiveVersion(node, wtxid ? PROTOCOL_VERSION : 70015);
        if (wtxid) Receive(node, NetMsgType::WTXIDRELAY);
        Receive(node, NetMsgType::VERACK);
        EXPECT_TRUE(node.m_handshake_done);
        // This first pass sets the announcement timer; while that is zero, no transaction is
        // queued for the peer. What the pass sent is then dropped, so a test sees only later
        // messages.
        m_peerman->SendMessages(node);
        Sent(node);
        return node;
    }

    /** Drops every peer and builds the manager again, in blocks-only mode or not. */
    void Restart(bool blocks_only)
    {
        // Peers have to be finalised while the manager that knows them still exists. Chain and
        // mempool are not rebuilt, so transactions accepted before a restart are still in the pool
        // after it.
        FinalizeAll();
        PeerManager::Options opts;
        opts.blocks_only = blocks_only;
        MakePeerManager(opts);
    }

    /** A connection of the type taken through "version" and "verack" (an outbound one gets our "version" first),
     *  with what was sent to it dropped. */
    CNode& Connect(ConnectionType type, NetPermissionFlags perms, int32_t version = PROTOCOL_VERSION)
    {
        CNode& node{AddNode(type, PeermanTestService("1.2.3.4", 8333), perms)};
        // Lets an outbound connection send our "version" before the peer's arrives. Unlike
        // RelayPeer, no send pass follows "verack", so the test's own SendMessages call is the
        // first one after the handshake.
        m_peerman->SendMessages(node);
        ReceiveVersion(node, version);
        Receive(node, NetMsgType::VERACK);
        Sent(node);
        return node;
    }

    void SendTx(CNode& node, const CMutableTransaction& mtx)
    {
        // The witness is serialised too, so a test that alters only a signature really delivers
        // the altered form.
        Receive(node, NetMsgType::TX, TX_PARAMS_WITNESS(CTransaction{mtx}));
    }

    PeerRef PeerOf(const CNode& node) { return m_peerman->GetPeerRef(node.GetId()); }

    // Returns a copy taken under the announce lock. A peer without relay state also gives an empty
    // set, so an empty result alone does not show that the peer takes announcements.
    std::set<uint256> Queue(const CNode& node)
    {
        TxAnnounceState* relay{PeerOf(node)->TxRelayState()};
        if (!relay) return {};
        std::lock_guard<std::recursive_mutex> lock(relay->m_tx_announce_mutex);
        return relay->m_tx_announce_queue;
    }
    // Replaces the whole queue, bypassing the checks made when a transaction is relayed, so a test
    // can plant hashes the pool does not hold. The peer must have relay state: the pointer is used
    // unchecked.
    void SetQueue(const CNode& node, const std::set<uint256>& hashes)
    {
        TxAnnounceState* relay{PeerOf(node)->TxRelayState()};
        std::lock_guard<std::recursive_mutex> lock(relay->m_tx_announce_mutex);
        relay->m_tx_announce_queue = hashes;
    }

    bool InPool(const CMutableTransaction& mtx) const
    {
        // The lookup goes by txid, which does not cover the witness: a transaction with an altered
        // signature is found under the same id as its intact form.
        return m_pool->exists(GenTxid::Txid(CTransaction{mtx}.GetHash()));
    }
    bool Misbehaved(const CNode& node)
    {
        PeerRef peer{PeerOf(node)};
        std::lock_guard<std::mutex> lock(peer->m_misbehaviour_mutex);
        // Reads the pending flag and not m_disconnect, so a test can tell a penalty from a plain
        // disconnect. The flag is set at once, while the disconnect that follows from it comes
        // later.
        return peer->m_discourage_pending;
    }
    bool Orphaned(const CMutableTransaction& mtx)
    {
        const Txid txid{CTransaction{mtx}.GetHash()};
        const auto orphans{m_peerman->ListOrphanTransactions()};
        return std::any_of(orphans.begin(), orphans.end(),
                           [&](const TxOrphanage::OrphanInfo& o) { return o.tx->GetHash() == txid; });
    }

    /** The entries of the last "inv" queued for the node. */
    static std::vector<CInv> LastInv(CNode& node)
    {
        const std::vector<unsigned char> payload{LastPayload(node, NetMsgType::INV)};
        std::vector<CInv> inv;
        // No "inv" sent gives an empty list instead of a failed read on an empty payload.
        if (payload.empty()) return inv;
        SpanReader{payload} >> inv;
        return inv;
    }

    /** Line index of the first captured line holding `text`, or the count of lines. */
    size_t LineOf(const std::string& text) const
    {
        // A text that is not found gives m_lines.size(), so callers check the result against the
        // size before comparing two positions.
        const auto it{std::find_if(m_lines.begin(), m_lines.end(),
                                   [&](const std::string& line) { return line.find(text) != std::string::npos; })};
        return size_t(it - m_lines.begin());
    }
};

TEST_F(TxRelayTest, TransactionsFromConnectionsThatMayNotSendThemDisconnectEvenWhenValid)
{
    LeaveInitialSync();
    // The spends are valid in each row, so where `refused` is set the kind of connection is the
    // only reason to keep the transaction out. The two blocks-only rows differ just in the relay
    // permission, which lifts the refusal.
    struct Case {
        const char* name;
        ConnectionType type;
        NetPermissionFlags perms;
        bool blocks_only;
        bool refused;
    };
    const std::vector<Case> cases{
        {"block-relay-only", ConnectionType::BLOCK_RELAY, NetPermissionFlags::None, false, true},
        {"feeler", ConnectionType::FEELER, NetPermissionFlags::None, false, true},
        {"blocks-only, no relay permission", ConnectionType::INBOUND, NetPermissionFlags::None, true, true},
        {"blocks-only, relay permission", ConnectionType::INBOUND, NetPermissionFlags::Relay, true, false},
        {"inbound full relay", ConnectionType::INBOUND, NetPermissionFlags::None, false, false},
    };
    // The mempool outlives Restart, so each row spends a coinbase of its own. Reusing one would
    // meet the spend accepted for an earlier row and fail for another reason.
    int coin{1};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Restart(c.blocks_only);
        m_lines.clear();
        CNode& node{Connect(c.type, c.perms)};
        node.m_disconnect = false; // a feeler is let go after "version"; the refusal must come on its own
        const CMutableTransaction spend{Pay(Mature(coin++), 20'000, m_other)};
        SendTx(node, spend);
        EXPECT_EQ(Logged("transaction sent in violation of protocol, disconnecting peer="), c.refused);
        EXPECT_EQ(node.m_disconnect.load(), c.refused);
        EXPECT_EQ(InPool(spend), !c.refused);
        // A refusal cuts the connection but does not count as misbehaviour.
        EXPECT_FALSE(Misbehaved(node));
    }
}

TEST_F(TxRelayTest, TransactionsDuringInitialSyncAreDroppedWithoutPenalty)
{
    CNode& node{RelayPeer()};
    const CMutableTransaction spend{Pay(Mature(1), 20'000, m_other)};
    SendTx(node, spend);
    EXPECT_FALSE(InPool(spend));
    EXPECT_FALSE(node.m_disconnect);
    EXPECT_FALSE(Misbehaved(node));
    // Without this line the transaction was dropped before validation, not validated and then
    // rejected.
    EXPECT_FALSE(Logged("was not accepted"));
}

TEST_F(TxRelayTest, AcceptedTransactionsAreQueuedByTheIdEachPeerNegotiated)
{
    LeaveInitialSync();
    CNode& sender{RelayPeer(true)};
    CNode& by_wtxid{RelayPeer(true)};
    CNode& by_txid{RelayPeer(false)};
    // Handshake over, but no send pass yet: its announcement timer is still zero.
    CNode& fresh{AddNode(ConnectionType::INBOUND, PeermanTestService("5.6.7.8", 8333))};
    Handshake(fresh);

    const CMutableTransaction mtx{Pay(Mature(1), 20'000, m_other)};
    const CTransaction tx{mtx};
    SendTx(sender, mtx);
    // The queue checks below mean something only if the transaction was accepted, so the test
    // stops here otherwise.
    ASSERT_TRUE(InPool(mtx));
    EXPECT_TRUE(Logged("AcceptToMemoryPool: peer=" + std::to_string(sender.GetId()) + ": accepted " +
                       tx.GetHash().ToString() + " (wtxid=" + tx.GetWtxid().ToString() + ") (poolsz 1 txn"));
    EXPECT_EQ(Queue(by_wtxid), std::set<uint256>{tx.GetWtxid().ToUint256()});
    EXPECT_EQ(Queue(by_txid), std::set<uint256>{tx.GetHash().ToUint256()});
    EXPECT_TRUE(Queue(sender).empty()); // it sent the transaction, so it knows it
    // This peer's timer is still zero, as it had no send pass after its handshake, and that keeps
    // the transaction out of its queue.
    EXPECT_TRUE(Queue(fresh).empty());
    // The time of the last transaction is recorded for the connection that delivered it, not for
    // those it is announced to.
    EXPECT_GT(sender.m_last_tx_time.load(), 0);
    EXPECT_EQ(by_txid.m_last_tx_time.load(), 0);

    // The trickle sends each its form, and the entry types say which.
    SetMockTime(GetTime<std::chrono::seconds>() + std::chrono::minutes{1});
    // The clock was moved a minute ahead because announcements wait for a time drawn beforehand;
    // at the old time the queue could stay untouched.
    m_peerman->SendMessages(by_wtxid);
    m_peerman->SendMessages(by_txid);
    EXPECT_EQ(LastInv(by_wtxid), (std::vector<CInv>{CInv{INV_WTX, tx.GetWtxid().ToUint256()}}));
    EXPECT_EQ(LastInv(by_txid), (std::vector<CInv>{CInv{INV_TX, tx.GetHash().ToUint256()}}));
    EXPECT_TRUE(Queue(by_wtxid).empty());
}

TEST_F(TxRelayTest, ForceRelayPeersHaveInMempoolTransactionsAnnouncedAgain)
{
    LeaveInitialSync();
    CNode& forcer{RelayPeer(true, NetPermissionFlags::ForceRelay)};
    CNode& other{RelayPeer(true)};
    const CMutableTransaction mtx{Pay(Mature(1), 20'000, m_other)};
    const CTransaction tx{mtx};
    SendTx(forcer, mtx);
    ASSERT_TRUE(InPool(mtx));
    // Accepting the transaction has already queued it here. Emptying the queue makes sure that an
    // entry found later comes from the forced relay.
    SetQueue(other, {});
    m_peerman->MarkTxKnown(*PeerOf(other), uint256{}); // unrelated: the filter does not know the transaction

    // The same transaction again: it is in the pool already, so an ordinary sender would cause no
    // new announcement, but the permission has it queued for the others once more.
    SendTx(forcer, mtx);
    EXPECT_TRUE(Logged("Force relaying tx " + tx.GetHash().ToString() + " (wtxid=" + tx.GetWtxid().ToString() +
                       ") from peer=" + std::to_string(forcer.GetId())));
    EXPECT_EQ(Queue(other), std::set<uint256>{tx.GetWtxid().ToUint256()});

    // A recently rejected one (its signature altered) is not in the mempool: only logged.
    CMutableTransaction bad{Pay(Mature(2), 20'000, m_other)};
    // One flipped bit spoils the signature and changes the wtxid, while the txid stays as it was.
    bad.vin[0].scriptWitness.stack[0][10] ^= 0x01;
    SendTx(forcer, bad);
    ASSERT_FALSE(InPool(bad));
    SetQueue(other, {});
    // The first delivery was validated and remembered as rejected. This second one takes the
    // branch for known transactions, where the permission could force a relay but the pool lacks
    // the transaction.
    SendTx(forcer, bad);
    const CTransaction bad_tx{bad};
    EXPECT_TRUE(Logged("Not relaying non-mempool transaction " + bad_tx.GetHash().ToString() + " (wtxid=" +
                       bad_tx.GetWtxid().ToString() + ") from forcerelay peer=" + std::to_string(forcer.GetId())));
    EXPECT_TRUE(Queue(other).empty());
    EXPECT_FALSE(forcer.m_disconnect);
    EXPECT_FALSE(Misbehaved(forcer));
}

TEST_F(TxRelayTest, RejectedTransactionsNeverPenaliseTheirSender)
{
    LeaveInitialSync();
    CNode& node{RelayPeer()};
    CMutableTransaction bad{Pay(Mature(1), 20'000, m_other)};
    bad.vin[0].scriptWitness.stack[0][10] ^= 0x01;
    SendTx(node, bad);
    const CTransaction tx{bad};
    EXPECT_TRUE(Logged(tx.GetHash().ToString() + " (wtxid=" + tx.GetWtxid().ToString() + ") from peer=" +
                       std::to_string(node.GetId()) + " was not accepted: "));
    // With a fee of 0 the output equals the input, and one more unit makes it overspend by 1. The
    // spend is signed again with the changed output, so the amount is what fails and not the
    // signature.
    CMutableTransaction overspend{Pay(Mature(2), 0, m_other)};
    overspend.vout[0].nValue += 1;
    SendTx(node, SignedSpend({Mature(2)}, overspend.vout));
    EXPECT_FALSE(node.m_disconnect);
    EXPECT_FALSE(Misbehaved(node));
    // Misbehaviour is first only marked as pending, so a send pass is run to show that no
    // disconnect follows later.
    m_peerman->SendMessages(node);
    EXPECT_FALSE(node.m_disconnect);
}

TEST_F(TxRelayTest, OrphansStillMissingInputsArePassedOverForTheNextOne)
{
    LeaveInitialSync();
    // The children come from one peer and the parents from another. The work of reconsidering an
    // orphan falls to the peer that sent the orphan, so ProcessOrphanTx is called for `announcer`
    // throughout.
    CNode& announcer{RelayPeer()};
    CNode& helper{RelayPeer()};
    // Child one spends three parents, child two one; the work queue goes by wtxid, so child one is made to come
    // first.
    std::vector<CMutableTransaction> parents;
    for (int i = 1; i <= 4; ++i) parents.push_back(Pay(Mature(i), 20'000, m_key));
    const auto out_of = [&](size_t i) { return OutputOf(CTransaction{parents[i]}, 0, m_key); };
    const CMutableTransaction child_two{SignedSpend({out_of(3)}, m_other, 30'000)};
    CMutableTransaction child_one;
    // Each step raises the fee by 1, which changes the output and with it the wtxid, until child
    // one sorts below child two.
    for (CAmount fee = 30'000;; ++fee) {
        child_one = SignedSpend({out_of(0), out_of(1), out_of(2)}, m_other, fee);
        if (CTransaction{child_one}.GetWtxid() < CTransaction{child_two}.GetWtxid()) break;
    }
    SendTx(announcer, child_one);
    SendTx(announcer, child_two);
    EXPECT_TRUE(Logged("stored orphan tx " + CTransaction{child_one}.GetHash().ToString()));
    // Both have to be stored before a parent arrives, since it is the parent's acceptance that
    // queues its waiting children.
    ASSERT_TRUE(Orphaned(child_one));
    ASSERT_TRUE(Orphaned(child_two));
    Peer& peer{*PeerOf(announcer)};
    EXPECT_FALSE(m_peerman->ProcessOrphanTx(peer)); // no work yet

    // Child one is all the work there is and still lacks inputs: the call finishes nothing.
    SendTx(helper, parents[0]);
    // The first parent queued child one, but parents two and three are missing. It is taken off
    // the work queue yet stays in the orphanage, and false says that no orphan was settled.
    EXPECT_FALSE(m_peerman->ProcessOrphanTx(peer));
    EXPECT_TRUE(Orphaned(child_one));

    // Both queued: child one is passed over and child two accepted in the same call.
    SendTx(helper, parents[1]);
    // The second parent queues child one again, though parent three is still missing, and the
    // fourth parent queues child two, which then has all it needs.
    SendTx(helper, parents[3]);
    // Cleared so that the log checks below see only what this one call writes.
    m_lines.clear();
    EXPECT_TRUE(m_peerman->ProcessOrphanTx(peer));
    EXPECT_TRUE(InPool(child_two));
    EXPECT_TRUE(Logged("   accepted orphan tx " + CTransaction{child_two}.GetHash().ToString()));
    EXPECT_FALSE(Logged("invalid orphan tx"));
    EXPECT_TRUE(Orphaned(child_one));
    // Child one is still an orphan but no longer queued as work; only a further parent can bring
    // it back.
    EXPECT_FALSE(m_peerman->ProcessOrphanTx(peer));

    // The last missing parent queues child one a third time, and now it can be accepted.
    SendTx(helper, parents[2]);
    EXPECT_TRUE(m_peerman->ProcessOrphanTx(peer));
    EXPECT_TRUE(InPool(child_one));
    EXPECT_FALSE(Orphaned(child_one));
    EXPECT_FALSE(Misbehaved(announcer));
}

TEST_F(TxRelayTest, AnOrphanChildPaysForItsParentThroughAPackage)
{
    LeaveInitialSync();
    CNode& node{RelayPeer()};
    CNode& other{RelayPeer()};
    {
        std::lock_guard<std::recursive_mutex> lock(m_pool->cs_mempool);
        // 5,000 per 1,000 vbytes is 5 per vbyte. The parent's fee of 20 would pay for 4 vbytes,
        // while the 50,020 of parent and child together pay for 10,004.
        m_pool->BumpRollingMinFeeRate(CFeeRate{5'000});
    }
    const CMutableTransaction parent{Pay(Mature(1), 20, m_key)}; // below the mempool's minimum on its own
    const CMutableTransaction child{SignedSpend({OutputOf(CTransaction{parent}, 0, m_key)}, m_other, 50'000)};
    SendTx(node, child);
    // The child goes first so that it is waiting in the orphanage when the parent fails on its
    // fee; only then is there a pair to try as a package.
    ASSERT_TRUE(Orphaned(child));
    SendTx(node, parent);
    EXPECT_TRUE(Logged("mempool min fee not met"));
    EXPECT_TRUE(InPool(parent));
    EXPECT_TRUE(InPool(child));
    EXPECT_TRUE(Logged("package evaluation for "));
    EXPECT_TRUE(Logged(": package accepted"));
    // Acceptance as a package announces both members to the other peer, just as if each had come
    // in alone.
    EXPECT_EQ(Queue(other), (std::set<uint256>{CTransaction{parent}.GetWtxid().ToUint256(),
                                               CTransaction{child}.GetWtxid().ToUint256()}));
}

TEST_F(TxRelayTest, AnInvalidChildIsProcessedBeforeItsValidParent)
{
    LeaveInitialSync();
    CNode& node{RelayPeer()};
    const CMutableTransaction parent{Pay(Mature(1), 20'000, m_key)};
    const CMutableTransaction child{SignedSpend({OutputOf(CTransaction{parent}, 0, m_key)}, m_other, 30'000)};
    SendTx(node, child);
    ASSERT_TRUE(Orphaned(child));
    const CTransactionRef parent_ref{MakeTransactionRef(parent)};
    const CTransactionRef child_ref{MakeTransactionRef(child)};
    // Parent first, then child, followed by the peer that sent each; here one peer sent both.
    node::PackageToValidate package{parent_ref, child_ref, node.GetId(), node.GetId()};

    std::list<CTransactionRef> none;
    // The outcome is assembled by hand: parent accepted, child invalid, package failed. No
    // validation runs, so the test looks only at the order in which HandlePackageResult deals with
    // the two.
    TxValidationState invalid;
    invalid.Invalid(TxValidationResult::TX_CONSENSUS, "bad-child");
    std::map<Wtxid, MempoolAcceptResult> results;
    results.emplace(parent_ref->GetWtxid(), MempoolAcceptResult::MakeAccepted(none, 100, 20'000, CFeeRate{1000}, {}));
    results.emplace(child_ref->GetWtxid(), MempoolAcceptResult::MakeRejected(invalid));
    PackageValidationState package_state;
    package_state.Invalid(PackageFailure::PACKAGE_FAILURE_TX, "transaction failed");
    m_lines.clear();
    m_peerman->HandlePackageResult(package, PackageAcceptResult{package_state, std::move(results)});

    const size_t rejected{LineOf(child_ref->GetHash().ToString() + " (wtxid=")};
    const size_t accepted{LineOf("accepted " + parent_ref->GetHash().ToString())};
    // Both lines must exist before their order is compared. If the acceptance were missing, its
    // index would be the line count and the comparison below would hold for nothing.
    ASSERT_LT(rejected, m_lines.size());
    ASSERT_LT(accepted, m_lines.size());
    EXPECT_LT(rejected, accepted);
    // The child left the orphanage before the parent's acceptance could make it work to reconsider.
    EXPECT_FALSE(Orphaned(child));
    // Had the parent been handled first, its acceptance would have queued the stored child as
    // work, and this call would have found it.
    EXPECT_FALSE(m_peerman->ProcessOrphanTx(*PeerOf(node)));
    EXPECT_FALSE(Misbehaved(node));
}

TEST_F(TxRelayTest, TheExtraTransactionRingHonoursItsSlotsAndItsByteCap)
{
    std::vector<CTransactionRef> txs;
    for (int i = 1; i <= 4; ++i) txs.push_back(MakeTransactionRef(Pay(Mature(i), 20'000, m_other)));
    const size_t usage{memusage::PartsDynamicUsage(*txs[0])};
    ASSERT_GT(usage, 0u);
    // Equal usage lets the byte caps below be written as whole transactions.
    for (const auto& tx : txs) ASSERT_EQ(memusage::PartsDynamicUsage(*tx), usage); // same shape

    struct Case {
        const char* name;
        uint32_t slots;
        uint64_t bytes;
        size_t inserts;
        std::vector<int> held; // indexes into txs by slot, -1 for an empty slot
    };
    // In the wrapping row, transaction 2 lands in slot 0 over transaction 0, leaving {2, 1}. In
    // the row capped at 2 * usage, the third insert brings the total to 3 * usage, so slot 0 is
    // emptied and transactions 1 and 2 stay in theirs. With a cap of usage - 1, each insert is
    // itself evicted again.
    const std::vector<Case> cases{
        {"disabled", 0, 1'000'000, 3, {}},
        {"room for all", 4, 1'000'000, 3, {0, 1, 2, -1}},
        {"the ring wraps over the oldest", 2, 1'000'000, 3, {2, 1}},
        {"the byte cap evicts from the oldest forward", 4, 2 * usage, 3, {-1, 1, 2, -1}},
        {"a cap below one transaction evicts everything, itself included", 3, usage - 1, 2, {-1, -1, -1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PeerManager::Options opts;
        opts.max_extra_txs = c.slots;
        opts.max_extra_txs_bytes = c.bytes;
        // A new manager starts with an empty ring. No peer has been added in this test, so none
        // has to be finalised first.
        MakePeerManager(opts);
        // The caller supplies the byte count that is charged to the ring for the transaction.
        for (size_t i = 0; i < c.inserts; ++i) m_peerman->AddToExtraTxPool(txs[i], usage);
        const auto& ring{m_peerman->ExtraTxs()};
        ASSERT_EQ(ring.size(), c.held.size());
        size_t held_count{0};
        for (size_t s = 0; s < ring.size(); ++s) {
            EXPECT_EQ(ring[s], c.held[s] < 0 ? nullptr : txs[c.held[s]]) << "slot " << s;
            held_count += ring[s] != nullptr;
        }
        // The running total must drop with each eviction or overwrite; if it drifted upwards, the
        // cap would later evict entries that still fit.
        EXPECT_EQ(m_peerman->ExtraTxsBytes(), held_count * usage);
    }
}

TEST_F(TxRelayTest, ReplacedTransactionsEnterTheRingUnlessItHasNoSlots)
{
    LeaveInitialSync();
    for (const uint32_t slots : {uint32_t{0}, uint32_t{8}}) {
        SCOPED_TRACE(slots);
        FinalizeAll();
        PeerManager::Options opts;
        opts.max_extra_txs = slots;
        MakePeerManager(opts);
        CNode& node{RelayPeer()};
        // The first round's replacement is still in the pool when the second manager starts, so
        // the second round needs another coin.
        const Utxo& coin{Mature(slots == 0 ? 1 : 2)};
        const CMutableTransaction original{Pay(coin, 20'000, m_other)};
        // It spends the same coin at ten times the fee, so the pool takes it in place of the
        // original, and the original is what goes into the ring.
        const CMutableTransaction replacement{Pay(coin, 200'000, m_key)};
        SendTx(node, original);
        SendTx(node, replacement);
        ASSERT_TRUE(InPool(replacement));
        const auto& ring{m_peerman->ExtraTxs()};
        if (slots == 0) {
            EXPECT_TRUE(ring.empty());
        } else {
            ASSERT_EQ(ring.size(), slots);
            // The ring belongs to a new manager, so its first entry is at slot 0.
            EXPECT_EQ(ring[0]->GetHash(), CTransaction{original}.GetHash());
        }
    }
}

TEST_F(TxRelayTest, TheTrickleAnnouncesParentsFirstWithinItsLimitAndDropsWhatIsFilteredOut)
{
    LeaveInitialSync();
    CNode& node{RelayPeer(false)};
    // 100 pool transactions: four fan-out parents with 24 children each (the most a parent may have in the pool).
    std::set<uint256> queue;
    std::set<CInv> parents;
    for (int f = 1; f <= 4; ++f) {
        const CMutableTransaction fan{Pay(Mature(f), 100'000, m_key, 24)};
        // Submitting directly to the chain state makes the pool's content independent of any peer;
        // the queue is then planted by SetQueue.
        ASSERT_EQ(m_chainman->SubmitTransaction(MakeTransactionRef(fan), false, {}).m_result_type,
                  MempoolAcceptResult::ResultType::ACCEPTED);
        queue.insert(CTransaction{fan}.GetHash().ToUint256());
        parents.emplace(INV_TX, CTransaction{fan}.GetHash().ToUint256());
        for (uint32_t n = 0; n < 24; ++n) {
            const CMutableTransaction child{SignedSpend({OutputOf(CTransaction{fan}, n, m_key)}, m_other, 10'000)};
            ASSERT_EQ(m_chainman->SubmitTransaction(MakeTransactionRef(child), false, {}).m_result_type,
                      MempoolAcceptResult::ResultType::ACCEPTED);
            queue.insert(CTransaction{child}.GetHash().ToUint256());
        }
    }
    ASSERT_EQ(m_pool->size(), 100u);
    // 2,400 hashes no longer in the pool: they go first and count for nothing.
    for (uint32_t i = 0; i < 2400; ++i) {
        uint256 h;
        // The low byte and the next one hold i, so the hashes are distinct: i = 300 gives 44 and
        // 1.
        h.data()[0] = uint8_t(i);
        h.data()[1] = uint8_t(i >> 8);
        h.data()[31] = 0xee;
        queue.insert(h);
    }
    ASSERT_EQ(queue.size(), 2500u);
    SetQueue(node, queue);
    SetMockTime(GetTime<std::chrono::seconds>() + std::chrono::minutes{1});
    m_peerman->SendMessages(node);
    const std::vector<CInv> inv{LastInv(node)};
    // The limit is worked out from all 2,500 waiting, those no longer in the pool included: 70 + 5
    // * 2 = 80. With only the 100 real ones counted it would be 70.
    ASSERT_EQ(inv.size(), 80u); // 70 + 5 per full thousand waiting
    // Compared as a set, because the four parents pay the same fee for the same shape and their
    // order among themselves is not the point.
    EXPECT_EQ(std::set<CInv>(inv.begin(), inv.begin() + 4), parents); // parents before their children
    // The 2,400 absent hashes are gone without using up the limit, and 80 of the 100 real ones
    // were announced, which leaves 20.
    EXPECT_EQ(Queue(node).size(), 20u);

    // A fee filter above every child's rate: none is announced, yet each leaves the queue.
    SetMockTime(GetTime<std::chrono::seconds>() + std::chrono::minutes{1});
    // The filter is a rate per 1,000 vbytes. At 1,000,000 a child's fee of 10,000 would pay for
    // only 10 vbytes, far less than its size.
    PeerOf(node)->TxRelayState()->m_peer_feefilter = 1'000'000;
    // Drops the earlier "inv", so the count below covers the next pass alone.
    Sent(node);
    m_peerman->SendMessages(node);
    EXPECT_TRUE(Queue(node).empty());
    const auto types{Sent(node)};
    EXPECT_EQ(std::count(types.begin(), types.end(), NetMsgType::INV), 0);
}

TEST_F(TxRelayTest, TheTrickleAnnouncesFewerAncestorsFirstThenTheHigherFeeRate)
{
    LeaveInitialSync();
    CNode& node{RelayPeer(false)};
    // Three parents of one size at three fee rates, and two children: the richest child still comes after every
    // parent, and the children follow their own rates, not their parents'.
    const CMutableTransaction low{Pay(Mature(1), 10'000, m_key, 2)};
    const CMutableTransaction high{Pay(Mature(2), 50'000, m_key, 2)};
    const CMutableTransaction mid{Pay(Mature(3), 30'000, m_key, 2)};
    // The rich child hangs on the cheapest parent and the poor child on the richest. Ordering
    // children by their parents' rates would therefore swap them and fail the test.
    const CMutableTransaction rich_child{SignedSpend({OutputOf(CTransaction{low}, 0, m_key)}, m_other, 200'000)};
    const CMutableTransaction poor_child{SignedSpend({OutputOf(CTransaction{high}, 1, m_key)}, m_other, 20'000)};
    std::set<uint256> queue;
    for (const auto* mtx : {&low, &high, &mid, &rich_child, &poor_child}) {
        ASSERT_EQ(m_chainman->SubmitTransaction(MakeTransactionRef(*mtx), false, {}).m_result_type,
                  MempoolAcceptResult::ResultType::ACCEPTED);
        queue.insert(CTransaction{*mtx}.GetHash().ToUint256());
    }
    SetQueue(node, queue);
    SetMockTime(GetTime<std::chrono::seconds>() + std::chrono::minutes{1});
    m_peerman->SendMessages(node);
    std::vector<CInv> expected;
    // The parents have no unconfirmed ancestor and go first, by fee: 50,000, 30,000, 10,000. The
    // children have one each and follow with 200,000, then 20,000.
    for (const auto* mtx : {&high, &mid, &low, &rich_child, &poor_child}) {
        expected.emplace_back(INV_TX, CTransaction{*mtx}.GetHash().ToUint256());
    }
    EXPECT_EQ(LastInv(node), expected);
    EXPECT_TRUE(Queue(node).empty());
}

TEST_F(TxRelayTest, TheTrickleWaitsForTheMempoolWithoutHoldingThePeersAnnounceLock)
{
    // Relaying a transaction takes the peer map's lock and then each announce lock, and a block connected under
    // the mempool lock reaches the peer map: a trickle that waited for the mempool holding the announce lock
    // would close that cycle.
    LeaveInitialSync();
    CNode& node{RelayPeer(false)};
    const CMutableTransaction tx{Pay(Mature(1), 50'000, m_other)};
    ASSERT_EQ(m_chainman->SubmitTransaction(MakeTransactionRef(tx), false, {}).m_result_type,
              MempoolAcceptResult::ResultType::ACCEPTED);
    const uint256 txid{CTransaction{tx}.GetHash().ToUint256()};
    SetQueue(node, {txid});
    SetMockTime(GetTime<std::chrono::seconds>() + std::chrono::minutes{1});
    TxAnnounceState& relay{*PeerOf(node)->TxRelayState()};
    std::chrono::microseconds drawn_before;
    {
        std::lock_guard<std::recursive_mutex> lock(relay.m_tx_announce_mutex);
        // Kept for comparison: a changed value later shows that the trickle has passed the point
        // where it draws its next time.
        drawn_before = relay.m_next_tx_announce_time;
    }
    // Must be taken before the thread starts, or the send pass could finish before there is
    // anything to wait for.
    std::unique_lock<std::recursive_mutex> pool_lock(m_pool->cs_mempool);
    std::thread sender{[&] { m_peerman->SendMessages(node); }};
    // Once the trickle has drawn its next time it needs the mempool, which this thread holds.
    bool free_while_waiting{false};
    // The steady clock runs on while the mock clock stands still. The limit turns a trickle that
    // never frees the lock into a failed check instead of a hang.
    const auto deadline{std::chrono::steady_clock::now() + std::chrono::seconds{10}};
    while (!free_while_waiting && std::chrono::steady_clock::now() < deadline) {
        // Only tried, not waited for: if the sender kept this lock while waiting for the mempool,
        // blocking here with the mempool held would deadlock the test.
        if (relay.m_tx_announce_mutex.try_lock()) {
            // Both have to hold at once: the lock was free and the new time was already drawn. A
            // free lock alone could just mean that the thread had not got there yet.
            free_while_waiting = relay.m_next_tx_announce_time != drawn_before;
            relay.m_tx_announce_mutex.unlock();
        }
        std::this_thread::yield();
    }
    // Has to come before join(), as the sender cannot finish while this thread holds the mempool.
    pool_lock.unlock();
    sender.join();
    EXPECT_TRUE(free_while_waiting);
    // Letting go of the announce lock in between must not lose the entry: it is still announced
    // once the mempool is free.
    EXPECT_EQ(LastInv(node), (std::vector<CInv>{CInv{INV_TX, txid}}));
}

TEST_F(TxRelayTest, AMempoolRequestAnnouncesThePoolAboveThePeersFeeFilter)
{
    LeaveInitialSync();
    CNode& node{RelayPeer(true, NetPermissionFlags::Mempool)};
    const CMutableTransaction cheap{Pay(Mature(1), 2'000, m_other)};
    const CMutableTransaction rich{Pay(Mature(2), 200'000, m_other)};
    for (const auto* mtx : {&cheap, &rich}) {
        ASSERT_EQ(m_chainman->SubmitTransaction(MakeTransactionRef(*mtx), false, {}).m_result_type,
                  MempoolAcceptResult::ResultType::ACCEPTED);
    }
    // At 100,000 per 1,000 vbytes, the fee of 2,000 would cover 20 vbytes and falls short, while
    // 200,000 covers 2,000 and passes.
    PeerOf(node)->TxRelayState()->m_peer_feefilter = 100'000;
    // The request only sets a flag on the peer; the answer goes out with the next trickle, which
    // is why the clock moves on before the send pass.
    Receive(node, NetMsgType::MEMPOOL);
    SetMockTime(GetTime<std::chrono::seconds>() + std::chrono::minutes{1});
    m_peerman->SendMessages(node);
    EXPECT_EQ(LastInv(node), (std::vector<CInv>{CInv{INV_WTX, CTransaction{rich}.GetWtxid().ToUint256()}}));
}

TEST_F(TxRelayTest, TheFeeFilterIsTheMaximumDuringInitialSyncAndTheRealOneAfter)
{
    CNode& node{AddNode(ConnectionType::INBOUND)};
    Handshake(node);
    // Gives the value of the last "feefilter", or -1 if there was none, and drops what was sent,
    // so each call reports only on the passes since the one before.
    const auto filter_of = [&]() {
        const std::vector<unsigned char> payload{LastPayload(node, NetMsgType::FEEFILTER)};
        CAmount value{-1};
        if (!payload.empty()) SpanReader{payload} >> value;
        Sent(node);
        return value;
    };
    m_peerman->SendMessages(node);
    const CAmount sent_in_sync{filter_of()};
    // The value sent is rounded to one of a row of steps, so the test checks a range instead of an
    // exact figure.
    EXPECT_GE(sent_in_sync, CAmount{9'000'000}); // the largest step
    EXPECT_LE(sent_in_sync, MAX_MONEY);
    m_peerman->SendMessages(node);
    EXPECT_EQ(filter_of(), -1); // not due again

    LeaveInitialSync();
    // The clock is not moved here: leaving initial sync makes the filter due at once, so that the
    // peer does not go on withholding transactions.
    m_peerman->SendMessages(node);
    // With an empty mempool there is no higher minimum, so the relay minimum is what the peer is
    // told.
    EXPECT_EQ(filter_of(), m_pool->GetOptions().relay_min_feerate.GetFeePerK());
}

TEST_F(TxRelayTest, TheFeeFilterIsNotSentWhereItMeansNothing)
{
    // Each refusing row differs from the first in a single field, so that field is what holds the
    // filter back. Version 70012 is one below 70013, the first to know "feefilter".
    struct Case {
        const char* name;
        bool blocks_only;
        NetPermissionFlags perms;
        ConnectionType type;
        int32_t version;
        bool sent;
    };
    const std::vector<Case> cases{
        {"inbound full relay", false, NetPermissionFlags::None, ConnectionType::INBOUND, PROTOCOL_VERSION, true},
        {"blocks-only", true, NetPermissionFlags::None, ConnectionType::INBOUND, PROTOCOL_VERSION, false},
        {"forcerelay", false, NetPermissionFlags::ForceRelay, ConnectionType::INBOUND, PROTOCOL_VERSION, false},
        {"block-relay-only", false, NetPermissionFlags::None, ConnectionType::BLOCK_RELAY, PROTOCOL_VERSION, false},
        {"version 70012", false, NetPermissionFlags::None, ConnectionType::INBOUND, 70012, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Restart(c.blocks_only);
        CNode& node{Connect(c.type, c.perms, c.version)};
        // The first pass after the handshake, in which the filter would be due; a row expecting
        // none therefore proves that it is withheld and not just late.
        m_peerman->SendMessages(node);
        const auto types{Sent(node)};
        EXPECT_EQ(std::count(types.begin(), types.end(), NetMsgType::FEEFILTER), c.sent ? 1 : 0);
    }
}

TEST_F(TxRelayTest, MempoolAndBloomFilterRequests)
{
    struct Case {
        const char* name;
        NetPermissionFlags perms;
        std::string type;
        std::vector<unsigned char> element; // for "filteradd"
        bool load_first;
        bool disconnect;
        bool misbehave;
        std::string log;
    };
    // MAX_PUSH_BYTES is 520, the largest element a filter may take, so the two elements lie on
    // either side of that limit.
    const std::vector<unsigned char> max_element(MAX_PUSH_BYTES, 0xab);
    const std::vector<unsigned char> long_element(MAX_PUSH_BYTES + 1, 0xab);
    const auto bloom{NetPermissionFlags::BloomFilter};
    const std::vector<Case> cases{
        {"mempool without bloom", NetPermissionFlags::None, NetMsgType::MEMPOOL, {}, false, true, false,
         "mempool request with bloom filters disabled, disconnecting peer="},
        {"mempool without bloom from noban", NetPermissionFlags::NoBan, NetMsgType::MEMPOOL, {}, false, false, false, ""},
        {"mempool with the mempool permission", NetPermissionFlags::Mempool, NetMsgType::MEMPOOL, {}, false, false,
         false, ""},
        {"filterload without bloom", NetPermissionFlags::None, NetMsgType::FILTERLOAD, {}, false, true, false,
         "filterload received despite not offering bloom services, disconnecting peer="},
        {"filteradd without bloom", NetPermissionFlags::None, NetMsgType::FILTERADD, max_element, false, true, false,
         "filteradd received despite not offering bloom services, disconnecting peer="},
        {"filterclear without bloom", NetPermissionFlags::None, NetMsgType::FILTERCLEAR, {}, false, true, false,
         "filterclear received despite not offering bloom services, disconnecting peer="},
        {"filteradd of 520 bytes", bloom, NetMsgType::FILTERADD, max_element, true, false, false, ""},
        {"filteradd of 521 bytes", bloom, NetMsgType::FILTERADD, long_element, true, false, true,
         "bad filteradd message"},
        {"filteradd without a filter", bloom, NetMsgType::FILTERADD, max_element, false, false, true,
         "bad filteradd message"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The manager is kept between rows; only the peers are dropped, as permissions belong to
        // the connection.
        FinalizeAll();
        m_lines.clear();
        CNode& node{RelayPeer(true, c.perms)};
        // "filteradd" needs a filter to add to. The row without one expects misbehaviour even
        // though its element has an allowed size.
        if (c.load_first) Receive(node, NetMsgType::FILTERLOAD, TxBloomFilter{100, 5, 1, 0});
        if (c.type == NetMsgType::FILTERADD) {
            Receive(node, c.type, c.element);
        } else if (c.type == NetMsgType::FILTERLOAD) {
            Receive(node, c.type, TxBloomFilter{100, 5, 1, 0});
        } else {
            Receive(node, c.type);
        }
        EXPECT_EQ(node.m_disconnect.load(), c.disconnect);
        // Rows with misbehaviour expect no disconnect, because the penalty is still only pending:
        // no send pass follows the message.
        EXPECT_EQ(Misbehaved(node), c.misbehave);
        if (!c.log.empty()) {
            EXPECT_TRUE(Logged(c.log));
        }
        if (c.type == NetMsgType::MEMPOOL) {
            TxAnnounceState* relay{PeerOf(node)->TxRelayState()};
            std::lock_guard<std::recursive_mutex> lock(relay->m_tx_announce_mutex);
            // The peer with only the no-ban permission stays connected, but its request is still
            // not recorded; just the mempool permission sets the flag here.
            EXPECT_EQ(relay->m_mempool_requested, !c.disconnect && c.perms == NetPermissionFlags::Mempool);
        }
    }
}

TEST_F(TxRelayTest, BloomFiltersTurnRelayOnAndOversizedOnesAreMisbehaviour)
{
    CNode& node{AddNode(ConnectionType::INBOUND, PeermanTestService("1.2.3.4", 8333), NetPermissionFlags::BloomFilter)};
    DataStream version{VersionPayload(PROTOCOL_VERSION, NODE_NETWORK, 77, /*relay=*/false)};
    // The message is handed over directly so that it can carry a payload with relay turned off.
    m_peerman->ProcessMessage(node, NetMsgType::VERSION, version, GetTime<std::chrono::microseconds>(), m_stop);
    Receive(node, NetMsgType::VERACK);
    TxAnnounceState* relay{PeerOf(node)->TxRelayState()};
    ASSERT_NE(relay, nullptr); // offered bloom: the record exists although the peer asked for no relay
    EXPECT_FALSE(node.m_relays_txs);

    Receive(node, NetMsgType::FILTERCLEAR); // without a previous filterload
    // Clearing the filter means "send me everything", so it turns relay on even for a peer that
    // had no filter and asked for no relay.
    EXPECT_TRUE(node.m_relays_txs);
    EXPECT_FALSE(node.m_bloom_filter_loaded);
    Receive(node, NetMsgType::FILTERLOAD, TxBloomFilter{100, 5, 1, 0});
    EXPECT_TRUE(node.m_bloom_filter_loaded);
    {
        std::lock_guard<std::recursive_mutex> lock(relay->m_filter_mutex);
        EXPECT_TRUE(relay->m_tx_relay_wanted);
        // The filter belongs to the peer's relay state and is guarded by m_filter_mutex, while the
        // flags on the connection are read without it.
        EXPECT_NE(relay->m_peer_bloom_filter, nullptr);
    }
    EXPECT_FALSE(Misbehaved(node));
    // A filter may hold 36,000 bytes at most, and this one is a single byte over.
    Receive(node, NetMsgType::FILTERLOAD, TxBloomFilter{36'001, 5, 1, 0});
    EXPECT_TRUE(Logged("too-large bloom filter"));
    EXPECT_TRUE(Misbehaved(node));
}

} // namespace
