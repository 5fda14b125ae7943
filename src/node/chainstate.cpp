#include <node/chainstate.h>

#include <arith_uint256.h>
#include <chain.h>
#include <coins.h>
#include <dbwrapper.h>
#include <consensus/params.h>
#include <consensus/work/retarget.h>
#include <kernel/caches.h>
#include <kernel/chainparams.h>
#include <kernel/cs_main.h>
#include <logging.h>
#include <node/abort.h>
#include <node/block_takein.h>
#include <node/blocksdir_refusal.h>
#include <node/blockstorage.h>
#include <node/file_failure.h>
#include <node/utxo_snapshot.h>
#include <textformat.h>
#include <txdb.h>
#include <uint256.h>
#include <util/check.h>
#include <util/fs_helpers.h>
#include <util/signalinterrupt.h>
#include <util/time.h>
#include <validation.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <mutex>
#include <utility>

namespace node {

namespace {

//! A loaded tip further ahead of the clock than this means the clock, or the block database, is wrong.
constexpr int64_t MAX_TIP_AHEAD_SECONDS{2 * 60 * 60};

ChainstateLoadResult Failure(ChainstateLoadStatus status, const util::TranslatableLiteral& message)
{
    return {status, bilingual_str::FromLiteral(message)};
}

//! The end of a start over one of the node's files that is there and cannot be opened: said as it is, and no rebuild
//! is offered or run ("-reindex=auto" included), since the files are as they were.
ChainstateLoadResult CannotOpenResult(bilingual_str message)
{
    return {ChainstateLoadStatus::FATAL, std::move(message)};
}

/**
 * The end of a start that met a block of the chain ending at `tip` (null: the chain a rebuild would connect) that
 * does not read back (`read`): its block file is damaged, and a rebuild of the chain state would meet the same block
 * again. When none of the blocks the recorded-chain check looks at reads back, the files are another chain's or none
 * (a wrong -blocksdir): the start fails with `otherwise`, and the refusal of such a start says so. A block file that
 * cannot be opened ends the start with its reason and no rebuild: the files are as they were.
 */
ChainstateLoadResult UnreadableBlockFailure(const ChainstateManager& chainman, const CBlockIndex* tip,
                                            const CBlockIndex& entry, const ReadBackResult& read,
                                            const util::TranslatableLiteral& otherwise)
{
    const BlockManager& blockman{chainman.m_blockman};
    if (FailureOfRead(read) == FileFailure::CANNOT_OPEN) return CannotOpenResult(CannotOpenMessage(read));
    const RecordedChainHeld held{CheckRecordedChain(blockman, tip ? tip : BestBlockWithData(blockman))};
    // Another file of the chain that cannot be opened: no rebuild is offered while it is not known what it holds.
    if (held.not_opened) return CannotOpenResult(CannotOpenMessage(*held.not_opened));
    if (held.NoneReadBack()) return Failure(ChainstateLoadStatus::FAILURE, otherwise);
    // The text names the reindex that mends it, which "-reindex=auto" runs, as for damaged undo data.
    return {ChainstateLoadStatus::REINDEX_NAMED, blockman.UnreadableBlockMessage(entry)};
}

//! Whether the chainstate's coins are empty: wiped for a rebuild, or never written.
bool CoinsAreEmpty(Chainstate& chainstate, const ChainstateLoadOptions& options)
{
    return options.wipe_coins_db || chainstate.CoinsTip().GetBestBlock().IsNull();
}

//! Option values are 64-bit; the verifier's are not. Out-of-range values keep their sign instead of wrapping.
int ClampToInt(int64_t value)
{
    return int(std::clamp<int64_t>(value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

} // namespace

ChainstateLoadResult CompleteChainstateInitialization(ChainstateManager& chainman, const ChainstateLoadOptions& options)
{
    if (chainman.m_interrupt.IsSet()) return {ChainstateLoadStatus::INTERRUPTED, {}};

    ReadBackResult not_opened;
    if (!chainman.LoadIndexAndCandidates(&not_opened)) {
        if (chainman.m_interrupt.IsSet()) return {ChainstateLoadStatus::INTERRUPTED, {}};
        if (FailureOfRead(not_opened) == FileFailure::CANNOT_OPEN) {
            return CannotOpenResult(CannotOpenMessage(not_opened));
        }
        return Failure(ChainstateLoadStatus::FAILURE, _("Error loading block database"));
    }

    const Consensus::Params& consensus = chainman.GetConsensus();
    if (!chainman.m_blockman.m_block_index.empty() && !chainman.m_blockman.LookupBlockIndex(consensus.hashGenesisBlock)) {
        return Failure(ChainstateLoadStatus::INCOMPATIBLE_DB,
                       _("Incorrect or no genesis block found. Wrong datadir for network?"));
    }

    if (chainman.m_blockman.m_have_pruned && !options.prune) {
        return Failure(ChainstateLoadStatus::FAILURE,
                       _("You need to rebuild the database using -reindex to go back to unpruned mode.  This will "
                         "redownload the entire blockchain"));
    }

    // A chain state rebuild reads every block of the chain from the block files: when they do not hold them, the
    // rebuild would wipe the coins and then stop at the first block it cannot read. Refused before anything is
    // wiped; a rebuild of the block index from the files is the operator's choice.
    if (options.wipe_coins_db && chainman.m_blockman.m_blockfiles_indexed) {
        const RecordedChainHeld held{CheckRecordedChain(chainman.m_blockman, BestBlockWithData(chainman.m_blockman))};
        if (held.not_opened) return CannotOpenResult(CannotOpenMessage(*held.not_opened));
        if (!held.Whole()) {
            const BlockManager::Options& blockman_opts{chainman.m_blockman.GetOptions()};
            return {ChainstateLoadStatus::FATAL,
                    bilingual_str::FromPlainText(RecordedBlocksRefusal(
                        held, blockman_opts.blocks_dir_given, blockman_opts.blocks_dir,
                        blockman_opts.index_db_params.path, chainman.m_options.datadir / "chainstate"))};
        }
    }

    // Past the block-index checks: a blocks directory without a key file gets it now, not on a start that the
    // check refused (one pointed at the wrong directory, say).
    if (!chainman.m_blockman.StoreKeyFileIfNew()) {
        return Failure(ChainstateLoadStatus::FATAL, _("Error initializing block database"));
    }

    // Block records stored past what the index records (a crash's, a blocks directory holding more than the
    // index knows) are taken in by the block import before any block is written: new blocks, the genesis block
    // too, wait until then, as they do for a reindex.
    BlockManager& blockman{chainman.m_blockman};
    if (blockman.m_blockfiles_indexed) {
        TakeInPlan plan{PlanTakeIn(blockman)};
        // A file that may hold such records and cannot be opened is not read as holding none: the start ends with
        // it, and nothing is written.
        if (!plan.opened.IsOk()) return CannotOpenResult(CannotOpenMessage(plan.opened.Detail()));
        if (!plan.spans.empty()) {
            std::lock_guard lock{cs_main};
            blockman.m_takein_plan = std::move(plan);
        }
    }
    bool take_in;
    {
        std::lock_guard lock{cs_main};
        take_in = !blockman.m_blockfiles_indexed || blockman.m_takein_plan.has_value();
    }
    if (take_in) blockman.HoldBlockWrites();

    // During a reindex or a take-in the genesis block may come from the block files; the import writes it
    // afterwards.
    if (!take_in && !chainman.CurrentChainstate().LoadGenesisBlock()) {
        return Failure(ChainstateLoadStatus::FAILURE, _("Error initializing block database"));
    }

    Assert(chainman.m_total_coinstip_cache > 0);
    Assert(chainman.m_total_coinsdb_cache > 0);

    const std::vector<Chainstate*> chainstates = chainman.GetAll();
    // With a second chainstate each starts small; the rebalance below hands out the final budgets.
    const double fraction = chainstates.size() <= 1 ? 1.0 : 0.2;
    for (Chainstate* chainstate : chainstates) {
        LogInfo("Initializing chainstate %s\n", chainstate->Describe());
        const size_t coins_db_cache{size_t(double(chainman.m_total_coinsdb_cache) * fraction)};
        // The rebuild's mark, before the wipe: a mark that cannot be written is the start's to tell. Not for a wipe
        // that cannot run: the mark would make the next start do it over a database that was never wiped.
        if (options.wipe_coins_db && !options.coins_db_in_memory) {
            try {
                CheckWipeable(chainman.m_options.datadir / "chainstate");
            } catch (const dbwrapper_error&) {
                if (auto full{LackOfRoomFailure(std::current_exception(), chainman.m_options.datadir)}) {
                    return {ChainstateLoadStatus::FATAL, std::move(*full)};
                }
                return CannotOpenResult(
                    bilingual_str::FromPlainText(CannotOpenFailureText(std::current_exception()).value()));
            }
        }
        if (options.wipe_coins_db && options.before_wipe) options.before_wipe();
        try {
            chainstate->OpenCoinsDB(coins_db_cache, options.coins_db_in_memory, options.wipe_coins_db, "chainstate");
            // A reindex whose block index was wiped before its chain state was (a kill between the two wipes, left
            // by a node that kept no mark of its rebuild) finds coins at a block that the index no longer records:
            // they are the old chain's, and the reindex rebuilds them from genesis.
            if (!options.wipe_coins_db && !blockman.m_blockfiles_indexed && chainstate == chainstates.front()) {
                const uint256 best_block{chainstate->CoinsDB().GetBestBlock()};
                if (!best_block.IsNull() && !blockman.LookupBlockIndex(best_block)) {
                    LogInfo("The chain state's best block %s is not in the block index being rebuilt: wiping the "
                            "chain state for the reindex\n",
                            best_block.GetHex());
                    chainstate->OpenCoinsDB(coins_db_cache, options.coins_db_in_memory, /*should_wipe=*/true,
                                            "chainstate");
                }
            }
        } catch (const DirectoryCreationError& e) {
            // No rebuild makes the directory: said as it is, with the system's reason.
            return {ChainstateLoadStatus::FATAL, bilingual_str::FromPlainText(e.what())};
        } catch (const std::exception& e) {
            // A full disk is the operator's to mend: no rebuild is offered, whose wipes would meet it too.
            if (auto full{LackOfRoomFailure(std::current_exception(), chainman.m_options.datadir)}) {
                return {ChainstateLoadStatus::FATAL, std::move(*full)};
            }
            if (auto text{CannotOpenFailureText(std::current_exception())}) {
                LogError("%s\n", e.what());
                return CannotOpenResult(bilingual_str::FromPlainText(std::move(*text)));
            }
            LogError("%s\n", e.what());
            return Failure(ChainstateLoadStatus::FAILURE, _("Error opening coins database"));
        }

        if (options.coins_read_error_callback) {
            chainstate->CoinsErrorCatcher().AddReadFailureCallback(options.coins_read_error_callback);
        }

        if (chainstate->CoinsDB().HasLegacyCoinRecords()) {
            return Failure(ChainstateLoadStatus::INCOMPATIBLE_DB,
                           _("Unsupported chainstate database format found. Please restart with -reindex-chainstate. "
                             "This will rebuild the chainstate database."));
        }

        const CBlockIndex* unreadable{nullptr};
        ReadBackResult unreadable_read;
        if (!chainstate->ReplayBlocks(&unreadable, &unreadable_read)) {
            const util::TranslatableLiteral failure{_("Unable to replay blocks. You will need to rebuild the database "
                                                      "using -reindex-chainstate.")};
            if (unreadable) return UnreadableBlockFailure(chainman, nullptr, *unreadable, unreadable_read, failure);
            return Failure(ChainstateLoadStatus::FAILURE, failure);
        }

        chainstate->CreateCoinsCache(size_t(double(chainman.m_total_coinstip_cache) * fraction));
        Assert(chainstate->CanFlushToDisk());

        if (!CoinsAreEmpty(*chainstate, options)) {
            if (!chainstate->LoadChainTip()) {
                return Failure(ChainstateLoadStatus::FAILURE, _("Error initializing block database"));
            }
            Assert(chainstate->m_chain.Tip() != nullptr);
        }
    }

    for (Chainstate* chainstate : chainstates) {
        if (chainstate->WitnessDataMissing()) {
            return {ChainstateLoadStatus::FAILURE,
                    textformat::FormatBilingual(
                        _("Witness data for blocks after height %d requires validation. Please restart with -reindex."),
                        consensus.nSegwitHeight)};
        }
    }

    chainman.MaybeRebalanceCaches();
    return {ChainstateLoadStatus::SUCCESS, {}};
}

ChainstateLoadResult LoadChainstate(ChainstateManager& chainman, const kernel::CacheSizes& cache_sizes,
                                    const ChainstateLoadOptions& options)
{
    if (chainman.AssumedValidBlock().IsNull()) {
        LogInfo("Validating signatures for all blocks.\n");
    } else {
        LogInfo("Assuming ancestors of block %s have valid signatures.\n", chainman.AssumedValidBlock().GetHex());
    }
    LogInfo("Setting nMinimumChainWork=%s\n", chainman.MinimumChainWork().GetHex());
    const arith_uint256 default_work = ArithFromUint256(chainman.GetConsensus().nMinimumChainWork);
    if (chainman.MinimumChainWork() < default_work) {
        LogWarning("nMinimumChainWork set below default value of %s", default_work.GetHex());
    }
    const uint64_t prune_target = chainman.m_blockman.GetPruneTarget();
    if (prune_target == PRUNE_MANUAL_ONLY) {
        LogInfo("Block pruning enabled.  Use RPC call pruneblockchain(height) to manually prune block and undo "
                "files.\n");
    } else if (prune_target != 0) {
        LogInfo("Prune configured to target %u MiB on disk for block and undo files.\n", prune_target >> 20);
    }

    std::lock_guard lock{cs_main};

    chainman.m_total_coinstip_cache = size_t(cache_sizes.coins);
    chainman.m_total_coinsdb_cache = size_t(cache_sizes.coins_db);

    chainman.CreateInitialChainstate(options.mempool);

    const bool snapshot_detected{chainman.DetectSnapshotChainstate()};
    if (!snapshot_detected && options.wipe_coins_db) {
        // A snapshot chain state whose deletion a kill cut short has lost its base block file first: nothing
        // detects it any more, and its directory would stand in the way of the next snapshot.
        if (const std::optional<fs::path> dir{FindSnapshotChainstateDir(chainman.m_options.datadir)}) {
            LogInfo("[snapshot] removing what a cut-short deletion left of %s\n", fs::PathToString(*dir));
            if (options.before_wipe) options.before_wipe();
            if (!DestroyDatabaseFiles(fs::PathToString(*dir))) {
                return {ChainstateLoadStatus::FATAL,
                        bilingual_str::FromPlainText("Couldn't remove snapshot chainstate.")};
            }
        }
    }
    if (snapshot_detected && options.wipe_coins_db) {
        LogInfo("[snapshot] deleting snapshot chainstate due to reindexing\n");
        if (options.before_wipe) options.before_wipe();
        if (!chainman.DeleteSnapshotChainstate()) {
            return {ChainstateLoadStatus::FATAL, bilingual_str::FromPlainText("Couldn't remove snapshot chainstate.")};
        }
    }

    ChainstateLoadResult result = CompleteChainstateInitialization(chainman, options);
    if (result.first != ChainstateLoadStatus::SUCCESS) return result;

    switch (chainman.MaybeCompleteSnapshotValidation()) {
    case SnapshotCompletionResult::SKIPPED:
        return {ChainstateLoadStatus::SUCCESS, {}};
    case SnapshotCompletionResult::SUCCESS:
        break;
    case SnapshotCompletionResult::MISSING_ASSUMEUTXO_DATA:
    case SnapshotCompletionResult::STATS_FAILED:
    case SnapshotCompletionResult::HASH_MISMATCH:
    case SnapshotCompletionResult::BASE_BLOCK_MISMATCH:
        return Failure(ChainstateLoadStatus::FATAL,
                       _("UTXO snapshot failed to validate. Restart to resume normal initial block download, or try "
                         "loading a different snapshot."));
    }

    LogInfo("[snapshot] cleaning up unneeded background chainstate, then reinitializing\n");
    if (!chainman.ValidatedSnapshotCleanup()) {
        return {ChainstateLoadStatus::FATAL,
                bilingual_str::FromPlainText("Background chainstate cleanup failed unexpectedly.")};
    }
    Assert(!chainman.m_ibd_chainstate && !chainman.m_snapshot_chainstate && !chainman.m_active_chainstate);
    Assert(!chainman.IsSnapshotActive() && !chainman.IsSnapshotValidated());
    Chainstate& chainstate = chainman.CreateInitialChainstate(options.mempool);
    // The block index load recomputes the candidates of the chainstate that remains.
    chainstate.ClearTipCandidates();
    result = CompleteChainstateInitialization(chainman, options);
    if (result.first != ChainstateLoadStatus::SUCCESS) return result;
    return {ChainstateLoadStatus::SUCCESS, {}};
}

ChainstateLoadResult CheckLoadedChainstate(ChainstateManager& chainman, const ChainstateLoadOptions& options)
{
    std::lock_guard lock{cs_main};
    for (Chainstate* chainstate : chainman.GetAll()) {
        if (CoinsAreEmpty(*chainstate, options)) continue;

        const CBlockIndex* tip = chainstate->m_chain.Tip();
        if (tip && tip->BlockTime() > GetTime<std::chrono::seconds>().count() + MAX_TIP_AHEAD_SECONDS) {
            return Failure(ChainstateLoadStatus::FAILURE,
                           _("The block database contains a block which appears to be from the future. This may be "
                             "due to your computer's date and time being set incorrectly. Only rebuild the block "
                             "database if you are sure that your computer's date and time are correct"));
        }

        VerifyDBResult result;
        const CBlockIndex* unreadable{nullptr};
        ReadBackResult unreadable_read;
        const CBlockIndex* damaged_undo{nullptr};
        ReadBackResult damaged_undo_read;
        {
            // The verifier ends its progress reports when destroyed, before the outcome is acted on.
            CVerifyDB verifier{chainman.GetNotifications()};
            result = verifier.VerifyDB(*chainstate, chainman.GetConsensus(), chainstate->CoinsDB(),
                                       ClampToInt(options.check_level), ClampToInt(options.check_blocks));
            unreadable = verifier.UnreadableBlock();
            unreadable_read = verifier.UnreadableBlockRead();
            damaged_undo = verifier.DamagedUndo();
            damaged_undo_read = verifier.DamagedUndoRead();
        }
        switch (result) {
        case VerifyDBResult::SUCCESS:
        case VerifyDBResult::SKIPPED_MISSING_DATA:
            break;
        case VerifyDBResult::INTERRUPTED:
            return Failure(ChainstateLoadStatus::INTERRUPTED, _("Block verification was interrupted"));
        case VerifyDBResult::CORRUPTED_BLOCK_DB:
            if (unreadable) {
                return UnreadableBlockFailure(chainman, tip, *unreadable, unreadable_read,
                                              _("Corrupted block database detected"));
            }
            // A chain state rebuild keeps the undo data recorded, so it is not offered: the text names the rebuild
            // that writes them anew, which "-reindex=auto" runs.
            if (damaged_undo) {
                // An undo file that cannot be opened is not damaged: no rebuild is named, or run.
                const bool cannot_open{FailureOfRead(damaged_undo_read) == FileFailure::CANNOT_OPEN};
                return {cannot_open ? ChainstateLoadStatus::FATAL : ChainstateLoadStatus::REINDEX_NAMED,
                        chainman.m_blockman.DamagedUndoMessage(*damaged_undo, damaged_undo_read)};
            }
            return Failure(ChainstateLoadStatus::FAILURE, _("Corrupted block database detected"));
        case VerifyDBResult::SKIPPED_L3_CHECKS:
            if (options.require_full_verification) {
                return Failure(ChainstateLoadStatus::INSUFFICIENT_DBCACHE,
                               _("Insufficient dbcache for block verification"));
            }
            break;
        }
    }
    return {ChainstateLoadStatus::SUCCESS, {}};
}

} // namespace node
