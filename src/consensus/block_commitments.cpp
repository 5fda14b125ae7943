/*
 * Compares a block's transactions with the commitments in its header and coinbase, reporting each
 * mismatch as BLOCK_MUTATED. CheckBlockCommitments tests the merkle root first, because the
 * witness commitment is read from the coinbase, which that root covers. IsBlockMutated runs the
 * same path for callers that need only a yes or no. Two flags on the block remember passed checks,
 * so transactions changed after a pass would still be answered from the flags.
 */
#include <consensus/block_commitments.h>

#include <consensus/merkle.h>
#include <consensus/tx_verify.h>
#include <consensus/validation.h>
#include <consensus/witness_commitment.h>
#include <hash.h>
#include <logging.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <serialize.h>

#include <algorithm>
#include <vector>

uint256 WitnessCommitmentHash(const uint256& root, std::span<const unsigned char> reserved_value)
{
    return Hash(std::span<const std::byte>{std::as_bytes(std::span{root})},
                std::span<const std::byte>{std::as_bytes(reserved_value)});
}

bool CheckBlockMerkleRoot(const CBlock& block, BlockValidationState& state)
{
    if (block.m_checked_merkle_root) return true;

    const uint64_t expected_count = block.is_v2 ? block.vtx.size() : 0;
    // Without is_v2 the header's count must be zero however long the list is; with it, the count
    // must equal the list's length.
    if (uint64_t{block.txcount} != expected_count) {
        return state.MarkInvalid(BlockValidationResult::BLOCK_MUTATED, "bad-txnlist-size",
                                 "Transaction list size doesn't match header");
    }
    bool mutated = false;
    const uint256 root = ComputeBlockMerkleRoot(block, &mutated);
    // The root is compared before the duplication flag is looked at, so a block with both faults
    // reports the root mismatch.
    if (root != block.hashMerkleRoot) {
        return state.MarkInvalid(BlockValidationResult::BLOCK_MUTATED, "bad-txnmrklroot", "hashMerkleRoot mismatch");
    }
    // A repeated transaction can leave the root unchanged; such a list is a forgery of the real one.
    if (mutated) {
        return state.MarkInvalid(BlockValidationResult::BLOCK_MUTATED, "bad-txns-duplicate", "duplicate transaction");
    }
    block.m_checked_merkle_root = true;
    return true;
}

bool CheckWitnessMalleation(const CBlock& block, bool expect_witness_commitment, BlockValidationState& state)
{
    if (expect_witness_commitment) {
        // The empty test also keeps the vtx[0] access below in bounds; an empty list passes
        // without setting the flag.
        if (block.m_checked_witness_commitment || block.vtx.empty()) return true;

        const int commitment_index = GetWitnessCommitmentIndex(block);
        if (commitment_index != NO_WITNESS_COMMITMENT) {
            const CTransaction& coinbase = *block.vtx[0];
            const std::vector<std::vector<unsigned char>>* stack =
                coinbase.vin.empty() ? nullptr : &coinbase.vin[0].scriptWitness.stack;
            // The null test comes first because a coinbase without inputs has no stack to look at.
            // After it, exactly one element is required before that element is read.
            if (stack == nullptr || stack->size() != 1 || !IsNullWitnessReservedValue((*stack)[0])) {
                return state.MarkInvalid(BlockValidationResult::BLOCK_MUTATED, "bad-witness-nonce-size",
                                         "CheckWitnessMalleation : invalid witness reserved value size");
            }
            const uint256 root = ComputeWitnessMerkleRoot(block);
            const uint256 commitment = WitnessCommitmentHash(root, (*stack)[0]);
            const CScript& script = coinbase.vout[size_t(commitment_index)].scriptPubKey;
            // The 32 hash bytes are read from offset 6, so the script must hold at least 38 bytes;
            // this line relies on GetWitnessCommitmentIndex choosing such an output.
            if (!std::equal(commitment.begin(), commitment.end(), script.begin() + 6)) {
                return state.MarkInvalid(BlockValidationResult::BLOCK_MUTATED, "bad-witness-merkle-match",
                                         "CheckWitnessMalleation : witness merkle commitment mismatch");
            }
            // Set only after a commitment was found and matched; a pass through the witness scan
            // below is not remembered.
            block.m_checked_witness_commitment = true;
            return true;
        }
    }

    // Without a commitment, witness data could be swapped without changing the block's identity.
    for (const CTransactionRef& tx : block.vtx) {
        if (tx->HasWitness()) {
            return state.MarkInvalid(BlockValidationResult::BLOCK_MUTATED, "unexpected-witness",
                                     "CheckWitnessMalleation : unexpected witness data found");
        }
    }
    return true;
}

bool CheckBlockCommitments(const CBlock& block, bool check_witness_root, BlockValidationState& state)
{
    if (!CheckBlockMerkleRoot(block, state)) return false;
    if (block.vtx.empty()) return true;

    // With no coinbase there is nowhere to look for a commitment, so the witness check is skipped
    // whatever check_witness_root says.
    if (!block.vtx[0]->IsCoinBase()) {
        // A 64-byte transaction can pass for an inner node of the merkle tree; without a coinbase in front of it
        // the list could be such a forgery.
        const bool inner_node_like{std::any_of(block.vtx.begin(), block.vtx.end(), [](const CTransactionRef& tx) {
            // An inner node hashes two 32-byte children, 64 bytes in all. The size is taken
            // without witness data because the transaction's identity does not cover it.
            return GetSerializedSize(*tx, TX_PARAMS_NO_WITNESS) == 64;
        })};
        if (inner_node_like) {
            return state.MarkInvalid(BlockValidationResult::BLOCK_MUTATED, "bad-txns-64byte",
                                     "64-byte transaction in a block without a coinbase");
        }
        return true;
    }
    return CheckWitnessMalleation(block, check_witness_root, state);
}

bool IsBlockMutated(const CBlock& block, bool check_witness_root)
{
    // The state is local, so the reason for a failure goes no further than the debug log.
    BlockValidationState state;
    if (CheckBlockCommitments(block, check_witness_root, state)) return false;
    LogDebug(VNLog::VALIDATION, "Block mutated: %s\n", state.ToString());
    return true;
}
