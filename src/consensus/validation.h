#ifndef ORRINDEL_CONSENSUS_VALIDATION_H
#define ORRINDEL_CONSENSUS_VALIDATION_H

#include <string>
#include <utility>

/** Why a transaction was found invalid. The numeric values are stable: callers log and compare them. */
enum class TxValidationResult {
    TX_RESULT_UNSET = 0,
    TX_CONSENSUS = 1,           //!< breaks a consensus rule
    TX_MISSING_INPUTS = 4,      //!< an input is missing or already spent
    TX_PREMATURE_SPEND = 5,     //!< spends a coinbase output before it matured
};

/**
 * The outcome of a transaction check: a mode, a result code, a short reject reason and a debug message. A plain
 * value owned by the caller of the check; not shared between threads.
 */
class TxValidationState
{
public:
    enum class Mode { M_VALID, M_INVALID, M_ERROR };

    /** Records the failure and returns false; the mode becomes invalid unless the state already holds an error. */
    bool Invalid(TxValidationResult result, std::string reject_reason, std::string debug_message = {})
    {
        m_result = result;
        m_reject_reason = std::move(reject_reason);
        m_debug_message = std::move(debug_message);
        if (m_mode != Mode::M_ERROR) m_mode = Mode::M_INVALID;
        return false;
    }
    static bool MarkInvalid(TxValidationState& state, TxValidationResult result, std::string reject_reason,
                            std::string debug_message)
    {
        return state.Invalid(result, std::move(reject_reason), std::move(debug_message));
    }

    bool IsValid() const { return m_mode == Mode::M_VALID; }
    bool IsInvalid() const { return m_mode == Mode::M_INVALID; }
    bool IsError() const { return m_mode == Mode::M_ERROR; }
    TxValidationResult GetResult() const { return m_result; }
    const std::string& GetRejectReason() const { return m_reject_reason; }
    const std::string& GetDebugMessage() const { return m_debug_message; }

private:
    Mode m_mode{Mode::M_VALID};
    TxValidationResult m_result{TxValidationResult::TX_RESULT_UNSET};
    std::string m_reject_reason;
    std::string m_debug_message;
};

#endif // ORRINDEL_CONSENSUS_VALIDATION_H
