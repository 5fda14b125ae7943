#include <external_signer.h>

#include <common/run_command.h>
#include <json/json_value.h>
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
