// Operations on PSBTs: the queries, adding and merging records, signing inputs in the unified mode (ML-DSA spends
// included), updating outputs, dropping non-witness UTXOs, finalising and extracting, and the published creator,
// combiner, finalizer and extractor steps.

#include <signing/psbt_test_util.h>
#include <signing/signing_test_util.h>

#include <consensus/modern_sig_kind.h>
#include <script/modern_sig_script.h>
#include <script/sighash.h>
#include <script/sign.h>
#include <script/signingprovider.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace psbt_test;
using signing_test::AddKey;
using signing_test::FixedKey;

namespace {

bool Sign(const SigningProvider& provider, PartiallySignedTransaction& psbt, int sighash, bool finalize)
{
    const PrecomputedTransactionData txdata = PrecomputePsbtData(psbt);
    return SignPsbtInput(provider, psbt, 0, &txdata, sighash, nullptr, finalize);
}

} // namespace

TEST(PsbtOperations, QueriesAndCombination)
{
    CMutableTransaction tx = signing_test::SpendingTx({CTxOut{1000, Script("51")}, CTxOut{2000, Script("52")}});
    PartiallySignedTransaction psbt = PartiallySignedTransaction::FromTransaction(tx);
    EXPECT_FALSE(psbt.IsNull());
    EXPECT_TRUE(PartiallySignedTransaction{}.IsNull());
    EXPECT_TRUE(psbt.inputs[0].IsNull());
    EXPECT_EQ(CountUnsignedPsbtInputs(psbt), 2u);

    // One empty final witness element makes an input final; partial signatures do not.
    psbt.inputs[0].final_script_witness.stack = {{}};
    psbt.inputs[1].partial_signatures[PubKeyOf(G_HEX).GetID()] = {PubKeyOf(G_HEX), {}};
    EXPECT_TRUE(psbt.inputs[0].IsFinalized());
    EXPECT_FALSE(psbt.inputs[1].IsFinalized());
    EXPECT_EQ(CountUnsignedPsbtInputs(psbt), 1u);

    // The spent output: a non-witness UTXO decides alone, and must hold the index.
    CMutableTransaction prev;
    prev.vout.emplace_back(5, Script("53"));
    PartiallySignedTransaction spend = PsbtSpending({CTxOut{7, Script("54")}});
    spend.inputs[0].non_witness_utxo = MakeTransactionRef(prev);
    CTxOut utxo{9, Script("55")};
    EXPECT_FALSE(spend.InputUtxo(utxo, 0)); // another transaction, beside a good witness UTXO
    EXPECT_EQ(utxo, (CTxOut{9, Script("55")}));
    spend.tx->vin[0].prevout = COutPoint{MakeTransactionRef(prev)->GetHash(), 1};
    EXPECT_FALSE(spend.InputUtxo(utxo, 0)); // index equal to the output count
    spend.tx->vin[0].prevout.n = 0;
    ASSERT_TRUE(spend.InputUtxo(utxo, 0));
    EXPECT_EQ(utxo, prev.vout[0]);

    // Adding an input: an equal one is refused; the record loses its signatures and finals.
    PsbtInput record;
    record.partial_signatures[PubKeyOf(G_HEX).GetID()] = {PubKeyOf(G_HEX), {1}};
    record.final_script_sig = Script("00");
    record.final_script_witness.stack = {{1}};
    record.redeem_script = Script("51");
    EXPECT_FALSE(psbt.AddInput(tx.vin[0], record));
    EXPECT_EQ(psbt.inputs.size(), 2u);
    EXPECT_FALSE(record.partial_signatures.empty());
    CTxIn other_sequence = tx.vin[0];
    other_sequence.nSequence = 5;
    ASSERT_TRUE(psbt.AddInput(other_sequence, record));
    ASSERT_EQ(psbt.inputs.size(), 3u);
    for (const PsbtInput* in : {&record, &psbt.inputs[2]}) {
        EXPECT_TRUE(in->partial_signatures.empty());
        EXPECT_FALSE(in->IsFinalized());
        EXPECT_EQ(in->redeem_script, Script("51"));
    }
    EXPECT_TRUE(psbt.AddOutput(CTxOut{1, Script("51")}, PsbtOutput{}));
    EXPECT_EQ(psbt.outputs.size(), psbt.tx->vout.size());

    // Merging keeps this record's values where both have one; sighash_type is not merged.
    PartiallySignedTransaction a = PartiallySignedTransaction::FromTransaction(tx);
    PartiallySignedTransaction b = a;
    a.inputs[0].final_script_sig = Script("01");
    b.inputs[0].final_script_sig = Script("02");
    b.inputs[0].sighash_type = 1;
    b.inputs[0].witness_script = Script("53");
    b.inputs[1].unknown[{0x0f}] = {1};
    a.outputs[0].unknown[{0x0f}] = {2};
    b.outputs[0].unknown[{0x0f}] = {3};
    b.global_xpubs = RichPsbt().global_xpubs;
    ASSERT_TRUE(a.Merge(b));
    EXPECT_EQ(a.inputs[0].final_script_sig, Script("01"));
    EXPECT_FALSE(a.inputs[0].sighash_type);
    EXPECT_EQ(a.inputs[0].witness_script, Script("53"));
    EXPECT_EQ(a.inputs[1].unknown.size(), 1u);
    EXPECT_EQ(a.outputs[0].unknown.at({0x0f}), Bytes{2});
    EXPECT_EQ(a.global_xpubs, b.global_xpubs);

    // The txid decides: witnesses do not count, sequences do.
    PartiallySignedTransaction witness_only = PartiallySignedTransaction::FromTransaction(tx);
    witness_only.tx->vin[0].scriptWitness.stack = {{1}};
    EXPECT_TRUE(a.Merge(witness_only));
    PartiallySignedTransaction sequence = PartiallySignedTransaction::FromTransaction(tx);
    sequence.tx->vin[0].nSequence = 1;
    const std::string before = EncodeHexOf(a);
    EXPECT_FALSE(a.Merge(sequence));
    EXPECT_EQ(EncodeHexOf(a), before);

    // Combining stops at the first PSBT of another transaction, keeping the merges before it.
    PartiallySignedTransaction first = PartiallySignedTransaction::FromTransaction(tx);
    PartiallySignedTransaction second = first;
    second.inputs[1].redeem_script = Script("52");
    PartiallySignedTransaction combined;
    EXPECT_FALSE(CombinePsbts(combined, {first, second, sequence}));
    EXPECT_EQ(combined.inputs[1].redeem_script, Script("52"));
    EXPECT_TRUE(CombinePsbts(combined, {first}));
    EXPECT_EQ(EncodeHexOf(combined), EncodeHexOf(first));

    EXPECT_EQ(PsbtRoleName(PSBTRole::CREATOR), "creator");
    EXPECT_EQ(PsbtRoleName(PSBTRole::EXTRACTOR), "extractor");
}

TEST(PsbtOperations, SigningAKeyHashWitnessInput)
{
    const CKey key = FixedKey(7);
    const CPubKey pub = key.ComputePubKey();
    FlatSigningProvider provider;
    AddKey(provider, key);
    provider.origins[pub.GetID()] = {pub, KeyOriginInfo{{1, 2, 3, 4}, {0x80000000}}};
    const CTxOut spent{50000, P2wpkh(pub)};

    // Without finalizing: a partial signature in the unified mode, and the spend counts as complete.
    PartiallySignedTransaction partial = PsbtSpending({spent});
    EXPECT_TRUE(Sign(provider, partial, SIGHASH_ALL, /*finalize=*/false));
    const PsbtInput& in = partial.inputs[0];
    ASSERT_EQ(in.partial_signatures.size(), 1u);
    EXPECT_EQ(in.partial_signatures.begin()->second.second.back(), 0x21);
    EXPECT_FALSE(in.IsFinalized());
    EXPECT_EQ(in.bip32_derivs.at(pub), (KeyOriginInfo{{1, 2, 3, 4}, {0x80000000}}));
    EXPECT_EQ(in.sighash_type, 0x21);
    // The finalizer completes it from the partial signature alone.
    EXPECT_TRUE(FinalizePsbt(partial));
    const PrecomputedTransactionData partial_data = PrecomputePsbtData(partial);
    EXPECT_TRUE(PsbtInputIsSignedAndVerified(partial, 0, &partial_data));
    // The unified signature needs the precomputed data to verify.
    EXPECT_FALSE(PsbtInputIsSignedAndVerified(partial, 0, nullptr));

    // Finalizing: the final witness, and no partial data left.
    PartiallySignedTransaction final = PsbtSpending({spent});
    EXPECT_TRUE(Sign(provider, final, SIGHASH_ALL, /*finalize=*/true));
    EXPECT_EQ(final.inputs[0].final_script_witness.stack.size(), 2u);
    EXPECT_TRUE(final.inputs[0].partial_signatures.empty());
    EXPECT_TRUE(final.inputs[0].bip32_derivs.empty());
    const PrecomputedTransactionData txdata = PrecomputePsbtData(final);
    EXPECT_TRUE(PsbtInputIsSignedAndVerified(final, 0, &txdata));
    // A final input is left alone, whatever sighash type is asked for.
    const std::string before = EncodeHexOf(final);
    EXPECT_TRUE(SignPsbtInput(provider, final, 0, &txdata, 0x83, nullptr, true));
    EXPECT_EQ(EncodeHexOf(final), before);
    CMutableTransaction extracted;
    ASSERT_TRUE(FinalizeAndExtractPSBT(final, extracted));
    EXPECT_TRUE(signing_test::VerifiesEverywhere(extracted, {spent}, 0));

    // The recorded type carries the unified flag. The chain's key-hash witness spend takes ALL|UNIFIED only, so
    // the signature of another type is kept but does not complete the spend.
    for (const auto& [sighash, recorded] : std::vector<std::pair<int, int>>{{0, 0x21}, {1, 0x21}, {0x21, 0x21}, {0x83, 0xA3}}) {
        PartiallySignedTransaction psbt = PsbtSpending({spent});
        EXPECT_EQ(Sign(provider, psbt, sighash, false), recorded == 0x21) << sighash;
        EXPECT_EQ(psbt.inputs[0].sighash_type, recorded) << sighash;
        ASSERT_EQ(psbt.inputs[0].partial_signatures.size(), 1u);
        EXPECT_EQ(psbt.inputs[0].partial_signatures.begin()->second.second.back(), recorded) << sighash;
    }
    // Placeholder signing without precomputed data records no type.
    PartiallySignedTransaction dummy = PsbtSpending({spent});
    EXPECT_TRUE(SignPsbtInput(provider, dummy, 0, nullptr, SIGHASH_ALL, nullptr, false));
    EXPECT_FALSE(dummy.inputs[0].sighash_type);

    // The spent output must be known and, from a witness UTXO alone, be spent by a witness.
    PartiallySignedTransaction wrong_prev = PsbtSpending({spent});
    CMutableTransaction other;
    other.vout.push_back(spent);
    wrong_prev.inputs[0].non_witness_utxo = MakeTransactionRef(other);
    const CKeyID id = pub.GetID();
    PartiallySignedTransaction legacy = PsbtSpending({CTxOut{50000, Script("76a914" + EncodeHex(std::span{id.begin(), 20}) + "88ac")}});
    PartiallySignedTransaction unknown = PartiallySignedTransaction::FromTransaction(*legacy.tx);
    for (PartiallySignedTransaction* psbt : {&wrong_prev, &legacy, &unknown}) {
        const std::string unchanged = EncodeHexOf(*psbt);
        EXPECT_FALSE(Sign(provider, *psbt, SIGHASH_ALL, true));
        EXPECT_EQ(EncodeHexOf(*psbt), unchanged);
    }
    EXPECT_THROW(SignPsbtInput(provider, legacy, 1, nullptr, SIGHASH_ALL), std::out_of_range);
}

namespace {

struct ModernKey {
    Bytes seed;
    std::vector<uint8_t> pub;
    uint256 program;
};

ModernKey MakeModernKey(unsigned char fill)
{
    const ModernSigKind* kind = GetModernSigKind(1, 1);
    ModernKey key{Bytes(kind->SeedSize(), fill), {}, {}};
    std::vector<uint8_t> secret;
    EXPECT_TRUE(kind->KeyFromSeed(key.seed, key.pub, secret));
    EXPECT_TRUE(kind->KeyId(key.pub, key.program));
    return key;
}

void AddModernKey(FlatSigningProvider& provider, const ModernKey& key)
{
    provider.modernsig_key_info[key.program] = ModernSigKeyInfo{44, CKeyID()};
    provider.modernsig_key_seeds[key.program].assign(key.seed.begin(), key.seed.end());
}

} // namespace

TEST(PsbtOperations, MlDsaSpendsAreStoredFinalEvenWithoutFinalizing)
{
    std::vector<ModernKey> keys{MakeModernKey(0x61), MakeModernKey(0x62), MakeModernKey(0x63)};
    std::sort(keys.begin(), keys.end(), [](const ModernKey& a, const ModernKey& b) { return a.program < b.program; });
    FlatSigningProvider single_provider;
    AddModernKey(single_provider, keys[0]);
    FlatSigningProvider policy_provider;
    AddModernKey(policy_provider, keys[0]);
    AddModernKey(policy_provider, keys[2]);
    const CScript single = MakeModernSigOutputScript(keys[0].program, 1, 1);
    const std::vector<uint256> programs{keys[0].program, keys[1].program, keys[2].program};
    const CScript policy = *MakeModernSigPolicy(2, programs, 1, 1);

    for (const auto& [script, provider] : {std::pair{single, &single_provider}, std::pair{policy, &policy_provider}}) {
        PartiallySignedTransaction psbt = PsbtSpending({CTxOut{40000, script}});
        // Signing with finalize off used to report a complete spend while dropping the signature.
        EXPECT_TRUE(Sign(*provider, psbt, SIGHASH_ALL, /*finalize=*/false));
        ASSERT_TRUE(psbt.inputs[0].IsFinalized());
        EXPECT_FALSE(psbt.inputs[0].sighash_type);
        const PrecomputedTransactionData txdata = PrecomputePsbtData(psbt);
        EXPECT_TRUE(PsbtInputIsSignedAndVerified(psbt, 0, &txdata));
        CMutableTransaction extracted;
        ASSERT_TRUE(FinalizeAndExtractPSBT(psbt, extracted));
        EXPECT_TRUE(signing_test::VerifiesEverywhere(extracted, {CTxOut{40000, script}}, 0));

        // Without the keys nothing completes it.
        PartiallySignedTransaction unsigned_psbt = PsbtSpending({CTxOut{40000, script}});
        EXPECT_FALSE(FinalizePsbt(unsigned_psbt));
        EXPECT_FALSE(unsigned_psbt.inputs[0].IsFinalized());
    }
}

TEST(PsbtOperations, DroppingNonWitnessUtxos)
{
    const CTxOut v1{1000, Script("5120" + G_HEX.substr(2))};
    const CTxOut v0{1000, Script("0014" + std::string(40, '1'))};
    const CTransactionRef prev = MakeTransactionRef(CMutableTransaction{});
    struct Case {
        int sighash;
        std::vector<CTxOut> spent;
        bool dropped;
    };
    for (const Case& c : std::vector<Case>{{SIGHASH_ALL, {v1, v1}, true}, {0x81, {v1, v1}, false},
                                           {SIGHASH_ALL, {v1, v0}, false}, {0, {v1, CTxOut{}}, false}}) {
        PartiallySignedTransaction psbt = PsbtSpending(c.spent);
        for (PsbtInput& in : psbt.inputs) in.non_witness_utxo = prev;
        DropUnneededNonWitnessUtxos(psbt, c.sighash);
        for (const PsbtInput& in : psbt.inputs) EXPECT_EQ(in.non_witness_utxo == nullptr, c.dropped) << c.sighash;
    }
}

TEST(PsbtOperations, UpdatingOutputs)
{
    const CKey key = FixedKey(9);
    const CPubKey pub = key.ComputePubKey();
    FlatSigningProvider provider;
    provider.pubkeys[pub.GetID()] = pub;
    provider.origins[pub.GetID()] = {pub, KeyOriginInfo{{9, 9, 9, 9}, {1, 2}}};
    const CScript witness_script = Script("21" + EncodeHex(PubKeyBytes(pub)) + "ac");
    provider.scripts[ScriptId{witness_script}] = witness_script;

    CMutableTransaction tx = signing_test::SpendingTx({CTxOut{1, Script("51")}});
    tx.vout[0].scriptPubKey = P2wpkh(pub);
    PartiallySignedTransaction psbt = PartiallySignedTransaction::FromTransaction(tx);
    psbt.outputs[0].redeem_script = Script("52");
    UpdatePSBTOutput(provider, psbt, 0);
    EXPECT_EQ(psbt.outputs[0].redeem_script, Script("52"));
    EXPECT_EQ(psbt.outputs[0].bip32_derivs.at(pub), (KeyOriginInfo{{9, 9, 9, 9}, {1, 2}}));
    EXPECT_THROW(UpdatePSBTOutput(provider, psbt, 1), std::out_of_range);

    // A provider holding the private key signs on the way; a transaction without inputs must not stop it.
    FlatSigningProvider with_key = provider;
    signing_test::AddKey(with_key, key);
    PartiallySignedTransaction no_inputs = psbt;
    no_inputs.tx->vin.clear();
    no_inputs.inputs.clear();
    no_inputs.outputs[0].bip32_derivs.clear();
    UpdatePSBTOutput(with_key, no_inputs, 0);
    EXPECT_EQ(no_inputs.outputs[0].bip32_derivs.at(pub), (KeyOriginInfo{{9, 9, 9, 9}, {1, 2}}));

    // A tree under an internal key that is not on the curve gives the signer no taproot data.
    PsbtOutput tree_output;
    tree_output.taproot_tree = {{0, 0xc0, Hex("51")}};
    // An x coordinate without a point of the curve.
    tree_output.taproot_internal_key = XOnlyPublicKey{Hex("eefdea4cdb677750a420fee807eacf21eb9898ae79b9768766e4faa04a2d4a34")};
    ASSERT_FALSE(tree_output.taproot_internal_key.ParsesOnCurve());
    SigningState off_curve;
    tree_output.FillSigningState(off_curve);
    EXPECT_TRUE(off_curve.taproot_spend_info.scripts.empty());
    EXPECT_TRUE(off_curve.taproot_spend_info.internal_key.IsNull());
    tree_output.taproot_internal_key = XOnlyOf(G_HEX);
    SigningState on_curve;
    tree_output.FillSigningState(on_curve);
    EXPECT_EQ(on_curve.taproot_spend_info.scripts.size(), 1u);
    EXPECT_EQ(on_curve.taproot_spend_info.internal_key, XOnlyOf(G_HEX));
}

namespace {

/** The hex and base64 texts of the published steps, in file order from the creator's result on. */
std::vector<std::string> PublishedSteps()
{
    std::vector<std::string> steps;
    std::istringstream text{ReadTestData("bip-0174-test-vectors.txt")};
    std::string line;
    bool started = false;
    while (std::getline(text, line)) {
        if (line.starts_with("A creator creating")) started = true;
        if (!started) continue;
        const auto at = line.find("* Bytes in Hex: <pre>");
        if (at == std::string::npos) continue;
        const size_t start = at + 21;
        steps.push_back(line.substr(start, line.find("</pre>", start) - start));
    }
    return steps;
}

PartiallySignedTransaction DecodeHexPsbt(const std::string& hex)
{
    PartiallySignedTransaction psbt;
    std::string error;
    EXPECT_TRUE(DecodePsbtBytes(psbt, Hex(hex), error)) << error;
    return psbt;
}

} // namespace

TEST(PsbtOperations, PublishedCreatorCombinerFinalizerAndExtractorSteps)
{
    // Steps: creator, updater, sighash updater, two signers, combiner, finalizer, extracted transaction, two
    // PSBTs with unknown records and their combination.
    const std::vector<std::string> steps = PublishedSteps();
    ASSERT_EQ(steps.size(), 11u);

    CMutableTransaction tx;
    tx.vin.emplace_back(COutPoint{*Txid::FromHex("75ddabb27b8845f5247975c8a5ba7c6f336c4570708ebe230caf6db5217ae858"), 0});
    tx.vin.emplace_back(COutPoint{*Txid::FromHex("1dea7cd05979072a3578cab271c02244ea8a090bbb46aa680a65ecd027048d83"), 1});
    tx.vout.emplace_back(149990000, Script("0014d85c2b71d0060b09c9886aeb815e50991dda124d"));
    tx.vout.emplace_back(100000000, Script("001400aea9a2e5f0f876a588df5546e8742d1d87008f"));
    EXPECT_EQ(EncodeHexOf(PartiallySignedTransaction::FromTransaction(tx)), steps[0]);

    PartiallySignedTransaction combined;
    ASSERT_TRUE(CombinePsbts(combined, {DecodeHexPsbt(steps[3]), DecodeHexPsbt(steps[4])}));
    EXPECT_EQ(EncodeHexOf(combined), steps[5]);
    ASSERT_TRUE(CombinePsbts(combined, {DecodeHexPsbt(steps[8]), DecodeHexPsbt(steps[9])}));
    EXPECT_EQ(EncodeHexOf(combined), steps[10]);

    // The published signatures carry hash type ALL (0x01), which this chain's unified rules do not accept: the
    // finalizer answers false and keeps them, and nothing is extracted.
    PartiallySignedTransaction signed_psbt = DecodeHexPsbt(steps[5]);
    EXPECT_FALSE(FinalizePsbt(signed_psbt));
    EXPECT_EQ(EncodeHexOf(signed_psbt), steps[5]);
    CMutableTransaction extracted;
    extracted.nLockTime = 12345;
    EXPECT_FALSE(FinalizeAndExtractPSBT(signed_psbt, extracted));
    EXPECT_EQ(extracted.nLockTime, 12345u);
    EXPECT_TRUE(extracted.vin.empty());
}
