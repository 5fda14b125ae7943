/*
 * Keeps one record per preselected outpoint in a map. Select and SetInputWeight create the record
 * on first use, while the getters look it up with find and so never add to the selection. Select
 * also numbers each record, since the map iterates in key order and would otherwise lose the order
 * of selection.
 */
#include <wallet/coincontrol.h>

#include <common/args.h>

#include <cassert>

namespace wallet {

CTxOut PreselectedInput::GetTxOut() const
{
    assert(m_txout.has_value());
    return *m_txout;
}

CoinControlOptions::CoinControlOptions()
    : m_avoid_partial_spends{g_args_manager.GetBoolOption("-avoidpartialspends", false)}
{
}

bool CoinControlOptions::IsExternal(const COutPoint& outpoint) const
{
    const auto it{m_selected.find(outpoint)};
    return it != m_selected.end() && it->second.HasTxOut();
}

std::optional<CTxOut> CoinControlOptions::GetExternalTxOut(const COutPoint& outpoint) const
{
    const auto it{m_selected.find(outpoint)};
    // GetTxOut asserts on a record without an output, so HasTxOut has to be tested first.
    if (it == m_selected.end() || !it->second.HasTxOut()) return std::nullopt;
    return it->second.GetTxOut();
}

PreselectedInput& CoinControlOptions::Select(const COutPoint& outpoint)
{
    // The reference points into a map node: later selections leave it valid, erasing this outpoint
    // does not.
    PreselectedInput& input{m_selected[outpoint]};
    // Selecting A, B, then A again leaves B at 1 and A at 2; position 0 is not reused.
    input.SetPosition(m_next_position++);
    return input;
}

void CoinControlOptions::Unselect(const COutPoint& outpoint) { m_selected.erase(outpoint); }

std::vector<COutPoint> CoinControlOptions::ListSelected() const
{
    std::vector<COutPoint> outpoints;
    outpoints.reserve(m_selected.size());
    for (const auto& [outpoint, input] : m_selected) outpoints.push_back(outpoint);
    return outpoints;
}

void CoinControlOptions::SetInputWeight(const COutPoint& outpoint, int64_t weight)
{
    m_selected[outpoint].SetWeight(weight);
}

std::optional<int64_t> CoinControlOptions::GetInputWeight(const COutPoint& outpoint) const
{
    const auto it{m_selected.find(outpoint)};
    // An unselected outpoint and a selected one without a weight look the same to the caller.
    return it == m_selected.end() ? std::nullopt : it->second.GetWeight();
}

std::optional<uint32_t> CoinControlOptions::GetInputSequence(const COutPoint& outpoint) const
{
    const auto it{m_selected.find(outpoint)};
    return it == m_selected.end() ? std::nullopt : it->second.GetSequence();
}

std::optional<uint32_t> CoinControlOptions::GetSelectionPosition(const COutPoint& outpoint) const
{
    const auto it{m_selected.find(outpoint)};
    return it == m_selected.end() ? std::nullopt : it->second.GetPosition();
}

std::pair<std::optional<CScript>, std::optional<CScriptWitness>>
CoinControlOptions::GetInputScripts(const COutPoint& outpoint) const
{
    const auto it{m_selected.find(outpoint)};
    if (it == m_selected.end()) return {std::nullopt, std::nullopt};
    return it->second.GetScripts();
}

} // namespace wallet
