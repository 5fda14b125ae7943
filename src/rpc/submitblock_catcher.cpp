/*
 * Captures the validation state reported for one awaited block, ignoring reports about others.
 */
#include <rpc/submitblock_catcher.h>

#include <primitives/block.h>

void submitblock_StateCatcher::BlockChecked(const CBlock& block, const BlockValidationState& state)
{
    if (GetBlockIdentity(block) != hash) return;
    matched = true;
    captured_state = state;
}
