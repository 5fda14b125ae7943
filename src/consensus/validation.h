#ifndef ORRINDEL_CONSENSUS_VALIDATION_H
#define ORRINDEL_CONSENSUS_VALIDATION_H

#include <cstdint>
#include <string>
#include <utility>

/** Why a transaction was found invalid. The numeric values are stable: callers log, compare and relay them. */
enum class TxValidationResult : int32_t {
    TX_RESULT_UNSET = 0,        //!< not rejected
    TX_CONSENSUS = 1,           //!< breaks a consensus rule
    TX_INPUTS_NOT_STANDARD = 2, //!< an input fails policy ("bad-txns-input-..." reasons)
    TX_NOT_STANDARD = 3,        //!< the transaction fails local policy
    TX_MISSING_INPUTS = 4,      //!< an input is missing or already spent
    TX_PREMATURE_SPEND = 5,     //!< spent too early: lock time, sequence locks or an immature coinbase
    TX_WITNESS_MUTATED = 6,     //!< the witness is malformed or non-standard ("bad-witness-..." reasons)
    TX_WITNESS_STRIPPED = 7,    //!< fails only because witness data is missing
    TX_CONFLICT = 8,            //!< already in the mempool or already known
    TX_MEMPOOL_POLICY = 9,      //!< violates a mempool limit: chain length, replacement rules, fee-rate cap, size
    TX_NO_MEMPOOL = 10,         //!< the node runs without a mempool
    TX_RECONSIDERABLE = 11,     //!< the fee is too low on its own; may pass inside a package
};

/** Why a header or block was found invalid. The peer-handling layer decides on punishment from these codes. */
enum class BlockValidationResult : int32_t {
    BLOCK_RESULT_UNSET = 0,    //!< not rejected
    BLOCK_CONSENSUS = 1,       //!< breaks a consensus rule not covered by a more specific code below
    BLOCK_CACHED_INVALID = 2,  //!< already known to be invalid
    BLOCK_INVALID_HEADER = 3,  //!< the header breaks a rule: proof of work, time, version, version-2 header
    BLOCK_MUTATED = 4,         //!< the block's data does not match what its header commits to
    BLOCK_MISSING_PREV = 5,    //!< the previous block is not in the block index
    BLOCK_INVALID_PREV = 6,    //!< builds on an invalid block
    BLOCK_TIME_FUTURE = 7,     //!< timestamp too far ahead of the clock, or the software has expired
    BLOCK_CHECKPOINT = 8,      //!< conflicts with a checkpoint
    BLOCK_HEADER_LOW_WORK = 9, //!< on a chain with too little work to be stored
};

/** Why a package of transactions was refused. */
enum class PackageFailure : int32_t {
    PACKAGE_FAILURE_NONE = 0,    //!< not rejected
    PACKAGE_FAILURE_POLICY = 1,  //!< the package as a whole breaks a package rule (shape, order, replacement, limits)
    PACKAGE_FAILURE_TX = 2,      //!< at least one transaction failed; its own state says why
    PACKAGE_FAILURE_MEMPOOL = 3, //!< the mempool turned out inconsistent while the package was being added
};

/**
 * The outcome of a check: a mode (valid, invalid by a rule, or not judged because of a system error), a result code
 * of the instance's enumeration, a short machine-readable reject reason and a free-text debug message.
 *
 * A plain value: the caller of a check creates it empty and owns it; the check fills it. Not shared between threads.
 * Checks end with `return state.MarkInvalid(...)` or `return state.MarkError(...)`, which both answer false.
 */
template <typename Result>
class ValidationState
{
public:
    enum class Mode : int32_t { M_VALID = 0, M_INVALID = 1, M_ERROR = 2 };

    /**
     * Stores the result, the reason and the message and returns false. The mode becomes invalid unless the state
     * already holds a system error, which stays: an error is never downgraded to a rule violation.
     */
    bool MarkInvalid(Result result, std::string reject_reason = {}, std::string debug_message = {})
    {
        m_result = result;
        m_reject_reason = std::move(reject_reason);
        m_debug_message = std::move(debug_message);
        if (m_mode != Mode::M_ERROR) m_mode = Mode::M_INVALID;
        return false;
    }

    /** The same as the member form, for call sites that pass the state along. */
    static bool MarkInvalid(ValidationState& state, Result result, std::string reject_reason,
                            std::string debug_message)
    {
        return state.MarkInvalid(result, std::move(reject_reason), std::move(debug_message));
    }

    /** The older name of MarkInvalid. */
    bool Invalid(Result result, std::string reject_reason = {}, std::string debug_message = {})
    {
        return MarkInvalid(result, std::move(reject_reason), std::move(debug_message));
    }

    /**
     * Records a system failure (disk, database), not a rule violation, and returns false. The reason is stored only
     * while the state is still valid, so an earlier reject reason stays; the result code is never changed.
     */
    bool MarkError(std::string reject_reason)
    {
        if (m_mode == Mode::M_VALID) m_reject_reason = std::move(reject_reason);
        m_mode = Mode::M_ERROR;
        return false;
    }

    bool IsValid() const { return m_mode == Mode::M_VALID; }
    bool IsInvalid() const { return m_mode == Mode::M_INVALID; }
    bool IsError() const { return m_mode == Mode::M_ERROR; }
    Result GetResult() const { return m_result; }
    const std::string& GetRejectReason() const { return m_reject_reason; }
    const std::string& GetDebugMessage() const { return m_debug_message; }

    /** "Valid"; otherwise the reject reason, followed by ", " and the debug message when there is one. An error prints
     *  like an invalid state. */
    std::string ToString() const
    {
        if (IsValid()) return "Valid";
        if (m_debug_message.empty()) return m_reject_reason;
        return m_reject_reason + ", " + m_debug_message;
    }

private:
    Mode m_mode{Mode::M_VALID};
    Result m_result{};
    std::string m_reject_reason;
    std::string m_debug_message;
};

// Distinct classes rather than aliases so that headers can forward-declare them.
class TxValidationState : public ValidationState<TxValidationResult>
{
};
class BlockValidationState : public ValidationState<BlockValidationResult>
{
};
class PackageValidationState : public ValidationState<PackageFailure>
{
};

#endif // ORRINDEL_CONSENSUS_VALIDATION_H
