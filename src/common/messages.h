#ifndef ORRINDEL_COMMON_MESSAGES_H
#define ORRINDEL_COMMON_MESSAGES_H

#include <util/translation.h>

#include <string>
#include <utility>
#include <vector>

/** The fee-estimate modes of the estimate_mode RPC arguments, then the two unit modes that choose how a fee rate
 *  is written (per 1000 virtual bytes or per virtual byte); only the first three have names. */
enum class FeeEstimateMode {
    Unset = 0,
    Economical = 1,
    Conservative = 2,
    PerKvb = 3,
    PerVbyte = 4,
};

/** Why a fee rate was chosen. */
enum class FeeReasonCode {
    None = 0,
    HalfTarget60 = 1,
    Target85 = 2,
    DoubleTarget95 = 3,
    ConservativeDoubleTarget = 4,
    MempoolMinFee = 5,
    PayTxFee = 6,
    FallbackFee = 7,
    MinimumRequiredFee = 8,
};

/** Results of a transaction broadcast. */
enum class TransactionErrorCode {
    Ok = 0,
    MissingInputs = 1,
    AlreadyInUtxoSet = 2,
    MempoolRejected = 3,
    MempoolError = 4,
    MaxFeeExceeded = 5,
    MaxBurnExceeded = 6,
    InvalidPackage = 7,
};

/** Failures of PSBT processing. */
enum class PsbtErrorCode {
    MissingInputs = 0,
    SighashMismatch = 1,
    ExternalSignerNotFound = 2,
    ExternalSignerFailed = 3,
    UnsupportedPsbt = 4,
};

// Texts shown to users by several subsystems. Every function is pure and may be called from any
// thread.
namespace common {

/** The mode names in table order: "unset", "economical", "conservative". */
const std::vector<std::pair<std::string, FeeEstimateMode>>& FeeModeNameTable();
/** The text of a fee reason; "Unknown" for a value outside the table. */
std::string FeeReasonToText(FeeReasonCode reason);
/** Case-insensitive (ASCII) match of a mode name; false leaves `mode` unchanged. */
bool ParseFeeEstimateMode(const std::string& text, FeeEstimateMode& mode);
std::string JoinFeeModeNames(const std::string& delimiter);
/** The help paragraph of one mode; a mode outside the table stops the process. */
std::string DescribeFeeMode(const std::pair<std::string, FeeEstimateMode>& entry, const std::string& default_mode);
/** The help of the estimate_mode arguments. */
std::string DescribeFeeModes(const std::string& default_mode);
std::string InvalidFeeModeMessage();

bilingual_str OptionTooHighWarning(const std::string& option);
bilingual_str UnresolvableAddressMessage(const std::string& option, const std::string& value);
/** Unlike the other option messages, names the option without a leading "-". */
bilingual_str InvalidPortMessage(const std::string& option, const std::string& value);
bilingual_str InvalidAmountMessage(const std::string& option, const std::string& value);

/** User texts of the codes (untranslated); a value outside the table stops the process. */
bilingual_str TransactionErrorText(TransactionErrorCode code);
bilingual_str PsbtErrorText(PsbtErrorCode code);

} // namespace common

#endif // ORRINDEL_COMMON_MESSAGES_H
