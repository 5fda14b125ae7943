#ifndef ORRINDEL_RPC_SUBMITBLOCK_CATCHER_H
#define ORRINDEL_RPC_SUBMITBLOCK_CATCHER_H

#include <consensus/validation.h>
#include <uint256.h>
#include <validationinterface.h>

class CBlock;

/**
 * Records the check verdict of one block for the command that submitted it. Registered (as a shared object) with
 * the validation signals around the hand-over of the block; read only after it is unregistered, so it takes no
 * lock. Blocks are matched by their identity hash (GetBlockIdentity), the hash by which their proof-of-work kind
 * identifies them, not by the plain header hash.
 */
class submitblock_StateCatcher final : public CValidationInterface
{
public:
    uint256 hash;
    bool matched{false};
    BlockValidationState captured_state;

    explicit submitblock_StateCatcher(const uint256& hash_in) : hash{hash_in} {}

    /** For the awaited block: sets matched and keeps a copy of the state (a later notification replaces it). */
    void BlockChecked(const CBlock& block, const BlockValidationState& state) override;
};

#endif // ORRINDEL_RPC_SUBMITBLOCK_CATCHER_H
