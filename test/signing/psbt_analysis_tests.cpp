// The analysis of PSBTs: the next role of each input and of the whole, what an input lacks, the fee, the size
// estimate, and the invalid PSBTs reported instead of results.

#include <signing/psbt_test_util.h>
#include <signing/signing_test_util.h>

#include <coins.h>
#include <consensus/modern_sig_kind.h>
#include <consensus/tx_verify.h>
#include <node/psbt.h>
#include <policy/policy.h>
#include <policy/settings.h>
#include <script/modern_sig_script.h>
#include <script/sighash.h>
#include <script/sign.h>
#include <script/signingprovider.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace psbt_test;
using node::AnalyzePsbt;
using node::PsbtAnalysis;

namespace {

/** Keys 1 and 2 as a provider, and their key-hash witness outputs. */
struct Wallet {
    FlatSigningProvider provider;
    CPubKey pubs[2];
    CTxOut outputs[2];

    Wallet()
    {
        for (int i = 0; i < 2; ++i) {
            const CKey key = signing_test::FixedKey(static_cast<unsigned char>(i + 1));
            signing_test::AddKey(provider, key);
            pubs[i] = key.ComputePubKey();
            outputs[i] = CTxOut{100000, P2wpkh(pubs[i])};
        }
    }
};

void SignAll(const SigningProvider& provider, PartiallySignedTransaction& psbt, bool finalize)
{
    const PrecomputedTransactionData txdata = PrecomputePsbtData(psbt);
    for (size_t i = 0; i < psbt.inputs.size(); ++i) SignPsbtInput(provider, psbt, int(i), &txdata, SIGHASH_ALL, nullptr, finalize);
}

void ExpectInvalid(const PsbtAnalysis& analysis, const std::string& message)
{
    EXPECT_EQ(analysis.error, message);
    EXPECT_TRUE(analysis.inputs.empty());
    EXPECT_EQ(analysis.next, PSBTRole::CREATOR);
    EXPECT_FALSE(analysis.fee);
    EXPECT_FALSE(analysis.estimated_vsize);
    EXPECT_FALSE(analysis.estimated_feerate);
}

} // namespace

TEST(PsbtAnalysisTest, InvalidPsbts)
{
    const CTxOut big{2'000'000'000'000'000, Script("51")};
    ExpectInvalid(AnalyzePsbt(PsbtSpending({big, big})), "PSBT is not valid. Input 1 has invalid value");
    ExpectInvalid(AnalyzePsbt(PsbtSpending({CTxOut{-2, Script("51")}})), "PSBT is not valid. Input 0 has invalid value");

    // The prevout index lies beyond the non-witness UTXO's outputs, a witness UTXO beside it notwithstanding.
    PartiallySignedTransaction bad_prevout = PsbtSpending({CTxOut{1, Script("51")}});
    CMutableTransaction prev;
    prev.vout.emplace_back(1, Script("51"));
    bad_prevout.inputs[0].non_witness_utxo = MakeTransactionRef(prev);
    bad_prevout.tx->vin[0].prevout = COutPoint{bad_prevout.inputs[0].non_witness_utxo->GetHash(), 1};
    ExpectInvalid(AnalyzePsbt(bad_prevout), "PSBT is not valid. Input 0 specifies invalid prevout");

    for (const CScript& unspendable : {Script("6a"), CScript(std::span<const uint8_t>{Bytes(10001, 0x51)})}) {
        ExpectInvalid(AnalyzePsbt(PsbtSpending({CTxOut{1, Script("51")}, CTxOut{1, unspendable}})),
                      "PSBT is not valid. Input 1 spends unspendable output");
    }
    const PsbtAnalysis largest = AnalyzePsbt(PsbtSpending({CTxOut{1, CScript(std::span<const uint8_t>{Bytes(10000, 0x51)})}}, 0));
    EXPECT_TRUE(largest.error.empty());

    // The outputs are checked only once every spent output is known.
    PartiallySignedTransaction negative_output = PsbtSpending({CTxOut{1, Script("51")}, CTxOut{}}, -5);
    const PsbtAnalysis unknown = AnalyzePsbt(negative_output);
    EXPECT_TRUE(unknown.error.empty());
    EXPECT_FALSE(unknown.fee);
    EXPECT_EQ(unknown.next, PSBTRole::UPDATER);
    negative_output.inputs[1].witness_utxo = CTxOut{1, Script("51")};
    ExpectInvalid(AnalyzePsbt(negative_output), "PSBT is not valid. Output amount invalid");
}

TEST(PsbtAnalysisTest, RolesAndWhatInputsLack)
{
    Wallet wallet;
    PartiallySignedTransaction psbt = PsbtSpending({wallet.outputs[0], wallet.outputs[1]}, 150000);
    // Input 0 carries its signature; input 1 has its key known but no signature.
    FlatSigningProvider first_key = wallet.provider;
    first_key.keys.erase(wallet.pubs[1].GetID());
    SignAll(first_key, psbt, /*finalize=*/false);
    ASSERT_EQ(psbt.inputs[0].partial_signatures.size(), 1u);
    psbt.inputs[1].bip32_derivs[wallet.pubs[1]] = KeyOriginInfo{{1, 1, 1, 1}, {}};
    const std::string before = EncodeHexOf(psbt);

    const PsbtAnalysis analysis = AnalyzePsbt(psbt);
    EXPECT_EQ(EncodeHexOf(psbt), before);
    ASSERT_TRUE(analysis.error.empty()) << analysis.error;
    ASSERT_EQ(analysis.inputs.size(), 2u);
    EXPECT_EQ(analysis.inputs[0].next, PSBTRole::FINALIZER);
    EXPECT_TRUE(analysis.inputs[0].missing_sigs.empty());
    EXPECT_EQ(analysis.inputs[1].next, PSBTRole::SIGNER);
    EXPECT_EQ(analysis.inputs[1].missing_sigs, std::vector<CKeyID>{wallet.pubs[1].GetID()});
    EXPECT_TRUE(analysis.inputs[1].has_utxo);
    EXPECT_FALSE(analysis.inputs[1].is_final);
    EXPECT_EQ(analysis.next, PSBTRole::SIGNER);
    EXPECT_EQ(analysis.fee, 50000);
    EXPECT_TRUE(analysis.estimated_vsize);

    // An input whose spent output is unknown needs the updater, and then there is no fee.
    PartiallySignedTransaction no_utxo = psbt;
    no_utxo.inputs[1].witness_utxo.SetNull();
    const PsbtAnalysis updater = AnalyzePsbt(no_utxo);
    EXPECT_EQ(updater.inputs[1].next, PSBTRole::UPDATER);
    EXPECT_FALSE(updater.inputs[1].has_utxo);
    EXPECT_EQ(updater.next, PSBTRole::UPDATER);
    EXPECT_FALSE(updater.fee);

    // A PSBT without inputs is for the extractor, its fee minus its outputs.
    const PsbtAnalysis empty = AnalyzePsbt(PsbtSpending({}, 700));
    EXPECT_EQ(empty.next, PSBTRole::EXTRACTOR);
    EXPECT_EQ(empty.fee, -700);
    EXPECT_TRUE(empty.estimated_vsize);
    EXPECT_LT(empty.estimated_feerate->GetFeePerK(), 0);
}

TEST(PsbtAnalysisTest, FinalInputsEstimateTheExtractedSize)
{
    Wallet wallet;
    PartiallySignedTransaction psbt = PsbtSpending({wallet.outputs[0], wallet.outputs[1]}, 150000);
    SignAll(wallet.provider, psbt, /*finalize=*/true);
    const PsbtAnalysis analysis = AnalyzePsbt(psbt);
    ASSERT_TRUE(analysis.error.empty()) << analysis.error;
    for (const auto& input : analysis.inputs) {
        EXPECT_TRUE(input.is_final);
        EXPECT_EQ(input.next, PSBTRole::EXTRACTOR);
    }
    EXPECT_EQ(analysis.next, PSBTRole::EXTRACTOR);
    CMutableTransaction extracted;
    ASSERT_TRUE(FinalizeAndExtractPSBT(psbt, extracted));
    const CTransaction tx{extracted};
    ASSERT_TRUE(analysis.estimated_vsize);
    EXPECT_EQ(*analysis.estimated_vsize, uint64_t((GetTransactionWeight(tx) + 3) / 4));
    EXPECT_EQ(analysis.estimated_feerate->GetFeePerK(), 50000 * 1000 / int64_t(*analysis.estimated_vsize));

    // Unsigned, the same inputs are estimated with placeholder signatures of at least the real size.
    const PsbtAnalysis unsigned_estimate = AnalyzePsbt(PsbtSpending({wallet.outputs[0], wallet.outputs[1]}, 150000));
    for (const auto& input : unsigned_estimate.inputs) EXPECT_EQ(input.next, PSBTRole::UPDATER);
    EXPECT_FALSE(unsigned_estimate.estimated_vsize); // the public keys are not in the PSBT
}

TEST(PsbtAnalysisTest, MlDsaInputs)
{
    const ModernSigKind* kind = GetModernSigKind(1, 1);
    const Bytes seed(kind->SeedSize(), 0x71);
    std::vector<uint8_t> pub;
    std::vector<uint8_t> secret;
    ASSERT_TRUE(kind->KeyFromSeed(seed, pub, secret));
    uint256 program;
    ASSERT_TRUE(kind->KeyId(pub, program));
    const CTxOut spent{90000, MakeModernSigOutputScript(program, 1, 1)};

    // Not final: the keyless trial signer learns nothing it lacks, so the updater is next; a fee, no estimate.
    PartiallySignedTransaction psbt = PsbtSpending({spent}, 80000);
    const PsbtAnalysis open = AnalyzePsbt(psbt);
    ASSERT_TRUE(open.error.empty()) << open.error;
    EXPECT_EQ(open.inputs[0].next, PSBTRole::UPDATER);
    EXPECT_TRUE(open.inputs[0].missing_sigs.empty());
    EXPECT_EQ(open.fee, 10000);
    EXPECT_FALSE(open.estimated_vsize);
    EXPECT_FALSE(open.estimated_feerate);

    // Signed: final, and its real witness enters the estimate.
    FlatSigningProvider provider;
    provider.modernsig_key_info[program] = ModernSigKeyInfo{44, CKeyID()};
    provider.modernsig_key_seeds[program].assign(seed.begin(), seed.end());
    SignAll(provider, psbt, /*finalize=*/true);
    const PsbtAnalysis final = AnalyzePsbt(psbt);
    EXPECT_TRUE(final.inputs[0].is_final);
    EXPECT_EQ(final.next, PSBTRole::EXTRACTOR);
    CMutableTransaction extracted;
    ASSERT_TRUE(FinalizeAndExtractPSBT(psbt, extracted));
    ASSERT_TRUE(final.estimated_vsize);
    EXPECT_EQ(*final.estimated_vsize, uint64_t((GetTransactionWeight(CTransaction{extracted}) + 3) / 4));
}
