#ifndef ORRINDEL_TEST_CONSENSUS_WORK_PARAMS_H
#define ORRINDEL_TEST_CONSENSUS_WORK_PARAMS_H

#include <consensus/params.h>
#include <consensus/work/retarget.h>

/** The proof-of-work fields of regtest: every kind at the easiest target 0x207fffff, kinds selectable from height 0,
 *  no retargeting, minimum difficulty allowed. */
inline Consensus::Params RegtestWorkParams()
{
    Consensus::Params p;
    p.nProofOfWorkLimit = uint256{"7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"};
    const uint256 base = Uint256FromArith(SetCompactTarget(0x207fffff));
    for (size_t k = 0; k < Consensus::WORK_KIND_COUNT; ++k) {
        p.workKindScaleBase[k] = base;
        p.workKindPowLimit[k] = p.nProofOfWorkLimit;
        p.workKindTargetCeiling[k] = base;
    }
    p.nTargetSpacing = 720;
    p.nTargetTimespan = 86400;
    p.fNoRetargeting = true;
    p.fAllowMinDifficultyBlocks = true;
    return p;
}

#endif // ORRINDEL_TEST_CONSENSUS_WORK_PARAMS_H
