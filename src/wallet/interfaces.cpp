// The wallet loader: the wallet's chain client, owner of the process's wallet context.

#include <interfaces/wallet.h>

#include <common/args.h>
#include <interfaces/handler.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <util/check.h>
#include <util/time.h>
#include <wallet/context.h>
#include <wallet/load.h>
#include <wallet/migrate_wallet.h>
#include <wallet/wallet.h>
#include <wallet/rpc/wallet.h>

#include <any>
#include <cassert>
#include <functional>
#include <list>
#include <memory>
#include <vector>

namespace wallet {
namespace {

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
    void stopWallets() override { StopAllWallets(m_context); }

    void applyMockTime(int64_t mock_time) override { SetMockTime(mock_time); }
    void schedulerMockForward(std::chrono::seconds) override
    {
        // The wallet's jobs sit on the node's own scheduler, which "mockscheduler" has already moved: moving it here
        // as well would run every job twice as far ahead.
        assert(m_context.scheduler);
    }

    util::Result<interfaces::WalletMigrationOutcome> migrateWallet(const std::string& name,
                                                                   const SecureString& passphrase) override
    {
        util::Result<MigrationResult> res{MigrateLegacyWalletByName(name, passphrase, m_context)};
        if (!res) return util::ResultError{util::ResultErrorText(res)};
        interfaces::WalletMigrationOutcome outcome;
        outcome.wallet = res->wallet;
        if (res->watchonly_wallet) outcome.watchonly_wallet_name = res->watchonly_wallet->GetName();
        if (res->solvables_wallet) outcome.solvables_wallet_name = res->solvables_wallet->GetName();
        outcome.backup_path = res->backup_path;
        return outcome;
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
