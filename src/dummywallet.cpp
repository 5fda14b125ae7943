// The wallet init object of a node built without the wallet.
#include <walletinitinterface.h>

namespace dummywallet {
class DummyWalletInit final : public WalletInitInterface
{
public:
    bool HasWalletSupport() const override { return false; }
};
const DummyWalletInit g_dummy_wallet_init;
} // namespace dummywallet

const WalletInitInterface& g_wallet_init_interface = dummywallet::g_dummy_wallet_init;
