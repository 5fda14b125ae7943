// The wallet loader: the wallet's chain client, owner of the process's wallet context.

#include <interfaces/wallet.h>

#include <common/args.h>
#include <interfaces/handler.h>
#include <json/json_value.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <util/check.h>
#include <util/time.h>
#include <wallet/context.h>
#include <wallet/db.h>
#include <wallet/load.h>
#include <wallet/loaded_wallets.h>
#include <wallet/migrate_wallet.h>
#include <wallet/notify_commands.h>
#include <wallet/wallet.h>
#include <wallet/wallet_by_name.h>
#include <wallet/walletdb.h>
#include <wallet/rpc/sweep.h>
#include <wallet/rpc/wallet.h>

#include <any>
#include <cassert>
#include <functional>
#include <list>
#include <memory>
#include <vector>

namespace wallet {
namespace {

/** The pattern of the loader's create, load and restore: the wallet wrapped, or the core's message. */
util::Result<std::unique_ptr<interfaces::Wallet>> WrapLoadedWallet(WalletContext& context,
                                                                   const std::shared_ptr<CWallet>& wallet,
                                                                   const bilingual_str& error)
{
    if (!wallet) return util::ResultError{error};
    return MakeWalletImpl(context, wallet);
}

class WalletLoaderImpl final : public interfaces::WalletLoader
{
public:
    WalletLoaderImpl(interfaces::Chain& chain, ArgsManager& args)
    {
        m_context.chain = &chain;
        m_context.args = &args;
    }
    ~WalletLoaderImpl() override
    {
        // Normally stopWallets ran already and this finds nothing; the handlers then take the commands out of the
        // node's table (waiting for calls in flight) before the copies they point to go.
        StopAllWallets(m_context);
        m_command_handlers.clear();
        m_commands.clear();
    }
    WalletLoaderImpl(const WalletLoaderImpl&) = delete;
    WalletLoaderImpl& operator=(const WalletLoaderImpl&) = delete;

    void setRequestContext(std::any& request_context) override { request_context = &m_context; }
    JsonValue sweepPrivKeys(const JSONRPCRequest& wallet_request) override
    {
        return sweepprivkeys().HandleRequest(wallet_request);
    }

    void registerRpcs() override
    {
        for (const CRPCCommand& command : WalletRpcCommandTable()) {
            // The copy differs only in its actor, which hands the command a request that carries the wallet context
            // whatever context the node's request had. The table entry lives until the program ends.
            const CRPCCommand& entry{command};
            m_commands.emplace_back(
                entry.category, entry.name,
                [this, &entry](const JSONRPCRequest& request, JsonValue& result, bool last_handler) {
                    JSONRPCRequest wallet_request{request};
                    wallet_request.context = &m_context;
                    return entry.actor(wallet_request, result, last_handler);
                },
                entry.arg_names, entry.unique_id);
            m_command_handlers.push_back(Assert(m_context.chain)->registerRpcHandler(m_commands.back()));
        }
    }

    bool verifyWallets() override { return VerifyWallets(m_context); }
    bool loadStartupWallets() override { return LoadStartupWallets(m_context); }
    void startWallets(CScheduler& scheduler) override
    {
        m_context.scheduler = &scheduler;
        StartWallets(m_context);
    }
    void flushWallets() override { FlushAllWallets(m_context); }
    void stopWallets() override
    {
        StopAllWallets(m_context);
        // Commands still waiting would start while the node goes, or after it: none of them starts now.
        StopNotifyCommands();
    }

    void applyMockTime(int64_t mock_time) override { SetMockTime(mock_time); }
    void schedulerMockForward(std::chrono::seconds) override
    {
        // The wallet's jobs sit on the node's own scheduler, which "mockscheduler" has already moved: moving it here
        // as well would run every job twice as far ahead.
        assert(m_context.scheduler);
    }

    util::Result<std::unique_ptr<interfaces::Wallet>> createWallet(const std::string& name,
                                                                   const SecureString& passphrase,
                                                                   uint64_t wallet_creation_flags,
                                                                   std::vector<bilingual_str>& warnings) override
    {
        DatabaseOptions options;
        ReadWalletDatabaseOptions(*Assert(m_context.args), options);
        options.must_create = true;
        options.new_wallet_flags = wallet_creation_flags;
        options.new_wallet_passphrase = passphrase;
        DatabaseStatus status;
        bilingual_str error;
        const std::shared_ptr<CWallet> wallet{
            CreateWallet(m_context, name, /*load_on_start=*/true, options, status, error, warnings)};
        return WrapLoadedWallet(m_context, wallet, error);
    }
    util::Result<std::unique_ptr<interfaces::Wallet>> loadWallet(const std::string& name,
                                                                 std::vector<bilingual_str>& warnings) override
    {
        DatabaseOptions options;
        ReadWalletDatabaseOptions(*Assert(m_context.args), options);
        options.must_exist = true;
        DatabaseStatus status;
        bilingual_str error;
        const std::shared_ptr<CWallet> wallet{
            LoadWalletByName(m_context, name, /*load_on_start=*/true, options, status, error, warnings)};
        return WrapLoadedWallet(m_context, wallet, error);
    }
    std::string walletDirectory() override { return fs::PathToString(WalletDirectory()); }
    util::Result<std::unique_ptr<interfaces::Wallet>> restoreWallet(const fs::path& backup_file,
                                                                    const std::string& wallet_name,
                                                                    std::vector<bilingual_str>& warnings) override
    {
        DatabaseStatus status;
        bilingual_str error;
        const std::shared_ptr<CWallet> wallet{RestoreWallet(m_context, backup_file, wallet_name,
                                                            /*load_on_start=*/true, status, error, warnings,
                                                            /*load_after_restore=*/true)};
        return WrapLoadedWallet(m_context, wallet, error);
    }
    util::Result<interfaces::WalletMigrationOutcome> migrateWallet(const std::string& name,
                                                                   const SecureString& passphrase) override
    {
        util::Result<MigrationResult> res{MigrateLegacyWalletByName(name, passphrase, m_context)};
        if (!res) return util::ResultError{util::ResultErrorText(res)};
        interfaces::WalletMigrationOutcome outcome;
        outcome.wallet = MakeWalletImpl(m_context, res->wallet);
        if (res->watchonly_wallet) outcome.watchonly_wallet_name = res->watchonly_wallet->GetName();
        if (res->solvables_wallet) outcome.solvables_wallet_name = res->solvables_wallet->GetName();
        outcome.backup_path = res->backup_path;
        return outcome;
    }
    bool isEncrypted(const std::string& wallet_name) override
    {
        for (const std::shared_ptr<CWallet>& wallet : LoadedWallets(m_context)) {
            if (wallet->GetName() == wallet_name) return wallet->HasMasterKeys();
        }
        // Not loaded: read the file's master-key records without loading the wallet. The options are the defaults,
        // not the arguments': only reading happens here.
        DatabaseOptions options;
        options.must_exist = true;
        DatabaseStatus status;
        bilingual_str error;
        const std::unique_ptr<WalletDatabase> database{OpenWalletDatabaseByName(wallet_name, options, status, error)};
        if (!database) return false;
        WalletBatch batch{*database};
        return HasMasterKeyRecords(batch);
    }
    std::vector<std::pair<std::string, std::string>> listWalletDir() override
    {
        std::vector<std::pair<std::string, std::string>> result;
        for (const auto& [path, format] : ListDatabases(WalletDirectory())) {
            result.emplace_back(fs::PathToString(path), format);
        }
        return result;
    }
    std::vector<std::unique_ptr<interfaces::Wallet>> getWallets() override
    {
        std::vector<std::unique_ptr<interfaces::Wallet>> result;
        for (const std::shared_ptr<CWallet>& wallet : LoadedWallets(m_context)) {
            result.push_back(MakeWalletImpl(m_context, wallet));
        }
        return result;
    }
    std::unique_ptr<interfaces::Handler> handleLoadWallet(LoadWalletFn fn) override
    {
        return HandleLoadWallet(m_context, std::move(fn));
    }
    WalletContext* context() override { return &m_context; }

private:
    WalletContext m_context;
    //! One per registered command; releasing one takes that command out of the node's table.
    std::vector<std::unique_ptr<interfaces::Handler>> m_command_handlers;
    //! The wrapped copies the node's table points to: a list, so that each stays where it is.
    std::list<CRPCCommand> m_commands;
};

} // namespace

std::unique_ptr<interfaces::WalletLoader> MakeWalletLoaderImpl(interfaces::Chain& chain, ArgsManager& args)
{
    return std::make_unique<WalletLoaderImpl>(chain, args);
}

} // namespace wallet
