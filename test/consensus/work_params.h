#ifndef ORRINDEL_TEST_CONSENSUS_WORK_PARAMS_H
#define ORRINDEL_TEST_CONSENSUS_WORK_PARAMS_H

#include <consensus/params.h>
#include <consensus/work/retarget.h>

/** Gives every work kind the proof-of-work limit `limit` and the scale base and target ceiling of `base_bits`. */
inline void SetEveryWorkKind(Consensus::Params& p, const uint256& limit, uint32_t base_bits)
{
    p.nProofOfWorkLimit = limit;
    const uint256 base = Uint256FromArith(SetCompactTarget(base_bits));
    for (size_t k = 0; k < Consensus::WORK_KIND_COUNT; ++k) {
        p.workKindScaleBase[k] = base;
        p.workKindPowLimit[k] = limit;
        p.workKindTargetCeiling[k] = base;
    }
}

/** The proof-of-work fields of regtest: every kind at the easiest target 0x207fffff, kinds selectable from height 0,
 *  no retargeting, minimum difficulty allowed. */
inline Consensus::Params RegtestWorkParams()
{
    Consensus::Params p;
    SetEveryWorkKind(p, uint256{"7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"}, 0x207fffff);
    p.nTargetSpacing = 720;
    p.nTargetTimespan = 86400;
    p.fNoRetargeting = true;
    p.fAllowMinDifficultyBlocks = true;
    return p;
}

#endif // ORRINDEL_TEST_CONSENSUS_WORK_PARAMS_H
