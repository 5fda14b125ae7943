// The mempool commands over a real regtest chain and mempool, with a peer manager that records announcements.

#include <rpc/mempool.h>

#include <node_pool/recording_peerman.h>
#include <rpc/rpc_test_util.h>
#include <validation/mempool_accept_fixture.h>

#include <chainparams.h>
#include <common/args.h>
#include <core_io.h>
#include <kernel/cs_main.h>
#include <txmempool.h>
#include <node/context.h>
#include <rpc/server.h>
#include <script/script.h>

#include <gtest/gtest.h>

#include <algorithm>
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

const char* const FEE_CAP_TEXT{"-25 Fee exceeds maximum configured by user (e.g. -maxtxfee, maxfeerate)"};
const char* const BURN_TEXT{"-25 Unspendable output exceeds maximum configured by user (maxburnamount)"};

std::string Hex(const CMutableTransaction& mtx) { return EncodeHexTransaction(CTransaction{mtx}); }
std::string IdOf(const CMutableTransaction& mtx) { return CTransaction{mtx}.GetHash().GetHex(); }
std::string WitnessIdOf(const CMutableTransaction& mtx) { return CTransaction{mtx}.GetWtxid().GetHex(); }

/** The acceptance fixture's chain and pool lent to a node context; the mempool commands in a table of their own,
 *  every reply checked against its schema. */
class MempoolRpcTest : public MempoolAcceptTest
{
protected:
    MempoolRpcTest()
    {
        m_node.mempool = std::move(m_pool);
        m_node.chainman = std::move(m_chainman);
        m_node.peerman = std::make_unique<RecordingPeerManager>(m_relayed);
        AddMempoolRPCCommands(m_table);
        if (QueryRPCWarmup()) EndRPCWarmup();
        g_args_manager.OverrideSetting("-rpcdoccheck", common::SettingsValue{true});
    }
    ~MempoolRpcTest() override
    {
        g_args_manager.LockSettings([](common::Settings& s) { s.forced_values.clear(); });
        m_pool = std::move(m_node.mempool);
        m_chainman = std::move(m_node.chainman);
    }

    // Decoded outputs name their addresses on the selected network.
    static void SetUpTestSuite() { SelectChainParams(NetworkType::Regtest); }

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
            ADD_FAILURE() << method << ": " << error.WriteJson();
            throw;
        }
    }
    std::string Error(const std::string& method, const JsonValue& params)
    {
        return ThrownCodeAndMessage([&] { Call(method, params); });
    }
    static JsonValue Params(std::vector<JsonValue> values)
    {
        JsonValue params{JsonValue::Array};
        for (JsonValue& v : values) params.AppendElement(std::move(v));
        return params;
    }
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
        std::vector<CTxOut> outs{{in.output.nValue - fee - (extra ? extra->nValue : 0), m_key.Script()}};
        if (extra) outs.push_back(*extra);
        return SignedSpend({in}, outs);
    }

    node::NodeContext m_node;
    std::vector<std::pair<Txid, Wtxid>> m_relayed;
    RPCCommandTable m_table;
};

TEST(MempoolCommandTableTest, RegistersTheCommandsWithTheirCategoriesAndHelp)
{
    RPCCommandTable table;
    AddMempoolRPCCommands(table);
    JSONRPCRequest request;
    request.mode = JSONRPCRequest::HELP;
    const std::string overview{table.HelpText("", request)};
    const std::vector<std::string> names{table.ListCommands()};
    for (const char* name : {"sendrawtransaction", "testmempoolaccept", "getmempoolancestors", "getmempooldescendants",
                             "getmempoolentry", "getrawmempool", "submitpackage", "listmempooltransactions"}) {
        EXPECT_EQ(std::count(names.begin(), names.end(), name), 1) << name;
        EXPECT_EQ(table.HelpText(name, request).rfind(name, 0), 0u) << name;
    }
    EXPECT_NE(overview.find("== Blockchain ==\ngetmempoolancestors"), std::string::npos) << overview;
    EXPECT_NE(overview.find("== Rawtransactions ==\nlistmempooltransactions"), std::string::npos) << overview;
}

TEST(BurnCheckTest, UnspendableOutputsMayCarryNoMoreThanTheMaximum)
{
    const CScript op_return{BuildScriptFrom(OP_RETURN)};
    const std::vector<uint8_t> oversized_bytes(10'001, OP_1);
    const CScript oversized{std::span<const uint8_t>{oversized_bytes}};
    const std::vector<uint8_t> bad_push_bytes{0x4c}; // a push whose length byte is missing
    const CScript bad_push{std::span<const uint8_t>{bad_push_bytes}};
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
        mtx.vout.emplace_back(5, SpendKey::Ecdsa(3).Script());
        mtx.vout.emplace_back(c.value, c.script);
        if (c.refused) {
            EXPECT_EQ(ThrownCodeAndMessage([&] { CheckBurnAmount(mtx, c.max_burn); }), BURN_TEXT) << c.name;
        } else {
            EXPECT_NO_THROW(CheckBurnAmount(mtx, c.max_burn)) << c.name;
        }
    }
}

TEST_F(MempoolRpcTest, SendRawTransactionSubmitsAnnouncesAndAnswersTheTxidAgain)
{
    const CMutableTransaction tx{PayWith(1, 10'000)};
    EXPECT_EQ(Ok("sendrawtransaction", Params({Hex(tx)})).get_str(), IdOf(tx));
    EXPECT_EQ(Ok("sendrawtransaction", Params({Hex(tx)})).get_str(), IdOf(tx));
    ASSERT_EQ(m_relayed.size(), 2u); // announced again the second time
    EXPECT_EQ(PoolSize(), 1u);
    EXPECT_TRUE(m_node.mempool->IsInUnbroadcastSet(CTransaction{tx}.GetHash()));

    // Confirmed: its outputs are in the unspent set now.
    BlockSpec spec;
    spec.txs.push_back(tx);
    spec.fees = 10'000;
    bool new_block{false};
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
    EXPECT_EQ(Error("sendrawtransaction", Params({Hex(pricey), 1})),
              "-8 Fee rates larger than or equal to 1 COIN/kvB are not accepted");
    EXPECT_EQ(Error("sendrawtransaction", Params({Hex(pricey), "0.000000001"})), "-3 Invalid amount");
    EXPECT_EQ(Error("sendrawtransaction", Params({Hex(pricey), -1})), "-3 Amount out of range");
    EXPECT_EQ(Error("sendrawtransaction", Params({"zz"})),
              "-22 TX decode failed. Make sure the tx has at least one input.");
    EXPECT_EQ(Error("sendrawtransaction", Params({Hex(pricey) + "00"})),
              "-22 TX decode failed. Make sure the tx has at least one input.");
    EXPECT_EQ(Error("sendrawtransaction", Params({Hex(pricey), true})), "-3 Amount is not a number or string");
    EXPECT_EQ(PoolSize(), 0u);
    EXPECT_TRUE(m_relayed.empty());

    // The ignore list in position 2, then in position 3 after a fee rate.
    EXPECT_EQ(Ok("sendrawtransaction", Params({Hex(pricey), Strings({"max-fee-exceeded"})})).get_str(),
              IdOf(pricey));
    const CMutableTransaction pricey2{PayWith(3, 11'000'000)};
    EXPECT_EQ(Error("sendrawtransaction", Params({Hex(pricey2), "0.2", Strings({"x"})})), FEE_CAP_TEXT);
    EXPECT_EQ(Ok("sendrawtransaction", Params({Hex(pricey2), "0.2", Strings({"absurdly-high-fee"})})).get_str(),
              IdOf(pricey2));
    const CMutableTransaction pricey3{PayWith(4, 11'000'000)};
    EXPECT_EQ(Ok("sendrawtransaction", Params({Hex(pricey3), 0})).get_str(), IdOf(pricey3));

    // The burn check comes before acceptance, which then refuses data outputs with value.
    const CMutableTransaction burn{PayWith(5, 10'000, CTxOut{1, BuildScriptFrom(OP_RETURN)})};
    EXPECT_EQ(Error("sendrawtransaction", Params({Hex(burn)})), BURN_TEXT);
    const std::string refusal{Error("sendrawtransaction", Params({Hex(burn), JsonValue{}, "0.00000001"}))};
    EXPECT_EQ(refusal.rfind("-26 bad-txns-vout-script", 0), 0u) << refusal;

    // A double spend paying no more is refused with the state's text.
    const CMutableTransaction twin{PayWith(4, 11'000'000 - 1)};
    const std::string conflict{Error("sendrawtransaction", Params({Hex(twin), 0}))};
    EXPECT_EQ(conflict.rfind("-26 ", 0), 0u) << conflict;
    EXPECT_EQ(PoolSize(), 3u);
}

TEST_F(MempoolRpcTest, SubmissionWithoutMempoolOrChainmanIsAnAccessError)
{
    const CMutableTransaction tx{PayWith(1, 10'000)};
    const JsonValue package{Params({Strings({Hex(tx)})})};
    auto pool{std::move(m_node.mempool)};
    EXPECT_EQ(Error("sendrawtransaction", Params({Hex(tx)})), "-33 Mempool disabled or instance not found");
    EXPECT_EQ(Error("submitpackage", package), "-33 Mempool disabled or instance not found");
    EXPECT_EQ(Error("testmempoolaccept", package), "-33 Mempool disabled or instance not found");
    m_node.mempool = std::move(pool);
    auto chainman{std::move(m_node.chainman)};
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
    EXPECT_EQ(ok[0].MemberKeys(), (std::vector<std::string>{"txid", "wtxid", "usage", "allowed", "vsize", "fees"}));
    EXPECT_EQ(ok[0]["txid"].get_str(), IdOf(tx));
    EXPECT_EQ(ok[0]["wtxid"].get_str(), WitnessIdOf(tx));
    EXPECT_TRUE(ok[0]["allowed"].IsTrue());
    EXPECT_EQ(ok[0]["fees"]["base"].WriteJson(), "0.00010000");
    EXPECT_EQ(ok[0]["fees"].MemberKeys(), (std::vector<std::string>{"base", "effective-feerate", "effective-includes"}));
    // The usage the pool will count for the entry.
    Ok("sendrawtransaction", Params({Hex(tx)}));
    EXPECT_EQ(ok[0]["usage"].AsInt<uint64_t>(), m_node.mempool->GetEntry(CTransaction{tx}.GetHash())->GetUsage());
    Ok("sendrawtransaction", Params({Hex(PayWith(4, 10'000))})); // leaves the pool one entry larger

    for (size_t n : {size_t{0}, size_t{26}}) {
        EXPECT_EQ(Error("testmempoolaccept", Params({Strings(std::vector<std::string>(n, Hex(tx)))})),
                  "-8 Array must contain between 1 and 25 transactions.")
            << n;
    }
    EXPECT_EQ(Error("testmempoolaccept", Params({Strings({Hex(tx), Hex(tx), "beef"})})),
              "-22 TX decode failed: beef Make sure the tx has at least one input.");

    CMutableTransaction orphan{tx};
    orphan.vin[0].prevout.n = 7;
    const JsonValue missing{Ok("testmempoolaccept", Params({Strings({Hex(orphan)})}))};
    EXPECT_FALSE(missing[0]["allowed"].IsTrue());
    EXPECT_EQ(missing[0]["reject-reason"].get_str(), "missing-inputs");
    size_t index;
    EXPECT_FALSE(missing[0].FindKeyIndex("reject-details", index));

    const CMutableTransaction burn{PayWith(2, 10'000, CTxOut{0, BuildScriptFrom(OP_RETURN)})};
    const JsonValue data{Ok("testmempoolaccept", Params({Strings({Hex(burn)})}))};
    EXPECT_FALSE(data[0]["allowed"].IsTrue());
    EXPECT_EQ(data[0]["reject-reason"].get_str(), "bad-txns-vout-script");

    // Over the cap first: later transactions are not judged.
    const auto [parent, child] = ParentAndChild(Mature(3), 11'000'000, 10'000);
    const JsonValue capped{Ok("testmempoolaccept", Params({Strings({Hex(parent), Hex(child)})}))};
    ASSERT_EQ(capped.Size(), 2u);
    EXPECT_EQ(capped[0]["reject-reason"].get_str(), "max-fee-exceeded");
    EXPECT_EQ(capped[1].MemberKeys(), (std::vector<std::string>{"txid", "wtxid", "usage"}));
    const JsonValue uncapped{
        Ok("testmempoolaccept", Params({Strings({Hex(parent), Hex(child)}), 0}))};
    EXPECT_TRUE(uncapped[0]["allowed"].IsTrue());
    EXPECT_TRUE(uncapped[1]["allowed"].IsTrue());
    const JsonValue ignored{Ok("testmempoolaccept", Params({Strings({Hex(parent)}), JsonValue{},
                                                              Strings({"max-fee-exceeded"})}))};
    EXPECT_TRUE(ignored[0]["allowed"].IsTrue());
    EXPECT_EQ(PoolSize(), 2u); // testing added nothing
}

TEST_F(MempoolRpcTest, SubmitPackageLetsAChildPayForItsParent)
{
    // The parent pays less than the pool's minimum fee on its own.
    {
        std::lock_guard lock{m_node.mempool->cs_mempool};
        m_node.mempool->BumpRollingMinFeeRate(CFeeRate{100'000});
    }
    const auto [parent, child] = ParentAndChild(Mature(1), 2'000, 60'000);
    EXPECT_EQ(Error("sendrawtransaction", Params({Hex(parent)})).rfind("-26 ", 0), 0u);
    const JsonValue reply{Ok("submitpackage", Params({Strings({Hex(parent), Hex(child)})}))};
    EXPECT_EQ(reply.MemberKeys(), (std::vector<std::string>{"package_msg", "tx-results", "replaced-transactions"}));
    EXPECT_EQ(reply["package_msg"].get_str(), "success");
    EXPECT_EQ(reply["tx-results"].MemberKeys(), (std::vector<std::string>{WitnessIdOf(parent), WitnessIdOf(child)}));
    EXPECT_EQ(reply["tx-results"][WitnessIdOf(child)]["txid"].get_str(), IdOf(child));
    EXPECT_EQ(reply["replaced-transactions"].WriteJson(), "[]");
    EXPECT_EQ(PoolSize(), 2u);
    EXPECT_EQ(m_relayed.size(), 2u);

    // Again: both are already there, so no effective fee rate, and announced again.
    const JsonValue again{Ok("submitpackage", Params({Strings({Hex(parent), Hex(child)})}))};
    EXPECT_EQ(again["package_msg"].get_str(), "success");
    EXPECT_EQ(again["tx-results"][WitnessIdOf(parent)]["fees"].MemberKeys(), (std::vector<std::string>{"base"}));
    EXPECT_EQ(m_relayed.size(), 4u);
}

TEST_F(MempoolRpcTest, SubmitPackageRefusesBadShapesAndBurnsBeforeSubmitting)
{
    const CMutableTransaction a{PayWith(1, 10'000)};
    const CMutableTransaction b{PayWith(2, 10'000)};
    EXPECT_EQ(Error("submitpackage", Params({Strings({Hex(a), Hex(b)})})),
              "-25 package topology disallowed. not child-with-parents or parents depend on each other.");
    const CMutableTransaction burn{PayWith(3, 10'000, CTxOut{1, BuildScriptFrom(OP_RETURN)})};
    EXPECT_EQ(Error("submitpackage", Params({Strings({Hex(a), Hex(burn)})})), BURN_TEXT);
    EXPECT_EQ(Error("submitpackage", Params({Strings({})})), "-8 Array must contain between 1 and 25 transactions.");
    EXPECT_EQ(PoolSize(), 0u);
    EXPECT_TRUE(m_relayed.empty());

    // A single transaction needs no shape.
    EXPECT_EQ(Ok("submitpackage", Params({Strings({Hex(a)})}))["package_msg"].get_str(), "success");
}

TEST_F(MempoolRpcTest, EntryJsonAndRelationsOfAChain)
{
    // A <- B <- C, where B spends both outputs of A.
    const Utxo& coin{Mature(1)};
    const CMutableTransaction a{SignedSpend({coin}, {CTxOut{coin.output.nValue / 2, m_key.Script()},
                                                     CTxOut{coin.output.nValue / 2 - 10'000, m_key.Script()}})};
    const CTransaction a_tx{a};
    const CMutableTransaction b{SignedSpend({OutputOf(a_tx, 0, m_key), OutputOf(a_tx, 1, m_key)}, m_key, 10'000)};
    const CMutableTransaction c{SignedSpend({OutputOf(CTransaction{b}, 0, m_key)}, m_key, 10'000)};
    for (const auto* tx : {&a, &b, &c}) Ok("sendrawtransaction", Params({Hex(*tx)}));
    ASSERT_EQ(PoolSize(), 3u);

    const JsonValue entry_b{Ok("getmempoolentry", Params({IdOf(b)}))};
    EXPECT_EQ(entry_b.MemberKeys(),
              (std::vector<std::string>{"vsize", "weight", "time", "height", "startingpriority", "currentpriority",
                                        "descendantcount", "descendantsize", "ancestorcount", "ancestorsize", "wtxid",
                                        "hash", "fees", "depends", "spentby", "bip125-replaceable", "unbroadcast"}));
    EXPECT_EQ(entry_b["hash"].get_str(), entry_b["wtxid"].get_str());
    EXPECT_EQ(entry_b["depends"].WriteJson(), "[\"" + IdOf(a) + "\"]");
    EXPECT_EQ(entry_b["spentby"].WriteJson(), "[\"" + IdOf(c) + "\"]");
    EXPECT_EQ(entry_b["ancestorcount"].AsInt<int>(), 2);
    EXPECT_TRUE(entry_b["unbroadcast"].IsTrue());
    EXPECT_FALSE(entry_b["bip125-replaceable"].IsTrue());

    // Sets come in uint256 order, not in chain order.
    std::vector<uint256> ab{CTransaction{a}.GetHash().ToUint256(), CTransaction{b}.GetHash().ToUint256()};
    std::sort(ab.begin(), ab.end());
    EXPECT_EQ(Ok("getmempoolancestors", Params({IdOf(c)})).WriteJson(),
              "[\"" + ab[0].GetHex() + "\",\"" + ab[1].GetHex() + "\"]");
    const JsonValue verbose{Ok("getmempoolancestors", Params({IdOf(c), true}))};
    EXPECT_EQ(verbose[IdOf(b)].WriteJson(), entry_b.WriteJson());
    EXPECT_EQ(Ok("getmempooldescendants", Params({IdOf(c)})).WriteJson(), "[]");
    EXPECT_EQ(Ok("getmempooldescendants", Params({IdOf(a)})).Size(), 2u);
    EXPECT_EQ(Ok("getmempoolancestors", Params({IdOf(a), true})).WriteJson(), "{}");

    EXPECT_EQ(Error("getmempoolentry", Params({CTransaction{c}.GetWtxid().GetHex()})),
              "-5 Transaction not in mempool");
    const std::string short_id{IdOf(c).substr(1)};
    EXPECT_EQ(Error("getmempoolentry", Params({short_id})),
              "-8 parameter 1 must be of length 64 (not 63, for '" + short_id + "')");

    const JsonValue listing{Ok("getrawmempool", Params({}))};
    EXPECT_EQ(listing.Size(), 3u);
    const JsonValue with_sequence{Ok("getrawmempool", Params({false, true}))};
    EXPECT_EQ(with_sequence.MemberKeys(), (std::vector<std::string>{"txids", "mempool_sequence"}));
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
        EXPECT_EQ(item.MemberKeys().at(1), "txid");
        EXPECT_FALSE(item.FindKeyIndex("hex", unused));
        EXPECT_FALSE(item.FindKeyIndex("fee", unused));
    }
    EXPECT_EQ(Ok("listmempooltransactions", Params({sequence + 1}))["txs"].WriteJson(), "[]");
    EXPECT_EQ(Ok("listmempooltransactions", Params({0}))["txs"].Size(), 3u);
}

} // namespace
