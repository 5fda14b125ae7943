/*
 * Exercises miniscript decoding, the size and resource bounds of nodes, duplicate key marks and
 * witness production at their edges. Trees are built by hand with MsBuild or decoded from scripts
 * put together by MsScript, then checked for structure, limits or the exact witness stack. Keys
 * come from one shared pool behind MsKeys, as full keys for P2WSH and x-only keys for tapscript.
 * The contexts translate between key bytes and key objects during decoding, and some record what
 * they were asked. MsChain grows trees to a chosen byte length, which the tests of limits use to
 * land exactly on a boundary and just past it.
 */
#include "miniscript_test_ctx.h"

#include <script/miniscript.h>

#include <gtest/gtest.h>

#include <random>
#include <variant>
#include <string>
#include <vector>

// Everything of this file in its own namespace, so that the names stay apart in a unity build.
namespace ms_edge_tests {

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

constexpr MiniscriptScriptContext MsEdgeWsh = MiniscriptScriptContext::P2WSH;
constexpr MiniscriptScriptContext MsEdgeTap = MiniscriptScriptContext::TAPSCRIPT;

/** Small tree builders over any key type. */
template <typename Key>
struct MsBuild {
    using Ref = MiniscriptNodeRef<Key>;
    // Passed to every node the builder makes, so one builder never mixes P2WSH and tapscript nodes
    // in a tree.
    MiniscriptScriptContext ctx;

    Ref Leaf(Fragment f, uint32_t k = 0) const { return std::make_unique<MiniscriptNode<Key>>(ctx, f, k); }
    Ref Keys(Fragment f, std::vector<Key> keys, uint32_t k = 0) const
    {
        return std::make_unique<MiniscriptNode<Key>>(ctx, f, std::move(keys), k);
    }
    Ref Hash(Fragment f, MsBytes data) const { return std::make_unique<MiniscriptNode<Key>>(ctx, f, std::move(data)); }
    template <typename... R>
    Ref Node(Fragment f, uint32_t k, R... subs) const
    {
        // The children are moved in one at a time, because an initializer list would copy them.
        // The fold runs left to right, so subs keeps the order of the arguments.
        std::vector<Ref> v;
        (v.push_back(std::move(subs)), ...);
        return std::make_unique<MiniscriptNode<Key>>(ctx, f, std::move(v), k);
    }
    // pk(key) is two nodes, a check wrapper around pk_k. In script it is a key push and
    // OP_CHECKSIG: 35 bytes with a 33-byte key, 34 with a 32-byte one.
    Ref Pk(const Key& key) const { return Node(miniscript::FRAG_CHECK, 0, Keys(miniscript::FRAG_PK_K, {key})); }
    Ref Wrap(Fragment f, Ref x) const { return Node(f, 0, std::move(x)); }
    Ref Two(Fragment f, Ref x, Ref y) const { return Node(f, 0, std::move(x), std::move(y)); }
};

/** A test context that counts the key pushes it is asked about. */
template <typename Key>
struct MsCountingContext : MsTestContext<Key> {
    using MsTestContext<Key>::MsTestContext;
    // Mutable because the decoder sees the context as const, and so does the test that resets the
    // count.
    mutable int push_calls = 0;
    template <typename I>
    std::optional<Key> KeyFromPushBytes(I first, I last) const
    {
        // This hides the base function instead of overriding it, since a member template cannot be
        // virtual. A call is counted only if the caller knows the context by this type, not as its
        // base.
        ++push_calls;
        return MsTestContext<Key>::KeyFromPushBytes(first, last);
    }
};

// The type of each part chooses how it is written: an opcode as it is, bytes as a data push, an
// int64_t as a number push. {k33, OP_CHECKSIG} becomes a length byte, 33 key bytes and one opcode.
CScript MsScript(std::initializer_list<std::variant<opcodetype, MsBytes, int64_t>> parts)
{
    CScript s;
    for (const auto& p : parts) {
        if (const auto* op = std::get_if<opcodetype>(&p)) s.AppendOpcode(*op);
        if (const auto* b = std::get_if<MsBytes>(&p)) s.PushData(*b);
        if (const auto* n = std::get_if<int64_t>(&p)) s.PushInteger(*n);
    }
    return s;
}

// The two pools are filled by their member initializers, which run before the constructor body
// reads them. Index i in wsh or tap therefore belongs to index i in the matching pool.
struct MsEdgeKeys {
    std::vector<script_test::EcdsaKey> ecdsa = miniscript_test::MsEcdsaPool(4);
    std::vector<script_test::SchnorrKey> schnorr = miniscript_test::MsSchnorrPool(4);
    std::vector<CPubKey> wsh;
    std::vector<XOnlyPublicKey> tap;
    MsEdgeKeys()
    {
        for (const auto& k : ecdsa) wsh.emplace_back(k.pubkey);
        for (const auto& k : schnorr) tap.emplace_back(k.xonly);
    }
};

const MsEdgeKeys& MsKeys()
{
    // Built on the first call and kept until the program ends, so tests can hold references into
    // it.
    static const MsEdgeKeys keys;
    return keys;
}

} // namespace

TEST(MiniscriptDecode, RefusalsAndChildOrder)
{
    const auto& K = MsKeys();
    const MsTestContext<CPubKey> wsh(MsEdgeWsh, K.wsh);
    const MsTestContext<XOnlyPublicKey> tap(MsEdgeTap, K.tap);
    const MsBytes k33 = miniscript_test::MsKeyBytes(K.wsh[0]);
    const MsBytes k32 = miniscript_test::MsKeyBytes(K.tap[0]);
    const MsBytes k32b = miniscript_test::MsKeyBytes(K.tap[1]);
    MsBytes k04 = k33;
    // Only the prefix changes. The push still has 33 bytes, so a check of the length alone would
    // let it through.
    k04[0] = 0x04;

    struct Case {
        const char* what;
        CScript script;
        bool wsh_ok, tap_ok;
    };
    // Each script is tried in both contexts, as most differ only by key size or multisig opcode.
    // older(10) holds no key, so both take it. A bare key push is a pk_k of type K, while a whole
    // script must have type B. The five-byte lock spells the number 1 with needless zero bytes,
    // which is not a minimal encoding.
    const Case cases[] = {
        {"33-byte key and CHECKSIG", MsScript({k33, OP_CHECKSIG}), true, false},
        {"bare 33-byte key push", MsScript({k33}), false, false},
        {"32-byte key and CHECKSIG", MsScript({k32, OP_CHECKSIG}), false, true},
        {"0x04 key", MsScript({k04, OP_CHECKSIG}), false, false},
        {"multi", MsScript({int64_t{1}, k33, int64_t{1}, OP_CHECKMULTISIG}), true, false},
        {"multi_a", MsScript({k32, OP_CHECKSIG, k32b, OP_CHECKSIGADD, int64_t{1}, OP_NUMEQUAL}), false, true},
        {"older(0)", MsScript({OP_0, OP_CHECKSEQUENCEVERIFY}), false, false},
        {"five-byte lock", MsScript({MsBytes{1, 0, 0, 0, 0}, OP_CHECKSEQUENCEVERIFY}), false, false},
        {"older(10)", MsScript({int64_t{10}, OP_CHECKSEQUENCEVERIFY}), true, true},
        {"thresh k=2 of 1", MsScript({k33, OP_CHECKSIG, int64_t{2}, OP_EQUAL}), false, false},
        {"thresh k=0", MsScript({k33, OP_CHECKSIG, OP_0, OP_EQUAL}), false, false},
        {"thresh k=1 of 1", MsScript({k33, OP_CHECKSIG, int64_t{1}, OP_EQUAL}), true, false},
        {"leading extra push", MsScript({int64_t{5}, k33, OP_CHECKSIG}), false, false},
        {"ML-DSA opcode", MsScript({k33, OP_CHECKSIG, OP_VERIFY, MsBytes(32, 1), OP_CHECKMODERNSIG}), false, false},
        {"ML-DSA policy opcode", MsScript({MsBytes(32, 1), OP_CHECKMODERNPOLICY}), false, false},
        {"empty script", CScript{}, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(miniscript::MiniscriptFromScript(c.script, wsh) != nullptr, c.wsh_ok) << c.what;
        EXPECT_EQ(miniscript::MiniscriptFromScript(c.script, tap) != nullptr, c.tap_ok) << c.what;
    }
    const auto cpk = miniscript::MiniscriptFromScript(MsScript({k33, OP_CHECKSIG}), wsh);
    ASSERT_TRUE(cpk);
    EXPECT_EQ(cpk->fragment, miniscript::FRAG_CHECK);
    EXPECT_EQ(cpk->subs[0]->fragment, miniscript::FRAG_PK_K);

    // X Y Z OP_BOOLOR with X of type V: and_v(X, or_b(Y, Z)).
    const MsBytes w1 = miniscript_test::MsKeyBytes(K.wsh[1]), w2 = miniscript_test::MsKeyBytes(K.wsh[2]);
    const auto andv = miniscript::MiniscriptFromScript(
        MsScript({k33, OP_CHECKSIGVERIFY, w1, OP_CHECKSIG, OP_SWAP, w2, OP_CHECKSIG, OP_BOOLOR}), wsh);
    ASSERT_TRUE(andv);
    // or_b(and_v(X, Y), Z) would give the same bytes, but and_v cannot be dissatisfied in the way
    // or_b requires of its arguments. The checks pin the decoder to the reading with and_v
    // outside.
    EXPECT_EQ(andv->fragment, miniscript::FRAG_AND_V);
    EXPECT_EQ(andv->subs[0]->fragment, miniscript::FRAG_VERIFY);
    EXPECT_EQ(andv->subs[1]->fragment, miniscript::FRAG_OR_B);
    EXPECT_EQ(andv->subs[1]->subs[1]->fragment, miniscript::FRAG_SWAP);

    // OP_IF X OP_ELSE Y OP_ENDIF: or_i(X, Y); X OP_NOTIF Z OP_ELSE Y OP_ENDIF: andor(X, Y, Z).
    const auto ori = miniscript::MiniscriptFromScript(
        MsScript({OP_IF, k33, OP_CHECKSIG, OP_ELSE, w1, OP_CHECKSIG, OP_ENDIF}), wsh);
    ASSERT_TRUE(ori);
    EXPECT_EQ(ori->fragment, miniscript::FRAG_OR_I);
    EXPECT_EQ(ori->subs[0]->subs[0]->keys[0], K.wsh[0]);
    EXPECT_EQ(ori->subs[1]->subs[0]->keys[0], K.wsh[1]);
    const auto andor = miniscript::MiniscriptFromScript(
        MsScript({k33, OP_CHECKSIG, OP_NOTIF, w2, OP_CHECKSIG, OP_ELSE, w1, OP_CHECKSIG, OP_ENDIF}), wsh);
    ASSERT_TRUE(andor);
    EXPECT_EQ(andor->fragment, miniscript::FRAG_ANDOR);
    // The script order differs from the argument order: Z stands in the OP_NOTIF branch, ahead of
    // Y. The key after OP_ELSE, w1, must therefore come back as the second child and w2 as the
    // third.
    EXPECT_EQ(andor->subs[0]->subs[0]->keys[0], K.wsh[0]);
    EXPECT_EQ(andor->subs[1]->subs[0]->keys[0], K.wsh[1]);
    EXPECT_EQ(andor->subs[2]->subs[0]->keys[0], K.wsh[2]);
}

TEST(MiniscriptDecode, UnknownKeyHashIsRecordedAsMissing)
{
    const auto& K = MsKeys();
    const std::vector<CPubKey> known{K.wsh[0]};
    // The context knows only the first key. A pkh script carries just a hash, so the decoder
    // depends on the context to find the key behind it.
    const MsTestContext<CPubKey> wsh(MsEdgeWsh, known);
    const MsBytes hash_known = miniscript_test::MsKeyHash(miniscript_test::MsKeyBytes(K.wsh[0]));
    const MsBytes hash_unknown = miniscript_test::MsKeyHash(miniscript_test::MsKeyBytes(K.wsh[1]));
    const auto pkh = [](const MsBytes& h) {
        return MsScript({OP_DUP, OP_HASH160, h, OP_EQUALVERIFY, OP_CHECKSIG});
    };
    const auto ok = miniscript::MiniscriptFromScript(pkh(hash_known), wsh);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->subs[0]->fragment, miniscript::FRAG_PK_H);
    // Checked before the second decode, because both decodes report into the same list.
    EXPECT_TRUE(wsh.missing.empty());
    EXPECT_FALSE(miniscript::MiniscriptFromScript(pkh(hash_unknown), wsh));
    ASSERT_EQ(wsh.missing.size(), 1u);
    EXPECT_EQ(wsh.missing[0], hash_unknown);
}

namespace {

/** and_v(v:pk(K), and_v(v:pk(K), ... pk(K))) with `n` verified keys, then v:older pieces to reach `target` bytes. */
template <typename Key>
MiniscriptNodeRef<Key> MsChain(const MsBuild<Key>& b, const Key& key, size_t n, size_t pad_bytes = 0)
{
    // The tree grows from the end of the script towards its start: each new piece becomes the left
    // side of an and_v around what exists. The older pieces are added first and so end up after
    // the verified keys.
    MiniscriptNodeRef<Key> tree = b.Pk(key);
    // v:older(k) costs 3 bytes for k <= 16, 4 up to 127 and 5 up to 32767: one longer piece settles the
    // remainder modulo 3 (pad_bytes is 0 or at least 3).
    const auto piece = [&](uint32_t k) {
        tree = b.Two(miniscript::FRAG_AND_V, b.Wrap(miniscript::FRAG_VERIFY, b.Leaf(miniscript::FRAG_OLDER, k)), std::move(tree));
    };
    // A padding of 31 leaves remainder 1: older(100) takes 4 bytes and nine pieces of 3 take the
    // other 27. A padding of 1 or 2 would wrap round in the unsigned subtraction, and the loop
    // below would go on almost without end.
    if (pad_bytes % 3 == 1) {
        piece(100);
        pad_bytes -= 4;
    } else if (pad_bytes % 3 == 2) {
        piece(1000);
        pad_bytes -= 5;
    }
    for (; pad_bytes > 0; pad_bytes -= 3) piece(1);
    for (size_t i = 0; i < n; ++i) {
        // v: adds no byte here, since OP_CHECKSIG turns into OP_CHECKSIGVERIFY. Each round
        // therefore adds exactly the length of one pk.
        tree = b.Two(miniscript::FRAG_AND_V, b.Wrap(miniscript::FRAG_VERIFY, b.Pk(key)), std::move(tree));
    }
    return tree;
}

} // namespace

TEST(MiniscriptDecode, SizeLimitComesBeforeDecomposition)
{
    const auto& K = MsKeys();
    const MsBuild<CPubKey> b{MsEdgeWsh};
    const MsCountingContext<CPubKey> wsh(MsEdgeWsh, K.wsh);
    // 101 verified keys: 35 + 101 * 35 = 3570 bytes; pad to 3600 and to 3601.
    for (const size_t target : {size_t{3600}, size_t{3601}}) {
        // The padding is 30 or 31 bytes, so the two trees differ by one byte in a single older
        // piece and otherwise have the same shape.
        const auto tree = MsChain(b, K.wsh[0], 101, target - 3570);
        const CScript script = wsh.ToScript(*tree);
        ASSERT_EQ(script.size(), target);
        EXPECT_EQ(tree->IsValid(), target == 3600);
        wsh.push_calls = 0;
        const auto decoded = miniscript::MiniscriptFromScript(script, wsh);
        EXPECT_EQ(decoded != nullptr, target == 3600);
        if (target == 3601) {
            // No key was even looked at, which shows that the length is tested before the script
            // is taken apart. A null result alone could also come from a later step.
            EXPECT_EQ(wsh.push_calls, 0);
        }
    }
    // The same length is no reason to refuse a taproot leaf.
    const MsBuild<XOnlyPublicKey> t{MsEdgeTap};
    const MsTestContext<XOnlyPublicKey> tap(MsEdgeTap, K.tap);
    // With 32-byte keys each pk takes 34 bytes: 34 + 104 * 34 = 3570, and 31 bytes of padding lead
    // to 3601 again.
    const auto leaf = MsChain(t, K.tap[0], 104, 3601 - (34 + 104 * 34));
    const CScript leaf_script = tap.ToScript(*leaf);
    ASSERT_EQ(leaf_script.size(), 3601u);
    EXPECT_TRUE(miniscript::MiniscriptFromScript(leaf_script, tap));
}

TEST(MiniscriptDecode, GarbageGivesNullNeverAnException)
{
    const auto& K = MsKeys();
    const MsTestContext<CPubKey> wsh(MsEdgeWsh, K.wsh);
    const MsTestContext<XOnlyPublicKey> tap(MsEdgeTap, K.tap);
    const MsBuild<CPubKey> b{MsEdgeWsh};
    const CScript base = wsh.ToScript(*b.Two(miniscript::FRAG_OR_D, b.Pk(K.wsh[0]),
                                             b.Two(miniscript::FRAG_AND_V, b.Wrap(miniscript::FRAG_VERIFY, b.Pk(K.wsh[1])),
                                                   b.Leaf(miniscript::FRAG_OLDER, 10))));
    // The fixed seed makes each run try the same scripts.
    std::mt19937 rng(77);
    int decoded = 0;
    for (int round = 0; round < 3000; ++round) {
        MsBytes bytes(base.begin(), base.end());
        // Mutate a few bytes, cut, or take plain noise.
        const int kind = rng() % 3;
        if (kind == 0) {
            // The bound is drawn anew before each pass, so between one and three bytes are
            // overwritten. The first pass always runs, because the bound is at least 1.
            for (int i = 0; i < 1 + static_cast<int>(rng() % 3); ++i) bytes[rng() % bytes.size()] = static_cast<unsigned char>(rng());
        } else if (kind == 1) {
            // The new length is always below the old one, so at least one byte goes, and the
            // script may become empty.
            bytes.resize(rng() % bytes.size());
        } else {
            bytes.resize(rng() % 200);
            // Values stay below 0xc0, a range that still holds the data pushes and the opcodes up
            // to OP_CHECKSIGADD (0xba).
            for (auto& c : bytes) c = static_cast<unsigned char>(rng() % 0xc0);
        }
        const CScript script{std::span<const unsigned char>(bytes)};
        EXPECT_NO_THROW({
            decoded += miniscript::MiniscriptFromScript(script, wsh) != nullptr;
            decoded += miniscript::MiniscriptFromScript(script, tap) != nullptr;
        });
    }
    // Some changed scripts are still valid, for example with another lock number, so zero cannot
    // be expected. With two decodes a round, up to 6000 could succeed; the bound catches a decoder
    // that accepts nearly everything.
    EXPECT_LT(decoded, 3000);
}

TEST(MiniscriptNodeBounds, CountsOfSingleFragments)
{
    const auto& K = MsKeys();
    const MsBuild<CPubKey> b{MsEdgeWsh};
    const auto f = b.Leaf(miniscript::FRAG_FALSE);
    EXPECT_FALSE(f->HasSatisfaction());
    EXPECT_FALSE(f->op_counts.sat.valid);
    EXPECT_FALSE(f->witness_bounds.sat.valid);
    for (const auto& n : {b.Leaf(miniscript::FRAG_TRUE), b.Leaf(miniscript::FRAG_OLDER, 5), b.Leaf(miniscript::FRAG_AFTER, 5)}) {
        EXPECT_TRUE(n->HasSatisfaction());
        EXPECT_FALSE(n->op_counts.dsat.valid);
        EXPECT_FALSE(n->stack_bounds.dsat.valid);
        EXPECT_FALSE(n->witness_bounds.dsat.valid);
    }
    // v: over x (older) counts one more op; over c:pk_k (no x) the same.
    EXPECT_EQ(b.Wrap(miniscript::FRAG_VERIFY, b.Leaf(miniscript::FRAG_OLDER, 5))->op_counts.count, 2u);
    // OP_VERIFY merges with the OP_CHECKSIG before it. OP_CHECKSEQUENCEVERIFY has no such merged
    // form, so v:older needs an opcode of its own and counts 2.
    EXPECT_EQ(b.Wrap(miniscript::FRAG_VERIFY, b.Pk(K.wsh[0]))->op_counts.count, 1u);
    // or_i: 2 witness bytes for the first branch, 1 for the second, {1, 1} in front of both.
    const auto ori = b.Two(miniscript::FRAG_OR_I, b.Pk(K.wsh[0]), b.Leaf(miniscript::FRAG_TRUE));
    // The larger branch counts: 73 + 2 for the signature against 0 + 1 for FRAG_TRUE. FRAG_TRUE
    // cannot be dissatisfied, so the dissatisfaction comes from pk alone, an empty element of 1
    // byte plus 2.
    EXPECT_EQ(ori->witness_bounds.sat, miniscript::OptionalBound(73 + 2));
    EXPECT_EQ(ori->witness_bounds.dsat, miniscript::OptionalBound(1 + 2));
    EXPECT_EQ(ori->stack_bounds.sat, miniscript::StackChange(1, 1) + (b.Pk(K.wsh[0])->stack_bounds.sat | miniscript::StackChange(-1, 0)));
    // thresh with k = n takes the last entry; 3 children count their ops plus 3.
    const auto th = b.Node(miniscript::FRAG_THRESH, 3, b.Pk(K.wsh[0]), b.Wrap(miniscript::FRAG_SWAP, b.Pk(K.wsh[1])),
                           b.Wrap(miniscript::FRAG_SWAP, b.Pk(K.wsh[2])));
    // pk has 1 op and each s:pk has 2, with OP_SWAP. The last 3 are two OP_ADD and the closing
    // OP_EQUAL, 8 in all.
    EXPECT_EQ(th->op_counts.count, 1u + 2 + 2 + 3);
    EXPECT_EQ(th->witness_bounds.sat, miniscript::OptionalBound(3 * 73));
    EXPECT_EQ(th->witness_bounds.dsat, miniscript::OptionalBound(3));
    // multi counts 1 op and its n keys on both halves; multi_a n + 1 ops and no keys.
    const auto multi = b.Keys(miniscript::FRAG_MULTI, {K.wsh[0], K.wsh[1], K.wsh[2]}, 2);
    EXPECT_EQ(multi->op_counts.count, 1u);
    EXPECT_EQ(multi->op_counts.sat, miniscript::OptionalBound(3));
    EXPECT_EQ(multi->op_counts.dsat, miniscript::OptionalBound(3));
    // Two signatures and the empty element that OP_CHECKMULTISIG takes from the stack in addition:
    // 147 bytes.
    EXPECT_EQ(multi->witness_bounds.sat, miniscript::OptionalBound(2 * 73 + 1));
    const MsBuild<XOnlyPublicKey> t{MsEdgeTap};
    const auto multi_a = t.Keys(miniscript::FRAG_MULTI_A, {K.tap[0], K.tap[1], K.tap[2]}, 2);
    // One OP_CHECKSIG, two OP_CHECKSIGADD and OP_NUMEQUAL.
    EXPECT_EQ(multi_a->op_counts.count, 4u);
    EXPECT_EQ(multi_a->op_counts.sat, miniscript::OptionalBound(0));
    // Every key needs an answer in multi_a, so the extra byte is the empty answer of the third
    // key, not a dummy element.
    EXPECT_EQ(multi_a->witness_bounds.sat, miniscript::OptionalBound(2 * 66 + 1));
    EXPECT_EQ(multi_a->stack_bounds.sat, miniscript::StackChange(2, 3));
}

namespace {

/** The largest chain whose query stays at or below limit is within limits, and one more piece is not. */
template <typename Key, typename Grow, typename Query>
void MsExpectBoundary(const char* what, uint32_t limit, size_t start, Grow grow, Query query)
{
    // Remembers whether some tree met the limit exactly. Without it, a growth step that jumps over
    // the limit would pass, although the boundary itself was never tested.
    bool hit = false;
    // start has to lie below the limit. The end at 2000 turns a query that never gets there into a
    // failure instead of an endless loop.
    for (size_t n = start; n < 2000; ++n) {
        const auto tree = grow(n);
        const std::optional<uint32_t> q = query(*tree);
        ASSERT_TRUE(q.has_value()) << what;
        if (*q == limit) {
            hit = true;
            EXPECT_TRUE(tree->WithinLimits()) << what << " at the limit";
        }
        if (*q > limit) {
            EXPECT_TRUE(hit) << what << ": no tree exactly at the limit";
            EXPECT_FALSE(tree->WithinLimits()) << what << " above the limit";
            return;
        }
        EXPECT_TRUE(tree->WithinLimits()) << what << " below the limit";
    }
    ADD_FAILURE() << what << ": limit never reached";
}

} // namespace

TEST(MiniscriptNodeBounds, LimitsAndOneMore)
{
    const auto& K = MsKeys();
    const MsBuild<CPubKey> b{MsEdgeWsh};
    const MsBytes sha = miniscript_gen::GenHashes(miniscript_gen::GenPreimage(0)).sha256;
    // Ops: v:sha256 pieces (4 ops each) and then v:pk pieces (1 op each) in front of 1.
    MsExpectBoundary<CPubKey>("P2WSH ops", 201, 45, [&](size_t n) {
        MiniscriptNodeRef<CPubKey> tree = b.Leaf(miniscript::FRAG_TRUE);
        // Steps of 4 alone would jump from 200 to 204 and miss the limit. So 50 hash pieces give
        // 200 ops, n = 51 adds one key check to reach 201, and n = 52 goes over.
        for (size_t i = 0; i < std::min<size_t>(n, 50); ++i) {
            tree = b.Two(miniscript::FRAG_AND_V, b.Wrap(miniscript::FRAG_VERIFY, b.Hash(miniscript::FRAG_SHA256, sha)), std::move(tree));
        }
        for (size_t i = 50; i < n; ++i) {
            tree = b.Two(miniscript::FRAG_AND_V, b.Wrap(miniscript::FRAG_VERIFY, b.Pk(K.wsh[0])), std::move(tree));
        }
        return tree;
    }, [](const MiniscriptNode<CPubKey>& t) { return t.GetOps(); });
    // n verified keys and the final one need n + 1 signatures, so 100 is met at n = 99.
    MsExpectBoundary<CPubKey>("P2WSH stack", 100, 90, [&](size_t n) { return MsChain(b, K.wsh[0], n); },
                              [](const MiniscriptNode<CPubKey>& t) { return t.GetStackSize(); });
    const MsBuild<XOnlyPublicKey> t{MsEdgeTap};
    // The running stack also counts what the script pushes: n + 1 signatures and the first key
    // make n + 2, so 1000 is met at n = 998.
    MsExpectBoundary<XOnlyPublicKey>("tapscript running stack", 1000, 990, [&](size_t n) { return MsChain(t, K.tap[0], n); },
                                     [](const MiniscriptNode<XOnlyPublicKey>& x) { return x.GetExecStackSize(); });
    // The script length limits themselves.
    EXPECT_EQ(miniscript::ScriptSizeLimit(MsEdgeTap), 2321482u);
}

TEST(MiniscriptNodeBounds, TapscriptLengthLimit)
{
    const auto& K = MsKeys();
    const MsBuild<XOnlyPublicKey> t{MsEdgeTap};
    // 34 + 34 n bytes: n = 68278 gives 2321486; pad the rest with v:older pieces.
    const size_t n = (2321482 - 34) / 34 - 1;
    const size_t base = 34 + 34 * n;
    for (const size_t target : {size_t{2321482}, size_t{2321483}}) {
        const auto tree = MsChain(t, K.tap[0], n, target - base);
        EXPECT_EQ(tree->script_size, target);
        EXPECT_EQ(tree->IsValid(), target == 2321482);
    }
}

TEST(MiniscriptNodeDuplicates, MarksWhereKeySetsMeet)
{
    const auto& K = MsKeys();
    const MsBuild<CPubKey> b{MsEdgeWsh};
    const MsTestContext<CPubKey> ctx(MsEdgeWsh, K.wsh);
    // and_v(v:pk(C), or_b(pk(A), s:pk(A))): or_b and the root are marked, everything below or_b is not.
    auto tree = b.Two(miniscript::FRAG_AND_V, b.Wrap(miniscript::FRAG_VERIFY, b.Pk(K.wsh[2])),
                      b.Two(miniscript::FRAG_OR_B, b.Pk(K.wsh[0]), b.Wrap(miniscript::FRAG_SWAP, b.Pk(K.wsh[0]))));
    // Until MarkDuplicateKeys has run, the mark is unset, and a node without a mark does not count
    // as sane.
    EXPECT_FALSE(tree->IsSanePart());
    tree->MarkDuplicateKeys(ctx);
    const auto& orb = *tree->subs[1];
    EXPECT_EQ(tree->duplicate_keys, true);
    EXPECT_EQ(orb.duplicate_keys, true);
    EXPECT_EQ(orb.subs[0]->duplicate_keys, false);
    EXPECT_EQ(orb.subs[1]->duplicate_keys, false);
    EXPECT_EQ(tree->subs[0]->duplicate_keys, false);
    EXPECT_FALSE(tree->IsSane());
    // The first non-sane node is the or_b, not the root.
    EXPECT_EQ(tree->FirstNonSaneNode(), &orb);
    // A multi with a key twice is marked itself.
    auto multi = b.Keys(miniscript::FRAG_MULTI, {K.wsh[0], K.wsh[1], K.wsh[0]}, 1);
    multi->MarkDuplicateKeys(ctx);
    EXPECT_EQ(multi->duplicate_keys, true);
    // A root that alone breaks a rule (heights and times mixed) is its own first non-sane node.
    auto mixed = b.Two(miniscript::FRAG_AND_V, b.Wrap(miniscript::FRAG_VERIFY, b.Leaf(miniscript::FRAG_AFTER, 10)),
                       b.Two(miniscript::FRAG_AND_V, b.Wrap(miniscript::FRAG_VERIFY, b.Leaf(miniscript::FRAG_AFTER, 500000000)),
                             b.Pk(K.wsh[0])));
    mixed->MarkDuplicateKeys(ctx);
    // A lock of 500000000 or more is a time, a smaller one a height. Each and_v child holds only
    // one kind, so the mix first appears at the root, which loses the k property there.
    EXPECT_FALSE(mixed->type << "k"_mst);
    EXPECT_EQ(mixed->FirstNonSaneNode(), mixed.get());
    auto sane = b.Two(miniscript::FRAG_AND_V, b.Wrap(miniscript::FRAG_VERIFY, b.Pk(K.wsh[1])), b.Pk(K.wsh[0]));
    sane->MarkDuplicateKeys(ctx);
    EXPECT_TRUE(sane->IsSane());
    EXPECT_EQ(sane->FirstNonSaneNode(), nullptr);
    const auto copy = sane->DeepCopy();
    // The copy does not take over the mark, so it is not sane until MarkDuplicateKeys runs on it,
    // although its source is.
    EXPECT_FALSE(copy->IsSanePart());
    EXPECT_FALSE(copy->IsSane());
}

TEST(MiniscriptSatisfy, TablesOfTheSmallFragments)
{
    const auto& K = MsKeys();
    const MsBuild<CPubKey> b{MsEdgeWsh};
    MsTestSatisfier<CPubKey> sat;
    // Each key gets its own fill byte, so an expected stack shows whose signature was used.
    for (size_t i = 0; i < K.wsh.size(); ++i) sat.sigs[K.wsh[i]] = MsBytes(71, static_cast<unsigned char>(0x30 + i));
    // One byte longer, so that [sig0, 0x01] and [sig1, ""] weigh the same.
    sat.sigs[K.wsh[1]].push_back(0x01);
    // These references are used after the signature for the fourth key is inserted, so the
    // container must not move its entries on insertion.
    const MsBytes& s0 = sat.sigs[K.wsh[0]];
    const MsBytes& s1 = sat.sigs[K.wsh[1]];
    const MsBytes& s2 = sat.sigs[K.wsh[2]];

    // multi(2, K1, K2, K3) with only the first and third signing: empty, sig1, sig3.
    sat.withheld_keys = {K.wsh[1]};
    const auto multi = b.Keys(miniscript::FRAG_MULTI, {K.wsh[0], K.wsh[1], K.wsh[2]}, 2);
    sat.requests.clear();
    const auto pm = multi->ProduceWitness(sat);
    // Stacks are listed from the bottom up, and the signatures follow the order of the keys, as
    // OP_CHECKMULTISIG demands.
    EXPECT_EQ(pm.sat.stack, (std::vector<MsBytes>{{}, s0, s2}));
    // A failing multi still takes k signatures and the extra element, so k + 1 = 3 empty elements.
    EXPECT_EQ(pm.nsat.stack, (std::vector<MsBytes>{{}, {}, {}}));
    // The withheld key is asked too; a refusal does not end the round.
    EXPECT_EQ(sat.requests, (std::vector<CPubKey>{K.wsh[0], K.wsh[1], K.wsh[2]}));

    // A missing signature: pk_k unsatisfiable, so or_d takes the second branch above the empty element.
    sat.withheld_keys = {K.wsh[0]};
    const auto ord = b.Two(miniscript::FRAG_OR_D, b.Pk(K.wsh[0]), b.Pk(K.wsh[1]));
    const auto po = ord->ProduceWitness(sat);
    // The first branch runs first and needs its input on top, which is the end of the list.
    EXPECT_EQ(po.sat.stack, (std::vector<MsBytes>{s1, {}}));
    const auto pk0 = b.Pk(K.wsh[0])->ProduceWitness(sat);
    EXPECT_EQ(pk0.sat.available, Availability::NO);
    EXPECT_EQ(pk0.nsat.stack, std::vector<MsBytes>{MsBytes{}});

    // or_i of two signing branches: the smaller witness, the first on a tie.
    sat.withheld_keys.clear();
    sat.sigs[K.wsh[3]] = MsBytes(70, 0x44);
    const auto tie = b.Two(miniscript::FRAG_OR_I, b.Pk(K.wsh[0]), b.Pk(K.wsh[1]))->ProduceWitness(sat);
    EXPECT_EQ(tie.sat.stack, (std::vector<MsBytes>{s0, {1}}));
    const auto tie2 = b.Two(miniscript::FRAG_OR_I, b.Pk(K.wsh[1]), b.Pk(K.wsh[0]))->ProduceWitness(sat);
    // No tie this time: the first branch would need 73 + 2 = 75, the second 72 + 1 = 73, so the
    // shorter signature wins from second place.
    EXPECT_EQ(tie2.sat.stack, (std::vector<MsBytes>{s0, {}}));
    const auto small = b.Two(miniscript::FRAG_OR_I, b.Pk(K.wsh[0]), b.Pk(K.wsh[3]))->ProduceWitness(sat);
    EXPECT_EQ(small.sat.stack, (std::vector<MsBytes>{MsBytes(70, 0x44), {}}));

    // thresh with k = n: every child satisfied; the dissatisfaction among entries 0..k-1.
    const auto th = b.Node(miniscript::FRAG_THRESH, 2, b.Pk(K.wsh[0]), b.Wrap(miniscript::FRAG_SWAP, b.Pk(K.wsh[1])));
    const auto pt = th->ProduceWitness(sat);
    // The last child runs last, so its signature lies at the bottom.
    EXPECT_EQ(pt.sat.stack, (std::vector<MsBytes>{s1, s0}));
    EXPECT_EQ(pt.nsat.stack, (std::vector<MsBytes>{{}, {}}));
    EXPECT_FALSE(pt.nsat.malleable);

    // j: over a child whose dissatisfaction needs no signature is malleable; over one without any, it is not.
    const auto j_pk = b.Wrap(miniscript::FRAG_NONZERO, b.Pk(K.wsh[0]))->ProduceWitness(sat);
    EXPECT_TRUE(j_pk.nsat.malleable);
    const auto j_v = b.Wrap(miniscript::FRAG_NONZERO,
                            b.Two(miniscript::FRAG_AND_V, b.Wrap(miniscript::FRAG_VERIFY, b.Pk(K.wsh[0])), b.Pk(K.wsh[1])))
                         ->ProduceWitness(sat);
    EXPECT_FALSE(j_v.nsat.malleable);

    // A bare hash lock satisfies without a signature, so the signer never uses it.
    const MsBytes sha = miniscript_gen::GenHashes(miniscript_gen::GenPreimage(0)).sha256;
    const auto hl = b.Hash(miniscript::FRAG_SHA256, sha)->ProduceWitness(sat);
    EXPECT_EQ(hl.sat.available, Availability::YES);
    EXPECT_FALSE(hl.sat.has_sig);
    EXPECT_EQ(hl.sat.stack, std::vector<MsBytes>{miniscript_gen::GenPreimage(0)});
    // The script checks the length of the preimage with OP_EQUALVERIFY before it hashes. A wrong
    // preimage must still have 32 bytes, or the script aborts where it should yield false.
    EXPECT_EQ(hl.nsat.stack, std::vector<MsBytes>{MsBytes(32, 0)});

    // Requests come in post-order: children left to right.
    sat.requests.clear();
    b.Two(miniscript::FRAG_AND_V, b.Wrap(miniscript::FRAG_VERIFY, b.Pk(K.wsh[2])),
          b.Two(miniscript::FRAG_OR_B, b.Pk(K.wsh[0]), b.Wrap(miniscript::FRAG_SWAP, b.Pk(K.wsh[1]))))
        ->ProduceWitness(sat);
    // The order of requests is the reverse of the stack order, in which the input of the first
    // child lies on top.
    EXPECT_EQ(sat.requests, (std::vector<CPubKey>{K.wsh[2], K.wsh[0], K.wsh[1]}));
    (void)s2;
}

TEST(MiniscriptSatisfy, MultiAAnswersEveryKey)
{
    const auto& K = MsKeys();
    const MsBuild<XOnlyPublicKey> t{MsEdgeTap};
    MsTestSatisfier<XOnlyPublicKey> sat;
    sat.sigs[K.tap[1]] = MsBytes(64, 0x22);
    const auto ma = t.Keys(miniscript::FRAG_MULTI_A, {K.tap[0], K.tap[1]}, 1);
    const auto p = ma->ProduceWitness(sat);
    // The first key is checked first, so its empty answer is on top.
    EXPECT_EQ(p.sat.stack, (std::vector<MsBytes>{MsBytes(64, 0x22), {}}));
    EXPECT_EQ(p.nsat.stack, (std::vector<MsBytes>{{}, {}}));
    // Keys are asked from last to first, the order in which their answers are stacked, whereas
    // multi asks from first to last.
    EXPECT_EQ(sat.requests, (std::vector<XOnlyPublicKey>{K.tap[1], K.tap[0]}));
}

TEST(MiniscriptSatisfy, HugeThreshFailsTheLimitsGate)
{
    // thresh(10000, sha256(H), s:sha256(H), ...): within the tapscript length limit, but its witness could never
    // fit the running stack, so a signer with an outside script must not satisfy it (the tables would hold a
    // stack of up to 10,000 elements in each of 10,001 entries).
    const MsBuild<XOnlyPublicKey> t{MsEdgeTap};
    const MsBytes sha = miniscript_gen::GenHashes(miniscript_gen::GenPreimage(0)).sha256;
    std::vector<MiniscriptNodeRef<XOnlyPublicKey>> subs;
    subs.push_back(t.Hash(miniscript::FRAG_SHA256, sha));
    for (int i = 1; i < 10000; ++i) subs.push_back(t.Wrap(miniscript::FRAG_SWAP, t.Hash(miniscript::FRAG_SHA256, sha)));
    // k equals the number of children, so every preimage is needed and no child may fail.
    const auto th = std::make_unique<MiniscriptNode<XOnlyPublicKey>>(MsEdgeTap, miniscript::FRAG_THRESH, std::move(subs), 10000);
    EXPECT_TRUE(th->IsValid());
    EXPECT_TRUE(th->HasSatisfaction());
    EXPECT_EQ(th->GetStackSize(), 10000u);
    // A valid tree with a satisfaction can still break resource limits. This is the check that
    // turns it down, so it has to come before ProduceWitness.
    EXPECT_FALSE(th->WithinLimits());
}

TEST(MiniscriptDeep, HundredThousandWrappersDecodeWalkAndFree)
{
    // n:n:...:n:1 in a taproot leaf: 100,001 bytes, 100,001 nodes deep.
    const auto& K = MsKeys();
    const MsTestContext<XOnlyPublicKey> tap(MsEdgeTap, K.tap);
    CScript script;
    script.AppendOpcode(OP_1);
    for (int i = 0; i < 100000; ++i) script.AppendOpcode(OP_0NOTEQUAL);
    // From here on each operation meets the full depth. Any of them that used one nested call per
    // level would need 100,001 stack frames and could exhaust the call stack.
    auto tree = miniscript::MiniscriptFromScript(script, tap);
    ASSERT_TRUE(tree);
    EXPECT_EQ(tree->script_size, 100001u);
    EXPECT_EQ(tap.ToScript(*tree), script);
    const auto copy = tree->DeepCopy();
    EXPECT_TRUE(*copy == *tree);
    copy->MarkDuplicateKeys(tap);
    EXPECT_EQ(copy->duplicate_keys, false);
    // Every part is sane; the whole needs no signature, so it is not.
    EXPECT_EQ(tree->FirstNonSaneNode(), nullptr);
    EXPECT_FALSE(tree->IsSane());
    MsTestSatisfier<XOnlyPublicKey> sat;
    // The satisfier holds no signatures, and none is asked for: OP_1 supplies its own value, so
    // the witness is empty.
    const auto pair = tree->ProduceWitness(sat);
    EXPECT_EQ(pair.sat.available, Availability::YES);
    EXPECT_TRUE(pair.sat.stack.empty());
    // Freeing is part of the test, because nested owning pointers would by default be destroyed
    // recursively, one level inside the other.
    tree.reset();
}

namespace {

/** A key-index context as descriptor inference uses: each key met becomes the next index of a key list. */
struct MsIndexContext {
    using Key = uint32_t;
    MiniscriptScriptContext ms_ctx;
    std::vector<CPubKey> known;
    // The position in this list is the key the decoder works with. Entries are only appended, so
    // an index handed out earlier keeps its meaning.
    mutable std::vector<CPubKey> keys;

    MiniscriptScriptContext ScriptContextOf() const { return ms_ctx; }
    std::optional<uint32_t> KeyFromPushBytes(const unsigned char* first, const unsigned char* last) const
    {
        // The length is tested first, so an empty range is never read.
        if (last - first != 33 || (*first != 2 && *first != 3)) return std::nullopt;
        // A key met before is not looked up and gets a second entry, so two different indices can
        // stand for the same key.
        keys.emplace_back(std::span<const unsigned char>(first, last));
        return static_cast<uint32_t>(keys.size() - 1);
    }
    std::optional<uint32_t> KeyFromHashBytes(const unsigned char* first, const unsigned char* last) const
    {
        const MsBytes hash(first, last);
        // A hash does not reveal its key, so the known keys are hashed one by one until one
        // matches. Without a match nothing is appended.
        for (const CPubKey& k : known) {
            if (miniscript_test::MsKeyHash(miniscript_test::MsKeyBytes(k)) == hash) {
                keys.push_back(k);
                return static_cast<uint32_t>(keys.size() - 1);
            }
        }
        return std::nullopt;
    }
    // Compares the keys behind the indices, not the indices. Two entries of one key then count as
    // equal, without which the duplicate check would miss repeated keys.
    bool KeyCompare(uint32_t a, uint32_t b) const { return keys.at(a) < keys.at(b); }
};

} // namespace

TEST(MiniscriptDecode, KeyIndexContextDecodesAndWritesBack)
{
    const auto& K = MsKeys();
    const MsBuild<CPubKey> b{MsEdgeWsh};
    const MsTestContext<CPubKey> wsh(MsEdgeWsh, K.wsh);
    // or_d(pk(A), and_v(v:pkh(B), pk(A))): A twice; only the root joins both of them.
    const auto tree = b.Two(miniscript::FRAG_OR_D, b.Pk(K.wsh[0]),
                            b.Two(miniscript::FRAG_AND_V,
                                  b.Wrap(miniscript::FRAG_VERIFY, b.Wrap(miniscript::FRAG_CHECK, b.Keys(miniscript::FRAG_PK_H, {K.wsh[1]}))),
                                  b.Pk(K.wsh[0])));
    const CScript script = wsh.ToScript(*tree);
    // The known keys serve only the pkh fragment, as the other two keys stand in the script in
    // full.
    const MsIndexContext ctx{MsEdgeWsh, K.wsh, {}};
    const auto decoded = miniscript::MiniscriptFromScript(script, ctx);
    ASSERT_TRUE(decoded);
    // Three uses of two different keys make three entries.
    ASSERT_EQ(ctx.keys.size(), 3u);
    // The test never calls MarkDuplicateKeys here, so the mark must come from the decoding itself.
    EXPECT_EQ(decoded->duplicate_keys, true);
    EXPECT_EQ(decoded->subs[1]->duplicate_keys, false);
    EXPECT_FALSE(decoded->IsSane());
    const CScript back = decoded->ToScript([&](uint32_t i) { return miniscript_test::MsKeyBytes(ctx.keys.at(i)); },
                                           [&](uint32_t i) { return miniscript_test::MsKeyHash(miniscript_test::MsKeyBytes(ctx.keys.at(i))); });
    // Equal bytes show that each index leads back to the right key, whatever order the decoder met
    // them in.
    EXPECT_EQ(back, script);
}

} // namespace ms_edge_tests
