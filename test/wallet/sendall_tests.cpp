// The sweep's last step: its fee, value and weight checks in their order, the equal shares of the recipients
// without an amount (the first one taking the division's leftover) and the dust checks of every output, each at its
// exact bound. Then the command over a wallet following a real regtest node: which coins "send_max" leaves behind.

#include <wallet/rpc/sendall.h>

#include <wallet/wallet_send_test_util.h>

#include <addresstype.h>
#include <chainparams.h>
#include <consensus/amount.h>
#include <core_io.h>
#include <key_io.h>
#include <policy/feerate.h>
#include <policy/policy.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <uint256.h>
#include <wallet/tx_size.h>
#include <wallet/wallet.h>

#include <wallet/rpc_json_test_util.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <vector>

using wallet::SettleSweepOutputs;
using wallet::SweepFunds;

namespace {

const CFeeRate SWEEP_DUST_RATE{3000};

CScript SweepScript(unsigned char tag)
{
    uint160 hash;
    hash.data()[0] = tag;
    return ScriptForDestination(WitnessV0KeyHash{hash});
}

std::string SweepAddress(unsigned char tag)
{
    CTxDestination dest;
    EXPECT_TRUE(DestinationFromScript(SweepScript(tag), dest));
    return EncodeAddress(dest);
}

/** A transaction paying the scripts of tags with the given values (0 for a recipient without an amount). */
CMutableTransaction SweepTx(const std::vector<std::pair<unsigned char, CAmount>>& outputs)
{
    CMutableTransaction tx;
    for (const auto& [tag, value] : outputs) tx.vout.emplace_back(value, SweepScript(tag));
    return tx;
}

std::vector<CAmount> SweepValues(const CMutableTransaction& tx)
{
    std::vector<CAmount> values;
    for (const CTxOut& output : tx.vout) values.push_back(output.nValue);
    return values;
}

std::string SettleSweep(CMutableTransaction& tx, const std::set<std::string>& without_amount, const SweepFunds& funds)
{
    return rpc_json_test::Failure([&] { SettleSweepOutputs(tx, without_amount, funds, SWEEP_DUST_RATE); });
}

// Address texts need a network.
class SendAllSettle : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { SelectChainParams(NetworkType::Regtest); }
};

TEST_F(SendAllSettle, SharesSplitTheRemainderWithTheOddUnitsOnTheFirst)
{
    // One paid output between the shares: it keeps its amount and is taken off before the split.
    CMutableTransaction tx{SweepTx({{1, 0}, {2, 50'000}, {3, 0}, {4, 0}})};
    SweepFunds funds;
    funds.fee = 700;
    funds.bump_fee = 300;
    funds.total_input = 1'000'000 + 50'000 + funds.fee + funds.bump_fee;
    funds.weight = 1000;
    funds.max_tx_fee = COIN;
    EXPECT_EQ(SettleSweep(tx, {SweepAddress(1), SweepAddress(3), SweepAddress(4)}, funds), "");
    EXPECT_EQ(SweepValues(tx), (std::vector<CAmount>{333'334, 50'000, 333'333, 333'333}));

    // The first share in output order takes the leftover, whichever address sorts first.
    CMutableTransaction reordered{SweepTx({{4, 0}, {3, 0}, {1, 0}})};
    funds.total_input = 1'000'001 + funds.fee + funds.bump_fee;
    EXPECT_EQ(SettleSweep(reordered, {SweepAddress(1), SweepAddress(3), SweepAddress(4)}, funds), "");
    EXPECT_EQ(SweepValues(reordered), (std::vector<CAmount>{333'335, 333'333, 333'333}));
}

TEST_F(SendAllSettle, ChecksRunInOrderAndHoldAtTheirBounds)
{
    const std::string too_large{"-4: Transaction too large."};
    const std::string max_fee{"-4: Fee exceeds maximum configured by user (e.g. -maxtxfee, maxfeerate)"};
    const std::string too_low{"-6: Total value of UTXO pool too low to pay for transaction. Try using lower feerate "
                              "or excluding uneconomic UTXOs with 'send_max' option."};
    const std::string too_low_send_max{
        "-6: Total value of UTXO pool too low to pay for transaction, try using lower feerate."};
    const std::string over_assigned{"-6: Assigned more value to outputs than available funds."};
    const std::string no_fee_left{"-6: Insufficient funds for fees after creating specified outputs."};
    const std::string dust_share{"-6: Dynamically assigned remainder results in dust output."};
    const std::string chain_minimum{"-4: The chain has a minimum fee of 1 token per 12 vB, totaling 10 tokens for "
                                    "your transaction."};
    constexpr CAmount paid{100'000};

    struct Case {
        const char* name;
        CAmount total_input;
        CAmount fee;
        CAmount bump_fee;
        int64_t weight;
        CAmount max_tx_fee;
        bool send_max;
        std::string expected;
        int64_t vsize{0};
    };
    const std::vector<Case> cases{
        {"weight at the limit", COIN, 1000, 0, 2'392'000, COIN, false, ""},
        {"weight one past the limit", COIN, 1000, 0, 2'392'001, COIN, false, too_large},
        {"fee equal to the maximum", COIN, 5000, 0, 1000, 5000, false, ""},
        {"fee one above the maximum", COIN, 5001, 0, 1000, 5000, false, max_fee},
        {"bump fee not held against the maximum", COIN, 5000, 9000, 1000, 5000, false, ""},
        {"fee checked before the weight", COIN, 5001, 0, 2'392'001, 5000, false, max_fee},
        {"nothing left after the fee", 1000, 700, 300, 1000, COIN, false, too_low},
        {"nothing left, send_max on", 1000, 700, 300, 1000, COIN, true, too_low_send_max},
        {"value checked before the weight", 1000, 1000, 0, 2'392'001, COIN, false, too_low},
        {"amounts above the inputs", paid - 1, 10, 0, 1000, COIN, false, over_assigned},
        {"amounts fit but the fee does not", paid, 10, 0, 1000, COIN, false, no_fee_left},
        {"amounts and fee leave nothing to share", paid + 10, 10, 0, 1000, COIN, false, dust_share},
        {"fee at the chain's minimum", COIN, 10, 0, 480, COIN, false, "", 131},
        {"fee one below the chain's minimum", COIN, 9, 0, 480, COIN, false, chain_minimum, 120},
        {"no fee at all", COIN, 0, 0, 480, COIN, false, chain_minimum, 120},
        {"the bump fee is paid by this transaction too", COIN, 4, 6, 480, COIN, false, "", 120},
        {"the chain's minimum checked before the maximum", COIN, 9, 0, 480, 5, false, chain_minimum, 120},
    };
    for (const Case& c : cases) {
        CMutableTransaction tx{SweepTx({{1, paid}, {2, 0}})};
        SweepFunds funds;
        funds.total_input = c.total_input;
        funds.fee = c.fee;
        funds.bump_fee = c.bump_fee;
        funds.weight = c.weight;
        funds.max_tx_fee = c.max_tx_fee;
        funds.send_max = c.send_max;
        funds.vsize = c.vsize;
        EXPECT_EQ(SettleSweep(tx, {SweepAddress(2)}, funds), c.expected) << c.name;
        if (c.expected.empty()) {
            EXPECT_EQ(tx.vout[1].nValue, c.total_input - c.fee - c.bump_fee - paid) << c.name;
        }
    }
}

TEST_F(SendAllSettle, ManyLargeAmountsAreRefusedWithoutOverflow)
{
    // Enough outputs of the whole money supply to overflow a plain sum of their values.
    std::vector<std::pair<unsigned char, CAmount>> outputs{{0, 0}};
    for (int i = 0; i < 5000; ++i) outputs.emplace_back(static_cast<unsigned char>(1 + i % 200), MAX_MONEY);
    CMutableTransaction tx{SweepTx(outputs)};
    SweepFunds funds;
    funds.total_input = MAX_MONEY;
    funds.weight = 1000;
    funds.max_tx_fee = COIN;
    EXPECT_EQ(SettleSweep(tx, {SweepAddress(0)}, funds), "-6: Assigned more value to outputs than available funds.");
}

TEST_F(SendAllSettle, DustBoundsOfSharesAndOfGivenAmounts)
{
    const CAmount threshold{DustThresholdForOutput(CTxOut{0, SweepScript(1)}, SWEEP_DUST_RATE)};
    ASSERT_GT(threshold, 0);
    SweepFunds funds;
    funds.weight = 1000;
    funds.max_tx_fee = COIN;
    funds.fee = 500;

    // Shares of exactly the threshold pass; one unit less fails as a share, not as a given amount.
    for (const CAmount share : {threshold, threshold - 1}) {
        CMutableTransaction tx{SweepTx({{1, 0}, {2, 0}})};
        funds.total_input = 2 * share + funds.fee;
        EXPECT_EQ(SettleSweep(tx, {SweepAddress(1), SweepAddress(2)}, funds),
                  share == threshold ? "" : "-6: Dynamically assigned remainder results in dust output.");
    }

    // The leftover unit that the first share takes does not rescue the second one.
    CMutableTransaction uneven{SweepTx({{1, 0}, {2, 0}})};
    funds.total_input = 2 * threshold - 1 + funds.fee;
    EXPECT_EQ(SettleSweep(uneven, {SweepAddress(1), SweepAddress(2)}, funds),
              "-6: Dynamically assigned remainder results in dust output.");

    // A given amount at the threshold passes, one below fails and names its address.
    funds.total_input = COIN;
    for (const CAmount amount : {threshold, threshold - 1}) {
        CMutableTransaction tx{SweepTx({{1, 0}, {2, amount}})};
        EXPECT_EQ(SettleSweep(tx, {SweepAddress(1)}, funds),
                  amount == threshold
                      ? ""
                      : "-8: Specified output amount to " + SweepAddress(2) + " is below dust threshold.");
    }

    // A data output of value 0 has no address and no dust threshold.
    CMutableTransaction with_data{SweepTx({{1, 0}})};
    with_data.vout.emplace_back(0, BuildScriptFrom(OP_RETURN, std::vector<unsigned char>{0xab}));
    EXPECT_EQ(SettleSweep(with_data, {SweepAddress(1)}, funds), "");
    EXPECT_EQ(SweepValues(with_data), (std::vector<CAmount>{COIN - funds.fee, 0}));
}

TEST_F(SendAllSettle, AnAddressSpelledInCapitalsTakesItsShare)
{
    // Without a dust floor a share left at its zero placeholder would pass, and its value would go to the fee.
    std::string upper{SweepAddress(2)};
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    SweepFunds funds;
    funds.weight = 1000;
    funds.max_tx_fee = COIN;
    funds.fee = 500;
    funds.total_input = 100'001 + funds.fee;
    for (const CFeeRate& dust_rate : {CFeeRate{0}, SWEEP_DUST_RATE}) {
        CMutableTransaction tx{SweepTx({{1, 0}, {2, 0}})};
        EXPECT_EQ(rpc_json_test::Failure([&] { SettleSweepOutputs(tx, {SweepAddress(1), upper}, funds, dust_rate); }),
                  "");
        EXPECT_EQ(SweepValues(tx), (std::vector<CAmount>{50'001, 50'000}));
    }
}

// Coins worth exactly, and one unit less than, the fee of spending them at the sweep's rate.
class SendAllCommandTest : public wallet_send_test::FundedSendTest
{
protected:
    static constexpr CAmount RATE_PER_KVB{10'000}; //!< "fee_rate": 10

    /** The fee of spending an output of the wallet's script at the rate. */
    CAmount OwnFee()
    {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        const int32_t vsize{wallet::EstimateSignedInputSizeInWallet(CTxOut{0, m_script}, *m_wallet, nullptr)};
        EXPECT_GT(vsize, 0);
        return CFeeRate{RATE_PER_KVB}.FeeForSize(static_cast<uint32_t>(vsize));
    }

    /** The outpoints the sweep of everything would spend with the options, not stored. */
    std::set<COutPoint> SweptInputs(const std::string& options)
    {
        const JsonValue result{Call(wallet::sendall(), {rpc_json_test::J("[\"" + m_to + "\"]"), wallet_send_test::NUL,
                                                        wallet_send_test::NUL, wallet_send_test::NUL,
                                                        rpc_json_test::J(options)})};
        CMutableTransaction tx;
        EXPECT_TRUE(DecodeHexTransaction(tx, result["hex"].get_str())) << result.WriteJson();
        std::set<COutPoint> inputs;
        for (const CTxIn& input : tx.vin) inputs.insert(input.prevout);
        return inputs;
    }

    CScript m_script;
};

TEST_F(SendAllCommandTest, SendMaxKeepsACoinWorthItsFeeAndLeavesOneUnitLess)
{
    m_script = WalletScript();
    const CAmount fee{OwnFee()};
    const CTransactionRef small{PayFrom(MinerCoin(1), {CTxOut{fee, m_script}, CTxOut{fee - 1, m_script}},
                                        /*in_mempool=*/false)};
    Flush();
    const COutPoint equal{small->GetHash(), 0};
    const COutPoint below{small->GetHash(), 1};

    const std::string options{R"({"fee_rate": 10, "add_to_wallet": false, "locktime": 0)"};
    const std::set<COutPoint> all{SweptInputs(options + "}")};
    EXPECT_EQ(all.size(), size_t(wallet_send_test::FUNDING_COINS + 2));
    EXPECT_TRUE(all.contains(equal) && all.contains(below));

    const std::set<COutPoint> economic{SweptInputs(options + R"(, "send_max": true})")};
    EXPECT_EQ(economic.size(), size_t(wallet_send_test::FUNDING_COINS + 1));
    EXPECT_TRUE(economic.contains(equal));
    EXPECT_FALSE(economic.contains(below));
}

} // namespace
