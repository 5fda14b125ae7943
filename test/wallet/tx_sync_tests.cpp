// The wallet following a real regtest node through the chain interface: coinbases and spends recorded from blocks
// and the mempool, a reorganisation that puts a spend back into the mempool and abandons a coinbase, block and
// mempool double spends of wallet transactions, the background and birth-time rules of attached blocks, key-use
// marking, and a wallet write that fails inside a notification.

#include <wallet/wallet.h>

#include <common/run_command.h>
#include <key_io.h>
#include <util/readwritefile.h>
#include <wallet/descriptor_scriptpubkeyman.h>
#include <node/wallet_transaction_signal.h>
#include <txmempool.h>
#include <validation.h>

#include <wallet/wallet_sync_test_util.h>

#include <gtest/gtest.h>

#include <future>
#include <list>
#include <map>
#include <set>
#include <string>
#include <vector>

using namespace wallet;
using namespace wallet_sync_test;

namespace {

class TxSyncTest : public FundedWalletSyncTest
{
protected:
    /** A coinbase to the wallet made mature by 100 blocks on top. */
    CTransactionRef MatureWalletCoinbase()
    {
        const BlockPtr funding{MineBlock(WalletScript())};
        Mine(100);
        Flush();
        return funding->vtx[0];
    }

    /** A payment to the wallet from early coinbase i, taken by the mempool and then removed for the reason. */
    Txid PaymentRemovedFromMempool(size_t i, MemPoolRemovalReason reason)
    {
        const regtest_chain::Utxo paid{MinerCoin(i)};
        const CMutableTransaction payment{
            SignedSpend({paid}, {CTxOut{paid.output.nValue - SYNC_TEST_FEE, WalletScript()}})};
        const Txid id{Submit(payment)};
        m_node.mempool->RemoveTxAndDescendants(CTransaction{payment}, reason);
        Flush();
        return id;
    }
};

TEST_F(TxSyncTest, CoinbaseMaturesAndASpendMovesBetweenMempoolBlockAndBackOnReorg)
{
    const BlockPtr funding{MineBlock(WalletScript())};
    const CTransactionRef coinbase{funding->vtx[0]};
    {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        const CWalletTx* wtx{Record(coinbase->GetHash())};
        ASSERT_NE(wtx, nullptr);
        ASSERT_TRUE(wtx->isConfirmed());
        EXPECT_EQ(m_wallet->TxDepthInMainChain(*wtx), 1);
        EXPECT_TRUE(m_wallet->IsImmatureCoinbaseTx(*wtx));
        EXPECT_EQ(m_wallet->GetLastBlockHash(), GetBlockIdentity(*funding));
    }
    Mine(100);
    Flush();
    {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        const CWalletTx* wtx{Record(coinbase->GetHash())};
        EXPECT_EQ(m_wallet->TxDepthInMainChain(*wtx), 101);
        EXPECT_FALSE(m_wallet->IsImmatureCoinbaseTx(*wtx));
    }

    // The spend pays nothing back: it concerns the wallet only through the output it spends.
    const CMutableTransaction spend{SignedByWallet({{coinbase, 0}}, {Onward(coinbase, 0, m_foreign)})};
    const Txid spend_id{Submit(spend)};
    {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        const CWalletTx* wtx{Record(spend_id)};
        ASSERT_NE(wtx, nullptr);
        EXPECT_TRUE(wtx->InMempool());
    }

    const BlockPtr confirming{MineBlock(WalletScript(), {spend})};
    const Txid reward_id{confirming->vtx[0]->GetHash()};
    {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        const auto* conf{std::get_if<TxStateConfirmed>(&Record(spend_id)->m_state)};
        ASSERT_NE(conf, nullptr);
        EXPECT_EQ(conf->confirmed_block_hash, GetBlockIdentity(*confirming));
        EXPECT_EQ(conf->index_in_block, 1);
        EXPECT_TRUE(Record(reward_id)->isConfirmed());
    }

    Invalidate(confirming);
    {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        EXPECT_TRUE(Record(spend_id)->InMempool());
        EXPECT_TRUE(Record(reward_id)->isAbandoned());
        EXPECT_TRUE(Stored(reward_id)->isAbandoned());
        EXPECT_EQ(m_wallet->GetLastBlockHash(), TipHash());
        EXPECT_EQ(m_wallet->GetLastBlockHeight(), TipHeightNow());
    }
}

TEST_F(TxSyncTest, ABlockDoubleSpendConflictsTheWalletTransactionAndItsChildUntilDisconnected)
{
    // S spends a coin of someone else's and pays the wallet; C spends S. A block then holds D, which spends the
    // same coin and pays neither.
    const regtest_chain::Utxo coin{MinerCoin(0)};
    const CMutableTransaction s{SignedSpend({coin}, {CTxOut{coin.output.nValue - SYNC_TEST_FEE, WalletScript()}})};
    const Txid s_id{Submit(s)};
    const CTransactionRef s_ref{MakeTransactionRef(s)};
    const CMutableTransaction c{SignedByWallet({{s_ref, 0}}, {Onward(s_ref, 0, WalletScript())})};
    const Txid c_id{Submit(c)};
    const CMutableTransaction d{SignedSpend({coin}, {CTxOut{coin.output.nValue - SYNC_TEST_FEE, m_foreign}})};
    const Txid d_id{CTransaction{d}.GetHash()};

    const BlockPtr conflicting{MineBlock(std::nullopt, {d})};
    const uint256 block_hash{GetBlockIdentity(*conflicting)};
    {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        EXPECT_EQ(Record(d_id), nullptr);
        for (const Txid& id : {s_id, c_id}) {
            const auto* conflicted{std::get_if<TxStateBlockConflicted>(&Record(id)->m_state)};
            ASSERT_NE(conflicted, nullptr) << TxStateText(Record(id)->m_state);
            EXPECT_EQ(conflicted->conflicting_block_hash, block_hash);
            EXPECT_EQ(conflicted->conflicting_block_height, TipHeightNow());
            EXPECT_TRUE(Stored(id)->isBlockConflicted());
        }
    }
    EXPECT_GE(LineIndex("[w] Transaction " + d_id.GetHex() + " (in block " + block_hash.GetHex() +
                        ") conflicts with wallet transaction " + s_id.GetHex() + " (both spend " +
                        coin.outpoint.hash.GetHex() + ":0)"),
              0);

    // Taking away a block above the conflict leaves it; taking away the conflicting block ends it.
    const BlockPtr above{MineBlock()};
    Invalidate(above);
    {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        EXPECT_TRUE(Record(s_id)->isBlockConflicted());
        EXPECT_TRUE(Record(c_id)->isBlockConflicted());
    }
    Invalidate(conflicting);
    {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        for (const Txid& id : {s_id, c_id}) {
            EXPECT_TRUE(Record(id)->isInactive()) << TxStateText(Record(id)->m_state);
            EXPECT_FALSE(Record(id)->isAbandoned());
            EXPECT_TRUE(Stored(id)->isInactive());
        }
    }
}

TEST_F(TxSyncTest, AMempoolIntruderIsInTheConflictSetsUntilItLeavesForAnyReason)
{
    const regtest_chain::Utxo coin{MinerCoin(1)};
    const CTransactionRef s{MakeTransactionRef(
        SignedSpend({coin}, {CTxOut{coin.output.nValue - SYNC_TEST_FEE, WalletScript()}}))};
    const CTransactionRef c{MakeTransactionRef(SignedByWallet({{s, 0}}, {Onward(s, 0, WalletScript())}))};
    {
        // Known to the wallet only, as after the node dropped them.
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        ASSERT_TRUE(m_wallet->AddToWallet(s, TxStateInactive{}));
        ASSERT_TRUE(m_wallet->AddToWallet(c, TxStateInactive{}));
    }
    const auto stored_s{wallet_object_test::StoredValue(*m_db, "tx", s->GetHash())};
    const auto stored_c{wallet_object_test::StoredValue(*m_db, "tx", c->GetHash())};
    const CMutableTransaction intruder{SignedSpend({coin}, {CTxOut{coin.output.nValue - SYNC_TEST_FEE, m_foreign}})};
    const Txid intruder_id{CTransaction{intruder}.GetHash()};

    const auto conflict_sets{[&] {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        return std::vector<std::set<Txid>>{Record(s->GetHash())->m_mempool_conflicts,
                                           Record(c->GetHash())->m_mempool_conflicts};
    }};
    const std::vector<std::set<Txid>> none{{}, {}};
    const std::vector<std::set<Txid>> intruded{{intruder_id}, {intruder_id}};

    for (const MemPoolRemovalReason reason :
         {MemPoolRemovalReason::EXPIRY, MemPoolRemovalReason::SIZELIMIT, MemPoolRemovalReason::REORG,
          MemPoolRemovalReason::CONFLICT, MemPoolRemovalReason::REPLACED}) {
        SCOPED_TRACE(static_cast<int>(reason));
        Submit(intruder);
        EXPECT_EQ(conflict_sets(), intruded);
        m_node.mempool->RemoveTxAndDescendants(CTransaction{intruder}, reason);
        Flush();
        EXPECT_EQ(conflict_sets(), none);
    }
    // The bookkeeping is memory only, and the intruder concerns the wallet in no other way.
    EXPECT_EQ(wallet_object_test::StoredValue(*m_db, "tx", s->GetHash()), stored_s);
    EXPECT_EQ(wallet_object_test::StoredValue(*m_db, "tx", c->GetHash()), stored_c);
    {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        EXPECT_EQ(Record(intruder_id), nullptr);
    }

    // Confirmed in a block, it leaves the mempool too: the sets empty and the block conflict takes over.
    Submit(intruder);
    EXPECT_EQ(conflict_sets(), intruded);
    MineBlock(std::nullopt, {intruder});
    EXPECT_EQ(conflict_sets(), none);
    std::lock_guard lock{m_wallet->m_wallet_mutex};
    EXPECT_TRUE(Record(s->GetHash())->isBlockConflicted());
}

TEST_F(TxSyncTest, ACommittedSpendTheMempoolRefusesIsMarkedByTheSpendItLostToAndSoIsItsChild)
{
    RelayThroughNode();
    const CTransactionRef funding{PayFrom(MinerCoin(2), {CTxOut{COIN, WalletScript()}, CTxOut{COIN, WalletScript()}},
                                          /*in_mempool=*/false)};
    // t1 pays three fees, r spends the same coin for one: the mempool keeps t1.
    const CMutableTransaction t1{SignedByWallet({{funding, 0}}, {Onward(funding, 0, m_foreign, 3)})};
    const Txid t1_id{Submit(t1)};
    const CTransactionRef r{MakeTransactionRef(SignedByWallet({{funding, 0}}, {Onward(funding, 0, WalletScript())}))};
    bilingual_str warning;
    m_wallet->CommitTransaction(r, {}, {}, &warning);
    EXPECT_NE(warning.untranslated.find("insufficient fee"), std::string::npos) << warning.untranslated;
    // A child made later: of r's output and the other confirmed coin.
    const CTransactionRef j{MakeTransactionRef(
        SignedByWallet({{r, 0}, {funding, 1}}, {CTxOut{r->vout[0].nValue + COIN - SYNC_TEST_FEE, m_foreign}}))};
    m_wallet->CommitTransaction(j, {}, {}, &warning);
    Flush();

    const auto marks{[&] {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        return std::vector<std::set<Txid>>{Record(r->GetHash())->m_mempool_conflicts,
                                           Record(j->GetHash())->m_mempool_conflicts};
    }};
    EXPECT_EQ(marks(), (std::vector<std::set<Txid>>{{t1_id}, {t1_id}}));
    {
        // The other coin is not spent while t1 stands; the first one is t1's.
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        EXPECT_FALSE(m_wallet->IsOutputSpent(COutPoint{funding->GetHash(), 1}));
        EXPECT_TRUE(m_wallet->IsOutputSpent(COutPoint{funding->GetHash(), 0}));
    }

    // Confirmed, t1 leaves the mempool: the marks go, and the block conflict takes over.
    MineBlock(std::nullopt, {t1});
    EXPECT_EQ(marks(), (std::vector<std::set<Txid>>{{}, {}}));
    std::lock_guard lock{m_wallet->m_wallet_mutex};
    EXPECT_TRUE(Record(r->GetHash())->isBlockConflicted());
    EXPECT_TRUE(Record(j->GetHash())->isBlockConflicted());
    EXPECT_FALSE(m_wallet->IsOutputSpent(COutPoint{funding->GetHash(), 1}));
}

TEST_F(TxSyncTest, ARecordThatLeavesTheMempoolBecomesInactiveWhateverTheReason)
{
    size_t coin{4};
    for (const MemPoolRemovalReason reason : {MemPoolRemovalReason::EXPIRY, MemPoolRemovalReason::CONFLICT}) {
        SCOPED_TRACE(static_cast<int>(reason));
        const Txid id{PaymentRemovedFromMempool(coin++, reason)};
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        EXPECT_TRUE(Record(id)->isInactive()) << TxStateText(Record(id)->m_state);
        EXPECT_FALSE(Record(id)->isAbandoned());
    }
}

TEST_F(TxSyncTest, AWalletPaymentTheMempoolDroppedGoesBackAtTheNextTipWhateverTheReason)
{
    RelayThroughNode();
    const std::vector<MemPoolRemovalReason> reasons{MemPoolRemovalReason::REORG, MemPoolRemovalReason::EXPIRY,
                                                    MemPoolRemovalReason::SIZELIMIT};
    std::vector<CTxOut> coins;
    for (size_t i = 0; i < reasons.size(); ++i) coins.emplace_back(COIN, WalletScript());
    const CTransactionRef funding{PayFrom(MinerCoin(6), coins, /*in_mempool=*/false)};
    for (uint32_t i = 0; i < reasons.size(); ++i) {
        SCOPED_TRACE(static_cast<int>(reasons[i]));
        const CTransactionRef payment{
            MakeTransactionRef(SignedByWallet({{funding, i}}, {Onward(funding, i, m_foreign)}))};
        bilingual_str warning;
        m_wallet->CommitTransaction(payment, {}, {}, &warning);
        EXPECT_TRUE(warning.empty()) << warning.untranslated;
        Flush();
        m_node.mempool->RemoveTxAndDescendants(*payment, reasons[i]);
        Flush();
        ASSERT_FALSE(m_chain->mempoolContains(payment->GetHash()));
        // The tip that follows sends it again, as a load would; the periodic resubmission is hours away.
        MineBlock();
        EXPECT_TRUE(m_chain->mempoolContains(payment->GetHash()));
    }

    // A payment to the wallet that the mempool dropped is its sender's to send again.
    const Txid incoming{PaymentRemovedFromMempool(9, MemPoolRemovalReason::REORG)};
    MineBlock();
    EXPECT_FALSE(m_chain->mempoolContains(incoming));
}

TEST_F(TxSyncTest, AReplacementIsNotConflictedByWhatItReplacesAndGoesAtTheEndOfTheChangeThatBringsThatBack)
{
    RelayThroughNode();
    const CTransactionRef funding{PayFrom(MinerCoin(2), {CTxOut{COIN, WalletScript()}}, /*in_mempool=*/false)};
    // t0 is replaced by t1, t1 by t2, each paying one fee more, as fee bumps do.
    std::vector<CTransactionRef> chain;
    for (int fees = 1; fees <= 3; ++fees) {
        const CTransactionRef tx{
            MakeTransactionRef(SignedByWallet({{funding, 0}}, {Onward(funding, 0, m_foreign, fees)}))};
        std::map<std::string, std::string> map_value;
        if (!chain.empty()) map_value["replaces_txid"] = chain.back()->GetHash().ToString();
        bilingual_str warning;
        m_wallet->CommitTransaction(tx, map_value, {}, &warning);
        EXPECT_TRUE(warning.empty()) << warning.untranslated;
        if (!chain.empty()) {
            ASSERT_TRUE(m_wallet->MarkReplaced(chain.back()->GetHash(), tx->GetHash()));
        }
        chain.push_back(tx);
    }
    Flush();
    const Txid t0{chain[0]->GetHash()};
    const Txid t2{chain[2]->GetHash()};
    ASSERT_TRUE(m_chain->mempoolContains(t2));

    // Another miner had t0: its block conflicts the replacements, and its disconnection brings t0 back. The end of
    // the invalidation sends the last replacement in its place, as a load would, with no block needed; the one
    // between is conflicted by it.
    const BlockPtr with_t0{MineBlock(std::nullopt, {CMutableTransaction{*chain[0]}})};
    {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        EXPECT_TRUE(Record(t2)->isBlockConflicted());
    }
    Invalidate(with_t0);
    EXPECT_TRUE(m_chain->mempoolContains(t2));
    EXPECT_FALSE(m_chain->mempoolContains(t0));
    // The mempool's notice of t2 was queued by the submission, behind the invalidation's.
    Flush();
    std::lock_guard lock{m_wallet->m_wallet_mutex};
    EXPECT_TRUE(Record(t2)->InMempool());
    EXPECT_EQ(Record(chain[1]->GetHash())->m_mempool_conflicts, std::set<Txid>{t2});
    EXPECT_EQ(Record(t0)->m_mempool_conflicts, std::set<Txid>{t2});
}

/** Payments to one script already used, submitted while the validation queue is held: their additions queue
 *  together. Once used and topped up, the script's payments write nothing but their records. */
class QueuedPaymentsTest : public TxSyncTest
{
protected:
    /** With fail_after, that many wallet writes succeed from the hold on, then every one fails. */
    std::vector<Txid> SubmitWhileQueueHeld(size_t count, std::optional<int> fail_after = std::nullopt)
    {
        const CScript paid{WalletScript()};
        MineBlock(paid);
        EXPECT_TRUE(m_wallet->RefillKeyPool(0));
        std::vector<CTransactionRef> payments;
        for (size_t i = 0; i < count; ++i) {
            const regtest_chain::Utxo coin{MinerCoin(i)};
            payments.push_back(MakeTransactionRef(SignedSpend({coin}, {CTxOut{coin.output.nValue - SYNC_TEST_FEE, paid}})));
        }
        std::promise<void> held;
        std::promise<void> release;
        std::shared_future<void> released{release.get_future().share()};
        m_node.validation_signals->RunOnQueue([&held, released] {
            held.set_value();
            released.wait();
        });
        held.get_future().wait();
        m_commits_before = m_db->m_commits.load();
        m_db->m_failures.after = fail_after;
        std::vector<Txid> ids;
        for (const CTransactionRef& payment : payments) {
            const MempoolAcceptResult result{m_node.chainman->SubmitTransaction(payment, /*test_accept=*/false, {})};
            EXPECT_EQ(result.m_result_type, MempoolAcceptResult::ResultType::ACCEPTED) << result.m_state.ToString();
            ids.push_back(payment->GetHash());
        }
        release.set_value();
        Flush();
        return ids;
    }
    int m_commits_before{0};
};

TEST_F(QueuedPaymentsTest, AdditionsQueuedTogetherAreStoredInOneTransaction)
{
    const std::vector<Txid> ids{SubmitWhileQueueHeld(3)};
    EXPECT_EQ(m_db->m_commits.load() - m_commits_before, 1);
    std::lock_guard lock{m_wallet->m_wallet_mutex};
    for (const Txid& id : ids) {
        ASSERT_NE(Record(id), nullptr);
        EXPECT_TRUE(Record(id)->InMempool()) << TxStateText(Record(id)->m_state);
        EXPECT_NE(Stored(id), nullptr);
    }
}

TEST_F(QueuedPaymentsTest, AFailedWriteInARunOfAdditionsStoresNoneOfThem)
{
    // The first record's write succeeds, the second one's fails.
    const std::vector<Txid> ids{SubmitWhileQueueHeld(3, /*fail_after=*/1)};
    m_db->m_failures.after.reset();
    EXPECT_TRUE(m_wallet->ChainSyncFailed());
    EXPECT_TRUE(m_interrupt.IsSet()) << "the node is asked to shut down";
    EXPECT_GE(LineIndex("[w] Error: DB error adding transaction to wallet, write failed while handling "
                        "transactionAddedToMempool"),
              0);
    for (const Txid& id : ids) EXPECT_EQ(Stored(id), nullptr) << id.GetHex();
}

TEST_F(TxSyncTest, NotifyCommandsGetTheIdWithUnconfirmedThenTheBlockAndHeight)
{
    const fs::path first{m_dir / "notify_first"};
    const fs::path second{m_dir / "notify_second"};
    m_handler.reset();
    m_wallet.reset();
    StartWallet("notified", {"echo %s %b >> " + ShellQuote(fs::PathToString(first)),
                             "echo %h %w >> " + ShellQuote(fs::PathToString(second))});
    const regtest_chain::Utxo coin{MinerCoin(2)};
    const CMutableTransaction payment{SignedSpend({coin}, {CTxOut{coin.output.nValue - SYNC_TEST_FEE, WalletScript()}})};
    const Txid id{Submit(payment)};
    WaitForNotifyCommands();
    EXPECT_EQ(ReadWholeFile(first, 1 << 20).second, id.GetHex() + " unconfirmed\n");
    EXPECT_EQ(ReadWholeFile(second, 1 << 20).second, "-1 notified\n");

    const BlockPtr block{MineBlock(std::nullopt, {payment})};
    WaitForNotifyCommands();
    EXPECT_EQ(ReadWholeFile(first, 1 << 20).second, id.GetHex() + " unconfirmed\n" + id.GetHex() + " " + GetBlockIdentity(*block).GetHex() + "\n");
    EXPECT_EQ(ReadWholeFile(second, 1 << 20).second,
              "-1 notified\n" + std::to_string(TipHeightNow()) + " notified\n");
}

TEST_F(TxSyncTest, AFailedRecordWriteStopsTheNodeInOrderAndAnnouncesNothing)
{
    const fs::path notified{m_dir / "notify_failed"};
    m_handler.reset();
    m_wallet.reset();
    StartWallet("failing", {"echo %s >> " + ShellQuote(fs::PathToString(notified))});
    int wallet_signals{0};
    int process_signals{0};
    m_wallet->NotifyWalletTxChanged.connect([&](const Txid&, ChangeType) { ++wallet_signals; });
    const auto connection{g_wallet_transaction_signal.connect([&](const CTransactionRef&, const uint256&) {
        ++process_signals;
    })};
    const uint256 tip_before{TipHash()};
    const CScript paid{WalletScript()};
    // Topped up now, the managers have nothing to write when the payment arrives: the record write is what fails.
    ASSERT_TRUE(m_wallet->RefillKeyPool(0));

    m_db->m_fail_writes = true;
    const BlockPtr block{MineBlock(paid)};
    const Txid coinbase_id{block->vtx[0]->GetHash()};
    WaitForNotifyCommands();
    connection.disconnect();

    EXPECT_TRUE(m_interrupt.IsSet()) << "the node is asked to shut down";
    EXPECT_EQ(m_node.exit_status.load(), 1);
    EXPECT_GE(LineIndex("[failing] Error: DB error adding transaction to wallet, write failed while handling "
                        "blockAttached"),
              0);
    EXPECT_TRUE(m_wallet->ChainSyncFailed());
    EXPECT_EQ(wallet_signals, 0);
    EXPECT_EQ(process_signals, 0);
    EXPECT_FALSE(fs::exists(notified));
    {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        // The block does not count as processed, and neither does any later one.
        EXPECT_EQ(m_wallet->GetLastBlockHash(), tip_before);
    }
    MineBlock();
    {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        EXPECT_EQ(m_wallet->GetLastBlockHash(), tip_before);
    }

    // The same write failure met directly: the record stays in memory only and the sync reports it.
    {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        const CTransactionRef other{wallet_object_test::SpendingTxRef(31)};
        EXPECT_EQ(m_wallet->AddToWallet(other, TxStateInactive{}), nullptr);
        // Relevant through the wallet output it spends, so that no key manager writes anything first.
        CMutableTransaction spending;
        spending.vin.emplace_back(COutPoint{coinbase_id, 0});
        spending.vout.emplace_back(1000, m_foreign);
        try {
            m_wallet->SyncTx(MakeTransactionRef(spending), TxStateInMempool{});
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "DB error adding transaction to wallet, write failed");
        }
    }
    EXPECT_EQ(wallet_signals, 0);

    // Nothing of it reached the file.
    m_handler.reset();
    m_wallet.reset();
    auto reopened{wallet_object_test::OpenSQLiteWallet(m_dir / "failing")};
    EXPECT_FALSE(wallet_object_test::StoredValue(*reopened, "tx", coinbase_id).has_value());
}

// --- The coinbase sweep of a load -----------------------------------------------------------------------------------

TEST_F(WalletSyncTest, TheLoadGivesUpOnlyACoinbaseWhoseBlockIsKnownToHaveLeftTheBestChain)
{
    // Coinbases stored as confirmed in: an active block; a stale side block; a block beyond the tip the node knows
    // by its header only (as after a restart before the block is connected again); a block the node does not know.
    // Each with a stored spend.
    const std::vector<BlockPtr> active{Mine(2)};
    const BlockPtr side{m_builder.Build(GetBlockIdentity(*active[0]))};
    ASSERT_TRUE(Process(side));
    const BlockPtr beyond{m_builder.Build(TipHash())};
    {
        BlockValidationState state;
        ASSERT_TRUE(m_node.chainman->ProcessNewBlockHeaders(std::vector<CBlockHeader>{*beyond},
                                                            /*min_pow_checked=*/true, state))
            << state.ToString();
    }
    ASSERT_EQ(TipHash(), GetBlockIdentity(*active[1]));
    struct Row {
        const char* what;
        CTransactionRef coinbase;
        uint256 block;
        int32_t height;
        bool abandoned;
        bool confirmed;
    };
    const std::vector<Row> rows{
        {"active", active[1]->vtx[0], GetBlockIdentity(*active[1]), 2, false, true},
        {"stale side block", side->vtx[0], GetBlockIdentity(*side), 2, true, false},
        {"header only, beyond the tip", beyond->vtx[0], GetBlockIdentity(*beyond), 3, false, false},
        {"unknown block", wallet_object_test::CoinbaseTxRef(), uint256::ONE, 3, false, false},
    };
    std::vector<CTransactionRef> spends;
    {
        StartWallet("sweep");
        WalletBatch batch{m_wallet->GetWalletDatabase()};
        int64_t position{0};
        for (const Row& row : rows) {
            CWalletTx coinbase{row.coinbase, TxStateConfirmed{row.block, row.height, 0}};
            coinbase.m_order_pos = position++;
            ASSERT_TRUE(batch.StoreTx(coinbase));
            CMutableTransaction spend;
            spend.vin.emplace_back(COutPoint{row.coinbase->GetHash(), 0});
            spend.vout.emplace_back(row.coinbase->vout[0].nValue - SYNC_TEST_FEE, m_foreign);
            spends.push_back(MakeTransactionRef(std::move(spend)));
            CWalletTx stored_spend{spends.back(), TxStateInactive{}};
            stored_spend.m_order_pos = position++;
            ASSERT_TRUE(batch.StoreTx(stored_spend));
        }
    }
    m_handler.reset();
    m_wallet.reset();

    auto wallet{std::make_shared<CWallet>(m_chain.get(), "sweep",
                                          wallet_object_test::OpenSQLiteWallet(m_dir / "sweep"))};
    ASSERT_EQ(wallet->LoadWallet(), WalletLoadError::LOADED);
    std::lock_guard lock{wallet->m_wallet_mutex};
    for (size_t i = 0; i < rows.size(); ++i) {
        const CWalletTx& coinbase{wallet->mapWallet.at(rows[i].coinbase->GetHash())};
        const CWalletTx& spend{wallet->mapWallet.at(spends[i]->GetHash())};
        EXPECT_EQ(coinbase.isAbandoned(), rows[i].abandoned) << rows[i].what;
        EXPECT_EQ(coinbase.isConfirmed(), rows[i].confirmed) << rows[i].what;
        EXPECT_EQ(spend.isAbandoned(), rows[i].abandoned) << rows[i].what << ", the spend";
    }
}

// --- Handlers called directly, for what the regtest node does not produce ----------------------------------------

class TxSyncDirectTest : public WalletSyncTest
{
protected:
    void SetUp() override
    {
        WalletSyncTest::SetUp();
        if (HasFailure()) return;
        m_blocks = Mine(3);
        StartWallet();
        m_handler.reset(); // the test calls the handlers itself
    }

    /** The record the wallet gets for block i of m_blocks, said to be at the height. */
    interfaces::BlockInfo Info(size_t i, int32_t height)
    {
        m_hashes.push_back(GetBlockIdentity(*m_blocks.at(i)));
        interfaces::BlockInfo info{m_hashes.back()};
        info.height = height;
        info.data = m_blocks.at(i).get();
        info.max_time = m_blocks.at(i)->nTime;
        return info;
    }

    std::vector<BlockPtr> m_blocks;
    std::list<uint256> m_hashes; // stable addresses for the records
};

TEST_F(TxSyncDirectTest, BackgroundBlocksMoveOnlyTheBackgroundHeight)
{
    struct Row {
        ChainstateRole role;
        int32_t height;
        int32_t background_height;
        int32_t last_height;
    };
    const std::vector<Row> rows{
        {ChainstateRole::ASSUMEDVALID, 2, 0, 2},
        {ChainstateRole::BACKGROUND, 1, 1, 2},
        {ChainstateRole::ASSUMEDVALID, 3, 1, 3},
        {ChainstateRole::NORMAL, 3, -1, 3},
    };
    for (const Row& row : rows) {
        m_wallet->blockAttached(row.role, Info(size_t(row.height - 1), row.height));
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        EXPECT_EQ(m_wallet->m_background_validated_height, row.background_height);
        EXPECT_EQ(m_wallet->GetLastBlockHeight(), row.last_height);
    }
}

TEST_F(TxSyncDirectTest, TheBestBlockIsWrittenOnChangeOrEvery144thHeightUnlessTheWalletIsNotBornYet)
{
    const auto best_block{[&] { return wallet_object_test::StoredValue(*m_db, "bestblock_nomerkle"); }};
    {
        DataStream key;
        key << std::string{"bestblock_nomerkle"};
        ASSERT_TRUE(static_cast<WalletDatabase&>(*m_db).OpenBatch()->EraseRecord(std::move(key)));
    }
    m_wallet->blockAttached(ChainstateRole::NORMAL, Info(0, 145));
    EXPECT_FALSE(best_block()) << "nothing changed at a height off the interval";
    m_wallet->blockAttached(ChainstateRole::NORMAL, Info(1, 288));
    EXPECT_TRUE(best_block());

    // A wallet with nothing in it yet skips every block: processed, never written.
    auto empty{std::make_shared<CWallet>(m_chain.get(), "empty", wallet_object_test::OpenSQLiteWallet(m_dir / "e"))};
    empty->blockAttached(ChainstateRole::NORMAL, Info(2, 144));
    std::lock_guard lock{empty->m_wallet_mutex};
    EXPECT_EQ(empty->GetLastBlockHeight(), 144);
    EXPECT_FALSE(wallet_object_test::StoredValue(empty->GetWalletDatabase(), "bestblock_nomerkle"));
}

TEST_F(TxSyncDirectTest, KeyUseMarksTheSkippedReceiveDestinationsButNotChange)
{
    std::lock_guard lock{m_wallet->m_wallet_mutex};
    auto* receive{dynamic_cast<DescriptorScriptPubKeyMan*>(m_wallet->ScriptPubKeyManFor(OutputType::MLDSA87, false))};
    auto* change{dynamic_cast<DescriptorScriptPubKeyMan*>(m_wallet->ScriptPubKeyManFor(OutputType::MLDSA87, true))};
    ASSERT_TRUE(receive && change);
    const auto third_of{[](const DescriptorScriptPubKeyMan& manager) {
        const auto scripts{manager.ScriptPubKeysFromIndex(2)};
        EXPECT_EQ(scripts.size(), 1u);
        return *scripts.begin();
    }};
    CMutableTransaction mtx{wallet_object_test::SpendingTx(40, 1, 0)};
    mtx.vout = {CTxOut{1000, third_of(*receive)}, CTxOut{1000, third_of(*change)}};
    ASSERT_TRUE(m_wallet->SyncTx(MakeTransactionRef(mtx), TxStateInMempool{}));

    std::set<std::string> labelled;
    for (const auto& [dest, entry] : m_wallet->m_address_book) {
        if (entry.m_label) {
            EXPECT_EQ(*entry.m_label, "");
            EXPECT_EQ(entry.m_purpose, AddressPurpose::RECEIVE);
            labelled.insert(EncodeAddress(dest));
        }
    }
    std::set<std::string> expected;
    for (const CScript& script : receive->ScriptPubKeysFromIndex(0)) {
        CTxDestination dest;
        ASSERT_TRUE(DestinationFromScript(script, dest));
        expected.insert(EncodeAddress(dest));
    }
    // The receive manager topped up past the used index; the destinations up to it were marked.
    std::set<std::string> up_to_third;
    for (const std::string& address : expected) {
        CTxDestination dest{DecodeAddress(address)};
        if (receive->ScriptPubKeysFromIndex(3).contains(ScriptForDestination(dest))) continue;
        up_to_third.insert(address);
    }
    EXPECT_EQ(labelled, up_to_third);
    EXPECT_EQ(labelled.size(), 3u);
}

} // namespace
