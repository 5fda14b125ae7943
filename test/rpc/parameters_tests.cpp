/*
 * Exercises the parsers that turn JSON-RPC arguments into typed values: amounts, fee rates,
 * targets, verbosity, hashes, hex, public keys, ranges, transactions and sighash names. Two kinds
 * of failure are kept apart. A bad value is thrown as a JSON error object, which ErrorOf catches
 * and splits into code and message, while several parsers let a wrong JSON kind escape as
 * JsonValue::type_error, tested with EXPECT_THROW. Accepted values sit right at the limits, next
 * to refused ones just past them.
 */
#include <rpc/parameters.h>

#include <consensus/amount.h>
#include <core_io.h>
#include <crypto/hex_base.h>
#include <primitives/transaction.h>
#include <rpc/request.h>
#include <streams.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace rpc_parameters_tests {

struct RpcFailure {
    int code;
    std::string message;
};

/** The code and message of the JSON-RPC error object that f throws; a test failure when it throws none. */
RpcFailure ErrorOf(const std::function<void()>& f)
{
    // Catches just the thrown JSON object. An exception of an unrelated type, such as a standard
    // library one, passes through and fails the calling test.
    try {
        f();
    } catch (const JsonValue& error) {
        return {error["code"].AsInt<int>(), error["message"].get_str()};
    }
    ADD_FAILURE() << "no JSON-RPC error thrown";
    // ADD_FAILURE doesn't end the function, so a value is still needed; code 0 with an empty
    // message then fails the caller's comparisons too.
    return {0, ""};
}

// Builds the number from its text, so spellings such as 1e-8 or 1.00000000 reach the parser as
// written, without a detour through a double.
JsonValue Num(const std::string& text) { return JsonValue{JsonValue::Number, text}; }

JsonValue Json(const std::string& text)
{
    JsonValue v;
    // A parse failure is recorded with the offending text, but the test goes on with whatever v
    // holds.
    EXPECT_TRUE(v.ParseJson(text)) << text;
    return v;
}

TEST(RpcParametersTest, Amounts)
{
    // Eight decimals is the default scale, so the last decimal place is one base unit; strings and
    // numbers are read alike.
    EXPECT_EQ(ParseAmountValue(JsonValue{"0.00000001"}), 1);
    EXPECT_EQ(ParseAmountValue(Num("0.00000001")), 1);
    EXPECT_EQ(ParseAmountValue(Num("1e-8")), 1);
    // The maximum itself is allowed. The table below refuses 21000000.00000001, which is one unit
    // more.
    EXPECT_EQ(ParseAmountValue(Num("21000000")), MAX_MONEY);
    EXPECT_EQ(ParseAmountValue(JsonValue{"1.5"}, 3), 1500) << "another unit's count of decimals";

    struct Case {
        JsonValue value;
        int code;
        const char* message;
    };
    // Text that can't be read at this scale, including a ninth decimal or a leading space, is
    // "Invalid amount". Text that reads well but falls below zero or above the maximum is "Amount
    // out of range". Other JSON kinds get a third message, and all share code -3.
    for (const Case& c : {Case{JsonValue{"0.000000001"}, -3, "Invalid amount"}, Case{Num("0.000000001"), -3, "Invalid amount"},
                          Case{JsonValue{"abc"}, -3, "Invalid amount"}, Case{JsonValue{" 1"}, -3, "Invalid amount"},
                          Case{Num("-1"), -3, "Amount out of range"},
                          Case{JsonValue{"21000000.00000001"}, -3, "Amount out of range"},
                          Case{JsonValue{true}, -3, "Amount is not a number or string"},
                          Case{JsonValue{}, -3, "Amount is not a number or string"},
                          Case{JsonValue{JsonValue::Array}, -3, "Amount is not a number or string"}}) {
        const RpcFailure f = ErrorOf([&] { ParseAmountValue(c.value); });
        EXPECT_EQ(f.code, c.code) << c.value.WriteJson();
        EXPECT_EQ(f.message, c.message) << c.value.WriteJson();
    }
}

TEST(RpcParametersTest, FeeRates)
{
    // One unit below the ceiling of 100000000, the highest rate accepted.
    EXPECT_EQ(ParseFeeRateParam(Num("0.99999999")), CFeeRate{99999999});
    EXPECT_EQ(ParseFeeRateParam(JsonValue{"0.0001"}), CFeeRate{10000});
    for (const char* text : {"1", "1.00000000", "5"}) {
        const RpcFailure f = ErrorOf([&] { ParseFeeRateParam(Num(text)); });
        EXPECT_EQ(f.code, -8);
        EXPECT_EQ(f.message, "Fee rates larger than or equal to 1 COIN/kvB are not accepted");
    }
    // A negative rate is refused with the amount parser's own message, not the one about the
    // ceiling.
    EXPECT_EQ(ErrorOf([] { ParseFeeRateParam(Num("-0.1")); }).message, "Amount out of range");
}

TEST(RpcParametersTest, ConfirmationTargets)
{
    // Both ends are allowed: 1 and the given maximum of 1008, which also appears in the error
    // text.
    EXPECT_EQ(ParseConfTargetParam(Num("1"), 1008), 1);
    EXPECT_EQ(ParseConfTargetParam(Num("1008"), 1008), 1008);
    for (const char* text : {"0", "1009", "-1"}) {
        const RpcFailure f = ErrorOf([&] { ParseConfTargetParam(Num(text), 1008); });
        EXPECT_EQ(f.code, -8) << text;
        EXPECT_EQ(f.message, "Invalid conf_target, must be between 1 and 1008") << text;
    }
    // The string "5" is not converted to a number.
    EXPECT_THROW(ParseConfTargetParam(JsonValue{"5"}, 1008), JsonValue::type_error) << "kind errors pass through";
}

TEST(RpcParametersTest, Verbosity)
{
    // The second argument is the default and the third says whether booleans are allowed. True
    // maps to 1 and false to 0.
    EXPECT_EQ(ParseVerbosityParam(JsonValue{true}, 0, true), 1);
    // False gives 0 and not the default of 2; the default applies to null, as the next two lines
    // show.
    EXPECT_EQ(ParseVerbosityParam(JsonValue{false}, 2, true), 0);
    EXPECT_EQ(ParseVerbosityParam(JsonValue{}, 2, true), 2);
    EXPECT_EQ(ParseVerbosityParam(JsonValue{}, 3, false), 3);
    EXPECT_EQ(ParseVerbosityParam(Num("2"), 0, false), 2);
    // With booleans disallowed the refusal is a JSON error with its own message, while a string,
    // below, is a type error.
    const RpcFailure f = ErrorOf([] { ParseVerbosityParam(JsonValue{true}, 0, false); });
    EXPECT_EQ(f.code, -3);
    EXPECT_EQ(f.message, "Verbosity was boolean but only integer allowed");
    EXPECT_THROW(ParseVerbosityParam(JsonValue{"1"}, 0, true), JsonValue::type_error);
}

TEST(RpcParametersTest, Hashes)
{
    const std::string hex = "00000000000000000000000000000000000000000000000000000000000000Ab";
    const uint256 hash = ParseHash256Param(JsonValue{hex}, "txid");
    EXPECT_EQ(hash.GetHex(), "00000000000000000000000000000000000000000000000000000000000000ab");
    // The hex text runs in the reverse of storage order, so its last two digits land in byte 0.
    // Upper-case digits are accepted and printed back in lower case.
    EXPECT_EQ(hash.data()[0], 0xab) << "display order: the last stored byte first";

    // Wrong in both length and digits. The length message wins, which fixes the order of the two
    // checks.
    const std::string not_hex_63(63, 'z');
    RpcFailure f = ErrorOf([&] { ParseHash256Param(JsonValue{not_hex_63}, "txid"); });
    EXPECT_EQ(f.code, -8);
    EXPECT_EQ(f.message, "txid must be of length 64 (not 63, for '" + not_hex_63 + "')");
    // Exactly 64 characters with one bad digit, so the length check passes and the digit check has
    // to refuse it.
    const std::string with_g = std::string(63, '0') + "g";
    f = ErrorOf([&] { ParseHash256Param(JsonValue{with_g}, "blockhash"); });
    EXPECT_EQ(f.code, -8);
    EXPECT_EQ(f.message, "blockhash must be hexadecimal string (not '" + with_g + "')");
    EXPECT_EQ(ErrorOf([] { ParseHash256Param(JsonValue{""}, "txid"); }).message,
              "txid must be of length 64 (not 0, for '')");
    EXPECT_THROW(ParseHash256Param(Num("5"), "txid"), JsonValue::type_error);

    JsonValue object{JsonValue::Object};
    object.PutMember("txid", JsonValue{hex});
    // The member form looks up the value by name and uses that name in its messages, as the
    // "short" case shows.
    EXPECT_EQ(ParseHash256Member(object, "txid"), hash);
    object.PutMember("short", JsonValue{"ab"});
    EXPECT_EQ(ErrorOf([&] { ParseHash256Member(object, "short"); }).message, "short must be of length 64 (not 2, for 'ab')");
    EXPECT_THROW(ParseHash256Member(object, "missing"), JsonValue::type_error) << "a missing member reads as null";
}

TEST(RpcParametersTest, HashesInUrlPaths)
{
    const std::string hex(64, 'f');
    // This variant reports failure through an empty result instead of throwing, so the caller
    // chooses the response.
    ASSERT_TRUE(ParseHash256Text(hex));
    EXPECT_EQ(ParseHash256Text(hex)->GetHex(), hex);
    // The 0x and trailing space samples are 64 characters long, so length alone wouldn't refuse
    // them.
    for (const std::string& bad : {std::string(63, 'f'), std::string(65, 'f'), "0x" + std::string(62, 'f'),
                                   std::string(63, 'f') + " ", std::string{}}) {
        EXPECT_FALSE(ParseHash256Text(bad)) << bad;
    }
}

TEST(RpcParametersTest, HexBytes)
{
    EXPECT_EQ(ParseHexParam(JsonValue{"0a0B"}, "data"), (std::vector<unsigned char>{0x0a, 0x0b}));
    struct Case {
        JsonValue value;
        const char* message;
    };
    // A number is treated like an empty string and gets the hex message, unlike the hash parser,
    // which throws a type error. Empty text, an odd digit count, a 0x prefix and inner spaces are
    // refused too.
    for (const Case& c : {Case{Num("5"), "data must be hexadecimal string (not '')"},
                          Case{JsonValue{""}, "data must be hexadecimal string (not '')"},
                          Case{JsonValue{"abc"}, "data must be hexadecimal string (not 'abc')"},
                          Case{JsonValue{"0x00"}, "data must be hexadecimal string (not '0x00')"},
                          Case{JsonValue{"00 11"}, "data must be hexadecimal string (not '00 11')"}}) {
        const RpcFailure f = ErrorOf([&] { ParseHexParam(c.value, "data"); });
        EXPECT_EQ(f.code, -8);
        EXPECT_EQ(f.message, c.message);
    }
    const JsonValue object = Json(R"({"script": "51"})");
    EXPECT_EQ(ParseHexMember(object, "script"), (std::vector<unsigned char>{0x51}));
    // A missing member is reported the same way, as an empty string under the member's name.
    EXPECT_EQ(ErrorOf([&] { ParseHexMember(object, "redeem"); }).message, "redeem must be hexadecimal string (not '')");
}

TEST(RpcParametersTest, PublicKeysFromHex)
{
    const std::string g_compressed = "0279BE667EF9DCBBAC55A06295CE870B07029BFCDB2DCE28D959F2815B16F81798";
    const std::string g_uncompressed = "0479BE667EF9DCBBAC55A06295CE870B07029BFCDB2DCE28D959F2815B16F81798"
                                       "483ADA7726A3C4655DA4FBFC0E1108A8FD17B448A68554199C47D08FFB10D4B8";
    EXPECT_TRUE(HexToPublicKey(g_compressed).IsCompressed());
    EXPECT_EQ(HexToPublicKey(g_uncompressed).size(), 65u);

    // The tail is what follows the echoed input; the common start of the message is put together
    // at the comparison.
    struct Case {
        std::string hex;
        const char* tail;
    };
    // Checks run in the order hex, length, curve. Empty input already fails as hex, 2 and 34 bytes
    // fail on length, and the last row has a proper header and size but an x coordinate above the
    // field size.
    for (const Case& c : {Case{"zz", "\" must be a hex string"}, Case{"", "\" must be a hex string"},
                          Case{"02ab", "\" must have a length of either 33 or 65 bytes"},
                          Case{g_compressed + "00", "\" must have a length of either 33 or 65 bytes"},
                          // 66 digits that start with 04: the length passes, the header does not match it.
                          Case{"04" + g_compressed.substr(2), "\" must be cryptographically valid."},
                          Case{"03" + std::string(64, 'f'), "\" must be cryptographically valid."}}) {
        const RpcFailure f = ErrorOf([&] { HexToPublicKey(c.hex); });
        EXPECT_EQ(f.code, -5);
        EXPECT_EQ(f.message, "Pubkey \"" + c.hex + c.tail);
    }
}

TEST(RpcParametersTest, DescriptorRanges)
{
    using Range = std::pair<int64_t, int64_t>;
    // A single number is the end of a range that begins at 0.
    EXPECT_EQ(ParseDescriptorRangeParam(Num("5")), (Range{0, 5}));
    EXPECT_EQ(ParseDescriptorRangeParam(Json("[5, 5]")), (Range{5, 5}));
    // Both ends count, so this is 1000000 positions, the largest width accepted; [0, 1000000] is
    // one too many.
    EXPECT_EQ(ParseDescriptorRangeParam(Json("[0, 999999]")), (Range{0, 999999}));
    // The width is limited separately from the end, which may go up to 2147483647, the largest
    // signed 32-bit value. This range is high but just 648 positions wide.
    EXPECT_EQ(ParseDescriptorRangeParam(Json("[2147483000, 2147483647]")), (Range{2147483000, 2147483647}));
    struct Case {
        std::string json;
        const char* message;
    };
    // A lone number is checked as an end: 1000000 is too wide, and -1 gets the "too high" text
    // rather than the one about begin and end. Arrays of one or three elements, strings and
    // objects share the message about form.
    for (const Case& c : {Case{"[0, 1000000]", "Range is too large"}, Case{"1000000", "Range is too large"},
                          Case{"-1", "End of range is too high"}, Case{"2147483648", "End of range is too high"},
                          Case{"[-1, 5]", "Range should be greater or equal than 0"},
                          Case{"[6, 5]", "Range specified as [begin,end] must not have begin after end"},
                          Case{"[1, 2, 3]", "Range must be specified as end or as [begin,end]"},
                          Case{"[1]", "Range must be specified as end or as [begin,end]"},
                          Case{"\"5\"", "Range must be specified as end or as [begin,end]"},
                          Case{"{}", "Range must be specified as end or as [begin,end]"}}) {
        const RpcFailure f = ErrorOf([&] { ParseDescriptorRangeParam(Json(c.json)); });
        EXPECT_EQ(f.code, -8) << c.json;
        EXPECT_EQ(f.message, c.message) << c.json;
    }
}

// Serializes with witness data allowed, so the extended form appears when an input has a witness.
// The stream holds std::byte, hence the cast for the hex encoder.
std::string TxHex(const CMutableTransaction& tx)
{
    DataStream s;
    s << TX_PARAMS_WITNESS(tx);
    return EncodeHex(std::span{reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

TEST(RpcParametersTest, PreviousTransactions)
{
    EXPECT_TRUE(DecodePrevTxsParam(JsonValue{JsonValue::Array}).empty());

    CMutableTransaction a;
    a.vin.emplace_back(Txid{}, 1);
    // The witness puts a into the extended form, while b, without one, is written in the basic
    // form. The decoder has to read both.
    a.vin[0].scriptWitness.stack = {{0x01}};
    a.vout.emplace_back(COIN, CScript());
    CMutableTransaction b = a;
    b.vin[0].scriptWitness.stack.clear();
    // The txid leaves out witness data, so without a different lock time a and b would have the
    // same txid.
    b.nLockTime = 3;
    JsonValue list{JsonValue::Array};
    list.AppendElement(TxHex(a));
    list.AppendElement(TxHex(b));
    const std::vector<CTransactionRef> txs = DecodePrevTxsParam(list);
    ASSERT_EQ(txs.size(), 2u);
    // The wtxid covers the witness, so this comparison also shows that the witness survived
    // decoding.
    EXPECT_EQ(txs[0]->GetWtxid(), CTransaction{a}.GetWtxid());
    EXPECT_EQ(txs[1]->GetHash(), CTransaction{b}.GetHash());

    // Without inputs the extended form takes the output count as a flag, and only the extended form is tried.
    CMutableTransaction no_inputs;
    // This serializes with input count 00 and output count 01, the same two bytes as the marker
    // and flag of the extended form.
    no_inputs.vout.emplace_back(COIN, CScript());
    JsonValue bad{JsonValue::Array};
    // A valid first element doesn't help: the call fails as a whole, and the message quotes the
    // hex of the element that failed.
    bad.AppendElement(TxHex(a));
    bad.AppendElement(TxHex(no_inputs));
    const RpcFailure f = ErrorOf([&] { DecodePrevTxsParam(bad); });
    EXPECT_EQ(f.code, -22);
    EXPECT_EQ(f.message, "TX decode failed: " + TxHex(no_inputs) + " Make sure the prev tx has at least one input.");
    EXPECT_THROW(DecodePrevTxsParam(JsonValue{"00"}), JsonValue::type_error);
}

TEST(RpcParametersTest, SighashNames)
{
    // Null means that no type was given and yields 0, not the value of ALL.
    EXPECT_EQ(ParseSighashParam(JsonValue{}), 0);
    // The names combine as bits: ALL is 0x01 and UNIFIED adds 0x20, giving 0x21. ANYONECANPAY adds
    // 0x80, giving 0xa1.
    EXPECT_EQ(ParseSighashParam(JsonValue{"ALL|UNIFIED"}), 0x21);
    EXPECT_EQ(ParseSighashParam(JsonValue{"ALL|ANYONECANPAY|UNIFIED"}), 0xa1);
    // Names are case-sensitive, so "all" is refused although "ALL" would be a known part.
    const RpcFailure f = ErrorOf([] { ParseSighashParam(JsonValue{"all"}); });
    EXPECT_EQ(f.code, -8);
    EXPECT_EQ(f.message, "'all' is not a valid sighash parameter.");
    EXPECT_THROW(ParseSighashParam(Num("1")), JsonValue::type_error);
}

} // namespace rpc_parameters_tests
