// The published PSBT vectors, read from test/data as they stand: every invalid case fails with its message, every
// valid case decodes and re-encodes stably, and version-2 PSBTs are refused.

#include <signing/psbt_test_util.h>

#include <gtest/gtest.h>

#include <map>
#include <string>

using namespace psbt_test;

namespace {

/** Decodes, re-encodes, decodes the re-encoding and requires the second encoding to equal the first. */
Bytes ReencodeStably(const std::string& base64, const std::string& name)
{
    // Each fresh decode goes into its own object, so nothing left from the first decode can make
    // the second encoding agree with it.
    PartiallySignedTransaction psbt;
    std::string error;
    // The helper returns a value, and gtest's fatal assertions need a void function, so a failed
    // decode is recorded here and the remaining steps still run.
    EXPECT_TRUE(DecodePsbtBase64(psbt, base64, error)) << name << ": " << error;
    const Bytes first = Encode(psbt);
    PartiallySignedTransaction again;
    EXPECT_TRUE(DecodePsbtBytes(again, first, error)) << name << ": " << error;
    // Comparing hex text rather than raw bytes keeps a mismatch readable in the test log.
    EXPECT_EQ(EncodeHex(Encode(again)), EncodeHex(first)) << name;
    return first;
}

// Checks the table and the vector file against each other in both directions: a case without a
// message stops the helper, and a message without a case makes the final count differ. The names
// are map keys, so they must match the file's text exactly.
void ExpectInvalid(const std::vector<VectorCase>& cases, const std::map<std::string, std::string>& messages)
{
    size_t invalid = 0;
    for (const VectorCase& c : cases) {
        if (!c.section.starts_with("The following are invalid")) continue;
        ++invalid;
        const auto expected = messages.find(c.name);
        // This has to be fatal, because the iterator is dereferenced below and the end of the map
        // holds no message. It leaves this helper, not the calling test.
        ASSERT_NE(expected, messages.end()) << "no message listed for " << c.name;
        PartiallySignedTransaction psbt;
        std::string error;
        EXPECT_FALSE(DecodePsbtBase64(psbt, c.base64, error)) << c.name;
        EXPECT_EQ(error, expected->second) << c.name;
    }
    // Equality also fails when the file yields no invalid cases at all, which the loop alone would
    // accept silently.
    EXPECT_EQ(invalid, messages.size());
}

} // namespace

TEST(PsbtVectors, InvalidCasesOfTheBaseFormatFailWithTheirMessages)
{
    // The table holds 20 entries, so exactly 20 invalid cases must be read. Messages are compared
    // in full, which shows that a case fails for the expected reason and not at some earlier step.
    ExpectInvalid(ReadVectorCases("bip-0174-test-vectors.txt", "The private keys"), {
        {"Network transaction, not PSBT format", "Invalid PSBT magic bytes"},
        {"PSBT missing outputs", "Outputs provided does not match the number of outputs in transaction."},
        {"PSBT where one input has a filled scriptSig in the unsigned tx",
         "Unsigned tx does not have empty scriptSigs and scriptWitnesses."},
        {"PSBT where inputs and outputs are provided but without an unsigned tx", "No unsigned transaction was provided"},
        {"PSBT with duplicate keys in an input", "Duplicate Key, input non-witness utxo already provided"},
        {"PSBT with invalid global transaction typed key", "Global unsigned tx key is more than one byte type"},
        {"PSBT with invalid input witness utxo typed key", "Witness utxo key is more than one byte type"},
        {"PSBT with invalid pubkey length for input partial signature typed key",
         "Size of key was not the expected size for the type partial signature pubkey"},
        {"PSBT with invalid redeemscript typed key", "Input redeemScript key is more than one byte type"},
        {"PSBT with invalid witnessscript typed key", "Input witnessScript key is more than one byte type"},
        {"PSBT with invalid pubkey in input BIP 32 derivation paths typed key",
         "Size of key was not the expected size for the type BIP32 keypath"},
        {"PSBT with invalid non-witness utxo typed key", "Non-witness utxo key is more than one byte type"},
        {"PSBT with invalid final scriptsig typed key", "Final scriptSig key is more than one byte type"},
        {"PSBT with invalid final script witness typed key", "Final scriptWitness key is more than one byte type"},
        {"PSBT with invalid pubkey in output BIP 32 derivation paths typed key",
         "Size of key was not the expected size for the type BIP32 keypath"},
        {"PSBT with invalid input sighash type typed key", "Sighash type key is more than one byte type"},
        {"PSBT with invalid output redeemScript typed key", "Output redeemScript key is more than one byte type"},
        {"PSBT with invalid output witnessScript typed key", "Output witnessScript key is more than one byte type"},
        // The witness form's marker reads as an empty input list and its flag as the output count.
        {"PSBT with unsigned tx serialized with witness serialization format", "Size of value was not the stated size"},
        {"PSBT with an invalid value data due to its size being not the stated size", "Size of value was not the stated size"},
    });
}

TEST(PsbtVectors, InvalidCasesOfTheTaprootFieldsFailWithTheirMessages)
{
    // The case names keep the markup of the vector text, so the shared beginning is held here and
    // each entry adds the field name and the rest of the title.
    const std::string tap = "PSBT With <tt>";
    // The lengths in the messages include the type byte where a record key is meant: a 33-byte key
    // is the type byte plus a 32-byte x-only key, so a compressed key makes it 34. Signatures may
    // be 64 or 65 bytes, which is why there is both a short and a long case.
    ExpectInvalid(ReadVectorCases("bip-0371-test-vectors.txt"), {
        {tap + "PSBT_IN_TAP_INTERNAL_KEY</tt> key that is too long (incorrectly serialized as compressed DER)",
         "Size of value was not the stated size"},
        {tap + "PSBT_IN_TAP_KEY_SIG</tt> signature that is too short", "Input Taproot key path signature is shorter than 64 bytes"},
        {tap + "PSBT_IN_TAP_KEY_SIG</tt> signature that is too long", "Input Taproot key path signature is longer than 65 bytes"},
        {tap + "PSBT_IN_TAP_BIP32_DERIVATION</tt> key that is too long (incorrectly serialized as compressed DER)",
         "Input Taproot BIP32 keypath key is not at 33 bytes"},
        {tap + "PSBT_OUT_TAP_INTERNAL_KEY</tt> key that is too long (incorrectly serialized as compressed DER)",
         "Size of value was not the stated size"},
        {tap + "PSBT_OUT_TAP_BIP32_DERIVATION</tt> key that is too long (incorrectly serialized as compressed DER)",
         "Output Taproot BIP32 keypath key is not at 33 bytes"},
        {tap + "PSBT_IN_TAP_SCRIPT_SIG</tt> key that is too long (incorrectly serialized as compressed DER)",
         "Input Taproot script signature key is not 65 bytes"},
        {tap + "PSBT_IN_TAP_SCRIPT_SIG</tt> signature that is too long", "Input Taproot script path signature is longer than 65 bytes"},
        {tap + "PSBT_IN_TAP_SCRIPT_SIG</tt> signature that is too short", "Input Taproot script path signature is shorter than 64 bytes"},
        {tap + "PSBT_IN_TAP_LEAF_SCRIPT</tt> Control block that is too long",
         "Input Taproot leaf script key's control block size is not valid"},
        {tap + "PSBT_IN_TAP_LEAF_SCRIPT</tt> Control block that is too short",
         "Input Taproot leaf script key's control block size is not valid"},
    });
}

TEST(PsbtVectors, ValidCasesDecodeAndReencodeCanonically)
{
    // These two carry their non-witness UTXO in the witness form, which the writer drops.
    const std::set<std::string> witness_form_utxo{
        "PSBT with one P2PKH input. Outputs are empty",
        "PSBT with one P2PKH input which has a non-final scriptSig and has a sighash type specified. Outputs are empty",
    };
    // Counted across both files, so that a reader returning too few cases cannot let the test
    // pass.
    size_t valid = 0;
    for (const char* file : {"bip-0174-test-vectors.txt", "bip-0371-test-vectors.txt"}) {
        for (const VectorCase& c : ReadVectorCases(file, "The private keys")) {
            if (c.section.starts_with("The following are invalid")) continue;
            ++valid;
            const Bytes reencoded = ReencodeStably(c.base64, c.name);
            const Bytes original = *DecodeBase64(c.base64);
            if (!witness_form_utxo.contains(c.name)) {
                // Outside the two listed cases the writer must reproduce the published bytes
                // exactly, record order included.
                EXPECT_EQ(EncodeHex(reencoded), EncodeHex(original)) << c.name;
                continue;
            }
            // Dropping the witness can only shorten the encoding, so an equal size would mean that
            // the case does not belong in the list.
            EXPECT_LT(reencoded.size(), original.size()) << c.name;
            PartiallySignedTransaction a, b;
            std::string error;
            ASSERT_TRUE(DecodePsbtBytes(a, original, error));
            ASSERT_TRUE(DecodePsbtBytes(b, reencoded, error));
            // Confirms that the published case really carries a witness. Without this the next two
            // checks could pass without showing that anything was dropped.
            ASSERT_TRUE(a.inputs[0].non_witness_utxo->HasWitness());
            EXPECT_FALSE(b.inputs[0].non_witness_utxo->HasWitness());
            // The transaction hash does not cover witness data, so equal hashes show that the
            // previous transaction is otherwise unchanged and still matches the outpoint that
            // refers to it.
            EXPECT_EQ(a.inputs[0].non_witness_utxo->GetHash(), b.inputs[0].non_witness_utxo->GetHash());
        }
    }
    // 10 valid and 4 signer-check cases of the base format, 6 of the taproot fields.
    EXPECT_EQ(valid, 20u);
}

TEST(PsbtVectors, VersionTwoIsRefusedAndItsFieldsAreUnknownRecordsInVersionZero)
{
    size_t version_two = 0;
    size_t version_zero = 0;
    for (const VectorCase& c : ReadVectorCases("bip-0370-test-vectors.txt")) {
        // The cases listed as valid in this file are all version 2. Among the invalid ones the
        // name decides: a name starting with PSBTv2, or the one version-0 case whose global
        // version field says 2. The rest are version-0 PSBTs that are invalid in the published
        // text because they carry a version-2 field.
        const bool v2 = !c.section.starts_with("The following are invalid") || c.name.starts_with("PSBTv2") ||
                        c.name == "PSBTv0 but with PSBT_GLOBAL_VERSION set to 2.";
        PartiallySignedTransaction psbt;
        std::string error;
        if (v2) {
            ++version_two;
            EXPECT_FALSE(DecodePsbtBase64(psbt, c.base64, error)) << c.name;
            // The same message is required of valid and malformed version-2 cases alike, so the
            // version must be reported before any complaint about the other fields.
            EXPECT_EQ(error, "Unsupported version number") << c.name;
            continue;
        }
        // A version-0 PSBT carrying a field that only version 2 defines keeps it as an unknown record.
        ++version_zero;
        ASSERT_TRUE(DecodePsbtBase64(psbt, c.base64, error)) << c.name << ": " << error;
        // An unknown record may sit in the global map, an input or an output, so the three places
        // are added up. A total of one shows that the foreign field was kept once and that nothing
        // else went unrecognised.
        size_t unknown = psbt.unknown.size();
        for (const PsbtInput& in : psbt.inputs) unknown += in.unknown.size();
        for (const PsbtOutput& out : psbt.outputs) unknown += out.unknown.size();
        EXPECT_EQ(unknown, 1u) << c.name;
        // Keeping the unknown record is not enough; it must also be written back in its place, so
        // the result is compared with the published base64 text itself.
        EXPECT_EQ(EncodeBase64(ReencodeStably(c.base64, c.name)), c.base64) << c.name;
    }
    // The version-0 count is exact because these cases are picked out by elimination: a renamed
    // version-2 case would land among them and change it. For version 2 a lower bound is enough to
    // show that the file was read.
    EXPECT_EQ(version_zero, 12u);
    EXPECT_GT(version_two, 30u);
}
