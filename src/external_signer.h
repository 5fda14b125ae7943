// External signers: signing devices (hardware wallets) that the node reaches only through the program named by
// "-signer", one run of that program per request.

#ifndef ORRINDEL_EXTERNAL_SIGNER_H
#define ORRINDEL_EXTERNAL_SIGNER_H

#include <string>
#include <vector>

/**
 * One signing device as the "-signer" program reported it. A value: copies are independent and nothing else is
 * held, so any thread may use its own copy.
 */
class ExternalSigner
{
public:
    ExternalSigner(std::string command, std::string chain, std::string fingerprint, std::string name);

    std::string m_command_line;       //!< the "-signer" text; it may hold several words
    std::string m_chain_name;         //!< the network name handed to the program: "main", "test", "regtest", ...
    std::string m_master_fingerprint; //!< the device's master key fingerprint: exactly 8 hex characters
    std::string m_model_name;         //!< the device's "model" text, or empty

    /** " --chain " and the network name, as the program's requests about one device carry it. */
    std::string NetworkArgument() const;

    /**
     * Runs `command` followed by " enumerate" (RunCommandParseJSON, no input) and appends one signer per element
     * of the answer, in order, with the command, `chain`, the element's "fingerprint" and its "model" (when a
     * non-empty string, else an empty name). A fingerprint already in `signers` (byte for byte: case matters)
     * ends the walk: that element and all after it are not looked at. Returns true whenever it returns.
     *
     * Throws std::runtime_error, each text starting with the command in single quotes: "'%s' received invalid
     * response, expected array of signers"; for an element, "'%s' error: %s" (a string "error") or "'%s' error"
     * (any other non-null "error"), "'%s' received invalid response, missing signer fingerprint", "'%s' received
     * invalid fingerprint: must be exactly 8 hex characters"; a fingerprint that is not a string throws the JSON
     * type error. The runner's errors pass unchanged. Signers appended before a failing element stay appended.
     */
    static bool EnumerateSigners(const std::string& command, std::vector<ExternalSigner>& signers,
                                 const std::string& chain);
};

#endif // ORRINDEL_EXTERNAL_SIGNER_H
