/*
 * Checks that a Taproot script tree built leaf by leaf yields the right output key, Merkle root
 * and control blocks, and that the tree can be rebuilt from that spend data. The usual path is
 * AddLeaf in depth-first order, a check of IsComplete, FinalizeWithInternalKey, and then SpendInfo
 * or OutputKey. InferTaprootTree runs the other way and returns leaves that can be fed to AddLeaf
 * again. The last test runs the whole circle on the BIP 341 wallet vectors.
 */
#include "keys_test_util.h"

#include <crypto/hex_base.h>
#include <json/json_value.h>
#include <script/interpreter.h>
#include <script/taprootbuilder.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace {

using keys_test::Hex;

XOnlyPublicKey SomeKey()
{
    // The x coordinate of the generator: a valid x-only key.
    return XOnlyPublicKey{Hex("79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798")};
}

std::vector<unsigned char> LeafScript(unsigned char n) { return {n, 0x75, 0x51}; }

TEST(TaprootBuilder, ValidDepthsTable)
{
    // Depths come in depth-first order, and two nodes at depth d fold into one at d - 1 until a
    // single node is left at 0. For {1, 2, 2} the pair of 2s becomes a 1, which joins the waiting
    // 1. {2, 1, 2} fails because a 1 arrives while a 2 still lacks its sibling, and {8, 8} folds
    // to a lone 7.
    const std::pair<std::vector<int>, bool> cases[]{
        {{}, true},          {{0}, true},        {{1, 1}, true},    {{1}, false},
        {{0, 0}, false},     {{1, 2, 2}, true},  {{2, 2, 1}, true}, {{2, 1, 2}, false},
        {{8, 8}, false},     {{-1}, false},      {{7, 7, 6, 5, 4, 3, 2, 1}, true},
    };
    for (const auto& [depths, ok] : cases) {
        EXPECT_EQ(TaprootBuilder::ValidDepths(depths), ok) << ::testing::PrintToString(depths);
    }
}

TEST(TaprootBuilder, LaterRightSiblingComesFirst)
{
    TaprootBuilder builder;
    builder.AddLeaf(1, LeafScript(1), 0xc0).AddLeaf(1, LeafScript(2), 0xc0);
    ASSERT_TRUE(builder.IsComplete());
    builder.FinalizeWithInternalKey(SomeKey());
    const auto tuples = builder.LeafTuples();
    ASSERT_EQ(tuples.size(), 2U);
    // The second leaf is placed before the sibling that was waiting for it. The root does not
    // depend on this, since BIP 341 sorts the two hashes before hashing a branch, but callers that
    // list leaves see it.
    EXPECT_EQ(std::get<2>(tuples[0]), LeafScript(2));
    EXPECT_EQ(std::get<2>(tuples[1]), LeafScript(1));
    EXPECT_EQ(std::get<0>(tuples[0]), 1);
    EXPECT_EQ(std::get<0>(tuples[1]), 1);
}

TEST(TaprootBuilder, ShapesAndKeyOnly)
{
    TaprootBuilder two_roots;
    two_roots.AddLeaf(0, LeafScript(1), 0xc0).AddLeaf(0, LeafScript(2), 0xc0);
    EXPECT_FALSE(two_roots.IsComplete());

    TaprootBuilder one;
    one.AddLeaf(0, LeafScript(1), 0xc0);
    ASSERT_TRUE(one.IsComplete());
    one.FinalizeWithInternalKey(SomeKey());
    EXPECT_EQ(one.SpendInfo().merkle_root, ComputeTapleafHash(0xc0, LeafScript(1)));

    TaprootBuilder none;
    ASSERT_TRUE(none.IsComplete());
    none.FinalizeWithInternalKey(SomeKey());
    EXPECT_EQ(none.OutputKey(), SomeKey().ApplyTapTweak(nullptr)->first);
    const TaprootSpendInfo spend = none.SpendInfo();
    EXPECT_TRUE(spend.merkle_root.IsNull());
    EXPECT_TRUE(spend.scripts.empty());
    EXPECT_TRUE(none.LeafTuples().empty());
}

TEST(TaprootBuilder, ControlBlocks)
{
    TaprootBuilder builder;
    builder.AddLeaf(1, LeafScript(1), 0xc0).AddLeaf(2, LeafScript(2), 0xc0).AddLeaf(2, LeafScript(3), 0xc0);
    ASSERT_TRUE(builder.IsComplete());
    builder.FinalizeWithInternalKey(SomeKey());
    const TaprootSpendInfo spend = builder.SpendInfo();
    ASSERT_EQ(spend.scripts.size(), 3U);
    for (const auto& [leaf, controls] : spend.scripts) {
        ASSERT_EQ(controls.size(), 1U);
        const auto& control = *controls.begin();
        // A control block is 33 bytes, one for version and parity plus the 32-byte internal key,
        // followed by one 32-byte sibling hash per level. Leaf 1 sits at depth 1 and gets 65
        // bytes, the others 97.
        const size_t depth = leaf.first == LeafScript(1) ? 1 : 2;
        EXPECT_EQ(control.size(), 33 + 32 * depth);
        EXPECT_TRUE(control[0] == 0xc0 || control[0] == 0xc1);
        EXPECT_EQ(ComputeTaprootRootFromControl(control, ComputeTapleafHash(0xc0, leaf.first)), spend.merkle_root);
    }
}

TEST(TaprootSpendInfo, MergeKeepsBothControlBlocks)
{
    TaprootSpendInfo a;
    TaprootSpendInfo b;
    const std::vector<unsigned char> short_block(33, 0xc0);
    const std::vector<unsigned char> long_block(65, 0xc0);
    a.scripts[{LeafScript(1), 0xc0}].insert(long_block);
    b.scripts[{LeafScript(1), 0xc0}].insert(short_block);
    b.scripts[{LeafScript(1), 0xc0}].insert(long_block);
    b.internal_key = SomeKey();
    // Merge moves blocks out of b: the 33-byte one goes to a, while the 65-byte one is in both
    // sets and stays. a has no internal key yet and adopts the one from b.
    a.Merge(b);
    const auto& set = a.scripts.at({LeafScript(1), 0xc0});
    ASSERT_EQ(set.size(), 2U);
    EXPECT_EQ(*set.begin(), short_block) << "shortest first";
    EXPECT_EQ(a.internal_key, SomeKey());
    EXPECT_EQ(b.scripts.at({LeafScript(1), 0xc0}).size(), 1U) << "what was already present stays in the other";
}

TEST(InferTaprootTree, RebuildsTheLeaves)
{
    TaprootBuilder builder;
    builder.AddLeaf(1, LeafScript(1), 0xc0).AddLeaf(2, LeafScript(2), 0xc0).AddLeaf(2, LeafScript(3), 0xc0);
    builder.FinalizeWithInternalKey(SomeKey());
    const TaprootSpendInfo spend = builder.SpendInfo();
    const auto leaves = InferTaprootTree(spend, builder.OutputKey());
    ASSERT_TRUE(leaves.has_value());
    ASSERT_EQ(leaves->size(), 3U);
    std::map<std::vector<unsigned char>, int> depth_of;
    for (const auto& [depth, script, version] : *leaves) {
        depth_of[script] = depth;
        EXPECT_EQ(version, 0xc0);
    }
    EXPECT_EQ(depth_of.at(LeafScript(1)), 1);
    EXPECT_EQ(depth_of.at(LeafScript(2)), 2);
    EXPECT_EQ(depth_of.at(LeafScript(3)), 2);
    EXPECT_EQ(std::get<1>(leaves->front()), spend.scripts.begin()->first.first) << "starts with the first script";

    EXPECT_FALSE(InferTaprootTree(spend, SomeKey()).has_value()) << "another output key";

    TaprootSpendInfo key_only;
    key_only.internal_key = SomeKey();
    // Key-only spending is a success with no leaves, which callers must tell apart from the empty
    // optional of a failure.
    const auto empty = InferTaprootTree(key_only, SomeKey().ApplyTapTweak(nullptr)->first);
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());

    TaprootSpendInfo incomplete = spend;
    // The remaining control blocks still name the hash of the removed leaf, and no known script
    // accounts for it, so the tree is refused as a whole.
    incomplete.scripts.erase(incomplete.scripts.begin());
    EXPECT_FALSE(InferTaprootTree(incomplete, builder.OutputKey()).has_value());
}

TEST(InferTaprootTree, RefusesDepthEight)
{
    TaprootBuilder builder;
    // One leaf at each depth from 1 to 7 and two at 8: the pair folds to 7, meets the leaf waiting
    // there, and so on up to the root. The builder accepts this tree, inference does not.
    builder.AddLeaf(1, LeafScript(0), 0xc0);
    for (int depth = 2; depth <= 8; ++depth) builder.AddLeaf(depth, LeafScript(static_cast<unsigned char>(depth)), 0xc0);
    builder.AddLeaf(8, LeafScript(9), 0xc0);
    ASSERT_TRUE(builder.IsComplete());
    builder.FinalizeWithInternalKey(SomeKey());
    EXPECT_FALSE(InferTaprootTree(builder.SpendInfo(), builder.OutputKey()).has_value());
}

TEST(InferTaprootTree, IdenticalSubtreesAreListedTwice)
{
    TaprootBuilder builder;
    // Both leaves have the same hash, so their control blocks are equal too and the spend data
    // holds one entry for two places. Inference has to use that entry for both sides of the
    // branch.
    builder.AddLeaf(1, LeafScript(1), 0xc0).AddLeaf(1, LeafScript(1), 0xc0);
    ASSERT_TRUE(builder.IsComplete());
    builder.FinalizeWithInternalKey(SomeKey());
    const auto leaves = InferTaprootTree(builder.SpendInfo(), builder.OutputKey());
    ASSERT_TRUE(leaves.has_value());
    ASSERT_EQ(leaves->size(), 2U);
    EXPECT_EQ(std::get<1>((*leaves)[0]), LeafScript(1));
    EXPECT_EQ(std::get<1>((*leaves)[1]), LeafScript(1));
}

/** Depth-first leaves (depth, id, script, version) of a BIP 341 vector's script tree. */
void CollectLeaves(const JsonValue& node, int depth, std::vector<std::tuple<int, int, std::vector<unsigned char>, int>>& out)
{
    // An array is a branch, so its members lie one level deeper: [A, [B, C]] gives 1, 2, 2, in the
    // order AddLeaf needs.
    if (node.IsArray()) {
        for (size_t i = 0; i < node.Size(); ++i) CollectLeaves(node[i], depth + 1, out);
        return;
    }
    out.emplace_back(depth, node["id"].AsInt<int>(), Hex(node["script"].get_str()), node["leafVersion"].AsInt<int>());
}

TEST(TaprootBuilder, Bip341WalletVectors)
{
    JsonValue root;
    ASSERT_TRUE(root.ParseJson(keys_test::ReadTestData("bip-0341-wallet-test-vectors.json")));
    const JsonValue& vectors = root["scriptPubKey"];
    ASSERT_GE(vectors.Size(), 7U);
    for (size_t v = 0; v < vectors.Size(); ++v) {
        const JsonValue& given = vectors[v]["given"];
        const JsonValue& expected = vectors[v]["expected"];
        const XOnlyPublicKey internal{Hex(given["internalPubkey"].get_str())};
        std::vector<std::tuple<int, int, std::vector<unsigned char>, int>> leaves;
        if (!given["scriptTree"].IsNull()) CollectLeaves(given["scriptTree"], 0, leaves);

        TaprootBuilder builder;
        for (const auto& [depth, id, script, version] : leaves) builder.AddLeaf(depth, script, version);
        ASSERT_TRUE(builder.IsComplete()) << v;
        builder.FinalizeWithInternalKey(internal);
        const std::string spk = expected["scriptPubKey"].get_str();
        // The script is 5120 followed by the output key, so dropping four hex digits leaves the 32
        // bytes to compare.
        EXPECT_EQ(EncodeHex(std::span{builder.OutputKey().begin(), 32}), spk.substr(4)) << v;

        const TaprootSpendInfo spend = builder.SpendInfo();
        for (const auto& [depth, id, script, version] : leaves) {
            const auto& blocks = spend.scripts.at({script, version});
            const std::string want = expected["scriptPathControlBlocks"][static_cast<size_t>(id)].get_str();
            EXPECT_TRUE(blocks.contains(Hex(want))) << v << " leaf " << id;
        }

        // The tree comes back from the spend data alone.
        const auto inferred = InferTaprootTree(spend, builder.OutputKey());
        ASSERT_TRUE(inferred.has_value()) << v;
        EXPECT_EQ(inferred->size(), leaves.size()) << v;
        TaprootBuilder rebuilt;
        for (const auto& [depth, script, version] : *inferred) rebuilt.AddLeaf(depth, script, version);
        ASSERT_TRUE(rebuilt.IsComplete()) << v;
        rebuilt.FinalizeWithInternalKey(internal);
        EXPECT_EQ(rebuilt.OutputKey(), builder.OutputKey()) << v;
        EXPECT_EQ(rebuilt.SpendInfo().scripts, spend.scripts) << v;
    }
}

} // namespace
