/*
 * Runs IsPayableOutputScript over a table that mixes hand-built witness programs with scripts from
 * the modern signature builders, comparing each verdict with the row's payable flag.
 */
#include <consensus/payable_output.h>
#include <script/modern_sig_script.h>
#include <script/script.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

// One version opcode and one push: version 0 with a 20-byte program gives 1 + 1 + 20 = 22 bytes.
CScript PayableTestWitness(int version, size_t program_size)
{
    CScript script;
    script.AppendOpcode(CScript::EncodeOP_N(version));
    script.PushData(std::vector<unsigned char>(program_size, 0x42));
    return script;
}

TEST(PayableOutputScript, OnlyKeyHashProgramsAndKnownModernSig)
{
    std::vector<uint256> keys(12);
    for (size_t i = 0; i < keys.size(); ++i) keys[i].data()[0] = static_cast<uint8_t>(i + 1);
    const CScript largest_policy = *MakeModernSigPolicy(12, keys, 1, 2);
    // Pins this policy to the size limit, so its row below shows that a script of exactly the
    // maximum size is still payable.
    ASSERT_EQ(largest_policy.size(), MAX_MODERN_SIG_OUTPUT_SCRIPT_SIZE);

    struct Case {
        CScript script;
        bool payable;
    };
    const Case cases[]{
        {PayableTestWitness(0, 20), true},
        {MakeModernSigOutputScript(uint256::ONE, 1, 1), true},
        {MakeModernSigOutputScript(uint256::ONE, 1, 2), true},
        {largest_policy, true},
        {MakeModernSigOutputScript(uint256::ONE, 1, 3), false}, // no kind
        {PayableTestWitness(0, 32), false},                      // every 32-byte version-0 program is refused
        {PayableTestWitness(1, 32), false},
        {PayableTestWitness(1, 2), false},
        {CScript{std::vector<unsigned char>{0x6a}}, false},
        {CScript{}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsPayableOutputScript(c.script), c.payable) << c.script.size();
}

} // namespace
