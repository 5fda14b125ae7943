// The script index and the kept coin records (wallet/coin_records.cpp) of a descriptor wallet following a regtest node: which records a
// change about a script reaches, which records the listings walk and in what order, as payments are spent,
// given up and reorganised away. Every listing and balance of the suite is also checked against the walk over
// every record (coin_records_check_environment.cpp).

#include <txmempool.h>
#include <validation.h>
#include <wallet/receive.h>
#include <wallet/spend.h>
#include <wallet/wallet.h>

#include <wallet/wallet_sync_test_util.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <vector>

using namespace wallet;
using namespace wallet_sync_test;

namespace {

class CoinRecordsTest : public FundedWalletSyncTest
{
protected:
    std::vector<Txid> Kept()
    {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        std::vector<Txid> ids;
        for (const CWalletTx* wtx : m_wallet->CoinRecordsInOrder()) ids.push_back(wtx->GetHash());
        return ids;
    }

    bool IsKept(const Txid& txid)
    {
        const std::vector<Txid> kept{Kept()};
        return std::find(kept.begin(), kept.end(), txid) != kept.end();
    }

    /** The outpoints the listing gives, in its order. */
    std::vector<COutPoint> Listed(uint64_t max_count = 0)
    {
        CoinFilter filter;
        filter.m_max_count = max_count;
        std::vector<COutPoint> listed;
        for (const auto& coin : ListAvailableCoinsForListing(*m_wallet, nullptr, filter).Flatten()) {
            listed.push_back(coin->prevout);
        }
        return listed;
    }

    static CTxDestination Dest(const CScript& script)
    {
        CTxDestination dest;
        EXPECT_TRUE(DestinationFromScript(script, dest));
        return dest;
    }
};

TEST_F(CoinRecordsTest, AChangeAboutAScriptReachesEachOutputPayingItOnce)
{
    const CScript twice{WalletScript()};
    const CScript other{WalletScript()};
    const CTransactionRef both{PayFrom(MinerCoin(0), {CTxOut{COIN, twice}, CTxOut{2 * COIN, twice}}, false)};
    const CTransactionRef elsewhere{PayFrom(MinerCoin(1), {CTxOut{COIN, other}}, false)};
    std::lock_guard lock{m_wallet->m_wallet_mutex};
    std::vector<COutPoint> visited;
    m_wallet->ForEachOutputPaying({twice, m_foreign}, [&](const CWalletTx& wtx, uint32_t n) {
        visited.emplace_back(wtx.GetHash(), n);
    });
    std::sort(visited.begin(), visited.end());
    // The foreign script is paid by the rest of both payments: the index holds every output script, owned or not.
    std::vector<COutPoint> expected{{both->GetHash(), 0}, {both->GetHash(), 1}, {both->GetHash(), 2},
                                    {elsewhere->GetHash(), 1}};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(visited, expected);

    // A first label on one destination leaves the change cached for the other records.
    const CWalletTx& labelled{*Record(both->GetHash())};
    const CWalletTx& untouched{*Record(elsewhere->GetHash())};
    CachedTxChange(*m_wallet, labelled);
    CachedTxChange(*m_wallet, untouched);
    ASSERT_TRUE(m_wallet->StoreAddressBookEntry(Dest(twice), "first label", AddressPurpose::RECEIVE));
    EXPECT_FALSE(labelled.m_change_cached);
    EXPECT_TRUE(untouched.m_change_cached);
}

TEST_F(CoinRecordsTest, ARecordLeavesWhenItsCoinsAreSpentAndComesBackWhenTheSpendIsGivenUp)
{
    const CScript ours{WalletScript()};
    const CTransactionRef paid{PayFrom(MinerCoin(0), {CTxOut{5 * COIN, ours}}, false)};
    const CTransactionRef kept{PayFrom(MinerCoin(1), {CTxOut{COIN, ours}}, false)};
    ASSERT_TRUE(IsKept(paid->GetHash()));
    // Committed without being broadcast: the spend is in no mempool, yet it spends the coin until given up.
    const CTransactionRef spend{MakeTransactionRef(SignedByWallet({{paid, 0}}, {Onward(paid, 0, m_foreign)}))};
    m_wallet->CommitTransaction(spend, {}, {});
    EXPECT_FALSE(IsKept(paid->GetHash()));
    // The spend pays nothing of ours: it holds no coin.
    EXPECT_FALSE(IsKept(spend->GetHash()));
    EXPECT_TRUE(IsKept(kept->GetHash()));
    EXPECT_EQ(Listed().size(), 1u);

    ASSERT_TRUE(m_wallet->AbandonTransactionById(spend->GetHash()));
    EXPECT_TRUE(IsKept(paid->GetHash()));
    EXPECT_EQ(Listed().size(), 2u);
}

TEST_F(CoinRecordsTest, TheListingWalksRecordsInTxidOrderAndTheCountTakesTheFirstCoins)
{
    const CScript ours{WalletScript()};
    std::vector<Txid> ids;
    for (size_t i = 0; i < 4; ++i) {
        ids.push_back(PayFrom(MinerCoin(i), {CTxOut{COIN, ours}, CTxOut{2 * COIN, ours}}, false)->GetHash());
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(Kept(), ids);
    std::vector<COutPoint> in_order;
    for (const Txid& id : ids) {
        in_order.emplace_back(id, 0);
        in_order.emplace_back(id, 1);
    }
    EXPECT_EQ(Listed(), in_order);
    EXPECT_EQ(Listed(3), std::vector<COutPoint>(in_order.begin(), in_order.begin() + 3));
}

TEST_F(CoinRecordsTest, AResetOfEveryRecordRebuildsTheKeptRecordsAtTheNextUse)
{
    const CScript ours{WalletScript()};
    const CTransactionRef paid{PayFrom(MinerCoin(0), {CTxOut{COIN, ours}}, false)};
    ASSERT_TRUE(IsKept(paid->GetHash()));
    std::lock_guard lock{m_wallet->m_wallet_mutex};
    EXPECT_TRUE(m_wallet->m_coin_records_built);
    m_wallet->ResetAllCachedAmounts();
    EXPECT_FALSE(m_wallet->m_coin_records_built);
    EXPECT_TRUE(IsKept(paid->GetHash()));
    EXPECT_TRUE(m_wallet->m_coin_records_built);
}

TEST_F(CoinRecordsTest, AKeptBalanceStandsUntilAnEventItFollowsFromAndIsThenWorkedOutAgain)
{
    const CScript ours{WalletScript()};
    const CTransactionRef paid{PayFrom(MinerCoin(0), {CTxOut{5 * COIN, ours}}, false)};
    const auto kept{[&] { return m_wallet->FindKeptBalance(/*min_depth=*/0, /*avoid_reuse=*/true); }};
    const auto balance{[&] { return ComputeWalletBalance(*m_wallet); }};
    WalletBalance before{balance()};
    ASSERT_TRUE(kept());
    EXPECT_EQ(*kept(), before);
    EXPECT_EQ(before.m_trusted, 5 * COIN);

    CTransactionRef incoming;
    CTransactionRef spend;
    BlockPtr incoming_block;
    struct Row {
        const char* event;
        std::function<void()> run;
        bool changes_balance;
    };
    const std::vector<Row> rows{
        {"a payment enters the mempool",
         [&] { incoming = PayFrom(MinerCoin(1), {CTxOut{COIN, ours}}, true); }, true},
        {"a block confirms it", [&] { incoming_block = MineBlock(std::nullopt, {CMutableTransaction{*incoming}}); },
         true},
        {"a block pays nothing of ours", [&] { MineBlock(); }, false},
        {"a spend is committed",
         [&] {
             spend = MakeTransactionRef(SignedByWallet({{paid, 0}}, {Onward(paid, 0, m_foreign)}));
             m_wallet->CommitTransaction(spend, {}, {});
         },
         true},
        {"the spend is given up", [&] { ASSERT_TRUE(m_wallet->AbandonTransactionById(spend->GetHash())); }, true},
        {"the payment's block is disconnected", [&] { Invalidate(incoming_block); }, true},
        {"own unconfirmed change stops being trusted", [&] { m_wallet->m_spend_zero_conf_change = false; }, false},
        {"the wallet starts avoiding reuse", [&] { m_wallet->SetWalletFlag(WALLET_FLAG_AVOID_REUSE); }, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.event);
        row.run();
        // Nothing kept stands across the event: the next answer is worked out again (and checked against the walk
        // over every record by this suite's environment).
        EXPECT_FALSE(kept());
        const WalletBalance after{balance()};
        EXPECT_EQ(!(after == before), row.changes_balance);
        ASSERT_TRUE(kept());
        EXPECT_EQ(*kept(), after);
        before = after;
    }
}

} // namespace
