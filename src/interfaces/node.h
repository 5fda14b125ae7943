// The node interface: the control and query surface of a running node for a front end that embeds it.

#ifndef ORRINDEL_INTERFACES_NODE_H
#define ORRINDEL_INTERFACES_NODE_H

#include <common/messages.h>
#include <common/settings.h>
#include <consensus/amount.h>
#include <json/json_value.h>
#include <kernel/notifications_interface.h>
#include <net_types.h>
#include <netaddress.h>
#include <node/ui_signals.h>
#include <primitives/transaction.h>
#include <uint256.h>
#include <util/translation.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

class CFeeRate;
class CSubNet;
struct LocalAddressInfo;
struct NodeStateStats;
struct NodeStats;
class CTxMemPool;
class Coin;
class Proxy;
class RPCTimerInterface;
namespace node {
struct NodeContext;
} // namespace node

namespace interfaces {

class Handler;
class WalletLoader;

/** The tip passed to block-tip and header-tip subscribers. */
struct BlockTip {
    int32_t block_height{0};
    int64_t block_time{0}; //!< seconds
    uint256 block_hash;
};

/** One external signing device. */
class ExternalSigner
{
public:
    virtual ~ExternalSigner() = default;
    virtual std::string getName() = 0;
};

/**
 * The node for an embedding front end, over a node context (MakeNode) that must be set before any other call and
 * outlive the object. Nearly every call forwards to one of the context's components; a required component that is
 * missing ends the process through an assertion naming it, an optional one gives the answer listed with the call.
 * Calls may come from any thread; the start-up and shutdown calls belong to the thread that drives them.
 */
class Node
{
public:
    virtual ~Node() = default;

    // --- Start-up and shutdown, in the order a front end runs them ------------------------------------------

    virtual void setUpLogging() = 0;
    virtual void applyParameterInteraction() = 0;
    //! The node's warnings joined by "<hr />".
    virtual bilingual_str getWarnings() = 0;
    virtual int getExitStatus() = 0;
    virtual uint64_t logCategoryMask() = 0;
    //! Process set-up, option checks, warnings store, kernel and signing contexts, sanity checks, directory locks
    //! and the chain and mining interfaces; false at the first failing step (which reported it).
    virtual bool baseInitialize() = 0;
    //! The main initialisation; a failure also sets the exit status to 1.
    virtual bool runAppInitMain() = 0;
    virtual void appShutdown() = 0;
    //! Requests the shutdown; with "-server" also stops the RPC server.
    virtual void startShutdown() = 0;
    virtual bool shutdownRequested() = 0;

    // --- Settings ---------------------------------------------------------------------------------------------

    //! The name is given on the command line (negated or not), which wins over the settings file.
    virtual bool isSettingIgnored(const std::string& name) = 0;
    virtual common::SettingsValue persistentSetting(const std::string& name) = 0;
    //! Sets (a null value: removes) the settings-file value and rewrites the file; false when that failed or the
    //! node has no settings file (the change in memory stays).
    virtual bool writeRwSetting(const std::string& name, common::SettingsValue value) = 0;
    //! Sets (null: removes) a forced value; writes nothing.
    virtual void forceSettingValue(const std::string& name, common::SettingsValue value) = 0;
    //! Backs the settings file up (".bak"), keeps only "consensusrules" and rewrites it; false when that failed.
    virtual bool resetSettingsKeepingRules() = 0;

    // --- Network and bans (the answers of a node without the component, where noted) -------------------------

    virtual void enablePortMapping(bool use_upnp, bool use_pcp) = 0;
    //! True with the proxy copied out when one is configured for the network.
    virtual bool lookupProxy(Network net, Proxy& proxy_info) = 0;
    //! Without connection manager 0.
    virtual size_t countNodes(uint32_t direction_flags) = 0;
    //! One peer: its connection statistics, whether the state statistics are filled, the state statistics.
    using NodesStats = std::vector<std::tuple<NodeStats, bool, NodeStateStats>>;
    //! Empties the list, then one entry per peer in the connection manager's order. The state statistics are
    //! filled only when cs_main could be taken without waiting. Without connection manager false.
    virtual bool collectNodesStats(NodesStats& stats) = 0;
    //! Without ban manager false, the map untouched.
    virtual bool copyBanned(banmap_t& banmap) = 0;
    //! Bans for ban_time_offset seconds from now; without ban manager false.
    virtual bool banAddress(const CNetAddr& net_addr, int64_t ban_time_offset) = 0;
    //! True whether or not the subnet was banned; without ban manager false.
    virtual bool unbanSubnet(const CSubNet& subnet) = 0;
    virtual bool disconnectAddress(const CNetAddr& net_addr) = 0;
    virtual bool disconnectNodeId(int64_t node_id) = 0;
    //! Empty when "-signer" is unset; the signer's error otherwise reaches the caller.
    virtual std::vector<std::unique_ptr<ExternalSigner>> enumerateExternalSigners() = 0;
    virtual int64_t bytesReceivedTotal() = 0;
    virtual int64_t bytesSentTotal() = 0;
    virtual void setNetworkEnabled(bool active) = 0;
    virtual bool isNetworkEnabled() = 0;

    // --- Chain and mempool ------------------------------------------------------------------------------------

    //! The mempool; asserted present.
    virtual CTxMemPool& mempool() = 0;
    virtual size_t mempoolSize() = 0;
    virtual size_t mempoolDynamicUsage() = 0;
    virtual size_t mempoolMaxUsage() = 0;
    //! False (outputs untouched) without a best header.
    virtual bool headerTipInfo(int& height, int64_t& block_time) = 0;
    //! -1 for an empty chain.
    virtual int blockCount() = 0;
    //! A copy of the local address table; empty without connection manager.
    virtual std::map<CNetAddr, LocalAddressInfo> localAddresses() = 0;
    //! The genesis hash for an empty chain.
    virtual uint256 bestBlockHash() = 0;
    virtual int64_t lastBlockTime() = 0;
    virtual double verificationProgress() = 0;
    virtual bool inInitialBlockDownload() = 0;
    virtual bool isImportingBlocks() = 0;
    virtual CFeeRate dustRelayFeeRate() = 0;
    virtual std::optional<Coin> findUnspentOutput(const COutPoint& output) = 0;
    virtual TransactionErrorCode broadcastTx(CTransactionRef tx, CAmount max_tx_fee, std::string& err_string) = 0;
    //! The node's wallet loader; asserted present (a build or a start without the wallet has none).
    virtual WalletLoader& walletLoader() = 0;

    // --- RPC ----------------------------------------------------------------------------------------------------

    //! Runs the command in-process; its error object is thrown unchanged.
    virtual JsonValue runRpc(const std::string& command, const JsonValue& params, const std::string& uri) = 0;
    virtual std::vector<std::string> listRpcNames() = 0;
    virtual void setRpcTimerIfUnset(RPCTimerInterface* iface) = 0;
    virtual void unsetRpcTimer(RPCTimerInterface* iface) = 0;

    // --- UI signals: each subscription lasts until its handle is destroyed; handlers run on the emitting thread --

    using NotifyBlockTipFn = std::function<void(SynchronizationState, BlockTip tip, double verification_progress)>;
    using NotifyHeaderTipFn = std::function<void(SynchronizationState, BlockTip tip, bool presync)>;

    virtual std::unique_ptr<Handler> handleInitMessage(NodeUISignals::InitMessageFn fn) = 0;
    virtual std::unique_ptr<Handler> handleMessageBox(NodeUISignals::MessageBoxFn fn) = 0;
    virtual std::unique_ptr<Handler> handleQuestion(NodeUISignals::QuestionFn fn) = 0;
    virtual std::unique_ptr<Handler> handleShowProgress(NodeUISignals::ShowProgressFn fn) = 0;
    virtual std::unique_ptr<Handler> handleInitWallet(NodeUISignals::InitWalletFn fn) = 0;
    virtual std::unique_ptr<Handler> handleNotifyNumConnectionsChanged(
        NodeUISignals::NotifyNumConnectionsChangedFn fn) = 0;
    virtual std::unique_ptr<Handler> handleNotifyNetworkActiveChanged(
        NodeUISignals::NotifyNetworkActiveChangedFn fn) = 0;
    virtual std::unique_ptr<Handler> handleNotifyLocalAddressesChanged(
        NodeUISignals::NotifyLocalAddressesChangedFn fn) = 0;
    virtual std::unique_ptr<Handler> handleNotifyAlertChanged(NodeUISignals::NotifyAlertChangedFn fn) = 0;
    //! Also starts the ban manager's expiry sweeps, so that expiring bans are announced.
    virtual std::unique_ptr<Handler> handleBannedListChanged(NodeUISignals::BannedListChangedFn fn) = 0;
    //! The NodeImpl must outlive the subscription.
    virtual std::unique_ptr<Handler> handleNotifyBlockTip(NotifyBlockTipFn fn) = 0;
    //! The tip's hash is all zeros.
    virtual std::unique_ptr<Handler> handleNotifyHeaderTip(NotifyHeaderTipFn fn) = 0;

    virtual node::NodeContext* context() { return nullptr; }
    virtual void setContext(node::NodeContext* context) {}
};

/** A new node interface over the context. */
std::unique_ptr<Node> MakeNode(node::NodeContext& context);

} // namespace interfaces

#endif // ORRINDEL_INTERFACES_NODE_H
