// "walletdisplayaddress": the "-signer" program shows the address and must echo it exactly. The handler holds no
// wallet lock while the program runs, so a device waiting for its user (or hung) blocks only this request.

#include <wallet/rpc/signer.h>

#include <addresstype.h>
#include <json/json_value.h>
#include <key_io.h>
#include <rpc/request.h>
#include <util/result.h>
#include <wallet/rpc/util.h>
#include <wallet/wallet.h>

#include <memory>
#include <string>

namespace wallet {

RPCHelpMan walletdisplayaddress()
{
    return RPCHelpMan{
        "walletdisplayaddress",
        "Display address on an external signer for verification.",
        {
            {"address", RPCArg::Type::STR, RPCArg::Optional::NO, "vellnor address to display"},
        },
        RPCResult{RPCResult::Kind::Object,
                  "",
                  "",
                  {{RPCResult::Kind::String, "address", "The address as confirmed by the signer"}}},
        "",
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> JsonValue {
            const std::shared_ptr<const CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            const std::string& address{self.ArgValue<const std::string&>("address")};
            const CTxDestination dest{DecodeAddress(address)};
            if (!IsValidDestination(dest)) {
                throw MakeJSONRPCError(JSONRPCErrorCode::InvalidAddressOrKey, "Invalid address");
            }
            // Takes the wallet lock only to find the manager; the program runs without it.
            const util::Result<void> shown{wallet->ShowAddressOnSigner(dest)};
            if (!shown) throw MakeJSONRPCError(JSONRPCErrorCode::MiscError, util::ResultErrorText(shown).untranslated);

            JsonValue result{JsonValue::Object};
            result.AppendMember("address", address);
            return result;
        },
    };
}

} // namespace wallet
