#ifndef ORRINDEL_VALIDATION_INTERNAL_H
#define ORRINDEL_VALIDATION_INTERNAL_H

// What the chain-validation units (validation*.cpp) share among themselves; not part of validation's interface.

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

class BlockValidationState;
class CBlockIndex;
class CTxIn;
struct ChainCheckContext;
struct HeaderCheckShortcuts;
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

/** What the contextual header checks read of a header's parent: its height and time, and its entry for the rules
 *  that walk the chain, when the entry exists (a header whose parent was made beside it in the same batch). */
struct HeaderParent {
    int32_t height;
    int64_t time;
    const CBlockIndex* entry;
};

enum class HeaderCheckOutcome {
    PASSED,
    FAILED,      // state tells why
    NEEDS_ENTRY, // a rule that applies needs the parent's entry, which was not given
};

/** ContextualCheckBlockHeader against `parent` (`identity`: the header's GetBlockIdentity, when known). Without the
 *  parent's entry, the bits rule must be known to hold and the median past time must be given; the software expiry's
 *  lookback and mandatory signalling, when they apply, give NEEDS_ENTRY. */
HeaderCheckOutcome ContextualCheckHeaderOn(const CBlockHeader& header, const uint256* identity,
                                           BlockValidationState& state, const ChainCheckContext& ctx,
                                           const HeaderParent& parent, const HeaderCheckShortcuts& known);

//! The figures of the bench log lines: a phase in milliseconds, a running total in seconds, and that total per block.
inline double Millis(std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); }
inline double Seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }
inline double PerBlock(std::chrono::nanoseconds total, int64_t blocks)
{
    return blocks > 0 ? Millis(total) / double(blocks) : 0;
}

} // namespace validation_internal

#endif // ORRINDEL_VALIDATION_INTERNAL_H
