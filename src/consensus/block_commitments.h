// What a block's header commits to of its transactions: the merkle root of their identities and, through the
// coinbase, the witness merkle root. A block whose transactions do not match is mutated: damaged in transit or on
// disk, and no judgement of the block its header names.

#ifndef ORRINDEL_CONSENSUS_BLOCK_COMMITMENTS_H
#define ORRINDEL_CONSENSUS_BLOCK_COMMITMENTS_H

#include <uint256.h>

#include <span>

class BlockValidationState;
class CBlock;

/** The double SHA-256 of a witness merkle root followed by a 32-byte reserved value. */
uint256 WitnessCommitmentHash(const uint256& root, std::span<const unsigned char> reserved_value);

/** The header's transaction count and merkle root match the transactions, and no subtree is duplicated. */
bool CheckBlockMerkleRoot(const CBlock& block, BlockValidationState& state);

/**
 * With expect_witness_commitment, a commitment found in the coinbase must match the witness data (with a zero
 * reserved value); without a commitment, or when none is expected, no transaction may carry witness data.
 */
bool CheckWitnessMalleation(const CBlock& block, bool expect_witness_commitment, BlockValidationState& state);

/** The block's data do not match what its header commits to (for a peer's block, a sign of damage in transit). */
bool IsBlockMutated(const CBlock& block, bool check_witness_root);

/** IsBlockMutated with the reason: false, with a BLOCK_MUTATED failure in state, when the block's data do not match
 *  what its header commits to. A check that passed is remembered on the block. */
bool CheckBlockCommitments(const CBlock& block, bool check_witness_root, BlockValidationState& state);

#endif // ORRINDEL_CONSENSUS_BLOCK_COMMITMENTS_H
