// The send command over a wallet that follows a real regtest node and broadcasts to its mempool: which result keys
// come with a committed, a held-back and an incomplete transaction, the lock time, given inputs, the refusals that
// leave the wallet as it was, and two sends racing for the same coins.

#include <wallet/rpc/spend.h>

#include <core_io.h>
#include <psbt.h>
#include <txmempool.h>
#include <util/rbf.h>
#include <util/time.h>
#include <wallet/receive.h>
#include <wallet/wallet.h>

#include <wallet/wallet_send_test_util.h>

#include <gtest/gtest.h>

#include <barrier>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

using namespace wallet;
using namespace wallet_send_test;

namespace {

class SendCommandTest : public FundedSendTest
{
protected:
    /** What a refused or held-back send must leave alone: records, trusted balance and locked outputs. */
    std::tuple<size_t, CAmount, std::set<COutPoint>> State()
    {
        Flush();
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        return {m_wallet->mapWallet.size(), ComputeWalletBalance(*m_wallet).m_trusted, m_wallet->m_locked_outputs};
    }

    /** The outputs argument paying amount to m_foreign. */
    JsonValue Pay(const std::string& amount) const { return J("{\"" + m_to + "\": " + amount + "}"); }

    /** send with the outputs and the options object. */
    std::vector<JsonValue> Args(JsonValue outputs, const std::string& options) const
    {
        return {std::move(outputs), NUL, NUL, NUL, J(options)};
    }

    static CMutableTransaction FromHex(const JsonValue& hex)
    {
        CMutableTransaction tx;
        EXPECT_TRUE(DecodeHexTransaction(tx, hex.get_str())) << hex.WriteJson();
        return tx;
    }

    static PartiallySignedTransaction FromBase64(const JsonValue& text)
    {
        PartiallySignedTransaction psbt;
        std::string error;
        EXPECT_TRUE(DecodePsbtBase64(psbt, text.get_str(), error)) << error;
        return psbt;
    }

    COutPoint FundingCoin(uint32_t n) const { return {m_funding->GetHash(), n}; }

    std::string InputsOption(const std::vector<COutPoint>& coins) const
    {
        std::string text{"["};
        for (const COutPoint& coin : coins) {
            text += std::string{text.size() > 1 ? ", " : ""} + "{\"txid\": \"" + coin.hash.GetHex() +
                    "\", \"vout\": " + std::to_string(coin.n) + "}";
        }
        return text + "]";
    }

};

TEST_F(SendCommandTest, TheResultSaysWhetherTheTransactionWasCommittedOrHandedBack)
{
    struct Case {
        const char* options;
        std::vector<std::string> keys;
        bool committed;
    };
    const std::vector<Case> cases{
        {"{}", {"txid", "complete"}, true},
        {"{\"psbt\": false, \"add_to_wallet\": true}", {"txid", "complete"}, true},
        {"{\"psbt\": true}", {"psbt", "txid", "hex", "complete"}, false},
        {"{\"add_to_wallet\": false}", {"psbt", "txid", "hex", "complete"}, false},
        {"{\"psbt\": true, \"add_to_wallet\": true}", {"psbt", "txid", "hex", "complete"}, false},
    };
    for (const Case& c : cases) {
        const auto before{State()};
        const JsonValue result{Call(send(), Args(Pay("0.5"), c.options))};
        ASSERT_TRUE(result.IsObject()) << c.options;
        EXPECT_EQ(result.MemberKeys(), c.keys) << c.options;
        EXPECT_TRUE(result["complete"].AsBool()) << c.options;
        const auto txid{Txid::FromHex(result["txid"].get_str())};
        ASSERT_TRUE(txid) << c.options;
        Flush();
        EXPECT_EQ(m_chain->mempoolContains(*txid), c.committed) << c.options;
        {
            std::lock_guard lock{m_wallet->m_wallet_mutex};
            EXPECT_EQ(m_wallet->mapWallet.contains(*txid), c.committed) << c.options;
        }
        EXPECT_EQ(Stored(*txid) != nullptr, c.committed) << c.options;
        if (c.committed) continue;
        EXPECT_EQ(State(), before) << c.options;
        // What is handed back is the signed transaction itself, and the PSBT that finalises to it.
        const CMutableTransaction tx{FromHex(result["hex"])};
        EXPECT_EQ(CTransaction{tx}.GetHash(), *txid) << c.options;
        bool pays{false};
        for (const CTxOut& out : tx.vout) pays |= out.scriptPubKey == m_foreign && out.nValue == COIN / 2;
        EXPECT_TRUE(pays) << c.options;
        PartiallySignedTransaction psbt{FromBase64(result["psbt"])};
        CMutableTransaction extracted;
        ASSERT_TRUE(FinalizeAndExtractPSBT(psbt, extracted)) << c.options;
        EXPECT_EQ(EncodeHexTransaction(CTransaction{extracted}), result["hex"].get_str()) << c.options;
    }
}

TEST_F(SendCommandTest, ALockedWalletHandsBackOnlyAnIncompletePsbtAndStoresNothing)
{
    m_wallet->m_derivation_clock = [now = std::make_shared<int64_t>(0)] {
        *now += 100'000'000;
        return std::chrono::nanoseconds{*now};
    };
    // A change address known before: a locked wallet derives no new one, and only signing is then missing.
    const std::string change{AddressOf(WalletScript())};
    ASSERT_TRUE(m_wallet->EncryptKeyStore("pw"));
    ASSERT_TRUE(m_wallet->IsKeyStoreLocked());
    const auto before{State()};
    const JsonValue result{Call(send(), Args(Pay("0.5"), "{\"change_address\": \"" + change + "\"}"))};
    ASSERT_TRUE(result.IsObject());
    EXPECT_EQ(result.MemberKeys(), (std::vector<std::string>{"psbt", "complete"}));
    EXPECT_FALSE(result["complete"].AsBool());
    EXPECT_EQ(State(), before);
    const PartiallySignedTransaction psbt{FromBase64(result["psbt"])};
    ASSERT_TRUE(psbt.tx);
    EXPECT_FALSE(psbt.tx->vin.empty());
}

TEST_F(SendCommandTest, TheLockTimeIsTheCallersOrOneAgainstFeeSniping)
{
    // A block connected while the clock stands at its time ends the initial download, in which the lock time
    // would stay 0.
    const auto block{m_builder.Build(TipHash())};
    SetMockTime(block->GetBlockTime());
    ASSERT_TRUE(Process(block));
    Flush();
    ASSERT_FALSE(m_chain->inInitialBlockDownload());
    const int tip{TipHeightNow()};
    struct Case {
        std::string options;
        int min_lock_time, max_lock_time;
    };
    const std::string final_input{"[{\"txid\": \"" + FundingCoin(0).hash.GetHex() +
                                  "\", \"vout\": 0, \"sequence\": 4294967295}]"};
    // Anti-fee-sniping picks the tip height, now and then up to 100 blocks below it.
    const std::vector<Case> cases{
        {"{\"add_to_wallet\": false}", tip - 100, tip},
        {"{\"add_to_wallet\": false, \"replaceable\": false}", tip - 100, tip},
        {"{\"add_to_wallet\": false, \"locktime\": 0}", 0, 0},
        {"{\"add_to_wallet\": false, \"locktime\": 7}", 7, 7},
        // An input that is final makes a lock time meaningless: it stays 0.
        {"{\"add_to_wallet\": false, \"replaceable\": false, \"inputs\": " + final_input + "}", 0, 0},
    };
    for (const Case& c : cases) {
        const JsonValue result{Call(send(), Args(Pay("0.5"), c.options))};
        ASSERT_TRUE(result["hex"].IsString()) << c.options;
        const CMutableTransaction tx{FromHex(result["hex"])};
        EXPECT_GE(static_cast<int64_t>(tx.nLockTime), c.min_lock_time) << c.options;
        EXPECT_LE(static_cast<int64_t>(tx.nLockTime), c.max_lock_time) << c.options;
    }
    SetMockTime(0);
}

TEST_F(SendCommandTest, GivenInputsAreTheOnlyOnesUnlessAddInputsAllowsMore)
{
    const COutPoint coin{FundingCoin(0)};
    const JsonValue alone{Call(send(), Args(Pay("0.5"), "{\"add_to_wallet\": false, \"inputs\": " +
                                                           InputsOption({coin}) + "}"))};
    ASSERT_TRUE(alone["hex"].IsString());
    const CMutableTransaction tx{FromHex(alone["hex"])};
    ASSERT_EQ(tx.vin.size(), 1u);
    EXPECT_EQ(tx.vin[0].prevout, coin);
    // The wallet's default -walletrbf makes a given input without a sequence replaceable.
    EXPECT_EQ(tx.vin[0].nSequence, MAX_BIP125_RBF_SEQUENCE);

    const auto before{State()};
    const std::string inputs{InputsOption({coin})};
    EXPECT_EQ(CallError(send(), Args(Pay("1.5"), "{\"inputs\": " + inputs + "}")),
              (std::pair<int, std::string>{-4, "The preselected coins total amount does not cover the transaction "
                                               "target. Please allow other inputs to be automatically selected or "
                                               "include more coins manually"}));
    EXPECT_EQ(State(), before);

    const JsonValue more{Call(send(), Args(Pay("1.5"), "{\"add_to_wallet\": false, \"add_inputs\": true, "
                                                       "\"inputs\": " + inputs + "}"))};
    ASSERT_TRUE(more["hex"].IsString());
    const CMutableTransaction added{FromHex(more["hex"])};
    ASSERT_GE(added.vin.size(), 2u);
    EXPECT_EQ(added.vin[0].prevout, coin);
}

TEST_F(SendCommandTest, RefusalsLeaveRecordsBalanceAndLocksAsTheyWere)
{
    // A lock taken before must still be there afterwards, and nothing else locked.
    {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        ASSERT_TRUE(m_wallet->LockOutput(FundingCoin(7), nullptr));
    }
    const auto before{State()};
    struct Case {
        std::vector<JsonValue> args;
        std::pair<int, std::string> error;
    };
    const std::string twice{"[{\"" + m_to + "\": 0.1}, {\"" + m_to + "\": 0.2}]"};
    const std::vector<Case> cases{
        {Args(Pay("0.1"), "{\"feeRate\": 0.0001}"), {-8, "Use fee_rate (token/vB) instead of feeRate"}},
        {Args(Pay("0.1"), "{\"input_weights\": []}"),
         {-8, "Input weights should be specified in inputs rather than in options."}},
        {Args(Pay("0.1"), "{\"locktime\": 4294967296}"), {-8, "Invalid parameter, locktime out of range"}},
        {{J(twice)}, {-8, "Invalid parameter, duplicated address: " + m_to}},
        {{J("[{\"data\": \"00\"}, {\"data\": \"01\"}]")}, {-8, "Invalid parameter, duplicate key: data"}},
        {{Pay("0.1"), NUL, NUL, J("2"), J("{\"fee_rate\": 3}")},
         {-8, "Pass the fee_rate either as an argument, or in the options object, but not both"}},
        {Args(Pay("0.1"), "{\"foo\": 1}"), {-3, "Unexpected key foo"}},
        {Args(J("{}"), "{}"), {-8, "TX must have at least one output"}},
        // Seven coins are free: the locked one is not the wallet's to spend.
        {{Pay("7.5")}, {-4, "Insufficient funds"}},
        {Args(Pay("0.1"), "{\"lock_unspents\": true, \"inputs\": [{\"txid\": \"" + FundingCoin(0).hash.GetHex() +
                              "\", \"vout\": 0, \"sequence\": 4294967295}]}"),
         {-8, "Invalid parameter combination: Sequence number(s) contradict replaceable option"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CallError(send(), c.args), c.error) << c.args.at(0).WriteJson();
        EXPECT_EQ(State(), before) << c.error.second;
    }
}

TEST_F(SendCommandTest, AFailedCommitIsAnErrorAndNothingIsStoredOrBroadcast)
{
    // A fixed change address: the commit's record is then the first write the command makes.
    const std::string change{AddressOf(WalletScript())};
    const auto before{State()};
    const size_t pooled{m_node.mempool->size()};
    m_db->m_fail_writes = true;
    std::string error;
    try {
        JSONRPCRequest request;
        request.wallet_restriction.clear();
        request.context = &m_context;
        request.params = J("[{\"" + m_to + "\": 0.5}, null, null, null, {\"change_address\": \"" + change + "\"}]");
        send().HandleRequest(request);
    } catch (const std::runtime_error& e) {
        error = e.what();
    }
    m_db->m_fail_writes = false;
    EXPECT_EQ(error, "CommitTransaction: Wallet db error, transaction commit failed");
    EXPECT_EQ(State(), before);
    EXPECT_EQ(m_node.mempool->size(), pooled);
}

TEST_F(SendCommandTest, ABroadcastTheNodeRefusesIsAWarningOfACommittedSend)
{
    // A parent the node has not seen: its child cannot enter the mempool yet, but is the wallet's all the same.
    const CTransactionRef parent{
        MakeTransactionRef(SignedByWallet({{m_funding, 0}}, {Onward(m_funding, 0, WalletScript())}))};
    m_wallet->m_broadcast_transactions = false;
    m_wallet->CommitTransaction(parent, {}, {});
    m_wallet->m_broadcast_transactions = true;

    const JsonValue result{
        Call(send(), Args(Pay("0.5"), "{\"inputs\": " + InputsOption({COutPoint{parent->GetHash(), 0}}) + "}"))};
    ASSERT_TRUE(result.IsObject());
    EXPECT_EQ(result.MemberKeys(), (std::vector<std::string>{"warnings", "txid", "complete"}));
    ASSERT_EQ(result["warnings"].Size(), 1u);
    const std::string prefix{"Transaction was not broadcast yet and is being retried: "};
    EXPECT_EQ(result["warnings"][0].get_str().substr(0, prefix.size()), prefix);
    const auto txid{Txid::FromHex(result["txid"].get_str())};
    ASSERT_TRUE(txid);
    EXPECT_FALSE(m_chain->mempoolContains(*txid));
    EXPECT_NE(Stored(*txid), nullptr);
}

TEST_F(SendCommandTest, TwoSendsRacingForTheSameCoinsCommitOnlyOne)
{
    // Each asks for 60% of the balance: both together would have to spend some coin twice.
    const std::string amount{"4.8"};
    std::barrier start{2};
    std::vector<JsonValue> results(2);
    std::vector<std::pair<int, std::string>> errors(2);
    auto racer = [&](size_t i) {
        JSONRPCRequest request;
        request.wallet_restriction.clear();
        request.context = &m_context;
        request.params.AppendElement(Pay(amount));
        start.arrive_and_wait();
        try {
            results[i] = send().HandleRequest(request);
        } catch (const JsonValue& error) {
            errors[i] = {error["code"].AsInt<int>(), error["message"].get_str()};
        }
    };
    std::thread first{racer, 0};
    std::thread second{racer, 1};
    first.join();
    second.join();

    size_t sent{0};
    for (size_t i = 0; i < 2; ++i) {
        if (results[i].IsObject()) {
            ++sent;
            EXPECT_TRUE(results[i]["txid"].IsString()) << results[i].WriteJson();
        } else {
            EXPECT_EQ(errors[i], (std::pair<int, std::string>{-4, "Insufficient funds"}));
        }
    }
    EXPECT_EQ(sent, 1u);
    Flush();
    // The one committed spend is the only wallet spend the node knows of.
    std::lock_guard lock{m_wallet->m_wallet_mutex};
    size_t spends{0};
    for (const auto& [txid, wtx] : m_wallet->mapWallet) spends += wtx.tx->vin[0].prevout.hash == m_funding->GetHash();
    EXPECT_EQ(spends, 1u);
}

} // namespace
