/*
 * Compares ComputeMerkleRootMutable, ComputeMerkleBranch and the block-level root functions with a
 * plain reference built here. H, the double SHA-256 of two joined hashes, carries all of it:
 * ReferenceRoot folds whole levels with it, and FoldPath folds one leaf with its branch back up to
 * the root. Random leaves come from generators with fixed seeds, so a failure repeats, while
 * hand-made leaves pin down the mutation flag and the exact content of a path.
 */
#include <consensus/merkle.h>
#include <crypto/sha256.h>
#include <primitives/block.h>

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

uint256 H(const uint256& l, const uint256& r)
{
    uint256 out;
    CSHA256().Write(l.data(), 32).Write(r.data(), 32).Finalize(out.data());
    // Write has taken in the 32 bytes before Finalize overwrites them, so one buffer can be input
    // and output.
    CSHA256().Write(out.data(), 32).Finalize(out.data());
    return out;
}

/** The root as defined, recursively over halves padded to a power of two by repeating the right subtree. */
uint256 ReferenceRoot(std::vector<uint256> level)
{
    if (level.empty()) return uint256{};
    while (level.size() > 1) {
        // Five leaves give levels of 5 (padded to 6), 3 (padded to 4), 2 and 1.
        if (level.size() & 1) level.push_back(level.back());
        std::vector<uint256> next;
        for (size_t i = 0; i < level.size(); i += 2) next.push_back(H(level[i], level[i + 1]));
        level = next;
    }
    return level[0];
}

// Random 32-byte leaves practically never repeat, which the size test relies on when it expects no
// mutation.
std::vector<uint256> Leaves(std::mt19937& rng, size_t n)
{
    std::vector<uint256> v(n);
    for (auto& h : v)
        for (auto& b : h) b = uint8_t(rng());
    return v;
}

uint256 Leaf(uint8_t fill)
{
    uint256 h;
    for (auto& b : h) b = fill;
    return h;
}

TEST(Merkle, RootMatchesTheDefinitionForManySizes)
{
    std::mt19937 rng{1234};
    for (size_t n = 0; n <= 70; ++n) { // enough for the 8-, 4- and 2-way kernels and their remainders
        const std::vector<uint256> leaves = Leaves(rng, n);
        // Starts as true, so a call that leaves the flag untouched fails.
        bool mutated = true;
        EXPECT_EQ(ComputeMerkleRootMutable(leaves, &mutated), ReferenceRoot(leaves)) << n;
        EXPECT_FALSE(mutated) << n;
        EXPECT_EQ(ComputeMerkleRootMutable(leaves), ReferenceRoot(leaves)) << n;
    }
}

TEST(Merkle, MutationFlagReportsEqualPairs)
{
    const uint256 A = Leaf(1), B = Leaf(2), C = Leaf(3);
    struct Case {
        std::vector<uint256> leaves;
        bool mutated;
    };
    // Only hashes that are joined with each other count. In {A, B, C, A, C, A, B, B} level 1 holds
    // H(C, A) at positions 1 and 2, but these belong to different pairs.
    const Case cases[] = {
        {{}, false},
        {{A}, false},
        {{A, B, C}, false},
        {{A, B, C, C}, true},       // same root as (A, B, C)
        {{A, A}, true},
        {{A, B, A}, false},         // level 1 compares H(A, B) with the padding copy only
        {{A, B, C, A, C, A, B, B}, true}, // equal pair at level 0 at the end only
        {{C, A, B, C, C, A, B, C}, true}, // no equal pair below level 2, where both halves match
    };
    for (const Case& c : cases) {
        bool mutated = !c.mutated;
        ComputeMerkleRootMutable(c.leaves, &mutated);
        EXPECT_EQ(mutated, c.mutated) << c.leaves.size();
    }
    EXPECT_EQ(ComputeMerkleRootMutable({A, B, C}), ComputeMerkleRootMutable({A, B, C, C}));
    EXPECT_EQ(ComputeMerkleRootMutable({}), uint256{});
    EXPECT_EQ(ComputeMerkleRootMutable({A}), A);
}

/** Folds a leaf with its path to the root, taking the side from the position bits. */
uint256 FoldPath(uint256 h, uint32_t position, const std::vector<uint256>& path)
{
    for (const uint256& sibling : path) {
        // An odd position is a right child, so its sibling goes left. Position 2 hashes as the
        // left side first, then, shifted to 1, as the right side.
        h = (position & 1) ? H(sibling, h) : H(h, sibling);
        position >>= 1;
    }
    return h;
}

TEST(Merkle, PathsLeadFromEveryLeafToTheRoot)
{
    std::mt19937 rng{77};
    for (size_t n = 1; n <= 40; ++n) {
        const std::vector<uint256> leaves = Leaves(rng, n);
        const uint256 root = ComputeMerkleRootMutable(leaves);
        for (uint32_t pos = 0; pos < n; ++pos) {
            std::vector<uint256> path{Leaf(9)}; // cleared first
            ComputeMerkleBranch(leaves, pos, path);
            EXPECT_EQ(FoldPath(leaves[pos], pos, path), root) << n << " " << pos;
        }
        std::vector<uint256> path{Leaf(9)};
        // Position n is one past the last leaf; the old entry must go even though there is no
        // path.
        ComputeMerkleBranch(leaves, uint32_t(n), path);
        EXPECT_TRUE(path.empty());
    }
    const uint256 L0 = Leaf(1), L1 = Leaf(2), L2 = Leaf(3);
    std::vector<uint256> path;
    ComputeMerkleBranch({L0, L1, L2}, 2, path);
    // Leaf 2 has no neighbour, so its first sibling is its own padding copy.
    EXPECT_EQ(path, (std::vector<uint256>{L2, H(L0, L1)}));
    ComputeMerkleBranch({L0, L1}, 0, path);
    EXPECT_EQ(path, std::vector<uint256>{L1});
    ComputeMerkleBranch({L0}, 0, path);
    EXPECT_TRUE(path.empty());
    ComputeMerkleBranch({}, 0, path);
    EXPECT_TRUE(path.empty());
}

TEST(Merkle, BlockRoots)
{
    CBlock block;
    CMutableTransaction coinbase;
    coinbase.vin.emplace_back(COutPoint{}, CScript(std::vector<uint8_t>{0x02, 0x01}));
    coinbase.vout.emplace_back(1, CScript());
    block.vtx.push_back(MakeTransactionRef(coinbase));
    bool mutated = true;
    EXPECT_EQ(ComputeWitnessMerkleRoot(block, &mutated), uint256{}); // a coinbase alone: 32 zero bytes
    EXPECT_FALSE(mutated);
    EXPECT_EQ(ComputeBlockMerkleRoot(block), block.vtx[0]->GetHash().ToUint256());

    CMutableTransaction spend;
    spend.vin.emplace_back(block.vtx[0]->GetHash(), 0);
    spend.vin[0].scriptWitness.stack = {{0x01}};
    spend.vout.emplace_back(1, CScript());
    block.vtx.push_back(MakeTransactionRef(spend));
    const uint256 txid0 = block.vtx[0]->GetHash().ToUint256(), txid1 = block.vtx[1]->GetHash().ToUint256();
    EXPECT_EQ(ComputeBlockMerkleRoot(block), H(txid0, txid1));
    // The coinbase enters the witness tree as 32 zero bytes, not as its own hash.
    EXPECT_EQ(ComputeWitnessMerkleRoot(block), H(uint256{}, block.vtx[1]->GetWtxid().ToUint256()));
    // Without the witness on spend both ids would be equal, and the roots above could not show
    // which one was hashed.
    EXPECT_NE(block.vtx[1]->GetWtxid().ToUint256(), txid1);
    EXPECT_EQ(TxMerklePathForIndex(block, 0), std::vector<uint256>{txid1});
    // A repeated transaction is a mutation.
    block.vtx.push_back(block.vtx[1]);
    // One copy is not enough: in {coinbase, spend, spend} the third entry meets only its padding.
    // The second copy makes positions 2 and 3 an equal pair.
    block.vtx.push_back(block.vtx[1]);
    ComputeBlockMerkleRoot(block, &mutated);
    EXPECT_TRUE(mutated);
}

} // namespace
