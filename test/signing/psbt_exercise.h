#ifndef ORRINDEL_TEST_SIGNING_PSBT_EXERCISE_H
#define ORRINDEL_TEST_SIGNING_PSBT_EXERCISE_H

// Runs every keyless operation on copies of a decoded PSBT, for the mutation test and the fuzz target: none may
// abort or trip a sanitizer whatever the PSBT holds. Free of the test framework.

#include <node/psbt.h>
#include <psbt.h>
#include <script/script_flags.h>
#include <script/signingprovider.h>
#include <streams.h>

#include <algorithm>
#include <cassert>

namespace psbt_test {

inline void ExercisePsbtOperations(const PartiallySignedTransaction& psbt)
{
    (void)node::AnalyzePsbt(psbt);
    {
        PartiallySignedTransaction copy = psbt;
        (void)FinalizePsbt(copy);
    }
    {
        PartiallySignedTransaction copy = psbt;
        CMutableTransaction extracted;
        (void)FinalizeAndExtractPSBT(copy, extracted);
    }
    {
        // A PSBT merged with itself is itself.
        PartiallySignedTransaction combined;
        const bool merged = CombinePsbts(combined, {psbt, psbt});
        assert(merged);
        DataStream a;
        DataStream b;
        combined.Serialize(a);
        psbt.Serialize(b);
        assert(std::ranges::equal(a, b));
    }
    {
        PartiallySignedTransaction copy = psbt;
        for (size_t i = 0; i < copy.outputs.size(); ++i) UpdatePSBTOutput(g_empty_signing_provider, copy, int(i));
    }
    {
        PartiallySignedTransaction copy = psbt;
        DropUnneededNonWitnessUtxos(copy, SIGHASH_ALL);
    }
}

} // namespace psbt_test

#endif // ORRINDEL_TEST_SIGNING_PSBT_EXERCISE_H
