// Coin selection over the kept coin records: with one seeded generator, selection must pick the same inputs from
// the listing that walks the kept records as from a listing that walks every record of the wallet in the same
// defined order (ascending txid, a record's outputs by index). Over one wallet as it goes through immature and
// maturing coinbase coins, unconfirmed change of its own and an unconfirmed payment from outside, a coin spent in
// the mempool, locked coins, a spend committed without broadcast and then abandoned, and a reload from its file;
// for small and large payments and one that needs many inputs, under coin controls that change what is listed or
// how it is grouped.

#include <wallet/coin_selection_driver.h>
#include <wallet/coincontrol.h>
#include <wallet/coinselection.h>
#include <wallet/context.h>
#include <wallet/spend.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <wallet/coin_selection_test_util.h>
#include <wallet/wallet_object_test_util.h>
#include <wallet/wallet_sync_test_util.h>

#include <util/inert_peerman.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

using namespace wallet;
using namespace selection_test;

namespace {

/** A payment the table selects for. */
struct OrderPayment {
    const char* name;
    CAmount target;
};

/** A coin control of the table. */
struct OrderControl {
    const char* name;
    CoinControlOptions options;
};

std::vector<OrderControl> OrderControls()
{
    std::vector<OrderControl> controls{{"default", {}}, {"min depth 2", {}}, {"avoid partial spends", {}},
                                       {"unsafe inputs", {}}};
    controls[1].options.m_min_depth = 2;
    controls[2].options.m_avoid_partial_spends = true;
    controls[3].options.m_include_unsafe_inputs = true;
    return controls;
}

uint256 OrderSeed(uint8_t n)
{
    uint256 seed;
    seed.data()[0] = n;
    return seed;
}

/** What one selection answered: its method, inputs (ascending), waste and change, or its error. */
struct Picked {
    bool ok{false};
    std::string error;
    int method{-1};
    std::vector<COutPoint> inputs;
    CAmount waste{0};
    CAmount change{0};

    bool operator==(const Picked&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Picked& picked)
{
    if (!picked.ok) return os << "error \"" << picked.error << "\"";
    os << "method " << picked.method << " waste " << picked.waste << " change " << picked.change << " inputs";
    for (const COutPoint& input : picked.inputs) os << " " << input.ToString();
    return os;
}

class SelectionOrderTest : public SelectionTest
{
protected:
    void TearDown() override
    {
        // A wallet loaded through CWallet::Create owns its own subscription, which shares ownership of it.
        if (m_reloaded && m_wallet) m_wallet->DisconnectChainNotifications();
        m_node.peerman.reset();
        SelectionTest::TearDown();
    }

    /** The listing transaction creation hands coin selection, from the kept records. */
    AvailableCoinsSet KeptListing(const CoinControlOptions& control)
    {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        return ListAvailableCoins(*m_wallet, &control, CFeeRate{SELECTION_TEST_RATE}, CoinFilter{});
    }

    /** The same listing walking every record in the coin order: for this one call the kept records are every
     *  record, then they are put back as the wallet keeps them. */
    AvailableCoinsSet ReferenceListing(const CoinControlOptions& control)
    {
        CWallet& w{*m_wallet};
        std::lock_guard lock{w.m_wallet_mutex};
        // Brought current first: what is put back is what the wallet's next call would walk.
        w.CoinRecordsInOrder();
        const auto kept{w.m_coin_records};
        const std::set<Txid> immature{w.m_coin_records_immature};
        EXPECT_TRUE(w.m_coin_records_built);
        EXPECT_TRUE(w.m_coin_records_touched.empty());
        w.m_coin_records.clear();
        for (const CWalletTx* wtx : w.AllRecordsInCoinOrder()) w.m_coin_records.emplace(wtx->GetHash(), wtx);
        w.m_coin_records_immature.clear();
        AvailableCoinsSet listed{ListAvailableCoins(w, &control, CFeeRate{SELECTION_TEST_RATE}, CoinFilter{})};
        w.m_coin_records = kept;
        w.m_coin_records_immature = immature;
        return listed;
    }

    static std::vector<COutPoint> Order(const AvailableCoinsSet& coins)
    {
        std::vector<COutPoint> order;
        for (const auto& coin : coins.Flatten()) order.push_back(coin->prevout);
        return order;
    }

    /** What selection picks from the listing for the target under the control, drawing from a generator of the
     *  seed, as transaction creation runs it with nothing selected by hand. */
    Picked Pick(AvailableCoinsSet coins, CAmount target, const CoinControlOptions& control, const uint256& seed)
    {
        TestSelection selection{seed};
        selection.params.m_group_by_destination = control.m_avoid_partial_spends;
        selection.params.m_use_unsafe_inputs = control.m_include_unsafe_inputs;
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        const auto result{SelectCoinsWithPreset(*m_wallet, coins, PresetInputs{}, target, control, selection.params)};
        Picked picked;
        if (!result) {
            picked.error = ErrorText(result);
            return picked;
        }
        picked.ok = true;
        picked.method = int(result->GetMethod());
        for (const auto& coin : result->GetInputs()) picked.inputs.push_back(coin->prevout);
        std::sort(picked.inputs.begin(), picked.inputs.end());
        picked.waste = result->GetWaste();
        picked.change =
            result->GetChangeAmount(selection.params.m_min_change_value, selection.params.m_change_output_fee);
        return picked;
    }

    /**
     * For every control and payment of the table and two seeds: the kept listing and the reference list the same
     * coins in the same order, and selection picks the same from both. Returns the default control's answers by
     * payment, for the caller's own checks.
     */
    std::vector<Picked> CompareSelections(const std::string& stage)
    {
        std::vector<Picked> defaults;
        for (const OrderControl& control : OrderControls()) {
            const std::vector<COutPoint> order{Order(KeptListing(control.options))};
            EXPECT_EQ(order, Order(ReferenceListing(control.options))) << stage << ", " << control.name;
            for (const OrderPayment& payment : m_payments) {
                for (const uint8_t seed : {uint8_t{1}, uint8_t{2}}) {
                    const Picked kept{Pick(KeptListing(control.options), payment.target, control.options,
                                           OrderSeed(seed))};
                    const Picked reference{Pick(ReferenceListing(control.options), payment.target, control.options,
                                                OrderSeed(seed))};
                    EXPECT_EQ(kept, reference)
                        << stage << ", " << control.name << ", " << payment.name << ", seed " << int(seed);
                    if (std::string{control.name} == "default" && seed == 1) defaults.push_back(kept);
                }
            }
        }
        return defaults;
    }

    /** The wallet closed and loaded again from its file through CWallet::Create, then started as a load starts
     *  it (the mempool's transactions asked for again). */
    void Reload()
    {
        m_handler.reset();
        if (m_reloaded) m_wallet->DisconnectChainNotifications();
        WaitForNotifyCommands();
        m_db = nullptr;
        const std::string name{m_wallet->GetName()};
        m_wallet.reset();
        // The start resubmits what the node lost; the node needs a peer manager to take it.
        m_node.peerman = std::make_unique<InertPeerManager>();
        // A small key pool keeps the load's top-up short.
        m_node.args->OverrideOption("-keypool", "10");
        WalletContext context;
        context.chain = m_chain.get();
        context.args = m_node.args;
        bilingual_str error;
        std::vector<bilingual_str> warnings;
        m_wallet = CWallet::Create(context, name, wallet_object_test::OpenSQLiteWallet(m_dir / name),
                                   WALLET_FLAG_DESCRIPTORS, CWallet::Opening::LOAD, error, warnings);
        ASSERT_NE(m_wallet, nullptr) << error.untranslated;
        m_reloaded = true;
        m_wallet->StartAfterLoad();
        Flush();
    }

    bool Listed(const COutPoint& outpoint, const CoinControlOptions& control = {})
    {
        const std::vector<COutPoint> order{Order(KeptListing(control))};
        return std::find(order.begin(), order.end(), outpoint) != order.end();
    }

    static bool Uses(const std::vector<Picked>& picks, const COutPoint& outpoint)
    {
        return std::any_of(picks.begin(), picks.end(), [&](const Picked& picked) {
            return std::find(picked.inputs.begin(), picked.inputs.end(), outpoint) != picked.inputs.end();
        });
    }

    bool m_reloaded{false};
    //! Small, large (more than one large coin), and many: past the two large coins, half of the small ones.
    const std::vector<OrderPayment> m_payments{
        {"small", 300'000}, {"large", 150'000'000}, {"many inputs", 230'000'000}};
};

TEST_F(SelectionOrderTest, SelectionFromTheKeptRecordsPicksWhatTheWalkOverEveryRecordPicks)
{
    // Two large coins and thirty small ones over three output types; ten small ones share a script, so that
    // avoiding partial spends groups them.
    const CScript shared{WalletScript()};
    std::vector<CTxOut> outputs{CTxOut{COIN, WalletScript()}, CTxOut{COIN, WalletScript()}};
    for (int i = 0; i < 10; ++i) outputs.emplace_back(VALUE, shared);
    for (int i = 0; i < 10; ++i) outputs.emplace_back(2 * VALUE + i, WalletScript(OutputType::MLDSA44));
    for (int i = 0; i < 10; ++i) outputs.emplace_back(3 * VALUE + i, WalletScript(OutputType::BECH32));
    const CTransactionRef funding{Pay(outputs)};
    Mine(2);
    // Confirmed once: below the depth of 2.
    const CTransactionRef recent{Pay({CTxOut{5 * VALUE, WalletScript(OutputType::BECH32)}, CTxOut{2 * VALUE, shared},
                                      CTxOut{2 * VALUE, shared}})};
    // A coinbase of the wallet's: immature until 100 blocks are on it.
    const BlockPtr coinbase_block{MineBlock(WalletScript())};
    {
        const std::vector<Picked> picks{CompareSelections("confirmed and immature")};
        ASSERT_EQ(picks.size(), m_payments.size());
        for (const Picked& picked : picks) EXPECT_TRUE(picked.ok) << picked;
        EXPECT_GE(picks[2].inputs.size(), 10u) << picks[2];
        EXPECT_FALSE(Uses(picks, COutPoint{coinbase_block->vtx[0]->GetHash(), 0}));
    }

    // The wallet's own spend of one large coin in the mempool, with change (unconfirmed and trusted), and a payment
    // from outside in the mempool (untrusted).
    const CTransactionRef spend{SpendOwn(funding, 0, {CTxOut{10'000'000, m_foreign},
                                                       CTxOut{COIN - 10'000'000 - SYNC_TEST_FEE, WalletScript()}})};
    const CTransactionRef incoming{Pay({CTxOut{30'000'000, WalletScript()}}, /*in_mempool=*/true)};
    ASSERT_FALSE(Listed(COutPoint{funding->GetHash(), 0}));
    ASSERT_TRUE(Listed(COutPoint{spend->GetHash(), 1}));
    ASSERT_FALSE(Listed(COutPoint{incoming->GetHash(), 0}));
    CoinControlOptions unsafe;
    unsafe.m_include_unsafe_inputs = true;
    ASSERT_TRUE(Listed(COutPoint{incoming->GetHash(), 0}, unsafe));
    CompareSelections("unconfirmed change and payment, a coin spent in the mempool");

    // Locked coins: one lock stored, one in memory only. A spend committed without broadcast spends its coin until
    // it is abandoned.
    const COutPoint stored_lock{funding->GetHash(), 2};
    const COutPoint memory_lock{funding->GetHash(), 12};
    {
        WalletBatch batch{m_wallet->GetWalletDatabase()};
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        ASSERT_TRUE(m_wallet->LockOutput(stored_lock, &batch));
        ASSERT_TRUE(m_wallet->LockOutput(memory_lock, nullptr));
    }
    const COutPoint unsent_coin{funding->GetHash(), 22};
    const CTransactionRef unsent{
        MakeTransactionRef(SignedByWallet({{funding, 22}}, {Onward(funding, 22, m_foreign)}))};
    m_wallet->CommitTransaction(unsent, {}, {});
    ASSERT_FALSE(Listed(unsent_coin));
    {
        const std::vector<Picked> picks{CompareSelections("locked coins, an unsent spend")};
        EXPECT_FALSE(Uses(picks, stored_lock));
        EXPECT_FALSE(Uses(picks, memory_lock));
    }
    ASSERT_TRUE(m_wallet->AbandonTransactionById(unsent->GetHash()));
    ASSERT_TRUE(Listed(unsent_coin));
    CompareSelections("an abandoned spend");

    // Loaded again: the stored lock holds, the memory one is gone, the mempool's transactions are back.
    Reload();
    ASSERT_FALSE(HasFailure());
    {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        EXPECT_TRUE(m_wallet->IsOutputLocked(stored_lock));
        EXPECT_FALSE(m_wallet->IsOutputLocked(memory_lock));
    }
    ASSERT_TRUE(Listed(COutPoint{spend->GetHash(), 1}));
    ASSERT_TRUE(Listed(unsent_coin));
    CompareSelections("after a reload");

    // The coinbase matures: no event names its record, the kept records must still list its coin.
    Mine(100);
    Flush();
    ASSERT_TRUE(Listed(COutPoint{coinbase_block->vtx[0]->GetHash(), 0}));
    CompareSelections("a coinbase matured");
}

} // namespace
