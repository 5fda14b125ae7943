// The commands that switch a changeable wallet flag and raise the wallet's version. The wallet stores both; these
// handlers check the request in a fixed order and leave the wallet untouched whenever they refuse.

#include <wallet/rpc/flags.h>

#include <json/json_value.h>
#include <rpc/request.h>
#include <textformat.h>
#include <util/check.h>
#include <util/translation.h>
#include <wallet/rpc/util.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace wallet {
namespace {

using Kind = RPCResult::Kind;

//! The flags a user may switch; every other one is fixed when the wallet is created.
constexpr uint64_t MutableWalletFlags{WALLET_FLAG_AVOID_REUSE | WALLET_FLAG_EXTERNAL_SIGNER};

//! What the user must still do once a flag is switched on.
const std::map<uint64_t, std::string> WalletFlagCaveats{
    {WALLET_FLAG_AVOID_REUSE,
     "You need to rescan the blockchain in order to correctly mark used destinations in the past. Until this is "
     "done, some destinations may be considered unused, even if the opposite is the case."},
    {WALLET_FLAG_EXTERNAL_SIGNER,
     "Wallet must be unloaded and loaded for change to take effect. The ability to toggle this flag may be removed "
     "in a future update."},
};

/** The changeable flags' names in name order, for the help text. */
std::string MutableFlagNamesText()
{
    std::string out;
    for (const auto& [name, flag] : WalletFlagNames) {
        if (!(flag & MutableWalletFlags)) continue;
        if (!out.empty()) out += ", ";
        out += name;
    }
    return out;
}

} // namespace

RPCHelpMan setwalletflag()
{
    return RPCHelpMan{
        "setwalletflag",
        "\nChange the state of the given wallet flag for a wallet.\n",
        {
            {"flag", RPCArg::Type::STR, RPCArg::Optional::NO,
             "The name of the flag to change. Current available flags: " + MutableFlagNamesText()},
            {"value", RPCArg::Type::BOOL, RPCArg::Default{true}, "The new state."},
        },
        RPCResult{Kind::Object,
                  "",
                  "",
                  {
                      {Kind::String, "flag_name", "The name of the flag that was modified"},
                      {Kind::Bool, "flag_state", "The new state of the flag"},
                      {Kind::String, "warnings", /*optional=*/true, "Any warnings associated with the change"},
                  }},
        RpcExampleCli("setwalletflag", "avoid_reuse") + RpcExampleCurl("setwalletflag", "\"avoid_reuse\""),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> JsonValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            const std::string& name{self.ArgValue<const std::string&>("flag")};
            const bool value{self.ArgValue<bool>("value")};

            const auto it{WalletFlagNames.find(name)};
            if (it == WalletFlagNames.end()) {
                throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter,
                                       textformat::format("Unknown wallet flag: %s", name));
            }
            const uint64_t flag{it->second};
            if (flag == WALLET_FLAG_EXTERNAL_SIGNER) {
                // Off as well as on: only a watch-only descriptor wallet may carry the flag at all.
                if (!wallet->IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS) ||
                    !wallet->IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) {
                    throw MakeJSONRPCError(JSONRPCErrorCode::WalletError,
                                           "This flag can only be set on a watch-only descriptor wallet");
                }
            } else if (!(flag & MutableWalletFlags)) {
                throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter,
                                       textformat::format("Wallet flag is immutable: %s", name));
            }
            if (wallet->IsWalletFlagSet(flag) == value) {
                throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter,
                                       textformat::format("Wallet flag is already set to %s: %s",
                                                          value ? "true" : "false", name));
            }

            JsonValue result{JsonValue::Object};
            result.AppendMember("flag_name", name);
            result.AppendMember("flag_state", value);
            // A failed write throws with the bit as it was, so the error and the wallet agree.
            if (value) {
                wallet->SetWalletFlag(flag);
                if (const auto caveat{WalletFlagCaveats.find(flag)}; caveat != WalletFlagCaveats.end()) {
                    result.AppendMember("warnings", caveat->second);
                }
            } else {
                wallet->UnsetWalletFlag(flag);
            }
            return result;
        },
    };
}

RPCHelpMan upgradewallet()
{
    return RPCHelpMan{
        "upgradewallet",
        "\nUpgrade the wallet. Upgrades to the latest version if no version number is specified.\n"
        "New keys may be generated and a new wallet backup will need to be made.",
        {
            {"version", RPCArg::Type::NUM, RPCArg::Default{int32_t{FEATURE_LATEST}},
             "The version number to upgrade to. Default is the latest wallet version."},
        },
        RPCResult{Kind::Object,
                  "",
                  "",
                  {
                      {Kind::String, "wallet_name", "Name of wallet this operation was performed on"},
                      {Kind::Number, "previous_version", "Version of wallet before this operation"},
                      {Kind::Number, "current_version", "Version of wallet after this operation"},
                      {Kind::String, "result", /*optional=*/true, "Description of result, if no error"},
                      {Kind::String, "error", /*optional=*/true, "Error message (if there is one)"},
                  }},
        RpcExampleCli("upgradewallet", "169900") + RpcExampleCurl("upgradewallet", "169900"),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> JsonValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            RequireUnlockedWallet(*wallet);

            // 0 asks the wallet for its latest version, which is also the documented default.
            const JsonValue* version_arg{self.OptionalArg<const JsonValue*>("version")};
            const int32_t target{version_arg && !version_arg->IsNull() ? version_arg->AsInt<int>() : 0};

            const int32_t previous{wallet->GetVersion()};
            bilingual_str error;
            const bool upgraded{wallet->UpgradeToVersion(target, error)};
            const int32_t current{wallet->GetVersion()};

            JsonValue result{JsonValue::Object};
            result.AppendMember("wallet_name", wallet->GetName());
            result.AppendMember("previous_version", previous);
            result.AppendMember("current_version", current);
            if (upgraded) {
                result.AppendMember("result", previous == current
                                            ? std::string{"Already at latest version. Wallet version unchanged."}
                                            : textformat::format("Wallet upgraded successfully from version %i to "
                                                                 "version %i.",
                                                                 previous, current));
            } else {
                CHECK_NONFATAL(!error.empty());
                result.AppendMember("error", error.untranslated);
            }
            return result;
        },
    };
}

} // namespace wallet
