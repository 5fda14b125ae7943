// External signers: signing devices (hardware wallets) that the node reaches only through the program named by
// "-signer", one run of that program per request.

#ifndef ORRINDEL_EXTERNAL_SIGNER_H
#define ORRINDEL_EXTERNAL_SIGNER_H

#include <json/json_value.h>

#include <string>
#include <vector>

struct PartiallySignedTransaction;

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

    // Every request about this device below runs the program once on the caller's thread and waits for it without
    // a time limit: callers keep them off threads that must stay responsive and hold no lock meanwhile. The
    // runner's errors (a non-zero exit code, a first line that is not JSON) pass unchanged.

    /** Asks the device to show the address of `descriptor` (" displayaddress --desc "); the answer unexamined. */
    JsonValue ShowAddress(const std::string& descriptor) const;

    /** Asks for the device's descriptors of `account` (" getdescriptors --account "); the answer unexamined. */
    JsonValue FetchDescriptors(int account) const;

    /**
     * Has the device sign `psbt`: the program gets " --stdin" and reads "signtx " and the PSBT in base64 from its
     * standard input. Only a PSBT with an input whose BIP 32 or taproot key origin carries this device's
     * fingerprint is sent. On success `psbt` becomes the device's answer as a whole, which must be a PSBT of the
     * same unsigned transaction. Otherwise returns false with `error` set and `psbt` unchanged:
     * "Signer fingerprint <fingerprint> does not match any of the inputs:\n<base64>" (the program is not run),
     * the answer's "error" text, "Unexpected result from signer" (no "psbt" text, or a PSBT of another
     * transaction), or "TX decode failed <reason>".
     */
    bool SignPsbt(PartiallySignedTransaction& psbt, std::string& error) const;
};

#endif // ORRINDEL_EXTERNAL_SIGNER_H
