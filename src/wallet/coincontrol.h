// The choices a caller makes about how one new transaction is funded: change, spendable outputs, fee rate, depth
// window, lock time, version, weight cap, and the inputs selected in advance.

#ifndef ORRINDEL_WALLET_COINCONTROL_H
#define ORRINDEL_WALLET_COINCONTROL_H

#include <addresstype.h>
#include <common/messages.h>
#include <consensus/amount.h>
#include <outputtype.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <script/signingprovider.h>

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace wallet {

/** One input the caller chose before selection. Every field is optional and absent when created. A plain value. */
class PreselectedInput
{
public:
    void SetTxOut(const CTxOut& txout) { m_txout = txout; }
    bool HasTxOut() const { return m_txout.has_value(); }
    /** The previous output; asserts one was set (ask HasTxOut first). */
    CTxOut GetTxOut() const;

    void SetWeight(int64_t weight) { m_weight = weight; }
    std::optional<int64_t> GetWeight() const { return m_weight; }

    void SetSequence(uint32_t sequence) { m_sequence = sequence; }
    std::optional<uint32_t> GetSequence() const { return m_sequence; }

    void SetScriptSig(const CScript& script) { m_script_sig = script; }
    void SetScriptWitness(const CScriptWitness& witness) { m_script_witness = witness; }
    bool HasScripts() const { return m_script_sig.has_value() || m_script_witness.has_value(); }
    std::pair<std::optional<CScript>, std::optional<CScriptWitness>> GetScripts() const
    {
        return {m_script_sig, m_script_witness};
    }

    void SetPosition(uint32_t position) { m_position = position; }
    std::optional<uint32_t> GetPosition() const { return m_position; }

private:
    std::optional<CTxOut> m_txout;                  //!< present for an input that is not the wallet's
    std::optional<int64_t> m_weight;                //!< weight units; used instead of an estimate
    std::optional<uint32_t> m_sequence;
    std::optional<CScript> m_script_sig;
    std::optional<CScriptWitness> m_script_witness;
    std::optional<uint32_t> m_position;             //!< order of selection
};

/**
 * The funding options of one new transaction. A plain value type owning all its members, taken by value (as a copy)
 * by the funding path; no locking of its own.
 */
class CoinControlOptions
{
public:
    //! Explicit change destination; a no-destination means a newly reserved internal address.
    CTxDestination m_change_destination{CNoDestination{}};
    //! Output type of a generated change address when no explicit destination is set.
    std::optional<OutputType> m_change_type;
    //! Unsafe outputs (unconfirmed untrusted, or of replacing or replaced transactions) may be spent.
    bool m_include_unsafe_inputs{false};
    //! Only witness-program outputs (directly or inside a known P2SH redeem script) may be spent.
    bool m_segwit_inputs_only{false};
    //! Selection may add wallet outputs besides the selected inputs.
    bool m_allow_other_inputs{true};
    //! Solvable watch-only outputs count as spendable; size estimates assume maximum-size signatures.
    bool m_allow_watch_only{false};
    //! m_fee_rate is used unchanged, without the minimum checks.
    bool m_override_fee_rate{false};
    //! Base units per 1000 virtual bytes.
    std::optional<CFeeRate> m_fee_rate;
    //! Confirmation target for fee estimation, overriding the wallet's.
    std::optional<uint32_t> m_confirm_target;
    //! Whether inputs signal opt-in replaceability, overriding the wallet's setting.
    std::optional<bool> m_signal_replaceable;
    //! Group outputs by destination for selection; "-avoidpartialspends" at construction.
    bool m_avoid_partial_spends;
    //! Outputs paying destinations already spent from are not available ("avoid_reuse" wallets only).
    bool m_avoid_address_reuse{false};
    //! Estimation mode: unset, economical or conservative.
    FeeEstimateMode m_fee_mode{FeeEstimateMode::Unset};
    //! Fewest confirmations of an available output.
    int32_t m_min_depth{0};
    //! Most confirmations of an available output.
    int32_t m_max_depth{DEFAULT_MAX_DEPTH};
    //! Keys, scripts and key data supplied by the caller, for inferring descriptors of external inputs.
    FlatSigningProvider m_external_provider;
    //! Lock time of the new transaction; when absent anti-fee-sniping may choose one.
    std::optional<uint32_t> m_lock_time;
    //! Version of the new transaction; when absent the default stays.
    std::optional<uint32_t> m_version;
    //! Weight cap of the new transaction.
    std::optional<int32_t> m_max_tx_weight;

    static constexpr int32_t DEFAULT_MAX_DEPTH{9999999};

    /** Every default above; reads "-avoidpartialspends" (false when absent) from the process's arguments. */
    CoinControlOptions();

    bool HasSelection() const { return !m_selected.empty(); }
    bool IsSelected(const COutPoint& outpoint) const { return m_selected.contains(outpoint); }
    //! Selected, with a previous output supplied.
    bool IsExternal(const COutPoint& outpoint) const;
    //! The supplied previous output of a selected input; none when not selected or not supplied.
    std::optional<CTxOut> GetExternalTxOut(const COutPoint& outpoint) const;
    /** Selects the outpoint (an empty record when new) and gives it the next position; a reselected outpoint keeps
     *  its other fields and moves to a later position. */
    PreselectedInput& Select(const COutPoint& outpoint);
    //! Nothing for an outpoint that is not selected.
    void Unselect(const COutPoint& outpoint);
    //! Positions keep counting from where they were.
    void UnselectAll() { m_selected.clear(); }
    //! In outpoint order, not selection order.
    std::vector<COutPoint> ListSelected() const;
    //! Selects the outpoint (without a position) when it is not yet selected, and sets its weight.
    void SetInputWeight(const COutPoint& outpoint, int64_t weight);
    std::optional<int64_t> GetInputWeight(const COutPoint& outpoint) const;
    std::optional<uint32_t> GetInputSequence(const COutPoint& outpoint) const;
    //! The order in which the outpoint was selected; none when not selected or selected only by SetInputWeight.
    std::optional<uint32_t> GetSelectionPosition(const COutPoint& outpoint) const;
    //! Both none when the outpoint is not selected.
    std::pair<std::optional<CScript>, std::optional<CScriptWitness>> GetInputScripts(const COutPoint& outpoint) const;

private:
    std::map<COutPoint, PreselectedInput> m_selected; //!< by outpoint: id bytes, then index
    uint32_t m_next_position{0};                      //!< position the next Select hands out
};

} // namespace wallet

#endif // ORRINDEL_WALLET_COINCONTROL_H
