// sendtoaddress and sendmany over a wallet that follows a real regtest node and broadcasts to its mempool: the lock
// of an encrypted wallet, the comments kept beside the transaction, who pays the fee, replaceability, the verbose
// reply and the random order of the outputs.

#include <wallet/rpc/spend.h>

#include <net_processing.h>
#include <policy/policy.h>
#include <txmempool.h>
#include <util/inert_peerman.h>
#include <util/rbf.h>
#include <wallet/coincontrol.h>
#include <wallet/receive.h>
#include <wallet/wallet.h>

#include <rpc/rpc_test_util.h>
#include <wallet/wallet_rpc_command_test_util.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <stdexcept>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using namespace wallet;
using namespace wallet_rpc_test;
using rpc_test::Json;

namespace {

// Stands for a positional argument left out, so that a later one can still be given. Seven of them
// after address and amount make the next value the tenth argument of sendtoaddress, which the
// tests below use for the fee rate.
const JsonValue NUL{};

//! Coins of one COIN each that SetUp pays the wallet, in one mined transaction.
constexpr int FUNDING_COINS{8};

// SetUp gives the wallet confirmed coins and turns broadcasting on. A test then runs a command,
// hands the returned txid to Sent and measures the transaction with FeeOf, PaidTo or Annotations.
// Those that read wallet records take the wallet mutex themselves for the length of the read.
class SendRpcTest : public WalletRpcCommandTest
{
protected:
    void SetUp() override
    {
        WalletRpcCommandTest::SetUp();
        // A fatal assertion inside the base SetUp returns from that function alone, so without
        // this check the funding below would run on a half-built fixture.
        if (HasFailure()) return;
        // Addresses are written for the network the fixture selected.
        m_to = AddressOf(m_foreign);
        m_to_other = AddressOf(m_other);
        m_node.peerman = std::make_unique<InertPeerManager>();
        // Without broadcasting, a committed payment would stay in the wallet and the mempool
        // checks of the tests would have nothing to find.
        m_wallet->m_broadcast_transactions = true;
        std::vector<CTxOut> outputs(FUNDING_COINS, CTxOut{COIN, WalletScript()});
        PayFrom(MinerCoin(0), outputs, /*in_mempool=*/false);
    }

    void TearDown() override
    {
        // Flush comes first, while the peer manager set up above is still in place. That manager
        // is dropped before the base class takes down the rest, the reverse of the order in SetUp.
        Flush();
        m_node.peerman.reset();
        WalletRpcCommandTest::TearDown();
    }

    /** The wallet's transaction of the txid a send returned. */
    CTransactionRef Sent(const JsonValue& txid)
    {
        // Googletest's fatal assertions need a function returning void, so failures here are
        // recorded with EXPECT and reported to the caller as nullptr. Callers must check the
        // result before they use the transaction.
        EXPECT_TRUE(txid.IsString()) << txid.WriteJson();
        if (!txid.IsString()) return nullptr;
        EXPECT_EQ(txid.get_str().size(), 64u);
        const auto hash{Txid::FromHex(txid.get_str())};
        EXPECT_TRUE(hash);
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        // A txid that did not parse gives a null record instead of dereferencing an empty hash, so
        // the test fails on the expectations and does not crash.
        const CWalletTx* wtx{hash ? Record(*hash) : nullptr};
        EXPECT_NE(wtx, nullptr) << txid.get_str();
        return wtx ? wtx->tx : nullptr;
    }

    // Returns a copy of the annotations made under the lock. The record is dereferenced unchecked,
    // so tx must be one that Sent has found in the wallet.
    std::map<std::string, std::string> Annotations(const CTransactionRef& tx)
    {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        return Record(tx->GetHash())->mapValue;
    }

    /** Inputs (all the wallet's own) less outputs. */
    CAmount FeeOf(const CTransactionRef& tx)
    {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        CAmount fee{0};
        // An input carries no value of its own, so it is looked up in the wallet transaction that
        // created the coin. An input of 1 coin with outputs of 0.1 and 0.8999 leaves a fee of
        // 0.0001. A foreign input would have no record to dereference.
        for (const CTxIn& in : tx->vin) fee += Record(in.prevout.hash)->tx->vout.at(in.prevout.n).nValue;
        for (const CTxOut& out : tx->vout) fee -= out.nValue;
        return fee;
    }

    /** The value tx pays to the script; 0 when no output does. */
    static CAmount PaidTo(const CTransactionRef& tx, const CScript& script)
    {
        CAmount sum{0};
        for (const CTxOut& out : tx->vout) {
            if (out.scriptPubKey == script) sum += out.nValue;
        }
        return sum;
    }

    // The funding transaction is counted too, so tests compare this number before and after a call
    // and do not expect a fixed total.
    size_t RecordCount()
    {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        return m_wallet->mapWallet.size();
    }

    // PaidTo tells recipients apart by script alone, so this key must give a script other than
    // m_foreign and the wallet's own.
    const CScript m_other{regtest_chain::SpendKey::Ecdsa(10).Script()};
    std::string m_to;       //!< the address of m_foreign
    std::string m_to_other; //!< the address of m_other
};

TEST_F(SendRpcTest, ALockedWalletRefusesAfterTheArgumentChecksAndPaysOnceUnlocked)
{
    // Each reading is 100 ms later than the one before: 100 ms, then 200 ms, and so on. Whatever
    // is timed with this clock therefore does not depend on the speed of the machine. The counter
    // sits behind a shared pointer so that copies of the callable go on with the same count.
    m_wallet->m_derivation_clock = [now = std::make_shared<int64_t>(0)] {
        *now += 100'000'000;
        return std::chrono::nanoseconds{*now};
    };
    ASSERT_TRUE(m_wallet->EncryptKeyStore("pw"));
    ASSERT_TRUE(m_wallet->IsKeyStoreLocked());
    const size_t records{RecordCount()};
    const std::string locked{"Error: Please enter the wallet passphrase with walletpassphrase first."};
    const std::string dummy{"Dummy value must be set to \"\""};
    struct Case {
        const RPCHelpMan command;
        std::vector<JsonValue> args;
        std::pair<int, std::string> error;
    };
    // The first two calls are valid and so get as far as the lock, error -13. The other three each
    // carry one bad argument and must report that instead, which fixes the order of the checks.
    // The five and six nulls put the estimate mode in eighth place and the reuse flag in ninth.
    const std::vector<Case> cases{
        {sendtoaddress(), {m_to, Json("0.1")}, {-13, locked}},
        {sendmany(), {Json("\"\""), Json("{\"" + m_to + "\": 0.1}")}, {-13, locked}},
        // A wallet that is locked does not hide a mistake in the arguments.
        {sendmany(), {Json("\"x\""), Json("{\"" + m_to + "\": 0.1}")}, {-8, dummy}},
        {sendtoaddress(), {m_to, Json("0.1"), NUL, NUL, NUL, NUL, NUL, Json("\"fast\"")},
         {-8, "Invalid estimate_mode parameter, must be one of: \"unset\", \"economical\", \"conservative\""}},
        {sendtoaddress(), {m_to, Json("0.1"), NUL, NUL, NUL, NUL, NUL, NUL, Json("true")},
         {-4, "wallet does not have the \"avoid reuse\" feature enabled"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CallError(c.command, c.args), c.error) << c.args.at(0).WriteJson();
        // A refusal must leave no trace, whichever check raised it.
        EXPECT_EQ(RecordCount(), records);
    }

    // The call that follows repeats the first refused case unchanged, so the lock alone accounts
    // for the earlier error.
    ASSERT_TRUE(m_wallet->UnlockWithPassphrase("pw"));
    const CTransactionRef tx{Sent(Call(sendtoaddress(), {m_to, Json("0.1")}))};
    ASSERT_NE(tx, nullptr);
    EXPECT_EQ(PaidTo(tx, m_foreign), COIN / 10);
    EXPECT_TRUE(m_chain->mempoolContains(tx->GetHash()));
    EXPECT_EQ(RecordCount(), records + 1);
}

TEST_F(SendRpcTest, CommentsAreKeptAsCommentAndToOnlyWhenNotEmpty)
{
    struct Case {
        const RPCHelpMan command;
        std::vector<JsonValue> args;
        // Compared with the whole map of the wallet's record, so an empty map demands that no
        // annotation at all was added, not even a key with an empty value.
        std::map<std::string, std::string> annotations;
    };
    const JsonValue amounts{Json("{\"" + m_to + "\": 0.1}")};
    const std::vector<Case> cases{
        {sendtoaddress(), {m_to, Json("0.1"), Json("\"c\""), Json("\"shop\"")}, {{"comment", "c"}, {"to", "shop"}}},
        {sendtoaddress(), {m_to, Json("0.1"), Json("\"\""), Json("\"shop\"")}, {{"to", "shop"}}},
        {sendtoaddress(), {m_to, Json("0.1"), Json("\"c\""), Json("\"\"")}, {{"comment", "c"}}},
        {sendtoaddress(), {m_to, Json("0.1")}, {}},
        {sendmany(), {Json("\"\""), amounts, NUL, Json("\"c\"")}, {{"comment", "c"}}},
        {sendmany(), {Json("\"\""), amounts, Json("6"), Json("\"\"")}, {}},
    };
    for (const Case& c : cases) {
        const CTransactionRef tx{Sent(Call(c.command, c.args))};
        ASSERT_NE(tx, nullptr);
        EXPECT_EQ(Annotations(tx), c.annotations) << c.args.at(2).WriteJson();
        // The record as written, read back from the file.
        const auto stored{Stored(tx->GetHash())};
        ASSERT_NE(stored, nullptr);
        for (const auto& [key, value] : c.annotations) EXPECT_EQ(stored->mapValue.at(key), value) << key;
        // The loop above finds missing or wrong values but not extra ones. Comparing the counts
        // also catches a "to" or "comment" that was written to the file though the case expects
        // none. Other keys of the stored record are not looked at.
        EXPECT_EQ(stored->mapValue.count("to"), c.annotations.count("to"));
        EXPECT_EQ(stored->mapValue.count("comment"), c.annotations.count("comment"));
    }
}

TEST_F(SendRpcTest, TheFeeIsPaidByTheSenderOrByTheChosenRecipients)
{
    struct Case {
        const char* label;
        const RPCHelpMan command;
        std::vector<JsonValue> args;
        CAmount to{0}, to_other{0}; // amounts asked for each recipient
        bool to_pays{false}, to_other_pays{false};
    };
    const std::string two{"{\"" + m_to + "\": 0.1, \"" + m_to_other + "\": 0.2}"};
    // Recipients that bear the fee are named by address or by their position in the amounts
    // object, counted from 0, and one list may mix both forms. Flags left out of a case stay
    // false, which means that recipient must get the full amount.
    const std::vector<Case> cases{
        {"sender", sendtoaddress(), {m_to, Json("0.1")}, COIN / 10, 0},
        {"recipient", sendtoaddress(), {m_to, Json("0.1"), NUL, NUL, Json("true")}, COIN / 10, 0, true},
        {"sendmany sender", sendmany(), {Json("\"\""), Json(two)}, COIN / 10, COIN / 5},
        {"first by address", sendmany(), {Json("\"\""), Json(two), NUL, NUL, Json("[\"" + m_to + "\"]")}, COIN / 10,
         COIN / 5, true},
        {"second by position", sendmany(), {Json("\"\""), Json(two), NUL, NUL, Json("[1]")}, COIN / 10, COIN / 5, false,
         true},
        {"both", sendmany(), {Json("\"\""), Json(two), NUL, NUL, Json("[0, \"" + m_to_other + "\"]")}, COIN / 10,
         COIN / 5, true, true},
    };
    for (const Case& c : cases) {
        const CTransactionRef tx{Sent(Call(c.command, c.args))};
        ASSERT_NE(tx, nullptr) << c.label;
        const CAmount fee{FeeOf(tx)};
        EXPECT_GT(fee, 0) << c.label;
        const CAmount to{PaidTo(tx, m_foreign)};
        const CAmount to_other{PaidTo(tx, m_other)};
        // What the chosen recipients give up is the fee, shared to within a unit.
        EXPECT_EQ((c.to - to) + (c.to_other - to_other), (c.to_pays || c.to_other_pays) ? fee : 0) << c.label;
        // The sum above could still balance if one recipient gained what the other lost, so a
        // recipient that was not chosen is also held to its exact amount.
        if (!c.to_pays) {
            EXPECT_EQ(to, c.to) << c.label;
        }
        if (!c.to_other_pays) {
            EXPECT_EQ(to_other, c.to_other) << c.label;
        }
        if (c.to_pays && c.to_other_pays) {
            // An odd fee cannot be halved in whole units. A fee of 201 costs one recipient 101 and
            // the other 100, a difference of 1.
            EXPECT_LE(std::abs((c.to - to) - (c.to_other - to_other)), 1) << c.label;
        }
    }
}

TEST_F(SendRpcTest, AnExplicitFeeRateSignalsReplaceabilityUnlessTheCallerSaysOtherwise)
{
    // With the wallet's default off, a replaceable transaction in the cases below can come only
    // from the arguments.
    m_wallet->m_signal_rbf = false;
    struct Case {
        const char* label;
        std::vector<JsonValue> args; // after address and amount
        bool replaceable;
    };
    // Counted with address and amount, the replaceable flag is the sixth argument and the fee rate
    // the tenth. The third case gives both, and there the flag must win over what the rate
    // implies.
    const std::vector<Case> cases{
        {"wallet default", {}, false},
        {"fee rate", {NUL, NUL, NUL, NUL, NUL, NUL, NUL, Json("2")}, true},
        {"fee rate, not replaceable", {NUL, NUL, NUL, Json("false"), NUL, NUL, NUL, Json("2")}, false},
        {"replaceable", {NUL, NUL, NUL, Json("true")}, true},
    };
    for (const Case& c : cases) {
        std::vector<JsonValue> args{m_to, Json("0.1")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const CTransactionRef tx{Sent(Call(sendtoaddress(), args))};
        ASSERT_NE(tx, nullptr) << c.label;
        EXPECT_EQ(SignalsReplaceByFee(*tx), c.replaceable) << c.label;
    }
    // The explicit rate is the one paid: 2 token/vB.
    const CTransactionRef tx{
        Sent(Call(sendtoaddress(), {m_to, Json("0.1"), NUL, NUL, NUL, NUL, NUL, NUL, NUL, Json("2")}))};
    ASSERT_NE(tx, nullptr);
    // Equality to the unit requires the size that the fee was worked out from to match the size of
    // the signed transaction. At 150 vB the fee must be 300.
    EXPECT_EQ(FeeOf(tx), 2 * VirtualSizeOfTransaction(*tx, 0, 0));
}

TEST_F(SendRpcTest, TheVerboseReplyNamesTheTxidThenTheFeeReason)
{
    // The verbose flag is the tenth argument of sendmany but the eleventh of sendtoaddress below,
    // where the fee rate comes just before it.
    const JsonValue reply{Call(sendmany(), {Json("\"\""), Json("{\"" + m_to + "\": 0.1}"), NUL, NUL, NUL, NUL, NUL, NUL,
                                            NUL, Json("true")})};
    ASSERT_TRUE(reply.IsObject()) << reply.WriteJson();
    // The keys are compared as a sequence, so their order in the reply matters as well as their
    // names.
    EXPECT_EQ(reply.MemberKeys(), (std::vector<std::string>{"txid", "fee_reason"}));
    EXPECT_EQ(reply["fee_reason"].get_str(), "Fallback fee");
    EXPECT_NE(Sent(reply["txid"]), nullptr);

    const JsonValue explicit_rate{
        Call(sendtoaddress(), {m_to, Json("0.1"), NUL, NUL, NUL, NUL, NUL, NUL, NUL, Json("3"), Json("true")})};
    EXPECT_EQ(explicit_rate.MemberKeys(), (std::vector<std::string>{"txid", "fee_reason"}));
    // An explicit rate counts as the wallet being told what to pay.
    EXPECT_EQ(explicit_rate["fee_reason"].get_str(), "PayTxFee set");
    EXPECT_NE(Sent(explicit_rate["txid"]), nullptr);
}

TEST_F(SendRpcTest, AFailedWriteIsAnErrorAndNothingReachesTheNode)
{
    const size_t records{RecordCount()};
    const size_t pooled{m_node.mempool->size()};
    const CAmount balance{ComputeWalletBalance(*m_wallet).m_trusted};
    // The whole funding must be counted before the failures start, or a coin wrongly marked as
    // spent could go unnoticed in the comparison at the end of each case.
    ASSERT_EQ(balance, FUNDING_COINS * COIN);
    // A fixed change address, so that the write of the new record is the first one the payment makes.
    CoinControlOptions fixed_change;
    CTxDestination change;
    ASSERT_TRUE(DestinationFromScript(WalletScript(), change));
    fixed_change.m_change_destination = change;
    CTxDestination payee;
    ASSERT_TRUE(DestinationFromScript(m_foreign, payee));
    struct Case {
        const char* label;
        std::function<void()> pay;
        std::string error;
    };
    // The command's first write is the reservation of a change address; with a fixed one, the commit's is.
    const std::vector<Case> cases{
        {"command",
         [&] {
             // The request is built by hand and HandleRequest called directly, so the error the
             // command throws reaches the handlers in the loop below.
             JSONRPCRequest request;
             request.wallet_restriction.clear();
             request.context = &m_context;
             request.params = Json("[\"" + m_to + "\", 0.1]");
             sendtoaddress().HandleRequest(request);
         },
         "{\"code\":-6,\"message\":\"Transaction needs a change address, but we can't generate it. Error: Unable "
         "to write the next address index to the wallet file\"}"},
        {"commit",
         [&] {
             std::vector<PaymentRecipient> recipients{{payee, COIN / 10, false}};
             std::lock_guard lock{m_wallet->m_wallet_mutex};
             CreateAndCommitPayment(*m_wallet, fixed_change, recipients, {{"comment", "c"}}, false);
         },
         "CommitTransaction: Wallet db error, transaction commit failed"},
    };
    for (const Case& c : cases) {
        m_db->m_fail_writes = true;
        // Stays empty when the payment throws nothing, so a payment that wrongly succeeds fails
        // the comparison with the expected text.
        std::string error;
        try {
            c.pay();
        } catch (const std::runtime_error& e) {
            // The two paths fail in different forms: the commit throws a C++ exception, while the
            // command throws a JSON error object. Both handlers let control go on, so writes are
            // switched back on before the checks.
            error = e.what();
        } catch (const JsonValue& e) {
            error = e.WriteJson();
        }
        m_db->m_fail_writes = false;
        EXPECT_EQ(error, c.error) << c.label;
        Flush();
        EXPECT_EQ(m_node.mempool->size(), pooled) << c.label;
        // The wallet neither keeps a record nor counts its inputs as spent.
        EXPECT_EQ(RecordCount(), records) << c.label;
        // An unchanged balance also means that the next case starts from the same coins as this
        // one.
        EXPECT_EQ(ComputeWalletBalance(*m_wallet).m_trusted, balance) << c.label;
    }
}

TEST_F(SendRpcTest, TheOutputsDoNotFollowTheOrderOfTheArguments)
{
    // Four recipients have 24 orders: five sends in the argument order every time would happen once in 8 million.
    std::vector<CScript> scripts;
    std::string amounts{"{"};
    for (int i = 0; i < 4; ++i) {
        scripts.push_back(regtest_chain::SpendKey::Ecdsa(20 + i).Script());
        // Recipient i is asked for i + 1 hundredths, so the text begins with 0.01 for the first
        // address and ends with 0.04 for the fourth. The different amounts let an output be
        // matched to its recipient by value as well as by script.
        amounts += std::string{i ? ", " : ""} + "\"" + AddressOf(scripts.back()) + "\": 0.0" + std::to_string(i + 1);
    }
    amounts += "}";
    bool reordered{false};
    for (int send = 0; send < 5 && !reordered; ++send) {
        const CTransactionRef tx{Sent(Call(sendmany(), {Json("\"\""), Json(amounts)}))};
        ASSERT_NE(tx, nullptr);
        std::vector<size_t> order;
        for (const CTxOut& out : tx->vout) {
            const auto it{std::find(scripts.begin(), scripts.end(), out.scriptPubKey)};
            // The change output belongs to no recipient. Skipping it keeps its position from being
            // taken for a reordering.
            if (it == scripts.end()) continue;
            const size_t i(it - scripts.begin());
            // Shuffling must move script and value together: the output for index 2 has to carry
            // 0.03 wherever it lands.
            EXPECT_EQ(out.nValue, CAmount(i + 1) * COIN / 100);
            order.push_back(i);
        }
        ASSERT_EQ(order.size(), scripts.size());
        // The indices stand in argument order exactly when they are sorted: 0, 1, 2, 3 counts as
        // unshuffled, 2, 0, 1, 3 as reordered. One reordered send is enough and ends the loop.
        reordered = !std::is_sorted(order.begin(), order.end());
    }
    EXPECT_TRUE(reordered);
}

} // namespace
