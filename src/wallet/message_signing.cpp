/*
 * Makes Base64 message signatures, either by signing a virtual BIP 322 spend like an ordinary
 * transaction input or by signing directly with the one key behind a key-hash destination.
 */
#include <wallet/message_signing.h>

#include <coins.h>
#include <key.h>
#include <common/system.h>
#include <primitives/transaction.h>
#include <script/sign.h>
#include <script/signingprovider.h>
#include <streams.h>
#include <util/strencodings.h>

#include <cassert>
#include <map>
#include <optional>
#include <variant>

namespace wallet {

MessageSigningResult SignMessageBip322(const ScriptPubKeyMan& /*manager*/, MessageSignatureFormat format,
                                       const SigningProvider& provider, const std::string& message,
                                       const CTxDestination& dest, std::string& signature)
{
    assert(format != MessageSignatureFormat::LEGACY);
    MessageVerifyResult unused_code{MessageVerifyResult::VERIFIED};
    const auto txs{BuildBip322Transactions(dest, message, unused_code, std::nullopt)};
    assert(txs);
    const CTransaction& to_spend{txs->first};
    CMutableTransaction to_sign{txs->second};

    // The output being spent exists only in to_spend, so its coin is supplied here under the
    // outpoint that input 0 names, with height 0 and not as a coinbase.
    std::map<COutPoint, Coin> coins;
    coins.emplace(to_sign.vin.at(0).prevout, Coin{to_spend.vout.at(0), 0, false});
    std::map<int, bilingual_str> input_errors;
    if (!SignTransactionInputs(to_sign, provider, coins, SIGHASH_ALL, input_errors, nullptr, GetChainSigningFlag())) {
        return MessageSigningResult::SIGNING_FAILED;
    }

    DataStream proof;
    const CTxIn& input{to_sign.vin.at(0)};
    // The short form has no place for a script signature. A P2PKH spend fills scriptSig and leaves
    // the witness empty, so even a SIMPLE request then yields the whole transaction.
    if (format == MessageSignatureFormat::SIMPLE && input.scriptSig.empty() && !input.scriptWitness.stack.empty()) {
        proof << input.scriptWitness.stack;
    } else {
        proof << TX_PARAMS_WITNESS(to_sign);
    }
    signature = EncodeBase64(std::span{reinterpret_cast<const uint8_t*>(proof.data()), proof.size()});
    return MessageSigningResult::OK;
}

MessageSigningResult SignMessageLegacy(const SigningProvider& provider, const std::string& message,
                                       const CTxDestination& dest, std::string& signature)
{
    // Only the PKHash alternative matches; a witness key hash is another type and is refused even
    // when provider holds its key.
    const auto* pkhash{std::get_if<PKHash>(&dest)};
    if (!pkhash) return MessageSigningResult::PRIVATE_KEY_NOT_AVAILABLE;
    CKey key;
    if (!provider.GetKey(CKeyID{*pkhash}, key)) return MessageSigningResult::PRIVATE_KEY_NOT_AVAILABLE;
    return SignMessageCompact(key, message, signature) ? MessageSigningResult::OK
                                                       : MessageSigningResult::SIGNING_FAILED;
}

} // namespace wallet
