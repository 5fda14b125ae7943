// The miniscript satisfiers of signing: tapscript leaves of a taproot output and P2WSH witness scripts, with the
// limits gate for scripts from outside.

#include "signing_test_util.h"

#include <script/interpreter.h>
#include <crypto/sha256.h>
#include <script/taprootbuilder.h>

#include <algorithm>

#include <gtest/gtest.h>

namespace signing_test {
namespace {

// Tapscript signature checks take the 32-byte x-only form of a key, so the leaves below are built
// from these bytes.
Bytes XOnlyBytes(const CKey& key)
{
    const XOnlyPublicKey x(key.ComputePubKey());
    return Bytes(x.begin(), x.end());
}

// The first check consumes the top stack element, so a witness must place the signature for b
// below the one for a.
CScript AndVPk(const Bytes& a, const Bytes& b)
{
    CScript script;
    script.PushData(a).AppendOpcode(OP_CHECKSIGVERIFY).PushData(b).AppendOpcode(OP_CHECKSIG);
    return script;
}

CScript Pk(const Bytes& a)
{
    CScript script;
    script.PushData(a).AppendOpcode(OP_CHECKSIG);
    return script;
}

/** count-1 times <key> OP_CHECKSIGVERIFY, then <key> OP_CHECKSIG: a satisfaction of count signatures. */
CScript ChainOfChecks(const Bytes& key, int count)
{
    CScript script;
    // The bound gives count - 1 verifying checks, so a count of 1 yields just the final
    // OP_CHECKSIG, which leaves the result on the stack.
    for (int i = 0; i + 1 < count; ++i) script.PushData(key).AppendOpcode(OP_CHECKSIGVERIFY);
    script.PushData(key).AppendOpcode(OP_CHECKSIG);
    return script;
}

/** A taproot output whose internal key nobody holds, with the given leaves at depth leaves > 1 ? 1 : 0. */
struct TaprootOutput {
    FlatSigningProvider provider;
    CScript script_pubkey;

    explicit TaprootOutput(const std::vector<CScript>& leaves)
    {
        TaprootBuilder builder;
        for (const CScript& leaf : leaves) {
            // A single leaf is the root at depth 0, and two leaves fill depth 1. Three or more at
            // depth 1 would not form a valid tree, so callers pass one or two.
            builder.AddLeaf(leaves.size() > 1 ? 1 : 0, std::span{leaf.begin(), leaf.size()}, 0xC0);
        }
        // Comes after all leaves, since the output key commits to the whole tree. The internal key
        // is not added to the provider, which rules out the key path and leaves the scripts to be
        // satisfied.
        builder.FinalizeWithInternalKey(XOnlyPublicKey(FixedKey(0x7F).ComputePubKey()));
        const XOnlyPublicKey output = builder.OutputKey();
        // Stored under the output key, the part of the script that a signer can see, so that it
        // can find the leaves and their control blocks.
        provider.taproot_builders.emplace(output, builder);
        script_pubkey.AppendOpcode(OP_1).PushData(std::span{output.begin(), 32});
    }
};

struct Signed {
    bool complete;
    SigningState state;
    CMutableTransaction tx;
    std::vector<CTxOut> spent;
};

Signed SignOne(const SigningProvider& provider, const CScript& script_pubkey)
{
    Signed out{false, {}, {}, {CTxOut{10000, script_pubkey}}};
    out.tx = SpendingTx(out.spent);
    PrecomputedTransactionData txdata;
    // Taproot signature hashes commit to the amounts and scripts of all spent outputs, so these
    // are supplied before signing. A copy is passed because the caller still needs out.spent for
    // verification.
    txdata.Prepare(CTransaction(out.tx), std::vector<CTxOut>(out.spent), true);
    // The amount has to equal that of the spent output above, or the signature would cover a
    // different value.
    MutableTransactionSignatureCreator creator(out.tx, 0, 10000, &txdata, 0);
    creator.m_creator_setting = 1;
    out.complete = ProduceInputSignature(provider, creator, script_pubkey, out.state);
    // Applied even when signing is incomplete; callers check complete before they verify the
    // transaction.
    ApplySignatureToInput(out.tx.vin[0], out.state);
    return out;
}

TEST(MiniscriptSigningTest, TapscriptLeafWithTwoKeys)
{
    const CKey a = FixedKey(0x71);
    const CKey b = FixedKey(0x72);
    const CScript leaf = AndVPk(XOnlyBytes(a), XOnlyBytes(b));

    TaprootOutput both({leaf});
    AddKey(both.provider, a);
    AddKey(both.provider, b);
    const Signed full = SignOne(both.provider, both.script_pubkey);
    ASSERT_TRUE(full.complete);
    ASSERT_EQ(full.state.script_witness.stack.size(), 4u); // sig B, sig A, leaf, control block
    EXPECT_EQ(full.state.script_witness.stack[2], Bytes(leaf.begin(), leaf.end()));
    EXPECT_EQ(full.state.taproot_script_sigs.size(), 2u);
    EXPECT_TRUE(VerifiesEverywhere(full.tx, full.spent, 0));

    TaprootOutput only_a({leaf});
    AddKey(only_a.provider, a);
    const Signed partial = SignOne(only_a.provider, only_a.script_pubkey);
    EXPECT_FALSE(partial.complete);
    // Asserted before begin() is followed, which would be undefined on an empty map.
    ASSERT_EQ(partial.state.taproot_script_sigs.size(), 1u);
    EXPECT_EQ(partial.state.taproot_script_sigs.begin()->first.first, XOnlyPublicKey(a.ComputePubKey()));
    // Holding a leaf key must not lead to a key path signature, as the internal key is unknown to
    // the provider.
    EXPECT_TRUE(partial.state.taproot_key_path_sig.empty());
}

TEST(MiniscriptSigningTest, SmallerLeafIsChosen)
{
    const CKey a = FixedKey(0x73);
    const CKey b = FixedKey(0x74);
    const CScript big = AndVPk(XOnlyBytes(a), XOnlyBytes(b));
    const CScript small = Pk(XOnlyBytes(a));
    TaprootOutput output({big, small});
    AddKey(output.provider, a);
    AddKey(output.provider, b);
    const Signed result = SignOne(output.provider, output.script_pubkey);
    ASSERT_TRUE(result.complete);
    // Both leaves could be satisfied, but the small one needs one signature, its script and the
    // control block, three elements against four for the big one.
    ASSERT_EQ(result.state.script_witness.stack.size(), 3u);
    EXPECT_EQ(result.state.script_witness.stack[1], Bytes(small.begin(), small.end()));
    EXPECT_TRUE(VerifiesEverywhere(result.tx, result.spent, 0));
}

TEST(MiniscriptSigningTest, UnknownKeyHashIsMissingPubkey)
{
    const CPubKey unknown = FixedKey(0x75).ComputePubKey();
    // The leaf holds only the hash and the provider gets no key, so the signer cannot recover the
    // public key and must report this id as missing.
    const CKeyID id = unknown.GetID();
    CScript leaf;
    leaf.AppendOpcode(OP_DUP).AppendOpcode(OP_HASH160).PushData(std::span{id.begin(), 20});
    leaf.AppendOpcode(OP_EQUALVERIFY).AppendOpcode(OP_CHECKSIG);
    TaprootOutput output({leaf});
    const Signed result = SignOne(output.provider, output.script_pubkey);
    EXPECT_FALSE(result.complete);
    EXPECT_NE(std::find(result.state.missing_pubkeys.begin(), result.state.missing_pubkeys.end(), id),
              result.state.missing_pubkeys.end());
}

TEST(MiniscriptSigningTest, OverLimitTreesAreNotSatisfied)
{
    // 1,001 signatures exceed the tapscript stack limit: the tree is never satisfied, so no signature is made.
    const CKey a = FixedKey(0x76);
    TaprootOutput output({ChainOfChecks(XOnlyBytes(a), 1001)});
    AddKey(output.provider, a);
    const Signed result = SignOne(output.provider, output.script_pubkey);
    EXPECT_FALSE(result.complete);
    // The key for every check is available, so an empty map shows that the leaf was turned down
    // before signing, not for lack of a key.
    EXPECT_TRUE(result.state.taproot_script_sigs.empty());

    // Within the limit the same shape is satisfied.
    TaprootOutput small({ChainOfChecks(XOnlyBytes(a), 3)});
    AddKey(small.provider, a);
    EXPECT_TRUE(SignOne(small.provider, small.script_pubkey).complete);

    // P2WSH: 101 signatures exceed its stack limit of 100.
    const CPubKey pub = a.ComputePubKey();
    const Bytes pub_bytes(pub.begin(), pub.end());
    // A count of 101 must yield no signatures and a count of 2 must yield some; both stay
    // incomplete, so the signatures are what tells them apart.
    for (const auto& [count, signs] : {std::pair{101, false}, std::pair{2, true}}) {
        const CScript witness_script = ChainOfChecks(pub_bytes, count);
        FlatSigningProvider provider;
        AddKey(provider, a);
        // Two hashes of the same script are involved: the provider looks it up by ScriptId, while
        // the output commits to its single SHA-256.
        provider.scripts[ScriptId(witness_script)] = witness_script;
        CScript p2wsh;
        uint256 program;
        CSHA256().Write(witness_script.data(), witness_script.size()).Finalize(program.begin());
        p2wsh.AppendOpcode(OP_0).PushData(std::span{program.begin(), 32});
        const Signed wsh = SignOne(provider, p2wsh);
        EXPECT_FALSE(wsh.complete) << count; // version-0 32-byte programs never verify on this chain
        EXPECT_EQ(!wsh.state.signatures.empty(), signs) << count;
    }
}

} // namespace
} // namespace signing_test
