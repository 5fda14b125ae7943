// Where a block commits to its witness data: the witness commitment output of its coinbase.

#ifndef ORRINDEL_CONSENSUS_WITNESS_COMMITMENT_H
#define ORRINDEL_CONSENSUS_WITNESS_COMMITMENT_H

#include <array>
#include <cstddef>

class CBlock;

/** The first bytes of a witness commitment output's script: OP_RETURN, a push of 36 bytes, and the tag aa21a9ed. */
inline constexpr std::array<unsigned char, 6> WITNESS_COMMITMENT_HEADER{0x6a, 0x24, 0xaa, 0x21, 0xa9, 0xed};
/** The witness commitment output's script is at least this long: OP_RETURN, a 36-byte push, tag and hash. */
inline constexpr size_t MINIMUM_WITNESS_COMMITMENT = 38;
/** GetWitnessCommitmentIndex of a block without one. */
inline constexpr int NO_WITNESS_COMMITMENT = -1;

/**
 * The index of the coinbase output that holds the block's witness commitment: the last whose script is at least 38
 * bytes and begins 6a 24 aa 21 a9 ed. NO_WITNESS_COMMITMENT without transactions or without such an output.
 */
int GetWitnessCommitmentIndex(const CBlock& block);

#endif // ORRINDEL_CONSENSUS_WITNESS_COMMITMENT_H
