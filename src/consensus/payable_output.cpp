#include <consensus/payable_output.h>

#include <script/modern_sig_script.h>
#include <script/script.h>

#include <vector>

bool IsPayableModernSigScript(const CScript& script)
{
    return IsKnownModernSigScript(script) && script.size() <= MAX_MODERN_SIG_OUTPUT_SCRIPT_SIZE;
}

bool IsPayableOutputScript(const CScript& script)
{
    // An ML-DSA script is never a witness program, so the two rows cannot overlap.
    if (IsPayableModernSigScript(script)) return true;
    int version;
    std::vector<unsigned char> program;
    return script.MatchWitnessProgram(version, program) && version == 0 && program.size() == 20;
}
