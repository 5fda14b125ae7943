#ifndef ORRINDEL_SIGNET_H
#define ORRINDEL_SIGNET_H

#include <primitives/transaction.h>

#include <array>
#include <optional>

class CBlock;
class CScript;

namespace Consensus {
struct Params;
} // namespace Consensus

/** The four bytes that open the block solution inside the coinbase's witness commitment output. */
inline constexpr std::array<unsigned char, 4> SIGNET_HEADER{0xec, 0xc7, 0xda, 0xa2};

/** The script flags a block solution is verified under. */
extern const uint32_t SIGNET_SOLUTION_VERIFY_FLAGS;

/**
 * The two virtual transactions of a signet block: to_spend pays to the challenge and commits to the block's
 * version, previous hash, signet merkle root and time; to_sign spends it with the block's solution.
 */
class SignetSolutionTxs
{
public:
    SignetSolutionTxs(CMutableTransaction to_spend, CMutableTransaction to_sign)
        : m_to_spend{std::move(to_spend)}, m_to_sign{std::move(to_sign)} {}

    const CTransaction& ToSpend() const { return m_to_spend; }
    const CTransaction& ToSign() const { return m_to_sign; }

private:
    CTransaction m_to_spend;
    CTransaction m_to_sign;
};

/**
 * Builds the pair for block under challenge. Nothing when the block has no transactions, its coinbase has no
 * witness commitment output, or the solution section does not parse exactly. A commitment without a solution
 * section gives a to_sign with an empty script and witness.
 */
std::optional<SignetSolutionTxs> BuildSignetSolutionTxs(const CBlock& block, const CScript& challenge);

/**
 * The block's solution satisfies the network's challenge; the genesis block (by its hash) needs none. Reasons for
 * a failure are logged in the validation category. Pure; any thread.
 */
bool CheckSignetBlockSolution(const CBlock& block, const Consensus::Params& params);

#endif // ORRINDEL_SIGNET_H
