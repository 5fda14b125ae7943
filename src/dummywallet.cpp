// The wallet init object of a node built without the wallet.
#include <walletinitinterface.h>

#include <common/args.h>
#include <logging.h>

namespace dummywallet {
class DummyWalletInit final : public WalletInitInterface
{
public:
    bool HasWalletSupport() const override { return false; }
    // The node's own "enumeratesigners" reads "-signer", wallet or not.
    void AddWalletOptions(ArgsManager& args) const override
    {
        args.AddArg("-signer=<cmd>", "External signing tool, see doc/external-signer.md", ArgsManager::ANY_VALUE,
                    ArgGroup::WALLET_OPTIONS);
    }
    bool ParameterInteraction() const override { return true; }
    void Construct(node::NodeContext&) const override { LogInfo("Running without the wallet: not in this build\n"); }
};
const DummyWalletInit g_dummy_wallet_init;
} // namespace dummywallet

const WalletInitInterface& g_wallet_init_interface = dummywallet::g_dummy_wallet_init;
