#ifndef ORRINDEL_CONSENSUS_MERKLE_H
#define ORRINDEL_CONSENSUS_MERKLE_H

#include <uint256.h>

#include <cstdint>
#include <vector>

class CBlock;

/**
 * Merkle trees over 32-byte hashes, hashed as stored: a node is SHA-256(SHA-256(left || right)); a level with an odd
 * count repeats its last node. The root of an empty list is 32 zero bytes, of one hash that hash.
 *
 * Because of the repetition, a list whose last pair at some level is equal has the same root as the list without
 * the repeated tail. When mutated is given it reports whether any level held an equal pair (before padding), which
 * block validation treats as a forged transaction list.
 */
uint256 ComputeMerkleRootMutable(std::vector<uint256> hashes, bool* mutated = nullptr);

/** The root over the txids of the block's transactions. */
uint256 ComputeBlockMerkleRoot(const CBlock& block, bool* mutated = nullptr);

/** The root over 32 zero bytes (for the coinbase) and the wtxids of transactions 1 onwards. The block must hold at
 *  least one transaction. */
uint256 ComputeWitnessMerkleRoot(const CBlock& block, bool* mutated = nullptr);

/**
 * The merkle path of the leaf at position: from the leaf's level upwards, the sibling of each node on its way to
 * the root (the node itself where it pairs with its own copy). Empty for an empty list or a position at or beyond
 * the end. path is cleared first.
 */
void ComputeMerkleBranch(const std::vector<uint256>& leaves, uint32_t position, std::vector<uint256>& path);

/** The path over the block's txids (the mining interface asks for position 0, the coinbase). */
std::vector<uint256> TxMerklePathForIndex(const CBlock& block, uint32_t position);

#endif // ORRINDEL_CONSENSUS_MERKLE_H
