/*
 * Signs messages with a key and verifies signatures against an address, in the compact legacy form
 * or as BIP 322 proofs. VerifySignedMessage first tries to recover a public key from a compact
 * signature and compare its address; when that does not apply or does not match, it hands the
 * bytes to VerifyBip322Signature together with the reason for the failure so far. That method has
 * BuildBip322Transactions make a virtual transaction pair from address, message and signature,
 * then runs the script interpreter on the spend. The passed reason is the answer when the bytes
 * cannot be read as a proof. Signer and verifier must hash alike, so both go through
 * HashSignedMessage.
 */
#include <common/signmessage.h>

#include <core_io.h>
#include <hash.h>
#include <key.h>
#include <key_io.h>
#include <outputtype.h>
#include <pubkey.h>
#include <script/interpreter.h>
#include <script/modern_sig_script.h>
#include <script/sigchecker.h>
#include <script/sighash.h>
#include <serialize.h>
#include <streams.h>
#include <util/strencodings.h>

#include <cassert>
#include <exception>
#include <variant>

// The prefix keeps a signed message from doubling as the hash of a transaction. Changing one byte
// of it invalidates every legacy signature made before.
const std::string SIGNED_MESSAGE_MAGIC = "Vellnor Signed Message:\n";

namespace signmessage_detail {

/** The writer primed with the BIP 322 tag, copied for every message. */
const HashWriter g_bip322_writer = MakeTaggedHashWriter("BIP0322-signed-message");

/** The consensus-level checks of a proof: P2SH, STRICTENC, LOW_S, MINIMALDATA, CLEANSTACK, WITNESS, MINIMALIF,
 *  NULLFAIL, CONST_SCRIPTCODE, TAPROOT and the unified rules. */
constexpr uint32_t BIP322_REQUIRED_FLAGS = 0x0043694B;
/** The upgrade-discouraging checks a conclusive proof also passes. */
constexpr uint32_t BIP322_UPGRADE_FLAGS = 0x001C1080;
/** An ML-DSA output is spent only through the witness and under the unified rules: without these two the upgrade
 *  checks would refuse every ML-DSA proof, the node's own ones included. */
constexpr uint32_t BIP322_MODERN_SIG_SPEND_FLAGS = SCRIPT_VERIFY_WITNESS | SCRIPT_VERIFY_HARDFORK;
// The two spend flags add 0x00400800 to 0x001C1080. Both bits are also set in
// BIP322_REQUIRED_FLAGS, so the first verification already applies them.
static_assert((BIP322_UPGRADE_FLAGS | BIP322_MODERN_SIG_SPEND_FLAGS) == 0x005C1880);

/** The flags of the second verification for a proof spending the script. */
uint32_t Bip322UpgradeFlagsFor(const CScript& script_pubkey)
{
    // Keyed on the script the interpreter sees, not on the destination's kind: only a script it runs as an ML-DSA
    // spend may carry the witness rule without P2SH.
    if (ParseModernSigScript(script_pubkey)) return BIP322_UPGRADE_FLAGS | BIP322_MODERN_SIG_SPEND_FLAGS;
    return BIP322_UPGRADE_FLAGS;
}

// The address kinds a compact signature can prove, each tied to one key. A script hash is taken as
// the nested segwit form of the recovered key; one made from another script will not match and
// goes on to BIP 322.
std::optional<OutputType> LegacyOutputTypeOf(const CTxDestination& destination)
{
    if (std::holds_alternative<PKHash>(destination)) return OutputType::LEGACY;
    if (std::holds_alternative<ScriptHash>(destination)) return OutputType::P2SH_SEGWIT;
    if (std::holds_alternative<WitnessV0KeyHash>(destination)) return OutputType::BECH32;
    return std::nullopt;
}

} // namespace signmessage_detail

uint256 HashSignedMessage(const std::string& message, MessageSignatureFormat format)
{
    switch (format) {
    case MessageSignatureFormat::LEGACY: {
        HashWriter hasher;
        hasher << SIGNED_MESSAGE_MAGIC << message;
        return hasher.GetHash();
    }
    case MessageSignatureFormat::SIMPLE:
    case MessageSignatureFormat::FULL: {
        HashWriter hasher = signmessage_detail::g_bip322_writer;
        // The message goes in as raw bytes through write(), not through << as in the legacy form,
        // and is hashed with a single SHA-256, as a BIP 340 style tagged hash requires.
        hasher.write(std::as_bytes(std::span{message.data(), message.size()}));
        return hasher.GetSHA256();
    }
    }
    assert(false);
    return {};
}

// Produces the legacy form only, as Base64 text. On failure `signature` keeps its old content.
bool SignMessageCompact(const CKey& key, const std::string& message, std::string& signature)
{
    std::vector<unsigned char> sig;
    if (!key.SignCompact(HashSignedMessage(message, MessageSignatureFormat::LEGACY), sig)) return false;
    signature = EncodeBase64(sig);
    return true;
}

// There is no default case, so a compiler that warns about unhandled enumerators points here when
// one is added. A value outside them stops at the assert.
std::string SigningResultText(MessageSigningResult result)
{
    switch (result) {
    case MessageSigningResult::OK: return "No error";
    case MessageSigningResult::PRIVATE_KEY_NOT_AVAILABLE: return "Private key not available";
    case MessageSigningResult::SIGNING_FAILED: return "Sign failed";
    }
    assert(false);
    return {};
}

// Builds to_spend, which commits to message and address, and to_sign, which spends it. Without a
// signature, to_sign has an empty witness. When nothing is returned, `code` holds a specific
// reason or, for an address without a script or an unreadable witness, still the caller's value.
std::optional<std::pair<CTransaction, CTransaction>> BuildBip322Transactions(
    const CTxDestination& destination, const std::string& message, MessageVerifyResult& code,
    const std::optional<std::vector<unsigned char>>& signature)
{
    const CScript address_script = ScriptForDestination(destination);
    if (address_script.empty()) return std::nullopt;

    const uint256 hash = HashSignedMessage(message, MessageSignatureFormat::SIMPLE);
    CMutableTransaction to_spend;
    to_spend.version = 0;
    to_spend.nLockTime = 0;
    CScript spend_sig;
    // OP_0 and a push of the 32-byte hash make a 34-byte scriptSig. The message enters the
    // transaction id here, so a proof for one message cannot spend the to_spend of another.
    spend_sig.AppendOpcode(OP_0).PushData(std::span{hash.begin(), hash.size()});
    to_spend.vin.emplace_back(COutPoint{Txid{}, COutPoint::NULL_INDEX}, spend_sig, 0);
    to_spend.vout.emplace_back(0, address_script);
    const CTransaction spend{to_spend};

    CScript op_return;
    op_return.AppendOpcode(OP_RETURN);
    CMutableTransaction to_sign;
    // The signature may be a whole transaction or only a witness stack; the transaction is tried
    // first.
    if (signature && DecodeTxBytes(to_sign, *signature, /*try_no_witness=*/true, /*try_witness=*/true)) {
        if (to_sign.vin.size() > 1) {
            code = MessageVerifyResult::PROOF_OF_FUNDS_UNSUPPORTED;
            return std::nullopt;
        }
        // The input count is tested before vin[0] is touched, since a decoded transaction may have
        // no inputs. The version is left to VerifyBip322Signature.
        if (to_sign.vin.size() != 1 || to_sign.vin[0].prevout != COutPoint{spend.GetHash(), 0} ||
            to_sign.vout.size() != 1 || to_sign.vout[0].nValue != 0 || to_sign.vout[0].scriptPubKey != op_return) {
            code = MessageVerifyResult::INVALID_PROOF;
            return std::nullopt;
        }
    } else {
        // A failed decode may have left parts behind, so to_sign is built afresh.
        to_sign = CMutableTransaction{};
        to_sign.version = 0;
        to_sign.nLockTime = 0;
        to_sign.vin.emplace_back(COutPoint{spend.GetHash(), 0}, CScript(), 0);
        to_sign.vout.emplace_back(0, op_return);
        if (signature) {
            SpanReader reader{std::span<const uint8_t>{*signature}};
            try {
                reader >> to_sign.vin[0].scriptWitness.stack;
            } catch (const std::exception&) {
                // `code` is left alone: the bytes may never have been meant as a proof, so the
                // caller's reason stands. Bytes left over after a readable stack, however, make it
                // an invalid proof.
                return std::nullopt;
            }
            if (!reader.empty()) {
                code = MessageVerifyResult::INVALID_PROOF;
                return std::nullopt;
            }
        }
    }
    return std::optional<std::pair<CTransaction, CTransaction>>{std::in_place, spend, CTransaction{to_sign}};
}

MessageVerifyResult VerifyBip322Signature(const CTxDestination& destination, const std::vector<unsigned char>& signature,
                                          const std::string& message, MessageVerifyResult default_result)
{
    MessageVerifyResult code = default_result;
    const auto txs = BuildBip322Transactions(destination, message, code, signature);
    if (!txs) return code;
    // These names refer into txs, and the checker is given a pointer to to_sign, so txs must live
    // until the last script run.
    const auto& [to_spend, to_sign] = *txs;
    const CTxOut& spent = to_spend.vout[0];

    PrecomputedTransactionData txdata;
    txdata.Prepare(to_sign, std::vector<CTxOut>{spent}, /*force=*/true);
    TransactionSignatureChecker checker(&to_sign, 0, spent.nValue, txdata, MissingDataBehavior::Fail);
    // A proof commits to the whole of to_sign: NONE or SINGLE signatures would let anyone alter it.
    checker.SetSighashAllOnly(true);

    const CTxIn& input = to_sign.vin[0];
    // This check comes first because failing it is final. The later ones can only lower a valid
    // proof to INCONCLUSIVE: one with version 3, for example, passes here but is not reported as
    // verified.
    if (!VerifyScriptPair(input.scriptSig, spent.scriptPubKey, &input.scriptWitness,
                          signmessage_detail::BIP322_REQUIRED_FLAGS, checker)) {
        return MessageVerifyResult::INVALID_PROOF;
    }
    if (to_sign.version != 0 && to_sign.version != 2) return MessageVerifyResult::INCONCLUSIVE;
    return VerifyScriptPair(input.scriptSig, spent.scriptPubKey, &input.scriptWitness,
                            signmessage_detail::Bip322UpgradeFlagsFor(spent.scriptPubKey), checker)
               ? MessageVerifyResult::VERIFIED
               : MessageVerifyResult::INCONCLUSIVE;
}

MessageVerifyResult VerifySignedMessage(const std::string& address, const std::string& signature,
                                        const std::string& message)
{
    std::optional<std::vector<unsigned char>> sig = DecodeBase64(signature);
    // An empty result is refused here because the header byte is read below. With both arguments
    // bad, the signature is the one reported.
    if (!sig || sig->empty()) return MessageVerifyResult::MALFORMED_SIGNATURE;

    const CTxDestination destination = DecodeAddress(address);
    if (!IsValidDestination(destination)) return MessageVerifyResult::INVALID_ADDRESS;

    std::optional<OutputType> type = signmessage_detail::LegacyOutputTypeOf(destination);
    if (!type) return VerifyBip322Signature(destination, *sig, message, MessageVerifyResult::ADDRESS_NOT_KEY);

    unsigned char& header = (*sig)[0];
    // Compact signatures start with 27 to 42. A witness stack of two elements starts with 2, so it
    // goes straight to BIP 322.
    if (header < 27 || header > 42) {
        return VerifyBip322Signature(destination, *sig, message, MessageVerifyResult::MALFORMED_SIGNATURE);
    }
    // Recovery expects 27 to 34; the higher ranges also name the address kind. 40 becomes 32 with
    // BECH32, and 36 becomes 32 with P2SH_SEGWIT. From 27 to 34 the kind of the given address is
    // kept, so such a signature can also prove a segwit address.
    if (header >= 39) {
        header -= 8;
        type = OutputType::BECH32;
    } else if (header >= 35) {
        header -= 4;
        type = OutputType::P2SH_SEGWIT;
    }

    CPubKey pubkey;
    if (!pubkey.RecoverFromCompactSig(HashSignedMessage(message, MessageSignatureFormat::LEGACY), *sig)) {
        return VerifyBip322Signature(destination, *sig, message, MessageVerifyResult::PUBKEY_NOT_RECOVERED);
    }
    // Recovery yields some key for almost any well-formed signature, so only this comparison
    // proves anything. A header of 36 with a PKHash address fails here because the kinds differ.
    if (DestinationForPubKey(pubkey, *type) == destination) return MessageVerifyResult::VERIFIED;
    return VerifyBip322Signature(destination, *sig, message, MessageVerifyResult::NOT_SIGNED);
}
