// Signed size estimation: input weights from descriptors (maximum-size signatures when they cannot be ground, for
// watch-only spends and for external inputs; the empty witness count of a non-witness input), from ML-DSA sizes and
// from the coin control; and whole-transaction estimates by a descriptor wallet following a real regtest node,
// checked against the same transactions signed by the wallet, with inputs the wallet cannot estimate.

#include <wallet/tx_size.h>

#include <key.h>
#include <key_io.h>
#include <policy/policy.h>
#include <script/descriptor.h>
#include <script/modern_sig_script.h>
#include <script/solver.h>
#include <wallet/coincontrol.h>
#include <wallet/wallet.h>

#include <wallet/wallet_sync_test_util.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace wallet;
using namespace wallet_sync_test;

namespace {

CKey FixedKey(unsigned char fill)
{
    CKey key;
    key.SetSecretBytes(std::vector<unsigned char>(32, fill), true);
    return key;
}

std::unique_ptr<Descriptor> Parse(const std::string& text)
{
    FlatSigningProvider keys;
    std::string error;
    auto parsed{ParseDescriptors(text, keys, error)};
    EXPECT_EQ(parsed.size(), 1u) << error;
    return parsed.empty() ? nullptr : std::move(parsed[0]);
}

//! A 35-byte output script: a bare compressed key.
CScript BareKeyScript()
{
    return ScriptForRawPubKey(FixedKey(3).ComputePubKey());
}

TEST(TxSizeTest, DescriptorWeightsAssumeMaximalSignaturesOnlyWhenTheyCannotBeGround)
{
    const auto wpkh{Parse("wpkh(" + EncodeWifSecret(FixedKey(1)) + ")")};
    ASSERT_TRUE(wpkh);
    const CTxIn input{COutPoint{Txid::FromUint256(uint256::ONE), 0}};
    // Outpoint, sequence and an empty signature script at four units per byte, two witness items, and a witness of
    // a 71-byte (ground) or 72-byte signature with the compressed key.
    constexpr int64_t GROUND{41 * 4 + 1 + 106};
    constexpr int64_t MAXIMAL{GROUND + 1};

    enum class Control { NONE, DEFAULT, WATCH_ONLY, EXTERNAL_INPUT, SELECTED_INPUT };
    struct Row {
        bool can_grind;
        Control control;
        int64_t weight;
    };
    for (const Row& row : {Row{true, Control::NONE, GROUND}, Row{false, Control::NONE, MAXIMAL},
                           Row{true, Control::DEFAULT, GROUND}, Row{true, Control::WATCH_ONLY, MAXIMAL},
                           Row{true, Control::EXTERNAL_INPUT, MAXIMAL}, Row{true, Control::SELECTED_INPUT, GROUND}}) {
        CoinControlOptions coin_control;
        if (row.control == Control::WATCH_ONLY) coin_control.m_allow_watch_only = true;
        if (row.control == Control::EXTERNAL_INPUT) coin_control.Select(input.prevout).SetTxOut(CTxOut{1, CScript{}});
        if (row.control == Control::SELECTED_INPUT) coin_control.Select(input.prevout);
        const CoinControlOptions* control{row.control == Control::NONE ? nullptr : &coin_control};
        EXPECT_EQ(DescriptorInputWeight(*wpkh, input, control, /*tx_is_segwit=*/true, row.can_grind), row.weight)
            << "row " << int(row.control) << " grind " << row.can_grind;
    }
}

TEST(TxSizeTest, ANonWitnessInputCarriesAnEmptyWitnessCountOnlyInAWitnessTransaction)
{
    const auto pkh{Parse("pkh(" + EncodeWifSecret(FixedKey(2)) + ")")};
    ASSERT_TRUE(pkh);
    // Outpoint and sequence, then a 106-byte signature script (a ground signature and the key) with its length.
    constexpr int64_t SCRIPT_SIG_INPUT{(40 + 1 + 106) * 4};
    EXPECT_EQ(DescriptorInputWeight(*pkh, std::nullopt, nullptr, /*tx_is_segwit=*/false, true), SCRIPT_SIG_INPUT);
    EXPECT_EQ(DescriptorInputWeight(*pkh, std::nullopt, nullptr, /*tx_is_segwit=*/true, true), SCRIPT_SIG_INPUT + 1);
}

TEST(TxSizeTest, ModernSigWeightsFollowTheKindsKeyAndSignatureSizes)
{
    const std::vector<uint8_t> seeds{1, 2, 3};
    struct Row {
        CScript script;
        std::optional<int64_t> weight;
    };
    const std::vector<Row> rows{
        {regtest_chain::SpendKey::MlDsa(1, 1).Script(), 3903},
        {regtest_chain::SpendKey::MlDsa(1, 2).Script(), 7390},
        // 164 for the input's fields, the element count, then one key-and-signature element per key.
        {regtest_chain::SpendKey::MlDsaPolicy(1, {seeds[0]}, 1).Script(), 165 + 3735},
        {regtest_chain::SpendKey::MlDsaPolicy(2, seeds, 2).Script(), 165 + 3 * 7222},
        // A well-formed script of a version and type without a kind, and scripts of other forms.
        {MakeModernSigOutputScript(uint256::ONE, 1, 3), std::nullopt},
        {regtest_chain::SpendKey::Ecdsa(1).Script(), std::nullopt},
        {BareKeyScript(), std::nullopt},
    };
    for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(ModernSigInputWeight(rows[i].script), rows[i].weight) << i;
    // Without any provider the ML-DSA sizes still give the input size; other scripts have none.
    EXPECT_EQ(EstimateSignedInputSize(CTxOut{1, rows[0].script}, COutPoint{}, nullptr, true, nullptr), 976);
    EXPECT_EQ(EstimateSignedInputSize(CTxOut{1, rows[1].script}, COutPoint{}, nullptr, true, nullptr), 1848);
    EXPECT_EQ(EstimateSignedInputSize(CTxOut{1, rows[5].script}, COutPoint{}, nullptr, true, nullptr), -1);
}

class WalletTxSizeTest : public FundedWalletSyncTest
{
protected:
    void SetUp() override
    {
        FundedWalletSyncTest::SetUp();
        if (HasFailure()) return;
        // One confirmed payment to the wallet's ML-DSA-44, ML-DSA-87 and key-hash witness scripts.
        const regtest_chain::Utxo coin{MinerCoin(0)};
        const CAmount each{(coin.output.nValue - SYNC_TEST_FEE) / 3};
        const CAmount rest{coin.output.nValue - SYNC_TEST_FEE - 2 * each};
        const CMutableTransaction pay{regtest_chain::SignedSpend(
            {coin},
            {CTxOut{each, WalletScript(OutputType::MLDSA44)}, CTxOut{each, WalletScript(OutputType::MLDSA87)},
             CTxOut{rest, WalletScript(OutputType::BECH32)}})};
        MineBlock(std::nullopt, {pay});
        m_paid = MakeTransactionRef(pay);
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        ASSERT_NE(Record(m_paid->GetHash()), nullptr);
    }

    COutPoint Paid(uint32_t n) const { return COutPoint{m_paid->GetHash(), n}; }

    //! A spend of the outpoints to one 35-byte output.
    static CMutableTransaction SpendTo35Bytes(const std::vector<COutPoint>& inputs)
    {
        CMutableTransaction tx;
        tx.version = 2;
        for (const COutPoint& outpoint : inputs) tx.vin.emplace_back(outpoint);
        tx.vout.emplace_back(1000, BareKeyScript());
        EXPECT_EQ(tx.vout[0].scriptPubKey.size(), 35u);
        return tx;
    }

    TxSizeEstimate Estimate(const CMutableTransaction& tx, const CoinControlOptions* coin_control = nullptr)
    {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        return EstimateSignedTxSize(tx, *m_wallet, coin_control);
    }

    CTransactionRef m_paid;
};

TEST_F(WalletTxSizeTest, TheEstimateIsNeverBelowTheWeightOfTheSignedTransaction)
{
    struct Row {
        std::vector<uint32_t> outputs;  //!< of the payment: 0 ML-DSA-44, 1 ML-DSA-87, 2 key-hash witness
        std::optional<int64_t> weight;  //!< the exact estimate, where it is known
    };
    // Version, lock time and counts (40), marker and flag (2), the output (176), then the inputs: one ML-DSA-44
    // input weighs 3903, an ML-DSA-87 one 7390.
    for (const Row& row : {Row{{0}, 4121}, Row{{1}, 40 + 2 + 176 + 7390}, Row{{2}, std::nullopt},
                           Row{{0, 1, 2}, std::nullopt}}) {
        std::vector<COutPoint> inputs;
        for (uint32_t n : row.outputs) inputs.push_back(Paid(n));
        CMutableTransaction tx{SpendTo35Bytes(inputs)};
        const TxSizeEstimate estimate{Estimate(tx)};
        if (row.weight) {
            EXPECT_EQ(estimate.weight, *row.weight);
            EXPECT_EQ(estimate.vsize, (*row.weight + 3) / 4);
        }
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        ASSERT_TRUE(m_wallet->SignWalletTransaction(tx));
        const int64_t signed_weight{TransactionWeight(CTransaction{tx})};
        EXPECT_GE(estimate.weight, signed_weight) << "inputs " << row.outputs.size() << " first " << row.outputs[0];
        EXPECT_GE(estimate.vsize, (signed_weight + 3) / 4);
    }
    EXPECT_EQ(Estimate(SpendTo35Bytes({Paid(0)})).vsize, 1031);
}

TEST_F(WalletTxSizeTest, ACoinControlInputWeightWinsAndANegativeOneCannotBeEstimated)
{
    const CMutableTransaction tx{SpendTo35Bytes({Paid(0)})};
    struct Row {
        int64_t given;
        int64_t weight;
    };
    for (const Row& row : {Row{1000, 40 + 2 + 176 + 1000}, Row{0, 40 + 2 + 176}, Row{-1, -1}}) {
        CoinControlOptions coin_control;
        coin_control.SetInputWeight(Paid(0), row.given);
        const TxSizeEstimate estimate{Estimate(tx, &coin_control)};
        EXPECT_EQ(estimate.weight, row.weight) << row.given;
        EXPECT_EQ(estimate.vsize, row.weight < 0 ? -1 : (row.weight + 3) / 4) << row.given;
    }
}

TEST_F(WalletTxSizeTest, InputsTheWalletCannotEstimateGiveNoEstimate)
{
    const COutPoint foreign{Txid::FromUint256(uint256::ONE), 0};
    const CPubKey solving_key{FixedKey(5).ComputePubKey()};
    const CScript foreign_wpkh{ScriptForDestination(WitnessV0KeyHash{uint160{PKHashOfPubKey(solving_key)}})};
    const CScript foreign_mldsa{regtest_chain::SpendKey::MlDsa(4, 2).Script()};

    enum class Given { NOTHING, SELECTED, OUTPUT, OUTPUT_AND_KEY };
    struct Row {
        const char* name;
        COutPoint outpoint;
        CScript script; //!< of the output the coin control holds
        Given given;
        int64_t weight;
    };
    const std::vector<Row> rows{
        {"foreign input, no coin control", foreign, foreign_mldsa, Given::NOTHING, -1},
        {"selected without its output", foreign, foreign_mldsa, Given::SELECTED, -1},
        {"external ML-DSA-87 output", foreign, foreign_mldsa, Given::OUTPUT, 40 + 2 + 176 + 7390},
        {"external key hash without solving data", foreign, foreign_wpkh, Given::OUTPUT, -1},
        // The solving data describe it; an external input is assumed to carry a maximal signature.
        {"external key hash with its key", foreign, foreign_wpkh, Given::OUTPUT_AND_KEY, 40 + 2 + 176 + 41 * 4 + 1 + 107},
        // The wallet's record decides, whatever the coin control says about the outpoint.
        {"index past a wallet transaction's outputs", Paid(3), foreign_mldsa, Given::NOTHING, -1},
        {"index past a wallet transaction's outputs, output given", Paid(3), foreign_mldsa, Given::OUTPUT, -1},
    };
    for (const Row& row : rows) {
        CoinControlOptions coin_control;
        if (row.given != Given::NOTHING) {
            PreselectedInput& input{coin_control.Select(row.outpoint)};
            if (row.given != Given::SELECTED) input.SetTxOut(CTxOut{50000, row.script});
        }
        if (row.given == Given::OUTPUT_AND_KEY) coin_control.m_external_provider.pubkeys.emplace(solving_key.GetID(), solving_key);
        const TxSizeEstimate estimate{
            Estimate(SpendTo35Bytes({row.outpoint}), row.given == Given::NOTHING ? nullptr : &coin_control)};
        EXPECT_EQ(estimate.weight, row.weight) << row.name;
        EXPECT_EQ(estimate.vsize, row.weight < 0 ? -1 : (row.weight + 3) / 4) << row.name;
    }
}

TEST_F(WalletTxSizeTest, WalletOutputsGetTheirDescriptorsInputSizes)
{
    std::lock_guard lock{m_wallet->m_wallet_mutex};
    // ML-DSA-44 and ML-DSA-87 by their descriptors' weights; the key-hash witness output with a ground signature.
    EXPECT_EQ(EstimateSignedInputSizeInWallet(m_paid->vout[0], *m_wallet, nullptr), 976);
    EXPECT_EQ(EstimateSignedInputSizeInWallet(m_paid->vout[1], *m_wallet, nullptr), 1848);
    EXPECT_EQ(EstimateSignedInputSizeInWallet(m_paid->vout[2], *m_wallet, nullptr), (41 * 4 + 1 + 106 + 3) / 4);
    // A foreign key-hash witness output has no descriptor with a satisfaction.
    EXPECT_EQ(EstimateSignedInputSizeInWallet(CTxOut{1, m_foreign}, *m_wallet, nullptr), -1);
    EXPECT_TRUE(IsSegwitSpend(*m_wallet, nullptr, m_paid->vout[2]));
    EXPECT_TRUE(IsSegwitSpend(*m_wallet, nullptr, m_paid->vout[0]));
    EXPECT_FALSE(IsSegwitSpend(*m_wallet, nullptr, CTxOut{1, BareKeyScript()}));
}

} // namespace
