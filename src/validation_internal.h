#ifndef ORRINDEL_VALIDATION_INTERNAL_H
#define ORRINDEL_VALIDATION_INTERNAL_H

// What the chain-validation units (validation*.cpp) share among themselves; not part of validation's interface.

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

class BlockValidationState;
class CTxIn;
class CBlockHeader;
class uint256;
namespace Consensus {
struct Params;
}

namespace validation_internal {

/** Adds the key of `input`'s witness if it has the form of an ML-DSA spend's, for hashing key identifiers ahead. */
void AppendMlDsaKeyCandidate(const CTxIn& input, std::vector<std::span<const uint8_t>>& keys);

/** CheckBlockHeader with the header's identity when the caller has it (null: computed only where needed). */
bool CheckBlockHeaderOf(const CBlockHeader& header, const uint256* identity, BlockValidationState& state,
                        const Consensus::Params& params, bool check_pow);

//! The figures of the bench log lines: a phase in milliseconds, a running total in seconds, and that total per block.
inline double Millis(std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); }
inline double Seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }
inline double PerBlock(std::chrono::nanoseconds total, int64_t blocks)
{
    return blocks > 0 ? Millis(total) / double(blocks) : 0;
}

} // namespace validation_internal

#endif // ORRINDEL_VALIDATION_INTERNAL_H
