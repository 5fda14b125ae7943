// Dumps of a chainstate's unspent-output set: the binary UTXO snapshot that a node can load to start from a recent
// block, or a delimited text file of chosen columns.

#ifndef ORRINDEL_NODE_UTXO_SNAPSHOT_WRITER_H
#define ORRINDEL_NODE_UTXO_SNAPSHOT_WRITER_H

#include <coins.h>
#include <kernel/coinstats.h>
#include <primitives/transaction.h>
#include <streams.h>
#include <uint256.h>
#include <util/fs.h>
#include <util/result.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class CBlockIndex;
class Chainstate;

namespace node {

/** A column of a text dump: its name and the text it gives for one coin. */
using UTXOTextColumn = std::pair<std::string, std::function<std::string(const COutPoint&, const Coin&)>>;

/** The six columns a text dump chooses from, in this order: "txid", "vout", "value", "coinbase", "height",
 *  "scriptPubKey". Never changed after start-up; any thread may read it. */
extern const std::vector<UTXOTextColumn> utxo_text_columns;

/** What a dump starts from: a cursor over the coins database, the statistics of exactly the coins it yields, and
 *  the base block's entry. The caller owns the cursor and frees it after the write. */
struct UTXOSnapshotSource {
    std::unique_ptr<CCoinsViewCursor> cursor;
    CCoinsStats stats;
    const CBlockIndex* base{nullptr};
};

/** What a dump answers when the disk cannot take its flush or its file. */
inline constexpr const char* SNAPSHOT_DISK_SPACE_LOW{"Disk space is too low to write the UTXO snapshot"};

/**
 * Whether the disk can take the chainstate flush a dump starts with, so that a full disk fails the dump and not the
 * node: the data directory keeps the reserve (MIN_DISK_SPACE_RESERVE) free beyond what the coins write needs per
 * cached coin, and the blocks directory, whose files the flush commits, keeps the reserve. Requires cs_main.
 */
bool EnoughSpaceForSnapshotFlush(Chainstate& chainstate);

/**
 * Flushes the chainstate (refused with SNAPSHOT_DISK_SPACE_LOW, nothing flushed, when EnoughSpaceForSnapshotFlush
 * says no; a flush that fails all the same is reported by the node as every failed flush is), computes the serialized-hash statistics of its coins database (a full walk that runs
 * interruption_point per coin; what it throws propagates) and opens a cursor over the database as it stands. The
 * caller holds cs_main for the whole call, so statistics and cursor describe the same coins. Fails with "Unable to
 * read UTXO set" when the statistics cannot be computed.
 */
util::Result<UTXOSnapshotSource> PrepareUTXOSnapshot(Chainstate& chainstate,
                                                     const std::function<void()>& interruption_point);

/** What a finished dump reports. */
struct UTXOSnapshotResult {
    uint64_t coins_written{0};
    uint256 base_hash;
    int base_height{0};
    fs::path path;
    uint256 txoutset_hash; //!< the serialized set hash of the dumped coins
    uint64_t nchaintx{0};  //!< transactions in the chain up to and including the base block
};

/**
 * Writes the dump to `file` (open at its start) and closes it. The binary form is the 51-byte metadata (with the
 * chainstate's network magic) and one coin group per transaction; the text form is an optional header line
 * "#(blockhash <hex> ) <names>" and one line per coin of the chosen columns joined by `separator` (columns are
 * ignored in the binary form). Runs without cs_main: the cursor sees the database as it was when it was made.
 * interruption_point runs every 5000 coins and may throw. A write failure, a coin count that differs from the
 * statistics' (a failed non-fatal check) or a failed close ("Error closing <temppath>: <error>") throws; what was
 * written stays in the file. path and temppath name the final and the temporary file in the log and the result.
 */
UTXOSnapshotResult WriteUTXOSnapshot(bool text_form, bool show_header, const std::string& separator,
                                     const std::vector<UTXOTextColumn>& columns, Chainstate& chainstate,
                                     CCoinsViewCursor& cursor, const CCoinsStats& stats, const CBlockIndex& base,
                                     AutoFile& file, const fs::path& path, const fs::path& temppath,
                                     const std::function<void()>& interruption_point);

/** PrepareUTXOSnapshot under cs_main, then WriteUTXOSnapshot in the binary form without it. */
util::Result<UTXOSnapshotResult> PrepareAndWriteUTXOSnapshot(Chainstate& chainstate, AutoFile& file,
                                                             const fs::path& path, const fs::path& temppath,
                                                             const std::function<void()>& interruption_point = {});

} // namespace node

#endif // ORRINDEL_NODE_UTXO_SNAPSHOT_WRITER_H
