// Signing with the legacy key store: transactions and PSBTs checked by the consensus script check, the PSBT
// signature-hash rules, and messages in the legacy and BIP 322 forms.

#include <wallet/legacy_spkm_test_util.h>

#include <addresstype.h>
#include <coins.h>
#include <crypto/hex_base.h>
#include <common/signmessage.h>
#include <key_io.h>
#include <psbt.h>
#include <script/sign.h>

#include <signing/signing_test_util.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using namespace wallet;

namespace {

/** A spend of one output of 50,000 to the script, with its coin. */
struct LegacyOneSpend {
    // The constructor builds tx from spent, and coins from both. Members are initialised in the
    // order they are declared here, so moving spent below either of them would read it before it
    // exists.
    std::vector<CTxOut> spent;
    CMutableTransaction tx;
    std::map<COutPoint, Coin> coins;

    explicit LegacyOneSpend(const CScript& script)
        : spent{CTxOut{50000, script}}, tx{signing_test::SpendingTx(spent)}, coins{signing_test::CoinsFor(tx, spent)}
    {
    }
};

// Each test starts from the same HD seed, so the store can generate destinations at once.
// FixedKey(9) is kept out of the store and stands for somebody else's key.
class LegacySigningTest : public LegacySpkmTest
{
protected:
    void SetUp() override
    {
        // The base set-up creates m_spkm and its storage, which InstallSeed then uses, so it has
        // to run first.
        LegacySpkmTest::SetUp();
        InstallSeed(FixedKey(42));
    }

    CTxDestination NewDestination(OutputType type)
    {
        // gtest's ASSERT macros need a function that returns void. This helper therefore records a
        // failure with EXPECT and hands back an empty destination, so the test goes on to its own
        // checks.
        auto dest{m_spkm->GetNewDestination(type)};
        EXPECT_TRUE(dest) << util::ResultErrorText(dest).untranslated;
        return dest ? *dest : CTxDestination{};
    }

    /** A 1-of-2 multisig of one key of the wallet and a foreign one, known to the store as a redeem script. */
    CScript OwnMultisig()
    {
        // The wallet's key is not derived from the seed and has to be added by hand. It stands
        // second in the script, after the foreign key, so the signer must match its signature to a
        // key that is not the first.
        const CKey own{FixedKey(7)};
        EXPECT_TRUE(m_spkm->AddKeyPubKey(own, own.ComputePubKey()));
        const CScript redeem{
            ScriptForMultisig(1, {FixedKey(8).ComputePubKey(), own.ComputePubKey()}, /*sort=*/false)};
        EXPECT_TRUE(m_spkm->AddCScript(redeem));
        return redeem;
    }
};

TEST_F(LegacySigningTest, SignedInputsPassTheConsensusCheck)
{
    std::vector<CScript> scripts;
    for (const OutputType type : {OutputType::LEGACY, OutputType::P2SH_SEGWIT, OutputType::BECH32}) {
        scripts.push_back(ScriptForDestination(NewDestination(type)));
    }
    scripts.push_back(ScriptForDestination(ScriptHashOfScript(OwnMultisig())));
    for (const CScript& script : scripts) {
        SCOPED_TRACE(EncodeHex(script));
        // SignInputs writes the signatures into the transaction, so each script gets a spend of
        // its own that is not const.
        LegacyOneSpend spend{script};
        std::map<int, bilingual_str> errors;
        ASSERT_TRUE(m_spkm->SignInputs(spend.tx, spend.coins, SIGHASH_ALL, errors));
        EXPECT_TRUE(errors.empty());
        EXPECT_TRUE(signing_test::VerifiesEverywhere(spend.tx, spend.spent, 0));
    }

    // A foreign output is left unsigned, with its error.
    LegacyOneSpend foreign{ScriptForDestination(PKHashOfPubKey(FixedKey(9).ComputePubKey()))};
    std::map<int, bilingual_str> errors;
    // The store never saw FixedKey(9). The transaction has a single input, so exactly one error is
    // expected.
    EXPECT_FALSE(m_spkm->SignInputs(foreign.tx, foreign.coins, SIGHASH_ALL, errors));
    EXPECT_EQ(errors.size(), 1u);
}

TEST_F(LegacySigningTest, FilledPsbtPassesTheConsensusCheck)
{
    const LegacyOneSpend spend{ScriptForDestination(NewDestination(OutputType::BECH32))};
    PartiallySignedTransaction psbt{PartiallySignedTransaction::FromTransaction(spend.tx)};
    // An unsigned transaction carries no previous outputs. Without this one the signer would know
    // neither the script nor the amount that a witness signature commits to.
    psbt.inputs[0].witness_utxo = spend.spent[0];
    // The counter starts at -1 so that a call which never wrote to it could not be mistaken for a
    // real count.
    int n_signed{-1};
    // FillPSBT returns an optional error, so a false result here means success.
    EXPECT_FALSE(m_spkm->FillPSBT(psbt, PrecomputePsbtData(psbt), SIGHASH_ALL, true, true, &n_signed));
    EXPECT_EQ(n_signed, 1);
    CMutableTransaction extracted;
    ASSERT_TRUE(FinalizeAndExtractPSBT(psbt, extracted));
    EXPECT_TRUE(signing_test::VerifiesEverywhere(extracted, spend.spent, 0));
}

TEST_F(LegacySigningTest, PsbtSighashTypesUnderTheChainFlag)
{
    const LegacyOneSpend spend{ScriptForDestination(NewDestination(OutputType::BECH32))};
    // FillPSBT stores its signature in the PSBT, so every row needs an untouched copy.
    const auto fresh{[&] {
        PartiallySignedTransaction psbt{PartiallySignedTransaction::FromTransaction(spend.tx)};
        psbt.inputs[0].witness_utxo = spend.spent[0];
        return psbt;
    }};
    struct Row {
        int stored;
        int requested;
        bool agree;
    };
    // The rows expect two types to agree when either is 0x00 or when they match with bit 0x20 set
    // aside. Stored 0x21 and requested 0x01 both reduce to 0x01 and are signed, while stored 0x02
    // and requested 0x21 compare as 0x02 and 0x01 and are refused.
    const Row rows[] = {
        {0x21, 0x01, true},
        {0x21, 0x00, true},
        {0x00, 0x21, true},
        {0x01, 0x01, true},
        {0x02, 0x21, false},
        {0x02, 0x01, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.stored << " " << row.requested);
        PartiallySignedTransaction psbt{fresh()};
        psbt.inputs[0].sighash_type = row.stored;
        int n_signed{-1};
        const auto error{m_spkm->FillPSBT(psbt, PrecomputePsbtData(psbt), row.requested, true, false, &n_signed)};
        if (row.agree) {
            EXPECT_FALSE(error);
            EXPECT_EQ(n_signed, 1);
        } else {
            EXPECT_EQ(error, PsbtErrorCode::SighashMismatch);
            // The number is pinned beside the name, so renumbering the enum fails here.
            EXPECT_EQ(static_cast<int>(*error), 1);
        }
    }

    // A previous transaction without the spent output.
    PartiallySignedTransaction missing{PartiallySignedTransaction::FromTransaction(spend.tx)};
    // This transaction has no outputs at all, so whatever index the input spends lies out of
    // range.
    missing.inputs[0].non_witness_utxo = MakeTransactionRef(CMutableTransaction{});
    EXPECT_EQ(m_spkm->FillPSBT(missing, PrecomputePsbtData(missing)), PsbtErrorCode::MissingInputs);
}

TEST_F(LegacySigningTest, WithoutSigningEveryInputReachingTheSigningStepCounts)
{
    const LegacyOneSpend own{ScriptForDestination(NewDestination(OutputType::BECH32))};
    const LegacyOneSpend foreign{ScriptForDestination(WitnessV0KeyHash{uint160{FixedKey(9).ComputePubKey().GetID()}})};
    CMutableTransaction tx{own.tx};
    // PSBT inputs run parallel to vin, so these two additions become inputs[1] and inputs[2].
    // Their output indexes 1 and 2 keep the outpoints distinct.
    tx.vin.push_back(CTxIn{COutPoint{Txid::FromUint256(uint256::ONE), 1}});
    tx.vin.push_back(CTxIn{COutPoint{Txid::FromUint256(uint256::ONE), 2}});
    PartiallySignedTransaction psbt{PartiallySignedTransaction::FromTransaction(tx)};
    psbt.inputs[0].witness_utxo = own.spent[0];
    psbt.inputs[0].sighash_type = 0x02; // not checked without signing
    psbt.inputs[1].witness_utxo = foreign.spent[0];
    // The third input has no previous output and never reaches the signing step.

    int n_signed{-1};
    // With signing on, a stored 0x02 against SIGHASH_ALL would be a mismatch, as in the row {0x02,
    // 0x01} of the test above. Here the call succeeds.
    EXPECT_FALSE(m_spkm->FillPSBT(psbt, PrecomputePsbtData(psbt), SIGHASH_ALL, /*sign=*/false, false, &n_signed));
    // The count covers the wallet's input and the foreign one, although the store has no key for
    // the latter. Without signing it is therefore no measure of signatures made, as the empty
    // input 0 below shows.
    EXPECT_EQ(n_signed, 2);
    EXPECT_FALSE(psbt.inputs[0].IsFinalized());
    EXPECT_TRUE(psbt.inputs[0].partial_signatures.empty());
}

TEST_F(LegacySigningTest, MessagesInEachFormat)
{
    const std::string message{"orrindel legacy message"};
    const CTxDestination p2pkh{NewDestination(OutputType::LEGACY)};
    std::string signature;
    ASSERT_EQ(m_spkm->SignMessageForDestination(MessageSignatureFormat::LEGACY, message, p2pkh, signature),
              MessageSigningResult::OK);
    // The verifier is not told the format and has to work it out from the address and the
    // signature. The same call serves the BIP 322 proofs below.
    EXPECT_EQ(VerifySignedMessage(EncodeAddress(p2pkh), signature, message), MessageVerifyResult::VERIFIED);

    const CTxDestination segwit{NewDestination(OutputType::BECH32)};
    std::string unchanged{"unchanged"};
    // The store holds the key of this address, yet the legacy format refuses a witness destination
    // and reports it as a missing private key. The caller's string must survive the refusal, hence
    // its recognisable starting value.
    EXPECT_EQ(m_spkm->SignMessageForDestination(MessageSignatureFormat::LEGACY, message, segwit, unchanged),
              MessageSigningResult::PRIVATE_KEY_NOT_AVAILABLE);
    EXPECT_EQ(static_cast<int>(MessageSigningResult::PRIVATE_KEY_NOT_AVAILABLE), 1);
    EXPECT_EQ(unchanged, "unchanged");

    for (const auto format : {MessageSignatureFormat::SIMPLE, MessageSignatureFormat::FULL}) {
        std::string proof;
        ASSERT_EQ(m_spkm->SignMessageForDestination(format, message, segwit, proof), MessageSigningResult::OK);
        EXPECT_EQ(VerifySignedMessage(EncodeAddress(segwit), proof, message), MessageVerifyResult::VERIFIED);
    }

    const CTxDestination foreign{PKHashOfPubKey(FixedKey(9).ComputePubKey())};
    EXPECT_EQ(m_spkm->SignMessageForDestination(MessageSignatureFormat::LEGACY, message, foreign, signature),
              MessageSigningResult::PRIVATE_KEY_NOT_AVAILABLE);
    // A destination without an output script has nothing to sign in any format.
    for (const auto format : {MessageSignatureFormat::LEGACY, MessageSignatureFormat::SIMPLE}) {
        EXPECT_EQ(m_spkm->SignMessageForDestination(format, message, CNoDestination{}, signature),
                  MessageSigningResult::PRIVATE_KEY_NOT_AVAILABLE);
    }
}

} // namespace
