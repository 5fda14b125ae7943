// "migratewallet": the request layer around the migration routine, which does all the unloading, backing up,
// migrating, reloading and rolling back. The command unloads and replaces wallets, so a caller limited to one wallet
// may not run it; the passphrase lives only in locked memory, wiped when the handler leaves by any path.

#include <wallet/rpc/migrate.h>

#include <json/json_value.h>
#include <rpc/request.h>
#include <support/allocators/secure.h>
#include <util/fs.h>
#include <util/result.h>
#include <util/translation.h>
#include <wallet/context.h>
#include <wallet/migrate_wallet.h>
#include <wallet/rpc/util.h>
#include <wallet/wallet.h>

#include <string>

namespace wallet {

RPCHelpMan migratewallet()
{
    using Kind = RPCResult::Kind;
    return RPCHelpMan{
        "migratewallet",
        "\nMigrate the wallet to a descriptor wallet.\n"
        "A new wallet backup will need to be made.\n"
        "\nThe migration process will create a backup of the wallet before migrating. This backup\n"
        "file will be named <wallet name>_<timestamp>.legacy.bak and can be found in the directory\n"
        "for this wallet. In the event of an incorrect migration, the backup can be restored using restorewallet.\n"
        "\nEncrypted wallets must have the passphrase provided as an argument to this call.\n"
        "\nThis RPC may take a long time to complete. Increasing the RPC client timeout is recommended.",
        {
            {"wallet_name", RPCArg::Type::STR, RPCArg::DefaultHint{"the wallet name from the RPC endpoint"},
             "The name of the wallet to migrate. If provided both here and in the RPC endpoint, the two must be "
             "identical."},
            {"passphrase", RPCArg::Type::STR, RPCArg::Optional::OMITTED, "The wallet passphrase"},
        },
        RPCResult{Kind::Object,
                  "",
                  "",
                  {
                      {Kind::String, "wallet_name", "The name of the primary migrated wallet"},
                      {Kind::String, "watchonly_name", /*optional=*/true,
                       "The name of the migrated wallet containing the watchonly scripts"},
                      {Kind::String, "solvables_name", /*optional=*/true,
                       "The name of the migrated wallet containing solvable but not watched scripts"},
                      {Kind::String, "backup_path", "The location of the backup of the original wallet"},
                  }},
        RpcExampleCli("migratewallet", "") + RpcExampleCurl("migratewallet", ""),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> JsonValue {
            EnsureNotWalletRestricted(request);
            const std::string wallet_name{
                EnsureSameWalletName(request, self.OptionalArg<const std::string*>("wallet_name"))};

            // An empty passphrase is what the migration routine takes as "none given".
            SecureString passphrase;
            if (!request.params[1].IsNull()) passphrase = CopyPassphrase(request.params[1]);

            WalletContext& context{RequireWalletContext(request.context)};
            const util::Result<MigrationResult> res{MigrateLegacyWalletByName(wallet_name, passphrase, context)};
            if (!res) {
                throw MakeJSONRPCError(JSONRPCErrorCode::WalletError, util::ResultErrorText(res).untranslated);
            }

            JsonValue result{JsonValue::Object};
            result.AppendMember("wallet_name", res->wallet_name);
            if (res->watchonly_wallet) result.AppendMember("watchonly_name", res->watchonly_wallet->GetName());
            if (res->solvables_wallet) result.AppendMember("solvables_name", res->solvables_wallet->GetName());
            result.AppendMember("backup_path", res->backup_path.Utf8String());
            return result;
        },
    };
}

} // namespace wallet
