// The node interface: start-up and shutdown steps, settings, network and ban control, chain and mempool queries,
// in-process RPC and the UI-signal subscriptions of an embedding front end.

#include <interfaces/node.h>

#include <banman.h>
#include <chain.h>
#include <chainparams.h>
#include <chainparamsbase.h>
#include <coins.h>
#include <common/args.h>
#include <external_signer.h>
#include <init.h>
#include <interfaces/handler.h>
#include <interfaces/wallet.h>
#include <kernel/chainparams.h>
#include <kernel/context.h>
#include <kernel/cs_main.h>
#include <key.h>
#include <logging.h>
#include <mapport.h>
#include <net.h>
#include <net_processing.h>
#include <netbase.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <node/transaction.h>
#include <node/ui_signals.h>
#include <node/warnings.h>
#include <policy/feerate.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <txmempool.h>
#include <util/check.h>
#include <validation.h>

#include <stdexcept>
#include <unordered_set>
#include <utility>

namespace node {
namespace {

/** One signer of the "-signer" program, as the node interface hands it out. */
class ExternalSignerImpl : public interfaces::ExternalSigner
{
public:
    // Takes the signer by value and moves it into the member, so the wrapper owns it outright and
    // does not depend on the list that enumerateExternalSigners filled.
    explicit ExternalSignerImpl(::ExternalSigner signer) : m_signer{std::move(signer)} {}
    std::string getName() override { return m_signer.m_model_name; }

private:
    ::ExternalSigner m_signer;
};

using interfaces::BlockTip;
using interfaces::Handler;
using interfaces::WrapSignalConnection;

//! The node interface's broadcasts overlook no reject reason.
const std::unordered_set<std::string> g_node_no_ignored_rejects{};

// Adapts the node interface to a NodeContext that it points to but does not own. The connection,
// ban and peer managers and the mempool may be null, so queries on them mostly test the pointer
// and answer zero, false or an empty result. Accessors built on Assert, such as args(), chainman()
// and mempool(), need the object to exist and stop the process otherwise.
class NodeImpl final : public interfaces::Node
{
public:
    // The reference guarantees a context at construction, but setContext can later swap the
    // pointer or make it null.
    explicit NodeImpl(NodeContext& context) : m_context{&context} {}

    ArgsManager& args() { return *Assert(Assert(m_context)->args); }
    // Takes no lock. Methods below that read the active chain, the best header or the coins
    // through it lock cs_main themselves.
    ChainstateManager& chainman() { return *Assert(m_context->chainman); }

    // --- Start-up and shutdown --------------------------------------------------------------------------------

    void setUpLogging() override { SetUpLoggingFromArgs(args()); }
    void applyParameterInteraction() override { InitParameterInteraction(args()); }

    // Joins the stored messages into one text, keeping the untranslated and translated forms in
    // step. Messages A and B give A, a separator, then B; a single message gets no separator, and
    // no messages give an empty result.
    bilingual_str getWarnings() override
    {
        bilingual_str joined;
        // A flag rather than a test for an empty joined text, so that an empty first message is
        // still followed by a separator.
        bool first{true};
        for (const bilingual_str& message : Assert(m_context->warnings)->GetMessages()) {
            if (!first) {
                joined.untranslated += "<hr />";
                joined.translated += "<hr />";
            }
            joined.untranslated += message.untranslated;
            joined.translated += message.translated;
            first = false;
        }
        return joined;
    }

    int getExitStatus() override { return Assert(m_context)->exit_status.load(); }
    uint64_t logCategoryMask() override { return GetGlobalLogger().GetCategoryMask(); }

    // Runs the early start-up steps in order and gives up at the first one that fails, without
    // undoing the earlier ones. Options are settled before anything is built from them, and the
    // data directories are locked before CreateNodeInterfaces runs.
    bool baseInitialize() override
    {
        NodeContext& node{*Assert(context())};
        if (!BasicProcessSetup(args())) return false;
        if (!AppInitParameterInteraction(args())) return false;
        // getWarnings asserts this store, so it can be called only once this line has run.
        node.warnings = std::make_unique<Warnings>();
        node.kernel_context = std::make_unique<kernel::Context>();
        // The new signing context is stored before the old one stops.
        std::unique_ptr<EccSigningContext> previous{std::exchange(node.ecc, std::make_unique<EccSigningContext>())};
        // Destroys the old signing context now rather than at the end of the method. When there
        // was none, previous is null and this does nothing.
        previous.reset();
        // The checks dereference the kernel context, so they have to come after its creation
        // above.
        if (!RunSanityChecks(*node.kernel_context, args())) return false;
        if (!LockDataDirectories(args())) return false;
        return CreateNodeInterfaces(node);
    }

    bool runAppInitMain() override
    {
        const bool started{AppInitMain(*m_context)};
        // A failed start leaves 1 for getExitStatus to report. A successful start does not touch
        // the status, so a code stored by something else during start-up is kept.
        if (!started) m_context->exit_status.exchange(1);
        return started;
    }

    void appShutdown() override
    {
        // The interrupt goes first, so that running work is told to stop before Shutdown takes the
        // node apart.
        InterruptNode(*m_context);
        Shutdown(*m_context);
    }

    // Only asks for a shutdown; the teardown itself is done by appShutdown. The request function
    // must be set, or Assert stops the process.
    void startShutdown() override
    {
        NodeContext& ctx{*Assert(m_context)};
        // A refused request is logged and nothing more, so the RPC server below is still stopped.
        if (!Assert(ctx.shutdown_request)()) LogError("Failed to send shutdown signal\n");
        // Without "-server" the option reads as false and the RPC calls are skipped.
        if (args().GetBoolOption("-server", false)) {
            InterruptRPC();
            StopRPC();
        }
    }

    bool shutdownRequested() override { return ShutdownRequested(*Assert(m_context)); }

    // --- Settings ---------------------------------------------------------------------------------------------

    bool isSettingIgnored(const std::string& name) override
    {
        // True when the command line supplies the setting, in which case a value stored by
        // writeRwSetting does not take effect. The lookup runs inside LockSettings, so the map
        // cannot change between find and the test.
        return args().LockSettings([&](const common::Settings& settings) {
            const auto it{settings.command_line_values.find(name)};
            // A name that is present with an empty list of values does not count as given.
            return it != settings.command_line_values.end() && !it->second.empty();
        });
    }

    common::SettingsValue persistentSetting(const std::string& name) override
    {
        return args().LookUpPersistentSetting(name);
    }

    // Changes the settings in memory first and then writes the file. If false comes back, the new
    // value is still in force in memory although the file was not saved.
    bool writeRwSetting(const std::string& name, common::SettingsValue value) override
    {
        args().LockSettings([&](common::Settings& settings) {
            // Null means remove: the key disappears from the file instead of being stored without
            // a value.
            if (value.IsNull()) {
                settings.settings_file_values.erase(name);
            } else {
                settings.settings_file_values[name] = std::move(value);
            }
        });
        return SaveSettings(/*backup=*/false);
    }

    // Works like writeRwSetting, with null removing the entry, but touches only the forced values
    // and saves nothing, so the change ends with the process.
    void forceSettingValue(const std::string& name, common::SettingsValue value) override
    {
        args().LockSettings([&](common::Settings& settings) {
            if (value.IsNull()) {
                settings.forced_values.erase(name);
            } else {
                settings.forced_values[name] = std::move(value);
            }
        });
    }

    // Empties the settings file except for the "consensusrules" entry. A file holding that entry
    // and two others ends up with just the one; a file without it ends up with no entries.
    bool resetSettingsKeepingRules() override
    {
        // The backup has to be written before the values are cleared, or it would hold the reduced
        // settings instead of the old ones.
        SaveSettings(/*backup=*/true);
        args().LockSettings([&](common::Settings& settings) {
            auto& values{settings.settings_file_values};
            const auto rules{values.find("consensusrules")};
            std::optional<common::SettingsValue> kept;
            // Moved out before clear(), which destroys the element and invalidates the iterator.
            if (rules != values.end()) kept = std::move(rules->second);
            values.clear();
            if (kept) values.emplace("consensusrules", std::move(*kept));
        });
        return SaveSettings(/*backup=*/false);
    }

    // --- Network and bans ---------------------------------------------------------------------------------

    void enablePortMapping(bool use_upnp, bool use_pcp) override { StartPortMapping(use_upnp, use_pcp); }

    bool lookupProxy(Network net, Proxy& proxy_info) override { return GetNetworkProxy(net, proxy_info); }
    size_t countNodes(uint32_t direction_flags) override
    {
        if (!m_context->connman) return 0;
        // The mask drops bits outside the known directions, so the cast cannot produce a value
        // beyond CONNECTIONS_ALL.
        return m_context->connman->CountNodes(static_cast<CConnman::NumConnections>(direction_flags & CConnman::CONNECTIONS_ALL));
    }

    bool collectNodesStats(NodesStats& stats) override
    {
        // Cleared before the first return, so a caller that gets false is left with an empty list
        // and not with the peers of an earlier poll.
        stats.clear();
        if (!m_context->connman) return false;
        std::vector<NodeStats> connections;
        m_context->connman->CollectNodeStats(connections);
        stats.reserve(connections.size());
        // Every peer starts with the flag false and default state statistics. If cs_main is busy
        // they stay that way, and the flag tells the caller not to show them.
        for (NodeStats& connection : connections) stats.emplace_back(std::move(connection), false, NodeStateStats{});
        // A front end polls this: it never waits for validation, it shows the state statistics another time.
        if (m_context->peerman && cs_main.try_lock()) {
            for (auto& [connection, filled, state] : stats) {
                // Set per peer, because a connection listed a moment ago may have no peer state by
                // now.
                filled = m_context->peerman->CopyNodeStateStats(connection.nodeid, state);
            }
            // Pairs with the try_lock above by hand. A return added inside this block would leave
            // cs_main locked.
            cs_main.unlock();
        }
        // True means that the connections were listed, even if the state statistics could not be
        // read this time.
        return true;
    }

    bool copyBanned(banmap_t& banmap) override
    {
        if (!m_context->banman) return false;
        m_context->banman->CopyBanMap(banmap);
        return true;
    }

    bool banAddress(const CNetAddr& net_addr, int64_t ban_time_offset) override
    {
        if (!m_context->banman) return false;
        // The offset counts from now: 86400 bans the address for one day. Passing true would make
        // it an absolute Unix time.
        m_context->banman->Ban(net_addr, ban_time_offset, /*since_unix_epoch=*/false);
        return true;
    }

    bool unbanSubnet(const CSubNet& subnet) override
    {
        if (!m_context->banman) return false;
        m_context->banman->RemoveBan(subnet);
        // True says that there is a ban manager, not that the subnet had been banned.
        return true;
    }

    bool disconnectAddress(const CNetAddr& net_addr) override
    {
        return m_context->connman && m_context->connman->DisconnectNode(net_addr);
    }
    bool disconnectNodeId(int64_t node_id) override
    {
        return m_context->connman && m_context->connman->DisconnectNode(NodeId{node_id});
    }

    std::vector<std::unique_ptr<interfaces::ExternalSigner>> enumerateExternalSigners() override
    {
        const std::string command{args().GetStringOption("-signer", "")};
        // With no "-signer" command there is no program to run, so the list is empty and
        // EnumerateSigners is not called.
        if (command.empty()) return {};
        std::vector<::ExternalSigner> signers;
        ::ExternalSigner::EnumerateSigners(command, signers, ChainTypeName(CurrentChainParams().GetNetworkType()));
        std::vector<std::unique_ptr<interfaces::ExternalSigner>> result;
        result.reserve(signers.size());
        for (::ExternalSigner& signer : signers) result.push_back(std::make_unique<ExternalSignerImpl>(std::move(signer)));
        return result;
    }

    int64_t bytesReceivedTotal() override
    {
        return m_context->connman ? static_cast<int64_t>(m_context->connman->ReceivedByteTotal()) : 0;
    }
    int64_t bytesSentTotal() override
    {
        return m_context->connman ? static_cast<int64_t>(m_context->connman->SentByteTotal()) : 0;
    }
    void setNetworkEnabled(bool active) override
    {
        if (m_context->connman) m_context->connman->SetNetworkActive(active);
    }
    bool isNetworkEnabled() override { return m_context->connman && m_context->connman->GetNetworkActive(); }

    // --- Chain and mempool ------------------------------------------------------------------------------------

    CTxMemPool& mempool() override { return *Assert(m_context->mempool); }

    size_t mempoolSize() override { return m_context->mempool ? uint32_t(m_context->mempool->size()) : 0; }
    size_t mempoolDynamicUsage() override { return m_context->mempool ? m_context->mempool->MemoryUsage() : 0; }

    size_t mempoolMaxUsage() override
    {
        return m_context->mempool ? size_t(m_context->mempool->SizeLimitBytes()) : 0;
    }

    // Reports the best known header, which can be ahead of the active chain's tip. On false both
    // output arguments keep their old values.
    bool headerTipInfo(int& height, int64_t& block_time) override
    {
        std::lock_guard lock{cs_main};
        const CBlockIndex* best_header{chainman().m_best_header};
        if (!best_header) return false;
        height = best_header->nHeight;
        block_time = best_header->BlockTime();
        return true;
    }

    int blockCount() override
    {
        std::lock_guard lock{cs_main};
        return chainman().ActiveChain().Height();
    }

    std::map<CNetAddr, LocalAddressInfo> localAddresses() override
    {
        if (!m_context->connman) return {};
        return LocalAddressMap();
    }

    // Before there is a tip, the answer is the hash of the genesis block, so a caller needs no
    // special case for an empty chain.
    uint256 bestBlockHash() override
    {
        const CBlockIndex* tip;
        {
            std::lock_guard lock{cs_main};
            // Only the choice of tip needs cs_main. The hash is read after the lock is released,
            // which keeps the locked part short.
            tip = chainman().ActiveTip();
        }
        return tip ? tip->GetBlockHash() : chainman().GetParams().GenesisBlock().GetHash();
    }

    // Falls back to the genesis block's time when there is no tip, in line with bestBlockHash.
    int64_t lastBlockTime() override
    {
        std::lock_guard lock{cs_main};
        if (const CBlockIndex* tip{chainman().ActiveTip()}) return tip->BlockTime();
        return chainman().GetParams().GenesisBlock().GetBlockTime();
    }

    double verificationProgress() override
    {
        const CBlockIndex* tip;
        {
            std::lock_guard lock{cs_main};
            // The lock covers the tip lookup alone, so the estimate below runs without holding up
            // validation.
            tip = chainman().ActiveTip();
        }
        return chainman().GuessVerificationProgress(tip);
    }

    bool inInitialBlockDownload() override { return chainman().InInitialSync(); }

    bool isImportingBlocks() override
    {
        return chainman().m_blockman.LoadingBlocks();
    }

    CFeeRate dustRelayFeeRate() override
    {
        // Without a mempool there is no configured rate to ask for, so the built-in default stands
        // in.
        if (!m_context->mempool) return CFeeRate{kernel::DEFAULT_DUST_RELAY_FEE};
        return m_context->mempool->GetDustFeeRate();
    }

    std::optional<Coin> findUnspentOutput(const COutPoint& output) override
    {
        // Held until the return value is built, so the coin is read from one consistent view.
        std::lock_guard lock{cs_main};
        // CoinsTip asserts that the coins views exist.
        return chainman().CurrentChainstate().CoinsTip().GetCoin(output);
    }

    // Submits and relays a transaction without waiting for the callbacks it sets off. The fee
    // limit goes along as a MaxFeeCap, and a failure is described in err_string.
    TransactionErrorCode broadcastTx(CTransactionRef tx, CAmount max_tx_fee, std::string& err_string) override
    {
        return BroadcastTransaction(*m_context, std::move(tx), err_string, MaxFeeCap{max_tx_fee}, /*relay=*/true,
                                    /*wait_callback=*/false, g_node_no_ignored_rejects);
    }
    interfaces::WalletLoader& walletLoader() override { return *Assert(Assert(m_context)->wallet_loader); }

    // --- RPC ----------------------------------------------------------------------------------------------------

    JsonValue runRpc(const std::string& command, const JsonValue& params, const std::string& uri) override
    {
        JSONRPCRequest request;
        request.id = JsonValue{};
        // EXECUTE makes the handler run the command instead of answering with its help text.
        request.mode = JSONRPCRequest::EXECUTE;
        request.method = command;
        request.params = params;
        request.uri = uri;
        // An in-process caller is not limited to one wallet.
        request.wallet_restriction.clear();
        // Handlers find the node through this pointer, so the context has to be set and filled
        // before a command that uses it.
        request.context = m_context;
        // Nothing here catches exceptions, so whatever the command throws reaches the front end.
        return g_rpc_command_table.ExecuteRequest(request);
    }

    std::vector<std::string> listRpcNames() override { return g_rpc_command_table.ListCommands(); }
    void setRpcTimerIfUnset(RPCTimerInterface* iface) override { SetRPCTimerFactoryIfUnset(iface); }
    // Pass the same interface that was given to setRpcTimerIfUnset.
    void unsetRpcTimer(RPCTimerInterface* iface) override { ClearRPCTimerFactory(iface); }

    // --- UI signals ---------------------------------------------------------------------------------------------

    std::unique_ptr<Handler> handleInitMessage(NodeUISignals::InitMessageFn fn) override
    {
        // The wrapped connection goes to the caller, as in the handlers below. This class keeps no
        // record of its subscribers, so the returned handler is the caller's means of managing the
        // subscription.
        return WrapSignalConnection(g_node_ui_signals.ConnectInitMessage(std::move(fn)));
    }
    std::unique_ptr<Handler> handleMessageBox(NodeUISignals::MessageBoxFn fn) override
    {
        return WrapSignalConnection(g_node_ui_signals.ConnectThreadSafeMessageBox(std::move(fn)));
    }
    std::unique_ptr<Handler> handleQuestion(NodeUISignals::QuestionFn fn) override
    {
        return WrapSignalConnection(g_node_ui_signals.ConnectThreadSafeQuestion(std::move(fn)));
    }
    std::unique_ptr<Handler> handleShowProgress(NodeUISignals::ShowProgressFn fn) override
    {
        return WrapSignalConnection(g_node_ui_signals.ConnectShowProgress(std::move(fn)));
    }
    std::unique_ptr<Handler> handleInitWallet(NodeUISignals::InitWalletFn fn) override
    {
        return WrapSignalConnection(g_node_ui_signals.ConnectInitWallet(std::move(fn)));
    }
    std::unique_ptr<Handler> handleNotifyNumConnectionsChanged(NodeUISignals::NotifyNumConnectionsChangedFn fn) override
    {
        return WrapSignalConnection(g_node_ui_signals.ConnectNotifyNumConnectionsChanged(std::move(fn)));
    }
    std::unique_ptr<Handler> handleNotifyNetworkActiveChanged(NodeUISignals::NotifyNetworkActiveChangedFn fn) override
    {
        return WrapSignalConnection(g_node_ui_signals.ConnectNotifyNetworkActiveChanged(std::move(fn)));
    }
    std::unique_ptr<Handler> handleNotifyLocalAddressesChanged(
        NodeUISignals::NotifyLocalAddressesChangedFn fn) override
    {
        return WrapSignalConnection(g_node_ui_signals.ConnectNotifyLocalAddressesChanged(std::move(fn)));
    }
    std::unique_ptr<Handler> handleNotifyAlertChanged(NodeUISignals::NotifyAlertChangedFn fn) override
    {
        return WrapSignalConnection(g_node_ui_signals.ConnectNotifyAlertChanged(std::move(fn)));
    }

    std::unique_ptr<Handler> handleBannedListChanged(NodeUISignals::BannedListChangedFn fn) override
    {
        // Sweeping starts when a listener subscribes. Without a ban manager the subscription is
        // still made.
        if (m_context->banman) m_context->banman->StartSweeping();
        return WrapSignalConnection(g_node_ui_signals.ConnectBannedListChanged(std::move(fn)));
    }

    std::unique_ptr<Handler> handleNotifyBlockTip(NotifyBlockTipFn fn) override
    {
        return WrapSignalConnection(g_node_ui_signals.ConnectNotifyBlockTip(
            [this, fn = std::move(fn)](SynchronizationState state, const CBlockIndex* block) {
                // The listener gets copied values rather than the block index pointer. The block
                // is dereferenced unchecked, so the signal must carry a real one, as
                // KernelNotifications::blockTip does.
                const BlockTip tip{block->nHeight, block->BlockTime(), block->GetBlockHash()};
                // Reaches the chainstate manager through the captured this, so the subscription
                // must not outlive this object. A context swapped in by setContext is picked up at
                // the next tip.
                fn(state, tip, chainman().GuessVerificationProgress(block));
            }));
    }

    std::unique_ptr<Handler> handleNotifyHeaderTip(NotifyHeaderTipFn fn) override
    {
        return WrapSignalConnection(g_node_ui_signals.ConnectNotifyHeaderTip(
            [fn = std::move(fn)](SynchronizationState state, int64_t height, int64_t timestamp, bool presync) {
                // The signal carries no hash, so the tip's hash is left zero and listeners can
                // rely on height and time only. The height is narrowed from 64 to 32 bits.
                fn(state, BlockTip{static_cast<int32_t>(height), timestamp, uint256{}}, presync);
            }));
    }

    NodeContext* context() override { return m_context; }
    // Neither frees nor checks anything: the previous context remains its owner's business.
    void setContext(NodeContext* context) override { m_context = context; }

private:
    //! False when the file could not be written, also for a node without a settings file ("-nosettings").
    bool SaveSettings(bool backup)
    {
        // Asks only whether a settings file is configured; the path itself is not needed, hence
        // the null argument.
        if (!args().SettingsFilePath(nullptr, /*temp=*/false, backup)) return false;
        return args().SaveSettingsFile(/*errors=*/nullptr, backup);
    }

    // Not owned; the context must outlive this object.
    NodeContext* m_context;
};

} // namespace
} // namespace node

namespace interfaces {

// The only way to obtain a NodeImpl, which is hidden in an unnamed namespace. The context must
// outlive the returned node.
std::unique_ptr<Node> MakeNode(node::NodeContext& context) { return std::make_unique<node::NodeImpl>(context); }

} // namespace interfaces
