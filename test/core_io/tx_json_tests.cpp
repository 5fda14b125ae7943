/*
 * Checks the JSON objects written for output scripts and for whole transactions, on the regtest
 * network. OneInOneOut builds a plain transaction that tests then alter, and UndoOf supplies the
 * spent coins from which the fee and the prevout objects come. Expected members are compared as
 * ordered lists of names, so adding, dropping or moving a member fails a test. Later tests cover
 * refused calls, which must leave the entry untouched where that is checked, and entries that hold
 * members before the transaction is written.
 */
#include <core_io.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>

#include <addresstype.h>
#include <chainparams.h>
#include <chainparamsbase.h>
#include <coins.h>
#include <consensus/amount.h>
#include <crypto/hex_base.h>
#include <key_io.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <undo.h>
#include <util/check.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tx_json_tests {

using Bytes = std::vector<uint8_t>;

/** The compressed generator point: a valid public key without the signing context. */
const char* const KEY_HEX = "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";

CScript ScriptOf(const std::string& hex) { return CScript{ParseHexBytes(hex)}; }

// Names come back in the order the object holds them, so comparing the list checks order and
// absence as well as presence.
std::vector<std::string> KeysOf(const JsonValue& object) { return object.MemberKeys(); }

// Address text depends on the selected network, so regtest is chosen once, before the first test
// of the suite runs. The selection is global state that the tests here rely on and do not change.
class TxJsonTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { SelectChainParams(NetworkType::Regtest); }
};

TEST_F(TxJsonTest, OutputScriptObjectMembers)
{
    // 0014 is version 0 with a push of 20 bytes. In the next script 21 pushes the 33-byte key and
    // ac is CHECKSIG; 6a in the last one is OP_RETURN.
    const CScript p2wpkh = ScriptOf("0014" + std::string(40, 'a'));
    const CScript bare_key = ScriptOf(std::string{"21"} + KEY_HEX + "ac");
    const CScript p2pkh = ScriptOf("76a914" + std::string(40, 'b') + "88ac");
    const CScript data = ScriptOf("6a021234");
    CTxDestination wpkh_dest;
    ASSERT_TRUE(DestinationFromScript(p2wpkh, wpkh_dest));

    // The two flags are passed to ScriptPubKeyToJSON; the names and type after them are the
    // expected result.
    struct Row {
        const char* name;
        CScript script;
        bool hex;
        bool address;
        std::vector<std::string> keys;
        const char* type;
    };
    // The address flag governs two members, since without it desc is missing too. A script that
    // has no address still gets a desc when the flag is set, as the bare key, null data and empty
    // script rows show.
    const Row rows[] = {
        {"key hash, all", p2wpkh, true, true, {"asm", "desc", "hex", "address", "type"}, "witness_v0_keyhash"},
        {"key hash, no address", p2wpkh, true, false, {"asm", "hex", "type"}, "witness_v0_keyhash"},
        {"key hash, no hex", p2wpkh, false, true, {"asm", "desc", "address", "type"}, "witness_v0_keyhash"},
        {"bare key has no address", bare_key, true, true, {"asm", "desc", "hex", "type"}, "pubkey"},
        {"legacy key hash", p2pkh, true, true, {"asm", "desc", "hex", "address", "type"}, "pubkeyhash"},
        {"null data", data, true, true, {"asm", "desc", "hex", "type"}, "nulldata"},
        {"empty script", CScript{}, true, true, {"asm", "desc", "hex", "type"}, "nonstandard"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        JsonValue out{JsonValue::Object};
        ScriptPubKeyToJSON(row.script, out, row.hex, row.address);
        EXPECT_EQ(KeysOf(out), row.keys);
        EXPECT_EQ(out["type"].get_str(), row.type);
        EXPECT_EQ(out["asm"].get_str(), ScriptToAsm(row.script));
        if (row.hex) {
            EXPECT_EQ(out["hex"].get_str(), EncodeHex(row.script));
        }
    }

    JsonValue out{JsonValue::Object};
    ScriptPubKeyToJSON(p2wpkh, out, true, true);
    EXPECT_EQ(out["address"].get_str(), EncodeAddress(wpkh_dest));
    EXPECT_EQ(DecodeAddress(out["address"].get_str()), wpkh_dest) << "the selected network's address";
    // With nothing known about the key, the descriptor is the address itself; it parses back to the same script.
    const std::string desc{out["desc"].get_str()};
    // The part from # on is the checksum, which is cut off here; the full text, checksum included,
    // goes to the parser below.
    EXPECT_EQ(desc.substr(0, desc.find('#')), "addr(" + out["address"].get_str() + ")");
    FlatSigningProvider keys;
    std::string error;
    const auto parsed{ParseDescriptors(desc, keys, error, /*require_checksum=*/true)};
    ASSERT_EQ(parsed.size(), 1u) << error;
    std::vector<CScript> scripts;
    // An addr() descriptor has no wildcard, so position 0 yields its single script.
    ASSERT_TRUE(parsed[0]->ExpandScripts(0, keys, scripts, keys));
    EXPECT_EQ(scripts, std::vector<CScript>{p2wpkh});
}

TEST_F(TxJsonTest, OutputScriptObjectKeepsEarlierMembersInPlace)
{
    JsonValue out{JsonValue::Object};
    out.AppendMember("value", 1);
    out.AppendMember("type", "stale");
    ScriptPubKeyToJSON(ScriptOf("6a"), out, true, false);
    // The existing type member keeps its second place and only its value changes, while new
    // members are appended. With the address flag off, neither desc nor address is added.
    EXPECT_EQ(KeysOf(out), (std::vector<std::string>{"value", "type", "asm", "hex"}));
    EXPECT_EQ(out["type"].get_str(), "nulldata");
    // The sighash form is never tried on output scripts.
    const std::string sig = "3006020101020101";
    JsonValue pushed{JsonValue::Object};
    // 09 pushes nine bytes: the eight of the signature and the hash type 01.
    const CScript signature_push = ScriptOf("09" + sig + "01");
    // Confirms first that this push does decode as a signature on request; otherwise the plain hex
    // expected below would prove nothing.
    ASSERT_EQ(ScriptToAsm(signature_push, true), sig + "[ALL]");
    ScriptPubKeyToJSON(signature_push, pushed, false, false);
    EXPECT_EQ(pushed["asm"].get_str(), sig + "01");
}

/** A transaction with one ordinary input and one output of 1000 base units. */
CMutableTransaction OneInOneOut()
{
    CMutableTransaction tx;
    uint256 prev;
    // A nonzero hash keeps the outpoint from being null, so that the input isn't taken for a
    // coinbase.
    prev.begin()[0] = 7;
    tx.vin.emplace_back(Txid::FromUint256(prev), 3, ScriptOf("0100"), 0xfffffffe);
    tx.vout.emplace_back(1000, ScriptOf("0014" + std::string(40, 'c')));
    tx.nLockTime = 17;
    return tx;
}

// Coins match inputs by position, so the values must follow the order of the inputs. Each coin
// pays to OP_1, has height 42 and is marked as coming from a coinbase.
CTxUndo UndoOf(const std::vector<CAmount>& values)
{
    CTxUndo undo;
    for (const CAmount value : values) undo.vprevout.emplace_back(CTxOut{value, ScriptOf("51")}, 42, true);
    return undo;
}

TEST_F(TxJsonTest, DetailedTransactionMembersInOrder)
{
    CMutableTransaction mtx = OneInOneOut();
    mtx.version = 0xffffffff;
    const CTransaction tx{mtx};
    uint256 block;
    block.begin()[31] = 0xab;
    JsonValue entry{JsonValue::Object};
    // The block hash is nonzero, which is what brings in the blockhash member; the null hash
    // passed further down leaves it out. No undo data is given, so there is no fee member.
    TxToUniv(tx, block, entry, /*include_hex=*/true);
    EXPECT_EQ(KeysOf(entry), (std::vector<std::string>{"txid", "hash", "version", "size", "vsize", "weight",
                                                       "locktime", "vin", "vout", "blockhash", "hex"}));
    EXPECT_EQ(entry["version"].WriteJson(), "4294967295") << "the version is unsigned";
    EXPECT_EQ(entry["txid"].get_str(), entry["hash"].get_str()) << "no witness";
    // Without a witness each byte weighs four units, so weight is four times the size and vsize
    // equals it.
    EXPECT_EQ(entry["weight"].AsInt<int64_t>(), 4 * entry["size"].AsInt<int64_t>());
    EXPECT_EQ(entry["vsize"].AsInt<int64_t>(), entry["size"].AsInt<int64_t>());
    EXPECT_EQ(entry["locktime"].AsInt<int>(), 17);
    EXPECT_EQ(entry["blockhash"].get_str(), block.GetHex());
    EXPECT_EQ(entry["hex"].get_str(), EncodeHexTransaction(tx));

    const JsonValue& in = entry["vin"][0];
    EXPECT_EQ(KeysOf(in), (std::vector<std::string>{"txid", "vout", "scriptSig", "sequence"}));
    EXPECT_EQ(in["vout"].AsInt<int>(), 3);
    EXPECT_EQ(in["scriptSig"].WriteJson(), R"({"asm":"0","hex":"0100"})");
    EXPECT_EQ(in["sequence"].WriteJson(), "4294967294");
    const JsonValue& out = entry["vout"][0];
    EXPECT_EQ(KeysOf(out), (std::vector<std::string>{"value", "n", "scriptPubKey"}));
    EXPECT_EQ(out["value"].WriteJson(), "0.00001000");
    EXPECT_EQ(out["scriptPubKey"]["type"].get_str(), "witness_v0_keyhash");
    EXPECT_TRUE(out["scriptPubKey"].HasKey("address"));

    JsonValue bare{JsonValue::Object};
    TxToUniv(tx, uint256{}, bare, /*include_hex=*/false);
    EXPECT_FALSE(bare.HasKey("blockhash"));
    EXPECT_FALSE(bare.HasKey("hex"));
}

TEST_F(TxJsonTest, CoinbaseOnlyWithOneNullInput)
{
    CMutableTransaction coinbase;
    // A default outpoint is null: an all-zero hash with index 0xffffffff.
    coinbase.vin.emplace_back(COutPoint{});
    coinbase.vin[0].scriptSig = ScriptOf("0101");
    coinbase.vin[0].scriptWitness.stack = {Bytes(32, 0), Bytes{}};
    coinbase.vout.emplace_back(50 * COIN, ScriptOf("51"));
    JsonValue entry{JsonValue::Object};
    TxToUniv(CTransaction{coinbase}, uint256{}, entry);
    const JsonValue& in = entry["vin"][0];
    EXPECT_EQ(KeysOf(in), (std::vector<std::string>{"coinbase", "txinwitness", "sequence"}));
    EXPECT_EQ(in["coinbase"].get_str(), "0101");
    EXPECT_EQ(in["txinwitness"].WriteJson(), "[\"" + std::string(64, '0') + "\",\"\"]");
    // Only the hash covers the witness, so the two ids differ once a stack is present.
    EXPECT_NE(entry["hash"].get_str(), entry["txid"].get_str());

    // A second input makes the null outpoint an ordinary one.
    coinbase.vin.push_back(OneInOneOut().vin[0]);
    JsonValue two{JsonValue::Object};
    TxToUniv(CTransaction{coinbase}, uint256{}, two);
    const JsonValue& first = two["vin"][0];
    EXPECT_EQ(KeysOf(first), (std::vector<std::string>{"txid", "vout", "scriptSig", "txinwitness", "sequence"}));
    EXPECT_EQ(first["txid"].get_str(), std::string(64, '0'));
    // The null index is written as an unsigned number, 0xffffffff, not as -1.
    EXPECT_EQ(first["vout"].WriteJson(), "4294967295");
}

TEST_F(TxJsonTest, VirtualSizeRoundsUp)
{
    CMutableTransaction mtx = OneInOneOut();
    // Even an empty item makes the witness count: 84 plain bytes weigh 336, and marker, flag, item
    // count and item length add 4, so the loop starts at 340 and adds 61 bytes. The item stays
    // below 253 bytes, so its length prefix doesn't grow and no step skips 401.
    mtx.vin[0].scriptWitness.stack = {Bytes{}};
    // Each witness byte adds one weight unit: grow the item until the weight is 401.
    while (GetTransactionWeight(CTransaction{mtx}) < 401) mtx.vin[0].scriptWitness.stack[0].push_back(1);
    const CTransaction tx{mtx};
    ASSERT_EQ(GetTransactionWeight(tx), 401);
    JsonValue entry{JsonValue::Object};
    TxToUniv(tx, uint256{}, entry);
    EXPECT_EQ(entry["weight"].AsInt<int>(), 401);
    // 401 / 4 is 100.25, which rounds up to 101.
    EXPECT_EQ(entry["vsize"].AsInt<int>(), 101);
}

TEST_F(TxJsonTest, UndoDataGivesFeeAndPrevouts)
{
    CMutableTransaction mtx = OneInOneOut();
    mtx.vin.push_back(mtx.vin[0]);
    mtx.vin[1].prevout.n = 4;
    const CTransaction tx{mtx};
    const CTxUndo undo = UndoOf({600, 1500});

    JsonValue details{JsonValue::Object};
    TxToUniv(tx, uint256{}, details, false, &undo, TxVerbosity::SHOW_DETAILS);
    // The coins hold 600 + 1500 and the output pays 1000, which leaves 1100 base units.
    EXPECT_EQ(details["fee"].WriteJson(), "0.00001100");
    EXPECT_FALSE(details["vin"][0].HasKey("prevout"));
    EXPECT_EQ(KeysOf(details).back(), "fee");

    JsonValue prevouts{JsonValue::Object};
    TxToUniv(tx, uint256{}, prevouts, false, &undo, TxVerbosity::SHOW_PREVOUT_DETAILS);
    EXPECT_EQ(prevouts["fee"].WriteJson(), "0.00001100");
    const JsonValue& in = prevouts["vin"][1];
    EXPECT_EQ(KeysOf(in), (std::vector<std::string>{"txid", "vout", "scriptSig", "prevout", "sequence"}));
    // The second input must show the second coin, 1500. OP_1 alone has no address, so its
    // descriptor is the raw() form.
    EXPECT_EQ(in["prevout"].WriteJson(),
              R"({"generated":true,"height":42,"value":0.00001500,"scriptPubKey":{"asm":"1","desc":")" +
                  AppendDescriptorChecksum("raw(51)") + R"(","hex":"51","type":"nonstandard"}})");

    JsonValue without{JsonValue::Object};
    // Asking for prevouts without undo data is no error: the fee and prevout members are simply
    // left out.
    TxToUniv(tx, uint256{}, without, false, nullptr, TxVerbosity::SHOW_PREVOUT_DETAILS);
    EXPECT_FALSE(without.HasKey("fee"));
    EXPECT_FALSE(without["vin"][0].HasKey("prevout"));
}

TEST_F(TxJsonTest, InternalChecks)
{
    CMutableTransaction mtx = OneInOneOut();
    mtx.vin.push_back(mtx.vin[0]);
    const CTransaction tx{mtx};
    // Returns the text of the failed check plus a mark telling whether the entry had already
    // gained members. That text quotes the checked expression, so renaming a variable inside a
    // check in TxToUniv also breaks the searches below.
    const auto check_text = [&](const CTxUndo* undo, TxVerbosity verbosity) -> std::string {
        JsonValue entry{JsonValue::Object};
        try {
            TxToUniv(tx, uint256{}, entry, true, undo, verbosity);
        } catch (const NonFatalCheckError& e) {
            return e.what() + std::string{entry.Size() == 0 ? " [untouched]" : " [touched]"};
        }
        return "no error";
    };
    const auto contains = [](const std::string& text, const std::string& part) {
        return text.find(part) != std::string::npos;
    };
    const std::string id_only = check_text(nullptr, TxVerbosity::SHOW_ID_ONLY);
    EXPECT_TRUE(contains(id_only, "verbosity >= TxVerbosity::SHOW_DETAILS") && contains(id_only, "[untouched]")) << id_only;

    // An undo record with fewer coins than inputs is refused before anything is read from it.
    const CTxUndo short_undo = UndoOf({5000});
    for (const TxVerbosity verbosity : {TxVerbosity::SHOW_DETAILS, TxVerbosity::SHOW_PREVOUT_DETAILS}) {
        const std::string text = check_text(&short_undo, verbosity);
        EXPECT_TRUE(contains(text, "undo->vprevout.size() >= tx.vin.size()") && contains(text, "[untouched]")) << text;
    }
    const CTxUndo empty_undo;
    EXPECT_TRUE(contains(check_text(&empty_undo, TxVerbosity::SHOW_DETAILS), "undo->vprevout.size()"));

    // Spending less than the outputs pay is no fee; the entry is left as it was, as for the checks before.
    const CTxUndo poor = UndoOf({100, 100});
    // 100 + 100 - 1000 is -800, outside the money range. The mark shows that the fee is checked
    // before any member is written.
    const std::string negative = check_text(&poor, TxVerbosity::SHOW_DETAILS);
    EXPECT_TRUE(contains(negative, "MoneyRange(fee)") && contains(negative, "[untouched]")) << negative;
    // Coins whose values overflow the sum are no fee either.
    const CTxUndo huge = UndoOf({INT64_MAX, INT64_MAX});
    EXPECT_TRUE(contains(check_text(&huge, TxVerbosity::SHOW_DETAILS), "MoneyRange(fee)"));
    const CTxUndo exact = UndoOf({500, 500});
    EXPECT_EQ(check_text(&exact, TxVerbosity::SHOW_DETAILS), "no error") << "a zero fee is a fee";
}

TEST_F(TxJsonTest, MembersAlreadyInTheEntry)
{
    const CTransaction tx{OneInOneOut()};
    JsonValue alone{JsonValue::Object};
    TxToUniv(tx, uint256{}, alone, /*include_hex=*/true);
    // Dropping the opening brace leaves the transaction's members and the closing brace, ready to
    // follow other members and a comma in the texts expected below.
    const std::string members{alone.WriteJson().substr(1)};

    // Members of other names come first, and the entry is then held as one text.
    JsonValue head{JsonValue::Object};
    head.AppendMember("in_active_chain", true);
    // Mixes a non-ASCII letter in UTF-8, which is written unchanged, with quotes, which must be
    // escaped.
    head.AppendMember("note", "caf\xc3\xa9 \"q\"");
    TxToUniv(tx, uint256{}, head, /*include_hex=*/true);
    EXPECT_TRUE(head.IsPreRendered());
    EXPECT_EQ(head.WriteJson(), "{\"in_active_chain\":true,\"note\":\"caf\xc3\xa9 \\\"q\\\"\"," + members);
    // Added afterwards, a member joins the text.
    head.AppendMember("confirmations", 3);
    EXPECT_TRUE(head.IsPreRendered());
    EXPECT_EQ(head["confirmations"].AsInt<int>(), 3);

    // A member of the same name keeps its place and takes the transaction's value; a string that no text reads
    // back keeps the entry a tree.
    JsonValue same{JsonValue::Object};
    same.AppendMember("hex", 1);
    same.AppendMember("label", "\xff");
    TxToUniv(tx, uint256{}, same, /*include_hex=*/true);
    // hex was there first and stays first, though its value 1 gives way to the transaction's hex;
    // the remaining names follow label in their usual order.
    EXPECT_EQ(KeysOf(same), (std::vector<std::string>{"hex", "label", "txid", "hash", "version", "size", "vsize",
                                                      "weight", "locktime", "vin", "vout"}));
    EXPECT_EQ(same["hex"].get_str(), EncodeHexTransaction(tx));
    JsonValue odd{JsonValue::Object};
    odd.AppendMember("label", "\xff");
    TxToUniv(tx, uint256{}, odd, /*include_hex=*/true);
    // The byte 0xff is not valid UTF-8, so the entry stays a tree. The written text must still
    // match the usual form, with that byte passed through as it is.
    EXPECT_FALSE(odd.IsPreRendered());
    EXPECT_EQ(odd.WriteJson(), "{\"label\":\"\xff\"," + members);
}

} // namespace tx_json_tests
