// The wallet's init object: how the node registers the wallet's options, adjusts them after parsing and builds the
// wallet's components.

#ifndef ORRINDEL_WALLET_INIT_H
#define ORRINDEL_WALLET_INIT_H

#include <walletinitinterface.h>

namespace wallet {

/** Free keys each active key manager keeps unless "-keypool" says otherwise. */
inline constexpr unsigned int DEFAULT_KEYPOOL_SIZE{1000};

/** The wallet's answer to the node's start-up questions. No state; constant, any thread. */
class WalletInit final : public WalletInitInterface
{
public:
    bool HasWalletSupport() const override { return true; }
    /** The wallet's 24 options, in the order of their table, and four legacy names accepted but never listed. */
    void AddWalletOptions(ArgsManager& args) const override;
    /**
     * With "-disablewallet" logs each "-wallet" value as ignored and changes nothing. Otherwise "-blocksonly" turns
     * "-walletbroadcast" off unless the user set it, and "-walletimplicitsegwit" (default off) is stored in
     * g_wallet_implicit_segwit. Always true.
     */
    bool ParameterInteraction() const override;
    /**
     * With "-disablewallet" logs "Wallet disabled!" and adds nothing. Otherwise asks the node's init object for a
     * wallet loader over the node's chain interface and appends it to the node's chain clients, recording it as the
     * node's wallet_loader. A node without an init object or chain interface gets no loader (logged).
     */
    void Construct(node::NodeContext& node) const override;
};

extern const WalletInit g_wallet_init;

} // namespace wallet

#endif // ORRINDEL_WALLET_INIT_H
