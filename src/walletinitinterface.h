// What the node asks of the wallet component at start-up, answered by the wallet when it is part of
// the build and by a stand-in that offers nothing when it is not.

#ifndef ORRINDEL_WALLETINITINTERFACE_H
#define ORRINDEL_WALLETINITINTERFACE_H

class ArgsManager;
namespace node {
struct NodeContext;
} // namespace node

/** Stateless and constant: any thread, though the node calls it from start-up only. */
class WalletInitInterface
{
public:
    /** Whether the wallet is part of this node; the "/wallet/" endpoints exist only then. */
    virtual bool HasWalletSupport() const = 0;
    /** Registers the wallet's options; once, with the node's other options. */
    virtual void AddWalletOptions(ArgsManager& args) const = 0;
    /** Adjusts the wallet's options after parsing, on the process's argument manager; false ends start-up. */
    virtual bool ParameterInteraction() const = 0;
    /** Adds the wallet's components to the node, unless the options disable the wallet. */
    virtual void Construct(node::NodeContext& node) const = 0;
    virtual ~WalletInitInterface() = default;
};

/** The process's wallet init object; constant, any thread. */
extern const WalletInitInterface& g_wallet_init_interface;

#endif // ORRINDEL_WALLETINITINTERFACE_H
