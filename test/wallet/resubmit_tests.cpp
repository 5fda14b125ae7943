// Resubmission of a wallet's unconfirmed transactions to a real regtest node (chainstate, mempool and the chain
// interface, with a peer manager that records announcements): which records go, in what order, with or without
// relay, the 300-second window before the last tip update, and the 12-to-36-hour schedule of every loaded wallet.

#include <wallet/wallet.h>

#include <wallet/context.h>
#include <wallet/loaded_wallets.h>

#include <node_init/node_interfaces_fixture.h>
#include <util/inert_peerman.h>
#include <wallet/counting_chain.h>
#include <wallet/wallet_object_test_util.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

using namespace wallet;
using regtest_chain::OutputOf;
using regtest_chain::SignedSpend;
using regtest_chain::SpendKey;

namespace {

/** Remembers the transactions it is asked to announce. */
class AnnouncementRecorder : public InertPeerManager
{
public:
    explicit AnnouncementRecorder(std::vector<Txid>& announced) : m_announced{announced} {}
    void RelayTransactionInv(const Txid& txid, const Wtxid&) override { m_announced.push_back(txid); }

private:
    std::vector<Txid>& m_announced;
};

class ResubmitTest : public iface_test::NodeInterfacesTest
{
protected:
    void SetUp() override
    {
        NodeInterfacesTest::SetUp();
        ASSERT_TRUE(GetGlobalLogger().StartLogging());
        MakeChainstate();
        // The coinbases of the first ten blocks are mature.
        m_blocks = Mine(110);
        m_node.peerman = std::make_unique<AnnouncementRecorder>(m_announced);
        m_chain = interfaces::MakeChain(m_node);
        m_chain->flushValidationQueue();
        m_wallet = std::make_shared<CWallet>(m_chain.get(), "r", wallet_object_test::OpenSQLiteWallet(m_dir / "r"));
        m_wallet->m_broadcast_transactions = true;
        m_wallet->SetLastBlockProcessed(TipHeightNow(), TipHash());
    }

    void TearDown() override
    {
        SetMockTime(0);
        m_chain->flushValidationQueue();
        m_context.wallets.clear();
        m_wallet.reset();
        m_chain.reset();
        m_node.peerman.reset();
        NodeInterfacesTest::TearDown();
    }

    /** A mempool-valid spend of the coinbase of the block at index i of m_blocks. */
    CTransactionRef CoinbaseSpend(size_t i)
    {
        return MakeTransactionRef(SignedSpend({OutputOf(*m_blocks.at(i)->vtx[0], 0, m_miner)}, m_payee, 10'000));
    }

    CWalletTx& AddRecord(const CTransactionRef& tx, const TxState& state, int64_t order_pos, uint32_t received = 0)
    {
        return AddRecordTo(*m_wallet, tx, state, order_pos, received);
    }

    static CWalletTx& AddRecordTo(CWallet& wallet, const CTransactionRef& tx, const TxState& state, int64_t order_pos,
                                  uint32_t received)
    {
        std::lock_guard lock{wallet.m_wallet_mutex};
        EXPECT_TRUE(wallet.InsertLoadedTx(tx->GetHash(), [&](CWalletTx& wtx, bool) {
            wtx.tx = tx;
            wtx.m_state = state;
            wtx.m_order_pos = order_pos;
            wtx.m_time_received = received;
            // Payments the wallet made: those it sends again as their states change.
            wtx.m_from_me = true;
            return true;
        }));
        return wallet.mapWallet.at(tx->GetHash());
    }

    bool InPool(const CTransactionRef& tx) { return m_chain->mempoolContains(tx->GetHash()); }
    bool Announced(const CTransactionRef& tx)
    {
        return std::find(m_announced.begin(), m_announced.end(), tx->GetHash()) != m_announced.end();
    }
    long SubmitLine(const CTransactionRef& tx) { return LineIndex("Submitting wtx " + tx->GetHash().ToString()); }

    const SpendKey m_miner{SpendKey::Ecdsa(1)};
    const SpendKey m_payee{SpendKey::Ecdsa(2)};
    std::vector<iface_test::BlockPtr> m_blocks;
    std::vector<Txid> m_announced;
    std::unique_ptr<interfaces::Chain> m_chain;
    std::shared_ptr<CWallet> m_wallet;
    WalletContext m_context;
};

TEST_F(ResubmitTest, OnlyRecordsOutsideBlocksNotGivenUpAndWithoutMempoolConflictsGo)
{
    const uint256 block50{GetBlockIdentity(*m_blocks[50])};
    struct Row {
        const char* what;
        CTransactionRef tx;
        TxState state;
        bool conflicted_in_mempool;
        bool eligible;
    };
    const std::vector<Row> rows{
        {"inactive", CoinbaseSpend(0), TxStateInactive{}, false, true},
        {"marked in mempool", CoinbaseSpend(1), TxStateInMempool{}, false, true},
        {"unrecognised", CoinbaseSpend(2), TxStateUnrecognized{uint256::ONE, 7}, false, true},
        {"abandoned", CoinbaseSpend(3), TxStateInactive{/*abandoned=*/true}, false, false},
        {"mempool conflict", CoinbaseSpend(4), TxStateInactive{}, true, false},
        {"block conflicted", CoinbaseSpend(5), TxStateBlockConflicted{block50, 51}, false, false},
        {"confirmed", CoinbaseSpend(6), TxStateConfirmed{block50, 51, 1}, false, false},
        {"coinbase", m_blocks[90]->vtx[0], TxStateInactive{}, false, false},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        CWalletTx& wtx{AddRecord(rows[i].tx, rows[i].state, int64_t(i))};
        if (rows[i].conflicted_in_mempool) wtx.m_mempool_conflicts.insert(Txid::FromUint256(uint256::ONE));
    }

    m_wallet->ResubmitWalletTransactions(/*relay=*/true, /*force=*/true);
    for (const Row& row : rows) {
        // The node is asked only about eligible records; each is then in its pool, announced, and counted as in
        // the mempool by the wallet before the pool's notification arrives.
        EXPECT_EQ(SubmitLine(row.tx) >= 0, row.eligible) << row.what;
        EXPECT_EQ(InPool(row.tx), row.eligible) << row.what;
        EXPECT_EQ(Announced(row.tx), row.eligible) << row.what;
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        EXPECT_EQ(m_wallet->mapWallet.at(row.tx->GetHash()).InMempool(),
                  row.eligible || std::holds_alternative<TxStateInMempool>(row.state))
            << row.what;
    }
    EXPECT_GE(LineIndex("[r] ResubmitWalletTransactions: resubmit 3 unconfirmed transactions"), 0);
}

TEST_F(ResubmitTest, RecordsGoInOrderPositionOrder)
{
    const CTransactionRef parent{CoinbaseSpend(0)};
    const CTransactionRef child{
        MakeTransactionRef(SignedSpend({OutputOf(*parent, 0, m_payee)}, m_payee, 10'000))};
    AddRecord(child, TxStateInactive{}, 0);
    AddRecord(parent, TxStateInactive{}, 1);

    // The child comes first and finds its input missing; the parent goes in after it.
    m_wallet->ResubmitWalletTransactions(/*relay=*/true, /*force=*/true);
    ASSERT_GE(SubmitLine(child), 0);
    EXPECT_LT(SubmitLine(child), SubmitLine(parent));
    EXPECT_TRUE(InPool(parent));
    EXPECT_FALSE(InPool(child));
    {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        EXPECT_TRUE(m_wallet->mapWallet.at(child->GetHash()).isInactive());
    }
    EXPECT_GE(LineIndex("resubmit 1 unconfirmed transactions"), 0);

    // The refused record stays eligible: the next round takes it.
    m_wallet->ResubmitWalletTransactions(/*relay=*/true, /*force=*/true);
    EXPECT_TRUE(InPool(child));
}

TEST_F(ResubmitTest, OnlyRecordsReceivedAtLeast300SecondsBeforeTheTipUpdateGoUnlessForced)
{
    const int64_t tip_time{1'700'000'000};
    m_wallet->m_best_block_time = tip_time;
    const CTransactionRef recent{CoinbaseSpend(0)};
    const CTransactionRef older{CoinbaseSpend(1)};
    AddRecord(recent, TxStateInactive{}, 0, uint32_t(tip_time - 299));
    AddRecord(older, TxStateInactive{}, 1, uint32_t(tip_time - 300));

    // Without relay the node takes them into its pool and announces nothing.
    m_wallet->ResubmitWalletTransactions(/*relay=*/false, /*force=*/false);
    EXPECT_FALSE(InPool(recent));
    EXPECT_TRUE(InPool(older));
    m_wallet->ResubmitWalletTransactions(/*relay=*/false, /*force=*/true);
    EXPECT_TRUE(InPool(recent));
    EXPECT_TRUE(m_announced.empty());
}

TEST_F(ResubmitTest, NothingGoesWhileBroadcastingIsOff)
{
    m_wallet->m_broadcast_transactions = false;
    const CTransactionRef tx{CoinbaseSpend(0)};
    CWalletTx& wtx{AddRecord(tx, TxStateInactive{}, 0)};
    m_wallet->ResubmitWalletTransactions(/*relay=*/true, /*force=*/true);
    std::string error;
    EXPECT_FALSE(m_wallet->SubmitForRelay(wtx, error, /*relay=*/true));
    EXPECT_LT(SubmitLine(tx), 0);
    EXPECT_FALSE(InPool(tx));
}

TEST_F(ResubmitTest, ARefusalGivesTheNodesReasonAndLeavesTheRecordInactive)
{
    CMutableTransaction orphan{SignedSpend({OutputOf(*CoinbaseSpend(0), 0, m_payee)}, m_payee, 10'000)};
    const CTransactionRef tx{MakeTransactionRef(orphan)};
    CWalletTx& wtx{AddRecord(tx, TxStateInactive{}, 0)};
    std::string error;
    EXPECT_FALSE(m_wallet->SubmitForRelay(wtx, error, /*relay=*/true));
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(wtx.isInactive());
    EXPECT_GE(SubmitLine(tx), 0);
}

TEST_F(ResubmitTest, TheNodeAnswersARelayWithTheKindOfItsRefusal)
{
    using interfaces::RelayResult;
    const int32_t tip{TipHeightNow()};
    const regtest_chain::Utxo first{OutputOf(*m_blocks[1]->vtx[0], 0, m_miner)};
    const CTransactionRef pooled{MakeTransactionRef(SignedSpend({first}, m_payee, 10'000))};
    std::string error;
    ASSERT_EQ(m_chain->relayTransaction(pooled, 0, /*relay=*/false, /*reannounce_pooled=*/false, error),
              RelayResult::ACCEPTED);
    const regtest_chain::Utxo second{OutputOf(*m_blocks[2]->vtx[0], 0, m_miner)};
    const CTransactionRef unknown_parent{CoinbaseSpend(3)};

    struct Row {
        const char* what;
        CTransactionRef tx;
        CAmount max_fee;
        RelayResult result;
        std::string reason;
    };
    const std::vector<Row> rows{
        {"already in the pool", pooled, 0, RelayResult::ACCEPTED, ""},
        {"a lock time at the next block's height",
         MakeTransactionRef(SignedSpend({second}, {CTxOut{second.output.nValue - 10'000, m_payee.Script()}},
                                        uint32_t(tip + 1), CTxIn::SEQUENCE_FINAL - 1)),
         0, RelayResult::PREMATURE, "non-final"},
        {"an immature coinbase", MakeTransactionRef(SignedSpend({OutputOf(*m_blocks[105]->vtx[0], 0, m_miner)},
                                                                m_payee, 10'000)),
         0, RelayResult::PREMATURE, "bad-txns-premature-spend-of-coinbase"},
        {"a parent nowhere", MakeTransactionRef(SignedSpend({OutputOf(*unknown_parent, 0, m_payee)}, m_payee, 10'000)),
         0, RelayResult::MISSING_INPUTS, "bad-txns-inputs-missingorspent"},
        {"a replacement paying no more", MakeTransactionRef(SignedSpend({first}, m_miner, 10'000)), 0,
         RelayResult::REPLACEMENT_FEE, "insufficient fee"},
        {"a fee above the cap", CoinbaseSpend(4), 1, RelayResult::OTHER, "Fee exceeds maximum configured by user"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        error.clear();
        EXPECT_EQ(m_chain->relayTransaction(row.tx, row.max_fee, /*relay=*/false, /*reannounce_pooled=*/false, error),
                  row.result);
        EXPECT_EQ(error.rfind(row.reason, 0), 0u) << error;
    }

    // The pool's minimum raised past a payment's rate, as a trim would: a later, emptier pool may take it.
    {
        std::lock_guard lock{m_node.mempool->cs_mempool};
        m_node.mempool->BumpRollingMinFeeRate(CFeeRate{10'000'000});
    }
    error.clear();
    EXPECT_EQ(m_chain->relayTransaction(CoinbaseSpend(5), 0, /*relay=*/false, /*reannounce_pooled=*/false, error),
              RelayResult::MEMPOOL_FEE);
    EXPECT_EQ(error.rfind("mempool min fee not met", 0), 0u) << error;
}

TEST_F(ResubmitTest, ARecordRefusedUntilALaterTipGoesAtEachTipUntilTakenOrGivenUp)
{
    m_node.chainman->m_left_ibd = true;
    const int32_t tip{TipHeightNow()};
    const auto locked_spend{[&](size_t i) {
        const regtest_chain::Utxo coin{OutputOf(*m_blocks.at(i)->vtx[0], 0, m_miner)};
        return MakeTransactionRef(SignedSpend({coin}, {CTxOut{coin.output.nValue - 10'000, m_payee.Script()}},
                                              uint32_t(tip + 1), CTxIn::SEQUENCE_FINAL - 1));
    }};
    // Not final before the next block; a child whose parent the node does not have yet; one the user gives up.
    const CTransactionRef locked{locked_spend(0)};
    const CTransactionRef parent{CoinbaseSpend(1)};
    const CTransactionRef child{MakeTransactionRef(SignedSpend({OutputOf(*parent, 0, m_payee)}, m_payee, 10'000))};
    const CTransactionRef given_up{locked_spend(2)};
    CWalletTx& parent_wtx{AddRecord(parent, TxStateInactive{}, 0)};
    std::vector<CWalletTx*> refused;
    for (const auto& [tx, pos] : std::vector<std::pair<CTransactionRef, int64_t>>{{locked, 1}, {child, 2}, {given_up, 3}}) {
        refused.push_back(&AddRecord(tx, TxStateInactive{}, pos));
        std::string error;
        EXPECT_FALSE(m_wallet->SubmitForRelay(*refused.back(), error, /*relay=*/true));
    }
    const auto due{[&] {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        m_wallet->UpdateResubmitSet();
        return m_wallet->m_resubmit_at_tip;
    }};
    EXPECT_EQ(due(), (std::set<Txid>{parent->GetHash(), locked->GetHash(), child->GetHash(), given_up->GetHash()}));

    // The parent is taken; at the next tip the child follows, and the lock time still stands.
    std::string error;
    ASSERT_TRUE(m_wallet->SubmitForRelay(parent_wtx, error, /*relay=*/true));
    m_wallet->ResubmitAtTip();
    EXPECT_TRUE(InPool(child));
    EXPECT_TRUE(Announced(child));
    EXPECT_FALSE(InPool(locked));
    EXPECT_EQ(due(), (std::set<Txid>{locked->GetHash(), given_up->GetHash()}));

    // Once a block is on, the lock time is met; the abandoned record is forgotten without asking the node.
    {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        refused[2]->m_state = TxStateInactive{/*abandoned=*/true};
        m_wallet->NoteRecordChanged(given_up->GetHash());
    }
    Mine(1);
    const auto asked{[&](const CTransactionRef& tx) {
        const auto lines{Lines()};
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find("Submitting wtx " + tx->GetHash().ToString()) != std::string::npos;
        });
    }};
    const auto asked_before{asked(given_up)};
    m_wallet->ResubmitAtTip();
    EXPECT_TRUE(InPool(locked));
    EXPECT_FALSE(InPool(given_up));
    EXPECT_EQ(asked(given_up), asked_before);
    EXPECT_TRUE(due().empty());
}

TEST_F(ResubmitTest, ARecordRefusedForAnyReasonWaitsForTheNextChangeAndIsLoggedOncePerReason)
{
    const CTransactionRef tx{CoinbaseSpend(0)};
    CWalletTx& wtx{AddRecord(tx, TxStateInactive{}, 0)};
    const auto log_lines{[&](const std::string& reason) {
        const auto lines{Lines()};
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find("ResubmitAtTip: " + tx->GetHash().ToString() + " not taken yet, " + reason) !=
                   std::string::npos;
        });
    }};
    const auto asked{[&] {
        const auto lines{Lines()};
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find("Submitting wtx " + tx->GetHash().ToString()) != std::string::npos;
        });
    }};

    // A policy refusal no tip lifts by itself (here the wallet's own fee cap), as a commit meets it.
    m_wallet->m_default_max_tx_fee = 1;
    std::string error;
    EXPECT_FALSE(m_wallet->SubmitForRelay(wtx, error, /*relay=*/true));
    EXPECT_EQ(asked(), 1);

    // A node not ready to broadcast is not asked again.
    ASSERT_FALSE(m_chain->readyToBroadcast());
    m_wallet->ResubmitAtTip();
    EXPECT_EQ(asked(), 1);
    m_node.chainman->m_left_ibd = true;

    // Kept and asked at each change; its submission is logged at the first, its refusal once. The next change after
    // the cause is gone sends it, and says so.
    for (int round = 1; round <= 3; ++round) {
        m_wallet->ResubmitAtTip();
        EXPECT_EQ(asked(), 2);
    }
    EXPECT_EQ(log_lines("Fee exceeds maximum configured by user"), 1);
    {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        m_wallet->UpdateResubmitSet();
        EXPECT_EQ(m_wallet->m_resubmit_at_tip, std::set<Txid>{tx->GetHash()});
    }
    m_wallet->m_default_max_tx_fee = COIN;
    m_wallet->ResubmitAtTip();
    EXPECT_TRUE(InPool(tx));
    EXPECT_TRUE(Announced(tx));
    EXPECT_EQ(asked(), 2);
    EXPECT_GE(LineIndex("ResubmitAtTip: " + tx->GetHash().ToString() + " taken, after refusals at earlier tips"), 0);
    std::lock_guard lock{m_wallet->m_wallet_mutex};
    EXPECT_TRUE(wtx.InMempool());
    m_wallet->UpdateResubmitSet();
    EXPECT_TRUE(m_wallet->m_resubmit_at_tip.empty());
}

TEST_F(ResubmitTest, ADueWalletResubmitsAndDrawsItsNextTimeWithin12To36Hours)
{
    const CTransactionRef tx{CoinbaseSpend(0)};
    AddRecord(tx, TxStateInactive{}, 0);
    m_wallet->m_best_block_time = 1'000'000;
    ASSERT_TRUE(RegisterWallet(m_context, m_wallet));
    SetMockTime(std::chrono::seconds{1'800'000'000});
    const NodeClock::time_point now{NodeClock::now()};
    m_wallet->m_next_resend_time = now;

    // Still in the initial download: not due, nothing sent, the time kept.
    ASSERT_FALSE(m_chain->readyToBroadcast());
    EXPECT_FALSE(m_wallet->IsResendDue());
    ResendAllWallets(m_context);
    EXPECT_FALSE(InPool(tx));
    EXPECT_EQ(m_wallet->m_next_resend_time, now);

    m_node.chainman->m_left_ibd = true;
    ASSERT_TRUE(m_chain->readyToBroadcast());
    EXPECT_TRUE(m_wallet->IsResendDue());
    ResendAllWallets(m_context);
    EXPECT_TRUE(InPool(tx));
    EXPECT_TRUE(Announced(tx));
    EXPECT_GE(m_wallet->m_next_resend_time, now + std::chrono::hours{12});
    EXPECT_LT(m_wallet->m_next_resend_time, now + std::chrono::hours{36});
    EXPECT_FALSE(m_wallet->IsResendDue());

    // Before the next time nothing is due, the node ready or not.
    SetMockTime(std::chrono::seconds{1'800'000'000 + 12 * 3600 - 1});
    EXPECT_FALSE(m_wallet->IsResendDue());
    m_wallet->m_broadcast_transactions = false;
    m_wallet->m_next_resend_time = now;
    EXPECT_FALSE(m_wallet->IsResendDue());
}

TEST_F(ResubmitTest, ARoundOfTenThousandRecordsAsksTheNodeOncePerEligibleRecordOnly)
{
    wallet_test::CountingChain counting{*m_chain};
    const auto wallet{
        std::make_shared<CWallet>(&counting, "many", wallet_object_test::OpenSQLiteWallet(m_dir / "many"))};
    wallet->m_broadcast_transactions = true;
    const int64_t tip_time{1'700'000'000};
    wallet->m_best_block_time = tip_time;
    const uint256 block50{GetBlockIdentity(*m_blocks[50])};

    // A quarter each: eligible, confirmed, abandoned, and received too shortly before the tip update.
    constexpr uint32_t RECORDS{10'000};
    size_t eligible{0};
    size_t recent{0};
    for (uint32_t i = 0; i < RECORDS; ++i) {
        CMutableTransaction mtx;
        mtx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256::ONE), i});
        mtx.vout.emplace_back(1'000, m_payee.Script());
        const CTransactionRef tx{MakeTransactionRef(mtx)};
        TxState state{TxStateInactive{}};
        uint32_t received{uint32_t(tip_time - 300)};
        switch (i % 4) {
        case 0: ++eligible; break;
        case 1: state = TxStateConfirmed{block50, 51, 1}; break;
        case 2: state = TxStateInactive{/*abandoned=*/true}; break;
        case 3: received = uint32_t(tip_time - 299); ++recent; break;
        }
        AddRecordTo(*wallet, tx, state, i, received);
    }

    wallet->ResubmitWalletTransactions(/*relay=*/true, /*force=*/false);
    EXPECT_EQ(counting.m_relay_calls, eligible);
    counting.m_relay_calls = 0;
    wallet->ResubmitWalletTransactions(/*relay=*/true, /*force=*/true);
    EXPECT_EQ(counting.m_relay_calls, eligible + recent);
}

TEST_F(ResubmitTest, ATipLooksOnlyAtTheRecordsThatChangedAmongTenThousand)
{
    m_node.chainman->m_left_ibd = true;
    wallet_test::CountingChain counting{*m_chain};
    const auto wallet{
        std::make_shared<CWallet>(&counting, "many", wallet_object_test::OpenSQLiteWallet(m_dir / "many"))};
    wallet->m_broadcast_transactions = true;
    const uint256 block50{GetBlockIdentity(*m_blocks[50])};
    std::vector<Txid> ids;
    for (uint32_t i = 0; i < 10'000; ++i) {
        CMutableTransaction mtx;
        mtx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256::ONE), i});
        mtx.vout.emplace_back(1'000, m_payee.Script());
        const CTransactionRef tx{MakeTransactionRef(mtx)};
        AddRecordTo(*wallet, tx, TxStateConfirmed{block50, 51, 1}, i, 0);
        ids.push_back(tx->GetHash());
    }

    // None unsent: tip after tip asks the node nothing.
    for (int tip = 0; tip < 3; ++tip) wallet->ResubmitAtTip();
    EXPECT_EQ(counting.m_relay_calls, 0u);

    // One block's record leaves the chain: that record alone is looked at and asked for, at each tip while the
    // node refuses it (its input is unknown).
    {
        std::lock_guard lock{wallet->m_wallet_mutex};
        wallet->mapWallet.at(ids[7]).m_state = TxStateInactive{};
        wallet->NoteRecordChanged(ids[7]);
        EXPECT_EQ(wallet->m_resubmit_touched.size(), 1u);
        EXPECT_TRUE(wallet->m_resubmit_touched.contains(ids[7]));
    }
    wallet->ResubmitAtTip();
    wallet->ResubmitAtTip();
    EXPECT_EQ(counting.m_relay_calls, 2u);
    std::lock_guard lock{wallet->m_wallet_mutex};
    EXPECT_EQ(wallet->m_resubmit_at_tip, std::set<Txid>{ids[7]});
    EXPECT_EQ(wallet->m_resubmit_touched.size(), 1u);
    EXPECT_TRUE(wallet->m_resubmit_touched.contains(ids[7]));
}

} // namespace
