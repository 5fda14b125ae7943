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

/**
 * The PSBT's records shared between two copies: `first` keeps the global records, the even inputs and the odd
 * outputs, `second` the rest; both keep the transaction, the version and every input's sighash type (which merging
 * does not carry over).
 */
inline void SplitPsbt(const PartiallySignedTransaction& psbt, PartiallySignedTransaction& first,
                      PartiallySignedTransaction& second)
{
    first = psbt;
    second = psbt;
    second.global_xpubs.clear();
    second.unknown.clear();
    second.proprietary.clear();
    for (size_t i = 0; i < psbt.inputs.size(); ++i) {
        PsbtInput& emptied = i % 2 == 0 ? second.inputs[i] : first.inputs[i];
        emptied = PsbtInput{};
        emptied.sighash_type = psbt.inputs[i].sighash_type;
    }
    for (size_t i = 0; i < psbt.outputs.size(); ++i) (i % 2 == 0 ? first.outputs[i] : second.outputs[i]) = PsbtOutput{};
}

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
        // Split in two, the halves combine back into the PSBT in either order.
        PartiallySignedTransaction first;
        PartiallySignedTransaction second;
        SplitPsbt(psbt, first, second);
        DataStream whole;
        psbt.Serialize(whole);
        for (const bool swap : {false, true}) {
            PartiallySignedTransaction combined;
            const bool merged = swap ? CombinePsbts(combined, {second, first}) : CombinePsbts(combined, {first, second});
            assert(merged);
            DataStream again;
            combined.Serialize(again);
            assert(std::ranges::equal(again, whole));
        }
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
