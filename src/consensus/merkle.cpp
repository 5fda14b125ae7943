#include <consensus/merkle.h>

#include <crypto/sha256.h>
#include <primitives/block.h>

#include <cassert>

namespace {
uint256 HashPair(const uint256& left, const uint256& right)
{
    uint256 out;
    CSHA256().Write(left.data(), 32).Write(right.data(), 32).Finalize(out.data());
    CSHA256().Write(out.data(), 32).Finalize(out.data());
    return out;
}

std::vector<uint256> Txids(const CBlock& block)
{
    std::vector<uint256> leaves;
    leaves.reserve(block.vtx.size());
    for (const CTransactionRef& tx : block.vtx) leaves.push_back(tx->GetHash().ToUint256());
    return leaves;
}
} // namespace

static_assert(sizeof(uint256) == 32, "a level is hashed as consecutive 64-byte pairs of nodes");

uint256 ComputeMerkleRootMutable(std::vector<uint256> hashes, bool* mutated)
{
    bool mutation = false;
    while (hashes.size() > 1) {
        if (mutated) {
            for (size_t pos = 0; pos + 1 < hashes.size(); pos += 2) {
                if (hashes[pos] == hashes[pos + 1]) {
                    mutation = true;
                    break;
                }
            }
        }
        if (hashes.size() & 1) hashes.push_back(hashes.back());
        // The whole level in one call, so the multi-way kernels can take several pairs at once.
        DoubleSHA256Of64ByteBlocks(hashes[0].data(), hashes[0].data(), hashes.size() / 2);
        hashes.resize(hashes.size() / 2);
    }
    if (mutated) *mutated = mutation;
    if (hashes.empty()) return uint256{};
    return hashes[0];
}

uint256 ComputeBlockMerkleRoot(const CBlock& block, bool* mutated)
{
    return ComputeMerkleRootMutable(Txids(block), mutated);
}

uint256 ComputeWitnessMerkleRoot(const CBlock& block, bool* mutated)
{
    assert(!block.vtx.empty());
    std::vector<uint256> leaves;
    leaves.reserve(block.vtx.size());
    leaves.emplace_back(); // the coinbase's wtxid cannot commit to itself
    for (size_t i = 1; i < block.vtx.size(); ++i) leaves.push_back(block.vtx[i]->GetWtxid().ToUint256());
    return ComputeMerkleRootMutable(std::move(leaves), mutated);
}

void ComputeMerkleBranch(const std::vector<uint256>& leaves, uint32_t position, std::vector<uint256>& path)
{
    path.clear();
    if (position >= leaves.size()) return;
    // inner[level] holds the root of the last complete subtree of 2^level leaves not yet paired on the right.
    uint256 inner[32];
    int matchlevel = -1;
    uint32_t count = 0;
    // Pairs h with the stored left subtrees while bit level of count is clear, recording the path on the way.
    auto climb = [&](uint256& h, int& level, bool& matchh) {
        for (; !(count & (uint32_t{1} << level)); ++level) {
            if (matchh) {
                path.push_back(inner[level]);
            } else if (matchlevel == level) {
                path.push_back(h);
                matchh = true;
            }
            h = HashPair(inner[level], h);
        }
    };
    for (const uint256& leaf : leaves) {
        uint256 h = leaf;
        bool matchh = count == position;
        ++count;
        int level = 0;
        climb(h, level, matchh);
        inner[level] = h;
        if (matchh) matchlevel = level;
    }
    // Complete the tree: each incomplete subtree on the right pairs with its own copy.
    int level = 0;
    while (!(count & (uint32_t{1} << level))) ++level;
    uint256 h = inner[level];
    bool matchh = matchlevel == level;
    while (count != (uint32_t{1} << level)) {
        if (matchh) path.push_back(h);
        h = HashPair(h, h);
        count += uint32_t{1} << level;
        ++level;
        climb(h, level, matchh);
    }
}

std::vector<uint256> TxMerklePathForIndex(const CBlock& block, uint32_t position)
{
    std::vector<uint256> path;
    ComputeMerkleBranch(Txids(block), position, path);
    return path;
}
