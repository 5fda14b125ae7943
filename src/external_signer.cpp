#include <external_signer.h>

#include <common/run_command.h>
#include <json/json_value.h>
#include <primitives/transaction.h>
#include <psbt.h>
#include <textformat.h>
#include <util/strencodings.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

ExternalSigner::ExternalSigner(std::string command, std::string chain, std::string fingerprint, std::string name)
    : m_command_line{std::move(command)}, m_chain_name{std::move(chain)}, m_master_fingerprint{std::move(fingerprint)},
      m_model_name{std::move(name)}
{
}

std::string ExternalSigner::NetworkArgument() const { return " --chain " + m_chain_name; }

bool ExternalSigner::EnumerateSigners(const std::string& command, std::vector<ExternalSigner>& signers,
                                      const std::string& chain)
{
    // The request about all devices carries neither a fingerprint nor the network.
    const JsonValue answer{RunCommandParseJSON(command + " enumerate")};
    if (!answer.IsArray()) {
        throw std::runtime_error(
            textformat::format("'%s' received invalid response, expected array of signers", command));
    }
    for (const JsonValue& element : answer.MemberValues()) {
        const JsonValue& error{element.LookupKey("error")};
        if (!error.IsNull()) {
            if (error.IsString()) throw std::runtime_error(textformat::format("'%s' error: %s", command, error.get_str()));
            throw std::runtime_error(textformat::format("'%s' error", command));
        }
        const JsonValue& fingerprint_value{element.LookupKey("fingerprint")};
        if (fingerprint_value.IsNull()) {
            throw std::runtime_error(
                textformat::format("'%s' received invalid response, missing signer fingerprint", command));
        }
        const std::string& fingerprint{fingerprint_value.get_str()};
        if (fingerprint.size() != 8 || !IsHexString(fingerprint)) {
            throw std::runtime_error(
                textformat::format("'%s' received invalid fingerprint: must be exactly 8 hex characters", command));
        }
        // A device listed twice ends the listing (a program that repeats itself has nothing more to say).
        if (std::any_of(signers.begin(), signers.end(),
                        [&](const ExternalSigner& known) { return known.m_master_fingerprint == fingerprint; })) {
            return true;
        }
        const JsonValue& model{element.LookupKey("model")};
        signers.emplace_back(command, chain, fingerprint, model.IsString() ? model.get_str() : std::string{});
    }
    return true;
}

JsonValue ExternalSigner::ShowAddress(const std::string& descriptor) const
{
    return RunCommandParseJSON(m_command_line + " --fingerprint " + m_master_fingerprint + NetworkArgument() +
                               " displayaddress --desc " + descriptor);
}

JsonValue ExternalSigner::FetchDescriptors(int account) const
{
    return RunCommandParseJSON(m_command_line + " --fingerprint " + m_master_fingerprint + NetworkArgument() +
                               textformat::format(" getdescriptors --account %d", account));
}

namespace {

/** Whether some input names the device with this master fingerprint as the origin of one of its keys. */
bool SignerKeyOriginInInputs(const PartiallySignedTransaction& psbt, const std::vector<uint8_t>& fingerprint)
{
    // Another length cannot be a key origin's fingerprint: it matches nothing.
    if (fingerprint.size() != 4) return false;
    const auto is_signer = [&](const KeyOriginInfo& origin) {
        return std::equal(origin.fingerprint.begin(), origin.fingerprint.end(), fingerprint.begin());
    };
    return std::any_of(psbt.inputs.begin(), psbt.inputs.end(), [&](const PsbtInput& input) {
        return std::any_of(input.bip32_derivs.begin(), input.bip32_derivs.end(),
                           [&](const auto& entry) { return is_signer(entry.second); }) ||
               std::any_of(input.taproot_bip32_derivs.begin(), input.taproot_bip32_derivs.end(),
                           [&](const auto& entry) { return is_signer(entry.second.second); });
    });
}

} // namespace

bool ExternalSigner::SignPsbt(PartiallySignedTransaction& psbt, std::string& error) const
{
    const std::string psbt_base64{EncodePsbtBase64(psbt)};
    const std::vector<uint8_t> fingerprint{ParseHexBytes(m_master_fingerprint)};
    if (!SignerKeyOriginInInputs(psbt, fingerprint)) {
        error = "Signer fingerprint " + m_master_fingerprint + " does not match any of the inputs:\n" + psbt_base64;
        return false;
    }

    // The request word travels with the PSBT on standard input: a PSBT of many inputs may exceed what a command
    // line can hold.
    const JsonValue reply{RunCommandParseJSON(m_command_line + " --stdin --fingerprint " + m_master_fingerprint +
                                                  NetworkArgument(),
                                              "signtx " + psbt_base64)};
    const JsonValue& reply_error{reply.LookupKey("error")};
    if (reply_error.IsString()) {
        error = reply_error.get_str();
        return false;
    }
    const JsonValue& reply_psbt{reply.LookupKey("psbt")};
    if (!reply_psbt.IsString()) {
        error = "Unexpected result from signer";
        return false;
    }
    PartiallySignedTransaction signed_psbt;
    std::string decode_error;
    if (!DecodePsbtBase64(signed_psbt, reply_psbt.get_str(), decode_error)) {
        error = textformat::format("TX decode failed %s", decode_error);
        return false;
    }
    // The answer replaces the caller's PSBT whole, and its transaction is what gets finalized and sent: a device
    // (or a program in its place) that answers with other inputs, outputs or amounts must not become the payment.
    // The unsigned transaction carries no scripts or witnesses, so equal txids mean equal transactions.
    if (signed_psbt.tx->ComputeTxid() != psbt.tx->ComputeTxid()) {
        error = "Unexpected result from signer";
        return false;
    }
    psbt = std::move(signed_psbt);
    return true;
}
