/*
 * Builds random miniscript trees from fixed seeds and checks them against independent code. The
 * round-trip tests turn a tree into script, decode it and compare the two, along with the
 * duplicate-key marks. The satisfaction tests mark a tree, keep it only if it is sane, let a
 * satisfier holding signatures produce a satisfaction and a dissatisfaction, and run these through
 * the script interpreter. Each round does this with a full satisfier and with one that lacks some
 * data, so that other branches are taken too. Closing checks on the counters keep a test from
 * passing when hardly any tree was tried.
 */
#include "miniscript_gen.h"
#include "miniscript_test_ctx.h"

#include <policy/policy.h>
#include <script/interpreter.h>
#include <script/miniscript.h>
#include <script/script_error.h>
#include <script/sighash.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <vector>

// Everything of this file in its own namespace, so that the names stay apart in a unity build.
namespace ms_node_tests {

using miniscript::Availability;
using miniscript::Fragment;
using miniscript::MiniscriptNode;
using miniscript::MiniscriptNodeRef;
using miniscript::MiniscriptScriptContext;
using miniscript::operator""_mst;
using miniscript_test::MsBytes;
using miniscript_test::MsTestContext;
using miniscript_test::MsTestSatisfier;

namespace {

constexpr MiniscriptScriptContext MsNodeWsh = MiniscriptScriptContext::P2WSH;
constexpr MiniscriptScriptContext MsNodeTap = MiniscriptScriptContext::TAPSCRIPT;

// Walks the tree breadth-first, with the result list doubling as the work queue. The root comes
// first and a parent precedes its children. The pointers are borrowed, so the tree must outlive
// the list.
template <typename Key>
std::vector<const MiniscriptNode<Key>*> MsNodesOf(const MiniscriptNode<Key>& root)
{
    std::vector<const MiniscriptNode<Key>*> out{&root};
    // Indexing is needed here: push_back may reallocate the vector, which would invalidate
    // iterators, and the size has to be read anew as the list grows.
    for (size_t i = 0; i < out.size(); ++i) {
        for (const auto& s : out[i]->subs) out.push_back(s.get());
    }
    return out;
}

/** Whether any key repeats in the sub-tree, by listing every key of it. */
template <typename Key>
bool MsBruteForceDuplicates(const MiniscriptNode<Key>& node)
{
    std::vector<Key> keys;
    for (const auto* n : MsNodesOf(node)) keys.insert(keys.end(), n->keys.begin(), n->keys.end());
    // Sorting puts equal keys side by side, which is what adjacent_find looks for: B, A, B becomes
    // A, B, B and the pair is found. An empty or single-key list has no pair and gives false.
    std::sort(keys.begin(), keys.end());
    return std::adjacent_find(keys.begin(), keys.end()) != keys.end();
}

/** Whether any node is one of the fragments whose script holds IF or NOTIF. */
template <typename Key>
bool MsHasConditional(const MiniscriptNode<Key>& root)
{
    for (const auto* n : MsNodesOf(root)) {
        switch (n->fragment) {
        case miniscript::FRAG_DUPIF:
        case miniscript::FRAG_NONZERO:
        case miniscript::FRAG_OR_C:
        case miniscript::FRAG_OR_D:
        case miniscript::FRAG_OR_I:
        case miniscript::FRAG_ANDOR: return true;
        default: break;
        }
    }
    return false;
}

// Keeps the order of the pool, so that index i names the same key in both lists; the signing loops
// rely on this.
std::vector<CPubKey> MsWshKeys(const std::vector<script_test::EcdsaKey>& pool)
{
    std::vector<CPubKey> out;
    for (const auto& k : pool) out.emplace_back(k.pubkey);
    return out;
}
std::vector<XOnlyPublicKey> MsTapKeys(const std::vector<script_test::SchnorrKey>& pool)
{
    std::vector<XOnlyPublicKey> out;
    for (const auto& k : pool) out.emplace_back(k.xonly);
    return out;
}

/** Decoding the script of every generated tree gives that tree back; duplicate marks match brute force. */
template <typename Key>
void MsRoundTrip(MiniscriptScriptContext ctx, const std::vector<Key>& keys, uint64_t seed, int rounds)
{
    // The ASSERT macros return from this helper alone, which is why it has to return void. The
    // calling test goes on to its end, with the failure recorded.
    const MsTestContext<Key> tctx(ctx, keys);
    miniscript_gen::TreeGenerator<Key> gen(ctx, keys, seed);
    int tested = 0;
    for (int round = 0; round < rounds; ++round) {
        const MiniscriptNodeRef<Key> tree = gen.Generate(10 + gen.Below(250), 40 + gen.Below(200));
        // The generator may come back without a tree. Such a round is skipped and shows up only in
        // the tested count.
        if (!tree) continue;
        ASSERT_TRUE(tree->IsValidTopLevel());
        const CScript script = tctx.ToScript(*tree);
        // script_size is worked out without serializing, so it is held here against the length of
        // the real script.
        ASSERT_EQ(script.size(), tree->script_size);
        const MiniscriptNodeRef<Key> decoded = miniscript::MiniscriptFromScript(script, tctx);
        ASSERT_TRUE(decoded) << "round " << round << " size " << script.size();
        EXPECT_TRUE(*decoded == *tree) << "round " << round;
        EXPECT_EQ(decoded->type, tree->type);
        // Writing the decoded tree out again must give the same bytes, which checks the result
        // apart from the equality operator of the nodes.
        EXPECT_EQ(tctx.ToScript(*decoded), script);
        for (const auto* n : MsNodesOf(*decoded)) {
            // Decoding is expected to mark the inner nodes as well as the root. The ASSERT also
            // protects the dereference of the optional on the next line.
            ASSERT_TRUE(n->duplicate_keys.has_value());
            EXPECT_EQ(*n->duplicate_keys, MsBruteForceDuplicates(*n));
        }
        // The copy is equal but unmarked, so never sane until marked.
        const MiniscriptNodeRef<Key> copy = decoded->DeepCopy();
        EXPECT_TRUE(*copy == *decoded);
        EXPECT_FALSE(copy->duplicate_keys.has_value());
        EXPECT_FALSE(copy->IsSane());
        // Once marked, the copy must reach the same verdict as the decoded tree, whether that is
        // sane or not.
        copy->MarkDuplicateKeys(tctx);
        EXPECT_EQ(copy->IsSane(), decoded->IsSane());
        ++tested;
    }
    // With 300 rounds, at least 151 must have given a tree.
    EXPECT_GT(tested, rounds / 2);
}

} // namespace

TEST(MiniscriptRoundTrip, P2wshTreesDecodeBackIntoThemselves)
{
    const auto pool = miniscript_test::MsEcdsaPool(8);
    MsRoundTrip<CPubKey>(MsNodeWsh, MsWshKeys(pool), 3001, 300);
}

TEST(MiniscriptRoundTrip, TapscriptTreesDecodeBackIntoThemselves)
{
    const auto pool = miniscript_test::MsSchnorrPool(8);
    MsRoundTrip<XOnlyPublicKey>(MsNodeTap, MsTapKeys(pool), 3002, 300);
}

namespace {

/** What mempool acceptance checks witness scripts under. */
constexpr uint32_t MS_STANDARD_FLAGS = 0x7FFFDF;

// Truth as the script interpreter sees it: any non-zero byte makes the value true, except a lone
// 0x80 in the last place, which is negative zero. So {0x00, 0x80} is false, {0x80, 0x00} is true,
// and an empty value is false.
bool MsTrue(const MsBytes& v)
{
    for (size_t i = 0; i < v.size(); ++i) {
        if (v[i] != 0) return !(i == v.size() - 1 && v[i] == 0x80);
    }
    return false;
}

/** The spend's lock fields for one round: a relative and an absolute lock, each by height or by time. */
struct MsLocks {
    uint32_t sequence;
    uint32_t lock_time;
};

MsLocks MsRandomLocks(std::mt19937_64& rng)
{
    // 0x400000 is the BIP68 type bit, so the relative lock is either 80 blocks or 5 units of 512
    // seconds. Absolute values from 500000000 up are times, so 300 is a height and 500000050 a
    // time. Braces evaluate left to right, which keeps the two draws in a fixed order for a given
    // seed.
    return {rng() % 2 ? 80U : (0x400000U | 5U), rng() % 2 ? 300U : 500000050U};
}

/** Withholds a random part of what the satisfier has (keys, preimages, locks), or nothing. */
template <typename Key>
void MsWithhold(MsTestSatisfier<Key>& sat, const std::vector<Key>& keys, std::mt19937_64& rng)
{
    // Each item is left out on its own with a chance of one in three, so a round may also withhold
    // nothing.
    for (const Key& k : keys) {
        if (rng() % 3 == 0) sat.withheld_keys.insert(k);
    }
    for (const auto& [h, pre] : sat.sha256) {
        if (rng() % 3 == 0) sat.withheld_hashes.insert(h);
    }
    for (const auto& [h, pre] : sat.ripemd160) {
        if (rng() % 3 == 0) sat.withheld_hashes.insert(h);
    }
    // Relative and absolute lock values go into the same withheld set.
    for (const uint32_t v : miniscript_gen::GEN_OLDER) {
        if (rng() % 3 == 0) sat.withheld_locks.insert(v);
    }
    for (const uint32_t v : miniscript_gen::GEN_AFTER) {
        if (rng() % 3 == 0) sat.withheld_locks.insert(v);
    }
}

// The first counter counts trees, the other two count witnesses. A tree is tried with two
// satisfiers, so it can add up to two to each of the latter.
struct MsSatisfyCounts {
    int sane = 0;
    int verified = 0;
    int nsat_checked = 0;
};

/** The checks every produced pair must pass against the node's own bounds. */
template <typename Key>
void MsCheckBounds(const MiniscriptNode<Key>& root, const miniscript::SatisfactionPair& pair)
{
    // An unavailable stack carries the largest possible size as its mark, which would break the
    // comparison below without meaning anything.
    if (pair.sat.available == Availability::NO) return;
    ASSERT_TRUE(root.GetStackSize().has_value());
    EXPECT_LE(pair.sat.stack.size(), *root.GetStackSize());
    ASSERT_TRUE(root.GetWitnessSize().has_value());
    EXPECT_LE(pair.sat.size, *root.GetWitnessSize());
}

} // namespace

TEST(MiniscriptSatisfaction, SaneP2wshTreesGiveWitnessesTheInterpreterAccepts)
{
    const auto pool = miniscript_test::MsEcdsaPool(12);
    const std::vector<CPubKey> keys = MsWshKeys(pool);
    miniscript_gen::TreeGenerator<CPubKey> gen(MsNodeWsh, keys, 4001);
    const MsTestContext<CPubKey> tctx(MsNodeWsh, keys);
    std::mt19937_64 rng(4002);
    MsSatisfyCounts counts;
    // Ends at 150 sane trees, or after 2000 rounds if the generator yields fewer.
    for (int round = 0; round < 2000 && counts.sane < 150; ++round) {
        const MiniscriptNodeRef<CPubKey> tree = gen.Generate(10 + gen.Below(120), 40 + gen.Below(150));
        if (!tree) continue;
        // Must come before IsSane, which is false for a tree without duplicate marks.
        tree->MarkDuplicateKeys(tctx);
        if (!tree->IsSane()) continue;
        ++counts.sane;
        const CScript script = tctx.ToScript(*tree);
        const MsLocks locks = MsRandomLocks(rng);
        // The interpreter is handed the witness script directly below, so the output being spent
        // does not have to commit to it.
        const script_test::Spend spend(BuildScriptFrom(OP_0), 50000, 2, locks.lock_time, locks.sequence);
        const TransactionSignatureChecker checker = spend.Checker();
        MsTestSatisfier<CPubKey> full;
        // The satisfier keeps a pointer to the checker, which therefore has to live as long as
        // both satisfiers of this round.
        full.checker = &checker;
        for (size_t i = 0; i < pool.size(); ++i) {
            full.sigs[keys[i]] = pool[i].Sign(spend.UnifiedDigest(miniscript_test::MS_UNIFIED_ALL, SigVersion::WITNESS_V0),
                                              miniscript_test::MS_UNIFIED_ALL);
        }
        // Copied before anything is withheld, so that the full satisfier stays complete while both
        // share signatures and checker.
        MsTestSatisfier<CPubKey> partial = full;
        MsWithhold(partial, keys, rng);
        for (const MsTestSatisfier<CPubKey>* s : {&full, &partial}) {
            const miniscript::SatisfactionPair pair = tree->ProduceWitness(*s);
            MsCheckBounds(*tree, pair);
            // Only a satisfaction that is surely available, signed and not malleable is executed.
            // Others, such as a MAYBE result, get the bounds check and are not counted.
            if (pair.sat.available == Availability::YES && pair.sat.has_sig && !pair.sat.malleable) {
                // Evaluation works on the stack in place, so it gets a copy and the produced pair
                // stays as it was.
                std::vector<MsBytes> stack = pair.sat.stack;
                ScriptError err = SCRIPT_ERR_UNKNOWN_ERROR;
                EXPECT_TRUE(EvaluateScript(stack, script, MS_STANDARD_FLAGS, checker, SigVersion::WITNESS_V0, &err))
                    << ScriptErrorText(err) << " round " << round;
                // The script must leave exactly one element, and a true one. EXPECT carries on
                // after a failure, hence the test for empty before back() is called.
                EXPECT_EQ(stack.size(), 1u);
                EXPECT_TRUE(!stack.empty() && MsTrue(stack.back()));
                ++counts.verified;
            }
            // A dissatisfaction must run through without a script error and still leave a single
            // false element. EvaluateScript returns true for it, since it reports only whether
            // execution got to the end.
            if (pair.nsat.available == Availability::YES && !pair.nsat.malleable) {
                std::vector<MsBytes> stack = pair.nsat.stack;
                ScriptError err = SCRIPT_ERR_UNKNOWN_ERROR;
                EXPECT_TRUE(EvaluateScript(stack, script, MS_STANDARD_FLAGS, checker, SigVersion::WITNESS_V0, &err))
                    << ScriptErrorText(err) << " round " << round;
                EXPECT_EQ(stack.size(), 1u);
                EXPECT_TRUE(!stack.empty() && !MsTrue(stack.back()));
                ++counts.nsat_checked;
            }
        }
    }
    std::printf("%d sane trees, %d satisfactions and %d dissatisfactions verified\n", counts.sane, counts.verified,
                counts.nsat_checked);
    // Lower bounds that fail the test if the generator or the satisfier stops giving enough cases
    // to check.
    EXPECT_GT(counts.sane, 100);
    EXPECT_GT(counts.verified, counts.sane / 2);
    EXPECT_GT(counts.nsat_checked, 10);
}

TEST(MiniscriptSatisfaction, SaneTapscriptTreesGiveWitnessesTheInterpreterAccepts)
{
    const auto pool = miniscript_test::MsSchnorrPool(12);
    const std::vector<XOnlyPublicKey> keys = MsTapKeys(pool);
    miniscript_gen::TreeGenerator<XOnlyPublicKey> gen(MsNodeTap, keys, 5001);
    const MsTestContext<XOnlyPublicKey> tctx(MsNodeTap, keys);
    std::mt19937_64 rng(5002);
    MsSatisfyCounts counts;
    int conditional = 0;
    for (int round = 0; round < 2000 && counts.sane < 150; ++round) {
        const MiniscriptNodeRef<XOnlyPublicKey> tree = gen.Generate(10 + gen.Below(120), 40 + gen.Below(150));
        if (!tree) continue;
        tree->MarkDuplicateKeys(tctx);
        if (!tree->IsSane()) continue;
        ++counts.sane;
        const miniscript_test::MsLeafOutput output(77, tctx.ToScript(*tree));
        const MsLocks locks = MsRandomLocks(rng);
        const script_test::Spend spend(output.Output(), 50000, 2, locks.lock_time, locks.sequence);
        const TransactionSignatureChecker checker = spend.Checker();
        // A tapscript signature commits to the leaf being run, so the digest needs the leaf data,
        // and one digest then serves for the signatures of the whole pool.
        ScriptExecData execdata = output.LeafData();
        uint256 digest;
        ASSERT_TRUE(TaprootSignatureHash(digest, execdata, *spend.tx, 0, SIGHASH_DEFAULT, SigVersion::TAPSCRIPT,
                                         spend.txdata, MissingDataBehavior::Fail));
        MsTestSatisfier<XOnlyPublicKey> full;
        full.checker = &checker;
        for (size_t i = 0; i < pool.size(); ++i) full.sigs[keys[i]] = pool[i].Sign(digest);
        MsTestSatisfier<XOnlyPublicKey> partial = full;
        MsWithhold(partial, keys, rng);
        // Under the reduced-data rule IF and NOTIF take no argument from the witness at all.
        const bool has_if = MsHasConditional(*tree);
        // The bool adds 0 or 1, which counts the trees that hold a conditional.
        conditional += has_if;
        // Only trees with a conditional have the reduced-data flag cleared; the others are
        // verified under the full set.
        const uint32_t flags = has_if ? MS_STANDARD_FLAGS & ~SCRIPT_VERIFY_REDUCED_DATA : MS_STANDARD_FLAGS;
        // Runs the whole spend, including the commitment of the output to the leaf, where the
        // P2WSH test evaluates the bare script. The witness order is fixed by taproot: script
        // arguments, then the leaf script, then the control block. The scriptSig is empty, as
        // native witness spends require.
        const auto verify = [&](const std::vector<MsBytes>& elements, ScriptError& err) {
            CScriptWitness witness;
            witness.stack = elements;
            witness.stack.emplace_back(output.leaf.begin(), output.leaf.end());
            witness.stack.push_back(output.control);
            err = SCRIPT_ERR_UNKNOWN_ERROR;
            return VerifyScriptPair(CScript{}, spend.spent.scriptPubKey, &witness, flags, checker, &err);
        };
        for (const MsTestSatisfier<XOnlyPublicKey>* s : {&full, &partial}) {
            const miniscript::SatisfactionPair pair = tree->ProduceWitness(*s);
            MsCheckBounds(*tree, pair);
            if (pair.sat.available == Availability::YES && pair.sat.has_sig && !pair.sat.malleable) {
                ScriptError err;
                EXPECT_TRUE(verify(pair.sat.stack, err)) << ScriptErrorText(err) << " round " << round;
                ++counts.verified;
                if (has_if) {
                    // With the rule set, the same witness fails on its IF argument.
                    CScriptWitness witness;
                    witness.stack = pair.sat.stack;
                    witness.stack.emplace_back(output.leaf.begin(), output.leaf.end());
                    witness.stack.push_back(output.control);
                    ScriptError strict = SCRIPT_ERR_OK;
                    // This run differs from the one above in a single flag bit, so its failure
                    // shows that the flag had to be cleared for this tree.
                    EXPECT_FALSE(VerifyScriptPair(CScript{}, spend.spent.scriptPubKey, &witness, MS_STANDARD_FLAGS,
                                                  checker, &strict));
                }
            }
            if (pair.nsat.available == Availability::YES && !pair.nsat.malleable) {
                ScriptError err;
                // Full verification also judges the final stack, so a dissatisfaction fails here,
                // unlike in the P2WSH test. EVAL_FALSE, rather than another error, shows that the
                // script ran to its end and left a false result.
                EXPECT_FALSE(verify(pair.nsat.stack, err));
                EXPECT_EQ(err, SCRIPT_ERR_EVAL_FALSE) << ScriptErrorText(err) << " round " << round;
                ++counts.nsat_checked;
            }
        }
    }
    std::printf("%d sane trees, %d satisfactions and %d dissatisfactions verified\n", counts.sane, counts.verified,
                counts.nsat_checked);
    EXPECT_GT(counts.sane, 100);
    EXPECT_GT(counts.verified, counts.sane / 2);
    EXPECT_GT(counts.nsat_checked, 10);
    // Makes sure the branch for the reduced-data rule was really taken.
    EXPECT_GT(conditional, 10);
}

} // namespace ms_node_tests
