// The HD seed and key commands. gethdkeys reads every descriptor manager under the wallet lock and answers only once
// the whole scan succeeded; createwalletdescriptor makes all its checks before the first write.

#include <wallet/rpc/hdkeys.h>

#include <json/json_value.h>
#include <key.h>
#include <key_io.h>
#include <outputtype.h>
#include <pubkey.h>
#include <rpc/request.h>
#include <script/descriptor.h>
#include <textformat.h>
#include <util/check.h>
#include <wallet/descriptor_scriptpubkeyman.h>
#include <wallet/legacy_scriptpubkeyman.h>
#include <wallet/rpc/util.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace wallet {
namespace {

using Kind = RPCResult::Kind;

/** The other serialisation of the key's public key, so that a secret is recognised in either form. */
CKeyID OtherFormKeyId(const CKey& key)
{
    CKey other;
    other.SetSecretBytes({key.begin(), key.size()}, !key.IsCompressed());
    return other.ComputePubKey().GetID();
}

/** The extended private key of xpub, whose public key is key's. */
ExtPrivKey WithPrivateKey(const ExtPubKey& xpub, CKey key)
{
    ExtPrivKey out;
    out.m_depth = xpub.nDepth;
    out.m_parent_fingerprint = xpub.vchFingerprint;
    out.m_child = xpub.nChild;
    out.m_chain_code = xpub.chaincode;
    out.m_key = std::move(key);
    return out;
}

//! (descriptor text, active, has the private key); ordered by text, then the flags.
using DescriptorUse = std::tuple<std::string, bool, bool>;

} // namespace

RPCHelpMan sethdseed()
{
    return RPCHelpMan{
        "sethdseed",
        "\nSet or generate a new HD wallet seed. Non-HD wallets will not be upgraded to being a HD wallet. Wallets "
        "that are already\nHD will have a new HD seed set so that new keys added to the keypool will be derived "
        "from this new seed.\n\nNote that you will need to MAKE A NEW BACKUP of your wallet after setting the HD "
        "wallet seed." +
            PassphraseRequiredHelpNote + "Note: This command is only compatible with legacy wallets.\n",
        {
            {"newkeypool", RPCArg::Type::BOOL, RPCArg::Default{true},
             "Whether to flush old unused addresses, including change addresses, from the keypool and regenerate "
             "it.\nIf true, the next address from getnewaddress and change address from getrawchangeaddress will "
             "be from this new seed.\nIf false, addresses (including change addresses if the wallet already had HD "
             "Chain Split enabled) from the existing\nkeypool will be used until it has been depleted."},
            {"seed", RPCArg::Type::STR, RPCArg::DefaultHint{"random seed"},
             "The WIF private key to use as the new HD seed.\nThe seed value can be retrieved using the dumpwallet "
             "command. It is the private key marked hdseed=1"},
        },
        RPCResult{Kind::None, "", ""},
        RpcExampleCli("sethdseed", "") + RpcExampleCli("sethdseed", "false") +
            RpcExampleCli("sethdseed", "true \"wifkey\"") + RpcExampleCurl("sethdseed", "true, \"wifkey\""),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> JsonValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            LegacyScriptPubKeyMan& spk_man{RequireLegacySPKM(*wallet, /*also_create=*/true)};
            if (wallet->IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)) {
                throw MakeJSONRPCError(JSONRPCErrorCode::WalletError,
                                       "Cannot set a HD seed to a wallet with private keys disabled");
            }
            std::lock_guard wallet_lock{wallet->m_wallet_mutex};
            const auto store_lock{spk_man.LockKeyStore()};
            if (!wallet->CanSupportFeature(FEATURE_HD)) {
                throw MakeJSONRPCError(JSONRPCErrorCode::WalletError,
                                       "Cannot set an HD seed on a non-HD wallet. Use the upgradewallet RPC in order "
                                       "to upgrade a non-HD wallet to HD");
            }
            RequireUnlockedWallet(*wallet);

            const bool flush{self.ArgValue<bool>("newkeypool")};
            CPubKey seed_pubkey;
            if (const std::string* seed_text{self.OptionalArg<const std::string*>("seed")}) {
                // The secret lives in the key's secure memory and is wiped when it goes out of scope.
                const CKey key{DecodeWifSecret(*seed_text)};
                if (!key.IsValid()) {
                    throw MakeJSONRPCError(JSONRPCErrorCode::InvalidAddressOrKey, "Invalid private key");
                }
                if (spk_man.HasKeyId(key.ComputePubKey().GetID()) || spk_man.HasKeyId(OtherFormKeyId(key))) {
                    throw MakeJSONRPCError(JSONRPCErrorCode::InvalidAddressOrKey,
                                           "Already have this key (either as an HD seed or as a loose private key)");
                }
                seed_pubkey = spk_man.DeriveNewSeed(key);
            } else {
                seed_pubkey = spk_man.MakeNewSeed();
            }
            spk_man.InstallHDSeed(seed_pubkey);
            if (flush) spk_man.NewKeyPool();
            return JsonValue{};
        },
    };
}

RPCHelpMan gethdkeys()
{
    return RPCHelpMan{
        "gethdkeys",
        "\nList all BIP 32 HD keys in the wallet and which descriptors use them.\n",
        {
            {"options", RPCArg::Type::OBJ_NAMED_PARAMS, RPCArg::Optional::OMITTED, "",
             {
                 {"active_only", RPCArg::Type::BOOL, RPCArg::Default{false},
                  "Show the keys for only active descriptors"},
                 {"private", RPCArg::Type::BOOL, RPCArg::Default{false}, "Show private keys"},
             }},
        },
        RPCResult{Kind::Array,
                  "",
                  "",
                  {{Kind::Object,
                    "",
                    "",
                    {
                        {Kind::String, "xpub", "The extended public key"},
                        {Kind::Bool, "has_private", "Whether the wallet has the private key for this xpub"},
                        {Kind::String, "xprv", /*optional=*/true,
                         "The extended private key if \"private\" is true"},
                        {Kind::Array,
                         "descriptors",
                         "Array of descriptor objects that use this HD key",
                         {{Kind::Object,
                           "",
                           "",
                           {
                               {Kind::String, "desc", "Descriptor string representation"},
                               {Kind::Bool, "active", "Whether this descriptor is currently used to generate new "
                                                      "addresses"},
                           }}}},
                    }}}},
        RpcExampleCli("gethdkeys", "") + RpcExampleCurl("gethdkeys", "") +
            RpcExampleCliNamed("gethdkeys", {{"active_only", "true"}, {"private", "true"}}) +
            RpcExampleCurlNamed("gethdkeys", {{"active_only", "true"}, {"private", "true"}}),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> JsonValue {
            const std::shared_ptr<const CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            if (!wallet->IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) {
                throw MakeJSONRPCError(JSONRPCErrorCode::WalletError,
                                       "gethdkeys is not available for non-descriptor wallets");
            }
            std::lock_guard lock{wallet->m_wallet_mutex};

            const JsonValue* options{self.OptionalArg<const JsonValue*>("options")};
            const JsonValue empty{JsonValue::Object};
            const JsonValue& opts{options && !options->IsNull() ? *options : empty};
            const bool active_only{opts.HasKey("active_only") && opts["active_only"].AsBool()};
            const bool priv{opts.HasKey("private") && opts["private"].AsBool()};
            if (priv) RequireUnlockedWallet(*wallet);

            std::map<ExtPubKey, std::set<DescriptorUse>> uses;
            std::map<ExtPubKey, ExtPrivKey> private_keys;
            for (ScriptPubKeyMan* manager :
                 active_only ? wallet->ActiveScriptPubKeyMans() : wallet->AllScriptPubKeyMans()) {
                const auto* desc_spkm{dynamic_cast<const DescriptorScriptPubKeyMan*>(manager)};
                CHECK_NONFATAL(desc_spkm);
                const std::shared_ptr<const Descriptor> descriptor{desc_spkm->SharedDescriptor()};
                std::set<CPubKey> pubkeys;
                std::set<ExtPubKey> ext_pubs;
                descriptor->CollectRootKeys(pubkeys, ext_pubs);
                if (ext_pubs.empty()) continue;

                std::string text;
                CHECK_NONFATAL(desc_spkm->RenderDescriptor(text, /*priv=*/false));
                const bool active{wallet->IsActiveScriptPubKeyMan(*manager)};
                for (const ExtPubKey& xpub : ext_pubs) {
                    const CKeyID key_id{xpub.pubkey.GetID()};
                    const bool has_private{desc_spkm->HoldsKey(key_id)};
                    uses[xpub].emplace(text, active, has_private);
                    if (!priv || !has_private) continue;
                    // A later manager holding the same key overwrites the earlier one's copy: they are equal.
                    if (std::optional<CKey> key{desc_spkm->LockAndGetKey(key_id)}) {
                        private_keys.insert_or_assign(xpub, WithPrivateKey(xpub, std::move(*key)));
                    }
                }
            }

            JsonValue result{JsonValue::Array};
            for (const auto& [xpub, descriptors] : uses) {
                JsonValue entry{JsonValue::Object};
                entry.AppendMember("xpub", EncodeExtendedPubKey(xpub));
                bool has_private{false};
                JsonValue descs{JsonValue::Array};
                for (const auto& [text, active, holds] : descriptors) {
                    has_private |= holds;
                    JsonValue desc{JsonValue::Object};
                    desc.AppendMember("desc", text);
                    desc.AppendMember("active", active);
                    descs.AppendElement(std::move(desc));
                }
                entry.AppendMember("has_private", has_private);
                // A key whose secret the wallet lacks has no "xprv"; "has_private" false tells why.
                if (const auto it{private_keys.find(xpub)}; priv && it != private_keys.end()) {
                    entry.AppendMember("xprv", EncodeExtendedKey(it->second));
                }
                entry.AppendMember("descriptors", std::move(descs));
                result.AppendElement(std::move(entry));
            }
            return result;
        },
    };
}

RPCHelpMan createwalletdescriptor()
{
    return RPCHelpMan{
        "createwalletdescriptor",
        "Creates the wallet's descriptor for the given address type. The address type must be one that the wallet "
        "does not already have a descriptor for." +
            PassphraseRequiredHelpNote,
        {
            {"type", RPCArg::Type::STR, RPCArg::Optional::NO,
             "The address type the descriptor will produce. Options are \"mldsa87\", \"mldsa44\", and \"bech32\". "
             "\"segwit\" is accepted as an alias for bech32."},
            {"options", RPCArg::Type::OBJ_NAMED_PARAMS, RPCArg::Optional::OMITTED, "",
             {
                 {"internal", RPCArg::Type::BOOL,
                  RPCArg::DefaultHint{"Both external and internal will be generated unless this parameter is "
                                      "specified"},
                  "Whether to only make one descriptor that is internal (if parameter is true) or external (if "
                  "parameter is false)"},
                 {"hdkey", RPCArg::Type::STR, RPCArg::DefaultHint{"The HD key used by all other active descriptors"},
                  "The HD key that the wallet knows the private key of, listed using 'gethdkeys', to use for this "
                  "descriptor's key"},
             }},
        },
        RPCResult{Kind::Object,
                  "",
                  "",
                  {{Kind::Array,
                    "descs",
                    "The public descriptors that were added to the wallet",
                    {{Kind::String, "", ""}}}}},
        RpcExampleCli("createwalletdescriptor", "mldsa87") + RpcExampleCurl("createwalletdescriptor", "\"mldsa87\""),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> JsonValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            if (!wallet->IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) {
                throw MakeJSONRPCError(JSONRPCErrorCode::WalletError,
                                       "createwalletdescriptor is not available for non-descriptor wallets");
            }
            const OutputType type{AddressTypeParam(&self.ArgValue<const std::string&>("type"), OutputType::MLDSA87)};

            const JsonValue* options{self.OptionalArg<const JsonValue*>("options")};
            const JsonValue empty{JsonValue::Object};
            const JsonValue& opts{options && !options->IsNull() ? *options : empty};
            const JsonValue& internal{opts.LookupKey("internal")};
            const JsonValue& hdkey{opts.LookupKey("hdkey")};
            const std::vector<bool> sides{internal.IsNull() ? std::vector<bool>{false, true}
                                                            : std::vector<bool>{internal.AsBool()}};

            std::lock_guard lock{wallet->m_wallet_mutex};
            RequireUnlockedWallet(*wallet);

            ExtPubKey xpub;
            if (!hdkey.IsNull()) {
                xpub = DecodeExtendedPubKey(hdkey.get_str());
                if (!xpub.pubkey.IsValid()) {
                    throw MakeJSONRPCError(JSONRPCErrorCode::InvalidAddressOrKey,
                                           "Unable to parse HD key. Please provide a valid xpub");
                }
            } else {
                const std::set<ExtPubKey> active_keys{wallet->GetActiveHDPubKeys()};
                if (active_keys.size() != 1) {
                    throw MakeJSONRPCError(JSONRPCErrorCode::InvalidAddressOrKey,
                                           "Unable to determine which HD key to use from active descriptors. Please "
                                           "specify with 'hdkey'");
                }
                xpub = *active_keys.begin();
            }
            std::optional<CKey> key{wallet->GetKey(xpub.pubkey.GetID())};
            if (!key) {
                throw MakeJSONRPCError(JSONRPCErrorCode::InvalidAddressOrKey,
                                       textformat::format("Private key for %s is not known",
                                                          EncodeExtendedPubKey(xpub)));
            }
            const ExtPrivKey master{WithPrivateKey(xpub, std::move(*key))};

            std::vector<DescriptorScriptPubKeyMan*> created;
            {
                WalletBatch batch{wallet->GetWalletDatabase()};
                for (const bool side : sides) {
                    const WalletDescriptor descriptor{BuildDefaultDescriptor(xpub, type, side)};
                    if (wallet->ScriptPubKeyManById(descriptor.id)) continue;
                    created.push_back(wallet->SetupDescriptorScriptPubKeyMan(batch, master, type, side));
                }
            }
            if (created.empty()) throw MakeJSONRPCError(JSONRPCErrorCode::WalletError, "Descriptor already exists");

            JsonValue descs{JsonValue::Array};
            for (const DescriptorScriptPubKeyMan* manager : created) {
                std::string text;
                CHECK_NONFATAL(manager->RenderDescriptor(text, /*priv=*/false));
                descs.AppendElement(text);
            }
            JsonValue result{JsonValue::Object};
            result.AppendMember("descs", std::move(descs));
            return result;
        },
    };
}

} // namespace wallet
