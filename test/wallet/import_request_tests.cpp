// One importmulti request: the matching of an output script through its P2SH and P2WSH levels, the warnings about
// supplied data the output does not use, the descriptor form, and what a request writes to a legacy wallet and
// answers, including a locked wallet that must refuse its keys and the log that must never show one.

#include <wallet/rpc/import_request.h>

#include <addresstype.h>
#include <crypto/hex_base.h>
#include <json/json_value.h>
#include <key.h>
#include <key_io.h>
#include <script/descriptor.h>
#include <script/script.h>
#include <script/solver.h>
#include <wallet/legacy_scriptpubkeyman.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <wallet/legacy_spkm_test_util.h>
#include <wallet/rpc_json_test_util.h>
#include <wallet/wallet_registry_test_util.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

using namespace wallet;

namespace {

using rpc_json_test::Failure;
using rpc_json_test::J;

// Every fixture below derives from FixedKey(n), so the same n names the same key as public key,
// id, hex, WIF and script. The tables rely on this: an expected id for n must equal the one found
// in a script built from n.
CPubKey ImrPub(uint8_t n) { return FixedKey(n).ComputePubKey(); }
CKeyID ImrId(uint8_t n) { return ImrPub(n).GetID(); }
CScript ImrP2PKH(uint8_t n) { return ScriptForDestination(PKHashOfPubKey(ImrPub(n))); }
// Wraps the same key hash that ImrP2PKH uses, so both outputs are answered with the same ImrId(n)
// in relevant_keys.
CScript ImrP2WPKH(uint8_t n) { return ScriptForDestination(WitnessV0KeyHash{uint160{PKHashOfPubKey(ImrPub(n))}}); }
// The two script wrappers are applied from the inside out: ImrP2SH(ImrP2WSH(x)) is the P2SH-P2WSH
// form of x, with ImrP2WSH(x) as its redeem script and x as its witness script.
CScript ImrP2SH(const CScript& redeem) { return ScriptForDestination(ScriptHashOfScript(redeem)); }
CScript ImrP2WSH(const CScript& witness) { return ScriptForDestination(WitnessV0ScriptHashOfScript(witness)); }
/** 2-of-3 over the fixed keys first, first + 1, first + 2. */
CScript ImrMultisig(uint8_t first)
{
    // Without sorting, the keys stay in the order of their numbers. ImrMultisig(1) uses keys 1 to
    // 3 and ImrMultisig(4) keys 4 to 6, so the second can stand for a script that has nothing in
    // common with the first.
    return ScriptForMultisig(2, {ImrPub(first), ImrPub(first + 1), ImrPub(first + 2)}, /*sort=*/false);
}
/** A single-key ML-DSA-87 output. */
CScript ImrModernSig()
{
    // The 32 bytes are a fixed filler and belong to no fixture key. The tests need two things of
    // this script: the matching does not recognize it, and it still has an address, so it can go
    // through ImrAddressRequest and the address book.
    return BuildScriptFrom(std::vector<unsigned char>(32, 0x6d), OP_1, OP_2, OP_CHECKMODERNSIG);
}
std::string ImrAddress(const CScript& script)
{
    CTxDestination dest;
    // An EXPECT and not an ASSERT, because ASSERT can only be used in functions that return void.
    // A script without an address therefore fails the test here, with its hex shown, and the
    // function still returns a string.
    EXPECT_TRUE(DestinationFromScript(script, dest)) << EncodeHex(script);
    return EncodeAddress(dest);
}
std::string ImrWif(uint8_t n) { return EncodeWifSecret(FixedKey(n)); }
std::string ImrHexKey(uint8_t n) { return EncodeHex(ImrPub(n)); }

// The warning texts are spelled out here in full instead of being taken from the code under test,
// so a changed wording fails the tests.
const std::string IMR_MISSING_KEYS{"Some private keys are missing, outputs will be considered watchonly. If this is "
                                   "intentional, specify the watchonly flag."};
const std::string IMR_ALL_KEYS{"All private keys are provided, outputs will be considered spendable. If this is "
                               "intentional, do not specify the watchonly flag."};
// The reason is either what RecurseImportData returned, such as "missing redeemscript", or "some
// required keys are missing", which the form itself adds after the matching has succeeded.
std::string ImrNonSolvable(const std::string& reason)
{
    return "Importing as non-solvable: " + reason +
           ". If this is intentional, don't provide any keys, pubkeys, witnessscript, or redeemscript.";
}
// The warning names the key by the hex of its id, whereas the request gives the full public key.
// This is why the text uses ImrId(n) and not ImrHexKey(n).
std::string ImrIgnoredPubKey(uint8_t n)
{
    return "Ignoring public key \"" + EncodeHex(ImrId(n)) + "\" as it doesn't appear inside P2PKH or P2WPKH.";
}

// Keeps the order of the array, so comparing the result checks the order of the warnings as well
// as their text. No warnings give an empty vector.
std::vector<std::string> ImrStrings(const JsonValue& array)
{
    std::vector<std::string> out;
    for (const JsonValue& element : array.MemberValues()) out.push_back(element.get_str());
    return out;
}

/** The request object of a "scriptPubKey" form with an address; extra holds further members, comma first. */
std::string ImrAddressRequest(const CScript& script, const std::string& extra = "")
{
    // With extra set to , "label": "a" the result is {"scriptPubKey": {"address": "..."}, "label":
    // "a"}. With an empty extra the object closes right after the address, so the leading comma
    // has to come from the caller.
    return R"({"scriptPubKey": {"address": ")" + ImrAddress(script) + R"("})" + extra + "}";
}

/** Each (request, "<code>: <message>") pair: the form refuses the request with that error. */
template <typename Form>
void ImrExpectFormFailures(const std::vector<std::pair<std::string, std::string>>& cases, Form form)
{
    // Plan and data are new for each request, so nothing that a refused request had already
    // collected can reach the next one. Failure returns an empty string when nothing is thrown, so
    // a request that is wrongly accepted shows up as a mismatch too.
    for (const auto& [request, expected] : cases) {
        SCOPED_TRACE(request);
        ImportPlan plan;
        ImportKeyData data;
        EXPECT_EQ(Failure([&] { form(plan, data, J(request)); }), expected);
    }
}

class ImportRequestTest : public wallet_registry_test::RegistryWalletTest
{
protected:
    // The lock covers only the creation of the legacy manager and is released on return. Spkm
    // depends on that manager, so wallets used with it have to come from here.
    std::unique_ptr<CWallet> LegacyWallet(const std::string& name = "legacy", uint64_t flags = 0)
    {
        auto wallet{OpenWallet(name, flags)};
        std::lock_guard lock{wallet->m_wallet_mutex};
        EXPECT_TRUE(wallet->EnsureLegacyScriptPubKeyMan());
        return wallet;
    }

    // Errors of a request come back inside the returned object, under "error", and are not thrown.
    // That is why the callers compare the written JSON and do not wrap this call in Failure.
    static JsonValue Process(CWallet& wallet, const std::string& request, int64_t timestamp = 100)
    {
        std::lock_guard lock{wallet.m_wallet_mutex};
        return ProcessImportRequest(wallet, J(request), timestamp);
    }

    // Dereferences without a check, so it may only be used on a wallet whose legacy manager
    // exists, as LegacyWallet makes sure.
    static LegacyScriptPubKeyMan& Spkm(CWallet& wallet) { return *wallet.FindLegacyScriptPubKeyMan(); }
};

// --- matching an output script ---

struct RecurseCase {
    std::string name;
    CScript script;
    // The scripts put into the plan before the call. They are what a request would supply, not
    // necessarily what the output needs.
    std::optional<CScript> redeem;
    std::optional<CScript> witness;
    std::string outcome; //!< the returned reason, or "<code>: <message>" of the thrown error
    // Compared after errors too. It then holds what was collected before the matching stopped, for
    // example the redeem script that matched when the witness script below it did not.
    std::set<CScript> scripts_to_import;
    // The flag tells how the output refers to the key. It is true when only the hash is in the
    // script, so the public key must be supplied, and false when the script itself carries the
    // public key, as in P2PK and multisig.
    std::map<CKeyID, bool> relevant_keys;
    // Whether the script is still in the plan after the call. The matching takes a script out when
    // it reaches the level that uses it, even if it then does not match, so the default is false.
    bool redeem_left{false};
    bool witness_left{false};
};

TEST_F(ImportRequestTest, RecurseImportDataMatchesEveryScriptTypeAndNesting)
{
    const CScript multisig{ImrMultisig(1)};
    // All flags are false because a multisig script contains its public keys in full. The same map
    // is expected however deeply the multisig is wrapped.
    const std::map<CKeyID, bool> multisig_keys{{ImrId(1), false}, {ImrId(2), false}, {ImrId(3), false}};
    const CScript p2wsh_multisig{ImrP2WSH(multisig)};
    const CScript null_data{BuildScriptFrom(OP_RETURN, std::vector<unsigned char>{1, 2, 3})};
    const CScript taproot{BuildScriptFrom(OP_1, std::vector<unsigned char>(32, 0x77))};

    // Take "P2SH-P2WSH multisig". The redeem script matches the P2SH hash, is taken from the plan
    // and recorded. It is a P2WSH program, so the witness script is matched, taken and recorded as
    // well, and the multisig inside it adds keys 1 to 3 with false. Witness outputs are recorded
    // themselves even at the top level, whereas a P2SH or P2PKH output is not.
    const std::vector<RecurseCase> cases{
        {"P2PK", ScriptForRawPubKey(ImrPub(1)), {}, {}, "", {}, {{ImrId(1), false}}},
        {"P2PKH", ImrP2PKH(1), {}, {}, "", {}, {{ImrId(1), true}}},
        {"bare multisig", multisig, {}, {}, "", {}, multisig_keys},
        {"P2WPKH", ImrP2WPKH(1), {}, {}, "", {ImrP2WPKH(1)}, {{ImrId(1), true}}},
        {"P2SH-P2PKH", ImrP2SH(ImrP2PKH(1)), ImrP2PKH(1), {}, "", {ImrP2PKH(1)}, {{ImrId(1), true}}},
        {"P2SH-P2WPKH", ImrP2SH(ImrP2WPKH(1)), ImrP2WPKH(1), {}, "", {ImrP2WPKH(1)}, {{ImrId(1), true}}},
        {"P2SH multisig", ImrP2SH(multisig), multisig, {}, "", {multisig}, multisig_keys},
        {"P2WSH multisig", p2wsh_multisig, {}, multisig, "", {p2wsh_multisig, multisig}, multisig_keys},
        {"P2WSH-P2PKH", ImrP2WSH(ImrP2PKH(1)), {}, ImrP2PKH(1), "", {ImrP2WSH(ImrP2PKH(1)), ImrP2PKH(1)},
         {{ImrId(1), true}}},
        {"P2SH-P2WSH multisig", ImrP2SH(p2wsh_multisig), p2wsh_multisig, multisig, "", {p2wsh_multisig, multisig},
         multisig_keys},
        {"P2SH without redeem script", ImrP2SH(multisig), {}, {}, "missing redeemscript", {}, {}},
        {"P2SH with another redeem script", ImrP2SH(multisig), ImrMultisig(4), {},
         "redeemScript does not match the scriptPubKey", {}, {}},
        {"P2WSH without witness script", p2wsh_multisig, {}, {}, "missing witnessscript", {}, {}},
        {"P2WSH with another witness script", p2wsh_multisig, {}, ImrMultisig(4),
         "witnessScript does not match the scriptPubKey or redeemScript", {}, {}},
        {"P2SH-P2WSH with another witness script", ImrP2SH(p2wsh_multisig), p2wsh_multisig, ImrMultisig(4),
         "witnessScript does not match the scriptPubKey or redeemScript", {p2wsh_multisig}, {}},
        {"P2SH inside P2SH", ImrP2SH(ImrP2SH(multisig)), ImrP2SH(multisig), {},
         "-5: Trying to nest P2SH inside another P2SH", {ImrP2SH(multisig)}, {}},
        {"P2SH inside P2WSH", ImrP2WSH(ImrP2SH(multisig)), ImrP2SH(multisig), ImrP2SH(multisig),
         "-5: Trying to nest P2SH inside a P2WSH", {ImrP2WSH(ImrP2SH(multisig)), ImrP2SH(multisig)}, {}, true},
        {"P2WSH inside P2WSH", ImrP2WSH(p2wsh_multisig), {}, p2wsh_multisig,
         "-5: Trying to nest P2WSH inside another P2WSH", {ImrP2WSH(p2wsh_multisig), p2wsh_multisig}, {}},
        {"P2WPKH inside P2WSH", ImrP2WSH(ImrP2WPKH(1)), {}, ImrP2WPKH(1), "-5: Trying to nest P2WPKH inside P2WSH",
         {ImrP2WSH(ImrP2WPKH(1)), ImrP2WPKH(1)}, {}},
        {"null data", null_data, {}, {}, "unspendable script", {}, {}},
        {"nonstandard", BuildScriptFrom(OP_TRUE), {}, {}, "unrecognized script", {}, {}},
        {"taproot", taproot, {}, {}, "unrecognized script", {}, {}},
        {"ML-DSA", ImrModernSig(), {}, {}, "unrecognized script", {}, {}},
        // Scripts the output has no level for stay in the plan, for the caller's warnings.
        {"P2WPKH with unused scripts", ImrP2WPKH(1), multisig, multisig, "", {ImrP2WPKH(1)}, {{ImrId(1), true}},
         true, true},
    };
    // Every case starts from a plan that holds only the two supplied scripts, and calls the
    // matching at the top level, where all the nesting rules begin.
    for (const RecurseCase& c : cases) {
        SCOPED_TRACE(c.name);
        ImportPlan plan;
        plan.redeem_script = c.redeem;
        plan.witness_script = c.witness;
        std::string reason;
        // If the call throws, reason stays empty and the failure text is compared. Otherwise the
        // returned reason is. An empty outcome therefore means a full match without any error.
        const std::string failure{Failure([&] { reason = RecurseImportData(c.script, plan, ScriptContext::TOP); })};
        EXPECT_EQ(failure.empty() ? reason : failure, c.outcome);
        EXPECT_EQ(plan.scripts_to_import, c.scripts_to_import);
        EXPECT_EQ(plan.relevant_keys, c.relevant_keys);
        // Separates a script that was used from one that was never asked for. In "P2SH inside
        // P2WSH" the nesting is refused before the redeem script is looked at, so that script is
        // still there while the witness script is gone.
        EXPECT_EQ(plan.redeem_script.has_value(), c.redeem_left);
        EXPECT_EQ(plan.witness_script.has_value(), c.witness_left);
    }
}

TEST_F(ImportRequestTest, AKeyNeededByItsHashStaysNeededWhateverTheOrder)
{
    // Both orders are needed. If the later call simply overwrote the flag, the run with the hash
    // first would end with false. If the first entry were simply kept, the run with the hash
    // second would.
    for (const bool hash_first : {false, true}) {
        SCOPED_TRACE(hash_first);
        // One plan is shared by both calls, since the rule is about how a second mention of the
        // same key merges with the first.
        ImportPlan plan;
        const CScript by_hash{ImrP2PKH(1)};
        const CScript in_script{ScriptForRawPubKey(ImrPub(1))};
        EXPECT_EQ(RecurseImportData(hash_first ? by_hash : in_script, plan, ScriptContext::TOP), "");
        EXPECT_EQ(RecurseImportData(hash_first ? in_script : by_hash, plan, ScriptContext::TOP), "");
        EXPECT_EQ(plan.relevant_keys, (std::map<CKeyID, bool>{{ImrId(1), true}}));
    }
}

// --- the scriptPubKey form ---

struct ScriptPubKeyCase {
    std::string name;
    std::string request;
    std::vector<std::string> warnings;
    // False means the output is only watched. In the table such a case also has empty key and
    // script sets, because solving data that turns out to be unusable is dropped as a whole and
    // not kept in part.
    bool has_solving_data;
    // A key supplied as a private key is expected in private_keys only, and not here as well.
    std::set<CKeyID> public_keys;
    std::set<CKeyID> private_keys;
    std::set<CScript> scripts_to_import;
};

// The public and the private key maps have different value types. The tests compare only the ids,
// so that private keys do not have to appear in the expected values.
template <typename V>
std::set<CKeyID> ImrIds(const std::map<CKeyID, V>& map)
{
    std::set<CKeyID> ids;
    for (const auto& [id, value] : map) ids.insert(id);
    return ids;
}

TEST_F(ImportRequestTest, TheScriptPubKeyFormWarnsAboutWhatTheOutputDoesNotUse)
{
    const CScript multisig{ImrMultisig(1)};
    // Begins with a comma so that it can follow the "witnessscript" member directly in the
    // multisig cases.
    const std::string all_pubkeys{R"(, "pubkeys": [")" + ImrHexKey(1) + R"(", ")" + ImrHexKey(2) + R"(", ")" +
                                  ImrHexKey(3) + R"("])"};
    // The ignored-public-key warnings come in id order.
    const std::map<CKeyID, std::string> by_id{{ImrId(1), ImrIgnoredPubKey(1)}, {ImrId(2), ImrIgnoredPubKey(2)},
                                              {ImrId(3), ImrIgnoredPubKey(3)}};
    // Walking the map puts the texts in the order of the key hashes, which need not be the order
    // 1, 2, 3. Listing them by key number would tie the test to an order that the code does not
    // promise.
    std::vector<std::string> ignored_pubkeys;
    for (const auto& [id, text] : by_id) ignored_pubkeys.push_back(text);
    // The warning about missing private keys comes first and the ignored public keys follow. With
    // "watchonly" set the first one goes away and ignored_pubkeys alone is expected.
    std::vector<std::string> p2wsh_watch_warnings{IMR_MISSING_KEYS};
    p2wsh_watch_warnings.insert(p2wsh_watch_warnings.end(), ignored_pubkeys.begin(), ignored_pubkeys.end());

    // In "P2PKH with another key's public key" the output needs key 1 by its hash, but only key 2
    // is given. The form answers that some required keys are missing and drops key 2 as well,
    // without an extra warning about ignoring it. In the P2WSH multisig cases the public keys are
    // already in the witness script, so the supplied copies are ignored and the output can still
    // be solved.
    const std::vector<ScriptPubKeyCase> cases{
        {"an address alone", ImrAddressRequest(ImrP2WPKH(1)), {}, false, {}, {}, {}},
        {"P2WPKH with its key", ImrAddressRequest(ImrP2WPKH(1), R"(, "keys": [")" + ImrWif(1) + R"("])"), {}, true,
         {}, {ImrId(1)}, {ImrP2WPKH(1)}},
        {"P2WPKH with its key, watch-only",
         ImrAddressRequest(ImrP2WPKH(1), R"(, "keys": [")" + ImrWif(1) + R"("], "watchonly": true)"),
         {IMR_ALL_KEYS}, true, {}, {ImrId(1)}, {ImrP2WPKH(1)}},
        {"P2PKH with its public key", ImrAddressRequest(ImrP2PKH(1), R"(, "pubkeys": [")" + ImrHexKey(1) + R"("])"),
         {IMR_MISSING_KEYS}, true, {ImrId(1)}, {}, {}},
        {"P2PKH with its public key, watch-only",
         ImrAddressRequest(ImrP2PKH(1), R"(, "pubkeys": [")" + ImrHexKey(1) + R"("], "watchonly": true)"), {}, true,
         {ImrId(1)}, {}, {}},
        {"P2PKH with a redeem script",
         ImrAddressRequest(ImrP2PKH(1), R"(, "redeemscript": ")" + EncodeHex(multisig) + R"(", "pubkeys": [")" +
                                            ImrHexKey(1) + R"("])"),
         {IMR_MISSING_KEYS, "Ignoring redeemscript as this is not a P2SH script."}, true, {ImrId(1)}, {}, {}},
        {"P2WPKH with a witness script",
         ImrAddressRequest(ImrP2WPKH(1), R"(, "witnessscript": ")" + EncodeHex(multisig) + R"(", "keys": [")" +
                                             ImrWif(1) + R"("])"),
         {"Ignoring witnessscript as this is not a (P2SH-)P2WSH script."}, true, {}, {ImrId(1)}, {ImrP2WPKH(1)}},
        {"P2PKH with another key's public key",
         ImrAddressRequest(ImrP2PKH(1), R"(, "pubkeys": [")" + ImrHexKey(2) + R"("])"),
         {IMR_MISSING_KEYS, ImrNonSolvable("some required keys are missing")}, false, {}, {}, {}},
        {"P2WPKH with an irrelevant private key",
         ImrAddressRequest(ImrP2WPKH(1), R"(, "keys": [")" + ImrWif(1) + R"(", ")" + ImrWif(2) + R"("])"),
         {"Ignoring irrelevant private key."}, true, {}, {ImrId(1)}, {ImrP2WPKH(1)}},
        {"P2WSH multisig with its public keys",
         ImrAddressRequest(ImrP2WSH(multisig), R"(, "witnessscript": ")" + EncodeHex(multisig) + "\"" + all_pubkeys),
         p2wsh_watch_warnings, true, {}, {}, {ImrP2WSH(multisig), multisig}},
        {"P2WSH multisig with its public keys, watch-only",
         ImrAddressRequest(ImrP2WSH(multisig), R"(, "watchonly": true, "witnessscript": ")" + EncodeHex(multisig) +
                                                   "\"" + all_pubkeys),
         ignored_pubkeys, true, {}, {}, {ImrP2WSH(multisig), multisig}},
        {"P2SH with a redeem script of another output",
         ImrAddressRequest(ImrP2SH(multisig), R"(, "redeemscript": ")" + EncodeHex(ImrMultisig(4)) + R"(")"),
         {ImrNonSolvable("redeemScript does not match the scriptPubKey")}, false, {}, {}, {}},
        {"ML-DSA with a private key", ImrAddressRequest(ImrModernSig(), R"(, "keys": [")" + ImrWif(1) + R"("])"),
         {ImrNonSolvable("unrecognized script")}, false, {}, {}, {}},
        {"ML-DSA with a private key, watch-only",
         ImrAddressRequest(ImrModernSig(), R"(, "keys": [")" + ImrWif(1) + R"("], "watchonly": true)"),
         {IMR_ALL_KEYS, ImrNonSolvable("unrecognized script")}, false, {}, {}, {}},
        {"bare multisig hex with every key, internal",
         R"({"scriptPubKey": ")" + EncodeHex(multisig) + R"(", "internal": true, "keys": [")" + ImrWif(1) +
             R"(", ")" + ImrWif(2) + R"(", ")" + ImrWif(3) + R"("]})",
         {}, true, {}, {ImrId(1), ImrId(2), ImrId(3)}, {}},
        {"an empty redeem script counts as absent", ImrAddressRequest(ImrP2SH(multisig), R"(, "redeemscript": "")"),
         {}, false, {}, {}, {}},
    };
    for (const ScriptPubKeyCase& c : cases) {
        SCOPED_TRACE(c.name);
        ImportPlan plan;
        ImportKeyData data;
        // Parsed outside the Failure call, so that a mistake in the request text of the table is
        // not taken for an error of the form.
        const JsonValue request{J(c.request)};
        JsonValue warnings;
        // These cases must only warn, never throw. The ASSERT ends the whole test at the first
        // error, as the checks below would otherwise compare an empty answer.
        ASSERT_EQ(Failure([&] { warnings = ProcessImportScriptPubKey(plan, data, request); }), "");
        EXPECT_EQ(ImrStrings(warnings), c.warnings);
        EXPECT_EQ(data.has_solving_data, c.has_solving_data);
        EXPECT_EQ(ImrIds(data.public_keys), c.public_keys);
        EXPECT_EQ(ImrIds(data.private_keys), c.private_keys);
        EXPECT_EQ(plan.scripts_to_import, c.scripts_to_import);
        // The output script is kept in every case, including those whose keys and scripts were
        // dropped. This is what lets a non-solvable output still be watched.
        EXPECT_EQ(data.output_scripts.size(), 1u);
    }
}

TEST_F(ImportRequestTest, TheScriptPubKeyFormRefusesMalformedRequests)
{
    const CScript multisig{ImrMultisig(1)};
    const std::string p2wpkh{ImrAddressRequest(ImrP2WPKH(1), "")};
    // Some rows differ only in how far the reading gets. The witness script "0" is not hex because
    // a byte needs two digits, while the public key "0201" is valid hex but only 2 bytes long, so
    // it fails on its length instead.
    const std::vector<std::pair<std::string, std::string>> cases{
        {R"({"scriptPubKey": 5})", "-8: scriptPubKey must be string with script or JSON with address string"},
        {R"({"scriptPubKey": {"addr": "x"}})",
         "-8: scriptPubKey must be string with script or JSON with address string"},
        // The kind of the output is checked before any other member is read.
        {R"({"scriptPubKey": {"address": 5}, "redeemscript": 5})",
         "-8: scriptPubKey must be string with script or JSON with address string"},
        {ImrAddressRequest(ImrP2WPKH(1), R"(, "range": 5)"),
         "-8: Range should not be specified for a non-descriptor import"},
        {R"({"scriptPubKey": "abc"})", "-5: Invalid scriptPubKey \"abc\""},
        {R"({"scriptPubKey": ")" + EncodeHex(multisig) + R"("})",
         "-8: Internal must be set to true for nonstandard scriptPubKey imports."},
        {R"({"scriptPubKey": {"address": "nowhere"}})", "-5: Invalid address \"nowhere\""},
        {ImrAddressRequest(ImrP2SH(multisig), R"(, "redeemscript": "xyz")"),
         "-5: Invalid redeem script \"xyz\": must be hex string"},
        {ImrAddressRequest(ImrP2WSH(multisig), R"(, "witnessscript": "0")"),
         "-5: Invalid witness script \"0\": must be hex string"},
        {ImrAddressRequest(ImrP2PKH(1), R"(, "pubkeys": ["zz"])"), "-5: Pubkey \"zz\" must be a hex string"},
        {ImrAddressRequest(ImrP2PKH(1), R"(, "pubkeys": ["0201"])"),
         "-5: Pubkey \"0201\" must have a length of either 33 or 65 bytes"},
        {ImrAddressRequest(ImrP2PKH(1), R"(, "keys": ["notakey"])"), "-5: Invalid private key encoding"},
        {ImrAddressRequest(ImrP2SH(ImrP2SH(multisig)), R"(, "redeemscript": ")" + EncodeHex(ImrP2SH(multisig)) +
                                                           R"(")"),
         "-5: Trying to nest P2SH inside another P2SH"},
    };
    ImrExpectFormFailures(cases, ProcessImportScriptPubKey);
}

// --- the desc form ---

class ImportRequestDescriptorTest : public ImportRequestTest
{
protected:
    // The base class sets up first. The extended private and public key are two encodings of one
    // master key, so descriptors written with either lead to the same child keys.
    void SetUp() override
    {
        ImportRequestTest::SetUp();
        m_master = TestMasterKey();
        m_xprv = EncodeExtendedKey(m_master);
        m_xpub = EncodeExtendedPubKey(m_master.ToPublic());
    }

    /** The request of the descriptor text, its checksum added; extra holds further members, comma first. */
    static std::string Request(const std::string& text, const std::string& extra = "")
    {
        // The checksum is computed over the bare descriptor text, before it is placed in the JSON.
        // A test for a missing checksum therefore has to build its request by hand.
        return R"({"desc": ")" + AppendDescriptorChecksum(text) + "\"" + extra + "}";
    }

    /** The public key of m/branch/i. */
    CKeyID ChildId(uint32_t branch, uint32_t i) const
    {
        // Derives the child directly from the master key and not through a descriptor, which gives
        // an expected value independent of the code under test. Both steps are unhardened for the
        // small numbers used here, so the keys equal those derived from m_xpub.
        ExtPrivKey step;
        ExtPrivKey child;
        EXPECT_TRUE(m_master.DeriveChild(step, branch));
        EXPECT_TRUE(step.DeriveChild(child, i));
        return child.m_key.ComputePubKey().GetID();
    }

    ExtPrivKey m_master;
    std::string m_xprv;
    std::string m_xpub;
};

TEST_F(ImportRequestDescriptorTest, ARangedMultipathDescriptorGivesEachBranchItsPool)
{
    ImportPlan plan;
    ImportKeyData data;
    const JsonValue warnings{ProcessImportDescriptor(
        plan, data, J(Request("wpkh(" + m_xpub + "/<0;1>/*)", R"(, "range": [1, 2], "watchonly": true)")))};
    EXPECT_TRUE(ImrStrings(warnings).empty());
    // The range [1, 2] includes both ends and the path has two branches, so 2 x 2 = 4 keys result.
    // All of branch 0 comes first, marked false, then all of branch 1, marked true for internal.
    // Children with index 0 must not appear.
    const std::vector<std::pair<CKeyID, bool>> expected_order{
        {ChildId(0, 1), false}, {ChildId(0, 2), false}, {ChildId(1, 1), true}, {ChildId(1, 2), true}};
    EXPECT_EQ(data.pubkeys_in_order, expected_order);
    EXPECT_EQ(data.public_keys.size(), 4u);
    EXPECT_TRUE(data.private_keys.empty());
    EXPECT_EQ(data.output_scripts.size(), 4u);
    // A spot check with the last key of the internal branch, which would be absent if only the
    // first branch were expanded or the range stopped one short.
    EXPECT_TRUE(data.output_scripts.contains(
        ScriptForDestination(WitnessV0KeyHash{uint160{ChildId(1, 2)}})));
    EXPECT_EQ(plan.origins.size(), 4u);
    // The path starts at the extended key in the descriptor, so branch 1 and index 1 give {1, 1}.
    EXPECT_EQ(plan.origins.at(ChildId(1, 1)).second.path, (std::vector<uint32_t>{1, 1}));
    EXPECT_TRUE(data.has_solving_data);
    // Only the matching of an output script fills relevant_keys. The descriptor form takes its
    // keys from the expansion and leaves the map empty.
    EXPECT_TRUE(plan.relevant_keys.empty());
}

TEST_F(ImportRequestDescriptorTest, TheDescFormWarnsAboutMissingAndIrrelevantKeys)
{
    struct Case {
        std::string name;
        std::string request;
        std::vector<std::string> warnings;
        size_t private_keys;
    };
    const std::string wif1{ImrWif(1)};
    // A single number as range counts from 0 up to and including it, so "range": 1 gives children
    // 0 and 1 and thus two private keys. For the multisig one private key of two is given: it is
    // kept, yet the warning about missing keys still appears. An irrelevant key is warned about
    // and dropped, so the count is 0.
    const std::vector<Case> cases{
        {"all keys", Request("wpkh(" + wif1 + ")"), {}, 1},
        {"all keys, watch-only", Request("wpkh(" + wif1 + ")", R"(, "watchonly": true)"), {IMR_ALL_KEYS}, 1},
        {"a public key only", Request("wpkh(" + ImrHexKey(1) + ")"), {IMR_MISSING_KEYS}, 0},
        {"the key given in keys", Request("wpkh(" + ImrHexKey(1) + ")", R"(, "keys": [")" + wif1 + R"("])"), {}, 1},
        {"an irrelevant key", Request("wpkh(" + ImrHexKey(1) + ")", R"(, "keys": [")" + ImrWif(2) + R"("])"),
         {"Ignoring irrelevant private key.", IMR_MISSING_KEYS}, 0},
        {"part of a multisig's keys",
         Request("wsh(multi(2," + wif1 + "," + ImrHexKey(2) + "))"), {IMR_MISSING_KEYS}, 1},
        {"a ranged extended private key", Request("pkh(" + m_xprv + "/0/*)", R"(, "range": 1)"), {}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ImportPlan plan;
        ImportKeyData data;
        JsonValue warnings;
        ASSERT_EQ(Failure([&] { warnings = ProcessImportDescriptor(plan, data, J(c.request)); }), "");
        EXPECT_EQ(ImrStrings(warnings), c.warnings);
        EXPECT_EQ(data.private_keys.size(), c.private_keys);
    }
}

TEST_F(ImportRequestDescriptorTest, TheDescFormRefusesMalformedRequests)
{
    // The first row skips Request because that helper would add the checksum whose absence is
    // being tested.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"{\"desc\": \"wpkh(" + ImrHexKey(1) + ")\"}", "-5: Missing checksum"},
        {Request("tr(" + ImrHexKey(1) + ")"), "-5: Bech32m descriptors cannot be imported into legacy wallets"},
        {Request("wpkh(" + m_xpub + "/<0;1>/*)", R"(, "range": 2, "internal": false)"),
         "-5: Cannot have multipath descriptor while also specifying 'internal'"},
        {Request("wpkh(" + ImrHexKey(1) + ")", R"(, "range": 2)"),
         "-8: Range should not be specified for an un-ranged descriptor"},
        {Request("wpkh(" + m_xpub + "/0/*)"), "-8: Descriptor is ranged, please specify the range"},
        {Request("wpkh(" + m_xpub + "/0/*)", R"(, "range": [5, 2])"), "-8: Range specified as [begin,end] must not "
                                                                        "have begin after end"},
        {Request("wpkh(" + ImrHexKey(1) + ")", R"(, "keys": ["notakey"])"), "-5: Invalid private key encoding"},
        // A hardened step needs the private key: nothing could be watched, so the request must not succeed.
        {Request("wpkh(" + m_xpub + "/0h/*)", R"(, "range": 1)"),
         "-4: Cannot expand descriptor. Probably because of hardened derivations without private keys provided"},
    };
    ImrExpectFormFailures(cases, ProcessImportDescriptor);
}

// --- one request into a legacy wallet ---

TEST_F(ImportRequestTest, EachRequestAnswersWithItsOwnResult)
{
    // All rows share one wallet, so their order matters. The last row is refused only because the
    // second one stored the private key of output 2. The rows for output 4 are all refused and may
    // therefore repeat it.
    auto wallet{LegacyWallet()};
    const CScript multisig{ImrMultisig(1)};
    // A "label" member is refused with "internal" even when it is empty: its presence counts, not
    // its text. A member of the wrong type, such as the number 5 for a script or a string for a
    // flag, is reported as "Missing required fields".
    const std::vector<std::pair<std::string, std::string>> cases{
        {ImrAddressRequest(ImrP2WPKH(1)), R"({"success":true})"},
        {ImrAddressRequest(ImrP2WPKH(2), R"(, "keys": [")" + ImrWif(2) + R"("], "watchonly": true)"),
         R"({"success":true,"warnings":[")" + IMR_ALL_KEYS + R"("]})"},
        {ImrAddressRequest(ImrP2PKH(3), R"(, "pubkeys": [")" + ImrHexKey(3) + R"("])"),
         R"({"success":true,"warnings":[")" + IMR_MISSING_KEYS + R"("]})"},
        {ImrAddressRequest(ImrP2WPKH(4), R"(, "internal": true, "label": "")"),
         R"({"success":false,"error":{"code":-8,"message":"Internal addresses should not have a label"}})"},
        {ImrAddressRequest(ImrP2WPKH(4), R"(, "label": "*")"),
         R"({"success":false,"error":{"code":-11,"message":"Invalid label name"}})"},
        {ImrAddressRequest(ImrP2WPKH(4), R"(, "keypool": true)"),
         R"({"success":false,"error":{"code":-8,"message":"Keys can only be imported to the keypool when private keys are disabled"}})"},
        {R"({"desc": "x", "scriptPubKey": "00"})",
         R"({"success":false,"error":{"code":-8,"message":"Both a descriptor and a scriptPubKey should not be provided."}})"},
        {R"({"timestamp": 0})",
         R"({"success":false,"error":{"code":-8,"message":"Either a descriptor or scriptPubKey must be provided."}})"},
        {ImrAddressRequest(ImrP2SH(multisig), R"(, "redeemscript": 5)"),
         R"({"success":false,"error":{"code":-1,"message":"Missing required fields"}})"},
        {ImrAddressRequest(ImrP2WPKH(4), R"(, "watchonly": "yes")"),
         R"({"success":false,"error":{"code":-1,"message":"Missing required fields"}})"},
        {ImrAddressRequest(ImrP2SH(ImrP2SH(multisig)), R"(, "redeemscript": ")" + EncodeHex(ImrP2SH(multisig)) +
                                                           R"(")"),
         R"({"success":false,"error":{"code":-5,"message":"Trying to nest P2SH inside another P2SH"}})"},
        {R"({"desc": ")" + AppendDescriptorChecksum("tr(" + ImrHexKey(5) + ")") + R"("})",
         R"({"success":false,"error":{"code":-5,"message":"Bech32m descriptors cannot be imported into legacy wallets"}})"},
        {ImrAddressRequest(ImrModernSig(), R"(, "keys": [")" + ImrWif(6) + R"("])"),
         R"({"success":true,"warnings":[")" + ImrNonSolvable("unrecognized script") + R"("]})"},
        // The key imported above makes its output spendable: it cannot be imported again.
        {ImrAddressRequest(ImrP2WPKH(2)),
         R"({"success":false,"error":{"code":-4,"message":"The wallet already contains the private key for this address or script (\")" +
             EncodeHex(ImrP2WPKH(2)) + "\\\")\"}}"},
    };
    for (const auto& [request, expected] : cases) {
        SCOPED_TRACE(request);
        // Compares the whole JSON text, so an additional member, a changed order of members or an
        // unexpected warning fails the case too.
        EXPECT_EQ(Process(*wallet, request).WriteJson(), expected);
    }
}

TEST_F(ImportRequestTest, ARequestWritesTheScriptsAndKeysItsOutputUsesAndNothingElse)
{
    auto wallet{LegacyWallet()};
    LegacyScriptPubKeyMan& spkm{Spkm(*wallet)};
    const CScript multisig{ImrMultisig(1)};
    const CScript p2sh_p2wsh{ImrP2SH(ImrP2WSH(multisig))};

    // P2SH-P2WSH with every key: spendable, both inner scripts and the three keys stored.
    const JsonValue spendable{Process(
        *wallet, ImrAddressRequest(p2sh_p2wsh, R"(, "redeemscript": ")" + EncodeHex(ImrP2WSH(multisig)) +
                                                   R"(", "witnessscript": ")" + EncodeHex(multisig) +
                                                   R"(", "keys": [")" + ImrWif(1) + R"(", ")" + ImrWif(2) +
                                                   R"(", ")" + ImrWif(3) + R"("])"))};
    EXPECT_EQ(spendable.WriteJson(), R"({"success":true})");
    // Held until the end of the test, while the calls of Process below lock the same mutex again
    // from this thread. This needs a mutex that one thread can take repeatedly.
    std::lock_guard lock{wallet->m_wallet_mutex};
    EXPECT_EQ(wallet->ScriptOwnership(p2sh_p2wsh), ISMINE_SPENDABLE);
    // Both levels have to be stored: the P2SH output leads to the P2WSH program and that one to
    // the multisig. Without either of them the wallet could not get from the output to its keys.
    EXPECT_TRUE(spkm.HasCScriptId(ScriptId{ImrP2WSH(multisig)}));
    EXPECT_TRUE(spkm.HasCScriptId(ScriptId{multisig}));
    for (uint8_t n : {1, 2, 3}) EXPECT_TRUE(spkm.HasKeyId(ImrId(n)));

    // A nesting the chain cannot spend writes nothing at all.
    const CScript nested{ImrP2SH(ImrP2SH(ImrMultisig(4)))};
    const JsonValue refused{Process(*wallet, ImrAddressRequest(nested, R"(, "redeemscript": ")" +
                                                                           EncodeHex(ImrP2SH(ImrMultisig(4))) +
                                                                           R"(", "keys": [")" + ImrWif(4) + R"("])"))};
    EXPECT_EQ(refused["error"]["code"].AsInt<int>(), -5);
    // The error arises while the request is still being examined, so neither the output, the inner
    // script nor the valid key that came with it may have reached the wallet.
    EXPECT_EQ(wallet->ScriptOwnership(nested), ISMINE_NO);
    EXPECT_FALSE(spkm.HasCScriptId(ScriptId{ImrP2SH(ImrMultisig(4))}));
    EXPECT_FALSE(spkm.HasKeyId(ImrId(4)));

    // An ML-DSA output with a key: only the output script is watched, the key is not stored.
    const JsonValue modern{Process(*wallet, ImrAddressRequest(ImrModernSig(), R"(, "keys": [")" + ImrWif(7) +
                                                                                  R"("], "label": "pq")"))};
    // Only the success flag is checked, as this answer also carries the non-solvable warning that
    // the table of the previous test compares in full.
    EXPECT_TRUE(modern["success"].AsBool());
    EXPECT_EQ(wallet->ScriptOwnership(ImrModernSig()), ISMINE_WATCHED);
    EXPECT_FALSE(spkm.HasKeyId(ImrId(7)));
    CTxDestination modern_dest;
    ASSERT_TRUE(DestinationFromScript(ImrModernSig(), modern_dest));
    // An ASSERT, because at() on the next line throws if the entry does not exist.
    ASSERT_TRUE(wallet->m_address_book.contains(modern_dest));
    EXPECT_EQ(wallet->m_address_book.at(modern_dest).m_label, "pq");

    // Change is not labelled; a public key with its P2WPKH output is stored for solving.
    const JsonValue change{Process(*wallet, ImrAddressRequest(ImrP2WPKH(8), R"(, "internal": true, "pubkeys": [")" +
                                                                                ImrHexKey(8) + R"("])"))};
    EXPECT_TRUE(change["success"].AsBool());
    EXPECT_EQ(wallet->ScriptOwnership(ImrP2WPKH(8)), ISMINE_WATCHED);
    CPubKey stored;
    // Ownership alone would be the same for an output imported without any key. Finding the public
    // key by its id shows that the solving data was stored as well.
    EXPECT_TRUE(spkm.GetPubKeyById(ImrId(8), stored));
    CTxDestination change_dest;
    ASSERT_TRUE(DestinationFromScript(ImrP2WPKH(8), change_dest));
    EXPECT_FALSE(wallet->m_address_book.contains(change_dest));
}

TEST_F(ImportRequestTest, AWalletWithoutPrivateKeysTakesPublicKeysIntoItsKeypoolButRefusesPrivateOnes)
{
    // The "keypool" member is accepted only by a wallet with this flag. The same request to an
    // ordinary legacy wallet is refused, as the table of results shows.
    auto wallet{LegacyWallet("watch", WALLET_FLAG_DISABLE_PRIVATE_KEYS)};
    EXPECT_EQ(Process(*wallet, ImrAddressRequest(ImrP2WPKH(1), R"(, "keys": [")" + ImrWif(1) + R"("])")).WriteJson(),
              R"({"success":false,"error":{"code":-4,"message":"Cannot import private keys to a wallet with private keys disabled"}})");
    const JsonValue pooled{Process(*wallet, ImrAddressRequest(ImrP2WPKH(2), R"(, "keypool": true, "pubkeys": [")" +
                                                                                ImrHexKey(2) + R"("])"))};
    EXPECT_EQ(pooled.WriteJson(), R"({"success":true,"warnings":[")" + IMR_MISSING_KEYS + R"("]})");
    std::lock_guard lock{wallet->m_wallet_mutex};
    // The refused request must not leave its output behind as watched, although watching it would
    // need no private key.
    EXPECT_EQ(wallet->ScriptOwnership(ImrP2WPKH(1)), ISMINE_NO);
    // Exactly one key: the public key of output 2. Nothing from the refused request has been
    // added.
    EXPECT_EQ(Spkm(*wallet).KeyPoolSize(), 1u);
}

TEST_F(ImportRequestTest, ALockedWalletRefusesTheKeysOfAWatchOnlyRequestAndStoresNoSecret)
{
    auto wallet{LegacyWallet()};
    // The counter is shared and not a captured reference, because the wallet keeps the function
    // and may call it after this scope has ended. Copies of the function also go on counting
    // together.
    auto derivation_time{std::make_shared<int64_t>(0)};
    // Each reading is 100 ms after the previous one: the first gives 100'000'000 ns, the second
    // 200'000'000 ns. A duration measured between two successive readings is thus the same on a
    // fast and on a slow machine.
    wallet->m_derivation_clock = [derivation_time] {
        *derivation_time += 100'000'000;
        return std::chrono::nanoseconds{*derivation_time};
    };
    ASSERT_TRUE(wallet->EncryptKeyStore("pw"));
    // Encrypting leaves the wallet locked without a separate call. The rest of the test depends on
    // it, since an unlocked wallet could encrypt and store the key.
    ASSERT_TRUE(wallet->IsKeyStoreLocked());

    const JsonValue result{Process(
        *wallet, ImrAddressRequest(ImrP2WPKH(1), R"(, "keys": [")" + ImrWif(1) + R"("], "watchonly": true)"))};
    // The form's warnings still come after the error of a later step.
    EXPECT_EQ(result.WriteJson(), R"({"success":false,"error":{"code":-4,"message":"Error adding key to wallet"},)"
                                  R"("warnings":[")" + IMR_ALL_KEYS + R"("]})");
    std::lock_guard lock{wallet->m_wallet_mutex};
    EXPECT_FALSE(Spkm(*wallet).HasKeyId(ImrId(1)));
    const CKey key{FixedKey(1)};
    // Gathers the content of every file that the database names, so a secret that landed in a side
    // file and not in the main one is found too. Files that do not exist at the moment are
    // skipped.
    const Bytes file{[&] {
        Bytes out;
        for (const fs::path& path : wallet->GetWalletDatabase().FilePaths()) {
            if (!fs::exists(path)) continue;
            const Bytes content{ReadFileBytes(path)};
            out.insert(out.end(), content.begin(), content.end());
        }
        return out;
    }()};
    const auto* secret{reinterpret_cast<const std::byte*>(key.data())};
    // Reaching the end means that the bytes do not occur. The search is for the raw secret as one
    // piece, so it does not cover a hex or WIF form of it.
    EXPECT_EQ(std::search(file.begin(), file.end(), secret, secret + key.size()), file.end());
}

TEST_F(ImportRequestTest, NoLogLineShowsAPrivateKey)
{
    auto wallet{LegacyWallet()};
    // One signature of two would do, but the wallet holds only key 1 and does not yet count the
    // output as its own. If it did, the fourth request would be refused as already contained and
    // would never get to the log line about the skipped key.
    const CScript multisig{ScriptForMultisig(1, {ImrPub(1), ImrPub(2)}, /*sort=*/false)};
    // The order matters: the second request can skip the public key only because the first stored
    // it, and the fourth can skip the private key only because the third stored that one.
    const std::vector<std::string> requests{
        ImrAddressRequest(ImrP2PKH(1), R"(, "pubkeys": [")" + ImrHexKey(1) + R"("])"),
        // The same public key again: the import skips it and says so.
        ImrAddressRequest(ImrP2WPKH(1), R"(, "pubkeys": [")" + ImrHexKey(1) + R"("])"),
        ImrAddressRequest(ImrP2WPKH(1), R"(, "keys": [")" + ImrWif(1) + R"("])"),
        // The key again, in a script the wallet cannot spend yet: skipped with a log line.
        ImrAddressRequest(ImrP2SH(multisig), R"(, "redeemscript": ")" + EncodeHex(multisig) + R"(", "keys": [")" +
                                                 ImrWif(1) + R"("])"),
        // An invalid key, the text of which is the secret of a key but for its checksum.
        ImrAddressRequest(ImrP2WPKH(3), R"(, "keys": [")" + ImrWif(3).substr(0, ImrWif(3).size() - 1) + R"(x"])"),
    };
    for (const std::string& request : requests) {
        const JsonValue result{Process(*wallet, request)};
        // The answer to the invalid key must not repeat its text either. The prefix is searched
        // because the end of that text was altered and the full WIF would never match.
        EXPECT_EQ(result.WriteJson().find(ImrWif(3).substr(0, 20)), std::string::npos);
    }
    // These two lines show that the paths which log something about a key were really taken.
    // Without them the search below could succeed simply because nothing had been logged.
    EXPECT_TRUE(Logged("Already have pubkey " + ImrHexKey(1) + ", skipping"));
    EXPECT_TRUE(Logged("Already have key with pubkey " + ImrHexKey(1) + ", skipping"));
    // Key 1 was accepted and stored, key 3 was refused for its encoding, so both the import and
    // the error path are covered. Each secret is searched in two forms, the start of its WIF and
    // its full hex.
    for (const uint8_t n : {1, 3}) {
        const CKey key{FixedKey(n)};
        const std::string secret_hex{EncodeHex(std::span<const uint8_t>{key.data(), key.size()})};
        for (const std::string& line : m_lines) {
            EXPECT_EQ(line.find(ImrWif(n).substr(0, 20)), std::string::npos) << line;
            EXPECT_EQ(line.find(secret_hex), std::string::npos) << line;
        }
    }
}

} // namespace
