// The signature weight checker over a scripted checker that records each call and answers as told, and over the
// real transaction checker verifying a real unified key-hash witness spend.

#include <wallet/feebumper.h>

#include <policy/policy.h>
#include <script/interpreter.h>
#include <util/check.h>
#include <util/regtest_chain.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using wallet::feebumper::SignatureWeightChecker;
using wallet::feebumper::SignatureWeightTally;

namespace {

using Bytes = std::vector<unsigned char>;

/** Answers every ECDSA check and every witness verdict as told, remembering the arguments of each ECDSA check. */
class ScriptedChecker : public BaseSignatureChecker
{
public:
    struct EcdsaCall {
        Bytes sig;
        Bytes pubkey;
        CScript script_code;
        SigVersion sigversion;
        bool unified;
    };

    bool m_accept_ecdsa{true};
    bool m_accept_spend{true};
    mutable std::vector<EcdsaCall> m_ecdsa_calls;
    mutable int m_spend_calls{0};

    bool CheckEcdsaSig(std::span<const unsigned char> sig, std::span<const unsigned char> pubkey,
                       const CScript& script_code, SigVersion sigversion, bool unified) const override
    {
        m_ecdsa_calls.push_back({Bytes(sig.begin(), sig.end()), Bytes(pubkey.begin(), pubkey.end()), script_code,
                                 sigversion, unified});
        return m_accept_ecdsa;
    }
    bool CheckModernSpend(std::span<const unsigned char>, const WitnessElements&, uint32_t) const override
    {
        ++m_spend_calls;
        return m_accept_spend;
    }
};

const Bytes KEY(33, 0x02);

TEST(SignatureWeightCheckerTest, AcceptedEcdsaSignaturesCountByTheirVersionAndRejectedOnesNothing)
{
    struct Row {
        const char* what;
        SigVersion sigversion;
        size_t sig_size;
        bool accepted;
        int32_t count;
        int64_t weight;
    };
    const std::vector<Row> rows{
        {"legacy 71 bytes", SigVersion::BASE, 71, true, 4, 284},
        {"legacy 72 bytes", SigVersion::BASE, 72, true, 4, 288},
        {"witness 72 bytes", SigVersion::WITNESS_V0, 72, true, 1, 72},
        {"witness 71 bytes", SigVersion::WITNESS_V0, 71, true, 1, 71},
        {"legacy rejected", SigVersion::BASE, 71, false, 0, 0},
        {"witness rejected", SigVersion::WITNESS_V0, 72, false, 0, 0},
        {"taproot rejected", SigVersion::TAPROOT, 72, false, 0, 0},
    };
    for (const Row& row : rows) {
        ScriptedChecker inner;
        inner.m_accept_ecdsa = row.accepted;
        SignatureWeightTally tally;
        const SignatureWeightChecker checker{inner, tally};
        const Bytes sig(row.sig_size, 0x30);
        const CScript code{BuildScriptFrom(OP_DUP)};
        EXPECT_EQ(checker.CheckEcdsaSig(sig, KEY, code, row.sigversion, true), row.accepted) << row.what;
        EXPECT_EQ(tally.m_signature_count, row.count) << row.what;
        EXPECT_EQ(tally.m_signature_weight, row.weight) << row.what;
        // The wrapped checker sees the very arguments.
        ASSERT_EQ(inner.m_ecdsa_calls.size(), 1u) << row.what;
        EXPECT_EQ(inner.m_ecdsa_calls[0].sig, sig);
        EXPECT_EQ(inner.m_ecdsa_calls[0].pubkey, KEY);
        EXPECT_EQ(inner.m_ecdsa_calls[0].script_code, code);
        EXPECT_EQ(inner.m_ecdsa_calls[0].sigversion, row.sigversion);
        EXPECT_TRUE(inner.m_ecdsa_calls[0].unified);
    }
}

TEST(SignatureWeightCheckerTest, TalliesAddUpAcrossSignatures)
{
    // Two accepted legacy signatures of a 2-of-3 multisig input, then one tried against a wrong key.
    ScriptedChecker inner;
    SignatureWeightTally tally;
    const SignatureWeightChecker checker{inner, tally};
    EXPECT_TRUE(checker.CheckEcdsaSig(Bytes(71, 1), KEY, CScript{}, SigVersion::BASE, true));
    EXPECT_TRUE(checker.CheckEcdsaSig(Bytes(72, 2), KEY, CScript{}, SigVersion::BASE, true));
    inner.m_accept_ecdsa = false;
    EXPECT_FALSE(checker.CheckEcdsaSig(Bytes(72, 3), KEY, CScript{}, SigVersion::BASE, true));
    EXPECT_EQ(tally.m_signature_count, 8);
    EXPECT_EQ(tally.m_signature_weight, 4 * (71 + 72));
}

TEST(SignatureWeightCheckerTest, AnAcceptedEcdsaCheckUnderATaprootVersionIsABrokenCaller)
{
    for (const SigVersion version : {SigVersion::TAPROOT, SigVersion::TAPSCRIPT}) {
        ScriptedChecker inner;
        SignatureWeightTally tally;
        const SignatureWeightChecker checker{inner, tally};
        EXPECT_THROW(checker.CheckEcdsaSig(Bytes(64, 1), KEY, CScript{}, version, true), NonFatalCheckError);
        EXPECT_EQ(tally.m_signature_count, 0);
        EXPECT_EQ(tally.m_signature_weight, 0);
    }
}

TEST(SignatureWeightCheckerTest, OnlyAKeyHashProgramWithTwoWitnessElementsCountsItsSignature)
{
    struct Row {
        const char* what;
        size_t program_size;
        WitnessElements witness;
        bool ecdsa_accepted;
        bool spend_accepted;
        bool checks_ecdsa;
        int32_t count;
    };
    const Bytes sig(72, 0x30);
    const std::vector<Row> rows{
        {"key hash", 20, {sig, KEY}, true, true, true, 1},
        // The count follows the ECDSA check; the answer stays the wrapped checker's verdict.
        {"key hash, verdict refused", 20, {sig, KEY}, true, false, true, 1},
        {"key hash, signature refused", 20, {sig, KEY}, false, true, true, 0},
        {"32-byte program", 32, {sig, KEY}, true, true, false, 0},
        {"one element", 20, {sig}, true, true, false, 0},
        {"three elements", 20, {sig, KEY, Bytes{1}}, true, false, false, 0},
    };
    for (const Row& row : rows) {
        ScriptedChecker inner;
        inner.m_accept_ecdsa = row.ecdsa_accepted;
        inner.m_accept_spend = row.spend_accepted;
        SignatureWeightTally tally;
        const SignatureWeightChecker checker{inner, tally};
        const Bytes program(row.program_size, 0x11);
        EXPECT_EQ(checker.CheckModernSpend(program, row.witness, 0x55), row.spend_accepted) << row.what;
        EXPECT_EQ(inner.m_spend_calls, 1) << row.what;
        EXPECT_EQ(tally.m_signature_count, row.count) << row.what;
        EXPECT_EQ(tally.m_signature_weight, row.count * int64_t(sig.size())) << row.what;
        ASSERT_EQ(inner.m_ecdsa_calls.size(), row.checks_ecdsa ? 1u : 0u) << row.what;
        if (!row.checks_ecdsa) continue;
        const ScriptedChecker::EcdsaCall& call{inner.m_ecdsa_calls[0]};
        EXPECT_EQ(call.sig, sig);
        EXPECT_EQ(call.pubkey, KEY);
        EXPECT_TRUE(call.script_code.empty());
        EXPECT_EQ(call.sigversion, SigVersion::WITNESS_V0);
        // ECDSA verifies only over the unified digest: without the flag no real signature would count.
        EXPECT_TRUE(call.unified);
    }
}

TEST(SignatureWeightCheckerTest, ARealKeyHashWitnessSpendCountsItsSignatureOnce)
{
    const regtest_chain::SpendKey key{regtest_chain::SpendKey::Ecdsa(3)};
    CMutableTransaction funding;
    funding.vin.emplace_back(COutPoint{Txid::FromUint256(uint256::ONE), 0});
    funding.vout.emplace_back(50'000, key.Script());
    const CTransaction parent{funding};
    const regtest_chain::Utxo coin{regtest_chain::OutputOf(parent, 0, key)};
    const CTransaction spend{regtest_chain::SignedSpend({coin}, key, 1'000)};
    ASSERT_EQ(spend.vin[0].scriptWitness.stack.size(), 2u);
    const size_t sig_size{spend.vin[0].scriptWitness.stack[0].size()};

    struct Row {
        const char* what;
        CAmount amount;
        bool valid;
    };
    // A wrong amount changes the digest: the real checker refuses the signature and nothing counts.
    for (const Row& row : std::vector<Row>{{"right amount", coin.output.nValue, true}, {"wrong amount", 1, false}}) {
        PrecomputedTransactionData data;
        data.Prepare(spend, std::vector<CTxOut>{CTxOut{row.amount, coin.output.scriptPubKey}}, true);
        const TransactionSignatureChecker real{&spend, 0, row.amount, data, MissingDataBehavior::Fail};
        SignatureWeightTally tally;
        const SignatureWeightChecker checker{real, tally};
        ScriptError error{SCRIPT_ERR_OK};
        EXPECT_EQ(VerifyScriptPair(spend.vin[0].scriptSig, coin.output.scriptPubKey, &spend.vin[0].scriptWitness,
                                   STANDARD_SCRIPT_VERIFY_FLAGS, checker, &error),
                  row.valid)
            << row.what << ": " << ScriptErrorText(error);
        EXPECT_EQ(tally.m_signature_count, row.valid ? 1 : 0) << row.what;
        EXPECT_EQ(tally.m_signature_weight, row.valid ? int64_t(sig_size) : 0) << row.what;
    }
}

} // namespace
