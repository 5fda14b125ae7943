/*
 * Builds and checks merkle proofs. The PartialMerkleTree constructor hashes the leaves up to the
 * root, and Build walks down from there, writing one flag per visited node and the hashes that a
 * checker cannot compute. Walk reads the two lists back in the same depth-first order to recompute
 * the root, so a change to the order in one of them must be made in the other too. The
 * FilteredBlock constructor decides which transactions of a block are marked and hands the marks
 * to one tree or, for a witness proof, to up to two.
 */
#include <merkleblock.h>

#include <consensus/flex_weight.h>
#include <consensus/witness_commitment.h>
#include <crypto/sha256.h>
#include <hash.h>

#include <algorithm>

namespace merkleblock_detail {

/** The inner-node hash: double SHA-256 of the left and the right child's 32 bytes. */
uint256 HashPair(const uint256& left, const uint256& right)
{
    return Hash(std::span<const uint8_t>{left.begin(), left.end()}, std::span<const uint8_t>{right.begin(), right.end()});
}

} // namespace merkleblock_detail

std::vector<unsigned char> PackBitsToBytes(const std::vector<bool>& bits)
{
    std::vector<unsigned char> bytes((bits.size() + 7) / 8, 0);
    // Flag i goes to byte i / 8 at bit i % 8: of ten flags, the last (i = 9) lands in byte 1 with
    // the value 2.
    for (size_t i = 0; i < bits.size(); ++i) bytes[i / 8] |= uint8_t(bits[i]) << (i % 8);
    return bytes;
}

std::vector<bool> UnpackBytesToBits(const std::vector<unsigned char>& bytes)
{
    std::vector<bool> bits(bytes.size() * 8);
    for (size_t i = 0; i < bits.size(); ++i) bits[i] = (bytes[i / 8] >> (i % 8)) & 1;
    return bits;
}

// Climbs until a level has a single node. Five leaves give the widths 5, 3, 2, 1 and so height 3;
// one leaf gives 0.
int PartialMerkleTree::Height() const
{
    int height = 0;
    while (Width(height) > 1) ++height;
    return height;
}

// Writes a node's flag, then either its hash or its children. With five leaves and only the last
// one marked, the flags are 1, 0, 1, 1, 1 and the two hashes are the node over the first four
// leaves and the marked leaf.
void PartialMerkleTree::Build(int height, uint32_t pos, const std::vector<std::vector<uint256>>& levels,
                              const std::vector<bool>& matches)
{
    bool parent_of_match = false;
    // The last node of a level may cover fewer leaves than its height allows, so the range is cut
    // at tx_count, which is also the end of matches.
    const uint64_t end = std::min<uint64_t>(uint64_t{pos + 1} << height, tx_count);
    for (uint64_t p = uint64_t{pos} << height; p < end && !parent_of_match; ++p) parent_of_match = matches[p];
    bits.push_back(parent_of_match);
    if (height == 0 || !parent_of_match) {
        hashes.push_back(levels[size_t(height)][pos]);
        return;
    }
    Build(height - 1, pos * 2, levels, matches);
    if (pos * 2 + 1 < Width(height - 1)) Build(height - 1, pos * 2 + 1, levels, matches);
}

PartialMerkleTree::PartialMerkleTree(const std::vector<uint256>& leaves, const std::vector<bool>& matches)
    : tx_count{uint32_t(leaves.size())}, bad{false}
{
    Assert(leaves.size() == matches.size());
    if (leaves.empty()) return;
    // Every node's hash, level by level: each level is one batch of 64-byte pairs (a missing right child repeats
    // the left one), which the SHA-256 kernels hash several at a time.
    std::vector<std::vector<uint256>> levels{leaves};
    std::vector<unsigned char> pairs;
    while (levels.back().size() > 1) {
        const std::vector<uint256>& lower = levels.back();
        const size_t width = (lower.size() + 1) / 2;
        pairs.resize(64 * width);
        for (size_t p = 0; p < width; ++p) {
            const uint256& left = lower[2 * p];
            const uint256& right = 2 * p + 1 < lower.size() ? lower[2 * p + 1] : left;
            std::copy(left.begin(), left.end(), pairs.begin() + 64 * p);
            std::copy(right.begin(), right.end(), pairs.begin() + 64 * p + 32);
        }
        std::vector<uint256> upper(width);
        static_assert(sizeof(uint256) == 32);
        // The digests go straight into the storage of upper, which the size check above shows to
        // be a gapless run of 32-byte entries.
        DoubleSHA256Of64ByteBlocks(reinterpret_cast<unsigned char*>(upper.data()), pairs.data(), width);
        levels.push_back(std::move(upper));
    }
    Build(Height(), 0, levels, matches);
}

// The counterpart of Build. A shortage of flags or hashes sets bad and yields zeros while the
// outer calls carry on, so the result means nothing until bad has been looked at.
uint256 PartialMerkleTree::Walk(int height, uint32_t pos, size_t& bits_used, size_t& hashes_used,
                                std::vector<uint256>& matched, std::vector<uint32_t>& positions)
{
    if (bits_used >= bits.size()) {
        bad = true;
        return uint256{};
    }
    const bool parent_of_match = bits[bits_used++];
    if (height == 0 || !parent_of_match) {
        if (hashes_used >= hashes.size()) {
            bad = true;
            return uint256{};
        }
        const uint256& hash = hashes[hashes_used++];
        if (height == 0 && parent_of_match) {
            matched.push_back(hash);
            positions.push_back(pos);
        }
        return hash;
    }
    const uint256 left = Walk(height - 1, pos * 2, bits_used, hashes_used, matched, positions);
    // Without a right child the left hash is used twice, as in the constructor; this legitimate
    // repetition is kept out of the equality check below.
    uint256 right = left;
    if (pos * 2 + 1 < Width(height - 1)) {
        right = Walk(height - 1, pos * 2 + 1, bits_used, hashes_used, matched, positions);
        // Equal siblings would let a tree of another shape prove the same root.
        if (right == left) bad = true;
    }
    return merkleblock_detail::HashPair(left, right);
}

uint256 PartialMerkleTree::ExtractMatchedTxids(std::vector<uint256>& matched, std::vector<uint32_t>& positions)
{
    matched.clear();
    if (tx_count == 0) return uint256{};
    if (tx_count > FlexLimits::FromCap(CurrentFlexCapCeiling()).max_block_txs) return uint256{};
    // Build writes at most one hash per leaf and one flag for each hash, so lists outside these
    // bounds cannot be a proof.
    if (hashes.size() > tx_count) return uint256{};
    if (bits.size() < hashes.size()) return uint256{};
    size_t bits_used = 0;
    size_t hashes_used = 0;
    const uint256 root = Walk(Height(), 0, bits_used, hashes_used, matched, positions);
    // Nothing here clears bad: a tree that failed once keeps failing until it is read or built
    // anew.
    if (bad) return uint256{};
    // Flags arrive as whole bytes, so unused ones are accepted within the last byte: a walk that
    // used 5 flags fits a list of 8 but not one of 16.
    if ((bits_used + 7) / 8 != (bits.size() + 7) / 8) return uint256{};
    if (hashes_used != hashes.size()) return uint256{};
    return root;
}

FilteredBlock::FilteredBlock(const CBlock& block, TxBloomFilter* filter, const std::set<Txid>* txids,
                             bool witness_proof)
    : header{block.GetBlockHeader()}
{
    std::vector<bool> marks;
    std::vector<uint256> leaves;
    std::vector<uint256> witness_leaves;
    marks.reserve(block.vtx.size());
    leaves.reserve(block.vtx.size());
    for (uint32_t i = 0; i < block.vtx.size(); ++i) {
        const CTransaction& tx = *block.vtx[i];
        const Txid& txid = tx.GetHash();
        // A hit in the set skips the filter, which is then neither extended by this transaction
        // nor the reason for an entry in matched.
        if (txids && txids->contains(txid)) {
            marks.push_back(true);
        } else if (filter && filter->MatchAndUpdate(tx)) {
            marks.push_back(true);
            matched.emplace_back(i, txid);
        } else {
            marks.push_back(false);
        }
        leaves.push_back(txid.ToUint256());
        // The commitment sits in the coinbase itself, so the coinbase's own witness hash cannot be
        // part of it and counts as zero.
        if (witness_proof) witness_leaves.push_back(i == 0 ? uint256{} : tx.GetWtxid().ToUint256());
    }
    if (!witness_proof) {
        txn = PartialMerkleTree{leaves, marks};
        return;
    }
    Assert(!block.vtx.empty());
    // Must be read before the marks are rewritten below, where the coinbase is marked in any case.
    gentx_matched = marks[0];
    m_gentx = block.vtx[0];
    if (GetWitnessCommitmentIndex(block) != NO_WITNESS_COMMITMENT) {
        witness_txn = PartialMerkleTree{witness_leaves, marks};
        std::fill(marks.begin(), marks.end(), false);
    }
    marks[0] = true;
    txn = PartialMerkleTree{leaves, marks};
}
