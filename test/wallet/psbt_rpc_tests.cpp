// The wallet's PSBT commands and its raw-transaction signer over a wallet that follows a real regtest node: the
// sequence numbers and lock time a funded PSBT gets from the replaceable option, the settings of walletprocesspsbt
// in its two forms with null members, and the client's previous outputs checked against the node's coins.

#include <wallet/rpc/psbt.h>

#include <core_io.h>
#include <psbt.h>
#include <script/script.h>
#include <crypto/hex_base.h>
#include <util/time.h>
#include <wallet/wallet.h>

#include <wallet/wallet_send_test_util.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

using namespace wallet;
using namespace wallet_send_test;

namespace {

class PsbtRpcTest : public FundedSendTest
{
protected:
    void SetUp() override
    {
        FundedSendTest::SetUp();
        if (HasFailure()) return;
        // A block connected while the clock stands at its time ends the initial download, in which the lock time
        // would stay 0.
        const auto block{m_builder.Build(TipHash())};
        SetMockTime(block->GetBlockTime());
        ASSERT_TRUE(Process(block));
        Flush();
    }

    void TearDown() override
    {
        SetMockTime(0);
        FundedSendTest::TearDown();
    }

    static PartiallySignedTransaction PsbtOf(const JsonValue& text)
    {
        PartiallySignedTransaction psbt;
        std::string error;
        EXPECT_TRUE(text.IsString()) << text.WriteJson();
        if (text.IsString()) {
            EXPECT_TRUE(DecodePsbtBase64(psbt, text.get_str(), error)) << error;
        }
        return psbt;
    }

    /** An unsigned PSBT paying half a COIN to m_foreign. */
    JsonValue FundedPsbt() { return Call(walletcreatefundedpsbt(), {J("[]"), J("{\"" + m_to + "\": 0.5}")})["psbt"]; }
};

TEST_F(PsbtRpcTest, ReplaceableOptionSetsSequencesAndTheLockTimeFollows)
{
    // The wallet's own default is off here, so a null "replaceable" is seen apart from true.
    m_wallet->m_signal_rbf = false;
    const int tip{TipHeightNow()};
    // A given input takes its sequence from the raw-transaction step (coins the wallet adds get funding's own).
    const JsonValue input{J("[{\"txid\": \"" + m_funding->GetHash().GetHex() + "\", \"vout\": 0}]")};
    const struct {
        std::string options;
        uint32_t sequence;
        int64_t min_lock_time, max_lock_time;
    } cases[]{
        // A final sequence leaves no lock time to set against fee sniping.
        {"{\"replaceable\": null}", CTxIn::SEQUENCE_FINAL, 0, 0},
        {"{}", CTxIn::SEQUENCE_FINAL, 0, 0},
        {"{\"replaceable\": true}", 0xfffffffd, tip - 100, tip},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        const JsonValue result{
            Call(walletcreatefundedpsbt(), {input, J("{\"" + m_to + "\": 0.5}"), NUL, J(c.options)})};
        ASSERT_TRUE(result.IsObject());
        EXPECT_EQ(result.MemberKeys(), (std::vector<std::string>{"psbt", "fee", "changepos"}));
        const PartiallySignedTransaction psbt{PsbtOf(result["psbt"])};
        ASSERT_TRUE(psbt.tx);
        ASSERT_EQ(psbt.tx->vin.size(), 1u);
        EXPECT_EQ(psbt.tx->vin[0].nSequence, c.sequence);
        EXPECT_GE(static_cast<int64_t>(psbt.tx->nLockTime), c.min_lock_time);
        EXPECT_LE(static_cast<int64_t>(psbt.tx->nLockTime), c.max_lock_time);
    }
    EXPECT_EQ(CallError(walletcreatefundedpsbt(), {J("[]"), J("{\"" + m_to + "\": 0.5}"), NUL,
                                                   J("{\"replaceable\": 1}")})
                  .first,
              -3);
}

TEST_F(PsbtRpcTest, ProcessingSettingsInBothFormsAndTheirNullMembers)
{
    const JsonValue psbt{FundedPsbt()};
    ASSERT_TRUE(psbt.IsString());
    // A null "sighashtype" is the default type; null flags fail in their conversion.
    const JsonValue signed_result{Call(walletprocesspsbt(), {psbt, J("{\"sighashtype\": null}")})};
    EXPECT_TRUE(signed_result["complete"].AsBool());
    EXPECT_TRUE(signed_result["hex"].IsString());
    for (const char* member : {"sign", "bip32derivs", "finalize"}) {
        SCOPED_TRACE(member);
        EXPECT_EQ(CallError(walletprocesspsbt(), {psbt, J(std::string{"{\""} + member + "\": null}")}).first, -3);
    }
    // The options form cannot be mixed with the older positions: the answer is the help itself.
    const auto [code, message]{CallError(walletprocesspsbt(), {psbt, J("{\"sign\": false}"), NUL})};
    EXPECT_EQ(code, -1);
    EXPECT_EQ(message, walletprocesspsbt().HelpText());
    // Without signing nothing is finalised: no network transaction.
    const JsonValue updated{Call(walletprocesspsbt(), {psbt, J("false")})};
    EXPECT_EQ(updated.MemberKeys(), (std::vector<std::string>{"psbt", "complete"}));
    EXPECT_FALSE(updated["complete"].AsBool());
}

TEST_F(PsbtRpcTest, ClientOutputsMustAgreeWithTheNodesCoins)
{
    const COutPoint coin{m_funding->GetHash(), 0};
    CMutableTransaction spend;
    spend.vin.emplace_back(coin);
    spend.vout.emplace_back(COIN / 2, WalletScript());
    const std::string hex{EncodeHexTransaction(CTransaction{spend})};
    const std::string known{"{\"txid\": \"" + coin.hash.GetHex() + "\", \"vout\": 0, \"amount\": 1, \"scriptPubKey\": \""};

    // The node's unspent coin has the wallet's script; another script for it is refused, naming both.
    const CScript other{BuildScriptFrom(OP_TRUE)};
    const auto [code, message]{CallError(signrawtransactionwithwallet(),
                                         {JsonValue{hex}, J("[" + known + EncodeHex(other) + "\"}]")})};
    EXPECT_EQ(code, -22);
    EXPECT_EQ(message.rfind("Previous output scriptPubKey mismatch:\n", 0), 0u) << message;
    EXPECT_NE(message.find("\nvs:\n"), std::string::npos) << message;

    // The same script is no conflict; the amount is vouched for, so the fee is known.
    const JsonValue agreed{Call(signrawtransactionwithwallet(),
                                {JsonValue{hex}, J("[" + known + EncodeHex(m_funding->vout[0].scriptPubKey) + "\"}]")})};
    EXPECT_TRUE(agreed["complete"].AsBool());
    EXPECT_EQ(agreed["fee"].WriteJson(), "0.50000000");
    for (const auto& [prevtxs, expected_code] : std::vector<std::pair<std::string, int>>{
             {"[1]", -22},
             {"[{\"txid\": \"" + coin.hash.GetHex() + "\", \"vout\": -1, \"scriptPubKey\": \"00\"}]", -22},
             {"[{\"txid\": \"" + coin.hash.GetHex() + "\", \"scriptPubKey\": \"00\"}]", -3},
             {"[{\"txid\": \"zz\", \"vout\": 0, \"scriptPubKey\": \"00\"}]", -8},
         }) {
        EXPECT_EQ(CallError(signrawtransactionwithwallet(), {JsonValue{hex}, J(prevtxs)}).first, expected_code) << prevtxs;
    }
}

} // namespace
