// Message signatures of the two BIP 322 forms, made by any key manager with the signing data of one destination.

#ifndef ORRINDEL_WALLET_MESSAGE_SIGNING_H
#define ORRINDEL_WALLET_MESSAGE_SIGNING_H

#include <addresstype.h>
#include <common/signmessage.h>

#include <string>

class SigningProvider;

namespace wallet {

class ScriptPubKeyMan;

/**
 * Signs the BIP 322 pair of virtual transactions of message and dest with what provider holds. SIMPLE gives the
 * Base64 of the witness stack when the spend is witness-only, FULL (or a spend with a script signature) the Base64
 * of the whole signed transaction. SIGNING_FAILED when the spend cannot be completed. format must not be LEGACY
 * (asserted). Thread-safe as far as provider is.
 */
MessageSigningResult SignMessageBip322(const ScriptPubKeyMan& manager, MessageSignatureFormat format,
                                       const SigningProvider& provider, const std::string& message,
                                       const CTxDestination& dest, std::string& signature);

/**
 * The compact legacy signature of message with the private key provider holds for dest, which must pay to a public
 * key hash (the verifier recovers the key and compares its hash): PRIVATE_KEY_NOT_AVAILABLE for any other
 * destination or a key provider lacks, SIGNING_FAILED when signing fails. signature is set only on success.
 */
MessageSigningResult SignMessageLegacy(const SigningProvider& provider, const std::string& message,
                                       const CTxDestination& dest, std::string& signature);

} // namespace wallet

#endif // ORRINDEL_WALLET_MESSAGE_SIGNING_H
