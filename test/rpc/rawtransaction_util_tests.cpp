#include <rpc/rawtransaction_util.h>

#include <addresstype.h>
#include <coins.h>
#include <common/system.h>
#include <core_io.h>
#include <crypto/hex_base.h>
#include <key.h>
#include <key_io.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <script/signingprovider.h>
#include <util/strencodings.h>
#include <util/translation.h>

#include <rpc/rpc_test_util.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace rawtransaction_util_tests {

using rpc_test::Json;
using rpc_test::ThrownCodeAndMessage;

const std::string TXID_A(64, 'a');
const std::string TXID_B(64, 'b');

CKey KeyOf(unsigned char n)
{
    CKey key;
    key.SetSecretBytes(std::vector<unsigned char>(32, n), true);
    return key;
}

/** The regtest address of the version-0 key hash of key n. */
std::string AddressOf(unsigned char n) { return EncodeAddress(WitnessV0KeyHash{PKHashOfPubKey(KeyOf(n).ComputePubKey())}); }

std::vector<uint32_t> Sequences(const CMutableTransaction& tx)
{
    std::vector<uint32_t> sequences;
    for (const CTxIn& in : tx.vin) sequences.push_back(in.nSequence);
    return sequences;
}

std::string InputsJson(const std::string& extra = "")
{
    return "[{\"txid\":\"" + TXID_A + "\",\"vout\":0" + extra + "},{\"txid\":\"" + TXID_B + "\",\"vout\":1" + extra +
           "}]";
}

TEST(RawTransactionTest, DefaultSequencesFollowTheReplaceableChoiceAndLockTime)
{
    struct Row {
        const char* locktime;
        std::optional<bool> replaceable;
        uint32_t sequence;
    };
    const Row rows[] = {
        {"null", std::nullopt, 4294967293}, {"0", std::nullopt, 4294967293}, {"500000", true, 4294967293},
        {"0", false, 4294967295},           {"null", false, 4294967295},     {"500000", false, 4294967294},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string{row.locktime} + " " + (row.replaceable ? (*row.replaceable ? "true" : "false") : "absent"));
        const CMutableTransaction tx = BuildRawTransaction(Json(InputsJson()), Json("{}"), Json(row.locktime), row.replaceable);
        EXPECT_EQ(Sequences(tx), (std::vector<uint32_t>{row.sequence, row.sequence}));
        EXPECT_EQ(tx.version, 2u);
        EXPECT_EQ(tx.vin[1].prevout, (COutPoint{Txid::FromUint256(*uint256::FromHex(TXID_B)), 1}));
        EXPECT_TRUE(tx.vin[0].scriptSig.empty() && tx.vin[0].scriptWitness.IsNull());
    }
    EXPECT_EQ(BuildRawTransaction(Json(InputsJson()), Json("{}"), Json("4294967295"), std::nullopt).nLockTime, 4294967295u);
}

TEST(RawTransactionTest, ExplicitSequencesAndTheReplaceableCheck)
{
    const std::string contradiction = "-8 Invalid parameter combination: Sequence number(s) contradict replaceable option";
    EXPECT_EQ(ThrownCodeAndMessage([] {
                  BuildRawTransaction(Json(InputsJson(",\"sequence\":4294967294")), Json("{}"), Json("null"), true);
              }),
              contradiction);
    EXPECT_NO_THROW(BuildRawTransaction(Json("[]"), Json("{}"), Json("null"), true)) << "no inputs, nothing to contradict";
    EXPECT_NO_THROW(BuildRawTransaction(Json("null"), Json("{}"), Json("null"), true));
    // false is never tested against explicit sequences; a replaceable one is kept.
    const CMutableTransaction zero = BuildRawTransaction(Json(InputsJson(",\"sequence\":0")), Json("{}"), Json("null"), false);
    EXPECT_EQ(Sequences(zero), (std::vector<uint32_t>{0, 0}));
    // A sequence that is no number leaves the default.
    const CMutableTransaction text =
        BuildRawTransaction(Json(InputsJson(",\"sequence\":\"5\"")), Json("{}"), Json("null"), std::nullopt);
    EXPECT_EQ(Sequences(text), (std::vector<uint32_t>{4294967293, 4294967293}));
}


TEST(RawTransactionTest, InputAndLockTimeErrors)
{
    struct Row {
        const char* name;
        std::string inputs;
        const char* locktime;
        std::string error;
    };
    const std::string txid63(63, 'a');
    const Row rows[] = {
        {"lock time below 0, before a bad input", "[1]", "-1", "-8 Invalid parameter, locktime out of range"},
        {"lock time above 32 bits", InputsJson(), "4294967296", "-8 Invalid parameter, locktime out of range"},
        {"vout as a string", "[{\"txid\":\"" + TXID_A + "\",\"vout\":\"1\"}]", "null",
         "-8 Invalid parameter, missing vout key"},
        {"vout missing", "[{\"txid\":\"" + TXID_A + "\"}]", "null", "-8 Invalid parameter, missing vout key"},
        {"vout negative", "[{\"txid\":\"" + TXID_A + "\",\"vout\":-1}]", "null",
         "-8 Invalid parameter, vout cannot be negative"},
        {"txid of 63 digits", "[{\"txid\":\"" + txid63 + "\",\"vout\":0}]", "null",
         "-8 txid must be of length 64 (not 63, for '" + txid63 + "')"},
        {"txid not hex", "[{\"txid\":\"" + std::string(63, 'a') + "g\",\"vout\":0}]", "null",
         "-8 txid must be hexadecimal string (not '" + std::string(63, 'a') + "g')"},
        {"sequence negative", InputsJson(",\"sequence\":-1"), "null",
         "-8 Invalid parameter, sequence number is out of range"},
        {"sequence above 32 bits", InputsJson(",\"sequence\":4294967296"), "null",
         "-8 Invalid parameter, sequence number is out of range"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ThrownCodeAndMessage([&] { BuildRawTransaction(Json(row.inputs), Json("{}"), Json(row.locktime), std::nullopt); }),
                  row.error);
    }
    // Kind errors of the values pass through as they are.
    EXPECT_THROW(BuildRawTransaction(Json("{}"), Json("{}"), Json("null"), std::nullopt), JsonValue::type_error);
    EXPECT_THROW(BuildRawTransaction(Json("[1]"), Json("{}"), Json("null"), std::nullopt), JsonValue::type_error);
    EXPECT_THROW(BuildRawTransaction(Json("[{\"vout\":0}]"), Json("{}"), Json("null"), std::nullopt), JsonValue::type_error);
}

TEST(RawTransactionTest, OutputsKeepTheirOrder)
{
    const std::string a = AddressOf(1);
    const std::string b = AddressOf(2);
    const CScript script_a = ScriptForDestination(DecodeAddress(a));
    const CScript script_b = ScriptForDestination(DecodeAddress(b));
    for (const std::string& outputs : {"{\"" + b + "\":0.5,\"data\":\"ab\",\"" + a + "\":\"1\"}",
                                       "[{\"" + b + "\":0.5},{\"data\":\"ab\"},{\"" + a + "\":\"1\"}]"}) {
        SCOPED_TRACE(outputs);
        const CMutableTransaction tx = BuildRawTransaction(Json("[]"), Json(outputs), Json("null"), std::nullopt);
        ASSERT_EQ(tx.vout.size(), 3u);
        EXPECT_EQ(tx.vout[0], (CTxOut{50000000, script_b}));
        EXPECT_EQ(tx.vout[1], (CTxOut{0, CScript{ParseHexBytes("6a01ab")}}));
        EXPECT_EQ(tx.vout[2], (CTxOut{100000000, script_a}));
    }
    // An amount of zero is no error here.
    EXPECT_EQ(ParseOutputsParam(Json("{\"" + a + "\":0}")).at(0).second, 0);
}

TEST(RawTransactionTest, DataOutputs)
{
    const auto data_script = [](const std::string& value) {
        const auto parsed = ParseOutputsParam(NormalizeOutputsParam(Json("{\"data\":" + value + "}")));
        EXPECT_EQ(parsed.size(), 1u);
        EXPECT_EQ(parsed[0].second, 0);
        return EncodeHex(ScriptForDestination(parsed[0].first));
    };
    EXPECT_EQ(data_script("1234"), "6a021234") << "a number's digits are read as hex";
    EXPECT_EQ(data_script("\"00FF\""), "6a0200ff");
    EXPECT_EQ(data_script("\"" + std::string(2 * 76, 'e') + "\""), "6a4c4c" + std::string(2 * 76, 'e'));
    EXPECT_EQ(data_script("\"" + std::string(2 * 256, 'e') + "\""), "6a4d0001" + std::string(2 * 256, 'e'));
    EXPECT_EQ(ThrownCodeAndMessage([] { ParseOutputsParam(Json("{\"data\":\"\"}")); }),
              "-8 Data must be hexadecimal string (not '')");
    EXPECT_EQ(ThrownCodeAndMessage([] { ParseOutputsParam(Json("{\"data\":\"abc\"}")); }),
              "-8 Data must be hexadecimal string (not 'abc')");
    EXPECT_EQ(ThrownCodeAndMessage([] { ParseOutputsParam(Json("{\"data\":true}")); }),
              "-8 Data must be hexadecimal string (not '')");
    EXPECT_EQ(ThrownCodeAndMessage([] {
                  BuildRawTransaction(Json("[]"), Json("[{\"data\":\"ab\"},{\"data\":\"cd\"}]"), Json("null"), std::nullopt);
              }),
              "-8 Invalid parameter, duplicate key: data");
    // "Data" in another case is an address, and not a valid one.
    EXPECT_EQ(ThrownCodeAndMessage([] { ParseOutputsParam(Json("{\"Data\":\"ab\"}")); }), "-3 Invalid amount");
}

TEST(RawTransactionTest, OutputErrors)
{
    const std::string a = AddressOf(1);
    const std::string witness_a = ToUpperAscii(a); // another text of the same destination
    struct Row {
        const char* name;
        std::string outputs;
        std::string error;
    };
    const Row rows[] = {
        {"null", "null", "-8 Invalid parameter, output argument must be non-null"},
        {"element not an object", "[1]", "-8 Invalid parameter, key-value pair not an object as expected"},
        {"element with two keys", "[{\"" + a + "\":1,\"data\":\"ab\"}]",
         "-8 Invalid parameter, key-value pair must contain exactly one key"},
        {"empty element", "[{}]", "-8 Invalid parameter, key-value pair must contain exactly one key"},
        {"bad address", "{\"nonsense\":1}", "-5 Invalid Vellnor address: nonsense"},
        {"bad amount before bad address", "{\"nonsense\":-1}", "-3 Amount out of range"},
        {"repeated address in an array", "[{\"" + a + "\":1},{\"" + a + "\":2}]",
         "-8 Invalid parameter, duplicated address: " + a},
        {"repeated address in an object", "{\"" + a + "\":1,\"" + witness_a + "\":2}",
         "-8 Invalid parameter, duplicated address: " + witness_a},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ThrownCodeAndMessage([&] { BuildRawTransaction(Json("[]"), Json(row.outputs), Json("null"), std::nullopt); }),
                  row.error);
    }
    EXPECT_THROW(NormalizeOutputsParam(Json("\"x\"")), JsonValue::type_error);
}

/** An output script paying to the key hash of key n. */
CScript KeyHashScript(unsigned char n) { return ScriptForDestination(DecodeAddress(AddressOf(n))); }

std::string PrevJson(const std::string& txid, int vout, const CScript& script, const std::string& extra = "")
{
    return "{\"txid\":\"" + txid + "\",\"vout\":" + std::to_string(vout) + ",\"scriptPubKey\":\"" + EncodeHex(script) +
           "\"" + extra + "}";
}

COutPoint OutpointOf(const std::string& txid, uint32_t vout) { return COutPoint{Txid::FromUint256(*uint256::FromHex(txid)), vout}; }

TEST(PrevOutputsTest, ElementsBecomeCoins)
{
    std::map<COutPoint, Coin> coins;
    const CScript script = KeyHashScript(1);
    ParsePrevOutputs(Json("[" + PrevJson(TXID_A, 0, script, ",\"amount\":0") + "," + PrevJson(TXID_B, 2, script) + "]"),
                     nullptr, coins);
    ASSERT_EQ(coins.size(), 2u);
    const Coin& given = coins.at(OutpointOf(TXID_A, 0));
    EXPECT_EQ(given.out, (CTxOut{0, script})) << "an amount of 0 is accepted";
    EXPECT_EQ(given.nHeight, 1u);
    EXPECT_FALSE(given.IsCoinBase());
    EXPECT_EQ(coins.at(OutpointOf(TXID_B, 2)).out.nValue, MAX_MONEY) << "no amount: the placeholder";

    // A known output with the same script is replaced, its amount included.
    ParsePrevOutputs(Json("[" + PrevJson(TXID_A, 0, script) + "]"), nullptr, coins);
    EXPECT_EQ(coins.at(OutpointOf(TXID_A, 0)).out.nValue, MAX_MONEY);
    // A spent coin may take another script.
    coins[OutpointOf(TXID_B, 2)].Clear();
    ParsePrevOutputs(Json("[" + PrevJson(TXID_B, 2, KeyHashScript(2), ",\"amount\":\"0.1\"") + "]"), nullptr, coins);
    EXPECT_EQ(coins.at(OutpointOf(TXID_B, 2)).out, (CTxOut{10000000, KeyHashScript(2)}));
    ParsePrevOutputs(Json("null"), nullptr, coins);
    EXPECT_EQ(coins.size(), 2u);
}

TEST(PrevOutputsTest, Errors)
{
    const CScript script = KeyHashScript(1);
    struct Row {
        const char* name;
        std::string prevtxs;
        std::string error;
    };
    const Row rows[] = {
        {"string element", "[\"x\"]", "-22 expected object with {\"txid'\",\"vout\",\"scriptPubKey\"}"},
        {"scriptPubKey reported first", "[{\"vout\":1}]", "-3 Missing scriptPubKey"},
        {"txid missing", "[{\"vout\":1,\"scriptPubKey\":\"51\"}]", "-3 Missing txid"},
        {"vout of another kind", "[{\"txid\":\"" + TXID_A + "\",\"vout\":\"1\",\"scriptPubKey\":\"51\"}]",
         "-3 JSON value of type string for field vout is not of expected type number"},
        {"vout negative", "[" + PrevJson(TXID_A, -1, script) + "]", "-22 vout cannot be negative"},
        {"script not hex", "[{\"txid\":\"" + TXID_A + "\",\"vout\":1,\"scriptPubKey\":\"5\"}]",
         "-8 scriptPubKey must be hexadecimal string (not '5')"},
        {"amount null", "[" + PrevJson(TXID_A, 0, script, ",\"amount\":null") + "]", "-3 Amount is not a number or string"},
        {"mismatch with a known coin", "[" + PrevJson(TXID_A, 0, KeyHashScript(2)) + "]",
         "-22 Previous output scriptPubKey mismatch:\n" + ScriptToAsm(script) + "\nvs:\n" + ScriptToAsm(KeyHashScript(2))},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::map<COutPoint, Coin> coins;
        coins.emplace(OutpointOf(TXID_A, 0), Coin{CTxOut{5, script}, 9, false});
        EXPECT_EQ(ThrownCodeAndMessage([&] { ParsePrevOutputs(Json(row.prevtxs), nullptr, coins); }), row.error);
    }
    std::map<COutPoint, Coin> coins;
    EXPECT_THROW(ParsePrevOutputs(Json("{}"), nullptr, coins), JsonValue::type_error);
    // Elements before a failing one stay added.
    EXPECT_ANY_THROW(ParsePrevOutputs(Json("[" + PrevJson(TXID_B, 0, script) + ",1]"), nullptr, coins));
    EXPECT_EQ(coins.count(OutpointOf(TXID_B, 0)), 1u);
}

CScript P2SH(const CScript& script) { return ScriptForDestination(ScriptHashOfScript(script)); }
CScript P2WSH(const CScript& script) { return ScriptForDestination(WitnessV0ScriptHashOfScript(script)); }

TEST(PrevOutputsTest, RedeemAndWitnessScripts)
{
    CScript inner;
    inner.AppendOpcode(OP_TRUE);
    inner.AppendOpcode(OP_NOP10);
    const std::string hex = EncodeHex(inner);
    ASSERT_NE(ToUpperAscii(hex), hex) << "letters in the hex";
    const CScript wrapper = P2WSH(inner);
    const auto run = [&](const CScript& spk, const std::string& extra, FlatSigningProvider& keystore) {
        std::map<COutPoint, Coin> coins;
        return ThrownCodeAndMessage([&] {
            ParsePrevOutputs(Json("[" + PrevJson(TXID_A, 0, spk, extra) + "]"), &keystore, coins);
            throw MakeJSONRPCError(JSONRPCErrorCode::MiscError, "accepted");
        });
    };
    struct Row {
        const char* name;
        CScript spk;
        std::string extra;
        std::string outcome;
    };
    const std::string upper = ToUpperAscii(hex);
    const Row rows[] = {
        {"witness script hash with only a redeem script", P2WSH(inner), ",\"redeemScript\":\"" + hex + "\"", "-1 accepted"},
        {"script hash with only a witness script", P2SH(inner), ",\"witnessScript\":\"" + hex + "\"", "-1 accepted"},
        {"script hash of the witness wrapper", P2SH(wrapper),
         ",\"redeemScript\":\"" + EncodeHex(wrapper) + "\",\"witnessScript\":\"" + hex + "\"", "-1 accepted"},
        {"the same texts", P2WSH(inner), ",\"redeemScript\":\"" + hex + "\",\"witnessScript\":\"" + hex + "\"",
         "-1 accepted"},
        {"upper against lower case", P2WSH(inner),
         ",\"redeemScript\":\"" + upper + "\",\"witnessScript\":\"" + hex + "\"",
         "-8 redeemScript does not correspond to witnessScript"},
        {"neither script", P2SH(inner), ",\"redeemScript\":null", "-8 Missing redeemScript/witnessScript"},
        {"script of another kind", P2SH(inner), ",\"redeemScript\":5",
         "-3 JSON value of type number for field redeemScript is not of expected type string"},
        {"wrong script", P2SH(inner), ",\"redeemScript\":\"51\"", "-8 redeemScript/witnessScript does not match scriptPubKey"},
        {"witness script hash of the wrapper", P2WSH(wrapper), ",\"witnessScript\":\"" + hex + "\"",
         "-8 redeemScript/witnessScript does not match scriptPubKey"},
        {"other kinds are not examined", KeyHashScript(1), ",\"redeemScript\":5", "-1 accepted"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FlatSigningProvider keystore;
        EXPECT_EQ(run(row.spk, row.extra, keystore), row.outcome);
    }
    FlatSigningProvider keystore;
    ASSERT_EQ(run(P2SH(inner), ",\"redeemScript\":\"" + hex + "\"", keystore), "-1 accepted");
    EXPECT_EQ(keystore.scripts.size(), 2u);
    EXPECT_EQ(keystore.scripts.at(ScriptId(inner)), inner);
    EXPECT_EQ(keystore.scripts.at(ScriptId(wrapper)), wrapper);
    // Without a key store the scripts are not looked at.
    std::map<COutPoint, Coin> coins;
    EXPECT_NO_THROW(ParsePrevOutputs(Json("[" + PrevJson(TXID_A, 0, P2SH(inner)) + "]"), nullptr, coins));
}

CMutableTransaction FourInputs()
{
    CMutableTransaction tx;
    for (uint32_t i = 0; i < 4; ++i) tx.vin.emplace_back(OutpointOf(TXID_A, i), CScript{}, 7 + i);
    tx.vin[1].scriptWitness.stack = {{0x01, 0x02}, {}};
    tx.vout.emplace_back(1000, KeyHashScript(1));
    return tx;
}

TEST(SignResultTest, MembersAndErrors)
{
    const CMutableTransaction tx = FourInputs();
    std::map<COutPoint, Coin> coins;
    for (uint32_t i = 0; i < 4; ++i) coins.emplace(OutpointOf(TXID_A, i), Coin{CTxOut{MAX_MONEY, KeyHashScript(2)}, 1, false});

    std::map<int, bilingual_str> errors{{1, bilingual_str::FromPlainText("Unable to sign input")}, {2, bilingual_str::FromPlainText("Input not found or already spent")}};
    JsonValue result = Json(R"({"errors":[{"old":1}]})");
    SignResultToJSON(tx, false, coins, errors, result, CAmount{3000});
    EXPECT_EQ(result.MemberKeys(), (std::vector<std::string>{"errors", "hex", "complete", "fee", "feerate"}));
    EXPECT_EQ(result["hex"].get_str(), EncodeHexTransaction(CTransaction{tx}));
    EXPECT_FALSE(result["complete"].AsBool());
    EXPECT_EQ(result["fee"].WriteJson(), "0.00002000");
    const int64_t vsize = (GetTransactionWeight(CTransaction{tx}) + 3) / 4;
    EXPECT_EQ(result["feerate"].WriteJson(), AmountToJSON(2000 * 1000 / vsize).WriteJson());
    ASSERT_EQ(result["errors"].Size(), 3u);
    EXPECT_EQ(result["errors"][0].WriteJson(),
              "{\"txid\":\"" + TXID_A + "\",\"vout\":1,\"witness\":[\"0102\",\"\"],\"scriptSig\":\"\",\"sequence\":8,"
              "\"error\":\"Unable to sign input\"}");
    EXPECT_EQ(result["errors"][1]["error"].get_str(), "Input not found or already spent");
    EXPECT_EQ(result["errors"][2].WriteJson(), R"({"old":1})") << "earlier entries follow the new ones";

    JsonValue no_total{JsonValue::Object};
    SignResultToJSON(tx, true, coins, {}, no_total);
    EXPECT_EQ(no_total.MemberKeys(), (std::vector<std::string>{"hex", "complete"}));

    JsonValue negative{JsonValue::Object};
    SignResultToJSON(tx, true, coins, {}, negative, CAmount{0});
    EXPECT_EQ(negative["fee"].WriteJson(), "-0.00001000");
    EXPECT_EQ(negative["feerate"].WriteJson().substr(0, 1), "-");

    // "Missing amount" anywhere fails the whole call, whatever came before it.
    errors[0] = bilingual_str::FromPlainText("Unable to sign input");
    errors[3] = bilingual_str::FromPlainText("Missing amount");
    JsonValue failed{JsonValue::Object};
    EXPECT_EQ(ThrownCodeAndMessage([&] { SignResultToJSON(tx, false, coins, errors, failed); }),
              "-3 Missing amount for " + coins.at(OutpointOf(TXID_A, 3)).out.ToString());
}

TEST(SignResultTest, SignsWithTheClientsKeysAndPreviousOutputs)
{
    const CKey key = KeyOf(5);
    FlatSigningProvider keystore;
    keystore.keys[key.ComputePubKey().GetID()] = key;
    keystore.pubkeys[key.ComputePubKey().GetID()] = key.ComputePubKey();
    const CScript spk = KeyHashScript(5);

    CMutableTransaction tx =
        BuildRawTransaction(Json("[{\"txid\":\"" + TXID_A + "\",\"vout\":0}]"), Json("{\"" + AddressOf(1) + "\":0.0009}"),
                            Json("null"), std::nullopt);
    std::map<COutPoint, Coin> coins;
    ParsePrevOutputs(Json("[" + PrevJson(TXID_A, 0, spk, ",\"amount\":0.001") + "]"), &keystore, coins);
    JsonValue result{JsonValue::Object};
    SignTransactionWithKeys(tx, keystore, coins, Json("null"), result);
    EXPECT_EQ(result.MemberKeys(), (std::vector<std::string>{"hex", "complete", "fee", "feerate"}));
    EXPECT_TRUE(result["complete"].AsBool());
    EXPECT_EQ(result["fee"].WriteJson(), "0.00010000");
    ASSERT_EQ(tx.vin[0].scriptWitness.stack.size(), 2u);
    EXPECT_EQ(result["hex"].get_str(), EncodeHexTransaction(CTransaction{tx}));

    // Without the amount the signature would commit to a wrong one.
    CMutableTransaction unsigned_tx =
        BuildRawTransaction(Json("[{\"txid\":\"" + TXID_A + "\",\"vout\":0}]"), Json("{\"" + AddressOf(1) + "\":0.0009}"),
                            Json("null"), std::nullopt);
    std::map<COutPoint, Coin> no_amount;
    ParsePrevOutputs(Json("[" + PrevJson(TXID_A, 0, spk) + "]"), &keystore, no_amount);
    JsonValue failed{JsonValue::Object};
    EXPECT_EQ(ThrownCodeAndMessage([&] { SignTransactionWithKeys(unsigned_tx, keystore, no_amount, Json("null"), failed); }),
              "-3 Missing amount for " + CTxOut(MAX_MONEY, spk).ToString());

    // A key the store does not hold leaves the input with an error entry.
    CMutableTransaction other = unsigned_tx;
    std::map<COutPoint, Coin> other_coins;
    ParsePrevOutputs(Json("[" + PrevJson(TXID_A, 0, KeyHashScript(6), ",\"amount\":0.001") + "]"), &keystore, other_coins);
    JsonValue incomplete{JsonValue::Object};
    SignTransactionWithKeys(other, keystore, other_coins, Json("\"ALL\""), incomplete);
    EXPECT_FALSE(incomplete["complete"].AsBool());
    ASSERT_EQ(incomplete["errors"].Size(), 1u);
    EXPECT_EQ(incomplete["errors"][0]["vout"].AsInt<int>(), 0);
    const auto bad_sighash = [&] { SignTransactionWithKeys(other, keystore, other_coins, Json("\"all\""), incomplete); };
    EXPECT_EQ(ThrownCodeAndMessage(bad_sighash), "-8 'all' is not a valid sighash parameter.");
}

} // namespace rawtransaction_util_tests
