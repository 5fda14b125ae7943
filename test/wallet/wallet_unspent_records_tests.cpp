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

} // namespace
