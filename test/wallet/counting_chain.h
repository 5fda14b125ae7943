// A chain interface for wallet tests and benchmarks that forwards every call to a real one and counts how often the
// wallet asks the mempool for a transaction's ancestry or to check a spend against its chain limits, and the node to
// relay a transaction; a test may run a step of its own right before a subscription.

#ifndef ORRINDEL_TEST_WALLET_COUNTING_CHAIN_H
#define ORRINDEL_TEST_WALLET_COUNTING_CHAIN_H

#include <chain.h>
#include <interfaces/chain.h>
#include <interfaces/handler.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace wallet_test {

/** Forwards to inner, which must outlive it. */
class CountingChain final : public interfaces::Chain
{
    using BlockFilterElements = interfaces::BlockFilterElements;
    using FoundBlock = interfaces::FoundBlock;
    using Handler = interfaces::Handler;
    using SettingsAction = interfaces::SettingsAction;
    using SettingsUpdate = interfaces::SettingsUpdate;

public:
    // Keeps a reference and takes no ownership. With both switches left false and no hook set, the
    // wrapper answers just as inner does and differs only by its counters, so a test changes one
    // behaviour at a time by setting one member after construction.
    explicit CountingChain(interfaces::Chain& inner) : m_inner{inner} {}

    //! When set, individualBumpFees answers as for coins of a cluster too large to price: every outpoint of a
    //! mempool transaction is left out, confirmed ones keep their price.
    bool m_price_nothing{false};
    //! When set, combinedBumpFee answers as for a cluster that grew too large to price since the listing.
    bool m_combine_nothing{false};
    //! mempoolAncestry calls so far.
    std::atomic<size_t> m_ancestry_calls{0};
    //! relayTransaction calls so far.
    std::atomic<size_t> m_relay_calls{0};
    //! checkMempoolChainLimits calls so far.
    std::atomic<size_t> m_chain_limit_checks{0};
    //! When set, runs at each subscribeNotifications before the subscription.
    std::function<void()> m_before_subscribe;

    // The override declares no default arguments, and C++ picks defaults by the static type of the
    // object. A call made on a CountingChain itself must therefore pass all five arguments, while
    // a call through interfaces::Chain uses whatever defaults the interface gives.
    void mempoolAncestry(const Txid& txid, size_t& ancestors, size_t& descendants, size_t* ancestor_size,
                         CAmount* ancestor_fees) override
    {
        // Counted before forwarding, so a lookup is recorded whatever inner finds. The atomic
        // keeps increments from being lost when wallet code calls from several threads.
        ++m_ancestry_calls;
        m_inner.mempoolAncestry(txid, ancestors, descendants, ancestor_size, ancestor_fees);
    }

    // The plain forwarders hold no state and cache nothing, so an answer is as current as inner's
    // own. A new pure virtual in the interface needs a forwarder here too, or the class becomes
    // abstract and tests can no longer create it.
    std::optional<int32_t> tipHeight() override { return m_inner.tipHeight(); }
    uint256 getBlockHash(int32_t height) override { return m_inner.getBlockHash(height); }
    bool haveBlockData(int32_t height) override { return m_inner.haveBlockData(height); }
    bool hasPruneLock(const std::string& name) override { return m_inner.hasPruneLock(name); }
    bool setPruneLock(const std::string& name, const node::PruneLockInfo& info, bool store_in_db) override
    {
        return m_inner.setPruneLock(name, info, store_in_db);
    }
    bool removePruneLock(const std::string& name) override { return m_inner.removePruneLock(name); }
    CBlockLocator tipLocator() override { return m_inner.tipLocator(); }
    CBlockLocator activeChainLocator(const uint256& block_hash) override
    {
        return m_inner.activeChainLocator(block_hash);
    }
    std::optional<int32_t> locatorFork(const CBlockLocator& locator) override { return m_inner.locatorFork(locator); }
    bool hasBlockFilterIndexOfType(BlockFilterType filter_type) override
    {
        return m_inner.hasBlockFilterIndexOfType(filter_type);
    }
    // An empty optional is a third answer beside true and false, so it is passed on as it is and
    // not collapsed to a bool.
    std::optional<bool> blockFilterMatchesAnyElement(BlockFilterType filter_type, const uint256& block_hash,
                                                     const BlockFilterElements& elements) override
    {
        return m_inner.blockFilterMatchesAnyElement(filter_type, block_hash, elements);
    }
    bool findBlock(const uint256& hash, const FoundBlock& block) override { return m_inner.findBlock(hash, block); }
    bool findEarliestBlockAtTimeAndHeight(int64_t min_time, int32_t min_height, const FoundBlock& block) override
    {
        return m_inner.findEarliestBlockAtTimeAndHeight(min_time, min_height, block);
    }
    bool findAncestorByHeight(const uint256& block_hash, int32_t ancestor_height,
                              const FoundBlock& ancestor_out) override
    {
        return m_inner.findAncestorByHeight(block_hash, ancestor_height, ancestor_out);
    }
    bool findAncestorWithHash(const uint256& block_hash, const uint256& ancestor_hash,
                              const FoundBlock& ancestor_out) override
    {
        return m_inner.findAncestorWithHash(block_hash, ancestor_hash, ancestor_out);
    }
    bool findSharedAncestor(const uint256& block_hash1, const uint256& block_hash2, const FoundBlock& ancestor_out,
                            const FoundBlock& block1_out, const FoundBlock& block2_out) override
    {
        return m_inner.findSharedAncestor(block_hash1, block_hash2, ancestor_out, block1_out, block2_out);
    }
    // The map goes to inner by reference, so whatever inner writes into the entries is what the
    // caller reads afterwards.
    void lookupCoins(std::map<COutPoint, Coin>& coins) override { m_inner.lookupCoins(coins); }
    double estimateVerificationProgress(const uint256& block_hash) override
    {
        return m_inner.estimateVerificationProgress(block_hash);
    }
    bool hasBlockRange(const uint256& block_hash, int32_t min_height, std::optional<int32_t> max_height) override
    {
        return m_inner.hasBlockRange(block_hash, min_height, max_height);
    }
    ReplaceabilityState signalsReplaceability(const CTransaction& tx) override
    {
        return m_inner.signalsReplaceability(tx);
    }
    // This lookup and mempoolHasDescendants touch no counter, so a test can check the mempool
    // between two readings of a counter without disturbing the difference.
    bool mempoolContains(const Txid& txid) override { return m_inner.mempoolContains(txid); }
    bool mempoolHasDescendants(const Txid& txid) override { return m_inner.mempoolHasDescendants(txid); }
    // Counts attempts, not successes: a transaction that is refused once and then accepted on a
    // second try adds 2. The result and err_string are inner's, unchanged.
    interfaces::RelayResult relayTransaction(const CTransactionRef& tx, const CAmount& max_tx_fee, bool relay,
                                             bool reannounce_pooled, std::string& err_string) override
    {
        ++m_relay_calls;
        return m_inner.relayTransaction(tx, max_tx_fee, relay, reannounce_pooled, err_string);
    }
    // Inner prices the outpoints first and the switch then filters its answer, so prices that
    // remain are real ones and not invented by the wrapper.
    std::map<COutPoint, CAmount> individualBumpFees(const std::vector<COutPoint>& outpoints,
                                                    const CFeeRate& target_feerate) override
    {
        // A local copy of the result, so erasing from it below affects this one answer and nothing
        // held by inner.
        std::map<COutPoint, CAmount> fees{m_inner.individualBumpFees(outpoints, target_feerate)};
        if (m_price_nothing) {
            // Entries are removed, not set to zero: a missing key tells the caller there is no
            // price, while a fee of 0 would say that the coin needs no bump.
            std::erase_if(fees, [&](const auto& priced) {
                size_t ancestors, descendants;
                // Asks m_inner directly and not this class's own override. Going through the
                // override would raise m_ancestry_calls once per priced outpoint, and a test would
                // mistake the wrapper's lookups for the wallet's.
                m_inner.mempoolAncestry(priced.first.hash, ancestors, descendants);
                // The ancestor count includes the transaction itself, so one in the mempool
                // without unconfirmed parents reports 1 and is dropped, while a confirmed one
                // reports 0 and stays. With one coin of each kind priced, the returned map holds
                // just the confirmed coin.
                return ancestors > 0;
            });
        }
        return fees;
    }
    // Gives one answer for the whole set of outpoints, where individualBumpFees gives one for
    // each. The two switches are independent, so a test can let the listing succeed with prices
    // and have just the later combined step fail.
    std::optional<CAmount> combinedBumpFee(const std::vector<COutPoint>& outpoints,
                                           const CFeeRate& target_feerate) override
    {
        // Returns before inner is asked, so the switch applies to confirmed coins as well, unlike
        // the filter in individualBumpFees. The empty optional means no price could be given,
        // which differs from a combined fee of 0.
        if (m_combine_nothing) return std::nullopt;
        return m_inner.combinedBumpFee(outpoints, target_feerate);
    }
    void packageLimits(unsigned int& limit_ancestor_count, unsigned int& limit_descendant_count) override
    {
        m_inner.packageLimits(limit_ancestor_count, limit_descendant_count);
    }
    // Each call counts as one check, whether the limits allow the transaction or not. To measure a
    // single wallet operation, read the counter before and after it, since nothing here resets it.
    util::Result<void> checkMempoolChainLimits(const CTransactionRef& tx, int64_t signed_vsize) override
    {
        ++m_chain_limit_checks;
        return m_inner.checkMempoolChainLimits(tx, signed_vsize);
    }
    std::set<Txid> mempoolSpenders(const std::vector<COutPoint>& outpoints) override
    {
        return m_inner.mempoolSpenders(outpoints);
    }
    // Not counted: m_chain_limit_checks covers checkMempoolChainLimits alone.
    util::Result<void> checkReplacementFees(const CTransaction& tx, CAmount fee, int64_t vsize) override
    {
        return m_inner.checkReplacementFees(tx, fee, vsize);
    }
    CFeeRate estimateFeeRate(int32_t num_blocks, bool conservative, FeeCalculationInfo* calc) override
    {
        return m_inner.estimateFeeRate(num_blocks, conservative, calc);
    }
    unsigned int maxFeeEstimateHorizon() override { return m_inner.maxFeeEstimateHorizon(); }
    CFeeRate mempoolMinFeeRate() override { return m_inner.mempoolMinFeeRate(); }
    CFeeRate relayMinFeeRate() override { return m_inner.relayMinFeeRate(); }
    CFeeRate relayIncrementalFeeRate() override { return m_inner.relayIncrementalFeeRate(); }
    CFeeRate relayDustFeeRate() override { return m_inner.relayDustFeeRate(); }
    bool hasPrunedBlocks() override { return m_inner.hasPrunedBlocks(); }
    std::optional<int32_t> pruneHeight() override { return m_inner.pruneHeight(); }
    bool readyToBroadcast() override { return m_inner.readyToBroadcast(); }
    bool inInitialBlockDownload() override { return m_inner.inInitialBlockDownload(); }
    bool hasHeadersBeyondTip() override { return m_inner.hasHeadersBeyondTip(); }
    bool isBlockOffBestChain(const uint256& block_hash) override { return m_inner.isBlockOffBestChain(block_hash); }
    bool startActivationDone() override { return m_inner.startActivationDone(); }
    bool hasTxAnnouncePeer() override { return m_inner.hasTxAnnouncePeer(); }
    bool shutdownRequested() override { return m_inner.shutdownRequested(); }
    void sendInitMessage(const std::string& message) override { m_inner.sendInitMessage(message); }
    void sendInitWarning(const bilingual_str& message) override { m_inner.sendInitWarning(message); }
    void sendInitError(const bilingual_str& message) override { m_inner.sendInitError(message); }
    bool askQuestion(const bilingual_str& message, const bilingual_str& non_interactive_message,
                     const bilingual_str& caption, unsigned int style) override
    {
        return m_inner.askQuestion(message, non_interactive_message, caption, style);
    }
    void reportProgress(const std::string& title, int32_t progress, bool resume_possible) override
    {
        m_inner.reportProgress(title, progress, resume_possible);
    }
    void reportFatalError(const bilingual_str& message) override { m_inner.reportFatalError(message); }
    void reportStop(const bilingual_str& message) override { m_inner.reportStop(message); }
    std::unique_ptr<Handler> subscribeNotifications(std::shared_ptr<Notifications> notifications,
                                                    CBlockLocator* attach_tip) override
    {
        // The test for a target is needed because calling an empty std::function throws
        // std::bad_function_call. The hook runs on the caller's thread, under any locks the caller
        // holds, and again at each later subscription, so a step meant to happen once must keep
        // track of that itself. A block mined in it reaches the chain before inner has registered
        // this subscriber.
        if (m_before_subscribe) m_before_subscribe();
        // The pointer is moved on, so notifications is empty here afterwards; any added step that
        // needs it belongs above this line. The handler comes straight from inner and belongs to
        // the caller, so dropping it does not pass through this class.
        return m_inner.subscribeNotifications(std::move(notifications), attach_tip);
    }
    void syncNotificationsIfTipChanged(const uint256& old_tip) override
    {
        m_inner.syncNotificationsIfTipChanged(old_tip);
    }
    void flushValidationQueue() override { m_inner.flushValidationQueue(); }
    std::unique_ptr<Handler> registerRpcHandler(const CRPCCommand& command) override
    {
        return m_inner.registerRpcHandler(command);
    }
    bool enableDeprecatedRpc(const std::string& method) override { return m_inner.enableDeprecatedRpc(method); }
    void runRpcLater(const std::string& name, std::function<void()> fn, int64_t seconds) override
    {
        // The task is handed to inner by move, sparing a copy of what it captured; fn must not be
        // used after this call.
        m_inner.runRpcLater(name, std::move(fn), seconds);
    }
    common::SettingsValue settingValue(const std::string& name) override { return m_inner.settingValue(name); }
    std::vector<common::SettingsValue> settingsList(const std::string& name) override
    {
        return m_inner.settingsList(name);
    }
    common::SettingsValue rwSettingValue(const std::string& name) override { return m_inner.rwSettingValue(name); }
    // The default is repeated here so that a call on a CountingChain may leave out write_error, as
    // the wrapper's own declaration decides which defaults apply to such a call. A null pointer is
    // passed on as null.
    bool updateRwSetting(const std::string& name, const SettingsUpdate& update_function,
                         std::string* write_error = nullptr) override
    {
        return m_inner.updateRwSetting(name, update_function, write_error);
    }
    bool overwriteRwSetting(const std::string& name, common::SettingsValue value, SettingsAction action) override
    {
        return m_inner.overwriteRwSetting(name, std::move(value), action);
    }
    bool deleteRwSettings(const std::string& name, SettingsAction action) override
    {
        return m_inner.deleteRwSettings(name, action);
    }
    // Inner receives the caller's object itself, so its callbacks reach the wallet directly
    // without coming back through the wrapper.
    void requestMempoolTransactions(Notifications& notifications) override
    {
        m_inner.requestMempoolTransactions(notifications);
    }
    bool hasAssumedValidChain() override { return m_inner.hasAssumedValidChain(); }
    // Hands out inner's own node context. Code that reaches the node through this pointer bypasses
    // the counters, the switches and the subscription hook.
    node::NodeContext* context() override { return m_inner.context(); }

private:
    // Being a reference, it is bound once in the constructor and cannot be pointed at another
    // chain; a test that needs a different inner chain creates a new wrapper, whose counters start
    // at 0.
    interfaces::Chain& m_inner;
};

} // namespace wallet_test

#endif // ORRINDEL_TEST_WALLET_COUNTING_CHAIN_H
