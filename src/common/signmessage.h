// Signed messages: the legacy form (a compact recoverable ECDSA signature over a magic-prefixed message hash, in
// Base64) and the BIP 322 form (the address's own script run against a pair of virtual transactions committing to
// a tagged message hash), with signing of the legacy form and verification of both against an address.
#ifndef ORRINDEL_COMMON_SIGNMESSAGE_H
#define ORRINDEL_COMMON_SIGNMESSAGE_H

#include <addresstype.h>
#include <primitives/transaction.h>
#include <uint256.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

class CKey;

/** The prefix of every legacy message hash. */
extern const std::string SIGNED_MESSAGE_MAGIC;

/** How a message signature is made: the legacy hash, or the BIP 322 hash (SIMPLE and FULL differ only in how the
 *  wallet packs the proof). */
enum class MessageSignatureFormat {
    LEGACY = 0,
    SIMPLE = 1,
    FULL = 2,
};

enum class MessageSigningResult {
    OK = 0,
    PRIVATE_KEY_NOT_AVAILABLE = 1,
    SIGNING_FAILED = 2,
};

enum class MessageVerifyResult {
    INVALID_ADDRESS = 0,            //!< the address does not decode to a valid destination
    ADDRESS_NOT_KEY = 1,            //!< not a key-hash address, and no BIP 322 proof verified
    MALFORMED_SIGNATURE = 2,        //!< not Base64, empty, or neither a legacy signature nor a proof
    PUBKEY_NOT_RECOVERED = 3,       //!< no key recovered from a legacy signature, and no proof verified
    NOT_SIGNED = 4,                 //!< the recovered key is not the address's, and no proof verified
    VERIFIED = 5,
    INCONCLUSIVE = 6,               //!< passes the consensus checks but not the upgrade-discouraging ones
    INVALID_PROOF = 7,              //!< a malformed BIP 322 proof, or one failing the consensus checks
    PROOF_OF_FUNDS_UNSUPPORTED = 8, //!< a full proof with more than one input
};

/** The hash a message signature signs: double SHA-256 of the magic and the message (each with its length) for
 *  LEGACY, the "BIP0322-signed-message" tagged hash of the message bytes for SIMPLE and FULL. */
uint256 HashSignedMessage(const std::string& message, MessageSignatureFormat format);

/** The legacy Base64 signature of message; on failure signature is left as it was. */
bool SignMessageCompact(const CKey& key, const std::string& message, std::string& signature);

/** "No error", "Private key not available" or "Sign failed". */
std::string SigningResultText(MessageSigningResult result);

/**
 * The BIP 322 pair (to_spend, to_sign) for the destination and message. signature, when given, is either a whole
 * to_sign transaction (a full proof) or a serialized witness stack (a simple proof). Nothing when the destination
 * has no script or the proof does not fit; code is then set for a proof that is recognisably wrong and left alone
 * for one that cannot be read.
 */
std::optional<std::pair<CTransaction, CTransaction>> BuildBip322Transactions(
    const CTxDestination& destination, const std::string& message, MessageVerifyResult& code,
    const std::optional<std::vector<unsigned char>>& signature);

/** Verifies a BIP 322 proof; default_result is the answer when the proof cannot be read at all. Only the ALL hash
 *  types are accepted in the proof's signatures. */
MessageVerifyResult VerifyBip322Signature(const CTxDestination& destination, const std::vector<unsigned char>& signature,
                                          const std::string& message, MessageVerifyResult default_result);

/** Verifies a Base64 message signature, legacy or BIP 322, against an address of the selected network. Never
 *  throws on any input. */
MessageVerifyResult VerifySignedMessage(const std::string& address, const std::string& signature,
                                        const std::string& message);

#endif // ORRINDEL_COMMON_SIGNMESSAGE_H
