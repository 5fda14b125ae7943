// Committing the wallet's own transactions over a real regtest node: the stored record and its annotations, the
// spent records' refreshed amounts, the mempool at once, a node refusal as a warning, inputs from outside the wallet,
// broadcasting switched off, a repeated commit and a failed write; and a payment between two wallets created and
// reloaded from their files, built by the wallet's own transaction creation.

#include <wallet/wallet.h>

#include <common/args.h>
#include <policy/policy.h>
#include <wallet/coincontrol.h>
#include <wallet/create_transaction.h>
#include <wallet/receive.h>

#include <wallet/wallet_create_test_util.h>
#include <wallet/wallet_sync_test_util.h>

#include <util/check.h>
#include <util/inert_peerman.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using namespace wallet;
using namespace wallet_sync_test;

namespace {

class CommitTest : public FundedWalletSyncTest
{
protected:
    void SetUp() override
    {
        FundedWalletSyncTest::SetUp();
        if (HasFailure()) return;
        RelayThroughNode();
        m_paid = PayFrom(MinerCoin(0), {CTxOut{COIN, WalletScript()}}, /*in_mempool=*/false);
        m_changes = m_wallet->NotifyWalletTxChanged.connect(
            [this](const Txid& txid, ChangeType status) { m_changed.emplace_back(txid, status); });
    }

    void TearDown() override
    {
        m_changes.disconnect();
        FundedWalletSyncTest::TearDown();
    }

    /** The wallet's coin of m_paid to a foreign script, signed by the wallet. */
    CTransactionRef SpendOfPaid() { return MakeTransactionRef(SignedByWallet({{m_paid, 0}}, {Onward(m_paid, 0, m_foreign)})); }

    bool InPool(const CTransactionRef& tx) { return m_chain->mempoolContains(tx->GetHash()); }

    /** The record's state flags under the wallet lock: {stored in memory, in mempool, inactive}. */
    std::vector<bool> Flags(const CTransactionRef& tx)
    {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        const CWalletTx* wtx{Record(tx->GetHash())};
        if (!wtx) return {false, false, false};
        return {true, wtx->InMempool(), wtx->isInactive()};
    }

    CTransactionRef m_paid;
    std::vector<std::pair<Txid, ChangeType>> m_changed;
    boost::signals2::connection m_changes;
};

TEST_F(CommitTest, ACommittedTransactionIsStoredFromMeAndInTheMempoolAtOnce)
{
    const CTransactionRef tx{SpendOfPaid()};
    {
        // The parent's available credit is cached before the commit.
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        ASSERT_EQ(CachedTxGetAvailableCredit(*m_wallet, *Record(m_paid->GetHash())), COIN);
    }
    bilingual_str warning;
    m_wallet->CommitTransaction(tx, {{"comment", "rent"}}, {{"Message", "march"}}, &warning);
    EXPECT_TRUE(warning.empty()) << warning.untranslated;
    EXPECT_GE(LineIndex("CommitTransaction:"), 0);
    EXPECT_GE(LineIndex("Submitting wtx " + tx->GetHash().ToString()), 0);
    // Accepted by the node and counted in the mempool before its notification arrives.
    EXPECT_TRUE(InPool(tx));
    EXPECT_EQ(Flags(tx), (std::vector<bool>{true, true, false}));
    {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        const CWalletTx& wtx{*Record(tx->GetHash())};
        EXPECT_TRUE(wtx.m_from_me);
        EXPECT_EQ(wtx.m_time_received_is_tx_time, 1u);
        // The spent coin no longer counts: its parent's cache was reset and the parent announced as updated.
        EXPECT_EQ(CachedTxGetAvailableCredit(*m_wallet, *Record(m_paid->GetHash())), 0);
    }
    const auto parent_update{std::find(m_changed.begin(), m_changed.end(), std::pair{m_paid->GetHash(), CT_UPDATED})};
    EXPECT_NE(parent_update, m_changed.end());

    const auto stored{Stored(tx->GetHash())};
    ASSERT_NE(stored, nullptr);
    EXPECT_TRUE(stored->m_from_me);
    EXPECT_EQ(stored->mapValue.at("comment"), "rent");
    EXPECT_EQ(stored->vOrderForm, (std::vector<std::pair<std::string, std::string>>{{"Message", "march"}}));

    // A block confirms it.
    MineBlock(std::nullopt, {CMutableTransaction{*tx}});
    std::lock_guard lock{m_wallet->m_wallet_mutex};
    EXPECT_TRUE(Record(tx->GetHash())->isConfirmed());
}

TEST_F(CommitTest, ATransactionIsCommittedOnce)
{
    const CTransactionRef tx{SpendOfPaid()};
    m_wallet->CommitTransaction(tx, {{"comment", "once"}}, {});
    EXPECT_THROW(m_wallet->CommitTransaction(tx, {{"comment", "twice"}}, {}), NonFatalCheckError);
    EXPECT_EQ(Stored(tx->GetHash())->mapValue.at("comment"), "once");
}

TEST_F(CommitTest, AnInputFromOutsideTheWalletIsSubmittedLikeAnyOther)
{
    // Spends the miner's coin, which the wallet holds no record of, to the wallet.
    const regtest_chain::Utxo coin{MinerCoin(1)};
    const CTransactionRef tx{MakeTransactionRef(regtest_chain::SignedSpend(
        {coin}, {CTxOut{COIN, WalletScript()}, CTxOut{coin.output.nValue - COIN - SYNC_TEST_FEE, m_foreign}}))};
    bilingual_str warning;
    ASSERT_NO_THROW(m_wallet->CommitTransaction(tx, {}, {}, &warning));
    EXPECT_TRUE(warning.empty()) << warning.untranslated;
    EXPECT_TRUE(InPool(tx));
    EXPECT_EQ(Flags(tx), (std::vector<bool>{true, true, false}));
}

TEST_F(CommitTest, ARefusalByTheNodeIsAWarningAndTheRecordIsRetried)
{
    // The child of a transaction the node has not seen yet.
    const CMutableTransaction parent{SignedByWallet({{m_paid, 0}}, {Onward(m_paid, 0, WalletScript())})};
    const CTransactionRef parent_tx{MakeTransactionRef(parent)};
    const CTransactionRef child{
        MakeTransactionRef(SignedByWallet({{parent_tx, 0}}, {Onward(parent_tx, 0, m_foreign)}))};

    bilingual_str warning;
    m_wallet->CommitTransaction(child, {}, {}, &warning);
    const std::string prefix{"Transaction was not broadcast yet and is being retried: "};
    ASSERT_EQ(warning.untranslated.substr(0, prefix.size()), prefix);
    const std::string reason{warning.untranslated.substr(prefix.size())};
    EXPECT_FALSE(reason.empty());
    EXPECT_EQ(warning.translated, warning.untranslated);
    EXPECT_GE(LineIndex("CommitTransaction(): Transaction cannot be broadcast immediately, " + reason), 0);
    EXPECT_FALSE(InPool(child));
    EXPECT_EQ(Flags(child), (std::vector<bool>{true, false, true}));
    ASSERT_NE(Stored(child->GetHash()), nullptr);

    // Without a warning pointer the refusal is only logged; once the parent is in, a forced round takes the child.
    m_wallet->CommitTransaction(parent_tx, {}, {});
    EXPECT_TRUE(InPool(parent_tx));
    m_wallet->ResubmitWalletTransactions(/*relay=*/true, /*force=*/true);
    EXPECT_TRUE(InPool(child));
}

TEST_F(CommitTest, AFeeAboveTheWalletsCapIsRefusedWithTheReason)
{
    // The node answers this refusal with a bare code: the warning still says why.
    m_wallet->m_default_max_tx_fee = SYNC_TEST_FEE - 1;
    const CTransactionRef tx{SpendOfPaid()};
    bilingual_str warning;
    m_wallet->CommitTransaction(tx, {}, {}, &warning);
    EXPECT_EQ(warning.untranslated, "Transaction was not broadcast yet and is being retried: Fee exceeds maximum "
                                    "configured by user (e.g. -maxtxfee, maxfeerate)");
    EXPECT_FALSE(InPool(tx));
    EXPECT_EQ(Flags(tx), (std::vector<bool>{true, false, true}));
}

TEST_F(CommitTest, WithBroadcastingOffTheRecordStaysInactiveEvenWhenResubmissionIsForced)
{
    m_wallet->m_broadcast_transactions = false;
    const CTransactionRef tx{SpendOfPaid()};
    bilingual_str warning;
    m_wallet->CommitTransaction(tx, {}, {}, &warning);
    EXPECT_TRUE(warning.empty());
    m_wallet->ResubmitWalletTransactions(/*relay=*/true, /*force=*/true);
    EXPECT_LT(LineIndex("Submitting wtx " + tx->GetHash().ToString()), 0);
    EXPECT_FALSE(InPool(tx));
    EXPECT_EQ(Flags(tx), (std::vector<bool>{true, false, true}));
    EXPECT_NE(Stored(tx->GetHash()), nullptr);
}

TEST_F(CommitTest, AFailedWriteIsAnErrorAndNothingGoesToTheNode)
{
    const CTransactionRef tx{SpendOfPaid()};
    m_db->m_fail_writes = true;
    try {
        m_wallet->CommitTransaction(tx, {}, {});
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "CommitTransaction: Wallet db error, transaction commit failed");
    }
    m_db->m_fail_writes = false;
    EXPECT_FALSE(InPool(tx));
    EXPECT_LT(LineIndex("Submitting wtx " + tx->GetHash().ToString()), 0);
    EXPECT_EQ(Stored(tx->GetHash()), nullptr);
    // Nor in memory: the coin it spends is the wallet's again.
    EXPECT_FALSE(Flags(tx)[0]);
    EXPECT_EQ(ComputeWalletBalance(*m_wallet).m_trusted, COIN);
}

/** Two wallets created through CWallet::Create on one node, the first funded by two mature coinbases. */
class PaymentTest : public wallet_create_test::WalletCreateTest
{
protected:
    void SetUp() override
    {
        WalletCreateTest::SetUp();
        if (HasFailure()) return;
        m_node.peerman = std::make_unique<InertPeerManager>();
    }

    void TearDown() override
    {
        for (auto* wallet : {&m_a, &m_b}) {
            if (*wallet) Release(*wallet);
        }
        m_node.peerman.reset();
        WalletCreateTest::TearDown();
    }

    /** Creates (or loads) both wallets, then funds A when asked. */
    void StartWallets(bool fund)
    {
        m_a = CreateAtGenesisTime("a");
        ASSERT_NE(m_a, nullptr) << m_error.untranslated;
        m_b = CreateAtGenesisTime("b");
        ASSERT_NE(m_b, nullptr) << m_error.untranslated;
        if (!fund) return;
        const CScript a_script{ScriptForDestination(*m_a->NewReceiveDestination(OutputType::MLDSA87, ""))};
        MineBlock(a_script);
        MineBlock(a_script);
        Mine(100);
        Flush();
    }

    /** Pays one coin from A to a new ML-DSA-87 address of B, signed, and commits it. */
    CreatedTransaction PayB(bilingual_str& warning)
    {
        const auto to_b{m_b->NewReceiveDestination(OutputType::MLDSA87, "")};
        EXPECT_TRUE(to_b);
        const auto created{CreateTransactionBestOf(*m_a, {PaymentRecipient{*to_b, COIN, false}}, std::nullopt,
                                                   CoinControlOptions{}, /*sign=*/true)};
        EXPECT_TRUE(created) << util::ResultErrorText(created).untranslated;
        if (!created) return {};
        m_a->CommitTransaction(created->tx, {}, {}, &warning);
        return *created;
    }

    /** Every record of the wallet: id, state index, from-me. */
    static std::set<std::tuple<Txid, size_t, bool>> Records(CWallet& wallet)
    {
        std::lock_guard lock{wallet.m_wallet_mutex};
        std::set<std::tuple<Txid, size_t, bool>> records;
        for (const auto& [txid, wtx] : wallet.mapWallet) records.emplace(txid, wtx.m_state.index(), wtx.m_from_me);
        return records;
    }

    std::shared_ptr<CWallet> m_a;
    std::shared_ptr<CWallet> m_b;
};

TEST_F(PaymentTest, APaymentBetweenTwoWalletsIsInTheMempoolAtOnceConfirmedByABlockAndSurvivesAReload)
{
    StartWallets(/*fund=*/true);
    ASSERT_FALSE(HasFailure());
    bilingual_str warning;
    const CreatedTransaction created{PayB(warning)};
    ASSERT_NE(created.tx, nullptr);
    const CTransactionRef& tx{created.tx};
    EXPECT_TRUE(warning.empty()) << warning.untranslated;
    {
        std::lock_guard lock{m_a->m_wallet_mutex};
        const CWalletTx* wtx{m_a->GetWalletTx(tx->GetHash())};
        ASSERT_NE(wtx, nullptr);
        EXPECT_TRUE(wtx->m_from_me);
        EXPECT_TRUE(wtx->InMempool());
    }
    EXPECT_TRUE(m_chain->mempoolContains(tx->GetHash()));
    const int64_t vsize{VirtualSizeOfTransaction(*tx, 0, 0)};
    EXPECT_GE(created.fee * 12, vsize);
    EXPECT_GE(created.fee * 1000, 84 * vsize);

    regtest_chain::BlockSpec spec;
    spec.txs = {CMutableTransaction{*tx}};
    spec.fees = created.fee;
    ASSERT_TRUE(Process(m_builder.Build(TipHash(), spec)));
    Flush();
    for (CWallet* wallet : {m_a.get(), m_b.get()}) {
        std::lock_guard lock{wallet->m_wallet_mutex};
        const CWalletTx* wtx{wallet->GetWalletTx(tx->GetHash())};
        ASSERT_NE(wtx, nullptr) << wallet->GetName();
        EXPECT_TRUE(wtx->isConfirmed()) << wallet->GetName();
    }
    EXPECT_EQ(ComputeWalletBalance(*m_b).m_trusted, COIN);

    const auto a_records{Records(*m_a)};
    const auto b_records{Records(*m_b)};
    const WalletBalance a_balance{ComputeWalletBalance(*m_a)};
    Release(m_a);
    Release(m_b);
    StartWallets(/*fund=*/false);
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(Records(*m_a), a_records);
    EXPECT_EQ(Records(*m_b), b_records);
    EXPECT_EQ(ComputeWalletBalance(*m_a).m_trusted, a_balance.m_trusted);
    EXPECT_EQ(ComputeWalletBalance(*m_b).m_trusted, COIN);
}

TEST_F(PaymentTest, WalletBroadcastOffKeepsACommittedPaymentInactiveEvenWhenResubmissionIsForced)
{
    m_node.args->OverrideOption("-walletbroadcast", "0");
    StartWallets(/*fund=*/true);
    ASSERT_FALSE(HasFailure());
    bilingual_str warning;
    const CreatedTransaction created{PayB(warning)};
    ASSERT_NE(created.tx, nullptr);
    EXPECT_TRUE(warning.empty());
    m_a->ResubmitWalletTransactions(/*relay=*/true, /*force=*/true);
    EXPECT_FALSE(m_chain->mempoolContains(created.tx->GetHash()));
    std::lock_guard lock{m_a->m_wallet_mutex};
    const CWalletTx* wtx{m_a->GetWalletTx(created.tx->GetHash())};
    ASSERT_NE(wtx, nullptr);
    EXPECT_TRUE(wtx->isInactive());
    EXPECT_FALSE(wtx->isAbandoned());
}

TEST_F(PaymentTest, InputsLockedByFundingAreFreeAgainAfterAReload)
{
    StartWallets(/*fund=*/true);
    ASSERT_FALSE(HasFailure());
    const auto to_b{m_b->NewReceiveDestination(OutputType::MLDSA87, "")};
    ASSERT_TRUE(to_b);
    CoinControlOptions control;
    const auto funded{FundTransactionInputs(*m_a, CMutableTransaction{}, {PaymentRecipient{*to_b, COIN, false}},
                                            std::nullopt, /*lock_inputs=*/true, control)};
    ASSERT_TRUE(funded) << util::ResultErrorText(funded).untranslated;
    std::vector<COutPoint> inputs;
    for (const CTxIn& input : funded->tx->vin) inputs.push_back(input.prevout);
    ASSERT_FALSE(inputs.empty());
    {
        std::lock_guard lock{m_a->m_wallet_mutex};
        for (const COutPoint& input : inputs) EXPECT_TRUE(m_a->IsOutputLocked(input));
    }
    // Funding's locks keep a client's unsent transaction from being spent twice in this session only.
    Release(m_a);
    Release(m_b);
    StartWallets(/*fund=*/false);
    ASSERT_FALSE(HasFailure());
    std::lock_guard lock{m_a->m_wallet_mutex};
    for (const COutPoint& input : inputs) {
        EXPECT_FALSE(m_a->IsOutputLocked(input));
        EXPECT_NE(m_a->GetWalletTx(input.hash), nullptr);
    }
}

} // namespace
