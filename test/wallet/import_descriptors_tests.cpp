// Descriptor import, listing and pruned funds over a real regtest node: a request's refusal stays in its own result
// while a malformed call is refused before its first import, a multipath request is imported whole or not at all,
// codex32 seeds supply the private keys of descriptors written on their master keys, an aborted rescan keeps the
// imports, a relock timer never waits for the import, and a transaction the wallet cannot store is not shown.

#include <wallet/rpc/backup.h>
#include <wallet/rpc/encrypt.h>

#include <codex32.h>
#include <core_io.h>
#include <crypto/hex_base.h>
#include <json/json_value.h>
#include <key.h>
#include <key_io.h>
#include <merkleblock.h>
#include <script/descriptor.h>
#include <streams.h>
#include <wallet/wallet.h>

#include <wallet/descriptor_spkm_test_util.h>
#include <wallet/wallet_rpc_command_test_util.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace wallet;
using namespace std::chrono_literals;

namespace {

JsonValue Json(const std::string& text)
{
    // A parse failure is recorded by EXPECT and the value is still returned, because a fatal
    // ASSERT cannot be used in a function that returns something.
    JsonValue value;
    EXPECT_TRUE(value.ParseJson(text)) << text;
    return value;
}

/** The code and message of a thrown JSON-RPC error object; {0, what} for another exception, {0, ""} for none. */
template <typename F>
std::pair<int, std::string> ErrorOf(F&& f)
{
    // Commands report their errors by throwing a JsonValue object, which carries a code. Any other
    // exception has none, so code 0 with a non-empty text stands for it and {0, ""} is left for a
    // call that threw nothing.
    try {
        f();
    } catch (const JsonValue& error) {
        return {error["code"].AsInt<int>(), error["message"].get_str()};
    } catch (const std::exception& e) {
        return {0, e.what()};
    }
    return {0, ""};
}

TEST(ImportTimestampTest, ReadsNumbersAndNowAndNamesTheKindOfAnythingElse)
{
    // The current time is a parameter, so "now" can be compared with an exact value instead of the
    // clock.
    constexpr int64_t NOW{1'700'000'000};
    EXPECT_EQ(ParseImportTimestamp(Json(R"({"timestamp": "now"})"), NOW), NOW);
    EXPECT_EQ(ParseImportTimestamp(Json(R"({"timestamp": 0})"), NOW), 0);
    // A negative number comes back unchanged: the function does no clamping of its own.
    EXPECT_EQ(ParseImportTimestamp(Json(R"({"timestamp": -5})"), NOW), -5);

    // The message ends with the JSON type found, so each row below adds only the type name. The
    // match on "now" is exact: other case or a leading space makes it just another string.
    const std::string expected{"Expected number or \"now\" timestamp value for key. got type "};
    const struct {
        std::string request;
        std::pair<int, std::string> error;
    } refused[]{
        {R"({})", {-3, "Missing required timestamp field for key"}},
        {R"("not an object")", {-3, "Missing required timestamp field for key"}},
        {R"({"timestamp": null})", {-3, expected + "null"}},
        {R"({"timestamp": "NOW"})", {-3, expected + "string"}},
        {R"({"timestamp": " now"})", {-3, expected + "string"}},
        {R"({"timestamp": true})", {-3, expected + "bool"}},
        {R"({"timestamp": [1]})", {-3, expected + "array"}},
        {R"({"timestamp": 1.5})", {0, "JSON integer out of range"}},
    };
    // The 1.5 row expects code 0 because the function is called directly here and throws a plain
    // exception. Through the command, a fractional integer with the same text arrives as code -1,
    // as the malformed call test shows for next_index.
    for (const auto& [request, error] : refused) {
        EXPECT_EQ(ErrorOf([&] { ParseImportTimestamp(Json(request), NOW); }), error) << request;
    }
}

class ImportDescriptorsTest : public wallet_rpc_test::WalletRpcCommandTest
{
protected:
    // Builds one key in three forms: the raw seed, the extended private key and the extended
    // public key. Tests import with m_xprv, look up with m_xpub and feed m_seed in as codex32
    // shares, which works only because all of them belong to the same master key.
    void SetUp() override
    {
        WalletRpcCommandTest::SetUp();
        // 16 bytes running from 0x40 to 0x4f, fixed so that every run gives the same descriptors
        // and checksums.
        std::vector<unsigned char> seed(16);
        for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<unsigned char>(0x40 + i);
        m_seed = seed;
        m_master.SetFromSeed(seed);
        ASSERT_TRUE(m_master.m_key.IsValid());
        m_xprv = EncodeExtendedKey(m_master);
        m_xpub = EncodeExtendedPubKey(m_master.ToPublic());
    }

    // The checksum covers the exact text, so it is computed anew for each spelling: the xprv and
    // xpub forms of one descriptor end differently.
    static std::string Desc(const std::string& text) { return AppendDescriptorChecksum(text); }

    /** One request as JSON text around the descriptor (checksum added) and the further members. */
    static std::string Request(const std::string& text, const std::string& members = R"("timestamp": 0)")
    {
        // The members are pasted in as raw JSON text without escaping. Passing them replaces the
        // default as a whole, so a caller that gives a range has to repeat the timestamp.
        return R"({"desc": ")" + Desc(text) + R"(", )" + members + "}";
    }

    // The seeds are a list of share lists: each inner array holds the shares of one seed.
    JsonValue Import(const std::string& requests, const std::string& seeds = "[]")
    {
        return Call(importdescriptors(), {Json(requests), Json(seeds)});
    }

    size_t Managers() const
    {
        // Takes the wallet mutex itself, so the tests call it while they do not hold the lock.
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        return m_wallet->AllScriptPubKeyMans().size();
    }

    /** The listed entry of the descriptor text, null when not listed. */
    JsonValue Listed(const std::string& desc_with_checksum, bool priv = false)
    {
        // The text has to be in the form the listing uses: the xpub form by default, the xprv form
        // with priv set. A descriptor imported with m_xprv is therefore looked up with m_xpub.
        const JsonValue listed{Call(listdescriptors(), {JsonValue{priv}})};
        for (const JsonValue& entry : listed["descriptors"].MemberValues()) {
            if (entry["desc"].get_str() == desc_with_checksum) return entry;
        }
        // A default JsonValue is null, so callers test for absence with IsNull and for presence
        // with IsObject.
        return {};
    }

    /** Imports the requests with every write of them in turn failing (and all after it), until they are stored;
     *  each failed reply must be -4, and is checked by check_failure. The number of writes that failed first. */
    int ImportUntilStored(const std::string& requests, const std::function<void(const JsonValue&)>& check_failure)
    {
        // Each round lets one more write through than the last. If storing takes 5 writes, the
        // rounds with 0 to 4 fail, the round with 5 succeeds and 5 is returned. The bound ends the
        // loop when the import never succeeds.
        for (int writes = 0; writes < 2000; ++writes) {
            m_db->m_failures.after = writes;
            const JsonValue reply{Import(requests)};
            // Cleared before anything else happens, so that the checks, and the rest of the test
            // after the last round, run on a database that takes writes again.
            m_db->m_failures.after.reset();
            // Only the first result is looked at, so the callers pass a single request.
            if (reply[0]["success"].IsTrue()) return writes;
            SCOPED_TRACE(writes);
            EXPECT_EQ(reply[0]["error"]["code"].AsInt<int>(), -4) << reply.WriteJson();
            check_failure(reply);
        }
        ADD_FAILURE() << "the requests were never stored";
        // -1 also fails the lower bound that callers put on the number of writes.
        return -1;
    }

    /** The secret share of the fixture's seed as codex32 text. */
    std::string SecretShare() const { return Codex32Share::FromParts("ms", 0, "test", 's', m_seed).ToText(); }

    // Leaves the wallet encrypted and locked, so a test that needs its keys has to unlock it
    // afterwards.
    void Encrypt()
    {
        // Every reading of this clock is 100 ms after the one before, so whatever the wallet times
        // with it comes out the same on any machine. The wallet keeps the lambda after this helper
        // returns, which is why the counter is shared and not a local captured by reference.
        auto clock{std::make_shared<int64_t>(0)};
        m_wallet->m_derivation_clock = [clock] {
            *clock += 100'000'000;
            return std::chrono::nanoseconds{*clock};
        };
        ASSERT_TRUE(m_wallet->EncryptKeyStore("pw"));
    }

    // The same bytes are behind m_master and the codex32 shares, so a share can supply the private
    // key for m_xpub.
    std::vector<unsigned char> m_seed;
    ExtPrivKey m_master;
    std::string m_xprv;
    std::string m_xpub;
};

TEST_F(ImportDescriptorsTest, ARefusedRequestFailsAloneWithItsReason)
{
    // Imported first so that the last refused case has a stored range to collide with: [0,19]
    // would drop index 20 from [0,20].
    const std::string ranged{"wpkh(" + m_xprv + "/7/*)"};
    ASSERT_TRUE(Import("[" + Request(ranged, R"("timestamp": 0, "range": [0, 20])") + "]")[0]["success"].IsTrue());
    // Counted after the setup import, so the final comparison sees only what the batch added.
    const size_t before{Managers()};

    const struct {
        std::string request;
        int code;
        std::string message;
    } cases[]{
        {"{\"desc\": \"wpkh(" + m_xprv + "/0/*)\", \"timestamp\": 0}", -5, "Missing checksum"},
        {Request("wpkh(" + m_xprv + "/0/5)", R"("timestamp": 0, "active": true)"), -8,
         "Active descriptors must be ranged"},
        {Request("wpkh(" + m_xprv + "/0/*)", R"("timestamp": 0, "range": [0, 1000000])"), -8, "Range is too large"},
        // Its exclusive end would not fit the stored signed 32-bit end.
        {Request("wpkh(" + m_xprv + "/0/*)", R"("timestamp": 0, "range": [2147483000, 2147483647])"), -8,
         "End of range is too high"},
        {Request("wpkh(" + m_xprv + "/0/*)", R"("timestamp": 0, "range": 5, "next_index": 6)"), -8,
         "next_index is out of range"},
        {Request("wpkh(" + m_xprv + "/0/*)", R"("timestamp": 0, "label": "")"), -8,
         "Ranged descriptors should not have a label"},
        {Request("wpkh(" + m_xprv + "/0/5)", R"("timestamp": 0, "label": "*")"), -11, "Invalid label name"},
        {Request("wpkh(" + m_xprv + "/<0;1>/*)", R"("timestamp": 0, "internal": false)"), -5,
         "Cannot have multipath descriptor while also specifying 'internal'"},
        {Request("wpkh(" + m_xpub + "/0/*)"), -4,
         "Cannot import descriptor without private keys to a wallet with private keys enabled"},
        {Request("wpkh(" + m_xpub + "/0h/*)"), -4,
         "Cannot expand descriptor. Probably because of hardened derivations without private keys provided"},
        {Request(ranged, R"("timestamp": 0, "range": [0, 19])"), -8, "new range must include current range = [0,20]"},
    };
    std::string requests{"["};
    for (const auto& c : cases) requests += c.request + ",";
    // A good request after all the refused ones is still imported, and the rescan runs for it.
    requests += Request("wpkh(" + m_xprv + "/0/*)", R"("timestamp": 0, "range": 5, "next_index": 5)") + "]";
    const JsonValue reply{Import(requests)};
    // One result per request, in request order, so index i of the reply belongs to cases[i]. The
    // size has to hold before the loop indexes into it.
    ASSERT_EQ(reply.Size(), std::size(cases) + 1);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].message);
        EXPECT_FALSE(reply[i]["success"].IsTrue());
        EXPECT_EQ(reply[i]["error"]["code"].AsInt<int>(), cases[i].code);
        EXPECT_EQ(reply[i]["error"]["message"].get_str(), cases[i].message);
    }
    EXPECT_TRUE(reply[std::size(cases)]["success"].IsTrue());
    // One more manager for the single good request: none of the refused ones left anything behind.
    EXPECT_EQ(Managers(), before + 1);
    const JsonValue entry{Listed(Desc("wpkh(" + m_xpub + "/0/*)"))};
    ASSERT_TRUE(entry.IsObject());
    // The look-ahead may have widened the range since; it starts where it was imported.
    EXPECT_EQ(entry["range"][0].AsInt<int>(), 0);
    EXPECT_GE(entry["range"][1].AsInt<int>(), 5);
    EXPECT_EQ(entry["next_index"].AsInt<int>(), 5);
}

// Every call puts a valid request first. Had it been imported before the faulty part was noticed,
// the number of managers would grow.
TEST_F(ImportDescriptorsTest, AMalformedCallIsRefusedBeforeItsFirstImport)
{
    // Also used as the second request in the rows about seeds, so that only the seeds can be the
    // cause of the refusal there.
    const std::string good{Request("wpkh(" + m_xprv + "/0/*)", R"("timestamp": 0, "range": 3)")};
    const std::string desc{Desc("wpkh(" + m_xprv + "/1/*)")};
    const struct {
        std::string second;
        std::string seeds;
        std::pair<int, std::string> error;
    } cases[]{
        {R"({"desc": ")" + desc + R"("})", "[]", {-3, "Missing required timestamp field for key"}},
        {R"({"desc": ")" + desc + R"(", "timestamp": "later"})", "[]",
         {-3, "Expected number or \"now\" timestamp value for key. got type string"}},
        {R"({"desc": 5, "timestamp": 0})", "[]", {-3, "JSON value of type number is not of expected type string"}},
        {R"({"desc": ")" + desc + R"(", "timestamp": 0, "active": "yes"})", "[]",
         {-3, "JSON value of type string is not of expected type bool"}},
        {R"({"desc": ")" + desc + R"(", "timestamp": 0, "range": [0, "9"]})", "[]",
         {-3, "JSON value of type string is not of expected type number"}},
        {R"({"desc": ")" + desc + R"(", "timestamp": 0, "next_index": 1.5})", "[]", {-1, "JSON integer out of range"}},
        {good, R"([")" + SecretShare() + R"("])", {-3, "JSON value of type string is not of expected type array"}},
        {good, "[[]]",
         {-5, "Failed to derive codex32 seed: tried to derive a share but did not have enough input shares"}},
        {good, "[[7]]", {-5, "codex32 shares must be strings"}},
        {good, R"([["ms10testsxxxxxxxxx"]])", {-5, "Invalid codex32 share: invalid length"}},
        {good,
         R"([[")" + Codex32Share::FromParts("ms", 2, "test", 'a', m_seed).ToText() + R"("]])",
         {-5, "Invalid codex32: single share must be the S share"}},
    };
    const size_t before{Managers()};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.second + " " + c.seeds);
        // The error is thrown for the call as a whole, unlike the refusals that come back inside a
        // request's own result.
        EXPECT_EQ(CallError(importdescriptors(), {Json("[" + good + "," + c.second + "]"), Json(c.seeds)}), c.error);
        EXPECT_EQ(Managers(), before);
    }
}

TEST_F(ImportDescriptorsTest, AMultipathRequestWhoseSecondDescriptorFailsImportsNeither)
{
    ASSERT_TRUE(Import("[" + Request("wpkh(" + m_xprv + "/1/*)", R"("timestamp": 0, "range": [0, 20])") + "]")[0]
                    ["success"].IsTrue());
    const size_t before{Managers()};
    const JsonValue reply{
        Import("[" + Request("wpkh(" + m_xprv + "/<0;1>/*)", R"("timestamp": 0, "range": [0, 5])") + "]")};
    EXPECT_EQ(reply[0]["error"]["message"].get_str(), "new range must include current range = [0,20]");
    EXPECT_EQ(Managers(), before);
    // The first half was valid on its own, so its absence shows that it was not kept when the
    // second one was refused.
    EXPECT_TRUE(Listed(Desc("wpkh(" + m_xpub + "/0/*)")).IsNull());

    // Widened, both go in: the first for receiving, the second for change.
    const JsonValue wide{Import(
        "[" + Request("wpkh(" + m_xprv + "/<0;1>/*)", R"("timestamp": 0, "range": [0, 30], "active": true)") + "]")};
    EXPECT_TRUE(wide[0]["success"].IsTrue()) << wide.WriteJson();
    EXPECT_EQ(Managers(), before + 1);
    EXPECT_FALSE(Listed(Desc("wpkh(" + m_xpub + "/0/*)"))["internal"].AsBool());
    EXPECT_TRUE(Listed(Desc("wpkh(" + m_xpub + "/1/*)"))["internal"].AsBool());
}

TEST_F(ImportDescriptorsTest, AMultipathRequestThatCannotBeStoredWholeStoresNothing)
{
    // The error quotes the descriptor as the request wrote it, with the multipath part unsplit,
    // the private key and the checksum.
    const std::string text{Desc("wpkh(" + m_xprv + "/<0;1>/*)")};
    const std::string request{"[" + Request("wpkh(" + m_xprv + "/<0;1>/*)",
                                            R"("timestamp": 0, "range": [0, 2], "active": true)") + "]"};
    // Returns copies of both maps taken under the lock, so the state from before can be compared
    // after each failed round.
    const auto active{[&] {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        return std::pair{m_wallet->m_external_spk_managers, m_wallet->m_internal_spk_managers};
    }};
    const size_t managers{Managers()};
    const auto active_before{active()};
    // All records are compared, not just descriptors, so a leftover key, cache entry or active
    // marker from a half-finished import would show up too.
    const auto records_before{AllRecords(m_wallet->GetWalletDatabase())};
    const int writes{ImportUntilStored(request, [&](const JsonValue& reply) {
        EXPECT_EQ(reply[0]["error"]["message"].get_str(), "Could not add descriptor '" + text + "'");
        EXPECT_EQ(Managers(), managers);
        EXPECT_EQ(active(), active_before);
        EXPECT_EQ(AllRecords(m_wallet->GetWalletDatabase()), records_before);
        EXPECT_TRUE(Listed(Desc("wpkh(" + m_xpub + "/0/*)")).IsNull());
        EXPECT_TRUE(Listed(Desc("wpkh(" + m_xpub + "/1/*)")).IsNull());
    })};
    // The receiving half is stored before the change half: failures fell between them too.
    EXPECT_GT(writes, 4);
    // Both paths are new in this wallet, so a complete import adds two managers.
    EXPECT_EQ(Managers(), managers + 2);
    EXPECT_FALSE(Listed(Desc("wpkh(" + m_xpub + "/0/*)"))["internal"].AsBool());
    EXPECT_TRUE(Listed(Desc("wpkh(" + m_xpub + "/1/*)"))["internal"].AsBool());
}

TEST_F(ImportDescriptorsTest, AWideningThatCannotBeStoredLeavesTheManagerAsTheFileHoldsIt)
{
    ASSERT_TRUE(Import("[" + Request("wpkh(" + m_xprv + "/1/*)", R"("timestamp": 0, "range": [0, 2])") + "]")[0]
                    ["success"].IsTrue());
    const std::string pub_text{Desc("wpkh(" + m_xpub + "/1/*)")};
    // A script of an index only the wider range reaches.
    CScript far_script;
    {
        // The path has no hardened step, so the public text is enough to derive the script. Index
        // 15 lies outside [0,2] and inside the later [0,20], so ownership of it tells whether the
        // widening took effect.
        FlatSigningProvider keys;
        std::string error;
        auto parsed{ParseDescriptors(pub_text, keys, error, /*require_checksum=*/true)};
        ASSERT_EQ(parsed.size(), 1u) << error;
        std::vector<CScript> scripts;
        FlatSigningProvider out;
        ASSERT_TRUE(parsed[0]->ExpandScripts(15, keys, scripts, out));
        far_script = scripts.at(0);
    }
    const auto owned{[&] {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        return m_wallet->ScriptOwnership(far_script) != ISMINE_NO;
    }};
    const auto ranges{[&] {
        // The range in memory and the one stored, as (start, end).
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        std::vector<std::pair<int32_t, int32_t>> out;
        for (ScriptPubKeyMan* spkm : m_wallet->AllScriptPubKeyMans()) {
            const auto* manager{dynamic_cast<DescriptorScriptPubKeyMan*>(spkm)};
            // Other managers are skipped by their public text. If the manager or its record were
            // missing, the result would have fewer than two entries and the comparison would fail.
            if (!manager || manager->DescriptorPublicText() != pub_text) continue;
            const WalletDescriptor memory{manager->CopyWalletDescriptor()};
            out.emplace_back(memory.range_start, memory.range_end);
            for (const auto& [id, stored] : ReadStoredDescriptors(m_wallet->GetWalletDatabase())) {
                if (id == manager->ManagerId()) out.emplace_back(stored.descriptor.range_start, stored.descriptor.range_end);
            }
        }
        return out;
    }};
    // Ranges are kept with an exclusive end: the requested [0,2] is (0,3), once in memory and once
    // in the file.
    const std::vector<std::pair<int32_t, int32_t>> narrow{{0, 3}, {0, 3}};
    ASSERT_EQ(ranges(), narrow);
    ASSERT_FALSE(owned());

    const std::string request{"[" + Request("wpkh(" + m_xprv + "/1/*)", R"("timestamp": 0, "range": [0, 20])") + "]"};
    // After every failed round the range in memory, the stored range and the owned scripts must
    // still agree. A manager widened only in memory would claim scripts that the file does not
    // cover after a reload.
    const int writes{ImportUntilStored(request, [&](const JsonValue&) {
        EXPECT_EQ(ranges(), narrow);
        EXPECT_FALSE(owned());
        // The listing turns the exclusive end 3 back into the inclusive 2.
        EXPECT_EQ(Listed(pub_text)["range"].WriteJson(), "[0,2]");
    })};
    EXPECT_GT(writes, 2);
    // The requested [0,20] with its end made exclusive.
    const std::vector<std::pair<int32_t, int32_t>> wide{{0, 21}, {0, 21}};
    EXPECT_EQ(ranges(), wide);
    EXPECT_TRUE(owned());
}

TEST_F(ImportDescriptorsTest, Codex32SeedsGiveTheMasterKeysPrivateKeys)
{
    // The hardened step needs the private key of the master, which the xpub in the request does
    // not hold. It has to come from the seeds argument.
    const std::string text{"wpkh(" + m_xpub + "/0h/*)"};
    const std::string request{"[" + Request(text, R"("timestamp": 0, "range": 4)") + "]"};
    // Three shares of a 2-of-3 split rebuild the same seed from any two.
    const Codex32Share secret{Codex32Share::FromParts("ms", 2, "test", 's', m_seed)};
    // With a threshold of 2, the secret and one other share fix the whole split. The bytes of
    // share 'a' are arbitrary, and 'c' and 'd' are derived from the pair.
    const Codex32Share other{Codex32Share::FromParts("ms", 2, "test", 'a', std::vector<unsigned char>(16, 0x11))};
    const std::string share_c{Codex32RecoverSecret({secret, other}, 'c').ToText()};
    const std::string share_d{Codex32RecoverSecret({secret, other}, 'd').ToText()};

    for (const std::string& seeds : {R"([[")" + SecretShare() + R"("]])",
                                     R"([[")" + share_c + R"(", ")" + share_d + R"("]])"}) {
        SCOPED_TRACE(seeds);
        // The second round repeats the import with the same range, which is accepted as well.
        const JsonValue reply{Import(request, seeds)};
        EXPECT_EQ(reply[0].WriteJson(), R"({"success":true})");
        // Found under the xprv text although the request named only the xpub: the wallet stored
        // the private key that came from the seed.
        const JsonValue entry{Listed(Desc("wpkh(" + m_xprv + "/0h/*)"), /*priv=*/true)};
        EXPECT_TRUE(entry.IsObject());
    }
    // The wallet holds this key by now, yet the same request without seeds still fails: private
    // keys are taken from the call and not looked up in the wallet.
    EXPECT_EQ(Import(request)[0]["error"]["message"].get_str(),
              "Cannot expand descriptor. Probably because of hardened derivations without private keys provided");

    // On a locked wallet valid seeds do not help, since the new private keys could not be
    // encrypted. Listing private descriptors is refused with the same code.
    Encrypt();
    EXPECT_EQ(CallError(importdescriptors(), {Json(request), Json(R"([[")" + SecretShare() + R"("]])")}),
              std::make_pair(-13, std::string{"Error: Please enter the wallet passphrase with walletpassphrase "
                                              "first."}));
    EXPECT_EQ(CallError(listdescriptors(), {JsonValue{true}}).first, -13);
}

TEST_F(ImportDescriptorsTest, ASingleDescriptorImportThrowsTheRequestsError)
{
    const size_t before{Managers()};
    // The function is called with the wallet mutex held. The lock lasts to the end of the test, so
    // the count at the end is read directly instead of through Managers, which locks for itself.
    std::lock_guard lock{m_wallet->m_wallet_mutex};
    // The descriptor has no checksum and still gets as far as the private key check, whereas the
    // command refuses such text with "Missing checksum".
    EXPECT_EQ(ErrorOf([&] { ImportSingleDescriptor(*m_wallet, "addr(" + AddressOf(m_foreign) + ")", "x"); }),
              std::make_pair(-4, std::string{"Cannot import descriptor without private keys to a wallet with private "
                                             "keys enabled"}));
    // The same descriptor now fails on its label, so the label is checked before the missing
    // private keys.
    EXPECT_EQ(ErrorOf([&] { ImportSingleDescriptor(*m_wallet, "addr(" + AddressOf(m_foreign) + ")", "*"); }),
              std::make_pair(-11, std::string{"Invalid label name"}));
    EXPECT_EQ(m_wallet->AllScriptPubKeyMans().size(), before);
}

TEST_F(ImportDescriptorsTest, AnAbortedRescanFailsTheCallButKeepsTheImports)
{
    // The abort is raised from the scan's own first progress report, so it always falls inside the
    // rescan, after the descriptors were added. The scoped connection drops the handler when the
    // test ends.
    boost::signals2::scoped_connection abort{m_wallet->NotifyScanProgress.connect(
        [this](const std::string&, int progress) {
            if (progress == 0) m_wallet->m_abort_rescan = true;
        })};
    const size_t before{Managers()};
    EXPECT_EQ(CallError(importdescriptors(),
                        {Json("[" + Request("wpkh(" + m_xprv + "/3/*)", R"("timestamp": 0, "range": 2)") + "]")}),
              std::make_pair(-1, std::string{"Rescan aborted by user."}));
    EXPECT_EQ(Managers(), before + 1);
    EXPECT_TRUE(Listed(Desc("wpkh(" + m_xpub + "/3/*)")).IsObject());
    // The scan marker is cleared on the error path too. Left set, it would make the wallet look
    // busy.
    EXPECT_FALSE(m_wallet->m_scanning);
}

TEST_F(ImportDescriptorsTest, ARelockDueDuringTheRescanNeitherWaitsNorIsLost)
{
    Encrypt();
    // The timer passed to UnlockForSeconds only keeps the callback and schedules nothing, so the
    // test decides when the relock comes due.
    std::function<void()> relock;
    ASSERT_TRUE(UnlockForSeconds(m_wallet, "pw", 0,
                                 [&](const std::string&, std::function<void()> fn, int64_t) { relock = fn; }));
    // A task started with std::launch::async never reports deferred, so this value would remain
    // only if the progress handler had not run.
    std::future_status fired{std::future_status::deferred};
    boost::signals2::scoped_connection fire{m_wallet->NotifyScanProgress.connect(
        [&](const std::string&, int progress) {
            if (progress != 0) return;
            // The timer thread meets the import holding m_relock_mutex.
            auto done{std::async(std::launch::async, relock)};
            // Ready within 5 seconds means that the callback returned while the import was still
            // running, since the import's thread is the one waiting here. The future from
            // std::async also joins in its destructor, so the callback has ended before the scan
            // goes on.
            fired = done.wait_for(5s);
        })};
    const JsonValue reply{Import("[" + Request("wpkh(" + m_xprv + "/4/*)", R"("timestamp": 0, "range": 2)") + "]")};
    EXPECT_TRUE(reply[0]["success"].IsTrue());
    EXPECT_EQ(fired, std::future_status::ready);
    // The callback returned without waiting, so the locking itself may come a little later. It is
    // polled for up to 10 seconds.
    const auto until{std::chrono::steady_clock::now() + 10s};
    while (!m_wallet->IsKeyStoreLocked() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(m_wallet->IsKeyStoreLocked());
}

TEST_F(ImportDescriptorsTest, APrunedFundsImportThatCannotBeStoredShowsNothing)
{
    const CScript script{WalletScript(OutputType::BECH32)};
    const regtest_chain::Utxo coin{MinerCoin(0)};
    // Pays one COIN to the wallet and returns the rest of the miner's coin, less the fee, to a
    // foreign script.
    const CMutableTransaction payment{regtest_chain::SignedSpend(
        {coin}, {CTxOut{COIN, script}, CTxOut{coin.output.nValue - COIN - wallet_sync_test::SYNC_TEST_FEE, m_foreign}})};
    const iface_test::BlockPtr block{MineBlock(std::nullopt, {payment})};
    const CTransactionRef tx{MakeTransactionRef(payment)};
    // The proof is built to match just this transaction in the block.
    const std::set<Txid> txids{tx->GetHash()};
    DataStream stream;
    stream << FilteredBlock{*block, nullptr, &txids};
    const std::string proof{EncodeHex(stream)};
    const std::string hex{EncodeHexTransaction(*tx)};
    // The wallet picked the payment up when the block was mined. It has to be removed first so
    // that the import really adds it.
    ASSERT_TRUE(Call(removeprunedfunds(), {JsonValue{tx->GetHash().GetHex()}}).IsNull());

    m_db->m_fail_writes = true;
    EXPECT_EQ(CallError(importprunedfunds(), {JsonValue{hex}, JsonValue{proof}}),
              std::make_pair(-4, std::string{"Failed to add transaction to wallet"}));
    m_db->m_fail_writes = false;
    {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        // Looked up in memory: a transaction that failed to reach the database must not be visible
        // until the next restart. The block around this check releases the lock before the next
        // command.
        EXPECT_EQ(Record(tx->GetHash()), nullptr);
    }

    // The same arguments work once writes succeed, so the failed attempt left nothing behind that
    // blocks a retry.
    EXPECT_TRUE(Call(importprunedfunds(), {JsonValue{hex}, JsonValue{proof}}).IsNull());
    std::lock_guard lock{m_wallet->m_wallet_mutex};
    ASSERT_NE(Record(tx->GetHash()), nullptr);
    // The confirmation comes from the block named in the proof.
    EXPECT_TRUE(Record(tx->GetHash())->isConfirmed());
    EXPECT_NE(Stored(tx->GetHash()), nullptr);
}

} // namespace
