// Rescanning the chain: the reservation that lets one rescan run per wallet, the scan that feeds old blocks through
// the transaction sync (skipping, on a node with a basic block filter index, the blocks whose filter matches none of
// the wallet's scripts), the scan from a time on, the wait for the chain notifications, and the key birth times of
// legacy wallets.

#include <wallet/wallet.h>

#include <blockfilter.h>
#include <chain.h>
#include <common/args.h>
#include <interfaces/chain.h>
#include <logging.h>
#include <primitives/block.h>
#include <scheduler.h>
#include <script/script.h>
#include <textformat.h>
#include <util/check.h>
#include <util/threadnames.h>
#include <util/time.h>
#include <wallet/descriptor_scriptpubkeyman.h>
#include <wallet/legacy_scriptpubkeyman.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/transaction.h>
#include <wallet/walletdb.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace wallet {

using interfaces::FoundBlock;

namespace {

//! What a failed scan says first of a block it could not read.
constexpr std::string_view RESCAN_CORRUPTED{"Rescan failed. Potentially corrupted data files."};

/**
 * The output scripts of a descriptor wallet as the elements a block filter is matched against. Ranged descriptors
 * grow while the scan syncs transactions (a used key tops the range up): each refresh adds the scripts beyond the
 * range end seen last, so a block paying an address derived during the scan still matches.
 */
class FastRescanFilter
{
public:
    explicit FastRescanFilter(const CWallet& wallet) : m_wallet{wallet}
    {
        assert(!m_wallet.IsLegacy());
        std::lock_guard lock{m_wallet.m_wallet_mutex};
        for (ScriptPubKeyMan* manager : m_wallet.AllScriptPubKeyMans()) {
            const auto* desc_spkm{dynamic_cast<const DescriptorScriptPubKeyMan*>(manager)};
            assert(desc_spkm != nullptr);
            // The end is read first: scripts a top-up adds meanwhile come again with the next refresh, never not.
            const int32_t range_end{desc_spkm->CachedRangeEnd()};
            AddScripts(*desc_spkm, 0);
            if (desc_spkm->UsesHDDerivation()) m_range_ends.emplace(desc_spkm->ManagerId(), range_end);
        }
    }

    void RefreshScripts()
    {
        std::lock_guard lock{m_wallet.m_wallet_mutex};
        for (auto& [id, last_range_end] : m_range_ends) {
            const auto* desc_spkm{dynamic_cast<const DescriptorScriptPubKeyMan*>(m_wallet.ScriptPubKeyManById(id))};
            assert(desc_spkm != nullptr);
            const int32_t range_end{desc_spkm->CachedRangeEnd()};
            if (range_end > last_range_end) {
                AddScripts(*desc_spkm, last_range_end);
                last_range_end = range_end;
            }
        }
    }

    //! Nothing when the node has no filter for the block.
    std::optional<bool> MatchBlock(const uint256& block_hash) const
    {
        return m_wallet.chain().blockFilterMatchesAnyElement(BlockFilterType::Basic, block_hash, m_elements);
    }

private:
    void AddScripts(const DescriptorScriptPubKeyMan& desc_spkm, int32_t minimum_index)
    {
        for (const CScript& script : desc_spkm.ScriptPubKeysFromIndex(minimum_index)) {
            m_elements.Add(std::span{script.data(), script.size()});
        }
    }

    const CWallet& m_wallet;
    std::map<uint256, int32_t> m_range_ends; //!< ranged manager id -> the range end already in m_elements
    interfaces::BlockFilterElements m_elements;
};

/** Where a block stands to the chain a wallet has processed, the chain ending at its last processed block. */
enum class ProcessedChainPlace {
    ON,     //!< the last processed block or one of its ancestors
    BEYOND, //!< higher than the last processed block
    LEFT,   //!< at or below its height, but not on its chain
};

ProcessedChainPlace PlaceOnProcessedChain(interfaces::Chain& chain, const uint256& last_hash, int32_t last_height,
                                          const uint256& block_hash, int32_t block_height)
{
    if (block_height > last_height) return ProcessedChainPlace::BEYOND;
    uint256 ancestor;
    if (!chain.findAncestorByHeight(last_hash, block_height, FoundBlock{}.hash(ancestor)) || ancestor != block_hash) {
        return ProcessedChainPlace::LEFT;
    }
    return ProcessedChainPlace::ON;
}

//! The first block a scan from a time reads, on the chain the wallet has processed.
struct ScanStart {
    uint256 hash;
    int32_t height{0};
    int32_t blocks{0}; //!< blocks from it to the last processed one
};

/** The first block whose time reaches start_time - 7200 seconds, on the wallet's own chain: the node's may have moved
 *  to another branch the notifications have not brought the wallet to yet. Nothing when the start lies after every
 *  block. */
std::optional<ScanStart> FindScanStart(const CWallet& wallet, int64_t start_time)
{
    ScanStart start;
    if (!wallet.chain().findEarliestBlockAtTimeAndHeight(start_time - TIMESTAMP_WINDOW, 0,
                                                         FoundBlock{}.hash(start.hash).height(start.height))) {
        return std::nullopt;
    }
    std::lock_guard lock{wallet.m_wallet_mutex};
    start.blocks = wallet.GetLastBlockHeight() - start.height + 1;
    if (start.blocks > 0) {
        wallet.chain().findAncestorByHeight(wallet.GetLastBlockHash(), start.height, FoundBlock{}.hash(start.hash));
    }
    return start;
}

/** Wallet lock held. Syncs every transaction of a scanned block; false when a write failed (logged). */
bool RecordScannedBlock(CWallet& wallet, const CBlock& block, const uint256& block_hash, int32_t block_height,
                        bool update_existing)
{
    try {
        for (size_t i = 0; i < block.vtx.size(); ++i) {
            wallet.SyncTx(block.vtx[i], TxStateConfirmed{block_hash, block_height, static_cast<int32_t>(i)},
                          update_existing, /*rescanning_old_block=*/true);
        }
    } catch (const std::runtime_error& e) {
        // A record's write, or the commit of a key manager's top-up, failed. Whatever of the block reached the
        // file is scanned again by the next load, which finds it recorded.
        wallet.WalletLogPrintf("Rescan stopped at block %d: %s\n", block_height, e.what());
        return false;
    }
    return true;
}

/** "-test=pause_rescan": a scan from the genesis block waits before block 1 until the node shuts down or the scan is
 *  asked to stop, so that a test stops or kills it there, before the blocks that pay the wallet; the short scans of
 *  the blocks near the tip (an import with a recent timestamp) go on. */
void PauseScanForTest(const CWallet& wallet, int32_t height)
{
    wallet.WalletLogPrintf("Test: the scan pauses before block %d until the node stops or the process is killed\n",
                           height);
    while (!wallet.m_abort_rescan && !wallet.chain().shutdownRequested()) {
        std::this_thread::sleep_for(std::chrono::milliseconds{10});
    }
}

} // namespace

// --- The reservation ----------------------------------------------------------------------------------------------

bool WalletRescanReserver::TryReserve(bool with_passphrase)
{
    assert(!m_could_reserve);
    std::lock_guard lock{m_wallet.m_scan_reservation_mutex};
    if (m_wallet.m_scanning) return false;
    // Cleared before the reservation shows: an abort request left from an earlier reservation does not stop this
    // one, and every request this one answers as accepted stays until its scan reads it, however much work (key
    // derivation, lock waits) comes between the reservation and the scan's first block.
    m_wallet.m_abort_rescan = false;
    m_wallet.m_scanning_with_passphrase = with_passphrase;
    m_wallet.m_scan_start_time = SteadyClock::now();
    m_wallet.m_scan_progress = 0;
    m_wallet.m_scanning = true;
    m_could_reserve = true;
    return true;
}

bool WalletRescanReserver::isReserved() const { return m_could_reserve && m_wallet.m_scanning; }

WalletRescanReserver::~WalletRescanReserver()
{
    if (m_could_reserve) {
        // An import that ends without its scan (a refused request, nothing imported) holds the best block no longer.
        m_wallet.EndScanHold();
        std::lock_guard lock{m_wallet.m_scan_reservation_mutex};
        m_wallet.m_scanning = false;
        m_wallet.m_scanning_with_passphrase = false;
    }
}

bool CWallet::RequestRescanAbort()
{
    std::lock_guard lock{m_scan_reservation_mutex};
    if (!m_scanning || m_abort_rescan) return false;
    m_abort_rescan = true;
    return true;
}

// --- The scan -----------------------------------------------------------------------------------------------------

CWallet::ScanResult CWallet::ScanForWalletTransactions(const uint256& start_block, int32_t start_height,
                                                       std::optional<int32_t> max_height,
                                                       const WalletRescanReserver& reserver, bool update_existing,
                                                       bool save_progress)
{
    constexpr auto LOG_INTERVAL{std::chrono::seconds{60}};
    // A kill loses at most this much of the scan's work; one small write per interval costs next to nothing.
    constexpr auto SAVE_INTERVAL{std::chrono::seconds{10}};
    SteadyClock::time_point interval_start{SteadyClock::now()};
    SteadyClock::time_point save_start{interval_start};
    const SteadyClock::time_point scan_start{SteadyClock::now()};

    assert(reserver.isReserved());

    uint256 block_hash{start_block};
    int32_t block_height{start_height};
    ScanResult result;

    std::unique_ptr<FastRescanFilter> fast_rescan_filter;
    if (IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS) && chain().hasBlockFilterIndexOfType(BlockFilterType::Basic)) {
        fast_rescan_filter = std::make_unique<FastRescanFilter>(*this);
    }
    WalletLogPrintf("Rescan started from block %s... (%s)\n", start_block.ToString(),
                    fast_rescan_filter ? "fast variant using block filters" : "slow variant inspecting all blocks");

    // The abort flag is not cleared here but when the reservation was taken: a request answered since then ends
    // the scan before its first block.
    const std::string progress_title{textformat::format("%s %s", DisplayLabel(), "Rescanning…")};
    NotifyScanProgress(progress_title, 0);

    uint256 tip_hash;
    uint256 end_hash;
    {
        std::lock_guard lock{m_wallet_mutex};
        tip_hash = GetLastBlockHash();
        end_hash = tip_hash;
        // Without such an ancestor the end stays the tip.
        if (max_height) chain().findAncestorByHeight(tip_hash, *max_height, FoundBlock{}.hash(end_hash));
    }
    const double progress_begin{chain().estimateVerificationProgress(block_hash)};
    double progress_end{chain().estimateVerificationProgress(end_hash)};
    double progress_current{progress_begin};

    // With save_progress, moves the scan hold up to the block after one up to which the records are complete (none
    // failed before it): a stop further on needs no write to keep it, and the next load goes on from there.
    const auto save_progress_at{[&](const uint256& hash, int32_t height) {
        if (!save_progress || result.failure != ScanResult::Failure::NONE) return;
        UpdateScanHold(ScanHold::Event::PROGRESS, height + 1, hash);
    }};
    const bool pause_for_test{g_args_manager.IsTestOptionGiven("pause_rescan")};

    // Whether an abort request or the shutdown ended the loop before the end of the range: block_hash and
    // block_height are then the first block not scanned.
    bool stopped_early{false};
    // The first block whose data the node holds but could not give: the records lack it until its copy is mended.
    std::optional<std::pair<uint256, int32_t>> first_unreadable;
    // The first block that failed in any way: the records are complete below it.
    std::optional<int32_t> first_failed_height;
    while (true) {
        if (pause_for_test && start_height == 0 && block_height == 1) PauseScanForTest(*this, block_height);
        if (m_abort_rescan || chain().shutdownRequested()) {
            stopped_early = true;
            break;
        }
        if (progress_end - progress_begin > 0.0) {
            m_scan_progress = (progress_current - progress_begin) / (progress_end - progress_begin);
            if (block_height % 100 == 0) {
                NotifyScanProgress(progress_title, std::clamp(static_cast<int>(m_scan_progress * 100), 1, 99));
            }
        } else {
            m_scan_progress = 0;
        }

        if (SteadyClock::now() >= interval_start + LOG_INTERVAL) {
            interval_start = SteadyClock::now();
            WalletLogPrintf("Still rescanning. At block %d. Progress=%f\n", block_height, progress_current);
        }
        bool save_iteration{false};
        if (SteadyClock::now() >= save_start + SAVE_INTERVAL) {
            save_start = SteadyClock::now();
            save_iteration = true;
        }

        bool read_block{true};
        if (fast_rescan_filter) {
            fast_rescan_filter->RefreshScripts();
            const std::optional<bool> matches{fast_rescan_filter->MatchBlock(block_hash)};
            if (!matches) {
                LogDebug(VNLog::SCAN, "Fast rescan: inspect block %d [%s] (WARNING: block filter not found!)\n",
                         block_height, block_hash.ToString());
            } else if (*matches) {
                LogDebug(VNLog::SCAN, "Fast rescan: inspect block %d [%s] (filter matched)\n", block_height,
                         block_hash.ToString());
            } else {
                // The filter proves that nothing of the block concerns the wallet.
                read_block = false;
            }
        }

        // Read without the wallet lock: chain notifications go on meanwhile.
        CBlock block;
        interfaces::BlockRead read;
        if (read_block) chain().findBlock(block_hash, FoundBlock{}.data(block).dataRead(read));

        uint256 next_block_hash;
        {
            std::lock_guard lock{m_wallet_mutex};
            // The block notifications lag the node's chain and record each of its changes: only a block of the chain
            // they have brought the wallet to can be recorded without contradicting a record they made or will make.
            const ProcessedChainPlace place{
                PlaceOnProcessedChain(chain(), GetLastBlockHash(), GetLastBlockHeight(), block_hash, block_height)};
            if (place == ProcessedChainPlace::BEYOND) break; // the notifications deliver it
            if (place == ProcessedChainPlace::LEFT) {
                if (!first_failed_height) first_failed_height = block_height;
                result.last_failed_block = block_hash;
                result.last_failed_block_height = block_height;
                result.failure = ScanResult::Failure::REORGANIZED;
                result.status = ScanResult::FAILURE;
                WalletLogPrintf("Rescan stopped at block %d: %s left the wallet's chain during the scan\n",
                                block_height, block_hash.ToString());
                break;
            }

            if (read_block && block.IsNull()) {
                // Later blocks are still worth scanning.
                const bool have_data{read.kind != interfaces::BlockRead::Kind::NO_BLOCK_DATA};
                if (!first_failed_height) first_failed_height = block_height;
                result.last_failed_block = block_hash;
                result.last_failed_block_height = block_height;
                result.failure = have_data ? ScanResult::Failure::UNREADABLE : ScanResult::Failure::PRUNED;
                if (have_data) {
                    result.unread = read;
                    if (!first_unreadable) {
                        first_unreadable.emplace(block_hash, block_height);
                        result.first_unread = read;
                    }
                }
                result.status = ScanResult::FAILURE;
            } else {
                if (!RecordScannedBlock(*this, block, block_hash, block_height, update_existing)) {
                    if (!first_failed_height) first_failed_height = block_height;
                    result.last_failed_block = block_hash;
                    result.last_failed_block_height = block_height;
                    result.failure = ScanResult::Failure::NOT_WRITTEN;
                    result.status = ScanResult::FAILURE;
                    break;
                }
                result.last_scanned_block_hash = block_hash;
                result.last_scanned_block_height = block_height;
                if (save_iteration) save_progress_at(block_hash, block_height);
            }

            if (max_height && block_height >= *max_height) break;
            // Blocks attached meanwhile reach the wallet through its block notifications.
            if (block_height >= GetLastBlockHeight()) break;
            // The successor on the processed chain, which the place check above proved this block to be part of.
            if (!chain().findAncestorByHeight(GetLastBlockHash(), block_height + 1,
                                              FoundBlock{}.hash(next_block_hash))) {
                break;
            }
        }

        block_hash = next_block_hash;
        ++block_height;
        progress_current = chain().estimateVerificationProgress(block_hash);

        uint256 new_tip_hash;
        {
            std::lock_guard lock{m_wallet_mutex};
            new_tip_hash = GetLastBlockHash();
        }
        if (!max_height && new_tip_hash != tip_hash) {
            tip_hash = new_tip_hash;
            progress_end = chain().estimateVerificationProgress(tip_hash);
        }
    }

    if (stopped_early && !m_abort_rescan && result.last_scanned_block_height) {
        // The shutdown's stop keeps what the scan did: the next load goes on from where it got. After an abort
        // request the scan's hold ends instead (an abort that comes later still does so: the progress is then
        // of no matter).
        std::lock_guard lock{m_wallet_mutex};
        save_progress_at(result.last_scanned_block_hash, *result.last_scanned_block_height);
    }

    const bool not_written{result.failure == ScanResult::Failure::NOT_WRITTEN};
    const bool stopped_by_shutdown{stopped_early && !m_abort_rescan};
    if (save_progress) {
        // The lowest block the records lack, for the rest of the run: the first one the node could not give (its
        // copy mended, as the node's text says, the next load scans it), the one whose record could not be written
        // or that left the wallet's chain (the records lack it and what follows it, whatever the wallet writes
        // next), the first one the shutdown left unscanned. An abort request is the user's choice, and ends the
        // hold as a scan that read to the end does.
        std::optional<std::pair<int32_t, uint256>> cut;
        const auto cut_at{[&](int32_t height, const uint256& block) {
            if (!cut || height < cut->first) cut.emplace(height, block);
        }};
        if (first_unreadable) {
            // A scan that only such blocks cut short has its records complete up to the first of them. After a
            // failed write the hold stays where it is: the write of a higher one may fail too.
            if (!not_written && first_failed_height == first_unreadable->second) {
                UpdateScanHold(ScanHold::Event::PROGRESS, first_unreadable->second, first_unreadable->first);
            }
            cut_at(first_unreadable->second, first_unreadable->first);
        }
        if (not_written || result.failure == ScanResult::Failure::REORGANIZED) {
            cut_at(result.last_failed_block_height, result.last_failed_block);
        }
        if (stopped_by_shutdown) cut_at(block_height, block_hash);
        if (cut) {
            EndScanHold(cut->first, cut->second);
        } else {
            EndScanHold();
        }
    }
    if (!not_written && !max_height) {
        // After a failed write the replay would only fail again, in a chain event that stops the node.
        WalletLogPrintf("Scanning current mempool transactions.\n");
        std::lock_guard lock{m_wallet_mutex};
        chain().requestMempoolTransactions(*this);
    }
    NotifyScanProgress(progress_title, 100);

    if (stopped_early) {
        result.first_unscanned_block = block_hash;
        result.first_unscanned_height = block_height;
    }
    // An abort request counts at any height, the genesis block's included, and also when it came after the last
    // block: the caller was told the request was accepted. The shutdown counts only when it cut the range short;
    // from the genesis block its status stays a success (the load-time scan relies on that), and only
    // stopped_by_shutdown tells.
    const bool aborted{m_abort_rescan};
    if (aborted) {
        WalletLogPrintf("Rescan aborted at block %d. Progress=%f\n", block_height, progress_current);
        result.status = ScanResult::USER_ABORT;
    } else if (stopped_early) {
        WalletLogPrintf("Rescan interrupted by shutdown request at block %d. Progress=%f\n", block_height,
                        progress_current);
        result.stopped_by_shutdown = true;
        if (block_height != 0) result.status = ScanResult::USER_ABORT;
    } else if (!not_written) {
        const auto elapsed{std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - scan_start)};
        WalletLogPrintf("Rescan completed in %15dms\n", elapsed.count());
    }
    return result;
}

std::string CWallet::ScanResult::FailureMessage(Resume resume) const
{
    switch (failure) {
    case Failure::REORGANIZED:
        return textformat::format(
            "Rescan stopped at height %d: block %s left the active chain during the scan; run it again",
            last_failed_block_height, last_failed_block.GetHex());
    case Failure::PRUNED:
        return textformat::format("Rescan failed at height %d: block data not available (pruned)",
                                  last_failed_block_height);
    case Failure::NOT_WRITTEN: {
        const std::string stop{textformat::format(
            "Rescan stopped at block %d: the wallet file could not be written (is the disk full?).",
            last_failed_block_height)};
        switch (resume) {
        case Resume::NEXT_LOAD:
            return stop + " Once there is room, the wallet scans the rest of the chain at its next load.";
        case Resume::DESCRIPTOR_IMPORTED:
            return stop + " The descriptor is imported; once there is room, the wallet scans the rest of the chain at "
                          "its next load.";
        case Resume::RESCAN_AGAIN:
            return stop + textformat::format(" Once there is room, run rescanblockchain %d again.",
                                             last_failed_block_height);
        }
        break;
    }
    case Failure::UNREADABLE:
        // A copy that is not the block follows the text, named with its way out; a file that could not be opened
        // completes it, and names no rebuild.
        if (unread.IsDamage()) return std::string{RESCAN_CORRUPTED} + " " + unread.text;
        return unread.FailureText(RESCAN_CORRUPTED);
    case Failure::NONE:
        break;
    }
    return std::string{RESCAN_CORRUPTED};
}

std::string CWallet::ScanResult::ShutdownMessage(Resume resume) const
{
    if (resume == Resume::RESCAN_AGAIN) {
        return textformat::format("Rescan interrupted by shutdown at height %d; run rescanblockchain %d again",
                                  first_unscanned_height, first_unscanned_height);
    }
    return textformat::format("Rescan interrupted by shutdown at height %d; the wallet scans the rest when it is "
                              "next loaded",
                              first_unscanned_height);
}

int64_t CWallet::RescanFromTime(int64_t start_time, const WalletRescanReserver& reserver, bool update_existing,
                                ScanResult* outcome)
{
    const std::optional<ScanStart> start{FindScanStart(*this, start_time)};
    WalletLogPrintf("%s: Rescanning last %i blocks\n", "RescanFromTime", start ? start.value().blocks : 0);
    // The start lies after every block: nothing to scan.
    if (!start) {
        EndScanHold();
        return start_time;
    }

    // The scan moves the hold up with its progress and ends it.
    const ScanResult result{ScanForWalletTransactions(start->hash, start->height, /*max_height=*/std::nullopt,
                                                      reserver, update_existing, /*save_progress=*/true)};
    if (outcome) *outcome = result;
    if (result.status == ScanResult::FAILURE) {
        int64_t time_max;
        CHECK_NONFATAL(chain().findBlock(result.last_failed_block, FoundBlock().maxTime(time_max)));
        return time_max + TIMESTAMP_WINDOW + 1;
    }
    return start_time;
}

void CWallet::HoldBestBlockForScanFrom(int64_t start_time, const WalletRescanReserver& reserver)
{
    const std::optional<ScanStart> start{FindScanStart(*this, start_time)};
    // The start lies after every block: the scan reads nothing, and the chain events keep the records complete.
    if (!start || start->blocks <= 0) return;
    HoldBestBlockForScanAt(start->height, reserver);
}

void CWallet::HoldBestBlockForScanAt(int32_t height, const WalletRescanReserver& reserver)
{
    assert(reserver.isReserved());
    UpdateScanHold(ScanHold::Event::HOLD, height);
}

bool CWallet::StoreScanHold(WalletBatch& batch)
{
    return UpdateScanHold(ScanHold::Event::STORE, 0, uint256{}, &batch);
}

void CWallet::EndScanHold(std::optional<int32_t> cut_height, const uint256& cut_block)
{
    if (cut_height) {
        UpdateScanHold(ScanHold::Event::CUT, *cut_height, cut_block);
    } else {
        UpdateScanHold(ScanHold::Event::FINISH);
    }
}

bool CWallet::UpdateScanHold(ScanHold::Event event, int32_t height, const uint256& through, WalletBatch* batch)
{
    std::lock_guard lock{m_wallet_mutex};
    const ScanHold before{m_scan_hold};
    const ScanHoldStep step{before.Step(event, height, through)};
    // What concerns the next load: where a cut leaves it to scan from, and a hold that reached the file.
    const auto log_hold{[this, event](const ScanHold& hold, bool wrote, bool written) {
        if (event == ScanHold::Event::CUT) {
            if (written) {
                WalletLogPrintf("Best block kept below height %d for the rest of this run: the next load scans from "
                                "there\n",
                                hold.height());
            } else {
                WalletLogPrintf("Error: could not store the best block below height %d; the next load may not scan "
                                "the blocks from there\n",
                                hold.height());
            }
        } else if (event == ScanHold::Event::STORE && wrote && written) {
            WalletLogPrintf("Best block held below height %d until the scan has finished\n", hold.height());
        }
    }};
    if (step.write == ScanHold::Write::NOTHING) {
        m_scan_hold = step.next;
        log_hold(m_scan_hold, /*wrote=*/false, /*written=*/true);
        return true;
    }

    // Until the write holds, the hold is the one that stays when it fails.
    m_scan_hold = step.if_not_written;
    CBlockLocator processed;
    if (step.write == ScanHold::Write::BEST_BLOCK) {
        if (m_last_block_processed_hash.IsNull()) return false;
        chain().findBlock(m_last_block_processed_hash, FoundBlock{}.locator(processed));
        if (processed.IsNull()) return false;
    }
    if (event == ScanHold::Event::PROGRESS) WalletLogPrintf("Saving scan progress %d.\n", step.write_height - 1);
    const uint256 chain_tip{through.IsNull() ? m_last_block_processed_hash : through};
    const LocatorAtHeight locator_at{[&](int32_t at) {
        CBlockLocator locator;
        chain().findAncestorByHeight(chain_tip, at, FoundBlock{}.locator(locator));
        return locator;
    }};
    std::optional<WalletBatch> own_batch;
    if (!batch) batch = &own_batch.emplace(GetWalletDatabase());
    const bool written{ApplyScanHoldStep(*batch, before, step, locator_at, processed)};
    if (written && batch->HasActiveTxn()) {
        batch->AddTxnListener(TxnListener{.on_commit =
                                              [this, next = step.next, log_hold] {
                                                  std::lock_guard lock{m_wallet_mutex};
                                                  m_scan_hold = next;
                                                  log_hold(next, /*wrote=*/true, /*written=*/true);
                                              },
                                          .on_abort = [] {}});
        return true;
    }
    if (written) m_scan_hold = step.next;
    log_hold(m_scan_hold, /*wrote=*/true, written);
    return written;
}

void CWallet::WaitUntilChainSynced()
{
    // The wait is for the validation callbacks, which run on the scheduler's thread and take the wallet lock; from
    // there, or from the HTTP event loop, it would never end or stall every request.
    assert(!CScheduler::InServiceThread());
    assert(GetThreadInternalName() != "http");
    uint256 last_block_hash;
    {
        std::lock_guard lock{m_wallet_mutex};
        last_block_hash = m_last_block_processed_hash;
    }
    chain().syncNotificationsIfTipChanged(last_block_hash);
}

// --- Key birth times ----------------------------------------------------------------------------------------------

void CWallet::GetKeyBirthTimes(std::map<CKeyID, int64_t>& key_birth_times) const
{
    key_birth_times.clear();

    // Keys that never received anything are dated to a block a day below the last one processed.
    TxStateConfirmed max_confirm{uint256{}, std::max(GetLastBlockHeight() - 144, 0), -1};
    CHECK_NONFATAL(chain().findAncestorByHeight(GetLastBlockHash(), max_confirm.confirmed_block_height,
                                                FoundBlock().hash(max_confirm.confirmed_block_hash)));

    const LegacyScriptPubKeyMan* spk_man{FindLegacyScriptPubKeyMan()};
    assert(spk_man != nullptr);

    for (const auto& [keyid, create_time] : spk_man->KeyCreationTimes()) {
        if (create_time != 0) key_birth_times[keyid] = create_time;
    }
    std::map<CKeyID, const TxStateConfirmed*> first_blocks;
    for (const CKeyID& keyid : spk_man->ListKeyIds()) {
        if (!key_birth_times.contains(keyid)) first_blocks[keyid] = &max_confirm;
    }
    if (first_blocks.empty()) return;

    for (const auto& [txid, wtx] : mapWallet) {
        const auto* confirmed{std::get_if<TxStateConfirmed>(&wtx.m_state)};
        if (!confirmed) continue;
        for (const CTxOut& txout : wtx.tx->vout) {
            for (const CKeyID& keyid : AffectedKeyIds(txout.scriptPubKey, *spk_man)) {
                const auto it{first_blocks.find(keyid)};
                if (it != first_blocks.end() &&
                    confirmed->confirmed_block_height < it->second->confirmed_block_height) {
                    it->second = confirmed;
                }
            }
        }
    }

    for (const auto& entry : first_blocks) {
        int64_t block_time;
        CHECK_NONFATAL(chain().findBlock(entry.second->confirmed_block_hash, FoundBlock().time(block_time)));
        key_birth_times[entry.first] = block_time - TIMESTAMP_WINDOW;
    }
}

} // namespace wallet
