// What the node asks of the wallet component at start-up, answered by the wallet when it is part of
// the build and by a stand-in that offers nothing when it is not.

#ifndef ORRINDEL_WALLETINITINTERFACE_H
#define ORRINDEL_WALLETINITINTERFACE_H

class WalletInitInterface
{
public:
    virtual ~WalletInitInterface() = default;
    /** Whether the wallet is part of this node; the "/wallet/" endpoints exist only then. */
    virtual bool HasWalletSupport() const = 0;
};

/** The process's wallet init object; constant, any thread. */
extern const WalletInitInterface& g_wallet_init_interface;

#endif // ORRINDEL_WALLETINITINTERFACE_H
