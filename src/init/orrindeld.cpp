// The daemon's init object: every interface it offers is built in this process, over one node context.

#include <interfaces/chain.h>
#include <interfaces/echo.h>
#include <interfaces/init.h>
#include <interfaces/mining.h>
#include <interfaces/node.h>
#include <interfaces/wallet.h>
#include <node/context.h>
#include <util/check.h>

#include <memory>

namespace init {
namespace {

class VellnordInit : public interfaces::Init
{
public:
    explicit VellnordInit(node::NodeContext& node) : m_node{node}
    {
        node::InitContext(m_node);
        m_node.init_interface = this;
    }

    std::unique_ptr<interfaces::Node> makeNode() override { return interfaces::MakeNode(m_node); }
    std::unique_ptr<interfaces::Chain> makeChain() override { return interfaces::MakeChain(m_node); }
    std::unique_ptr<interfaces::Mining> makeMining() override { return interfaces::MakeMining(m_node); }
#ifdef ORRINDEL_ENABLE_WALLET
    std::unique_ptr<interfaces::WalletLoader> makeWalletLoader(interfaces::Chain& chain) override
    {
        return wallet::MakeWalletLoaderImpl(chain, *Assert(m_node.args));
    }
#endif
    std::unique_ptr<interfaces::Echo> makeEcho() override { return interfaces::CreateEcho(); }

private:
    node::NodeContext& m_node;
};

} // namespace
} // namespace init

namespace interfaces {

std::unique_ptr<Init> CreateDaemonInit(node::NodeContext& node)
{
    return std::make_unique<init::VellnordInit>(node);
}

} // namespace interfaces
