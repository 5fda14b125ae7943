// "backupwallet" and "restorewallet". The database backends make the copy and the wallet core restores and loads;
// these handlers refuse wallet-restricted callers, keep a backup from landing on a loaded wallet's own database
// file, and turn the outcome into a reply.

#include <wallet/rpc/backup.h>

#include <json/json_value.h>
#include <rpc/request.h>
#include <rpc/result_fields.h>
#include <util/fs.h>
#include <util/translation.h>
#include <wallet/context.h>
#include <wallet/db.h>
#include <wallet/loaded_wallets.h>
#include <wallet/rpc/util.h>
#include <wallet/wallet.h>
#include <wallet/wallet_by_name.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace wallet {
namespace {

using Kind = RPCResult::Kind;

/** True when dest names a file of a loaded wallet's database: copying onto it would overwrite a live wallet. */
bool IsLoadedDatabaseFile(WalletContext& context, const fs::path& dest)
{
    std::error_code ec;
    if (!fs::exists(dest, ec)) return false;
    for (const std::shared_ptr<CWallet>& wallet : LoadedWallets(context)) {
        for (const fs::path& file : wallet->GetWalletDatabase().FilePaths()) {
            std::error_code same_ec;
            if (fs::equivalent(dest, file, same_ec)) return true;
        }
    }
    return false;
}

} // namespace

RPCHelpMan backupwallet()
{
    return RPCHelpMan{
        "backupwallet",
        "\nSafely copies the current wallet file to the specified destination, which can either be a directory or "
        "a path with a filename.\n",
        {
            {"destination", RPCArg::Type::STR, RPCArg::Optional::NO, "The destination directory or file"},
        },
        RPCResult{Kind::None, "", ""},
        RpcExampleCli("backupwallet", "\"backup.dat\"") + RpcExampleCurl("backupwallet", "\"backup.dat\""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            EnsureNotWalletRestricted(request);
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            // The backup holds at least every block a client could have seen.
            wallet->WaitUntilChainSynced();
            WalletContext& context{RequireWalletContext(request.context)};
            std::lock_guard lock{wallet->m_wallet_mutex};
            const std::string& destination{request.params[0].get_str()};
            if (IsLoadedDatabaseFile(context, fs::PathFromString(destination)) ||
                !wallet->BackupToFile(destination)) {
                throw MakeJSONRPCError(JSONRPCErrorCode::WalletError, "Error: Wallet backup failed!");
            }
            return JsonValue{};
        },
    };
}

RPCHelpMan restorewallet()
{
    return RPCHelpMan{
        "restorewallet",
        "\nRestores and loads a wallet from backup.\n\nThe rescan is significantly faster if a descriptor wallet is "
        "restored\nand block filters are available (using startup option \"-blockfilterindex=1\").\n",
        {
            {"wallet_name", RPCArg::Type::STR, RPCArg::Optional::NO,
             "The name that will be applied to the restored wallet"},
            {"backup_file", RPCArg::Type::STR, RPCArg::Optional::NO,
             "The backup file that will be used to restore the wallet."},
            {"load_on_startup", RPCArg::Type::BOOL, RPCArg::Optional::OMITTED,
             "Save wallet name to persistent settings and load on startup. True to add wallet to startup list, "
             "false to remove, null to leave unchanged."},
        },
        RPCResult{Kind::Object,
                  "",
                  "",
                  {
                      {Kind::String, "name", "The wallet name if restored successfully."},
                      {Kind::Array,
                       "warnings",
                       /*optional=*/true,
                       "Warning messages, if any, related to restoring and loading the wallet.",
                       {{Kind::String, "", ""}}},
                  }},
        RpcExampleCli("restorewallet", "\"testwallet\" \"home\\backups\\backup-file.bak\"") +
            RpcExampleCurl("restorewallet", "\"testwallet\" \"home\\backups\\backup-file.bak\"") +
            RpcExampleCliNamed("restorewallet", {{"wallet_name", "testwallet"},
                                                 {"backup_file", "home\\backups\\backup-file.bak\""},
                                                 {"load_on_startup", true}}) +
            RpcExampleCurlNamed("restorewallet", {{"wallet_name", "testwallet"},
                                                  {"backup_file", "home\\backups\\backup-file.bak\""},
                                                  {"load_on_startup", true}}),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> JsonValue {
            EnsureNotWalletRestricted(request);
            WalletContext& context{RequireWalletContext(request.context)};
            const fs::path backup_file{fs::PathFromString(request.params[1].get_str())};
            const std::string& wallet_name{request.params[0].get_str()};
            const std::optional<bool> load_on_start{self.OptionalArg<std::optional<bool>>("load_on_startup")};

            DatabaseStatus status{DatabaseStatus::SUCCESS};
            bilingual_str error;
            std::vector<bilingual_str> warnings;
            const std::shared_ptr<CWallet> wallet{
                RestoreWallet(context, backup_file, wallet_name, load_on_start, status, error, warnings)};
            ThrowWalletLoadError(wallet, status, error);

            JsonValue result{JsonValue::Object};
            result.AppendMember("name", wallet->GetName());
            PushWarningsField(warnings, result);
            return result;
        },
    };
}

} // namespace wallet
