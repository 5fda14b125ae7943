// Signature creators, the signing step, input and transaction signing, reading signatures back and merging, with
// real keys and the script interpreter judging every result.

#include "signing_test_util.h"

#include <addresstype.h>
#include <common/system.h>
#include <consensus/modern_sig_kind.h>
#include <hash.h>
#include <script/modern_sig_script.h>
#include <script/script_error.h>
#include <script/solver.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace signing_test {
namespace {

CScript P2WPKHScript(const CPubKey& pub) { return ScriptForDestination(WitnessV0KeyHash(pub.GetID())); }
CScript P2PKHScript(const CPubKey& pub) { return ScriptForDestination(PKHash(pub.GetID())); }
CScript P2SHScript(const CScript& redeem) { return ScriptForDestination(ScriptHashOfScript(redeem)); }
CScript P2WSHScript(const CScript& witness_script)
{
    return ScriptForDestination(WitnessV0ScriptHashOfScript(witness_script));
}

/** One input spending spent_script with every spent output known, and a creator for it. */
struct OneInput {
    // Members are initialised in the order of their declaration and tx is built from spent, so
    // spent must stay ahead of tx.
    std::vector<CTxOut> spent;
    CMutableTransaction tx;
    // Creators receive a pointer to this member, and the tests that read signatures back pass it
    // again after Sign has filled the input.
    PrecomputedTransactionData txdata;

    explicit OneInput(const CScript& spent_script, CAmount amount = 50000)
        : spent{CTxOut{amount, spent_script}}, tx{SpendingTx(spent)}
    {
        // The outputs are handed over as a copy because Creator and Sign still need the amount and
        // script in spent.
        txdata.Prepare(CTransaction(tx), std::vector<CTxOut>(spent), true);
    }
    // Mode 0 gives classic signatures and mode 1 unified ones. Passing false for with_txdata
    // leaves out the precomputed data, to show which digests depend on it.
    MutableTransactionSignatureCreator Creator(int hash_type, int32_t mode, bool with_txdata = true) const
    {
        MutableTransactionSignatureCreator creator(tx, 0, spent[0].nValue, with_txdata ? &txdata : nullptr,
                                                   hash_type);
        creator.m_creator_setting = mode;
        return creator;
    }
    // Signs input 0 with hash type 0, which leaves the choice of type to the creator. The state is
    // written into the transaction even when signing is incomplete; the tests on partial multisig
    // and refused spends rely on finding those signatures there.
    bool Sign(const SigningProvider& provider, int32_t mode, SigningState& state)
    {
        const MutableTransactionSignatureCreator creator = Creator(0, mode);
        const bool complete = ProduceInputSignature(provider, creator, spent[0].scriptPubKey, state);
        ApplySignatureToInput(tx.vin[0], state);
        return complete;
    }
};

// ---------------------------------------------------------------------------------------------------------------
// Creators

TEST(SignatureCreatorTest, EcdsaHashTypeByMode)
{
    // Mode 1 adds the bit 0x20 to the hash type and mode 0 refuses a type that already has it.
    // Type 0 stands for the default, 0x01.
    const CKey key = FixedKey(1);
    FlatSigningProvider provider;
    AddKey(provider, key);
    const OneInput input(P2WPKHScript(key.ComputePubKey()));
    struct Row {
        int hash_type;
        int32_t mode;
        bool signs;
        unsigned char last;
    };
    // In mode 1 type 0 becomes 0x01 and then 0x21, 0x81 becomes 0xA1, and 0x21 stays as it is
    // because the bit is already set. In mode 0 type 0 ends in 0x01, while 0x21 gives no
    // signature.
    const Row rows[] = {
        {0, 0, true, 0x01}, {0, 1, true, 0x21},  {1, 1, true, 0x21},
        {0x81, 1, true, 0xA1}, {0x21, 0, false, 0}, {0x21, 1, true, 0x21},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.hash_type);
        SCOPED_TRACE(row.mode);
        const auto creator = input.Creator(row.hash_type, row.mode);
        Bytes sig;
        ASSERT_EQ(creator.CreateEcdsaSig(provider, sig, key.ComputePubKey().GetID(), CScript(), SigVersion::WITNESS_V0),
                  row.signs);
        // A refused row has no signature to look at, and reading the last byte of an empty vector
        // would be undefined.
        if (!row.signs) continue;
        EXPECT_EQ(sig.back(), row.last);
        // Only the unified signatures are accepted by the chain's checker.
        EXPECT_EQ(creator.Checker().CheckEcdsaSig(sig, key.ComputePubKey(), CScript(), SigVersion::WITNESS_V0, true),
                  row.mode == 1);
    }
}

TEST(SignatureCreatorTest, EcdsaWitnessNeedsCompressedKeyAndMoneyRange)
{
    const CKey compressed = FixedKey(2);
    const CKey uncompressed = FixedKey(3, false);
    FlatSigningProvider provider;
    AddKey(provider, compressed);
    AddKey(provider, uncompressed);
    struct Row {
        const CKey* key;
        CAmount amount;
        bool signs;
    };
    // The uncompressed key is paired with an ordinary amount, so the key form alone must cause
    // that refusal. The other rows probe the ends of the range: -1 and MAX_MONEY + 1 are refused,
    // and MAX_MONEY itself is still allowed.
    const Row rows[] = {
        {&uncompressed, 1000, false},      {&compressed, -1, false},
        {&compressed, MAX_MONEY + 1, false}, {&compressed, MAX_MONEY, true},
    };
    for (const Row& row : rows) {
        const OneInput input(P2WPKHScript(row.key->ComputePubKey()), row.amount);
        Bytes sig;
        EXPECT_EQ(input.Creator(0, 1).CreateEcdsaSig(provider, sig, row.key->ComputePubKey().GetID(), CScript(),
                                                     SigVersion::WITNESS_V0),
                  row.signs)
            << row.amount;
    }
    // The unified digest needs the precomputed data; the classic one does not.
    const OneInput input(P2PKHScript(compressed.ComputePubKey()));
    Bytes sig;
    EXPECT_FALSE(input.Creator(0, 1, false).CreateEcdsaSig(provider, sig, compressed.ComputePubKey().GetID(),
                                                           input.spent[0].scriptPubKey, SigVersion::BASE));
    // The same creator without precomputed data succeeds in mode 0, which pins the failure above
    // on the mode. The spent script is passed because the base digest commits to it.
    EXPECT_TRUE(input.Creator(0, 0, false).CreateEcdsaSig(provider, sig, compressed.ComputePubKey().GetID(),
                                                          input.spent[0].scriptPubKey, SigVersion::BASE));
    // No key: no signature.
    EXPECT_FALSE(input.Creator(0, 0).CreateEcdsaSig(g_empty_signing_provider, sig, compressed.ComputePubKey().GetID(),
                                                    input.spent[0].scriptPubKey, SigVersion::BASE));
}

TEST(SignatureCreatorTest, SchnorrLengthsAndDeterminism)
{
    const CKey key = FixedKey(4);
    FlatSigningProvider provider;
    AddKey(provider, key);
    const XOnlyPublicKey xonly(key.ComputePubKey());
    CScript taproot;
    // The x-only key is put into the output as it is, without a taproot tweak, so the key in the
    // provider signs for the output key directly.
    taproot.AppendOpcode(OP_1).PushData(std::span{xonly.begin(), 32});
    const OneInput input(taproot);
    struct Row {
        int32_t mode;
        int hash_type;
        size_t size;
        unsigned char last;
    };
    // Classic type 0 gives a bare 64-byte signature, and any other type is appended as a 65th
    // byte. Mode 1 has no bare form: types 0 and 0x20 both become 0x21, and 0x81 becomes 0xA1.
    const Row rows[] = {{0, 0, 64, 0}, {0, 1, 65, 0x01}, {1, 0, 65, 0x21}, {1, 0x20, 65, 0x21}, {1, 0x81, 65, 0xA1}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.hash_type);
        const auto creator = input.Creator(row.hash_type, row.mode);
        Bytes sig;
        Bytes again;
        ASSERT_TRUE(creator.CreateSchnorrSig(provider, sig, xonly, nullptr, nullptr, SigVersion::TAPROOT));
        // Signing a second time with the same inputs must give the same bytes, so no fresh
        // randomness may enter the signature.
        ASSERT_TRUE(creator.CreateSchnorrSig(provider, again, xonly, nullptr, nullptr, SigVersion::TAPROOT));
        EXPECT_EQ(sig.size(), row.size);
        // A 64-byte signature ends in signature data rather than a hash type, so its last byte
        // says nothing and the row's 0 is not compared.
        if (row.size == 65) {
            EXPECT_EQ(sig.back(), row.last);
        }
        EXPECT_EQ(sig, again);
    }
    Bytes sig;
    EXPECT_FALSE(input.Creator(0, 1, false).CreateSchnorrSig(provider, sig, xonly, nullptr, nullptr,
                                                             SigVersion::TAPROOT));
    // A tapscript digest commits to the executed leaf. Both optional pointers are null here, so no
    // leaf hash is available and signing must fail although the key is present.
    EXPECT_FALSE(input.Creator(0, 1).CreateSchnorrSig(provider, sig, xonly, nullptr, nullptr, SigVersion::TAPSCRIPT));
    // Precomputed data without the spent outputs cannot make a taproot digest.
    PrecomputedTransactionData partial;
    partial.Prepare(CTransaction(input.tx), {}, true);
    // The amount repeats the default of OneInput, so the list of spent outputs is the one thing
    // lacking.
    MutableTransactionSignatureCreator no_outputs(input.tx, 0, 50000, &partial, 0);
    EXPECT_FALSE(no_outputs.CreateSchnorrSig(provider, sig, xonly, nullptr, nullptr, SigVersion::TAPROOT));
}

TEST(SignatureCreatorTest, DummyPlaceholders)
{
    Bytes sig;
    ASSERT_TRUE(DummyCreatorLongR.CreateEcdsaSig(g_empty_signing_provider, sig, CKeyID(), CScript(), SigVersion::BASE));
    // The placeholder is valid DER in form: 0x30 with length 0x45 (69), then an integer R of 33
    // bytes and an integer S of 32. Each starts with 0x01 followed by zeros, and a hash type byte
    // closes it, giving 2 + 35 + 34 + 1 = 72 bytes.
    Bytes expected{0x30, 0x45, 0x02, 0x21, 0x01};
    expected.resize(expected.size() + 32, 0);
    expected.insert(expected.end(), {0x02, 0x20, 0x01});
    expected.resize(expected.size() + 31, 0);
    expected.push_back(0x01);
    EXPECT_EQ(sig, expected);
    ASSERT_TRUE(DummyCreatorPlain.CreateEcdsaSig(g_empty_signing_provider, sig, CKeyID(), CScript(), SigVersion::BASE));
    // One byte shorter than the long-R placeholder. Size estimates made with the two therefore
    // differ by one byte for each ECDSA signature.
    EXPECT_EQ(sig.size(), 71u);
    ASSERT_TRUE(DummyCreatorModern.CreateEcdsaSig(g_empty_signing_provider, sig, CKeyID(), CScript(), SigVersion::BASE));
    // The modern placeholder keeps the classic type byte for ECDSA, unlike its Schnorr form, which
    // ends in 0x21 as checked after the loop.
    EXPECT_EQ(sig.back(), 0x01);
    const XOnlyPublicKey xonly(FixedKey(5).ComputePubKey());
    // Keep DummyCreatorModern last: the check after the loop reads the signature left by the final
    // iteration. Its placeholder is 65 bytes because a unified Schnorr signature carries its hash
    // type.
    for (const auto& [creator, size] : {std::pair{&DummyCreatorPlain, 64u}, {&DummyCreatorLongR, 64u},
                                        {&DummyCreatorModern, 65u}}) {
        ASSERT_TRUE(creator->CreateSchnorrSig(g_empty_signing_provider, sig, xonly, nullptr, nullptr,
                                              SigVersion::TAPROOT));
        EXPECT_EQ(sig.size(), size);
    }
    EXPECT_EQ(sig.back(), 0x21);

    // A bare 1-of-1 multisig sized with the long-R placeholder.
    const CScript multisig = ScriptForMultisig(1, {FixedKey(5).ComputePubKey()}, false);
    SigningState state;
    // No keys are needed: the placeholder creator ignores the provider, and a bare multisig names
    // its public keys in the script.
    EXPECT_TRUE(ProduceInputSignature(g_empty_signing_provider, DummyCreatorLongR, multisig, state));
    // One byte for the empty element that CHECKMULTISIG takes in addition, one for the push opcode
    // and 72 for the signature make 74.
    ASSERT_EQ(state.script_sig.size(), 1u + 1u + 72u);
    EXPECT_EQ(state.script_sig[0], 0x00);
    // Up to 75 bytes the push opcode is the length itself, so a single byte announces the
    // signature.
    EXPECT_EQ(state.script_sig[1], 72);
}

// ---------------------------------------------------------------------------------------------------------------
// The signing step

TEST(SolveAndSignStepTest, MultisigPartialStacks)
{
    std::vector<CKey> keys;
    std::vector<CPubKey> pubs;
    for (unsigned char i = 0; i < 5; ++i) {
        keys.push_back(FixedKey(0x10 + i));
        pubs.push_back(keys.back().ComputePubKey());
    }
    struct Row {
        int m;
        size_t n;
        std::vector<size_t> signers;
        std::vector<int> expected; // -1: empty element, else index of the signing key
        bool solved;
    };
    // A stack has m + 1 elements: the empty one that CHECKMULTISIG takes in addition, then
    // signatures in the order of the keys, padded with empty elements at the end. In the 3-of-5
    // row, key 3 signs alone and fills the first signature slot, leaving two empty.
    const Row rows[] = {
        {2, 3, {0}, {-1, 0, -1}, false},
        {2, 3, {}, {-1, -1, -1}, false},
        {2, 3, {0, 1, 2}, {-1, 0, 1}, true},
        {3, 5, {3}, {-1, 3, -1, -1}, false},
    };
    for (const Row& row : rows) {
        FlatSigningProvider provider;
        for (size_t s : row.signers) AddKey(provider, keys[s]);
        const CScript script = ScriptForMultisig(row.m, {pubs.begin(), pubs.begin() + row.n}, false);
        const OneInput input(script);
        const auto creator = input.Creator(0, 0);
        SigningState state;
        std::vector<Bytes> stack;
        OutputScriptType kind;
        EXPECT_EQ(SolveAndSignStep(provider, creator, script, stack, kind, SigVersion::BASE, state), row.solved);
        EXPECT_EQ(kind, OutputScriptType::MULTISIG);
        // The loop below indexes the expected list by stack position, so the sizes must agree
        // before it starts.
        ASSERT_EQ(stack.size(), row.expected.size());
        for (size_t i = 0; i < stack.size(); ++i) {
            if (row.expected[i] < 0) {
                EXPECT_TRUE(stack[i].empty());
            } else {
                // The element must be the very signature stored in the state under that key's id,
                // which ties each slot to its signer.
                EXPECT_EQ(stack[i], state.signatures.at(pubs[row.expected[i]].GetID()).second);
            }
        }
        // Every available key is recorded, including one not needed on the stack: with three
        // signers for 2-of-3, the third signature is in the state but not among the elements.
        EXPECT_EQ(state.signatures.size(), row.signers.size());
        // Missing signatures are counted against all n keys, not against the threshold. In the
        // first row two are reported although one more signature would be enough.
        EXPECT_EQ(state.missing_sigs.size(), row.n - row.signers.size());
    }
}

TEST(SolveAndSignStepTest, KeyHashLookups)
{
    const CKey key = FixedKey(6);
    const CPubKey pub = key.ComputePubKey();
    const OneInput input(P2PKHScript(pub));
    SigningState state;
    std::vector<Bytes> stack;
    OutputScriptType kind;
    // The placeholder creator could sign for any key, so the failure comes from the public key:
    // the script holds just its hash, and neither the provider nor the state can resolve it.
    EXPECT_FALSE(SolveAndSignStep(g_empty_signing_provider, DummyCreatorPlain, input.spent[0].scriptPubKey, stack,
                                  kind, SigVersion::BASE, state));
    EXPECT_TRUE(stack.empty());
    // The id that could not be resolved is reported, which tells a caller which key to look for.
    EXPECT_EQ(state.missing_pubkeys, std::vector<CKeyID>{pub.GetID()});

    // A key known only as a taproot x-only key is pushed in its even compressed form.
    const XOnlyPublicKey xonly(pub);
    const CPubKey even = xonly.AsEvenCompressedKey();
    SigningState tr_state;
    // The entry maps the id of the even compressed key to the x-only key, so the hash in the
    // script can be resolved from the state alone while the provider stays empty.
    tr_state.taproot_key_ids.emplace(even.GetID(), xonly);
    ASSERT_TRUE(SolveAndSignStep(g_empty_signing_provider, DummyCreatorPlain, P2PKHScript(even), stack, kind,
                                 SigVersion::BASE, tr_state));
    ASSERT_EQ(stack.size(), 2u);
    EXPECT_EQ(stack[1].size(), 33u);
    EXPECT_EQ(stack[1][0], 0x02);

    // Stored signatures are reused without asking the creator (the empty provider could not sign).
    FlatSigningProvider provider;
    AddKey(provider, key);
    SigningState reuse;
    ASSERT_TRUE(SolveAndSignStep(provider, input.Creator(0, 0), input.spent[0].scriptPubKey, stack, kind,
                                 SigVersion::BASE, reuse));
    // Copied because the next call writes into the same stack.
    const Bytes first = stack[0];
    ASSERT_TRUE(SolveAndSignStep(g_empty_signing_provider, input.Creator(0, 0), input.spent[0].scriptPubKey, stack,
                                 kind, SigVersion::BASE, reuse));
    EXPECT_EQ(stack[0], first);

    // Anchors are solved with nothing; ML-DSA outputs are not this step's business.
    CScript anchor;
    anchor.AppendOpcode(OP_1).PushData(Bytes{0x4e, 0x73});
    EXPECT_TRUE(SolveAndSignStep(g_empty_signing_provider, DummyCreatorPlain, anchor, stack, kind, SigVersion::BASE,
                                 state));
    // The stack still held a signature and a key from the previous call, so this also shows that
    // the step clears old contents before solving.
    EXPECT_TRUE(stack.empty());
    EXPECT_FALSE(SolveAndSignStep(g_empty_signing_provider, DummyCreatorPlain,
                                  MakeModernSigOutputScript(uint256::ONE, 1, 1), stack, kind, SigVersion::BASE, state));
    // The kind is reported even when the step fails, so a caller can tell an output that needs
    // other handling from one that is not recognised.
    EXPECT_EQ(kind, OutputScriptType::CHECKMODERNSIG);
}

// ---------------------------------------------------------------------------------------------------------------
// Input signing

TEST(ProduceInputSignatureTest, P2WPKHByMode)
{
    const CKey key = FixedKey(7);
    FlatSigningProvider provider;
    AddKey(provider, key);
    const CPubKey pub = key.ComputePubKey();

    OneInput unified(P2WPKHScript(pub));
    SigningState state;
    ASSERT_TRUE(unified.Sign(provider, 1, state));
    // A key-hash witness is the signature followed by the public key.
    ASSERT_EQ(state.script_witness.stack.size(), 2u);
    EXPECT_EQ(state.script_witness.stack[0].back(), 0x21);
    EXPECT_EQ(state.script_witness.stack[1], Bytes(pub.begin(), pub.end()));
    // A native witness program requires an empty scriptSig; anything placed there would make the
    // spend invalid.
    EXPECT_TRUE(state.script_sig.empty());
    EXPECT_TRUE(VerifiesEverywhere(unified.tx, unified.spent, 0));

    // Signed again from scratch: byte-identical.
    OneInput again(P2WPKHScript(pub));
    SigningState state2;
    ASSERT_TRUE(again.Sign(provider, 1, state2));
    EXPECT_EQ(state2.script_witness.stack, state.script_witness.stack);

    // Classic mode builds the key-hash script spend, which the chain refuses.
    OneInput classic(P2WPKHScript(pub));
    SigningState classic_state;
    // The signature is made and written to the input, but the result is judged by verification, so
    // the return value is false. The checks below look at what was left in the state.
    EXPECT_FALSE(classic.Sign(provider, 0, classic_state));
    ASSERT_EQ(classic_state.script_witness.stack.size(), 2u);
    EXPECT_EQ(classic_state.script_witness.stack[0].back(), 0x01);
    EXPECT_FALSE(VerifiesEverywhere(classic.tx, classic.spent, 0));

    // A complete state is final: nothing is asked again.
    EXPECT_TRUE(ProduceInputSignature(g_empty_signing_provider, DummyCreatorPlain, P2WPKHScript(pub), state));
}

TEST(ProduceInputSignatureTest, P2SHWrappedP2WPKH)
{
    const CKey key = FixedKey(8);
    FlatSigningProvider provider;
    AddKey(provider, key);
    const CScript redeem = P2WPKHScript(key.ComputePubKey());
    // The output holds just the hash of the redeem script. The provider must supply the script
    // under its id, or the input can neither be solved nor recognised as a witness spend.
    provider.scripts[ScriptId(redeem)] = redeem;
    OneInput input(P2SHScript(redeem));
    SigningState state;
    ASSERT_TRUE(input.Sign(provider, 1, state));
    CScript expected;
    expected.PushData(Bytes(redeem.begin(), redeem.end()));
    EXPECT_EQ(state.script_sig, expected);
    // The redeem script is 22 bytes: the version opcode, a push byte and a 20-byte key hash. With
    // its own push byte that makes 23.
    EXPECT_EQ(state.script_sig.size(), 23u);
    EXPECT_EQ(state.redeem_script, redeem);
    EXPECT_TRUE(VerifiesEverywhere(input.tx, input.spent, 0));
    EXPECT_TRUE(IsSegwitOutputForProvider(provider, input.spent[0].scriptPubKey));
    // Without the redeem script the output looks like any other P2SH, so the answer depends on
    // what the provider knows.
    EXPECT_FALSE(IsSegwitOutputForProvider(g_empty_signing_provider, input.spent[0].scriptPubKey));

    // P2SH inside P2SH is not solved.
    const CScript outer_redeem = P2SHScript(P2PKHScript(key.ComputePubKey()));
    provider.scripts[ScriptId(outer_redeem)] = outer_redeem;
    OneInput nested(P2SHScript(outer_redeem));
    SigningState nested_state;
    EXPECT_FALSE(nested.Sign(provider, 0, nested_state));
}

TEST(ProduceInputSignatureTest, P2WSHNeverCompletes)
{
    // Version-0 32-byte programs are refused by this chain's checker, so a witness script spend can never be valid;
    // signing must never report one as signed.
    const CKey key = FixedKey(9);
    FlatSigningProvider provider;
    AddKey(provider, key);
    const CScript witness_script = ScriptForMultisig(1, {key.ComputePubKey()}, false);
    provider.scripts[ScriptId(witness_script)] = witness_script;
    // Both modes are tried, to show that the refusal comes from the kind of output and not from
    // the sort of signature.
    for (const int32_t mode : {0, 1}) {
        OneInput input(P2WSHScript(witness_script));
        SigningState state;
        EXPECT_FALSE(input.Sign(provider, mode, state));
        EXPECT_EQ(state.witness_script, witness_script);
        // The witness is built in full even though the spend is refused, so a caller must go by
        // the return value and not by a filled stack.
        ASSERT_EQ(state.script_witness.stack.size(), 3u); // placeholder, signature, witness script
        EXPECT_FALSE(VerifiesEverywhere(input.tx, input.spent, 0));

        // Sign has already filled the witness of the first transaction, so the second route starts
        // from an unsigned one.
        OneInput fresh(P2WSHScript(witness_script));
        std::map<int, bilingual_str> errors;
        EXPECT_FALSE(SignTransactionInputs(fresh.tx, provider, CoinsFor(fresh.tx, fresh.spent), 0, errors, nullptr,
                                           mode));
        // The entry is confirmed first because operator[] on the map would otherwise insert an
        // empty one.
        ASSERT_EQ(errors.count(0), 1u);
        EXPECT_FALSE(errors[0].untranslated.empty());
    }
}

TEST(ProduceInputSignatureTest, ModernSigSingleKey)
{
    struct Row {
        uint8_t kind_tag;
        uint32_t type;
        size_t pubkey_size;
        size_t sig_size;
    };
    // Two tags select each type: 1 and 44 stand for type 1, 2 and 87 for type 2. The sizes of key
    // and signature follow the type, so the rows of a pair share them.
    const Row rows[] = {{1, 1, 1312, 2420}, {44, 1, 1312, 2420}, {2, 2, 2592, 4627}, {87, 2, 2592, 4627}};
    for (const Row& row : rows) {
        SCOPED_TRACE(int{row.kind_tag});
        const ModernSigKind* kind = GetModernSigKind(1, row.type);
        ASSERT_NE(kind, nullptr);
        const Bytes seed(kind->SeedSize(), 0x42);
        std::vector<uint8_t> pub;
        std::vector<uint8_t> sec;
        ASSERT_TRUE(kind->KeyFromSeed(seed, pub, sec));
        uint256 program;
        // The key's id is the witness program, so the output commits to the public key without
        // containing it.
        ASSERT_TRUE(kind->KeyId(pub, program));
        FlatSigningProvider provider;
        // Signing needs two entries under the same program: the tag that selects the kind of key,
        // and the seed from which the key pair is made again.
        provider.modernsig_key_info[program] = ModernSigKeyInfo{row.kind_tag, CKeyID()};
        provider.modernsig_key_seeds[program].assign(seed.begin(), seed.end());
        const CScript script = MakeModernSigOutputScript(program, 1, row.type);
        // An empty provider is enough here because the witness program stands openly in the
        // script, unlike the wrapped case.
        EXPECT_TRUE(IsSegwitOutputForProvider(g_empty_signing_provider, script));

        OneInput first(script);
        SigningState state;
        ASSERT_TRUE(first.Sign(provider, 1, state));
        ASSERT_EQ(state.script_witness.stack.size(), 2u);
        // The order is the reverse of a P2WPKH witness: the public key comes first and the
        // signature second.
        EXPECT_EQ(state.script_witness.stack[0], pub);
        EXPECT_EQ(state.script_witness.stack[1].size(), row.sig_size);
        EXPECT_EQ(state.script_witness.stack[0].size(), row.pubkey_size);
        EXPECT_TRUE(state.script_sig.empty());
        EXPECT_TRUE(VerifiesEverywhere(first.tx, first.spent, 0));

        OneInput second(script);
        SigningState state2;
        ASSERT_TRUE(second.Sign(provider, 1, state2));
        EXPECT_EQ(state2.script_witness.stack, state.script_witness.stack);

        // A placeholder creator cannot make ML-DSA spends.
        SigningState dummy_state;
        // The provider still holds the seed, so it is the creator and not a lacking key that makes
        // this fail.
        EXPECT_FALSE(ProduceInputSignature(provider, DummyCreatorModern, script, dummy_state));
    }
}

TEST(ProduceInputSignatureTest, ModernSigSeedsAndTags)
{
    const ModernSigKind* kind44 = GetModernSigKind(1, 1);
    const Bytes seed(32, 0x11);
    std::vector<uint8_t> pub;
    std::vector<uint8_t> sec;
    ASSERT_TRUE(kind44->KeyFromSeed(seed, pub, sec));
    uint256 program;
    ASSERT_TRUE(kind44->KeyId(pub, program));
    const uint256 message = uint256::ONE;
    struct Row {
        uint8_t tag;
        Bytes seed;
        bool signs;
    };
    // A seed is accepted when its tag is known, it is 32 bytes long and the key made from it
    // hashes back to the program. The last two rows pass the first two conditions and fail on the
    // last one.
    const Row rows[] = {
        {1, seed, true},
        {44, seed, true},
        {3, seed, false},
        {1, Bytes(31, 0x11), false},
        {1, Bytes(33, 0x11), false},
        {1, Bytes(32, 0x12), false}, // another key's seed
        {2, seed, false},            // an ML-DSA-87 key from this seed has another id
    };
    for (const Row& row : rows) {
        FlatSigningProvider provider;
        provider.modernsig_key_info[program] = ModernSigKeyInfo{row.tag, CKeyID()};
        provider.modernsig_key_seeds[program].assign(row.seed.begin(), row.seed.end());
        // The stack starts with one element, so both outcomes can be told apart: success replaces
        // it and leaves exactly two elements, and failure must leave it alone.
        std::vector<Bytes> stack{Bytes{1}};
        EXPECT_EQ(CreateModernSigSignature(provider, program, message, stack), row.signs)
            << int{row.tag} << " " << row.seed.size();
        if (row.signs) {
            ASSERT_EQ(stack.size(), 2u);
            // The signature is checked directly against the 32-byte message, without a transaction
            // or a script around it.
            EXPECT_TRUE(kind44->VerifyRaw(stack[0], stack[1], std::span{message.begin(), 32}));
        } else {
            EXPECT_EQ(stack, std::vector<Bytes>{Bytes{1}}); // untouched
        }
    }
    std::vector<Bytes> stack;
    EXPECT_FALSE(CreateModernSigSignature(g_empty_signing_provider, program, message, stack));
}

TEST(ProduceInputSignatureTest, ModernSigPolicy)
{
    const ModernSigKind* kind = GetModernSigKind(1, 1);
    struct KeyData {
        Bytes seed;
        std::vector<uint8_t> pub;
        uint256 program;
    };
    std::vector<KeyData> keys;
    for (unsigned char i = 0; i < 3; ++i) {
        KeyData k{Bytes(32, static_cast<unsigned char>(0x60 + i)), {}, {}};
        std::vector<uint8_t> sec;
        ASSERT_TRUE(kind->KeyFromSeed(k.seed, k.pub, sec));
        ASSERT_TRUE(kind->KeyId(k.pub, k.program));
        keys.push_back(std::move(k));
    }
    // After sorting, one index means the same key in the key list, in the policy's programs and in
    // the witness elements. The rows below rely on that, while the seeds alone would not give this
    // order.
    std::sort(keys.begin(), keys.end(), [](const KeyData& a, const KeyData& b) { return a.program < b.program; });
    const std::vector<uint256> programs{keys[0].program, keys[1].program, keys[2].program};
    const CScript script = *MakeModernSigPolicy(2, programs, 1, 1);

    struct Row {
        std::vector<size_t> signers;
        std::vector<int> filled; // entries expected to carry key || signature
        bool complete;
    };
    // The policy needs two of three. Signers 0 and 2 fill their own entries and leave entry 1
    // empty. With all three present the first two are used and entry 2 stays empty.
    const Row rows[] = {{{0, 2}, {0, 2}, true}, {{0, 1, 2}, {0, 1}, true}, {{1}, {}, false}};
    for (const Row& row : rows) {
        FlatSigningProvider provider;
        for (size_t s : row.signers) {
            provider.modernsig_key_info[keys[s].program] = ModernSigKeyInfo{1, CKeyID()};
            provider.modernsig_key_seeds[keys[s].program].assign(keys[s].seed.begin(), keys[s].seed.end());
        }
        OneInput input(script);
        SigningState state;
        EXPECT_EQ(input.Sign(provider, 1, state), row.complete);
        if (!row.complete) {
            // Unlike a multisig script, a policy below its threshold leaves no partial witness
            // behind.
            EXPECT_TRUE(state.script_witness.stack.empty());
            continue;
        }
        // There is one element for each program, filled or not, so an element's position tells
        // which key it belongs to.
        ASSERT_EQ(state.script_witness.stack.size(), 3u);
        for (int i = 0; i < 3; ++i) {
            const Bytes& element = state.script_witness.stack[i];
            if (std::find(row.filled.begin(), row.filled.end(), i) == row.filled.end()) {
                EXPECT_TRUE(element.empty());
            } else {
                // Key and signature are joined in a single element, 1312 + 2420 = 3732 bytes, with
                // the key in front.
                ASSERT_EQ(element.size(), 1312u + 2420u);
                EXPECT_TRUE(std::equal(keys[i].pub.begin(), keys[i].pub.end(), element.begin()));
            }
        }
        EXPECT_TRUE(VerifiesEverywhere(input.tx, input.spent, 0));
        OneInput again(script);
        SigningState state2;
        ASSERT_TRUE(again.Sign(provider, 1, state2));
        EXPECT_EQ(state2.script_witness.stack, state.script_witness.stack);
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Reading back and merging

TEST(SigningStateTest, ReadsBackCompleteP2WPKH)
{
    const CKey key = FixedKey(0x20);
    FlatSigningProvider provider;
    AddKey(provider, key);
    OneInput input(P2WPKHScript(key.ComputePubKey()));
    SigningState signed_state;
    ASSERT_TRUE(input.Sign(provider, 1, signed_state));
    // Reading back starts from the transaction and the spent output, with no provider, so
    // everything in the result comes from the input itself.
    const SigningState read = SigningStateFromTransaction(input.tx, 0, input.spent[0], &input.txdata);
    EXPECT_TRUE(read.complete);
    ASSERT_EQ(read.signatures.size(), 1u);
    // Signatures are stored under the key id as a pair of public key and signature, so the full
    // key is recovered from the witness as well.
    const auto& [pub, sig] = read.signatures.begin()->second;
    EXPECT_EQ(pub, key.ComputePubKey());
    EXPECT_EQ(sig, input.tx.vin[0].scriptWitness.stack[0]);

    // An empty input reads back empty.
    OneInput empty(P2WPKHScript(key.ComputePubKey()));
    const SigningState nothing = SigningStateFromTransaction(empty.tx, 0, empty.spent[0], nullptr);
    EXPECT_FALSE(nothing.complete);
    EXPECT_TRUE(nothing.signatures.empty());
}

TEST(SigningStateTest, ReadsBackPartialMultisig)
{
    std::vector<CKey> keys{FixedKey(0x21), FixedKey(0x22), FixedKey(0x23)};
    std::vector<CPubKey> pubs;
    for (const CKey& k : keys) pubs.push_back(k.ComputePubKey());
    const CScript multisig = ScriptForMultisig(2, pubs, false);
    FlatSigningProvider one_key;
    AddKey(one_key, keys[1]);
    // Needed for the wrapped round, where the output shows just the hash of the multisig script;
    // the bare round carries the script in the output.
    one_key.scripts[ScriptId(multisig)] = multisig;

    for (const bool wrapped : {false, true}) {
        SCOPED_TRACE(wrapped);
        OneInput input(wrapped ? P2SHScript(multisig) : multisig);
        SigningState partial;
        // One signature of two is too few, but Sign still writes it to the input, and that is what
        // the next call reads.
        EXPECT_FALSE(input.Sign(one_key, 1, partial));
        const SigningState read = SigningStateFromTransaction(input.tx, 0, input.spent[0], &input.txdata);
        EXPECT_FALSE(read.complete);
        ASSERT_EQ(read.signatures.size(), 1u);
        // The scriptSig does not say which key made a signature, so it has to be found by checking
        // the signature against the keys in the script. Key 1 signed and must be the one found.
        EXPECT_EQ(read.signatures.count(pubs[1].GetID()), 1u);
        EXPECT_EQ(read.redeem_script, wrapped ? multisig : CScript());

        // The remaining signer completes the input through SignTransactionInputs, reusing the first signature.
        FlatSigningProvider other_key;
        AddKey(other_key, keys[2]);
        other_key.scripts[ScriptId(multisig)] = multisig;
        std::map<int, bilingual_str> errors;
        // The second provider holds key 2 and not key 1. Success is possible only if the signature
        // already in the input is read back and merged with the new one.
        EXPECT_TRUE(SignTransactionInputs(input.tx, other_key, CoinsFor(input.tx, input.spent), 0, errors, nullptr,
                                          GetChainSigningFlag()));
        EXPECT_TRUE(errors.empty());
        EXPECT_TRUE(VerifiesEverywhere(input.tx, input.spent, 0));
    }

    // P2WSH: the witness script comes from the last witness element and the rest is matched against its keys.
    FlatSigningProvider wsh_key;
    AddKey(wsh_key, keys[0]);
    const CScript one_of_one = ScriptForMultisig(1, {pubs[0]}, false);
    wsh_key.scripts[ScriptId(one_of_one)] = one_of_one;
    CScript p2wsh;
    // The script hash is a temporary that lives until the end of the statement, so the span over
    // it must be used up here and not kept.
    p2wsh.AppendOpcode(OP_0).PushData(std::span{WitnessV0ScriptHashOfScript(one_of_one).begin(), 32});
    OneInput wsh(p2wsh);
    SigningState wsh_state;
    // This spend is refused as a whole, yet its signature is in the witness and can still be read
    // back below.
    EXPECT_FALSE(wsh.Sign(wsh_key, 1, wsh_state));
    const SigningState wsh_read = SigningStateFromTransaction(wsh.tx, 0, wsh.spent[0], &wsh.txdata);
    EXPECT_EQ(wsh_read.witness_script, one_of_one);
    EXPECT_EQ(wsh_read.signatures.count(pubs[0].GetID()), 1u);

    // A signature that verifies against no key is not recorded.
    OneInput bogus(multisig);
    CScript script_sig;
    script_sig.AppendOpcode(OP_0);
    // The bytes have the usual length of an ECDSA signature and end in a unified hash type, but
    // they are not a signature for any of the keys.
    Bytes junk(71, 0x30);
    junk.back() = 0x21;
    script_sig.PushData(junk);
    bogus.tx.vin[0].scriptSig = script_sig;
    EXPECT_TRUE(SigningStateFromTransaction(bogus.tx, 0, bogus.spent[0], &bogus.txdata).signatures.empty());
}

TEST(SigningStateTest, Merge)
{
    const auto entry = [](unsigned char k, unsigned char s) {
        const CPubKey pub = FixedKey(k).ComputePubKey();
        return std::pair{pub.GetID(), std::pair{pub, Bytes{s}}};
    };
    SigningState a;
    a.signatures.insert(entry(0x31, 1));
    a.signatures.insert(entry(0x32, 2));
    SigningState b;
    b.signatures.insert(entry(0x32, 9));
    b.signatures.insert(entry(0x33, 3));
    b.witness_script = CScript(std::span<const unsigned char>{Bytes{0x51}});
    // Merging takes the union: keys 0x31 and 0x32 from a and 0x33 from b make three. Both sides
    // have 0x32, and the receiver's value 2 is kept over the incoming 9.
    a.Merge(b);
    ASSERT_EQ(a.signatures.size(), 3u);
    EXPECT_EQ(a.signatures.at(entry(0x32, 0).first).second, Bytes{2});
    // A script that the receiver lacks is taken over from the other state.
    EXPECT_EQ(a.witness_script, b.witness_script);

    SigningState complete;
    complete.complete = true;
    complete.script_sig = CScript(std::span<const unsigned char>{Bytes{0x51}});
    complete.script_witness.stack = {Bytes{7}};
    SigningState before = complete;
    // A complete state takes nothing in, so the three signatures of a must not appear in it.
    complete.Merge(a);
    EXPECT_EQ(complete.signatures.size(), 0u);
    // In the other direction a complete state replaces the incomplete one as a whole. The
    // signatures collected so far are dropped, because the finished scriptSig and witness take
    // their place.
    a.Merge(before);
    EXPECT_TRUE(a.complete);
    EXPECT_EQ(a.script_sig, before.script_sig);
    EXPECT_EQ(a.script_witness.stack, before.script_witness.stack);
    EXPECT_TRUE(a.signatures.empty());
}

// ---------------------------------------------------------------------------------------------------------------
// Transaction signing

/** Two P2WPKH outputs of the keys first_secret and first_secret + 1 (added to provider), worth base and base + 1. */
std::vector<CTxOut> P2WPKHOutputs(FlatSigningProvider& provider, unsigned char first_secret, CAmount base)
{
    std::vector<CTxOut> spent;
    for (unsigned char i = 0; i < 2; ++i) {
        const CKey key = FixedKey(first_secret + i);
        AddKey(provider, key);
        // The second output is worth one unit more than the first, so an amount taken from the
        // wrong input would not go unnoticed in the digest or in the total.
        spent.emplace_back(base + i, P2WPKHScript(key.ComputePubKey()));
    }
    return spent;
}

TEST(SignTransactionInputsTest, P2WPKHWithChainFlag)
{
    FlatSigningProvider provider;
    const std::vector<CTxOut> spent = P2WPKHOutputs(provider, 0x40, 30000);
    CMutableTransaction tx = SpendingTx(spent);
    std::map<int, bilingual_str> errors;
    std::optional<CAmount> total;
    EXPECT_TRUE(SignTransactionInputs(tx, provider, CoinsFor(tx, spent), 0, errors, &total, GetChainSigningFlag()));
    EXPECT_TRUE(errors.empty());
    // The total adds the amounts of the spent coins: 30000 + 30001.
    EXPECT_EQ(total, std::optional<CAmount>{60001});
    for (unsigned int i = 0; i < tx.vin.size(); ++i) {
        EXPECT_TRUE(tx.vin[i].scriptSig.empty());
        ASSERT_EQ(tx.vin[i].scriptWitness.stack.size(), 2u);
        EXPECT_EQ(tx.vin[i].scriptWitness.stack[0].back(), 0x21);
        EXPECT_EQ(tx.vin[i].scriptWitness.stack[1].size(), 33u);
        EXPECT_TRUE(VerifiesEverywhere(tx, spent, i));
    }
    // Signing again changes nothing.
    const CMutableTransaction before = tx;
    // The existing witnesses are read back and kept. The map of errors is still empty from the
    // first call and is expected to stay unused.
    EXPECT_TRUE(SignTransactionInputs(tx, provider, CoinsFor(tx, spent), 0, errors, nullptr, GetChainSigningFlag()));
    EXPECT_EQ(tx.vin[0].scriptWitness.stack, before.vin[0].scriptWitness.stack);
    EXPECT_EQ(tx.vin[1].scriptWitness.stack, before.vin[1].scriptWitness.stack);

    // In classic mode the result is incomplete.
    CMutableTransaction classic = SpendingTx(spent);
    EXPECT_FALSE(SignTransactionInputs(classic, provider, CoinsFor(classic, spent), 0, errors, nullptr, 0));
    // Each of the two inputs gets its own entry, so one refused input does not stop the next from
    // being tried.
    EXPECT_EQ(errors.size(), 2u);

    // An empty transaction has nothing to sign.
    CMutableTransaction empty;
    std::map<int, bilingual_str> none;
    // With no inputs there is nothing that could fail, so the result is true even without coins.
    EXPECT_TRUE(SignTransactionInputs(empty, provider, {}, 0, none, nullptr, 1));
}

TEST(SignTransactionInputsTest, ErrorTexts)
{
    const CKey key = FixedKey(0x50);
    const CKey other = FixedKey(0x51);
    FlatSigningProvider provider;
    AddKey(provider, key);
    const CPubKey pub = key.ComputePubKey();
    const CScript two_of_two = ScriptForMultisig(2, {pub, other.ComputePubKey()}, false);
    CScript junk_sig;
    junk_sig.PushData(Bytes{1, 2, 3});

    struct Row {
        std::string name;
        std::vector<CTxOut> spent;
        size_t missing_coin; // index of an input whose coin is withheld, or SIZE_MAX
        bool junk_data;      // input 0 already carries a scriptSig
        int32_t mode;
        std::string expected; // the text stored for input 0 (empty: none)
    };
    const size_t none = SIZE_MAX;
    // Each row isolates one cause. In the second, input 0 has its own coin, but the withheld coin
    // of input 1 is enough to prevent its data from being read. MAX_MONEY serves as the marker for
    // an unknown amount in unified mode, although the creator itself would accept it.
    const Row rows[] = {
        {"missing coin", {CTxOut{1000, P2PKHScript(pub)}}, 0, false, 1, "Input not found or already spent"},
        {"unreadable data", {CTxOut{1000, P2PKHScript(other.ComputePubKey())}, CTxOut{1000, P2PKHScript(pub)}}, 1,
         true, 1,
         "Input already carries signature data that cannot be read back without the previous output of every input"},
        {"missing amount", {CTxOut{MAX_MONEY, P2PKHScript(pub)}}, none, false, 1, "Missing amount"},
        {"missing key", {CTxOut{1000, P2PKHScript(other.ComputePubKey())}}, none, false, 1,
         "Unable to sign input, invalid stack size (possibly missing key)"},
        {"more signatures", {CTxOut{1000, two_of_two}}, none, false, 1,
         "CHECK(MULTI)SIG failing with non-zero signature (possibly need more signatures)"},
        {"legacy signed", {CTxOut{1000, P2PKHScript(pub)}}, none, false, 1, ""},
        // Classic mode signs despite the marker amount; the chain's checker then refuses the classic signature.
        {"missing amount, classic", {CTxOut{MAX_MONEY, P2PKHScript(pub)}}, none, false, 0,
         "CHECK(MULTI)SIG failing with non-zero signature (possibly need more signatures)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CMutableTransaction tx = SpendingTx(row.spent);
        std::map<COutPoint, Coin> coins = CoinsFor(tx, row.spent);
        // Coins are looked up by outpoint, so erasing the entry makes that input's coin appear
        // spent or unknown.
        if (row.missing_coin != none) coins.erase(tx.vin[row.missing_coin].prevout);
        if (row.junk_data) tx.vin[0].scriptSig = junk_sig;
        std::map<int, bilingual_str> errors;
        std::optional<CAmount> total;
        const bool ok = SignTransactionInputs(tx, provider, coins, 0, errors, &total, row.mode);
        // The return value and the map must agree: true means that no input has an error stored.
        EXPECT_EQ(ok, errors.empty());
        if (row.expected.empty()) {
            // The count is tested before errors[0] is read for the message, since operator[] would
            // add an entry and spoil the checks that follow.
            EXPECT_EQ(errors.count(0), 0u) << (errors.count(0) ? errors[0].untranslated : "");
            if (errors.empty()) {
            EXPECT_TRUE(VerifiesEverywhere(tx, row.spent, 0));
        }
        } else {
            ASSERT_EQ(errors.count(0), 1u);
            EXPECT_EQ(errors[0].untranslated, row.expected);
        }
        if (row.missing_coin != none) {
            // A single missing coin leaves the total unset, so a caller does not get a sum that
            // covers just some of the inputs.
            EXPECT_FALSE(total.has_value());
        }
        if (row.junk_data) {
            // Signature data that cannot be read back is left in place rather than overwritten or
            // cleared.
            EXPECT_EQ(tx.vin[0].scriptSig, junk_sig);
        }
    }

    // Any other verification error is stored as the script error's own text.
    const CScript witness_script = ScriptForMultisig(1, {pub}, false);
    provider.scripts[ScriptId(witness_script)] = witness_script;
    const std::vector<CTxOut> spent{CTxOut{1000, P2WSHScript(witness_script)}};
    CMutableTransaction tx = SpendingTx(spent);
    std::map<int, bilingual_str> errors;
    EXPECT_FALSE(SignTransactionInputs(tx, provider, CoinsFor(tx, spent), 0, errors, nullptr, 1));
    // Made after signing, so it includes the witness that SignTransactionInputs wrote and that the
    // check below has to judge.
    const CTransaction ctx(tx);
    PrecomputedTransactionData txdata;
    txdata.Prepare(ctx, std::vector<CTxOut>(spent), true);
    ScriptError err = SCRIPT_ERR_OK;
    // The same input is verified by hand to learn the expected error. The test thus compares the
    // stored text with the interpreter's result without fixing which error it is.
    EXPECT_FALSE(VerifyScriptPair(ctx.vin[0].scriptSig, spent[0].scriptPubKey, &ctx.vin[0].scriptWitness,
                                  STANDARD_SCRIPT_VERIFY_FLAGS,
                                  TransactionSignatureChecker(&ctx, 0, 1000, txdata, MissingDataBehavior::Fail), &err));
    EXPECT_EQ(errors[0].untranslated, ScriptErrorText(err));
}

TEST(SignTransactionInputsTest, SingleHashTypeBeyondOutputs)
{
    FlatSigningProvider provider;
    const std::vector<CTxOut> spent = P2WPKHOutputs(provider, 0x60, 1000);
    CMutableTransaction tx = SpendingTx(spent); // two inputs, one output
    std::map<int, bilingual_str> errors;
    EXPECT_FALSE(SignTransactionInputs(tx, provider, CoinsFor(tx, spent), SIGHASH_SINGLE, errors, nullptr, 1));
    // Input 0 is signed (its key-hash witness carries 0x23, which this chain's key-hash spend refuses); input 1 lies
    // beyond the outputs and stays unsigned.
    ASSERT_EQ(tx.vin[0].scriptWitness.stack.size(), 2u);
    // The hash type is 0x03 with the unified bit 0x20 added, which gives 0x23.
    EXPECT_EQ(tx.vin[0].scriptWitness.stack[0].back(), SIGHASH_SINGLE | SIGHASH_UNIFIED);
    EXPECT_EQ(errors.count(1), 1u);
    // SIGHASH_SINGLE pairs an input with the output at the same index. Index 1 has no output, so
    // no digest is made and the input must stay free of signature data.
    EXPECT_TRUE(tx.vin[1].scriptWitness.IsNull());
    EXPECT_TRUE(tx.vin[1].scriptSig.empty());
}

} // namespace
} // namespace signing_test
