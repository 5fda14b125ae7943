/*
 * Dumps a chainstate's coins database either as binary coin groups, one per transaction, or as
 * delimited text. PrepareUTXOSnapshot flushes the cache, walks the database for statistics and
 * opens a cursor; WriteUTXOSnapshot then drains that cursor into the file, compares the number of
 * coins written with the statistics and closes the file. The first step needs one state for its
 * counts, base block and cursor, so the lock covers it whole. The second takes its coins from the
 * cursor and can run unlocked. PrepareAndWriteUTXOSnapshot joins the two for the binary form.
 */
#include <node/utxo_snapshot_writer.h>

#include <chain.h>
#include <crypto/hex_base.h>
#include <kernel/cs_main.h>
#include <logging/timer.h>
#include <node/blockstorage.h>
#include <node/utxo_snapshot.h>
#include <textformat.h>
#include <txdb.h>
#include <util/check.h>
#include <util/fs_helpers.h>
#include <util/syserror.h>
#include <util/translation.h>
#include <validation.h>

#include <cerrno>
#include <chrono>
#include <ios>
#include <mutex>

namespace node {

const std::vector<UTXOTextColumn> utxo_text_columns{
    {"txid", [](const COutPoint& outpoint, const Coin&) { return outpoint.hash.GetHex(); }},
    {"vout", [](const COutPoint& outpoint, const Coin&) { return std::to_string(static_cast<int32_t>(outpoint.n)); }},
    {"value", [](const COutPoint&, const Coin& coin) { return std::to_string(coin.out.nValue); }},
    {"coinbase", [](const COutPoint&, const Coin& coin) { return std::string{coin.IsCoinBase() ? "1" : "0"}; }},
    {"height", [](const COutPoint&, const Coin& coin) { return std::to_string(uint32_t{coin.nHeight}); }},
    {"scriptPubKey", [](const COutPoint&, const Coin& coin) { return EncodeHex(coin.out.scriptPubKey); }},
};

// The answer depends on the cache's present size, so it holds only while the caller keeps cs_main
// up to the flush.
bool EnoughSpaceForSnapshotFlush(Chainstate& chainstate)
{
    ChainstateManager& chainman{chainstate.m_chainman};
    // The count is widened before the multiplication, so the product is formed in 64 bits even
    // where size_t has 32. An empty cache needs zero bytes, which leaves only the reserve to
    // satisfy.
    const uint64_t coins_need{COINS_WRITE_BYTES_PER_COIN * uint64_t(chainstate.CoinsTip().CachedEntryCount())};
    // The two directories can lie on different volumes, so each one's free space is measured
    // separately.
    return EnoughDiskSpace(chainman.AvailableDiskSpace(chainman.m_options.datadir), coins_need) &&
           EnoughDiskSpace(chainman.AvailableDiskSpace(chainstate.m_blockman.GetOptions().blocks_dir), 0);
}

util::Result<UTXOSnapshotSource> PrepareUTXOSnapshot(Chainstate& chainstate,
                                                     const std::function<void()>& interruption_point)
{
    // The flush's failure would be fatal to the node: a disk that cannot take it fails the dump instead.
    if (!EnoughSpaceForSnapshotFlush(chainstate)) {
        return util::ResultError{bilingual_str::FromPlainText(SNAPSHOT_DISK_SPACE_LOW)};
    }
    // The statistics and the cursor below read the database, not the cache in memory, so coins
    // held only in the cache must reach it first or the dump would miss them.
    chainstate.ForceFlushStateToDisk();

    node::BlockManager& blockman{chainstate.m_blockman};
    const std::optional<CCoinsStats> maybe_stats{kernel::ComputeUTXOStats(
        CoinStatsHashKind::SerializedHash, &chainstate.CoinsDB(),
        [&](const uint256& hash) -> const CBlockIndex* { return blockman.LookupBlockIndex(hash); },
        interruption_point)};
    if (!maybe_stats) return util::ResultError{bilingual_str::FromPlainText("Unable to read UTXO set")};

    UTXOSnapshotSource source;
    // Opened under the same hold of cs_main as the walk above, so no flush can come between them
    // and change which coins the cursor yields.
    source.cursor = chainstate.CoinsDB().Cursor();
    source.stats = *maybe_stats;
    // The base comes from the hash in the statistics, not from the active tip, so it names the
    // block that the counted coins belong to. The check rejects a null entry, which lets callers
    // dereference base.
    source.base = CheckNonFatal(blockman.LookupBlockIndex(maybe_stats->hashBlock), __FILE__, __LINE__, __func__,
                                "chainstate.m_blockman.LookupBlockIndex(maybe_stats->hashBlock)");
    return source;
}

namespace {

/** The metadata and coin groups. Each group is encoded into one buffer and written with a single call. */
uint64_t WriteBinaryCoins(AutoFile& file, const MessageStartChars& network_magic, CCoinsViewCursor& cursor,
                          const CCoinsStats& stats, const std::function<void()>& interruption_point)
{
    // The count precedes the coins in the file, so it has to come from the earlier walk; the
    // number really written is known only at the end.
    file << SnapshotMetadata{network_magic, stats.hashBlock, stats.coins_count};

    DataStream group_bytes;
    // Grouping relies on the cursor yielding a transaction's coins next to each other. Keys (A,0),
    // (A,2), (B,1) give a group of two coins for A, then a group of one for B.
    SnapshotCoinGroup group;
    uint256 group_txid;
    uint64_t written{0};
    const auto flush_group{[&] {
        // A position whose key could not be read leaves nothing to write: no empty group goes into the file.
        if (group.empty()) return;
        WriteSnapshotCoinGroup(group_bytes, group_txid, group, written);
        file.write_buffer(std::span{group_bytes.data(), group_bytes.size()});
        group_bytes.clear();
        group.clear();
    }};

    COutPoint key;
    // Seeds the current txid from the first key. With no coins at all, the loop is skipped, the
    // group stays empty and the file holds the metadata alone.
    if (cursor.IsValid() && cursor.ReadKey(key)) group_txid = key.hash.ToUint256();
    Coin coin;
    for (uint64_t positions{0}; cursor.IsValid(); cursor.Advance()) {
        // The callback runs at positions 0, 5000, 10000 and so on; unreadable entries count as
        // positions too.
        if (positions++ % 5000 == 0 && interruption_point) interruption_point();
        // A skipped entry is not added to the total, so the count comparison in WriteUTXOSnapshot
        // is what notices it.
        if (!cursor.ReadKey(key) || !cursor.ReadValue(coin)) continue;
        if (key.hash.ToUint256() != group_txid) {
            // The finished group must go out under its old txid before the next line replaces it.
            flush_group();
            group_txid = key.hash.ToUint256();
        }
        group.emplace_back(key.n, std::move(coin));
    }
    // The last group has no following txid to trigger its write.
    flush_group();
    return written;
}

uint64_t WriteTextCoins(AutoFile& file, bool show_header, const std::string& separator,
                        const std::vector<UTXOTextColumn>& columns, CCoinsViewCursor& cursor, const CCoinsStats& stats,
                        const std::function<void()>& interruption_point)
{
    std::string line;
    // Leaves the line empty, which the row loop relies on because it only appends.
    const auto write_line{[&] {
        line += '\n';
        file.write(std::as_bytes(std::span{line}));
        line.clear();
    }};
    if (show_header) {
        line = "#(blockhash " + stats.hashBlock.GetHex() + " ) ";
        for (size_t i = 0; i < columns.size(); ++i) {
            if (i > 0) line += separator;
            line += columns[i].first;
        }
        write_line();
    }

    uint64_t written{0};
    COutPoint key;
    Coin coin;
    for (uint64_t positions{0}; cursor.IsValid(); cursor.Advance()) {
        if (positions++ % 5000 == 0 && interruption_point) interruption_point();
        if (!cursor.ReadKey(key) || !cursor.ReadValue(coin)) continue;
        // Columns "txid" and "vout" with separator "," give rows such as "<txid>,0", with no
        // trailing separator.
        for (size_t i = 0; i < columns.size(); ++i) {
            if (i > 0) line += separator;
            line += columns[i].second(key, coin);
        }
        write_line();
        ++written;
    }
    return written;
}

} // namespace

UTXOSnapshotResult WriteUTXOSnapshot(bool text_form, bool show_header, const std::string& separator,
                                     const std::vector<UTXOTextColumn>& columns, Chainstate& chainstate,
                                     CCoinsViewCursor& cursor, const CCoinsStats& stats, const CBlockIndex& base,
                                     AutoFile& file, const fs::path& path, const fs::path& temppath,
                                     const std::function<void()>& interruption_point)
{
    VNLog::Timer<std::chrono::seconds> timer{
        "WriteUTXOSnapshot",
        textformat::format("writing UTXO snapshot at height %s (%s) to file %s (via %s)", base.nHeight,
                           base.GetBlockHash().ToString(), fs::PathToString(path), fs::PathToString(temppath)),
        VNLog::ALL, /*name_on_completion=*/true};

    const uint64_t written_coins_count{
        text_form ? WriteTextCoins(file, show_header, separator, columns, cursor, stats, interruption_point)
                  : WriteBinaryCoins(file, chainstate.m_chainman.GetParams().MessageStart(), cursor, stats,
                                     interruption_point)};
    // Throws before the result is built, so a dump with missing or extra coins is never reported
    // as finished.
    CheckNonFatal(written_coins_count == stats.coins_count, __FILE__, __LINE__, __func__,
                  "written_coins_count == maybe_stats->coins_count");

    // Closed explicitly because buffered bytes may fail to reach the disk only at this point.
    if (file.fclose() != 0) {
        throw std::ios_base::failure(
            textformat::format("Error closing %s: %s", fs::PathToString(temppath), SystemErrorString(errno)));
    }

    UTXOSnapshotResult result;
    result.coins_written = written_coins_count;
    result.base_hash = base.GetBlockHash();
    result.base_height = base.nHeight;
    result.path = path;
    result.txoutset_hash = stats.hash_serialized;
    result.nchaintx = base.m_chain_tx_count;
    return result;
}

util::Result<UTXOSnapshotResult> PrepareAndWriteUTXOSnapshot(Chainstate& chainstate, AutoFile& file,
                                                             const fs::path& path, const fs::path& temppath,
                                                             const std::function<void()>& interruption_point)
{
    // The lambda limits the lock's scope: cs_main is released when it returns, so the long write
    // does not hold up other users of the lock.
    util::Result<UTXOSnapshotSource> source{[&] {
        std::lock_guard lock{cs_main};
        return PrepareUTXOSnapshot(chainstate, interruption_point);
    }()};
    if (!source) return util::ResultError{util::ResultErrorText(source)};
    return WriteUTXOSnapshot(/*text_form=*/false, /*show_header=*/false, /*separator=*/"", /*columns=*/{},
                             chainstate, *source->cursor, source->stats, *source->base, file, path, temppath,
                             interruption_point);
}

} // namespace node
