#include <rpc/blockchain_sweep.h>

#include <interfaces/wallet.h>
#include <json/json_value.h>
#include <node/context.h>
#include <rpc/request.h>
#include <rpc/server_util.h>

#include <utility>

RPCHelpMan SweepPrivKeysCommand(RPCHelpMan::RPCMethodImpl method)
{
    return RPCHelpMan{
        "sweepprivkeys",
        "\nSends vellnors controlled by private key to specified destinations.\n",
        {
            {"options", RPCArg::Type::OBJ_NAMED_PARAMS, RPCArg::Optional::NO, "",
             {
                 {"privkeys", RPCArg::Type::ARR, RPCArg::Optional::NO, "An array of WIF private key(s)",
                  {
                      {"privkey", RPCArg::Type::STR_HEX, RPCArg::Optional::OMITTED, ""},
                  }},
                 {"label", RPCArg::Type::STR, RPCArg::Optional::OMITTED, "Label for received vellnors"},
             }},
        },
        RPCResult{RPCResult::Kind::StringHex, "", "The transaction id."},
        "",
        std::move(method),
    };
}

RPCHelpMan sweepprivkeys()
{
    return SweepPrivKeysCommand([](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
        node::NodeContext& node{EnsureAnyNodeContext(request.context)};
        // A node started with "-disablewallet" has no loader: to the client that is a wallet that is not loaded,
        // not a fault of the node.
        interfaces::WalletLoader* const loader{node.wallet_loader};
        if (!loader || !loader->context()) {
            throw MakeJSONRPCError(JSONRPCErrorCode::WalletNotFound, "Requested wallet does not exist or is not loaded");
        }
        JSONRPCRequest wallet_request{request};
        loader->setRequestContext(wallet_request.context);
        return loader->sweepPrivKeys(wallet_request);
    });
}
