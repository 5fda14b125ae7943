// The funding options of a new transaction: their defaults, "-avoidpartialspends" read at construction, selection
// positions against outpoint order, input weights, previous outputs and scripts of selected inputs.

#include <wallet/coincontrol.h>

#include <common/args.h>
#include <uint256.h>

#include <gtest/gtest.h>

#include <optional>
#include <variant>
#include <vector>

using namespace wallet;

namespace {

// Exercises the funding options record on its own, with no wallet or node behind it. A test builds
// a record, selects made-up outpoints in a chosen order, and reads positions, weights, sequences,
// previous outputs or scripts back through the getters. The state that outlives a test is the
// process-wide argument setting, put back to false afterwards so that a later record does not pick
// up a leftover override.
class CoinControlTest : public ::testing::Test
{
protected:
    void TearDown() override { g_args_manager.OverrideSetting("-avoidpartialspends", common::SettingsValue{false}); }

    static COutPoint Outpoint(uint8_t id_byte, uint32_t n)
    {
        // One byte of the id is set, so ids sort as that byte does, and a second call with the
        // same numbers gives an equal outpoint that can unselect the first.
        uint256 id;
        *id.begin() = id_byte;
        return COutPoint{Txid::FromUint256(id), n};
    }
};

TEST_F(CoinControlTest, DefaultsTakeAvoidPartialSpendsAsSetAtConstruction)
{
    for (const bool setting : {false, true}) {
        SCOPED_TRACE(setting);
        g_args_manager.OverrideSetting("-avoidpartialspends", common::SettingsValue{setting});
        // Built between two opposite overrides: with setting true the record is made under true,
        // and the global value is already false when the check runs, so a value read late would
        // fail.
        const CoinControlOptions options;
        // A later change of the option does not reach an existing record.
        g_args_manager.OverrideSetting("-avoidpartialspends", common::SettingsValue{!setting});
        EXPECT_EQ(options.m_avoid_partial_spends, setting);
        EXPECT_FALSE(options.HasSelection());
        EXPECT_TRUE(options.m_allow_other_inputs);
        EXPECT_EQ(options.m_min_depth, 0);
        EXPECT_EQ(options.m_max_depth, 9999999);
        EXPECT_EQ(options.m_change_destination, CTxDestination{CNoDestination{}});
        EXPECT_FALSE(options.m_include_unsafe_inputs || options.m_segwit_inputs_only || options.m_allow_watch_only ||
                     options.m_override_fee_rate || options.m_avoid_address_reuse);
        EXPECT_FALSE(options.m_fee_rate || options.m_confirm_target || options.m_signal_replaceable ||
                     options.m_lock_time || options.m_version || options.m_max_tx_weight || options.m_change_type);
        EXPECT_EQ(options.m_fee_mode, FeeEstimateMode::Unset);
    }
}

TEST_F(CoinControlTest, ReselectingMovesAnInputToALaterPositionWhileTheListKeepsOutpointOrder)
{
    CoinControlOptions options;
    const COutPoint a{Outpoint(2, 0)};
    const COutPoint b{Outpoint(1, 0)};
    options.Select(a).SetSequence(7);
    options.Select(b);
    options.Select(a);
    // Each Select call takes the next number, a repeat included: a got 0, b got 1, then a moved to
    // 2, and 0 is not handed out again.
    EXPECT_EQ(options.GetSelectionPosition(a), 2u);
    EXPECT_EQ(options.GetSelectionPosition(b), 1u);
    EXPECT_EQ(options.ListSelected(), (std::vector<COutPoint>{b, a}));
    // Reselection keeps what the record held.
    EXPECT_EQ(options.GetInputSequence(a), 7u);

    // Numbering goes on after everything was unselected.
    options.UnselectAll();
    EXPECT_FALSE(options.HasSelection());
    options.Select(b);
    // Three numbers were used before the clearing, so b gets 3 instead of starting again at 0. The
    // records themselves are gone, which is why a has no sequence left.
    EXPECT_EQ(options.GetSelectionPosition(b), 3u);
    EXPECT_EQ(options.GetInputSequence(a), std::nullopt);
}

TEST_F(CoinControlTest, OutpointsOfOneTransactionAreOrderedByTheUnsignedIndex)
{
    CoinControlOptions options;
    // Read as signed, 0x80000000 would be negative and sort ahead of 0. The last entry has index 0
    // but a larger id, so the id is compared before the index.
    const std::vector<COutPoint> expected{Outpoint(1, 0), Outpoint(1, 1), Outpoint(1, 0x80000000u), Outpoint(2, 0)};
    // Selecting in reverse makes sure the sorted result cannot come from insertion order.
    for (auto it{expected.rbegin()}; it != expected.rend(); ++it) options.Select(*it);
    EXPECT_EQ(options.ListSelected(), expected);
    options.Unselect(Outpoint(1, 1));
    options.Unselect(Outpoint(9, 9));
    EXPECT_EQ(options.ListSelected(), (std::vector<COutPoint>{expected[0], expected[2], expected[3]}));
}

TEST_F(CoinControlTest, AnInputWeightSelectsTheOutpointWithoutAPosition)
{
    CoinControlOptions options;
    const COutPoint a{Outpoint(3, 1)};
    EXPECT_EQ(options.GetInputWeight(a), std::nullopt);
    options.SetInputWeight(a, 272);
    EXPECT_TRUE(options.HasSelection());
    EXPECT_TRUE(options.IsSelected(a));
    EXPECT_EQ(options.GetInputWeight(a), 272);
    EXPECT_EQ(options.GetSelectionPosition(a), std::nullopt);
    // Selecting it afterwards gives the first position and keeps the weight.
    options.Select(a);
    // Setting the weight used up no number, so the first Select still gets 0.
    EXPECT_EQ(options.GetSelectionPosition(a), 0u);
    EXPECT_EQ(options.GetInputWeight(a), 272);
}

TEST_F(CoinControlTest, PreviousOutputsAndScriptsAreAnsweredOnlyForSelectedInputsThatHaveThem)
{
    CoinControlOptions options;
    const COutPoint own{Outpoint(4, 0)};
    const COutPoint external{Outpoint(5, 0)};
    const COutPoint unselected{Outpoint(6, 0)};
    const CTxOut prev{1234, BuildScriptFrom(OP_TRUE)};
    options.Select(own);
    // The reference reaches the record held in the options, so what is set through it below is
    // what the getters answer with.
    PreselectedInput& input{options.Select(external)};
    input.SetTxOut(prev);
    CScriptWitness witness;
    witness.stack = {{1, 2, 3}};
    input.SetScriptWitness(witness);
    EXPECT_TRUE(input.HasScripts());

    EXPECT_FALSE(options.IsExternal(own));
    EXPECT_FALSE(options.IsExternal(unselected));
    EXPECT_TRUE(options.IsExternal(external));
    EXPECT_EQ(options.GetExternalTxOut(external), prev);
    EXPECT_EQ(options.GetExternalTxOut(own), std::nullopt);
    EXPECT_EQ(options.GetExternalTxOut(unselected), std::nullopt);

    for (const COutPoint& outpoint : {unselected, own}) {
        const auto [sig, wit]{options.GetInputScripts(outpoint)};
        EXPECT_FALSE(sig.has_value() || wit.has_value());
    }
    const auto [script_sig, script_witness]{options.GetInputScripts(external)};
    EXPECT_EQ(script_sig, std::nullopt);
    ASSERT_TRUE(script_witness);
    EXPECT_EQ(script_witness->stack, witness.stack);
}

} // namespace
