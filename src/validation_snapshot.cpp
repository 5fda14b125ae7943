/*
 * Loads a UTXO set from a file into a second chainstate, makes that chainstate active, and later
 * checks it against the set that the older chainstate builds in the background. ActivateSnapshot
 * loads through PopulateAndValidateSnapshot and swaps the active pointer;
 * MaybeCompleteSnapshotValidation compares hashes once the background chain reaches the base
 * block; ValidatedSnapshotCleanup then moves the snapshot database into the default directory. At
 * a restart, DetectSnapshotChainstate repeats the swap for a directory found on disk. The manager
 * owns the two chainstates, m_active_chainstate merely points at one of them, and these pointers
 * change under cs_main.
 */
#include <validation.h>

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

// =====================================================================================================================
// Snapshots
// =====================================================================================================================

#include <clientversion.h>
#include <consensus/amount.h>
#include <dbwrapper.h>
#include <kernel/coinstats.h>
#include <logging/timer.h>
#include <node/blockindex_order.h>
#include <node/utxo_snapshot.h>
#include <random.h>
#include <util/fs_helpers.h>
#include <util/signalinterrupt.h>
#include <util/translation.h>

#include <ios>
#include <limits>

namespace {

/** A share of a cache budget, computed in double precision and truncated to whole bytes. */
size_t BudgetShare(size_t budget, double fraction) { return static_cast<size_t>(static_cast<double>(budget) * fraction); }

/** A coins cache's memory use in whole megabytes, for the "%.2f MB" of the snapshot log lines. */
double WholeMegabytes(const CCoinsViewCache& cache) { return static_cast<double>(cache.MemoryUsage() / (1000 * 1000)); }

/** Runs f under cs_main and returns what it returns. */
template <typename F>
auto WithCsMain(F&& f)
{
    // Functions here call this and each other while already holding cs_main, so the mutex has to
    // be recursive. The plain auto return type drops references, which is why callers that want an
    // object return its address.
    std::lock_guard lock{cs_main};
    return f();
}

util::ResultError SnapshotError(const std::string& text) { return util::ResultError{bilingual_str::FromPlainText(text)}; }

/** Whether `active_tip` (null before any block is loaded) orders below `other` among tip candidates. */
bool OrdersBelow(const CBlockIndex* active_tip, const CBlockIndex* other)
{
    // The null test comes first, so the comparator never receives a null active tip.
    return active_tip == nullptr || node::BlockIndexWorkOrder{}(active_tip, other);
}

} // namespace

// Gives null for a chainstate that was not built from a snapshot. Otherwise the base header must
// already be in the block index, or the assertion fails; the entry found is kept in
// m_snapshot_base_entry so that later calls skip the lookup.
const CBlockIndex* Chainstate::SnapshotBase()
{
    if (!m_from_snapshot_blockhash) return nullptr;
    std::lock_guard lock{cs_main};
    if (!m_snapshot_base_entry) m_snapshot_base_entry = Assert(m_blockman.LookupBlockIndex(*m_from_snapshot_blockhash));
    return m_snapshot_base_entry;
}

// Closes this chainstate's database and renames its directory. It requires a snapshot chainstate
// with an on-disk database, as both are asserted. A failed rename comes back as an error result,
// which lets the caller append it to its own message.
util::Result<void> Chainstate::InvalidateCoinsDBOnDisk()
{
    std::lock_guard lock{cs_main};
    Assert(m_from_snapshot_blockhash);
    // Copied while the database is still open, because the reset below destroys the object that
    // the path is read from.
    const fs::path storage_path{*Assert(CoinsDB().StoragePath())};
    // The database must be closed before its directory moves; this chainstate has no coins from here on.
    m_coins_views.reset();

    fs::path invalid_path{storage_path};
    // The suffix is joined to the name without a separator, so "/data/x" becomes its sibling
    // "/data/x_INVALID" and not a directory inside it.
    invalid_path += "_INVALID";
    const std::string source{fs::PathToString(storage_path)};
    const std::string target{fs::PathToString(invalid_path)};
    LogInfo("[snapshot] renaming snapshot datadir %s to %s\n", source, target);
    try {
        fs::rename(storage_path, invalid_path);
    } catch (const fs::filesystem_error& e) {
        LogError("While invalidating the coins db: Error renaming file '%s' -> '%s': %s", source, target,
                 FilesystemErrorMessage(e));
        return util::ResultError{textformat::FormatBilingual(
            _("Rename of '%s' -> '%s' failed. You should resolve this by manually moving or deleting the invalid "
              "snapshot directory %s, otherwise you will encounter the same error again on the next startup."),
            source, target, source)};
    }
    return {};
}

// Until the new chainstate is moved into m_snapshot_chainstate, a local pointer owns it and the
// active chainstate keeps its role, so a failed attempt needs to undo just the cache sizes and the
// new directory. On success the result is the block index entry of the base block.
util::Result<CBlockIndex*> ChainstateManager::ActivateSnapshot(AutoFile& coins_file,
                                                             const node::SnapshotMetadata& metadata, bool in_memory)
{
    const uint256& base_blockhash{metadata.m_base_blockhash};

    // A snapshot chainstate that is installed but no longer active (its validation failed and the node is stopping)
    // refuses a second one as well.
    if (SnapshotBlockhash() || WithCsMain([&] { return m_snapshot_chainstate != nullptr; })) {
        return SnapshotError("Can't activate a snapshot-based chainstate more than once");
    }

    CBlockIndex* snapshot_start_block{nullptr};
    {
        std::lock_guard lock{cs_main};
        if (!GetParams().AssumeutxoForBlockhash(base_blockhash)) {
            std::string heights;
            for (const int32_t height : GetParams().ListAssumeutxoHeights()) {
                // Separates the entries, so heights 100 and 200 read "100, 200".
                if (!heights.empty()) heights += ", ";
                heights += std::to_string(height);
            }
            return SnapshotError(textformat::format("assumeutxo block hash in snapshot metadata not recognized (hash: "
                                                    "%s). The following snapshot heights are available: %s",
                                                    base_blockhash.ToString(), heights));
        }
        snapshot_start_block = m_blockman.LookupBlockIndex(base_blockhash);
        if (!snapshot_start_block) {
            return SnapshotError(textformat::format("The base block header (%s) must appear in the headers chain. Make "
                                                    "sure all headers are syncing, and call loadtxoutset again",
                                                    base_blockhash.ToString()));
        }
        if (snapshot_start_block->nStatus & BLOCK_FAILED_MASK) {
            return SnapshotError(textformat::format("The base block header (%s) is part of an invalid chain",
                                                    base_blockhash.ToString()));
        }
        // The base must lie on the best header chain. With the base at height 100 and the best
        // header at 150, the ancestor of the latter at height 100 has to be the very same index
        // entry; a different entry at that height means a fork.
        if (!m_best_header || m_best_header->GetAncestor(snapshot_start_block->nHeight) != snapshot_start_block) {
            return SnapshotError("A forked headers-chain with more work than the chain with the snapshot base block "
                                 "header exists. Please proceed to sync without AssumeUtxo.");
        }
        // The pool is handed to the new chainstate unchanged later on, so it may not carry
        // transactions that were accepted against the old coins. A chainstate without a pool
        // passes this check.
        const CTxMemPool* mempool{m_active_chainstate->GetMempool()};
        if (mempool && mempool->size() > 0) {
            return SnapshotError("Can't activate a snapshot when mempool not empty");
        }
    }

    size_t current_coinsdb_cache_size{0};
    size_t current_coinstip_cache_size{0};
    {
        // Nearly the whole budget goes to the new chainstate while it loads.
        std::lock_guard lock{cs_main};
        // Both sizes are read before the resize, because the shares of the old and the new
        // chainstate are computed from them. A tip cache of 1000 bytes leaves 10 for the active
        // chainstate and gives 990 to the new one.
        current_coinsdb_cache_size = m_active_chainstate->m_db_cache_bytes;
        current_coinstip_cache_size = m_active_chainstate->m_tip_cache_bytes;
        m_active_chainstate->ResizeCoinsCaches(BudgetShare(current_coinstip_cache_size, 0.01),
                                               BudgetShare(current_coinsdb_cache_size, 0.01));
    }

    auto snapshot_chainstate{std::make_unique<Chainstate>(/*mempool=*/nullptr, m_blockman, *this, base_blockhash)};
    try {
        std::lock_guard lock{cs_main};
        snapshot_chainstate->OpenCoinsDB(BudgetShare(current_coinsdb_cache_size, 0.99), in_memory,
                                         /*should_wipe=*/false, "chainstate");
        snapshot_chainstate->CreateCoinsCache(BudgetShare(current_coinstip_cache_size, 0.99));
    } catch (...) {
        // The database could not be opened: the shrunk caches go back to the chainstate in use.
        std::lock_guard lock{cs_main};
        MaybeRebalanceCaches();
        // A failure to open the database reaches the caller as an exception, whereas a failure
        // while loading is turned into an error result below.
        throw;
    }

    // Runs under cs_main on the failures after the new chainstate was created: nothing of it may remain.
    const auto cleanup_bad_snapshot{[&](const std::string& reason) -> util::Result<CBlockIndex*> {
        // m_snapshot_chainstate is still null at this point, so the rebalancing does not see the
        // new chainstate and returns the full budget to the IBD chainstate.
        MaybeRebalanceCaches();
        if (const std::optional<fs::path> snapshot_datadir{node::FindSnapshotChainstateDir(m_options.datadir)}) {
            // The database has to be closed before its files are deleted. If no directory is
            // found, as can be the case for an in-memory load, the chainstate is released when its
            // local owner goes out of scope.
            snapshot_chainstate.reset(); // closes its database
            if (!DeleteCoinsDBFromDisk(*snapshot_datadir, /*is_snapshot=*/true)) {
                // A leftover directory would be found again by the search at the next start, so
                // failing to remove it is fatal and not just logged.
                GetNotifications().ReportFatalError(textformat::FormatBilingual(
                    _("Failed to remove snapshot chainstate dir (%s). Manually remove it before restarting.\n"),
                    fs::PathToString(*snapshot_datadir)));
            }
        }
        return SnapshotError(reason);
    }};

    // Collects the text of a returned error or of an exception, so that one cleanup below serves
    // both. Empty stands for success.
    std::string population_error;
    try {
        const util::Result<void> populated{PopulateAndValidateSnapshot(*snapshot_chainstate, coins_file, metadata)};
        if (!populated) population_error = util::ResultErrorText(populated).untranslated;
    } catch (const std::exception& e) {
        // A database failure while loading must not leave the half-loaded directory and the shrunk caches behind.
        population_error = e.what();
    }
    if (!population_error.empty()) {
        std::lock_guard lock{cs_main};
        return cleanup_bad_snapshot(textformat::format("Population failed: %s", population_error));
    }

    // Held from here to the end, so that other threads taking cs_main see either the old
    // arrangement of chainstates or the finished new one.
    std::lock_guard lock{cs_main};
    // The load ran without cs_main and the active chain may have advanced meanwhile, so the work
    // is compared again, now against the tip of the loaded chain.
    if (!OrdersBelow(m_active_chainstate->m_chain.Tip(), snapshot_chainstate->m_chain.Tip())) {
        return cleanup_bad_snapshot("work does not exceed active chainstate");
    }
    // DetectSnapshotChainstate needs this file to recognize the directory at a restart. It is
    // written after the content hash has matched, so a load that was cut short does not leave a
    // directory that names a base block.
    if (!in_memory) {
        bool written{false};
        try {
            written = node::WriteSnapshotBaseBlockhash(*snapshot_chainstate);
        } catch (const std::ios_base::failure& e) {
            LogError("[snapshot] failed to write base blockhash file: %s", e.what());
        }
        if (!written) return cleanup_bad_snapshot("could not write base blockhash");
    }

    Assert(!m_snapshot_chainstate);
    // The local pointer is null after this move, so cleanup_bad_snapshot must not be used any
    // more; later failures are assertions.
    m_snapshot_chainstate = std::move(snapshot_chainstate);
    Assert(m_snapshot_chainstate->LoadChainTip());

    // The mempool (empty, checked above) follows the active chainstate; the IBD chainstate validates in the
    // background from now on.
    Assert(!m_snapshot_chainstate->m_mempool);
    // The pool is handed over before the active pointer changes. In the other order,
    // m_active_chainstate would already be the new chainstate and the pool pointer would be lost.
    m_snapshot_chainstate->m_mempool = m_active_chainstate->m_mempool;
    m_active_chainstate->m_mempool = nullptr;
    m_active_chainstate = m_snapshot_chainstate.get();
    // GetSnapshotBaseHeight asks the active chainstate, so this has to follow the switch; before
    // it, the result would be empty.
    m_blockman.m_snapshot_height = GetSnapshotBaseHeight();

    LogInfo("[snapshot] successfully activated snapshot %s\n", base_blockhash.ToString());
    LogInfo("[snapshot] (%.2f MB)\n", WholeMegabytes(m_snapshot_chainstate->CoinsTip()));

    MaybeRebalanceCaches();
    return snapshot_start_block;
}

// Streams the coins into the cache, flushes them, hashes the resulting database and compares the
// hash with the one in the chain parameters. The chain and the block index are touched after that
// match, so a rejected file leaves the index unchanged. Failures come back as error results, but a
// failed database write throws and is caught by ActivateSnapshot.
util::Result<void> ChainstateManager::PopulateAndValidateSnapshot(Chainstate& snapshot_chainstate, AutoFile& coins_file,
                                                                  const node::SnapshotMetadata& metadata)
{
    // Nobody but the activation knows the new chainstate yet: the bulk work below runs without cs_main.
    CCoinsViewCache& coins_cache{*WithCsMain([&] { return &snapshot_chainstate.CoinsTip(); })};
    const uint256 base_blockhash{metadata.m_base_blockhash};
    CBlockIndex* snapshot_start_block{WithCsMain([&] { return m_blockman.LookupBlockIndex(base_blockhash); })};
    if (!snapshot_start_block) {
        return SnapshotError(
            textformat::format("Did not find snapshot start blockheader %s", base_blockhash.ToString()));
    }
    const int base_height{snapshot_start_block->nHeight};
    const std::optional<AssumeutxoEntry> au_data{GetParams().AssumeutxoForHeight(base_height)};
    if (!au_data) {
        return SnapshotError(textformat::format(
            "Assumeutxo height in snapshot metadata not recognized (%d) - refusing to load snapshot", base_height));
    }
    // An early refusal that spares the long load; ActivateSnapshot repeats the comparison once the
    // coins are in.
    if (!WithCsMain([&] { return OrdersBelow(m_active_chainstate->m_chain.Tip(), snapshot_start_block); })) {
        return SnapshotError("Work does not exceed active chainstate");
    }

    const uint64_t coins_count{metadata.m_coins_count};
    uint64_t coins_left{coins_count};
    uint64_t coins_processed{0};
    LogInfo("[snapshot] loading %d coins from snapshot %s\n", coins_count, base_blockhash.ToString());

    while (coins_left > 0) {
        try {
            Txid txid;
            // The file is a run of groups: a txid, the number of its coins, then for each coin the
            // output index followed by the coin itself.
            coins_file >> txid;
            const uint64_t coins_per_txid{ReadCompactSize(coins_file)};
            // Keeps the unsigned coins_left from wrapping below zero. With 5 coins announced, a
            // group of 3 leaves 2, and a following group that claims 3 is refused before any of
            // its coins is read. A group of zero coins is accepted and merely consumes its bytes.
            if (coins_per_txid > coins_left) {
                return SnapshotError("Mismatch in coins count in snapshot metadata and actual snapshot data");
            }
            for (uint64_t i = 0; i < coins_per_txid; ++i) {
                COutPoint outpoint;
                outpoint.hash = txid;
                outpoint.n = static_cast<uint32_t>(ReadCompactSize(coins_file));
                Coin coin;
                coins_file >> coin;
                // No coin can have been created above the base block: with the base at height 100,
                // a coin from 100 passes and one from 101 does not. NULL_INDEX is reserved for the
                // null outpoint and cannot name a real output.
                if (coin.nHeight > uint32_t(base_height) || outpoint.n == COutPoint::NULL_INDEX) {
                    return SnapshotError(textformat::format("Bad snapshot data after deserializing %d coins",
                                                            coins_count - coins_left));
                }
                // Refuses negative amounts and amounts above the money limit before they enter the
                // cache.
                if (!MoneyRange(coin.out.nValue)) {
                    return SnapshotError(textformat::format(
                        "Bad snapshot data after deserializing %d coins - bad tx out value", coins_count - coins_left));
                }
                // The coin is not compared with any block here. A coin that is well formed but
                // wrong, or one that is absent, shows up in the hash comparison after the load.
                coins_cache.EmplaceCoinUnchecked(std::move(outpoint), std::move(coin));
                --coins_left;
                ++coins_processed;

                if (coins_processed % 1'000'000 == 0) {
                    LogInfo("[snapshot] %d coins loaded (%.2f%%, %.2f MB)\n", coins_processed,
                            static_cast<float>(coins_processed) * 100 / static_cast<float>(coins_count),
                            WholeMegabytes(coins_cache));
                }
                // The interrupt flag and the cache size are looked at once per 120,000 coins,
                // which keeps the locking of cs_main out of the inner loop. The counter runs
                // across txids, so a snapshot of 100,000 coins is read to its end without this
                // check.
                if (coins_processed % 120'000 == 0) {
                    if (m_interrupt) return SnapshotError("Aborting after an interrupt was requested");
                    const CoinsCacheSizeState cache_state{WithCsMain([&] { return snapshot_chainstate.GetCoinsCacheSizeState(); })};
                    if (cache_state == CoinsCacheSizeState::CRITICAL) {
                        // The database must not claim the base block before every coin is in: a random best block
                        // until the end of the load.
                        uint256 placeholder;
                        GetRandomBytes(std::span{placeholder.data(), placeholder.size()});
                        coins_cache.SetBestBlockHash(placeholder);
                        // A failed write throws std::runtime_error, which the handler for
                        // std::ios_base::failure below does not catch, so it is not reported as a
                        // truncated file.
                        FlushSnapshotToDisk(coins_cache, /*snapshot_loaded=*/false);
                    }
                }
            }
        } catch (const std::ios_base::failure&) {
            // Short reads surface as this exception. The count covers the coins already stored,
            // not the one being read when the data ran out.
            return SnapshotError(textformat::format(
                "Bad snapshot format or truncated snapshot after deserializing %d coins", coins_processed));
        }
    }

    // Replaces any placeholder before the last flush, so the database first names the base block
    // together with the final batch of coins.
    coins_cache.SetBestBlockHash(base_blockhash);

    bool out_of_coins{false};
    try {
        std::byte left_over_byte;
        // One more byte is requested in the expectation that this fails. If it succeeds, the file
        // holds more than the metadata announced, for instance a further group after the last
        // counted coin.
        coins_file >> left_over_byte;
    } catch (const std::ios_base::failure&) {
        out_of_coins = true; // the expected end of the file
    }
    if (!out_of_coins) {
        return SnapshotError(
            textformat::format("Bad snapshot - coins left over after deserializing %d coins", coins_count));
    }

    LogInfo("[snapshot] loaded %d (%.2f MB) coins from snapshot %s\n", coins_count, WholeMegabytes(coins_cache),
            base_blockhash.ToString());
    // The statistics below read the database and not the cache, so everything has to be on disk
    // first.
    FlushSnapshotToDisk(coins_cache, /*snapshot_loaded=*/true);
    // The flush empties the cache of coins but has to keep its best block.
    Assert(coins_cache.GetBestBlock() == base_blockhash);

    CCoinsViewDB* snapshot_coinsdb{WithCsMain([&] { return &snapshot_chainstate.CoinsDB(); })};
    std::optional<CCoinsStats> maybe_stats;
    try {
        // Hashing walks the whole database without holding cs_main; the lookup callback takes the
        // lock briefly each time it is called.
        maybe_stats = kernel::ComputeUTXOStats(
            CoinStatsHashKind::SerializedHash, snapshot_coinsdb,
            [this](const uint256& hash) -> const CBlockIndex* {
                std::lock_guard lock{cs_main};
                return m_blockman.LookupBlockIndex(hash);
            },
            [this] { HashingInterruptCheck(m_interrupt); });
    } catch (const StopHashingException&) {
        return SnapshotError("Aborting after an interrupt was requested");
    }
    if (!maybe_stats) return SnapshotError("Failed to generate coins stats");
    // This is the test that ties the file to the chain parameters. The checks made during the load
    // cover format, ranges and counts, not whether the set is the right one.
    if (maybe_stats->hash_serialized != au_data->utxo_set_hash) {
        return SnapshotError(textformat::format("Bad snapshot content hash: expected %s, got %s",
                                                au_data->utxo_set_hash.ToString(),
                                                maybe_stats->hash_serialized.ToString()));
    }

    // Fills the chain with the ancestors of the base block, which the loop below then walks by
    // height.
    snapshot_chainstate.m_chain.ResetToTip(snapshot_start_block);

    // The blocks below the base have no data here; their entries are marked as the snapshot vouches for them and
    // written at the next block-index flush.
    std::lock_guard lock{cs_main};
    CBlockIndex* index{nullptr};
    const int32_t segwit_height{GetConsensus().nSegwitHeight};
    for (int height = 1; height <= snapshot_chainstate.m_chain.Height(); ++height) {
        index = snapshot_chainstate.m_chain[height];
        // With a segwit height of 500 and a base at 800, blocks 500 to 800 get the flag, while 1
        // to 499 are just queued for writing.
        if (height >= segwit_height) index->nStatus |= BLOCK_WITNESS_CHECKED;
        m_blockman.m_dirty_index_entries.insert(index);
    }
    // The loop starts above genesis and must end on the base block. A base at height 0 would leave
    // the pointer null and fail here.
    Assert(index == snapshot_start_block);
    // The total comes from the chain parameters, since the blocks that would have to be counted
    // have no data here.
    index->m_chain_tx_count = au_data->chain_tx_count;
    snapshot_chainstate.setBlockIndexCandidates.insert(snapshot_start_block);

    LogInfo("[snapshot] validated snapshot (%.2f MB)\n", WholeMegabytes(coins_cache));
    return {};
}

// Can be called repeatedly: it answers SKIPPED until the background tip reaches the base block,
// and again after a verdict, because one of the chainstates is then disabled. cs_main is held
// throughout, the hashing included.
SnapshotCompletionResult ChainstateManager::MaybeCompleteSnapshotValidation()
{
    std::lock_guard lock{cs_main};
    if (!m_ibd_chainstate || m_active_chainstate == m_ibd_chainstate.get() || !IsUsable(m_snapshot_chainstate.get()) ||
        !IsUsable(m_ibd_chainstate.get()) || !m_ibd_chainstate->m_chain.Tip()) {
        return SnapshotCompletionResult::SKIPPED;
    }

    const int snapshot_tip_height{m_active_chainstate->m_chain.Height()};
    // The value is present because the test above established that the snapshot chainstate is the
    // active one.
    const int snapshot_base_height{*Assert(GetSnapshotBaseHeight())};
    const CBlockIndex& index_new{*Assert(m_ibd_chainstate->m_chain.Tip())};
    // With the base at height 800, a tip at 799 is too early and 800 goes on to the checks. A tip
    // at 801 would go on too and fail the hash comparison, so the background chain is expected to
    // stop exactly at the base.
    if (index_new.nHeight < snapshot_base_height) return SnapshotCompletionResult::SKIPPED;

    const uint256 snapshot_blockhash{*Assert(SnapshotBlockhash())};

    const auto handle_invalid_snapshot{[&] {
        bilingual_str user_error{textformat::FormatBilingual(
            _("%s failed to validate the -assumeutxo snapshot state. This indicates a hardware problem, or a bug in "
              "the software, or a bad software modification that allowed an invalid snapshot to be loaded. As a "
              "result of this, the node will shut down and stop using any state that was built on the snapshot, "
              "resetting the chain height from %d to %d. On the next restart, the node will resume syncing from %d "
              "without using any snapshot data. Please report this incident to %s, including how you obtained the "
              "snapshot. The invalid snapshot chainstate will be left on disk in case it is helpful in diagnosing "
              "the issue that caused this error."),
            PACKAGE_NAME, snapshot_tip_height, snapshot_base_height, snapshot_base_height, PACKAGE_BUGREPORT)};
        LogError("[snapshot] !!! %s\n", user_error.untranslated);
        LogError("[snapshot] deleting snapshot, reverting to validated chain, and stopping node\n");

        // The active pointer leaves the snapshot chainstate before that one is disabled and loses
        // its coins, so it never points at a chainstate without a database.
        m_active_chainstate = m_ibd_chainstate.get();
        m_snapshot_chainstate->m_disabled = true;
        Assert(!IsUsable(m_snapshot_chainstate.get()));
        Assert(IsUsable(m_ibd_chainstate.get()));

        const util::Result<void> rename_result{m_snapshot_chainstate->InvalidateCoinsDBOnDisk()};
        // The fatal report is sent last so that a failed rename can be added to the same message,
        // leaving the operator with one text that covers both problems.
        if (!rename_result) user_error = user_error + bilingual_str::FromPlainText("\n") + util::ResultErrorText(rename_result);
        GetNotifications().ReportFatalError(user_error);
    }};

    if (index_new.GetBlockHash() != snapshot_blockhash) {
        LogWarning("[snapshot] supposed base block %s does not match the snapshot base block %s (height %d). "
                   "Snapshot is not valid.",
                   index_new.Describe(), snapshot_blockhash.ToString(), snapshot_base_height);
        handle_invalid_snapshot();
        return SnapshotCompletionResult::BASE_BLOCK_MISMATCH;
    }

    Assert(index_new.nHeight == snapshot_base_height);
    Assert(m_ibd_chainstate->m_chain.Height() == snapshot_base_height);
    Assert(IsUsable(m_ibd_chainstate.get()) && IsUsable(m_snapshot_chainstate.get()));

    // The statistics read the database, so coins still in the cache would be missing from the hash
    // and a correct snapshot would be declared invalid.
    m_ibd_chainstate->ForceFlushStateToDisk();

    const std::optional<AssumeutxoEntry> maybe_au_data{GetParams().AssumeutxoForHeight(index_new.nHeight)};
    if (!maybe_au_data) {
        LogWarning("[snapshot] assumeutxo data not found for height (%d) - refusing to validate snapshot",
                   index_new.nHeight);
        handle_invalid_snapshot();
        return SnapshotCompletionResult::MISSING_ASSUMEUTXO_DATA;
    }

    LogInfo("[snapshot] computing UTXO stats for background chainstate to validate snapshot - this could take a few "
            "minutes\n");
    std::optional<CCoinsStats> maybe_ibd_stats;
    try {
        maybe_ibd_stats = kernel::ComputeUTXOStats(
            CoinStatsHashKind::SerializedHash, &m_ibd_chainstate->CoinsDB(),
            [this](const uint256& hash) -> const CBlockIndex* { return m_blockman.LookupBlockIndex(hash); },
            [this] { HashingInterruptCheck(m_interrupt); });
    } catch (const StopHashingException&) {
        // An interrupt says nothing about the snapshot, so it is not invalidated: both chainstates
        // stay usable and a later call can start over. The same result code is returned below for
        // a real failure, which does invalidate it.
        return SnapshotCompletionResult::STATS_FAILED;
    }
    if (!maybe_ibd_stats) {
        LogWarning("[snapshot] failed to generate stats for validation coins db");
        handle_invalid_snapshot();
        return SnapshotCompletionResult::STATS_FAILED;
    }
    // The loaded snapshot was held to this same constant when it was activated, so a match here
    // means that both sets agree.
    if (maybe_ibd_stats->hash_serialized != maybe_au_data->utxo_set_hash) {
        LogWarning("[snapshot] hash mismatch: actual=%s, expected=%s", maybe_ibd_stats->hash_serialized.ToString(),
                   maybe_au_data->utxo_set_hash.ToString());
        handle_invalid_snapshot();
        return SnapshotCompletionResult::HASH_MISMATCH;
    }

    LogInfo("[snapshot] snapshot beginning at %s has been fully validated\n", snapshot_blockhash.ToString());
    // This flag is what IsSnapshotValidated looks at. It is set before the rebalancing, which then
    // gives the whole budget to the snapshot chainstate. The background directory stays on disk
    // until ValidatedSnapshotCleanup.
    m_ibd_chainstate->m_disabled = true;
    MaybeRebalanceCaches();
    return SnapshotCompletionResult::SUCCESS;
}

// Moves the background directory aside, puts the snapshot directory in its place and deletes the
// retired one. A false result leaves the chainstates as they were. After true or an exception all
// three pointers are null, and the caller has to build the chainstates anew before using them.
bool ChainstateManager::ValidatedSnapshotCleanup()
{
    std::lock_guard lock{cs_main};
    const auto storage_path{[](const std::unique_ptr<Chainstate>& chainstate) -> std::optional<fs::path> {
        // InvalidateCoinsDBOnDisk leaves a chainstate without coins views, and asking such a one
        // for its database is avoided here. An in-memory database yields no path either.
        if (!chainstate || !chainstate->m_coins_views) return std::nullopt;
        return chainstate->CoinsDB().StoragePath();
    }};
    const std::optional<fs::path> ibd_chainstate_path_maybe{storage_path(m_ibd_chainstate)};
    const std::optional<fs::path> snapshot_chainstate_path_maybe{storage_path(m_snapshot_chainstate)};

    if (!IsSnapshotValidated()) return false;
    if (!ibd_chainstate_path_maybe || !snapshot_chainstate_path_maybe) {
        LogError("[snapshot] snapshot chainstate cleanup cannot happen with in-memory chainstates. You are testing, "
                 "right?");
        return false;
    }
    // These refer to the local copies, which outlive the chainstates dropped below.
    const fs::path& snapshot_chainstate_path{*snapshot_chainstate_path_maybe};
    const fs::path& ibd_chainstate_path{*ibd_chainstate_path_maybe};

    // Both databases must be closed before their directories move.
    DropChainstates();
    Assert(!m_ibd_chainstate && !m_snapshot_chainstate && !m_active_chainstate);

    const auto rename_failed_abort{[this](const fs::path& p_old, const fs::path& p_new,
                                          const fs::filesystem_error& err) {
        LogError("[snapshot] Error renaming path (%s) -> (%s): %s\n", fs::PathToString(p_old),
                 fs::PathToString(p_new), FilesystemErrorMessage(err));
        GetNotifications().ReportFatalError(textformat::FormatBilingual(
            _("Rename of '%s' -> '%s' failed. Cannot clean up the background chainstate leveldb directory."),
            fs::PathToString(p_old), fs::PathToString(p_new)));
    }};

    fs::path tmp_old{ibd_chainstate_path};
    // Appended to the name itself: "/data/x" turns into "/data/x_todelete" in the same parent
    // directory.
    tmp_old += "_todelete";
    // A retired directory left by a cleanup that was cut short would make the rename below fail for good.
    if (fs::exists(tmp_old)) DeleteCoinsDBFromDisk(tmp_old, /*is_snapshot=*/false);

    LogInfo("[snapshot] deleting background chainstate directory (now unnecessary) (%s)\n",
            fs::PathToString(ibd_chainstate_path));
    try {
        // Renaming frees the default name in one step, while the slower deletion waits until the
        // snapshot is in place. If this step fails, neither database has moved.
        fs::rename(ibd_chainstate_path, tmp_old);
    } catch (const fs::filesystem_error& e) {
        rename_failed_abort(ibd_chainstate_path, tmp_old, e);
        // The chainstates are already gone, so the error is passed on after the report instead of
        // returning to a caller that might continue.
        throw;
    }

    LogInfo("[snapshot] moving snapshot chainstate (%s) to default chainstate directory (%s)\n",
            fs::PathToString(snapshot_chainstate_path), fs::PathToString(ibd_chainstate_path));
    try {
        // Depends on the rename above, because a rename onto a directory that still has content
        // fails.
        fs::rename(snapshot_chainstate_path, ibd_chainstate_path);
    } catch (const fs::filesystem_error& e) {
        rename_failed_abort(snapshot_chainstate_path, ibd_chainstate_path, e);
        throw;
    }

    // A failed deletion costs disk space but does not affect the new layout, so it is a warning
    // and the result is still true. The next cleanup removes the leftover before its own rename.
    if (!DeleteCoinsDBFromDisk(tmp_old, /*is_snapshot=*/false)) {
        LogWarning("Deletion of %s failed. Please remove it manually, as the directory is now unnecessary.",
                   fs::PathToString(tmp_old));
    } else {
        LogInfo("[snapshot] deleted background chainstate directory (%s)\n", fs::PathToString(ibd_chainstate_path));
    }
    return true;
}

// Makes the IBD chainstate active again and discards the snapshot. Both chainstates and the
// snapshot directory must exist. The files go first, so a failed deletion returns false with the
// pointers unchanged.
bool ChainstateManager::DeleteSnapshotChainstate()
{
    std::lock_guard lock{cs_main};
    Assert(m_snapshot_chainstate);
    Assert(m_ibd_chainstate);
    const fs::path snapshot_datadir{*Assert(node::FindSnapshotChainstateDir(m_options.datadir))};
    if (!DeleteCoinsDBFromDisk(snapshot_datadir, /*is_snapshot=*/true)) {
        LogError("Deletion of %s failed. Please remove it manually to continue reindexing.",
                 fs::PathToString(snapshot_datadir));
        return false;
    }
    m_active_chainstate = m_ibd_chainstate.get();
    // The snapshot chainstate has held the pool since its activation, so the pointer is taken back
    // before that object is destroyed.
    m_active_chainstate->m_mempool = m_snapshot_chainstate->m_mempool;
    m_snapshot_chainstate.reset();
    return true;
}

// Must run before a snapshot chainstate exists in memory. A missing directory and one without a
// readable base block hash both give false; in the second case the directory is left where it is.
bool ChainstateManager::DetectSnapshotChainstate()
{
    Assert(!WithCsMain([&] { return m_snapshot_chainstate != nullptr; }));
    const std::optional<fs::path> path{node::FindSnapshotChainstateDir(m_options.datadir)};
    if (!path) return false;
    const std::optional<uint256> base_blockhash{node::ReadSnapshotBaseBlockhash(*path)};
    if (!base_blockhash) return false;
    LogInfo("[snapshot] detected active snapshot chainstate (%s) - loading\n", fs::PathToString(*path));
    ActivateExistingSnapshot(*base_blockhash);
    return true;
}

// Performs the same swap as ActivateSnapshot but opens no database and reads no coins, so the
// caller has to set those up on the returned chainstate. The reference stays valid until
// DropChainstates or DeleteSnapshotChainstate destroys the object.
Chainstate& ChainstateManager::ActivateExistingSnapshot(uint256 base_blockhash)
{
    std::lock_guard lock{cs_main};
    Assert(!m_snapshot_chainstate);
    m_snapshot_chainstate = std::make_unique<Chainstate>(/*mempool=*/nullptr, m_blockman, *this, base_blockhash);
    LogInfo("[snapshot] switching active chainstate to %s\n", m_snapshot_chainstate->Describe());

    CTxMemPool* mempool{Assert(m_active_chainstate)->m_mempool};
    // A pool with content would be carried over to a chainstate with a different set of coins.
    Assert(!mempool || mempool->size() == 0);
    Assert(!m_snapshot_chainstate->m_mempool);
    m_snapshot_chainstate->m_mempool = mempool;
    m_active_chainstate->m_mempool = nullptr;
    m_active_chainstate = m_snapshot_chainstate.get();
    return *m_snapshot_chainstate;
}

void ChainstateManager::DropChainstates()
{
    std::lock_guard lock{cs_main};
    // Cleared first, since it points into one of the two objects destroyed next.
    m_active_chainstate = nullptr;
    m_snapshot_chainstate.reset();
    m_ibd_chainstate.reset();
}

// Splits the configured totals between the usable chainstates, and at least one must be usable. It
// has to be called again whenever a chainstate is added, disabled or dropped from use, as the
// sizes do not follow by themselves.
void ChainstateManager::MaybeRebalanceCaches()
{
    std::lock_guard lock{cs_main};
    const bool ibd_usable{IsUsable(m_ibd_chainstate.get())};
    const bool snapshot_usable{IsUsable(m_snapshot_chainstate.get())};
    Assert(ibd_usable || snapshot_usable);

    if (ibd_usable && !snapshot_usable) {
        m_ibd_chainstate->ResizeCoinsCaches(m_total_coinstip_cache, m_total_coinsdb_cache);
    } else if (snapshot_usable && !ibd_usable) {
        LogInfo("[snapshot] allocating all cache to the snapshot chainstate\n");
        m_snapshot_chainstate->ResizeCoinsCaches(m_total_coinstip_cache, m_total_coinsdb_cache);
    } else {
        // Shrink one before growing the other, so that the two never hold more than the budget together.
        Chainstate& small{InInitialSync() ? *m_ibd_chainstate : *m_snapshot_chainstate};
        Chainstate& large{InInitialSync() ? *m_snapshot_chainstate : *m_ibd_chainstate};
        // With a total of 1000 and shares of 950 and 50 to be exchanged, shrinking first gives 50
        // and 50, then 50 and 950. Growing first would reach 1900 in between.
        small.ResizeCoinsCaches(BudgetShare(m_total_coinstip_cache, 0.05), BudgetShare(m_total_coinsdb_cache, 0.05));
        large.ResizeCoinsCaches(BudgetShare(m_total_coinstip_cache, 0.95), BudgetShare(m_total_coinsdb_cache, 0.95));
    }
}

bool ChainstateManager::IsSnapshotActive() const
{
    std::lock_guard lock{cs_main};
    return m_snapshot_chainstate && m_active_chainstate == m_snapshot_chainstate.get();
}

bool ChainstateManager::IsSnapshotValidated() const
{
    std::lock_guard lock{cs_main};
    // There is no separate record of the verdict: an IBD chainstate that is disabled beside an
    // existing snapshot chainstate means success, because a failed validation disables the
    // snapshot chainstate instead.
    return m_snapshot_chainstate && m_ibd_chainstate && m_ibd_chainstate->m_disabled;
}

std::optional<uint256> ChainstateManager::SnapshotBlockhash() const
{
    std::lock_guard lock{cs_main};
    // Asks the active chainstate and not m_snapshot_chainstate. After a failed validation the
    // result is therefore empty although the object still exists, which is why ActivateSnapshot
    // tests both.
    if (m_active_chainstate && m_active_chainstate->m_from_snapshot_blockhash) {
        return *m_active_chainstate->m_from_snapshot_blockhash;
    }
    return std::nullopt;
}

const CBlockIndex* ChainstateManager::GetSnapshotBaseBlock() const
{
    std::lock_guard lock{cs_main};
    return m_active_chainstate ? m_active_chainstate->SnapshotBase() : nullptr;
}

std::optional<int> ChainstateManager::GetSnapshotBaseHeight() const
{
    const CBlockIndex* base{GetSnapshotBaseBlock()};
    return base ? std::make_optional(base->nHeight) : std::nullopt;
}

void HashingInterruptCheck(const util::SignalInterrupt& interrupt)
{
    // Called from inside the statistics computation, where the exception unwinds the hashing; both
    // callers catch it and turn it into their own result.
    if (interrupt) throw StopHashingException();
}

void FlushSnapshotToDisk(CCoinsViewCache& coins_cache, bool snapshot_loaded)
{
    // The size is formatted before the write empties the cache, so the log shows what is about to
    // be written.
    VNLog::Timer<std::chrono::milliseconds> timer{
        "FlushSnapshotToDisk",
        textformat::format("%s (%.2f MB)", snapshot_loaded ? "saving snapshot chainstate" : "flushing coins cache",
                           WholeMegabytes(coins_cache)),
        VNLog::ALL, /*name_on_completion=*/false};
    // A write that did not reach the database must not pass for a loaded snapshot.
    if (!coins_cache.WriteBackAndClear()) throw std::runtime_error("Failed to write the snapshot coins to disk");
}

// True means that the database files were destroyed and the directory itself is gone. With
// is_snapshot set, the base block hash file is removed as well.
bool DeleteCoinsDBFromDisk(const fs::path& db_path, bool is_snapshot)
{
    if (is_snapshot) {
        // LevelDB deletes the files it knows and leaves others in place, so this extra file has to
        // go first or the directory would not be empty and would remain.
        const fs::path base_blockhash_path{db_path / node::SNAPSHOT_BLOCKHASH_FILENAME};
        try {
            // An absent file gives false without an exception. That is the normal case for a load
            // that failed before the hash was written, so it is just a warning.
            if (!fs::remove(base_blockhash_path)) {
                LogWarning("[snapshot] snapshot chainstate dir being removed lacks %s file",
                           fs::PathToString(node::SNAPSHOT_BLOCKHASH_FILENAME));
            }
        } catch (const fs::filesystem_error& e) {
            // Removal goes on regardless; if the file keeps the directory alive, the final
            // existence check reports it.
            LogInfo("[snapshot] failed to remove file %s: %s\n", fs::PathToString(base_blockhash_path),
                    FilesystemErrorMessage(e));
        }
    }
    const std::string path_str{fs::PathToString(db_path)};
    LogInfo("Removing leveldb dir at %s\n", path_str);
    const bool destroyed{DestroyDatabaseFiles(path_str)};
    if (!destroyed) LogError("leveldb DestroyDB call failed on %s", path_str);
    std::error_code ec;
    // With an error code the existence test does not throw but answers false on failure, which
    // alone would look like a deleted directory. The code is therefore checked after the call, and
    // an unknown state counts as not deleted.
    return destroyed && !fs::exists(db_path, ec) && !ec;
}
