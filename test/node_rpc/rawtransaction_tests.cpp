// The raw-transaction commands over a real regtest chain and mempool: combining ML-DSA policy spends slot by slot
// (and what the mempool then accepts), combining key-hash copies, and the commands that need a mempool on a node
// without one.

#include <rpc/rawtransaction.h>

#include <rpc/rpc_test_util.h>
#include <validation/mempool_accept_fixture.h>

#include <chainparams.h>
#include <common/args.h>
#include <consensus/modern_sig_kind.h>
#include <core_io.h>
#include <node/context.h>
#include <primitives/transaction.h>
#include <rpc/server.h>
#include <script/interpreter.h>
#include <script/modern_sig_script.h>
#include <script/sighash.h>
#include <txmempool.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace regtest_chain;
using mempool_accept::MempoolAcceptTest;
using rpc_test::ThrownCodeAndMessage;

// The whole text that ThrownCodeAndMessage gives for a refused slot combination. Comparing it in
// full pins both the error code and the wording.
const std::string SLOT_FAILURE{"-25 Unable to combine Dilithium slot witnesses"};
// FundAndSpend takes this fee twice. From a coin of 1'000'000 the funding pays 950'000 to the
// policy and the spend pays 900'000 back, so each of the two transactions leaves 50'000.
constexpr CAmount SPEND_FEE{50'000};

std::string TxHex(const CMutableTransaction& mtx) { return EncodeHexTransaction(CTransaction{mtx}); }

/** The keys of an m-of-n ML-DSA policy in script order (ascending key id) and its output script. */
struct PolicyKeys {
    // The position in this vector is the slot number in the script, which is what WithSlots
    // indexes by. It says nothing about the order of the seeds.
    std::vector<Signer> signers;
    CScript script;

    PolicyKeys(uint8_t threshold, const std::vector<uint8_t>& seeds, uint32_t type)
    {
        for (uint8_t seed : seeds) signers.emplace_back(GetModernSigKind(1, type), seed);
        // Sorting has to come before the ids are collected: the script takes them in this order,
        // and a signer left at another position would sign for the wrong slot.
        std::sort(signers.begin(), signers.end(), [](const Signer& a, const Signer& b) {
            return std::lexicographical_compare(a.id.begin(), a.id.end(), b.id.begin(), b.id.end());
        });
        std::vector<uint256> ids;
        for (const Signer& s : signers) ids.push_back(s.id);
        script = *MakeModernSigPolicy(threshold, ids, 1, type);
    }
};

/** The raw-transaction commands in a table of their own over the fixture's chain and pool, every reply checked
 *  against its schema. */
class RawTransactionRpcTest : public MempoolAcceptTest
{
protected:
    RawTransactionRpcTest()
    {
        // The commands reach the pool and the chain through request.context, so the node context
        // takes them over. From here on m_pool and m_chainman are empty until the destructor, and
        // test code must go through m_node.
        m_node.mempool = std::move(m_pool);
        m_node.chainman = std::move(m_chainman);
        AddRawTransactionRPCCommands(m_table);
        // The constructor runs for every test while the warmup state belongs to the process, so it
        // is ended only if it is still on.
        if (QueryRPCWarmup()) EndRPCWarmup();
        g_args_manager.OverrideSetting("-rpcdoccheck", common::SettingsValue{true});
    }
    ~RawTransactionRpcTest() override
    {
        // The argument manager is global, so the forced settings are emptied here, all of them, to
        // keep the reply check from reaching tests of other fixtures.
        g_args_manager.LockSettings([](common::Settings& s) { s.forced_values.clear(); });
        // The base destructor runs after this body and must find its own members filled again.
        m_pool = std::move(m_node.mempool);
        m_chainman = std::move(m_node.chainman);
    }

    // Runs before the first fixture object is built, so the base constructor already sees the
    // regtest parameters.
    static void SetUpTestSuite() { SelectChainParams(NetworkType::Regtest); }

    // A command's error leaves as an exception. Tests that expect one wrap the call in
    // ThrownCodeAndMessage.
    JsonValue Call(const std::string& method, std::vector<JsonValue> args)
    {
        JSONRPCRequest request;
        request.method = method;
        request.params = JsonValue{JsonValue::Array};
        for (JsonValue& arg : args) request.params.AppendElement(std::move(arg));
        request.context = &m_node;
        return m_table.Execute(method, request);
    }
    /** Mempool acceptance through the manager the node context now owns. */
    MempoolAcceptResult Accept(const CMutableTransaction& mtx, bool test = false)
    {
        return m_node.chainman->SubmitTransaction(MakeTransactionRef(mtx), test, {});
    }
    static JsonValue Hexes(const std::vector<CMutableTransaction>& txs)
    {
        JsonValue array{JsonValue::Array};
        for (const CMutableTransaction& tx : txs) array.AppendElement(TxHex(tx));
        return array;
    }
    /** combinerawtransaction of the copies, decoded back. */
    CMutableTransaction Combine(const std::vector<CMutableTransaction>& copies)
    {
        CMutableTransaction combined;
        EXPECT_TRUE(DecodeHexTransaction(combined, Call("combinerawtransaction", {Hexes(copies)}).get_str()));
        return combined;
    }
    std::string CombineError(const std::vector<CMutableTransaction>& copies)
    {
        return ThrownCodeAndMessage([&] { Call("combinerawtransaction", {Hexes(copies)}); });
    }

    /** Pays the mature coinbase of coinbase_height to the policy from the mempool and returns an unsigned spend of
     *  that output back to m_key, with its unified digest in msg; extra inputs follow the policy input. */
    CMutableTransaction FundAndSpend(const PolicyKeys& policy, std::vector<uint8_t>& msg,
                                     const std::vector<COutPoint>& extra_inputs = {}, int coinbase_height = 1)
    {
        // The funding uses this coinbase up, so a test that calls this more than once needs a
        // different height each time.
        const Utxo& coin{Mature(coinbase_height)};
        const CMutableTransaction funding{SignedSpend({coin}, {CTxOut{coin.output.nValue - SPEND_FEE, policy.script}})};
        // The streamed part is evaluated only when the expectation fails. It then submits the
        // funding again as a test to learn the reason.
        EXPECT_EQ(Accept(funding).m_result_type, MempoolAcceptResult::ResultType::ACCEPTED)
            << Reason(Accept(funding, /*test=*/true));
        CMutableTransaction spend;
        spend.version = 2;
        spend.vin.emplace_back(COutPoint{CTransaction{funding}.GetHash(), 0});
        for (const COutPoint& outpoint : extra_inputs) spend.vin.emplace_back(outpoint);
        spend.vout.emplace_back(coin.output.nValue - 2 * SPEND_FEE, m_key.Script());
        std::vector<CTxOut> spent(spend.vin.size(), CTxOut{coin.output.nValue, m_key.Script()});
        spent[0] = funding.vout[0];
        PrecomputedTransactionData txdata;
        // The spend has no witness yet that could show which hashes are needed, so force has them
        // computed regardless.
        txdata.Prepare(spend, std::move(spent), /*force=*/true);
        uint256 digest;
        EXPECT_TRUE(UnifiedSignatureHash(digest, CScript{}, spend, 0, UNIFIED_SIGHASH_ALL, SigVersion::WITNESS_V0,
                                         txdata, nullptr, MissingDataBehavior::Fail));
        // One digest serves every copy made by WithSlots, since those copies differ only in their
        // witness.
        msg.assign(digest.begin(), digest.end());
        return spend;
    }

    /** spend with the policy input's witness set to one element per slot: signed by the given signer, or empty. */
    static CMutableTransaction WithSlots(CMutableTransaction spend, const PolicyKeys& policy,
                                         const std::vector<uint8_t>& msg, const std::vector<int>& signer_per_slot)
    {
        spend.vin[0].scriptWitness.stack.clear();
        for (int signer : signer_per_slot) {
            // The list position is the slot and the number is the signer, with a negative number
            // for an empty element. {0, -1, 2} fills slots 0 and 2 of three, while {1, -1, -1}
            // puts signer 1 into slot 0, where it does not belong.
            spend.vin[0].scriptWitness.stack.push_back(signer < 0 ? std::vector<unsigned char>{}
                                                                  : policy.signers.at(signer).Element(msg));
        }
        return spend;
    }

    node::NodeContext m_node;
    RPCCommandTable m_table;
};

TEST_F(RawTransactionRpcTest, PolicySlotsSignedInDifferentCopiesCombineIntoASpendTheMempoolAccepts)
{
    for (const uint32_t type : {1u, 2u}) {
        SCOPED_TRACE(type);
        const PolicyKeys policy{2, {21, 22, 23}, type};
        std::vector<uint8_t> msg;
        // The type doubles as the coinbase height, so the second round does not spend the coin of
        // the first.
        const CMutableTransaction spend{FundAndSpend(policy, msg, {}, int(type))};
        const CMutableTransaction first{WithSlots(spend, policy, msg, {0, -1, -1})};
        const CMutableTransaction third{WithSlots(spend, policy, msg, {-1, -1, 2})};
        const CMutableTransaction none{WithSlots(spend, policy, msg, {-1, -1, -1})};

        const CMutableTransaction combined{Combine({none, first, third})};
        // The expected witness is signed afresh, so this comparison relies on Element giving the
        // same bytes for the same key and digest.
        EXPECT_EQ(combined.vin[0].scriptWitness.stack,
                  WithSlots(spend, policy, msg, {0, -1, 2}).vin[0].scriptWitness.stack);
        // Must be submitted before the combined spend. Afterwards the coin would already be spent
        // in the pool, and a rejection would no longer show that one signature of two is too few.
        EXPECT_EQ(Accept(first).m_result_type, MempoolAcceptResult::ResultType::REJECTED);
        const MempoolAcceptResult accepted{Accept(combined)};
        EXPECT_EQ(accepted.m_result_type, MempoolAcceptResult::ResultType::ACCEPTED) << Reason(accepted);
    }
}

TEST_F(RawTransactionRpcTest, PolicyCopiesWithoutSignaturesGiveTheEmptySlotWitness)
{
    const PolicyKeys policy{1, {31, 32}, 1};
    std::vector<uint8_t> msg;
    const CMutableTransaction none{WithSlots(FundAndSpend(policy, msg), policy, msg, {-1, -1})};
    // The result has two empty elements, not an empty stack, and missing the threshold is no error
    // for the combination.
    EXPECT_EQ(Combine({none, none}).vin[0].scriptWitness.stack, none.vin[0].scriptWitness.stack);
}

TEST_F(RawTransactionRpcTest, PolicySlotsThatDoNotFitFailTheCombination)
{
    const PolicyKeys policy{2, {21, 22, 23}, 1};
    std::vector<uint8_t> msg;
    const CMutableTransaction spend{FundAndSpend(policy, msg)};
    const CMutableTransaction first{WithSlots(spend, policy, msg, {0, -1, -1})};
    CMutableTransaction bad_signature{WithSlots(spend, policy, msg, {-1, 1, -1})};
    // Flipping one bit keeps the size, and slot 1 is empty in the first copy, so neither size nor
    // a rival signature can explain the refusal.
    bad_signature.vin[0].scriptWitness.stack[1].back() ^= 1;
    CMutableTransaction short_element{WithSlots(spend, policy, msg, {-1, 1, -1})};
    short_element.vin[0].scriptWitness.stack[1].pop_back();

    const struct {
        const char* what;
        CMutableTransaction other;
    } rows[]{
        {"another key in the same slot", WithSlots(spend, policy, msg, {1, -1, -1})},
        {"a signature that does not verify", bad_signature},
        {"an element of another size", short_element},
        {"another slot count", WithSlots(spend, policy, msg, {-1, 1})},
        {"no witness", WithSlots(spend, policy, msg, {})},
    };
    for (const auto& row : rows) EXPECT_EQ(CombineError({first, row.other}), SLOT_FAILURE) << row.what;
    // The first copy alone combines unchanged, so the failures above come from the copy it was
    // paired with.
    EXPECT_EQ(Combine({first}).vin[0].scriptWitness.stack, first.vin[0].scriptWitness.stack);
}

TEST_F(RawTransactionRpcTest, APolicyInputFailsOnItsSlotsWhenALaterInputsCoinIsMissing)
{
    const PolicyKeys policy{1, {41}, 1};
    std::vector<uint8_t> msg;
    // The second input names an output that neither the chain nor the pool has.
    const CMutableTransaction spend{FundAndSpend(policy, msg, {COutPoint{Txid::FromUint256(uint256::ONE), 0}})};
    // The only slot is filled and the policy coin is in the pool, yet the reported error is the
    // one about slots, not one about a missing coin.
    EXPECT_EQ(CombineError({WithSlots(spend, policy, msg, {0})}), SLOT_FAILURE);
}

TEST_F(RawTransactionRpcTest, KeyHashInputsSignedInDifferentCopiesAreJoined)
{
    const CMutableTransaction signed_tx{SignedSpend({Mature(1), Mature(2)}, m_other, SPEND_FEE)};
    CMutableTransaction first_only{signed_tx}, second_only{signed_tx};
    first_only.vin[1].scriptWitness.SetNull();
    second_only.vin[0].scriptWitness.SetNull();
    // Both orders are tried, so a gap is filled whether it lies in the leading copy or in the
    // later one.
    EXPECT_EQ(TxHex(Combine({first_only, second_only})), TxHex(signed_tx));
    EXPECT_EQ(TxHex(Combine({second_only, first_only})), TxHex(signed_tx));
    // An input that no copy signed stays unsigned without an error.
    EXPECT_EQ(TxHex(Combine({first_only})), TxHex(first_only));
}

TEST_F(RawTransactionRpcTest, CommandsThatReadCoinsRefuseANodeWithoutMempool)
{
    const CMutableTransaction tx{SignedSpend({Mature(1)}, m_other, SPEND_FEE)};
    // Moving the pool out leaves an empty pointer in the context, which is what a node without a
    // mempool looks like to the commands.
    auto pool{std::move(m_node.mempool)};
    // The arguments are well formed, so the refusal cannot come from parsing them.
    for (const auto& [method, args] : std::vector<std::pair<std::string, std::vector<JsonValue>>>{
             {"combinerawtransaction", {Hexes({tx})}},
             {"signrawtransactionwithkey", {TxHex(tx), JsonValue{JsonValue::Array}}}}) {
        EXPECT_EQ(ThrownCodeAndMessage([&] { Call(method, args); }), "-33 Mempool disabled or instance not found")
            << method;
    }
    // The destructor hands this pool back to the base fixture. The checks above are EXPECT rather
    // than ASSERT, so a mismatch does not skip this line.
    m_node.mempool = std::move(pool);
}

} // namespace
