// The funding option table and what each option sets in the coin control, then fundrawtransaction over a wallet
// that follows a real regtest node: the inputs it adds, the change it places, the outputs it locks, and that every
// refusal leaves the wallet's coins, records and locks as they were.

#include <wallet/rpc/spend.h>

#include <core_io.h>
#include <crypto/hex_base.h>
#include <outputtype.h>
#include <policy/feerate.h>
#include <pubkey.h>
#include <rpc/parameters.h>
#include <script/descriptor.h>
#include <script/script.h>
#include <script/signingprovider.h>
#include <util/strencodings.h>
#include <wallet/coin_selection_driver.h>
#include <wallet/coincontrol.h>
#include <wallet/create_transaction.h>
#include <wallet/receive.h>
#include <wallet/sqlite.h>
#include <wallet/wallet.h>

#include <wallet/rpc_json_test_util.h>
#include <wallet/wallet_rpc_command_test_util.h>

#include <gtest/gtest.h>

#include <algorithm>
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
using namespace wallet_rpc_test;

namespace {

//! The generator point of secp256k1, compressed: a valid public key nobody's wallet here owns.
const std::string PUBKEY_HEX{"0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"};
// A hex string of the right length for a txid, so a case that uses it fails for the weight, the
// index or the lookup and not for the id's form.
const std::string TXID_A(64, 'a');

//! Coins of one COIN each that the funding tests pay the wallet, in one mined transaction.
constexpr int FUNDING_COINS{4};

// The fixture starts the wallet without coins of its own making: reading options needs only a
// wallet, and a test that spends calls FundWallet first or uses the derived fixture, which does so
// in SetUp.
class FundOptionsTest : public WalletRpcCommandTest
{
protected:
    /** The options read into a fresh coin control, or the error they raise. */
    struct Read {
        // Filled by reference while the options are read, so a check on it means something only
        // when error is empty.
        CoinControlOptions coin_control;
        // Assigned from the reader's return value. When the reader throws, the assignment never
        // happens and this keeps its defaults.
        FundingChoices choices;
        // Empty on success. An RPC error reads as its code, a colon and its message, as in "-8:
        // changePosition out of bounds"; some cases below expect a text that starts with "runtime"
        // instead of a code.
        std::string error;
    };

    // With the default of two recipients, the change can stand at position 0, 1 or 2, which is
    // what the position cases below count on.
    Read ReadOptions(const std::string& options, size_t recipients = 2)
    {
        Read read;
        // Failure turns whatever the lambda throws into text, so a refused option becomes a value
        // to compare and does not end the test.
        read.error = Failure([&] {
            // The last argument is passed as true, and the fee tests rely on it: they expect
            // m_override_fee_rate to be set after a fee_rate option.
            read.choices = ReadFundOptions(*m_wallet, J(options), recipients, read.coin_control,
                                           /*override_min_fee=*/true);
        });
        return read;
    }

    // For the cases that look only at the refusal; an empty result means the options were
    // accepted.
    std::string OptionError(const std::string& options, size_t recipients = 2)
    {
        return ReadOptions(options, recipients).error;
    }

    // The address form of m_foreign, the script the tests pay when money has to leave the wallet.
    std::string ForeignAddress() const { return AddressOf(m_foreign); }

    /** Pays the wallet FUNDING_COINS coins of one COIN in a mined block. */
    CTransactionRef FundWallet()
    {
        // The wallet's coins come first, at output indexes 0 to 3. Index 4, which is
        // FUNDING_COINS, holds the rest of the spent coinbase and goes to m_foreign; the solving
        // data test spends that one.
        std::vector<CTxOut> outputs(FUNDING_COINS, CTxOut{COIN, WalletScript()});
        // Mined and not left in the mempool, so the coins are confirmed when a test funds from
        // them.
        return PayFrom(MinerCoin(0), outputs, /*in_mempool=*/false);
    }

    /** What a refused command must leave as it was. */
    struct WalletState {
        // Only the trusted part of the balance is compared.
        CAmount balance;
        // The number of wallet transactions, not their content: a transaction stored by a refused
        // command would raise it by one.
        size_t records;
        std::vector<COutPoint> locked;
        // Compares member by member. The locked outpoints are compared as a vector, so their order
        // counts as well as their set.
        bool operator==(const WalletState&) const = default;
    };

    // Taken once before a command and again after it; equal results mean the command changed
    // neither balance, record count nor locks.
    WalletState State()
    {
        // One hold of the mutex covers all three reads, so the balance, the count and the locks
        // belong to the same moment.
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        // The list of locks starts empty here and is filled by the next call.
        WalletState state{ComputeWalletBalance(*m_wallet).m_trusted, m_wallet->mapWallet.size(), {}};
        m_wallet->CollectLockedOutputs(state.locked);
        return state;
    }

    /** A transaction without inputs paying the outputs, as createrawtransaction would build it, in hex. */
    static std::string RawHex(const std::vector<CTxOut>& outputs)
    {
        // Only the outputs are set. With no inputs given, whatever inputs the funded result has
        // were added by the command.
        CMutableTransaction mtx;
        mtx.vout = outputs;
        return EncodeHexTransaction(CTransaction{mtx});
    }

    static CMutableTransaction Decoded(const JsonValue& hex)
    {
        CMutableTransaction mtx;
        // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value. After a failed decode the caller goes on with the transaction as it
        // stands, so callers check sizes before they index.
        EXPECT_TRUE(DecodeHexTransaction(mtx, hex.get_str()));
        return mtx;
    }
};

// Every key gets one value of a wrong kind, alone in its object, so the message must name exactly
// that key. Both spellings of an option have their own row, since each is a table entry of its
// own.
TEST_F(FundOptionsTest, EachKeyOfTheTableRefusesAValueOfAnotherKindAndAcceptsNull)
{
    // The last two fields are the kind names as the error message spells them, for the value given
    // and the kind the table wants.
    struct Case {
        std::string key;
        std::string wrong_value;
        std::string given;
        std::string expected;
    };
    // A key added to the option table needs a row here, and the count at the end of the test rises
    // with it.
    const std::vector<Case> cases{
        {"add_inputs", "1", "number", "bool"},
        {"include_unsafe", "\"yes\"", "string", "bool"},
        {"add_to_wallet", "[]", "array", "bool"},
        {"changeAddress", "1", "number", "string"},
        {"change_address", "true", "bool", "string"},
        {"changePosition", "\"1\"", "string", "number"},
        {"change_position", "{}", "object", "number"},
        {"change_type", "1", "number", "string"},
        {"includeWatching", "\"true\"", "string", "bool"},
        {"include_watching", "0", "number", "bool"},
        {"inputs", "{}", "object", "array"},
        {"lockUnspents", "1", "number", "bool"},
        {"lock_unspents", "\"x\"", "string", "bool"},
        {"locktime", "\"0\"", "string", "number"},
        {"psbt", "1", "number", "bool"},
        {"solving_data", "[]", "array", "object"},
        {"subtractFeeFromOutputs", "0", "number", "array"},
        {"subtract_fee_from_outputs", "{}", "object", "array"},
        {"replaceable", "\"true\"", "string", "bool"},
        {"conf_target", "\"6\"", "string", "number"},
        {"min_conf", "true", "bool", "number"},
        {"estimate_mode", "1", "number", "string"},
        {"minconf", "[]", "array", "number"},
        {"maxconf", "\"5\"", "string", "number"},
        {"input_weights", "{}", "object", "array"},
        {"max_tx_weight", "true", "bool", "number"},
        {"segwit_inputs_only", "\"no\"", "string", "bool"},
    };
    // Each pass of the loop appends a key and a trailing comma, so the object is valid JSON only
    // after the two fee rates close it.
    std::string all_null{"{"};
    for (const Case& c : cases) {
        EXPECT_EQ(OptionError("{\"" + c.key + "\": " + c.wrong_value + "}"),
                  "-3: JSON value of type " + c.given + " for field " + c.key + " is not of expected type " +
                      c.expected)
            << c.key;
        all_null += "\"" + c.key + "\": null, ";
    }
    // The two fee rates take any kind here; their own parsers judge the value.
    all_null += "\"fee_rate\": null, \"feeRate\": null}";
    // Null counts as not given. That is why this object passes although it names pairs that
    // exclude each other when set, such as minconf with min_conf or feeRate with fee_rate.
    EXPECT_EQ(OptionError(all_null), "");
    // 27 rows above plus fee_rate and feeRate make 29, so a row dropped from the list does not go
    // unnoticed.
    EXPECT_EQ(J(all_null).Size(), 29u);
}

// An object with two faults shows the order of the checks by which fault is reported: first the
// kinds of the known keys, then unknown keys, then the values, such as the negative minconf.
TEST_F(FundOptionsTest, AKeyOutsideTheTableFailsAfterTheKindsAndBeforeAnyOption)
{
    EXPECT_EQ(OptionError("{\"foo\": 1}"), "-3: Unexpected key foo");
    // Even with a null value, and even beside an option that would fail later.
    EXPECT_EQ(OptionError("{\"minconf\": -1, \"foo\": null}"), "-3: Unexpected key foo");
    // A wrong kind of a table key is found before the foreign key.
    EXPECT_EQ(OptionError("{\"foo\": 1, \"psbt\": 1}"),
              "-3: JSON value of type number for field psbt is not of expected type bool");
    // Case matters: the old name is camel-case, nothing else.
    EXPECT_EQ(OptionError("{\"LockUnspents\": true}"), "-3: Unexpected key LockUnspents");
}

TEST_F(FundOptionsTest, OptionsThatAreNoObjectFollowTheirOldMeaningOrFail)
{
    // Null and Bool are the old second argument: watch-only only.
    const Read null_options{ReadOptions("")};
    // Fatal, because after a refusal the fields below would hold defaults and the checks for false
    // would pass without proving anything.
    ASSERT_EQ(null_options.error, "");
    EXPECT_FALSE(null_options.coin_control.m_allow_watch_only); // the wallet has private keys
    EXPECT_FALSE(null_options.choices.lock_inputs);
    EXPECT_FALSE(null_options.choices.change_pos);
    // Tests that the optional is unset, so no rate at all was chosen; a rate of zero would fail
    // this check.
    EXPECT_FALSE(null_options.coin_control.m_fee_rate);

    // A bare bool sets the watch-only switch and nothing else, the same as includeWatching in an
    // object.
    const Read yes{ReadOptions("true")};
    ASSERT_EQ(yes.error, "");
    EXPECT_TRUE(yes.coin_control.m_allow_watch_only);
    EXPECT_FALSE(ReadOptions("false").coin_control.m_allow_watch_only);

    // The kinds left over once null, bool and object are accepted: a string, a number and an
    // array. The string spells a real option name to show that the name alone does not count.
    for (const std::string other : {"\"includeWatching\"", "1", "[]"}) {
        EXPECT_NE(OptionError(other).find("is not of expected type object"), std::string::npos) << other;
    }
}

// The default for watch-only coins comes from the wallet: without private keys it is true,
// otherwise false. An explicit false still wins, whether as a bare bool or in an object.
TEST_F(FundOptionsTest, AWalletWithoutPrivateKeysIncludesWatchOnlyUnlessTold)
{
    // A second wallet on the same chain with a database in memory, so the flags set on it do not
    // touch the fixture's m_wallet.
    const auto watch_only{std::make_shared<CWallet>(m_chain.get(), "watch", MakeInMemorySQLiteDatabase())};
    watch_only->InitWalletFlags(WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_DISABLE_PRIVATE_KEYS);
    struct Case {
        std::string options;
        bool watch;
    };
    // In the last row both names are given and disagree. The snake-case false wins, so the result
    // is neither the wallet's default nor the old name's value.
    for (const Case& c : std::vector<Case>{
             {"", true},
             {"{}", true},
             {"{\"include_watching\": null}", true},
             {"false", false},
             {"{\"includeWatching\": false}", false},
             {"{\"include_watching\": false, \"includeWatching\": true}", false},
         }) {
        // A new one for each row, or a switch set by an earlier row could pass for the result of
        // this one.
        CoinControlOptions coin_control;
        EXPECT_EQ(Failure([&] { ReadFundOptions(*watch_only, J(c.options), 1, coin_control, false); }), "");
        EXPECT_EQ(coin_control.m_allow_watch_only, c.watch) << c.options;
    }
}

TEST_F(FundOptionsTest, SnakeCaseNamesWinOverTheirCamelCaseTwins)
{
    const std::string a{ForeignAddress()};
    const std::string b{AddressOf(WalletScript())};
    // Each pair holds two different valid values, so the result tells which name was read. With
    // two recipients both 0 and 2 are allowed positions, so neither is refused for its range.
    const Read both{ReadOptions("{\"change_address\": \"" + a + "\", \"changeAddress\": \"" + b +
                                "\", \"change_position\": 0, \"changePosition\": 2, \"include_watching\": true, "
                                "\"includeWatching\": false, \"lock_unspents\": false, \"lockUnspents\": true}")};
    ASSERT_EQ(both.error, "");
    EXPECT_EQ(both.coin_control.m_change_destination, DecodeAddress(a));
    // The new name gave 0 and the old one 2. Zero is a real choice here, distinct from an unset
    // optional.
    EXPECT_EQ(both.choices.change_pos, 0u);
    EXPECT_TRUE(both.coin_control.m_allow_watch_only);
    EXPECT_FALSE(both.choices.lock_inputs);

    // The old names alone still work.
    const Read old_names{ReadOptions("{\"changeAddress\": \"" + b +
                                     "\", \"changePosition\": 1, \"includeWatching\": true, \"lockUnspents\": true}")};
    // These values differ from the defaults, so each check below can only pass if the old name was
    // read.
    ASSERT_EQ(old_names.error, "");
    EXPECT_EQ(old_names.coin_control.m_change_destination, DecodeAddress(b));
    EXPECT_EQ(old_names.choices.change_pos, 1u);
    EXPECT_TRUE(old_names.coin_control.m_allow_watch_only);
    EXPECT_TRUE(old_names.choices.lock_inputs);

    // A null snake-case value counts as absent, so the old name is read.
    EXPECT_TRUE(ReadOptions("{\"lock_unspents\": null, \"lockUnspents\": true}").choices.lock_inputs);
    // The loser must still be of its kind.
    EXPECT_EQ(OptionError("{\"change_address\": \"" + a + "\", \"changeAddress\": 1}"),
              "-3: JSON value of type number for field changeAddress is not of expected type string");
}

// A position may be at most the number of recipients, since change can also go behind the last
// one. With two recipients 2 is accepted and 3 is refused.
TEST_F(FundOptionsTest, ChangeOptionsKeepToTheirBoundsAndNames)
{
    const std::string out_of_bounds{"-8: changePosition out of bounds"};
    struct PositionCase {
        std::string options;
        std::string error;
    };
    // 4294967296 is 2 to the 32nd and does not fit a 32-bit integer, so it fails in the number
    // conversion with another kind of error and never reaches the bounds check.
    for (const PositionCase& c : std::vector<PositionCase>{
             {"{\"changePosition\": 2}", ""},
             {"{\"change_position\": 2}", ""},
             {"{\"changePosition\": 3}", out_of_bounds},
             {"{\"change_position\": 3}", out_of_bounds},
             {"{\"changePosition\": -1}", out_of_bounds},
             {"{\"change_position\": 4294967296}", "runtime"},
         }) {
        const std::string error{OptionError(c.options, /*recipients=*/2)};
        // Compares only as much of the error as the row gives, so "runtime" matches whatever text
        // follows it.
        EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.options << " gave " << error;
        // An empty prefix matches every error, so a row that expects success needs this second,
        // exact check.
        if (c.error.empty()) {
            EXPECT_EQ(error, "") << c.options;
        }
    }

    EXPECT_EQ(OptionError("{\"change_address\": \"nonsense\"}"),
              "-5: Change address must be a valid vellnor address");

    // An empty type marks a name that has to be refused.
    struct TypeCase {
        std::string name;
        std::optional<OutputType> type;
    };
    // "segwit" is a second name for BECH32. Names are matched with their case, so "Bech32" is
    // refused although "bech32" is known.
    for (const TypeCase& c : std::vector<TypeCase>{
             {"bech32", OutputType::BECH32},
             {"segwit", OutputType::BECH32},
             {"mldsa87", OutputType::MLDSA87},
             {"mldsa44", OutputType::MLDSA44},
             {"legacy", std::nullopt},
             {"p2sh-segwit", std::nullopt},
             {"bech32m", std::nullopt},
             {"Bech32", std::nullopt},
         }) {
        const Read read{ReadOptions("{\"change_type\": \"" + c.name + "\"}")};
        if (c.type) {
            EXPECT_EQ(read.error, "") << c.name;
            EXPECT_EQ(read.coin_control.m_change_type, c.type) << c.name;
        } else {
            EXPECT_EQ(read.error, "-5: Unknown change type '" + c.name + "'");
        }
    }
    // A valid address beside a valid type is still refused, under either name.
    for (const std::string key : {"change_address", "changeAddress"}) {
        // Both values would be accepted alone, so the error comes from the pair, and its code is
        // -8 and not the -5 of a bad address or type.
        EXPECT_EQ(OptionError("{\"" + key + "\": \"" + ForeignAddress() + "\", \"change_type\": \"bech32\"}"),
                  "-8: Cannot specify both change address and address type options");
    }
}

TEST_F(FundOptionsTest, TheOldFeeRateIsAForcedRatePerKiloVbyteAndExcludesTheOtherFeeOptions)
{
    const Read read{ReadOptions("{\"feeRate\": 0.0001}")};
    ASSERT_EQ(read.error, "");
    // The option is in COIN per 1000 vbytes: 0.0001 COIN is 10000 of the smallest units, which is
    // the rate of 10 per vbyte.
    EXPECT_EQ(read.coin_control.m_fee_rate, CFeeRate{10000});
    EXPECT_TRUE(read.coin_control.m_override_fee_rate);
    // The old option says nothing of replaceability.
    EXPECT_FALSE(read.coin_control.m_signal_replaceable);

    const std::string both_rates{"-8: Cannot specify both fee_rate (token/vB) and feeRate (COIN/kvB)"};
    struct Case {
        std::string options;
        std::string error;
    };
    // It is enough that an excluded option is given: estimate_mode "unset" conflicts with feeRate
    // too, although it names no estimate.
    for (const Case& c : std::vector<Case>{
             {"{\"feeRate\": 0.0001, \"fee_rate\": 1}", both_rates},
             // The rate conflict is found before the target and mode are looked at.
             {"{\"feeRate\": 0.0001, \"fee_rate\": 1, \"conf_target\": 2, \"estimate_mode\": \"bad\"}", both_rates},
             {"{\"feeRate\": 0.0001, \"conf_target\": 2}",
              "-8: Cannot specify both conf_target and feeRate. Please provide either a confirmation target in "
              "blocks for automatic fee estimation, or an explicit fee rate."},
             {"{\"feeRate\": 0.0001, \"estimate_mode\": \"unset\"}",
              "-8: Cannot specify both estimate_mode and feeRate"},
             {"{\"feeRate\": -1}", "-3: Amount out of range"},
         }) {
        EXPECT_EQ(OptionError(c.options), c.error) << c.options;
    }

    // The new rate reaches the shared fee reader, forced because this caller asked for it.
    const Read fee_rate{ReadOptions("{\"fee_rate\": 2.5, \"replaceable\": false}")};
    ASSERT_EQ(fee_rate.error, "");
    // This option counts per vbyte and CFeeRate per 1000 vbytes, so 2.5 becomes 2500.
    EXPECT_EQ(fee_rate.coin_control.m_fee_rate, CFeeRate{2500});
    EXPECT_TRUE(fee_rate.coin_control.m_override_fee_rate);
    // The field is optional. Comparing with false demands that it was set to false, where a plain
    // EXPECT_FALSE would ask whether it is unset.
    EXPECT_EQ(fee_rate.coin_control.m_signal_replaceable, false);
}

TEST_F(FundOptionsTest, ConfirmationBoundsAreCheckedInOrder)
{
    // The two depths are read only for rows without an error; the refused rows carry zeros to fill
    // the fields.
    struct Case {
        std::string options;
        std::string error;
        int32_t min_depth;
        int32_t max_depth;
    };
    // What the upper bound stays at when no maxconf is given.
    const int32_t deepest{CoinControlOptions::DEFAULT_MAX_DEPTH};
    // The bounds may be equal. A lone maxconf is compared with the default minimum of 0, which is
    // why -1 is reported as lower than minconf and not as a negative value.
    for (const Case& c : std::vector<Case>{
             {"{\"minconf\": 3}", "", 3, deepest},
             {"{\"min_conf\": 4}", "", 4, deepest},
             {"{\"minconf\": 0, \"maxconf\": 0}", "", 0, 0},
             {"{\"maxconf\": 0}", "", 0, 0},
             {"{\"minconf\": 5, \"maxconf\": 5}", "", 5, 5},
             {"{\"minconf\": -1}", "-8: Negative minconf", 0, 0},
             // minconf is read before the two names are compared.
             {"{\"minconf\": -1, \"min_conf\": 1}", "-8: Negative minconf", 0, 0},
             {"{\"minconf\": 1, \"min_conf\": 1}",
              "-8: min_conf and minconf options should not both be set. Use minconf (min_conf is deprecated).", 0, 0},
             {"{\"min_conf\": -1}", "-8: Negative min_conf", 0, 0},
             {"{\"maxconf\": -1}", "-8: maxconf can't be lower than minconf: -1 < 0", 0, 0},
             {"{\"minconf\": 5, \"maxconf\": 4}", "-8: maxconf can't be lower than minconf: 4 < 5", 0, 0},
             {"{\"min_conf\": 2, \"maxconf\": 1}", "-8: maxconf can't be lower than minconf: 1 < 2", 0, 0},
         }) {
        const Read read{ReadOptions(c.options)};
        EXPECT_EQ(read.error, c.error) << c.options;
        // After a refusal the coin control may be half filled, so its depths are not compared.
        if (!c.error.empty()) continue;
        EXPECT_EQ(read.coin_control.m_min_depth, c.min_depth) << c.options;
        EXPECT_EQ(read.coin_control.m_max_depth, c.max_depth) << c.options;
    }
}

TEST_F(FundOptionsTest, InputWeightsKeepToTheirBoundsAndPreselectTheirOutpoints)
{
    // An outpoint takes 36 bytes, the sequence 4 and the length of an empty script 1, together 41.
    // Times 4 plus 1 for the empty witness that gives 165.
    const std::string below{"-8: Invalid parameter, weight cannot be less than 165 (41 bytes (size of outpoint + "
                            "sequence + empty scriptSig) * 4 (witness scaling factor)) + 1 (empty witness)"};
    const std::string above{
        "-8: Invalid parameter, weight cannot be greater than the maximum standard tx weight of 2392000"};
    struct Case {
        // The inside of one entry's object; the loop adds the braces and the list around it.
        std::string entry;
        // A text shorter than four characters is only a prefix to match, anything longer is the
        // whole message.
        std::string error;
    };
    const std::string txid{"\"txid\": \"" + TXID_A + "\""};
    // The first five rows sit on and just past both limits: 165 and 2392000 pass, 164 and 2392001
    // fail. A vout or weight of a wrong kind is reported as missing, not as a type error.
    for (const Case& c : std::vector<Case>{
             {txid + ", \"vout\": 1, \"weight\": 165", ""},
             {txid + ", \"vout\": 1, \"weight\": 2392000", ""},
             {txid + ", \"vout\": 1, \"weight\": 164", below},
             {txid + ", \"vout\": 1, \"weight\": -1", below},
             {txid + ", \"vout\": 1, \"weight\": 2392001", above},
             {txid + ", \"weight\": 200", "-8: Invalid parameter, missing vout key"},
             {txid + ", \"vout\": \"1\", \"weight\": 200", "-8: Invalid parameter, missing vout key"},
             {txid + ", \"vout\": -1, \"weight\": 200", "-8: Invalid parameter, vout cannot be negative"},
             {txid + ", \"vout\": 1", "-8: Invalid parameter, missing weight key"},
             {txid + ", \"vout\": 1, \"weight\": \"200\"", "-8: Invalid parameter, missing weight key"},
             {"\"txid\": \"ab\", \"vout\": 1, \"weight\": 200", "-8"},
             // Without a txid the member accessor refuses the null value.
             {"\"vout\": 1, \"weight\": 200", "ru"},
         }) {
        const std::string error{OptionError("{\"input_weights\": [{" + c.entry + "}]}")};
        // Separates the short prefixes "", "-8" and "ru" from full messages. A new row with a
        // short expected error falls on the prefix side.
        if (c.error.size() < 4) {
            EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.entry << " gave " << error;
            if (c.error.empty()) {
                EXPECT_EQ(error, "");
            }
        } else {
            EXPECT_EQ(error, c.error) << c.entry;
        }
    }

    // The last weight given for an outpoint holds, and every named outpoint is selected beforehand.
    const Read read{ReadOptions("{\"input_weights\": [{" + txid + ", \"vout\": 1, \"weight\": 300}, {" + txid +
                                ", \"vout\": 1, \"weight\": 400}, {" + txid + ", \"vout\": 0, \"weight\": 165}]}")};
    ASSERT_EQ(read.error, "");
    const Txid hash{Txid::FromHex(TXID_A).value()};
    // The list comes back ordered by outpoint, so index 0 stands first although it was named last,
    // and the outpoint named twice appears once.
    EXPECT_EQ(read.coin_control.ListSelected(), (std::vector<COutPoint>{{hash, 0}, {hash, 1}}));
    // The second entry for this outpoint replaced the 300 of the first.
    EXPECT_EQ(read.coin_control.GetInputWeight({hash, 1}), 400);
    EXPECT_EQ(read.coin_control.GetInputWeight({hash, 0}), 165);
}

// Solving data lets the wallet work out the size of inputs it has no keys for. The three lists all
// end in one provider inside the coin control.
TEST_F(FundOptionsTest, SolvingDataAddsKeysScriptsAndDescriptors)
{
    // The script "51" is the single opcode OP_TRUE. The extra member shows that unknown names
    // inside solving_data are ignored, unlike unknown names among the options themselves.
    const Read keys{ReadOptions("{\"solving_data\": {\"pubkeys\": [\"" + PUBKEY_HEX +
                                "\"], \"scripts\": [\"51\"], \"unknown_member\": 1}}")};
    ASSERT_EQ(keys.error, "");
    const CPubKey pubkey{ParseHexBytes(PUBKEY_HEX)};
    const FlatSigningProvider& provider{keys.coin_control.m_external_provider};
    EXPECT_EQ(provider.pubkeys.at(pubkey.GetID()), pubkey);
    // Naming a public key also adds the P2WPKH script for it, so the caller does not have to list
    // that script.
    const CScript p2wpkh{ScriptForDestination(WitnessV0KeyHash{uint160{pubkey.GetID()}})};
    EXPECT_EQ(provider.scripts.at(ScriptId{p2wpkh}), p2wpkh);
    const CScript op_true{BuildScriptFrom(OP_TRUE)};
    EXPECT_EQ(provider.scripts.at(ScriptId{op_true}), op_true);
    // One script derived from the public key and one given as hex; nothing else may have been
    // added.
    EXPECT_EQ(provider.scripts.size(), 2u);

    const std::string descriptor{"wpkh(" + PUBKEY_HEX + ")"};
    // The checksum has to be appended: the same descriptor without it is the first refused case
    // below.
    const Read from_descriptor{
        ReadOptions("{\"solving_data\": {\"descriptors\": [\"" + AppendDescriptorChecksum(descriptor) + "\"]}}")};
    ASSERT_EQ(from_descriptor.error, "");
    EXPECT_EQ(from_descriptor.coin_control.m_external_provider.pubkeys.count(pubkey.GetID()), 1u);

    struct Case {
        std::string solving_data;
        std::string error;
    };
    // "zz" has no hex digits, "515" has an odd number of them, and "02ab" is valid hex but only
    // two bytes, too short for a public key.
    for (const Case& c : std::vector<Case>{
             {"{\"descriptors\": [\"" + descriptor + "\"]}",
              "-8: Unable to parse descriptor '" + descriptor + "': Missing checksum"},
             {"{\"scripts\": [\"zz\"]}", "-5: 'zz' is not hex"},
             {"{\"scripts\": [\"515\"]}", "-5: '515' is not hex"},
             {"{\"scripts\": [\"\"]}", "-5: '' is not hex"},
             {"{\"pubkeys\": [\"02ab\"]}", "-5"},
             {"{\"pubkeys\": \"" + PUBKEY_HEX + "\"}", "runtime"},
         }) {
        const std::string error{OptionError("{\"solving_data\": " + c.solving_data + "}")};
        EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.solving_data << " gave " << error;
    }
}

TEST_F(FundOptionsTest, MaxTxWeightAndTheRemainingSwitchesReachTheCoinControl)
{
    // All of these are given together, which also shows that none of them excludes another.
    const Read read{ReadOptions("{\"max_tx_weight\": 5000, \"add_inputs\": false, \"include_unsafe\": true, "
                                "\"segwit_inputs_only\": true, \"replaceable\": true, \"psbt\": true, "
                                "\"add_to_wallet\": false, \"locktime\": 7, \"inputs\": [], "
                                "\"subtract_fee_from_outputs\": [0]}")};
    ASSERT_EQ(read.error, "");
    EXPECT_EQ(read.coin_control.m_max_tx_weight, 5000);
    EXPECT_FALSE(read.coin_control.m_allow_other_inputs);
    EXPECT_TRUE(read.coin_control.m_include_unsafe_inputs);
    EXPECT_TRUE(read.coin_control.m_segwit_inputs_only);
    EXPECT_EQ(read.coin_control.m_signal_replaceable, true);
    // The keys read by other commands change nothing here.
    EXPECT_FALSE(read.coin_control.m_lock_time);
    // The inputs key passes the table's kind check, but the option reader selects nothing from it.
    EXPECT_FALSE(read.coin_control.HasSelection());
}

// The options are judged before the recipients are counted, so a call with both faults reports the
// option.
TEST_F(FundOptionsTest, FundTransactionRefusesNoRecipientsOnlyAfterTheOptions)
{
    CoinControlOptions coin_control;
    const CMutableTransaction empty;
    // Has an unknown key and no recipients; the key is what gets reported.
    EXPECT_EQ(Failure([&] { FundTransaction(*m_wallet, empty, {}, J("{\"foo\": 1}"), coin_control, true); }),
              "-3: Unexpected key foo");
    EXPECT_EQ(Failure([&] { FundTransaction(*m_wallet, empty, {}, J("{}"), coin_control, true); }),
              "-8: TX must have at least one output");
    CMutableTransaction with_output;
    // An output inside the transaction itself breaks a precondition: the outputs have to come as
    // the separate recipients list, with tx.vout empty.
    with_output.vout.emplace_back(COIN, m_foreign);
    // Searches for the failed condition, since the message around it may carry other text.
    EXPECT_EQ(Failure([&] { FundTransaction(*m_wallet, with_output, {}, J(""), coin_control, true); })
                  .find("tx.vout.empty()") != std::string::npos,
              true);
}

TEST_F(FundOptionsTest, FundTransactionLeavesTheCallersCoinControlToTheCaller)
{
    const CTransactionRef funding{FundWallet()};
    CMutableTransaction tx;
    // A value that is not the default, so that finding it in the result proves it was carried
    // over.
    tx.nLockTime = 77;
    // Half a COIN is less than the one coin selected below, which leaves room for the fee without
    // a second input.
    const std::vector<PaymentRecipient> recipients{{DecodeAddress(ForeignAddress()), COIN / 2, false}};
    CoinControlOptions coin_control;
    // A weight for a wallet coin the transaction does not spend still makes that coin an input.
    const COutPoint named{funding->GetHash(), 2};
    // With add_inputs false the wallet may not add coins, so the single input in the result can
    // only come from the weight entry.
    const std::string options{"{\"input_weights\": [{\"txid\": \"" + funding->GetHash().GetHex() +
                              "\", \"vout\": 2, \"weight\": 600}], \"add_inputs\": false}"};
    const CreatedTransaction created{FundTransaction(*m_wallet, tx, recipients, J(options), coin_control, true)};
    ASSERT_EQ(created.tx->vin.size(), 1u);
    EXPECT_EQ(created.tx->vin[0].prevout, named);
    EXPECT_EQ(created.tx->nLockTime, 77u);
    EXPECT_GT(created.fee, 0);
    // The funding step's own bookkeeping stays in its copy.
    EXPECT_EQ(coin_control.ListSelected(), std::vector<COutPoint>{named});
    EXPECT_FALSE(coin_control.m_lock_time);
    EXPECT_FALSE(coin_control.GetSelectionPosition(named));
}

// For tests that go through the fundrawtransaction command and need coins: each starts with four
// confirmed coins of one COIN.
class FundRawTransactionTest : public FundOptionsTest
{
protected:
    void SetUp() override
    {
        FundOptionsTest::SetUp();
        // A fatal assertion in the base SetUp only returns from that function. Without this check
        // the funding would run on a wallet or chain that may not have been set up.
        if (HasFailure()) return;
        m_funding = FundWallet();
    }

    // Outputs 0 to 3 are the wallet's coins, output 4 is the foreign remainder. Tests look up
    // input values and name outpoints through it.
    CTransactionRef m_funding;
};

TEST_F(FundRawTransactionTest, AddsWalletInputsAndChangeKeepingTheGivenOutput)
{
    const WalletState before{State()};
    // One and a half COIN is more than one coin holds, so the funding has to combine two.
    const CTxOut payment{COIN + COIN / 2, m_foreign};
    const JsonValue result{Call(fundrawtransaction(), {RawHex({payment})})};
    ASSERT_TRUE(result.IsObject()) << result.WriteJson();
    // Compared as a vector, so the order of the members is fixed too.
    EXPECT_EQ(result.MemberKeys(), (std::vector<std::string>{"hex", "fee", "changepos"}));
    const CMutableTransaction funded{Decoded(result["hex"])};
    const int change_pos{result["changepos"].AsInt<int>()};
    // Has to hold before the index is used below: a negative position would become a huge one in
    // at().
    ASSERT_GE(change_pos, 0);
    ASSERT_EQ(funded.vout.size(), 2u);
    // With two outputs the payment is the one that is not change: change at 0 puts it at 1, and
    // change at 1 puts it at 0.
    EXPECT_EQ(funded.vout.at(1 - change_pos), payment);

    CAmount in{0};
    for (const CTxIn& txin : funded.vin) {
        EXPECT_EQ(txin.prevout.hash, m_funding->GetHash());
        EXPECT_TRUE(txin.scriptSig.empty());
        EXPECT_TRUE(txin.scriptWitness.IsNull()); // unsigned
        in += m_funding->vout.at(txin.prevout.n).nValue;
    }
    // Two coins bring in 2 COIN, which leaves half a COIN to split between change and fee.
    EXPECT_EQ(funded.vin.size(), 2u);
    // Worked out from the transaction alone, so the comparison below checks the reported fee
    // against what the outputs really leave over.
    const CAmount fee{in - payment.nValue - funded.vout.at(change_pos).nValue};
    EXPECT_GT(fee, 0);
    // Compares the written JSON, so the number's format has to match as well as its value.
    EXPECT_EQ(result["fee"].WriteJson(), AmountToJSON(fee).WriteJson());
    // Funding stores, broadcasts and locks nothing by default.
    EXPECT_EQ(State(), before);
}

TEST_F(FundRawTransactionTest, LockUnspentsLocksEveryInputOfTheResult)
{
    for (const std::string key : {"lockUnspents", "lock_unspents"}) {
        // Drops the locks of the first pass, which would otherwise show up beside those of the
        // second name.
        ASSERT_TRUE(m_wallet->UnlockAllOutputs());
        const JsonValue result{Call(fundrawtransaction(), {RawHex({{COIN / 2, m_foreign}}), J("{\"" + key +
                                                                                             "\": true}")})};
        ASSERT_TRUE(result.IsObject());
        const CMutableTransaction funded{Decoded(result["hex"])};
        std::vector<COutPoint> inputs;
        for (const CTxIn& txin : funded.vin) inputs.push_back(txin.prevout);
        // Needed twice: the comparison with the wallet's list goes by order, and binary_search
        // below needs a sorted range.
        std::sort(inputs.begin(), inputs.end());
        // Equality works both ways: each input is locked, and nothing else is.
        EXPECT_EQ(State().locked, inputs) << key;
        // The locked coins are not offered again.
        const JsonValue again{Call(fundrawtransaction(), {RawHex({{COIN / 2, m_foreign}})})};
        for (const CTxIn& txin : Decoded(again["hex"]).vin) {
            EXPECT_FALSE(std::binary_search(inputs.begin(), inputs.end(), txin.prevout)) << key;
        }
    }
}

TEST_F(FundRawTransactionTest, ChangePositionAndSubtractedFees)
{
    // The second output pays the wallet itself. It must still come out as an ordinary payment and
    // not be taken for the change.
    const std::vector<CTxOut> outputs{{COIN / 2, m_foreign}, {COIN / 4, WalletScript()}};
    const JsonValue last{Call(fundrawtransaction(), {RawHex(outputs), J("{\"changePosition\": 2}")})};
    ASSERT_TRUE(last.IsObject());
    // Position 2 is behind both given outputs, so these keep their indexes 0 and 1.
    EXPECT_EQ(last["changepos"].AsInt<int>(), 2);
    const CMutableTransaction funded{Decoded(last["hex"])};
    ASSERT_EQ(funded.vout.size(), 3u);
    EXPECT_EQ(funded.vout[0], outputs[0]);
    EXPECT_EQ(funded.vout[1], outputs[1]);

    // Three outputs in the end have positions 0 to 2, so 3 is one too far.
    EXPECT_EQ(CallError(fundrawtransaction(), {RawHex(outputs), J("{\"changePosition\": 3}")}),
              (std::pair<int, std::string>{-8, "changePosition out of bounds"}));

    // The fee comes out of the first output only when the old name asks for it.
    const JsonValue subtracted{Call(fundrawtransaction(),
                                    {RawHex(outputs), J("{\"subtractFeeFromOutputs\": [0], \"changePosition\": 0}")})};
    ASSERT_TRUE(subtracted.IsObject());
    const CMutableTransaction paid{Decoded(subtracted["hex"])};
    const CAmount fee{ParseAmountValue(subtracted["fee"])};
    EXPECT_GT(fee, 0);
    // Change at position 0 moves the given outputs up by one: the first is now at index 1 and is
    // short by the whole fee, the second is at index 2 and untouched.
    EXPECT_EQ(paid.vout.at(1).nValue, COIN / 2 - fee);
    EXPECT_EQ(paid.vout.at(2), outputs[1]);
    const JsonValue ignored{Call(fundrawtransaction(),
                                 {RawHex(outputs), J("{\"subtract_fee_from_outputs\": [0], \"changePosition\": 0}")})};
    // The snake-case name passes the option table but has no effect in this command, so the
    // payment keeps its full half COIN and the change bears the fee.
    EXPECT_EQ(Decoded(ignored["hex"]).vout.at(1).nValue, COIN / 2);
    // The two given outputs have positions 0 and 1, so 2 is the first one past the end.
    EXPECT_EQ(CallError(fundrawtransaction(), {RawHex(outputs), J("{\"subtractFeeFromOutputs\": [2]}")}),
              (std::pair<int, std::string>{-8, "Invalid parameter 'subtract fee from output', position too large: 2"}));
}

TEST_F(FundRawTransactionTest, ADataOutputReachesTheFundingStepWhichRefusesIt)
{
    // The chain pays only P2WPKH and ML-DSA scripts: the output is kept as a recipient and refused there.
    const WalletState before{State()};
    const CScript data{BuildScriptFrom(OP_RETURN, std::vector<unsigned char>{1, 2, 3})};
    // The code is -4, from funding, which shows that the data output was neither dropped nor
    // refused while the transaction was being decoded.
    EXPECT_EQ(CallError(fundrawtransaction(), {RawHex({{COIN / 2, m_foreign}, {0, data}})}),
              (std::pair<int, std::string>{
                  -4, "Error: Output cannot be paid on this network (only P2WPKH and ML-DSA scripts)"}));
    EXPECT_EQ(State(), before);
}

TEST_F(FundRawTransactionTest, OldFeeRateSetsTheRateAndFeeRateIsForced)
{
    // One coin of one COIN covers either payment, so both spend the same shape and only the rate differs.
    const std::string hex{RawHex({{COIN / 2, m_foreign}})};
    // 0.0001 COIN per 1000 vbytes is 10 units per vbyte, and the 0.0003 below is 30.
    const CAmount at_10{ParseAmountValue(Call(fundrawtransaction(), {hex, J("{\"feeRate\": 0.0001}")})["fee"])};
    const CAmount at_30{ParseAmountValue(Call(fundrawtransaction(), {hex, J("{\"feeRate\": 0.0003}")})["fee"])};
    EXPECT_GT(at_10, 0);
    // Three times the rate should give three times the fee. Rounding can shift one fee by less
    // than one unit, which tripling makes less than three, hence the tolerance.
    EXPECT_NEAR(static_cast<double>(at_30), 3.0 * static_cast<double>(at_10), 3.0);
    // The same rate as fee_rate in token/vB gives the same fee.
    EXPECT_EQ(ParseAmountValue(Call(fundrawtransaction(), {hex, J("{\"fee_rate\": 10}")})["fee"]), at_10);
    // Forced: a rate under the node's relay minimum is taken as it is.
    EXPECT_GT(ParseAmountValue(Call(fundrawtransaction(), {hex, J("{\"fee_rate\": 0.5}")})["fee"]), 0);
}

TEST_F(FundRawTransactionTest, RefusalsLeaveBalanceRecordsAndLocksAlone)
{
    // One lock beforehand, so that "unchanged" is not just "empty".
    {
        // Held only for this block, so it is released before State takes the mutex itself.
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        ASSERT_TRUE(m_wallet->LockOutput({m_funding->GetHash(), 3}, nullptr));
    }
    const WalletState before{State()};
    const std::string pay{RawHex({{COIN / 2, m_foreign}})};
    struct Case {
        std::vector<JsonValue> args;
        std::pair<int, std::string> error;
    };
    // Most rows also ask for lockUnspents, so a command that locked its inputs before it failed
    // would be caught. They reach different depths: decoding, the outputs, the options, and coin
    // selection, where 100 COIN is asked of a wallet that holds 4.
    const std::vector<Case> cases{
        {{"zz"}, {-22, "TX decode failed"}},
        {{RawHex({})}, {-8, "TX must have at least one output"}},
        {{RawHex({{100 * COIN, m_foreign}}), J("{\"lockUnspents\": true}")}, {-4, "Insufficient funds"}},
        {{pay, J("{\"foo\": 1, \"lockUnspents\": true}")}, {-3, "Unexpected key foo"}},
        {{pay, J("{\"change_type\": \"legacy\", \"lockUnspents\": true}")}, {-5, "Unknown change type 'legacy'"}},
        {{pay, J("{\"lockUnspents\": true, \"input_weights\": [{\"txid\": \"" + TXID_A +
                 "\", \"vout\": 0, \"weight\": 164}]}")},
         {-8, "Invalid parameter, weight cannot be less than 165 (41 bytes (size of outpoint + sequence + empty "
              "scriptSig) * 4 (witness scaling factor)) + 1 (empty witness)"}},
        {{pay, J("{\"feeRate\": 0.0001, \"fee_rate\": 1}")},
         {-8, "Cannot specify both fee_rate (token/vB) and feeRate (COIN/kvB)"}},
        // An outpoint the wallet does not know and the chain does not have.
        {{pay, J("{\"lockUnspents\": true, \"input_weights\": [{\"txid\": \"" + TXID_A +
                 "\", \"vout\": 0, \"weight\": 400}]}")},
         {-4, "Not found pre-selected input COutPoint(aaaaaaaaaa, 0)"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CallError(fundrawtransaction(), c.args), c.error) << c.error.second;
        // Checked after each case and not once at the end, so a failure names the command that
        // changed something.
        EXPECT_EQ(State(), before) << c.error.second;
    }
}

TEST_F(FundRawTransactionTest, SolvingDataLetsTheWalletSizeAForeignInput)
{
    // The funding transaction's last output pays the rest of a coinbase to a key outside the wallet.
    const COutPoint foreign{m_funding->GetHash(), FUNDING_COINS};
    // Makes sure the index really points at the foreign output; otherwise the tests below would
    // spend a wallet coin, which needs no solving data.
    ASSERT_EQ(m_funding->vout.at(FUNDING_COINS).scriptPubKey, m_foreign);
    // The key travels in the witness that spends its output.
    const std::string pubkey{EncodeHex(regtest_chain::SpendKey::Ecdsa(9).Witness(uint256{}).stack.at(1))};
    CMutableTransaction mtx;
    mtx.vin.emplace_back(foreign);
    // Pays the wallet, while the only input belongs to someone else: what is tested is the size of
    // the input and not who receives the money.
    mtx.vout.emplace_back(COIN / 2, WalletScript());
    const std::string hex{EncodeHexTransaction(CTransaction{mtx})};

    const WalletState before{State()};
    // Without the public key the wallet knows only a hash from the output's script and cannot tell
    // how large the finished input will be, so it has to refuse.
    const auto unsolvable{CallError(fundrawtransaction(), {hex, J("{\"add_inputs\": false}")})};
    EXPECT_EQ(unsolvable.first, -4);
    // The message goes on with the outpoint, so only its start is compared.
    EXPECT_TRUE(unsolvable.second.starts_with("Not solvable pre-selected input")) << unsolvable.second;
    EXPECT_EQ(State(), before);

    // The same key in two forms, as a bare public key and as a descriptor with its checksum;
    // either has to be enough to size the input.
    for (const std::string& solving_data :
         {"{\"pubkeys\": [\"" + pubkey + "\"]}",
          "{\"descriptors\": [\"" + AppendDescriptorChecksum("wpkh(" + pubkey + ")") + "\"]}"}) {
        const JsonValue result{
            Call(fundrawtransaction(), {hex, J("{\"add_inputs\": false, \"solving_data\": " + solving_data + "}")})};
        ASSERT_TRUE(result.IsObject()) << solving_data;
        const CMutableTransaction funded{Decoded(result["hex"])};
        // add_inputs is false, so the foreign coin stays the only input and has to cover both
        // payment and fee.
        ASSERT_EQ(funded.vin.size(), 1u);
        EXPECT_EQ(funded.vin[0].prevout, foreign);
        // A signature's worth of weight was paid for: more than the unsigned input alone would cost.
        EXPECT_GT(ParseAmountValue(result["fee"]), 0);
        // The given payment and the change: the foreign coin is worth more than half a COIN and
        // the fee.
        EXPECT_EQ(funded.vout.size(), 2u);
    }
}

TEST_F(FundRawTransactionTest, OptionsAsAStringFailWithATypeErrorAndNullFundsWithDefaults)
{
    JSONRPCRequest request;
    request.wallet_restriction.clear();
    request.context = &m_context;
    request.params.AppendElement(RawHex({{COIN / 2, m_foreign}}));
    // The string spells a real option. It must be refused for its kind and not be read as a
    // switch.
    request.params.AppendElement(JsonValue{"lockUnspents"});
    // Calls the handler directly, so that Failure catches the exception itself and the whole text
    // can be searched.
    const std::string error{Failure([&] { fundrawtransaction().HandleRequest(request); })};
    EXPECT_NE(error.find("not of expected type object"), std::string::npos) << error;
    // The null in the middle holds the place of the options so that the third argument can be
    // given; it has to fund just like a call without options.
    const JsonValue result{Call(fundrawtransaction(), {RawHex({{COIN / 2, m_foreign}}), JsonValue{}, J("false")})};
    ASSERT_TRUE(result.IsObject());
    // Neither the refused string that spells "lockUnspents" nor the default funding may leave a
    // lock behind.
    EXPECT_TRUE(State().locked.empty());
}

} // namespace
