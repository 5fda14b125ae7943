// Listing, creating, loading and unloading wallets. The wallet core does the work; these handlers read the
// arguments, apply the caller's wallet restriction and turn failures into RPC errors.

#include <wallet/rpc/wallets.h>

#include <common/args.h>
#include <rpc/request.h>
#include <rpc/result_fields.h>
#include <support/allocators/secure.h>
#include <util/fs.h>
#include <util/translation.h>
#include <wallet/context.h>
#include <wallet/db.h>
#include <wallet/loaded_wallets.h>
#include <wallet/rpc/util.h>
#include <wallet/wallet.h>
#include <wallet/wallet_by_name.h>
#include <wallet/walletutil.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace wallet {
namespace {

using Kind = RPCResult::Kind;

// Shared by loadwallet, unloadwallet and createwallet, which read the argument as an optional bool
// to keep the three cases apart. The string is built during static initialization, so the
// factories that use it must not be called from a static initializer of another source file.
const std::string LOAD_ON_STARTUP_HELP{"Save wallet name to persistent settings and load on startup. True to add "
                                       "wallet to startup list, false to remove, null to leave unchanged."};

/** A restricted caller may name only its own wallet; "-" names none. */
bool RestrictionAllows(const JSONRPCRequest& request, const std::string& wallet_name)
{
    // Filled by the call below, and read only if that call reports a restriction; without one,
    // every name is allowed.
    std::string restricted;
    if (!GetRestrictedWalletName(request, restricted)) return true;
    // The names are compared as plain text, with no path resolved: a caller restricted to "w1" is
    // refused "/wallets/w1" even if both lead to the same place. The first test makes "-" match
    // nothing, not even a wallet that is itself named "-".
    return restricted != "-" && restricted == wallet_name;
}

/** The node's wallet database options over the defaults. */
DatabaseOptions NodeDatabaseOptions(const WalletContext& context)
{
    DatabaseOptions options;
    // Without arguments in the context the defaults stand. The result is returned by value, so
    // loadwallet can set must_exist and createwallet must_create without affecting later requests.
    if (context.args) ReadWalletDatabaseOptions(*context.args, options);
    return options;
}

} // namespace

// Takes a snapshot of the loaded wallets and asks each for its name. The shared pointers of the
// snapshot keep a wallet valid even if it is unloaded during the loop, so the reply may still name
// it, and a wallet loaded after the copy is missing from it. With nothing loaded the reply is an
// empty array.
RPCHelpMan listwallets()
{
    return RPCHelpMan{
        "listwallets",
        "Returns a list of currently loaded wallets.\nFor full information on the wallet, use \"getwalletinfo\"\n",
        {},
        RPCResult{Kind::Array, "", "", {{Kind::String, "walletname", "the wallet name"}}},
        RpcExampleCli("listwallets", "") + RpcExampleCurl("listwallets", ""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            WalletContext& context{RequireWalletContext(request.context)};
            JsonValue names{JsonValue::Array};
            // The copy lets each wallet's lock be taken without the list's mutex held.
            for (const std::shared_ptr<CWallet>& wallet : LoadedWallets(context)) {
                // Released at the end of each pass, so this handler never holds two wallet locks
                // at once and imposes no lock order between wallets.
                std::lock_guard lock{wallet->m_wallet_mutex};
                names.AppendElement(wallet->GetName());
            }
            return names;
        },
    };
}

// Looks at the wallet directory on disk and not at the context, so the result does not depend on
// which wallets are loaded. It takes no wallet lock.
RPCHelpMan listwalletdir()
{
    return RPCHelpMan{
        "listwalletdir",
        "Returns a list of wallets in the wallet directory.\n",
        {},
        RPCResult{Kind::Object,
                  "",
                  "",
                  {
                      {Kind::Array,
                       "wallets",
                       "",
                       {{Kind::Object, "", "", {{Kind::String, "name", "The wallet name"}}}}},
                  }},
        RpcExampleCli("listwalletdir", "") + RpcExampleCurl("listwalletdir", ""),
        [](const RPCHelpMan&, const JSONRPCRequest&) -> JsonValue {
            JsonValue wallets{JsonValue::Array};
            // If no database is found the loop does not run, and the reply still carries "wallets"
            // as an empty array, so clients need not test for the member.
            for (const auto& [path, format] : ListDatabases(WalletDirectory())) {
                JsonValue entry{JsonValue::Object};
                entry.AppendMember("name", fs::PathToString(path));
                wallets.AppendElement(std::move(entry));
            }
            JsonValue result{JsonValue::Object};
            result.AppendMember("wallets", std::move(wallets));
            return result;
        },
    };
}

// Checks the caller's restriction, refuses a name that is already loaded, and hands the rest to
// LoadWalletByName. The reply is built only after ThrowWalletLoadError has let the result through.
RPCHelpMan loadwallet()
{
    return RPCHelpMan{
        "loadwallet",
        "\nLoads a wallet from a wallet file or directory.\nNote that all wallet command-line options used when "
        "starting orrindeld will be\napplied to the new wallet.\n",
        {
            {"filename", RPCArg::Type::STR, RPCArg::Optional::NO,
             "The path to the directory of the wallet to be loaded, either absolute or relative to the \"wallets\" "
             "directory. The \"wallets\" directory is set by the -walletdir option and defaults to the \"wallets\" "
             "folder within the data directory."},
            {"load_on_startup", RPCArg::Type::BOOL, RPCArg::Optional::OMITTED, LOAD_ON_STARTUP_HELP},
        },
        RPCResult{Kind::Object,
                  "",
                  "",
                  {
                      {Kind::String, "name", "The wallet name if loaded successfully."},
                      {Kind::Array,
                       "warnings",
                       /*optional=*/true,
                       "Warning messages, if any, related to loading the wallet.",
                       {{Kind::String, "", ""}}},
                  }},
        "\nLoad wallet from the wallet dir:\n" + RpcExampleCli("loadwallet", "\"walletname\"") +
            RpcExampleCurl("loadwallet", "\"walletname\"") + "\nLoad wallet using absolute path (Unix):\n" +
            RpcExampleCli("loadwallet", "\"/path/to/walletname/\"") +
            RpcExampleCurl("loadwallet", "\"/path/to/walletname/\"") +
            "\nLoad wallet using absolute path (Windows):\n" +
            RpcExampleCli("loadwallet", "\"DriveLetter:\\path\\to\\walletname\\\"") +
            RpcExampleCurl("loadwallet", "\"DriveLetter:\\\\path\\\\to\\\\walletname\\\\\""),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> JsonValue {
            WalletContext& context{RequireWalletContext(request.context)};
            const std::string& name{self.ArgValue<const std::string&>("filename")};
            // Comes before any lookup of the name, so a restricted caller gets the same answer
            // whether the wallet is loaded, merely on disk or nowhere at all.
            if (!RestrictionAllows(request, name)) {
                throw MakeJSONRPCError(JSONRPCErrorCode::WalletNotFound, "Wallet usage is restricted.");
            }
            DatabaseOptions options{NodeDatabaseOptions(context)};
            // Counterpart of must_create in createwallet: a mistyped name has to end in an error
            // and not in a new, empty wallet.
            options.must_exist = true;
            // An empty optional and false are different requests: empty leaves the startup list as
            // it is, false takes the wallet off it. Testing this value as a plain condition would
            // only tell whether the argument was given.
            const std::optional<bool> load_on_start{self.OptionalArg<std::optional<bool>>("load_on_startup")};

            // Checked here for the clearer message; a load racing this check is refused by the loader itself.
            if (FindLoadedWallet(context, name)) {
                throw MakeJSONRPCError(JSONRPCErrorCode::WalletAlreadyLoaded,
                                       "Wallet \"" + name + "\" is already loaded.");
            }

            // Status, error and warnings are output parameters of the load. The first two serve
            // the failure path, the warnings the reply; when an error is thrown, the warnings
            // gathered so far are dropped with it.
            DatabaseStatus status{DatabaseStatus::SUCCESS};
            bilingual_str error;
            std::vector<bilingual_str> warnings;
            const std::shared_ptr<CWallet> wallet{
                LoadWalletByName(context, name, load_on_start, options, status, error, warnings)};
            // Has to stay ahead of the first use of the pointer: a failed load leaves it null, and
            // the lines below dereference it without a test of their own.
            ThrowWalletLoadError(wallet, status, error);

            JsonValue result{JsonValue::Object};
            // The name comes from the loaded wallet and not from the argument, so the client sees
            // the one the wallet itself goes by.
            result.AppendMember("name", wallet->GetName());
            PushWarningsField(warnings, result);
            return result;
        },
    };
}

// Settles on one name, applies the caller's restriction, then lets UnloadWalletByName take the
// wallet out of use and hand over its shared pointer. The handler gives that pointer up last and
// waits for the wallet to go, so the request lasts as long as the other users of the wallet hold
// on to it.
RPCHelpMan unloadwallet()
{
    return RPCHelpMan{
        "unloadwallet",
        "Unloads the wallet referenced by the request endpoint or the wallet_name argument.\nIf both are specified, "
        "they must be identical.",
        {
            {"wallet_name", RPCArg::Type::STR, RPCArg::DefaultHint{"the wallet name from the RPC endpoint"},
             "The name of the wallet to unload. If provided both here and in the RPC endpoint, the two must be "
             "identical."},
            {"load_on_startup", RPCArg::Type::BOOL, RPCArg::Optional::OMITTED, LOAD_ON_STARTUP_HELP},
        },
        RPCResult{Kind::Object,
                  "",
                  "",
                  {
                      {Kind::Array,
                       "warnings",
                       /*optional=*/true,
                       "Warning messages, if any, related to unloading the wallet.",
                       {{Kind::String, "", ""}}},
                  }},
        RpcExampleCli("unloadwallet", "wallet_name") + RpcExampleCurl("unloadwallet", "\"wallet_name\""),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> JsonValue {
            // The argument arrives as a pointer, since it may be omitted in favour of the
            // endpoint's name. The restriction check below works on the name settled here, so
            // neither source can bypass it.
            const std::string name{
                EnsureSameWalletName(request, self.OptionalArg<const std::string*>("wallet_name"))};
            WalletContext& context{RequireWalletContext(request.context)};
            // A restricted caller is told the same as for a wallet that is not loaded: it learns nothing of others.
            if (!RestrictionAllows(request, name)) {
                throw MakeJSONRPCError(JSONRPCErrorCode::WalletNotFound,
                                       "Requested wallet does not exist or is not loaded");
            }
            const std::optional<bool> load_on_start{self.OptionalArg<std::optional<bool>>("load_on_startup")};
            std::vector<bilingual_str> warnings;
            // Filled by the call below. The handler then owns a reference, which it must move into
            // ReleaseWalletAndWait: a copy kept here would make the wait depend on a pointer that
            // this same function still holds.
            std::shared_ptr<CWallet> wallet;
            // The UNLOADED case alone breaks; the others throw, so the code after the switch may
            // count on a wallet that was unloaded. Without a default case the compiler can warn
            // when a new outcome is added but not handled here.
            switch (UnloadWalletByName(context, name, load_on_start, warnings, wallet)) {
            case WalletUnload::UNLOADED:
                break;
            // Code and text have to stay identical to those of the restriction check above, or the
            // difference would tell a restricted caller which case it hit.
            case WalletUnload::NOT_LOADED:
                throw MakeJSONRPCError(JSONRPCErrorCode::WalletNotFound,
                                       "Requested wallet does not exist or is not loaded");
            // A refusal the client can act on: once the rescan has ended or been aborted, the same
            // request can be sent again.
            case WalletUnload::RESCANNING:
                throw MakeJSONRPCError(JSONRPCErrorCode::WalletError,
                                       "Wallet is currently rescanning. Abort existing rescan or wait.");
            case WalletUnload::ALREADY_UNLOADED:
                throw MakeJSONRPCError(JSONRPCErrorCode::MiscError, "Requested wallet already unloaded");
            }
            // Released and waited for once the rescan reservation and the name are let go: a rescan that now asks
            // for the wallet must not hold up its destruction. This blocks only the RPC worker thread serving this
            // request.
            ReleaseWalletAndWait(std::move(wallet));

            // Built only after the wait has returned, so a client that receives the reply knows
            // that the wallet is gone and not merely on its way out.
            JsonValue result{JsonValue::Object};
            PushWarningsField(warnings, result);
            return result;
        },
    };
}

// Translates the arguments into flag bits and database options, then creates and loads the wallet
// in one call. Checks that depend on the arguments alone come first, so a refused request does not
// reach CreateWallet. The passphrase travels inside the options, and the warnings vector collects
// messages both from this handler and from the creation.
RPCHelpMan createwallet()
{
    return RPCHelpMan{
        "createwallet",
        "\nCreates and loads a new wallet.\n",
        {
            {"wallet_name", RPCArg::Type::STR, RPCArg::Optional::NO,
             "The name for the new wallet. If this is a path, the wallet will be created at the path location."},
            {"disable_private_keys", RPCArg::Type::BOOL, RPCArg::Default{false},
             "Disable the possibility of private keys (only watchonlys are possible in this mode)."},
            {"blank", RPCArg::Type::BOOL, RPCArg::Default{false},
             "Create a blank wallet. A blank wallet has no keys or HD seed. One can be set using sethdseed."},
            {"passphrase", RPCArg::Type::STR, RPCArg::Optional::OMITTED, "Encrypt the wallet with this passphrase."},
            {"avoid_reuse", RPCArg::Type::BOOL, RPCArg::Default{false},
             "Keep track of coin reuse, and treat dirty and clean coins differently with privacy considerations in "
             "mind."},
            {"descriptors", RPCArg::Type::BOOL, RPCArg::Default{true},
             "Create a native descriptor wallet. Setting it to false is rejected: every wallet is a descriptor "
             "wallet."},
            {"load_on_startup", RPCArg::Type::BOOL, RPCArg::Optional::OMITTED, LOAD_ON_STARTUP_HELP},
            {"external_signer", RPCArg::Type::BOOL, RPCArg::Default{false},
             "Use an external signer such as a hardware wallet. Requires -signer to be configured. Wallet creation "
             "will fail if keys cannot be fetched. Requires disable_private_keys and descriptors set to true."},
        },
        RPCResult{Kind::Object,
                  "",
                  "",
                  {
                      {Kind::String, "name",
                       "The wallet name if created successfully. If the wallet was created using a full path, the "
                       "wallet_name will be the full path."},
                      {Kind::Array,
                       "warnings",
                       /*optional=*/true,
                       "Warning messages, if any, related to creating and loading the wallet.",
                       {{Kind::String, "", ""}}},
                  }},
        RpcExampleCli("createwallet", "\"testwallet\"") + RpcExampleCurl("createwallet", "\"testwallet\"") +
            RpcExampleCliNamed("createwallet", {{"wallet_name", "descriptors"},
                                                {"avoid_reuse", true},
                                                {"descriptors", true},
                                                {"load_on_startup", true}}) +
            RpcExampleCurlNamed("createwallet", {{"wallet_name", "descriptors"},
                                                 {"avoid_reuse", true},
                                                 {"descriptors", true},
                                                 {"load_on_startup", true}}),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> JsonValue {
            const std::string& name{self.ArgValue<const std::string&>("wallet_name")};
            // A restricted caller may create just the wallet it is restricted to. The code is
            // WalletError here, where loadwallet and unloadwallet answer WalletNotFound; clients
            // that match on codes see the difference.
            if (!RestrictionAllows(request, name)) {
                throw MakeJSONRPCError(JSONRPCErrorCode::WalletError, "Wallet usage is restricted.");
            }
            WalletContext& context{RequireWalletContext(request.context)};

            // Each option sets its own bit, so the order of these lines does not matter as long as
            // all of them precede the assignment to new_wallet_flags. A request that gives nothing
            // but a name ends up with WALLET_FLAG_DESCRIPTORS alone.
            uint64_t flags{0};
            if (self.ArgValue<bool>("disable_private_keys")) flags |= WALLET_FLAG_DISABLE_PRIVATE_KEYS;
            if (self.ArgValue<bool>("blank")) flags |= WALLET_FLAG_BLANK_WALLET;

            std::vector<bilingual_str> warnings;
            DatabaseOptions options{NodeDatabaseOptions(context)};
            // The passphrase goes straight into locked memory; the reserve keeps a usual one from being reallocated
            // (and so copied) while it is assigned.
            options.new_wallet_passphrase.reserve(100);
            // Null means that the argument was omitted, which needs no warning. An empty string
            // was given on purpose and leaves the wallet just as unencrypted, so the client is
            // told in the reply instead of being left to believe otherwise.
            if (const std::string* passphrase{self.OptionalArg<const std::string*>("passphrase")}) {
                // Copied character by character through iterators, which works across the two
                // string types and makes no intermediate string that would leave another copy of
                // the passphrase in ordinary memory.
                options.new_wallet_passphrase.assign(passphrase->begin(), passphrase->end());
                if (passphrase->empty()) {
                    const std::string text{"Empty string given as passphrase, wallet will not be encrypted."};
                    // The same text fills both the untranslated and the translated half, so the
                    // message reads alike whichever of the two is used.
                    warnings.emplace_back(text, text);
                }
            }
            if (self.ArgValue<bool>("avoid_reuse")) flags |= WALLET_FLAG_AVOID_REUSE;
            // Refused before anything reaches the disk.
            if (!self.ArgValue<bool>("descriptors")) {
                throw MakeJSONRPCError(JSONRPCErrorCode::WalletError,
                                       "Legacy wallets are not supported. Create a descriptor wallet.");
            }
            // Set without a condition, because a request with descriptors set to false has already
            // been refused above.
            flags |= WALLET_FLAG_DESCRIPTORS;
            if (self.ArgValue<bool>("external_signer")) flags |= WALLET_FLAG_EXTERNAL_SIGNER;

            // An existing wallet under this name has to be an error: opening it instead would pass
            // off old contents as a new wallet and ignore the flags and passphrase asked for.
            options.must_create = true;
            options.new_wallet_flags = flags;
            const std::optional<bool> load_on_start{self.OptionalArg<std::optional<bool>>("load_on_startup")};

            DatabaseStatus status{DatabaseStatus::SUCCESS};
            bilingual_str error;
            const std::shared_ptr<CWallet> wallet{
                CreateWallet(context, name, load_on_start, options, status, error, warnings)};
            if (!wallet) {
                // A failed encryption gets a code of its own; every other status becomes
                // WalletError, with the cause left to the message. The untranslated text is sent,
                // so the reply does not vary with the node's language.
                const JSONRPCErrorCode code{status == DatabaseStatus::ENCRYPT_FAILED
                                                ? JSONRPCErrorCode::WalletEncryptionFailed
                                                : JSONRPCErrorCode::WalletError};
                throw MakeJSONRPCError(code, error.untranslated);
            }

            JsonValue result{JsonValue::Object};
            result.AppendMember("name", wallet->GetName());
            // Carries the empty-passphrase warning from above along with those of the creation, as
            // both went into the same vector.
            PushWarningsField(warnings, result);
            return result;
        },
    };
}

} // namespace wallet
