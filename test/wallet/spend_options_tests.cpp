// The spending commands' shared fee, option and recipient readers, the fee-bump commands' options, and the two
// commands that set a wallet's pay rate, over a wallet attached to a real node's chain interface (its mempool's
// relay minimum and, where a test needs one, its fee estimator).

#include <wallet/rpc/bumpfee.h>
#include <wallet/rpc/fee_rate.h>
#include <wallet/rpc/spend.h>

#include <common/messages.h>
#include <addresstype.h>
#include <interfaces/chain.h>
#include <json/json_value.h>
#include <key_io.h>
#include <kernel/mempool_options.h>
#include <policy/feerate.h>
#include <policy/fees.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <textformat.h>
#include <txmempool.h>
#include <wallet/coincontrol.h>
#include <wallet/context.h>
#include <wallet/sqlite.h>
#include <wallet/wallet.h>

#include <node_init/node_interfaces_fixture.h>
#include <wallet/rpc_json_test_util.h>

#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

using namespace wallet;
using rpc_json_test::Failure;
using rpc_json_test::J;

namespace {

// Expected failures are one string: an RPC error reads "<code>: <message>", another exception
// reads "runtime: <message>", and the empty string means the call succeeded. The code is therefore
// checked along with the wording.
const std::string FEE_RATE_WITH_TARGET{"-8: Cannot specify both conf_target and fee_rate. Please provide either a "
                                       "confirmation target in blocks for automatic fee estimation, or an explicit "
                                       "fee rate."};
// The mode is parsed before the target is range-checked, so this text is expected even in the row
// that also passes target 0.
const std::string INVALID_MODE{
    "-8: Invalid estimate_mode parameter, must be one of: \"unset\", \"economical\", \"conservative\""};

// Gives each test a fresh in-memory wallet, registered as the only one in the context, so a
// command that names no wallet resolves to it. Tests may swap the mempool or add an estimator
// later, because the chain interface looks both up in m_node when asked.
class SpendOptionsTest : public iface_test::NodeInterfacesTest
{
protected:
    // The base fixture must run first, since the chain interface is made over m_node and the
    // mempool needs its validation signals. The wallet comes last because it is handed a raw
    // pointer to the chain.
    void SetUp() override
    {
        NodeInterfacesTest::SetUp();
        m_chain = interfaces::MakeChain(m_node);
        // A zero relay minimum keeps the relay bound out of the way. Tests about that bound call
        // UseMempool again with a higher rate.
        UseMempool(CFeeRate{0});
        // The name "fr" is what the setfeerate replies show as wallet_name.
        m_wallet = std::make_shared<CWallet>(m_chain.get(), "fr", MakeInMemorySQLiteDatabase());
        m_context.wallets.push_back(m_wallet);
    }

    // Undoes SetUp from the top down. The wallet has two owners, the context and m_wallet, and
    // both must let go before the chain it points to is destroyed. The mempool in turn goes before
    // the base fixture takes down the validation signals it was given.
    void TearDown() override
    {
        m_context.wallets.clear();
        m_wallet.reset();
        m_chain.reset();
        m_node.fee_estimator.reset();
        m_node.mempool.reset();
        NodeInterfacesTest::TearDown();
    }

    // Replaces the node's mempool with an empty one that has the given relay minimum, in base
    // units per kvB: CFeeRate{1000} is 1.000 token/vB. The function returns void because
    // ASSERT_TRUE needs that, and a failed assertion leaves only this helper, not the test that
    // called it.
    void UseMempool(CFeeRate relay_min)
    {
        kernel::MemPoolOptions opts;
        opts.signals = m_node.validation_signals.get();
        opts.relay_min_feerate = relay_min;
        // The mempool constructor reports bad options through this reference instead of throwing,
        // so it has to be checked afterwards.
        bilingual_str error;
        m_node.mempool = std::make_unique<CTxMemPool>(opts, error);
        ASSERT_TRUE(error.empty()) << error.untranslated;
    }

    /** The highest target of a fresh fee estimator, which from now on answers the chain's horizon question. */
    unsigned int UseEstimator()
    {
        // Installed in m_node after the chain was made. The horizon read on the next line already
        // comes from it.
        m_node.fee_estimator = std::make_unique<CBlockPolicyEstimator>(m_dir / "fee_estimates.dat", false);
        const unsigned int horizon{m_chain->maxFeeEstimateHorizon()};
        // Without an estimator the horizon is 0, so a value above 1 shows that the chain found the
        // new one and that the range of valid targets has more than one member.
        EXPECT_GT(horizon, 1u);
        return horizon;
    }

    // Builds a request with positional parameters. It borrows m_context by pointer, so it must not
    // outlive the fixture. The const_cast is needed because this method is const and would
    // otherwise pass a pointer to a const context.
    JSONRPCRequest Request(const std::vector<JsonValue>& args) const
    {
        JSONRPCRequest request;
        // With no wallet named, the command falls back on the single wallet in m_context.
        request.wallet_restriction.clear();
        request.context = const_cast<WalletContext*>(&m_context);
        for (const JsonValue& arg : args) request.params.AppendElement(arg);
        return request;
    }

    // For calls that should succeed. RPC errors are thrown as JsonValue, and one caught here is
    // recorded as a test failure with its text. The null value returned then lets the caller's
    // remaining checks run.
    JsonValue Call(const RPCHelpMan& command, const JsonValue& arg)
    {
        try {
            return command.HandleRequest(Request({arg}));
        } catch (const JsonValue& error) {
            ADD_FAILURE() << "RPC error " << error.WriteJson();
        }
        return {};
    }

    // For calls that should throw. The result is the failure text, or an empty string if the
    // command went through, so an unexpected success shows up as a mismatch.
    std::string CallFailure(const RPCHelpMan& command, const JsonValue& arg)
    {
        return Failure([&] { command.HandleRequest(Request({arg})); });
    }

    // Declared ahead of the wallet and the context: members are destroyed in reverse order, so the
    // chain outlives the wallet here too.
    std::unique_ptr<interfaces::Chain> m_chain;
    std::shared_ptr<CWallet> m_wallet;
    WalletContext m_context;
};

// One row for ApplyFeeArguments: the inputs, then the failure text, then the state expected
// afterwards. The later members have defaults, so a refused row can end at its failure text. Rates
// go in as token/vB and come out per kvB, a factor of 1000.
struct FeeArgumentsCase {
    const char* label;
    std::string conf_target, estimate_mode, fee_rate; // JSON texts; empty is null
    bool override_min_fee{false};
    // Empty means the caller made no choice, in which case an explicit rate turns replaceability
    // on. A false given beforehand must survive.
    std::optional<bool> replaceable_before{};
    std::string failure{};                         // "" for success
    std::optional<CAmount> per_kvb{};              // m_fee_rate afterwards
    bool override_after{false};
    std::optional<bool> replaceable_after{};
    FeeEstimateMode mode_after{FeeEstimateMode::Unset};
    std::optional<uint32_t> target_after{};
};

// An explicit rate and an estimate exclude each other. A rate fills m_fee_rate and may set the
// replaceable and override flags, while a target or mode leaves these three alone.
TEST_F(SpendOptionsTest, FeeArgumentsChooseAnExplicitRateOrAnEstimate)
{
    // The estimator must be in place before the table is built, because the upper limit in the
    // rows and in the error text is its horizon.
    const unsigned int horizon{UseEstimator()};
    const std::string max{std::to_string(horizon)};
    const std::string bad_target{
        textformat::format("-8: Invalid conf_target, must be between %u and %u", 1u, horizon)};
    using M = FeeEstimateMode;
    // The smallest accepted rate, 0.001 token/vB, is 1 per kvB; 0.0001 falls below that unit and
    // is an invalid amount. Two rows fix the order of checks: with rate, target and mode all
    // given, the target conflict is reported, and an unknown mode is reported ahead of target 0.
    // Beside a rate the mode may still be "unset" in any letter case, but it must be a string.
    const std::vector<FeeArgumentsCase> cases{
        {"rate 1.5 is 1500 per kvB and replaceable", "", "", "1.5", false, {}, "", 1500, false, true},
        {"rate as a string", "", "", "\"25\"", false, {}, "", 25000, false, true},
        {"smallest rate", "", "", "0.001", false, {}, "", 1, false, true},
        {"zero rate is left to creation", "", "", "0", false, {}, "", 0, false, true},
        {"caller's replaceability stays", "", "", "1.5", false, false, "", 1500, false, false},
        {"override asked", "", "", "2", true, {}, "", 2000, true, true},
        {"unset mode in capitals beside a rate", "", "\"UNSET\"", "10", false, {}, "", 10000, false, true},
        {"rate and target", "6", "", "1", false, {}, FEE_RATE_WITH_TARGET},
        {"rate, target and mode", "6", "\"economical\"", "1", false, {}, FEE_RATE_WITH_TARGET},
        {"rate and a real mode", "", "\"economical\"", "10", false, {}, "-8: Cannot specify both estimate_mode and fee_rate"},
        {"rate and a non-string mode", "", "3", "10", false, {},
         "runtime: JSON value of type number is not of expected type string"},
        {"fourth decimal", "", "", "0.0001", false, {}, "-3: Invalid amount"},
        {"negative rate", "", "", "-1", false, {}, "-3: Amount out of range"},
        {"rate of another kind", "", "", "true", false, {}, "-3: Amount is not a number or string"},
        {"mode in mixed case", "", "\"Conservative\"", "", false, {}, "", {}, false, {}, M::Conservative},
        {"mode and target", "6", "\"economical\"", "", false, {}, "", {}, false, {}, M::Economical, 6},
        {"override ignored without a rate", "3", "", "", true, {}, "", {}, false, {}, M::Unset, 3},
        {"target at the horizon", max, "", "", false, {}, "", {}, false, {}, M::Unset, horizon},
        {"target beyond the horizon", std::to_string(horizon + 1), "", "", false, {}, bad_target},
        {"target 0", "0", "", "", false, {}, bad_target},
        {"unknown mode", "", "\"fast\"", "", false, {}, INVALID_MODE},
        {"unknown mode reported before a bad target", "0", "\"fast\"", "", false, {}, INVALID_MODE},
        {"target of another kind", "\"6\"", "", "", false, {},
         "runtime: JSON value of type string is not of expected type number"},
    };
    for (const FeeArgumentsCase& c : cases) {
        SCOPED_TRACE(c.label);
        CoinControlOptions coin_control;
        coin_control.m_signal_replaceable = c.replaceable_before;
        // J turns the empty text into null, which stands for an argument that was not given.
        EXPECT_EQ(Failure([&] {
                      ApplyFeeArguments(*m_wallet, coin_control, J(c.conf_target), J(c.estimate_mode), J(c.fee_rate),
                                        c.override_min_fee);
                  }),
                  c.failure);
        if (!c.failure.empty()) {
            // A refused argument leaves the choice as it was.
            EXPECT_FALSE(coin_control.m_fee_rate);
            EXPECT_FALSE(coin_control.m_confirm_target);
            EXPECT_EQ(coin_control.m_signal_replaceable, c.replaceable_before);
            EXPECT_FALSE(coin_control.m_override_fee_rate);
            continue;
        }
        // The optionals are compared, not just the rates: a rate of 0 must be stored as a present
        // CFeeRate{0}, which differs from having no rate at all.
        EXPECT_EQ(coin_control.m_fee_rate, c.per_kvb ? std::optional{CFeeRate{*c.per_kvb}} : std::nullopt);
        EXPECT_EQ(coin_control.m_override_fee_rate, c.override_after);
        EXPECT_EQ(coin_control.m_signal_replaceable, c.replaceable_after);
        EXPECT_EQ(coin_control.m_fee_mode, c.mode_after);
        EXPECT_EQ(coin_control.m_confirm_target, c.target_after);
    }
}

// With no estimator the horizon is 0, so the permitted range runs from 1 to 0 and is empty. Even
// target 1 is refused, and the message shows that range as it is.
TEST_F(SpendOptionsTest, WithoutAFeeEstimatorEveryTargetIsRefused)
{
    ASSERT_EQ(m_chain->maxFeeEstimateHorizon(), 0u);
    for (const char* target : {"0", "1", "6"}) {
        CoinControlOptions coin_control;
        EXPECT_EQ(Failure([&] { ApplyFeeArguments(*m_wallet, coin_control, J(target), {}, {}, false); }),
                  "-8: Invalid conf_target, must be between 1 and 0")
            << target;
    }
    // An explicit rate needs no estimator.
    CoinControlOptions coin_control;
    // 3 token/vB becomes 3000 per kvB.
    ApplyFeeArguments(*m_wallet, coin_control, {}, {}, J("3"), false);
    EXPECT_EQ(coin_control.m_fee_rate, CFeeRate{3000});
}

// The expected text doubles as result and failure. Because the options are compared as serialized
// JSON, the order of the keys is checked too.
struct OptionsCase {
    const char* label;
    std::string conf_target, estimate_mode, fee_rate; // positional JSON texts; empty is null
    std::string options;                              // JSON object text before
    std::string expected;                             // "<code>: <message>" or the options' JSON text after
};

// ReadFeeInstructions merges the positional values into the options object in place. It works on
// JSON alone, so no wallet fixture is needed.
TEST(SpendOptions, FeeInstructionsComeFromArgumentsOrOptionsNeverBoth)
{
    const std::string both_targets{
        "-8: Pass conf_target and estimate_mode either as arguments or in the options object, but not both"};
    const std::string both_rates{"-8: Pass the fee_rate either as an argument, or in the options object, but not both"};
    // After a success all three keys exist: those already in the options keep their place, and the
    // missing ones are appended in the order conf_target, estimate_mode, fee_rate, null if not
    // given. The clash test goes by the presence of a key, so a null conf_target in the options
    // still collides with a positional 6. A target needs a mode other than "unset", and a real
    // mode needs a target, wherever the two came from.
    const std::vector<OptionsCase> cases{
        {"nothing anywhere", "", "", "", "{}", R"({"conf_target":null,"estimate_mode":null,"fee_rate":null})"},
        {"other options keep their place", "", "", "", R"({"add_inputs":true})",
         R"({"add_inputs":true,"conf_target":null,"estimate_mode":null,"fee_rate":null})"},
        {"target and mode moved in", "6", "\"economical\"", "", "{}",
         R"({"conf_target":6,"estimate_mode":"economical","fee_rate":null})"},
        {"target and mode already in options", "", "", "", R"({"estimate_mode":"conservative","conf_target":2})",
         R"({"estimate_mode":"conservative","conf_target":2,"fee_rate":null})"},
        {"rate already in options", "", "", "", R"({"fee_rate":1})",
         R"({"fee_rate":1,"conf_target":null,"estimate_mode":null})"},
        {"positional rate with an unset mode", "", "\"unset\"", "5", "{}",
         R"({"conf_target":null,"estimate_mode":"unset","fee_rate":5})"},
        {"a null target in options still counts", "6", "", "", R"({"conf_target":null})", both_targets},
        {"a mode in options and a positional mode", "", "\"economical\"", "", R"({"estimate_mode":null})",
         both_targets},
        {"rate in both places", "", "", "2", R"({"fee_rate":1})", both_rates},
        {"target without a mode", "6", "", "", "{}", "-8: Specify estimate_mode"},
        {"target with the unset mode", "6", "\"UnSeT\"", "", "{}", "-8: Specify estimate_mode"},
        {"mode without a target", "", "\"economical\"", "", "{}",
         "-8: estimate_mode should be passed with conf_target"},
        {"options' mode without a target", "", "", "", R"({"estimate_mode":"economical"})",
         "-8: estimate_mode should be passed with conf_target"},
    };
    for (const OptionsCase& c : cases) {
        JsonValue options{J(c.options)};
        const std::string failure{
            Failure([&] { ReadFeeInstructions(J(c.conf_target), J(c.estimate_mode), J(c.fee_rate), options); })};
        // The options are compared only when the call succeeds; for a refusal the message is the
        // whole expectation.
        EXPECT_EQ(failure.empty() ? options.WriteJson() : failure, c.expected) << c.label;
    }
}

// RejectOptionsInputWeights also has a second effect: it collects the inputs that carry a weight
// into input_weights in the options.
TEST(SpendOptions, InputWeightsTravelFromTheInputsOnly)
{
    // Each pair is the inputs text and the options text before the call. The fourth row mixes
    // kinds: the input without a weight and the bare 7 are skipped, while the two objects with a
    // weight are copied whole, including sequence, even though one has no txid.
    const std::vector<std::pair<std::string, std::string>> inputs_options{
        {"[]", "{}"},
        {"", R"({"fee_rate":1})"},
        {R"([{"txid":"aa","vout":0}])", "{}"},
        {R"([{"txid":"aa","vout":0,"weight":200,"sequence":5},{"txid":"bb","vout":1},7,{"weight":300}])",
         R"({"fee_rate":1})"},
        {"[]", R"({"input_weights":[]})"},
        {R"([{"txid":"aa","vout":0,"weight":200}])", R"({"input_weights":null})"},
    };
    // Matched to the rows above by index, so both lists must change together. Null or empty inputs
    // add no key, whereas a single input without a weight adds an empty array. An input_weights
    // key already in the options is refused even when it is null or an empty array.
    const std::vector<std::string> expected{
        "{}",
        R"({"fee_rate":1})",
        R"({"input_weights":[]})",
        R"({"fee_rate":1,"input_weights":[{"txid":"aa","vout":0,"weight":200,"sequence":5},{"weight":300}]})",
        "-8: Input weights should be specified in inputs rather than in options.",
        "-8: Input weights should be specified in inputs rather than in options.",
    };
    for (size_t i = 0; i < inputs_options.size(); ++i) {
        JsonValue options{J(inputs_options[i].second)};
        const std::string failure{Failure([&] { RejectOptionsInputWeights(J(inputs_options[i].first), options); })};
        EXPECT_EQ(failure.empty() ? options.WriteJson() : failure, expected[i]) << inputs_options[i].first;
    }
}

// The old spellings are refused by presence alone, so even a null feeRate fails. When an object
// holds two of them, the one reported follows the function's own order and not the object's:
// lockUnspents written before feeRate still yields the feeRate message.
TEST(SpendOptions, CamelCaseNamesAreRefusedInTableOrder)
{
    const std::vector<std::pair<std::string, std::string>> cases{
        {R"({})", ""},
        {R"({"fee_rate":1,"change_address":"x","lock_unspents":true,"subtract_fee_from_outputs":[0]})", ""},
        {R"({"feeRate":null})", "-8: Use fee_rate (token/vB) instead of feeRate"},
        {R"({"changeAddress":"x"})", "-8: Use change_address instead of changeAddress"},
        {R"({"changePosition":1})", "-8: Use change_position instead of changePosition"},
        {R"({"includeWatching":true})", "-8: Use include_watching instead of includeWatching"},
        {R"({"lockUnspents":false})", "-8: Use lock_unspents instead of lockUnspents"},
        {R"({"subtractFeeFromOutputs":[]})", "-8: Use subtract_fee_from_outputs instead of subtractFeeFromOutputs"},
        {R"({"lockUnspents":true,"feeRate":1})", "-8: Use fee_rate (token/vB) instead of feeRate"},
        {R"({"subtractFeeFromOutputs":[],"changePosition":1})", "-8: Use change_position instead of changePosition"},
    };
    for (const auto& [options, failure] : cases) {
        EXPECT_EQ(Failure([&] { RejectCamelCaseOptions(J(options)); }), failure) << options;
    }
}

// Each entry is either an output index or a destination string, and both end up as indexes in one
// set. That is why [0,"A"] is a duplicate when A is output 0.
TEST(SpendOptions, SubtractFeePositionsByIndexOrDestination)
{
    const std::string prefix{"-8: Invalid parameter 'subtract fee from output', "};
    const std::vector<std::string> ab{"A", "B"};
    struct Case {
        std::string value;
        std::vector<std::string> destinations;
        std::string failure;
        std::set<int> positions{};
    };
    // A string stands for its first match: with destinations A, A the entry "A" is 0, so ["A",1]
    // gives {0, 1} but ["A","A"] repeats 0. Matching is case-sensitive. Entries are read in order
    // and the first bad one ends the call, so [1,-1,5] reports -1 and not 5. 4294967296 is 2^32,
    // which does not fit an int and fails in the conversion, before the position checks.
    const std::vector<Case> cases{
        {"", ab, "", {}},
        {"[]", ab, "", {}},
        {R"([1,"A"])", ab, "", {0, 1}},
        {R"(["A",1])", {"A", "A"}, "", {0, 1}},
        {R"(["B"])", {"A", "B", "B"}, "", {1}},
        {R"(["A","A"])", {"A", "A"}, prefix + "duplicated position: 0"},
        {R"([0,"A"])", ab, prefix + "duplicated position: 0"},
        {R"(["a"])", ab, prefix + "destination a not found in tx outputs"},
        {R"(["data"])", ab, prefix + "destination data not found in tx outputs"},
        {"[-1]", ab, prefix + "negative position: -1"},
        {"[2]", ab, prefix + "position too large: 2"},
        {"[0]", {}, prefix + "position too large: 0"},
        {"[1,-1,5]", ab, prefix + "negative position: -1"},
        {"[true]", ab, prefix + "invalid value type: bool"},
        {"[null]", ab, prefix + "invalid value type: null"},
        {"[{}]", ab, prefix + "invalid value type: object"},
        {"[[0]]", ab, prefix + "invalid value type: array"},
        {"[0.5]", ab, "runtime: JSON integer out of range"},
        {"[4294967296]", ab, "runtime: JSON integer out of range"},
        {R"("A")", ab, "runtime: JSON value is not an object or array as expected"},
        {"0", ab, "runtime: JSON value is not an object or array as expected"},
    };
    for (const Case& c : cases) {
        // Declared outside the lambda so that it stays empty when the call throws, which is what
        // the refused rows expect.
        std::set<int> positions;
        EXPECT_EQ(Failure([&] { positions = ReadSubtractFeeOutputs(J(c.value), c.destinations); }), c.failure)
            << c.value;
        EXPECT_EQ(positions, c.positions) << c.value;
    }
}

// BuildPaymentRecipients gives one recipient per output in the same order, and sets subtract_fee
// where the output's index is in the set.
TEST(SpendOptions, RecipientsKeepTheOutputsAndMarkTheFeePayers)
{
    // The zero amount in the middle shows that such an output is kept and not dropped, which would
    // shift the indexes behind it.
    const std::vector<std::pair<CTxDestination, CAmount>> outputs{
        {PKHash{uint160{std::vector<unsigned char>(20, 1)}}, 100},
        {WitnessV0KeyHash{uint160{std::vector<unsigned char>(20, 2)}}, 0},
        {PKHash{uint160{std::vector<unsigned char>(20, 3)}}, 300},
    };
    // Indexes that match no output, here 7 and -1, are ignored without an error. Refusing them is
    // left to ReadSubtractFeeOutputs.
    const std::vector<std::pair<std::set<int>, std::vector<bool>>> cases{
        {{}, {false, false, false}},
        {{2}, {false, false, true}},
        {{0, 1}, {true, true, false}},
        {{1, 7, -1}, {false, true, false}},
    };
    for (const auto& [positions, flags] : cases) {
        const std::vector<PaymentRecipient> recipients{BuildPaymentRecipients(outputs, positions)};
        // An assertion and not an expectation, because the loop below indexes recipients by the
        // outputs' size.
        ASSERT_EQ(recipients.size(), outputs.size());
        for (size_t i = 0; i < outputs.size(); ++i) {
            EXPECT_EQ(recipients[i].destination, outputs[i].first) << i;
            EXPECT_EQ(recipients[i].amount, outputs[i].second) << i;
            EXPECT_EQ(recipients[i].subtract_fee, flags[i]) << i;
        }
    }
    // No outputs means no recipients, even if a position is given.
    EXPECT_TRUE(BuildPaymentRecipients({}, {0}).empty());
}

TEST_F(SpendOptionsTest, SetTxFeeStaysWithinTheRelayAndWalletBounds)
{
    UseMempool(CFeeRate{1000});
    // Set above the relay minimum of 1000 so that the two lower bounds can be told apart: 1499
    // passes the first and fails the second.
    m_wallet->m_min_fee = CFeeRate{1500};
    m_wallet->m_default_max_tx_fee = 50000;
    // A value that no row uses, so any write by a refused call would be noticed.
    m_wallet->m_pay_tx_fee = CFeeRate{4321};
    // Each of the first three amounts misses its bound by one unit: 999, 1499 and 50001. 999 is
    // under both minimums and the relay one is named. 0.000000001 has a ninth decimal, finer than
    // one base unit.
    const std::vector<std::pair<std::string, std::string>> refused{
        {"0.00000999", "-8: txfee cannot be less than min relay tx fee (0.00001000 COIN/kvB)"},
        {"0.00001499", "-8: txfee cannot be less than wallet min fee (0.00001500 COIN/kvB)"},
        {"0.00050001", "-8: txfee cannot be more than wallet max tx fee (0.00050000 COIN/kvB)"},
        {"-0.00002", "-3: Amount out of range"},
        {"0.000000001", "-3: Invalid amount"},
        {"\"x\"", "-3: Invalid amount"},
    };
    for (const auto& [amount, failure] : refused) {
        EXPECT_EQ(CallFailure(settxfee(), J(amount)), failure) << amount;
        EXPECT_EQ(m_wallet->m_pay_tx_fee, CFeeRate{4321}) << amount;
    }
    // Both bounds are inclusive, so exactly 1500 and exactly 50000 are accepted. An amount may
    // also be a string, and 0 clears the setting.
    for (const auto& [amount, per_kvb] : std::vector<std::pair<std::string, CAmount>>{
             {"0.000015", 1500}, {"0.0005", 50000}, {"\"0.00002\"", 2000}, {"0", 0}}) {
        EXPECT_TRUE(Call(settxfee(), J(amount)).IsTrue()) << amount;
        EXPECT_EQ(m_wallet->m_pay_tx_fee, CFeeRate{per_kvb}) << amount;
    }
    // Unsetting tests no bound, even when every bound would refuse a rate.
    m_wallet->m_min_fee = CFeeRate{100000};
    // The loop ended with the rate at 0, so it is made nonzero again; otherwise the last check
    // would hold even if the call did nothing. With a minimum of 100000 and a maximum of 50000, no
    // nonzero rate could pass.
    m_wallet->m_pay_tx_fee = CFeeRate{4321};
    EXPECT_TRUE(Call(settxfee(), J("0")).IsTrue());
    EXPECT_EQ(m_wallet->m_pay_tx_fee, CFeeRate{0});
}

// setfeerate takes token/vB and, unlike settxfee, reports a broken bound in an "error" member of a
// normal reply. That is why these refusals go through Call and not CallFailure.
TEST_F(SpendOptionsTest, SetFeeRateAnswersBoundsInTheResult)
{
    UseMempool(CFeeRate{1000});
    m_wallet->m_min_fee = CFeeRate{1500};
    m_wallet->m_default_max_tx_fee = 50000;
    const std::string unset_note{"The current setting of 0 (unset) for this wallet remains unchanged."};
    // Rates are cut to three decimals before they are tested and printed: 1.4999 becomes 1499 per
    // kvB, is shown as 1.499 and stays under the minimum of 1500.
    const std::vector<std::pair<std::string, std::string>> errors{
        {"0.999", "The requested fee rate of 0.999 token/vB cannot be less than the minimum relay fee rate of 1.000 "
                  "token/vB. " + unset_note},
        {"1.4999", "The requested fee rate of 1.499 token/vB cannot be less than the wallet min fee rate of 1.500 "
                   "token/vB. " + unset_note},
        {"50.001", "The requested fee rate of 50.001 token/vB cannot be greater than the wallet max fee rate of "
                   "50.000 token/vB. " + unset_note},
    };
    for (const auto& [amount, error] : errors) {
        const JsonValue reply{Call(setfeerate(), J(amount))};
        // The whole reply is compared, which fixes the key order, the three decimals of fee_rate
        // and the absence of a "result" member.
        EXPECT_EQ(reply.WriteJson(), R"({"wallet_name":"fr","fee_rate":0.000,"error":")" + error + "\"}") << amount;
        EXPECT_EQ(m_wallet->m_pay_tx_fee, CFeeRate{0});
    }

    // 3.1415 token/vB would be 3141.5 per kvB; the half is cut off, not rounded up, so 3141 is
    // stored and 3.141 reported.
    const JsonValue set{Call(setfeerate(), J("3.1415"))};
    EXPECT_EQ(set.WriteJson(), R"({"wallet_name":"fr","fee_rate":3.141,"result":"Fee rate for transactions with )"
                               R"(this wallet successfully set to 3.141 token/vB"})");
    EXPECT_EQ(m_wallet->m_pay_tx_fee, CFeeRate{3141});
    // Exactly the maximum, 50000 per kvB, is allowed. It also leaves a nonzero setting for the
    // refusal that follows.
    EXPECT_EQ(Call(setfeerate(), J("50"))["fee_rate"].WriteJson(), "50.000");

    // A refused rate names the setting that stays.
    const JsonValue refused{Call(setfeerate(), J("1"))};
    EXPECT_EQ(refused["fee_rate"].WriteJson(), "50.000");
    EXPECT_EQ(refused["error"].get_str(),
              "The requested fee rate of 1.000 token/vB cannot be less than the wallet min fee rate of 1.500 "
              "token/vB. The current setting of 50.000 token/vB for this wallet remains unchanged.");
}

// Zero is recognized by value and not by spelling, so a number or a string with any of these
// decimals unsets the rate. A nonzero amount that is too small has to fail differently.
TEST_F(SpendOptionsTest, SetFeeRateZeroUnsetsWhateverItsKindAndTinyRatesAreRefused)
{
    const std::string unset_text{
        "Fee rate for transactions with this wallet successfully unset. By default, automatic fee selection will be "
        "used."};
    for (const char* zero : {"0", "0.000", "\"0\"", "\"0.000\"", "0.00000000"}) {
        // Restored for each spelling, since the zero left by the one before would otherwise
        // satisfy the check.
        m_wallet->m_pay_tx_fee = CFeeRate{2500};
        const JsonValue reply{Call(setfeerate(), J(zero))};
        EXPECT_EQ(reply["fee_rate"].WriteJson(), "0.000") << zero;
        EXPECT_EQ(reply["result"].get_str(), unset_text) << zero;
        EXPECT_FALSE(reply.HasKey("error")) << zero;
        EXPECT_EQ(m_wallet->m_pay_tx_fee, CFeeRate{0}) << zero;
    }
    // Below 0.001 token/vB the rate would truncate to nothing: refused rather than quietly unset.
    for (const char* tiny : {"0.0009", "\"0.0009\"", "0.00000001"}) {
        // 0.0009 token/vB is 0.9 per kvB, less than one unit. The error is thrown, not put in the
        // reply, and the 2500 set here must still be there afterwards.
        m_wallet->m_pay_tx_fee = CFeeRate{2500};
        EXPECT_EQ(CallFailure(setfeerate(), J(tiny)), "-3: Invalid amount") << tiny;
        EXPECT_EQ(m_wallet->m_pay_tx_fee, CFeeRate{2500}) << tiny;
    }
    EXPECT_EQ(CallFailure(setfeerate(), J("-1")), "-3: Amount out of range");
    EXPECT_EQ(CallFailure(setfeerate(), J("true")), "-3: Amount is not a number or string");
}

// Both commands read and write m_pay_tx_fee and differ only in the unit they speak and the way
// they refuse.
TEST_F(SpendOptionsTest, EitherCommandSeesTheRateTheOtherSet)
{
    UseMempool(CFeeRate{1000});
    // 0.00002 COIN/kvB is 2000 per kvB, which setfeerate reports below as the 2.000 token/vB that
    // stays.
    EXPECT_TRUE(Call(settxfee(), J("0.00002")).IsTrue());
    const JsonValue reply{Call(setfeerate(), J("0.5"))};
    EXPECT_EQ(reply["fee_rate"].WriteJson(), "2.000");
    EXPECT_EQ(reply["error"].get_str(), "The requested fee rate of 0.500 token/vB cannot be less than the minimum "
                                        "relay fee rate of 1.000 token/vB. The current setting of 2.000 token/vB "
                                        "for this wallet remains unchanged.");
    EXPECT_EQ(Call(setfeerate(), J("1.25"))["fee_rate"].WriteJson(), "1.250");
    // 500 per kvB is under the relay minimum of 1000, so the 1250 just set by setfeerate must
    // remain.
    EXPECT_EQ(CallFailure(settxfee(), J("0.000005")),
              "-8: txfee cannot be less than min relay tx fee (0.00001000 COIN/kvB)");
    EXPECT_EQ(m_wallet->m_pay_tx_fee, CFeeRate{1250});
}


// ReadBumpFeeOptions has two outlets: fee settings and replaceability go into the coin control
// passed in, while outputs, the change index and require_replaceable come back in the returned
// choices.
TEST_F(SpendOptionsTest, BumpOptionsFillTheCoinControlAndTheBumpChoices)
{
    const unsigned int horizon{UseEstimator()};
    // The rows use targets up to 4, which a shorter horizon would refuse for the wrong reason.
    ASSERT_GE(horizon, 6u);
    const CScript payee{
        ScriptForDestination(WitnessV0KeyHash{uint160::FromHex("9a1c78a507689f6f54b847ad1cef1e614ee23f1e").value()})};
    CTxDestination dest;
    // Turning the script back into a destination ties the address in the JSON to the script in the
    // expected outputs, so both name the same payee.
    ASSERT_TRUE(DestinationFromScript(payee, dest));
    const std::string address{EncodeAddress(dest)};
    using M = FeeEstimateMode;
    // The defaults describe an untouched result, so a row lists only what its options change.
    // Refused rows rely on them as well.
    struct Case {
        std::string options; // JSON text; empty is null
        std::string failure{};
        std::optional<uint32_t> target{};
        std::optional<CAmount> per_kvb{};
        M mode{M::Unset};
        bool replaceable{true};
        std::vector<CTxOut> outputs{};
        std::optional<uint32_t> change_index{};
        bool require_replaceable{true};
    };
    const std::string both_targets{"-8: confTarget and conf_target options should not both be set. Use conf_target "
                                   "(confTarget is deprecated)."};
    const std::string no_output{"-8: Invalid parameter, output argument cannot be an empty array"};
    // Null counts as not given for conf_target, estimate_mode, fee_rate and outputs, but is a type
    // error for replaceable, require_replacable and original_change_index. Outputs may be an array
    // of objects or one object, with amounts in whole coins: 1 is COIN and "0.5" is COIN / 2. An
    // empty list is refused in either form. A confTarget of the wrong type fails with code -3 and
    // names the field, while a wrong type for outputs surfaces as a runtime error.
    const std::vector<Case> cases{
        {""},
        {"{}"},
        {R"({"confTarget": 3})", "", 3},
        {R"({"conf_target": 4, "estimate_mode": "economical"})", "", 4, {}, M::Economical},
        {R"({"confTarget": 1, "conf_target": 1})", both_targets},
        // A null member is still a given key: the two names together are refused all the same.
        {R"({"confTarget": 1, "conf_target": null})", both_targets},
        {R"({"fee_rate": 12.5})", "", {}, 12500},
        {R"({"fee_rate": 12.5, "confTarget": 2})",
         "-8: Cannot specify both conf_target and fee_rate. Please provide either a confirmation target in blocks for "
         "automatic fee estimation, or an explicit fee rate."},
        {R"({"replaceable": false, "require_replacable": false})", "", {}, {}, M::Unset, false, {}, {}, false},
        {R"({"outputs": [{")" + address + R"(": 1}]})", "", {}, {}, M::Unset, true, {CTxOut{COIN, payee}}},
        {R"({"outputs": {")" + address + R"(": "0.5"}})", "", {}, {}, M::Unset, true, {CTxOut{COIN / 2, payee}}},
        {R"({"outputs": []})", no_output},
        {R"({"outputs": {}})", no_output},
        {R"({"outputs": 1})", "runtime: JSON value of type number is not of expected type array"},
        {R"({"original_change_index": 2})", "", {}, {}, M::Unset, true, {}, 2},
        {R"({"original_change_index": -1})", "runtime: JSON integer out of range"},
        {R"({"conf_target": null, "estimate_mode": null, "fee_rate": null, "outputs": null})"},
        {R"({"replaceable": null})", "runtime: JSON value of type null is not of expected type bool"},
        {R"({"require_replacable": null})", "runtime: JSON value of type null is not of expected type bool"},
        {R"({"original_change_index": null})", "runtime: JSON value of type null is not of expected type number"},
        // The key check comes first: nothing of an object with a foreign key takes effect.
        {R"({"replaceable": false, "confirm_target": 1})", "-3: Unexpected key confirm_target"},
        {R"({"confTarget": "2"})",
         "-3: JSON value of type string for field confTarget is not of expected type number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        CoinControlOptions coin_control;
        // Starts as true so that a row with replaceable false has something to change, and so that
        // the foreign-key row can show its false was not applied.
        coin_control.m_signal_replaceable = true;
        // Keeps its default values when the call throws, because the assignment in the lambda is
        // then never reached.
        BumpFeeChoices choices;
        EXPECT_EQ(Failure([&] { choices = ReadBumpFeeOptions(*m_wallet, J(c.options), coin_control); }), c.failure);
        // These checks run for refused rows too: a rejected object must leave the target, rate,
        // mode and replaceability as they were.
        EXPECT_EQ(coin_control.m_confirm_target, c.target);
        EXPECT_EQ(coin_control.m_fee_rate, c.per_kvb ? std::optional{CFeeRate{*c.per_kvb}} : std::nullopt);
        EXPECT_EQ(coin_control.m_fee_mode, c.mode);
        EXPECT_EQ(coin_control.m_signal_replaceable, c.replaceable);
        EXPECT_EQ(choices.outputs, c.outputs);
        EXPECT_EQ(choices.original_change_index, c.change_index);
        EXPECT_EQ(choices.require_replaceable, c.require_replaceable);
    }
}

} // namespace
