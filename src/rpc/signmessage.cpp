/*
 * Offers message signing and verification as two commands that work from their string arguments
 * alone. Each factory builds a description whose handler fetches the arguments by name and passes
 * them to the shared signing code; what comes back is either turned into the reply or thrown as a
 * JSON-RPC error. Verification has three kinds of outcome, true, false and error, and VerifyReply
 * decides which one each verifier answer becomes.
 */
#include <rpc/signmessage.h>

#include <common/signmessage.h>
#include <key.h>
#include <key_io.h>
#include <rpc/output_script.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/util.h>

#include <string>

using Kind = RPCResult::Kind;
using Type = RPCArg::Type;

namespace {

// Read by both factories whenever they build their help examples, so neither may run before this
// file's namespace-scope objects are initialised.
const std::string EXAMPLE_MESSAGE{"my message"};

/** The reply of verifymessage for each answer of the verifier: a bool, or an error it throws. */
bool VerifyReply(MessageVerifyResult result)
{
    // There is no default label, so a compiler that checks switches over enumerations can point
    // out an enumerator added later without a reply.
    switch (result) {
    case MessageVerifyResult::INVALID_ADDRESS:
        throw MakeJSONRPCError(JSONRPCErrorCode::InvalidAddressOrKey, "Invalid address");
    case MessageVerifyResult::ADDRESS_NOT_KEY:
        throw MakeJSONRPCError(JSONRPCErrorCode::TypeError, "Address does not refer to key");
    case MessageVerifyResult::MALFORMED_SIGNATURE:
        throw MakeJSONRPCError(JSONRPCErrorCode::TypeError, "Malformed base64 encoding");
    // Neither case decides whether the signature is good, so the client gets an error; a false
    // would claim that verification had failed.
    case MessageVerifyResult::INCONCLUSIVE:
    case MessageVerifyResult::PROOF_OF_FUNDS_UNSUPPORTED:
        throw MakeJSONRPCError(JSONRPCErrorCode::TypeError, "This signature is not yet supported");
    case MessageVerifyResult::VERIFIED:
        return true;
    // These are completed checks with a negative answer: the call succeeds and its result is
    // false.
    case MessageVerifyResult::PUBKEY_NOT_RECOVERED:
    case MessageVerifyResult::NOT_SIGNED:
    case MessageVerifyResult::INVALID_PROOF:
        return false;
    }
    // Reached only by a value outside the cases above; it counts as not verified.
    return false;
}

RPCHelpMan verifymessage()
{
    const std::string address{"\"" + ExampleAddress() + "\""};
    return RPCHelpMan{
        "verifymessage",
        "Verify a signed message.",
        {
            {"address", Type::STR, RPCArg::Optional::NO, "The vellnor address to use for the signature."},
            {"signature", Type::STR, RPCArg::Optional::NO,
             "The signature provided by the signer in base 64 encoding (see signmessage)."},
            {"message", Type::STR, RPCArg::Optional::NO, "The message that was signed."},
        },
        RPCResult{Kind::Bool, "", "If the signature is verified or not."},
        "\nUnlock the wallet for 30 seconds\n" + RpcExampleCli("walletpassphrase", "\"mypassphrase\" 30") +
            "\nCreate the signature\n" + RpcExampleCli("signmessage", address + " \"" + EXAMPLE_MESSAGE + "\"") +
            "\nVerify the signature\n" +
            RpcExampleCli("verifymessage", address + " \"signature\" \"" + EXAMPLE_MESSAGE + "\"") +
            "\nAs a JSON-RPC call\n" +
            RpcExampleCurl("verifymessage", address + ", \"signature\", \"" + EXAMPLE_MESSAGE + "\""),
        [](const RPCHelpMan& self, const JSONRPCRequest&) -> JsonValue {
            // The names must match those declared in the argument list above. The verifier's
            // answer passes straight through VerifyReply, whose bool becomes the JSON result or
            // whose error leaves the handler.
            return VerifyReply(VerifySignedMessage(self.ArgValue<const std::string&>("address"),
                                                   self.ArgValue<const std::string&>("signature"),
                                                   self.ArgValue<const std::string&>("message")));
        },
    };
}

RPCHelpMan signmessagewithprivkey()
{
    const std::string address{"\"" + ExampleAddress() + "\""};
    return RPCHelpMan{
        "signmessagewithprivkey",
        "\nSign a message with the private key of an address\n",
        {
            {"privkey", Type::STR, RPCArg::Optional::NO, "The private key to sign the message with."},
            {"message", Type::STR, RPCArg::Optional::NO, "The message to create a signature of."},
        },
        RPCResult{Kind::String, "signature", "The signature of the message encoded in base 64"},
        "\nCreate the signature\n" +
            RpcExampleCli("signmessagewithprivkey", "\"privkey\" \"" + EXAMPLE_MESSAGE + "\"") +
            "\nVerify the signature\n" +
            RpcExampleCli("verifymessage", address + " \"signature\" \"" + EXAMPLE_MESSAGE + "\"") +
            "\nAs a JSON-RPC call\n" +
            RpcExampleCurl("signmessagewithprivkey", "\"privkey\", \"" + EXAMPLE_MESSAGE + "\""),
        [](const RPCHelpMan& self, const JSONRPCRequest&) -> JsonValue {
            const CKey key = DecodeWifSecret(self.ArgValue<const std::string&>("privkey"));
            // Decoding reports bad text through an invalid key, so this check must come before the
            // key is used for signing.
            if (!key.IsValid()) throw MakeJSONRPCError(JSONRPCErrorCode::InvalidAddressOrKey, "Invalid private key");
            std::string signature;
            // The signature arrives through the last argument and is returned only on success.
            // This failure shares its error code with the invalid key above; only the message text
            // tells them apart.
            if (!SignMessageCompact(key, self.ArgValue<const std::string&>("message"), signature)) {
                throw MakeJSONRPCError(JSONRPCErrorCode::InvalidAddressOrKey, "Sign failed");
            }
            return signature;
        },
    };
}

} // namespace

void AddSignMessageRPCCommands(RPCCommandTable& table)
{
    // The table stores the address of each record, so the array needs static storage; an automatic
    // one would leave dangling pointers in the table once this function returned.
    static const CRPCCommand commands[]{
        {"util", &verifymessage},
        {"util", &signmessagewithprivkey},
    };
    for (const CRPCCommand& command : commands) table.appendCommand(command.name, &command);
}
