// "addmultisigaddress": the scripts go into the legacy key store, the address into the address book with the purpose
// "send". The wallet lock and then the key-store lock are held throughout, so the store and the book change together
// as far as other commands can see.

#include <wallet/rpc/multisig.h>

#include <addresstype.h>
#include <crypto/hex_base.h>
#include <json/json_value.h>
#include <key_io.h>
#include <outputtype.h>
#include <pubkey.h>
#include <rpc/parameters.h>
#include <rpc/request.h>
#include <rpc/result_fields.h>
#include <script/descriptor.h>
#include <script/script.h>
#include <script/signingprovider.h>
#include <textformat.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <wallet/legacy_scriptpubkeyman.h>
#include <wallet/rpc/util.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace wallet {
namespace {

using Kind = RPCResult::Kind;
using Type = RPCArg::Type;

RPCArgOptions AlsoPositional()
{
    return RPCArgOptions{.skip_type_check = false, .oneline_description = {}, .type_str = {}, .hidden = false,
                         .also_positional = true};
}

} // namespace

RPCHelpMan addmultisigaddress()
{
    const std::string keys_cli{"2 \"[\\\"" + ExampleKeyHashAddress() + "\\\",\\\"" + ExampleKeyHashAddress() +
                               "\\\"]\""};
    const std::string keys_json{"2, \"[\\\"" + ExampleKeyHashAddress() + "\\\",\\\"" + ExampleKeyHashAddress() +
                                "\\\"]\""};
    return RPCHelpMan{
        "addmultisigaddress",
        "\nAdd an nrequired-to-sign multisignature address to the wallet. Requires a new wallet backup.\n"
        "Each key is a Vellnor address or hex-encoded public key.\n"
        "This functionality is only intended for use with non-watchonly addresses.\n"
        "See `importaddress` for watchonly p2sh address support.\n"
        "If 'label' is specified, assign address to that label.\n"
        "Public keys can be sorted according to BIP67 during the request if required.\n"
        "Note: This command is only compatible with legacy wallets.\n",
        {
            {"nrequired", Type::NUM, RPCArg::Optional::NO,
             "The number of required signatures out of the n keys or addresses."},
            {"keys", Type::ARR, RPCArg::Optional::NO, "The vellnor addresses or hex-encoded public keys",
             {{"key", Type::STR, RPCArg::Optional::OMITTED, "vellnor address or hex-encoded public key"}}},
            {"options|label", {Type::OBJ_NAMED_PARAMS, Type::STR}, RPCArg::Optional::OMITTED, "",
             {
                 {"address_type", Type::STR, RPCArg::DefaultHint{"set by -addresstype"},
                  "The address type to use. Options are \"legacy\", \"p2sh-segwit\", and \"bech32\".",
                  AlsoPositional()},
                 {"label", Type::STR, RPCArg::Optional::OMITTED, "A label to assign the address to.",
                  AlsoPositional()},
                 {"sort", Type::BOOL, RPCArg::Default{false}, "Whether to sort public keys according to BIP67."},
             },
             RPCArgOptions{.skip_type_check = false, .oneline_description = "\"options\"", .type_str = {},
                           .hidden = false, .also_positional = false}},
            {"address_type", Type::STR, RPCArg::Optional::OMITTED, "",
             RPCArgOptions{.skip_type_check = false, .oneline_description = {}, .type_str = {}, .hidden = true,
                           .also_positional = false}},
        },
        RPCResult{Kind::Object,
                  "",
                  "",
                  {
                      {Kind::String, "address", "The value of the new multisig address"},
                      {Kind::StringHex, "redeemScript", "The string value of the hex-encoded redemption script"},
                      {Kind::String, "descriptor", "The descriptor for this multisig"},
                      {Kind::Array,
                       "warnings",
                       /*optional=*/true,
                       "Any warnings resulting from the creation of this multisig",
                       {{Kind::String, "", ""}}},
                  }},
        "\nAdd a multisig address from 2 addresses\n" + RpcExampleCli("addmultisigaddress", keys_cli) +
            "\nAs a JSON-RPC call\n" + RpcExampleCurl("addmultisigaddress", keys_json),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> JsonValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            LegacyScriptPubKeyMan& spk_man{RequireLegacySPKM(*wallet)};
            std::lock_guard wallet_lock{wallet->m_wallet_mutex};
            const auto store_lock{spk_man.LockKeyStore()};

            const int required{self.ArgValue<int>("nrequired")};
            OutputType type{wallet->m_default_address_type};
            std::string label;
            bool sort{false};
            const std::string* type_arg{self.OptionalArg<const std::string*>("address_type")};

            if (const JsonValue* options{self.OptionalArg<const JsonValue*>("options")};
                options && !options->IsNull()) {
                if (options->IsString()) {
                    label = LabelFromParam(*options);
                } else {
                    CheckObjectKeys(*options,
                                    {{"address_type", {false, JsonValue::String}},
                                     {"label", {false, JsonValue::String}},
                                     {"sort", {false, JsonValue::Bool}}},
                                    /*allow_null=*/true, /*strict=*/true);
                    if (const JsonValue& value{options->LookupKey("address_type")}; !value.IsNull()) {
                        if (type_arg) {
                            throw MakeJSONRPCError(JSONRPCErrorCode::MiscError,
                                                   "address_type provided in both options and 4th parameter");
                        }
                        type = AddressTypeParam(&value.get_str(), type);
                    }
                    if (options->HasKey("label")) label = LabelFromParam(options->LookupKey("label"));
                    if (const JsonValue& value{options->LookupKey("sort")}; !value.IsNull()) sort = value.AsBool();
                }
            }

            std::vector<CPubKey> keys;
            for (const JsonValue& element : self.ArgValue<const JsonValue&>("keys").AsArray().MemberValues()) {
                const std::string& text{element.get_str()};
                if (IsHexString(text) && (text.size() == 66 || text.size() == 130)) {
                    keys.push_back(HexToPublicKey(text));
                } else {
                    keys.push_back(AddressToPublicKey(static_cast<const SigningProvider&>(spk_man), text));
                }
                if (sort && !keys.back().IsCompressed()) {
                    throw std::runtime_error(textformat::format("Compressed key required for BIP67: %s", text));
                }
            }
            type = AddressTypeParam(type_arg, type);

            FlatSigningProvider provider;
            CScript redeem_script;
            const CTxDestination dest{BuildMultisigRedeemScript(required, keys, type, provider, redeem_script, sort)};

            for (const auto& [id, script] : provider.scripts) {
                if (script.size() > MAX_PUSH_BYTES) {
                    throw MakeJSONRPCError(JSONRPCErrorCode::WalletError,
                                           "Unsupported multisig script size for legacy wallet. Upgrade to "
                                           "descriptors to overcome this limitation for p2sh-segwit or bech32 "
                                           "scripts");
                }
                if (spk_man.AddCScript(script)) continue;
                CScript held;
                if (!spk_man.GetCScriptById(id, held)) {
                    throw MakeJSONRPCError(JSONRPCErrorCode::WalletError, "Error importing script into the wallet");
                }
                CHECK_NONFATAL(held == script);
            }

            // The book entry is what lists the address as the user's: a failed write must not pass as success.
            if (!wallet->StoreAddressBookEntryInTxn(dest, label, AddressPurpose::SEND, "addmultisigaddress")) {
                throw MakeJSONRPCError(JSONRPCErrorCode::WalletError, CWallet::ADDRESS_BOOK_WRITE_ERROR);
            }

            const std::unique_ptr<Descriptor> descriptor{
                InferDescriptorFromScript(ScriptForDestination(dest), static_cast<const SigningProvider&>(spk_man))};
            JsonValue result{JsonValue::Object};
            result.AppendMember("address", EncodeAddress(dest));
            result.AppendMember("redeemScript", EncodeHex(redeem_script));
            result.AppendMember("descriptor", descriptor->ToText());

            JsonValue warnings{JsonValue::Array};
            const std::optional<OutputType> produced{descriptor->ProducedOutputType()};
            if (!produced || *produced != type) {
                warnings.AppendElement(
                    "Unable to make chosen address type, please ensure no uncompressed public keys are present.");
            }
            PushWarningsField(warnings, result);
            return result;
        },
    };
}

} // namespace wallet
