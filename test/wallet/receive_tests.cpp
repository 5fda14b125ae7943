// Credit, debit, change, trust and balances of a descriptor wallet following a real regtest node: coinbases and
// their maturity, own payments with change, payments from outside, double spends and unconfirmed chains, a
// watch-only parent, values past the money range, the ledger balance, balances by address and address groupings.

#include <wallet/receive.h>

#include <script/descriptor.h>
#include <script/solver.h>
#include <txmempool.h>
#include <util/check.h>
#include <wallet/descriptor_scriptpubkeyman.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <wallet/wallet_registry_test_util.h>
#include <wallet/wallet_sync_test_util.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace wallet {
//! Failure messages name the entry by destination kind, amount and index.
void PrintTo(const OutputEntry& entry, std::ostream* os)
{
    *os << "(" << entry.destination.index() << ", " << entry.amount << ", " << entry.vout << ")";
}
} // namespace wallet

using namespace wallet;
using namespace wallet_sync_test;

namespace {

// Sets up wallet histories on a regtest node and compares the amounts the wallet derives from
// them. Coins come from blocks paying wallet scripts, or from miner coins that stand for payments
// from outside; spends are then submitted, mined or added to the wallet directly. Many amounts are
// cached in the wallet's records, so several tests query once to fill a cache, change one fact and
// query again. Mining through Mine and direct mempool removals are followed by Flush before the
// wallet is queried.
class ReceiveTest : public FundedWalletSyncTest
{
protected:
    /** One coinbase to each script, all made mature by 100 blocks on top. */
    std::vector<CTransactionRef> MatureCoinbases(const std::vector<CScript>& scripts)
    {
        // The result keeps the order of the scripts, so callers can match coins to scripts by
        // index. With three scripts the first coinbase ends at depth 103 and the last at 101, the
        // first depth at which a coinbase counts as mature.
        std::vector<CTransactionRef> coinbases;
        for (const CScript& script : scripts) coinbases.push_back(MineBlock(script)->vtx[0]);
        Mine(100);
        Flush();
        return coinbases;
    }

    CScript ChangeScript()
    {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        // The destination comes straight from the internal manager and gets no label, which is
        // what makes an output paying it count as change.
        const auto dest{m_wallet->ScriptPubKeyManFor(OutputType::MLDSA87, true)->GetNewDestination(OutputType::MLDSA87)};
        EXPECT_TRUE(dest);
        // An empty script is returned after a failure, so the test goes on with the failure
        // already recorded.
        return dest ? ScriptForDestination(*dest) : CScript{};
    }

    static CTxDestination Dest(const CScript& script)
    {
        CTxDestination dest;
        EXPECT_TRUE(DestinationFromScript(script, dest));
        return dest;
    }

    /** Pays `paid` of output n of tx to the foreign script and the rest, less the fee, to change. */
    CMutableTransaction PaymentWithChange(const CTransactionRef& tx, uint32_t n, CAmount paid, const CScript& change)
    {
        // The foreign output is always index 0 and the change index 1, and callers read vout[1] on
        // that basis. The paid amount plus the fee must not exceed the spent output, or the change
        // would be negative.
        return SignedByWallet({{tx, n}}, {CTxOut{paid, m_foreign}, CTxOut{tx->vout.at(n).nValue - paid - SYNC_TEST_FEE,
                                                                             change}});
    }

    // Reused coins are left out in every query made through this helper; tests that need them
    // counted call ComputeWalletBalance themselves.
    WalletBalance Balance(int min_depth = 0) { return ComputeWalletBalance(*m_wallet, min_depth, true); }

    static void ExpectThrows(const std::function<void()>& call, const std::string& message)
    {
        try {
            call();
            // Reached only if the call returned normally. An exception of a type other than
            // runtime_error is not caught here and fails the test on its own.
            ADD_FAILURE() << "no exception, expected " << message;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string{e.what()}, message);
        }
    }

    static bool NothingCached(const CWalletTx& wtx)
    {
        // Three places are looked at: the record's overall flag, the change, and the filter bits
        // of each cached amount. A zero value alone would prove nothing, since 0 is also a valid
        // cached result.
        return wtx.m_cache_empty && !wtx.m_change_cached &&
               std::all_of(wtx.m_cached_amounts.begin(), wtx.m_cached_amounts.end(),
                           [](const CachedAmount& amount) { return amount.m_cached == 0; });
    }
};

TEST_F(ReceiveTest, ACoinbaseHasNoDebitNoFeeAndItsOwnedOutputsOnlyInTheReceivedList)
{
    const CScript script{WalletScript()};
    const CTransactionRef coinbase{MineBlock(script)->vtx[0]};
    std::lock_guard lock{m_wallet->m_wallet_mutex};
    const CWalletTx& wtx{*Record(coinbase->GetHash())};
    EXPECT_EQ(CachedTxDebit(*m_wallet, wtx, ISMINE_ALL), 0);
    std::vector<OutputEntry> received, sent;
    // Starting from -1 shows that the zero fee is written by the call and not merely left over.
    CAmount fee{-1};
    // Change is asked for and the output has no label, yet it must not show up as sent, because a
    // coinbase spends nothing of the wallet's.
    wtx.GetAmounts(*m_wallet, received, sent, fee, ISMINE_ALL, /*include_change=*/true);
    EXPECT_EQ(fee, 0);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(received, (std::vector<OutputEntry>{{Dest(script), coinbase->vout[0].nValue, 0}}));
}

TEST_F(ReceiveTest, ACoinbaseCountsImmatureUntilDepth101)
{
    const CTransactionRef coinbase{MineBlock(WalletScript())->vtx[0]};
    const CAmount value{coinbase->vout[0].nValue};
    // The block counts add up over the rows: 0 more blocks leave depth 1, 99 more give depth 100,
    // and 1 more gives 101. The last two rows sit on either side of the maturity limit.
    for (const auto& [blocks, depth] : std::vector<std::pair<int, int>>{{0, 1}, {99, 100}, {1, 101}}) {
        SCOPED_TRACE(depth);
        Mine(blocks);
        Flush();
        const bool mature{depth >= 101};
        const WalletBalance balance{Balance()};
        // The value moves from one field to the other at maturity and is never in both, so their
        // sum stays the same.
        EXPECT_EQ(balance.m_immature, mature ? 0 : value);
        EXPECT_EQ(balance.m_trusted, mature ? value : 0);
        EXPECT_EQ(ComputeLedgerBalance(*m_wallet, ISMINE_SPENDABLE, 1), mature ? value : 0);
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        EXPECT_EQ(m_wallet->TxDepthInMainChain(*Record(coinbase->GetHash())), depth);
        EXPECT_EQ(CachedTxCredit(*m_wallet, *Record(coinbase->GetHash()), ISMINE_SPENDABLE), mature ? value : 0);
    }
}

TEST_F(ReceiveTest, APaymentListsItsChangeOnlyWithIncludeChange)
{
    const CTransactionRef coin{MatureCoinbases({WalletScript()})[0]};
    const CScript change_script{ChangeScript()};
    const CAmount paid{1'000'000};
    const CTransactionRef payment{MakeTransactionRef(PaymentWithChange(coin, 0, paid, change_script))};
    Submit(CMutableTransaction{*payment});
    const CAmount change{payment->vout[1].nValue};
    const OutputEntry foreign_entry{Dest(m_foreign), paid, 0};
    const OutputEntry change_entry{Dest(change_script), change, 1};

    std::lock_guard lock{m_wallet->m_wallet_mutex};
    const CWalletTx& wtx{*Record(payment->GetHash())};
    // The debit is the whole spent output, not just the part paid away. The change comes back as
    // credit, and the difference is the paid amount plus the fee.
    EXPECT_EQ(CachedTxDebit(*m_wallet, wtx, ISMINE_SPENDABLE), coin->vout[0].nValue);
    EXPECT_EQ(CachedTxDebit(*m_wallet, wtx, ISMINE_WATCHED), 0);
    EXPECT_EQ(CachedTxCredit(*m_wallet, wtx, ISMINE_SPENDABLE), change);
    EXPECT_EQ(CachedTxChange(*m_wallet, wtx), change);

    struct Row {
        bool include_change;
        std::vector<OutputEntry> received, sent;
    };
    // With change included, the change output appears in both lists, since it is received by the
    // wallet and also sent by it. Without it, the output is in neither list.
    for (const Row& row : std::vector<Row>{{false, {}, {foreign_entry}},
                                           {true, {change_entry}, {foreign_entry, change_entry}}}) {
        SCOPED_TRACE(row.include_change);
        std::vector<OutputEntry> received, sent;
        CAmount fee;
        wtx.GetAmounts(*m_wallet, received, sent, fee, ISMINE_ALL, row.include_change);
        // The fee must be the same in both rows: it comes from the debit and the outputs of the
        // transaction, not from the entries listed.
        EXPECT_EQ(fee, SYNC_TEST_FEE);
        EXPECT_EQ(received, row.received);
        EXPECT_EQ(sent, row.sent);
    }
}

TEST_F(ReceiveTest, AnUnnamedOutputOfAFundedTransactionIsLoggedButAnOpReturnIsNot)
{
    const CTransactionRef coin{MatureCoinbases({WalletScript()})[0]};
    const CScript op_return{BuildScriptFrom(OP_RETURN, std::vector<unsigned char>{1, 2, 3})};
    // The key has the length and first byte of a compressed public key, so the script is a bare
    // key script, a form that has no address.
    std::vector<unsigned char> key(33, 0x5a);
    key[0] = 0x02;
    const CScript bare_key{BuildScriptFrom(key, OP_CHECKSIG)};
    CMutableTransaction mtx;
    mtx.vin.emplace_back(COutPoint{coin->GetHash(), 0});
    mtx.vout = {CTxOut{0, op_return}, CTxOut{5000, bare_key}};
    // The record is built by hand and never added to the wallet. Its input still counts as a
    // debit, because the coin it names is in the wallet.
    const CWalletTx wtx{MakeTransactionRef(mtx), TxStateInactive{}};
    const std::string line{"CWalletTx::GetAmounts: Unknown transaction type found, txid " + wtx.GetHash().GetHex()};

    std::vector<OutputEntry> received, sent;
    CAmount fee;
    wtx.GetAmounts(*m_wallet, received, sent, fee, ISMINE_ALL, false);
    EXPECT_TRUE(received.empty());
    // The OP_RETURN entry carries its script inside the destination, while the bare key's
    // destination is empty. Both outputs are still listed as sent.
    EXPECT_EQ(sent, (std::vector<OutputEntry>{{CNoDestination{op_return}, 0, 0}, {CNoDestination{}, 5000, 1}}));
    // The outputs add up to 0 + 5000, and what is left of the coin is the fee, even though neither
    // output has an address.
    EXPECT_EQ(fee, coin->vout[0].nValue - 5000);
    const auto lines{Lines()};
    // The txid in the searched text keeps lines about other transactions out of the count. Exactly
    // one match means the bare key was logged and the OP_RETURN was not.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& l) { return l.find(line) != std::string::npos; }),
              1);
}

TEST_F(ReceiveTest, AnOwnedOutputIsChangeUnlessItsDestinationHasANamedAddressBookEntry)
{
    const CScript labelled{WalletScript()};
    const CScript unlabelled{WalletScript()};
    const CScript foreign_labelled{SpendKey::Ecdsa(11).Script()};
    ASSERT_TRUE(m_wallet->StoreAddressBookEntry(Dest(labelled), "savings", AddressPurpose::RECEIVE));
    ASSERT_TRUE(m_wallet->StoreAddressBookEntry(Dest(foreign_labelled), "shop", AddressPurpose::SEND));
    struct Row {
        const char* name;
        CScript script;
        bool change;
    };
    std::lock_guard lock{m_wallet->m_wallet_mutex};
    // Both conditions are needed for change: the wallet owns the script, and no label names it.
    // The last row shows that a missing label alone does not make a foreign output change.
    for (const Row& row : std::vector<Row>{{"owned, labelled", labelled, false},
                                           {"owned, no entry", unlabelled, true},
                                           {"foreign, labelled", foreign_labelled, false},
                                           {"foreign, no entry", m_foreign, false}}) {
        SCOPED_TRACE(row.name);
        const CTxOut output{4321, row.script};
        EXPECT_EQ(ScriptIsChange(*m_wallet, row.script), row.change);
        EXPECT_EQ(OutputIsChange(*m_wallet, output), row.change);
        EXPECT_EQ(OutputGetChange(*m_wallet, output), row.change ? 4321 : 0);
    }
}

TEST_F(ReceiveTest, AvailableCreditIsCachedForOneOwnershipBitOnlyAndUntilTheCachesAreReset)
{
    const CTransactionRef coin{MatureCoinbases({WalletScript()})[0]};
    const CAmount value{coin->vout[0].nValue};
    {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        const CWalletTx& wtx{*Record(coin->GetHash())};
        // The cache can be altered through a const record, which lets the test plant values in it
        // directly.
        CachedAmount& cache{wtx.m_cached_amounts[AVAILABLE_CREDIT]};
        // A stale value in the slot of filter 3 is never read: both bits together are computed on every call.
        cache.Set(ISMINE_ALL, 1);
        EXPECT_EQ(CachedTxGetAvailableCredit(*m_wallet, wtx, ISMINE_ALL), value);
        // The planted 1 is still there, so the call neither read the slot nor wrote its own result
        // to it.
        EXPECT_EQ(cache.m_value[ISMINE_ALL], 1);
        cache.Reset();
        EXPECT_EQ(CachedTxGetAvailableCredit(*m_wallet, wtx, ISMINE_ALL), value);
        // After the reset a call with both bits still leaves no cached entry, while the single-bit
        // queries below do.
        EXPECT_FALSE(cache.IsCached(ISMINE_ALL));

        EXPECT_EQ(CachedTxGetAvailableCredit(*m_wallet, wtx, ISMINE_SPENDABLE), value);
        EXPECT_TRUE(cache.IsCached(ISMINE_SPENDABLE));
        // The flag must be cleared along with the first stored amount, because it tells whether
        // the record holds anything to reset.
        EXPECT_FALSE(wtx.m_cache_empty);
        EXPECT_EQ(CachedTxGetAvailableCredit(*m_wallet, wtx, ISMINE_WATCHED), 0);
        EXPECT_TRUE(cache.IsCached(ISMINE_WATCHED));
        // A filter that combines spendable with the used bit has its own slot, which the
        // single-bit queries must not mark as filled.
        EXPECT_FALSE(cache.IsCached(ISMINE_SPENDABLE | ISMINE_USED));
    }
    // The spend resets the caches of the record it spends from.
    Submit(PaymentWithChange(coin, 0, 1'000'000, ChangeScript()));
    std::lock_guard lock{m_wallet->m_wallet_mutex};
    // The full value was cached above, so 0 can only come back if the spend dropped that entry.
    EXPECT_EQ(CachedTxGetAvailableCredit(*m_wallet, *Record(coin->GetHash()), ISMINE_SPENDABLE), 0);
}

TEST_F(ReceiveTest, AFirstLabelResetsTheCachedChangeAndARenameKeepsIt)
{
    const CTransactionRef coin{MatureCoinbases({WalletScript()})[0]};
    const CScript change{ChangeScript()};
    const Txid id{Submit(PaymentWithChange(coin, 0, 1'000'000, change))};
    std::lock_guard lock{m_wallet->m_wallet_mutex};
    const CWalletTx& payment{*Record(id)};
    CAmount change_value{0};
    // The change is found by its script, so this test does not depend on the order of the outputs.
    for (const CTxOut& output : payment.tx->vout) {
        if (output.scriptPubKey == change) change_value = output.nValue;
    }
    ASSERT_GT(change_value, 0);
    EXPECT_EQ(CachedTxChange(*m_wallet, payment), change_value);
    ASSERT_TRUE(payment.m_change_cached);

    ASSERT_TRUE(m_wallet->StoreAddressBookEntry(Dest(change), "now a receive", AddressPurpose::RECEIVE));
    // The first label turns the output from change into a receive, so the cached amount is out of
    // date and must be dropped.
    EXPECT_FALSE(payment.m_change_cached);
    EXPECT_EQ(CachedTxChange(*m_wallet, payment), 0);
    ASSERT_TRUE(m_wallet->StoreAddressBookEntry(Dest(change), "renamed", std::nullopt));
    // A rename leaves the output a receive, so the 0 cached by the query above still holds and is
    // kept.
    EXPECT_TRUE(payment.m_change_cached);
    EXPECT_EQ(CachedTxChange(*m_wallet, payment), 0);
}

TEST_F(ReceiveTest, ATopUpThatMakesARecordedOutputOursResetsTheCachedCredit)
{
    constexpr CAmount LATER{2 * COIN};
    // The two passes share one wallet, and their order matters: the first fills the pool to 20, so
    // the second must ask for more, 60, to extend the range again.
    for (const bool other_thread : {false, true}) {
        SCOPED_TRACE(other_thread ? "top-up while another thread holds the wallet lock" : "top-up under the lock");
        const CScript now_ours{WalletScript(OutputType::BECH32)};
        auto* manager{
            dynamic_cast<DescriptorScriptPubKeyMan*>(m_wallet->ScriptPubKeyManFor(OutputType::BECH32, false))};
        ASSERT_NE(manager, nullptr);
        // A script two indexes past the look-ahead: the wallet does not know it until a larger top-up.
        CScript later;
        {
            FlatSigningProvider keys;
            manager->FillPrivateProvider(keys);
            std::vector<CScript> scripts;
            FlatSigningProvider out;
            // If the cached range ended at 10 and so covered indexes 0 to 9, this would derive
            // index 11, which the wallet does not recognise yet.
            ASSERT_TRUE(manager->SharedDescriptor()->ExpandScripts(manager->CachedRangeEnd() + 1, keys, scripts, out));
            later = scripts.at(0);
        }
        ASSERT_EQ(m_wallet->ScriptOwnership(later), ISMINE_NO);
        // A different miner coin is taken in each pass, because the first one is already spent in
        // a block by the time of the second.
        const regtest_chain::Utxo coin{MinerCoin(other_thread ? 3 : 2)};
        // The first output pays a script the wallet knows, so the transaction is recorded while
        // its second output still counts as foreign.
        const CMutableTransaction payment{SignedSpend(
            {coin}, {CTxOut{coin.output.nValue - LATER - SYNC_TEST_FEE, now_ours}, CTxOut{LATER, later}})};
        MineBlock(std::nullopt, {payment});
        // This query also fills the cached credit without the later output. Without it there would
        // be no stale amount for the reset to clear.
        const CAmount before{Balance().m_trusted};
        // Receiving the payment must not have extended the range far enough to cover the script,
        // or the top-up below would change nothing.
        ASSERT_EQ(m_wallet->ScriptOwnership(later), ISMINE_NO);

        if (other_thread) {
            // The manager cannot have the wallet lock: the next amount query applies the reset.
            std::lock_guard lock{m_wallet->m_wallet_mutex};
            // The call runs on another thread while this one keeps the wallet lock, so it has to
            // finish without taking that lock.
            auto topped_up{std::async(std::launch::async, [&] { return manager->TopUp(60); })};
            ASSERT_EQ(topped_up.wait_for(std::chrono::seconds{30}), std::future_status::ready);
            ASSERT_TRUE(topped_up.get());
            // The request for a reset is still waiting at this point. The balance query then
            // applies it before reading any amount, and clears the flag.
            EXPECT_TRUE(m_wallet->m_cache_reset_awaited.load());
            EXPECT_EQ(Balance().m_trusted, before + LATER);
            EXPECT_FALSE(m_wallet->m_cache_reset_awaited.load());
        } else {
            // Here the reset needs no other thread, and the next query must already count the 2
            // coins of the later output.
            ASSERT_TRUE(m_wallet->RefillKeyPool(20));
            EXPECT_EQ(Balance().m_trusted, before + LATER);
        }
        ASSERT_EQ(m_wallet->ScriptOwnership(later), ISMINE_SPENDABLE);
    }
}

TEST_F(ReceiveTest, ValuesPastTheMoneyRangeThrowWhateverTheOwnershipAndCacheNothing)
{
    const CScript owned{WalletScript()};
    // One value lies just above the upper limit and the other just below zero, so both ends of the
    // range are tested.
    for (const CAmount bad : {MAX_MONEY + 1, CAmount{-1}}) {
        for (const CScript& script : {owned, m_foreign}) {
            SCOPED_TRACE(bad);
            const CTxOut output{bad, script};
            ExpectThrows([&] { OutputGetCredit(*m_wallet, output, ISMINE_ALL); }, "OutputGetCredit: value out of range");
            // With this filter no output could be credited, yet the call throws: the range is
            // checked before ownership is considered.
            ExpectThrows([&] { OutputGetCredit(*m_wallet, output, ISMINE_NO); }, "OutputGetCredit: value out of range");
            ExpectThrows([&] { OutputGetChange(*m_wallet, output); }, "OutputGetChange: value out of range");
        }
    }

    const auto record{[&](const std::vector<CAmount>& values) {
        CMutableTransaction mtx{wallet_object_test::SpendingTx(1, 1, 0)};
        // The values are appended as outputs to an owned script, so each of them enters the credit
        // and, having no label, the change.
        for (const CAmount value : values) mtx.vout.emplace_back(value, owned);
        return std::make_unique<CWalletTx>(MakeTransactionRef(mtx), TxStateInactive{});
    }};
    struct Row {
        std::vector<CAmount> values;
        std::string credit, available, change;
    };
    // In the first row a single output is out of range, so the check on one output throws. In the
    // second row both outputs pass that check, but MAX_MONEY + 1 is too large as a sum, so the
    // functions that add up throw with their own messages. The texts are compared exactly,
    // including the space before the colon in the available credit message.
    const std::vector<Row> rows{
        {{1000, MAX_MONEY + 1}, "OutputGetCredit: value out of range", "OutputGetCredit: value out of range",
         "OutputGetChange: value out of range"},
        {{MAX_MONEY, 1}, "TxGetCredit: value out of range", "CachedTxGetAvailableCredit : value out of range",
         "TxGetChange: value out of range"},
    };
    std::lock_guard lock{m_wallet->m_wallet_mutex};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.credit);
        const auto wtx{record(row.values)};
        ExpectThrows([&] { TxGetCredit(*m_wallet, *wtx->tx, ISMINE_SPENDABLE); }, row.credit);
        ExpectThrows([&] { CachedTxCredit(*m_wallet, *wtx, ISMINE_SPENDABLE); }, row.credit);
        ExpectThrows([&] { CachedTxGetAvailableCredit(*m_wallet, *wtx, ISMINE_SPENDABLE); }, row.available);
        ExpectThrows([&] { CachedTxChange(*m_wallet, *wtx); }, row.change);
        // The exception must leave before anything is stored. A cached partial sum would be served
        // by the next query without an error.
        EXPECT_TRUE(NothingCached(*wtx));
    }
}

TEST_F(ReceiveTest, AvoidingReuseLeavesOutCoinsOfADestinationAlreadySpentFrom)
{
    m_wallet->SetWalletFlag(WALLET_FLAG_AVOID_REUSE);
    const CScript reused{WalletScript()};
    const CScript fresh{WalletScript()};
    // The first coin will be spent from the reused script, the second stays behind on it, and the
    // third has a script of its own. The spend therefore affects the second coin without touching
    // it.
    const std::vector<CTransactionRef> coins{MatureCoinbases({reused, reused, fresh})};
    const CMutableTransaction payment{PaymentWithChange(coins[0], 0, 1'000'000, ChangeScript())};
    Submit(payment);
    const CAmount change{payment.vout[1].nValue};
    const CAmount left_at_reused{coins[1]->vout[0].nValue};
    const CAmount at_fresh{coins[2]->vout[0].nValue};
    EXPECT_EQ(ComputeWalletBalance(*m_wallet, 0, /*avoid_reuse=*/true).m_trusted, change + at_fresh);
    // The query's own argument can bring the coin left at the reused script back into the balance
    // while the wallet flag stays set.
    EXPECT_EQ(ComputeWalletBalance(*m_wallet, 0, /*avoid_reuse=*/false).m_trusted, change + at_fresh + left_at_reused);
}

TEST_F(ReceiveTest, SwitchingAvoidReuseResetsTheAvailableCreditsWorkedOutUnderTheOldFlag)
{
    m_wallet->SetWalletFlag(WALLET_FLAG_AVOID_REUSE);
    const CScript reused{WalletScript()};
    const std::vector<CTransactionRef> coins{MatureCoinbases({reused, reused, WalletScript()})};
    const CMutableTransaction payment{PaymentWithChange(coins[0], 0, 1'000'000, ChangeScript())};
    Submit(payment);
    // The expected totals differ only by the second coin, which sits on the same script as the one
    // spent.
    const CAmount without_reused{payment.vout[1].nValue + coins[2]->vout[0].nValue};
    const CAmount with_reused{without_reused + coins[1]->vout[0].nValue};
    // This first query caches the credits under the flag. The two switches below must each drop
    // them, or the old total would come back.
    EXPECT_EQ(Balance().m_trusted, without_reused);
    // Without the flag a reused coin counts whatever the query asks for; with it again, it does not.
    m_wallet->UnsetWalletFlag(WALLET_FLAG_AVOID_REUSE);
    EXPECT_EQ(Balance().m_trusted, with_reused);
    m_wallet->SetWalletFlag(WALLET_FLAG_AVOID_REUSE);
    EXPECT_EQ(Balance().m_trusted, without_reused);
    // The two results come from the same wallet state, so the amount cached for the query above
    // must not be served for this one.
    EXPECT_EQ(ComputeWalletBalance(*m_wallet, 0, /*avoid_reuse=*/false).m_trusted, with_reused);
}

TEST_F(ReceiveTest, TheCoinCheckWorksTheBalanceOutWithoutTheCachedAmounts)
{
    const CTransactionRef coin{MatureCoinbases({WalletScript()})[0]};
    {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        // A stale available credit, as a missed reset would leave it: the balance over the records serves it, and
        // the check, which this suite runs with, refuses it.
        const CWalletTx& wtx{*Record(coin->GetHash())};
        wtx.m_cached_amounts[AVAILABLE_CREDIT].Set(ISMINE_SPENDABLE, 1);
        // The flag has to agree with the planted amount, so that the record looks as if a normal
        // query had filled it.
        wtx.m_cache_empty = false;
    }
    // Without the check turned on, the planted 1 would simply be returned as the balance, so the
    // test depends on this setting.
    ASSERT_TRUE(g_wallet_check_coin_records);
    EXPECT_THROW(Balance(), NonFatalCheckError);
}

TEST_F(ReceiveTest, AnUnconfirmedPaymentFromOutsideIsPendingOnlyWhileInTheMempool)
{
    const regtest_chain::Utxo coin{MinerCoin(0)};
    const CAmount value{coin.output.nValue - SYNC_TEST_FEE};
    const CMutableTransaction payment{SignedSpend({coin}, {CTxOut{value, WalletScript()}})};
    const Txid id{Submit(payment)};
    {
        // The amount is the miner coin less the fee. It is pending and not trusted, because the
        // wallet did not fund the payment.
        const WalletBalance balance{Balance()};
        EXPECT_EQ(balance.m_untrusted_pending, value);
        EXPECT_EQ(balance.m_trusted, 0);
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        EXPECT_FALSE(IsTrustedWalletTx(*m_wallet, *Record(id)));
    }
    // The transaction is taken out of the node's mempool without a block or a conflicting spend,
    // so leaving the mempool is the one thing that changes. Flush comes before the next query so
    // that the wallet has the news.
    m_node.mempool->RemoveTxAndDescendants(CTransaction{payment}, MemPoolRemovalReason::EXPIRY);
    Flush();
    const WalletBalance balance{Balance()};
    EXPECT_EQ(balance.m_untrusted_pending, 0);
    EXPECT_EQ(balance.m_trusted, 0);
}

TEST_F(ReceiveTest, OwnUnconfirmedChangeIsTrustedOnlyWithSpendZeroConfChange)
{
    const CTransactionRef coin{MatureCoinbases({WalletScript()})[0]};
    const CMutableTransaction payment{PaymentWithChange(coin, 0, 1'000'000, ChangeScript())};
    Submit(payment);
    const CAmount change{payment.vout[1].nValue};
    struct Row {
        bool spend_zero_conf;
        int min_depth;
        CAmount trusted, pending;
    };
    // In the middle row the change is in neither field: depth 0 is below the required depth of 1,
    // and it is not untrusted either. In the last row the same output moves to pending because the
    // setting is off.
    for (const Row& row : std::vector<Row>{{true, 0, change, 0}, {true, 1, 0, 0}, {false, 0, 0, change}}) {
        SCOPED_TRACE(testing::Message() << row.spend_zero_conf << " " << row.min_depth);
        // The setting is changed after the transaction was recorded and takes effect at the next
        // query, so the trust of a transaction is not fixed when it arrives.
        m_wallet->m_spend_zero_conf_change = row.spend_zero_conf;
        const WalletBalance balance{Balance(row.min_depth)};
        EXPECT_EQ(balance.m_trusted, row.trusted);
        EXPECT_EQ(balance.m_untrusted_pending, row.pending);
    }
}

TEST_F(ReceiveTest, AnUnconfirmedChainIsTrustedLinkByLinkAndRemembersItsTrustedParents)
{
    const CTransactionRef coin{MatureCoinbases({WalletScript()})[0]};
    std::vector<CTransactionRef> chain{coin};
    for (int i = 0; i < 3; ++i) {
        // Each link spends output 0 of the one before it to a new change script, so the last one
        // is trusted only if the whole line back to the mature coin is.
        const CMutableTransaction next{SignedByWallet({{chain.back(), 0}}, {Onward(chain.back(), 0, ChangeScript())})};
        Submit(next);
        chain.push_back(MakeTransactionRef(next));
    }
    // A spend of a payment from outside that is still unconfirmed trusts nothing it builds on.
    const regtest_chain::Utxo outside{MinerCoin(1)};
    // The miner's key signs this payment, so none of its inputs belong to the wallet.
    const CTransactionRef incoming{MakeTransactionRef(
        SignedSpend({outside}, {CTxOut{outside.output.nValue - SYNC_TEST_FEE, WalletScript()}}))};
    Submit(CMutableTransaction{*incoming});
    const CMutableTransaction onward{SignedByWallet({{incoming, 0}}, {Onward(incoming, 0, ChangeScript())})};
    const Txid onward_id{Submit(onward)};

    std::lock_guard lock{m_wallet->m_wallet_mutex};
    TrustedParents parents;
    EXPECT_TRUE(IsTrustedWalletTx(*m_wallet, *Record(chain[3]->GetHash()), parents));
    // The set holds the three ancestors that were found trusted, the confirmed coin included, but
    // not the transaction that was asked about.
    EXPECT_EQ(parents, (TrustedParents{chain[0]->GetHash(), chain[1]->GetHash(), chain[2]->GetHash()}));
    // The set from the first call is passed on here. Its entries must not help a transaction whose
    // own parent is not among them.
    EXPECT_FALSE(IsTrustedWalletTx(*m_wallet, *Record(onward_id), parents));
    // A parent that fails the check must not be remembered, or a later query with the same set
    // would accept its children.
    EXPECT_FALSE(parents.contains(incoming->GetHash()));
}

TEST_F(ReceiveTest, ASpendOfAWatchOnlyParentOutputIsUntrusted)
{
    const SpendKey watched_key{SpendKey::Ecdsa(5)};
    auto manager{std::make_unique<wallet_registry_test::AnsweringManager>(
        *m_wallet, std::map<CScript, OwnershipType>{{watched_key.Script(), ISMINE_WATCHED}})};
    {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        // The reference is taken before the pointer is moved into the wallet, because the
        // unique_ptr is empty afterwards.
        wallet_registry_test::AnsweringManager& answering{*manager};
        EXPECT_TRUE(m_wallet->RegisterScriptPubKeyMan(wallet_object_test::FilledHash(0x77), std::move(manager)));
        // The wallet finds the manager for a script through its script cache, so the watched
        // script has to be entered there as well.
        m_wallet->CacheNewScripts({watched_key.Script()}, &answering);
    }
    const regtest_chain::Utxo coin{MinerCoin(2)};
    const CMutableTransaction funding{SignedSpend({coin}, {CTxOut{coin.output.nValue - SYNC_TEST_FEE,
                                                                  watched_key.Script()}})};
    // The funding is put in a block, so its confirmation cannot be what makes the spend untrusted.
    MineBlock(std::nullopt, {funding});
    const regtest_chain::Utxo watched{OutputOf(CTransaction{funding}, 0, watched_key)};
    const Txid spend_id{Submit(SignedSpend({watched}, {CTxOut{watched.output.nValue - SYNC_TEST_FEE, WalletScript()}}))};

    std::lock_guard lock{m_wallet->m_wallet_mutex};
    const CWalletTx& spend{*Record(spend_id)};
    ASSERT_TRUE(spend.InMempool());
    // The debit is not zero, so the spend does count as coming from the wallet. It is refused
    // because the output it spends is watched and not spendable.
    EXPECT_EQ(CachedTxDebit(*m_wallet, spend, ISMINE_ALL), watched.output.nValue);
    EXPECT_FALSE(IsTrustedWalletTx(*m_wallet, spend));
}

TEST_F(ReceiveTest, AnInputNamingAnOutputItsParentLacksMakesTheTransactionUntrusted)
{
    const CTransactionRef coin{MatureCoinbases({WalletScript()})[0]};
    // Indexes start at 0, so the number of outputs is the first index that does not exist.
    const uint32_t past_end{static_cast<uint32_t>(coin->vout.size())};
    struct Row {
        std::vector<uint32_t> indexes;
        bool trusted;
    };
    std::lock_guard lock{m_wallet->m_wallet_mutex};
    // The first row shows that the good input alone is trusted. In the others the same input comes
    // first, so one bad input is enough, whether its index is just past the end or far beyond it.
    for (const Row& row : std::vector<Row>{{{0}, true}, {{0, past_end}, false}, {{0, 0xffffff00u}, false}}) {
        SCOPED_TRACE(row.indexes.back());
        CMutableTransaction mtx;
        for (const uint32_t n : row.indexes) mtx.vin.emplace_back(COutPoint{coin->GetHash(), n});
        mtx.vout.emplace_back(1000, m_foreign);
        // The state is set by hand to being in the mempool. The record is thus not refused for its
        // state, and the inputs decide.
        const CWalletTx wtx{MakeTransactionRef(mtx), TxStateInMempool{}};
        EXPECT_EQ(IsTrustedWalletTx(*m_wallet, wtx), row.trusted);
    }
}

TEST_F(ReceiveTest, TheLedgerBalanceCountsUnconfirmedTransactionsThatCouldStillConfirm)
{
    const CTransactionRef coin{MatureCoinbases({WalletScript()})[0]};
    const CMutableTransaction payment{PaymentWithChange(coin, 0, 1'000'000, ChangeScript())};
    Submit(payment);
    const CAmount change{payment.vout[1].nValue};

    // Two payments from outside spend the same coin: the one in the mempool counts, the other not.
    const regtest_chain::Utxo contested{MinerCoin(3)};
    const CAmount in_mempool{10'000'000};
    Submit(SignedSpend({contested}, {CTxOut{in_mempool, WalletScript()}}));
    const CTransactionRef left_out{
        MakeTransactionRef(SignedSpend({contested}, {CTxOut{20'000'000, WalletScript()}}))};

    // Known to the wallet only, each from a coin of its own: what the lock time and sequences allow.
    const int32_t tip{TipHeightNow()};
    struct Row {
        uint32_t lock_time, sequence;
        CAmount value;
        bool counts;
    };
    // Each value is twice the one before, so a wrong total shows which rows were misjudged. The
    // second row counts despite its future height, because a final sequence on the only input
    // turns the lock time off. Values from LOCKTIME_THRESHOLD up are read as times and not as
    // heights.
    const std::vector<Row> rows{
        {0, 0, 100'000, true},
        {static_cast<uint32_t>(tip + 10), CTxIn::SEQUENCE_FINAL, 200'000, true},
        {static_cast<uint32_t>(tip + 10), 0, 400'000, false},
        {LOCKTIME_THRESHOLD + 1, 0, 800'000, true},    // a time long before the tip's median time past
        {0xfffffff0u, 0, 1'600'000, false},            // a time far after it
    };
    // The rows that count add 100,000 + 200,000 + 800,000 to the 10,000,000 in the mempool, giving
    // 11,100,000.
    CAmount expected_unconfirmed{in_mempool};
    {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        ASSERT_TRUE(m_wallet->AddToWallet(left_out, TxStateInactive{}));
        for (size_t i = 0; i < rows.size(); ++i) {
            // Coins 4 to 8 are used here and coin 3 above, so no row competes with another for its
            // input.
            const CTransactionRef tx{MakeTransactionRef(SignedSpend({MinerCoin(4 + i)},
                                                                    {CTxOut{rows[i].value, WalletScript()}},
                                                                    rows[i].lock_time, rows[i].sequence))};
            ASSERT_TRUE(m_wallet->AddToWallet(tx, TxStateInactive{}));
            if (rows[i].counts) expected_unconfirmed += rows[i].value;
        }
    }
    // Change and debits count at any depth, payments from outside only from the minimum depth on.
    EXPECT_EQ(ComputeLedgerBalance(*m_wallet, ISMINE_SPENDABLE, 0), change + expected_unconfirmed);
    // The mature coin adds its value and its spend takes it away again except for the change,
    // which is all that remains once payments at depth 0 are left out.
    EXPECT_EQ(ComputeLedgerBalance(*m_wallet, ISMINE_SPENDABLE, 1), change);
    EXPECT_EQ(ComputeLedgerBalance(*m_wallet, ISMINE_WATCHED, 0), 0);
}

TEST_F(ReceiveTest, AddressesSpentTogetherShareAGroupAndGroupsSharingAnAddressMerge)
{
    const CScript a{WalletScript()}, b{WalletScript()}, c{WalletScript()}, e{WalletScript()};
    const CScript d{ChangeScript()}, f{ChangeScript()};
    const std::vector<CTransactionRef> coins{MatureCoinbases({a, b, c, e})};
    // Two inputs leave a larger fee.
    const auto rest{[](CAmount in, CAmount paid) { return in - paid - 3 * SYNC_TEST_FEE; }};
    const CMutableTransaction first{SignedByWallet(
        {{coins[0], 0}, {coins[1], 0}},
        {CTxOut{1'000'000, m_foreign}, CTxOut{rest(coins[0]->vout[0].nValue + coins[1]->vout[0].nValue, 1'000'000), d}})};
    Submit(first);
    using Groups = std::set<std::set<CTxDestination>>;
    {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        // The two inputs and the change of the spend form one group. Coins that were never spent
        // stand alone, and the foreign recipient is in no group.
        EXPECT_EQ(AddressGroupsFromHistory(*m_wallet),
                  (Groups{{Dest(a), Dest(b), Dest(d)}, {Dest(c)}, {Dest(e)}}));
    }
    const CTransactionRef first_ref{MakeTransactionRef(first)};
    // This spends the change of the first transaction together with the fourth coin. The address
    // they have in common, that of the first change, joins the old group of three with the two new
    // addresses, giving five.
    Submit(SignedByWallet({{first_ref, 1}, {coins[3], 0}},
                          {CTxOut{1'000'000, m_foreign},
                           CTxOut{rest(first_ref->vout[1].nValue + coins[3]->vout[0].nValue, 1'000'000), f}}));
    std::lock_guard lock{m_wallet->m_wallet_mutex};
    EXPECT_EQ(AddressGroupsFromHistory(*m_wallet),
              (Groups{{Dest(a), Dest(b), Dest(d), Dest(e), Dest(f)}, {Dest(c)}}));
}

TEST_F(ReceiveTest, BalancesByAddressListASpentDestinationWithZero)
{
    const CScript a{WalletScript()};
    const CScript d{ChangeScript()};
    const CTransactionRef coin{MatureCoinbases({a})[0]};
    const CMutableTransaction payment{PaymentWithChange(coin, 0, 1'000'000, d)};
    Submit(payment);
    // Neither an immature coinbase nor an unconfirmed payment from outside is listed.
    MineBlock(WalletScript());
    const regtest_chain::Utxo outside{MinerCoin(5)};
    Submit(SignedSpend({outside}, {CTxOut{outside.output.nValue - SYNC_TEST_FEE, WalletScript()}}));

    // The whole map is compared, so an extra entry fails the test as much as a missing one. The
    // spent address stays listed with 0 instead of disappearing.
    EXPECT_EQ(BalancesByAddress(*m_wallet),
              (std::map<CTxDestination, CAmount>{{Dest(a), 0}, {Dest(d), payment.vout[1].nValue}}));
}

TEST_F(ReceiveTest, ASpendRecordedBeforeItsParentIsGroupedWithItOnceTheParentArrives)
{
    // An owned input of value 0 adds nothing to the spend's debit; the grouping must still see it.
    struct Row {
        const char* name;
        CAmount parent_value;
        bool parent_first;
    };
    using Groups = std::set<std::set<CTxDestination>>;
    for (const Row& row : std::vector<Row>{{"parent first", 50'000, true},
                                           {"spend first", 50'000, false},
                                           {"value 0, parent first", 0, true},
                                           {"value 0, spend first", 0, false}}) {
        SCOPED_TRACE(row.name);
        const CScript a{WalletScript()};
        const CScript d{ChangeScript()};
        CMutableTransaction parent;
        // The input names a transaction the wallet does not have, with a different index for each
        // order of arrival, so the two parents of equal value do not spend the same output.
        parent.vin.emplace_back(COutPoint{Txid::FromUint256(uint256::ONE), row.parent_first ? 1u : 2u});
        parent.vout.emplace_back(row.parent_value, a);
        parent.nLockTime = static_cast<uint32_t>(row.parent_value) + (row.parent_first ? 1 : 2);
        const CTransactionRef parent_ref{MakeTransactionRef(parent)};
        CMutableTransaction spend;
        spend.vin.emplace_back(COutPoint{parent_ref->GetHash(), 0});
        spend.vout.emplace_back(0, m_foreign);
        spend.vout.emplace_back(row.parent_value, d);
        const CTransactionRef spend_ref{MakeTransactionRef(spend)};

        std::lock_guard lock{m_wallet->m_wallet_mutex};
        // The spends of earlier rows stay in the wallet and leave groups of their own, so each row
        // is compared with what was there when it began.
        const auto groups_before{AddressGroupsFromHistory(*m_wallet)};
        if (row.parent_first) {
            ASSERT_TRUE(m_wallet->AddToWallet(parent_ref, TxStateInactive{}));
        }
        ASSERT_TRUE(m_wallet->AddToWallet(spend_ref, TxStateInactive{}));
        // The debit, and with it the groups, are found (and cached) before the parent is known.
        EXPECT_EQ(CachedTxDebit(*m_wallet, *Record(spend_ref->GetHash()), ISMINE_ALL),
                  row.parent_first ? row.parent_value : 0);
        if (!row.parent_first) {
            Groups expected{groups_before};
            // While the parent is missing, the input cannot be traced to an address, so the change
            // is the only member of the new group.
            expected.insert({Dest(d)});
            EXPECT_EQ(AddressGroupsFromHistory(*m_wallet), expected);
            ASSERT_TRUE(m_wallet->AddToWallet(parent_ref, TxStateInactive{}));
        }
        // The 0 cached before the parent arrived must be replaced by 50,000 in the second row. In
        // the rows of value 0 the debit stays 0, so the groups have to change without any change
        // in the debit.
        EXPECT_EQ(CachedTxDebit(*m_wallet, *Record(spend_ref->GetHash()), ISMINE_ALL), row.parent_value);
        Groups expected{groups_before};
        expected.insert({Dest(a), Dest(d)});
        EXPECT_EQ(AddressGroupsFromHistory(*m_wallet), expected);

        // The parent goes again: the spend's input leads nowhere, and its change stands alone.
        ASSERT_TRUE(m_wallet->RemoveTxs({parent_ref->GetHash()}));
        expected = groups_before;
        expected.insert({Dest(d)});
        EXPECT_EQ(AddressGroupsFromHistory(*m_wallet), expected);
    }
}

TEST_F(ReceiveTest, ARepeatedGroupingSeesALabelGivenSinceTheLastOne)
{
    const CScript a{WalletScript()};
    const CScript d{ChangeScript()};
    const CTransactionRef coin{MatureCoinbases({a})[0]};
    Submit(PaymentWithChange(coin, 0, 1'000'000, d));
    using Groups = std::set<std::set<CTxDestination>>;
    // The whole group must match, so a group with an extra address does not pass, while unrelated
    // groups are ignored.
    const auto groups_with{[&](const Groups& groups, const std::set<CTxDestination>& group) {
        return std::any_of(groups.begin(), groups.end(), [&](const auto& g) { return g == group; });
    }};
    // This first call matters: it lets the grouping keep what it worked out, which the label below
    // must make out of date.
    EXPECT_TRUE(groups_with(AddressGroupsFromHistory(*m_wallet), {Dest(a), Dest(d)}));
    // A labelled address is a receive, not change: it no longer joins the spend's inputs.
    ASSERT_TRUE(m_wallet->StoreAddressBookEntry(Dest(d), "kept", AddressPurpose::RECEIVE));
    // The group of two has split in two: the input's address stands alone, and so does the
    // labelled one.
    const Groups after{AddressGroupsFromHistory(*m_wallet)};
    EXPECT_TRUE(groups_with(after, {Dest(a)}));
    EXPECT_TRUE(groups_with(after, {Dest(d)}));
}

TEST_F(ReceiveTest, BalancesByAddressTellTheSpentOutputOfAPartlySpentRecord)
{
    const CScript a{WalletScript()}, b{WalletScript()};
    const CTransactionRef coin{MatureCoinbases({WalletScript()})[0]};
    const CAmount to_a{1'000'000};
    // Both outputs of the split belong to the wallet, so one record holds a spent and an unspent
    // output after the next step.
    const CAmount to_b{coin->vout[0].nValue - to_a - SYNC_TEST_FEE};
    const CMutableTransaction split{SignedByWallet({{coin, 0}}, {CTxOut{to_a, a}, CTxOut{to_b, b}})};
    Submit(split);
    MineBlock(WalletScript());
    // Output 0 alone is spent, half of it to the foreign script and the rest, less the fee, to
    // change. Output 1 is left as it was.
    Submit(PaymentWithChange(MakeTransactionRef(split), 0, to_a / 2, ChangeScript()));

    const std::map<CTxDestination, CAmount> balances{BalancesByAddress(*m_wallet)};
    // The at call throws for a missing address, so the spent one must be listed with 0 and not
    // left out.
    EXPECT_EQ(balances.at(Dest(a)), 0);
    EXPECT_EQ(balances.at(Dest(b)), to_b);
}

} // namespace
