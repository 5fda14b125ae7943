// The node's chain interface: chain and block queries, the mempool, fee, node-state, init-message and settings
// calls, and the notification and RPC registrations of chain clients.

#include <interfaces/chain.h>

#include <chain.h>
#include <common/args.h>
#include <common/messages.h>
#include <index/blockfilterindex.h>
#include <init/report.h>
#include <interfaces/handler.h>
#include <kernel/block_info.h>
#include <kernel/cs_main.h>
#include <kernel/mempool_entry.h>
#include <net_processing.h>
#include <node/abort.h>
#include <node/blockstorage.h>
#include <node/kernel_notifications.h>
#include <node/coin.h>
#include <node/context.h>
#include <node/mini_miner.h>
#include <node/transaction.h>
#include <node/ui_signals.h>
#include <policy/coin_age_priority.h>
#include <policy/fees.h>
#include <policy/rbf.h>
#include <primitives/block.h>
#include <rpc/server.h>
#include <txmempool.h>
#include <util/check.h>
#include <util/fs_helpers.h>
#include <validation.h>
#include <validationinterface.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>

namespace node {
namespace {

using interfaces::BlockInfo;
using interfaces::Chain;
using interfaces::FoundBlock;
using interfaces::Handler;
using interfaces::RelayResult;
using interfaces::SettingsAction;

//! The chain interface never asks the mempool to overlook a reject reason.
const std::unordered_set<std::string> g_chain_no_ignored_rejects{};

/**
 * What a chain client is told of the read `read` of the block of `index`: the one place where the node's read kind
 * becomes the client's. A record that is not the block is named as a damaged copy is (the block, its height, its
 * file and the rebuild), unless the entry holds no data any more: then it was pruned, or never stored, since the
 * caller looked. Takes cs_main.
 */
interfaces::BlockRead ChainClientRead(const ReadBackResult& read, const CBlockIndex& index, const BlockManager& blockman)
{
    using Kind = interfaces::BlockRead::Kind;
    switch (read.GetKind()) {
    case ReadBackResult::Kind::OK:
        return {};
    case ReadBackResult::Kind::NOT_THE_BLOCK: {
        std::lock_guard lock{cs_main};
        if (!(index.nStatus & BLOCK_HAVE_DATA)) return {Kind::NO_BLOCK_DATA, {}};
        return {Kind::NOT_THE_BLOCK, blockman.UnreadableBlockMessage(index).untranslated};
    }
    case ReadBackResult::Kind::DAMAGED:
        return {Kind::DAMAGED, read.Detail()};
    case ReadBackResult::Kind::CANNOT_OPEN:
        return {Kind::CANNOT_OPEN, read.Detail()};
    }
    assert(false);
}

/**
 * Writes the requested facts of `index` into `block` (false, untouched, without a block). Every fact but the block
 * data comes from one view under `lock` (held on cs_main); the data is read with the lock released, after a nested
 * next-block record was filled completely.
 */
bool FillFoundBlock(const CBlockIndex* index, const FoundBlock& block, std::unique_lock<std::recursive_mutex>& lock,
                    const CHeightChain& active, const BlockManager& blockman)
{
    if (!index) return false;
    if (block.m_hash) *block.m_hash = index->GetBlockHash();
    if (block.m_height) *block.m_height = index->nHeight;
    if (block.m_time) *block.m_time = index->BlockTime();
    if (block.m_max_time) *block.m_max_time = index->MaxTimeSoFar();
    if (block.m_mtp_time) *block.m_mtp_time = index->GetMedianPastTime();
    if (block.m_in_active_chain) *block.m_in_active_chain = active.Contains(index);
    if (block.m_locator) *block.m_locator = MakeLocatorFromIndex(index);
    if (block.m_have_data) *block.m_have_data = (index->nStatus & BLOCK_HAVE_DATA) != 0;
    if (block.m_next_block) {
        const CBlockIndex* next{active.Contains(index) ? active.AtHeight(index->nHeight + 1) : nullptr};
        FillFoundBlock(next, *block.m_next_block, lock, active, blockman);
    }
    if (block.m_data) {
        // Validation and message processing go on while the block is read.
        lock.unlock();
        const ReadBackResult read{blockman.ReadBlockAtIndex(*block.m_data, *index)};
        lock.lock();
        if (block.m_data_read) *block.m_data_read = ChainClientRead(read, *index, blockman);
    }
    block.found = true;
    return true;
}

/** The kind of a broadcast's answer, decided here once from what the mempool's checks said. */
RelayResult RelayResultOf(TransactionErrorCode code, const TxValidationState& refusal)
{
    if (code == TransactionErrorCode::Ok) return RelayResult::ACCEPTED;
    if (!refusal.IsInvalid()) return RelayResult::OTHER;
    const std::string& reason{refusal.GetRejectReason()};
    switch (refusal.GetResult()) {
    case TxValidationResult::TX_MISSING_INPUTS:
        return RelayResult::MISSING_INPUTS;
    case TxValidationResult::TX_PREMATURE_SPEND:
        return RelayResult::PREMATURE;
    case TxValidationResult::TX_RECONSIDERABLE:
    case TxValidationResult::TX_MEMPOOL_POLICY:
        if (reason == IGNORE_REJECTS_MEMPOOL_MIN_FEE || reason == IGNORE_REJECTS_MEMPOOL_FULL) {
            return RelayResult::MEMPOOL_FEE;
        }
        // The replacement rules' fee refusals, with or without the eviction of a sibling.
        if (reason.starts_with(IGNORE_REJECTS_REPLACEMENT_FEE)) return RelayResult::REPLACEMENT_FEE;
        return RelayResult::OTHER;
    default:
        return RelayResult::OTHER;
    }
}

/**
 * Forwards the validation events a chain client cares about to its notifications object. The block and mempool
 * events pass from the attach point on, a mark queued behind every event published before the subscription: those
 * tell of changes the client reads from the node as it starts to follow it, and applied over that reading they would
 * replay a chain it has moved past (a block of another branch recorded over its own without the disconnection
 * between). Tip updates and chain-state writes carry no state to contradict and pass from the start.
 */
class ChainNotificationsProxy final : public CValidationInterface
{
public:
    explicit ChainNotificationsProxy(std::shared_ptr<Chain::Notifications> notifications)
        : m_notifications{std::move(notifications)}
    {
    }

    /** Queues the attach point behind the events published so far. */
    void QueueAttachPoint(ValidationSignals& signals)
    {
        // The mark holds the flag alone, not the proxy: a subscription undone before the mark runs ends here.
        signals.RunOnQueue([attached = m_attached] { *attached = true; });
    }

    void UpdatedBlockTip(const CBlockIndex*, const CBlockIndex*, bool) override { m_notifications->tipUpdated(); }
    void BlocksInvalidated(const CBlockIndex&) override
    {
        if (*m_attached) m_notifications->blocksInvalidated();
    }
    void MempoolEventsQueued(std::span<const MempoolEvent> events) override
    {
        // The attach mark is a queued callback of its own: a run of events lies wholly before it or after it.
        if (!*m_attached) return;
        std::vector<interfaces::MempoolChange> changes;
        changes.reserve(events.size());
        for (const MempoolEvent& event : events) {
            if (const auto* added{std::get_if<MempoolAddition>(&event)}) {
                changes.push_back({added->tx.m_tx, std::nullopt});
            } else {
                const auto& removed{std::get<MempoolRemoval>(event)};
                changes.push_back({removed.tx, removed.reason});
            }
        }
        m_notifications->mempoolChanged(changes);
    }
    void BlockConnected(ChainstateRole role, const std::shared_ptr<const CBlock>& block,
                        const CBlockIndex* index) override
    {
        if (*m_attached) m_notifications->blockAttached(role, kernel::BuildBlockInfo(index, block.get()));
    }
    void BlockDisconnected(const std::shared_ptr<const CBlock>& block, const CBlockIndex* index) override
    {
        if (*m_attached) m_notifications->blockDisconnected(kernel::BuildBlockInfo(index, block.get()));
    }
    void ChainStateFlushed(ChainstateRole role, const CBlockLocator& locator) override
    {
        m_notifications->chainStateWritten(role, locator);
    }

private:
    const std::shared_ptr<Chain::Notifications> m_notifications;
    //! Written by the mark and read by the events, all on the queue; atomic for a queue drained at shutdown by
    //! another thread.
    const std::shared_ptr<std::atomic<bool>> m_attached{std::make_shared<std::atomic<bool>>(false)};
};

/** A chain client's subscription; undone once, at the first disconnect or at destruction. */
class ChainNotificationsHandler final : public Handler
{
public:
    ChainNotificationsHandler(ValidationSignals& signals, std::shared_ptr<Chain::Notifications> notifications)
        : m_signals{signals}
    {
        const auto proxy{std::make_shared<ChainNotificationsProxy>(std::move(notifications))};
        m_signals.RegisterSharedInterface(proxy);
        proxy->QueueAttachPoint(m_signals);
        m_proxy = proxy;
    }
    ~ChainNotificationsHandler() override { disconnect(); }

    void disconnect() override
    {
        if (m_proxy) {
            m_signals.UnregisterSharedInterface(m_proxy);
            m_proxy.reset();
        }
    }

private:
    ValidationSignals& m_signals;
    std::shared_ptr<CValidationInterface> m_proxy;
};

/**
 * A chain client's command in the node's table: a copy whose actor forwards to the client's command while the
 * registration stands. A wallet-not-found error of a handler that is not the last lets the table try the next one.
 */
class ChainRpcHandler final : public Handler
{
public:
    explicit ChainRpcHandler(const CRPCCommand& command) : m_command{command}, m_wrapped_command{&command}
    {
        m_command.actor = [this](const JSONRPCRequest& request, JsonValue& result, bool last_handler) {
            const CRPCCommand* const wrapped{m_wrapped_command.load()};
            if (!wrapped) return false;
            try {
                return wrapped->actor(request, result, last_handler);
            } catch (const JsonValue& error) {
                const JsonValue& code{error["code"]};
                if (!last_handler && code.IsNumber() &&
                    code.Text() == std::to_string(static_cast<int>(JSONRPCErrorCode::WalletNotFound))) {
                    return false;
                }
                throw;
            }
        };
        g_rpc_command_table.appendCommand(m_command.name, &m_command);
    }
    ~ChainRpcHandler() override { disconnect(); }

    void disconnect() override
    {
        if (m_wrapped_command.exchange(nullptr)) g_rpc_command_table.RemoveCommand(m_command.name, &m_command);
    }

private:
    CRPCCommand m_command;
    //! Null once disconnected; read by the RPC worker threads.
    std::atomic<const CRPCCommand*> m_wrapped_command;
};

class ChainImpl final : public Chain
{
public:
    explicit ChainImpl(NodeContext& node) : m_node{node} {}

    ChainstateManager& chainman() { return *Assert(m_node.chainman); }
    ArgsManager& args() { return *Assert(m_node.args); }
    ValidationSignals& validation_signals() { return *Assert(m_node.validation_signals); }

    // --- Chain and block queries ----------------------------------------------------------------------------

    std::optional<int32_t> tipHeight() override
    {
        std::lock_guard lock{cs_main};
        const int height{chainman().ActiveChain().Height()};
        if (height < 0) return std::nullopt;
        return height;
    }

    uint256 getBlockHash(int32_t height) override
    {
        std::lock_guard lock{cs_main};
        return Assert(chainman().ActiveChain()[height])->GetBlockHash();
    }

    bool haveBlockData(int32_t height) override
    {
        std::lock_guard lock{cs_main};
        const CBlockIndex* block{chainman().ActiveChain()[height]};
        return block && (block->nStatus & BLOCK_HAVE_DATA) && block->nTx > 0;
    }

    bool hasPruneLock(const std::string& name) override
    {
        std::lock_guard lock{cs_main};
        return chainman().m_blockman.FindPruneLock(name);
    }

    bool setPruneLock(const std::string& name, const PruneLockInfo& info, bool store_in_db) override
    {
        std::lock_guard lock{cs_main};
        return chainman().m_blockman.UpdatePruneLock(name, info, store_in_db);
    }

    bool removePruneLock(const std::string& name) override
    {
        std::lock_guard lock{cs_main};
        return chainman().m_blockman.DeletePruneLock(name);
    }

    CBlockLocator tipLocator() override
    {
        std::lock_guard lock{cs_main};
        return chainman().ActiveChain().MakeLocator();
    }

    CBlockLocator activeChainLocator(const uint256& block_hash) override
    {
        std::lock_guard lock{cs_main};
        const CBlockIndex* index{chainman().m_blockman.LookupBlockIndex(block_hash)};
        if (!index) return {};
        return MakeLocatorFromIndex(index);
    }

    std::optional<int32_t> locatorFork(const CBlockLocator& locator) override
    {
        std::lock_guard lock{cs_main};
        if (const CBlockIndex* fork{FindLocatorForkPoint(chainman().CurrentChainstate(), locator)}) {
            return fork->nHeight;
        }
        return std::nullopt;
    }

    bool hasBlockFilterIndexOfType(BlockFilterType filter_type) override
    {
        return FindBlockFilterIndex(filter_type) != nullptr;
    }
    std::optional<bool> blockFilterMatchesAnyElement(BlockFilterType filter_type, const uint256& block_hash,
                                                     const interfaces::BlockFilterElements& elements) override
    {
        const BlockFilterIndex* index{FindBlockFilterIndex(filter_type)};
        if (!index) return std::nullopt;
        const CBlockIndex* block_index;
        {
            std::lock_guard lock{cs_main};
            block_index = chainman().m_blockman.LookupBlockIndex(block_hash);
        }
        BlockFilter filter;
        if (!block_index || !index->FindFilter(block_index, filter)) return std::nullopt;
        // The set is matched where it is: a copy per block would cost more than the match.
        return filter.GetFilter().MatchAnyElementOf(elements);
    }

    bool findBlock(const uint256& hash, const FoundBlock& block) override
    {
        std::unique_lock lock{cs_main};
        ChainstateManager& cm{chainman()};
        return FillFoundBlock(cm.m_blockman.LookupBlockIndex(hash), block, lock, cm.ActiveChain(), cm.m_blockman);
    }

    bool findEarliestBlockAtTimeAndHeight(int64_t min_time, int32_t min_height, const FoundBlock& block) override
    {
        std::unique_lock lock{cs_main};
        ChainstateManager& cm{chainman()};
        const CHeightChain& active{cm.ActiveChain()};
        return FillFoundBlock(active.FindFirstBlockAfter(min_time, min_height), block, lock, active, cm.m_blockman);
    }

    bool findAncestorByHeight(const uint256& block_hash, int32_t ancestor_height,
                              const FoundBlock& ancestor_out) override
    {
        std::unique_lock lock{cs_main};
        ChainstateManager& cm{chainman()};
        const CBlockIndex* block{cm.m_blockman.LookupBlockIndex(block_hash)};
        if (!block) return false;
        return FillFoundBlock(block->GetAncestor(ancestor_height), ancestor_out, lock, cm.ActiveChain(),
                              cm.m_blockman);
    }

    bool findAncestorWithHash(const uint256& block_hash, const uint256& ancestor_hash,
                              const FoundBlock& ancestor_out) override
    {
        std::unique_lock lock{cs_main};
        ChainstateManager& cm{chainman()};
        const CBlockIndex* block{cm.m_blockman.LookupBlockIndex(block_hash)};
        const CBlockIndex* ancestor{cm.m_blockman.LookupBlockIndex(ancestor_hash)};
        if (block && ancestor && block->GetAncestor(ancestor->nHeight) != ancestor) ancestor = nullptr;
        return FillFoundBlock(ancestor, ancestor_out, lock, cm.ActiveChain(), cm.m_blockman);
    }

    bool findSharedAncestor(const uint256& block_hash1, const uint256& block_hash2, const FoundBlock& ancestor_out,
                            const FoundBlock& block1_out, const FoundBlock& block2_out) override
    {
        std::unique_lock lock{cs_main};
        ChainstateManager& cm{chainman()};
        const CBlockIndex* block1{cm.m_blockman.LookupBlockIndex(block_hash1)};
        const CBlockIndex* block2{cm.m_blockman.LookupBlockIndex(block_hash2)};
        const CBlockIndex* ancestor{block1 && block2 ? LowestCommonAncestor(block1, block2) : nullptr};
        // All three fills run, whatever the first ones found.
        const bool found_ancestor{FillFoundBlock(ancestor, ancestor_out, lock, cm.ActiveChain(), cm.m_blockman)};
        const bool found1{FillFoundBlock(block1, block1_out, lock, cm.ActiveChain(), cm.m_blockman)};
        const bool found2{FillFoundBlock(block2, block2_out, lock, cm.ActiveChain(), cm.m_blockman)};
        return found_ancestor && found1 && found2;
    }

    void lookupCoins(std::map<COutPoint, Coin>& coins) override { LookUpCoins(m_node, coins); }

    double estimateVerificationProgress(const uint256& block_hash) override
    {
        std::lock_guard lock{cs_main};
        return chainman().GuessVerificationProgress(chainman().m_blockman.LookupBlockIndex(block_hash));
    }

    bool hasBlockRange(const uint256& block_hash, int32_t min_height, std::optional<int32_t> max_height) override
    {
        std::lock_guard lock{cs_main};
        const CBlockIndex* block{chainman().m_blockman.LookupBlockIndex(block_hash)};
        if (!block) return false;
        if (max_height && block->nHeight >= *max_height) block = block->GetAncestor(*max_height);
        for (; block; block = block->pprev) {
            if (!(block->nStatus & BLOCK_HAVE_DATA)) return false;
            if (block->nHeight <= min_height || !block->pprev) return true;
        }
        return false;
    }

    // --- Mempool and relay ----------------------------------------------------------------------------------

    ReplaceabilityState signalsReplaceability(const CTransaction& tx) override
    {
        if (!m_node.mempool) return IsRBFOptInNoMempool(tx);
        std::lock_guard lock{m_node.mempool->cs_mempool};
        return IsRBFOptIn(tx, *m_node.mempool);
    }

    bool mempoolContains(const Txid& txid) override
    {
        if (!m_node.mempool) return false;
        return m_node.mempool->exists(GenTxid::Txid(txid));
    }

    bool mempoolHasDescendants(const Txid& txid) override
    {
        if (!m_node.mempool) return false;
        std::lock_guard lock{m_node.mempool->cs_mempool};
        const CTxMemPoolEntry* entry{m_node.mempool->GetEntry(txid)};
        return entry && entry->GetCountWithDescendants() > 1;
    }

    RelayResult relayTransaction(const CTransactionRef& tx, const CAmount& max_tx_fee, bool relay,
                                 bool reannounce_pooled, std::string& err_string) override
    {
        TxValidationState refusal;
        const TransactionErrorCode code{BroadcastTransaction(m_node, tx, err_string, MaxFeeCap{max_tx_fee}, relay,
                                                             /*wait_callback=*/false, g_chain_no_ignored_rejects,
                                                             reannounce_pooled, &refusal)};
        // Some refusals (a fee above the cap, outputs already in the coins) come as a bare code: the caller only
        // has the text to tell its user why.
        if (code != TransactionErrorCode::Ok && err_string.empty()) {
            err_string = common::TransactionErrorText(code).untranslated;
        }
        return RelayResultOf(code, refusal);
    }

    void mempoolAncestry(const Txid& txid, size_t& ancestors, size_t& descendants, size_t* ancestor_size,
                         CAmount* ancestor_fees) override
    {
        ancestors = descendants = 0;
        if (!m_node.mempool) return;
        m_node.mempool->GetAncestryCounts(txid, ancestors, descendants, ancestor_size, ancestor_fees);
    }

    // An outpoint of a cluster too large to copy gets no price, never 0: the wallet must not underpay for it.
    std::map<COutPoint, CAmount> individualBumpFees(const std::vector<COutPoint>& outpoints,
                                                    const CFeeRate& target_feerate) override
    {
        if (!m_node.mempool) {
            std::map<COutPoint, CAmount> fees;
            for (const COutPoint& outpoint : outpoints) fees.emplace(outpoint, 0);
            return fees;
        }
        return ClusterwiseBumpFees(*m_node.mempool, outpoints, target_feerate);
    }

    std::optional<CAmount> combinedBumpFee(const std::vector<COutPoint>& outpoints,
                                           const CFeeRate& target_feerate) override
    {
        if (!m_node.mempool) return CAmount{0};
        return ClusterwiseTotalBumpFee(*m_node.mempool, outpoints, target_feerate);
    }

    void packageLimits(unsigned int& limit_ancestor_count, unsigned int& limit_descendant_count) override
    {
        const kernel::MemPoolLimitValues limits{m_node.mempool ? m_node.mempool->GetOptions().limits
                                                               : kernel::MemPoolLimitValues{}};
        limit_ancestor_count = static_cast<unsigned int>(limits.ancestor_count);
        limit_descendant_count = static_cast<unsigned int>(limits.descendant_count);
    }

    util::Result<void> checkMempoolChainLimits(const CTransactionRef& tx, int64_t signed_vsize) override
    {
        if (!m_node.mempool) return {};
        const CTxMemPoolEntry entry{tx, /*fee=*/0, /*time=*/0, /*entry_height=*/0, /*entry_sequence=*/0,
                                    PriorityInputs{}, /*spends_coinbase=*/false, /*extra_weight=*/0,
                                    /*sigop_cost=*/0, TxLockPoints{}};
        std::lock_guard lock{m_node.mempool->cs_mempool};
        return m_node.mempool->CheckChainLimitsOf(tx, std::max<int64_t>(entry.GetTxSize(), signed_vsize));
    }

    std::set<Txid> mempoolSpenders(const std::vector<COutPoint>& outpoints) override
    {
        std::set<Txid> spenders;
        if (!m_node.mempool) return spenders;
        std::lock_guard lock{m_node.mempool->cs_mempool};
        for (const COutPoint& outpoint : outpoints) {
            if (const CTransaction* spender{m_node.mempool->FindSpender(outpoint)}) spenders.insert(spender->GetHash());
        }
        return spenders;
    }

    util::Result<void> checkReplacementFees(const CTransaction& tx, CAmount fee, int64_t vsize) override
    {
        if (!m_node.mempool) return {};
        CTxMemPool& pool{*m_node.mempool};
        // The replacement rules run under both locks, as acceptance runs them.
        std::lock_guard main_lock{cs_main};
        std::lock_guard pool_lock{pool.cs_mempool};
        std::set<Txid> spenders;
        for (const CTxIn& txin : tx.vin) {
            if (const CTransaction* spender{pool.FindSpender(txin.prevout)}) spenders.insert(spender->GetHash());
        }
        if (spenders.empty()) return {};
        const CTxMemPool::setEntries conflicts{pool.FindIterSet(spenders)};
        const Txid& txid{tx.GetHash()};
        // The texts are those of a refused submission: the reject reason, then the rule's message.
        if (auto message{CheckFeeRateAboveConflicts(conflicts, CFeeRate{fee, uint32_t(vsize)}, txid)}) {
            return util::ResultError{bilingual_str::FromPlainText(IGNORE_REJECTS_REPLACEMENT_FEE + ", " + *message)};
        }
        CTxMemPool::setEntries evicted;
        // Too many to replace is no fee rule's refusal: the submission names it.
        if (CollectReplacementConflicts(tx, pool, conflicts, evicted, g_chain_no_ignored_rejects)) return {};
        CAmount evicted_fees{0};
        for (const CTxMemPool::txiter& it : evicted) evicted_fees += it->GetModFee();
        if (auto message{CheckReplacementFees(evicted_fees, fee, int32_t(vsize), pool.GetOptions().incremental_feerate,
                                              txid)}) {
            return util::ResultError{bilingual_str::FromPlainText(IGNORE_REJECTS_REPLACEMENT_FEE + ", " + *message)};
        }
        return {};
    }

    // --- Fees -------------------------------------------------------------------------------------------------

    CFeeRate estimateFeeRate(int32_t num_blocks, bool conservative, FeeCalculationInfo* calc) override
    {
        if (!m_node.fee_estimator) return CFeeRate{0};
        return m_node.fee_estimator->EstimateFeeForTarget(num_blocks, calc, conservative);
    }

    unsigned int maxFeeEstimateHorizon() override
    {
        if (!m_node.fee_estimator) return 0;
        return m_node.fee_estimator->MaxTrackedTarget(FeeHorizon::Long);
    }

    CFeeRate mempoolMinFeeRate() override
    {
        if (!m_node.mempool) return CFeeRate{0};
        std::lock_guard lock{m_node.mempool->cs_mempool};
        return m_node.mempool->GetRollingMinFeeRate(size_t(m_node.mempool->SizeLimitBytes()));
    }

    CFeeRate relayMinFeeRate() override
    {
        if (!m_node.mempool) return CFeeRate{0};
        return m_node.mempool->GetOptions().relay_min_feerate;
    }

    CFeeRate relayIncrementalFeeRate() override
    {
        if (!m_node.mempool) return CFeeRate{kernel::DEFAULT_INCREMENTAL_RELAY_FEE};
        return m_node.mempool->GetOptions().incremental_feerate;
    }

    CFeeRate relayDustFeeRate() override
    {
        if (!m_node.mempool) return CFeeRate{kernel::DEFAULT_DUST_RELAY_FEE};
        return m_node.mempool->GetDustFeeRate();
    }

    // --- Pruning and node state ---------------------------------------------------------------------------------

    bool hasPrunedBlocks() override
    {
        std::lock_guard lock{cs_main};
        return chainman().m_blockman.m_have_pruned;
    }

    std::optional<int32_t> pruneHeight() override
    {
        std::lock_guard lock{cs_main};
        return GetPruneHeight(chainman().m_blockman, chainman().ActiveChain());
    }

    bool readyToBroadcast() override
    {
        return !chainman().m_blockman.LoadingBlocks() && !chainman().InInitialSync();
    }

    bool inInitialBlockDownload() override { return chainman().InInitialSync(); }
    bool hasHeadersBeyondTip() override
    {
        std::lock_guard lock{cs_main};
        const CBlockIndex* best_header{chainman().m_best_header};
        const CBlockIndex* tip{chainman().ActiveTip()};
        return best_header && tip && best_header->nChainWork > tip->nChainWork;
    }
    bool isBlockOffBestChain(const uint256& block_hash) override
    {
        std::lock_guard lock{cs_main};
        const CBlockIndex* block{chainman().m_blockman.LookupBlockIndex(block_hash)};
        if (!block) return false;
        if (chainman().ActiveChain().Contains(block)) return false;
        const CBlockIndex* best_header{chainman().m_best_header};
        if (best_header && !(best_header->nStatus & BLOCK_FAILED_MASK) &&
            best_header->GetAncestor(block->nHeight) == block) {
            return false;
        }
        const CBlockIndex* tip{chainman().ActiveTip()};
        const bool to_connect{(block->nStatus & BLOCK_HAVE_DATA) && !(block->nStatus & BLOCK_FAILED_MASK) &&
                              (!tip || block->nChainWork > tip->nChainWork)};
        return !to_connect;
    }
    bool startActivationDone() override { return chainman().m_blockman.m_start_activation_done; }
    bool hasTxAnnouncePeer() override { return m_node.peerman && m_node.peerman->HasTxAnnouncePeer(); }
    bool shutdownRequested() override { return ShutdownRequested(m_node); }

    // --- Init messages ---------------------------------------------------------------------------------------

    void sendInitMessage(const std::string& message) override { g_node_ui_signals.InitMessage(message); }
    void sendInitWarning(const bilingual_str& message) override { ReportInitWarning(message); }
    void sendInitError(const bilingual_str& message) override { ReportInitError(message); }

    bool askQuestion(const bilingual_str& message, const bilingual_str& non_interactive_message,
                     const bilingual_str& caption, unsigned int style) override
    {
        return g_node_ui_signals.ThreadSafeQuestion(message, non_interactive_message.translated, caption.translated,
                                                    style);
    }

    void reportProgress(const std::string& title, int32_t progress, bool resume_possible) override
    {
        g_node_ui_signals.ShowProgress(title, progress, resume_possible);
    }

    void reportFatalError(const bilingual_str& message) override
    {
        if (m_node.notifications) {
            m_node.notifications->ReportFatalError(message);
            return;
        }
        AbortNode(m_node.shutdown_request, m_node.exit_status, message, m_node.warnings.get(), m_node.args);
    }

    void reportStop(const bilingual_str& message) override
    {
        // As a fatal error would: no shutdown where the notifications were told to make none.
        const bool shut_down{!m_node.notifications || m_node.notifications->m_shutdown_on_fatal_error};
        StopNodeForOperator(shut_down ? m_node.shutdown_request : std::function<bool()>{}, m_node.exit_status,
                            message, m_node.warnings.get());
    }

    // --- Notifications and RPC -------------------------------------------------------------------------------

    std::unique_ptr<Handler> subscribeNotifications(std::shared_ptr<Notifications> notifications,
                                                    CBlockLocator* attach_tip) override
    {
        // Validation publishes each block event in the cs_main hold that changes the chain: the attach point queued
        // and the tip read in one hold stand at the same place of the chain.
        std::lock_guard lock{cs_main};
        auto handler{std::make_unique<ChainNotificationsHandler>(validation_signals(), std::move(notifications))};
        if (attach_tip) *attach_tip = chainman().ActiveChain().MakeLocator();
        return handler;
    }

    void syncNotificationsIfTipChanged(const uint256& old_tip) override
    {
        if (!old_tip.IsNull()) {
            std::lock_guard lock{cs_main};
            if (Assert(chainman().ActiveTip())->GetBlockHash() == old_tip) return;
        }
        validation_signals().SyncWithValidationInterfaceQueue();
    }

    void flushValidationQueue() override { validation_signals().SyncWithValidationInterfaceQueue(); }

    std::unique_ptr<Handler> registerRpcHandler(const CRPCCommand& command) override
    {
        return std::make_unique<ChainRpcHandler>(command);
    }

    bool enableDeprecatedRpc(const std::string& method) override { return DeprecatedRPCEnabled(method); }

    void runRpcLater(const std::string& name, std::function<void()> fn, int64_t seconds) override
    {
        RPCRunLater(name, std::move(fn), seconds);
    }

    // --- Settings ----------------------------------------------------------------------------------------------

    common::SettingsValue settingValue(const std::string& name) override { return args().LookUpSetting("-" + name); }

    std::vector<common::SettingsValue> settingsList(const std::string& name) override
    {
        return args().LookUpSettingList("-" + name);
    }

    common::SettingsValue rwSettingValue(const std::string& name) override
    {
        return args().LockSettings([&](const common::Settings& settings) {
            const auto it{settings.settings_file_values.find(name)};
            return it == settings.settings_file_values.end() ? common::SettingsValue{} : it->second;
        });
    }

    bool updateRwSetting(const std::string& name, const interfaces::SettingsUpdate& update_function,
                         std::string* write_error) override
    {
        ArgsManager& manager{args()};
        // The change, its write and, when the write fails, the return to what the file holds, all under the lock:
        // no other update meets a value that the file does not hold, and none writes one.
        return manager.LockSettings([&](common::Settings& settings) {
            auto& values{settings.settings_file_values};
            const auto it{values.find(name)};
            const std::optional<common::SettingsValue> before{it == values.end() ? std::nullopt
                                                                                 : std::optional{it->second}};
            common::SettingsValue value{before.value_or(common::SettingsValue{})};
            const std::optional<SettingsAction> action{update_function(value)};
            const auto set{[&](const std::optional<common::SettingsValue>& stored) {
                if (stored && !stored->IsNull()) {
                    values[name] = *stored;
                } else {
                    values.erase(name);
                }
            }};
            set(value);
            if (!action) return false;
            if (*action == SettingsAction::SKIP_WRITE) return true;
            // Without a settings file ("-nosettings") there is nothing to write to: a failed write, not an error
            // thrown into the client, and the change stays for this run.
            if (!manager.SettingsFilePath(nullptr, /*temp=*/false, /*backup=*/false)) return false;
            int error{0};
            if (manager.SaveSettingsFile(/*errors=*/nullptr, /*backup=*/false, &error)) return true;
            // The next call that needs the change finds it missing and tries the write again.
            set(before);
            if (write_error && error != 0) *write_error = FileErrorReason(error);
            return false;
        });
    }

    bool overwriteRwSetting(const std::string& name, common::SettingsValue value, SettingsAction action) override
    {
        return updateRwSetting(
            name,
            [&](common::SettingsValue& stored) {
                stored = std::move(value);
                return std::optional{action};
            },
            /*write_error=*/nullptr);
    }

    bool deleteRwSettings(const std::string& name, SettingsAction action) override
    {
        return overwriteRwSetting(name, {}, action);
    }

    void requestMempoolTransactions(Notifications& notifications) override
    {
        if (!m_node.mempool) return;
        std::lock_guard main_lock{cs_main};
        std::lock_guard pool_lock{m_node.mempool->cs_mempool};
        std::vector<interfaces::MempoolChange> entries;
        for (const CTxMemPoolEntry& entry : m_node.mempool->CollectAllEntries()) {
            entries.push_back({entry.GetSharedTx(), std::nullopt});
        }
        notifications.mempoolChanged(entries);
    }

    bool hasAssumedValidChain() override { return chainman().IsSnapshotActive(); }

    NodeContext* context() override { return &m_node; }

private:
    NodeContext& m_node;
};

} // namespace
} // namespace node

namespace interfaces {

std::unique_ptr<Chain> MakeChain(node::NodeContext& node) { return std::make_unique<node::ChainImpl>(node); }

} // namespace interfaces
