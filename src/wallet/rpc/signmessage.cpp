// The wallet's "signmessage": a key-hash address gets the legacy compact signature, which older verifiers know;
// every other address kind gets the simple form of the generic message signature.

#include <wallet/rpc/signmessage.h>

#include <common/signmessage.h>
#include <json/json_value.h>
#include <key_io.h>
#include <rpc/request.h>
#include <wallet/rpc/util.h>
#include <wallet/wallet.h>

#include <mutex>
#include <string>
#include <variant>

namespace wallet {

RPCHelpMan signmessage()
{
    const std::string address{"\"" + ExampleKeyHashAddress() + "\""};
    const std::string message{"\"my message\""};
    return RPCHelpMan{
        "signmessage",
        "\nSign a message with the private key of an address" + PassphraseRequiredHelpNote,
        {
            {"address", RPCArg::Type::STR, RPCArg::Optional::NO, "The vellnor address to use for the private key."},
            {"message", RPCArg::Type::STR, RPCArg::Optional::NO, "The message to create a signature of."},
        },
        RPCResult{RPCResult::Kind::String, "signature", "The signature of the message encoded in base 64"},
        "\nUnlock the wallet for 30 seconds\n" + RpcExampleCli("walletpassphrase", "\"mypassphrase\" 30") +
            "\nCreate the signature\n" + RpcExampleCli("signmessage", address + " " + message) +
            "\nVerify the signature\n" +
            RpcExampleCli("verifymessage", address + " \"signature\" " + message) + "\nAs a JSON-RPC call\n" +
            RpcExampleCurl("signmessage", address + ", " + message),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            std::lock_guard lock{wallet->m_wallet_mutex};
            // A locked wallet answers the same whatever the arguments are.
            RequireUnlockedWallet(*wallet);

            const std::string& address_text{request.params[0].get_str()};
            const std::string& message_text{request.params[1].get_str()};
            const CTxDestination dest{DecodeAddress(address_text)};
            if (!IsValidDestination(dest)) {
                throw MakeJSONRPCError(JSONRPCErrorCode::InvalidAddressOrKey, "Invalid address");
            }
            const MessageSignatureFormat format{std::holds_alternative<PKHash>(dest) ? MessageSignatureFormat::LEGACY
                                                                                     : MessageSignatureFormat::SIMPLE};
            std::string signature;
            const MessageSigningResult result{wallet->SignMessageWithKey(format, message_text, dest, signature)};
            if (result == MessageSigningResult::OK) return signature;
            const JSONRPCErrorCode code{result == MessageSigningResult::SIGNING_FAILED
                                            ? JSONRPCErrorCode::InvalidAddressOrKey
                                            : JSONRPCErrorCode::WalletError};
            throw MakeJSONRPCError(code, SigningResultText(result));
        },
    };
}

} // namespace wallet
