#include <consensus/witness_commitment.h>

#include <primitives/block.h>

#include <algorithm>
#include <vector>

int GetWitnessCommitmentIndex(const CBlock& block)
{
    if (block.vtx.empty()) return NO_WITNESS_COMMITMENT;
    const std::vector<CTxOut>& outputs = block.vtx[0]->vout;
    for (size_t i = outputs.size(); i-- > 0;) {
        const CScript& script = outputs[i].scriptPubKey;
        if (script.size() >= MINIMUM_WITNESS_COMMITMENT &&
            std::equal(WITNESS_COMMITMENT_HEADER.begin(), WITNESS_COMMITMENT_HEADER.end(), script.begin())) {
            return int(i);
        }
    }
    return NO_WITNESS_COMMITMENT;
}
