// The wallet's spendable coins, listed by a descriptor wallet over a real SQLite file that follows a real regtest
// node: output types (script-hash witness and bare-key coins, which blocks and the mempool refuse, come from records
// added in-process under imported descriptors), the skip rules of the coin control and the filter, unsafe
// replacements, the early stops, bump fees asked of the node's real mempool, and the coins grouped by the address
// of their first non-change ancestor. The set's own operations on plain coins.

#include <wallet/spend.h>

#include <key.h>
#include <key_io.h>
#include <random.h>
#include <script/descriptor.h>
#include <wallet/coincontrol.h>
#include <wallet/descriptor_scriptpubkeyman.h>
#include <wallet/tx_size.h>
#include <wallet/wallet.h>

#include <wallet/wallet_sync_test_util.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

using namespace wallet;
using namespace wallet_sync_test;

namespace {

std::shared_ptr<COutput> PlainCoin(uint8_t id, CAmount value, std::optional<CFeeRate> feerate)
{
    const COutPoint outpoint{Txid::FromUint256(uint256{std::vector<uint8_t>(32, id)}), id};
    return std::make_shared<COutput>(outpoint, CTxOut{value, CScript{}}, 1, 100, true, true, true, 0, false, feerate);
}

std::vector<COutPoint> Outpoints(const std::vector<std::shared_ptr<COutput>>& coins)
{
    std::vector<COutPoint> outpoints;
    for (const auto& coin : coins) outpoints.push_back(coin->prevout);
    return outpoints;
}

TEST(AvailableCoinsSetTest, EraseKeepsTheOrderAndTheTotalsWhileClearKeepsTheTotals)
{
    const CFeeRate rate{10000}; // 100 virtual bytes cost 1000
    AvailableCoinsSet set;
    const auto a{PlainCoin(1, 5000, rate)};
    const auto b{PlainCoin(2, 7000, rate)};
    const auto c{PlainCoin(3, 9000, rate)};
    const auto d{PlainCoin(4, 11000, rate)};
    set.Add(OutputType::MLDSA87, a);
    set.Add(OutputType::BECH32, b);
    set.Add(OutputType::MLDSA87, c);
    set.Add(OutputType::BECH32, d);
    EXPECT_EQ(set.Size(), 4u);
    EXPECT_EQ(set.m_total_amount, 32000);
    EXPECT_EQ(set.m_total_effective_amount, 28000);
    // Types in enum order (bech32 before mldsa87), each in the order added.
    EXPECT_EQ(Outpoints(set.Flatten()), (std::vector{b->prevout, d->prevout, a->prevout, c->prevout}));

    set.Erase({a->prevout, d->prevout});
    EXPECT_EQ(Outpoints(set.Flatten()), (std::vector{b->prevout, c->prevout}));
    EXPECT_EQ(set.m_total_amount, 16000);
    EXPECT_EQ(set.m_total_effective_amount, 14000);

    FastRandomContext rng{/*deterministic=*/true};
    set.Add(OutputType::BECH32, a);
    set.Add(OutputType::BECH32, d);
    set.Shuffle(rng);
    std::vector<COutPoint> bech32{Outpoints(set.m_coins.at(OutputType::BECH32))};
    std::sort(bech32.begin(), bech32.end());
    EXPECT_EQ(bech32, (std::vector{a->prevout, b->prevout, d->prevout}));
    EXPECT_EQ(Outpoints(set.m_coins.at(OutputType::MLDSA87)), std::vector{c->prevout});

    set.Clear();
    EXPECT_EQ(set.Size(), 0u);
    EXPECT_TRUE(set.Flatten().empty());
    EXPECT_EQ(set.m_total_amount, 32000);

    // Coins without a fee rate have no effective value to add.
    AvailableCoinsSet plain;
    plain.Add(OutputType::BECH32, PlainCoin(5, 1000, std::nullopt));
    EXPECT_EQ(plain.m_total_effective_amount, 0);
    EXPECT_EQ(plain.m_total_amount, 1000);
}

class SpendTest : public FundedWalletSyncTest
{
protected:
    /** Pays the outputs from a mature coinbase of the builder's key (never the same one twice), leaving
     *  SYNC_TEST_FEE; mined into a block unless in_mempool. */
    CTransactionRef Pay(std::vector<CTxOut> outputs, bool in_mempool = false)
    {
        return PayFrom(MinerCoin(m_next_miner_coin++), std::move(outputs), in_mempool);
    }

    /** A wallet spend of output n of tx, signed by the wallet: everything but the fee to the script. */
    CTransactionRef SpendOnward(const CTransactionRef& tx, uint32_t n, const CScript& script, bool in_mempool)
    {
        return Publish(SignedByWallet({{tx, n}}, {Onward(tx, n, script)}), in_mempool);
    }

    /** Imports the descriptor (one key, written "@") as a non-ranged receive descriptor; its script. */
    CScript Import(const std::string& shape, CKey* key_out = nullptr)
    {
        CKey key;
        key.SetSecretBytes(std::vector<unsigned char>(32, m_next_key_fill++), true);
        std::string text{shape};
        text.replace(text.find('@'), 1, EncodeWifSecret(key));
        FlatSigningProvider keys;
        std::string error;
        auto parsed{ParseDescriptors(text, keys, error)};
        EXPECT_EQ(parsed.size(), 1u) << error;
        if (parsed.empty()) return {};
        std::vector<CScript> scripts;
        FlatSigningProvider expanded;
        EXPECT_TRUE(parsed[0]->ExpandScripts(0, keys, scripts, expanded));
        WalletDescriptor descriptor{std::move(parsed[0]), 1, 0, 1, 0};
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        EXPECT_TRUE(m_wallet->ImportWalletDescriptor(descriptor, keys, "imported", false));
        if (key_out) *key_out = key;
        return scripts.empty() ? CScript{} : scripts[0];
    }

    /** A record added in-process, confirmed in the tip block, paying the outputs; its one input spends spent, or a
     *  made-up outpoint of its own. */
    CTransactionRef AddConfirmedRecord(const std::vector<CTxOut>& outputs, std::optional<COutPoint> spent = {})
    {
        CMutableTransaction mtx;
        mtx.version = 2;
        const uint8_t id{m_next_dummy_input++};
        mtx.vin.emplace_back(spent.value_or(COutPoint{Txid::FromUint256(uint256{std::vector<uint8_t>(32, id)}), 0}));
        mtx.vout = outputs;
        const CTransactionRef tx{MakeTransactionRef(mtx)};
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        EXPECT_NE(m_wallet->AddToWallet(tx, TxStateConfirmed{TipHash(), TipHeightNow(), 0}), nullptr);
        return tx;
    }

    AvailableCoinsSet List(const CoinControlOptions* coin_control = nullptr, const CoinFilter& filter = {},
                           std::optional<CFeeRate> feerate = std::nullopt)
    {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        return ListAvailableCoins(*m_wallet, coin_control, feerate, filter);
    }

    static const COutput* Find(const AvailableCoinsSet& set, const COutPoint& outpoint)
    {
        for (const auto& coin : set.Flatten()) {
            if (coin->prevout == outpoint) return coin.get();
        }
        return nullptr;
    }

    static std::optional<OutputType> TypeOf(const AvailableCoinsSet& set, const COutPoint& outpoint)
    {
        for (const auto& [type, coins] : set.m_coins) {
            for (const auto& coin : coins) {
                if (coin->prevout == outpoint) return type;
            }
        }
        return std::nullopt;
    }

    CScript ChangeScript(OutputType type = OutputType::MLDSA87)
    {
        const auto dest{m_wallet->NewChangeDestination(type)};
        EXPECT_TRUE(dest);
        return ScriptForDestination(*dest);
    }

    CTxDestination ReceiveDestination(OutputType type = OutputType::MLDSA87)
    {
        const auto dest{m_wallet->NewReceiveDestination(type, "")};
        EXPECT_TRUE(dest);
        return *dest;
    }

    size_t m_next_miner_coin{0};
    unsigned char m_next_key_fill{1};
    uint8_t m_next_dummy_input{1};
};

TEST_F(SpendTest, CoinsAreListedUnderTheirOutputTypes)
{
    const CTransactionRef paid{Pay({CTxOut{100000, WalletScript(OutputType::BECH32)},
                                    CTxOut{100000, WalletScript(OutputType::MLDSA87)},
                                    CTxOut{100000, WalletScript(OutputType::MLDSA44)}})};
    const CTransactionRef recorded{AddConfirmedRecord({CTxOut{100000, Import("wsh(pk(@))")},
                                                       CTxOut{100000, Import("pk(@)")},
                                                       CTxOut{100000, Import("sh(wpkh(@))")},
                                                       CTxOut{100000, Import("pkh(@)")}})};
    const AvailableCoinsSet set{List()};
    CoinControlOptions segwit_only;
    segwit_only.m_segwit_inputs_only = true;
    const AvailableCoinsSet segwit_set{List(&segwit_only)};
    struct Row {
        COutPoint outpoint;
        OutputType type;
        bool segwit; //!< listed with segwit inputs only
    };
    for (const Row& row : {Row{{paid->GetHash(), 0}, OutputType::BECH32, true},
                           Row{{paid->GetHash(), 1}, OutputType::MLDSA87, true},
                           Row{{paid->GetHash(), 2}, OutputType::MLDSA44, true},
                           // A native script-hash witness output is no key-hash address.
                           Row{{recorded->GetHash(), 0}, OutputType::UNKNOWN, true},
                           Row{{recorded->GetHash(), 1}, OutputType::UNKNOWN, false},
                           // The wallet knows the redeem script: a witness program inside.
                           Row{{recorded->GetHash(), 2}, OutputType::P2SH_SEGWIT, true},
                           Row{{recorded->GetHash(), 3}, OutputType::LEGACY, false}}) {
        EXPECT_EQ(TypeOf(set, row.outpoint), row.type) << row.outpoint.ToString();
        const COutput* coin{Find(set, row.outpoint)};
        ASSERT_NE(coin, nullptr);
        EXPECT_TRUE(coin->spendable && coin->solvable && coin->safe) << row.outpoint.ToString();
        EXPECT_GT(coin->input_vsize, 0);
        EXPECT_EQ(Find(segwit_set, row.outpoint) != nullptr, row.segwit) << row.outpoint.ToString();
    }
    // The second walk takes what the first worked out of each script, and sizes taken at maximal signatures (for
    // watch-only coins) as well as ground ones match what the wallet estimates for the output alone.
    CoinControlOptions watch_only_allowed;
    watch_only_allowed.m_allow_watch_only = true;
    const AvailableCoinsSet again{List()};
    const AvailableCoinsSet watch_set{List(&watch_only_allowed)};
    EXPECT_EQ(Outpoints(again.Flatten()), Outpoints(set.Flatten()));
    for (const auto& coin : set.Flatten()) {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        EXPECT_EQ(Find(again, coin->prevout)->input_vsize, coin->input_vsize);
        EXPECT_EQ(coin->input_vsize, EstimateSignedInputSizeInWallet(coin->output, *m_wallet, nullptr));
        ASSERT_NE(Find(watch_set, coin->prevout), nullptr);
        EXPECT_EQ(Find(watch_set, coin->prevout)->input_vsize,
                  EstimateSignedInputSizeInWallet(coin->output, *m_wallet, &watch_only_allowed))
            << coin->prevout.ToString();
    }
    // The payment's fourth output is the builder's.
    EXPECT_EQ(set.Size(), 7u);
    EXPECT_EQ(set.m_total_amount, 700000);
    EXPECT_EQ(Find(set, {paid->GetHash(), 1})->input_vsize, 1848);
    EXPECT_FALSE(Find(set, {paid->GetHash(), 0})->from_me);
}

TEST_F(SpendTest, AnOutputMadeOursByATopUpOrAnImportIsListedAtOnce)
{
    // A script the bech32 receive manager derives only past its look-ahead, and one of a key not yet imported.
    auto* manager{dynamic_cast<DescriptorScriptPubKeyMan*>(m_wallet->ScriptPubKeyManFor(OutputType::BECH32, false))};
    ASSERT_NE(manager, nullptr);
    const WalletDescriptor receive{manager->CopyWalletDescriptor()};
    std::vector<CScript> beyond;
    FlatSigningProvider expanded;
    // The cached parent key derives any index of the key-hash descriptor without private keys.
    ASSERT_TRUE(receive.descriptor->ExpandScriptsFromCache(uint32_t(receive.range_end + 2), receive.cache, beyond,
                                                           expanded));
    CKey key;
    key.SetSecretBytes(std::vector<unsigned char>(32, 0x5a), true);
    FlatSigningProvider keys;
    std::string error;
    auto parsed{ParseDescriptors("wpkh(" + EncodeWifSecret(key) + ")", keys, error)};
    ASSERT_EQ(parsed.size(), 1u) << error;
    std::vector<CScript> imported;
    ASSERT_TRUE(parsed[0]->ExpandScripts(0, keys, imported, expanded));

    const CTransactionRef recorded{AddConfirmedRecord({CTxOut{100000, beyond.at(0)}, CTxOut{200000, imported.at(0)}})};
    const COutPoint topped_up{recorded->GetHash(), 0};
    const COutPoint import{recorded->GetHash(), 1};
    // Walked while neither is ours: the record holds that answer until something changes it.
    EXPECT_EQ(Find(List(), topped_up), nullptr);
    EXPECT_EQ(Find(List(), import), nullptr);

    {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        ASSERT_TRUE(manager->TopUp(uint32_t(receive.range_end + 5)));
    }
    const AvailableCoinsSet after_top_up{List()};
    ASSERT_NE(Find(after_top_up, topped_up), nullptr);
    EXPECT_EQ(TypeOf(after_top_up, topped_up), OutputType::BECH32);
    EXPECT_TRUE(Find(after_top_up, topped_up)->spendable && Find(after_top_up, topped_up)->solvable);
    EXPECT_EQ(Find(after_top_up, import), nullptr);

    {
        WalletDescriptor descriptor{std::move(parsed[0]), 1, 0, 1, 0};
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        ASSERT_NE(m_wallet->ImportWalletDescriptor(descriptor, keys, "imported", false), nullptr);
    }
    const AvailableCoinsSet after_import{List()};
    ASSERT_NE(Find(after_import, import), nullptr);
    EXPECT_EQ(TypeOf(after_import, import), OutputType::BECH32);
    EXPECT_TRUE(Find(after_import, import)->spendable && Find(after_import, import)->solvable);
    EXPECT_NE(Find(after_import, topped_up), nullptr);
}

TEST_F(SpendTest, SkipRulesOfTheCoinControlAndTheFilter)
{
    const CTransactionRef paid{Pay({CTxOut{1000000, WalletScript(OutputType::BECH32)}})};
    const COutPoint coin{paid->GetHash(), 0};
    struct Row {
        const char* name;
        std::function<void(CoinControlOptions&, CoinFilter&)> setup;
        bool locked;
        bool listed;
    };
    const std::vector<Row> rows{
        {"defaults", [](CoinControlOptions&, CoinFilter&) {}, false, true},
        {"locked", [](CoinControlOptions&, CoinFilter&) {}, true, false},
        {"locked, locked ones listed", [](CoinControlOptions&, CoinFilter& f) { f.m_skip_locked = false; }, true, true},
        {"selected",
         [&](CoinControlOptions& c, CoinFilter& f) {
             c.Select(coin);
             c.m_include_unsafe_inputs = true;
             f.m_skip_locked = false;
             f.m_only_spendable = false;
         },
         false, false},
        {"another outpoint selected", [&](CoinControlOptions& c, CoinFilter&) { c.Select({coin.hash, 1}); }, false, true},
        {"value below the minimum", [](CoinControlOptions&, CoinFilter& f) { f.m_min_amount = 1000001; }, false, false},
        {"value above the maximum", [](CoinControlOptions&, CoinFilter& f) { f.m_max_amount = 999999; }, false, false},
        {"value at both bounds",
         [](CoinControlOptions&, CoinFilter& f) { f.m_min_amount = f.m_max_amount = 1000000; }, false, true},
        {"too shallow", [](CoinControlOptions& c, CoinFilter&) { c.m_min_depth = 2; }, false, false},
        {"too deep", [](CoinControlOptions& c, CoinFilter&) { c.m_max_depth = 0; }, false, false},
        {"depth at both bounds", [](CoinControlOptions& c, CoinFilter&) { c.m_min_depth = c.m_max_depth = 1; }, false,
         true},
    };
    for (const Row& row : rows) {
        CoinControlOptions coin_control;
        CoinFilter filter;
        row.setup(coin_control, filter);
        {
            std::lock_guard lock{m_wallet->m_wallet_mutex};
            if (row.locked) m_wallet->LockOutput(coin, nullptr);
        }
        EXPECT_EQ(Find(List(&coin_control, filter), coin) != nullptr, row.listed) << row.name;
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        m_wallet->UnlockOutput(coin, nullptr);
    }

    // Spent by a wallet transaction in the mempool: gone, and its own change (trusted) is there instead.
    const CTransactionRef spend{SpendOnward(paid, 0, ChangeScript(), /*in_mempool=*/true)};
    const AvailableCoinsSet after{List()};
    EXPECT_EQ(Find(after, coin), nullptr);
    ASSERT_NE(Find(after, {spend->GetHash(), 0}), nullptr);
    EXPECT_TRUE(Find(after, {spend->GetHash(), 0})->safe);
    EXPECT_TRUE(Find(after, {spend->GetHash(), 0})->from_me);
    EXPECT_EQ(Find(after, {spend->GetHash(), 0})->depth, 0);
}

TEST_F(SpendTest, UnconfirmedReplacementsAndForeignPaymentsAreUnsafe)
{
    const CTransactionRef paid{Pay({CTxOut{1000000, WalletScript(OutputType::BECH32)}})};
    const CTransactionRef own{SpendOnward(paid, 0, ChangeScript(), /*in_mempool=*/true)};
    const CTransactionRef foreign{Pay({CTxOut{100000, WalletScript(OutputType::BECH32)}}, /*in_mempool=*/true)};
    const COutPoint change{own->GetHash(), 0};
    const COutPoint received{foreign->GetHash(), 0};

    CoinControlOptions unsafe_allowed;
    unsafe_allowed.m_include_unsafe_inputs = true;
    for (const char* mark : {"", "replaces_txid", "replaced_by_txid"}) {
        {
            std::lock_guard lock{m_wallet->m_wallet_mutex};
            CWalletTx& wtx{m_wallet->mapWallet.at(own->GetHash())};
            wtx.mapValue.erase("replaces_txid");
            if (*mark) wtx.mapValue[mark] = paid->GetHash().ToString();
        }
        const bool safe{*mark == '\0'};
        EXPECT_EQ(Find(List(), change) != nullptr, safe) << mark;
        const AvailableCoinsSet with_unsafe{List(&unsafe_allowed)};
        ASSERT_NE(Find(with_unsafe, change), nullptr) << mark;
        EXPECT_EQ(Find(with_unsafe, change)->safe, safe) << mark;
        // The payment from outside is never trusted while unconfirmed.
        EXPECT_EQ(Find(List(), received), nullptr);
        ASSERT_NE(Find(with_unsafe, received), nullptr);
        EXPECT_FALSE(Find(with_unsafe, received)->safe);
    }

    // Once confirmed the marks no longer matter.
    MineBlock(std::nullopt, {CMutableTransaction{*own}, CMutableTransaction{*foreign}});
    ASSERT_NE(Find(List(), change), nullptr);
    EXPECT_TRUE(Find(List(), change)->safe);
    EXPECT_NE(Find(List(), received), nullptr);
}

TEST_F(SpendTest, EarlyStopsEndTheWalkAndSkipTheBumpFees)
{
    const CTransactionRef paid{Pay({CTxOut{100000, WalletScript(OutputType::BECH32)},
                                    CTxOut{100000, WalletScript(OutputType::BECH32)},
                                    CTxOut{100000, WalletScript(OutputType::BECH32)},
                                    CTxOut{100000, WalletScript(OutputType::BECH32)}})};
    struct Row {
        CAmount min_sum;
        uint64_t max_count;
        size_t listed;
    };
    for (const Row& row : {Row{MAX_MONEY, 0, 4}, Row{300000, 0, 3}, Row{250001, 0, 3}, Row{1, 0, 1},
                           Row{MAX_MONEY, 2, 2}, Row{MAX_MONEY, 9, 4}, Row{300000, 1, 1}}) {
        CoinFilter filter;
        filter.m_min_sum_amount = row.min_sum;
        filter.m_max_count = row.max_count;
        EXPECT_EQ(List(nullptr, filter).Size(), row.listed) << row.min_sum << " " << row.max_count;
    }
}

TEST_F(SpendTest, TheNodesBumpFeesPriceUnconfirmedAncestorsOnlyAfterACompleteWalk)
{
    // The wallet's only coin: the change of its own payment, waiting in the mempool at a low fee rate.
    const CTransactionRef paid{Pay({CTxOut{10000000, WalletScript(OutputType::MLDSA87)}})};
    const CMutableTransaction spend{SignedByWallet(
        {{paid, 0}}, {CTxOut{1000000, m_foreign}, CTxOut{10000000 - 1000000 - SYNC_TEST_FEE, ChangeScript()}})};
    Submit(spend);
    const COutPoint change{CTransaction{spend}.GetHash(), 1};
    const CFeeRate rate{1000000}; // far above the parent's

    const AvailableCoinsSet complete{List(nullptr, {}, rate)};
    ASSERT_EQ(complete.Size(), 1u);
    const COutput& coin{*complete.Flatten()[0]};
    EXPECT_EQ(coin.prevout, change);
    EXPECT_EQ(coin.input_vsize, 1848);
    // What the node says the parent needs to reach the rate.
    const std::map<COutPoint, CAmount> asked{m_chain->individualBumpFees({change}, rate)};
    ASSERT_GT(asked.at(change), 0);
    EXPECT_EQ(coin.bump_fee, asked.at(change));
    EXPECT_EQ(coin.GetFee(), rate.FeeForSize(1848) + asked.at(change));
    EXPECT_EQ(coin.GetEffectiveValue(), coin.output.nValue - coin.GetFee());
    // The set's totals were taken before the bump fees.
    EXPECT_EQ(complete.m_total_effective_amount, coin.output.nValue - rate.FeeForSize(1848));

    CoinFilter one;
    one.m_max_count = 1;
    const AvailableCoinsSet stopped{List(nullptr, one, rate)};
    ASSERT_EQ(stopped.Size(), 1u);
    EXPECT_EQ(stopped.Flatten()[0]->bump_fee, 0);
    EXPECT_EQ(stopped.Flatten()[0]->GetFee(), rate.FeeForSize(1848));

    // Without a fee rate there is no fee at all.
    EXPECT_FALSE(List().Flatten()[0]->HasEffectiveValue());
}

TEST_F(SpendTest, CoinsByAddressFollowChangeBackToTheAddressThatFundedIt)
{
    const CTxDestination funded{ReceiveDestination()};
    const CTransactionRef paid{Pay({CTxOut{10000000, ScriptForDestination(funded)}})};
    const CTransactionRef change{SpendOnward(paid, 0, ChangeScript(), /*in_mempool=*/false)};
    const CTransactionRef change_of_change{SpendOnward(change, 0, ChangeScript(), /*in_mempool=*/false)};
    // Change whose transaction spends an output the wallet does not own belongs to its own address.
    const CScript orphan_change{ChangeScript()};
    const CTransactionRef from_outside{AddConfirmedRecord({CTxOut{50000, orphan_change}})};
    CKey bare_key;
    const CTransactionRef bare{AddConfirmedRecord({CTxOut{60000, Import("pk(@)", &bare_key)}})};
    // Locked coins are listed; immature coinbases are not.
    const CTxDestination mined_to{ReceiveDestination()};
    MineBlock(ScriptForDestination(mined_to));
    {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        m_wallet->LockOutput({from_outside->GetHash(), 0}, nullptr);
    }

    std::lock_guard lock{m_wallet->m_wallet_mutex};
    EXPECT_EQ(FindNonChangeParentOutput(*m_wallet, {change_of_change->GetHash(), 0}), paid->vout[0]);
    const auto by_address{ListCoinsByAddress(*m_wallet)};
    CTxDestination orphan_dest;
    ASSERT_TRUE(DestinationFromScript(orphan_change, orphan_dest));
    struct Row {
        CTxDestination dest;
        COutPoint outpoint;
    };
    for (const Row& row : {Row{funded, {change_of_change->GetHash(), 0}}, Row{orphan_dest, {from_outside->GetHash(), 0}},
                           Row{PKHashOfPubKey(bare_key.ComputePubKey()), {bare->GetHash(), 0}}}) {
        const auto it{by_address.find(row.dest)};
        ASSERT_NE(it, by_address.end()) << EncodeAddress(row.dest);
        ASSERT_EQ(it->second.size(), 1u);
        EXPECT_EQ(it->second[0]->prevout, row.outpoint);
    }
    EXPECT_EQ(by_address.size(), 3u);
    EXPECT_FALSE(by_address.contains(mined_to));
}

} // namespace
