// The mempool commands over a real regtest chain and mempool, with a peer manager that records announcements.

#include <rpc/mempool.h>
#include <rpc/fees.h>

#include <node_pool/recording_peerman.h>
#include <rpc/rpc_test_util.h>
#include <validation/mempool_accept_fixture.h>

#include <chainparams.h>
#include <common/args.h>
#include <core_io.h>
#include <kernel/cs_main.h>
#include <policy/policy.h>
#include <txmempool.h>
#include <node/context.h>
#include <rpc/server.h>
#include <script/script.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace regtest_chain;
using mempool_accept::BlockRef;
using mempool_accept::MempoolAcceptTest;
using rpc_test::Json;
using rpc_test::ThrownCodeAndMessage;

// The expected form of an error is its code, a space and its message, as ThrownCodeAndMessage
// renders it. These two texts are shared by several tests.
const char* const FEE_CAP_TEXT{"-25 Fee exceeds maximum configured by user (e.g. -maxtxfee, maxfeerate)"};
const char* const BURN_TEXT{"-25 Unspendable output exceeds maximum configured by user (maxburnamount)"};

// The helpers convert to CTransaction first, since a mutable transaction does not carry the cached
// hashes that the immutable one computes on construction.
std::string Hex(const CMutableTransaction& mtx) { return EncodeHexTransaction(CTransaction{mtx}); }
std::string IdOf(const CMutableTransaction& mtx) { return CTransaction{mtx}.GetHash().GetHex(); }
std::string WitnessIdOf(const CMutableTransaction& mtx) { return CTransaction{mtx}.GetWtxid().GetHex(); }

/** Lists the orphans a test puts into m_orphans. */
class OrphanListingPeerManager : public RecordingPeerManager
{
public:
    using RecordingPeerManager::RecordingPeerManager;
    // Tests fill this directly; ListOrphanTransactions returns a copy in the same order, so the
    // order of insertion is the order of the reply.
    std::vector<TxOrphanage::OrphanInfo> m_orphans;
    std::vector<TxOrphanage::OrphanInfo> ListOrphanTransactions() override { return m_orphans; }
};

/** The acceptance fixture's chain and pool lent to a node context; the mempool commands in a table of their own,
 *  every reply checked against its schema. */
class MempoolRpcTest : public MempoolAcceptTest
{
protected:
    MempoolRpcTest()
    {
        // The commands find the pool and the chain through the node context, so ownership moves
        // there for the life of the test. The fixture's own pointers are empty meanwhile, and the
        // tests have to go through m_node.
        m_node.mempool = std::move(m_pool);
        m_node.chainman = std::move(m_chainman);
        m_node.peerman = std::make_unique<OrphanListingPeerManager>(m_relayed);
        AddMempoolRPCCommands(m_table);
        // Warmup is state of the whole process, while a fixture is built for each test. Only the
        // first one finds it still running and has to end it.
        if (QueryRPCWarmup()) EndRPCWarmup();
        // A forced setting in the global arguments outlives this object unless it is removed,
        // which the destructor does.
        g_args_manager.OverrideSetting("-rpcdoccheck", common::SettingsValue{true});
    }
    ~MempoolRpcTest() override
    {
        // Drops every forced setting, not just the one from the constructor, so that overrides
        // made inside a test do not reach the next one.
        g_args_manager.LockSettings([](common::Settings& s) { s.forced_values.clear(); });
        // Gives the pool and chain back before the base class is destroyed. A test that takes
        // either out of m_node must therefore put it back before it ends.
        m_pool = std::move(m_node.mempool);
        m_chainman = std::move(m_node.chainman);
    }

    // Decoded outputs name their addresses on the selected network.
    static void SetUpTestSuite() { SelectChainParams(NetworkType::Regtest); }

    // Runs a command through the table as a request would, with m_node as its context. A command
    // error leaves here as a thrown JSON object, which Ok and Error handle in opposite ways.
    JsonValue Call(const std::string& method, const JsonValue& params)
    {
        JSONRPCRequest request;
        request.method = method;
        request.params = params;
        request.context = &m_node;
        return m_table.Execute(method, request);
    }
    /** Call where success is expected: an error fails the test with its text. */
    JsonValue Ok(const std::string& method, const JsonValue& params)
    {
        try {
            return Call(method, params);
        } catch (const JsonValue& error) {
            // Records the method and the error text, which an escaping JSON object would not show
            // by itself. It is then thrown again, because there is no reply to return and the test
            // cannot go on.
            ADD_FAILURE() << method << ": " << error.WriteJson();
            throw;
        }
    }
    // The counterpart of Ok: the error is expected and comes back as "code message", ready to
    // compare with a literal.
    std::string Error(const std::string& method, const JsonValue& params)
    {
        return ThrownCodeAndMessage([&] { Call(method, params); });
    }
    // Positional parameters. Each element converts to JsonValue by itself, so strings, numbers,
    // booleans and arrays can be mixed in one call; a default JsonValue is null and stands for an
    // omitted position.
    static JsonValue Params(std::vector<JsonValue> values)
    {
        JsonValue params{JsonValue::Array};
        for (JsonValue& v : values) params.AppendElement(std::move(v));
        return params;
    }
    // An array of strings to be used as one parameter. Params({Strings({x})}) thus gives [[x]],
    // the form the package commands take.
    static JsonValue Strings(const std::vector<std::string>& texts)
    {
        JsonValue array{JsonValue::Array};
        for (const std::string& t : texts) array.AppendElement(t);
        return array;
    }
    size_t PoolSize() { return m_node.mempool->size(); }
    /** A spend of a mature coinbase paying the given fee, with one extra output when extra is set. */
    CMutableTransaction PayWith(int height, CAmount fee, std::optional<CTxOut> extra = std::nullopt)
    {
        const Utxo& in{Mature(height)};
        // The first output gets what is left: for a fee of 10,000 and an extra output of 1 it is
        // the input less 10,001. The extra value is subtracted so that it does not lower the fee.
        std::vector<CTxOut> outs{{in.output.nValue - fee - (extra ? extra->nValue : 0), m_key.Script()}};
        // The extra output goes second, which keeps the key's own output at index 0.
        if (extra) outs.push_back(*extra);
        // The coin depends only on the height, so two calls with one height give conflicting
        // spends. Tests use different heights where transactions must coexist, and the same one
        // for a deliberate double spend.
        return SignedSpend({in}, outs);
    }

    node::NodeContext m_node;
    // Handed to the recording peer manager, which notes each announcement here. A test reads its
    // size to see how often something was announced.
    std::vector<std::pair<Txid, Wtxid>> m_relayed;
    RPCCommandTable m_table;
};

TEST(MempoolCommandTableTest, RegistersTheCommandsWithTheirCategoriesAndHelp)
{
    // A table of its own without the fixture: names and help need neither a node nor a chain.
    RPCCommandTable table;
    AddMempoolRPCCommands(table);
    JSONRPCRequest request;
    request.mode = JSONRPCRequest::HELP;
    const std::string overview{table.HelpText("", request)};
    const std::vector<std::string> names{table.ListCommands()};
    for (const char* name : {"sendrawtransaction", "testmempoolaccept", "getmempoolancestors", "getmempooldescendants",
                             "getmempoolentry", "gettxspendingprevout", "getmempoolinfo", "getrawmempool",
                             "importmempool", "savemempool", "maxmempool", "getorphantxs", "submitpackage",
                             "listmempooltransactions"}) {
        // Exactly one, so a command that is missing and one that is listed twice both fail.
        EXPECT_EQ(std::count(names.begin(), names.end(), name), 1) << name;
        EXPECT_EQ(table.HelpText(name, request).rfind(name, 0), 0u) << name;
    }
    // The heading has to be followed directly by the first command of its category, which checks
    // the category and the order within it at once.
    EXPECT_NE(overview.find("== Blockchain ==\ngetmempoolancestors"), std::string::npos) << overview;
    EXPECT_NE(overview.find("== Rawtransactions ==\nlistmempooltransactions"), std::string::npos) << overview;
    // This command is registered and has help of its own, as the loop has shown, but the general
    // overview leaves it out.
    EXPECT_EQ(overview.find("getorphantxs"), std::string::npos) << overview;
}

TEST(DustDynamicTextTest, MultiplierInShortestDecimalsThenTheTarget)
{
    // A target of 0 means off whatever the multiplier. A negative target prints as "target:" with
    // its absolute value, a positive one as "mempool:". The multiplier is in thousandths without
    // trailing zeros, so 1250 gives 1.25, 3000 gives 3 and 10 gives 0.01.
    const struct {
        int32_t target;
        int32_t multiplier;
        const char* text;
    } rows[]{
        {0, 1500, "off"},
        {-2, 1000, "1*target:2"},
        {-6, 1000, "1*target:6"},
        {300, 1500, "1.5*mempool:300"},
        {1, 1250, "1.25*mempool:1"},
        {-1008, 2005, "2.005*target:1008"},
        {7, 3000, "3*mempool:7"},
        {7, 10, "0.01*mempool:7"},
    };
    for (const auto& row : rows) EXPECT_EQ(DustDynamicText(row.target, row.multiplier), row.text) << row.text;
}

TEST(BurnCheckTest, UnspendableOutputsMayCarryNoMoreThanTheMaximum)
{
    const CScript op_return{BuildScriptFrom(OP_RETURN)};
    // One byte more than the 10,000 a script may have. The bytes themselves are valid opcodes, so
    // only the length makes it unspendable.
    const std::vector<uint8_t> oversized_bytes(10'001, OP_1);
    const CScript oversized{std::span<const uint8_t>{oversized_bytes}};
    const std::vector<uint8_t> bad_push_bytes{0x4c}; // a push whose length byte is missing
    const CScript bad_push{std::span<const uint8_t>{bad_push_bytes}};
    // A single byte that is no known opcode. Unlike the bad push it parses, so it covers a
    // different reason for refusal.
    const std::vector<uint8_t> undefined_bytes{0xff};
    const CScript undefined{std::span<const uint8_t>{undefined_bytes}};
    const struct {
        const char* name;
        CScript script;
        CAmount value;
        CAmount max_burn;
        bool refused;
    } cases[]{
        {"OP_RETURN of 0 at the default", op_return, 0, 0, false},
        {"OP_RETURN of 1 at the default", op_return, 1, 0, true},
        {"OP_RETURN of 1 within the maximum", op_return, 1, 1, false},
        {"a 10,001-byte script", oversized, 1, 0, true},
        {"an operation that does not parse", bad_push, 1, 0, true},
        {"an undefined opcode", undefined, 1, 0, true},
        {"an empty script", CScript{}, 1, 0, false},
        {"a key-hash program", SpendKey::Ecdsa(3).Script(), 1, 0, false},
    };
    for (const auto& c : cases) {
        CMutableTransaction mtx;
        // A spendable output worth 5, more than either maximum in the table. It must not count, or
        // the cases expected to pass would be refused.
        mtx.vout.emplace_back(5, SpendKey::Ecdsa(3).Script());
        mtx.vout.emplace_back(c.value, c.script);
        if (c.refused) {
            EXPECT_EQ(ThrownCodeAndMessage([&] { CheckBurnAmount(mtx, c.max_burn); }), BURN_TEXT) << c.name;
        } else {
            // The limit is inclusive: a value of 1 passes with a maximum of 1. The empty script
            // passes because it is not provably unspendable.
            EXPECT_NO_THROW(CheckBurnAmount(mtx, c.max_burn)) << c.name;
        }
    }
}

TEST_F(MempoolRpcTest, SendRawTransactionSubmitsAnnouncesAndAnswersTheTxidAgain)
{
    const CMutableTransaction tx{PayWith(1, 10'000)};
    EXPECT_EQ(Ok("sendrawtransaction", Params({Hex(tx)})).get_str(), IdOf(tx));
    // Sending a transaction that is already in the pool is not an error: the reply is the same
    // txid and the pool keeps its single entry.
    EXPECT_EQ(Ok("sendrawtransaction", Params({Hex(tx)})).get_str(), IdOf(tx));
    ASSERT_EQ(m_relayed.size(), 2u); // announced again the second time
    EXPECT_EQ(PoolSize(), 1u);
    // The pool remembers a locally submitted transaction as not yet broadcast, here even after two
    // announcements, since no peer has asked for it.
    EXPECT_TRUE(m_node.mempool->IsInUnbroadcastSet(CTransaction{tx}.GetHash()));

    // Confirmed: its outputs are in the unspent set now.
    BlockSpec spec;
    spec.txs.push_back(tx);
    spec.fees = 10'000;
    bool new_block{false};
    // Connecting the block removes the transaction from the pool. The next call then finds its
    // outputs among the unspent coins and answers with a code of its own instead of submitting
    // again.
    ASSERT_TRUE(m_node.chainman->ProcessNewBlock(m_builder.Build(m_tip, spec), /*force_processing=*/true,
                                                 /*min_pow_checked=*/true, &new_block));
    EXPECT_EQ(PoolSize(), 0u);
    EXPECT_EQ(Error("sendrawtransaction", Params({Hex(tx)})), "-27 Transaction outputs already in utxo set");
}

TEST_F(MempoolRpcTest, SendRawTransactionFeeCapBurnCapAndArgumentErrors)
{
    // About 1 COIN/kvB: far above the default cap of 0.10.
    const CMutableTransaction pricey{PayWith(2, 11'000'000)};
    EXPECT_EQ(Error("sendrawtransaction", Params({Hex(pricey)})), FEE_CAP_TEXT);
    // A rate of 1 is refused as an argument, before the transaction's own fee matters; the limit
    // itself is already too much.
    EXPECT_EQ(Error("sendrawtransaction", Params({Hex(pricey), 1})),
              "-8 Fee rates larger than or equal to 1 COIN/kvB are not accepted");
    // Nine decimals are finer than one satoshi, so the amount does not parse. The cases below
    // separate this from a negative amount and from a wrong JSON type.
    EXPECT_EQ(Error("sendrawtransaction", Params({Hex(pricey), "0.000000001"})), "-3 Invalid amount");
    EXPECT_EQ(Error("sendrawtransaction", Params({Hex(pricey), -1})), "-3 Amount out of range");
    EXPECT_EQ(Error("sendrawtransaction", Params({"zz"})),
              "-22 TX decode failed. Make sure the tx has at least one input.");
    // An extra byte after a complete transaction is a decoding error too, not ignored data.
    EXPECT_EQ(Error("sendrawtransaction", Params({Hex(pricey) + "00"})),
              "-22 TX decode failed. Make sure the tx has at least one input.");
    EXPECT_EQ(Error("sendrawtransaction", Params({Hex(pricey), true})), "-3 Amount is not a number or string");
    // No refusal so far may have left a transaction in the pool or an announcement behind.
    EXPECT_EQ(PoolSize(), 0u);
    EXPECT_TRUE(m_relayed.empty());

    // The ignore list in position 2, then in position 3 after a fee rate.
    EXPECT_EQ(Ok("sendrawtransaction", Params({Hex(pricey), Strings({"max-fee-exceeded"})})).get_str(),
              IdOf(pricey));
    const CMutableTransaction pricey2{PayWith(3, 11'000'000)};
    // At about 1 COIN/kvB the fee is still above the given 0.2, and the unknown name "x" in the
    // ignore list is neither an error nor a waiver.
    EXPECT_EQ(Error("sendrawtransaction", Params({Hex(pricey2), "0.2", Strings({"x"})})), FEE_CAP_TEXT);
    // This second name lifts the cap just as "max-fee-exceeded" does above.
    EXPECT_EQ(Ok("sendrawtransaction", Params({Hex(pricey2), "0.2", Strings({"absurdly-high-fee"})})).get_str(),
              IdOf(pricey2));
    const CMutableTransaction pricey3{PayWith(4, 11'000'000)};
    // A maximum of 0 means no cap, not that no fee is allowed.
    EXPECT_EQ(Ok("sendrawtransaction", Params({Hex(pricey3), 0})).get_str(), IdOf(pricey3));

    // The burn check comes before acceptance, which then refuses data outputs with value.
    const CMutableTransaction burn{PayWith(5, 10'000, CTxOut{1, BuildScriptFrom(OP_RETURN)})};
    EXPECT_EQ(Error("sendrawtransaction", Params({Hex(burn)})), BURN_TEXT);
    // The null keeps the default fee cap, and 0.00000001 is one satoshi, just enough for the burn
    // check to pass. The refusal then comes from acceptance, as its code -26 shows.
    const std::string refusal{Error("sendrawtransaction", Params({Hex(burn), JsonValue{}, "0.00000001"}))};
    EXPECT_EQ(refusal.rfind("-26 bad-txns-vout-script", 0), 0u) << refusal;

    // A double spend paying no more is refused with the state's text.
    const CMutableTransaction twin{PayWith(4, 11'000'000 - 1)};
    const std::string conflict{Error("sendrawtransaction", Params({Hex(twin), 0}))};
    EXPECT_EQ(conflict.rfind("-26 ", 0), 0u) << conflict;
    // The three expensive transactions that went in; neither the burn nor the double spend added
    // anything.
    EXPECT_EQ(PoolSize(), 3u);
}

TEST_F(MempoolRpcTest, SubmissionWithoutMempoolOrChainmanIsAnAccessError)
{
    const CMutableTransaction tx{PayWith(1, 10'000)};
    const JsonValue package{Params({Strings({Hex(tx)})})};
    // Moving the pointer out leaves the context without a pool while the pool itself stays alive.
    // It has to go back afterwards, both for the next checks and for the fixture's destructor.
    auto pool{std::move(m_node.mempool)};
    EXPECT_EQ(Error("sendrawtransaction", Params({Hex(tx)})), "-33 Mempool disabled or instance not found");
    EXPECT_EQ(Error("submitpackage", package), "-33 Mempool disabled or instance not found");
    EXPECT_EQ(Error("testmempoolaccept", package), "-33 Mempool disabled or instance not found");
    m_node.mempool = std::move(pool);
    auto chainman{std::move(m_node.chainman)};
    // With the pool back and the chain gone, the error changes to an internal one, so the two are
    // told apart by code.
    EXPECT_EQ(Error("sendrawtransaction", Params({Hex(tx)})), "-32603 Node chainman not found");
    EXPECT_EQ(Error("submitpackage", package), "-32603 Node chainman not found");
    m_node.chainman = std::move(chainman);
    EXPECT_TRUE(m_relayed.empty());
}

TEST_F(MempoolRpcTest, TestMempoolAcceptReportsEachTransactionInOrder)
{
    const CMutableTransaction tx{PayWith(1, 10'000)};
    const JsonValue ok{Ok("testmempoolaccept", Params({Strings({Hex(tx)})}))};
    ASSERT_EQ(ok.Size(), 1u);
    // Compared as a list, so the order of the members is checked as well as their presence. A
    // transaction that passes has no reject reason.
    EXPECT_EQ(ok[0].MemberKeys(), (std::vector<std::string>{"txid", "wtxid", "usage", "allowed", "vsize", "fees"}));
    EXPECT_EQ(ok[0]["txid"].get_str(), IdOf(tx));
    EXPECT_EQ(ok[0]["wtxid"].get_str(), WitnessIdOf(tx));
    EXPECT_TRUE(ok[0]["allowed"].IsTrue());
    // The fee of 10,000 satoshis, written in coins with eight decimals.
    EXPECT_EQ(ok[0]["fees"]["base"].WriteJson(), "0.00010000");
    EXPECT_EQ(ok[0]["fees"].MemberKeys(), (std::vector<std::string>{"base", "effective-feerate", "effective-includes"}));
    // The usage the pool will count for the entry.
    Ok("sendrawtransaction", Params({Hex(tx)}));
    EXPECT_EQ(ok[0]["usage"].AsInt<uint64_t>(), m_node.mempool->GetEntry(CTransaction{tx}.GetHash())->GetUsage());
    Ok("sendrawtransaction", Params({Hex(PayWith(4, 10'000))})); // leaves the pool one entry larger

    // The counts just outside the allowed range of 1 to 25. The 26 copies are identical, but the
    // count is what gets reported.
    for (size_t n : {size_t{0}, size_t{26}}) {
        EXPECT_EQ(Error("testmempoolaccept", Params({Strings(std::vector<std::string>(n, Hex(tx)))})),
                  "-8 Array must contain between 1 and 25 transactions.")
            << n;
    }
    // The message quotes the string that failed. The repeated transaction before it is not
    // mentioned, because decoding the whole list comes first.
    EXPECT_EQ(Error("testmempoolaccept", Params({Strings({Hex(tx), Hex(tx), "beef"})})),
              "-22 TX decode failed: beef Make sure the tx has at least one input.");

    CMutableTransaction orphan{tx};
    // The transaction has no output 7 to spend at that txid, so the input cannot be found. The
    // signature no longer fits either, but the missing input is what gets reported.
    orphan.vin[0].prevout.n = 7;
    const JsonValue missing{Ok("testmempoolaccept", Params({Strings({Hex(orphan)})}))};
    EXPECT_FALSE(missing[0]["allowed"].IsTrue());
    EXPECT_EQ(missing[0]["reject-reason"].get_str(), "missing-inputs");
    size_t index;
    // Missing inputs come with the short reason only, without a details member. The lookup needs
    // somewhere to store a position, and the value is not used.
    EXPECT_FALSE(missing[0].FindKeyIndex("reject-details", index));

    // The value is 0, so nothing is burned; the output is refused for its script alone.
    const CMutableTransaction burn{PayWith(2, 10'000, CTxOut{0, BuildScriptFrom(OP_RETURN)})};
    const JsonValue data{Ok("testmempoolaccept", Params({Strings({Hex(burn)})}))};
    EXPECT_FALSE(data[0]["allowed"].IsTrue());
    EXPECT_EQ(data[0]["reject-reason"].get_str(), "bad-txns-vout-script");

    // Over the cap first: later transactions are not judged.
    const auto [parent, child] = ParentAndChild(Mature(3), 11'000'000, 10'000);
    const JsonValue capped{Ok("testmempoolaccept", Params({Strings({Hex(parent), Hex(child)})}))};
    ASSERT_EQ(capped.Size(), 2u);
    EXPECT_EQ(capped[0]["reject-reason"].get_str(), "max-fee-exceeded");
    // The child has its ids and usage but no "allowed" member, which tells a transaction that was
    // not judged from one that was refused.
    EXPECT_EQ(capped[1].MemberKeys(), (std::vector<std::string>{"txid", "wtxid", "usage"}));
    const JsonValue uncapped{
        Ok("testmempoolaccept", Params({Strings({Hex(parent), Hex(child)}), 0}))};
    EXPECT_TRUE(uncapped[0]["allowed"].IsTrue());
    EXPECT_TRUE(uncapped[1]["allowed"].IsTrue());
    const JsonValue ignored{Ok("testmempoolaccept", Params({Strings({Hex(parent)}), JsonValue{},
                                                              Strings({"max-fee-exceeded"})}))};
    EXPECT_TRUE(ignored[0]["allowed"].IsTrue());
    // The two that were sent for real with sendrawtransaction earlier in this test.
    EXPECT_EQ(PoolSize(), 2u); // testing added nothing
}

TEST_F(MempoolRpcTest, SubmitPackageLetsAChildPayForItsParent)
{
    // The parent pays less than the pool's minimum fee on its own.
    {
        std::lock_guard lock{m_node.mempool->cs_mempool};
        // The rate is per 1,000 virtual bytes, so the pool now asks for 100 satoshis per virtual
        // byte. The inner block releases the pool's lock before any command runs.
        m_node.mempool->BumpRollingMinFeeRate(CFeeRate{100'000});
    }
    // The parent's 2,000 would meet the minimum only up to 20 virtual bytes, far less than any
    // signed spend. Together the pair pays 62,000, enough for up to 620 virtual bytes.
    const auto [parent, child] = ParentAndChild(Mature(1), 2'000, 60'000);
    EXPECT_EQ(Error("sendrawtransaction", Params({Hex(parent)})).rfind("-26 ", 0), 0u);
    const JsonValue reply{Ok("submitpackage", Params({Strings({Hex(parent), Hex(child)})}))};
    EXPECT_EQ(reply.MemberKeys(), (std::vector<std::string>{"package_msg", "tx-results", "replaced-transactions"}));
    EXPECT_EQ(reply["package_msg"].get_str(), "success");
    // Results are keyed by wtxid, not txid, with the parent first; the txid is a member inside
    // each result.
    EXPECT_EQ(reply["tx-results"].MemberKeys(), (std::vector<std::string>{WitnessIdOf(parent), WitnessIdOf(child)}));
    EXPECT_EQ(reply["tx-results"][WitnessIdOf(child)]["txid"].get_str(), IdOf(child));
    EXPECT_EQ(reply["replaced-transactions"].WriteJson(), "[]");
    EXPECT_EQ(PoolSize(), 2u);
    EXPECT_EQ(m_relayed.size(), 2u);

    // Again: both are already there, so no effective fee rate, and announced again.
    const JsonValue again{Ok("submitpackage", Params({Strings({Hex(parent), Hex(child)})}))};
    EXPECT_EQ(again["package_msg"].get_str(), "success");
    // A first submission also reports the effective rate. For an entry already in the pool only
    // the base fee is left.
    EXPECT_EQ(again["tx-results"][WitnessIdOf(parent)]["fees"].MemberKeys(), (std::vector<std::string>{"base"}));
    // Two announcements from each of the two submissions.
    EXPECT_EQ(m_relayed.size(), 4u);
}

TEST_F(MempoolRpcTest, SubmitPackageRefusesBadShapesAndBurnsBeforeSubmitting)
{
    const CMutableTransaction a{PayWith(1, 10'000)};
    const CMutableTransaction b{PayWith(2, 10'000)};
    // The two spend unrelated coins, so neither is a child of the other.
    EXPECT_EQ(Error("submitpackage", Params({Strings({Hex(a), Hex(b)})})),
              "-25 package topology disallowed. not child-with-parents or parents depend on each other.");
    const CMutableTransaction burn{PayWith(3, 10'000, CTxOut{1, BuildScriptFrom(OP_RETURN)})};
    // This pair is unrelated as well, yet the burn is what gets reported: that check comes before
    // the package's shape is examined.
    EXPECT_EQ(Error("submitpackage", Params({Strings({Hex(a), Hex(burn)})})), BURN_TEXT);
    EXPECT_EQ(Error("submitpackage", Params({Strings({})})), "-8 Array must contain between 1 and 25 transactions.");
    // None of the refused packages may have put even its valid member into the pool.
    EXPECT_EQ(PoolSize(), 0u);
    EXPECT_TRUE(m_relayed.empty());

    // A single transaction needs no shape.
    EXPECT_EQ(Ok("submitpackage", Params({Strings({Hex(a)})}))["package_msg"].get_str(), "success");
}

TEST_F(MempoolRpcTest, EntryJsonAndRelationsOfAChain)
{
    // A <- B <- C, where B spends both outputs of A.
    const Utxo& coin{Mature(1)};
    // Splits the coin into two outputs, one of them 10,000 short, which is the fee. Two outputs
    // are needed so that B can depend on A twice.
    const CMutableTransaction a{SignedSpend({coin}, {CTxOut{coin.output.nValue / 2, m_key.Script()},
                                                     CTxOut{coin.output.nValue / 2 - 10'000, m_key.Script()}})};
    const CTransaction a_tx{a};
    const CMutableTransaction b{SignedSpend({OutputOf(a_tx, 0, m_key), OutputOf(a_tx, 1, m_key)}, m_key, 10'000)};
    const CMutableTransaction c{SignedSpend({OutputOf(CTransaction{b}, 0, m_key)}, m_key, 10'000)};
    // The order matters: each transaction is submitted alone, so its parent has to be in the pool
    // already.
    for (const auto* tx : {&a, &b, &c}) Ok("sendrawtransaction", Params({Hex(*tx)}));
    ASSERT_EQ(PoolSize(), 3u);

    const JsonValue entry_b{Ok("getmempoolentry", Params({IdOf(b)}))};
    EXPECT_EQ(entry_b.MemberKeys(),
              (std::vector<std::string>{"vsize", "weight", "time", "height", "startingpriority", "currentpriority",
                                        "descendantcount", "descendantsize", "ancestorcount", "ancestorsize", "wtxid",
                                        "hash", "fees", "depends", "spentby", "bip125-replaceable", "unbroadcast"}));
    EXPECT_EQ(entry_b["hash"].get_str(), entry_b["wtxid"].get_str());
    // A is listed once, although B spends two of its outputs.
    EXPECT_EQ(entry_b["depends"].WriteJson(), "[\"" + IdOf(a) + "\"]");
    EXPECT_EQ(entry_b["spentby"].WriteJson(), "[\"" + IdOf(c) + "\"]");
    // The count includes the transaction itself: A and B.
    EXPECT_EQ(entry_b["ancestorcount"].AsInt<int>(), 2);
    EXPECT_TRUE(entry_b["unbroadcast"].IsTrue());
    EXPECT_FALSE(entry_b["bip125-replaceable"].IsTrue());

    // Sets come in uint256 order, not in chain order.
    std::vector<uint256> ab{CTransaction{a}.GetHash().ToUint256(), CTransaction{b}.GetHash().ToUint256()};
    std::sort(ab.begin(), ab.end());
    // Here C itself is not in the list, unlike in the ancestor count of an entry.
    EXPECT_EQ(Ok("getmempoolancestors", Params({IdOf(c)})).WriteJson(),
              "[\"" + ab[0].GetHex() + "\",\"" + ab[1].GetHex() + "\"]");
    const JsonValue verbose{Ok("getmempoolancestors", Params({IdOf(c), true}))};
    // The verbose form maps each txid to the same object getmempoolentry gives, so comparing the
    // text covers every member.
    EXPECT_EQ(verbose[IdOf(b)].WriteJson(), entry_b.WriteJson());
    EXPECT_EQ(Ok("getmempooldescendants", Params({IdOf(c)})).WriteJson(), "[]");
    EXPECT_EQ(Ok("getmempooldescendants", Params({IdOf(a)})).Size(), 2u);
    // An empty result keeps the shape of its form: an object when verbose, an array otherwise.
    EXPECT_EQ(Ok("getmempoolancestors", Params({IdOf(a), true})).WriteJson(), "{}");

    // The lookup goes by txid only. C carries a witness, so its wtxid is a different hash and
    // finds nothing.
    EXPECT_EQ(Error("getmempoolentry", Params({CTransaction{c}.GetWtxid().GetHex()})),
              "-5 Transaction not in mempool");
    // One digit short of the 64 a hash needs. This is an argument error, with another code than an
    // unknown transaction.
    const std::string short_id{IdOf(c).substr(1)};
    EXPECT_EQ(Error("getmempoolentry", Params({short_id})),
              "-8 parameter 1 must be of length 64 (not 63, for '" + short_id + "')");

    const JsonValue listing{Ok("getrawmempool", Params({}))};
    EXPECT_EQ(listing.Size(), 3u);
    const JsonValue with_sequence{Ok("getrawmempool", Params({false, true}))};
    EXPECT_EQ(with_sequence.MemberKeys(), (std::vector<std::string>{"txids", "mempool_sequence"}));
    // Each flag works alone, but the two exclude each other.
    EXPECT_EQ(Error("getrawmempool", Params({true, true})),
              "-8 Verbose results cannot contain mempool sequence values.");
    EXPECT_EQ(Ok("getrawmempool", Params({true}))[IdOf(b)].WriteJson(), entry_b.WriteJson());

    // Without validation signals the pool's counter stays put, so every entry has the same sequence here; the
    // end-to-end test follows a moving counter.
    const uint64_t sequence{m_node.mempool->GetSequence()};
    // Decoded outputs carry no "desc" until descriptors are inferred, so the schema check stays off here.
    g_args_manager.OverrideSetting("-rpcdoccheck", common::SettingsValue{false});
    const JsonValue all{Ok("listmempooltransactions", Params({sequence, true}))};
    g_args_manager.OverrideSetting("-rpcdoccheck", common::SettingsValue{true});
    EXPECT_EQ(all.MemberKeys(), (std::vector<std::string>{"mempool_sequence", "txs"}));
    ASSERT_EQ(all["txs"].Size(), 3u);
    size_t unused;
    for (const JsonValue& item : all["txs"].MemberValues()) {
        EXPECT_EQ(item.MemberKeys().front(), "entry_sequence");
        // The sequence and the id lead each item, and neither the raw transaction nor the fee is
        // included.
        EXPECT_EQ(item.MemberKeys().at(1), "txid");
        EXPECT_FALSE(item.FindKeyIndex("hex", unused));
        EXPECT_FALSE(item.FindKeyIndex("fee", unused));
    }
    // The start is inclusive: the entries' own sequence returns them, one more returns none, and 0
    // returns the whole pool.
    EXPECT_EQ(Ok("listmempooltransactions", Params({sequence + 1}))["txs"].WriteJson(), "[]");
    EXPECT_EQ(Ok("listmempooltransactions", Params({0}))["txs"].Size(), 3u);
}

TEST_F(MempoolRpcTest, SummaryKeysAndHistogramGroupsAndBoundErrors)
{
    const std::vector<std::string> keys{"loaded", "size", "bytes", "usage", "total_fee", "maxmempool",
                                        "mempoolminfee", "minrelaytxfee", "incrementalrelayfee", "dustrelayfee",
                                        "dustrelayfeefloor", "dustdynamic", "unbroadcastcount", "fullrbf",
                                        "rbf_policy", "truc_policy"};
    const JsonValue empty{Ok("getmempoolinfo", Params({}))};
    EXPECT_EQ(empty.MemberKeys(), keys);
    EXPECT_EQ(empty["total_fee"].WriteJson(), "0.00000000");
    EXPECT_EQ(empty["dustdynamic"].get_str(), "off");
    // Both false and null count as no histogram, so the keys are the same as without a parameter.
    EXPECT_EQ(Ok("getmempoolinfo", Params({false})).MemberKeys(), keys);
    EXPECT_EQ(Ok("getmempoolinfo", Params({JsonValue{}})).MemberKeys(), keys);
    for (const auto& [bounds, expected] : std::vector<std::pair<const char*, const char*>>{
             {"[]", "-8 Invalid number of parameters"},
             {"[5, 5]", "-8 Strictly increasing values are expected"},
             {"[3, 1]", "-8 Strictly increasing values are expected"},
             {"[-1]", "-8 Non-negative values are expected"},
             {"[1, -1]", "-8 Non-negative values are expected"},
             {"[1, 1, -1]", "-8 Strictly increasing values are expected"}, // the first offence decides
             {"[\"1\"]", "-3 JSON value of type string is not of expected type number"},
             {"[1.5]", "-1 JSON integer out of range"},
             {"5", "-3 Wrong type passed:\n{\n    \"Position 1 (fee_histogram|with_fee_histogram)\": \"JSON value of type number is not of expected type array\"\n}"},
         }) {
        // Bounds must be non-negative and strictly increasing, with at least one given. Each row
        // names the error that wins, including those for elements or parameters of the wrong JSON
        // type.
        EXPECT_EQ(Error("getmempoolinfo", Params({Json(bounds)})), expected) << bounds;
    }
    // A bad histogram is refused before the mempool is looked for.
    auto pool{std::move(m_node.mempool)};
    EXPECT_EQ(Error("getmempoolinfo", Params({Json("[]")})), "-8 Invalid number of parameters");
    // Without a histogram argument there is nothing to refuse first, so the absent pool is
    // reported.
    EXPECT_EQ(Error("getmempoolinfo", Params({})), "-33 Mempool disabled or instance not found");
    m_node.mempool = std::move(pool);

    // The parent's own rate beats its package's; the child is held to its own.
    const auto [parent, child] = ParentAndChild(Mature(1), 0, 0);
    // The fees are to be exact multiples of the sizes, but the sizes are known only once the
    // transactions exist. A first pair without fees is built to be measured and is not submitted.
    const int64_t parent_vsize{VirtualSizeOfTransaction(CTransaction{parent}, 0, 0)};
    const int64_t child_vsize{VirtualSizeOfTransaction(CTransaction{child}, 0, 0)};
    // The same coin and shape again, now at exactly 50 and 2 satoshis per virtual byte. This
    // relies on the new pair having the sizes that were measured.
    const auto [paying_parent, paying_child] = ParentAndChild(Mature(1), 50 * parent_vsize, 2 * child_vsize);
    Ok("submitpackage", Params({Strings({Hex(paying_parent), Hex(paying_child)})}));
    const JsonValue info{Ok("getmempoolinfo", Params({true}))};
    const JsonValue& histogram{info["fee_histogram"]};
    // The default bounds give 45 groups, and "total_fees" is the last member beside them.
    ASSERT_EQ(histogram.Size(), 46u);
    EXPECT_EQ(histogram.MemberKeys().front(), "1");
    EXPECT_EQ(histogram.MemberKeys().at(44), "10000");
    EXPECT_EQ(histogram.MemberKeys().back(), "total_fees");
    // The highest group has no bound above it, so its upper end is the largest 64-bit value.
    EXPECT_EQ(histogram["10000"]["to_feerate"].AsInt<int64_t>(), std::numeric_limits<int64_t>::max());
    // A group is named by its lower bound, which belongs to it: a rate of exactly 50 falls into
    // "50".
    EXPECT_EQ(histogram["50"]["count"].AsInt<int>(), 1);
    EXPECT_EQ(histogram["50"]["sizes"].AsInt<int64_t>(), parent_vsize);
    EXPECT_EQ(histogram["2"]["count"].AsInt<int>(), 1);
    EXPECT_EQ(histogram["2"]["fees"].AsInt<int64_t>(), 2 * child_vsize);
    EXPECT_EQ(histogram["total_fees"].AsInt<int64_t>(), 50 * parent_vsize + 2 * child_vsize);
    // Bound 0 takes everything.
    const JsonValue all{Ok("getmempoolinfo", Params({Json("[0]")}))["fee_histogram"]};
    // Own bounds replace the default ones entirely, so a single bound gives a single group.
    EXPECT_EQ(all.MemberKeys(), (std::vector<std::string>{"0", "total_fees"}));
    EXPECT_EQ(all["0"]["count"].AsInt<int>(), 2);

    // A delta that saturates the modified fees: the package sums stay defined and the parent tops the groups.
    m_node.mempool->PrioritiseTransaction(CTransaction{paying_parent}.GetHash(), 0,
                                          std::numeric_limits<int64_t>::max());
    const JsonValue saturated{Ok("getmempoolinfo", Params({true}))["fee_histogram"]};
    // The raised priority moves the parent to the highest group, while the child stays in the one
    // for its own rate.
    EXPECT_EQ(saturated["10000"]["count"].AsInt<int>(), 1);
    EXPECT_EQ(saturated["2"]["count"].AsInt<int>(), 1);
    // The total adds up the fees really paid, so the delta does not show in it.
    EXPECT_EQ(saturated["total_fees"].AsInt<int64_t>(), 50 * parent_vsize + 2 * child_vsize);
}

TEST_F(MempoolRpcTest, SpenderLookupAndSizeLimit)
{
    const CMutableTransaction tx{PayWith(1, 10'000)};
    Ok("sendrawtransaction", Params({Hex(tx)}));
    const COutPoint spent{tx.vin[0].prevout};
    const std::string spent_obj{R"({"txid": ")" + spent.hash.GetHex() + R"(", "vout": )" + std::to_string(spent.n) + "}"};
    // Output 0 of the pool's own transaction, which nothing spends. It shows what the reply looks
    // like without a spender.
    const std::string unspent_obj{R"({"txid": ")" + IdOf(tx) + R"(", "vout": 0})"};
    // The replies follow the order of the request, and the unspent output simply has no
    // "spendingtxid" member.
    EXPECT_EQ(Ok("gettxspendingprevout", Params({Json("[" + spent_obj + "," + unspent_obj + "]")})).WriteJson(),
              R"([{"txid":")" + spent.hash.GetHex() + R"(","vout":)" + std::to_string(spent.n) +
                  R"(,"spendingtxid":")" + IdOf(tx) + R"("},{"txid":")" + IdOf(tx) + R"(","vout":0}])");
    EXPECT_EQ(Error("gettxspendingprevout", Params({Json("[]")})), "-8 Invalid parameter, outputs are missing");
    EXPECT_EQ(Error("gettxspendingprevout", Params({Json(R"([{"txid": ")" + IdOf(tx) + R"(", "vout": -1}])")})),
              "-8 Invalid parameter, vout cannot be negative");
    // 4294967296 is 2^32, one more than a 32-bit index can hold. It has to fail as out of range
    // and not wrap around to output 0.
    EXPECT_EQ(Error("gettxspendingprevout", Params({Json(R"([{"txid": ")" + IdOf(tx) + R"(", "vout": 4294967296}])")})),
              "-1 JSON integer out of range");
    EXPECT_EQ(Error("gettxspendingprevout", Params({Json(R"([{"vout": 1, "txid": ")" + IdOf(tx) + R"(", "foo": 1}])")})),
              "-3 Unexpected key foo");
    EXPECT_EQ(Error("gettxspendingprevout", Params({Json(R"([5])")})),
              "-3 JSON value of type number is not of expected type object");

    // The floor is 40 packages of the descendant-size limit.
    const int64_t before{m_node.mempool->SizeLimitBytes()};
    const int64_t floor{40 * m_node.mempool->GetOptions().limits.descendant_vsize};
    // The largest whole number of megabytes below the floor. For a floor of 4,040,000 that is 4;
    // for exactly 4,000,000 it would be 3, since 4 already reaches the floor.
    const int too_small{int(floor / 1'000'000) - (floor % 1'000'000 == 0 ? 1 : 0)};
    EXPECT_EQ(Error("maxmempool", Params({too_small})),
              "-8 MaxMempool size " + std::to_string(too_small) + " is too small");
    // A refused size must leave the old limit in force.
    EXPECT_EQ(m_node.mempool->SizeLimitBytes(), before);
    EXPECT_TRUE(Ok("maxmempool", Params({too_small + 1})).IsNull());
    // A megabyte is 1,000,000 bytes here, not 2^20. The new limit shows at once, and the one entry
    // in the pool survives the change.
    EXPECT_EQ(Ok("getmempoolinfo", Params({}))["maxmempool"].AsInt<int64_t>(), int64_t{too_small + 1} * 1'000'000);
    EXPECT_EQ(PoolSize(), 1u);
}

TEST_F(MempoolRpcTest, OrphanListingShapesAndErrors)
{
    // The cast relies on the fixture's constructor having created exactly this type.
    auto* peerman{static_cast<OrphanListingPeerManager*>(m_node.peerman.get())};
    for (const char* verbosity : {"0", "1", "2"}) EXPECT_EQ(Ok("getorphantxs", Json(std::string{"["} + verbosity + "]")).WriteJson(), "[]");
    CMutableTransaction orphan{PayWith(1, 10'000)};
    CMutableTransaction twin{orphan};
    // One more witness item changes the wtxid but not the txid, giving two orphans that share a
    // txid.
    twin.vin[0].scriptWitness.stack.push_back({0x01});
    const NodeSeconds expiry{std::chrono::seconds{1'700'001'200}};
    // The peers are given out of order on purpose; the reply lists them sorted.
    peerman->m_orphans.push_back({MakeTransactionRef(orphan), {7, 3}, expiry});
    peerman->m_orphans.push_back({MakeTransactionRef(twin), {5}, expiry + std::chrono::seconds{1}});

    // Without a verbosity the reply is plain txids, one for each orphan, so the shared txid
    // appears twice.
    EXPECT_EQ(Ok("getorphantxs", Params({})).WriteJson(), "[\"" + IdOf(orphan) + "\",\"" + IdOf(orphan) + "\"]");
    EXPECT_EQ(Ok("getorphantxs", Params({JsonValue{}})).Size(), 2u);
    const JsonValue details{Ok("getorphantxs", Params({1}))};
    ASSERT_EQ(details.Size(), 2u);
    EXPECT_EQ(details[0].MemberKeys(), (std::vector<std::string>{"txid", "wtxid", "bytes", "vsize", "weight", "entry",
                                                                 "expiration", "from"}));
    EXPECT_EQ(details[0]["from"].WriteJson(), "[3,7]");
    EXPECT_EQ(details[0]["expiration"].AsInt<int64_t>(), 1'700'001'200);
    // The entry time is not stored but derived: the expiry less 1,200 seconds, here 1,700,001,200
    // - 1,200.
    EXPECT_EQ(details[0]["entry"].AsInt<int64_t>(), 1'700'000'000);
    EXPECT_EQ(details[1]["entry"].AsInt<int64_t>(), details[1]["expiration"].AsInt<int64_t>() - 1200);
    EXPECT_EQ(details[0]["txid"].get_str(), details[1]["txid"].get_str());
    EXPECT_NE(details[0]["wtxid"].get_str(), details[1]["wtxid"].get_str());
    const CTransaction orphan_tx{orphan};
    EXPECT_EQ(details[0]["weight"].AsInt<int64_t>(), GetTransactionWeight(orphan_tx));
    // A quarter of the weight, rounded up by adding 3 before the division; a weight of 437 gives
    // 110.
    EXPECT_EQ(details[0]["vsize"].AsInt<int64_t>(), (GetTransactionWeight(orphan_tx) + 3) / 4);
    EXPECT_EQ(details[0]["bytes"].AsInt<uint64_t>(), orphan_tx.SerializedSizeWithWitness());
    const JsonValue with_hex{Ok("getorphantxs", Params({2}))};
    // Verbosity 2 adds the raw transaction behind the members of verbosity 1.
    EXPECT_EQ(with_hex[0].MemberKeys().back(), "hex");
    EXPECT_EQ(with_hex[1]["hex"].get_str(), Hex(twin));

    // A boolean is refused with a message of its own and is not read as 0 or 1.
    EXPECT_EQ(Error("getorphantxs", Params({true})), "-3 Verbosity was boolean but only integer allowed");
    EXPECT_EQ(Error("getorphantxs", Params({3})), "-8 Invalid verbosity value 3");
    EXPECT_EQ(Error("getorphantxs", Params({-1})), "-8 Invalid verbosity value -1");
    peerman->m_orphans.clear();
    // With no orphans left a wrong verbosity is still an error, so the check does not depend on
    // there being something to list.
    EXPECT_EQ(Error("getorphantxs", Params({3})), "-8 Invalid verbosity value 3");
    // Destroys the peer manager, so the pointer taken at the top must not be used from here on.
    m_node.peerman.reset();
    EXPECT_EQ(Error("getorphantxs", Params({})), "-31 Error: Peer-to-peer functionality missing or disabled");
}

TEST_F(MempoolRpcTest, FeeCommandsWithoutAnEstimatorSayFeeEstimationIsDisabled)
{
    // Adds the fee commands to the same table. The node context has no fee estimator, which is the
    // state under test.
    AddFeeRPCCommands(m_table);
    // Several rows carry odd arguments, such as a target of 0 or a mode "x". They get the same
    // answer as the plain call, so the absent estimator is reported before those values are
    // judged.
    for (const auto& [method, params] : std::vector<std::pair<const char*, const char*>>{
             {"estimatesmartfee", "[0]"}, {"estimatesmartfee", "[6, \"x\"]"}, {"estimaterawfee", "[1009]"},
             {"estimaterawfee", "[6, 2]"}, {"savefeeestimates", "[]"}}) {
        EXPECT_EQ(Error(method, Json(params)), "-32603 Fee estimation disabled") << method << params;
    }
}

} // namespace
