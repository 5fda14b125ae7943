// Wallets over a real regtest node for the tests that load them by name: the node's chainstate, mempool and chain
// interface, a "-walletdir" in the scratch directory, and a wallet context on that chain. Every wallet still loaded
// at the end is unloaded and waited for.

#ifndef ORRINDEL_TEST_WALLET_NODE_WALLET_FIXTURE_H
#define ORRINDEL_TEST_WALLET_NODE_WALLET_FIXTURE_H

#include <common/args.h>
#include <interfaces/chain.h>
#include <util/fs.h>
#include <util/time.h>
#include <wallet/context.h>
#include <wallet/loaded_wallets.h>
#include <wallet/wallet.h>

#include <node_init/node_interfaces_fixture.h>
#include <util/inert_peerman.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

/** The permission bits of a path (links followed). */
inline fs::perms PermsOf(const fs::path& path)
{
    return fs::status(path).permissions() & fs::perms::mask;
}

class NodeWalletTest : public iface_test::NodeInterfacesTest
{
protected:
    std::vector<std::string> ExtraArgs() override { return {"-keypool=3"}; }

    void SetUp() override
    {
        NodeInterfacesTest::SetUp();
        MakeChainstate();
        m_node.peerman = std::make_unique<InertPeerManager>();
        m_chain = interfaces::MakeChain(m_node);
        m_walletdir = m_dir / "wallets";
        fs::create_directories(m_walletdir);
        g_args_manager.OverrideOption("-walletdir", fs::PathToString(m_walletdir));
        m_context.chain = m_chain.get();
        m_context.args = m_node.args;
    }

    void TearDown() override
    {
        std::vector<std::shared_ptr<wallet::CWallet>> loaded{wallet::LoadedWallets(m_context)};
        while (!loaded.empty()) {
            std::shared_ptr<wallet::CWallet> wallet{std::move(loaded.back())};
            loaded.pop_back();
            wallet::UnregisterWallet(m_context, wallet, std::nullopt);
            wallet::ReleaseWalletAndWait(std::move(wallet));
        }
        g_args_manager.OverrideSetting("-walletdir", common::SettingsValue{});
        SetMockTime(0);
        m_chain->flushValidationQueue();
        m_chain.reset();
        m_node.peerman.reset();
        NodeInterfacesTest::TearDown();
    }

    fs::path m_walletdir;
    std::unique_ptr<interfaces::Chain> m_chain;
    wallet::WalletContext m_context;
};

#endif // ORRINDEL_TEST_WALLET_NODE_WALLET_FIXTURE_H
