#include <validation.h>
#include <validation_internal.h>

#include <clientversion.h>
#include <coins.h>
#include <consensus/flex_weight.h>
#include <consensus/merkle.h>
#include <consensus/mldsa_key_id_batch.h>
#include <consensus/params.h>
#include <consensus/tx_check.h>
#include <consensus/tx_verify.h>
#include <consensus/validation.h>
#include <consensus/witness_commitment.h>
#include <consensus/work/kind.h>
#include <consensus/work/retarget.h>
#include <deploymentinfo.h>
#include <hash.h>
#include <kernel/chainparams.h>
#include <kernel/disconnected_transactions.h>
#include <kernel/mempool_removal_reason.h>
#include <kernel/notifications_interface.h>
#include <kernel/software_expiry.h>
#include <logging.h>
#include <logging/timer.h>
#include <policy/coin_age_priority.h>
#include <policy/ephemeral_policy.h>
#include <policy/feerate.h>
#include <policy/packages.h>
#include <policy/policy.h>
#include <policy/rbf.h>
#include <policy/settings.h>
#include <policy/truc_policy.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <random.h>
#include <script/interpreter.h>
#include <script/script.h>
#include <script/script_flags.h>
#include <script/sigcache.h>
#include <script/sigchecker.h>
#include <script/sighash.h>
#include <script/validation_cache.h>
#include <serialize.h>
#include <signet.h>
#include <stats/mempool_stats.h>
#include <textformat.h>
#include <txmempool.h>
#include <undo.h>
#include <util/check.h>
#include <util/feefrac.h>
#include <util/fs_helpers.h>
#include <util/hasher.h>
#include <util/mempressure.h>
#include <util/rbf.h>
#include <util/signalinterrupt.h>
#include <util/time.h>
#include <util/translation.h>
#include <validationinterface.h>
#include <versionbits.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <optional>
#include <sstream>
#include <array>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>

using validation_internal::Millis;
using validation_internal::PerBlock;
using validation_internal::Seconds;

// =====================================================================================================================
// Block connection and disconnection
// =====================================================================================================================

namespace {

/** From this height on every block is searched for outputs that would overwrite unspent ones. */
constexpr int32_t BIP30_REACTIVATION_HEIGHT{1983702};
/** Scripts of a block under the assumed-valid block are skipped only when the best header is this far ahead. */
constexpr int64_t ASSUMED_VALID_MIN_LEAD_SECONDS{60 * 60 * 24 * 7 * 2};
/** The weight limit of the genesis block. */
constexpr uint64_t GENESIS_MAX_WEIGHT{2400000};

bool RejectBlock(BlockValidationState& state, std::string reason, std::string debug)
{
    return state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, std::move(reason), std::move(debug));
}

/** The transaction's failure as the block's, with the transaction named after the message. */
bool RejectForTx(BlockValidationState& state, const TxValidationState& tx_state, const std::string& suffix)
{
    return RejectBlock(state, tx_state.GetRejectReason(), tx_state.GetDebugMessage() + suffix);
}

/**
 * Hands the script checks of every transaction whose inputs all exist before the block to the check queue at once,
 * so that the workers verify signatures while the connecting thread does the rest of the block's work (the search
 * for duplicate transactions, the ordered input and fee checks, the coins updates). Answers, per transaction,
 * whether its checks are queued; the others (those spending outputs of the same block, and the coinbase) are
 * queued by the transaction loop once their inputs exist.
 *
 * The block's verdict is unchanged: the checks of a transaction whose inputs are all there before the block are
 * exactly those the loop would queue, and a script failure decides only when every other rule held, by which time
 * the loop has reached every transaction. A block that fails another rule merely had some of its scripts checked
 * for nothing.
 */
/**
 * Collects the checks of several transactions before handing them to the queue: every hand-over to sleeping workers
 * costs the connecting thread a wake-up system call, and with one-input transactions a hand-over per transaction
 * made those calls most of its share of the block (0.9 ms of 400 ML-DSA spends). A batch of a few checks per thread
 * keeps the workers busy while the next one is collected.
 */
class PendingScriptChecks
{
public:
    PendingScriptChecks(CCheckQueueScope<CScriptCheck, ScriptFailure>& control, size_t threads)
        : m_control{control}, m_flush_at{std::max<size_t>(16, 2 * threads)}
    {
    }

    std::vector<CScriptCheck>& Checks() { return m_checks; }
    /** Hands the collected checks over once there are enough of them (or always, with `force`). */
    void Flush(bool force = false)
    {
        if (m_checks.empty() || (!force && m_checks.size() < m_flush_at)) return;
        m_control.Add(std::move(m_checks));
        m_checks.clear();
    }

private:
    CCheckQueueScope<CScriptCheck, ScriptFailure>& m_control;
    const size_t m_flush_at;
    std::vector<CScriptCheck> m_checks;
};

/**
 * The script-execution cache keys of a block's transactions, each computed once, and what a first lookup learnt: the
 * connection on its own thread looks every transaction up before the loop (to learn whose keys to hash ahead), and a
 * transaction the cache did not hold then is not looked up a second time (each lookup waits on eight random cache
 * lines of a table far larger than the processor's caches).
 */
class ScriptExecKeys
{
public:
    ScriptExecKeys(const CBlock& block, uint32_t flags, const ValidationCache& cache)
        : m_block{block}, m_flags{flags}, m_cache{cache}, m_lookups(block.vtx.size()), m_ready(block.vtx.size(), false)
    {
    }

    /** Transaction i's key (not the coinbase's), with what is known of its entry. */
    const ScriptExecLookup& For(size_t i)
    {
        if (!m_ready[i]) {
            m_lookups[i].key = m_cache.ScriptExecutionKey(m_block.vtx[i]->GetWtxid().ToUint256(), m_flags);
            m_ready[i] = true;
        }
        return m_lookups[i];
    }
    /** Starts loading the slots Held(i) will read. */
    void Prefetch(size_t i) { m_cache.m_script_exec_cache.Prefetch(For(i).key); }
    /** Looks transaction i up without consuming its entry; a miss is remembered. */
    bool Held(size_t i)
    {
        const bool held{m_cache.m_script_exec_cache.Contains(For(i).key, /*erase=*/false)};
        m_lookups[i].known_absent = !held;
        return held;
    }

private:
    const CBlock& m_block;
    const uint32_t m_flags;
    const ValidationCache& m_cache;
    std::vector<ScriptExecLookup> m_lookups;
    std::vector<bool> m_ready;
};

/**
 * The public keys of the block's two-element witnesses (the shape of a single-key ML-DSA spend; the batch keeps only
 * keys of an ML-DSA size) in the transactions whose scripts will run: those the script-execution cache does not
 * hold (the transactions of a block the mempool accepted first need no key hashed).
 */
std::vector<std::span<const uint8_t>> KeysToCheck(const CBlock& block, ScriptExecKeys& exec_keys)
{
    std::vector<std::span<const uint8_t>> keys;
    // Each lookup waits on eight random cache lines: the slots of the transactions a few places on are asked for
    // while this one is looked up, so that their memory latencies overlap.
    constexpr size_t LOOKAHEAD{2};
    for (size_t i = 1; i < block.vtx.size() && i <= LOOKAHEAD; ++i) exec_keys.Prefetch(i);
    for (size_t i = 1; i < block.vtx.size(); ++i) {
        if (i + LOOKAHEAD < block.vtx.size()) exec_keys.Prefetch(i + LOOKAHEAD);
        if (exec_keys.Held(i)) continue;
        for (const CTxIn& in : block.vtx[i]->vin) validation_internal::AppendMlDsaKeyCandidate(in, keys);
    }
    return keys;
}

std::vector<bool> QueueScriptChecksEarly(const CBlock& block, const CCoinsViewCache& view, uint32_t flags,
                                         bool just_check, std::vector<PrecomputedTransactionData>& txsdata,
                                         DeferredTxDigests* deferred_digests, ValidationCache& validation_cache,
                                         ScriptExecKeys& exec_keys, PendingScriptChecks& pending)
{
    std::vector<bool> queued(block.vtx.size(), false);
    for (size_t i = 1; i < block.vtx.size(); ++i) {
        const CTransaction& tx{*block.vtx[i]};
        if (tx.IsCoinBase() || !view.HasAllInputs(tx)) continue;
        TxValidationState tx_state;
        // With checks handed back nothing runs here, so this cannot fail.
        Assert(CheckInputScripts(tx, tx_state, view, flags, just_check, just_check, txsdata[i], validation_cache,
                                 &pending.Checks(), &deferred_digests[i], &exec_keys.For(i)));
        pending.Flush();
        queued[i] = true;
    }
    pending.Flush(/*force=*/true);
    return queued;
}

} // namespace

bool Chainstate::ConnectBlock(const CBlock& block, BlockValidationState& state, CBlockIndex* pindex,
                              CCoinsViewCache& view, bool fJustCheck)
{
    using Clock = std::chrono::steady_clock;
    ChainstateManager& chainman{m_chainman};
    const Consensus::Params& consensus{chainman.GetConsensus()};
    Assert(pindex);
    const uint256 block_hash{GetBlockIdentity(block)};
    Assert(*pindex->phashBlock == block_hash);
    const bool parallel_scripts{chainman.m_script_threads_enabled && chainman.m_check_queue.HasThreads()};
    const auto time_start{Clock::now()};

    if (!CheckBlock(block, state, consensus, !fJustCheck, !fJustCheck)) {
        // BLOCK_MUTATED means fields outside the identity do not match the transactions: this copy is not the
        // block, and the caller drops it instead of condemning the block. Every other failure is the block's own.
        LogError("%s: Consensus::CheckBlock: %s\n", "ConnectBlock", state.ToString());
        return false;
    }

    const uint256 prev_hash{pindex->pprev ? pindex->pprev->GetBlockHash() : uint256{}};
    Assert(prev_hash == view.GetBestBlock());

    if (!ContextualCheckBlockHeaderVolatile(block, state, chainman.CheckContext(), pindex->pprev)) {
        LogError("%s: Consensus::ContextualCheckBlockHeaderVolatile: %s\n", "ConnectBlock", state.ToString());
        return false;
    }

    ++chainman.num_blocks_total;

    // The genesis block's outputs are not spendable: only its weight counts and the view moves onto it.
    if (block_hash == consensus.hashGenesisBlock) {
        const uint64_t weight{GetBlockWeight(block)};
        if (weight > GENESIS_MAX_WEIGHT) return RejectBlock(state, "bad-blk-weight", "flex weight limit failed");
        if (!fJustCheck) {
            pindex->m_flex_state = BlockWeightCapState(nullptr, 0, weight, consensus.nHalvingInterval);
            RaiseFlexCapObserved(pindex->m_flex_state.cap);
            m_blockman.m_dirty_index_entries.insert(pindex);
            view.SetBestBlockHash(block_hash);
        }
        return true;
    }

    bool script_checks{true};
    if (const uint256& assumed_valid{chainman.AssumedValidBlock()}; !assumed_valid.IsNull()) {
        const CBlockIndex* av_index{m_blockman.LookupBlockIndex(assumed_valid)};
        const CBlockIndex* best_header{chainman.m_best_header};
        if (av_index && best_header && av_index->GetAncestor(pindex->nHeight) == pindex &&
            best_header->GetAncestor(pindex->nHeight) == pindex &&
            best_header->nChainWork >= chainman.MinimumChainWork()) {
            // Skipping is safe only deep under a chain that others would have needed weeks of work to fake.
            script_checks = ProofEquivalentSeconds(*best_header, *pindex, *best_header, consensus) <=
                            ASSUMED_VALID_MIN_LEAD_SECONDS;
        }
    }

    const auto time_1{Clock::now()};
    chainman.time_check += time_1 - time_start;
    LogDebug(VNLog::BENCH, "    - Sanity checks: %.2fms [%.2fs (%.2fms/blk)]\n", Millis(time_1 - time_start),
             Seconds(chainman.time_check), PerBlock(chainman.time_check, chainman.num_blocks_total));

    const uint32_t flags{GetBlockScriptFlags(*pindex, consensus, chainman.m_deployment_cache)};
    std::vector<PrecomputedTransactionData> txsdata(block.vtx.size());
    // The digests of a queued transaction are computed by its first check on whichever thread runs it; the control
    // is declared after them, so that leaving early waits for the checks before the data they read goes away.
    std::unique_ptr<DeferredTxDigests[]> deferred_digests;
    std::optional<CCheckQueueScope<CScriptCheck, ScriptFailure>> control;
    std::optional<PendingScriptChecks> pending;
    std::vector<bool> scripts_queued;
    ScriptExecKeys exec_keys{block, flags, chainman.m_script_caches};
    if (script_checks && parallel_scripts) {
        deferred_digests = std::make_unique<DeferredTxDigests[]>(block.vtx.size());
        control.emplace(chainman.m_check_queue);
        pending.emplace(*control, chainman.m_check_queue.WorkerCount() + 1);
        scripts_queued = QueueScriptChecksEarly(block, view, flags, fJustCheck, txsdata, deferred_digests.get(),
                                                chainman.m_script_caches, exec_keys, *pending);
    }

    Assert(pindex->pprev);
    const CBlockIndex* bip34_block{pindex->pprev->GetAncestor(consensus.nBip34Height)};
    bool enforce_bip30{!IsDuplicateTxidException(*pindex) &&
                       (!bip34_block || bip34_block->GetBlockHash() != consensus.hashBip34Block)};
    if (pindex->nHeight >= BIP30_REACTIVATION_HEIGHT) enforce_bip30 = true;
    if (enforce_bip30) {
        // Nearly every lookup misses all the way down to the database: made without filling the caches, a miss
        // costs no entry made and dropped again in each of them.
        for (const CTransactionRef& tx : block.vtx) {
            for (uint32_t o = 0; o < tx->vout.size() && state.IsValid(); ++o) {
                if (view.HaveCoinWithoutLoading(COutPoint{tx->GetHash(), o})) {
                    RejectBlock(state, "bad-txns-BIP30", "tried to overwrite transaction");
                }
            }
        }
    }

    const uint32_t lock_flags{pindex->nHeight >= consensus.nCsvHeight ? ENFORCE_SEQUENCE_LOCKS : 0U};

    const auto time_2{Clock::now()};
    chainman.time_forks += time_2 - time_1;
    LogDebug(VNLog::BENCH, "    - Fork checks: %.2fms [%.2fs (%.2fms/blk)]\n", Millis(time_2 - time_1),
             Seconds(chainman.time_forks), PerBlock(chainman.time_forks, chainman.num_blocks_total));

    CBlockUndo blockundo;
    blockundo.vtxundo.reserve(block.vtx.size() - 1);
    {
        // The view takes an entry per spent coin and per new output: made room for at once, its map never rehashes
        // (and hashes every entry again) while the block goes in.
        size_t entries{0};
        for (const CTransactionRef& tx : block.vtx) entries += tx->vin.size() + tx->vout.size();
        view.ReserveEntries(entries);
    }

    // The weight cap follows from the parent's cap state; it is checked here whether or not the contextual block
    // check could already apply it (it cannot while the parent is not connected). Each transaction's sizes, counted
    // on the way, give its own weight for the fee floor.
    std::vector<TxSizes> tx_sizes;
    const uint64_t weight{GetBlockWeight(block, &tx_sizes)};
    const FlexWeightState flex{BlockWeightCapState(pindex->pprev, pindex->nHeight, weight, consensus.nHalvingInterval)};
    if (flex.cap < weight) {
        return RejectBlock(state, "bad-blk-weight", textformat::format("%s : flex weight limit failed", "ConnectBlock"));
    }
    const FlexLimits limits{FlexLimits::FromCap(flex.cap)};

    {
        const CTransaction& coinbase{*block.vtx[0]};
        TxValidationState tx_state;
        if (!CheckTxOutputScripts(coinbase, tx_state) || !CheckBlockTxDatacarrier(coinbase, tx_state)) {
            return RejectForTx(state, tx_state, " in generation tx " + coinbase.GetHash().ToString());
        }
    }

    // Checked on this thread alone, the ML-DSA spends' key identifiers are hashed four at a time first (about half
    // the cost of one at a time); with workers, the thread that takes a batch of checks hashes its keys so.
    std::optional<MlDsaKeyIdBatch> key_ids;
    if (script_checks && !control) {
        const std::vector<std::span<const uint8_t>> keys{KeysToCheck(block, exec_keys)};
        key_ids.emplace(keys);
    }

    CAmount fees{0};
    int64_t sigop_cost{0};
    uint64_t inputs{0};
    CTxUndo coinbase_undo;
    std::vector<int> prev_heights;
    // Each transaction's spent coins, found once by CheckTxInputs; they stay in place until the transaction is applied.
    std::vector<const Coin*> spent_coins;
    for (size_t i = 0; i < block.vtx.size(); ++i) {
        if (!state.IsValid()) break;
        const CTransaction& tx{*block.vtx[i]};
        inputs += tx.vin.size();

        if (!tx.IsCoinBase()) {
            // Formatted only for a failure: a hash in hex for every passing transaction costs more than its fee checks.
            const auto in_tx{[&tx] { return " in transaction " + tx.GetHash().ToString(); }};
            CAmount tx_fee{0};
            TxValidationState tx_state;
            if (!CheckTxInputs(tx, tx_state, view, pindex->nHeight, tx_fee, CheckTxInputsRules::OutputScripts,
                               &spent_coins)) {
                RejectForTx(state, tx_state, in_tx());
                break;
            }
            if (!CheckTxDatacarrier(tx, tx_state)) {
                RejectForTx(state, tx_state, in_tx());
                break;
            }
            fees += tx_fee;
            if (!MoneyRange(fees)) {
                RejectBlock(state, "bad-txns-accumulated-fee-outofrange", "accumulated fee in the block out of range");
                break;
            }
            const CAmount min_fee{FlexWeightTwelfth(WeightFromSizes(tx_sizes[i].base, tx_sizes[i].total) / 4)};
            if (tx_fee < min_fee) {
                RejectBlock(state, "bad-txns-min-fee", textformat::format("fee %d is below the minimum %d", tx_fee, min_fee));
                break;
            }
            prev_heights.resize(tx.vin.size());
            for (size_t j = 0; j < tx.vin.size(); ++j) prev_heights[j] = int(spent_coins[j]->nHeight);
            if (!SequenceLocksSatisfied(tx, lock_flags, prev_heights, *pindex)) {
                RejectBlock(state, "bad-txns-nonfinal", "contains a non-BIP68-final transaction " + tx.GetHash().ToString());
                break;
            }
        }

        const int64_t tx_sigops{TransactionSigOpCost(tx, std::span<const Coin* const>{spent_coins}, flags)};
        if (tx_sigops > std::numeric_limits<int64_t>::max() - sigop_cost) {
            RejectBlock(state, "bad-blk-sigops", "sigops overflow");
            break;
        }
        sigop_cost += tx_sigops;
        if (uint64_t(sigop_cost) > limits.max_block_sigops_cost) {
            RejectBlock(state, "bad-blk-sigops", "too many sigops");
            break;
        }

        if (!tx.IsCoinBase() && script_checks && !(control && scripts_queued[i])) {
            TxValidationState tx_state;
            if (!CheckInputScripts(tx, tx_state, view, flags, fJustCheck, fJustCheck, txsdata[i],
                                   chainman.m_script_caches, pending ? &pending->Checks() : nullptr,
                                   control ? &deferred_digests[i] : nullptr, &exec_keys.For(i))) {
                RejectBlock(state, tx_state.GetRejectReason(), tx_state.GetDebugMessage());
                break;
            }
            if (pending) pending->Flush();
        }

        if (!tx.IsCoinBase()) blockundo.vtxundo.emplace_back();
        ApplyTxToCoins(tx, view, tx.IsCoinBase() ? coinbase_undo : blockundo.vtxundo.back(), pindex->nHeight);
    }

    const auto time_3{Clock::now()};
    chainman.time_connect += time_3 - time_2;
    LogDebug(VNLog::BENCH,
             "      - Connect %u transactions: %.2fms (%.3fms/tx, %.3fms/txin) [%.2fs (%.2fms/blk)]\n",
             unsigned(block.vtx.size()), Millis(time_3 - time_2), Millis(time_3 - time_2) / double(block.vtx.size()),
             inputs <= 1 ? 0.0 : Millis(time_3 - time_2) / double(inputs - 1), Seconds(chainman.time_connect),
             PerBlock(chainman.time_connect, chainman.num_blocks_total));

    const CAmount block_reward{fees + BlockSubsidyForHeight(pindex->nHeight, consensus)};
    if (state.IsValid() && block.vtx[0]->GetValueOut() > block_reward) {
        RejectBlock(state, "bad-cb-amount",
                    textformat::format("coinbase pays too much (actual=%d vs limit=%d)", block.vtx[0]->GetValueOut(),
                                       block_reward));
    }

    if (control) {
        pending->Flush(/*force=*/true);
        const std::optional<ScriptFailure> failure{control->Finish()};
        if (failure && state.IsValid()) {
            RejectBlock(state, textformat::format("mandatory-script-verify-flag-failed (%s)", ScriptErrorText(failure->first)),
                        failure->second);
        }
    }
    if (!state.IsValid()) {
        LogInfo("Block validation error: %s", state.ToString());
        return false;
    }

    const auto time_4{Clock::now()};
    chainman.time_verify += time_4 - time_2;
    LogDebug(VNLog::BENCH, "    - Verify %u txins: %.2fms (%.3fms/txin) [%.2fs (%.2fms/blk)]\n",
             unsigned(inputs > 0 ? inputs - 1 : 0), Millis(time_4 - time_2),
             inputs <= 1 ? 0.0 : Millis(time_4 - time_2) / double(inputs - 1), Seconds(chainman.time_verify),
             PerBlock(chainman.time_verify, chainman.num_blocks_total));

    if (fJustCheck) return true;

    pindex->m_flex_state = flex;
    RaiseFlexCapObserved(flex.cap);
    m_blockman.m_dirty_index_entries.insert(pindex);
    if (!m_blockman.WriteBlockUndo(blockundo, state, *pindex)) return false;

    const auto time_5{Clock::now()};
    chainman.time_undo += time_5 - time_4;
    LogDebug(VNLog::BENCH, "    - Write undo data: %.2fms [%.2fs (%.2fms/blk)]\n", Millis(time_5 - time_4),
             Seconds(chainman.time_undo), PerBlock(chainman.time_undo, chainman.num_blocks_total));

    if (!(pindex->nStatus & BLOCK_FAILED_MASK)) {
        if (pindex->PromoteValidity(BLOCK_VALID_SCRIPTS)) m_blockman.m_dirty_index_entries.insert(pindex);
    } else {
        m_blockman.m_dirty_index_entries.insert(pindex);
    }

    view.SetBestBlockHash(block_hash);

    const auto time_6{Clock::now()};
    chainman.time_index += time_6 - time_5;
    LogDebug(VNLog::BENCH, "    - Index writing: %.2fms [%.2fs (%.2fms/blk)]\n", Millis(time_6 - time_5),
             Seconds(chainman.time_index), PerBlock(chainman.time_index, chainman.num_blocks_total));
    return true;
}

void ApplyTxToCoins(const CTransaction& tx, CCoinsViewCache& inputs, CTxUndo& txundo, int nHeight)
{
    if (!tx.IsCoinBase()) {
        txundo.vprevout.reserve(txundo.vprevout.size() + tx.vin.size());
        for (const CTxIn& txin : tx.vin) {
            txundo.vprevout.emplace_back();
            const bool is_spent{inputs.MarkCoinSpent(txin.prevout, &txundo.vprevout.back())};
            Assert(is_spent);
        }
    }
    AddTransactionOutputsToCache(inputs, tx, nHeight, /*check_for_overwrite=*/false);
}

DisconnectResult Chainstate::DisconnectBlock(const CBlock& block, const CBlockIndex* pindex, CCoinsViewCache& view)
{
    Assert(pindex);
    CBlockUndo blockUndo;
    if (!m_blockman.ReadBlockUndo(blockUndo, *pindex)) {
        LogError("DisconnectBlock(): failure reading undo data\n");
        return DisconnectResult::FAILED;
    }
    return DisconnectBlock(block, std::move(blockUndo), pindex, view);
}

DisconnectResult Chainstate::DisconnectBlock(const CBlock& block, CBlockUndo&& blockUndo, const CBlockIndex* pindex,
                                             CCoinsViewCache& view)
{
    Assert(pindex);
    if (blockUndo.vtxundo.size() + 1 != block.vtx.size()) {
        LogError("DisconnectBlock(): block and undo data inconsistent\n");
        return DisconnectResult::FAILED;
    }

    const Consensus::Params& consensus{m_chainman.GetConsensus()};
    // The two historical coinbases whose outputs a later duplicate overwrote cannot be matched exactly.
    const bool enforce_coinbase_match{!IsUnspendableDuplicateCoinbase(*pindex)};
    const size_t max_outputs{size_t(
        FlexLimits::FromCap(MaxFlexCapAfterWindows(pindex->nHeight, consensus.nHalvingInterval)).max_outputs_per_block)};

    bool clean{true};
    for (size_t i = block.vtx.size(); i-- > 0;) {
        const CTransaction& tx{*block.vtx[i]};
        const bool is_coinbase{i == 0};
        for (uint32_t o = 0; o < tx.vout.size(); ++o) {
            if (tx.vout[o].scriptPubKey.IsUnspendable()) continue;
            Coin coin;
            const bool was_there{view.MarkCoinSpent(COutPoint{tx.GetHash(), o}, &coin)};
            if (!was_there || tx.vout[o] != coin.out || uint32_t(pindex->nHeight) != coin.nHeight ||
                is_coinbase != coin.IsCoinBase()) {
                if (!is_coinbase || enforce_coinbase_match) clean = false;
            }
        }
        if (is_coinbase) break;

        CTxUndo& txundo{blockUndo.vtxundo[i - 1]};
        if (txundo.vprevout.size() != tx.vin.size()) {
            LogError("DisconnectBlock(): transaction and undo data inconsistent\n");
            return DisconnectResult::FAILED;
        }
        for (size_t j = tx.vin.size(); j-- > 0;) {
            const DisconnectResult res{
                RestoreSpentCoin(std::move(txundo.vprevout[j]), view, tx.vin[j].prevout, max_outputs)};
            if (res == DisconnectResult::FAILED) return DisconnectResult::FAILED;
            if (res == DisconnectResult::UNCLEAN) clean = false;
        }
    }

    view.SetBestBlockHash(pindex->pprev ? pindex->pprev->GetBlockHash() : uint256{});
    return clean ? DisconnectResult::OK : DisconnectResult::UNCLEAN;
}

DisconnectResult RestoreSpentCoin(Coin&& undo, CCoinsViewCache& view, const COutPoint& out, size_t max_outputs)
{
    const DisconnectResult result{view.HaveCoin(out) ? DisconnectResult::UNCLEAN : DisconnectResult::OK};
    if (undo.nHeight == 0) {
        // Old undo records kept the height and coinbase flag only with the transaction's last spent output; any
        // other unspent output of the transaction has the same.
        const Coin& alternate{PeekCoinByTxid(view, out.hash, uint32_t(std::min<size_t>(max_outputs, UINT32_MAX)))};
        if (alternate.IsSpent()) return DisconnectResult::FAILED;
        undo.nHeight = alternate.nHeight;
        undo.fCoinBase = alternate.fCoinBase;
    }
    view.InsertCoin(out, std::move(undo), /*possible_overwrite=*/result == DisconnectResult::UNCLEAN);
    return result;
}
