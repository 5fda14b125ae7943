// Creating wallet transactions over a wallet that a real node funded: the refusals (and that they leave the change
// keys untouched), the fee settlement with recipients that pay the fee, the change position, the maximum fee, the
// second attempt that avoids partial spends, funding a client-built transaction and its anti-fee-sniping lock time.

#include <wallet/create_transaction.h>

#include <addresstype.h>
#include <logging.h>
#include <policy/policy.h>
#include <primitives/transaction.h>
#include <uint256.h>
#include <util/rbf.h>
#include <util/time.h>
#include <wallet/coincontrol.h>
#include <wallet/reserved_destination.h>
#include <wallet/tx_size.h>

#include <wallet/coin_selection_test_util.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

using namespace wallet;
using namespace selection_test;

namespace {

// Each coin paid in SetUp holds this much, so the wallet starts with 3,000,000 and the tests size
// their payments against that: half of COIN_VALUE fits in a single coin, while four times
// COIN_VALUE cannot be covered at all.
constexpr CAmount COIN_VALUE{1'000'000};

// Adds a funded wallet, a payee and a record of the log to SelectionTest. The tests do not put a
// created transaction into the mempool or a block, so the same coins can be chosen again by later
// calls within one test.
class CreateTransactionTest : public SelectionTest
{
protected:
    void SetUp() override
    {
        SelectionTest::SetUp();
        // A failed ASSERT in the base SetUp returns from that function alone. Without this check
        // the lines below would run on a node or wallet that was never set up.
        if (HasFailure()) return;
        // The three outputs come in one transaction, which lets a test find the value of an input
        // by its output index.
        m_funding = PayMany(WalletScript(), 3, COIN_VALUE);
        CTxDestination foreign;
        ASSERT_TRUE(DestinationFromScript(m_foreign, foreign));
        m_payee = foreign;
        // The callback captures this, so its id is kept for TearDown. Registration comes last: if
        // the assertion above fails, m_log_id stays empty and there is nothing to remove.
        m_log_id = GetGlobalLogger().PushBackCallback([this](const std::string& line) { m_lines.push_back(line); });
    }

    void TearDown() override
    {
        // Goes before the base teardown, because a line logged after the fixture is gone would be
        // appended to a destroyed vector. The id is empty when SetUp returned early.
        if (m_log_id) GetGlobalLogger().DeleteCallback(*m_log_id);
        SelectionTest::TearDown();
    }

    /** The change destination the next transaction would take; nothing stays reserved. */
    CTxDestination NextChange()
    {
        // Declared before the reservation and therefore destroyed after it, so the key is given
        // back while the mutex is still held.
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        // The type has to be the one the wallet picks for change, or the comparisons with the
        // change outputs of created transactions would fail.
        ReservedDestination reserved{m_wallet.get(), OutputType::MLDSA87};
        const auto dest{reserved.Acquire(/*internal=*/true)};
        // ASSERT cannot be used in a function that returns a value. A failure is recorded here and
        // the caller gets an empty destination instead.
        EXPECT_TRUE(dest);
        return dest ? *dest : CTxDestination{CNoDestination{}};
    }

    std::vector<PaymentRecipient> Pays(CAmount amount, bool subtract_fee = false)
    {
        return {PaymentRecipient{m_payee, amount, subtract_fee}};
    }

    // Searches what was logged since SetUp, or since a test last cleared m_lines. A substring is
    // enough, so any prefix the logger puts before the message does not matter.
    bool Logged(const std::string& text) const
    {
        return std::any_of(m_lines.begin(), m_lines.end(),
                           [&](const std::string& line) { return line.find(text) != std::string::npos; });
    }

    /** Coin control spending exactly the given output at a fixed rate. */
    static CoinControlOptions OnlyInput(const COutPoint& outpoint, CAmount rate)
    {
        CoinControlOptions control;
        control.Select(outpoint);
        // Otherwise the wallet could add coins of its own, and the size, and with it the fee,
        // would no longer follow from the one input.
        control.m_allow_other_inputs = false;
        // The rate is per 1000 virtual bytes: 5000 asks for 5 per virtual byte.
        control.m_fee_rate = CFeeRate{rate};
        control.m_override_fee_rate = true;
        return control;
    }

    CTransactionRef m_funding;
    CTxDestination m_payee;
    std::optional<VNLog::Logger::CallbackId> m_log_id;
    std::vector<std::string> m_lines;
};

TEST_F(CreateTransactionTest, PaysARecipientWithATransactionTheMempoolAccepts)
{
    // Read before the transaction is created, as creating it uses this key up. The change output
    // is compared with it below.
    const CTxDestination change_before{NextChange()};
    const auto created{CreateTransactionBestOf(*m_wallet, Pays(COIN_VALUE / 2), std::nullopt, CoinControlOptions{},
                                               /*sign=*/true)};
    ASSERT_TRUE(created) << ErrorText(created);
    const CTransaction& tx{*created->tx};
    // With test_accept the mempool gives its verdict without keeping the transaction. This needs
    // the signatures, hence the signing call above.
    const MempoolAcceptResult accepted{m_node.chainman->SubmitTransaction(created->tx, /*test_accept=*/true, {})};
    EXPECT_EQ(accepted.m_result_type, MempoolAcceptResult::ResultType::ACCEPTED) << accepted.m_state.ToString();

    const int64_t vsize{VirtualSizeOfTransaction(tx, 0, 0)};
    EXPECT_GE(created->fee, vsize / 12);
    // 84 per 1000 is the smallest whole rate that reaches one per 12 virtual bytes: 83 * 12 = 996
    // falls short, 84 * 12 = 1008 does not. The two checks thus describe nearly the same floor,
    // one by division and one through CFeeRate.
    EXPECT_GE(created->fee, CFeeRate{84}.FeeForSize(uint32_t(vsize)));
    ASSERT_TRUE(created->change_pos);
    const CTxOut& change{tx.vout.at(*created->change_pos)};
    EXPECT_EQ(change.scriptPubKey, ScriptForDestination(change_before));
    CAmount in{0};
    // Looks the value up by output index alone, which relies on every input spending m_funding.
    for (const CTxIn& input : tx.vin) in += m_funding->vout.at(input.prevout.n).nValue;
    CAmount out{0};
    for (const CTxOut& output : tx.vout) out += output.nValue;
    // The reported fee must be what the transaction really leaves to the miner, not just the
    // estimate made while choosing coins.
    EXPECT_EQ(created->fee, in - out);
    for (const CTxIn& input : tx.vin) EXPECT_EQ(input.nSequence, MAX_BIP125_RBF_SEQUENCE);
    // The change key used is kept.
    EXPECT_NE(NextChange(), change_before);
}

// Runs each refusal on the same wallet and compares the next change key before and after. A key
// reserved by a failed attempt and not given back would show up as a different destination.
TEST_F(CreateTransactionTest, RefusalsLeaveTheChangeKeysUntouched)
{
    // OP_0 followed by a 32-byte push is the form of a P2WSH output. The bytes need not be the
    // hash of a real script, since the destination is only decoded and refused.
    const CScript witness_script_hash{BuildScriptFrom(OP_0, std::vector<unsigned char>(32, 7))};
    CTxDestination p2wsh;
    ASSERT_TRUE(DestinationFromScript(witness_script_hash, p2wsh));
    ASSERT_TRUE(std::holds_alternative<WitnessV0ScriptHash>(p2wsh));

    // A row can alter the coin control, the wallet or both before the call. Wallet changes outlive
    // the row unless the loop undoes them.
    struct Case {
        std::string name;
        std::vector<PaymentRecipient> recipients;
        std::function<void(CoinControlOptions&)> control;
        std::function<void(CWallet&)> wallet;
        std::optional<unsigned int> change_pos;
        std::string error;
    };
    // A generic lambda, so that it converts to both function types, the one taking
    // CoinControlOptions and the one taking CWallet.
    const auto none{[](auto&) {}};
    const std::string payable_error{
        "Error: Output cannot be paid on this network (only P2WPKH and ML-DSA scripts)"};
    // The limits are probed one step outside: 259 and 2,392,001 around the accepted range of 260
    // to 2,392,000. With one recipient the change can take position 0 or 1, so 2 is the first
    // position out of range.
    const std::vector<Case> cases{
        {"no recipient", {}, none, none, std::nullopt, "Transaction must have at least one recipient"},
        {"negative", {PaymentRecipient{m_payee, 10'000}, PaymentRecipient{m_payee, -1}}, none, none, std::nullopt,
         "Transaction amounts must not be negative"},
        {"dust", Pays(1), none, none, std::nullopt, "Transaction amount too small"},
        {"beyond the balance", Pays(4 * COIN_VALUE), none, none, std::nullopt, "Insufficient funds"},
        {"weight 259", Pays(10'000), [](auto& c) { c.m_max_tx_weight = 259; }, none, std::nullopt,
         "Maximum transaction weight must be between 260 and 2392000"},
        {"weight 2392001", Pays(10'000), [](auto& c) { c.m_max_tx_weight = 2'392'001; }, none, std::nullopt,
         "Maximum transaction weight must be between 260 and 2392000"},
        // The smallest limit allowed leaves no room for an input: a refusal, not a failed size computation.
        {"weight 260", Pays(10'000), [](auto& c) { c.m_max_tx_weight = 260; }, none, std::nullopt,
         "Maximum transaction weight is too low, can not accommodate change output"},
        {"fallback disabled", Pays(10'000), none,
         [](CWallet& w) {
             // Both fields are changed so that no fallback rate is left once estimation has
             // failed.
             w.m_fallback_fee = CFeeRate{0};
             w.m_allow_fallback_fee = false;
         },
         std::nullopt, "Fee estimation failed. Fallbackfee is disabled. Wait a few blocks or enable -fallbackfee."},
        {"P2WSH recipient", {PaymentRecipient{p2wsh, 10'000}}, none, none, std::nullopt, payable_error},
        {"P2WSH change", Pays(10'000), [&](auto& c) { c.m_change_destination = p2wsh; }, none, std::nullopt,
         payable_error},
        {"change past the outputs", Pays(10'000), none, none, 2u, "Transaction change output index out of range"},
        {"maximum fee", Pays(10'000), none, [](CWallet& w) { w.m_default_max_tx_fee = 1; }, std::nullopt,
         "Fee exceeds maximum configured by user (e.g. -maxtxfee, maxfeerate)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CAmount max_fee{m_wallet->m_default_max_tx_fee};
        c.wallet(*m_wallet);
        CoinControlOptions control;
        c.control(control);
        // Taken after the wallet and the control are altered and directly before the call, so that
        // a difference afterwards can only come from the call.
        const CTxDestination change_before{NextChange()};
        const auto created{CreateTransactionBestOf(*m_wallet, c.recipients, c.change_pos, control, false)};
        EXPECT_EQ(ErrorText(created), c.error);
        EXPECT_EQ(NextChange(), change_before);
        // Undoes the wallet changes of the row. Without this the rows after "fallback disabled"
        // could be refused for want of a fee rate instead of for their own reason.
        m_wallet->m_fallback_fee = CFeeRate{84};
        m_wallet->m_allow_fallback_fee = true;
        m_wallet->m_default_max_tx_fee = max_fee;
    }
}

// Position 1 with one recipient equals the number of outputs so far, which is the highest value
// allowed and means appending. The refusal test above covers the next value, 2.
TEST_F(CreateTransactionTest, ChangeAtTheEndIsAppended)
{
    const auto created{CreateTransactionBestOf(*m_wallet, Pays(10'000), 1u, CoinControlOptions{}, false)};
    ASSERT_TRUE(created) << ErrorText(created);
    ASSERT_EQ(created->change_pos, 1u);
    ASSERT_EQ(created->tx->vout.size(), 2u);
    EXPECT_EQ(created->tx->vout[0].scriptPubKey, m_foreign);
    EXPECT_NE(created->tx->vout[1].scriptPubKey, m_foreign);
}

TEST_F(CreateTransactionTest, RecipientsPayingTheFeeShareItFirstOneTakingTheRemainder)
{
    // A key-hash coin keeps the transaction small enough for a fee of 100 to clear the chain's minimum.
    const CTransactionRef funding{Pay({CTxOut{COIN_VALUE, WalletScript(OutputType::BECH32)}})};
    const COutPoint coin{funding->GetHash(), 0};
    std::vector<PaymentRecipient> recipients;
    // The amounts add up to 1,000,000, the whole coin, so the fee has nowhere to come from but the
    // recipients and no change can arise.
    for (CAmount amount : {CAmount{333'334}, CAmount{333'333}, CAmount{333'333}}) {
        recipients.push_back(PaymentRecipient{m_payee, amount, /*subtract_fee=*/true});
    }

    // At 1000 per kvB the fee is the virtual size; pick the rate that makes it exactly 100.
    auto probe{CreateTransactionBestOf(*m_wallet, recipients, std::nullopt, OnlyInput(coin, 1000), false)};
    ASSERT_TRUE(probe) << ErrorText(probe);
    const int64_t vsize{probe->fee};
    // The division rounds down, so the search starts at or just below the rate needed. With a size
    // of 209, for example, it starts at 478, which gives 99.902 before rounding; if that counts as
    // 99, the loop goes on to 479.
    CAmount rate{100'000 / vsize};
    while (CFeeRate{rate}.FeeForSize(uint32_t(vsize)) < 100) ++rate;
    // Below 1000 virtual bytes one step of the rate adds less than 1 to the fee, so 100 is not
    // jumped over. The shares expected below hold for exactly this fee.
    ASSERT_EQ(CFeeRate{rate}.FeeForSize(uint32_t(vsize)), 100);

    struct Case {
        CAmount surplus; // what the inputs leave above the recipients' total
        std::vector<CAmount> changes;
    };
    // With no surplus the fee of 100 is split as 34, 33 and 33. With a surplus of 200 the fee is
    // already paid and 100 is left over, so the recipients receive 34, 33 and 33 more than they
    // asked for.
    for (const Case& c : {Case{0, {-34, -33, -33}}, Case{200, {34, 33, 33}}}) {
        SCOPED_TRACE(c.surplus);
        std::vector<PaymentRecipient> paying{recipients};
        // Lowers the first amount to 333,134 in the second case. The 200 this frees is not turned
        // into change but goes to the fee and the recipients.
        paying[0].amount -= c.surplus;
        const auto created{CreateTransactionBestOf(*m_wallet, paying, std::nullopt, OnlyInput(coin, rate), false)};
        ASSERT_TRUE(created) << ErrorText(created);
        EXPECT_EQ(created->fee, 100);
        ASSERT_FALSE(created->change_pos);
        ASSERT_EQ(created->tx->vout.size(), 3u);
        // Outputs can be matched with recipients by index because no change output was inserted
        // among them.
        for (size_t i = 0; i < 3; ++i) EXPECT_EQ(created->tx->vout[i].nValue - paying[i].amount, c.changes[i]) << i;
    }
}

// A fixed coin, rate and amount make the fee repeatable, so the first result can serve as the
// limit for the next two calls. A fee equal to the limit passes, and a limit one lower refuses it.
TEST_F(CreateTransactionTest, TheMaximumFeeItselfPasses)
{
    const COutPoint coin{m_funding->GetHash(), 0};
    const auto first{CreateTransactionBestOf(*m_wallet, Pays(COIN_VALUE / 2), std::nullopt, OnlyInput(coin, 5000),
                                             false)};
    ASSERT_TRUE(first) << ErrorText(first);
    m_wallet->m_default_max_tx_fee = first->fee;
    const auto at_limit{CreateTransactionBestOf(*m_wallet, Pays(COIN_VALUE / 2), std::nullopt, OnlyInput(coin, 5000),
                                                false)};
    ASSERT_TRUE(at_limit) << ErrorText(at_limit);
    EXPECT_EQ(at_limit->fee, first->fee);
    m_wallet->m_default_max_tx_fee = first->fee - 1;
    const auto above{CreateTransactionBestOf(*m_wallet, Pays(COIN_VALUE / 2), std::nullopt, OnlyInput(coin, 5000),
                                             false)};
    EXPECT_EQ(ErrorText(above), "Fee exceeds maximum configured by user (e.g. -maxtxfee, maxfeerate)");
}

TEST_F(CreateTransactionTest, TheGroupedAttemptIsKeptWithinMaxApsFeeAndPaysTheSameChange)
{
    // Two more coins of one address: avoiding partial spends takes both where one would do.
    const CScript shared{WalletScript()};
    PayMany(shared, 2, 4 * COIN_VALUE);
    // A low long-term rate makes every extra input waste, so the plain attempt spends one coin.
    m_wallet->m_consolidate_feerate = CFeeRate{1};

    // max_aps_fee is the extra fee accepted for the grouped result. At -1 the grouped attempt is
    // not made; at 0 it is made but loses, as its second input costs something; at 1,000,000 it
    // wins with two inputs.
    struct Case {
        CAmount max_aps_fee;
        size_t inputs;
        bool second_attempt;
    };
    for (const Case& c : {Case{-1, 1, false}, Case{0, 1, true}, Case{COIN_VALUE, 2, true}}) {
        SCOPED_TRACE(c.max_aps_fee);
        m_wallet->m_max_aps_fee = c.max_aps_fee;
        // Cleared for each row, or the log line of an earlier second attempt would still be found.
        m_lines.clear();
        // The two next change keys, given back in reverse so both are free again.
        CTxDestination first_change, second_change;
        {
            // The inner block ends both reservations and the lock before the transaction is
            // created. Keys still held here would push the change on to a later one.
            std::lock_guard lock{m_wallet->m_wallet_mutex};
            ReservedDestination a{m_wallet.get(), OutputType::MLDSA87};
            ReservedDestination b{m_wallet.get(), OutputType::MLDSA87};
            first_change = *a.Acquire(true);
            second_change = *b.Acquire(true);
            b.Release();
        }
        // The three coins from SetUp total exactly 3,000,000 and leave nothing for a fee, so a
        // 4,000,000 coin has to be used.
        const auto created{CreateTransactionBestOf(*m_wallet, Pays(3 * COIN_VALUE), std::nullopt,
                                                   CoinControlOptions{}, false)};
        ASSERT_TRUE(created) << ErrorText(created);
        EXPECT_EQ(created->tx->vin.size(), c.inputs);
        EXPECT_EQ(Logged("Fee non-grouped = "), c.second_attempt);
        ASSERT_TRUE(created->change_pos);
        // Holds whichever attempt is kept: the second one must pay the change key of the first
        // instead of taking another.
        EXPECT_EQ(created->tx->vout[*created->change_pos].scriptPubKey, ScriptForDestination(first_change));
        // Only one change key was used up by the one or two attempts.
        EXPECT_EQ(NextChange(), second_change);
    }
}

TEST_F(CreateTransactionTest, FundingKeepsTheClientInputsFirstWithTheirSequences)
{
    // The two coins total 500,000, less than the payment of 1,000,000, so the wallet has to add at
    // least one input of its own.
    const CTransactionRef small{Pay({CTxOut{200'000, WalletScript()}, CTxOut{300'000, WalletScript()}})};
    CMutableTransaction client;
    client.nLockTime = 99;
    // Output 1 is listed before output 0, and the sequences differ from each other and from the
    // wallet's default, so sorting or resetting the inputs would be noticed.
    client.vin.emplace_back(COutPoint{small->GetHash(), 1}, CScript{}, 7);
    client.vin.emplace_back(COutPoint{small->GetHash(), 0}, CScript{}, 8);
    CoinControlOptions control;
    const auto created{FundTransactionInputs(*m_wallet, client, Pays(COIN_VALUE), std::nullopt, /*lock_inputs=*/true,
                                             control)};
    ASSERT_TRUE(created) << ErrorText(created);
    const CTransaction& tx{*created->tx};
    ASSERT_GT(tx.vin.size(), 2u);
    EXPECT_EQ(tx.vin[0].prevout, client.vin[0].prevout);
    EXPECT_EQ(tx.vin[0].nSequence, 7u);
    EXPECT_EQ(tx.vin[1].prevout, client.vin[1].prevout);
    EXPECT_EQ(tx.vin[1].nSequence, 8u);
    for (size_t i = 2; i < tx.vin.size(); ++i) EXPECT_EQ(tx.vin[i].nSequence, MAX_BIP125_RBF_SEQUENCE);
    EXPECT_EQ(tx.nLockTime, 99u);
    std::lock_guard lock{m_wallet->m_wallet_mutex};
    // lock_inputs covers the client's inputs as well as the added ones, so all of them are
    // checked.
    for (const CTxIn& input : tx.vin) EXPECT_TRUE(m_wallet->IsOutputLocked(input.prevout));
}

TEST_F(CreateTransactionTest, FundingTakesExternalInputsFromTheNode)
{
    CMutableTransaction unknown;
    // Neither the wallet nor the node knows an output of this made-up transaction id.
    unknown.vin.emplace_back(COutPoint{Txid::FromUint256(uint256::ONE), 0});
    CoinControlOptions unknown_control;
    const auto refused{FundTransactionInputs(*m_wallet, unknown, Pays(COIN_VALUE), std::nullopt, true,
                                             unknown_control)};
    EXPECT_EQ(ErrorText(refused), "Unable to find UTXO for external input");

    // A mature coinbase of a key the wallet does not have; its signed weight is the caller's to give.
    const COutPoint external{m_early.at(m_next_miner_coin++)->vtx[0]->GetHash(), 0};
    CMutableTransaction client;
    client.vin.emplace_back(external, CScript{}, MAX_BIP125_RBF_SEQUENCE);
    CoinControlOptions control;
    control.SetInputWeight(external, 272);
    const auto created{FundTransactionInputs(*m_wallet, client, Pays(COIN_VALUE), std::nullopt, false, control)};
    ASSERT_TRUE(created) << ErrorText(created);
    EXPECT_EQ(created->tx->vin.at(0).prevout, external);
    // The test never gave control this output: the call looked it up at the node and stored it
    // there.
    ASSERT_TRUE(control.GetExternalTxOut(external));
    EXPECT_EQ(*control.GetExternalTxOut(external), m_early.at(m_next_miner_coin - 1)->vtx[0]->vout[0]);
}

TEST_F(CreateTransactionTest, TheLockTimeIsNoHigherThanTheNodesTipWhileTheWalletIsAhead)
{
    // Out of the initial download at a current tip, so that the lock time follows the height.
    struct MockTimeReset {
        ~MockTimeReset() { SetMockTime(0); }
    } reset;
    const BlockPtr current{m_builder.Build(TipHash())};
    // Set before the block is processed, so that the block counts as recent and the node leaves
    // the initial download.
    SetMockTime(current->GetBlockTime());
    ASSERT_TRUE(Process(current));
    Flush();
    ASSERT_FALSE(m_chain->inInitialBlockDownload());
    const int32_t height{TipHeightNow()};
    // The node went back below a block the wallet had processed, and the wallet has not heard yet.
    const BlockPtr gone{MineBlock()};
    Invalidate(gone);
    ASSERT_EQ(TipHeightNow(), height);
    {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        // The wallet now believes in height + 1 while the node stands at height. A lock time of
        // height + 1 would keep the transaction out of the next block, which is itself at height +
        // 1.
        m_wallet->SetLastBlockProcessed(height + 1, GetBlockIdentity(*gone));
    }
    // Nine times in ten the lock time is the height itself: in twenty payments some are.
    bool at_height{false};
    for (int i = 0; i < 20; ++i) {
        const auto created{CreateTransactionBestOf(*m_wallet, Pays(COIN_VALUE / 4), std::nullopt, CoinControlOptions{},
                                                   /*sign=*/false)};
        ASSERT_TRUE(created) << ErrorText(created);
        // Some lock times are set further back on purpose, so each is checked against an upper
        // bound and equality has to occur just once.
        EXPECT_LE(created->tx->nLockTime, uint32_t(height));
        at_height |= created->tx->nLockTime == uint32_t(height);
    }
    EXPECT_TRUE(at_height);
    // A caller's lock time stays as given.
    CoinControlOptions fixed;
    // Above the node's tip, to show that a lock time chosen by the caller is not capped.
    fixed.m_lock_time = uint32_t(height + 5);
    const auto given{CreateTransactionBestOf(*m_wallet, Pays(COIN_VALUE / 4), std::nullopt, fixed, /*sign=*/false)};
    ASSERT_TRUE(given) << ErrorText(given);
    EXPECT_EQ(given->tx->nLockTime, uint32_t(height + 5));
}

// One final input is enough to leave the lock time alone, and so is having no input.
// SEQUENCE_FINAL - 1 is the highest sequence that still lets the lock time change.
TEST_F(CreateTransactionTest, AntiFeeSnipingOnlyForNonFinalInputs)
{
    struct Case {
        std::string name;
        std::vector<uint32_t> sequences;
        bool changed;
    };
    const std::vector<Case> cases{
        {"no inputs", {}, false},
        {"a final input", {MAX_BIP125_RBF_SEQUENCE, CTxIn::SEQUENCE_FINAL}, false},
        {"replaceable and non-final", {MAX_BIP125_RBF_SEQUENCE, CTxIn::SEQUENCE_FINAL - 1}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CMutableTransaction tx;
        // A marker that shows whether the function wrote to the field. The third row also shows
        // that, despite the function's name, a lock time already present is replaced.
        tx.nLockTime = 1'000'000;
        // All inputs name the same output, as only their sequences matter here.
        for (uint32_t sequence : c.sequences) tx.vin.emplace_back(COutPoint{m_funding->GetHash(), 0}, CScript{}, sequence);
        SetAntiFeeSnipingIfUnset(*m_wallet, tx);
        EXPECT_EQ(tx.nLockTime != 1'000'000, c.changed);
    }
}

} // namespace
