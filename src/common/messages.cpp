/*
 * Builds the user-facing texts for fee estimation, option errors, transaction broadcasts and PSBT
 * processing. FeeModeNameTable is the single source of the mode names: parsing, the joined list,
 * the help paragraphs and the error message all walk it, so they agree in content and order. The
 * remaining functions map a code to a fixed text or put an option and its value into a template.
 * No function changes shared state; the lookup tables are constant and built on first use.
 */
#include <common/messages.h>

#include <textformat.h>
#include <util/check.h>
#include <util/strencodings.h>

#include <map>

namespace common {

// The order of the entries shows in help and error texts. A mode added here is accepted by
// ParseFeeEstimateMode at once and also needs a case in DescribeFeeMode, or DescribeFeeModes
// reaches its assertion. The static table lives until the program ends, so the returned reference
// stays valid.
const std::vector<std::pair<std::string, FeeEstimateMode>>& FeeModeNameTable()
{
    static const std::vector<std::pair<std::string, FeeEstimateMode>> table{
        {"unset", FeeEstimateMode::Unset},
        {"economical", FeeEstimateMode::Economical},
        {"conservative", FeeEstimateMode::Conservative},
    };
    return table;
}

std::string FeeReasonToText(FeeReasonCode reason)
{
    static const std::map<FeeReasonCode, std::string> texts{
        {FeeReasonCode::None, "None"},
        {FeeReasonCode::HalfTarget60, "Half Target 60% Threshold"},
        {FeeReasonCode::Target85, "Target 85% Threshold"},
        {FeeReasonCode::DoubleTarget95, "Double Target 95% Threshold"},
        {FeeReasonCode::ConservativeDoubleTarget, "Conservative Double Target longer horizon"},
        {FeeReasonCode::MempoolMinFee, "Mempool Min Fee"},
        {FeeReasonCode::PayTxFee, "PayTxFee set"},
        {FeeReasonCode::FallbackFee, "Fallback fee"},
        {FeeReasonCode::MinimumRequiredFee, "Minimum Required Fee"},
    };
    const auto it = texts.find(reason);
    // A missing entry yields "Unknown" and does not stop the process, unlike the switch-based
    // functions below.
    return it == texts.end() ? "Unknown" : it->second;
}

// Upper-cases both sides, so "Economical" and "ECONOMICAL" both match. Blanks are not trimmed, and
// empty text matches no name. The unit modes cannot be reached this way because the table leaves
// them out.
bool ParseFeeEstimateMode(const std::string& text, FeeEstimateMode& mode)
{
    const std::string wanted = ToUpperAscii(text);
    for (const auto& [name, value] : FeeModeNameTable()) {
        if (ToUpperAscii(name) == wanted) {
            mode = value;
            return true;
        }
    }
    return false;
}

std::string JoinFeeModeNames(const std::string& delimiter)
{
    std::string joined;
    for (const auto& [name, mode] : FeeModeNameTable()) {
        // The delimiter goes before every name but the first, giving "unset, economical,
        // conservative" for ", ". Testing the result for emptiness works because no name in the
        // table is empty.
        if (!joined.empty()) joined += delimiter;
        joined += name;
    }
    return joined;
}

// Uses the name from the entry and picks the paragraph by its mode; default_mode appears only in
// the text for Unset.
std::string DescribeFeeMode(const std::pair<std::string, FeeEstimateMode>& entry, const std::string& default_mode)
{
    // Leaving out a default label lets the compiler warn when a new mode has no case. The same
    // holds for the switches over error codes below.
    switch (entry.second) {
    case FeeEstimateMode::Unset:
        return textformat::format("%s means no mode set (%s). \n", entry.first, default_mode);
    case FeeEstimateMode::Economical:
        return textformat::format("%s estimates use a shorter time horizon, making them more\n"
                                  "responsive to short-term drops in the prevailing fee market. This mode\n"
                                  "potentially returns a lower fee rate estimate.\n",
                                  entry.first);
    case FeeEstimateMode::Conservative:
        return textformat::format("%s estimates use a longer time horizon, making them\n"
                                  "less responsive to short-term drops in the prevailing fee market. This mode\n"
                                  "potentially returns a higher fee rate estimate.\n",
                                  entry.first);
    case FeeEstimateMode::PerKvb:
    case FeeEstimateMode::PerVbyte:
        break; // unit modes have no name and no help paragraph
    }
    Assert(false);
    return {};
}

// Puts the joined names on the first line and the paragraphs after it in table order. The
// paragraphs end in their own line breaks, so none are added between them.
std::string DescribeFeeModes(const std::string& default_mode)
{
    std::string paragraphs;
    for (const auto& entry : FeeModeNameTable()) paragraphs += DescribeFeeMode(entry, default_mode);
    return textformat::format("%s \n%s", JoinFeeModeNames(", "), paragraphs);
}

std::string InvalidFeeModeMessage()
{
    // The delimiter closes one quote and opens the next, while the outer text supplies the first
    // and last: "unset", "economical", "conservative".
    return "Invalid estimate_mode parameter, must be one of: \"" + JoinFeeModeNames("\", \"") + "\"";
}

// Prints the option exactly as passed, so a caller who wants a leading dash must include it.
bilingual_str OptionTooHighWarning(const std::string& option)
{
    return textformat::FormatBilingual(_("%s is set very high!"), option);
}

// The template supplies the dash, so the option is passed without one: externalip gives "Cannot
// resolve -externalip address". A dash in the argument would appear twice.
bilingual_str UnresolvableAddressMessage(const std::string& option, const std::string& value)
{
    return textformat::FormatBilingual(_("Cannot resolve -%s address: '%s'"), option, value);
}

bilingual_str InvalidPortMessage(const std::string& option, const std::string& value)
{
    return textformat::FormatBilingual(_("Invalid port specified in %s: '%s'"), option, value);
}

// Adds the dash itself and keeps <amount> as literal text: maxtxfee with the value abc gives
// "Invalid amount for -maxtxfee=<amount>: 'abc'".
bilingual_str InvalidAmountMessage(const std::string& option, const std::string& value)
{
    return textformat::FormatBilingual(_("Invalid amount for -%s=<amount>: '%s'"), option, value);
}

// Ok has a text as well, so a result can be passed in without testing for success first.
bilingual_str TransactionErrorText(TransactionErrorCode code)
{
    switch (code) {
    case TransactionErrorCode::Ok: return bilingual_str::FromPlainText("No error");
    case TransactionErrorCode::MissingInputs: return bilingual_str::FromPlainText("Inputs missing or spent");
    case TransactionErrorCode::AlreadyInUtxoSet: return bilingual_str::FromPlainText("Transaction outputs already in utxo set");
    case TransactionErrorCode::MempoolRejected: return bilingual_str::FromPlainText("Transaction rejected by mempool");
    case TransactionErrorCode::MempoolError: return bilingual_str::FromPlainText("Mempool internal error");
    case TransactionErrorCode::MaxFeeExceeded:
        return bilingual_str::FromPlainText("Fee exceeds maximum configured by user (e.g. -maxtxfee, maxfeerate)");
    case TransactionErrorCode::MaxBurnExceeded:
        return bilingual_str::FromPlainText("Unspendable output exceeds maximum configured by user (maxburnamount)");
    case TransactionErrorCode::InvalidPackage: return bilingual_str::FromPlainText("Transaction rejected due to invalid package");
    }
    Assert(false);
    return {};
}

// This enumeration has no success value: its 0 is MissingInputs, whereas 0 in TransactionErrorCode
// means Ok. The numbers of the two must not be mixed, although both have a MissingInputs with the
// same text.
bilingual_str PsbtErrorText(PsbtErrorCode code)
{
    switch (code) {
    case PsbtErrorCode::MissingInputs: return bilingual_str::FromPlainText("Inputs missing or spent");
    case PsbtErrorCode::SighashMismatch:
        return bilingual_str::FromPlainText("Specified sighash value does not match value stored in PSBT");
    case PsbtErrorCode::ExternalSignerNotFound: return bilingual_str::FromPlainText("External signer not found");
    case PsbtErrorCode::ExternalSignerFailed: return bilingual_str::FromPlainText("External signer failed to sign");
    case PsbtErrorCode::UnsupportedPsbt: return bilingual_str::FromPlainText("Signer does not support PSBT");
    }
    Assert(false);
    return {};
}

} // namespace common
